// Conflicts: a row change that failed on the target (an error, no row, more than one row) and
// what is done about it.
//
// The kind of the failure ("NO_DATA", "TOO_MANY", "ERROR") and the change's table and operation
// go to the host, which names a handler, a logging handler and additional information for them
// (get_error_handler_C). The handler becomes the next step; a conflict that is logged goes to the
// host's conflict log (log_apply_conflict_C), which gives back the conflict's id. The appliers
// (appliers.cpp) carry the next step out; this file has the pieces they use: the handler and
// logging tables, the host calls, and the two handlers that ask the target itself: the
// older/newer comparison (one query that sorts the target row and the change's values) and the
// PL/SQL handler (a block that calls the user's function with the current row and the change).
//
// A host that names no handler (an empty answer or an empty handler name) leaves the conflict
// unhandled: the apply stops with its report, as it does without conflict handling.
#pragma once

#include <cstdint>
#include <string>

#include "apply/oci_sessions.h"
#include "lcrsql/lcr.h"
#include "lcrsql/lcr_sql.h"

// Error numbers.
inline constexpr int APPLY_ERR_HANDLER_RESULT = -6606;   // get_error_handler_C gave neither 0 nor 3 values
inline constexpr int APPLY_ERR_UNKNOWN_HANDLER = -6604;  // "Unknown conflict handler"
inline constexpr int APPLY_ERR_UNKNOWN_LOGGING = -6605;  // "Unknown logging handler"
inline constexpr int APPLY_ERR_UNSUPPORTED_HANDLER = -6607;  // "Unsupported conflict handler"
inline constexpr int APPLY_ERR_CONFLICT_ID = -6608;      // log_apply_conflict_C gave no conflict id
inline constexpr int APPLY_ERR_SQL_HANDLER = -6223;      // sql_handler_C gave not exactly one text
inline constexpr int APPLY_ERR_RETRY_DECISION = -6622;   // an unknown decision for RETRY
inline constexpr int APPLY_ERR_PAUSE_DECISION = -6623;   // an unknown decision for PAUSE
inline constexpr int APPLY_ERR_UNIMPLEMENTED = -6624;    // ABORT, or an unknown next step
inline constexpr int APPLY_ERR_QUERY_PREPARE = -6625;    // "Prepare of '[_1]' failed: [_2]"
inline constexpr int APPLY_ERR_QUERY_BIND = -6626;       // "Execution of '[_1]' failed: [_2]" (bind)
inline constexpr int APPLY_ERR_QUERY_EXEC = -6627;       // "Execution of '[_1]' failed: [_2]"
inline constexpr int APPLY_ERR_PLSQL_PREPARE = -6628;
inline constexpr int APPLY_ERR_PLSQL_BIND = -6629;
inline constexpr int APPLY_ERR_PLSQL_EXEC = -6630;
inline constexpr int APPLY_ERR_PLSQL_RESULT = -6631;     // "PL/SQL block returned invalid value [_1]: [_2]"
inline constexpr int APPLY_ERR_RETRIES = -6259;          // one change failed on every retry allowed
inline constexpr int APPLY_ERR_TOO_MANY_TARGET_ROWS = -6260;  // older/newer: the key matches several target rows

// Handler codes.
inline constexpr int HANDLER_ERROR = 1025, HANDLER_PAUSE = 1026, HANDLER_ABORT = 1027, HANDLER_RETRY = 1028,
                     HANDLER_DISCARD = 1029, HANDLER_OVERWRITE = 1030, HANDLER_OLDER = 1031, HANDLER_NEWER = 1032,
                     HANDLER_PLSQL = 1033, HANDLER_SQL = 1034, HANDLER_FORCE = 1035,
                     HANDLER_ROLLED_BACK_ON_SOURCE = 1036;
// Logging handler codes.
inline constexpr int LOGGING_LOG = 1281, LOGGING_LOG_TRANSACTION = 1282, LOGGING_NOLOG = 1283,
                     LOGGING_NOLOG_FORCE = 1284;
// Log types: nothing logged, the conflict logged (error PLOG with the change), the conflict logged
// (error PLOG with the whole transaction).
inline constexpr int LOG_TYPE_NONE = 50, LOG_TYPE_LCR = 51, LOG_TYPE_TRANSACTION = 52;

// Next steps.
inline constexpr int NEXT_NOTHING = 0, NEXT_NONE = 20, NEXT_DISCARD = 21, NEXT_ERROR = 22, NEXT_PAUSE = 23,
                     NEXT_ABORT = 24, NEXT_RETRY = 25, NEXT_RESTART = 26, NEXT_NEWER = 27, NEXT_OLDER = 28,
                     NEXT_PLSQL = 29, NEXT_OVERWRITE = 30, NEXT_IGNORE_ALL = 31, NEXT_SQL = 32, NEXT_FORCE = 33,
                     NEXT_ROLLED_BACK_ON_SOURCE = 34;

// Decisions (the host's for PAUSE and RETRY; the built-in handlers' results).
inline constexpr int DECISION_RETRY = 1, DECISION_IGNORE = 2, DECISION_RESTART = 4, DECISION_DONE = 5,
                     DECISION_OVERWRITE = 6, DECISION_ROLLBACK = 7, DECISION_IGNORE_ALL = 8, DECISION_FORCE = 9;
// Processing states told to the host while it decides.
inline constexpr int STATE_PAUSE = 11, STATE_ABORT = 12, STATE_RETRY = 13;

// What the host configured for one conflict.
struct conflict_handlers_t {
    bool configured = false;  // false: no handler named; the apply stops as without handlers
    int handler = 0;
    std::string handler_name;
    int logging = 0;
    std::string addinfo;
    bool statement_rollback = false;  // the failed statement's effect must be undone first
};

// Handler and logging codes by name; -1 for an unknown name.
int conflict_handler_code(const std::string& name);
int logging_handler_code(const std::string& name);
// The next step of a handler (RETRY after a reconnect: the restart); -1 for a code without one.
int conflict_next_step(int handler, bool reconnected);
int conflict_log_type(int logging);

// Asks the host (get_error_handler_C with the object id, the kind and the operation). Exactly
// three values, or none (no handler); any other count is fatal, so are unknown names.
// `result_too_many` is the failed execution's outcome (a statement rollback is requested for
// "TOO_MANY", and for a retry that touched several rows).
conflict_handlers_t get_conflict_handlers(int object_id, const char* kind, bool is_retry, bool result_too_many,
                                          int sqlop);

// The host's conflict log: its id for the conflict (fatal without one).
struct conflict_log_entry_t {
    std::string owner, table, xid, apply_current_SCN, LCR_key, SQL, nobindSQL, bindtext, err, handler_name,
        error_plog;
    bool is_retry = false;
};
std::string log_apply_conflict(const conflict_log_entry_t& e);
// The host's decision for a PAUSE or RETRY, or what it is told for an ABORT.
int set_processing_state(int state, const std::string& conflict_id, const std::string& SQL, const std::string& bindtext);
// What a handler settled without applying the change.
struct conflict_change_t {
    std::string conflict_id;
    int thread = 0;
    bool is_roll_forward = false;
    std::string current_schema;
    int object_id = 0;
    std::string xid, owner, table;
    int op = 0;
};
void mark_done(const conflict_change_t& c);
void mark_discarded(const conflict_change_t& c, bool is_discard);
// The statement the host's SQL handler makes of `SQL` (exactly one text, else fatal).
std::string sql_handler(const std::string& SQL, const std::string& addinfo);

// ---- On the target -----------------------------------------------------------------------------
// The older/newer query of the change against the target row, the columns of `column_list`
// compared (upper-cased copy; the caller's text is left as it is). On a tie the target row wins.
struct older_newer_query_t {
    std::string SQL;
    lcr_subsql_t parts;  // binds, placeholders, validity
};
older_newer_query_t older_newer_query(const LCR_t* LCR, const std::string& owner, const std::string& table,
                                      bool want_older, const std::string& column_list,
                                      const sql_value_settings_t& values);
// Runs it: 6 the change wins (overwrite), 2 the target row wins (discard), -1 no target row (one
// row came back: retry), -2 the key matched several target rows.
int older_or_newer_OCI(ora_session_OCI_t* session, const LCR_t* LCR, const std::string& owner,
                       const std::string& table, bool want_older, const std::string& column_list,
                       const sql_value_settings_t& values);

// The decision of the older/newer query's result (as older_or_newer_OCI).
struct query_result_t;
int older_newer_decision(const older_newer_query_t& q, const query_result_t& r);

// The PL/SQL handler block calling `function(rec_old, rec_old_found, rec_key, rec_new)`.
struct plsql_handler_block_t {
    std::string SQL;
    lcr_subsql_t parts;
};
plsql_handler_block_t plsql_handler_block(const LCR_t* LCR, const std::string& owner, const std::string& table,
                                          const std::string& function, const sql_value_settings_t& values);
// Runs it: the decision of the function's result ("0".. "4" and a space: 2, 6, 1, 5, 9).
int plsql_handler_OCI(ora_session_OCI_t* session, const LCR_t* LCR, const std::string& owner,
                      const std::string& table, const std::string& function, const sql_value_settings_t& values);
// The decision of the block's result text (as plsql_handler_OCI; an invalid one is fatal).
int plsql_handler_decision(const plsql_handler_block_t& b, const std::string& text);
// The decision of a PL/SQL handler's result text; -1 when it is none of them.
int plsql_result_decision(const std::string& result);

// Query operations on the session: the rows of a query whose first column is an integer, the
// first row's value (0 when none).
struct query_result_t {
    int rows = 0;
    int first = 0;
};
query_result_t execute_SQL_query_OCI(ora_session_OCI_t* session, const std::string& SQL, bind_array_t* binds);
