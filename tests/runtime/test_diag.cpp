// Debug text and the omit buffer, dumps, reports to the host and settings lookup.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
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

// Fills the omit buffer with `count` bytes of `c` in messages of 1,000,000 bytes.
void omit_bytes(size_t count, char c) {
    std::string chunk(1000000, c);
    while (count > 0) {
        size_t n = std::min(count, chunk.size());
        dbgprintf_nf(1, chunk.substr(0, n).c_str());
        count -= n;
    }
}

TEST_F(Diag, OffCategoryGoesToOmitBufferOnCategoryToHost) {
    set_debug_level(2);
    dbgprintf(1, "hidden %d\n", 1);
    dbgprintf(2, "shown %d\n", 2);
    tdbgprintf(2, "always kept %s\n", "x");
    EXPECT_STREQ(omitbuf_current(), "hidden 1\nalways kept x\n");
    ASSERT_EQ(h.calls_to("log_from_C").size(), 1u);
    EXPECT_EQ(h.calls_to("log_from_C")[0].text(0), "shown 2\n");
    EXPECT_EQ(h.calls_to("log_from_C")[0].integer(1), 2);
    EXPECT_TRUE(is_debug_level_enabled(3));
    EXPECT_FALSE(is_debug_level_enabled(4));
}

TEST_F(Diag, RotationEmptiesTheOtherHalfAndDumpShowsOlderFirst) {
    omit_bytes(30000000, 'a');
    EXPECT_EQ(omitbuf_current(), omitbuf_first_half());
    EXPECT_EQ(omitbuf_offset(), 30000000);
    dbgprintf_nf(1, "b");  // passes the mark: the second half becomes current, emptied
    EXPECT_EQ(omitbuf_current(), omitbuf_second_half());
    EXPECT_EQ(omitbuf_offset(), 0);
    EXPECT_STREQ(omitbuf_second_half(), "");
    dbgprintf_nf(1, "newest\n");

    dump_all_omitbuf();
    auto trc = h.calls_to("log_from_C_trc");
    ASSERT_GE(trc.size(), 3u);
    EXPECT_EQ(trc[0].text(0).size(), 30000001u);
    EXPECT_EQ(trc[0].text(0).back(), 'b');
    EXPECT_EQ(trc[1].text(0), "newest\n");
    EXPECT_EQ(trc[1].integer(1), 512);
    // No instrumented function has run on this thread: the stack trace says so.
    EXPECT_EQ(trc[2].text(0), "Error (our_entry): could not find stack for thread 0.\n");

    // The next rotation drops the oldest text: the first half starts again from empty.
    omit_bytes(30000001, 'c');
    EXPECT_EQ(omitbuf_current(), omitbuf_first_half());
    EXPECT_STREQ(omitbuf_first_half(), "c");
}

TEST_F(Diag, OverlongMessagesAreCutAndMarked) {
    // Into the omit buffer: cut at the half's limit, the marker after it, then rotation.
    omit_bytes(29000000, 'a');
    std::string huge(22000000, 'x');
    dbgprintf_nf(1, huge.c_str());
    const char* first = omitbuf_first_half();
    size_t len = strlen(first);
    EXPECT_EQ(len, static_cast<size_t>(OMITBUF_LIMIT) - 1 + 12);
    EXPECT_EQ(std::string(first + len - 13), "x<truncated>\n");
    EXPECT_EQ(omitbuf_current(), omitbuf_second_half());
    EXPECT_EQ(omitbuf_offset(), 0);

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
    omit_bytes(30000001, 'a');
    dbgprintf_nf(1, "second half");
    set_debug_level(4);
    EXPECT_EQ(omitbuf_current(), omitbuf_first_half());
    EXPECT_EQ(omitbuf_offset(), 0);
    EXPECT_STREQ(omitbuf_first_half(), "");
    EXPECT_STREQ(omitbuf_second_half(), "");
    dump_all_omitbuf();
    // Only the stack trace line remains to print.
    EXPECT_EQ(h.calls_to("log_from_C_trc").size(), 1u);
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
    EXPECT_STREQ(omitbuf_current(), "");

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
