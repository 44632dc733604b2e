// Statements the host runs on a target outside an apply: creating the engine's own objects and
// the replicated tables before the first apply (tessmark target-init). One session of the session
// layer (OCI, driver 101), logged on once, without the apply's pool, threads or retries.
#pragma once

// Error numbers.
inline constexpr int TARGET_ERR_LOGON = -6238;    // the target refused the logon
inline constexpr int TARGET_ERR_SESSION = -6239;  // a handle that is no open target session
inline constexpr int TARGET_ERR_PROGRESS = -6240; // the progress row cannot be read or made

// ---- Entry points ------------------------------------------------------------------------------
// Logs on to the target `tns` (for the PostgreSQL stand-in "pg:host=... port=... dbname=...") as
// `username` with `password` (either may be empty): a session handle. A refused logon is a fatal
// report with the target's own text; there is no second attempt.
void* apply_target_logon(const char* username, const char* password, const char* tns);
// Runs one statement without binds in the session's open transaction. The statement's result:
// 0 and an empty text, or the target's error number and text (ORA-nnnnn ...); an error is the
// caller's to judge (a fatal report only when the session is lost beyond an error).
int apply_target_execute(void* session, const char* SQL, int* error_number, const char** error_text);
// Commits the session's transaction; a failed commit is a fatal report.
int apply_target_commit(void* session);
// The apply's progress row in TSMKAPPLY for (qcf_id, mine process, apply process): `found` 1 with
// its current SCN ("0" when NULL) and its last XIDs ("" when NULL), or `found` 0 when there is
// none. With `create` set, a missing row is inserted with current SCN 0 and committed (found is
// then 1). A failing statement is a fatal report with the target's text.
int apply_target_progress(void* session, const char* qcf_id, const char* mine_process_name,
                          const char* apply_process_name, int create, int* found, const char** current_scn,
                          const char** last_xid);
// Rolls the session's transaction back and logs off; the handle is then no longer valid.
int apply_target_logoff(void* session);

// ---- The host driver's translation -------------------------------------------------------------
// An Oracle statement as the host driver (driver 100) runs it on the PostgreSQL stand-in through
// its own client: the same translation the session layer makes. Out: the PostgreSQL text ($1 ..
// $n), the bind names of $1 .. $n joined by "," (upper case, without the colon; the clock's
// parameter is named " SYSDATE"), the statement's kind as a word (query, dml, ddl, plsql,
// plsql_block, transaction_name, alter_session, savepoint, rollback_to_savepoint, commit,
// rollback, other) and 0, or for a statement that cannot be translated the Oracle error number
// with its message in place of the text. The texts stay valid until the thread's next call.
int sql_translate_text(const char* oracle_text, const char** pg_text, const char** bind_names, const char** kind,
                       int* error_number);
