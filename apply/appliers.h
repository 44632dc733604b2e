// Appliers at work, serially or on session threads: which transaction runs next and how far,
// what each of its LCRs becomes on the target, and how the transaction ends there.
//
// Scheduling. Every applier waits with the changes the coordinator queued for it. A pass picks
// the applier whose next change has the lowest SCN (the earlier applier on a tie) and runs it
// until its next change is newer than the oldest pending change of any other applier; then it
// picks again. A pass ends when no applier has anything to run or the chosen one cannot move
// (it waits for its commit or for the current SCN): the changes of concurrent transactions thus
// reach the target in source order, and commits in commit order. Finished appliers are released
// at the end of each pass and give their session back to the pool.
//
// Threaded mode (is_OCI_threaded, the engine's sessions). A pass takes the transactions whose end
// has been read and runs them in commit order on at most pool-size sessions, each on its
// session's thread, while the host's thread waits: their statements run in parallel, a
// transaction starts only after the earlier ones that touched its rows have ended, and commits
// reach the target one by one in commit order (commit_order.h), so the progress row stays a true
// low-water mark. Transactions with DDL or a rollback to savepoint, and those whose thread met a
// conflict, a statement that cannot be built or a failed commit, go on on the host's thread at
// their turn. A lock watchdog thread makes a transaction that blocks an earlier one on the target
// give way (roll back, start again after it). Session threads never call the host: what they
// report is raised by the host's thread.
//
// The current-SCN gate recognises transactions a previous run already committed: a completed
// transaction at or below the thread's starting current SCN is thrown away, the one whose XID is
// the last committed one included.
//
// Execution. Each row change or DDL becomes its statement (apply_sql.h). A statement that cannot
// be built is an error that stops the apply (a change configured not to be applied is passed
// over). A table's instantiation SCN is decided per transaction: a transaction that committed at
// or below it is already in the table and none of its changes to it run; an open transaction
// whose change could be at or below it waits for its commit before that change runs. The target
// transaction is named "SET TRANSACTION NAME 'TESSMK_DBID_123456789_XID_<xid>'" before its first
// statement (again after a rollback of the whole transaction). Savepoints "SAVEPOINT
// SPLCR_<key>" are taken before the first statement, before each LCR whose id is a multiple of
// 100 and before the first of each PLOG; a source rollback to savepoint rolls the target back to
// the newest such savepoint at or below the source's and runs again the changes between the two.
// A commit writes the progress row in the same target transaction (exactly one row, or the
// apply stops) and only a successful commit advances the thread's current SCN. The progress row
// names every transaction committed at its SCN (",", in commit order), so that a restart applies
// the others committed there. The rest of the bookkeeping (statistics rows, DDL history,
// commit-time columns of audit tables) is commit_bookkeeping.h.
//
// A statement that affects no row, more than one row or fails is a conflict (conflicts.h): the
// host names its handler by table, kind and operation, the conflict goes to the host's conflict
// log, and the handler's next step is carried out: the change is discarded, forced past,
// overwritten (the statement again without its before image), compared with the target row
// (older/newer), decided by a PL/SQL function or rewritten by the host's SQL handler; or the
// transaction is rolled back and aborted, restarted from its first change, or the host decides
// (PAUSE, RETRY) or is told and the apply stops (ABORT). A change is run again at most
// MAX_CONFLICT_RETRIES times; a retry that fails is a new conflict of kind "ERROR", and the apply
// stops when the change still fails after the last one. A transaction restarts at most
// MAX_TRANSACTION_RESTARTS times.
//
// Without a handler (the host names none) the apply stops with a report naming the table,
// operation, XID and the statement with its values; the target transaction is rolled back first.
// A failed commit and a statement that cannot be built stop it the same way. With a directory for
// error PLOGs set (APPLY_STAGING_DIR), the whole failed transaction, as far as it was read, is
// first written to a new, complete PLOG there ("<min SCN>_<xid>_error.plog"), which the report
// (or the conflict log) names; an existing file is never written over.
//
// Session audit. A transaction's audit entry gives the source session's audit texts to its audit
// rows and, with do_apply_pkg_audit, to the target session's apply package variables at once;
// with do_apply_pkg_always the package is set before every change, with the change's SCN and
// time. A text the transaction lacks is set NULL, never left at the previous transaction's value.
#pragma once

#include <cstdint>

#include "apply/apply_engine.h"
#include "apply/coordinator.h"

// Error numbers.
inline constexpr int APPLY_ERR_PROGRESS_ROW = -6254;  // the progress update did not touch exactly one row
inline constexpr int APPLY_ERR_NO_TARGET = -6255;     // an applier must execute, but no target is set
inline constexpr int APPLY_ERR_LCR_TYPE = -6168;      // "Invalid LCR entry type"
inline constexpr int APPLY_ERR_AFTER_END = -6166;     // an LCR queued after the transaction's end
inline constexpr int APPLY_ERR_BAD_XID = -6256;       // an XID text that may not enter SQL
inline constexpr int APPLY_ERR_TARGET_LOST = -6258;   // the target session was lost in a transaction
inline constexpr int APPLY_ERR_APPLY_PKG = -6636;     // the apply package block failed
inline constexpr int APPLY_ERR_NO_START = -6263;      // a transaction began in a PLOG before those read
inline constexpr int APPLY_ERR_ERROR_PLOG = -3026;        // the error PLOG cannot be created
inline constexpr int APPLY_ERR_ERROR_PLOG_WRITE = -2814;  // "Could not write to error plog"
inline constexpr int APPLY_ERR_HOST_COMMIT = -6200;       // the host's commit_transaction answered other than one value
inline constexpr int APPLY_ERR_FILTER = -6264;            // a row-subset condition cannot be checked

// Above every SCN.
inline constexpr uint64_t APPLY_UNLIMITED_SCN = uint64_t{1} << 48;

// Results of process_SQL and process_tran_control.
inline constexpr int APPLIER_WAIT = 0;     // the LCR cannot run yet; the applier stops here
inline constexpr int APPLIER_ADVANCE = 1;  // the LCR is done
inline constexpr int APPLIER_RESTART = 2;  // a conflict decision runs the transaction again from its first change

// Conflicts: a change is run again at most this often (retries, overwrites, forced runs) before
// the apply stops; a transaction is started again at most this often.
inline constexpr int MAX_CONFLICT_RETRIES = 3;
inline constexpr int MAX_TRANSACTION_RESTARTS = 3;

// One scheduling pass (threaded when so configured). Returns the number of LCRs processed.
int apply_run_appliers(apply_reader_structs_t* rs, apply_applier_structs_t* as);
int apply_run_appliers_v(void* v_reader, void* v_applier);
// Threaded mode: how often a transaction gave way to an earlier one it blocked on the target.
int apply_lock_wait_yields();

// The watchdog, for the host: one record per target session, with the statement it runs now.
// watchdog_callback_int visits them: `iter` 0 is the first; it gives `next` (0 after the last,
// and then no record), the session id, when the statement began (seconds since the epoch, 0 when
// none runs), its text (empty when none) and the record's id. watchdog_set_locked(id) marks the
// record's statement as waiting for a lock (1 when the record exists). current_time_sec: now, in
// seconds since the epoch.
int watchdog_callback_int(int iter, int* next, int* sid, int* start_seconds, const char** SQL, int* id);
int watchdog_set_locked(int id);
int current_time_sec();
// The applier with the oldest next change, and in `stop_SCN` the SCN of the next oldest one
// (APPLY_UNLIMITED_SCN when none); null when no applier has anything to run.
applier_t* get_next_applier(uint64_t* stop_SCN);
// Runs the applier (after the current-SCN gate) up to `stop_SCN`; the number of LCRs processed.
int run_applier(apply_reader_structs_t* rs, apply_applier_structs_t* as, applier_t* applier, uint64_t stop_SCN);
// Releases every applier marked torn down, with its session back to the pool.
void finish_applier_tear_down(apply_reader_structs_t* rs, apply_applier_structs_t* as);

int process_SQL(apply_reader_structs_t* rs, apply_applier_structs_t* as, applier_t* applier, LCR_list_t* entry,
                bool is_roll_forward);
int process_tran_control(apply_reader_structs_t* rs, apply_applier_structs_t* as, applier_t* applier,
                         LCR_list_t* entry);

// "SET TRANSACTION NAME 'TESSMK_DBID_123456789_XID_<xid>'"; fatal for an XID that is not of
// hexadecimal digits and dots.
std::string transaction_name_SQL(const char* xid);
// The progress update of the commit bookkeeping.
extern const char* const TSMKAPPLY_PROGRESS_SQL;
