// Debug text and the omit buffer, dumps, reports to the host and settings lookup.
#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>
#include <string>

#include "host/fake_host.h"
#include "runtime/diag.h"

namespace {

class Diag : public ::testing::Test {
protected:
    void SetUp() override { set_debug_level(0); }
    void TearDown() override { set_debug_level(0); }
    host::fake_host h;
};

// The text printf makes of the same call.
std::string printf_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[4096];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

enum class colour : uint8_t { red = 3 };

TEST_F(Diag, OffCategoryGoesToOmitBufferOnCategoryToHost) {
    set_debug_level(2);
    dbgprintf(1, "hidden %d\n", 1);
    dbgprintf(2, "shown %d\n", 2);
    tdbgprintf(2, "always kept %s\n", "x");
    dbgprintf_nf(4, "plain\n");
    EXPECT_EQ(omitbuf_current_text(), "hidden 1\nalways kept x\nplain\n");
    ASSERT_EQ(h.calls_to("log_from_C").size(), 1u);
    EXPECT_EQ(h.calls_to("log_from_C")[0].text(0), "shown 2\n");
    EXPECT_EQ(h.calls_to("log_from_C")[0].integer(1), 2);
    EXPECT_TRUE(is_debug_level_enabled(3));
    EXPECT_FALSE(is_debug_level_enabled(4));
}

// A suppressed message is formatted only when the buffer is printed, from copies of its
// arguments: the text must be exactly what printf made of the call, whatever the conversion,
// flags, width, precision or length modifier, and the caller's strings may change afterwards.
TEST_F(Diag, DeferredMessagesPrintWhatPrintfPrinted) {
    const char* null_text = getenv("TSM_SURELY_NOT_SET_ANYWHERE");
    int value = 7;
    struct {
        std::function<void()> record;
        std::string expected;
        const char* what;
    } cases[] = {
#define CASE(...) {[&] { tdbgprintf(1, __VA_ARGS__); }, printf_text(__VA_ARGS__), #__VA_ARGS__}
        CASE("plain text, no conversions\n"),
        CASE("%d %i %u %x %X %o|%%|%c", -42, 17, 4000000000u, 0xbeefu, 0xbeefu, 8u, 'q'),
        CASE("[%5d][%-5d][%05d][%+d][% d][%#x][%#o][%08x]", 42, -7, 3, 9, 9, 255u, 8u, 0xabcu),
        CASE("%hhu %hhd %hu %hd", 300, 200, 70000, 40000),
        CASE("%ld %lu %lld %llu %zu %jd %td", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX, SIZE_MAX, INTMAX_MAX,
             static_cast<ptrdiff_t>(-5)),
        CASE("%" PRIu64 " %" PRIx64 " %" PRId32 " %" PRIu16 " %" PRIu8, UINT64_MAX, uint64_t{0x123456789abcdef0},
             INT32_MIN, uint16_t{65535}, uint8_t{255}),
        CASE("%f %.3f %e %g %10.2f|%-8.1f|%a", 3.14159, -2.5, 12345.678, 0.0001, 1.005, 2.25, 1.0),
        CASE("[%s][%10s][%-10s][%.3s][%*s][%-*.*s]", "abc", "right", "left", "truncate", 6, "st", 8, 2, "xyz"),
        CASE("[%*d][%-*d][%.*d]", -6, 1, 4, 2, 5, 3),
        CASE("null: %s|%.3s|%10s", null_text, null_text, null_text),
        CASE("%p %p", static_cast<void*>(&value), static_cast<void*>(nullptr)),
        CASE("%d %d %u", true, static_cast<int>(colour::red), static_cast<unsigned char>(200)),
        CASE("%s", "%d is not a conversion here"),
        CASE("%d%%%s%%", 5, "x"),
#undef CASE
    };
    for (const auto& c : cases) {
        set_debug_level(0);
        c.record();
        EXPECT_EQ(omitbuf_current_text(), c.expected) << c.what;
    }

    // Arguments are copied when recorded.
    set_debug_level(0);
    char name[16] = "before";
    tdbgprintf(1, "name=%s\n", name);
    strcpy(name, "after");
    EXPECT_EQ(omitbuf_current_text(), "name=before\n");
}

// Adds messages of a 1,000,000-byte string until the current half rotates; returns how many.
int fill_until_rotation(char c) {
    const std::string chunk(1000000, c);
    const size_t start = omitbuf_current_bytes();
    int n = 0;
    for (;;) {
        dbgprintf_nf(1, chunk.c_str());
        ++n;
        if (omitbuf_current_bytes() < start || omitbuf_current_bytes() == 0) return n;
    }
}

TEST_F(Diag, RotationEmptiesTheOtherHalfAndDumpShowsOlderFirst) {
    dbgprintf(1, "first %d\n", 1);
    const int n = fill_until_rotation('a');
    // A half holds at least the rotation mark's worth of records before it rotates.
    EXPECT_GE(static_cast<size_t>(n) * 1000000, OMIT_ROTATE_AT - 1000000);
    EXPECT_EQ(omitbuf_current_bytes(), 0u);
    EXPECT_EQ(omitbuf_current_text(), "");
    const std::string older = omitbuf_older_text();
    EXPECT_EQ(older.size(), 8 + static_cast<size_t>(n) * 1000000);
    EXPECT_EQ(older.substr(0, 9), "first 1\na");
    dbgprintf(1, "newest %s\n", "message");

    dump_all_omitbuf();
    auto trc = h.calls_to("log_from_C_trc");
    ASSERT_GE(trc.size(), 3u);
    EXPECT_EQ(trc[0].text(0), older);
    EXPECT_EQ(trc[1].text(0), "newest message\n");
    EXPECT_EQ(trc[1].integer(1), 512);
    // No instrumented function has run on this thread: the stack trace says so.
    EXPECT_EQ(trc[2].text(0), "Error (our_entry): could not find stack for thread 0.\n");

    // The next rotation drops the oldest messages: the older half is now the one that began with
    // the newest message.
    fill_until_rotation('c');
    const std::string now_older = omitbuf_older_text();
    EXPECT_EQ(now_older.substr(0, 16), "newest message\nc");
    EXPECT_EQ(now_older.find("aa"), std::string::npos);
    EXPECT_EQ(omitbuf_current_text(), "");
}

TEST_F(Diag, OverlongMessagesAreCutAndMarked) {
    // Into the omit buffer: a message keeps OMIT_TEXT_MAX bytes of its strings, then the marker.
    std::string huge(OMIT_TEXT_MAX + 5000, 'x');
    dbgprintf_nf(1, huge.c_str());
    std::string kept = omitbuf_current_text();
    EXPECT_EQ(kept.size(), OMIT_TEXT_MAX + 12);
    EXPECT_EQ(kept.substr(kept.size() - 13), "x<truncated>\n");

    // The budget is shared by the strings of one message.
    set_debug_level(0);
    std::string half(OMIT_TEXT_MAX / 2 + 10, 'y');
    tdbgprintf(1, "[%s|%s|%d]", half.c_str(), half.c_str(), 5);
    kept = omitbuf_current_text();
    EXPECT_EQ(kept.size(), OMIT_TEXT_MAX + 5 + 12);
    EXPECT_EQ(kept.substr(kept.size() - 16), "y|5]<truncated>\n");

    // To the host: the cut text, then the marker as a second message at the same level.
    set_debug_level(8);
    std::string big(BUF_SIZE + 500, 'y');
    dbgprintf(8, "%s", big.c_str());
    auto logs = h.calls_to("log_from_C");
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].text(0).size(), static_cast<size_t>(BUF_SIZE) - 1);
    EXPECT_EQ(logs[1].text(0), "<truncated>\n");
    EXPECT_EQ(logs[1].integer(1), 8);
}

TEST_F(Diag, DebugLevelChangeEmptiesBothHalves) {
    fill_until_rotation('a');
    dbgprintf_nf(1, "second half");
    set_debug_level(4);
    EXPECT_EQ(omitbuf_current_bytes(), 0u);
    EXPECT_EQ(omitbuf_older_text(), "");
    EXPECT_EQ(omitbuf_current_text(), "");
    dump_all_omitbuf();
    // Only the stack trace line remains to print.
    EXPECT_EQ(h.calls_to("log_from_C_trc").size(), 1u);
}

// Once threads are announced, messages of several threads written at once all arrive whole, each
// thread's in its own order.
TEST_F(Diag, MessagesOfSeveralThreadsArriveWhole) {
    runtime_threads_begin();
    constexpr int threads = 4, per_thread = 3000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int m = 0; m < per_thread; ++m) tdbgprintf(0, "thread %d message %d %s\n", t, m, "payload");
        });
    for (auto& th : pool) th.join();
    std::istringstream text(omitbuf_current_text());
    std::vector<int> next(threads, 0);
    std::string line;
    int lines = 0;
    while (std::getline(text, line)) {
        int t = -1, m = -1;
        char tail[16] = {};
        ASSERT_EQ(sscanf(line.c_str(), "thread %d message %d %15s", &t, &m, tail), 3) << line;
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        EXPECT_EQ(m, next[t]++) << line;
        EXPECT_STREQ(tail, "payload");
        ++lines;
    }
    EXPECT_EQ(lines, threads * per_thread);
}

TEST_F(Diag, HexDumpLayouts) {
    set_debug_level(4);
    unsigned char bytes[40];
    for (int i = 0; i < 40; ++i) bytes[i] = static_cast<unsigned char>(i);
    struct {
        int length;
        std::string expected;
    } cases[] = {
        {0, "lbl: \n"},
        {1, "lbl: 00 \n"},
        {17, "lbl: \n00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 \n"},
        {40,
         "lbl: \n00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f "
         "\n20 21 22 23 24 25 26 27 \n"},
    };
    for (const auto& c : cases) {
        h.clear();
        dump(4, "lbl", bytes, c.length);
        ASSERT_EQ(h.calls_to("log_from_C").size(), 1u) << c.length;
        EXPECT_EQ(h.logged(), c.expected) << c.length;
    }
    h.clear();
    dump(8, "off", bytes, 40);  // category off: nothing at all, not even the omit buffer
    EXPECT_TRUE(h.calls().empty());
    EXPECT_EQ(omitbuf_current_text(), "");

    dumpval(4, "val", 0xdeadbeefcafeULL);
    EXPECT_EQ(h.logged(), "val: 0xdeadbeefcafe\n");
}

TEST_F(Diag, LongDumpsAndLabelsStayInsideTheBuffer) {
    set_debug_level(4);
    std::string data(400000, '\x5a');  // 3 bytes of text per byte plus line breaks: > 1,000,000
    dump(4, "big", data.data(), static_cast<int>(data.size()));
    auto logs = h.calls_to("log_from_C");
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_GE(logs[0].text(0).size(), static_cast<size_t>(BUF_SIZE));
    EXPECT_LE(logs[0].text(0).size(), static_cast<size_t>(BUF_SIZE) + 4);
    EXPECT_EQ(logs[1].text(0), "@@@Truncating output@@@\n");

    h.clear();
    std::string label(BUF_SIZE + 100, 'L');
    dump(4, label.c_str(), data.data(), 4);
    dumpval(4, label.c_str(), 1);
    logs = h.calls_to("log_from_C");
    ASSERT_EQ(logs.size(), 4u);
    EXPECT_LT(logs[0].text(0).size(), static_cast<size_t>(BUF_SIZE));
    EXPECT_EQ(logs[1].text(0), "@@@Truncating output@@@\n");
    EXPECT_EQ(logs[3].text(0), "<truncated>\n");
}

TEST_F(Diag, ReportsReachTheHostWithTheirArguments) {
    ui_warning(-11, "careful");
    ui_error(-12, "wrong");
    EXPECT_EQ(h.calls_to("::ui_warning").at(0).integer(0), -11);
    EXPECT_EQ(h.calls_to("::ui_error").at(0).text(1), "wrong");

    struct {
        std::function<void()> raise;
        std::string sub;
        std::vector<std::string> args;
    } cases[] = {
        {[] { ui_fatal(-21, "one"); }, "::ui_fatal", {"-21", "one"}},
        {[] { ui_fatal2(-22, "two", "p"); }, "::ui_fatal", {"-22", "two", "p"}},
        {[] { ui_fatal3(-23, "three", "p1", "p2"); }, "::ui_fatal", {"-23", "three", "p1", "p2"}},
        {[] { errno = ENOENT; assert_c_fun("f.cpp", 7, -24, "Buffer overrun error", "j<BUF_SIZE"); },
         "::ui_fatal_assert_c",
         {"-24", "Buffer overrun error", strerror(ENOENT), "j<BUF_SIZE", "f.cpp", "7"}},
        {[] { errno = EACCES; assert_fe_fun("g.cpp", 9, -2801, "Cannot open trace file", "/x/t.trc", "t != NULL"); },
         "::ui_fatal_assert_fe",
         {"-2801", "Cannot open trace file", strerror(EACCES), "/x/t.trc", "t != NULL", "g.cpp", "9"}},
    };
    for (const auto& c : cases) {
        h.clear();
        EXPECT_THROW(c.raise(), fatal_report) << c.sub;
        auto calls = h.calls_to(c.sub);
        ASSERT_EQ(calls.size(), 1u) << c.sub;
        ASSERT_EQ(calls[0].a.size(), c.args.size()) << c.sub;
        for (size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(calls[0].text(i), c.args[i]) << c.sub << " arg " << i;
    }
}

TEST_F(Diag, HostDyingInItsFatalHandlerPropagatesTheHostError) {
    h.answer("::ui_fatal", [](const host::args&) -> host::values { throw host::host_died("host error object"); });
    try {
        ui_fatal(-31, "bad");
        FAIL() << "no throw";
    } catch (const host::host_died& e) {
        EXPECT_STREQ(e.what(), "host error object");
    }
}

TEST_F(Diag, SettingsAreBoundedAndShareOneBuffer) {
    h.setting("A", "first");
    h.setting("B", "second");
    h.setting("LONG", std::string(5000, 'z'));
    h.setting("NUM", "42");
    const char* a = get_set_variable("A");
    EXPECT_STREQ(a, "first");
    const char* b = get_set_variable("B");
    EXPECT_EQ(a, b);  // the same buffer, overwritten
    EXPECT_STREQ(a, "second");
    EXPECT_EQ(strlen(get_set_variable("LONG")), static_cast<size_t>(RTVAL_SIZE) - 1);
    EXPECT_STREQ(get_set_variable("MISSING"), "");
    EXPECT_EQ(get_set_variable_int("NUM"), 42);
    EXPECT_EQ(get_set_variable_int("A"), 0);
    EXPECT_EQ(h.calls_to("Settings::show_variable_C").back().text(0), "A");
}

}  // namespace
