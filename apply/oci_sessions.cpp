// The apply engine's OCI sessions (see oci_sessions.h).
#include "apply/oci_sessions.h"

#include <cstring>
#include <thread>

#include "host/host.h"
#include "plog/plog_entry.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

// The one process-wide environment shared by every session and helper. OCI_init creates it along
// with the error handles and mutexes below, and OCI_deinit frees them all.
OCIEnv* global_envhpp = nullptr;
OCIError* global_errhp = nullptr;
// A second environment-level error handle, allocated and freed together with the global one.
OCIError* watchdog_errhp = nullptr;
OCIThreadMutex* global_inc_stats = nullptr;
OCIThreadMutex* global_apply_watchdog = nullptr;

// The pool is two singly linked lists through each session's next field, each with its own count.
// push_front and unlink keep each list and its count in step, and a session moves from one list to
// the other when it is picked or released.
ora_session_OCI_t* OCI_connection_pool_in_use_first = nullptr;
int32_t OCI_connection_pool_in_use_count = 0;
ora_session_OCI_t* OCI_connection_pool_available_first = nullptr;
int32_t OCI_connection_pool_available_count = 0;

namespace {

// Masks for dbgprintf, followed by error numbers this file raises.
constexpr int DBG_OCI_INFO = 512;
constexpr int DBG_STMT_CACHE = 65536;
constexpr int ERR_MODE_MISMATCH = -6690;
constexpr int ERR_THREAD_UNEXPECTED = -6691;
constexpr int PURPOSE_UTF16_BUFFER = -6695;

// g_env_threaded records the mode OCI_init used, which later calls check before starting a session
// thread. g_threads_announced makes runtime_threads_begin run only once per process.
bool g_env_threaded = false;
bool g_threads_announced = false;

// The session whose thread this is; null on the host's thread.
thread_local ora_session_OCI_t* tl_session = nullptr;

// Thrown on a session thread by a fatal report, caught by thread_func_oci.
struct thread_abort {};

// Splits microseconds into whole seconds and the remainder: 3,250,000 gives {3, 250000}.
session_time_t to_time(std::chrono::microseconds t) {
    return {static_cast<int64_t>(t.count() / 1000000), static_cast<int32_t>(t.count() % 1000000)};
}

std::chrono::microseconds system_now() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
}

// A clock supplied in the parameters replaces the system clock for logon, pick and release times,
// and for the pool's idle test.
std::chrono::microseconds now_of(const apply_session_params_t& astructs) {
    return astructs.now ? astructs.now() : system_now();
}

// A fatal assertion: on the host thread reported at once; on a session thread kept for the host
// and the thread's work abandoned.
[[noreturn]] void fatal_here(int errorno, const std::string& text, const char* expression) {
    // On a session thread the report is queued and unwinding stops in thread_func_oci; the host
    // sees the report when it next waits for that thread.
    if (on_session_thread()) {
        session_report(thread_report_t::fatal, errorno, text + " (failed: " + expression + ")");
        throw thread_abort{};  // not reached: session_report throws it
    }
    assert_c_fun(__FILE__, __LINE__, errorno, text.c_str(), expression);
}

// OCI calls whose failure is fatal (handle allocation, threads and mutexes, attributes).
void check_abort(OCIError* errhp, sword status) { checkerr(errhp, status, 1, nullptr); }

// Copies a tag's payload of tag_size minus two words, floored at zero: tag_size 5 gives 3 words. A
// missing tag gives nullopt, which stays distinct from an empty payload; a tag with null data
// gives an empty vector.
std::optional<std::vector<uint32_t>> tag_words(const plog_tag_header_t* tag) {
    if (tag == nullptr) return std::nullopt;
    const uint32_t n = tag->tag_size >= 2 ? tag->tag_size - 2 : 0;
    return std::vector<uint32_t>(tag->data, tag->data + (tag->data ? n : 0));
}

// Absent matches only absent. Otherwise the word counts and the words must agree, so a tag of two
// or fewer words equals a cached empty payload.
bool same_signature(const std::optional<std::vector<uint32_t>>& cached, const plog_tag_header_t* tag) {
    if (!cached || tag == nullptr) return !cached && tag == nullptr;
    const uint32_t n = tag->tag_size >= 2 ? tag->tag_size - 2 : 0;
    return cached->size() == n && (n == 0 || std::memcmp(cached->data(), tag->data, n * sizeof(uint32_t)) == 0);
}

// A hit needs the same operation, an object id on both sides with equal first words, all three
// column signatures and the exact text. An entry stored without an object id is never matched, so
// such statements are prepared again on each use and leave the cache only by eviction or a full
// release.
bool entry_matches(const ora_cached_stmt_handlers_t& c, int32_t sqlop, const statement_signature_t& lcr,
                   const std::string& SQL) {
    if (c.cached_stmtp == nullptr || c.sqlop != sqlop) return false;
    const plog_tag_header_t* obj = lcr.obj_id;
    const bool lcr_has_obj = obj != nullptr && obj->data != nullptr && obj->tag_size > 2;
    if (!c.obj_id || !lcr_has_obj || *c.obj_id != obj->data[0]) return false;
    return same_signature(c.column_signature_pre, lcr.column_signature_pre) &&
           same_signature(c.column_signature_post, lcr.column_signature_post) &&
           same_signature(c.column_signature_key, lcr.column_signature_key) && c.SQL == SQL;
}

// The caller must first unlink the entry from both the list and the text map, because the map's
// keys point into the entry's SQL string.
void free_cached(ora_cached_stmt_handlers_t* c) {
    if (c->cached_stmtp) OCIHandleFree(c->cached_stmtp, OCI_HTYPE_STMT);
    delete c;
}

void push_front(ora_session_OCI_t*& first, int32_t& count, ora_session_OCI_t* s) {
    s->next = first;
    first = s;
    ++count;
}

// Returns false, and leaves the count unchanged, when s is not on the list.
bool unlink(ora_session_OCI_t*& first, int32_t& count, ora_session_OCI_t* s) {
    for (ora_session_OCI_t** p = &first; *p; p = &(*p)->next)
        if (*p == s) {
            *p = s->next;
            s->next = nullptr;
            --count;
            return true;
        }
    return false;
}

// The join flag is cleared before the thread exists, since a flag left set by an earlier shutdown
// would end the new thread's wait loop at once. Threaded sessions do not register SQL commands
// with the host.
void start_session_thread(ora_session_OCI_t* s) {
    if (!g_threads_announced) {
        // From here on the runtime's shared buffers are locked for the session threads.
        runtime_threads_begin();
        g_threads_announced = true;
    }
    s->thread_join_requested = false;
    check_abort(global_errhp, OCIThreadIdInit(global_envhpp, global_errhp, &s->thread_id));
    check_abort(global_errhp, OCIThreadHndInit(global_envhpp, global_errhp, &s->thread_handle));
    s->is_OCI_threaded = true;
    s->register_SQL_command = false;
    // OCIThreadCreate starts the thread with every signal blocked.
    check_abort(global_errhp,
                OCIThreadCreate(global_envhpp, global_errhp, thread_func_oci, s, s->thread_id, s->thread_handle));
}

// Logs off and releases the handles; errors are fatal unless `ignore_errors`.
void logoff_int(ora_session_OCI_t* s, session_applier_t* applier, bool ignore_errors) {
    // Statements are freed first, then the thread is joined, then OCILogoff runs and the handles
    // are freed, so the thread is gone before its service context is. The shared environment is
    // left in place, and sid goes back to 0.
    free_statement_cache(s, applier);
    shutdown_thread(s);
    if (s->svchp) {
        const sword st = OCILogoff(s->svchp, s->errhp);
        // When ignore_errors is set, the handles are freed even after a failed logoff.
        if (!ignore_errors) checkerr(s->errhp, st, 1, nullptr);
        OCIHandleFree(s->svchp, OCI_HTYPE_SVCCTX);
        s->svchp = nullptr;
    }
    if (s->errhp) {
        OCIHandleFree(s->errhp, OCI_HTYPE_ERROR);
        s->errhp = nullptr;
    }
    s->sid = 0;
}

// Module and action are attributes of the session handle behind the service context, not of the
// context itself; any failure here is fatal.
void set_label(ora_session_OCI_t* s, ub4 attribute, const std::string& value) {
    OCISession* sess = nullptr;
    check_abort(s->errhp, OCIAttrGet(s->svchp, OCI_HTYPE_SVCCTX, &sess, nullptr, OCI_ATTR_SESSION, s->errhp));
    check_abort(s->errhp, OCIAttrSet(sess, OCI_HTYPE_SESSION, const_cast<char*>(value.data()),
                                     static_cast<ub4>(value.size()), attribute, s->errhp));
}

}  // namespace

// ---- The environment ------------------------------------------------------------------------

void OCI_init(int is_threaded) {
    // There is one environment per process: a repeat call in the same mode does nothing, and a
    // call in the other mode is fatal because the existing environment is kept.
    const bool threaded = is_threaded != 0;
    if (global_envhpp) {
        if (threaded != g_env_threaded)
            ui_fatal(ERR_MODE_MISMATCH,
                     threaded ? "OCI was initialised unthreaded in this process; a threaded apply (is_OCI_threaded) "
                                "cannot use it"
                              : "OCI was initialised threaded in this process; an unthreaded apply cannot use it");
        return;
    }
    OCIEnv* env = nullptr;
    if (OCIEnvNlsCreate(&env, threaded ? OCI_THREADED : OCI_DEFAULT, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0,
                        0) != OCI_SUCCESS)
        assert_c_fun(__FILE__, __LINE__, -6619, "Failed to initialize OCI (OCIEnvCreate)", "OCIEnvNlsCreate");
    global_envhpp = env;
    g_env_threaded = threaded;
    // The environment-level error handles are allocated with a null error handle, since none
    // exists yet; OCIThreadInit runs before the mutexes are created.
    check_abort(nullptr, OCIHandleAlloc(global_envhpp, reinterpret_cast<void**>(&global_errhp), OCI_HTYPE_ERROR, 0, nullptr));
    check_abort(nullptr, OCIHandleAlloc(global_envhpp, reinterpret_cast<void**>(&watchdog_errhp), OCI_HTYPE_ERROR, 0, nullptr));
    check_abort(global_errhp, OCIThreadInit(global_envhpp, global_errhp));
    check_abort(global_errhp, OCIThreadMutexInit(global_envhpp, global_errhp, &global_inc_stats));
    check_abort(global_errhp, OCIThreadMutexInit(global_envhpp, global_errhp, &global_apply_watchdog));
}

void OCI_deinit() {
    // Does nothing if OCI_init never ran. Mutexes are destroyed before OCIThreadTerm and the error
    // handles before the environment, after which OCI_init can build a new environment.
    if (global_envhpp == nullptr) return;
    if (global_inc_stats) OCIThreadMutexDestroy(global_envhpp, global_errhp, &global_inc_stats);
    if (global_apply_watchdog) OCIThreadMutexDestroy(global_envhpp, global_errhp, &global_apply_watchdog);
    OCIThreadTerm(global_envhpp, global_errhp);
    OCIHandleFree(watchdog_errhp, OCI_HTYPE_ERROR);
    OCIHandleFree(global_errhp, OCI_HTYPE_ERROR);
    OCIHandleFree(global_envhpp, OCI_HTYPE_ENV);
    watchdog_errhp = global_errhp = nullptr;
    global_envhpp = nullptr;
}

// ---- Status translation ---------------------------------------------------------------------

int checkerr(OCIError* errhp, sword status, int abort_on_error, std::string* errbuf) {
    // Returns 0 on success, with or without info (the info text is only logged). When
    // abort_on_error is 0 it returns the OCIErrorGet code for OCI_ERROR and -1403 for OCI_NO_DATA,
    // with the text in errbuf if given. Every other status is fatal whatever abort_on_error says,
    // and since fatal_here never returns, no case falls through.
    switch (status) {
        case OCI_SUCCESS:
            return 0;
        case OCI_SUCCESS_WITH_INFO: {
            text msg[512] = {};
            sb4 code = 0;
            OCIErrorGet(errhp, 1, nullptr, &code, msg, sizeof msg, OCI_HTYPE_ERROR);
            dbgprintf(DBG_OCI_INFO, "OCI_SUCCESS_WITH_INFO: %s\n", reinterpret_cast<const char*>(msg));
            return 0;
        }
        case OCI_ERROR: {
            text msg[512] = {};
            sb4 code = 0;
            OCIErrorGet(errhp, 1, nullptr, &code, msg, sizeof msg, OCI_HTYPE_ERROR);
            // At most 511 characters of the 512-byte buffer are kept.
            const std::string message(reinterpret_cast<const char*>(msg), strnlen(reinterpret_cast<const char*>(msg), 511));
            if (errbuf) *errbuf = message;
            if (!abort_on_error) return code;
            fatal_here(-6615, message, "status == OCI_SUCCESS");
        }
        case OCI_NO_DATA:
            if (errbuf) *errbuf = "ORA-1403: no data found (OCI_NO_DATA)";
            if (!abort_on_error) return -1403;
            fatal_here(-6613, "OCI_NO_DATA", "status != OCI_NO_DATA");
        case OCI_NEED_DATA:
            fatal_here(-6612, "OCI_NEED_DATA", "status != OCI_NEED_DATA");
        case OCI_INVALID_HANDLE:
            fatal_here(-6616, "OCI_INVALID_HANDLE", "status != OCI_INVALID_HANDLE");
        case OCI_STILL_EXECUTING:
            fatal_here(-6617, "OCI_STILL_EXECUTING", "status != OCI_STILL_EXECUTING");
        case OCI_CONTINUE:
            fatal_here(-6618, "OCI_CONTINUE", "status != OCI_CONTINUE");
        default:
            fatal_here(-6614, "Unknown OCI error " + std::to_string(status), "known OCI status");
    }
}

// ---- Bind types -----------------------------------------------------------------------------

ub2 apply_datatype_to_OCI(int apply_datatype, int length) {
    // Character types of length 2000 or less bind as SQLT_AFC and longer ones as SQLT_CHR, so 2000
    // gives SQLT_AFC and 2001 gives SQLT_CHR. Any type not listed gives 0.
    switch (apply_datatype) {
        case 1:
        case 101:
        case 102: return length <= 2000 ? SQLT_AFC : SQLT_CHR;
        case 2: return SQLT_NUM;
        case 8: return SQLT_LNG;
        case 12: return SQLT_DAT;
        case 23: return SQLT_BIN;
        case 24: return SQLT_LBI;
        default: return 0;
    }
}

// 101 and 102 are both UTF-16, but only 101 has its byte order flipped; both also count as RAW
// dumps.
bool apply_datatype_is_UTF16(int apply_datatype) { return apply_datatype == 101 || apply_datatype == 102; }
bool apply_datatype_flip_UTF16(int apply_datatype) { return apply_datatype == 101; }
bool apply_datatype_is_RAW_dump(int apply_datatype) {
    switch (apply_datatype) {
        case 101: case 102: case 2: case 12: case 23: case 24: return true;
        default: return false;
    }
}

// Returns a ts_malloc_c buffer that the caller owns, with its length in *dstLen. A zero or
// negative input length gives null and a length of 0.
char* convert_utf8_to_utf16(int srcLen, const char* src, int* dstLen) {
    *dstLen = 0;
    if (srcLen <= 0) return nullptr;
    // The UTF8 id is looked up once, on the first call, so OCI_init must have run before that
    // call.
    static const ub2 utf8_id = OCINlsCharSetNameToId(global_envhpp, reinterpret_cast<const OraText*>("UTF8"));
    const size_t room = 2 * static_cast<size_t>(srcLen);  // a UTF-8 byte is at most one UTF-16 unit
    char* out = static_cast<char*>(ts_malloc_c(PURPOSE_UTF16_BUFFER, static_cast<long long>(room)));
    // A session thread uses its own session's error handle, so threads never share the global one.
    // If conversion fails, the buffer is freed and the failure is fatal.
    OCIError* errhp = tl_session ? tl_session->errhp : global_errhp;
    size_t converted = 0;
    const sword st = OCINlsCharSetConvert(global_envhpp, errhp, OCI_UTF16ID, out, room, utf8_id, src,
                                          static_cast<size_t>(srcLen), &converted);
    if (st != OCI_SUCCESS) {
        ts_free_c(out);
        check_abort(errhp, st);
        return nullptr;
    }
    *dstLen = static_cast<int>(converted);
    return out;
}

// ---- Session threads ------------------------------------------------------------------------

bool on_session_thread() { return tl_session != nullptr; }

// On a session thread the report is queued under the session mutex, and a fatal one throws
// thread_abort to end the thread's work. On the host thread it goes straight to ui_warning,
// ui_error or ui_fatal.
void session_report(thread_report_t::kind_t kind, int errorno, const std::string& text) {
    if (ora_session_OCI_t* s = tl_session) {
        {
            std::lock_guard<std::mutex> g(s->thread_mutex);
            s->thread_reports.push_back({kind, errorno, text});
        }
        tdbgprintf(DBG_OCI_INFO, "session thread report %d: %s\n", errorno, text.c_str());
        if (kind == thread_report_t::fatal) throw thread_abort{};
        return;
    }
    switch (kind) {
        case thread_report_t::warning: ui_warning(errorno, text.c_str()); return;
        case thread_report_t::error: ui_error(errorno, text.c_str()); return;
        case thread_report_t::fatal: ui_fatal(errorno, text.c_str());
    }
}

// Reports are swapped out under the lock and raised after it is released. Non-fatal reports are
// raised in order and the first fatal one last, with any later fatal ones dropped: warning, fatal
// A, error, fatal B raises the warning, then the error, then fatal A.
void session_raise_thread_reports(ora_session_OCI_t* s) {
    std::vector<thread_report_t> reports;
    {
        std::lock_guard<std::mutex> g(s->thread_mutex);
        reports.swap(s->thread_reports);
    }
    const thread_report_t* fatal = nullptr;
    for (const thread_report_t& r : reports) {
        if (r.kind == thread_report_t::fatal) {
            if (!fatal) fatal = &r;
            continue;
        }
        session_report(r.kind, r.errorno, r.text);
    }
    if (fatal) ui_fatal(fatal->errorno, fatal->text.c_str());
}

namespace {
// What a session thread reports (through the runtime's reporters) is kept on its session.
void keep_thread_report(int kind, int errorno, const std::string& text) {
    // The runtime's kind numbers are 0 for a warning, 1 for an error and anything else for fatal.
    // Reports are only stored here, never thrown, and on the host thread, which has no session,
    // nothing is stored.
    ora_session_OCI_t* s = tl_session;
    if (!s) return;
    const auto k = kind == 0 ? thread_report_t::warning : kind == 1 ? thread_report_t::error : thread_report_t::fatal;
    std::lock_guard<std::mutex> g(s->thread_mutex);
    s->thread_reports.push_back({k, errorno, text});
}
}  // namespace

// Optional hook, called after each finished piece of work while the session mutex is released.
void (*session_work_done_hook)() = nullptr;

// Holds the session mutex except while work runs. A join request wins over pending work, and the
// work is taken from current_applier as it stands under the lock.
void thread_func_oci(void* arg) {
    auto* s = static_cast<ora_session_OCI_t*>(arg);
    tl_session = s;
    set_thread_report_sink(keep_thread_report);
    std::unique_lock<std::mutex> lk(s->thread_mutex);
    for (;;) {
        s->thread_cv.wait(lk, [s] {
            return s->thread_join_requested || (s->current_applier && s->current_applier->has_data_to_process_in_thread);
        });
        if (s->thread_join_requested) break;
        session_applier_t* a = s->current_applier;
        // The mutex is released while working so the host can read flags and queue reports in the
        // meantime.
        lk.unlock();
        int32_t count = 0;
        bool aborted = false;
        try {
            if (a->thread_work) count = a->thread_work(a);
        } catch (const thread_abort&) {
            aborted = true;
        } catch (const fatal_report&) {
            aborted = true;  // kept on the session by the sink
        } catch (const std::exception& x) {
            aborted = true;
            lk.lock();
            s->thread_reports.push_back({thread_report_t::fatal, ERR_THREAD_UNEXPECTED,
                                         std::string("Session thread ended its work on an exception: ") + x.what()});
            lk.unlock();
        } catch (...) {
            aborted = true;
            lk.lock();
            s->thread_reports.push_back(
                {thread_report_t::fatal, ERR_THREAD_UNEXPECTED, "Session thread ended its work on an unknown exception"});
            lk.unlock();
        }
        lk.lock();
        // Results are stored and the pending flag cleared under the lock, then waiters are woken.
        // An abort, or a missing thread_work, leaves the count at 0.
        a->thread_process_count = count;
        if (aborted) a->abort_in_thread = true;
        a->has_data_to_process_in_thread = false;
        s->thread_cv.notify_all();
        if (session_work_done_hook) {
            lk.unlock();
            session_work_done_hook();
            lk.lock();
        }
    }
    set_thread_report_sink(nullptr);
    tl_session = nullptr;
}

// Both flags are set under the lock before the notify, so the thread's wait predicate cannot miss
// them.
void session_hand_off(ora_session_OCI_t* s) {
    session_applier_t* a = s->current_applier;
    ASSERT_C(a != nullptr && s->is_OCI_threaded, -6692, "A session without a thread or applier was handed over");
    {
        std::lock_guard<std::mutex> g(s->thread_mutex);
        a->mutex_released_to_thread = true;
        a->has_data_to_process_in_thread = true;
    }
    s->thread_cv.notify_all();
}

// Returns true at once when there is no applier. On timeout it returns false and leaves the flags
// and queued reports untouched, so the call can be repeated. When the work is done it clears the
// hand-off flag and raises the reports, where a fatal one goes to ui_fatal.
bool session_wait_thread(ora_session_OCI_t* s, std::chrono::milliseconds timeout) {
    session_applier_t* a = s->current_applier;
    if (a == nullptr) return true;
    {
        std::unique_lock<std::mutex> lk(s->thread_mutex);
        if (!s->thread_cv.wait_for(lk, timeout, [a] { return !a->has_data_to_process_in_thread; })) return false;
        a->mutex_released_to_thread = false;
    }
    session_raise_thread_reports(s);
    return true;
}

// Waits with no time limit and discards the thread's reports instead of raising them; it does
// nothing for a null session or one without an applier.
void session_wait_thread_end(ora_session_OCI_t* s) {
    session_applier_t* a = s ? s->current_applier : nullptr;
    if (a == nullptr) return;
    std::unique_lock<std::mutex> lk(s->thread_mutex);
    s->thread_cv.wait(lk, [a] { return !a->has_data_to_process_in_thread; });
    a->mutex_released_to_thread = false;
    s->thread_reports.clear();
}

// The thread checks the join flag only between pieces of work, so the join waits for any work
// under way to finish.
void shutdown_thread(ora_session_OCI_t* s) {
    if (!s->is_OCI_threaded || s->thread_handle == nullptr) return;
    {
        std::lock_guard<std::mutex> g(s->thread_mutex);
        s->thread_join_requested = true;
    }
    s->thread_cv.notify_all();
    check_abort(global_errhp, OCIThreadJoin(global_envhpp, global_errhp, s->thread_handle));
    check_abort(global_errhp, OCIThreadClose(global_envhpp, global_errhp, s->thread_handle));
    check_abort(global_errhp, OCIThreadHndDestroy(global_envhpp, global_errhp, &s->thread_handle));
    check_abort(global_errhp, OCIThreadIdDestroy(global_envhpp, global_errhp, &s->thread_id));
}

// ---- Logon and logoff -----------------------------------------------------------------------

void logon(apply_session_params_t& astructs, ora_session_OCI_t* s) {
    // The error and service handles are allocated once. Failed logons then retry without limit, 30
    // seconds apart or through logon_retry_wait, and each failure is reported as a non-fatal
    // error.
    s->envhpp = global_envhpp;
    check_abort(global_errhp, OCIHandleAlloc(global_envhpp, reinterpret_cast<void**>(&s->errhp), OCI_HTYPE_ERROR, 0, nullptr));
    check_abort(global_errhp, OCIHandleAlloc(global_envhpp, reinterpret_cast<void**>(&s->svchp), OCI_HTYPE_SVCCTX, 0, nullptr));
    for (;;) {
        const sword st = OCILogon(s->envhpp, s->errhp, &s->svchp,
                                  reinterpret_cast<const OraText*>(astructs.username.data()),
                                  static_cast<ub4>(astructs.username.size()),
                                  reinterpret_cast<const OraText*>(astructs.password.data()),
                                  static_cast<ub4>(astructs.password.size()),
                                  reinterpret_cast<const OraText*>(astructs.tns.data()),
                                  static_cast<ub4>(astructs.tns.size()));
        if (st == OCI_SUCCESS) break;
        std::string why;
        checkerr(s->errhp, st, 0, &why);
        session_report(thread_report_t::error, -9044,
                       "Apply cannot create new connection to database " + astructs.username + "@" + astructs.tns + ": " +
                           why + ". Sleeping 30 seconds and trying again.");
        if (astructs.logon_retry_wait)
            astructs.logon_retry_wait(30);
        else
            std::this_thread::sleep_for(std::chrono::seconds(30));
    }
    s->logon_time = to_time(now_of(astructs));
    s->one_time_cache_disable = false;

    // The session's SID comes from v$mystat. Every fetched row lands in the same variable, and a
    // SID still 0 afterwards is fatal.
    s->sid = 0;
    OCIStmt* st = nullptr;
    check_abort(s->errhp, OCIHandleAlloc(s->envhpp, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr));
    const std::string q = "select sid from v$mystat where rownum = 1";
    check_abort(s->errhp, OCIStmtPrepare(st, s->errhp, reinterpret_cast<const OraText*>(q.data()),
                                         static_cast<ub4>(q.size()), OCI_NTV_SYNTAX, OCI_DEFAULT));
    OCIDefine* def = nullptr;
    check_abort(s->errhp, OCIDefineByPos(st, &def, s->errhp, 1, &s->sid, sizeof s->sid, SQLT_INT, nullptr, nullptr,
                                         nullptr, OCI_DEFAULT));
    sword r = OCIStmtExecute(s->svchp, st, s->errhp, 1, 0, nullptr, nullptr, OCI_DEFAULT);
    while (r == OCI_SUCCESS || r == OCI_SUCCESS_WITH_INFO) r = OCIStmtFetch2(st, s->errhp, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT);
    // The fetch loop is expected to end on OCI_NO_DATA; any other ending status is fatal.
    if (r != OCI_NO_DATA) checkerr(s->errhp, r, 1, nullptr);
    check_abort(s->errhp, OCIHandleFree(st, OCI_HTYPE_STMT));
    if (s->sid == 0) fatal_here(-6620, "Failed to retrieve SID of current session.", "r->sid");

    // Only the host thread registers the session's SID with the host.
    if (!on_session_thread())
        host::call_void("Orvane::Tessmark::ApplyEngine::register_SQL_command", {"(no text available)", s->sid});
}

void logoff(ora_session_OCI_t* s, session_applier_t* applier) { logoff_int(s, applier, false); }

// Uses its own short-lived connection and error handle, separate from the pool. Each step runs
// only if the one before succeeded. The result holds the (sid, blocking session) pairs read before
// any failure, with the reason in *why, which is left untouched when everything succeeds.
std::vector<std::pair<int32_t, int32_t>> blocked_sessions(const apply_session_params_t& astructs, std::string* why) {
    std::vector<std::pair<int32_t, int32_t>> out;
    OCIError* errhp = nullptr;
    OCISvcCtx* svchp = nullptr;
    OCIStmt* st = nullptr;
    if (OCIHandleAlloc(global_envhpp, reinterpret_cast<void**>(&errhp), OCI_HTYPE_ERROR, 0, nullptr) != OCI_SUCCESS) {
        *why = "no error handle";
        return out;
    }
    sword r = OCIHandleAlloc(global_envhpp, reinterpret_cast<void**>(&svchp), OCI_HTYPE_SVCCTX, 0, nullptr);
    if (r == OCI_SUCCESS)
        r = OCILogon(global_envhpp, errhp, &svchp, reinterpret_cast<const OraText*>(astructs.username.data()),
                     static_cast<ub4>(astructs.username.size()), reinterpret_cast<const OraText*>(astructs.password.data()),
                     static_cast<ub4>(astructs.password.size()), reinterpret_cast<const OraText*>(astructs.tns.data()),
                     static_cast<ub4>(astructs.tns.size()));
    const bool logged_on = r == OCI_SUCCESS;
    if (r == OCI_SUCCESS) r = OCIHandleAlloc(global_envhpp, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr);
    const std::string q = "select sid, blocking_session from v$session where blocking_session is not null";
    int32_t sid = 0, blocker = 0;
    OCIDefine* d1 = nullptr;
    OCIDefine* d2 = nullptr;
    if (r == OCI_SUCCESS)
        r = OCIStmtPrepare(st, errhp, reinterpret_cast<const OraText*>(q.data()), static_cast<ub4>(q.size()), OCI_NTV_SYNTAX,
                           OCI_DEFAULT);
    if (r == OCI_SUCCESS) r = OCIDefineByPos(st, &d1, errhp, 1, &sid, sizeof sid, SQLT_INT, nullptr, nullptr, nullptr, OCI_DEFAULT);
    if (r == OCI_SUCCESS)
        r = OCIDefineByPos(st, &d2, errhp, 2, &blocker, sizeof blocker, SQLT_INT, nullptr, nullptr, nullptr, OCI_DEFAULT);
    if (r == OCI_SUCCESS) r = OCIStmtExecute(svchp, st, errhp, 1, 0, nullptr, nullptr, OCI_DEFAULT);
    // Executing with one iteration already fetched the first row, so that row is stored before the
    // next fetch.
    while (r == OCI_SUCCESS || r == OCI_SUCCESS_WITH_INFO) {
        out.emplace_back(sid, blocker);
        r = OCIStmtFetch2(st, errhp, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT);
    }
    if (r == OCI_ERROR)
        checkerr(errhp, r, 0, why);
    else if (r != OCI_NO_DATA)
        *why = "OCI status " + std::to_string(r);
    if (st) OCIHandleFree(st, OCI_HTYPE_STMT);
    if (logged_on) {
        // The query's transaction is rolled back before logoff, and errors during this cleanup are
        // not checked.
        OCITransRollback(svchp, errhp, OCI_DEFAULT);
        OCILogoff(svchp, errhp);
    }
    if (svchp) OCIHandleFree(svchp, OCI_HTYPE_SVCCTX);
    OCIHandleFree(errhp, OCI_HTYPE_ERROR);
    return out;
}

// Removes s from the in-use list if it is there, logs off while ignoring errors, and deletes the
// record, so s must not be used afterwards.
void logoff_force(ora_session_OCI_t* s, session_applier_t* applier) {
    unlink(OCI_connection_pool_in_use_first, OCI_connection_pool_in_use_count, s);
    logoff_int(s, applier, true);
    delete s;
}

// Keeps the same record and applier. It logs off ignoring errors, drops queued thread reports,
// logs on again (retrying until that succeeds) and restores the trigger settings. It then restarts
// the thread if there was one and puts the session back at the head of the in-use list.
void reconnect_session(apply_session_params_t& astructs, ora_session_OCI_t* s) {
    session_applier_t* applier = s->current_applier;
    const bool threaded = s->is_OCI_threaded;
    unlink(OCI_connection_pool_in_use_first, OCI_connection_pool_in_use_count, s);
    logoff_int(s, applier, true);
    {
        std::lock_guard<std::mutex> g(s->thread_mutex);
        s->thread_reports.clear();
    }
    logon(astructs, s);
    set_trigger_fire_once_OCI(s, astructs);
    if (applier) {
        // The hand-off flags are the thread's to read: settled before it starts.
        std::lock_guard<std::mutex> g(s->thread_mutex);
        applier->db_connection_OCI = s;
        applier->has_data_to_process_in_thread = false;
        applier->mutex_released_to_thread = false;
    }
    if (threaded) start_session_thread(s);
    push_front(OCI_connection_pool_in_use_first, OCI_connection_pool_in_use_count, s);
    if (applier) label_session(s, applier);
}

// Module is "XID: " plus the XID, cut to 48 characters in all, and action is "start SCN: " plus
// min_SCN, cut to 32; a 50-character XID keeps its first 43 characters.
void label_session(ora_session_OCI_t* s, session_applier_t* applier) {
    std::string module = "XID: " + applier->XID;
    if (module.size() > 48) module.resize(48);
    std::string action = "start SCN: " + std::to_string(applier->min_SCN);
    if (action.size() > 32) action.resize(32);
    set_label(s, OCI_ATTR_MODULE, module);
    set_label(s, OCI_ATTR_ACTION, action);
}

// ---- The pool -------------------------------------------------------------------------------

ora_session_OCI_t* get_db_thread_OCI(apply_session_params_t& astructs, session_applier_t* applier) {
    // Both pool entry points delegate to the pooled pick and release below.
    return get_ora_pooled_connection(astructs, applier);
}

void close_db_connection_OCI(ora_session_OCI_t* session, apply_session_params_t& astructs, session_applier_t* applier) {
    free_ora_pooled_connection(session, astructs, applier);
}

// Reuses the head of the available list, which is the session released most recently, or else logs
// on a new one; a threaded apply requires a threaded environment. current_applier is set under the
// mutex because the session thread reads it.
ora_session_OCI_t* get_ora_pooled_connection(apply_session_params_t& astructs, session_applier_t* applier) {
    ora_session_OCI_t* s = OCI_connection_pool_available_first;
    if (s) {
        unlink(OCI_connection_pool_available_first, OCI_connection_pool_available_count, s);
    } else {
        s = new ora_session_OCI_t;
        logon(astructs, s);
        set_trigger_fire_once_OCI(s, astructs);
        if (astructs.is_OCI_threaded) {
            ASSERT_C(g_env_threaded, ERR_MODE_MISMATCH, "Session threads need OCI initialised threaded");
            start_session_thread(s);
        } else {
            s->is_OCI_threaded = false;
            s->register_SQL_command = true;
        }
    }
    applier->db_connection_OCI = s;
    {
        std::lock_guard<std::mutex> g(s->thread_mutex);
        s->current_applier = applier;
    }
    push_front(OCI_connection_pool_in_use_first, OCI_connection_pool_in_use_count, s);
    s->last_pool_pick_time = to_time(now_of(astructs));
    // The session is relabelled on every pick, whether reused or new.
    label_session(s, applier);
    return s;
}

// The release time feeds the idle test in clean_LRU_connection_pool, and the session goes to the
// head of the available list, so the next pick takes it first.
void free_ora_pooled_connection(ora_session_OCI_t* s, apply_session_params_t& astructs, session_applier_t* applier) {
    s->last_pool_release_time = to_time(now_of(astructs));
    unlink(OCI_connection_pool_in_use_first, OCI_connection_pool_in_use_count, s);
    push_front(OCI_connection_pool_available_first, OCI_connection_pool_available_count, s);
    {
        std::lock_guard<std::mutex> g(s->thread_mutex);
        s->current_applier = nullptr;
    }
    if (applier) applier->db_connection_OCI = nullptr;
    clean_LRU_connection_pool(astructs);
}

// Trims only when in-use plus available sessions exceed the pool size, and only ever from the
// available list; idle time is counted in whole seconds.
void clean_LRU_connection_pool(apply_session_params_t& astructs) {
    if (OCI_connection_pool_in_use_count + OCI_connection_pool_available_count <= astructs.apply_connection_pool_size)
        return;
    const int64_t now = to_time(now_of(astructs)).sec;
    ora_session_OCI_t** link = &OCI_connection_pool_available_first;
    // Walking from the most recently released session, the one at position k may stay idle up to
    // decay x (available count - k) seconds. With a decay of 60 and 3 available sessions the
    // limits are 180, 120 and 60, so idle times of 10, 50 and 70 drop only the third. The cut can
    // remove more sessions than needed to reach the pool size, or none.
    for (int32_t k = 0; *link; ++k) {
        const int64_t idle = now - (*link)->last_pool_release_time.sec;
        if (idle > static_cast<int64_t>(astructs.apply_connection_pool_decay) * (OCI_connection_pool_available_count - k))
            break;
        link = &(*link)->next;
    }
    // The first qualifying session and every one after it go.
    ora_session_OCI_t* cut = *link;
    *link = nullptr;
    while (cut) {
        ora_session_OCI_t* next = cut->next;
        // Logged off with errors treated as fatal, then deleted.
        logoff(cut, nullptr);
        delete cut;
        --OCI_connection_pool_available_count;
        cut = next;
    }
}

// ---- Statements -----------------------------------------------------------------------------

namespace {

// A new statement handle with the text prepared; 0, or the Oracle error number of a failed
// prepare with its text in `err` (the handle then released).
int prepare_new(ora_session_OCI_t* s, const std::string& SQL, OCIStmt** stmt, std::string* err) {
    // A failure to allocate the handle is fatal; a prepare failure frees the handle and leaves
    // *stmt untouched.
    OCIStmt* st = nullptr;
    check_abort(s->errhp, OCIHandleAlloc(s->envhpp, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr));
    const sword ps = OCIStmtPrepare(st, s->errhp, reinterpret_cast<const OraText*>(SQL.data()),
                                    static_cast<ub4>(SQL.size()), OCI_NTV_SYNTAX, OCI_DEFAULT);
    if (ps != OCI_SUCCESS) {
        const int code = checkerr(s->errhp, ps, 0, err);
        OCIHandleFree(st, OCI_HTYPE_STMT);
        return code;
    }
    *stmt = st;
    return 0;
}

}  // namespace

int get_statement_cache(int* is_cached, OCIStmt** stmt, ora_session_OCI_t* s, session_applier_t* applier, int32_t sqlop,
                        const statement_signature_t& lcr, const std::string& SQL, std::string* err, bool bypass_cache) {
    if (!bypass_cache) {
        // Entries with the same text are checked in full by entry_matches. A hit updates the
        // entry's clock and returns its handle, which still belongs to the cache.
        auto [from, to] = s->cache_by_text.equal_range(SQL);
        for (auto it = from; it != to; ++it) {
            ora_cached_stmt_handlers_t* c = it->second;
            if (!entry_matches(*c, sqlop, lcr, SQL)) continue;
            c->last_used = ++s->cache_clock;
            if (applier) ++applier->cache_cnt_hit;
            *is_cached = 1;
            *stmt = c->cached_stmtp;
            dbgprintf(DBG_STMT_CACHE, "Statement in cache: %s\n", SQL.c_str());
            return 0;
        }
    }
    // A bypass prepares a handle the cache does not keep, so no cache pass will free it. Misses
    // and bypasses are counted separately.
    if (applier) ++(bypass_cache ? applier->cache_cnt_bypass : applier->cache_cnt_miss);
    *is_cached = 0;
    dbgprintf(DBG_STMT_CACHE, "(main)OCI parsing SQL: %s\n", SQL.c_str());
    OCIStmt* st = nullptr;
    if (const int code = prepare_new(s, SQL, &st, err)) {
        *stmt = nullptr;
        return code;
    }
    *stmt = st;
    if (bypass_cache) return 0;
    auto* c = new ora_cached_stmt_handlers_t;
    c->cached_stmtp = st;
    c->sqlop = sqlop;
    if (lcr.obj_id && lcr.obj_id->data && lcr.obj_id->tag_size > 2) c->obj_id = lcr.obj_id->data[0];
    c->column_signature_pre = tag_words(lcr.column_signature_pre);
    c->column_signature_post = tag_words(lcr.column_signature_post);
    c->column_signature_key = tag_words(lcr.column_signature_key);
    c->SQL = SQL;
    c->last_used = ++s->cache_clock;
    // A full cache evicts the entry with the lowest clock, found by a linear scan, before the new
    // entry goes in. The evicted entry is removed from the text map by pointer, because equal
    // texts can have several entries.
    if (s->cache_stmt_count >= OCI_STATEMENT_CACHE_SIZE) {
        // The one used longest ago goes.
        ora_cached_stmt_handlers_t** oldest = &s->cache_stmt_first;
        for (ora_cached_stmt_handlers_t** link = &s->cache_stmt_first; *link; link = &(*link)->next)
            if ((*link)->last_used < (*oldest)->last_used) oldest = link;
        ora_cached_stmt_handlers_t* gone = *oldest;
        *oldest = gone->next;
        auto [from, to] = s->cache_by_text.equal_range(gone->SQL);
        for (auto it = from; it != to; ++it)
            if (it->second == gone) {
                s->cache_by_text.erase(it);
                break;
            }
        free_cached(gone);
        --s->cache_stmt_count;
    }
    c->next = s->cache_stmt_first;
    s->cache_stmt_first = c;
    ++s->cache_stmt_count;
    // The map key points into the entry's own SQL copy, so it stays valid for as long as the entry
    // exists.
    s->cache_by_text.emplace(std::string_view(c->SQL), c);
    return 0;
}

// Statements kept by text alone, with no limit or signature, until free_statement_cache releases
// them.
int bookkeeping_statement(ora_session_OCI_t* s, const std::string& SQL, OCIStmt** stmt, std::string* err) {
    for (auto& [text, st] : s->bookkeeping_stmts)
        if (text == SQL) {
            *stmt = st;
            return 0;
        }
    OCIStmt* st = nullptr;
    if (const int code = prepare_new(s, SQL, &st, err)) return code;
    s->bookkeeping_stmts.emplace_back(SQL, st);
    *stmt = st;
    return 0;
}

void free_statement_cache(ora_session_OCI_t* s, session_applier_t* /*applier*/) {
    // The text map is cleared first because its keys point into the entries' strings. The
    // bookkeeping statements and the package statement handle are freed as well.
    s->cache_by_text.clear();
    while (ora_cached_stmt_handlers_t* c = s->cache_stmt_first) {
        s->cache_stmt_first = c->next;
        free_cached(c);
    }
    s->cache_stmt_count = 0;
    for (auto& [text, stmt] : s->bookkeeping_stmts) OCIHandleFree(stmt, OCI_HTYPE_STMT);
    s->bookkeeping_stmts.clear();
    if (s->apply_pkg_stmtp) {
        OCIHandleFree(s->apply_pkg_stmtp, OCI_HTYPE_STMT);
        s->apply_pkg_stmtp = nullptr;
    }
}

// A one-off handle, freed before the status is examined; the error text is read from the session's
// error handle, not the statement.
int exec_simple_SQL_OCI(ora_session_OCI_t* s, const std::string& SQL, int abort_on_error, std::string* err) {
    OCIStmt* st = nullptr;
    check_abort(s->errhp, OCIHandleAlloc(s->envhpp, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr));
    sword r = OCIStmtPrepare(st, s->errhp, reinterpret_cast<const OraText*>(SQL.data()), static_cast<ub4>(SQL.size()),
                             OCI_NTV_SYNTAX, OCI_DEFAULT);
    if (r == OCI_SUCCESS) r = OCIStmtExecute(s->svchp, st, s->errhp, 1, 0, nullptr, nullptr, OCI_DEFAULT);
    OCIHandleFree(st, OCI_HTYPE_STMT);
    // With abort_on_error set, an error or no-data status is fatal with the statement text
    // appended: -1403 becomes -6613, and any other code becomes -6615.
    if ((r == OCI_ERROR || r == OCI_NO_DATA) && abort_on_error) {
        // The fatal report names the statement too.
        std::string why;
        const int code = checkerr(s->errhp, r, 0, &why);
        if (err) *err = why;
        fatal_here(code == -1403 ? -6613 : -6615, why + " [" + SQL + "]", "status == OCI_SUCCESS");
    }
    // Otherwise checkerr decides: 0 on success, the Oracle code or -1403 when not aborting, and
    // fatal for any other status.
    return checkerr(s->errhp, r, abort_on_error, err);
}

void add_common_attrs(int what, ora_session_OCI_t* s, const apply_session_params_t& astructs, OCIStmt* stmt,
                      OCIBind* bindharray[3]) {
    struct named {
        int bit;
        const char* name;
        const std::string* value;
    } const binds[] = {{1, ":d", &astructs.qcf_id}, {2, ":m", &astructs.mine_process_name}, {4, ":a", &astructs.apply_process_name}};
    for (int i = 0; i < 3; ++i) {
        if (!(what & binds[i].bit)) continue;
        check_abort(s->errhp, OCIBindByName(stmt, &bindharray[i], s->errhp, reinterpret_cast<const OraText*>(binds[i].name),
                                            2, const_cast<char*>(binds[i].value->data()),
                                            static_cast<sb4>(binds[i].value->size()), SQLT_CHR, nullptr, nullptr,
                                            nullptr, 0, nullptr, OCI_DEFAULT));
    }
}

// Runs the given SQL as it stands; any error is fatal.
void set_transaction_name_OCI(ora_session_OCI_t* s, const std::string& SQL) { exec_simple_SQL_OCI(s, SQL, 1, nullptr); }

void rollback_savepoint_OCI(ora_session_OCI_t* s, uint64_t savepoint_id) {
    // A savepoint's name is SPLCR_ plus its id, so id 42 gives ROLLBACK TO SAVEPOINT SPLCR_42;
    // failure is fatal.
    exec_simple_SQL_OCI(s, "ROLLBACK TO SAVEPOINT SPLCR_" + std::to_string(savepoint_id), 1, nullptr);
}

// Each enabled flag runs its own block, in any combination. This is called after every logon, new
// or reconnected, and each block is fatal on failure.
void set_trigger_fire_once_OCI(ora_session_OCI_t* s, const apply_session_params_t& astructs) {
    if (astructs.tfo_10205)
        exec_simple_SQL_OCI(s, "begin sys.dbms_streams_adm_utl_invok.SET_FOO_TRIGGER_SESSION_CONTXT (fire=>true); end;", 1,
                            nullptr);
    if (astructs.tfo_11202)
        exec_simple_SQL_OCI(s, "begin sys.dbms_xstream_gg.SET_FOO_TRIGGER_SESSION_CONTXT (fire=>true); end;", 1, nullptr);
    if (astructs.tfo_pkg) exec_simple_SQL_OCI(s, "begin TSMKAPPLY_PKG.is_tessmark_session := true; end;", 1, nullptr);
}

// A failure to free the locator is fatal.
void oci_free_locator(OCILobLocator* loc) { check_abort(global_errhp, OCIDescriptorFree(loc, OCI_DTYPE_LOB)); }
