// Named scenarios for end-to-end runs: redo logs, the dictionary rows that go with them, and what
// a PLOG mined from the logs must hold. The expectations are written here from what was placed,
// never by reading the logs back.
//
// "rows" (row changes, redo layer 11) is described in rows_scenario.h.
//
// "transactions" (one thread; 11.2, or 12c+ when the parameters ask for it): five interleaved
// transactions, each with a first undo record (76-byte undo record header) so that its XID
// appears as real logs show it:
//   T1  start ... a second undo record ... commit
//   T2  start ... rollback (5.4 with the rollback flag)
//   T3  start with a session record (5.19) in the record of its 5.2: an audit entry; commit
//   T4  named as the apply side names its own transactions (5.20, "TESSMK_DBID_1_XID_<xid>"),
//       committed: with loop prevention on, a miner must not hand it on as a change of this
//       database
//   T5  named "TESSMK_INIT_COMPLETE" (the end of the initial load), committed
//
// Expected-entries JSON (expected_json):
//   {"scenario": "transactions", "sequence": N, "thread": N, "dbid": N,
//    "apply_side_name": "TESSMK_DBID_1_XID_...",
//    "entries": [{"subtype": "start"|"audit"|"commit"|"rollback", "xid": "%04x.%03x.%08x",
//                 "scn": N, "apply_side": true|false}, ...]}
// in the order the entries must appear. Entries with "apply_side" true belong to the apply
// side's own transaction; see the note at `scenario_entry::apply_side`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/redo_writer/dictionary_rows.h"
#include "tools/redo_writer/redo_writer.h"
#include "tools/redo_writer/row_changes.h"

namespace redo_fixture {

struct scenario_entry {
    std::string subtype;  // start, audit, commit, rollback
    std::string xid;      // "%04x.%03x.%08x"
    uint64_t scn = 0;
    // The entry belongs to the transaction named as the apply side's own. Its control entries
    // (start, commit) are written whatever the loop prevention says: the start is written at
    // the 5.2, before the name is seen, and only the transaction's change entries lose their
    // output flag. A test that mines with loop prevention on checks the name was acted on by
    // other means (the miner's log).
    bool apply_side = false;
};

// One redo thread's log.
struct scenario_log {
    log_options options;
    std::vector<std::vector<record>> lwns;  // written in this order, each as one LWN
};

struct scenario {
    std::string name;
    log_options options;                    // the first thread's log
    std::vector<std::vector<record>> lwns;  // its LWNs, written in this order
    std::vector<scenario_log> other_threads;  // the logs of further threads, in thread order
    dictionary_model dictionary;
    std::vector<scenario_entry> expected;  // "transactions"
    std::string apply_side_name;  // the transaction name of the apply side's transaction, if any
    std::vector<expected_change> changes;  // "rows": committed row changes in the order mined
    std::vector<std::string> rolled_back_xids;  // "rows": transactions rolled back as a whole
    // "rows": the rows that exist before the log starts, in the order they were placed, each as an
    // insert whose "new" holds every column of the row (NULLs as none).
    std::vector<expected_change> initial_rows;
};

struct scenario_params {
    uint32_t sequence = 1;
    uint16_t thread = 1;       // the first log's thread; further threads count on from it
    unsigned threads = 1;      // "rows": 1 or 2 logs
    unsigned block_size = 512;
    bool big_endian = false;
    uint8_t file_type = file_type_redo10;
    // 11.2 (0x0B200000) or, from compatibility_12c on, a 12c+ log (32-byte change headers and the
    // 12c+ forms of the changes) of the container `con_id`. What a miner must produce is the same.
    uint32_t compatibility_vsn = 0x0B200000;
    uint32_t con_id = log_options{}.con_id;
};

// The options of a scenario's first log: as asked, low SCN 5000 at 2024-03-15 12:00. Throws
// std::invalid_argument for a compatibility below 11.
log_options scenario_log_options(const scenario_params& p);
// The names build_scenario knows.
std::vector<std::string> scenario_names();
// Throws std::invalid_argument for an unknown name or parameters the scenario cannot take.
scenario build_scenario(const std::string& name, const scenario_params& p);
scenario build_scenario(const std::string& name, uint32_t sequence = 1, uint16_t thread = 1);
// Writes the scenario's first log into the writer (whose options should be the scenario's).
void write_scenario(log_writer& w, const scenario& s);
// Writes one thread's log: index 0 the first log, 1.. other_threads.
void write_scenario_log(log_writer& w, const scenario& s, size_t index);
size_t scenario_log_count(const scenario& s);
const log_options& scenario_log_options(const scenario& s, size_t index);
// The file name of a thread's log from a name pattern: "%t" becomes the thread, "%s" the
// sequence; with several logs, a pattern without "%t" gets "_<thread>" before the file name's
// extension ("arch.log": "arch_1.log", "arch_2.log").
std::string log_file_name(const std::string& pattern, uint16_t thread, uint32_t sequence, bool several_logs);
// The expected entries as JSON ("transactions": the format above; "rows": see
// rows_scenario.h, where `log_files` names the logs in the order of write_scenario_log).
std::string expected_json(const scenario& s, const std::vector<std::string>& log_files = {});

}  // namespace redo_fixture
