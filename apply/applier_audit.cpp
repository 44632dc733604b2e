/*
 * Keeps, per applier, a singly linked chain of audit tables whose commit-time column is stamped at
 * commit, with the texts of each record copied into blocks of the chain's allocation purpose. It
 * also builds the update statement for one record, and frees the chain together with the
 * commit-time flag.
 */
#include "apply/applier_audit.h"

#include <cstring>

#include "apply/coordinator.h"
#include "lcrsql/lcr_sql.h"
#include "runtime/memacc.h"

namespace {

// A null text is copied as an empty one, so every field ends up owned and non-null.
char* copy_text(const char* s) {
    const size_t n = s ? std::strlen(s) : 0;
    auto* out = static_cast<char*>(ts_malloc_c(MEMACC_COMMIT_TS_CHAIN, static_cast<long long>(n + 1)));
    if (n) std::memcpy(out, s, n);
    out[n] = 0;
    return out;
}

// A null and an empty text compare equal.
bool same(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

}  // namespace

void add_applier_commit_ts_chain(applier_t* applier, const char* owner, const char* table, const char* col_ts,
                                 const char* col_xid) {
    // The walk ends on the tail's next slot, so a new record appends in order with no empty-chain
    // special case.
    commit_ts_chain_t** link = &applier->commit_ts_chain_first;
    for (; *link; link = &(*link)->next)
        if (same((*link)->object_owner, owner) && same((*link)->object_name, table)) return;
    auto* t = static_cast<commit_ts_chain_t*>(ts_malloc_c(MEMACC_COMMIT_TS_CHAIN, sizeof(commit_ts_chain_t)));
    *t = commit_ts_chain_t{nullptr, copy_text(owner), copy_text(table), copy_text(col_ts), copy_text(col_xid)};
    *link = t;
}

void applier_free_commit_ts_chain(applier_t* applier) {
    for (commit_ts_chain_t* t = applier->commit_ts_chain_first; t;) {
        commit_ts_chain_t* next = t->next;
        ts_free_c(t->object_owner);
        ts_free_c(t->object_name);
        ts_free_c(t->col_ts);
        ts_free_c(t->col_xid);
        ts_free_c(t);
        t = next;
    }
    applier->commit_ts_chain_first = nullptr;
    applier->cdcaudit_final_commit_timestamp = 0;
}

std::string cdc_commit_timestamp_SQL(const commit_ts_chain_t& t, bool quote_identifiers) {
    // Column names are never quoted, unlike the owner and table.
    const std::string ts = sql_identifier(t.col_ts, false);
    return "update " + sql_identifier(t.object_owner, quote_identifiers) + "." +
           sql_identifier(t.object_name, quote_identifiers) + " set " + ts +
           " = to_date(:d, 'yyyy.mm.dd hh24:mi:ss') where " + sql_identifier(t.col_xid, false) + " = :x and " + ts +
           " is null";
}
