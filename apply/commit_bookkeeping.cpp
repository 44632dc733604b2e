// Commit bookkeeping and the apply statistics (see commit_bookkeeping.h).
#include "apply/commit_bookkeeping.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

#include "apply/coordinator.h"
#include "runtime/diag.h"

// Adds :l and :c to the row keyed by QCF id, apply name, object and thread. Bound with zeros, it
// only tests whether the row exists: a row count of 0 means the row is missing.
const char* const TSMKAPPLY_STATS_UPDATE_SQL =
    "update TSMKAPPLY_STATS set lcr_count = lcr_count + :l, conflict_count = conflict_count + :c, LAST_CHANGE_DATE = "
    "sysdate where object_id = :o AND QCF_ID = :d AND APPLY_PROCESS_NAME = :a AND THREADID = :t";
// The same update that also records the current SCN, the transaction ids and the commit sequence.
const char* const TSMKAPPLY_STATS_UPDATE_CURSCN_SQL =
    "update TSMKAPPLY_STATS set lcr_count = lcr_count + :l, conflict_count = conflict_count + :c, LAST_CHANGE_DATE = "
    "sysdate, CURRENT_SCN = :s, LAST_XID = :x, COMMIT_SEQ = :q where object_id = :o AND QCF_ID = :d AND "
    "APPLY_PROCESS_NAME = :a AND THREADID = :t";
// Creates a missing row with the counts of this commit as its start values.
const char* const TSMKAPPLY_STATS_INSERT_SQL =
    "insert into TSMKAPPLY_STATS (QCF_ID, APPLY_PROCESS_NAME, object_id, lcr_count, conflict_count, threadid, "
    "CREATE_DATE, LAST_CHANGE_DATE) values (:d,:a,:o,:l,:c,:t,sysdate, sysdate)";
const char* const TSMKAPPLY_STATS_INSERT_CURSCN_SQL =
    "insert into TSMKAPPLY_STATS (QCF_ID, APPLY_PROCESS_NAME, object_id, lcr_count, conflict_count, threadid, "
    "CREATE_DATE, LAST_CHANGE_DATE, CURRENT_SCN, LAST_XID, COMMIT_SEQ) values (:d,:a,:o,:l,:c,:t, sysdate, sysdate, "
    ":s, :x, :q)";
// One history row per DDL; its ID comes from the sequence.
const char* const TSMKAPPLY_DDL_HISTORY_SQL =
    "INSERT INTO TSMKAPPLY_DDL_HISTORY (QCF_ID, MINE_PROCESS_NAME, APPLY_PROCESS_NAME, ID, SCHEMA_NAME, OBJECT_NAME, "
    "SQLOP_NUM, SQLOP_NAME, XID, CREATE_DATE, LAST_CHANGE_DATE) VALUES (:d, :m, :a, TSMKSEQ_APPLY_DDL_HISTORY.nextval, "
    ":s, :o, :su, :sa, :x, sysdate, sysdate)";

namespace {

constexpr int DBG_INFO = 512;

// Under the statistics lock.
int commit_count = 0;
// Like commit_count, changed and read only while holding OCI_lock_stats.
int rollback_count = 0;

// op 2 counts in the _i counter, 5 in _u and 3 in _d; any other op counts in _o. A negative `by`
// undoes a count.
void count_op(stat_TABLES_t* r, int op, int by) {
    switch (op) {
        case 2: r->stat_applied_current_i += by; break;
        case 5: r->stat_applied_current_u += by; break;
        case 3: r->stat_applied_current_d += by; break;
        default: r->stat_applied_current_o += by; break;
    }
}

// Takes the statistics lock for the scope's lifetime, so every path out of a block releases it.
struct lock_guard_t {
    lock_guard_t() { OCI_lock_stats(); }
    ~lock_guard_t() { OCI_release_stats(); }
};

}  // namespace

// If either record is null, nothing is counted. The per-transaction record is updated before the
// lock is taken; only the global record changes under it. Both get the same time. Status "20" is
// written only on success, so a failure keeps the earlier status.
void inc_stat_usage(bool is_ok, stat_TABLES_t* TAB, stat_TABLES_t* TAB_in_tran, int op) {
    if (!TAB || !TAB_in_tran) return;
    timeval now{};
    gettimeofday(&now, nullptr);
    TAB_in_tran->stat_applied_at_start++;
    TAB_in_tran->stat_applied_current++;
    count_op(TAB_in_tran, op, 1);
    TAB_in_tran->stat_apply_time = now;
    if (is_ok) std::strcpy(TAB_in_tran->stat_apply_status, "20");
    lock_guard_t lock;
    TAB->stat_applied_at_start++;
    TAB->stat_applied_current++;
    count_op(TAB, op, 1);
    TAB->stat_apply_time = now;
    if (is_ok) std::strcpy(TAB->stat_apply_status, "20");
}

// The status is "next_step:err", cut to the size of the status field. Example: next_step 3 and err
// "dup" give "3:dup". The conflict counts are added to both records, and the global one is changed
// under the lock.
void inc_conflict_stats(int source_object_id, stat_TABLES_list_t* applier, int thread, int next_step,
                        const std::string& err) {
    stat_TABLES_t* TAB = stat_TABLES_by_id(source_object_id);
    stat_TABLES_t* TAB_in_tran = stat_TABLES_by_id_in_tran(source_object_id, applier, thread);
    timeval now{};
    gettimeofday(&now, nullptr);
    char status[sizeof TAB->stat_apply_status];
    std::snprintf(status, sizeof status, "%d:%s", next_step, err.c_str());
    auto count = [&](stat_TABLES_t* r) {
        r->stat_conflict_at_start++;
        r->stat_conflict_current++;
        r->stat_apply_time = now;
        std::memcpy(r->stat_apply_status, status, sizeof status);
    };
    count(TAB_in_tran);
    lock_guard_t lock;
    count(TAB);
}

// Roll-forward applies are counted in no record.
void inc_stats_OCI(bool is_ok, bool is_roll_forward, int source_object_id, stat_TABLES_list_t* applier, int op,
                   int thread) {
    if (is_roll_forward) return;
    inc_stat_usage(is_ok, stat_TABLES_by_id(source_object_id), stat_TABLES_by_id_in_tran(source_object_id, applier, thread),
                   op);
}

// Undoes one inc_stat_usage: the same counters are decremented, the per-transaction one first. The
// time and status stay as they are.
void dec_stats_OCI(int source_object_id, stat_TABLES_list_t* applier, int op, int thread) {
    stat_TABLES_t* mine = stat_TABLES_by_id_in_tran(source_object_id, applier, thread);
    stat_TABLES_t* global = stat_TABLES_by_id(source_object_id);
    mine->stat_applied_at_start--;
    mine->stat_applied_current--;
    count_op(mine, op, -1);
    lock_guard_t lock;
    global->stat_applied_at_start--;
    global->stat_applied_current--;
    count_op(global, op, -1);
}

// For each per-transaction record with any nonzero count, its counts are subtracted from the
// global record. Example: 3 inserts and 1 update give current 4, i 3 and u 1, so the global
// current and at_start drop by 4, i by 3 and u by 1. Then the per-transaction counters are zeroed.
// Conflict counts are left alone.
void rollback_adjust_stats(stat_TABLES_list_t* applier) {
    for (stat_TABLES_t* first : applier->stat_TABLES_first) {
        for (stat_TABLES_t* r = first; r; r = r->next) {
            if (r->stat_applied_current == 0 && r->stat_applied_current_i == 0 && r->stat_applied_current_u == 0 &&
                r->stat_applied_current_d == 0 && r->stat_applied_current_o == 0)
                continue;
            stat_TABLES_t* global = stat_TABLES_by_id(r->source_object_id);
            {
                lock_guard_t lock;
                global->stat_applied_current -= r->stat_applied_current;
                global->stat_applied_at_start -= r->stat_applied_current;
                global->stat_applied_current_i -= r->stat_applied_current_i;
                global->stat_applied_current_u -= r->stat_applied_current_u;
                global->stat_applied_current_d -= r->stat_applied_current_d;
                global->stat_applied_current_o -= r->stat_applied_current_o;
            }
            r->stat_applied_at_start = r->stat_applied_current = 0;
            r->stat_applied_current_i = r->stat_applied_current_u = r->stat_applied_current_d = r->stat_applied_current_o = 0;
        }
    }
}

// Sets the global start values; the current counters stay as they are.
void set_OCI_apply_stats(int source_object_id, int applied_at_start, int conflict_at_start) {
    stat_TABLES_t* r = stat_TABLES_by_id(source_object_id);
    lock_guard_t lock;
    r->stat_applied_at_start = applied_at_start;
    r->stat_conflict_at_start = conflict_at_start;
}

void count_commit() {
    lock_guard_t lock;
    ++commit_count;
}

void count_rollback() {
    lock_guard_t lock;
    ++rollback_count;
}

// Copies every global record, clearing `next` so the copies do not link into the live list. The
// two totals are read under the lock.
OCI_stats_t get_OCI_stats() {
    OCI_stats_t out;
    stat_TABLES_for_each_global([&](const stat_TABLES_t& r) {
        out.tables.push_back(r);
        out.tables.back().next = nullptr;
    });
    lock_guard_t lock;
    out.commit_count = commit_count;
    out.rollback_count = rollback_count;
    return out;
}

// Zeroes the progress counters, time and status of every global record. The per-operation counters
// (_i, _u, _d, _o) keep their values.
void reset_progress_counters() {
    stat_TABLES_for_each_global([](stat_TABLES_t& r) {
        r.stat_applied_at_start = r.stat_applied_current = 0;
        r.stat_apply_time.tv_sec = 0;
        r.stat_conflict_at_start = r.stat_conflict_current = 0;
        r.stat_apply_status[0] = '\0';
    });
}

// Also forgets the known statistics rows, so the next write probes and inserts them again.
void clear_OCI_stats() {
    stat_TABLES_clear_global();
    forget_known_stats_rows();
    lock_guard_t lock;
    commit_count = rollback_count = 0;
}

// Prepares SQL and binds each entry by name: integers through b.value, text through b.text's bytes
// and length. When `common` is nonzero, the common attributes are added. It then executes once and
// returns the row count, which callers compare with 0 to detect a missing row. `binds` is taken by
// value so that the bound buffers live until the execute. Any failure is fatal.
uint32_t run_bookkeeping_OCI(ora_session_OCI_t* s, const apply_session_params_t& params, const std::string& SQL,
                             int common, std::vector<book_bind_t> binds) {
    OCIStmt* st = nullptr;
    std::string err;
    auto fail = [&](sword status) {
        checkerr(s->errhp, status, 0, &err);
        ui_fatal(APPLY_ERR_BOOKKEEPING, ("Bookkeeping statement failed: " + err + " [" + SQL + "]").c_str());
    };
    if (bookkeeping_statement(s, SQL, &st, &err) != 0)
        ui_fatal(APPLY_ERR_BOOKKEEPING, ("Bookkeeping statement failed: " + err + " [" + SQL + "]").c_str());
    std::vector<OCIBind*> handles(binds.size());
    for (size_t i = 0; i < binds.size(); ++i) {
        book_bind_t& b = binds[i];
        void* p = b.is_int ? static_cast<void*>(&b.value) : static_cast<void*>(b.text.data());
        const sb4 len = b.is_int ? static_cast<sb4>(sizeof b.value) : static_cast<sb4>(b.text.size());
        if (sword r = OCIBindByName(st, &handles[i], s->errhp, reinterpret_cast<const OraText*>(b.name.data()),
                                    static_cast<sb4>(b.name.size()), p, len, b.is_int ? SQLT_INT : SQLT_CHR, nullptr,
                                    nullptr, nullptr, 0, nullptr, OCI_DEFAULT))
            fail(r);
    }
    OCIBind* common_binds[3] = {};
    if (common) add_common_attrs(common, s, params, st, common_binds);
    const sword x = OCIStmtExecute(s->svchp, st, s->errhp, 1, 0, nullptr, nullptr, OCI_DEFAULT);
    if (x != OCI_SUCCESS && x != OCI_SUCCESS_WITH_INFO) fail(x);
    ub4 rows = 0;
    checkerr(s->errhp, OCIAttrGet(st, OCI_HTYPE_STMT, &rows, nullptr, OCI_ATTR_ROW_COUNT, s->errhp), 1, nullptr);
    return rows;
}

namespace {

// The statistics rows known to exist on the target (by apply, object and redo thread): they are
// updated together, in one statement per commit.
std::mutex known_stats_lock;
// Key: QCF id, apply name, object id, redo thread.
std::set<std::tuple<std::string, std::string, int, int>> known_stats;

std::tuple<std::string, std::string, int, int> stats_key(const apply_session_params_t& params, const stat_TABLES_t& r) {
    return {params.qcf_id, params.apply_process_name, r.source_object_id, r.thread};
}

// One UPDATE for the rows `rows`: each adds its own counts; the number of rows it touched.
uint32_t update_known_stats_OCI(ora_session_OCI_t* s, const apply_session_params_t& params,
                                const std::vector<const stat_TABLES_t*>& rows) {
    // With two rows, lcr becomes "lcr_count + case when object_id = :o1 AND THREADID = :t1 then
    // :l1 when object_id = :o2 AND THREADID = :t2 then :l2". The WHERE clause ORs the same pairs,
    // so the "else 0" never applies to a matched row. Each row takes four integer binds, numbered
    // from 1.
    std::string lcr = "lcr_count + case", conflict = "conflict_count + case", which;
    std::vector<book_bind_t> binds;
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        const std::string match = "object_id = :o" + n + " AND THREADID = :t" + n;
        lcr += " when " + match + " then :l" + n;
        conflict += " when " + match + " then :c" + n;
        which += (i ? " OR (" : "(") + match + ")";
        binds.push_back({":o" + n, {}, rows[i]->source_object_id, true});
        binds.push_back({":t" + n, {}, rows[i]->thread, true});
        binds.push_back({":l" + n, {}, rows[i]->stat_applied_current, true});
        binds.push_back({":c" + n, {}, rows[i]->stat_conflict_current, true});
    }
    const std::string sql = "update TSMKAPPLY_STATS set lcr_count = " + lcr + " else 0 end, conflict_count = " + conflict +
                            " else 0 end, LAST_CHANGE_DATE = sysdate where QCF_ID = :d AND APPLY_PROCESS_NAME = :a AND (" +
                            which + ")";
    return run_bookkeeping_OCI(s, params, sql, 1 | 4, std::move(binds));
}

}  // namespace

void forget_known_stats_rows() {
    std::lock_guard<std::mutex> g(known_stats_lock);
    known_stats.clear();
}

void write_stats_rows_OCI(ora_session_OCI_t* s, const apply_session_params_t& params,
                          const bookkeeping_settings_t& settings, stat_TABLES_list_t* applier, uint64_t SCN,
                          const std::string& xids) {
    // Only the value 1 selects the mode with the current SCN.
    const bool curscn = settings.store_curscn_in_stats == 1;
    if (!curscn) {
        // Rows met before: one statement for all of them. A row that is new here (or that went
        // missing meanwhile) is looked for by a zero update and inserted with its counts.
        std::vector<const stat_TABLES_t*> known, fresh;
        {
            // The rows are split under the mutex, which is released before any database call.
            std::lock_guard<std::mutex> g(known_stats_lock);
            for (const stat_TABLES_t* first : applier->stat_TABLES_first)
                for (const stat_TABLES_t* r = first; r; r = r->next)
                    (known_stats.count(stats_key(params, *r)) ? known : fresh).push_back(r);
        }
        // A row count below known.size() means some known rows are gone. The rows that exist
        // already got their counts, so each one is now probed with zeros to avoid counting twice.
        // Only the rows the probe misses are inserted with their counts.
        if (!known.empty() && update_known_stats_OCI(s, params, known) != known.size()) {
            // Some known row is gone (deleted on the target): the others were counted; each of
            // them is found by a zero update, the missing ones are inserted.
            for (const stat_TABLES_t* r : known) {
                std::vector<book_bind_t> zero = {{":l", {}, 0, true}, {":c", {}, 0, true},
                                                 {":o", {}, r->source_object_id, true}, {":t", {}, r->thread, true}};
                if (run_bookkeeping_OCI(s, params, TSMKAPPLY_STATS_UPDATE_SQL, 1 | 4, zero) == 0)
                    run_bookkeeping_OCI(s, params, TSMKAPPLY_STATS_INSERT_SQL, 1 | 4,
                                        {{":l", {}, r->stat_applied_current, true}, {":c", {}, r->stat_conflict_current, true},
                                         {":o", {}, r->source_object_id, true}, {":t", {}, r->thread, true}});
            }
        }
        // A new row: its counts are added if it exists after all, otherwise it is inserted with
        // the same binds.
        for (const stat_TABLES_t* r : fresh) {
            std::vector<book_bind_t> binds = {{":l", {}, r->stat_applied_current, true},
                                              {":c", {}, r->stat_conflict_current, true},
                                              {":o", {}, r->source_object_id, true},
                                              {":t", {}, r->thread, true}};
            if (run_bookkeeping_OCI(s, params, TSMKAPPLY_STATS_UPDATE_SQL, 1 | 4, binds) == 0)
                run_bookkeeping_OCI(s, params, TSMKAPPLY_STATS_INSERT_SQL, 1 | 4, binds);
        }
        // Taken for known at once: when the transaction does not commit after all, the next
        // commit finds the row missing and inserts it.
        std::lock_guard<std::mutex> g(known_stats_lock);
        for (const stat_TABLES_t* r : fresh) known_stats.insert(stats_key(params, *r));
        return;
    }
    // The SCN is bound as text.
    const std::string scn = std::to_string(SCN);
    for (const stat_TABLES_t* first : applier->stat_TABLES_first) {
        for (const stat_TABLES_t* r = first; r; r = r->next) {
            std::vector<book_bind_t> binds = {{":l", {}, r->stat_applied_current, true},
                                              {":c", {}, r->stat_conflict_current, true},
                                              {":o", {}, r->source_object_id, true},
                                              {":t", {}, r->thread, true}};
            if (curscn) {
                binds.push_back({":s", scn});
                binds.push_back({":x", xids});
                binds.push_back({":q", {}, settings.commit_seq, true});
            }
            // ":d" and ":a" (the mine's name has no place in these rows).
            if (run_bookkeeping_OCI(s, params, curscn ? TSMKAPPLY_STATS_UPDATE_CURSCN_SQL : TSMKAPPLY_STATS_UPDATE_SQL,
                                    1 | 4, binds) == 0)
                run_bookkeeping_OCI(s, params, curscn ? TSMKAPPLY_STATS_INSERT_CURSCN_SQL : TSMKAPPLY_STATS_INSERT_SQL,
                                    1 | 4, binds);
        }
    }
}

// A missing ddl_sqlop counts as 0. The history row is committed here on its own. A failed commit
// is fatal.
void log_ddl_OCI(ora_session_OCI_t* s, const apply_session_params_t& params, const LCR_t* LCR, const char* xid) {
    const uint32_t op = LCR->object_info.ddl_sqlop ? static_cast<uint32_t>(lcr_tag_int(LCR->object_info.ddl_sqlop)) : 0;
    run_bookkeeping_OCI(s, params, TSMKAPPLY_DDL_HISTORY_SQL, 1 | 2 | 4,
                        {{":s", lcr_tag_text(LCR->object_info.obj_owner)},
                         {":o", lcr_tag_text(LCR->object_info.obj_name)},
                         {":su", {}, static_cast<int32_t>(op), true},
                         {":sa", get_ddlop(op)},
                         {":x", xid}});
    std::string err;
    if (sword r = OCITransCommit(s->svchp, s->errhp, OCI_DEFAULT)) {
        checkerr(s->errhp, r, 0, &err);
        ui_fatal(APPLY_ERR_BOOKKEEPING, ("Commit of the DDL history failed: " + err).c_str());
    }
    dbgprintf(DBG_INFO, "DDL history: %s.%s %s, XID %s\n", lcr_tag_text(LCR->object_info.obj_owner).c_str(),
              lcr_tag_text(LCR->object_info.obj_name).c_str(), get_ddlop(op), xid);
}

// Runs with no common attributes and empty session parameters. :d carries the commit time and :x
// the transaction id, for the table's statement built by cdc_commit_timestamp_SQL.
void commit_transaction_timestamp_OCI(ora_session_OCI_t* s, const commit_ts_chain_t& table, const char* xid,
                                      const char* commit_time, bool quote_identifiers) {
    run_bookkeeping_OCI(s, apply_session_params_t{}, cdc_commit_timestamp_SQL(table, quote_identifiers), 0,
                        {{":d", commit_time}, {":x", xid}});
}
