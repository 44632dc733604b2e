// A generated workload of row changes for benchmarks and restart tests: transactions of inserts,
// updates and deletes on the tables of rows_dictionary() (5 to 20 columns, supplemental key
// columns on all but EVENTS), laid out as the "rows" scenario lays them out (row_changes.h).
//
// Per transaction 1 to `max_changes` row changes: about half inserts, 40% updates of 1 to 3
// columns, 10% deletes, on a pool of rows each table keeps (rows fall out of the pool when it
// is full and are then never touched again); `concurrent` transactions are open at a time and
// their records interleave; a row is changed by one open transaction at a time. When the redo is
// large enough, every open transaction ends. The data blocks of table k (in rows_tables order)
// are in file 8 + k.
//
// Open at a time: a transaction is open from its start, but its first record (with its first
// change) waits for its turn like every later one, so of `concurrent` transactions about 4 in 5
// (with the default max_changes) have records in the redo and no commit yet at any moment.
// `concurrent` is at most 5712 (119 undo segments of 48 slots: XIDs the 11.2 class byte can
// name); above 480 the workload uses more undo segments and keeps more rows per table (see
// rows_workload.cpp), up to 480 it writes what it always wrote.
//
// Records and SCNs: every record gets the next SCN (low SCN + 1, + 2, ...), in the order the
// records are made, whatever thread it goes to, so SCNs never repeat. Records are grouped into
// LWNs of 2 to 6 records in that order; with several threads each thread writes its share of
// such a group as one LWN of its own. The size asked for (`size_bytes`) is measured on that one
// grouping as if it were one log, so the transactions, their row changes and every record's SCN
// depend only on the seed and the content options (`concurrent`, `max_changes`, `long_changes`,
// `rollbacks`): never on `threads`, `log_size_bytes` or `lwn_disorder`, nor on the log version:
// the redo is measured in the records' 11.2 forms, so a 12c+ log (compatibility 12 or later,
// 32-byte change headers: the 12c+ forms of row_changes.h, commits carrying the time of their
// LWN) holds the same transactions, row changes and SCNs as the 11.2 log of the same seed. With
// none of the options below the log is the one this workload always wrote (a benchmark compares
// against it).
//
// Options for restart and multi-thread tests:
//   threads         each transaction goes wholly to one thread, chosen at random: threads
//                   `thread`, `thread` + 1, ... of the first log's options
//   log_size_bytes  a thread's log is closed after the LWN that makes it this large (a 12c+ log:
//                   in its 11.2 forms, so that logs switch at the same LWNs in every version and
//                   are a little larger than asked) and the thread goes on in a log of the next
//                   sequence; a log's next SCN is one above the last SCN given out when it is
//                   closed, the next log's low SCN the same (its time likewise). The last log
//                   of every thread ends one above the workload's last SCN.
//   lwn_disorder    within an LWN the records are not in SCN order, as when several sessions copy
//                   into the log buffer at once: the first record is the one with the LWN's
//                   highest SCN (unless its transaction has an earlier record in the LWN: then the
//                   highest that can go first), the rest are shuffled, but each transaction's own
//                   records keep their order; the LWN SCN is the LWN's highest SCN. A reader that
//                   sorts each LWN by SCN sees every thread's records in SCN order again.
//   long_changes    about one transaction in ten takes 1 to `long_changes` row changes instead, so
//                   that it stays open across many commits and log switches
//   rollbacks       about one transaction in eight is rolled back as a whole, and about one in
//                   eight (of two or more changes) rolls back to a savepoint taken part way and
//                   goes on to commit
//   fit_types       values fit their columns as a source database would hold them (numbers
//                   within the declared precision, texts within the declared length), and tables
//                   without supplemental key columns get inserts and deletes only (an update
//                   there names its row by the changed columns' old values alone, which a target
//                   cannot apply reliably): a workload to be applied to a target
//   keep_expected   the committed changes are collected for rows_workload_json (memory grows with
//                   the workload: meant for workloads of a few MB)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/redo_writer/redo_writer.h"
#include "tools/redo_writer/row_changes.h"

namespace redo_fixture {

struct rows_workload {
    uint64_t size_bytes = 64ull << 20;  // stop once the redo, as one log, is this large
    uint64_t seed = 1;
    unsigned concurrent = 6;
    unsigned max_changes = 8;
    uint32_t start_time = 0;  // timestamp of the first LWN; 0: 2024-01-01
    unsigned threads = 1;     // 1 to 8
    uint64_t log_size_bytes = 0;  // 0: one log per thread
    bool lwn_disorder = false;
    unsigned long_changes = 0;    // 0: no long transactions
    bool rollbacks = false;
    bool keep_expected = false;
    bool fit_types = false;
};

struct rows_workload_stats {
    uint64_t transactions = 0;  // committed
    uint64_t row_changes = 0;   // of committed transactions, not rolled back: what a miner writes
    uint64_t records = 0;
    uint64_t rolled_back = 0;          // transactions rolled back as a whole
    uint64_t savepoint_rollbacks = 0;  // rollbacks to a savepoint
    uint64_t undone_changes = 0;       // row changes written and then rolled back
    uint64_t logs = 0;
};

// One log the workload wrote.
struct rows_log_info {
    uint16_t thread = 1;
    uint32_t sequence = 1;
    uint64_t low_scn = 0, next_scn = 0;
    uint32_t blocks = 0;  // block 0 included
    uint64_t records = 0;
};

// Where the logs go. The workload opens a thread's next log only when it has an LWN for it (the
// first log of every thread at the start), and closes each log once, with its next SCN set.
class rows_log_sink {
public:
    virtual ~rows_log_sink() = default;
    // A writer for a new log with these options (thread, sequence, low SCN and time set), valid
    // until close_log.
    virtual log_writer& open_log(const log_options& o) = 0;
    // Each record as it is placed in the log `w` is writing.
    virtual void placed_record(const log_writer& /*w*/, const placed& /*p*/) {}
    // The log is complete (its next SCN set): the sink finishes it.
    virtual void close_log(log_writer& w, const rows_log_info& info) = 0;
};

// Keeps every log in memory: images in the order closed.
class rows_memory_sink : public rows_log_sink {
public:
    struct log {
        rows_log_info info;
        std::vector<placed> records;
        std::vector<uint8_t> image;
        log_options options;
    };
    log_writer& open_log(const log_options& o) override;
    void close_log(log_writer& w, const rows_log_info& info) override;
    std::vector<log> logs;

private:
    std::vector<std::unique_ptr<log_writer>> open_;
};

struct rows_workload_result {
    rows_workload_stats stats;
    std::vector<rows_log_info> logs;       // in thread order, each thread's by sequence
    std::vector<expected_change> changes;  // keep_expected: in the order a miner writes them
    std::vector<std::string> rolled_back_xids;
};

// The logs of every thread; `first` are the options of the first thread's first log (compatibility
// 11.2 with change_header_size 24, or 12c+ with 32). Throws std::invalid_argument for options it
// cannot write.
rows_workload_result write_rows_workload(const log_options& first, rows_log_sink& sink, const rows_workload& wl);

// Everything in one log: writes into `w` (one thread, no log switches), which the caller finishes.
rows_workload_stats write_rows_workload(log_writer& w, const rows_workload& wl,
                                        const std::function<void(const placed&)>& on_record = {});

// The expected-changes JSON of the "rows" scenario (rows_scenario.h) for a workload written with
// keep_expected, scenario name "rows-workload"; `files` names r.logs in their order.
std::string rows_workload_json(const rows_workload_result& r, uint32_t dbid, const std::vector<std::string>& files);

}  // namespace redo_fixture
