// Oracle statement text to PostgreSQL statement text, as the OCI stand-in's PostgreSQL backend
// runs it (and, later, the host driver through DBD::Pg: one translator for both).
//
// What it does, token by token (string literals, quoted names and comments are never looked into):
// - ":name" placeholders become "$k", one number per distinct name in order of first appearance
//   (Oracle binds by name; ":1" may appear after ":2", or twice);
// - quoted names swap case ("EMP" -> "emp", "Emp" -> "eMP"): Oracle folds unquoted names to upper
//   case, PostgreSQL to lower case, so unquoted names are left to fold and quoted ones are mapped;
// - '' (Oracle's empty string, which is NULL) becomes NULL;
// - sysdate in a DML statement or query becomes a parameter (SQL_SYSDATE_BIND) that the caller
//   binds with the time of each execution, so that running the statement again (a rebuild of the
//   transaction) gives the value of its first run; elsewhere, and systimestamp, function calls;
//   seq.nextval and seq.currval become nextval('seq') and currval('seq');
// - "returning e1, e2 into :a, :b" keeps the returning list, appends ctid (the row's address, for
//   LOB locators) and records the output binds;
// - in CREATE TABLE and ALTER TABLE, Oracle's column types become PostgreSQL's (NUMBER(p,s),
//   VARCHAR2(n CHAR), DATE, TIMESTAMP WITH LOCAL TIME ZONE, RAW, LONG RAW, CLOB, ...);
// - "alter session set current_schema = X" becomes a search_path setting;
// - "SET TRANSACTION NAME 'x'" becomes transaction-local settings that triggers and monitoring
//   can read (tsm.transaction_name; application_name for the session).
// Statements are classified so that the backend can give them Oracle's transaction behaviour (a
// DDL commits before and after itself; COMMIT and ROLLBACK end the transaction).
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class sql_kind {
    query,                  // SELECT or WITH
    dml,                    // INSERT, UPDATE, DELETE, MERGE
    ddl,                    // CREATE, ALTER (not ALTER SESSION), DROP, TRUNCATE, RENAME, COMMENT, GRANT, REVOKE
    plsql,                  // an anonymous block (BEGIN or DECLARE) the target cannot run
    plsql_block,            // one of the engine's PL/SQL blocks, mapped to one statement (plsql_blocks.h)
    transaction_name,       // SET TRANSACTION NAME
    alter_session,          // ALTER SESSION SET CURRENT_SCHEMA
    savepoint,              // SAVEPOINT x
    rollback_to_savepoint,  // ROLLBACK TO [SAVEPOINT] x
    commit,                 // COMMIT [WORK]
    rollback,               // ROLLBACK [WORK]
    other,                  // anything else, run as it is
};

// The name in bind_names of the parameter standing for SYSDATE (no bind of a statement can have
// it: it begins with a blank). Its value: the time of the execution as "YYYY-MM-DD HH24:MI:SS".
inline constexpr const char* SQL_SYSDATE_BIND = " SYSDATE";

struct sql_translation_t {
    std::string text;                     // PostgreSQL text with $1 ... $n
    std::vector<std::string> bind_names;  // name of $k at index k-1: upper case, without the colon
    std::vector<std::string> returning_into;  // output binds of "returning ... into", in order
    std::vector<std::string> returning_exprs; // the returning expressions (PostgreSQL text)
    sql_kind kind = sql_kind::other;
    bool for_update = false;  // a query ending in FOR UPDATE
    // The statement reads a sequence or the clock (nextval, currval, sysdate, systimestamp): run
    // twice, it does not do the same.
    bool volatile_values = false;
    // The one table a DML statement changes or a single-table query reads (PostgreSQL text), and
    // for a query the same text with ", ctid" after its select list (LOB locators by define).
    std::string table;
    std::string query_with_ctid;
    std::string select_list;  // a single-table query's select list (PostgreSQL text)
    // A statement that cannot be translated: its Oracle error number and message ("ORA-%05d: ...").
    int error_code = 0;
    std::string error;
};

// Translates one statement; returns false (and sets error_code and error) when it cannot.
bool sql_translate(std::string_view oracle_text, sql_translation_t& out);
