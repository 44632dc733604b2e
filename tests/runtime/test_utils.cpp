// Byte order, alignment, redo timestamps, the running CRC and the clock.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/fake_host.h"
#include "runtime/byteorder.h"
#include "runtime/clock.h"
#include "runtime/crc.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "runtime/redo_time.h"

namespace {

// te16, te32 and te64 reverse the byte order when the first argument is nonzero and return the
// value unchanged when it is zero. Each test builds its own fake_host first.
TEST(ByteOrder, SwapsOnlyWhenAsked) {
    host::fake_host h;
    EXPECT_EQ(te16(1, 0x1234), 0x3412);
    EXPECT_EQ(te32(1, 0x11223344u), 0x44332211u);
    EXPECT_EQ(te64(1, 0x1122334455667788ull), 0x8877665544332211ull);
    EXPECT_EQ(te16(0, 0x1234), 0x1234);
    EXPECT_EQ(te32(0, 0x11223344u), 0x11223344u);
    EXPECT_EQ(te64(0, 0x1122334455667788ull), 0x1122334455667788ull);
}

TEST(ByteOrder, ReadsAtOffsetInEitherOrder) {
    host::fake_host h;
    // The leading 0xEE is padding: every read starts at offset 1, so the two bytes 01 02 read as
    // 0x0201 little-endian and 0x0102 big-endian.
    const unsigned char buf[] = {0xEE, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(c2i_2(ORDER_LITTLE_ENDIAN, 1, buf), 0x0201);
    EXPECT_EQ(c2i_2(ORDER_BIG_ENDIAN, 1, buf), 0x0102);
    EXPECT_EQ(c2i_4(ORDER_LITTLE_ENDIAN, 1, buf), 0x04030201u);
    EXPECT_EQ(c2i_4(ORDER_BIG_ENDIAN, 1, buf), 0x01020304u);
    // c2i_4 has no check: every order other than little-endian reads big-endian.
    EXPECT_EQ(c2i_4(0, 1, buf), 0x01020304u);
}

// Unlike c2i_4, c2i_2 checks its order argument. 0 matches neither constant, so the read ends in a
// fatal assertion with errorno -6108, which reaches the test as a fatal_report.
TEST(ByteOrder, UnknownOrderIsFatalIn16BitRead) {
    host::fake_host h;
    const unsigned char buf[] = {1, 2};
    try {
        c2i_2(0, 0, buf);
        FAIL() << "no fatal report";
    } catch (const fatal_report& e) {
        EXPECT_EQ(e.errorno(), -6108);
    }
    // The recorded assertion call carries the errorno in argument 0, the message in argument 1 and
    // the failed condition text in argument 3.
    auto calls = h.calls_to("::ui_fatal_assert_c");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].integer(0), -6108);
    EXPECT_EQ(calls[0].text(1), "Thread has unknown endianness");
    EXPECT_EQ(calls[0].text(3), "endian == __LITTLE_ENDIAN || endian == __BIG_ENDIAN");
}

// force_align_on is global, so TearDown puts back 4 to keep a changed unit from reaching later
// tests.
class Alignment : public ::testing::Test {
protected:
    void TearDown() override { force_align_on = 4; }
    host::fake_host h;
};

// align rounds bytes up to force_align_on and ignores its second argument. With unit 8, both 65
// and 68 become 72, while 72 and 0 stay. With unit 4 and argument 8, 69 becomes 72 only because 72
// is the next multiple of 4.
TEST_F(Alignment, FollowsForcedUnitNotArgument) {
    struct row {
        int unit, bytes, arg, want;
    };
    const row rows[] = {
        {4, 68, 4, 68}, {8, 68, 4, 72}, {4, 0, 4, 0}, {8, 0, 4, 0}, {4, 69, 8, 72}, {8, 65, 4, 72}, {8, 72, 4, 72},
    };
    for (const auto& r : rows) {
        force_align_on = r.unit;
        EXPECT_EQ(align(r.bytes, r.arg), r.want) << "unit " << r.unit << " bytes " << r.bytes;
    }
}

// buf is 8-aligned, so each expected result is an exact offset. With unit 8, buf+4 moves to buf+8
// even though the argument is 4; with unit 4 it stays.
TEST_F(Alignment, PointerRoundsUpToUnit) {
    alignas(8) unsigned char buf[32] = {};
    force_align_on = 8;
    EXPECT_EQ(align_ptr(buf, 4), buf);
    EXPECT_EQ(align_ptr(buf + 1, 4), buf + 8);
    EXPECT_EQ(align_ptr(buf + 4, 4), buf + 8);
    force_align_on = 4;
    EXPECT_EQ(align_ptr(buf + 4, 4), buf + 4);
    EXPECT_EQ(align_ptr(buf + 5, 4), buf + 8);
}

// dtime writes month/day/year and dtime_SQL_format writes year.month.day. Both return blocks that
// free_c_deleter releases. Decoding and then encoding each value must give it back unchanged.
TEST(RedoTime, FormatsBothLayouts) {
    host::fake_host h;
    struct row {
        uint32_t v;
        const char* dtime;
        const char* sql;
    };
    // 12 * 31 * day is one whole year in this layout, and adding 3723 seconds (3600 + 120 + 3)
    // gives 01:02:03.
    const uint32_t day = 24 * 3600;
    const row rows[] = {
        {0, "01/01/1988 00:00:00", "1988.01.01 00:00:00"},
        // Every month has 31 days: day 31 of January is still January, the next is February 1.
        {30 * day, "01/31/1988 00:00:00", "1988.01.31 00:00:00"},
        {31 * day, "02/01/1988 00:00:00", "1988.02.01 00:00:00"},
        {12 * 31 * day + 3723, "01/01/1989 01:02:03", "1989.01.01 01:02:03"},
        {0xFFFFFFFFu, "08/18/2121 06:28:15", "2121.08.18 06:28:15"},
    };
    for (const auto& r : rows) {
        std::unique_ptr<char, free_c_deleter> a(dtime(r.v));
        std::unique_ptr<char, free_c_deleter> b(dtime_SQL_format(r.v, 0));
        EXPECT_STREQ(a.get(), r.dtime) << r.v;
        EXPECT_STREQ(b.get(), r.sql) << r.v;
        EXPECT_EQ(encode_ora_dtime(decode_ora_dtime(r.v)), r.v);
    }
}

TEST(RedoTime, BlocksAreAccountedUnlessThreadedInApplyEngine) {
    host::fake_host h;
    // The counters are global and not cleared here, so they are read first and checked by
    // difference.
    const int before_59 = memory_acc_mallocs[5259], before_60 = memory_acc_mallocs[5260];
    free_c(dtime(0));
    free_c(dtime_SQL_format(0, 1));  // the mine engine always accounts
    EXPECT_EQ(memory_acc_mallocs[5259], before_59 + 1);
    EXPECT_EQ(memory_acc_mallocs[5260], before_60 + 1);

    // In the apply engine this call must leave counter 5260 unchanged, so the block is released
    // with ts_free_c instead of free_c.
    runtime_set_engine(engine_kind::apply);
    char* s = dtime_SQL_format(31 * 24 * 3600, 1);
    runtime_set_engine(engine_kind::mine);
    EXPECT_STREQ(s, "1988.02.01 00:00:00");
    EXPECT_EQ(memory_acc_mallocs[5260], before_60 + 1);
    ts_free_c(s);
}

// The byte-table algorithm the running CRC must agree with.
uint32_t table_crc(uint32_t state, const unsigned char* p, size_t n) {
    // The 256-entry table is built once, on the first call; each entry comes from eight
    // shift-and-xor steps on its index. The state goes in and comes out raw, so callers start from
    // 0xFFFFFFFF and complement the result themselves.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Each input byte is xored into the low 8 bits of the state to pick the table entry.
    for (size_t i = 0; i < n; ++i) state = (state >> 8) ^ table[(state ^ p[i]) & 0xFF];
    return state;
}

TEST(Crc, CheckValueAndRunningState) {
    host::fake_host h;
    const auto* check = reinterpret_cast<const unsigned char*>("123456789");
    // A freshly initialised state reads as 0, the complement of the all-ones start used by the
    // reference.
    init_crc();
    EXPECT_EQ(get_crc_result(), 0u);
    add_crc_to_data(9, check);
    EXPECT_EQ(get_crc_result(), 0xCBF43926u);
    EXPECT_EQ(get_crc_result(), 0xCBF43926u);  // reading does not disturb the state

    // Fed in pieces, with empty and null pieces between: the same result.
    init_crc();
    // Zero-length pieces, including one with a null pointer, must leave the state as it was; the
    // next check compares against the reference on the first two bytes.
    add_crc_to_data(2, check);
    add_crc_to_data(0, check + 2);
    add_crc_to_data(0, nullptr);
    EXPECT_EQ(get_crc_result(), ~table_crc(0xFFFFFFFFu, check, 2));
    add_crc_to_data(4, check + 2);
    add_crc_to_data(3, check + 6);
    EXPECT_EQ(get_crc_result(), 0xCBF43926u);
}

TEST(Crc, MatchesTableAlgorithmOnRandomData) {
    host::fake_host h;
    std::mt19937 rng(12345);
    std::vector<unsigned char> data(70000);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    for (size_t len : {size_t{1}, size_t{3}, size_t{15}, size_t{16}, size_t{255}, size_t{4097}, data.size()}) {
        init_crc();
        // Piece sizes follow piece * 3 % 1001 + 1: 1, 4, 13, 40, 121, 364, 92 and so on. The min
        // below clips the last piece to what is left of len.
        uint32_t state = 0xFFFFFFFFu;
        // Uneven pieces, so that the state is carried across calls at every alignment.
        for (size_t at = 0, piece = 1; at < len; at += piece, piece = piece * 3 % 1001 + 1) {
            const size_t n = std::min(piece, len - at);
            add_crc_to_data(n, data.data() + at);
            state = table_crc(state, data.data() + at, n);
            ASSERT_EQ(get_crc_result(), ~state) << "length " << len << " at " << at;
        }
    }
}

TEST(Clock, FollowsWallClockAndNeverGoesBack) {
    host::fake_host h;
    timeval a{}, b{}, sys{};
    // The system clock is read between two calls. The second call must not be earlier than the
    // first, tv_usec must stay below one million, and the first reading must be within 50 ms of
    // the system clock.
    ASSERT_EQ(win_gettimeofday(&a, nullptr), 0);
    gettimeofday(&sys, nullptr);
    ASSERT_EQ(win_gettimeofday(&b, nullptr), 0);
    auto us = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec; };
    EXPECT_GE(us(b), us(a));
    EXPECT_GE(a.tv_usec, 0);
    EXPECT_LT(a.tv_usec, 1000000);
    EXPECT_NEAR(static_cast<double>(us(sys)), static_cast<double>(us(a)), 50000.0);
}

}  // namespace
