// What a commit records besides the replicated changes, and the apply statistics behind it.
//
// Statistics. Each applied change is counted at once in its table's global record (what the host
// shows while a long transaction runs) and in the applier's own record of the table and redo
// thread. Whatever the target does not keep is taken back out: a change undone by a rollback to
// savepoint, a transaction rolled back or abandoned. Changes skipped (rolled back on the source
// before they ran, outside the instantiation, not to be applied) are never counted. The global
// records and the commit and rollback counts are changed and read under the statistics lock.
//
// At commit, in the target transaction of the changes: one TSMKAPPLY_STATS row per table and
// redo thread the transaction touched is updated with its counts, or inserted when the table has
// no row yet; with `store_curscn_in_stats` (the value 1) these rows carry the restart position
// (SCN, the XIDs committed at it, the commit sequence) and TSMKAPPLY is not touched. Audit tables
// with a commit-time column get it filled for the transaction's rows.
//
// After a DDL that is recorded, a TSMKAPPLY_DDL_HISTORY row is inserted and committed in a
// transaction of its own (the DDL has committed the session's transaction before and after it).
//
// Bookkeeping statements that fail stop the apply (fatal): the target transaction is then left
// uncommitted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apply/applier_audit.h"
#include "apply/oci_sessions.h"
#include "apply/table_stats.h"
#include "lcrsql/lcr.h"

// Error numbers.
inline constexpr int APPLY_ERR_BOOKKEEPING = -6257;  // a bookkeeping statement failed

// The bookkeeping statements.
extern const char* const TSMKAPPLY_STATS_UPDATE_SQL;           // counts only
extern const char* const TSMKAPPLY_STATS_UPDATE_CURSCN_SQL;    // counts and restart position
extern const char* const TSMKAPPLY_STATS_INSERT_SQL;
extern const char* const TSMKAPPLY_STATS_INSERT_CURSCN_SQL;
extern const char* const TSMKAPPLY_DDL_HISTORY_SQL;

// ---- Counting --------------------------------------------------------------------------------
// Counts one change (operation 2 insert, 3 delete, 5 update, other) in both records; `is_ok` 0 (a
// change a conflict decision settled) leaves the status text as it is. Null records: nothing.
void inc_stat_usage(bool is_ok, stat_TABLES_t* TAB, stat_TABLES_t* TAB_in_tran, int op);
// Looks both records up and counts the change, unless rolling forward (counted already).
void inc_stats_OCI(bool is_ok, bool is_roll_forward, int source_object_id, stat_TABLES_list_t* applier, int op,
                   int thread);
// Counts a conflict of the table in both records (not for a retry's failure): the conflict
// counters, the time, and the status "<next step>:<error text>" (at most 199 characters).
void inc_conflict_stats(int source_object_id, stat_TABLES_list_t* applier, int thread, int next_step,
                        const std::string& err);
// Takes one counted change back out of both records (a change a rollback to savepoint undid).
void dec_stats_OCI(int source_object_id, stat_TABLES_list_t* applier, int op, int thread);
// Takes every count of the applier's transaction back out of the global records and zeroes the
// applier's records (a rolled-back or abandoned transaction).
void rollback_adjust_stats(stat_TABLES_list_t* applier);
// Zeroes the progress counters of every global record (the per-operation counts stay).
void reset_progress_counters();
// The starting counts of a table, as the host stored them.
void set_OCI_apply_stats(int source_object_id, int applied_at_start, int conflict_at_start);
// Commits and rolled-back transactions of the process.
void count_commit();
void count_rollback();

// A snapshot of the statistics, taken under the lock: the global records in bucket and chain
// order (their `next` cleared), and the counts of commits and rollbacks.
struct OCI_stats_t {
    std::vector<stat_TABLES_t> tables;
    int commit_count = 0;
    int rollback_count = 0;
};
OCI_stats_t get_OCI_stats();
// Forgets every global record and count (a new run in the same process; tests).
void clear_OCI_stats();

// ---- On the target -----------------------------------------------------------------------------
struct bookkeeping_settings_t {
    int store_curscn_in_stats = 0;  // 1: the restart position goes into the statistics rows
    int32_t commit_seq = 0;
};

// Runs `SQL` with its binds (":d", ":m", ":a" by `common`, the rest by name) once on the session;
// the rows it touched. Failures are fatal, with the statement in the report.
struct book_bind_t {
    std::string name;
    std::string text;  // bound as characters, unless is_int
    int32_t value = 0;
    bool is_int = false;
};
uint32_t run_bookkeeping_OCI(ora_session_OCI_t* session, const apply_session_params_t& params, const std::string& SQL,
                             int common, std::vector<book_bind_t> binds);

// The statistics rows of the transaction's records: one update for the rows met before, and for
// a row new to this process an update, or an insert when no row matched.
// (forget_known_stats_rows: every row is new again.)
void forget_known_stats_rows();
void write_stats_rows_OCI(ora_session_OCI_t* session, const apply_session_params_t& params,
                          const bookkeeping_settings_t& settings, stat_TABLES_list_t* applier, uint64_t SCN,
                          const std::string& xids);
// The DDL history row of an executed DDL, committed on its own.
void log_ddl_OCI(ora_session_OCI_t* session, const apply_session_params_t& params, const LCR_t* LCR, const char* xid);
// The commit-time column of one audit table for the transaction's rows.
void commit_transaction_timestamp_OCI(ora_session_OCI_t* session, const commit_ts_chain_t& table, const char* xid,
                                      const char* commit_time, bool quote_identifiers);
