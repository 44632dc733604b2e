// Running one statement of an applier on its OCI session, and what came of it.
//
// A row change runs with its binds (":1".. ":n" by name, in the order of the bind list, NULL
// indicators, UTF-16 values with character set 1000) in one iteration; exactly one row affected
// is success, none or several is a conflict of its own kind, and a database error is an error
// whose Oracle number is kept apart from the two row-count outcomes (ORA-00001 is never "no
// row"). A DDL runs with the session switched to the DDL's schema and back to the logon schema.
// Statement savepoints are named after the LCR key of the change they stand before.
//
// What the applier does about a conflict is appliers.h and conflicts.h.
#pragma once

#include <cstdint>
#include <string>

#include "apply/oci_sessions.h"
#include "lcrsql/lcr.h"
#include "lcrsql/lcr_sql.h"

// Error numbers.
inline constexpr int APPLY_ERR_CONFLICT_STOP = -6251;   // a conflict or invalid statement stops the apply
inline constexpr int APPLY_ERR_SAVEPOINT = -6252;       // a statement savepoint or rollback to it failed
inline constexpr int APPLY_ERR_NO_SESSION = -6601;      // "execute_SQL_OCI called on NULL connection"
inline constexpr int APPLY_ERR_SCHEMA_SWITCH = -6253;   // switching back to the logon schema failed

// How one execution ended.
enum class exec_outcome { ok, no_data, too_many, error };

struct exec_result_t {
    exec_outcome outcome = exec_outcome::ok;
    int ora_code = 0;      // the Oracle error number (outcome error)
    uint32_t rows = 0;     // rows affected by a row change
    std::string err;       // "Command affected %d row(s)." or the Oracle message
    // An error that left the target transaction unusable: the host driver's host did not undo the
    // failed statement (the sessions' statements are always undone alone).
    bool transaction_broken = false;

    // The statement's small result code as the engine's reports give it: 0 success, 1 no row,
    // 2 more than one row, otherwise the Oracle error number (an Oracle error 1 or 2 is kept in
    // ora_code and classified as an error all the same).
    int code() const;
};

// The kind a conflict handler is asked about: "NO_DATA" and "TOO_MANY" on a first attempt,
// "ERROR" for every error and for the row-count outcomes on a retry.
const char* conflict_kind(const exec_result_t& r, bool is_retry);

// "SAVEPOINT SPLCR_<key>" (fatal on failure) and its rollback.
std::string statement_savepoint_SQL(uint64_t key);
void statement_savepoint_OCI(ora_session_OCI_t* session, uint64_t key);
void statement_rollback_OCI(ora_session_OCI_t* session, uint64_t key);

// "alter session set current_schema=<name>", the name quoted unless it is a plain identifier.
std::string schema_switch_SQL(const std::string& schema);

// Binds the list to the prepared statement by name, positions from 1. Byte-swapped UTF-16
// values are swapped into machine order once (their ucs_flipped is then set). `indicators`
// must outlive the execution. 0, or the Oracle error number of a failed bind with its text.
int bind_array_OCI(ora_session_OCI_t* session, OCIStmt* stmt, bind_array_t* binds, std::vector<sb2>& indicators,
                   std::string* err);

// One execution on the session. `LCR` supplies the statement cache key and, for DDL, the
// schema; `logon_schema` is where a DDL switches back to.
exec_result_t execute_SQL_OCI_do(ora_session_OCI_t* session, session_applier_t* applier, const LCR_t* LCR,
                                 const std::string& SQL, bind_array_t* binds, int sqlop, bool can_cache,
                                 bool is_retry, const std::string& logon_schema);
