// Appliers at work, serially or on session threads (see appliers.h).
#include "apply/appliers.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "apply/apply_dictionary.h"
#include "apply/apply_reader.h"
#include "apply/apply_sql.h"
#include "apply/commit_bookkeeping.h"
#include "apply/commit_order.h"
#include "apply/conflicts.h"
#include "apply/lob_write.h"
#include "apply/oci_sessions.h"
#include "apply/statement_exec.h"
#include "host/host.h"
#include "oci/oracle_bytes.h"
#include "plog/plog_catalogue.h"
#include "plog/plog_reader.h"
#include "plog/plog_file_writer.h"
#include "runtime/memacc.h"
#include "runtime/redo_time.h"
#include "runtime/diag.h"

const char* const TSMKAPPLY_PROGRESS_SQL =
    "update TSMKAPPLY set CURRENT_SCN=:c, LAST_CHANGE_DATE = sysdate, LAST_XID = :x WHERE QCF_ID = :d AND "
    "MINE_PROCESS_NAME = :m AND APPLY_PROCESS_NAME = :a";

// What an applier needs to execute: its session, its savepoints and the changes it executed in
// the open target transaction (keys in queue order), which a rollback to savepoint runs again.
struct applier_exec_t {
    session_applier_t sa;
    struct savepoint_t {
        uint64_t savepoint_id;
        LCR_list_t* LCR_roll_forward_first;
    };
    std::vector<savepoint_t> savepoints{{0, nullptr}};
    struct executed_t {
        uint64_t key;
        LCR_list_t* entry;
        int obj;  // the table the change was counted for (0: not counted), and its operation
        int op;
    };
    std::vector<executed_t> executed;
    // What the open target transaction did, per table and redo thread (counted in the global
    // statistics as well, taken back out when the target does not keep it).
    stat_TABLES_list_t stats{};
    // The session holds a transaction of this applier that was neither committed nor rolled back.
    bool target_open = false;
    // Conflicts of the transaction: every further failing change is skipped; how often the
    // transaction was started again; the error PLOG written for it (once).
    bool ignore_all = false;
    int restarts = 0;
    std::string error_plog;
    // LOB locators of the open target transaction, by LOB id (lob_apply_oci).
    lob_locator_cache_t lobs;
    // The host's connection (host driver): the host runs the statements on it.
    host::object_ref host_conn;
    // The session audit of the source transaction (from its audit entry): the texts, and the
    // record the statements read (applier_t::whole_transaction_info points here).
    std::string audit_texts[10];
    bool audit_present[10] = {};
    whole_transaction_info_t audit{};
    // Threaded mode: the transaction's place in commit order (0: serial mode) and the tickets it
    // waits for before it starts; whether it runs on the host's thread altogether (DDL, source
    // rollbacks to savepoint); whether its session thread stopped for the host (a conflict, a
    // statement that cannot be built, a failed commit), with what the thread found.
    uint64_t ticket = 0;
    std::vector<uint64_t> waits;
    bool on_host = false;
    bool needs_host = false;
    std::optional<exec_result_t> pending;
    LCR_list_t* pending_entry = nullptr;
    std::string commit_failure;
    // The transaction used its session (a transaction rolled back before it did is not counted
    // as rolled back on the target).
    bool session_used = false;
    // Threaded mode: when the statement now running on the session began (steady clock,
    // microseconds; 0: none runs), read by the host to find lock waits; and the ticket of an
    // earlier transaction this one blocks, set by the host: this one rolls back and starts again
    // once that one has ended.
    std::atomic<int64_t> stmt_since{0};
    std::atomic<uint64_t> yield_until{0};
};

namespace {

constexpr int DBG_APPLIER = 65536;
constexpr int DBG_INFO = 512;
constexpr int DBG_CONNECTION = 32768;

// Threaded mode: the commit order of the pass, and each table's key columns as first met.
commit_order_t g_order;
std::map<int, std::vector<uint32_t>> g_key_columns;

// Thrown on a session thread whose wait ended because the pass was abandoned.
struct order_abandoned {};
// Thrown on a session thread whose transaction must give way to an earlier one it blocks.
struct applier_yield {};
std::atomic<int> g_lock_wait_yields{0};

// Host thread: a statement running this long is looked at for a lock wait among the apply's
// own sessions, at most this often.
constexpr std::chrono::milliseconds LOCK_WAIT_AFTER{500};
constexpr std::chrono::milliseconds LOCK_WAIT_CHECK_EVERY{250};

int64_t steady_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The watchdog: what each session runs now, one record per session id (0: none yet), for the
// host (watchdog_callback_int) and for the lock watchdog.
struct applier_for_watchdog_t {
    int32_t sid = 0;
    int64_t start_sec = 0;  // 0: no statement runs
    int32_t start_usec = 0;
    const std::string* SQL = nullptr;  // the running statement's own text (registered while it runs)
    bool stuck_in_lock = false;
    uint32_t id = 0;
};
std::mutex g_watchdog_lock;
std::vector<applier_for_watchdog_t> g_watchdog;
std::atomic<bool> g_watchdog_flagged{false};  // the host said a statement waits for a lock
uint32_t g_last_watchdog_id = 0;

// `SQL` null: the session's statement has ended.
void register_watchdog_SQL(int32_t sid, const std::string* SQL) {
    std::lock_guard<std::mutex> g(g_watchdog_lock);
    auto it = std::find_if(g_watchdog.begin(), g_watchdog.end(), [&](const applier_for_watchdog_t& r) { return r.sid == sid; });
    if (it == g_watchdog.end()) {
        g_watchdog.push_back({});
        it = g_watchdog.end() - 1;
        it->sid = sid;
        it->id = ++g_last_watchdog_id;
    }
    if (SQL) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
        it->start_sec = us / 1000000;
        it->start_usec = static_cast<int32_t>(us % 1000000);
    } else {
        it->start_sec = 0;
        it->start_usec = 0;
    }
    it->SQL = SQL;
    it->stuck_in_lock = false;
}

// Marks the applier's session as running a statement for as long as it lives (for the lock
// watchdog, and in the watchdog records with its text).
struct statement_clock {
    std::atomic<int64_t>& since;
    int32_t sid;
    statement_clock(std::atomic<int64_t>& s, int32_t session_id, const std::string& SQL) : since(s), sid(session_id) {
        since.store(steady_us());
        register_watchdog_SQL(sid, &SQL);
    }
    ~statement_clock() {
        since.store(0);
        register_watchdog_SQL(sid, nullptr);
    }
};

// The per-PLOG counters, written by the session threads too.
std::mutex g_plog_stats_lock;
void bump(apply_applier_structs_t* as, int32_t apply_applier_plog_stats_t::*counter) {
    std::lock_guard<std::mutex> g(g_plog_stats_lock);
    ++(as->plog_stats->*counter);
}

// The host driver's callbacks.
constexpr const char* HOST_CONNECT = "Orvane::Tessmark::ApplyEngine::get_new_apply_db_connection";
constexpr const char* HOST_CLOSE = "Orvane::Tessmark::ApplyEngine::close_apply_db_connection";
constexpr const char* HOST_TRAN_NAME = "Orvane::Tessmark::ApplyEngine::set_transaction_name";
constexpr const char* HOST_EXECUTE = "Orvane::Tessmark::ApplyEngine::execute_SQL_command";
constexpr const char* HOST_COMMIT = "Orvane::Tessmark::ApplyEngine::commit_transaction";
constexpr const char* HOST_COMMIT_TS = "Orvane::Tessmark::ApplyEngine::commit_transaction_timestamp";
constexpr const char* HOST_ROLLBACK = "Orvane::Tessmark::ApplyEngine::rollback_transaction";
constexpr const char* HOST_ROLLBACK_SP = "Orvane::Tessmark::ApplyEngine::rollback_savepoint";
constexpr const char* HOST_FILTER = "Orvane::Tessmark::ApplyEngine::execute_SQL_query_filter";
constexpr const char* HOST_APPLY_PKG = "Orvane::Tessmark::ApplyEngine::execute_PLSQL_apply_pkg";
constexpr const char* HOST_QUERY = "Orvane::Tessmark::ApplyEngine::execute_SQL_query";
constexpr const char* HOST_PLSQL = "Orvane::Tessmark::ApplyEngine::execute_PLSQL_block";

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Statements name every object quoted and bind by ":n"; values as the applier's options say
// (national text: 1, the stored UTF-16 bound as such, unless the host chose otherwise).
lcr_sql_settings_t sql_settings(const apply_applier_structs_t* as) {
    lcr_sql_settings_t s;
    s.quote_identifiers = true;
    s.colon_binding = true;
    if (as && as->nchar_handling != 0) s.values.nchar_handling = as->nchar_handling;
    if (as) s.values.apply_oci_passthrough_types = as->apply_oci_passthrough_types;
    s.lob_apply_oci = as && as->lob_apply_oci;
    return s;
}

applier_exec_t* exec_of(applier_t* a) {
    if (!a->exec) a->exec = new applier_exec_t;
    return a->exec;
}

void release_exec(applier_t* a) {
    if (!a->exec) return;
    if (ora_session_OCI_t* s = a->exec->sa.db_connection_OCI) {
        if (a->exec->target_open) {
            // An applier abandoned with its transaction open: nothing of it may be committed later.
            OCITransRollback(s->svchp, s->errhp, OCI_DEFAULT);
            free_statement_cache(s, &a->exec->sa);  // statements prepared in a rolled-back transaction
        }
        lob_locator_cache_release(a->exec->lobs);
        // The session goes back to the pool with its prepared statements, for the next transaction.
        if (apply_session_params_t* p = a->astructs ? a->astructs->session_params : nullptr)
            close_db_connection_OCI(s, *p, &a->exec->sa);
    }
    if (host::object_ref conn = std::move(a->exec->host_conn)) {
        if (a->exec->target_open) host::call_scalar(HOST_ROLLBACK, {conn, a->max_SCN, a->xid, 0, 0});
        host::call_scalar(HOST_CLOSE, {conn});
    }
    rollback_adjust_stats(&a->exec->stats);  // nothing of it stays on the target
    stat_TABLES_release(&a->exec->stats);
    if (a->whole_transaction_info == &a->exec->audit) a->whole_transaction_info = nullptr;
    delete a->exec;
    a->exec = nullptr;
}

struct hook_installer {
    hook_installer() { applier_exec_release_hook = release_exec; }
} const install_hook;

bool host_driver(const applier_t* a) { return a->astructs && a->astructs->apply_driver == APPLY_DRIVER_HOST; }

// The applier's host connection (host driver), asked of the host when the applier first needs it.
const host::object_ref& host_connection_of(applier_t* a) {
    applier_exec_t* e = exec_of(a);
    if (e->host_conn) return e->host_conn;
    dbgprintf(DBG_CONNECTION, "get_connection: PERL\n");
    host::value v = host::call_scalar(HOST_CONNECT);
    if (!v.object)
        ui_fatal(APPLY_ERR_NO_TARGET,
                 fmt("Transaction %s has changes to apply, but the host gave no target connection", a->xid).c_str());
    e->host_conn = std::move(v.object);
    e->target_open = true;
    return e->host_conn;
}

// The host rolls the applier's open target transaction back.
void rollback_host(applier_t* a, uint64_t SCN, int reset_progress, int call_commit) {
    applier_exec_t* e = exec_of(a);
    if (!e->host_conn) return;
    host::call_scalar(HOST_ROLLBACK, {e->host_conn, SCN, a->xid, reset_progress, call_commit});
    e->target_open = false;
}

// The applier's session, picked from the pool when it first needs one (on the host's thread:
// in threaded mode before the hand-off). `for_thread`: picked for the hand-off, not used yet.
ora_session_OCI_t* session_of(applier_t* a, bool for_thread = false) {
    applier_exec_t* e = exec_of(a);
    if (!for_thread) e->session_used = true;
    if (e->sa.db_connection_OCI) return e->sa.db_connection_OCI;
    if (!a->astructs || !a->astructs->session_params)
        ui_fatal(APPLY_ERR_NO_TARGET, fmt("Transaction %s has changes to apply, but no target database is set", a->xid).c_str());
    e->sa.XID = a->xid;
    e->sa.min_SCN = a->min_SCN;
    e->target_open = true;
    return get_db_thread_OCI(*a->astructs->session_params, &e->sa);
}

LCR_list_t* next_of(applier_t* a) { return a->LCR_last_processed ? a->LCR_last_processed->next : a->LCR_list_first; }

const char* operation_name(int sqlop) {
    switch (sqlop) {
        case SQLOP_INSERT: return "INSERT";
        case SQLOP_UPDATE: return "UPDATE";
        case SQLOP_DELETE: return "DELETE";
        case SQLOP_DDL: return "DDL";
        case SQLOP_LOB_WRITE: return "LOB WRITE";
        case SQLOP_LOB_TRIM: return "LOB TRIM";
        case SQLOP_LOB_ERASE: return "LOB ERASE";
        case 257: return "COMMIT";
        default: return "statement";
    }
}

// The owner and table a change goes to, as the apply dictionary maps it.
std::pair<std::string, std::string> target_names_of(const LCR_t* LCR) {
    if (!LCR) return {"(no schema)", "(no table)"};
    std::string owner = lcr_tag_text(LCR->object_info.obj_owner), name = lcr_tag_text(LCR->object_info.obj_name);
    const int obj = LCR->object_info.obj_id ? static_cast<int>(lcr_tag_int(LCR->object_info.obj_id)) : 0;
    if (const dict_TABLES_t* t = obj ? dict_TABLES_by_id(obj, LCR->transaction_info.scn_num) : nullptr) {
        if (t->rename_schema_name && *t->rename_schema_name) owner = t->rename_schema_name;
        if (t->rename_table_name && *t->rename_table_name) name = t->rename_table_name;
    }
    if (owner.empty()) owner = "(no schema)";
    if (name.empty()) name = "(no table)";
    return {owner, name};
}

std::string target_table_of(const LCR_t* LCR) {
    if (!LCR) return "(no table)";
    const auto [owner, name] = target_names_of(LCR);
    return owner + "." + name;
}

// The whole transaction as the coordinator queued it (start to end, as far as read), into a new
// error PLOG in `dir`: "<min SCN>_<xid>_error.plog", or with "_2" ... "_99" before ".plog" when
// that exists already (an earlier run failed on it too). Returns the file's name; failures are
// fatal.
std::string write_error_plog(applier_t* a, const std::string& dir) {
    std::string err;
    std::unique_ptr<plog_file_writer> w;
    const std::string base = dir + "/" + std::to_string(a->min_SCN) + "_" + a->xid + "_error";
    for (int n = 1; !w && n < 100; ++n) {
        std::string path = base;
        if (n > 1) path.append("_").append(std::to_string(n));
        path.append(".plog");
        w = plog_file_writer::create(path, &err);
        if (!w && errno != EEXIST) break;
    }
    if (!w) assert_fe_fun(__FILE__, __LINE__, APPLY_ERR_ERROR_PLOG, "Cannot open the error PLOG", err.c_str(), "applier->transaction_dump");
    plog_file_identity_t id;
    id.sequence = a->first_plog_id;
    bool ok = w->write_header_entry(id, &err);
    for (LCR_list_t* q = a->LCR_list_first; ok && q; q = q->next) {
        LCR_t* LCR = q->LCR;
        if ((!LCR->peh || !LCR->peh->first) && LCR->plog_file && a->rstructs) apply_reread_entry(a->rstructs, LCR);
        if (LCR->peh && LCR->peh->first)
            ok = w->write_entry(LCR->peh, &err);
        else if (LCR->raw_data)
            ok = w->write_entry_raw(LCR->raw_data, LCR->raw_data_size, &err);
    }
    if (ok) ok = w->close(&err);
    if (!ok) assert_fe_fun(__FILE__, __LINE__, APPLY_ERR_ERROR_PLOG_WRITE, "Could not write to error plog", err.c_str(), "written==LCR->raw_data_size");
    dbgprintf(DBG_INFO, "[%s] Transaction written to the error PLOG %s (%d entries)\n", a->xid, w->path().c_str(), w->entries());
    return w->path();
}

// Oracle errors that say the session itself is gone (killed, the database shut down, the
// connection broken), not that the change failed.
bool connection_lost(const std::string& why) {
    static const int codes[] = {28, 1012, 1089, 1092, 3113, 3114, 3135};
    const size_t at = why.find("ORA-");
    if (at == std::string::npos) return false;
    const int code = std::atoi(why.c_str() + at + 4);
    return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// Stops the apply: the open target transaction is rolled back, the transaction is written to an
// error PLOG when a directory for them is set, and the report says what failed.
[[noreturn]] void conflict_stop(applier_t* a, const LCR_t* LCR, int sqlop, const std::string& kind,
                                const std::string& why, const std::string& literal_SQL,
                                const std::string& stop_reason = "no conflict handler",
                                int errorno = APPLY_ERR_CONFLICT_STOP) {
    a->is_transaction_aborted = 1;
    if (a->exec && a->exec->sa.db_connection_OCI) {
        ora_session_OCI_t* s = a->exec->sa.db_connection_OCI;
        OCITransRollback(s->svchp, s->errhp, OCI_DEFAULT);
        free_statement_cache(s, &a->exec->sa);
        lob_locator_cache_release(a->exec->lobs);
    }
    if (a->exec && a->exec->host_conn) rollback_host(a, a->max_SCN, 0, 0);
    const bool lost = kind == "ERROR" && connection_lost(why);
    std::string text =
        lost ? "The target session was lost (" + why + ") during " + operation_name(sqlop) + " on " +
                   target_table_of(LCR) + ", XID " + a->xid +
                   ": nothing of the transaction was committed; the apply stops (started again, it goes on after "
                   "the target's progress row); statement: " + literal_SQL
             : "Conflict " + kind + " on " + target_table_of(LCR) + ", " + operation_name(sqlop) + ", XID " + a->xid +
                   ": " + why + "; statement: " + literal_SQL + "; the apply stops (" + stop_reason + ")";
    if (a->astructs && !a->astructs->error_plog_dir.empty() && !lost)
        text += "; the transaction is in the error PLOG " + write_error_plog(a, a->astructs->error_plog_dir);
    ui_fatal(lost ? APPLY_ERR_TARGET_LOST : errorno, text.c_str());
}

void set_transaction_name(applier_t* a, ora_session_OCI_t* s) {
    if (a->set_tran_name_done) return;
    set_transaction_name_OCI(s, transaction_name_SQL(a->xid));
    a->set_tran_name_done = 1;
    a->set_tran_name_possible = 0;
}

void set_transaction_name_host(applier_t* a) {
    if (a->set_tran_name_done) return;
    host::call_scalar(HOST_TRAN_NAME, {host_connection_of(a), transaction_name_SQL(a->xid)});
    a->set_tran_name_done = 1;
    a->set_tran_name_possible = 0;
}

// The session's apply package variables, which triggers and handlers on the target read: the
// source session's audit texts, the SCN and change time when `set_SCN`, the XID and the conflict
// text. A text the transaction does not have is bound as NULL (the variable must not keep the
// previous transaction's value), and so is every audit text of a transaction without an audit
// entry. The transaction is named first (its name must be its first statement). A failing
// block stops the apply: the target lacks the package the settings ask for.
void set_apply_pkg_OCI(applier_t* a, ora_session_OCI_t* s, bool set_SCN, uint64_t SCN, uint32_t dtime,
                       const std::string& conflict_error) {
    static const char* const TEXT =
        "begin tsmkapply_pkg.sid := :audit_sid;tsmkapply_pkg.serial := :audit_serial;tsmkapply_pkg.cuser := "
        ":audit_cuser;tsmkapply_pkg.luser := :audit_luser;tsmkapply_pkg.cliinfo := :audit_cliinfo;tsmkapply_pkg.osuser := "
        ":audit_osuser;tsmkapply_pkg.machine := :audit_machine;tsmkapply_pkg.osterm := :audit_osterm;tsmkapply_pkg.osproc "
        ":= :audit_osproc;tsmkapply_pkg.osprog := :audit_osprog;tsmkapply_pkg.SCN := :SCN;tsmkapply_pkg.xid := "
        ":xid;tsmkapply_pkg.datetime := to_date(:dtime, 'yyyy.mm.dd hh24:mi:ss');tsmkapply_pkg.conflict_sqlerrm := "
        ":conflict_sqlerrm;end;";
    static const char* const NAMES[14] = {":audit_sid",     ":audit_serial", ":audit_cuser",  ":audit_luser",
                                          ":audit_cliinfo", ":audit_osuser", ":audit_machine", ":audit_osterm",
                                          ":audit_osproc",  ":audit_osprog", ":SCN",          ":xid",
                                          ":dtime",         ":conflict_sqlerrm"};
    applier_exec_t* e = exec_of(a);
    std::string values[14];
    bool present[14] = {};
    for (int i = 0; i < 10; ++i) {
        present[i] = a->whole_transaction_info == &e->audit && e->audit_present[i];
        if (present[i]) values[i] = e->audit_texts[i];
    }
    if (set_SCN) {
        values[10] = std::to_string(SCN);
        char* t = dtime_SQL_format(dtime, 1);
        values[12] = t;
        ts_free_c(t);
    }
    values[11] = a->xid;
    values[13] = conflict_error;
    for (int i = 10; i < 14; ++i) present[i] = !values[i].empty();
    if (host_driver(a)) {
        // Through the host: the same block, its bind names and values (undef for NULL), run on
        // the applier's host connection.
        set_transaction_name_host(a);
        host::arg_array names, binds;
        for (int i = 0; i < 14; ++i) {
            names.items.emplace_back(std::string(NAMES[i] + 1));
            if (present[i])
                binds.items.emplace_back(values[i]);
            else
                binds.items.emplace_back();
        }
        host::call_void(HOST_APPLY_PKG, {host_connection_of(a), std::string(TEXT), std::move(names), std::move(binds)});
        return;
    }
    set_transaction_name(a, s);
    std::string err;
    auto fail = [&](const char* what, sword status) {
        checkerr(s->errhp, status, 0, &err);
        if (s->apply_pkg_stmtp) OCIHandleFree(s->apply_pkg_stmtp, OCI_HTYPE_STMT);
        s->apply_pkg_stmtp = nullptr;
        ui_fatal(APPLY_ERR_APPLY_PKG, fmt("%s of the apply package block failed: %s", what, err.c_str()).c_str());
    };
    if (!s->apply_pkg_stmtp) {
        OCIStmt* st = nullptr;
        checkerr(s->errhp, OCIHandleAlloc(s->envhpp, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr), 1, nullptr);
        s->apply_pkg_stmtp = st;
        if (sword r = OCIStmtPrepare(st, s->errhp, reinterpret_cast<const OraText*>(TEXT),
                                     static_cast<ub4>(std::strlen(TEXT)), OCI_NTV_SYNTAX, OCI_DEFAULT))
            fail("Prepare", r);
    }
    sb2 ind[14];
    for (int i = 0; i < 14; ++i) {
        ind[i] = present[i] ? 0 : -1;
        OCIBind* b = nullptr;
        if (sword r = OCIBindByName(s->apply_pkg_stmtp, &b, s->errhp, reinterpret_cast<const OraText*>(NAMES[i]),
                                    static_cast<sb4>(std::strlen(NAMES[i])), values[i].data(),
                                    static_cast<sb4>(values[i].size()), SQLT_CHR, &ind[i], nullptr, nullptr, 0, nullptr,
                                    OCI_DEFAULT))
            fail("Bind", r);
    }
    const sword x = OCIStmtExecute(s->svchp, s->apply_pkg_stmtp, s->errhp, 1, 0, nullptr, nullptr, OCI_DEFAULT);
    if (x != OCI_SUCCESS && x != OCI_SUCCESS_WITH_INFO) fail("Execution", x);
}

void tear_down(applier_t* a) {
    a->tear_down = 1;
    dbgprintf(DBG_APPLIER, "[%s] Applier torn down.\n", a->xid);
}

// Rolls the target back to the newest savepoint at or below `savepoint_id` and runs again the
// changes executed between it and `savepoint_id`.
void rollback_savepoint(apply_reader_structs_t* rs, apply_applier_structs_t* as, applier_t* a, uint64_t savepoint_id) {
    dbgprintf(DBG_APPLIER, "Rolling back to savepoint: %" PRIu64 "\n", savepoint_id);
    applier_exec_t* e = exec_of(a);
    if (e->executed.empty() || e->executed.back().key < savepoint_id) {
        // Nothing at or after the savepoint ran: the coordinator's skip range keeps it out.
        return;
    }
    const bool on_host = host_driver(a);
    ora_session_OCI_t* s = on_host ? nullptr : session_of(a);
    size_t used = e->savepoints.size() - 1;
    while (used > 0 && e->savepoints[used].savepoint_id > savepoint_id) --used;
    const uint64_t sp = e->savepoints[used].savepoint_id;
    if (sp != 0) {
        dbgprintf(DBG_APPLIER, "Rolling back to savepoint (savepoint %" PRIu64 " used)\n", sp);
        if (on_host)
            host::call_scalar(HOST_ROLLBACK_SP, {host_connection_of(a), std::to_string(sp), a->max_SCN, a->xid});
        else
            statement_rollback_OCI(s, sp);
    } else {
        dbgprintf(DBG_APPLIER, "Rolling back to savepoint (dumped whole transaction)\n");
        if (on_host) {
            host::call_scalar(HOST_ROLLBACK, {host_connection_of(a), a->max_SCN, a->xid, 0, 0});
        } else {
            checkerr(s->errhp, OCITransRollback(s->svchp, s->errhp, OCI_DEFAULT), 1, nullptr);
        }
        a->set_tran_name_done = 0;
        a->set_tran_name_possible = 1;
    }
    e->savepoints.resize(used + 1);
    // Statements prepared after the savepoint are not to be trusted on every target: prepare anew;
    // the LOB locators of rows whose changes were undone are fetched anew as well.
    if (s) free_statement_cache(s, &e->sa);
    lob_locator_cache_release(e->lobs);
    // What ran from the savepoint on is undone; what ran before the source's savepoint runs again.
    std::vector<LCR_list_t*> again;
    size_t keep = 0;
    while (keep < e->executed.size() && e->executed[keep].key < sp) ++keep;
    for (size_t i = keep; i < e->executed.size(); ++i) {
        const applier_exec_t::executed_t& x = e->executed[i];
        if (x.key < savepoint_id)
            again.push_back(x.entry);  // still counted: it runs again, uncounted
        else if (x.obj)
            dec_stats_OCI(x.obj, &e->stats, x.op, a->thread);  // rolled back on the source
    }
    e->executed.resize(keep);
    a->previous_LCR_id_applied = keep ? e->executed.back().key : 0;
    dbgprintf(DBG_APPLIER, "Request for rollforward: %zu changes\n", again.size());
    for (LCR_list_t* q : again) process_SQL(rs, as, a, q, true);
    dbgprintf(DBG_APPLIER, "Request for rollforward: complete.\n");
}

void update_progress_row(applier_t* a, ora_session_OCI_t* s, uint64_t SCN, const std::string& xids);

// The XIDs committed at `SCN` on the thread once this transaction commits there too: the restart
// position must name every one of them, not only the last.
std::string xids_at_commit(const apply_thread_info_t& T, uint64_t SCN, const char* xid) {
    if (T.apply_current_SCN == SCN && !T.apply_last_xid.empty() && !xid_in_list(T.apply_last_xid, xid))
        return T.apply_last_xid + "," + xid;
    return xid;
}

// The commit bookkeeping and the commit, in the target transaction of the changes: commit-time
// columns of audit tables, the progress row (or the restart position in the statistics rows),
// the statistics rows. False with the reason when the commit failed (a bookkeeping statement
// failing, or the progress row not matching, is fatal).
bool commit_transaction(applier_t* a, ora_session_OCI_t* s, uint64_t SCN, uint32_t commit_dtime,
                        const std::string& xids, std::string* why) {
    const apply_session_params_t& params = *a->astructs->session_params;
    if (a->cdcaudit_final_commit_timestamp) {
        char* dt = dtime_SQL_format(commit_dtime, 1);
        for (const commit_ts_chain_t* t = a->commit_ts_chain_first; t; t = t->next)
            commit_transaction_timestamp_OCI(s, *t, a->xid, dt, sql_settings(a->astructs).quote_identifiers);
        ts_free_c(dt);
        applier_free_commit_ts_chain(a);
    }
    bookkeeping_settings_t book;
    book.store_curscn_in_stats = a->astructs->store_curscn_in_stats;
    book.commit_seq = a->astructs->commit_seq;
    if (book.store_curscn_in_stats != 1) update_progress_row(a, s, SCN, xids);
    write_stats_rows_OCI(s, params, book, &exec_of(a)->stats, SCN, xids);
    const sword c = OCITransCommit(s->svchp, s->errhp, static_cast<ub4>(a->astructs->oci_commit_mode));
    if (c != OCI_SUCCESS && c != OCI_SUCCESS_WITH_INFO) {
        checkerr(s->errhp, c, 0, why);
        return false;
    }
    count_commit();
    exec_of(a)->target_open = false;
    stat_TABLES_release(&exec_of(a)->stats);  // kept by the target now
    return true;
}

exec_result_t host_exec_result(const host::values& v);

// The statistics rows of the transaction (applied and conflicting changes per table and redo
// thread), through the host's statement execution in the transaction of the changes: an update,
// and an insert where the update found no row. The engine's own counts, as the session layer
// writes them (a rollback to savepoint has taken back what it undid).
void write_stats_rows_host(applier_t* a, const host::object_ref& conn) {
    static const std::string update_sql =
        "update TSMKAPPLY_STATS set lcr_count = lcr_count + :1, conflict_count = conflict_count + :2, LAST_CHANGE_DATE = "
        "sysdate where object_id = :3 AND QCF_ID = :4 AND APPLY_PROCESS_NAME = :5 AND THREADID = :6";
    static const std::string insert_sql =
        "insert into TSMKAPPLY_STATS (QCF_ID, APPLY_PROCESS_NAME, object_id, lcr_count, conflict_count, threadid, "
        "CREATE_DATE, LAST_CHANGE_DATE) values (:1,:2,:3,:4,:5,:6,sysdate, sysdate)";
    const apply_session_params_t& p = *a->astructs->session_params;
    auto run = [&](const std::string& sql, std::vector<std::string> values) {
        host::arg_array binds;
        for (std::string& v : values) binds.items.emplace_back(std::move(v));
        const host::values v = host::call_list(HOST_EXECUTE, 7, APPLY_ERR_AFTER_END,
                                               {conn, 0, sql, std::string(), std::move(binds), std::string(), "TSMKAPPLY_STATS",
                                                std::string(), std::string(), 0, a->xid, std::string(), 0, 0, "0", 0});
        const exec_result_t r = host_exec_result(v);
        if (r.outcome == exec_outcome::error || r.outcome == exec_outcome::too_many)
            ui_fatal(APPLY_ERR_BOOKKEEPING, ("Statistics update failed: " + r.err + " [" + sql + "]").c_str());
        return r.outcome == exec_outcome::ok;
    };
    for (const stat_TABLES_t* first : exec_of(a)->stats.stat_TABLES_first) {
        for (const stat_TABLES_t* r = first; r; r = r->next) {
            const std::string l = std::to_string(r->stat_applied_current), c = std::to_string(r->stat_conflict_current),
                              o = std::to_string(r->source_object_id), t = std::to_string(r->thread);
            if (!run(update_sql, {l, c, o, p.qcf_id, p.apply_process_name, t}))
                run(insert_sql, {p.qcf_id, p.apply_process_name, o, l, c, t});
        }
    }
}

// The commit through the host (host driver): commit-time columns of audit tables, the statistics
// rows, then the host's commit, which writes the progress row in the same transaction. The host
// answers with exactly one integer: 0, or the Oracle error number of the failed commit.
bool commit_transaction_host(applier_t* a, uint64_t SCN, uint32_t commit_dtime, const std::string& xids,
                             std::string* why) {
    const host::object_ref& conn = host_connection_of(a);
    if (a->cdcaudit_final_commit_timestamp) {
        char* dt = dtime_SQL_format(commit_dtime, 1);
        const std::string when = dt;
        ts_free_c(dt);
        for (const commit_ts_chain_t* t = a->commit_ts_chain_first; t; t = t->next)
            host::call_scalar(HOST_COMMIT_TS, {conn, a->xid, when, t->object_owner, t->object_name, t->col_ts, t->col_xid});
        applier_free_commit_ts_chain(a);
    }
    if (a->astructs->session_params && a->astructs->store_curscn_in_stats != 1) write_stats_rows_host(a, conn);
    const host::values r = host::call_list(HOST_COMMIT, 1, APPLY_ERR_HOST_COMMIT, {conn, SCN, xids});
    if (const int64_t code = r[0].as_int(); code != 0) {
        *why = fmt("ORA-%05lld: the host's commit failed", static_cast<long long>(code));
        return false;
    }
    count_commit();
    exec_of(a)->target_open = false;
    stat_TABLES_release(&exec_of(a)->stats);  // kept by the target now
    return true;
}

void update_progress_row(applier_t* a, ora_session_OCI_t* s, uint64_t SCN, const std::string& xids) {
    OCIStmt* st = nullptr;
    const std::string sql = TSMKAPPLY_PROGRESS_SQL;
    std::string prepare_err;
    if (bookkeeping_statement(s, sql, &st, &prepare_err) != 0)
        ui_fatal(APPLY_ERR_PROGRESS_ROW, ("Progress update failed: " + prepare_err + " [" + sql + "]").c_str());
    std::string scn = std::to_string(SCN);
    OCIBind* b[5] = {};
    checkerr(s->errhp, OCIBindByName(st, &b[3], s->errhp, reinterpret_cast<const OraText*>(":c"), 2, scn.data(),
                                     static_cast<sb4>(scn.size()), SQLT_CHR, nullptr, nullptr, nullptr, 0, nullptr,
                                     OCI_DEFAULT), 1, nullptr);
    checkerr(s->errhp, OCIBindByName(st, &b[4], s->errhp, reinterpret_cast<const OraText*>(":x"), 2,
                                     const_cast<char*>(xids.data()), static_cast<sb4>(xids.size()), SQLT_CHR, nullptr, nullptr, nullptr, 0,
                                     nullptr, OCI_DEFAULT), 1, nullptr);
    add_common_attrs(7, s, *a->astructs->session_params, st, b);
    std::string err;
    const sword x = OCIStmtExecute(s->svchp, st, s->errhp, 1, 0, nullptr, nullptr, OCI_DEFAULT);
    if (x != OCI_SUCCESS && x != OCI_SUCCESS_WITH_INFO) {
        checkerr(s->errhp, x, 0, &err);
        OCITransRollback(s->svchp, s->errhp, OCI_DEFAULT);
        ui_fatal(APPLY_ERR_PROGRESS_ROW, ("Progress update failed: " + err + " [" + sql + "]").c_str());
    }
    ub4 rows = 0;
    checkerr(s->errhp, OCIAttrGet(st, OCI_HTYPE_STMT, &rows, nullptr, OCI_ATTR_ROW_COUNT, s->errhp), 1, nullptr);
    if (rows != 1) {
        OCITransRollback(s->svchp, s->errhp, OCI_DEFAULT);
        const apply_session_params_t& p = *a->astructs->session_params;
        ui_fatal(APPLY_ERR_PROGRESS_ROW,
                 fmt("The progress update touched %u rows of TSMKAPPLY for QCF_ID '%s', MINE_PROCESS_NAME '%s', "
                     "APPLY_PROCESS_NAME '%s' (exactly one must exist); transaction %s not committed",
                     rows, p.qcf_id.c_str(), p.mine_process_name.c_str(), p.apply_process_name.c_str(), a->xid)
                     .c_str());
    }
}

bool valid_xid_text(const char* xid) {
    if (!xid || !*xid) return false;
    for (const char* p = xid; *p; ++p)
        if (!std::isxdigit(static_cast<unsigned char>(*p)) && *p != '.') return false;
    return true;
}

}  // namespace

std::string transaction_name_SQL(const char* xid) {
    if (!valid_xid_text(xid))
        ui_fatal(APPLY_ERR_BAD_XID, fmt("XID text '%.100s' is not a transaction id", xid ? xid : "(null)").c_str());
    return std::string("SET TRANSACTION NAME 'TESSMK_DBID_123456789_XID_") + xid + "'";
}

namespace {

std::string logon_schema_of(const apply_applier_structs_t* as) {
    return as->session_params ? as->session_params->username : std::string();
}

// One execution of a change: a LOB change through its locator when the appliers write LOBs so,
// anything else as a statement.
exec_result_t execute_change(apply_applier_structs_t* as, applier_exec_t* e, ora_session_OCI_t* s, const LCR_t* LCR,
                             const std::string& SQL, bind_array_t* binds, int sqlop, bool can_cache, bool is_retry) {
    const bool is_lob = sqlop == SQLOP_LOB_WRITE || sqlop == SQLOP_LOB_TRIM || sqlop == SQLOP_LOB_ERASE;
    if (is_lob && as->lob_apply_oci) return execute_LOB_OCI(s, &e->sa, e->lobs, LCR, SQL, binds);
    exec_result_t r = execute_SQL_OCI_do(s, &e->sa, LCR, SQL, binds, sqlop, can_cache, is_retry, logon_schema_of(as));
    // A LOB block whose row is missing fails its select with "no data found": the no-row outcome,
    // as through locators, so that both paths meet the same conflict handler.
    if (is_lob && r.outcome == exec_outcome::error && r.ora_code == 1403) {
        r.outcome = exec_outcome::no_data;
        r.ora_code = 0;
        r.rows = 0;
        r.err = "Command affected 0 row(s).";
    }
    return r;
}

// How a change that has been dealt with is counted: as applied, as settled by a conflict decision
// (the progress counters only), or not at all.
enum change_count { COUNT_NONE, COUNT_APPLIED, COUNT_SETTLED };

int object_of(const LCR_t* LCR) {
    const bool is_ddl = LCR->peh->entry_subtype == ESTYPE_LCR_DDL;
    const uint32_t ddl_op = is_ddl && LCR->object_info.ddl_sqlop ? lcr_tag_int(LCR->object_info.ddl_sqlop) : 0;
    return LCR->object_info.obj_id && !(is_ddl && is_noinc_ddl(ddl_op)) ? static_cast<int>(lcr_tag_int(LCR->object_info.obj_id))
                                                                        : 0;
}

// A change that ran on the target (or was settled there by its conflict handler): the applier
// moves past it, counts it, and keeps it for a rollback to savepoint.
void note_executed(apply_applier_structs_t* as, applier_t* a, LCR_list_t* entry, change_count count, bool is_roll_forward) {
    LCR_t* LCR = entry->LCR;
    applier_exec_t* e = exec_of(a);
    const uint64_t key = apply_LCR_key(LCR);
    dbgprintf(DBG_INFO, "Last applied: %" PRIu64 "->%" PRIu64 "\n", a->previous_LCR_id_applied, key);
    a->previous_LCR_id_applied = key;
    const int obj = count == COUNT_NONE ? 0 : object_of(LCR);
    const int op = static_cast<int>(LCR->peh->entry_subtype);
    if (obj) inc_stats_OCI(count == COUNT_APPLIED, is_roll_forward, obj, &e->stats, op, a->thread);
    e->executed.push_back({key, entry, obj, op});
    const bool is_ddl = LCR->peh->entry_subtype == ESTYPE_LCR_DDL;
    const uint32_t ddl_op = is_ddl && LCR->object_info.ddl_sqlop ? lcr_tag_int(LCR->object_info.ddl_sqlop) : 0;
    // Through the host (host driver) no DDL history is written: the host runs what it is handed.
    if (is_ddl && is_log_ddl(ddl_op) && !host_driver(a)) log_ddl_OCI(session_of(a), *as->session_params, LCR, a->xid);
}

// A change a conflict decision passes over without running it: counted in the progress
// statistics only with _APPLY_INCLUDE_CONFLICT_IN_PROGRESS.
void note_skipped(apply_applier_structs_t* as, applier_t* a, const LCR_t* LCR, bool is_roll_forward) {
    const int obj = object_of(LCR);
    if (as->always_inc_stats && obj)
        inc_stats_OCI(false, is_roll_forward, obj, &exec_of(a)->stats, static_cast<int>(LCR->peh->entry_subtype), a->thread);
    a->previous_LCR_id_applied = apply_LCR_key(LCR);
}

// The open target transaction is rolled back; nothing of it stays counted, and the next
// statement names the transaction again.
void rollback_target_transaction(applier_t* a) {
    applier_exec_t* e = exec_of(a);
    if (ora_session_OCI_t* s = e->sa.db_connection_OCI) {
        checkerr(s->errhp, OCITransRollback(s->svchp, s->errhp, OCI_DEFAULT), 1, nullptr);
        free_statement_cache(s, &e->sa);
    }
    rollback_host(a, a->max_SCN, 0, 0);
    lob_locator_cache_release(e->lobs);
    rollback_adjust_stats(&e->stats);
    stat_TABLES_release(&e->stats);
    e->executed.clear();
    e->savepoints.assign(1, {0, nullptr});
    a->set_tran_name_done = 0;
    a->set_tran_name_possible = 1;
}

// What the transaction did on the target is rolled back; it goes on from its first change.
void start_again(applier_t* a) {
    applier_exec_t* e = exec_of(a);
    rollback_target_transaction(a);
    a->LCR_last_processed = nullptr;
    a->previous_LCR_id_applied = 0;
    a->is_transaction_aborted = 0;
    // A skip range already passed applies again to the replay.
    if (a->LCR_to_skip_last) a->LCR_skip_enabled = 1;
    e->ignore_all = false;
}

// The transaction runs again from its first change (a conflict decision): APPLIER_RESTART. A
// transaction started again more often than allowed stops the apply.
int restart_transaction(applier_t* a, const LCR_t* LCR, int sqlop, const std::string& why, const std::string& literal) {
    applier_exec_t* e = exec_of(a);
    if (++e->restarts > MAX_TRANSACTION_RESTARTS)
        conflict_stop(a, LCR, sqlop, "ERROR", why, literal,
                      "the transaction was started again " + std::to_string(MAX_TRANSACTION_RESTARTS) + " times",
                      APPLY_ERR_RETRIES);
    dbgprintf(DBG_INFO, "[%s] Transaction restarted by conflict decision.\n", a->xid);
    start_again(a);
    return APPLIER_RESTART;
}

// A session thread stops at this change and leaves the transaction to the host's thread, which
// goes on from the same change (APPLIER_WAIT: the applier does not move past it).
int leave_to_host(applier_t* a, LCR_list_t* entry) {
    applier_exec_t* e = exec_of(a);
    e->needs_host = true;
    e->pending_entry = entry;
    return APPLIER_WAIT;
}

// A statement's binds as the host gets them, in bind-list order (undef for NULL); national text
// as UTF-8, as all the host's text is.
host::arg_array host_binds(applier_t* a, const LCR_t* LCR, const lcr_sql_t& st, const bind_array_t* list = nullptr) {
    host::arg_array binds;
    for (const bind_array_t* b = list ? list : st.bind_array; b; b = b->next) {
        if (!b->data) {
            binds.items.emplace_back();
            continue;
        }
        std::string value(reinterpret_cast<const char*>(b->data), b->length);
        if (b->apply_datatype == SQL_DTYPE_NCHAR || b->apply_datatype == SQL_DTYPE_NCHAR_UTF16) {
            const bool swap = b->apply_datatype == SQL_DTYPE_NCHAR && !b->ucs_flipped && std::endian::native == std::endian::little;
            if (swap)
                for (size_t i = 0; i + 1 < value.size(); i += 2) std::swap(value[i], value[i + 1]);
            std::optional<std::string> utf8 = oci_bytes::utf16_to_utf8(value);
            if (!utf8)
                conflict_stop(a, LCR, st.sqlop, "invalid statement", "a national text value is not valid UTF-16",
                              st.nobindSQL.empty() ? st.SQL : st.nobindSQL);
            value = std::move(*utf8);
        }
        binds.items.emplace_back(std::move(value));
    }
    return binds;
}

// Row subsetting: the table's conditions (its TSMKAPPLY_DICT_TABLES filters) on the change's
// values: inserts by their new values, deletes by their old ones, updates and LOB changes by both.
// True when the change is applied. Each condition is a query on the target ("select count(*)
// from (select <values> from dual) subq where <condition>"); "1=1" or none needs no query. A
// condition that cannot be checked stops the apply: applying the change anyway would put rows
// outside the subset on the target.
bool check_subsetting(applier_t* a, const LCR_t* LCR) {
    if (LCR->peh->entry_subtype == ESTYPE_LCR_DDL || !LCR->object_info.obj_id) return true;
    const int obj = static_cast<int>(lcr_tag_int(LCR->object_info.obj_id));
    const dict_TABLES_t* t = dict_TABLES_by_id(obj, LCR->transaction_info.scn_num);
    if (!t) return true;
    const char* before = nullptr;
    const char* after = nullptr;
    switch (LCR->peh->entry_subtype) {
        case ESTYPE_LCR_INSERT: after = t->apply_filter_cond_insert; break;
        case ESTYPE_LCR_DELETE: before = t->apply_filter_cond_delete; break;
        case ESTYPE_LCR_UPDATE:
        case ESTYPE_LCR_LOB_WRITE:
        case ESTYPE_LCR_LOB_TRIM:
        case ESTYPE_LCR_LOB_ERASE:
            before = t->apply_filter_cond_update_pre;
            after = t->apply_filter_cond_update_post;
            break;
        default: return true;
    }
    const std::pair<const char*, int> conditions[] = {{before, SUBSET_SELECT_BEFORE}, {after, SUBSET_SELECT_AFTER}};
    for (const auto& [cond, image] : conditions) {
        std::string_view c = cond ? cond : "";
        const size_t b = c.find_first_not_of(" \t\n");
        c = b == std::string_view::npos ? std::string_view() : c.substr(b, c.find_last_not_of(" \t\n") - b + 1);
        if (c.empty() || c == "1=1") continue;
        lcr_sql_settings_t settings = sql_settings(a->astructs);
        settings.create_subset_select = image;
        settings.where_clause = c;
        lcr_sql_t q = LCR_SQL(LCR, settings);
        const auto [owner, table] = target_names_of(LCR);
        if (!q.is_valid_sql)
            ui_fatal(APPLY_ERR_FILTER,
                     fmt("The %s condition of %s.%s cannot be checked for a change of transaction %s: %s [%s]",
                         image == SUBSET_SELECT_BEFORE ? "old-value" : "new-value", owner.c_str(), table.c_str(), a->xid,
                         q.invalid_reason.c_str(), std::string(c).c_str())
                         .c_str());
        int64_t in = 0;
        if (host_driver(a)) {
            const host::values v = host::call_list(HOST_FILTER, 1, APPLY_ERR_AFTER_END,
                                                   {host_connection_of(a), q.SQL, q.bindtext, host_binds(a, LCR, q), owner, table,
                                                    image == SUBSET_SELECT_BEFORE ? 61443 : 61444});
            in = v[0].as_int();
            if (in < 0)
                ui_fatal(APPLY_ERR_FILTER, fmt("The host could not check the %s condition of %s.%s [%s]",
                                               image == SUBSET_SELECT_BEFORE ? "old-value" : "new-value", owner.c_str(),
                                               table.c_str(), std::string(c).c_str())
                                               .c_str());
        } else {
            in = execute_SQL_query_OCI(session_of(a), q.SQL, q.bind_array).first;
        }
        dbgprintf(DBG_APPLIER, "is_pre=[%d] SQL=[%s], result [%d]\n", image == SUBSET_SELECT_BEFORE ? 1 : 0, q.SQL.c_str(),
                  static_cast<int>(in));
        if (in <= 0) return false;
    }
    return true;
}

// Lookahead states, kept in the LCR.
constexpr int LOOKAHEAD_NOTHING = 0x10001;   // nothing decisive found
constexpr int LOOKAHEAD_COMMIT = 0x10002;    // the transaction's commit: the change stands
constexpr int LOOKAHEAD_ROLLBACK = 0x10003;  // a rollback that covers the change
constexpr int LOOKAHEAD_END = 0x10005;       // the end of the current PLOG
// Entries read ahead when _APPLY_COUNT_LOOKAHEAD_READ gives no number.
constexpr int LOOKAHEAD_DEFAULT_COUNT = 100;

// Whether the source rolled the failed change back anyway: the entries of the current PLOG not
// read yet are looked through for the transaction's end or a rollback to a savepoint at or
// before the change. A rollback found marks the transaction's queued changes to be skipped (the
// coordinator marks the rest when it reads the rollback). The reader's position is not moved.
bool lookahead(apply_reader_structs_t* rs, apply_applier_structs_t* as, applier_t* a, LCR_t* LCR) {
    if (!as->check_lookahead_conflicts) return false;
    if (LCR->lookahead_result == LOOKAHEAD_COMMIT || LCR->lookahead_result == LOOKAHEAD_END) return false;
    dbgprintf(DBG_APPLIER, "lookahead start, LCR: %p xid: [%s] current status: 0x%x\n", static_cast<void*>(LCR), a->xid,
              LCR->lookahead_result);
    const plog_file_t* current = rs->apply_reader_config->plog_file_current;
    const uint64_t plog_id = static_cast<uint64_t>(apply_plog_sequence(LCR->plog_file));
    const uint64_t key = apply_LCR_key(LCR);
    int status = LOOKAHEAD_NOTHING;
    int count = 0;
    const int max = as->count_lookahead_read > 0 ? as->count_lookahead_read : LOOKAHEAD_DEFAULT_COUNT;
    apply_peek_entries(rs, max, [&](const plog_entry_header_t* e) {
        ++count;
        const plog_tag_header_t* xid_tag = plog_find_tag(e, TAG_XID);
        const std::string xid = xid_tag ? lcr_tag_text(xid_tag) : std::string("<not parsed>");
        dbgprintf(DBG_APPLIER, "%d: [%s]-[%s]: %u.%u\n", count, a->xid, xid.c_str(), e->entry_type, e->entry_subtype);
        if (e->entry_type == ETYPE_CONTROL && e->entry_subtype == ESTYPE_CONTROL_FOOTER) {
            status = LOOKAHEAD_END;
        } else if (e->entry_type == ETYPE_TRANSACTIONS && xid == a->xid) {
            dbgprintf(DBG_APPLIER, "TCL HIT %d: [%s]-[%s]: %u.%u\n", count, a->xid, xid.c_str(), e->entry_type, e->entry_subtype);
            if (e->entry_subtype == ESTYPE_TRAN_COMMIT) {
                status = LOOKAHEAD_COMMIT;
            } else if (e->entry_subtype == ESTYPE_TRAN_ROLLBACK) {
                status = LOOKAHEAD_ROLLBACK;
                applier_mark_LCR_to_skip(a, plog_id, 0);
            } else if (e->entry_subtype == ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT && LCR->plog_file == current) {
                const plog_tag_header_t* sp = plog_find_tag(e, TAG_SAVEPOINT_ID);
                const uint64_t savepoint_id = sp ? parse_SCN_struct(sp) : UINT64_MAX;
                dbgprintf(DBG_APPLIER, "lookahead: partial rollback: LCRnew->savepoint_id=%" PRIu64 ", spid=%" PRIu64
                          ", LCR_id=%" PRIu64 "\n", savepoint_id, key, LCR->LCR_id);
                if (savepoint_id <= key) {
                    status = LOOKAHEAD_ROLLBACK;
                    applier_mark_LCR_to_skip(a, plog_id, savepoint_id);
                }
            }
        }
        return status == LOOKAHEAD_NOTHING;
    });
    LCR->lookahead_result = status;
    dbgprintf(DBG_APPLIER, "lookahead end, LCR: %p xid: [%s] current status: 0x%x (count: %d)\n", static_cast<void*>(LCR),
              a->xid, status, count);
    return status == LOOKAHEAD_ROLLBACK;
}

// The host's kill message: not empty when the session was killed on purpose.
std::string kill_message() {
    const host::value v = host::call_scalar("Orvane::Tessmark::ApplyEngine::get_active_execute_kill_message");
    return v.defined ? v.text : std::string();
}

// A killed or lost session is logged on again into the same record (transaction name, trigger
// fire-once and labels restored), and the transaction runs again from its first change: what it
// had done on the target went with the old session. When logging on fails, or the transaction
// was started again too often, the apply stops with the lost-session report.
int reconnect_and_restart(apply_applier_structs_t* as, applier_t* a, const LCR_t* LCR, int sqlop, const std::string& why,
                          const std::string& literal) {
    applier_exec_t* e = exec_of(a);
    // The report names the session as lost, also for a kill message without an Oracle number.
    const std::string lost = connection_lost(why) ? why : "ORA-00028: " + why;
    if (e->restarts >= MAX_TRANSACTION_RESTARTS) conflict_stop(a, LCR, sqlop, "ERROR", lost, literal);
    dbgprintf(32768, "reconnecting due to killed session: OCI\n");
    try {
        reconnect_session(*as->session_params, e->sa.db_connection_OCI);
    } catch (const fatal_report& f) {
        conflict_stop(a, LCR, sqlop, "ERROR", lost + "; logging on again failed: " + f.what(), literal);
    }
    return restart_transaction(a, LCR, sqlop, why, literal);
}

// What a conflict decision asks for next.
enum class conflict_action { advance, restart, retry, overwrite, force };

// The conflict in the host's conflict log; its id. The transaction goes to an error PLOG (once)
// when a directory for them is set.
std::string log_conflict(apply_reader_structs_t* rs, applier_t* a, const LCR_t* LCR, const lcr_sql_t& st,
                         const std::string& err, const std::string& handler_name, bool is_retry) {
    applier_exec_t* e = exec_of(a);
    std::string plog = std::to_string(a->min_SCN) + "_" + a->xid + "_error.plog";
    if (a->astructs && !a->astructs->error_plog_dir.empty()) {
        if (e->error_plog.empty()) e->error_plog = write_error_plog(a, a->astructs->error_plog_dir);
        plog = e->error_plog;
    }
    conflict_log_entry_t l;
    std::tie(l.owner, l.table) = target_names_of(LCR);
    l.xid = a->xid;
    l.apply_current_SCN = std::to_string(apply_positions_of_thread(rs, a->thread).apply_current_SCN);
    l.LCR_key = std::to_string(apply_LCR_key(LCR));
    l.SQL = st.SQL;
    l.nobindSQL = st.nobindSQL;
    l.bindtext = st.bindtext;
    l.err = err;
    l.handler_name = handler_name;
    l.error_plog = plog;
    l.is_retry = is_retry;
    return log_apply_conflict(l);
}

exec_result_t execute_SQL_host(apply_reader_structs_t* rs, apply_applier_structs_t* as, applier_t* a, LCR_t* LCR,
                               const lcr_sql_t& st, uint64_t key, bool do_savepoint, bool is_retry,
                               bool is_roll_forward, const std::string* SQL = nullptr, const bind_array_t* list = nullptr);

// A failed change resolved by its conflict handler (the next step the handler names, and the
// decisions that follow from it). Retries run on the applier's session without the statement
// cache; a retry that fails is a new conflict of kind "ERROR" (resolved by the handler the host
// names for that), and a change that still fails after MAX_CONFLICT_RETRIES retries stops the
// apply. Returns APPLIER_ADVANCE, or APPLIER_RESTART when the transaction runs again.
int resolve_conflict(apply_reader_structs_t* rs, apply_applier_structs_t* as, applier_t* a, LCR_list_t* entry,
                     const lcr_sql_t& st, exec_result_t r, bool is_roll_forward) {
    LCR_t* LCR = entry->LCR;
    applier_exec_t* e = exec_of(a);
    // Through the host (host driver) the statements, the older/newer comparison and the PL/SQL
    // handler's block run on the host's connection; a lost connection is not logged on again.
    const bool via_host = host_driver(a);
    ora_session_OCI_t* s = via_host ? nullptr : session_of(a);
    const int obj = LCR->object_info.obj_id ? static_cast<int>(lcr_tag_int(LCR->object_info.obj_id)) : 0;
    const std::string literal = st.nobindSQL.empty() ? st.SQL : st.nobindSQL;
    const auto [owner, table] = target_names_of(LCR);
    conflict_change_t change;
    change.thread = a->thread;
    change.is_roll_forward = is_roll_forward;
    change.current_schema = lcr_tag_text(LCR->object_info.current_schema);
    change.object_id = obj;
    change.xid = a->xid;
    change.owner = owner;
    change.table = table;
    change.op = st.sqlop;
    bool is_retry = false;
    int retries = 0;
    lcr_sql_t rebuilt;  // an overwrite statement, while it runs
    for (;;) {
        const char* kind = conflict_kind(r, is_retry);
        const std::string killed = kill_message();
        const bool lost = !killed.empty() || (r.outcome == exec_outcome::error &&
                                              (r.ora_code == 28 || r.ora_code == 3114 || connection_lost(r.err)));
        if (lost && !via_host) return reconnect_and_restart(as, a, LCR, st.sqlop, killed.empty() ? r.err : killed, literal);
        conflict_handlers_t h = get_conflict_handlers(obj, kind, is_retry, r.outcome == exec_outcome::too_many, st.sqlop);
        as->plog_stats->stat_apply_conflict++;
        // A failed statement the host could not undo leaves nothing of the transaction usable.
        if (lost || r.transaction_broken)
            conflict_stop(a, LCR, st.sqlop, kind, r.err, literal,
                          lost ? "the host's connection was lost" : "the host could not undo the failed statement alone");
        if (s) free_statement_cache(s, &e->sa);
        dbgprintf(DBG_APPLIER, "[%s] conflict\n", a->xid);
        // A change the source rolls back anyway does not matter, handler or not.
        if (lookahead(rs, as, a, LCR)) {
            if (!as->log_lookahead_conflicts) {
                a->previous_LCR_id_applied = apply_LCR_key(LCR);
                return APPLIER_ADVANCE;
            }
            h.configured = true;
            h.handler = HANDLER_ROLLED_BACK_ON_SOURCE;
            h.handler_name = "ROLLED BACK ON SOURCE";
            h.logging = LOGGING_LOG;
            h.statement_rollback = false;
        }
        if (!h.configured) conflict_stop(a, LCR, st.sqlop, kind, r.err, literal);
        int next = conflict_next_step(h.handler, false);
        if (next < 0)
            assert_c_fun(__FILE__, __LINE__, APPLY_ERR_UNSUPPORTED_HANDLER, "Unsupported conflict handler", "next_steps != -1");
        const bool silent_discard =
            h.handler == HANDLER_DISCARD && (h.logging == LOGGING_NOLOG || h.logging == LOGGING_NOLOG_FORCE);
        const int log_type = silent_discard ? LOG_TYPE_NONE : conflict_log_type(h.logging);
        change.conflict_id = log_type == LOG_TYPE_LCR || log_type == LOG_TYPE_TRANSACTION
                                 ? log_conflict(rs, a, LCR, st, r.err, h.handler_name, is_retry)
                                 : std::string();
        if (!is_retry && obj && !is_roll_forward) inc_conflict_stats(obj, &e->stats, a->thread, next, r.err);
        if (e->ignore_all) next = NEXT_IGNORE_ALL;
        if (h.statement_rollback && as->statement_rollback_when_too_many && r.outcome == exec_outcome::too_many) {
            // Undo the rows the statement changed: back to the savepoint before it, the changes
            // between that savepoint and this one run again.
            dbgprintf(DBG_APPLIER, "Conflict: statement rollback: Current LCR: SCN=%" PRIu64 "\n", LCR->transaction_info.scn_num);
            e->executed.push_back({apply_LCR_key(LCR), entry, 0, 0});
            rollback_savepoint(rs, as, a, apply_LCR_key(LCR));
            if (via_host)
                set_transaction_name_host(a);
            else
                set_transaction_name(a, s);
        }
        dbgprintf(DBG_APPLIER, "Conflict NEXTSTEP: %d\n", next);

        // The next step, then a decision where one is asked for.
        conflict_action act = conflict_action::advance;
        std::string skip_where;      // columns an overwrite leaves out of its WHERE clause
        std::string handler_SQL;     // the SQL handler's statement
        int decision = 0;
        const bool is_pause = next == NEXT_PAUSE;
        switch (next) {
            case NEXT_NOTHING:
            case NEXT_NONE: break;
            case NEXT_DISCARD:
            case NEXT_FORCE:
            case NEXT_ROLLED_BACK_ON_SOURCE:
                dbgprintf(DBG_INFO, "ERROR executing SQL command: %s\n", r.err.c_str());
                note_skipped(as, a, LCR, is_roll_forward);
                break;
            case NEXT_ERROR:
                rollback_target_transaction(a);
                count_rollback();
                a->is_transaction_aborted = 1;
                dbgprintf(DBG_INFO, "ERROR executing SQL command: %s\n Transaction aborted.\n", r.err.c_str());
                break;
            case NEXT_PAUSE:
            case NEXT_RETRY:
                dbgprintf(DBG_INFO, "ERROR executing SQL command: %s\n", r.err.c_str());
                decision = set_processing_state(is_pause ? STATE_PAUSE : STATE_RETRY, change.conflict_id, literal, st.bindtext);
                break;
            case NEXT_ABORT:
                dbgprintf(DBG_INFO, "ERROR executing SQL command: %s\n", r.err.c_str());
                set_processing_state(STATE_ABORT, change.conflict_id, literal, st.bindtext);
                rollback_target_transaction(a);
                a->is_transaction_aborted = 1;
                assert_c_fun(__FILE__, __LINE__, APPLY_ERR_UNIMPLEMENTED, "Unimplemented conflict handling", "next_steps==0");
            case NEXT_RESTART:
                return restart_transaction(a, LCR, st.sqlop, r.err, literal);
            case NEXT_NEWER:
            case NEXT_OLDER: {
                dbgprintf(DBG_INFO, "ERROR executing SQL command: %s\n", r.err.c_str());
                int won;
                if (via_host) {
                    // The host runs the comparison: the query's row count and its first value.
                    const older_newer_query_t q =
                        older_newer_query(LCR, owner, table, next == NEXT_OLDER, h.addinfo, sql_settings(as).values);
                    query_result_t qr;
                    if (q.parts.is_valid) {
                        const host::values v = host::call_list(HOST_QUERY, 2, APPLY_ERR_AFTER_END,
                                                               {host_connection_of(a), q.SQL, std::string(),
                                                                host_binds(a, LCR, st, q.parts.bind_array), owner, table});
                        qr.rows = static_cast<int>(v[0].as_int());
                        qr.first = static_cast<int>(v[1].as_int());
                    }
                    won = q.parts.is_valid ? older_newer_decision(q, qr) : -1;
                } else {
                    won = older_or_newer_OCI(s, LCR, owner, table, next == NEXT_OLDER, h.addinfo, sql_settings(as).values);
                }
                if (won == -2)
                    conflict_stop(a, LCR, st.sqlop, kind, r.err, literal,
                                  "the key matches more than one target row; no row can be compared", APPLY_ERR_TOO_MANY_TARGET_ROWS);
                if (won == DECISION_OVERWRITE) {
                    act = conflict_action::overwrite;
                    skip_where = h.addinfo;
                } else if (won == DECISION_IGNORE) {
                    mark_discarded(change, true);
                    note_skipped(as, a, LCR, is_roll_forward);
                    dbgprintf(DBG_INFO, "(newer/older) IGNORED SQL command: %s\n", literal.c_str());
                } else {
                    act = conflict_action::retry;
                }
                break;
            }
            case NEXT_PLSQL: {
                dbgprintf(DBG_INFO, "ERROR executing SQL command: %s\n", r.err.c_str());
                int d;
                if (via_host) {
                    // The host runs the block: its result text.
                    const plsql_handler_block_t b = plsql_handler_block(LCR, owner, table, h.addinfo, sql_settings(as).values);
                    if (!b.parts.is_valid)
                        ui_fatal3(APPLY_ERR_PLSQL_PREPARE, "Prepare of '[_1]' failed: [_2]", b.SQL.c_str(),
                                  b.parts.invalid_reason.c_str());
                    const host::values v = host::call_list(HOST_PLSQL, 1, APPLY_ERR_AFTER_END,
                                                           {host_connection_of(a), b.SQL, std::string(),
                                                            host_binds(a, LCR, st, b.parts.bind_array), owner, table});
                    d = plsql_handler_decision(b, v[0].defined ? v[0].text : std::string());
                } else {
                    d = plsql_handler_OCI(s, LCR, owner, table, h.addinfo, sql_settings(as).values);
                }
                if (d == DECISION_DONE) {
                    mark_done(change);
                    note_executed(as, a, entry, COUNT_APPLIED, is_roll_forward);
                } else if (d == DECISION_IGNORE) {
                    mark_discarded(change, true);
                    note_skipped(as, a, LCR, is_roll_forward);
                    dbgprintf(DBG_INFO, "IGNORED SQL command: %s\n", literal.c_str());
                } else {
                    decision = d;  // retry, overwrite, force: as the host's decisions
                }
                break;
            }
            case NEXT_OVERWRITE:
                dbgprintf(DBG_INFO, "ERROR executing SQL command: %s\n", r.err.c_str());
                act = conflict_action::overwrite;
                break;
            case NEXT_IGNORE_ALL:
                e->ignore_all = true;
                note_skipped(as, a, LCR, is_roll_forward);
                dbgprintf(DBG_INFO, "(IGNORE ALL) ERROR executing SQL command: %s\n", r.err.c_str());
                break;
            case NEXT_SQL:
                dbgprintf(DBG_INFO, "ERROR executing SQL command: %s\n", r.err.c_str());
                handler_SQL = sql_handler(st.SQL, h.addinfo);
                act = conflict_action::retry;
                break;
            default:
                assert_c_fun(__FILE__, __LINE__, APPLY_ERR_UNIMPLEMENTED, "Unimplemented conflict handling", "next_steps==0");
        }
        if (decision != 0) {
            switch (decision) {
                case DECISION_RETRY: act = conflict_action::retry; break;
                case DECISION_ROLLBACK:
                    dbgprintf(DBG_INFO, "Transaction rolled back by conflict decision.\n");
                    rollback_target_transaction(a);
                    count_rollback();
                    a->is_transaction_aborted = 1;
                    break;
                case DECISION_RESTART: return restart_transaction(a, LCR, st.sqlop, r.err, literal);
                case DECISION_IGNORE:
                    note_skipped(as, a, LCR, is_roll_forward);
                    dbgprintf(DBG_INFO, "IGNORED SQL command: %s\n", literal.c_str());
                    break;
                case DECISION_IGNORE_ALL:
                    e->ignore_all = true;
                    note_skipped(as, a, LCR, is_roll_forward);
                    dbgprintf(DBG_INFO, "ALL IGNORED SQL command: %s\n", literal.c_str());
                    break;
                case DECISION_FORCE: act = conflict_action::force; break;
                case DECISION_OVERWRITE:
                    dbgprintf(DBG_INFO, "OVERWRITE SQL command: %s\n", literal.c_str());
                    act = conflict_action::overwrite;
                    break;
                default:
                    if (next == NEXT_PLSQL || is_pause)
                        assert_c_fun(__FILE__, __LINE__, APPLY_ERR_PAUSE_DECISION, "Unimplemented conflict handling",
                                     "(user_decision==DECISION_RETRY || user_decision==DECISION_IGNORE)");
                    assert_c_fun(__FILE__, __LINE__, APPLY_ERR_RETRY_DECISION, "Unimplemented conflict handling",
                                 "(user_decision==DECISION_RETRY)");
            }
        }
        if (act == conflict_action::advance) return APPLIER_ADVANCE;

        // Once more, as a retry.
        if (++retries > MAX_CONFLICT_RETRIES)
            conflict_stop(a, LCR, st.sqlop, conflict_kind(r, true), r.err, literal,
                          "still failing after " + std::to_string(MAX_CONFLICT_RETRIES) + " retries", APPLY_ERR_RETRIES);
        const std::string* SQL = &st.SQL;
        bind_array_t* binds = st.bind_array;
        int force = act == conflict_action::force ? 1 : 0;
        if (act == conflict_action::overwrite) {
            // The statement again without the before image: only the key finds the row.
            lcr_sql_settings_t ow = sql_settings(as);
            ow.want_preimage = false;
            ow.skip_columns_where = skip_where;
            rebuilt = LCR_SQL(LCR, ow, a, as);
            SQL = &rebuilt.SQL;
            binds = rebuilt.bind_array;
        } else if (!handler_SQL.empty()) {
            SQL = &handler_SQL;
            force = 2;
        }
        exec_result_t again = via_host ? execute_SQL_host(rs, as, a, LCR, st, apply_LCR_key(LCR), false, true, is_roll_forward,
                                                          SQL, binds)
                                       : execute_change(as, e, s, LCR, *SQL, binds, st.sqlop, st.can_cache, true);
        if (again.outcome == exec_outcome::ok) {
            note_executed(as, a, entry, COUNT_APPLIED, is_roll_forward);
            return APPLIER_ADVANCE;
        }
        if (force == 1 || (force == 2 && again.outcome != exec_outcome::error)) {
            dbgprintf(DBG_INFO, "Forced past: %s\n", again.err.c_str());
            note_executed(as, a, entry, as->always_inc_stats ? COUNT_SETTLED : COUNT_NONE, is_roll_forward);
            return APPLIER_ADVANCE;
        }
        r = std::move(again);
        is_retry = true;
    }
}

// The host's answer to execute_SQL_command as an execution result. The first value is the
// result code (0 success, 1 no row, 2 more than one row, otherwise an Oracle error number); an
// error text beginning "ORA-nnnnn" makes it that Oracle error whatever the code, so that
// ORA-00001 is never the no-row outcome.
exec_result_t host_exec_result(const host::values& v) {
    exec_result_t r;
    const int64_t code = v[0].as_int();
    const std::string& text = v[4].text;
    if (text.compare(0, 4, "ORA-") == 0) {
        r.outcome = exec_outcome::error;
        r.ora_code = std::atoi(text.c_str() + 4);
        r.err = text;
    } else if (code == 0) {
        r.rows = 1;
    } else if (code == 1) {
        r.outcome = exec_outcome::no_data;
        r.err = text.empty() ? "Command affected 0 row(s)." : text;
    } else if (code == 2) {
        r.outcome = exec_outcome::too_many;
        r.rows = 2;
        r.err = text.empty() ? "Command affected more than one row." : text;
    } else {
        r.outcome = exec_outcome::error;
        r.ora_code = static_cast<int>(code);
        r.err = fmt("ORA-%05d: %s", r.ora_code, text.c_str());
    }
    return r;
}

// One statement run by the host (host driver) on the applier's host connection. The binds go as
// an array in bind-list order (":1" .. ":n"), undef for NULL; `do_savepoint` asks the host to
// take "SAVEPOINT SPLCR_<key>" before the statement. The host answers with exactly seven values:
// the result code, its statement-rollback flag, log type, conflict id, error text, the
// connection to use from now on (undef: the same) and additional information.
exec_result_t execute_SQL_host(apply_reader_structs_t* rs, apply_applier_structs_t* as, applier_t* a, LCR_t* LCR,
                               const lcr_sql_t& st, uint64_t key, bool do_savepoint, bool is_retry,
                               bool is_roll_forward, const std::string* SQL, const bind_array_t* list) {
    applier_exec_t* e = exec_of(a);
    host::arg_array binds = host_binds(a, LCR, st, list);
    const auto [owner, table] = target_names_of(LCR);
    const int obj = LCR->object_info.obj_id ? static_cast<int>(lcr_tag_int(LCR->object_info.obj_id)) : 0;
    const int ddl_op = LCR->object_info.ddl_sqlop ? static_cast<int>(lcr_tag_int(LCR->object_info.ddl_sqlop)) : 0;
    const host::values v = host::call_list(
        HOST_EXECUTE, 7, APPLY_ERR_AFTER_END,
        {host_connection_of(a), reinterpret_cast<uintptr_t>(LCR), SQL ? *SQL : st.SQL, st.bindtext, std::move(binds), owner, table,
         lcr_tag_text(LCR->object_info.current_schema), logon_schema_of(as), obj, a->xid,
         std::to_string(apply_positions_of_thread(rs, a->thread).apply_current_SCN), st.sqlop, ddl_op,
         std::to_string(key), do_savepoint ? 1 : 0, std::to_string(a->min_SCN) + "_" + a->xid + "_error.plog",
         is_retry ? 1 : 0, is_roll_forward ? 1 : 0, st.ignored_noop ? 1 : 0, st.can_cache ? 1 : 0,
         e->ignore_all ? 1 : 0, reinterpret_cast<uintptr_t>(a)});
    if (v[5].object) e->host_conn = v[5].object;
    exec_result_t r = host_exec_result(v);
    // A LOB block whose row is missing: the no-row outcome, as on the session layer.
    const bool is_lob = st.sqlop == SQLOP_LOB_WRITE || st.sqlop == SQLOP_LOB_TRIM || st.sqlop == SQLOP_LOB_ERASE;
    if (is_lob && r.outcome == exec_outcome::error && r.ora_code == 1403) {
        r.outcome = exec_outcome::no_data;
        r.ora_code = 0;
        r.err = "Command affected 0 row(s).";
    }
    if (r.outcome != exec_outcome::ok && v[1].as_int() != 0)
        dbgprintf(DBG_APPLIER, "[%s] The host rolled the failed statement back\n", a->xid);
    r.transaction_broken = r.outcome == exec_outcome::error && v[1].as_int() == 0;
    return r;
}

// A row change or DDL through the host (host driver). A statement that does not succeed is a
// conflict, resolved as through the sessions (resolve_conflict).
int process_SQL_host(apply_reader_structs_t* rs, apply_applier_structs_t* as, applier_t* a, LCR_list_t* entry,
                     const lcr_sql_t& st, bool is_roll_forward) {
    LCR_t* LCR = entry->LCR;
    applier_exec_t* e = exec_of(a);
    set_transaction_name_host(a);
    const uint64_t key = apply_LCR_key(LCR);
    bool do_savepoint = false;
    if (!is_roll_forward) {
        do_savepoint = LCR->LCR_id % 100 == 0 || LCR->is_first_in_plog || e->savepoints.back().LCR_roll_forward_first == nullptr;
        if (do_savepoint) {
            dbgprintf(DBG_APPLIER, "register_forward_data will create a new savepoint %" PRIu64 "\n", key);
            e->savepoints.push_back({key, entry});
        }
    }
    if (as->do_apply_pkg_always)
        set_apply_pkg_OCI(a, nullptr, true, LCR->transaction_info.scn_num, LCR->transaction_info.dtime_num, "");
    exec_result_t r = execute_SQL_host(rs, as, a, LCR, st, key, do_savepoint, false, is_roll_forward);
    if (r.outcome != exec_outcome::ok) return resolve_conflict(rs, as, a, entry, st, std::move(r), is_roll_forward);
    note_executed(as, a, entry, COUNT_APPLIED, is_roll_forward);
    return APPLIER_ADVANCE;
}

}  // namespace

int process_SQL(apply_reader_structs_t* rs, apply_applier_structs_t* as, applier_t* a, LCR_list_t* entry,
                bool is_roll_forward) {
    LCR_t* LCR = entry->LCR;
    if (LCR->peh->entry_type != ETYPE_LCR_DATA)
        assert_c_fun(__FILE__, __LINE__, -6162, "LCR inconsistency", "LCR->peh->entry_type == ETYPE_LCR_DATA");
    if (!LCR->column_info && LCR->plog_file) apply_reread_entry(rs, LCR);
    // Outside the table's row subset: not applied, counted as applied.
    if (!rs->apply_reader_config->is_query_mode && !check_subsetting(a, LCR)) {
        dbgprintf(DBG_APPLIER, "[%s] Change outside the table's subset, not applied\n", a->xid);
        note_executed(as, a, entry, COUNT_APPLIED, is_roll_forward);
        return APPLIER_ADVANCE;
    }
    lcr_sql_t st = LCR_SQL(LCR, sql_settings(as), a, as);
    if (st.not_applied) return APPLIER_ADVANCE;  // configured not to be applied: nothing is lost
    applier_exec_t* e = exec_of(a);
    // A change a session thread left to the host: counted and executed there already.
    const bool resumed = e->pending_entry == entry;
    if (!is_roll_forward && !resumed)
        bump(as, st.is_valid_sql ? &apply_applier_plog_stats_t::stat_valid_SQL : &apply_applier_plog_stats_t::stat_invalid_SQL);
    const bool is_ddl = LCR->peh->entry_subtype == ESTYPE_LCR_DDL;
    const bool nocheck = is_ddl && LCR->object_info.ddl_sqlop && is_nocheck_ddl(lcr_tag_int(LCR->object_info.ddl_sqlop));
    if (!nocheck) {
        const uint64_t inst = st.instantiate_SCN;
        if (inst == 0) {
            bump(as, &apply_applier_plog_stats_t::stat_ignored_inst_SQL);
            dbgprintf(DBG_APPLIER, "Ignored - instantiate_scn = %" PRIu64 "<=0 and not ignored\n", inst);
            return APPLIER_ADVANCE;
        }
        // The table holds every transaction committed at or below its instantiation SCN.
        if (!a->is_transaction_completed && inst >= LCR->transaction_info.scn_num) return APPLIER_WAIT;
        if (a->is_transaction_completed && a->max_SCN <= inst) {
            if (!is_roll_forward) bump(as, &apply_applier_plog_stats_t::stat_ignored_instSCN_SQL);
            dbgprintf(DBG_APPLIER, "Ignored - instantiate_scn = %" PRIu64 " >= commit SCN = %" PRIu64 "\n", inst,
                      a->max_SCN);
            return APPLIER_ADVANCE;
        }
    }
    if (!st.is_valid_sql) {
        if (on_session_thread()) return leave_to_host(a, entry);
        conflict_stop(a, LCR, st.sqlop, "invalid statement", st.invalid_reason, st.nobindSQL.empty() ? st.SQL : st.nobindSQL);
    }
    if (rs->apply_reader_config->is_query_mode || a->is_transaction_aborted || st.ignored_noop) return APPLIER_ADVANCE;

    if (host_driver(a)) return process_SQL_host(rs, as, a, entry, st, is_roll_forward);
    ora_session_OCI_t* s = session_of(a);
    set_transaction_name(a, s);
    const uint64_t key = apply_LCR_key(LCR);
    if (resumed && e->pending) {
        // The session thread ran the change; the host resolves what it found.
        exec_result_t r = std::move(*e->pending);
        e->pending.reset();
        e->pending_entry = nullptr;
        return resolve_conflict(rs, as, a, entry, st, std::move(r), is_roll_forward);
    }
    e->pending_entry = nullptr;
    if (!is_roll_forward) {
        const bool due = LCR->LCR_id % 100 == 0 || LCR->is_first_in_plog || e->savepoints.back().LCR_roll_forward_first == nullptr;
        if (due) {
            dbgprintf(DBG_APPLIER, "register_forward_data will create a new savepoint %" PRIu64 "\n", key);
            statement_savepoint_OCI(s, key);
            e->savepoints.push_back({key, entry});
        }
    }
    if (as->do_apply_pkg_always)
        set_apply_pkg_OCI(a, s, true, LCR->transaction_info.scn_num, LCR->transaction_info.dtime_num, "");
    exec_result_t r;
    {
        statement_clock clock(e->stmt_since, s->sid, st.SQL);
        r = execute_change(as, e, s, LCR, st.SQL, st.bind_array, st.sqlop, st.can_cache, false);
    }
    if (r.outcome != exec_outcome::ok) {
        // Interrupted (or failed) while the host asked this transaction to give way: it starts again.
        if (on_session_thread() && e->yield_until.load() != 0) throw applier_yield{};
        if (on_session_thread()) {
            // Conflict handlers are the host's: the host takes the transaction over from here.
            e->pending = std::move(r);
            return leave_to_host(a, entry);
        }
        return resolve_conflict(rs, as, a, entry, st, std::move(r), is_roll_forward);
    }
    note_executed(as, a, entry, COUNT_APPLIED, is_roll_forward);
    return APPLIER_ADVANCE;
}

int process_tran_control(apply_reader_structs_t* rs, apply_applier_structs_t* as, applier_t* a, LCR_list_t* entry) {
    const LCR_t* LCR = entry->LCR;
    const bool query = rs->apply_reader_config->is_query_mode != 0;
    switch (LCR->peh->entry_subtype) {
        case ESTYPE_TRAN_START:
            // The name is set before the transaction's first statement (there may be none).
            bump(as, &apply_applier_plog_stats_t::stat_tran_open);
            return APPLIER_ADVANCE;
        case ESTYPE_TRAN_AUDIT: {
            // The source session's audit data, for audit rows and the apply package.
            applier_exec_t* e = exec_of(a);
            const transaction_info_t& ti = LCR->transaction_info;
            const char* const texts[10] = {ti.audit_sid,    ti.audit_serial,  ti.audit_cuser,   ti.audit_luser,
                                           ti.audit_cliinfo, ti.audit_osuser, ti.audit_machine, ti.audit_osterm,
                                           ti.audit_osproc, ti.audit_osprog};
            char* whole_transaction_info_t::* const fields[10] = {
                &whole_transaction_info_t::audit_sid,     &whole_transaction_info_t::audit_serial,
                &whole_transaction_info_t::audit_cuser,   &whole_transaction_info_t::audit_luser,
                &whole_transaction_info_t::audit_cliinfo, &whole_transaction_info_t::audit_osuser,
                &whole_transaction_info_t::audit_machine, &whole_transaction_info_t::audit_osterm,
                &whole_transaction_info_t::audit_osproc,  &whole_transaction_info_t::audit_osprog};
            e->audit = whole_transaction_info_t{};
            for (int i = 0; i < 10; ++i) {
                e->audit_present[i] = texts[i] != nullptr;
                e->audit_texts[i] = texts[i] ? texts[i] : "";
                e->audit.*fields[i] = texts[i] ? e->audit_texts[i].data() : nullptr;
            }
            e->audit.sid = ti.audit_sid ? static_cast<int32_t>(std::strtol(ti.audit_sid, nullptr, 10)) : 0;
            e->audit.serial = ti.audit_serial ? static_cast<int32_t>(std::strtol(ti.audit_serial, nullptr, 10)) : 0;
            a->whole_transaction_info = &e->audit;
            if (!query && as->do_apply_pkg_audit) set_apply_pkg_OCI(a, host_driver(a) ? nullptr : session_of(a), false, 0, 0, "");
            return APPLIER_ADVANCE;
        }
        case ESTYPE_TRAN_COMMIT: {
            applier_exec_t* e = exec_of(a);
            if (!e->commit_failure.empty())  // a session thread's commit failed; the host reports it
                conflict_stop(a, LCR, 257, "ERROR", e->commit_failure, "COMMIT");
            // Threaded mode: every earlier transaction has ended on the target first.
            if (e->ticket) {
                const auto w = g_order.wait_turn(e->ticket, &e->yield_until);
                if (w == commit_order_t::wait_result::aborted) throw order_abandoned{};
                if (w == commit_order_t::wait_result::yield) throw applier_yield{};
            }
            bump(as, &apply_applier_plog_stats_t::stat_tran_commit);
            if (entry->next)
                assert_c_fun(__FILE__, __LINE__, APPLY_ERR_AFTER_END, "LCR list of outstanding changes after commit is not empty",
                             "LCR_list_entry->next == NULL");
            apply_thread_info_t& T = apply_positions_of_thread(rs, a->thread);
            const std::string xids = xids_at_commit(T, a->max_SCN, a->xid);
            if (!query && !a->is_transaction_aborted) {
                std::string why;
                const uint32_t dt = LCR->transaction_info.dtime_num ? LCR->transaction_info.dtime_num
                                                                    : static_cast<uint32_t>(a->max_dtime);
                static const std::string commit_text = "COMMIT";
                statement_clock clock(e->stmt_since, e->sa.db_connection_OCI ? e->sa.db_connection_OCI->sid : 0, commit_text);
                const bool committed = host_driver(a) ? commit_transaction_host(a, a->max_SCN, dt, xids, &why)
                                                      : commit_transaction(a, session_of(a), a->max_SCN, dt, xids, &why);
                if (!committed && on_session_thread()) {
                    e->commit_failure = why;
                    return leave_to_host(a, entry);
                }
                if (!committed) conflict_stop(a, LCR, 257, "ERROR", why, "COMMIT");
            }
            // Only a commit that succeeded moves the restart position.
            T.apply_current_SCN = a->max_SCN;
            T.apply_last_xid = xids;
            e->executed.clear();
            if (e->ticket) g_order.mark_ended(e->ticket);
            dbgprintf(DBG_APPLIER, "[%s] Commit, we should be the last LCR, deallocate structures and tear applier down.\n",
                      a->xid);
            tear_down(a);
            return APPLIER_ADVANCE;
        }
        case ESTYPE_TRAN_ROLLBACK:
            bump(as, &apply_applier_plog_stats_t::stat_tran_rollback);
            if (entry->next)
                assert_c_fun(__FILE__, __LINE__, -6167, "LCR list of outstanding changes after rollback is not empty",
                             "LCR_list_entry->next == NULL");
            if (!query && a->exec && a->exec->sa.db_connection_OCI && a->exec->session_used) {
                ora_session_OCI_t* s = a->exec->sa.db_connection_OCI;
                checkerr(s->errhp, OCITransRollback(s->svchp, s->errhp, OCI_DEFAULT), 1, nullptr);
                free_statement_cache(s, &a->exec->sa);
                lob_locator_cache_release(a->exec->lobs);
                a->exec->executed.clear();
                a->exec->target_open = false;
                count_rollback();
            }
            if (!query && a->exec && a->exec->host_conn) {
                rollback_host(a, LCR->transaction_info.scn_num, 0, 1);
                a->exec->executed.clear();
                count_rollback();
            }
            // Nothing of a rolled-back transaction counts as applied.
            if (a->exec) {
                rollback_adjust_stats(&a->exec->stats);
                stat_TABLES_release(&a->exec->stats);
            }
            dbgprintf(DBG_APPLIER, "[%s] Rollback, we should be the last LCR, deallocate structures and tear applier down.\n",
                      a->xid);
            if (a->exec && a->exec->ticket) g_order.mark_ended(a->exec->ticket);
            tear_down(a);
            return APPLIER_ADVANCE;
        case ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT:
            dbgprintf(DBG_APPLIER, "ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT: LCR->LCR_id = %" PRIu64 " savepoint_id=%" PRIu64 "\n",
                      LCR->LCR_id, LCR->savepoint_id);
            if (!query) rollback_savepoint(rs, as, a, LCR->savepoint_id);
            dbgprintf(DBG_APPLIER, "[%s] Rollback to savepoint.\n", a->xid);
            return APPLIER_ADVANCE;
        default:
            return APPLIER_ADVANCE;
    }
}

namespace {

int run_applier_loop(apply_reader_structs_t* rs, apply_applier_structs_t* as, applier_t* a, uint64_t stop_SCN) {
    a->is_past_start_scn = 1;
    const bool query = rs->apply_reader_config->is_query_mode != 0;
    int count = 0;
    while (LCR_list_t* e = next_of(a)) {
        LCR_t* LCR = e->LCR;
        const uint32_t type = LCR->peh->entry_type;
        if (!query && a->LCR_skip_enabled) {
            const uint64_t key = apply_LCR_key(LCR);
            if (key > a->LCR_to_skip_last) {
                a->LCR_skip_enabled = 0;
            } else if (type == ETYPE_LCR_DATA && key >= a->LCR_to_skip_first) {
                // Rolled back on the source before it ran here: never executed, never counted.
                dbgprintf(DBG_APPLIER, "[%s] LCR skipped due to upcoming rollback, %" PRIu64 "\n", a->xid, key);
                a->LCR_last_processed = e;
                continue;
            }
        }
        if (LCR->transaction_info.scn_num > stop_SCN) {
            dbgprintf(DBG_APPLIER, "[%s] Pausing for sync-control LCR at SCN %" PRIu64 ">%" PRIu64 "\n", a->xid,
                      LCR->transaction_info.scn_num, stop_SCN);
            return count;
        }
        dbgprintf(DBG_APPLIER, "[%s] Processing LCR, type %u.%u\n", a->xid, type, LCR->peh->entry_subtype);
        int advance = APPLIER_ADVANCE;
        if (type == ETYPE_TRANSACTIONS) {
            advance = process_tran_control(rs, as, a, e);
        } else if (type == ETYPE_LCR_DATA) {
            advance = process_SQL(rs, as, a, e, false);
        } else if (type != ETYPE_INVALID) {
            assert_c_fun(__FILE__, __LINE__, APPLY_ERR_LCR_TYPE, "Invalid LCR entry type",
                         "LCR_ptr->LCR->peh->entry_type == ETYPE_INVALID");
        }
        if (advance == APPLIER_RESTART) continue;  // from the transaction's first change again
        if (advance != APPLIER_ADVANCE) break;
        ++count;
        a->LCR_last_processed = e;
        if (a->tear_down) break;
    }
    return count;
}

}  // namespace

applier_t* get_next_applier(uint64_t* stop_SCN) {
    uint64_t first = APPLY_UNLIMITED_SCN, second = APPLY_UNLIMITED_SCN;
    applier_t* chosen = nullptr;
    for (applier_t* a = applier_list_first; a; a = a->next) {
        if (a->tear_down) continue;
        const LCR_list_t* e = next_of(a);
        if (!e) continue;
        const uint64_t scn = e->LCR->transaction_info.scn_num;
        if (scn < first) {
            second = first;
            first = scn;
            chosen = a;
        } else if (scn < second) {
            second = scn;
        }
    }
    dbgprintf(DBG_APPLIER, "[%s] Chosen first applier SCN: %" PRIu64 " second: %" PRIu64 "\n",
              chosen ? chosen->xid : "(null)", first, second);
    *stop_SCN = second;
    return chosen;
}

namespace {

// The current-SCN gate and what must hold before an applier runs: true when it may run now.
bool applier_gate(apply_reader_structs_t* rs, apply_applier_structs_t* as, applier_t* a) {
    apply_reader_config_t* rc = rs->apply_reader_config;
    apply_thread_info_t& T = apply_positions_of_thread(rs, a->thread);
    dbgprintf(DBG_APPLIER, "max_SCN=%" PRIu64 " apply_current_SCN_initial=%" PRIu64 " initial_XID_found=%d apply_current_SCN=%" PRIu64 "\n",
              a->max_SCN, T.apply_current_SCN_initial, T.initial_XID_found, T.apply_current_SCN);
    if (!rc->is_query_mode) {
        if (a->max_SCN > T.apply_current_SCN_initial && !T.initial_XID_found) {
            T.initial_XID_found = 1;
            if (T.apply_current_SCN_initial != 0)
                dbgprintf(DBG_INFO, "Applier (at SCN %" PRIu64 ") did not encounter the transaction [%s] at SCN %" PRIu64
                          " that was the last one commited on previous run of apply process.\n",
                          a->max_SCN, T.apply_last_xid.c_str(), T.apply_current_SCN_initial);
        }
        // Of the transactions committed at the starting SCN, those the progress row names were
        // committed by the previous run; the others were not (when it names any).
        const bool at_start_not_committed = a->is_transaction_completed && a->max_SCN == T.apply_current_SCN_initial &&
                                            !T.apply_last_xid.empty() && !xid_in_list(T.apply_last_xid, a->xid);
        const bool listed = a->is_transaction_completed && a->max_SCN == T.apply_current_SCN_initial &&
                            xid_in_list(T.apply_last_xid, a->xid);
        // A completed transaction is judged by its commit SCN alone. Having met the last
        // transaction of the previous run says nothing about it: appliers run in the order of
        // their first change, so one that committed earlier can come after that transaction and
        // must still be thrown away. An open transaction passes: its commit, not read yet, is
        // newer than every commit read so far; its changes wait below until the starting
        // position has been passed.
        const bool passes = a->is_transaction_completed
                                ? a->max_SCN > T.apply_current_SCN_initial || at_start_not_committed
                                : true;
        if (!passes) {
            if (listed) {
                // The last one committed: the commits that follow are all newer.
                const size_t comma = T.apply_last_xid.rfind(',');
                if (T.apply_last_xid.compare(comma == std::string::npos ? 0 : comma + 1, std::string::npos, a->xid) == 0)
                    T.initial_XID_found = 1;
                dbgprintf(DBG_APPLIER, "[%s] Throwing away: this is exactly the last transaction committed last time.\n", a->xid);
            } else {
                dbgprintf(DBG_APPLIER, "[%s] Throwing away, was committed before CurrentSCN.\n", a->xid);
            }
            as->plog_stats->stat_tran_ignoredSCN++;
            tear_down(a);
            return false;
        }
        if (!a->is_transaction_completed || a->has_data) {
            if (!T.initial_XID_found && !at_start_not_committed) {
                dbgprintf(DBG_APPLIER, "[%s] Waiting for CurrentSCN.\n", a->xid);
                return false;
            }
            // A transaction with only its start and audit entries so far runs them (no statement).
        } else {
            if (a->max_SCN > T.apply_max_SCN) T.apply_max_SCN = a->max_SCN;
            as->plog_stats->stat_tran_empty++;
            tear_down(a);
            return false;
        }
    }
    // A transaction whose start was not read began in a PLOG before those given: what was read of
    // it is not all of it, and applying that would lose its first changes.
    if (!rc->is_query_mode && !a->start_seen && a->LCR_list_first)
        ui_fatal(APPLY_ERR_NO_START,
                 fmt("Transaction %s began before the PLOGs read (its first entry read: %s); give the PLOGs from "
                     "the one that holds its start, nothing of it was applied",
                     a->xid, lcr_position_text(a->LCR_list_first->LCR).c_str())
                     .c_str());
    if (a->max_SCN > T.apply_max_SCN) T.apply_max_SCN = a->max_SCN;
    if (static_cast<uint32_t>(a->max_dtime) > rc->apply_max_dtime) rc->apply_max_dtime = static_cast<uint32_t>(a->max_dtime);
    return true;
}

}  // namespace

int run_applier(apply_reader_structs_t* rs, apply_applier_structs_t* as, applier_t* a, uint64_t stop_SCN) {
    if (!applier_gate(rs, as, a)) return 0;
    return run_applier_loop(rs, as, a, stop_SCN);
}

void finish_applier_tear_down(apply_reader_structs_t*, apply_applier_structs_t*) {
    for (applier_t* a = applier_list_first; a;) {
        applier_t* next = a->next;
        if (a->tear_down) {
            dbgprintf(DBG_APPLIER, "[%s] Teardown finish.\n", a->xid);
            apply_release_applier(a);
        }
        a = next;
    }
}

namespace {

// Threaded mode: what the host does before a transaction goes to a session thread. Its changes
// are read again where they were released (threads never read PLOGs), the rows they touch give
// its ticket and what it waits for, and a transaction with DDL or a rollback to savepoint runs
// on the host's thread (DDL as a barrier).
void prepare_for_threads(apply_reader_structs_t* rs, applier_t* a) {
    applier_exec_t* e = exec_of(a);
    std::vector<row_key_t> rows;
    bool barrier = false;
    for (LCR_list_t* x = next_of(a); x; x = x->next) {
        LCR_t* L = x->LCR;
        if (L->peh->entry_type == ETYPE_LCR_DATA) {
            if (!L->column_info && L->plog_file) apply_reread_entry(rs, L);
            if (L->peh->entry_subtype == ESTYPE_LCR_DDL) {
                // A table's key may change with DDL: keys are learned again after it.
                barrier = e->on_host = true;
                g_key_columns.clear();
                continue;
            }
            change_row_keys(L, object_of(L), g_key_columns, rows);
        } else if (L->peh->entry_type == ETYPE_TRANSACTIONS && L->peh->entry_subtype == ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT) {
            e->on_host = true;
        }
    }
    e->ticket = g_order.assign(rows, barrier, e->waits);
    dbgprintf(DBG_APPLIER, "[%s] Ticket %" PRIu64 ", waits for %zu, %s\n", a->xid, e->ticket, e->waits.size(),
              e->on_host ? "on the host's thread" : "on its session's thread");
}

// The transaction gives way to the earlier one it blocks: what it did on the target is rolled
// back, and it starts again from its first change once that one has ended.
void give_way(applier_t* a) {
    applier_exec_t* e = a->exec;
    const uint64_t to = e->yield_until.exchange(0);
    dbgprintf(DBG_INFO, "[%s] Gives way to the earlier transaction of ticket %" PRIu64 " that it blocks.\n", a->xid, to);
    ++g_lock_wait_yields;
    start_again(a);
    e->pending.reset();
    e->pending_entry = nullptr;
    e->needs_host = false;
    e->commit_failure.clear();
    e->waits.push_back(to);
}

// A session thread's work: the applier's changes once those it waits for have ended, up to its
// end (its commit waits for its turn) or to a change it leaves to the host.
int32_t run_in_session_thread(applier_t* a) {
    applier_exec_t* e = a->exec;
    int32_t n = 0;
    for (;;) {
        try {
            const auto w = g_order.wait_ended(e->waits, &e->yield_until);
            if (w == commit_order_t::wait_result::aborted) break;
            if (w == commit_order_t::wait_result::yield) throw applier_yield{};
            n += run_applier_loop(a->rstructs, a->astructs, a, APPLY_UNLIMITED_SCN);
            break;
        } catch (const order_abandoned&) {
            break;
        } catch (const applier_yield&) {
            give_way(a);
        }
    }
    return n;
}

// The pass's lock watchdog, a thread of its own: while a statement of the pass has run for
// LOCK_WAIT_AFTER, it asks the target which sessions wait for which, and tells each transaction
// of the pass that blocks an earlier one (a lock of a target-only constraint or trigger, which
// the row order cannot foresee) to give way; one running a statement has it interrupted. An
// earlier transaction waiting for a later one would wait for ever: the later one commits only
// after it. Its own thread, so that it also sees the host's thread itself wait for a lock.
class lock_watchdog {
public:
    explicit lock_watchdog(const apply_session_params_t& params) : params_(params), thread_([this] { loop(); }) {}
    ~lock_watchdog() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Host thread: the transactions of the pass that hold sessions now. None of them is released
    // while the watchdog looks at them.
    void set_holders(std::vector<applier_t*> holders) {
        std::lock_guard<std::mutex> g(m_);
        holders_ = std::move(holders);
    }
    // Host thread: why the target could not be asked, once.
    std::string take_problem() {
        std::lock_guard<std::mutex> g(m_);
        std::string p = std::move(problem_);
        problem_.clear();
        return p;
    }

private:
    static void drop_report(int, int, const std::string&) {}

    void loop() {
        set_thread_report_sink(drop_report);  // never the host: its debug text goes to the omit buffer
        std::unique_lock<std::mutex> lk(m_);
        while (!stop_) {
            cv_.wait_for(lk, LOCK_WAIT_CHECK_EVERY, [this] { return stop_; });
            if (!stop_) check();
        }
    }

    // Under m_.
    void check() {
        const int64_t now = steady_us();
        // A statement running long, or one the host says waits for a lock (watchdog_set_locked).
        const bool slow = std::any_of(holders_.begin(), holders_.end(), [&](const applier_t* a) {
            const int64_t since = a->exec->stmt_since.load();
            return since != 0 && now - since >= LOCK_WAIT_AFTER.count() * 1000;
        });
        if (!g_watchdog_flagged.exchange(false) && !slow) return;
        std::map<int32_t, applier_t*> by_sid;
        for (applier_t* a : holders_)
            if (ora_session_OCI_t* s = a->exec->sa.db_connection_OCI) by_sid[s->sid] = a;
        std::string why;
        const auto pairs = blocked_sessions(params_, &why);
        if (!why.empty() && !told_) {
            problem_ = "Lock waits between the apply's sessions cannot be seen: " + why;
            told_ = true;
        }
        for (const auto& [blocked_sid, blocker_sid] : pairs) {
            auto x = by_sid.find(blocked_sid), y = by_sid.find(blocker_sid);
            if (x == by_sid.end() || y == by_sid.end()) continue;  // not between two of ours: a wait that ends
            applier_t *blocked = x->second, *blocker = y->second;
            if (blocker->exec->ticket <= blocked->exec->ticket || blocker->exec->yield_until.load() != 0) continue;
            tdbgprintf(DBG_INFO, "[%s] Thread is locked by the later transaction [%s], which will give way.\n",
                       blocked->xid, blocker->xid);
            blocker->exec->yield_until.store(blocked->exec->ticket);
            if (blocker->exec->stmt_since.load() != 0) {
                ora_session_OCI_t* s = blocker->exec->sa.db_connection_OCI;
                OCIBreak(s->svchp, nullptr);
            }
        }
        g_order.poke();
    }

    const apply_session_params_t& params_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool told_ = false;
    std::vector<applier_t*> holders_;
    std::string problem_;
    std::thread thread_;
};

// One scheduling pass in threaded mode. The transactions whose end has been read run, in commit
// order, on at most pool-size sessions at once; transactions still open wait for their end.
// The host's thread waits meanwhile (nothing else reads PLOGs or touches the appliers' queues),
// takes over the transactions that need it at their turn, and hands released sessions on.
int run_appliers_threaded(apply_reader_structs_t* rs, apply_applier_structs_t* as) {
    std::vector<applier_t*> ready;
    for (applier_t* a = applier_list_first; a; a = a->next) {
        if (a->tear_down || !a->is_transaction_completed) continue;
        if (!applier_gate(rs, as, a) || a->tear_down || !next_of(a)) continue;
        ready.push_back(a);
    }
    if (ready.empty()) {
        finish_applier_tear_down(rs, as);
        return 0;
    }
    std::stable_sort(ready.begin(), ready.end(), [](const applier_t* x, const applier_t* y) { return x->max_SCN < y->max_SCN; });
    g_order.reset();
    for (applier_t* a : ready) prepare_for_threads(rs, a);

    // The host wakes as soon as a session thread gives its session back.
    session_work_done_hook = [] { g_order.poke(); };
    const size_t sessions = static_cast<size_t>(std::max(1, as->session_params->apply_connection_pool_size));
    size_t next = 0, in_use = 0;
    int total = 0;
    std::vector<applier_t*> running, for_host;
    lock_watchdog watchdog(*as->session_params);
    auto holders = [&](applier_t* also) {
        std::vector<applier_t*> h(running);
        h.insert(h.end(), for_host.begin(), for_host.end());
        if (also) h.push_back(also);
        watchdog.set_holders(std::move(h));
    };
    // Ended transactions: their sessions go back to the pool at once (for the next hand-off), their
    // queues are released after the hand-offs, so that no session waits for that.
    std::vector<applier_t*> to_release;
    auto ended = [&](applier_t* a) {
        --in_use;
        if (!a->tear_down)
            assert_c_fun(__FILE__, __LINE__, -3047, "One of the threads encountered an unrecoverrable erorr. More details in the trace file.",
                         "applier->tear_down");
        dbgprintf(DBG_APPLIER, "[%s] Teardown finish.\n", a->xid);
        release_exec(a);
        to_release.push_back(a);
    };
    try {
        for (;;) {
            while (next < ready.size() && in_use < sessions) {
                applier_t* a = ready[next++];
                ++in_use;
                if (a->exec->on_host) {
                    for_host.push_back(a);
                    continue;
                }
                ora_session_OCI_t* s = session_of(a, true);
                a->exec->sa.thread_work = [a](session_applier_t*) { return run_in_session_thread(a); };
                a->is_past_start_scn = 1;
                session_hand_off(s);
                running.push_back(a);
            }
            holders(nullptr);
            for (applier_t* a : to_release) apply_release_applier(a);
            to_release.clear();
            std::sort(for_host.begin(), for_host.end(),
                      [](const applier_t* x, const applier_t* y) { return x->exec->ticket < y->exec->ticket; });
            if (!for_host.empty() && g_order.is_turn(for_host.front()->exec->ticket)) {
                // Every earlier transaction has ended: this one runs to its end here.
                applier_t* a = for_host.front();
                for_host.erase(for_host.begin());
                a->exec->needs_host = false;
                holders(a);
                dbgprintf(DBG_INFO, "[%s] Requested serial run...\n", a->xid);
                total += run_applier_loop(rs, as, a, APPLY_UNLIMITED_SCN);
                holders(nullptr);
                ended(a);
                continue;
            }
            if (running.empty() && for_host.empty() && next >= ready.size()) break;
            g_order.wait_change(std::chrono::milliseconds(2));
            if (std::string p = watchdog.take_problem(); !p.empty()) ui_warning(-6694, p.c_str());
            // A transaction left to the host that must give way goes back to its thread, to start
            // again after the one it blocks.
            for (auto it = for_host.begin(); it != for_host.end();) {
                applier_t* a = *it;
                if (a->exec->yield_until.load() == 0) {
                    ++it;
                    continue;
                }
                it = for_host.erase(it);
                give_way(a);
                a->exec->on_host = false;
                session_hand_off(a->exec->sa.db_connection_OCI);
                running.push_back(a);
            }
            for (auto it = running.begin(); it != running.end();) {
                applier_t* a = *it;
                // Raises what the thread reported (a fatal report ends the pass below).
                if (!session_wait_thread(a->exec->sa.db_connection_OCI, std::chrono::milliseconds(0))) {
                    ++it;
                    continue;
                }
                it = running.erase(it);
                total += a->exec->sa.thread_process_count;
                a->exec->sa.thread_process_count = 0;
                if (a->exec->sa.abort_in_thread)
                    assert_c_fun(__FILE__, __LINE__, -3047,
                                 "One of the threads encountered an unrecoverrable erorr. More details in the trace file.",
                                 "!applier->abort_in_thread");
                if (a->exec->needs_host) {
                    for_host.push_back(a);
                } else {
                    holders(nullptr);  // before its release
                    ended(a);
                }
            }
        }
    } catch (...) {
        // Every other thread stops at its next wait, or has its statement interrupted (it may wait
        // for a lock that is never given up now); none is left running when the report goes on.
        g_order.abort();
        // What the transactions left to the host hold on the target is given up first.
        for (applier_t* a : for_host)
            if (ora_session_OCI_t* s = a->exec->sa.db_connection_OCI) OCITransRollback(s->svchp, s->errhp, OCI_DEFAULT);
        for (applier_t* a : running) OCIBreak(a->exec->sa.db_connection_OCI->svchp, nullptr);
        for (applier_t* a : running) session_wait_thread_end(a->exec->sa.db_connection_OCI);
        throw;
    }
    for (applier_t* a : to_release) apply_release_applier(a);
    finish_applier_tear_down(rs, as);
    return total;
}

}  // namespace

int apply_run_appliers(apply_reader_structs_t* rs, apply_applier_structs_t* as) {
    if (as->is_OCI_threaded && as->apply_driver != APPLY_DRIVER_HOST && as->session_params &&
        !rs->apply_reader_config->is_query_mode)
        return run_appliers_threaded(rs, as);
    int total = 0;
    for (;;) {
        uint64_t stop = 0;
        applier_t* a = get_next_applier(&stop);
        if (!a) break;
        const int n = run_applier(rs, as, a, stop);
        total += n;
        // The applier with the oldest change cannot move: nothing newer may pass it.
        if (n == 0 && !a->tear_down) break;
    }
    finish_applier_tear_down(rs, as);
    return total;
}

int apply_lock_wait_yields() { return g_lock_wait_yields.load(); }

int watchdog_callback_int(int iter, int* next, int* sid, int* start_seconds, const char** SQL, int* id) {
    static thread_local std::string text;
    std::lock_guard<std::mutex> g(g_watchdog_lock);
    *next = *sid = *start_seconds = *id = 0;
    text.clear();
    *SQL = text.c_str();
    if (iter < 0 || static_cast<size_t>(iter) >= g_watchdog.size()) return 0;
    const applier_for_watchdog_t& r = g_watchdog[static_cast<size_t>(iter)];
    *next = iter + 1;
    *sid = r.sid;
    *start_seconds = static_cast<int>(r.start_sec);
    if (r.SQL) text = *r.SQL;
    *SQL = text.c_str();
    *id = static_cast<int>(r.id);
    return 1;
}

int watchdog_set_locked(int id) {
    std::lock_guard<std::mutex> g(g_watchdog_lock);
    for (applier_for_watchdog_t& r : g_watchdog)
        if (static_cast<int>(r.id) == id) {
            r.stuck_in_lock = true;
            g_watchdog_flagged.store(true);
            return 1;
        }
    return 0;
}

int current_time_sec() {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

int apply_run_appliers_v(void* v_reader, void* v_applier) {
    apply_run_appliers(apply_reader_from(v_reader), apply_applier_from(v_applier));
    return 0;
}
