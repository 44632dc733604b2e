// Tests of the row-change workload's layouts for restart and multi-thread runs: several logs per
// thread, two threads, LWNs out of SCN order, long transactions and rollbacks, and the expected
// changes. The logs are read back with row_reading.h (its own decoder and a small miner).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/row_reading.h"
#include "tools/redo_writer/rows_workload.h"

using namespace row_reading;

namespace {

struct workload_run {
    rf::rows_memory_sink sink;
    rf::rows_workload_result result;
};

rf::log_options first_log(unsigned block_size = 512, bool big_endian = false) {
    rf::log_options o;
    o.block_size = block_size;
    o.big_endian = big_endian;
    o.sequence = 7;
    o.thread = 1;
    o.low_scn = 50000;
    return o;
}

workload_run run(const rf::rows_workload& wl, const rf::log_options& o = first_log()) {
    workload_run r;
    r.result = rf::write_rows_workload(o, r.sink, wl);
    return r;
}

// A workload with every content option on, so that one and two threads are compared on long
// transactions and rollbacks too.
rf::rows_workload busy(uint64_t size, uint64_t seed) {
    rf::rows_workload wl;
    wl.size_bytes = size;
    wl.seed = seed;
    wl.long_changes = 60;
    wl.rollbacks = true;
    wl.keep_expected = true;
    return wl;
}

std::vector<drecord> records_of(const rf::rows_memory_sink::log& l) {
    return read_records(l.image, l.options, l.records);
}

// The transaction of a record, as (usn, slot): from its undo record, its commit or rollback, or
// its rollback marker (open transactions never share a slot).
std::pair<uint16_t, uint16_t> txn_of(const drecord& r, bool be) {
    for (const dchange& c : r.changes) {
        if (c.layer != 5) continue;
        const bytes& e = c.el.at(0);
        if (c.code == 1) return {rd16(&e[8], be), rd16(&e[10], be)};
        if (c.code == 2 || c.code == 4) return {usn_of_class(c.cls), rd16(&e[0], be)};
        if (c.code == 6 || c.code == 11) return {usn_of_class(c.cls), e.at(18)};
    }
    ADD_FAILURE() << "a record of no transaction at SCN " << r.scn;
    return {};
}

// A record's changes as text, to compare records written in different layouts.
std::string content_of(const drecord& r) {
    std::ostringstream o;
    for (const dchange& c : r.changes) {
        o << int(c.layer) << '.' << int(c.code) << ' ' << c.cls << ' ' << c.afn << ' ' << c.dba << ' ' << c.obj
          << ' ' << c.scn << ':';
        for (const bytes& e : c.el) o << ' ' << hex(e);
        o << '\n';
    }
    return o.str();
}

// SCN -> record content over every log of the run.
std::map<uint64_t, std::string> contents_by_scn(const workload_run& r) {
    std::map<uint64_t, std::string> out;
    for (const auto& l : r.sink.logs)
        for (const drecord& d : records_of(l)) EXPECT_TRUE(out.emplace(d.scn, content_of(d)).second) << d.scn;
    return out;
}

// Every record of every log, in SCN order, mined.
mine_result mine(const workload_run& r, bool be = false) {
    std::vector<drecord> all;
    for (const auto& l : r.sink.logs)
        for (drecord& d : records_of(l)) all.push_back(std::move(d));
    std::sort(all.begin(), all.end(), [](const drecord& a, const drecord& b) { return a.scn < b.scn; });
    mini_miner m(be);
    for (const drecord& d : all) m.record(d);
    return m.result();
}

void expect_mined_as_expected(const mine_result& got, const rf::rows_workload_result& want) {
    ASSERT_EQ(got.changes.size(), want.changes.size());
    for (size_t i = 0; i < got.changes.size(); ++i) {
        const mined_change& c = got.changes[i];
        const rf::expected_change& w = want.changes[i];
        SCOPED_TRACE("change " + std::to_string(i) + " of " + w.xid);
        EXPECT_EQ(c.xid, w.xid);
        EXPECT_EQ(c.commit_scn, w.commit_scn);
        EXPECT_EQ(c.operation, w.operation);
        EXPECT_EQ(c.obj, w.obj_id);
        EXPECT_EQ(c.old_v, as_map(w.old_values));
        EXPECT_EQ(c.new_v, as_map(w.new_values));
        EXPECT_EQ(c.key, as_map(w.key));
    }
    EXPECT_EQ(got.rolled_back, want.rolled_back_xids);
}

// Applies the committed changes in commit order to the rows they name: every update and delete
// must find the row as the changes committed before left it (a rolled-back change that the
// workload forgot to undo in its own row pool shows up here as a wrong before-image).
void expect_consistent_rows(const mine_result& got) {
    std::map<std::pair<uint32_t, uint16_t>, std::map<uint16_t, cv>> rows;
    for (const mined_change& c : got.changes) {
        const auto at = std::make_pair(c.at.dba, c.at.slot);
        if (c.operation == "insert") {
            EXPECT_TRUE(rows.emplace(at, c.new_v).second) << "inserted twice: " << c.xid;
            continue;
        }
        const auto row = rows.find(at);
        ASSERT_NE(row, rows.end()) << c.operation << " of a row never inserted, by " << c.xid;
        if (c.operation == "delete") {
            EXPECT_EQ(row->second, c.old_v) << "deleted by " << c.xid;
            rows.erase(row);
            continue;
        }
        for (const auto& [col, v] : c.old_v) EXPECT_EQ(row->second[col], v) << "column " << col << ", " << c.xid;
        for (const auto& [col, v] : c.new_v) row->second[col] = v;
    }
}

struct header {
    uint16_t thread = 0;
    uint32_t sequence = 0, blocks = 0, low_time = 0, next_time = 0;
    uint64_t low_scn = 0, next_scn = 0;
};

header read_header(const rf::rows_memory_sink::log& l) {
    const bool be = l.options.big_endian;
    const uint8_t* b0 = l.image.data();
    const uint8_t* b1 = b0 + l.options.block_size;
    header h;
    h.blocks = rd32(b0 + 24, be) + 1;
    h.sequence = rd32(b1 + 8, be);
    h.thread = rd16(b1 + 176, be);
    h.low_scn = uint64_t(rd16(b1 + 184, be)) << 32 | rd32(b1 + 180, be);
    h.low_time = rd32(b1 + 188, be);
    h.next_scn = uint64_t(rd16(b1 + 196, be)) << 32 | rd32(b1 + 192, be);
    h.next_time = rd32(b1 + 200, be);
    return h;
}

uint64_t fnv1a(const bytes& b) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
    return h;
}

}  // namespace

// The bytes this workload wrote before it learnt threads, log switches, disorder and rollbacks
// (checksums taken from that version): a benchmark compares against them.
TEST(RowsWorkloadLayouts, DefaultOptionsWriteTheSameBytesAsBefore) {
    struct byte_case {
        const char* name;
        unsigned block_size;
        bool big_endian;
        uint8_t file_type;
        uint64_t low_scn;
        uint16_t thread;
        uint32_t sequence;
        uint64_t seed;
        unsigned concurrent, max_changes;
        size_t size;
        uint64_t fnv;
    } cases[] = {
        {"defaults", 512, false, 0x22, 1000, 1, 1, 5, 6, 8, 263680, 0xdac05bdf4a0cf343ull},
        {"big-endian, long transactions", 1024, true, 0x22, 1000, 1, 1, 6, 2, 40, 263168, 0x0b9fac2789f78bf7ull},
        {"file type 0x42, thread 3", 512, false, 0x42, 123456, 3, 9, 7, 6, 8, 264704, 0xf5f699ba686b08bfull},
    };
    for (const byte_case& c : cases) {
        SCOPED_TRACE(c.name);
        rf::log_options o;
        o.block_size = c.block_size;
        o.big_endian = c.big_endian;
        o.file_type = c.file_type;
        o.low_scn = c.low_scn;
        o.thread = c.thread;
        o.sequence = c.sequence;
        rf::rows_workload wl;
        wl.size_bytes = 256 << 10;
        wl.seed = c.seed;
        wl.concurrent = c.concurrent;
        wl.max_changes = c.max_changes;
        rf::log_writer w(o);
        rf::write_rows_workload(w, wl);
        const bytes img = w.image();
        EXPECT_EQ(img.size(), c.size);
        EXPECT_EQ(fnv1a(img), c.fnv);
        // Through a sink, collecting the expected changes, the same log comes out.
        wl.keep_expected = true;
        const workload_run r = run(wl, o);
        ASSERT_EQ(r.sink.logs.size(), 1u);
        EXPECT_TRUE(r.sink.logs[0].image == img);
    }
}

TEST(RowsWorkloadLayouts, OneAndTwoThreadsHoldTheSameTransactionsAndScns) {
    struct thread_case {
        const char* name;
        unsigned block_size;
        bool big_endian;
        bool disorder;
        uint64_t log_size;
    } cases[] = {
        {"one log per thread", 512, false, false, 0},
        {"log switches, disorder, big-endian 1024", 1024, true, true, 96 << 10},
    };
    for (const thread_case& c : cases) {
        SCOPED_TRACE(c.name);
        rf::rows_workload wl = busy(400 << 10, 21);
        wl.lwn_disorder = c.disorder;
        wl.log_size_bytes = c.log_size;
        const workload_run one = run(wl, first_log(c.block_size, c.big_endian));
        wl.threads = 2;
        const workload_run two = run(wl, first_log(c.block_size, c.big_endian));

        // Record for record the same SCNs and the same changes.
        const auto a = contents_by_scn(one), b = contents_by_scn(two);
        EXPECT_EQ(a.size(), one.result.stats.records);
        EXPECT_TRUE(a == b) << a.size() << " and " << b.size() << " records";
        std::set<uint16_t> threads;
        for (const auto& l : two.sink.logs) {
            threads.insert(l.info.thread);
            EXPECT_GT(l.info.records, 0u);
        }
        EXPECT_EQ(threads, (std::set<uint16_t>{1, 2}));

        // The same expected changes, each on the thread its transaction went to.
        ASSERT_EQ(one.result.changes.size(), two.result.changes.size());
        std::set<uint16_t> change_threads;
        for (size_t i = 0; i < one.result.changes.size(); ++i) {
            rf::expected_change x = two.result.changes[i];
            change_threads.insert(x.thread);
            EXPECT_EQ(one.result.changes[i].thread, 1);
            x.thread = 1;
            EXPECT_TRUE(one.result.changes[i] == x) << i;
        }
        EXPECT_EQ(change_threads, (std::set<uint16_t>{1, 2}));
        EXPECT_EQ(one.result.rolled_back_xids, two.result.rolled_back_xids);
        EXPECT_EQ(one.result.stats.transactions, two.result.stats.transactions);
        EXPECT_EQ(one.result.stats.row_changes, two.result.stats.row_changes);

        // Each transaction lives wholly in one thread: every thread mines on its own to
        // complete transactions.
        mine_result merged;
        for (uint16_t t : {1, 2}) {
            std::vector<drecord> recs;
            for (const auto& l : two.sink.logs)
                if (l.info.thread == t)
                    for (drecord& d : records_of(l)) recs.push_back(std::move(d));
            std::sort(recs.begin(), recs.end(), [](const drecord& x, const drecord& y) { return x.scn < y.scn; });
            mini_miner m(c.big_endian);
            for (const drecord& d : recs) m.record(d);
            const mine_result got = m.result();
            merged.changes.insert(merged.changes.end(), got.changes.begin(), got.changes.end());
        }
        EXPECT_EQ(merged.changes.size(), two.result.changes.size());
    }
}

TEST(RowsWorkloadLayouts, LogsChainAndEndAtLwnBoundaries) {
    rf::rows_workload wl = busy(600 << 10, 4);
    wl.threads = 2;
    wl.log_size_bytes = 64 << 10;
    const rf::log_options o = first_log();
    const workload_run r = run(wl, o);
    ASSERT_EQ(r.result.logs.size(), r.sink.logs.size());
    uint64_t records = 0, top_scn = 0;
    std::map<uint16_t, std::vector<const rf::rows_memory_sink::log*>> by_thread;
    for (const auto& l : r.sink.logs) {
        by_thread[l.info.thread].push_back(&l);
        for (const rf::placed& p : l.records) top_scn = std::max(top_scn, p.scn);
    }
    ASSERT_EQ(by_thread.size(), 2u);
    for (auto& [thread, logs] : by_thread) {
        SCOPED_TRACE("thread " + std::to_string(thread));
        std::sort(logs.begin(), logs.end(), [](auto* a, auto* b) { return a->info.sequence < b->info.sequence; });
        ASSERT_GE(logs.size(), 3u) << "the thread switched logs";
        header prev;
        for (size_t k = 0; k < logs.size(); ++k) {
            const auto& l = *logs[k];
            const header h = read_header(l);
            SCOPED_TRACE("sequence " + std::to_string(h.sequence));
            EXPECT_EQ(h.thread, thread);
            EXPECT_EQ(h.sequence, o.sequence + k);
            EXPECT_EQ(h.blocks * o.block_size, l.image.size());
            EXPECT_EQ(h.low_scn, k == 0 ? o.low_scn : prev.next_scn);
            if (k > 0) {
                EXPECT_EQ(h.low_time, prev.next_time);
            }
            EXPECT_LE(h.low_time, h.next_time);
            EXPECT_EQ(h.low_scn, l.info.low_scn);
            EXPECT_EQ(h.next_scn, l.info.next_scn);
            if (k + 1 == logs.size()) {
                EXPECT_EQ(h.next_scn, top_scn + 1) << "the last log ends with the workload";
            }
            for (const rf::placed& p : l.records) {
                EXPECT_GE(p.scn, h.low_scn);
                EXPECT_LT(p.scn, h.next_scn);
            }
            // LWN by LWN: each starts on the block where the one before ended, the last ends
            // with the file.
            ASSERT_FALSE(l.records.empty());
            EXPECT_EQ(l.records.front().vld, 5);
            uint32_t next_lwn = 2, last_lwn = 2;
            for (const rf::placed& p : l.records) {
                if (p.vld != 5) continue;
                EXPECT_EQ(p.block, next_lwn);
                EXPECT_EQ(p.offset, 0u);
                const uint8_t* rh = l.image.data() + size_t(p.block) * o.block_size + 16;
                last_lwn = p.block;
                next_lwn = p.block + rd32(rh + 28, false);
            }
            EXPECT_EQ(next_lwn, h.blocks);
            // Closed by the LWN that took it to the size asked for.
            if (k + 1 < logs.size()) {
                EXPECT_GE(uint64_t(h.blocks) * o.block_size, wl.log_size_bytes);
                EXPECT_LT(uint64_t(last_lwn) * o.block_size, wl.log_size_bytes);
            }
            records += l.records.size();
            prev = h;
        }
    }
    EXPECT_EQ(records, r.result.stats.records);
    // Transactions span the switches: mined across all logs, everything committed matches.
    expect_mined_as_expected(mine(r), r.result);
}

TEST(RowsWorkloadLayouts, DisorderedLwnsSortBackIntoScnOrder) {
    rf::rows_workload wl = busy(400 << 10, 9);
    wl.threads = 2;
    wl.log_size_bytes = 128 << 10;
    wl.lwn_disorder = true;
    const workload_run r = run(wl);
    std::map<uint16_t, std::vector<const rf::rows_memory_sink::log*>> by_thread;
    for (const auto& l : r.sink.logs) by_thread[l.info.thread].push_back(&l);
    size_t lwns = 0, out_of_order = 0, highest_first = 0;
    for (auto& [thread, logs] : by_thread) {
        SCOPED_TRACE("thread " + std::to_string(thread));
        std::sort(logs.begin(), logs.end(), [](auto* a, auto* b) { return a->info.sequence < b->info.sequence; });
        uint64_t last = 0;  // the thread's highest SCN so far, across its logs
        for (const auto* l : logs) {
            const std::vector<drecord> recs = records_of(*l);
            for (size_t at = 0; at < recs.size();) {
                size_t end = at + 1;
                while (end < recs.size() && recs[end].vld != 5) ++end;
                std::vector<drecord> lwn(recs.begin() + long(at), recs.begin() + long(end));
                ++lwns;
                uint64_t top = 0;
                for (const drecord& d : lwn) top = std::max(top, d.scn);
                const rf::placed& p = l->records[at];
                const uint8_t* rh = l->image.data() + size_t(p.block) * l->options.block_size + 16;
                EXPECT_EQ(uint64_t(rd16(rh + 44, false)) << 32 | rd32(rh + 40, false), top) << "LWN SCN";
                // The first record carries the highest SCN unless its transaction has to go first.
                if (lwn[0].scn == top) {
                    ++highest_first;
                } else {
                    const auto top_txn = txn_of(*std::find_if(lwn.begin(), lwn.end(),
                                                              [&](const drecord& d) { return d.scn == top; }),
                                                false);
                    size_t same = 0;
                    for (const drecord& d : lwn) same += txn_of(d, false) == top_txn;
                    EXPECT_GT(same, 1u) << "the highest SCN could have gone first";
                }
                // A transaction's own records in SCN order in the log.
                std::map<std::pair<uint16_t, uint16_t>, uint64_t> txn_last;
                for (const drecord& d : lwn) {
                    uint64_t& prev = txn_last[txn_of(d, false)];
                    EXPECT_GT(d.scn, prev) << "a transaction's records out of order";
                    prev = d.scn;
                }
                out_of_order += !std::is_sorted(lwn.begin(), lwn.end(),
                                                [](const drecord& x, const drecord& y) { return x.scn < y.scn; });
                // Sorted, the LWN goes on from the one before it.
                std::sort(lwn.begin(), lwn.end(), [](const drecord& x, const drecord& y) { return x.scn < y.scn; });
                EXPECT_GT(lwn.front().scn, last);
                last = lwn.back().scn;
                at = end;
            }
        }
    }
    EXPECT_GT(out_of_order, lwns / 4) << "the disorder is there";
    EXPECT_GT(highest_first, lwns / 2);
    // The SCN order gives the transactions the workload expects.
    const mine_result got = mine(r);
    expect_mined_as_expected(got, r.result);
    expect_consistent_rows(got);
}

TEST(RowsWorkloadLayouts, ExpectedChangesAreOnlyTheCommittedOnes) {
    const rf::rows_workload wl = busy(1 << 20, 33);
    const workload_run r = run(wl);
    const rf::rows_workload_stats& st = r.result.stats;
    EXPECT_GT(st.rolled_back, 10u);
    EXPECT_GT(st.savepoint_rollbacks, 10u);
    EXPECT_GT(st.undone_changes, 50u);
    EXPECT_EQ(st.row_changes, r.result.changes.size());
    EXPECT_EQ(st.rolled_back, r.result.rolled_back_xids.size());

    // Mined independently (compensation records undo what they name): the same changes, nothing
    // of a rolled-back transaction nor of a part rolled back to its savepoint.
    const mine_result got = mine(r);
    expect_mined_as_expected(got, r.result);
    expect_consistent_rows(got);
    const std::set<std::string> rolled_back(r.result.rolled_back_xids.begin(), r.result.rolled_back_xids.end());
    std::map<std::string, size_t> per_txn;
    for (const rf::expected_change& c : r.result.changes) {
        EXPECT_FALSE(rolled_back.count(c.xid)) << c.xid;
        ++per_txn[c.xid];
    }
    size_t long_txns = 0;
    for (const auto& [xid, n] : per_txn) long_txns += n > wl.max_changes;
    EXPECT_GT(long_txns, 0u) << "long transactions";

    // The JSON: the changes by commit SCN, the rolled-back transactions, the logs by name.
    const nlohmann::json j = nlohmann::json::parse(rf::rows_workload_json(r.result, 0x12345678, {"arch_1_7.log"}));
    EXPECT_EQ(j["scenario"], "rows-workload");
    EXPECT_EQ(j["logs"], nlohmann::json::parse(R"([{"thread": 1, "sequence": 7, "file": "arch_1_7.log"}])"));
    ASSERT_EQ(j["changes"].size(), got.changes.size());
    uint64_t prev = 0;
    for (size_t i = 0; i < got.changes.size(); ++i) {
        const auto& c = j["changes"][i];
        EXPECT_EQ(c["xid"], got.changes[i].xid);
        EXPECT_GE(c["commit_scn"].get<uint64_t>(), prev);
        prev = c["commit_scn"];
        EXPECT_EQ(c["operation"], got.changes[i].operation);
    }
    EXPECT_EQ(j["rolled_back_xids"].get<std::vector<std::string>>(), got.rolled_back);
}

// More transactions open at once than 10 undo segments of 48 slots hold (the workload used to
// spin for ever looking for a free slot): every open transaction has a slot of its own, the
// segments stay within what an 11.2 class byte names, and most of the transactions asked for are
// open in the redo at once.
TEST(RowsWorkloadLayouts, ThousandsOfOpenTransactionsEachHaveTheirOwnSlot) {
    rf::rows_workload wl = busy(6 << 20, 17);
    wl.concurrent = 1500;
    wl.long_changes = 0;
    const workload_run r = run(wl);
    ASSERT_EQ(r.sink.logs.size(), 1u);

    std::set<std::pair<uint16_t, uint16_t>> open;
    size_t peak = 0;
    uint16_t top_usn = 0;
    for (const drecord& d : records_of(r.sink.logs[0])) {
        for (const dchange& c : d.changes) {
            if (c.layer != 5 || (c.code != 2 && c.code != 4)) continue;
            const auto x = txn_of(d, false);
            top_usn = std::max(top_usn, x.first);
            if (c.code == 2) {
                EXPECT_TRUE(open.insert(x).second) << "slot taken twice at SCN " << d.scn;
            } else {
                EXPECT_EQ(open.erase(x), 1u) << "end of a transaction not open at SCN " << d.scn;
            }
        }
        peak = std::max(peak, open.size());
    }
    EXPECT_TRUE(open.empty());
    EXPECT_GT(top_usn, 10u);
    EXPECT_LE(16 + 2 * top_usn, 255) << "undo segment " << top_usn << " has no 11.2 class";
    EXPECT_LE(peak, wl.concurrent);
    EXPECT_GT(peak, wl.concurrent * 3 / 4);

    const mine_result got = mine(r);
    expect_mined_as_expected(got, r.result);
    expect_consistent_rows(got);
}

TEST(RowsWorkloadLayouts, RejectsWhatItCannotWrite) {
    rf::rows_workload wl;
    wl.size_bytes = 64 << 10;
    rf::rows_memory_sink sink;
    wl.threads = 0;
    EXPECT_THROW(rf::write_rows_workload(first_log(), sink, wl), std::invalid_argument);
    wl.threads = 9;
    EXPECT_THROW(rf::write_rows_workload(first_log(), sink, wl), std::invalid_argument);
    // More open transactions than 119 undo segments of 48 slots hold.
    wl.threads = 1;
    wl.concurrent = 119 * 48 + 1;
    EXPECT_THROW(rf::write_rows_workload(first_log(), sink, wl), std::invalid_argument);
    // One writer holds one log of one thread.
    for (auto set : {+[](rf::rows_workload& w) { w.threads = 2; }, +[](rf::rows_workload& w) { w.log_size_bytes = 1; }}) {
        rf::rows_workload one;
        one.size_bytes = 64 << 10;
        set(one);
        rf::log_writer w(first_log());
        EXPECT_THROW(rf::write_rows_workload(w, one), std::invalid_argument);
    }
}
