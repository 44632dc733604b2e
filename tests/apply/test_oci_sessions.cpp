// The apply engine's OCI sessions on the private PostgreSQL cluster: the environment, status
// translation, bind types, logon with retries, the statement cache, the pool with decay, labels,
// session threads (their hand-off, their idleness, their reports) and re-logon after a killed
// session. Every test leaves the pool empty and the environment released.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "apply/oci_sessions.h"
#include "host/fake_host.h"
#include "plog/plog_entry.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "tests/apply/session_text.h"
#include "tests/oci/private_cluster.h"

namespace {

using private_cluster::g_tns;

const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new private_cluster::environment);

// The recording host, which knows its own thread: a call from any other thread is counted (and
// must never happen), not recorded.
class thread_aware_host : public host::fake_host {
public:
    bool on_host_thread() const override { return std::this_thread::get_id() == host_thread_; }
    host::values call(std::string_view sub, host::context ctx, const host::args& a) override {
        if (!on_host_thread()) {
            ++off_thread_calls;
            return {};
        }
        return fake_host::call(sub, ctx, a);
    }
    std::atomic<int> off_thread_calls{0};

private:
    std::thread::id host_thread_ = std::this_thread::get_id();
};

class Sessions : public ::testing::Test {
protected:
    void start(bool threaded, int pool_size = 4, int decay = 0) {
        OCI_init(threaded);
        params.username = "tessmark";
        params.tns = g_tns;
        params.qcf_id = "Q1";
        params.mine_process_name = "MINE1";
        params.apply_process_name = "APPLY1";
        params.apply_connection_pool_size = pool_size;
        params.apply_connection_pool_decay = decay;
        params.is_OCI_threaded = threaded;
        params.logon_retry_wait = [](int) {};
        params.now = [this] { return std::chrono::microseconds(clock_seconds * 1000000 + 250000); };
        // A session of its own for looking at the others.
        watcher = get_ora_pooled_connection(params, &watcher_applier);
    }

    void TearDown() override {
        // The tests' appliers are gone by now: the sessions forget them before their threads stop.
        for (ora_session_OCI_t* s = OCI_connection_pool_in_use_first; s; s = s->next) {
            std::lock_guard<std::mutex> g(s->thread_mutex);
            s->current_applier = nullptr;
        }
        while (ora_session_OCI_t* s = OCI_connection_pool_in_use_first) logoff_force(s, nullptr);
        while (ora_session_OCI_t* s = OCI_connection_pool_available_first) {
            OCI_connection_pool_available_first = s->next;
            logoff(s, nullptr);
            delete s;
        }
        OCI_connection_pool_available_count = 0;
        OCI_deinit();
        EXPECT_EQ(host.off_thread_calls.load(), 0) << "a session thread called the host";
    }

    std::string look(const std::string& sql) { return text_on(watcher, sql); }
    bool backend_alive(int sid) { return look("select count(*) from pg_stat_activity where pid = " + std::to_string(sid)) == "1"; }
    // A backend ends a moment after its client has gone.
    bool backend_ends(int sid) {
        for (int i = 0; i < 200 && backend_alive(sid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !backend_alive(sid);
    }

    thread_aware_host host;
    apply_session_params_t params;
    int64_t clock_seconds = 1000;
    session_applier_t watcher_applier;
    ora_session_OCI_t* watcher = nullptr;
};

TEST_F(Sessions, OciInitRefusesTheOtherThreadingMode) {
    start(false);
    OCI_init(0);  // the same mode again: nothing happens
    try {
        OCI_init(1);
        FAIL() << "a threaded apply was let onto an unthreaded environment";
    } catch (const fatal_report& r) {
        EXPECT_EQ(r.errorno(), -6690);
        EXPECT_NE(std::string(r.what()).find("unthreaded"), std::string::npos) << r.what();
    }
    // After the environment is released, the other mode is fine.
    while (ora_session_OCI_t* s = OCI_connection_pool_in_use_first) logoff_force(s, s->current_applier);
    OCI_deinit();
    OCI_init(1);
    OCI_deinit();
    OCI_init(0);
}

TEST_F(Sessions, CheckerrTranslatesEveryStatus) {
    start(false);
    std::string text;
    // A real error of the target in the session's error handle.
    EXPECT_EQ(exec_simple_SQL_OCI(watcher, "select * from no_such_table_here", 0, &text), 942);
    EXPECT_EQ(text.rfind("ORA-00942: ", 0), 0u) << text;
    text.clear();
    EXPECT_EQ(checkerr(watcher->errhp, OCI_ERROR, 0, &text), 942);
    EXPECT_EQ(text.rfind("ORA-00942: ", 0), 0u) << text;
    EXPECT_EQ(checkerr(watcher->errhp, OCI_SUCCESS, 1, nullptr), 0);
    EXPECT_EQ(checkerr(watcher->errhp, OCI_SUCCESS_WITH_INFO, 1, nullptr), 0);
    EXPECT_EQ(checkerr(watcher->errhp, OCI_NO_DATA, 0, &text), -1403);
    EXPECT_EQ(text, "ORA-1403: no data found (OCI_NO_DATA)");
    EXPECT_EQ(exec_simple_SQL_OCI(watcher, "select 1 from dual where 1 = 0", 0, nullptr), -1403);
    EXPECT_EQ(exec_simple_SQL_OCI(watcher, "select * from no_such_table_here", 0, nullptr), 942);
    struct fatal_case {
        sword status;
        int errorno;
        const char* text;
    } const fatal_cases[] = {
        {OCI_ERROR, -6615, "ORA-00942"},      {OCI_NO_DATA, -6613, "OCI_NO_DATA"},
        {OCI_NEED_DATA, -6612, "OCI_NEED_DATA"}, {OCI_INVALID_HANDLE, -6616, "OCI_INVALID_HANDLE"},
        {OCI_STILL_EXECUTING, -6617, "OCI_STILL_EXECUTING"}, {OCI_CONTINUE, -6618, "OCI_CONTINUE"},
        {7, -6614, "Unknown OCI error 7"},
    };
    for (const fatal_case& c : fatal_cases) {
        SCOPED_TRACE(c.status);
        try {
            checkerr(watcher->errhp, c.status, 1, nullptr);
            ADD_FAILURE() << "no fatal report";
        } catch (const fatal_report& r) {
            EXPECT_EQ(r.errorno(), c.errorno);
        }
        const auto calls = host.calls_to("::ui_fatal_assert_c");
        ASSERT_FALSE(calls.empty());
        EXPECT_NE(calls.back().text(1).find(c.text), std::string::npos) << calls.back().text(1);
    }
    // Needing data or an unknown status is fatal even when the caller takes errors back.
    EXPECT_THROW(checkerr(watcher->errhp, OCI_NEED_DATA, 0, nullptr), fatal_report);
    EXPECT_THROW(exec_simple_SQL_OCI(watcher, "select * from no_such_table_here", 1, nullptr), fatal_report);
}

TEST(SessionBinds, TypeMappingAndUtf16) {
    struct row {
        int type, length;
        ub2 oci;
        bool utf16, flip, raw;
    } const rows[] = {
        {1, 2000, SQLT_AFC, false, false, false}, {1, 2001, SQLT_CHR, false, false, false},
        {101, 10, SQLT_AFC, true, true, true},    {102, 4000, SQLT_CHR, true, false, true},
        {2, 22, SQLT_NUM, false, false, true},    {8, 10, SQLT_LNG, false, false, false},
        {12, 7, SQLT_DAT, false, false, true},    {23, 5, SQLT_BIN, false, false, true},
        {24, 5, SQLT_LBI, false, false, true},    {96, 5, 0, false, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.type);
        EXPECT_EQ(apply_datatype_to_OCI(r.type, r.length), r.oci);
        EXPECT_EQ(apply_datatype_is_UTF16(r.type), r.utf16);
        EXPECT_EQ(apply_datatype_flip_UTF16(r.type), r.flip);
        EXPECT_EQ(apply_datatype_is_RAW_dump(r.type), r.raw);
    }
    host::fake_host h;
    OCI_init(0);
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E";  // a, e acute, euro, G clef (a surrogate pair)
    int len = -1;
    char* out = convert_utf8_to_utf16(static_cast<int>(text.size()), text.data(), &len);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(len, 10);
    const uint16_t expected[] = {0x0061, 0x00E9, 0x20AC, 0xD834, 0xDD1E};
    EXPECT_EQ(std::memcmp(out, expected, sizeof expected), 0);
    ts_free_c(out);
    EXPECT_EQ(convert_utf8_to_utf16(0, "", &len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_THROW(convert_utf8_to_utf16(2, "\xC3(", &len), fatal_report);  // not UTF-8
    OCI_deinit();
}

TEST_F(Sessions, LogonRetriesUntilTheTargetAnswers) {
    start(false);
    host.clear();
    std::vector<int> waits;
    params.tns = "pg:host=127.0.0.1 port=1 dbname=tessmark";
    params.logon_retry_wait = [&](int seconds) {
        waits.push_back(seconds);
        if (waits.size() == 2) params.tns = g_tns;
    };
    session_applier_t a;
    ora_session_OCI_t* s = get_ora_pooled_connection(params, &a);
    EXPECT_EQ(waits, (std::vector<int>{30, 30}));
    const auto errors = host.calls_to("::ui_error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].integer(0), -9044);
    const std::string expected_head =
        "Apply cannot create new connection to database tessmark@pg:host=127.0.0.1 port=1 dbname=tessmark: ORA-";
    EXPECT_EQ(errors[0].text(1).rfind(expected_head, 0), 0u) << errors[0].text(1);
    EXPECT_NE(errors[0].text(1).find(". Sleeping 30 seconds and trying again."), std::string::npos);
    // The session id is the backend's, and the host heard of the session.
    ASSERT_GT(s->sid, 0);
    EXPECT_EQ(text_on(s, "select pg_backend_pid()"), std::to_string(s->sid));
    const auto registered = host.calls_to("Orvane::Tessmark::ApplyEngine::register_SQL_command");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].text(0), "(no text available)");
    EXPECT_EQ(registered[0].integer(1), s->sid);
    EXPECT_TRUE(s->register_SQL_command);
    EXPECT_FALSE(s->is_OCI_threaded);
}

// Tags as an LCR carries them.
struct tag {
    std::vector<uint32_t> words;
    plog_tag_header_t h{};
    explicit tag(std::vector<uint32_t> w) : words(std::move(w)) {
        h.tag_size = static_cast<uint32_t>(words.size() + 2);
        h.data = words.data();
    }
};

TEST_F(Sessions, StatementCacheKeysIncludeTheText) {
    start(false);
    session_applier_t a;
    ora_session_OCI_t* s = get_ora_pooled_connection(params, &a);
    tag obj({4711}), pre({1, 2, 3}), post({1, 2, 3}), key({1});
    const statement_signature_t with_pre{&obj.h, &pre.h, &post.h, &key.h};
    const statement_signature_t without_pre{&obj.h, nullptr, &post.h, &key.h};
    auto get = [&](int32_t sqlop, const statement_signature_t& sig, const std::string& sql, bool bypass = false) {
        int cached = -1;
        OCIStmt* st = nullptr;
        std::string err;
        EXPECT_EQ(get_statement_cache(&cached, &st, s, &a, sqlop, sig, sql, &err, bypass), 0) << err;
        return std::make_pair(st, cached);
    };
    const std::string upd1 = "update \"T\" set \"A\" = :1 where \"K\" = :2";
    const std::string upd2 = "update \"T\" set \"A\" = :1 where \"K\" = :2 and \"B\" is null";
    auto first = get(3, with_pre, upd1);
    EXPECT_EQ(first.second, 0);
    EXPECT_EQ(get(3, with_pre, upd1), std::make_pair(first.first, 1));
    // Same operation, object and signatures, another text: never the same cursor.
    auto other_text = get(3, with_pre, upd2);
    EXPECT_EQ(other_text.second, 0);
    EXPECT_NE(other_text.first, first.first);
    EXPECT_EQ(get(3, with_pre, upd2), std::make_pair(other_text.first, 1));
    // A pre-image signature on one side only, or another operation: a statement of its own.
    EXPECT_EQ(get(3, without_pre, upd1).second, 0);
    EXPECT_EQ(get(2, with_pre, upd1).second, 0);
    EXPECT_EQ(a.cache_cnt_hit, 2);
    EXPECT_EQ(a.cache_cnt_miss, 4);
    EXPECT_EQ(s->cache_stmt_count, 4);
    // Filling the cache past its size pushes out the statement used longest ago: upd1 was used
    // after upd2 was prepared, so upd2 goes first.
    get(3, with_pre, upd1);
    for (int i = 4; i < OCI_STATEMENT_CACHE_SIZE; ++i) get(3, with_pre, "delete from \"T\" where \"K\" = " + std::to_string(i));
    EXPECT_EQ(s->cache_stmt_count, OCI_STATEMENT_CACHE_SIZE);
    get(3, with_pre, "delete from \"T\" where 1 = 0");
    EXPECT_EQ(s->cache_stmt_count, OCI_STATEMENT_CACHE_SIZE);
    EXPECT_EQ(get(3, with_pre, upd1).second, 1) << "used recently: kept";
    EXPECT_EQ(get(3, with_pre, upd2).second, 0) << "used longest ago: pushed out, prepared again";
    // Bypassing keeps the statement out of the cache; the caller owns it.
    auto own = get(3, with_pre, upd1, true);
    EXPECT_EQ(own.second, 0);
    EXPECT_EQ(a.cache_cnt_bypass, 1);
    OCIHandleFree(own.first, OCI_HTYPE_STMT);
    // A cached statement runs.
    auto ins = get(1, with_pre, "select 1 from dual");
    EXPECT_EQ(OCIStmtExecute(s->svchp, ins.first, s->errhp, 1, 0, nullptr, nullptr, OCI_DEFAULT), OCI_SUCCESS);
    free_statement_cache(s, &a);
    EXPECT_EQ(s->cache_stmt_count, 0);
    EXPECT_EQ(s->cache_stmt_first, nullptr);
}

TEST_F(Sessions, PoolPicksTheNewestAndDecaysTheOldest) {
    // Pool of 2 besides the watcher's session, decay 10 seconds.
    start(false, 3, 10);
    session_applier_t a, b, c, d;
    ora_session_OCI_t* sa = get_ora_pooled_connection(params, &a);
    ora_session_OCI_t* sb = get_ora_pooled_connection(params, &b);
    ora_session_OCI_t* sc = get_ora_pooled_connection(params, &c);
    const int sid_a = sa->sid, sid_b = sb->sid;
    EXPECT_EQ(OCI_connection_pool_in_use_count, 4);
    EXPECT_EQ(OCI_connection_pool_in_use_first, sc);
    clock_seconds = 0;
    free_ora_pooled_connection(sa, params, &a);
    EXPECT_EQ(a.db_connection_OCI, nullptr);
    clock_seconds = 5;
    free_ora_pooled_connection(sb, params, &b);
    EXPECT_EQ(OCI_connection_pool_available_count, 2);  // sa idle 5 s, not over 10 x 1
    clock_seconds = 25;
    free_ora_pooled_connection(sc, params, &c);
    // sc (idle 0, may be 30), sb (idle 20, may be 20) stay; sa (idle 25, may be 10) goes.
    ASSERT_EQ(OCI_connection_pool_available_count, 2);
    EXPECT_EQ(OCI_connection_pool_available_first, sc);
    EXPECT_EQ(sc->next, sb);
    EXPECT_TRUE(backend_ends(sid_a));
    EXPECT_TRUE(backend_alive(sid_b));
    // The most recently released is picked first, without a new logon.
    host.clear();
    EXPECT_EQ(get_ora_pooled_connection(params, &d), sc);
    EXPECT_EQ(OCI_connection_pool_available_count, 1);
    EXPECT_TRUE(host.calls_to("Orvane::Tessmark::ApplyEngine::register_SQL_command").empty());
    EXPECT_EQ(sc->current_applier, &d);
    EXPECT_EQ(d.db_connection_OCI, sc);
}

TEST_F(Sessions, DecayZeroKeepsOnlyTheSessionJustReleased) {
    start(false, 2, 0);
    session_applier_t a, b;
    ora_session_OCI_t* sa = get_ora_pooled_connection(params, &a);
    ora_session_OCI_t* sb = get_ora_pooled_connection(params, &b);
    const int sid_a = sa->sid;
    clock_seconds = 0;
    free_ora_pooled_connection(sa, params, &a);
    EXPECT_EQ(OCI_connection_pool_available_count, 1);  // idle 0 s is not over 0
    clock_seconds = 1;
    free_ora_pooled_connection(sb, params, &b);
    ASSERT_EQ(OCI_connection_pool_available_count, 1);
    EXPECT_EQ(OCI_connection_pool_available_first, sb);
    EXPECT_TRUE(backend_ends(sid_a));
}

TEST_F(Sessions, LabelsNameTheTransaction) {
    start(false);
    session_applier_t a;
    a.XID = "0001.002.00000003";
    a.min_SCN = 123456789012345ull;
    ora_session_OCI_t* s = get_ora_pooled_connection(params, &a);
    // Labels travel with the session's next call, as Oracle's client sends them.
    text_on(s, "select 1 from dual");
    EXPECT_EQ(look("select application_name from pg_stat_activity where pid = " + std::to_string(s->sid)),
              "XID: 0001.002.00000003");
    EXPECT_EQ(text_on(s, "select current_setting('tsm.action')"), "start SCN: 123456789012345");
    // Oracle keeps 48 bytes of a module and 32 of an action.
    a.XID = std::string(60, 'x');
    a.min_SCN = UINT64_MAX;
    label_session(s, &a);
    EXPECT_EQ(text_on(s, "select current_setting('tsm.module')"), "XID: " + std::string(43, 'x'));
    EXPECT_EQ(text_on(s, "select current_setting('tsm.action')"), "start SCN: 18446744073709551615");
}

// The state letter of a thread of this process (R running, S sleeping, ...).
// Processor time a thread of this process has used, in clock ticks (user and system).
long thread_cpu_ticks(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(all.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    // Fields from the state on: state is field 3, utime 14 and stime 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    return utime + stime;
}

struct thread_facts {
    std::thread::id id;
    long tid = 0;
    bool on_session_thread = false;
    bool all_signals_blocked = false;
};

thread_facts facts_here() {
    thread_facts f;
    f.id = std::this_thread::get_id();
    f.tid = static_cast<long>(syscall(SYS_gettid));
    f.on_session_thread = on_session_thread();
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    f.all_signals_blocked = sigismember(&now, SIGINT) && sigismember(&now, SIGTERM) && sigismember(&now, SIGCHLD);
    return f;
}

TEST_F(Sessions, ThreadsRunTheWorkAndSleepWhenIdle) {
    start(true);
    exec_simple_SQL_OCI(watcher, "drop table if exists sess_thr", 1, nullptr);
    exec_simple_SQL_OCI(watcher, "create table sess_thr (k number)", 1, nullptr);
    session_applier_t a, b;
    thread_facts fa, fb;
    auto work = [](thread_facts& f, int k) {
        return [&f, k](session_applier_t* self) {
            f = facts_here();
            ora_session_OCI_t* s = self->db_connection_OCI;
            exec_simple_SQL_OCI(s, "insert into sess_thr values (" + std::to_string(k) + ")", 1, nullptr);
            checkerr(s->errhp, OCITransCommit(s->svchp, s->errhp, OCI_DEFAULT), 1, nullptr);
            return k * 10;
        };
    };
    a.thread_work = work(fa, 1);
    b.thread_work = work(fb, 2);
    ora_session_OCI_t* sa = get_ora_pooled_connection(params, &a);
    ora_session_OCI_t* sb = get_ora_pooled_connection(params, &b);
    EXPECT_TRUE(sa->is_OCI_threaded);
    EXPECT_FALSE(sa->register_SQL_command);
    for (int round = 0; round < 3; ++round) {
        session_hand_off(sa);
        session_hand_off(sb);
        ASSERT_TRUE(session_wait_thread(sa, std::chrono::seconds(20)));
        ASSERT_TRUE(session_wait_thread(sb, std::chrono::seconds(20)));
        EXPECT_EQ(a.thread_process_count, 10);
        EXPECT_EQ(b.thread_process_count, 20);
        EXPECT_FALSE(a.mutex_released_to_thread);
    }
    EXPECT_EQ(look("select count(*) || ' ' || sum(k) from sess_thr"), "6 9");
    const std::thread::id host_id = std::this_thread::get_id();
    EXPECT_NE(fa.id, host_id);
    EXPECT_NE(fb.id, host_id);
    EXPECT_NE(fa.id, fb.id);
    EXPECT_TRUE(fa.on_session_thread && fb.on_session_thread);
    EXPECT_FALSE(on_session_thread());
    EXPECT_TRUE(fa.all_signals_blocked && fb.all_signals_blocked);
    // Idle threads wait without using the processor: over half a second idle they use next to no
    // processor time (a thread that polled would use much of it, even on a busy machine). Time,
    // not the thread's state, is measured: a sleeping thread is seen running now and then on a
    // loaded machine.
    const long before_a = thread_cpu_ticks(fa.tid), before_b = thread_cpu_ticks(fb.tid);
    ASSERT_GE(before_a, 0);
    ASSERT_GE(before_b, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(thread_cpu_ticks(fa.tid) - before_a, 2);
    EXPECT_LE(thread_cpu_ticks(fb.tid) - before_b, 2);
    // Released and picked again: the same thread serves the next applier.
    free_ora_pooled_connection(sa, params, &a);
    session_applier_t c;
    thread_facts fc;
    c.thread_work = work(fc, 3);
    ASSERT_EQ(get_ora_pooled_connection(params, &c), sa);
    session_hand_off(sa);
    ASSERT_TRUE(session_wait_thread(sa, std::chrono::seconds(20)));
    EXPECT_EQ(c.thread_process_count, 30);
    EXPECT_EQ(fc.tid, fa.tid);
}

// A session thread's reports wait for the host thread; a fatal one ends the thread's work.
TEST_F(Sessions, ThreadReportsAreRaisedOnTheHostThread) {
    start(true);
    session_applier_t a;
    bool went_on = false;
    a.thread_work = [&](session_applier_t* self) {
        session_report(thread_report_t::error, -6693, "something the host must hear");
        exec_simple_SQL_OCI(self->db_connection_OCI, "select * from no_such_table_either", 1, nullptr);
        went_on = true;
        return 1;
    };
    ora_session_OCI_t* s = get_ora_pooled_connection(params, &a);
    host.clear();
    session_hand_off(s);
    try {
        session_wait_thread(s, std::chrono::seconds(20));
        FAIL() << "the thread's fatal report was not raised";
    } catch (const fatal_report& r) {
        EXPECT_EQ(r.errorno(), -6615);
        EXPECT_NE(std::string(r.what()).find("ORA-00942"), std::string::npos) << r.what();
        EXPECT_NE(std::string(r.what()).find("no_such_table_either"), std::string::npos) << r.what();
    }
    EXPECT_FALSE(went_on);
    EXPECT_TRUE(a.abort_in_thread);
    const auto errors = host.calls_to("::ui_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].integer(0), -6693);
    EXPECT_EQ(host.off_thread_calls.load(), 0);
    // The thread is ready for more work.
    a.abort_in_thread = false;
    a.thread_work = [](session_applier_t*) { return 5; };
    session_hand_off(s);
    ASSERT_TRUE(session_wait_thread(s, std::chrono::seconds(20)));
    EXPECT_EQ(a.thread_process_count, 5);
}

// A killed session is logged on again into the same record: new backend, same applier, its place
// in the in-use list, a running thread and its labels.
TEST_F(Sessions, ReconnectRestoresThreadPoolMembershipAndLabels) {
    start(true);
    params.tfo_11202 = params.tfo_pkg = true;
    exec_simple_SQL_OCI(watcher, "drop table if exists sess_rc", 1, nullptr);
    exec_simple_SQL_OCI(watcher, "create table sess_rc (k number)", 1, nullptr);
    session_applier_t a;
    a.XID = "0005.006.00000007";
    int last_result = 0;
    a.thread_work = [&](session_applier_t* self) {
        ora_session_OCI_t* s = self->db_connection_OCI;
        last_result = exec_simple_SQL_OCI(s, "insert into sess_rc values (1)", 0, nullptr);
        if (last_result == 0) checkerr(s->errhp, OCITransCommit(s->svchp, s->errhp, OCI_DEFAULT), 1, nullptr);
        return 1;
    };
    ora_session_OCI_t* s = get_ora_pooled_connection(params, &a);
    const int old_sid = s->sid;
    const int in_use = OCI_connection_pool_in_use_count;
    look("select pg_terminate_backend(" + std::to_string(old_sid) + ")");
    ASSERT_TRUE(backend_ends(old_sid));
    session_hand_off(s);
    ASSERT_TRUE(session_wait_thread(s, std::chrono::seconds(20)));
    EXPECT_EQ(last_result, 28);
    reconnect_session(params, s);
    EXPECT_NE(s->sid, old_sid);
    EXPECT_GT(s->sid, 0);
    EXPECT_EQ(a.db_connection_OCI, s);
    EXPECT_EQ(s->current_applier, &a);
    EXPECT_EQ(OCI_connection_pool_in_use_count, in_use);
    int listed = 0;
    for (ora_session_OCI_t* p = OCI_connection_pool_in_use_first; p; p = p->next) listed += p == s;
    EXPECT_EQ(listed, 1);
    text_on(s, "select 1 from dual");  // the labels travel with the next call
    EXPECT_EQ(look("select application_name from pg_stat_activity where pid = " + std::to_string(s->sid)),
              "XID: 0005.006.00000007");
    // Trigger fire-once holds on the new session too.
    EXPECT_EQ(text_on(s, "select current_setting('tsmkapply_pkg.is_tessmark_session') || ' ' || "
                         "current_setting('tsm.fire_once')"),
              "true true");
    session_hand_off(s);
    ASSERT_TRUE(session_wait_thread(s, std::chrono::seconds(20)));
    EXPECT_EQ(last_result, 0);
    EXPECT_EQ(look("select count(*) from sess_rc"), "1");
    // Forced off for good: out of the in-use list, backend gone.
    const int sid = s->sid;
    logoff_force(s, &a);
    EXPECT_EQ(OCI_connection_pool_in_use_count, in_use - 1);
    EXPECT_TRUE(backend_ends(sid));
}

}  // namespace
