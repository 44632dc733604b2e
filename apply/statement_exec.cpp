// Running one statement of an applier (see statement_exec.h).
#include "apply/statement_exec.h"

#include <cinttypes>
#include <cstring>

#include "plog/plog_entry.h"
#include "runtime/diag.h"

namespace {

// Debug mask for the bind and statement traces below; DBG_OCI_INFO is the mask for the trace of a
// failed execute.
constexpr int DBG_EXEC = 65536;
constexpr int DBG_OCI_INFO = 512;

// An error outcome with rows left at 0 and transaction_broken false; callers that produce
// row-count outcomes build the result themselves.
exec_result_t from_ora(int code, std::string err) {
    exec_result_t r;
    r.outcome = exec_outcome::error;
    r.ora_code = code;
    r.err = std::move(err);
    return r;
}

// The statement's error, or the fatal report of a status that is no error at all.
exec_result_t failed(ora_session_OCI_t* s, sword status) {
    std::string err;
    const int code = checkerr(s->errhp, status, 0, &err);
    // A -1403 from checkerr is handed on as 1403, so the caller sees the positive number; every
    // other code passes through unchanged.
    return from_ora(code == -1403 ? 1403 : code, std::move(err));
}

// The statement cache key of the change; a null LCR gives a default-constructed signature instead
// of failing.
statement_signature_t signature_of(const LCR_t* LCR) {
    statement_signature_t sig;
    if (!LCR) return sig;
    sig.obj_id = LCR->object_info.obj_id;
    sig.column_signature_pre = LCR->object_info.column_signature_pre;
    sig.column_signature_post = LCR->object_info.column_signature_post;
    sig.column_signature_key = LCR->object_info.column_signature_key;
    return sig;
}

void swap_utf16(bind_array_t* b) {
    // Swaps each byte pair in place; an odd trailing byte is left alone, so a length of 5 swaps
    // bytes 0/1 and 2/3 and leaves byte 4.
    for (uint32_t i = 0; i + 1 < b->length; i += 2) std::swap(b->data[i], b->data[i + 1]);
    // Marking the value lets bind_array_OCI skip it when the same bind list is bound again on a
    // retry, which would otherwise swap it back.
    b->ucs_flipped = 1;
}

}  // namespace

int exec_result_t::code() const {
    switch (outcome) {
        case exec_outcome::ok: return 0;
        case exec_outcome::no_data: return 1;
        case exec_outcome::too_many: return 2;
        case exec_outcome::error: return ora_code;
    }
    // Reached only for a value outside the four enumerators.
    return ora_code;
}

const char* conflict_kind(const exec_result_t& r, bool is_retry) {
    if (!is_retry && r.outcome == exec_outcome::no_data) return "NO_DATA";
    if (!is_retry && r.outcome == exec_outcome::too_many) return "TOO_MANY";
    return "ERROR";
}

// Key 42 gives "SAVEPOINT SPLCR_42"; statement_rollback_OCI builds the same name by hand, so the
// two must stay in step.
std::string statement_savepoint_SQL(uint64_t key) { return "SAVEPOINT SPLCR_" + std::to_string(key); }

void statement_savepoint_OCI(ora_session_OCI_t* s, uint64_t key) {
    std::string err;
    // A failed savepoint is fatal here rather than returned to the caller.
    if (exec_simple_SQL_OCI(s, statement_savepoint_SQL(key), 0, &err) != 0)
        ui_fatal(APPLY_ERR_SAVEPOINT, ("Savepoint SPLCR_" + std::to_string(key) + " failed: " + err).c_str());
}

void statement_rollback_OCI(ora_session_OCI_t* s, uint64_t key) {
    std::string err;
    if (exec_simple_SQL_OCI(s, "ROLLBACK TO SAVEPOINT SPLCR_" + std::to_string(key), 0, &err) != 0)
        ui_fatal(APPLY_ERR_SAVEPOINT, ("Rollback to savepoint SPLCR_" + std::to_string(key) + " failed: " + err).c_str());
}

std::string schema_switch_SQL(const std::string& schema) {
    return "alter session set current_schema=" + sql_identifier(schema, false);
}

int bind_array_OCI(ora_session_OCI_t* s, OCIStmt* stmt, bind_array_t* binds, std::vector<sb2>& indicators,
                   std::string* err) {
    // Sized before any bind, because OCIBindByName keeps the address of each indicator; growing
    // the vector afterwards would leave those addresses dangling.
    indicators.assign(bind_array_count(binds), 0);
    int pos = 1;
    for (bind_array_t* b = binds; b; b = b->next, ++pos) {
        std::string name = std::to_string(pos);
        // The name is ":" followed by the position, so the third bind in the list is bound as
        // ":3".
        name.insert(name.begin(), ':');
        sb2& ind = indicators[static_cast<size_t>(pos - 1)];
        // -1 marks the bind as NULL; a bind with no data still gets a bind call with that
        // indicator.
        ind = b->data ? 0 : -1;
        if (b->data && apply_datatype_flip_UTF16(b->apply_datatype) && !b->ucs_flipped) swap_utf16(b);
        // The length is passed because the OCI type chosen can depend on it.
        const ub2 dty = apply_datatype_to_OCI(b->apply_datatype, static_cast<int>(b->length));
        if (!b->data) {
            dbgprintf(DBG_EXEC, "Bind pos %d \"main\" NULL\n", pos);
        } else if (apply_datatype_is_RAW_dump(b->apply_datatype)) {
            dbgprintf(DBG_EXEC, "Bind pos %d \"main\" len %u val |<RAW>| SQLT type: %d\n", pos, b->length, dty);
        } else {
            // The trace prints at most the first 1000 bytes of the value.
            dbgprintf(DBG_EXEC, "Bind pos %d \"main\" len %u val |%.*s| SQLT type: %d\n", pos, b->length,
                      static_cast<int>(b->length < 1000 ? b->length : 1000), reinterpret_cast<const char*>(b->data), dty);
        }
        OCIBind* bh = nullptr;
        sword r = OCIBindByName(stmt, &bh, s->errhp, reinterpret_cast<const OraText*>(name.data()),
                                static_cast<sb4>(name.size()), b->data, static_cast<sb4>(b->length), dty, &ind, nullptr,
                                nullptr, 0, nullptr, OCI_DEFAULT);
        // The character set is set only after the bind call succeeded, on the handle that call
        // returned.
        if (r == OCI_SUCCESS && apply_datatype_is_UTF16(b->apply_datatype)) {
            dbgprintf(DBG_EXEC, "Setting to OCI_UTF16ID\n");
            ub2 csid = OCI_UTF16ID;
            r = OCIAttrSet(bh, OCI_HTYPE_BIND, &csid, 0, OCI_ATTR_CHARSET_ID, s->errhp);
        }
        // The first failing bind ends the loop; binds already made stay attached to the statement.
        if (r != OCI_SUCCESS) return checkerr(s->errhp, r, 0, err);
    }
    return 0;
}

exec_result_t execute_SQL_OCI_do(ora_session_OCI_t* s, session_applier_t* applier, const LCR_t* LCR,
                                 const std::string& SQL, bind_array_t* binds, int sqlop, bool can_cache,
                                 bool is_retry, const std::string& logon_schema) {
    // A null session is reported through assert_c_fun before anything is run.
    if (!s) assert_c_fun(__FILE__, __LINE__, APPLY_ERR_NO_SESSION, "execute_SQL_OCI called on NULL connection", "ora_session");
    const bool is_ddl = sqlop == SQLOP_DDL;
    if (is_ddl) {
        // The DDL's names are those of the schema it was run in on the source.
        free_statement_cache(s, applier);
        const std::string schema = LCR ? lcr_tag_text(LCR->object_info.current_schema) : std::string();
        if (!schema.empty()) {
            std::string err;
            // If the switch fails, the function returns at once, so the DDL is not run and the
            // switch back to the logon schema below is not attempted.
            const int code = exec_simple_SQL_OCI(s, schema_switch_SQL(schema), 0, &err);
            if (code != 0) return from_ora(code, err);
        }
    }
    // Each of these conditions takes a statement that bypasses the cache.
    const bool bypass = !can_cache || is_retry || s->one_time_cache_disable || is_ddl;
    // On a bypass the flag becomes is_retry, so a retry also bypasses the next execution, and any
    // bypass that is not a retry clears the flag again.
    if (bypass) s->one_time_cache_disable = is_retry;
    int is_cached = 0;
    OCIStmt* stmt = nullptr;
    std::string err;
    exec_result_t r;
    if (const int code = get_statement_cache(&is_cached, &stmt, s, applier, sqlop, signature_of(LCR), SQL, &err, bypass)) {
        r = from_ora(code, err);
    } else {
        std::vector<sb2> indicators;
        if (const int bcode = bind_array_OCI(s, stmt, binds, indicators, &err)) {
            r = from_ora(bcode, err);
        } else {
            dbgprintf(DBG_EXEC, "SQL: %s\n", SQL.c_str());
            // One iteration for row changes and DDL alike.
            const sword x = OCIStmtExecute(s->svchp, stmt, s->errhp, 1, 0, nullptr, nullptr, OCI_DEFAULT);
            // OCI_SUCCESS_WITH_INFO is treated as success.
            if (x != OCI_SUCCESS && x != OCI_SUCCESS_WITH_INFO) {
                r = failed(s, x);
                dbgprintf(DBG_OCI_INFO, "%s Execute Error: %s\n", SQL.c_str(), r.err.c_str());
            } else if (!is_ddl) {
                ub4 rows = 0;
                // The row count is read only for row changes; a DDL that executed stays ok with
                // rows 0.
                checkerr(s->errhp, OCIAttrGet(stmt, OCI_HTYPE_STMT, &rows, nullptr, OCI_ATTR_ROW_COUNT, s->errhp), 1,
                         nullptr);
                r.rows = rows;
                if (rows != 1) {
                    // With 0 rows the outcome is no_data and with 2 it is too_many, with err
                    // "Command affected 2 row(s)." and ora_code left at 0.
                    r.outcome = rows == 0 ? exec_outcome::no_data : exec_outcome::too_many;
                    r.err = "Command affected " + std::to_string(rows) + " row(s).";
                }
            }
        }
        // A bypassing statement is freed on every path, including a failed bind or execute.
        if (bypass) OCIHandleFree(stmt, OCI_HTYPE_STMT);  // a statement the cache keeps is its own
    }
    // Runs after every DDL when a logon schema is given, even after a failed execute or when no
    // switch to the DDL's schema was made; a failure here is fatal.
    if (is_ddl && !logon_schema.empty()) {
        std::string why;
        if (exec_simple_SQL_OCI(s, schema_switch_SQL(logon_schema), 0, &why) != 0)
            ui_fatal(APPLY_ERR_SCHEMA_SWITCH, ("Switching back to schema " + logon_schema + " failed: " + why).c_str());
    }
    return r;
}
