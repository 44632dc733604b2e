// The transaction coordinator: every LCR the host reads from a PLOG comes here. A PLOG's header
// and footer entries are checked; a transaction or row-change entry is given to the applier of
// its transaction (one per XID, in the order transactions were first seen) and queued there in
// the order it was read; anything else is released. On the way the entry's redo thread is derived
// from its LCR id, entries already coordinated before a PLOG restart are skipped, and entries
// older than the start position or of tables the apply dictionary leaves out are dropped and
// counted. The result tells the host when a transaction ended, so that it runs the appliers.
//
// The appliers here are queues: executing them is the applier layer's job.
#pragma once

#include <cstdint>
#include <string>

#include "apply/applier_audit.h"
#include "apply/apply_engine.h"
#include "lcrsql/lcr.h"

// Error numbers.
inline constexpr int APPLY_ERR_NO_XID = -6169;         // "LCR is missing transaction XID"
inline constexpr int APPLY_ERR_XID_TEXT = -6191;       // an XID text no transaction can have
inline constexpr int APPLY_ERR_MIXED_THREADS = -6192;  // one transaction's entries on two threads
inline constexpr int APPLY_WARN_UNKNOWN_TABLE = -6231; // a table the apply dictionary does not know
inline constexpr int APPLY_WARN_UNKNOWN_ENTRY = -6232; // an entry type the coordinator has no use for

// Results of apply_coordinate.
inline constexpr int COORD_CONSUMED = -2;  // checked, skipped or dropped; released
inline constexpr int COORD_FOOTER = -1;    // the footer was checked: the PLOG is complete
inline constexpr int COORD_QUEUED = 0;     // queued, not a transaction end
inline constexpr int COORD_TRAN_END = 1;   // a commit, rollback or rollback to savepoint queued

struct LCR_list_t {
    LCR_t* LCR;
    LCR_list_t* next;
};

inline constexpr size_t APPLIER_XID_MAX = 99;

// What the coordinator keeps of a transaction.
struct applier_t {
    char xid[APPLIER_XID_MAX + 1];
    int thread;
    apply_reader_structs_t* rstructs;
    apply_applier_structs_t* astructs;
    LCR_list_t* LCR_list_first;
    LCR_list_t* LCR_list_last;
    LCR_list_t* LCR_list_latest_reload;
    uint64_t min_SCN;
    uint64_t max_SCN;
    int32_t max_dtime;
    int32_t first_plog_id;
    uint8_t has_data;
    uint8_t is_transaction_completed;
    uint8_t start_seen;  // the transaction's start entry was read (its first changes are queued)
    uint64_t current_LCR_id;
    uint64_t LCR_to_skip_first;
    uint64_t LCR_to_skip_last;
    uint8_t LCR_skip_enabled;
    int set_tran_name_possible;
    applier_t* next;
    // The source transaction's session audit (null until its audit entry is seen), and the audit
    // tables whose commit-time column its commit fills (applier_audit.h).
    whole_transaction_info_t* whole_transaction_info;
    int32_t cdcaudit_final_commit_timestamp;
    commit_ts_chain_t* commit_ts_chain_first;
    // Execution (appliers.h): zero until the applier first runs.
    int32_t tear_down;                 // finished or abandoned: released at the next tear-down pass
    LCR_list_t* LCR_last_processed;    // the next LCR to run is its successor (or the first)
    uint8_t is_past_start_scn;
    uint8_t set_tran_name_done;
    uint8_t is_transaction_aborted;
    uint64_t previous_LCR_id_applied;  // key of the last LCR executed
    struct applier_exec_t* exec;       // the session, savepoints and executed changes
};

// Called for every applier released, before its record goes (the execution layer's state).
extern void (*applier_exec_release_hook)(applier_t* applier);

extern applier_t* applier_list_first;
extern applier_t* applier_list_last;
extern uint64_t prev_SCN;

// The key of an LCR across PLOGs: its PLOG's sequence x 1,000,000,000 + its LCR id (exact, in
// 64-bit integers).
uint64_t apply_LCR_key(const LCR_t* LCR);

int apply_coordinate(apply_reader_structs_t* rs, apply_applier_structs_t* as, LCR_t* LCR, int first_plog_id);
applier_t* find_applier_by_xid(const char* xid);
applier_t* new_applier_by_xid(apply_reader_structs_t* rs, apply_applier_structs_t* as, const char* xid,
                              int first_plog_id);
void pass_LCR_to_applier(applier_t* applier, LCR_t* LCR);
void applier_mark_LCR_to_skip(applier_t* applier, uint64_t plog_id, uint64_t LCR_id);
// After a PLOG restart: each applier's first queued LCR of that PLOG gets its position refreshed
// when the entry is read again.
void set_LCR_list_latest_reload_in_appliers(const plog_file_t* f);
// A new PLOG: every applier's per-PLOG LCR id starts again.
void apply_signal_new_plog_appliers();
// Unlinks an applier from the list and releases it with its queue.
void apply_release_applier(applier_t* applier);

// DDL statements by Oracle command type (TAG_DDL_OPERATION).
bool is_nocheck_ddl(uint32_t sqlop);
bool is_noinc_ddl(uint32_t sqlop);
bool is_log_ddl(uint32_t sqlop);
const char* get_ddlop(uint32_t sqlop);

// ---- Entry points ------------------------------------------------------------------------------
int apply_coordinate_v(void* v_reader, void* v_applier, void* v_LCR, int first_plog_id);
// How many appliers (open or ended transactions not yet torn down) there are.
int apply_applier_count();
// The host's view of what would be applied, for as long as no applier executes: the changes of
// the transaction whose end the coordinator has just queued (result 1), when that end was a
// commit, as text lines (one per LCR, its columns indented below it, the commit last); changes
// rolled back, also to a savepoint, are left out, and a transaction with nothing left gives
// nothing. The transaction is then torn down. Empty for a rollback (also torn down) and for a
// rollback to a savepoint (the transaction goes on).
std::string apply_dry_run_ended_transaction();
// Discards every applier (the end of a run): transactions whose end was not seen are forgotten.
int apply_kill_pending_tran_v(void* v_reader, void* v_applier);
