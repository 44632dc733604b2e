// Target statements of the host (target_sql.h) over the session layer.
#include "apply/target_sql.h"

#include <set>
#include <string>

#include "apply/oci_sessions.h"
#include "oci/sql_translate.h"
#include "runtime/diag.h"

namespace {

// Pointers returned by apply_target_execute and apply_target_progress point into these strings and
// stay valid only until the next such call on the same session.
struct target_session_t {
    ora_session_OCI_t session;
    std::string last_error;  // the text apply_target_execute hands out, alive until the next call
    std::string scn, xid;    // the texts apply_target_progress hands out
};


// Quotes text as an SQL string literal by doubling each single quote, so O'Brien becomes
// 'O''Brien'; a null pointer gives ''.
std::string literal(const char* text) {
    std::string out = "'";
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '\'') out += '\'';
        out += *p;
    }
    return out + "'";
}

// One row of two character columns; false when the query found none.
bool select_two(ora_session_OCI_t& s, const std::string& sql, std::string& a, std::string& b) {
    OCIStmt* st = nullptr;
    std::string why;
    // Each failed OCI call frees the statement handle, if one was allocated, and reports through
    // ui_fatal with the query text.
    auto fail = [&](sword r) {
        checkerr(s.errhp, r, 0, &why);
        if (st) OCIHandleFree(st, OCI_HTYPE_STMT);
        ui_fatal(TARGET_ERR_PROGRESS, ("Reading the progress row failed: " + why + " [" + sql + "]").c_str());
    };
    sword r = OCIHandleAlloc(s.envhpp, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr);
    if (r != OCI_SUCCESS) fail(r);
    r = OCIStmtPrepare(st, s.errhp, reinterpret_cast<const OraText*>(sql.data()), static_cast<ub4>(sql.size()),
                       OCI_NTV_SYNTAX, OCI_DEFAULT);
    if (r != OCI_SUCCESS) fail(r);
    // 4001 bytes take a 4000-character value plus the terminator that SQLT_STR writes.
    char va[4001] = {}, vb[4001] = {};
    sb2 ia = 0, ib = 0;
    OCIDefine* da = nullptr;
    OCIDefine* db = nullptr;
    r = OCIDefineByPos(st, &da, s.errhp, 1, va, sizeof va, SQLT_STR, &ia, nullptr, nullptr, OCI_DEFAULT);
    if (r == OCI_SUCCESS)
        r = OCIDefineByPos(st, &db, s.errhp, 2, vb, sizeof vb, SQLT_STR, &ib, nullptr, nullptr, OCI_DEFAULT);
    if (r != OCI_SUCCESS) fail(r);
    // One iteration fetches the first row together with the execute; any further rows are ignored.
    r = OCIStmtExecute(s.svchp, st, s.errhp, 1, 0, nullptr, nullptr, OCI_DEFAULT);
    // No row is the only outcome reported back as false rather than as a fatal error.
    if (r == OCI_NO_DATA) {
        OCIHandleFree(st, OCI_HTYPE_STMT);
        return false;
    }
    if (r != OCI_SUCCESS && r != OCI_SUCCESS_WITH_INFO) fail(r);
    // A NULL column, indicator -1, is returned as an empty string.
    a = ia == -1 ? "" : va;
    b = ib == -1 ? "" : vb;
    OCIHandleFree(st, OCI_HTYPE_STMT);
    return true;
}

// The open sessions: the host hands back opaque numbers, and a stale or foreign one must give a
// report rather than a crash.
std::set<target_session_t*> open_sessions;

// A null, stale or foreign handle is not in open_sessions, so it goes to ui_fatal instead of being
// dereferenced.
target_session_t* session_of(void* v) {
    auto* t = static_cast<target_session_t*>(v);
    if (!open_sessions.contains(t))
        ui_fatal(TARGET_ERR_SESSION, "No open target session: the handle is null or was logged off");
    return t;
}

}  // namespace

void* apply_target_logon(const char* username, const char* password, const char* tns) {
    const std::string user = username ? username : "", pass = password ? password : "", where = tns ? tns : "";
    // A fresh environment is set up only when none exists yet.
    if (!global_envhpp) OCI_init(0);  // else the apply's own environment, threaded or not
    auto* t = new target_session_t;
    ora_session_OCI_t& s = t->session;
    s.envhpp = global_envhpp;
    sword st = OCIHandleAlloc(global_envhpp, reinterpret_cast<void**>(&s.errhp), OCI_HTYPE_ERROR, 0, nullptr);
    if (st == OCI_SUCCESS)
        st = OCIHandleAlloc(global_envhpp, reinterpret_cast<void**>(&s.svchp), OCI_HTYPE_SVCCTX, 0, nullptr);
    if (st == OCI_SUCCESS)
        st = OCILogon(s.envhpp, s.errhp, &s.svchp, reinterpret_cast<const OraText*>(user.data()),
                      static_cast<ub4>(user.size()), reinterpret_cast<const OraText*>(pass.data()),
                      static_cast<ub4>(pass.size()), reinterpret_cast<const OraText*>(where.data()),
                      static_cast<ub4>(where.size()));
    if (st != OCI_SUCCESS) {
        std::string why;
        // When allocating the error handle itself failed, the global error handle is used to read
        // the status.
        checkerr(s.errhp ? s.errhp : global_errhp, st, 0, &why);
        if (s.svchp) OCIHandleFree(s.svchp, OCI_HTYPE_SVCCTX);
        if (s.errhp) OCIHandleFree(s.errhp, OCI_HTYPE_ERROR);
        delete t;
        // The password is not repeated in the report.
        ui_fatal(TARGET_ERR_LOGON, ("Cannot log on to the target " + user + "@" + where + ": " + why).c_str());
    }
    // A session is registered only after a successful logon, so a failed logon leaves nothing for
    // session_of to accept.
    open_sessions.insert(t);
    return t;
}

int apply_target_execute(void* session, const char* SQL, int* error_number, const char** error_text) {
    target_session_t* t = session_of(session);
    t->last_error.clear();
    // A null statement is run as an empty string.
    const int r = exec_simple_SQL_OCI(&t->session, SQL ? SQL : "", 0, &t->last_error);
    *error_number = r;
    if (r == 0) t->last_error.clear();
    *error_text = t->last_error.c_str();
    // The return value is always 0; the outcome is in *error_number, 0 with an empty text on
    // success.
    return 0;
}

int apply_target_commit(void* session) {
    target_session_t* t = session_of(session);
    checkerr(t->session.errhp, OCITransCommit(t->session.svchp, t->session.errhp, OCI_DEFAULT), 1, nullptr);
    return 0;
}

int apply_target_progress(void* session, const char* qcf_id, const char* mine_process_name,
                          const char* apply_process_name, int create, int* found, const char** current_scn,
                          const char** last_xid) {
    target_session_t* t = session_of(session);
    const std::string where = " where QCF_ID = " + literal(qcf_id) + " and MINE_PROCESS_NAME = " +
                              literal(mine_process_name) + " and APPLY_PROCESS_NAME = " + literal(apply_process_name);
    const std::string select = "select to_char(CURRENT_SCN), LAST_XID from TSMKAPPLY" + where;
    bool have = select_two(t->session, select, t->scn, t->xid);
    // The row is created only when it is missing and create is nonzero; the insert is committed at
    // once and then read back.
    if (!have && create) {
        const std::string insert = "insert into TSMKAPPLY (QCF_ID, MINE_PROCESS_NAME, APPLY_PROCESS_NAME, CURRENT_SCN, "
                                   "LAST_XID, CREATE_DATE, LAST_CHANGE_DATE) values (" +
                                   literal(qcf_id) + ", " + literal(mine_process_name) + ", " +
                                   literal(apply_process_name) + ", 0, NULL, sysdate, sysdate)";
        std::string why;
        if (exec_simple_SQL_OCI(&t->session, insert.c_str(), 0, &why) != 0)
            ui_fatal(TARGET_ERR_PROGRESS, ("Creating the progress row failed: " + why + " [" + insert + "]").c_str());
        checkerr(t->session.errhp, OCITransCommit(t->session.svchp, t->session.errhp, OCI_DEFAULT), 1, nullptr);
        have = select_two(t->session, select, t->scn, t->xid);
    }
    *found = have ? 1 : 0;
    // When no row exists, both texts are empty and *found is 0.
    if (!have) t->scn.clear(), t->xid.clear();
    // A row whose CURRENT_SCN is NULL is reported as "0".
    if (have && t->scn.empty()) t->scn = "0";
    *current_scn = t->scn.c_str();
    *last_xid = t->xid.c_str();
    return 0;
}

int apply_target_logoff(void* session) {
    target_session_t* t = session_of(session);
    // What was not committed is not kept.
    OCITransRollback(t->session.svchp, t->session.errhp, OCI_DEFAULT);
    // Removed before logoff so that the handle is refused afterwards even if logoff throws; the
    // session is deleted on both paths.
    open_sessions.erase(t);
    try {
        logoff(&t->session, nullptr);
    } catch (...) {
        delete t;
        throw;
    }
    delete t;
    return 0;
}

namespace {

const char* kind_word(sql_kind k) {
    switch (k) {
        case sql_kind::query: return "query";
        case sql_kind::dml: return "dml";
        case sql_kind::ddl: return "ddl";
        case sql_kind::plsql: return "plsql";
        case sql_kind::plsql_block: return "plsql_block";
        case sql_kind::transaction_name: return "transaction_name";
        case sql_kind::alter_session: return "alter_session";
        case sql_kind::savepoint: return "savepoint";
        case sql_kind::rollback_to_savepoint: return "rollback_to_savepoint";
        case sql_kind::commit: return "commit";
        case sql_kind::rollback: return "rollback";
        case sql_kind::other: return "other";
    }
    return "other";
}

}  // namespace

int sql_translate_text(const char* oracle_text, const char** pg_text, const char** bind_names, const char** kind,
                       int* error_number) {
    // Thread-local buffers: the returned pointers stay valid until the next call on the same
    // thread.
    thread_local std::string text, names;
    sql_translation_t t;
    const bool ok = sql_translate(oracle_text ? oracle_text : "", t);
    // On failure pg_text carries the translator's error message instead of translated text.
    text = ok ? t.text : t.error;
    names.clear();
    // Bind names are joined with commas, so names a and b give "a,b".
    for (const std::string& n : t.bind_names) names += (names.empty() ? "" : ",") + n;
    *pg_text = text.c_str();
    *bind_names = names.c_str();
    *kind = kind_word(t.kind);
    *error_number = ok ? 0 : (t.error_code ? t.error_code : 900);
    return 0;
}
