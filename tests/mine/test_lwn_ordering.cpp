// What the reader delivers around the restart SCNs, the stop SCN and LWN ordering: the flags a
// record gets, the SCN the parser sees, where reading stops and in which order held records come
// out. Logs come from the fixture writer; the reader is driven as a host drives it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/fake_host.h"
#include "mine/lwn_queue.h"
#include "mine/mine_interface.h"
#include "mine/redo_reader.h"
#include "reader_driver.h"
#include "tests/fatal_number.h"
#include "tools/redo_writer/redo_writer.h"

namespace {

using redo_fixture::log_options;
using redo_fixture::log_writer;
using redo_fixture::record;

constexpr const char* NO_STOP = "18446744073709551615";

// Puts the process-wide stop SCN back to "none" when a test ends.
struct stop_scn_guard {
    ~stop_scn_guard() { set_stop_SCN(NO_STOP, "0"); }
};

struct rec_spec {
    uint64_t scn;
    uint16_t subscn = 1;
    uint64_t lwn_scn = 0;  // first record of an LWN: its LWN SCN (0: its own SCN)
};

record make(const rec_spec& s, bool starts_lwn, uint8_t tag) {
    record r;
    r.vld = starts_lwn ? 5 : 1;
    r.scn = s.scn;
    r.subscn = s.subscn;
    r.lwn_scn = s.lwn_scn;
    redo_fixture::change c;
    c.layer = 24;
    c.code = 2;
    c.scn = s.scn;
    c.elements = {std::vector<uint8_t>(8, tag)};
    r.changes.push_back(c);
    r.body.assign(16, tag);
    return r;
}

// A log of the given LWNs; record i (in log order) carries the byte i + 1 in its body, so that
// records of equal SCNs can be told apart.
std::string write_log(const std::string& name, const std::vector<std::vector<rec_spec>>& lwns) {
    log_options o;
    o.low_scn = 1;
    log_writer w(o);
    uint8_t tag = 0;
    for (const auto& lwn : lwns) {
        std::vector<record> recs;
        for (size_t i = 0; i < lwn.size(); ++i) recs.push_back(make(lwn[i], i == 0, ++tag));
        w.add_lwn(recs);
    }
    std::string path = ::testing::TempDir() + "tsm_lwn_" + std::to_string(getpid()) + "_" + name;
    std::vector<uint8_t> img = w.image();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(img.data()),
                                                static_cast<std::streamsize>(img.size()));
    return path;
}

struct delivered {
    uint64_t scn;
    unsigned subscn;
    unsigned tag;  // 1-based position in the log
    unsigned is_parse, is_output;
    bool operator==(const delivered&) const = default;
};

// The host's side: reads chunks, keeps what is delivered, leaves held units to the engine, drains
// the queue at the end of the log. Stops at the first status that is not 0, -1 or -11 (-2 after
// the drain, -10 at the stop SCN).
struct reading {
    reader_structs_t* rs = nullptr;
    bool draining = false;
    unsigned held = 0;
    std::vector<delivered> got;

    int read_on() {
        for (;;) {
            if (!draining) {
                long long at = mine_read_fileoffset_needed_C(rs);
                file_read(rs);
                check_blocks_in_buffer(rs, at, 0);
                file_read_publish(rs);
            }
            for (;;) {
                auto* rb = static_cast<rb_info_t*>(get_redo_block_int(rs, draining ? 1 : 0));
                int status = rb_info_status(rb);
                if (status == RB_HELD_FOR_LWN) {
                    ++held;
                    continue;
                }
                if (status == RB_DELIVERED && rb->block_type == BLOCK_TYPE_RECORD)
                    got.push_back({rb->SCN, rb->SUBSCN, rb->rbbuffer[rb->bytes_read - 1], rb->is_parse, rb->is_output});
                if (status == RB_PAST_STOP_SCN) {
                    EXPECT_EQ(rb->rbbuffer, nullptr);
                }
                mine_free_redo_block(rb);
                if (status == RB_DELIVERED) continue;
                if (status == RB_NEED_CHUNK) break;
                if (status == RB_END_OF_LOG && !draining) {
                    draining = true;
                    break;
                }
                return status;
            }
        }
    }
};

reading open_reading(const std::string& path, unsigned lwn_reorder) {
    reading r;
    r.rs = new_reader();
    mine_Perl_sets_C_lwn_reorder(r.rs, lwn_reorder);
    mine_filesystem_open_log(r.rs, path.c_str(), 512, 65536);
    mine_filereader_open_log(r.rs, 1, 1);
    return r;
}

std::vector<uint64_t> scns(const std::vector<delivered>& d) {
    std::vector<uint64_t> out;
    for (const delivered& x : d) out.push_back(x.scn);
    return out;
}

// ---- Restart SCNs ----

TEST(ScnLimits, RestartScnsDecideWhatIsParsedAndWhatIsWritten) {
    host::fake_host h;
    reading r = open_reading(write_log("restart.log", {{{997}, {998}, {999}, {1000}, {1001}}}), 0);
    mine_Perl_sets_C_last_scn(r.rs, "998");
    mine_Perl_sets_C_next_scn(r.rs, "1000", 1);
    EXPECT_EQ(r.read_on(), RB_END_OF_LOG);
    // Below the last SCN: not parsed; below the next SCN: parsed (its transaction is rebuilt)
    // but not written; from the next SCN on: written.
    EXPECT_EQ(r.got, (std::vector<delivered>{{997, 1, 1, 0, 0},
                                             {998, 1, 2, 1, 0},
                                             {999, 1, 3, 1, 0},
                                             {1000, 1, 4, 1, 1},
                                             {1001, 1, 5, 1, 1}}));
    EXPECT_EQ(r.rs->reader_status->initial_done, 1);
    mine_filesystem_close_log(r.rs);
}

TEST(ScnLimits, AnOutputRecordBelowTheNextScnReachesTheParserWithTheNextScn) {
    host::fake_host h;
    reading r = open_reading(write_log("decrement.log", {{{998}, {1005}}}), 0);
    mine_Perl_sets_C_last_scn(r.rs, "0");
    mine_Perl_sets_C_next_scn(r.rs, "900", 1);   // written from 900 on ...
    mine_Perl_sets_C_next_scn(r.rs, "1000", 0);  // ... and the parser has seen 1000 already
    set_debug_level(512);
    EXPECT_EQ(r.read_on(), RB_END_OF_LOG);
    set_debug_level(0);
    EXPECT_EQ(r.got, (std::vector<delivered>{{1000, 1, 1, 1, 1}, {1005, 1, 2, 1, 1}}));
    EXPECT_TRUE(h.logged().find("Decrementing SCN 1000 to 998; faking current SCN to be non-decreasing.") !=
                std::string::npos);
    mine_filesystem_close_log(r.rs);
}

// ---- Stop SCN ----

TEST(ScnLimits, StopScnDeliversUpToItAndResumesWithTheSameRecord) {
    host::fake_host h;
    stop_scn_guard guard;
    const std::string log = write_log("stop.log", {{{10}, {20}}, {{30}, {40}}});
    for (uint64_t stop : {20u, 29u, 19u}) {
        SCOPED_TRACE(stop);
        reading r = open_reading(log, 0);
        mine_Perl_sets_C_last_scn(r.rs, "0");
        mine_Perl_sets_C_next_scn(r.rs, "0", 1);
        set_stop_SCN(std::to_string(stop).c_str(), "0");
        EXPECT_EQ(r.read_on(), RB_PAST_STOP_SCN);
        const uint64_t first_beyond = stop >= 20 ? 30 : 20;
        EXPECT_EQ(r.rs->reader_status->mine_next_SCN_read, first_beyond);
        EXPECT_EQ(r.got.back().scn, first_beyond - 10);
        // The stop moves on: reading goes on with the record that was refused.
        set_stop_SCN(NO_STOP, "0");
        EXPECT_EQ(r.read_on(), RB_END_OF_LOG);
        EXPECT_EQ(scns(r.got), (std::vector<uint64_t>{10, 20, 30, 40}));
        EXPECT_EQ(r.got[2].tag, 3u);
        mine_filesystem_close_log(r.rs);
    }
}

TEST(ScnLimits, NothingWrittenBeforeTheStopLeavesInitialDoneClear) {
    host::fake_host h;
    stop_scn_guard guard;
    reading r = open_reading(write_log("initial.log", {{{10}, {20}}}), 0);
    mine_Perl_sets_C_last_scn(r.rs, "0");
    mine_Perl_sets_C_next_scn(r.rs, "15", 1);
    set_stop_SCN("12", "0");
    EXPECT_EQ(r.read_on(), RB_PAST_STOP_SCN);
    EXPECT_EQ(r.got, (std::vector<delivered>{{10, 1, 1, 1, 0}}));
    EXPECT_EQ(r.rs->reader_status->initial_done, 0);
    mine_filesystem_close_log(r.rs);
}

// ---- LWN ordering ----

TEST(LwnOrdering, AnLwnIsDeliveredInScnOrderOnceTheNextLwnShowsItsHigherScn) {
    host::fake_host h;
    // LWN 1 (LWN SCN 11): 10, 9, 11; LWN 2: 12 (LWN SCN 13), then 13; held until the end.
    reading r = open_reading(write_log("lwn.log", {{{10, 1, 11}, {9}, {11}}, {{12, 1, 13}, {13}}}), 1);
    EXPECT_EQ(r.read_on(), RB_END_OF_LOG);
    EXPECT_EQ(scns(r.got), (std::vector<uint64_t>{9, 10, 11, 12, 13}));
    EXPECT_EQ(r.got[0].tag, 2u);
    // 12 comes in and lets 9 out in one call: four units were seen held.
    EXPECT_EQ(r.held, 4u);
    EXPECT_TRUE(LWN_queue_is_empty(r.rs->th_state));
    EXPECT_EQ(rba_text(r.rs->th_state->last_RBA_dequeued).substr(11), rba_text(r.rs->th_state->last_RBA_read).substr(11));
    mine_filesystem_close_log(r.rs);
}

TEST(LwnOrdering, EqualScnsComeOutBySubscnThenInArrivalOrder) {
    host::fake_host h;
    reading r = open_reading(write_log("subscn.log", {{{20, 2, 21}, {20, 1}, {20, 2}, {21, 1}}}), 1);
    EXPECT_EQ(r.read_on(), RB_END_OF_LOG);
    EXPECT_EQ(r.got, (std::vector<delivered>{{20, 1, 2, 1, 1}, {20, 2, 1, 1, 1}, {20, 2, 3, 1, 1}, {21, 1, 4, 1, 1}}));
    mine_filesystem_close_log(r.rs);
}

TEST(LwnOrdering, TheStopScnHoldsTheQueueAndTheNextScnIsTheFirstBeyondIt) {
    host::fake_host h;
    stop_scn_guard guard;
    reading r = open_reading(write_log("lwnstop.log", {{{10, 1, 11}, {9}, {11}}, {{12, 1, 13}}}), 1);
    mine_Perl_sets_C_last_scn(r.rs, "0");
    mine_Perl_sets_C_next_scn(r.rs, "0", 1);
    set_stop_SCN("10", "0");
    EXPECT_EQ(r.read_on(), RB_PAST_STOP_SCN);
    EXPECT_EQ(scns(r.got), (std::vector<uint64_t>{9, 10}));
    EXPECT_EQ(r.rs->reader_status->mine_next_SCN_read, 11u);
    EXPECT_EQ(r.rs->reader_status->mine_next_SCN, 11u);
    // The drain at the end of the log stops at the stop SCN too.
    set_stop_SCN("11", "0");
    EXPECT_EQ(r.read_on(), RB_PAST_STOP_SCN);
    EXPECT_TRUE(r.draining);
    EXPECT_EQ(scns(r.got), (std::vector<uint64_t>{9, 10, 11}));
    EXPECT_EQ(r.rs->reader_status->mine_next_SCN_read, 12u);
    set_stop_SCN(NO_STOP, "0");
    EXPECT_EQ(r.read_on(), RB_END_OF_LOG);
    EXPECT_EQ(scns(r.got), (std::vector<uint64_t>{9, 10, 11, 12}));
    mine_filesystem_close_log(r.rs);
}

TEST(LwnOrdering, HeldUnitsAreFreedWithTheQueue) {
    host::fake_host h;
    reading r = open_reading(write_log("free.log", {{{10, 1, 11}, {9}}}), 1);
    long long at = mine_read_fileoffset_needed_C(r.rs);
    file_read(r.rs);
    check_blocks_in_buffer(r.rs, at, 0);
    file_read_publish(r.rs);
    int held = 0;
    for (int i = 0; i < 4; ++i) {
        void* rb = get_redo_block_int(r.rs, 0);
        if (rb_info_status(rb) == RB_HELD_FOR_LWN) {
            ++held;
            continue;
        }
        mine_free_redo_block(rb);
    }
    EXPECT_EQ(held, 2);
    EXPECT_FALSE(LWN_queue_is_empty(r.rs->th_state));
    free_LWN_queue(r.rs->th_state);
    EXPECT_FALSE(has_LWN_queue(r.rs->th_state));
    mine_filesystem_close_log(r.rs);
}

}  // namespace
