// Conflicts: handlers, the host's answers, the handlers that ask the target (see conflicts.h).
#include "apply/conflicts.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "apply/statement_exec.h"
#include "host/host.h"
#include "plog/plog_entry.h"
#include "runtime/diag.h"

namespace {

// Debug levels given to dbgprintf: statement traces here, informational notes next.
constexpr int DBG_EXEC = 65536;
constexpr int DBG_INFO = 512;

struct named_code {
    const char* name;
    int code;
};
// Names match exactly and are case-sensitive. HANDLER_ROLLED_BACK_ON_SOURCE has no name here, so
// the host cannot choose it by name.
constexpr named_code HANDLERS[] = {
    {"ERROR", HANDLER_ERROR},     {"PAUSE", HANDLER_PAUSE},         {"ABORT", HANDLER_ABORT},
    {"RETRY", HANDLER_RETRY},     {"DISCARD", HANDLER_DISCARD},     {"OVERWRITE", HANDLER_OVERWRITE},
    {"OLDER", HANDLER_OLDER},     {"NEWER", HANDLER_NEWER},         {"PLSQL", HANDLER_PLSQL},
    {"SQL", HANDLER_SQL},         {"FORCE", HANDLER_FORCE},
};
constexpr named_code LOGGINGS[] = {
    {"LOG", LOGGING_LOG},
    {"LOG_TRANSACTION", LOGGING_LOG_TRANSACTION},
    {"NOLOG", LOGGING_NOLOG},
    {"NOLOG_FORCE", LOGGING_NOLOG_FORCE},
};

// Returns the code of the first exact match, else -1; callers treat -1 as unknown.
template <size_t N>
int code_of(const named_code (&table)[N], const std::string& name) {
    for (const named_code& c : table)
        if (name == c.name) return c.code;
    return -1;
}

// Each char goes through unsigned char, so bytes above 127 are not passed to toupper as negative
// values.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// "a, b ,c" -> "a,b,c".
std::string trimmed_list(const std::string& list) {
    // Items that are only whitespace are dropped, so "a,,b" and "a, ,b" both give "a,b", and an
    // empty or all-blank list gives an empty string.
    std::string out, item;
    auto flush = [&] {
        const size_t b = item.find_first_not_of(" \t\n"), e = item.find_last_not_of(" \t\n");
        if (b != std::string::npos) {
            if (!out.empty()) out += ',';
            out.append(item, b, e - b + 1);
        }
        item.clear();
    };
    for (char c : list) {
        if (c == ',') flush();
        else item.push_back(c);
    }
    flush();
    return out;
}

// Checks in this order: a non-null LCR, its entry header, then the data entry type. Each failure
// is reported to assert_c_fun with its own error code.
void check_row_change(const LCR_t* LCR) {
    if (!LCR) assert_c_fun(__FILE__, __LINE__, LCR_SQL_ERR_NULL_LCR, "NULL LCR", "LCR");
    if (!LCR->peh) assert_c_fun(__FILE__, __LINE__, LCR_SQL_ERR_NO_ENTRY, "LCR invalid", "LCR->peh");
    if (LCR->peh->entry_type != ETYPE_LCR_DATA)
        assert_c_fun(__FILE__, __LINE__, LCR_SQL_ERR_NOT_DATA, "LCR inconsistency", "LCR->peh->entry_type == ETYPE_LCR_DATA");
}

std::string qualified(const std::string& owner, const std::string& table) {
    return sql_identifier(owner, true) + "." + sql_identifier(table, true);
}

// Frees the statement handle when the scope ends, on every return path of the executors below.
struct stmt_guard {
    OCIStmt* st = nullptr;
    ~stmt_guard() {
        if (st) OCIHandleFree(st, OCI_HTYPE_STMT);
    }
};

// An allocation failure goes to checkerr. A prepare failure frees the handle, then reports the
// statement and error text under errorno, so a guard is only ever given a prepared handle.
OCIStmt* prepare_or_die(ora_session_OCI_t* s, const std::string& SQL, int errorno) {
    OCIStmt* st = nullptr;
    checkerr(s->errhp, OCIHandleAlloc(s->envhpp, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr), 1, nullptr);
    const sword r = OCIStmtPrepare(st, s->errhp, reinterpret_cast<const OraText*>(SQL.data()),
                                   static_cast<ub4>(SQL.size()), OCI_NTV_SYNTAX, OCI_DEFAULT);
    if (r != OCI_SUCCESS) {
        std::string err;
        checkerr(s->errhp, r, 0, &err);
        OCIHandleFree(st, OCI_HTYPE_STMT);
        ui_fatal3(errorno, "Prepare of '[_1]' failed: [_2]", SQL.c_str(), err.c_str());
    }
    return st;
}

}  // namespace

int conflict_handler_code(const std::string& name) { return code_of(HANDLERS, name); }
int logging_handler_code(const std::string& name) { return code_of(LOGGINGS, name); }

// RETRY maps to NEXT_RESTART after a reconnect and to NEXT_RETRY otherwise. Any code not listed
// gives -1.
int conflict_next_step(int handler, bool reconnected) {
    switch (handler) {
        case HANDLER_DISCARD: return NEXT_DISCARD;
        case HANDLER_ERROR: return NEXT_ERROR;
        case HANDLER_PAUSE: return NEXT_PAUSE;
        case HANDLER_ABORT: return NEXT_ABORT;
        case HANDLER_RETRY: return reconnected ? NEXT_RESTART : NEXT_RETRY;
        case HANDLER_NEWER: return NEXT_NEWER;
        case HANDLER_OLDER: return NEXT_OLDER;
        case HANDLER_PLSQL: return NEXT_PLSQL;
        case HANDLER_OVERWRITE: return NEXT_OVERWRITE;
        case HANDLER_SQL: return NEXT_SQL;
        case HANDLER_FORCE: return NEXT_FORCE;
        case HANDLER_ROLLED_BACK_ON_SOURCE: return NEXT_ROLLED_BACK_ON_SOURCE;
        default: return -1;
    }
}

// Both NOLOG variants log nothing. Any other code gives -1.
int conflict_log_type(int logging) {
    switch (logging) {
        case LOGGING_NOLOG:
        case LOGGING_NOLOG_FORCE: return LOG_TYPE_NONE;
        case LOGGING_LOG: return LOG_TYPE_LCR;
        case LOGGING_LOG_TRANSACTION: return LOG_TYPE_TRANSACTION;
        default: return -1;
    }
}

// Asks the host for the table's handler for this conflict kind and operation. An empty answer, or
// an empty or undefined handler name, returns defaults with configured false. Otherwise there must
// be exactly three values: handler name, logging name, extra info.
conflict_handlers_t get_conflict_handlers(int object_id, const char* kind, bool is_retry, bool result_too_many,
                                          int sqlop) {
    const host::values v =
        host::current().call("Orvane::Tessmark::ApplyEngine::get_error_handler_C", host::context::list_ctx,
                             {object_id, kind, sqlop});
    conflict_handlers_t h;
    if (v.empty()) return h;
    if (v.size() != 3) assert_c_fun(__FILE__, __LINE__, APPLY_ERR_HANDLER_RESULT, "Invalid Perl return structure", "count==3");
    if (!v[0].defined || v[0].text.empty()) return h;
    h.configured = true;
    h.handler_name = v[0].text;
    h.handler = conflict_handler_code(h.handler_name);
    if (h.handler == -1)
        assert_c_fun(__FILE__, __LINE__, APPLY_ERR_UNKNOWN_HANDLER, ("Unknown conflict handler " + h.handler_name).c_str(),
                     "*error_handler != -1");
    // An empty or undefined logging name means LOG.
    const std::string logging = v[1].defined && !v[1].text.empty() ? v[1].text : "LOG";
    h.logging = logging_handler_code(logging);
    if (h.logging == -1)
        assert_c_fun(__FILE__, __LINE__, APPLY_ERR_UNKNOWN_LOGGING, ("Unknown logging handler " + logging).c_str(),
                     "*logging_handler != -1");
    h.addinfo = v[2].defined ? v[2].text : std::string();
    // Example: kind TOO_MANY with DISCARD asks for a statement rollback, but TOO_MANY with FORCE
    // does not. A retry whose result was too many rows counts like TOO_MANY.
    const bool rollback_kind = std::strcmp(kind, "TOO_MANY") == 0 || (is_retry && result_too_many);
    h.statement_rollback = rollback_kind && h.handler != HANDLER_ERROR && h.handler != HANDLER_ABORT &&
                           h.handler != HANDLER_FORCE;
    return h;
}

// Returns the conflict id text the host gives back. An undefined answer goes to assert_c_fun.
std::string log_apply_conflict(const conflict_log_entry_t& e) {
    const host::value v = host::call_scalar(
        "Orvane::Tessmark::ApplyEngine::log_apply_conflict_C",
        {e.owner, e.table, e.xid, e.apply_current_SCN, e.LCR_key, e.SQL, e.nobindSQL, e.bindtext, e.err, e.err,
         e.handler_name, e.error_plog, e.is_retry ? 1 : 0});
    if (!v.defined) assert_c_fun(__FILE__, __LINE__, APPLY_ERR_CONFLICT_ID, "Invalid Perl return structure", "count==1");
    return v.text;
}

// Returns the host's answer as an int.
int set_processing_state(int state, const std::string& conflict_id, const std::string& SQL, const std::string& bindtext) {
    const host::value v = host::call_scalar("Orvane::Tessmark::ApplyEngine::set_processing_state_C",
                                            {state, conflict_id, SQL, bindtext});
    return static_cast<int>(v.as_int());
}

// The values are positional and their order has to match the host routine's parameters;
// mark_discarded adds its flag before op.
void mark_done(const conflict_change_t& c) {
    host::call_scalar("Orvane::Tessmark::ApplyEngine::mark_done_C",
                      {c.conflict_id, c.thread, 0, c.is_roll_forward ? 1 : 0, c.current_schema, c.object_id, c.xid,
                       c.table, c.owner, c.op});
}

void mark_discarded(const conflict_change_t& c, bool is_discard) {
    host::call_scalar("Orvane::Tessmark::ApplyEngine::mark_discarded_C",
                      {c.conflict_id, c.thread, 0, c.is_roll_forward ? 1 : 0, c.current_schema, c.object_id, c.xid,
                       c.table, c.owner, is_discard ? 1 : 0, c.op});
}

// Returns the first value the host gives back for the failed statement and the handler's extra
// info.
std::string sql_handler(const std::string& SQL, const std::string& addinfo) {
    const host::values v = host::call_list("Orvane::Tessmark::ApplyEngine::sql_handler_C", 1, APPLY_ERR_SQL_HANDLER,
                                           {SQL, addinfo});
    return v[0].text;
}

// ---- On the target -----------------------------------------------------------------------------

query_result_t execute_SQL_query_OCI(ora_session_OCI_t* s, const std::string& SQL, bind_array_t* binds) {
    dbgprintf(DBG_EXEC, "(query)OCI parsing SQL: %s\n", SQL.c_str());
    // The guard frees the handle on every return below.
    stmt_guard g{prepare_or_die(s, SQL, APPLY_ERR_QUERY_PREPARE)};
    std::vector<sb2> indicators;
    std::string err;
    if (bind_array_OCI(s, g.st, binds, indicators, &err) != 0)
        ui_fatal3(APPLY_ERR_QUERY_BIND, "Execution of '[_1]' failed: [_2]", SQL.c_str(), err.c_str());
    // Only the first select-list column is defined, as a 32-bit integer. A NULL there (indicator
    // -1) is read as 0.
    int32_t value = 0;
    sb2 ind = 0;
    OCIDefine* d = nullptr;
    checkerr(s->errhp, OCIDefineByPos(g.st, &d, s->errhp, 1, &value, sizeof value, SQLT_INT, &ind, nullptr, nullptr,
                                      OCI_DEFAULT), 1, nullptr);
    query_result_t out;
    // Execute with one iteration fetches the first row at once. OCI_NO_DATA means no rows and is
    // not an error.
    sword r = OCIStmtExecute(s->svchp, g.st, s->errhp, 1, 0, nullptr, nullptr, OCI_DEFAULT);
    if (r != OCI_SUCCESS && r != OCI_SUCCESS_WITH_INFO && r != OCI_NO_DATA) {
        checkerr(s->errhp, r, 0, &err);
        ui_fatal3(APPLY_ERR_QUERY_EXEC, "Execution of '[_1]' failed: [_2]", SQL.c_str(), err.c_str());
    }
    // Fetches one row at a time to count all rows, but keeps only the first row's value. Example:
    // two rows give rows 2 and first taken from the first row.
    while (r == OCI_SUCCESS || r == OCI_SUCCESS_WITH_INFO) {
        if (out.rows++ == 0) out.first = ind == -1 ? 0 : value;
        r = OCIStmtFetch2(g.st, s->errhp, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT);
    }
    dbgprintf(DBG_EXEC, "(query)OCI result: %d, row_count %d\n", out.first, out.rows);
    return out;
}

older_newer_query_t older_newer_query(const LCR_t* LCR, const std::string& owner, const std::string& table,
                                      bool want_older, const std::string& column_list,
                                      const sql_value_settings_t& values) {
    check_row_change(LCR);
    // The host's text stays as it is; the compared names are the upper-cased copy.
    const std::string columns = upper(trimmed_list(column_list));
    lcr_subsql_settings_t ss;
    ss.column_list = columns;
    ss.colon_binding = true;
    ss.values = values;
    // The change's values of the compared columns: its after image, else (a delete) its key image.
    auto build = [&](bool post) {
        ss.want_postimage1 = post;
        ss.want_keyimage1 = !post;
        return LCR_subSQL(LCR, ss);
    };
    lcr_subsql_t post = build(true);
    // The key image is used only when the after image has none of the compared columns, as for a
    // delete.
    older_newer_query_t q{{}, post.column_list1.empty() ? build(false) : std::move(post)};
    // The first failed check sets the reason. The second check cannot replace it because is_valid
    // is already false.
    if (q.parts.column_list1.empty() && q.parts.is_valid) {
        q.parts.is_valid = false;
        q.parts.invalid_reason = "the change has none of the compared columns " + columns;
    }
    if (q.parts.where_clause.empty() && q.parts.is_valid) {
        q.parts.is_valid = false;
        q.parts.invalid_reason = "the change has no key values to find the target row by";
    }
    // Ascending by the compared columns; on a tie the lower decision, the target row's for both
    // handlers, comes first: a change no newer (older) than the target row does not win.
    std::string order;
    // Splits the list at commas; the condition b <= size lets the last name through. Example:
    // "TS,VER" gives "TS, VER, ", and "decision" closes the order list.
    for (size_t b = 0; b <= columns.size();) {
        const size_t e = std::min(columns.find(',', b), columns.size());
        order += sql_identifier(columns.substr(b, e - b), false) + ", ";
        b = e + 1;
    }
    // The target row is labelled 0 for the older handler and 1 for the newer one, and the change
    // gets the other label.
    const int target_decision = want_older ? 0 : 1;
    // Example, newer on TS: the target row has TS 5 and decision 1, the change has TS 7 and
    // decision 0. The first row sorted is the target's, so its decision 1 means overwrite.
    q.SQL = "select decision from (select " + std::to_string(target_decision) + " decision, " + q.parts.column_list1 +
            " from " + qualified(owner, table) + " where (1=1) " + q.parts.where_clause + " union all select " +
            std::to_string(1 - target_decision) + ", " + q.parts.value_list1 + " from dual  order by " + order +
            "decision) subq";
    return q;
}

// -1 when no query could be built; otherwise the decision from older_newer_decision.
int older_or_newer_OCI(ora_session_OCI_t* s, const LCR_t* LCR, const std::string& owner, const std::string& table,
                       bool want_older, const std::string& column_list, const sql_value_settings_t& values) {
    older_newer_query_t q = older_newer_query(LCR, owner, table, want_older, column_list, values);
    if (!q.parts.is_valid) {
        dbgprintf(DBG_INFO, "Older/newer conflict handler has no query: %s\n", q.parts.invalid_reason.c_str());
        return -1;
    }
    return older_newer_decision(q, execute_SQL_query_OCI(s, q.SQL, q.parts.bind_array));
}

// The dual row is always one of the rows. Two rows mean one target row matched. One row means no
// target row was found (-1). More than two mean the key matched several target rows (-2).
int older_newer_decision(const older_newer_query_t& q, const query_result_t& r) {
    if (r.rows == 2) return r.first == 1 ? DECISION_OVERWRITE : DECISION_IGNORE;
    if (r.rows > 2) return -2;
    dbgprintf(DBG_INFO, "Older/newer conflinct handler failed to select a winner: %s\n%s\n", q.SQL.c_str(),
              q.parts.value_list1.c_str());
    return -1;
}

plsql_handler_block_t plsql_handler_block(const LCR_t* LCR, const std::string& owner, const std::string& table,
                                          const std::string& function, const sql_value_settings_t& values) {
    check_row_change(LCR);
    lcr_subsql_settings_t ss;
    ss.colon_binding = true;
    ss.values = values;
    ss.want_postimage1 = true;
    ss.into_prefix1 = "rec_new.";
    ss.want_keyimage2 = true;
    ss.into_prefix2 = "rec_old.";
    ss.want_resultbind = true;
    // The first build uses the key image as the second row. A non-empty where clause means the
    // target row can be found by key.
    lcr_subsql_t keyed_parts = LCR_subSQL(LCR, ss);
    const bool keyed = !keyed_parts.where_clause.empty();
    // No key to find the row by: the function gets the before image as the old row.
    ss.want_preimage2 = !keyed;
    // Without a key, the block is built again with the before image as the old row.
    plsql_handler_block_t b{{}, keyed ? std::move(keyed_parts) : LCR_subSQL(LCR, ss)};
    const lcr_subsql_t& p = b.parts;
    const std::string t = qualified(owner, table);
    // An empty into list adds no statement, so an image with no columns assigns nothing.
    auto assign = [](const std::string& placeholders, const std::string& into) {
        return into.empty() ? std::string() : "select " + placeholders + "\ninto " + into + "\nfrom dual;\n";
    };
    // rec_key: the key values (the same binds as the old row's, which are the key image here).
    std::string key_into;
    if (keyed && !p.into_list2.empty()) {
        key_into = p.into_list2;
        // "rec_old." and "rec_key." are both 8 characters, so each replacement keeps later offsets
        // in step and the search moves on past it.
        for (size_t at = 0; (at = key_into.find("rec_old.", at)) != std::string::npos; at += 8)
            key_into.replace(at, 8, "rec_key.");
    }
    // With a key, the current target row is selected into rec_old, replacing the key-image values
    // assigned before it. no_data_found sets rec_old_found false. Without a key, rec_old keeps the
    // before image and rec_old_found is false.
    const std::string fetch = keyed ? "begin\nselect *\ninto rec_old\nfrom " + t + "\nwhere (1=1) " + p.where_clause +
                                          ";\nrec_old_found := true;\nexception when no_data_found then "
                                          "rec_old_found:=false;\nend;\n"
                                    : std::string("rec_old_found:=false;\n");
    // Order inside the block: assign rec_new, rec_old and rec_key from the binds, then fetch the
    // target row, then call the function with its result bound to resultbind.
    b.SQL = "declare\nrec_old " + t + "%rowtype;\nrec_old_found boolean;\nrec_new " + t + "%rowtype;\nrec_key " + t +
            "%rowtype;\nbegin\n" + assign(p.value_list1, p.into_list1) + assign(p.value_list2, p.into_list2) +
            assign(p.value_list2, key_into) + fetch + p.resultbind + " := " + function +
            "(rec_old, rec_old_found, rec_key, rec_new);\nend;\n";
    return b;
}

// Accepts one digit from 0 to 4 followed only by spaces. Example: "1  " gives DECISION_OVERWRITE;
// "12", "5" or an empty text give -1.
int plsql_result_decision(const std::string& result) {
    if (result.empty() || result[0] < '0' || result[0] > '4') return -1;
    if (result.find_first_not_of(' ', 1) != std::string::npos) return -1;
    static const int decisions[] = {DECISION_IGNORE, DECISION_OVERWRITE, DECISION_RETRY, DECISION_DONE, DECISION_FORCE};
    return decisions[result[0] - '0'];
}

int plsql_handler_OCI(ora_session_OCI_t* s, const LCR_t* LCR, const std::string& owner, const std::string& table,
                      const std::string& function, const sql_value_settings_t& values) {
    plsql_handler_block_t b = plsql_handler_block(LCR, owner, table, function, values);
    if (!b.parts.is_valid)
        ui_fatal3(APPLY_ERR_PLSQL_PREPARE, "Prepare of '[_1]' failed: [_2]", b.SQL.c_str(), b.parts.invalid_reason.c_str());
    dbgprintf(DBG_EXEC, "(PLSQL)OCI parsing SQL: %s\n", b.SQL.c_str());
    stmt_guard g{prepare_or_die(s, b.SQL, APPLY_ERR_PLSQL_PREPARE)};
    std::vector<sb2> indicators;
    std::string err;
    if (bind_array_OCI(s, g.st, b.parts.bind_array, indicators, &err) != 0)
        ui_fatal3(APPLY_ERR_PLSQL_BIND, "Execution of '[_1]' failed: [_2]", b.SQL.c_str(), err.c_str());
    // 21 bytes hold a null-terminated string (SQLT_STR). The "(?)" preset is what is read if the
    // block never sets the value.
    char result[21] = "(?)";
    sb2 ind = 0;
    OCIBind* bh = nullptr;
    const std::string& name = b.parts.resultbind;
    sword r = OCIBindByName(g.st, &bh, s->errhp, reinterpret_cast<const OraText*>(name.data()),
                            static_cast<sb4>(name.size()), result, sizeof result, SQLT_STR, &ind, nullptr, nullptr, 0,
                            nullptr, OCI_DEFAULT);
    if (r != OCI_SUCCESS) {
        checkerr(s->errhp, r, 0, &err);
        ui_fatal3(APPLY_ERR_PLSQL_BIND, "Execution of '[_1]' failed: [_2]", b.SQL.c_str(), err.c_str());
    }
    r = OCIStmtExecute(s->svchp, g.st, s->errhp, 1, 0, nullptr, nullptr, OCI_DEFAULT);
    if (r != OCI_SUCCESS && r != OCI_SUCCESS_WITH_INFO) {
        checkerr(s->errhp, r, 0, &err);
        ui_fatal3(APPLY_ERR_PLSQL_EXEC, "Execution of '[_1]' failed: [_2]", b.SQL.c_str(), err.c_str());
    }
    // A NULL result becomes an empty string, which plsql_handler_decision rejects. strnlen keeps
    // the read inside the buffer.
    return plsql_handler_decision(b, ind == -1 ? std::string() : std::string(result, strnlen(result, sizeof result)));
}

// A text that maps to no decision is fatal, and the report carries the text and the block.
int plsql_handler_decision(const plsql_handler_block_t& b, const std::string& text) {
    dbgprintf(DBG_EXEC, "PLSQL block: result= %s\n", text.c_str());
    const int d = plsql_result_decision(text);
    if (d == -1) ui_fatal3(APPLY_ERR_PLSQL_RESULT, "PL/SQL block returned invalid value [_1]: [_2]", text.c_str(), b.SQL.c_str());
    return d;
}
