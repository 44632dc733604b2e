// Named scenarios for end-to-end runs: a redo log built from layer-5 change vectors, the
// dictionary rows that go with it, and the transaction entries a PLOG mined from the log must
// hold. The expectations are written here from what was placed, never by reading the log back.
//
// "transactions" (11.2 compatibility, 512-byte blocks, thread 1): five interleaved transactions,
// each with a first undo record (76-byte undo record header) so that its XID appears as real
// logs show it:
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

struct scenario {
    std::string name;
    log_options options;
    std::vector<std::vector<record>> lwns;  // written in this order, each as one LWN
    dictionary_model dictionary;
    std::vector<scenario_entry> expected;
    std::string apply_side_name;  // the transaction name of the apply side's transaction, if any
};

// The names build_scenario knows.
std::vector<std::string> scenario_names();
// Throws std::invalid_argument for an unknown name. `sequence` and `thread` go into the log.
scenario build_scenario(const std::string& name, uint32_t sequence = 1, uint16_t thread = 1);
// Writes the scenario's LWNs into the writer (whose options should be the scenario's).
void write_scenario(log_writer& w, const scenario& s);
// The expected entries as JSON (format above).
std::string expected_json(const scenario& s);

}  // namespace redo_fixture
