// The apply engine's database sessions through OCI (driver 101): the one OCI environment of the
// process, logging on with retries, the pool of sessions that appliers pick and release (trimmed
// by decay), the thread that belongs to each pooled session in threaded mode, the cache of
// prepared statements of each session, the translation of OCI statuses into results and fatal
// reports, the mapping of the bind types of SQL generation to OCI's external types, and the few
// statements that need no binds.
//
// Threads: the pool, logon and logoff are the host thread's. A session's thread runs its
// applier's work while the host has handed the session over (session_hand_off) and until the
// host has taken it back (session_wait_thread); in between it waits on a condition variable and
// uses no processor. A session thread never calls the host: its debug text goes to the omit
// buffer, and what it reports (session_report) is kept on the session and reported by the host
// thread when it takes the session back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "oci/oci.h"

struct plog_tag_header_t;
struct ora_session_OCI_t;

// ---- The environment ------------------------------------------------------------------------

extern OCIEnv* global_envhpp;
extern OCIError* global_errhp;
extern OCIError* watchdog_errhp;
extern OCIThreadMutex* global_inc_stats;       // guards the statistics of the commit bookkeeping
extern OCIThreadMutex* global_apply_watchdog;  // guards the appliers' watchdog list

// Creates the environment (threaded when `is_threaded` is non-zero), its error handles and the two
// global mutexes; a second call in the same mode does nothing. A call in the other mode is a fatal
// report: threads must never run on an environment made without them, nor a threaded one be
// taken for an unthreaded run.
void OCI_init(int is_threaded);
// Releases what OCI_init made; a later OCI_init starts afresh (in either mode).
void OCI_deinit();

// ---- Status translation ---------------------------------------------------------------------

// 0 for success (also with info, which is logged); for an error the Oracle error number, or the
// fatal report when `abort_on_error` is set; -1403 for no data. `errbuf`, when given, receives the
// error text ("ORA-1403: no data found (OCI_NO_DATA)" for no data). Every other status is fatal.
int checkerr(OCIError* errhp, sword status, int abort_on_error, std::string* errbuf);

// ---- Bind types -----------------------------------------------------------------------------

// Apply datatypes are those of SQL generation's bind arrays: 1 character, 101 UTF-16 in the
// other byte order, 102 UTF-16, 2 NUMBER bytes, 8 LONG, 12 DATE bytes, 23 RAW, 24 LONG RAW.
ub2 apply_datatype_to_OCI(int apply_datatype, int length);
bool apply_datatype_is_UTF16(int apply_datatype);
bool apply_datatype_flip_UTF16(int apply_datatype);
bool apply_datatype_is_RAW_dump(int apply_datatype);

// UTF-8 to UTF-16 (character set 1000) through OCI's conversion: a new buffer of 2 x srcLen bytes
// (ts_malloc_c, released with ts_free_c; null for srcLen 0), dstLen the converted length.
char* convert_utf8_to_utf16(int srcLen, const char* src, int* dstLen);

// ---- Sessions -------------------------------------------------------------------------------

// What the session layer takes from the applier state (apply_applier_structs_t holds these).
struct apply_session_params_t {
    std::string username, password, tns;
    std::string qcf_id, mine_process_name, apply_process_name;
    int32_t apply_connection_pool_size = 1;
    int32_t apply_connection_pool_decay = 0;  // seconds
    int is_OCI_threaded = 0;
    // Trigger fire-once settings run on every new session (set_trigger_fire_once_OCI).
    bool tfo_10205 = false, tfo_11202 = false, tfo_pkg = false;
    // How a failed logon waits before the next attempt (30 seconds); tests return at once.
    std::function<void(int seconds)> logon_retry_wait;
    // The pool's clock (seconds and microseconds since the epoch); tests set their own.
    std::function<std::chrono::microseconds()> now;
};

// The part of an applier (applier_t) that the session layer reads and writes.
struct session_applier_t {
    ora_session_OCI_t* db_connection_OCI = nullptr;
    std::string XID;      // the session's module label
    uint64_t min_SCN = 0;  // the session's action label
    int32_t cache_cnt_hit = 0, cache_cnt_miss = 0, cache_cnt_bypass = 0;
    // The hand-off to the session's thread, under the session's thread_mutex.
    bool has_data_to_process_in_thread = false;
    bool mutex_released_to_thread = false;
    bool abort_in_thread = false;  // the thread's work ended in a fatal report (kept on the session)
    int32_t thread_process_count = 0;
    // The applier's work on its session's thread; returns how many LCRs it processed.
    std::function<int32_t(session_applier_t*)> thread_work;
};

// A prepared statement kept by a session. The key is everything a statement text is made from
// (operation, object, the three column signatures) and the text itself: two statements share a
// cursor only when their texts are the same.
struct ora_cached_stmt_handlers_t {
    ora_cached_stmt_handlers_t* next = nullptr;
    OCIStmt* cached_stmtp = nullptr;
    int32_t sqlop = 0;
    std::optional<uint32_t> obj_id;
    std::optional<std::vector<uint32_t>> column_signature_pre, column_signature_post, column_signature_key;
    std::string SQL;
    uint64_t last_used = 0;  // the session's cache clock at the entry's last use
};

// The LCR's tags that make a statement's key (its object_info_t members of the same names).
struct statement_signature_t {
    const plog_tag_header_t* obj_id = nullptr;
    const plog_tag_header_t* column_signature_pre = nullptr;
    const plog_tag_header_t* column_signature_post = nullptr;
    const plog_tag_header_t* column_signature_key = nullptr;
};

// Something a session thread reported, to be reported by the host thread.
struct thread_report_t {
    enum kind_t { warning, error, fatal } kind = error;
    int errorno = 0;
    std::string text;
};

struct session_time_t {
    int64_t sec = 0;
    int32_t usec = 0;
};

struct ora_session_OCI_t {
    OCIEnv* envhpp = nullptr;
    OCIError* errhp = nullptr;
    OCISvcCtx* svchp = nullptr;
    ora_cached_stmt_handlers_t* cache_stmt_first = nullptr;  // newest first
    int32_t cache_stmt_count = 0;
    // The cache's entries by their text (views of the entries' own texts), and its clock.
    std::unordered_multimap<std::string_view, ora_cached_stmt_handlers_t*> cache_by_text;
    uint64_t cache_clock = 0;
    session_time_t logon_time, last_pool_pick_time, last_pool_release_time;
    ora_session_OCI_t* next = nullptr;  // in whichever pool list holds the session
    int32_t sid = 0;
    bool one_time_cache_disable = false;
    // The session's thread. OCI's thread package has no condition variable: the hand-off waits
    // on the standard library's, under thread_mutex.
    bool thread_join_requested = false;
    std::mutex thread_mutex;
    std::condition_variable thread_cv;
    OCIThreadId* thread_id = nullptr;
    OCIThreadHandle* thread_handle = nullptr;
    bool is_OCI_threaded = false;
    bool register_SQL_command = false;  // no thread: statement texts may be reported to the host
    session_applier_t* current_applier = nullptr;
    OCIStmt* apply_pkg_stmtp = nullptr;
    // The engine's own statements of every commit (progress row, statistics rows), prepared once
    // per session by their text; released with the statement cache.
    std::vector<std::pair<std::string, OCIStmt*>> bookkeeping_stmts;
    std::vector<thread_report_t> thread_reports;  // under thread_mutex
};

// The pool: sessions assigned to appliers, and idle ones (most recently released first).
extern ora_session_OCI_t* OCI_connection_pool_in_use_first;
extern int32_t OCI_connection_pool_in_use_count;
extern ora_session_OCI_t* OCI_connection_pool_available_first;
extern int32_t OCI_connection_pool_available_count;

ora_session_OCI_t* get_db_thread_OCI(apply_session_params_t& astructs, session_applier_t* applier);
void close_db_connection_OCI(ora_session_OCI_t* session, apply_session_params_t& astructs, session_applier_t* applier);
ora_session_OCI_t* get_ora_pooled_connection(apply_session_params_t& astructs, session_applier_t* applier);
void free_ora_pooled_connection(ora_session_OCI_t* session, apply_session_params_t& astructs, session_applier_t* applier);
void clean_LRU_connection_pool(apply_session_params_t& astructs);

// Logs on (retrying every 30 seconds for ever, each failure reported as error -9044), reads the
// session id and tells the host about the session.
void logon(apply_session_params_t& astructs, ora_session_OCI_t* session);
// Releases the statement cache, stops the session's thread and logs off (OCI errors are fatal);
// the caller releases the record.
void logoff(ora_session_OCI_t* session, session_applier_t* applier);
// For a session that was killed or lost: takes it out of the in-use list, logs off ignoring
// errors and releases the record.
void logoff_force(ora_session_OCI_t* session, session_applier_t* applier);
// A killed or lost session of an applier, logged on again into the same record: logged off
// ignoring errors, then everything a new pooled session has, restored: logon, trigger fire-once,
// its thread (threaded mode), its place in the in-use list and its labels. The applier restarts
// its transaction on it.
void reconnect_session(apply_session_params_t& astructs, ora_session_OCI_t* session);

// Which sessions wait for a lock, and the session each first waits for: (sid, blocking sid), from
// the target's v$session on a session of its own (logged on and off for the question, without
// retries). Any thread: it reports nothing; a target that cannot answer gives no pair and the
// reason in `why`.
std::vector<std::pair<int32_t, int32_t>> blocked_sessions(const apply_session_params_t& astructs, std::string* why);

// Module "XID: %s" and action "start SCN: %I64u" of the session's applier.
void label_session(ora_session_OCI_t* session, session_applier_t* applier);

// ---- Session threads ------------------------------------------------------------------------

void thread_func_oci(void* session);
// Called by a session thread each time it has finished its work and given the session back (the
// host may take it at once): lets a host waiting for any of several sessions wake up.
extern void (*session_work_done_hook)();
void shutdown_thread(ora_session_OCI_t* session);
// Host thread: hands the session to its thread to run the applier's work.
void session_hand_off(ora_session_OCI_t* session);
// Host thread: waits up to `timeout` for the thread to finish its work; true when it has (the
// host then holds the session again, and what the thread reported is reported now).
bool session_wait_thread(ora_session_OCI_t* session, std::chrono::milliseconds timeout);
// Host thread: waits for the thread to finish its work, however long, and drops what it reported
// (the pass it belonged to is being abandoned for another report).
void session_wait_thread_end(ora_session_OCI_t* session);
// Reports on behalf of the calling thread: on a session thread kept on the session (a fatal report
// also ends the thread's work, and sets the applier's abort_in_thread); on the host thread made
// at once.
void session_report(thread_report_t::kind_t kind, int errorno, const std::string& text);
// Host thread: reports what the session's thread kept, the fatal one last.
void session_raise_thread_reports(ora_session_OCI_t* session);
// True on a session thread.
bool on_session_thread();

// ---- Statements -----------------------------------------------------------------------------

// A prepared statement for the operation, the LCR's signatures and the text: from the session's
// cache, or prepared (and cached unless `bypass_cache`, in which case the caller owns it). 0, or
// the Oracle error number of a failed prepare with its text in `err`. The cache keeps the
// statements used last (found by their text), at most OCI_STATEMENT_CACHE_SIZE: a workload's statements (a few per
// table and operation, one per column set of its updates) stay prepared instead of being
// prepared again for nearly every change.
inline constexpr int OCI_STATEMENT_CACHE_SIZE = 256;
int get_statement_cache(int* is_cached, OCIStmt** stmt, ora_session_OCI_t* session, session_applier_t* applier,
                        int32_t sqlop, const statement_signature_t& lcr, const std::string& SQL, std::string* err,
                        bool bypass_cache);
void free_statement_cache(ora_session_OCI_t* session, session_applier_t* applier);
// One of the session's bookkeeping statements, prepared on first use; 0, or the Oracle error
// number of a failed prepare with its text in `err`. The session owns the statement.
int bookkeeping_statement(ora_session_OCI_t* session, const std::string& SQL, OCIStmt** stmt, std::string* err);

int exec_simple_SQL_OCI(ora_session_OCI_t* session, const std::string& SQL, int abort_on_error, std::string* err);
// Binds ":d" (bit 1), ":m" (bit 2) and ":a" (bit 4) to the identity names, into slots 0, 1, 2.
void add_common_attrs(int what, ora_session_OCI_t* session, const apply_session_params_t& astructs, OCIStmt* stmt,
                      OCIBind* bindharray[3]);
void set_transaction_name_OCI(ora_session_OCI_t* session, const std::string& SQL);
void rollback_savepoint_OCI(ora_session_OCI_t* session, uint64_t savepoint_id);
void set_trigger_fire_once_OCI(ora_session_OCI_t* session, const apply_session_params_t& astructs);
void oci_free_locator(OCILobLocator* loc);
