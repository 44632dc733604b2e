// A query's first column as text, on a session's own connection (tests of the apply engine's
// sessions).
#pragma once

#include <string>

#include "apply/oci_sessions.h"

inline std::string text_on(ora_session_OCI_t* s, const std::string& sql) {
    OCIStmt* st = nullptr;
    OCIHandleAlloc(s->envhpp, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr);
    OCIStmtPrepare(st, s->errhp, reinterpret_cast<const OraText*>(sql.data()), static_cast<ub4>(sql.size()),
                   OCI_NTV_SYNTAX, OCI_DEFAULT);
    char buf[512] = {};
    sb2 ind = 0;
    OCIDefine* d = nullptr;
    OCIDefineByPos(st, &d, s->errhp, 1, buf, sizeof buf, SQLT_STR, &ind, nullptr, nullptr, OCI_DEFAULT);
    const sword r = OCIStmtExecute(s->svchp, st, s->errhp, 1, 0, nullptr, nullptr, OCI_DEFAULT);
    OCIHandleFree(st, OCI_HTYPE_STMT);
    if (r != OCI_SUCCESS) return "<status " + std::to_string(r) + ">";
    return ind == -1 ? "<null>" : buf;
}
