// Target statements of the host (target_sql.h) over the session layer.
#include "apply/target_sql.h"

#include <set>
#include <string>

#include "apply/oci_sessions.h"
#include "runtime/diag.h"

namespace {

struct target_session_t {
    ora_session_OCI_t session;
    std::string last_error;  // the text apply_target_execute hands out, alive until the next call
};

// The open sessions: the host hands back opaque numbers, and a stale or foreign one must give a
// report rather than a crash.
std::set<target_session_t*> open_sessions;

target_session_t* session_of(void* v) {
    auto* t = static_cast<target_session_t*>(v);
    if (!open_sessions.contains(t))
        ui_fatal(TARGET_ERR_SESSION, "No open target session: the handle is null or was logged off");
    return t;
}

}  // namespace

void* apply_target_logon(const char* username, const char* password, const char* tns) {
    const std::string user = username ? username : "", pass = password ? password : "", where = tns ? tns : "";
    OCI_init(0);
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
        checkerr(s.errhp ? s.errhp : global_errhp, st, 0, &why);
        if (s.svchp) OCIHandleFree(s.svchp, OCI_HTYPE_SVCCTX);
        if (s.errhp) OCIHandleFree(s.errhp, OCI_HTYPE_ERROR);
        delete t;
        // The password is not repeated in the report.
        ui_fatal(TARGET_ERR_LOGON, ("Cannot log on to the target " + user + "@" + where + ": " + why).c_str());
    }
    open_sessions.insert(t);
    return t;
}

int apply_target_execute(void* session, const char* SQL, int* error_number, const char** error_text) {
    target_session_t* t = session_of(session);
    t->last_error.clear();
    const int r = exec_simple_SQL_OCI(&t->session, SQL ? SQL : "", 0, &t->last_error);
    *error_number = r;
    if (r == 0) t->last_error.clear();
    *error_text = t->last_error.c_str();
    return 0;
}

int apply_target_commit(void* session) {
    target_session_t* t = session_of(session);
    checkerr(t->session.errhp, OCITransCommit(t->session.svchp, t->session.errhp, OCI_DEFAULT), 1, nullptr);
    return 0;
}

int apply_target_logoff(void* session) {
    target_session_t* t = session_of(session);
    // What was not committed is not kept.
    OCITransRollback(t->session.svchp, t->session.errhp, OCI_DEFAULT);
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
