// The OCI stand-in over PostgreSQL (libpq). Statements arrive in Oracle's dialect and are
// translated once at prepare (sql_translate); binds arrive in Oracle's external formats and are
// converted to PostgreSQL's text input (oracle_bytes); results go back the same way.
//
// Oracle semantics kept here, and how:
// - A failed statement undoes only itself. PostgreSQL aborts the whole transaction instead, and a
//   savepoint around every statement would make the common path several times dearer (a
//   subtransaction per statement). So the transaction keeps a log of its statements (prepared
//   name and bind values, and the row count each had), and only when one fails is the transaction
//   rebuilt: rolled back and the log run again, in one pipeline. A statement whose second run
//   would not do what its first did (nextval, sysdate, returning into, a LOB locator's row
//   address) is followed by a savepoint in the same pipeline, and a rebuild goes back to the
//   newest such savepoint and runs only what came after it; a long log is cut the same way. A
//   rebuild that does not give every statement its first row count (another session changed the
//   rows while the transaction was rolled back) or fails ends the session: the caller sees
//   ORA-03114 and logs on again, as after any lost connection, and redoes the transaction. The
//   first statement of a transaction opens it in the same pipeline; if it fails the transaction,
//   holding nothing else, is rolled back. A query outside a transaction runs outside one, as
//   Oracle's would.
// - A DDL statement commits the open transaction first and commits itself.
// - BEGIN, the transaction name and savepoints cannot fail on a live session: they are queued and
//   sent ahead of the transaction's next command, in its pipeline, instead of taking a round
//   trip each.
// - Errors are Oracle's numbers with PostgreSQL's message ("ORA-00001: duplicate key value ...").
// - A killed session (pg_terminate_backend) reports ORA-00028 once, then ORA-03114.
// - A one-iteration query without a row returns OCI_NO_DATA.
// - LOB locators are (table, row address, column); every LOB call is an UPDATE of that row, which
//   moves the row, so the locator follows it through the returned ctid. A locator lives within
//   the transaction that holds the row lock, as the engine uses it.
#include <libpq-fe.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "oci/fault_injection.h"
#include "oci/oci.h"
#include "oci/oracle_bytes.h"
#include "oci/sql_translate.h"

namespace {

constexpr uint32_t handle_magic = 0x74734F43;  // "tsOC"

struct handle_base {
    uint32_t magic = handle_magic;
    ub4 htype = 0;
};

template <class T>
T* checked(const void* h, ub4 type) {
    auto* b = static_cast<handle_base*>(const_cast<void*>(h));
    if (b == nullptr || b->magic != handle_magic || b->htype != type) return nullptr;
    return static_cast<T*>(b);
}

// One statement of the open transaction, kept to rebuild the transaction after a failed
// statement (see the file's head).
struct replay_entry {
    bool prepared = false;  // text is a prepared statement's name, else a statement text
    std::string text;
    std::vector<std::optional<std::string>> params;
    std::string row_count;  // the first run's row count (PQcmdTuples) of a prepared statement
    std::string savepoint;  // the savepoint this entry establishes (lower case), if any
    size_t bytes() const {
        size_t n = text.size() + 64;
        for (const auto& v : params) n += v ? v->size() + 32 : 32;
        return n;
    }
};

// Past this many statements or bytes, the log is cut by a savepoint.
constexpr size_t replay_max_entries = 2000;
constexpr size_t replay_max_bytes = 32u << 20;

// An open connection and what the backend keeps about its transaction.
struct target_link {
    PGconn* conn = nullptr;
    PGcancel* cancel = nullptr;  // made at logon: OCIBreak may use it from any thread
    bool in_txn = false;
    bool lost = false;           // the connection is gone: every call gives ORA-03114
    std::vector<std::string> savepoints;  // the transaction's own savepoints, oldest first
    std::vector<std::string> to_deallocate;
    // Commands that cannot fail once the session is there (BEGIN, the transaction name's
    // settings, SAVEPOINT), queued to go ahead of the next pipeline instead of taking a round
    // trip of their own.
    std::vector<std::string> deferred;
    // The statements since the transaction began, or since its newest base savepoint.
    std::vector<replay_entry> replay;
    size_t replay_bytes = 0;
    bool has_base = false;  // a base savepoint ("tsm_base") exists in the transaction
    // A savepoint taken before the transaction changed anything is not sent: returning to it is
    // returning to the transaction's start (ROLLBACK, BEGIN, and the settings made before it),
    // which spares every transaction that begins with a savepoint a subtransaction.
    std::string start_savepoint;              // its name (lower case); empty: none
    std::vector<replay_entry> start_entries;  // the log before it
    ~target_link() {
        if (cancel) PQfreeCancel(cancel);
        if (conn) PQfinish(conn);
    }
    void forget_transaction() {
        in_txn = false;
        savepoints.clear();
        replay.clear();
        replay_bytes = 0;
        has_base = false;
        start_savepoint.clear();
        start_entries.clear();
    }
    void log(replay_entry&& entry) {
        replay_bytes += entry.bytes();
        replay.push_back(std::move(entry));
    }
    void new_base() {
        replay.clear();
        replay_bytes = 0;
        has_base = true;
    }
    bool log_full() const { return replay.size() >= replay_max_entries || replay_bytes >= replay_max_bytes; }
};

constexpr const char* base_savepoint = "SAVEPOINT tsm_base";

std::atomic<uint64_t> statement_serial{0};

}  // namespace

struct OCIEnv : handle_base {
    ub4 mode = 0;
};

struct OCIError : handle_base {
    sb4 code = 0;
    std::string message;
};

struct OCISession : handle_base {
    OCISvcCtx* svc = nullptr;
    std::string module, action;
};

struct OCISvcCtx : handle_base {
    OCIEnv* env = nullptr;
    std::shared_ptr<target_link> pg;
    OCISession session;
};

struct OCIBind : handle_base {
    std::string name;  // upper case, without the colon
    void* valuep = nullptr;
    sb4 value_sz = 0;
    ub2 dty = 0;
    sb2* indp = nullptr;
    ub2* alenp = nullptr;
    ub2* rcodep = nullptr;
    ub2 csid = 0;
    ub1 csfrm = SQLCS_IMPLICIT;
};

struct OCIDefine : handle_base {
    ub4 position = 0;
    void* valuep = nullptr;
    sb4 value_sz = 0;
    ub2 dty = 0;
    sb2* indp = nullptr;
    ub2* rlenp = nullptr;
    ub2* rcodep = nullptr;
    ub2 csid = 0;
    ub1 csfrm = SQLCS_IMPLICIT;
};

struct OCIStmt : handle_base {
    OCIEnv* env = nullptr;
    uint64_t serial = 0;
    bool prepared = false;
    std::string oracle_text;  // as prepared
    sql_translation_t tr;
    std::list<OCIBind> binds;
    std::vector<std::unique_ptr<OCIDefine>> defines;
    // Server-side prepared forms (plain, and a query with ctid for LOB defines), and where.
    std::weak_ptr<target_link> prepared_on[2];
    PGresult* result = nullptr;
    int next_row = 0;
    ub4 row_count = 0;
    ~OCIStmt() {
        if (result) PQclear(result);
    }
    std::string server_name(int variant) const {
        return "tsm_" + std::to_string(serial) + (variant ? "_c" : "");
    }
};

struct OCILobLocator : handle_base {
    std::weak_ptr<target_link> pg;
    std::string table, column, ctid;
    bool valid = false;
    bool is_blob = false;
    bool is_open = false;
    ub1 csfrm = SQLCS_IMPLICIT;
};

struct OCIThreadMutex {
    std::mutex m;
};
struct OCIThreadId {
    std::thread::id id;
};
struct OCIThreadHandle {
    std::thread t;
};

namespace {

sword set_error(OCIError* e, int code, const std::string& text) {
    if (e) {
        char head[16];
        std::snprintf(head, sizeof head, "ORA-%05d: ", code);
        e->code = code;
        e->message = text.rfind("ORA-", 0) == 0 ? text : head + text;
    }
    return OCI_ERROR;
}

sword ok(OCIError* e) {
    if (e) {
        e->code = 0;
        e->message.clear();
    }
    return OCI_SUCCESS;
}

// SQLSTATE to the Oracle error the same failure raises there.
int ora_code_for(const char* sqlstate, const char* message) {
    if (sqlstate == nullptr) return 3114;
    const std::string s = sqlstate;
    struct pair {
        const char* state;
        int code;
    };
    static const pair table[] = {
        {"23505", 1},    {"23502", 1400}, {"22P02", 1722}, {"22003", 1438}, {"22001", 12899}, {"42P01", 942},
        {"P0002", 1403}, {"P0003", 1422}, {"40P01", 60},   {"55P03", 54},   {"57014", 1013},  {"57P01", 28},
        {"57P02", 28},   {"57P03", 1089}, {"42703", 904},  {"42883", 904},  {"42601", 900},   {"42P07", 955},
        {"42710", 955},  {"23514", 2290}, {"22012", 1476}, {"22007", 1861}, {"22008", 1841},  {"3B001", 1086},
        {"40001", 8177}, {"42501", 1031}, {"0A000", 3001}, {"25006", 1456}, {"2BP01", 2292},  {"26000", 1003},
        {"22023", 1722}, {"42804", 932},  {"22021", 29275}, {"08006", 3114}, {"08003", 3114}, {"08000", 3114}, {"21000", 1422},
    };
    if (s == "23503") {
        // Deleting a parent row that is still referenced, or a child without its parent.
        return message && std::strstr(message, "is still referenced") ? 2292 : 2291;
    }
    for (const pair& p : table)
        if (s == p.state) return p.code;
    if (s.rfind("08", 0) == 0) return 3114;
    return 600;
}

sword error_from_result(OCIError* e, const PGresult* r, target_link& pg) {
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string message = primary ? primary : (pg.conn ? PQerrorMessage(pg.conn) : "not connected");
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    if (pg.conn && PQstatus(pg.conn) == CONNECTION_BAD) pg.lost = true;
    int code = ora_code_for(state, primary);
    if (pg.lost && code != 28) code = 3114;
    if (code == 3114) message = "not connected to ORACLE (" + message + ")";
    if (code == 600) message = "internal error code, arguments: [SQLSTATE " + std::string(state) + "], [" + message + "]";
    return set_error(e, code, message);
}

// One command of a pipeline.
struct pipe_cmd {
    enum kind_t { plain, prepare, exec_prepared };
    pipe_cmd(kind_t k, std::string t, std::string n = {}) : kind(k), text(std::move(t)), name(std::move(n)) {}
    kind_t kind = plain;
    std::string text;  // statement text, or the prepared name for exec_prepared
    std::string name;  // prepare: the name to give
    const std::vector<std::optional<std::string>>* params = nullptr;
    int nparams = 0;
    PGresult* result = nullptr;
    bool ignore_error = false;
};

struct pipe_results {
    std::vector<pipe_cmd> cmds;
    ~pipe_results() {
        for (pipe_cmd& c : cmds)
            if (c.result) PQclear(c.result);
    }
    pipe_cmd& add(pipe_cmd c) {
        cmds.push_back(std::move(c));
        return cmds.back();
    }
    // The first failed command (not one whose errors are ignored), or null.
    const pipe_cmd* failed() const {
        for (const pipe_cmd& c : cmds) {
            if (c.ignore_error) continue;
            const ExecStatusType st = c.result ? PQresultStatus(c.result) : PGRES_FATAL_ERROR;
            if (st == PGRES_FATAL_ERROR) return &c;
        }
        for (const pipe_cmd& c : cmds)
            if (!c.ignore_error && (!c.result || PQresultStatus(c.result) == PGRES_PIPELINE_ABORTED)) return &c;
        return nullptr;
    }
};

// Sends the commands as one pipeline with one sync and reads every result. Returns false when
// the connection failed (the results then hold what arrived).
bool run_pipeline(target_link& pg, pipe_results& p) {
    if (pg.lost || pg.conn == nullptr) return false;
    PGconn* c = pg.conn;
    // The queued commands go first, in the same pipeline: BEGIN ahead of them (settings made
    // before it then go with a rollback of the transaction, as the replay log knows), and
    // neighbouring settings as one statement.
    std::vector<std::string> texts = std::move(pg.deferred);
    pg.deferred.clear();
    if (auto b = std::find(texts.begin(), texts.end(), "BEGIN"); b != texts.end() && b != texts.begin()) {
        // What came before BEGIN now runs in the transaction: a rebuild must run it again.
        std::vector<replay_entry> moved;
        for (auto t = texts.begin(); t != b; ++t) moved.push_back({false, *t, {}, {}, {}});
        pg.replay.insert(pg.replay.begin(), moved.begin(), moved.end());
        for (const replay_entry& m : moved) pg.replay_bytes += m.bytes();
        texts.erase(b);
        texts.insert(texts.begin(), "BEGIN");
    }
    constexpr std::string_view settings_head = "select set_config(";
    pipe_results queued;
    for (std::string& t : texts) {
        if (!queued.cmds.empty() && t.starts_with(settings_head) && queued.cmds.back().text.starts_with(settings_head)) {
            queued.cmds.back().text += ", " + t.substr(std::string_view("select ").size());
            continue;
        }
        queued.add({pipe_cmd::plain, std::move(t)});
    }
    std::vector<pipe_cmd*> all;
    all.reserve(queued.cmds.size() + p.cmds.size());
    for (pipe_cmd& cmd : queued.cmds) all.push_back(&cmd);
    for (pipe_cmd& cmd : p.cmds) all.push_back(&cmd);
    // A queued command's error is the caller's to report (its first command stands for it): a
    // session ended by the server fails on whatever comes first.
    auto hand_over_queued_error = [&] {
        const pipe_cmd* f = queued.failed();
        if (f == nullptr || f->result == nullptr || p.cmds.empty()) return;
        pipe_cmd& first = p.cmds.front();
        if (first.result) PQclear(first.result);
        first.result = f->result;
        const_cast<pipe_cmd*>(f)->result = nullptr;
    };
    std::vector<const char*> values;
    for (pipe_cmd* cmd : all) {
        int rc = 0;
        values.clear();
        if (cmd->params)
            for (const auto& v : *cmd->params) values.push_back(v ? v->c_str() : nullptr);
        switch (cmd->kind) {
            case pipe_cmd::plain:
                rc = PQsendQueryParams(c, cmd->text.c_str(), static_cast<int>(values.size()), nullptr,
                                       values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
                break;
            case pipe_cmd::prepare:
                rc = PQsendPrepare(c, cmd->name.c_str(), cmd->text.c_str(), cmd->nparams, nullptr);
                break;
            case pipe_cmd::exec_prepared:
                rc = PQsendQueryPrepared(c, cmd->text.c_str(), static_cast<int>(values.size()),
                                         values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
                break;
        }
        if (!rc) {
            pg.lost = PQstatus(c) == CONNECTION_BAD;
            if (pg.lost) return false;
        }
    }
    if (!PQpipelineSync(c) || PQflush(c) != 0) {
        pg.lost = PQstatus(c) == CONNECTION_BAD;
        // What arrived before the failure (a FATAL error naming why) is still read below.
    }
    bool synced_early = false;
    for (pipe_cmd* cmd : all) {
        PGresult* r = PQgetResult(c);
        if (r == nullptr) {
            pg.lost = true;
            hand_over_queued_error();
            return false;
        }
        if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {  // the server stopped early
            PQclear(r);
            pg.lost = PQstatus(c) == CONNECTION_BAD;
            if (pg.lost) {
                hand_over_queued_error();
                return false;
            }
            synced_early = true;
            break;
        }
        cmd->result = r;
        // Each command's results end with a null.
        while (PGresult* extra = PQgetResult(c)) PQclear(extra);
        if (PQstatus(c) == CONNECTION_BAD) {
            pg.lost = true;
            hand_over_queued_error();
            return false;
        }
    }
    if (!synced_early) {
        PGresult* sync = PQgetResult(c);
        const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
        if (sync) PQclear(sync);
        if (!synced) {
            pg.lost = true;
            hand_over_queued_error();
            return false;
        }
    }
    // A queued command that failed leaves the session in a state nobody asked for: it is given up
    // as a lost connection (the caller logs on again and redoes its transaction).
    if (queued.failed()) {
        hand_over_queued_error();
        PQfinish(pg.conn);
        pg.conn = nullptr;
        pg.lost = true;
        return false;
    }
    return true;
}

sword lost_error(OCIError* e, target_link& pg, const pipe_results& p) {
    // The failed command's result names why, when the server said so (ORA-00028 for a killed
    // session); later calls find the connection gone.
    for (const pipe_cmd& c : p.cmds)
        if (c.result && PQresultStatus(c.result) == PGRES_FATAL_ERROR) return error_from_result(e, c.result, pg);
    pg.lost = true;
    return error_from_result(e, nullptr, pg);
}

// Runs simple commands (no binds); the transaction state is the caller's.
sword run_simple(target_link& pg, OCIError* e, std::initializer_list<std::string> texts) {
    pipe_results p;
    for (const std::string& t : texts) p.add({pipe_cmd::plain, t});
    if (!run_pipeline(pg, p)) return lost_error(e, pg, p);
    if (const pipe_cmd* f = p.failed()) return error_from_result(e, f->result, pg);
    return ok(e);
}

sword not_connected(OCIError* e) { return set_error(e, 3114, "not connected to ORACLE"); }

// SYSDATE of a statement executed now: the time of day in the zone orafce's own sysdate() uses
// (GMT), to the second, as the database's DATE holds it.
std::string sysdate_text() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    gmtime_r(&now, &t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
    return buf;
}

// Ends the transaction with `texts` (COMMIT or ROLLBACK) and, in the same pipeline, releases the
// server's prepared statements whose handles were freed or prepared again meanwhile: a session
// that is always in a transaction would otherwise keep every statement it ever prepared.
sword run_ending(target_link& pg, OCIError* e, std::initializer_list<std::string> texts) {
    pipe_results p;
    for (const std::string& t : texts) p.add({pipe_cmd::plain, t});
    for (const std::string& name : pg.to_deallocate) p.add({pipe_cmd::plain, "DEALLOCATE " + name}).ignore_error = true;
    pg.to_deallocate.clear();
    if (!run_pipeline(pg, p)) return lost_error(e, pg, p);
    if (const pipe_cmd* f = p.failed()) return error_from_result(e, f->result, pg);
    return ok(e);
}

// A bind's value as PostgreSQL's text input; nullopt is NULL. False with the error set when the
// bytes are not a value of the bind's type.
bool bind_text(const OCIBind& b, std::optional<std::string>& out, OCIError* e) {
    out.reset();
    if (b.indp && *b.indp == -1) return true;
    if (b.valuep == nullptr && b.value_sz != 0) {
        set_error(e, 1008, "not all variables bound");
        return false;
    }
    size_t len = b.alenp ? *b.alenp : static_cast<size_t>(std::max<sb4>(b.value_sz, 0));
    const char* p = static_cast<const char*>(b.valuep);
    if (b.dty == SQLT_STR) len = p ? strnlen(p, len) : 0;
    const std::string_view bytes(p ? p : "", p ? len : 0);
    switch (b.dty) {
        case SQLT_CHR:
        case SQLT_STR:
        case SQLT_AFC:
        case SQLT_LNG: {
            if (bytes.empty()) return true;  // Oracle's empty string is NULL
            if (b.csid == OCI_UTF16ID) {
                auto t = oci_bytes::utf16_to_utf8(bytes);
                if (!t) {
                    set_error(e, 29275, "partial multibyte character");
                    return false;
                }
                if (t->empty()) return true;
                out = std::move(*t);
            } else {
                out = std::string(bytes);
            }
            return true;
        }
        case SQLT_NUM: {
            if (bytes.empty()) return true;
            auto t = oci_bytes::number_to_text(bytes);
            if (!t) {
                set_error(e, 1722, "invalid number");
                return false;
            }
            out = std::move(*t);
            return true;
        }
        case SQLT_DAT: {
            if (bytes.empty()) return true;
            auto t = oci_bytes::date_to_text(bytes);
            if (!t) {
                set_error(e, 1858, "invalid DATE bytes");
                return false;
            }
            out = std::move(*t);
            return true;
        }
        case SQLT_BIN:
        case SQLT_LBI:
            if (bytes.empty()) return true;
            out = oci_bytes::bytes_to_bytea_text(bytes);
            return true;
        case SQLT_INT:
        case SQLT_UIN: {
            long long v = 0;
            unsigned long long uv = 0;
            const bool is_signed = b.dty == SQLT_INT;
            switch (len) {
                case 1: is_signed ? v = *reinterpret_cast<const int8_t*>(p) : uv = *reinterpret_cast<const uint8_t*>(p); break;
                case 2: { int16_t s; uint16_t u; std::memcpy(&s, p, 2); std::memcpy(&u, p, 2); v = s; uv = u; break; }
                case 4: { int32_t s; uint32_t u; std::memcpy(&s, p, 4); std::memcpy(&u, p, 4); v = s; uv = u; break; }
                case 8: { int64_t s; uint64_t u; std::memcpy(&s, p, 8); std::memcpy(&u, p, 8); v = s; uv = u; break; }
                default: set_error(e, 3115, "unsupported network datatype or representation"); return false;
            }
            out = is_signed ? std::to_string(v) : std::to_string(uv);
            return true;
        }
        case SQLT_FLT: {
            double d;
            if (len == 4) {
                float f;
                std::memcpy(&f, p, 4);
                d = f;
            } else if (len == 8) {
                std::memcpy(&d, p, 8);
            } else {
                set_error(e, 3115, "unsupported network datatype or representation");
                return false;
            }
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.17g", d);
            out = buf;
            return true;
        }
        default:
            set_error(e, 3115, "unsupported network datatype or representation");
            return false;
    }
}

// Writes one result value into a define or an output bind in its external type. `v` is null for
// NULL; `type_oid` is the column's PostgreSQL type.
sword write_value(OCIError* e, void* valuep, sb4 value_sz, ub2 dty, ub2 csid, sb2* indp, ub2* rlenp, ub2* rcodep,
                  const char* v, int vlen, Oid type_oid) {
    constexpr Oid bytea_oid = 17;
    if (rcodep) *rcodep = 0;
    if (v == nullptr) {
        if (indp == nullptr) return set_error(e, 1405, "fetched column value is NULL");
        *indp = -1;
        if (rlenp) *rlenp = 0;
        return OCI_SUCCESS;
    }
    if (indp) *indp = 0;
    const std::string_view text(v, static_cast<size_t>(vlen));
    std::string bytes;
    switch (dty) {
        case SQLT_INT:
        case SQLT_UIN: {
            errno = 0;
            const double d = std::strtod(v, nullptr);
            const long long n = std::llround(d);
            switch (value_sz) {
                case 1: { int8_t x = static_cast<int8_t>(n); std::memcpy(valuep, &x, 1); break; }
                case 2: { int16_t x = static_cast<int16_t>(n); std::memcpy(valuep, &x, 2); break; }
                case 4: { int32_t x = static_cast<int32_t>(n); std::memcpy(valuep, &x, 4); break; }
                case 8: { int64_t x = n; std::memcpy(valuep, &x, 8); break; }
                default: return set_error(e, 3115, "unsupported network datatype or representation");
            }
            if (rlenp) *rlenp = static_cast<ub2>(value_sz);
            return OCI_SUCCESS;
        }
        case SQLT_FLT: {
            const double d = std::strtod(v, nullptr);
            if (value_sz == 4) {
                const float f = static_cast<float>(d);
                std::memcpy(valuep, &f, 4);
            } else if (value_sz == 8) {
                std::memcpy(valuep, &d, 8);
            } else {
                return set_error(e, 3115, "unsupported network datatype or representation");
            }
            if (rlenp) *rlenp = static_cast<ub2>(value_sz);
            return OCI_SUCCESS;
        }
        case SQLT_NUM: {
            auto b = oci_bytes::text_to_number(text);
            if (!b) return set_error(e, 1722, "invalid number");
            bytes = std::move(*b);
            break;
        }
        case SQLT_DAT: {
            auto b = oci_bytes::text_to_date(text);
            if (!b) return set_error(e, 1858, "not a DATE value: " + std::string(text));
            bytes = std::move(*b);
            break;
        }
        case SQLT_BIN:
        case SQLT_LBI:
            if (type_oid == bytea_oid) {
                auto b = oci_bytes::bytea_text_to_bytes(text);
                if (!b) return set_error(e, 932, "inconsistent datatypes");
                bytes = std::move(*b);
            } else {
                bytes = std::string(text);
            }
            break;
        case SQLT_CHR:
        case SQLT_STR:
        case SQLT_AFC:
        case SQLT_LNG:
            if (type_oid == bytea_oid) {
                // RAW read as text is its hex digits, upper case.
                auto b = oci_bytes::bytea_text_to_bytes(text);
                std::string hex = b ? std::string(text.substr(2)) : std::string(text);
                for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                bytes = std::move(hex);
            } else {
                bytes = std::string(text);
            }
            if (csid == OCI_UTF16ID) {
                auto u = oci_bytes::utf8_to_utf16(bytes);
                if (!u) return set_error(e, 29275, "partial multibyte character");
                bytes = std::move(*u);
            }
            break;
        default:
            return set_error(e, 3115, "unsupported network datatype or representation");
    }
    size_t room = static_cast<size_t>(std::max<sb4>(value_sz, 0));
    if (dty == SQLT_STR) {
        if (room == 0) return set_error(e, 1406, "fetched column value was truncated");
        --room;
    }
    const bool truncated = bytes.size() > room;
    const size_t n = truncated ? room : bytes.size();
    if (n) std::memcpy(valuep, bytes.data(), n);
    size_t written = n;
    if (dty == SQLT_AFC && n < room) {
        // Fixed character: blank-padded to the buffer.
        if (csid == OCI_UTF16ID) {
            const uint16_t space = 0x20;
            for (; written + 2 <= room; written += 2) std::memcpy(static_cast<char*>(valuep) + written, &space, 2);
        } else {
            std::memset(static_cast<char*>(valuep) + n, ' ', room - n);
            written = room;
        }
    }
    if (dty == SQLT_STR) static_cast<char*>(valuep)[n] = '\0';
    if (rlenp) *rlenp = static_cast<ub2>(written);
    if (truncated) {
        if (indp) *indp = static_cast<sb2>(std::min<size_t>(bytes.size(), 32767));
        if (rcodep) *rcodep = 1406;
        set_error(e, 1406, "fetched column value was truncated");
        return OCI_SUCCESS_WITH_INFO;
    }
    return OCI_SUCCESS;
}

bool is_lob_type(ub2 dty) { return dty == SQLT_BLOB || dty == SQLT_CLOB; }

std::string quote_ident(const char* name) {
    std::string r = "\"";
    for (const char* p = name; *p; ++p) {
        if (*p == '"') r += '"';
        r += *p;
    }
    return r + "\"";
}

void set_locator(OCILobLocator* loc, const std::shared_ptr<target_link>& pg, const std::string& table,
                 const std::string& column, const char* ctid, ub2 dty, ub1 csfrm) {
    loc->pg = pg;
    loc->table = table;
    loc->column = column;
    loc->ctid = ctid ? ctid : "";
    loc->valid = ctid != nullptr;
    loc->is_blob = dty == SQLT_BLOB;
    loc->is_open = false;
    loc->csfrm = csfrm;
}

// Fills the defines from one row of the statement's result.
sword fill_defines(OCIStmt* st, const std::shared_ptr<target_link>& pg, int row, OCIError* e) {
    sword status = OCI_SUCCESS;
    PGresult* r = st->result;
    const int nf = PQnfields(r);
    for (const auto& d : st->defines) {
        if (!d) continue;
        const int col = static_cast<int>(d->position) - 1;
        if (col >= nf) return set_error(e, 1007, "variable not in select list");
        const bool is_null = PQgetisnull(r, row, col);
        if (is_lob_type(d->dty)) {
            auto* loc = *static_cast<OCILobLocator**>(d->valuep);
            if (checked<OCILobLocator>(loc, OCI_DTYPE_LOB) == nullptr) return OCI_INVALID_HANDLE;
            if (is_null) {
                if (d->indp) *d->indp = -1;
                loc->valid = false;
                continue;
            }
            if (d->indp) *d->indp = 0;
            set_locator(loc, pg, st->tr.table, quote_ident(PQfname(r, col)), PQgetvalue(r, row, nf - 1), d->dty,
                        d->csfrm);
            continue;
        }
        const sword s = write_value(e, d->valuep, d->value_sz, d->dty, d->csid, d->indp, d->rlenp, d->rcodep,
                                    is_null ? nullptr : PQgetvalue(r, row, col), PQgetlength(r, row, col),
                                    PQftype(r, col));
        if (s == OCI_ERROR || s == OCI_INVALID_HANDLE) return s;
        if (s == OCI_SUCCESS_WITH_INFO) status = s;
    }
    return status;
}

// Output binds of "returning ... into", from the first returned row.
sword fill_returning(OCIStmt* st, const std::shared_ptr<target_link>& pg, PGresult* r, OCIError* e) {
    if (PQntuples(r) == 0) return OCI_SUCCESS;
    const int nf = PQnfields(r);
    for (size_t i = 0; i < st->tr.returning_into.size(); ++i) {
        OCIBind* b = nullptr;
        for (OCIBind& x : st->binds)
            if (x.name == st->tr.returning_into[i]) b = &x;
        if (b == nullptr) return set_error(e, 1008, "not all variables bound");
        const int col = static_cast<int>(i);
        if (col >= nf - 1) return set_error(e, 1007, "variable not in select list");
        const bool is_null = PQgetisnull(r, 0, col);
        if (is_lob_type(b->dty)) {
            auto* loc = *static_cast<OCILobLocator**>(b->valuep);
            if (checked<OCILobLocator>(loc, OCI_DTYPE_LOB) == nullptr) return OCI_INVALID_HANDLE;
            if (b->indp) *b->indp = is_null ? -1 : 0;
            if (is_null) {
                loc->valid = false;
                continue;
            }
            set_locator(loc, pg, st->tr.table, st->tr.returning_exprs[i], PQgetvalue(r, 0, nf - 1), b->dty, b->csfrm);
            continue;
        }
        const sword s = write_value(e, b->valuep, b->value_sz, b->dty, b->csid, b->indp, b->alenp, b->rcodep,
                                    is_null ? nullptr : PQgetvalue(r, 0, col), PQgetlength(r, 0, col), PQftype(r, col));
        if (s == OCI_ERROR) return s;
    }
    return OCI_SUCCESS;
}

// Rebuilds the open transaction after a failed statement: back to the base savepoint (or the
// transaction's start) and the logged statements again, in one pipeline. False, with the session
// ended, when the statements do not run again exactly as they first did.
bool rebuild_transaction(target_link& pg, std::string& why) {
    pipe_results p;
    if (pg.has_base) {
        p.add({pipe_cmd::plain, "ROLLBACK TO SAVEPOINT tsm_base"});
    } else {
        p.add({pipe_cmd::plain, "ROLLBACK"});
        p.add({pipe_cmd::plain, "BEGIN"});
    }
    std::vector<size_t> at(pg.replay.size(), SIZE_MAX);  // the command of each entry (none: not sent)
    for (size_t i = 0; i < pg.replay.size(); ++i) {
        const replay_entry& r = pg.replay[i];
        if (r.text.empty()) continue;  // the savepoint at the transaction's start
        pipe_cmd c{r.prepared ? pipe_cmd::exec_prepared : pipe_cmd::plain, r.text};
        c.params = &r.params;
        at[i] = p.cmds.size();
        p.add(std::move(c));
    }
    bool same = run_pipeline(pg, p) && p.failed() == nullptr;
    // Row changes must change the same rows; settings and savepoints have no count that matters.
    for (size_t i = 0; same && i < pg.replay.size(); ++i)
        same = !pg.replay[i].prepared || pg.replay[i].row_count == PQcmdTuples(p.cmds[at[i]].result);
    if (same) return true;
    if (const pipe_cmd* f = p.failed(); f && f->result)
        if (const char* m = PQresultErrorField(f->result, PG_DIAG_MESSAGE_PRIMARY)) why = m;
    if (why.empty()) why = "a statement changed other rows than before";
    if (pg.conn) {
        PQfinish(pg.conn);  // the server rolls the transaction back and releases its locks
        pg.conn = nullptr;
    }
    pg.lost = true;
    pg.forget_transaction();
    pg.deferred.clear();
    return false;
}

// Runs one statement with Oracle's statement-level rollback (see the file's head). `body` adds
// the statement's own commands to the pipeline and returns the index of the one whose result
// counts. `entry` is the statement as a rebuild runs it again, or null when it cannot be run
// again (a base savepoint then follows it); it is logged once the statement succeeded.
template <class Body>
sword run_with_statement_rollback(target_link& pg, OCIError* e, bool open_transaction, pipe_results& p, Body body,
                                  size_t& result_index, replay_entry* entry) {
    const bool had_txn = pg.in_txn;
    size_t base_before = SIZE_MAX;
    if (!had_txn) {
        for (const std::string& name : pg.to_deallocate) p.add({pipe_cmd::plain, "DEALLOCATE " + name}).ignore_error = true;
        pg.to_deallocate.clear();
        if (open_transaction) p.add({pipe_cmd::plain, "BEGIN"});
    } else if (entry && pg.log_full()) {
        base_before = p.cmds.size();
        p.add({pipe_cmd::plain, base_savepoint});
    }
    result_index = body(p);
    const bool base_after = open_transaction && entry == nullptr;
    if (base_after) p.add({pipe_cmd::plain, base_savepoint});
    if (!run_pipeline(pg, p)) return lost_error(e, pg, p);
    if (const pipe_cmd* f = p.failed()) {
        const sword s = error_from_result(e, f->result, pg);
        if (!had_txn) {
            // The transaction this statement opened holds nothing else.
            if (open_transaction) run_simple(pg, nullptr, {"ROLLBACK"});
            pg.forget_transaction();
            return s;
        }
        if (base_before != SIZE_MAX && p.cmds[base_before].result &&
            PQresultStatus(p.cmds[base_before].result) == PGRES_COMMAND_OK)
            pg.new_base();
        std::string why;
        if (!rebuild_transaction(pg, why)) {
            const std::string first = e ? e->message : std::string();
            return set_error(e, 3114, "not connected to ORACLE (the transaction could not be rebuilt after a failed "
                                      "statement: " + why + "; the statement had failed with " + first + ")");
        }
        return s;
    }
    if (open_transaction) pg.in_txn = true;
    if (base_before != SIZE_MAX) pg.new_base();
    if (base_after) {
        pg.new_base();
    } else if (entry && pg.in_txn) {
        entry->row_count = PQcmdTuples(p.cmds[result_index].result);
        pg.log(std::move(*entry));
    }
    return OCI_SUCCESS;
}

std::shared_ptr<target_link> live_conn(OCISvcCtx* svc) {
    if (svc == nullptr || !svc->pg) return nullptr;
    return svc->pg;
}

// The test hook of fault_injection.h.
struct injected_fault {
    std::mutex m;
    std::atomic<bool> armed{false};  // read without the lock first: the common path pays nothing
    int code = 0;
    std::string match;  // upper case
    std::string message;
} g_fault;

std::string upper_text(std::string_view t) {
    std::string r(t);
    for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

// True (with the error set) when the armed fault matches this statement text; it then disarms.
bool fault_fires(std::string_view oracle_text, OCIError* e) {
    if (!g_fault.armed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> g(g_fault.m);
    if (!g_fault.armed || upper_text(oracle_text).find(g_fault.match) == std::string::npos) return false;
    g_fault.armed = false;
    set_error(e, g_fault.code, g_fault.message);
    return true;
}

sword execute_statement(OCISvcCtx* svc, OCIStmt* st, OCIError* e, ub4 iters) {
    auto pgp = live_conn(svc);
    if (!pgp || pgp->lost) return not_connected(e);
    target_link& pg = *pgp;
    const sql_translation_t& tr = st->tr;
    if (!st->prepared) return set_error(e, 24337, "statement handle not prepared");
    if (fault_fires(st->oracle_text, e)) return OCI_ERROR;
    if (tr.error_code) return set_error(e, tr.error_code, tr.error);
    if (st->result) {
        PQclear(st->result);
        st->result = nullptr;
    }
    st->row_count = 0;
    st->next_row = 0;

    switch (tr.kind) {
        case sql_kind::commit:
            return OCITransCommit(svc, e, OCI_DEFAULT);
        case sql_kind::rollback:
            return OCITransRollback(svc, e, OCI_DEFAULT);
        case sql_kind::ddl: {
            // Oracle commits before a DDL and the DDL commits itself.
            pipe_results p;
            if (pg.in_txn) p.add({pipe_cmd::plain, "COMMIT"});
            p.add({pipe_cmd::plain, tr.text});
            const bool ran = run_pipeline(pg, p);
            pg.forget_transaction();
            if (!ran) return lost_error(e, pg, p);
            if (const pipe_cmd* f = p.failed()) return error_from_result(e, f->result, pg);
            return ok(e);
        }
        case sql_kind::transaction_name: {
            if (pg.in_txn) return set_error(e, 1453, "SET TRANSACTION must be first statement of transaction");
            // Sent ahead of the transaction's next command.
            pg.deferred.push_back("BEGIN");
            pg.deferred.push_back(tr.text);
            pg.in_txn = true;
            pg.log({false, tr.text, {}, {}, {}});
            return ok(e);
        }
        case sql_kind::savepoint: {
            const std::string name = tr.text.substr(tr.text.find_first_of(" \t\n") + 1);
            std::string key;
            for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!pg.in_txn) pg.deferred.push_back("BEGIN");
            pg.in_txn = true;
            const bool at_start = pg.savepoints.empty() && !pg.has_base &&
                                  std::none_of(pg.replay.begin(), pg.replay.end(),
                                               [](const replay_entry& r) { return r.prepared; });
            pg.savepoints.push_back(key);
            if (at_start) {
                pg.start_savepoint = key;
                pg.start_entries = pg.replay;
                pg.log({false, {}, {}, {}, key});
                return ok(e);
            }
            // Sent ahead of the transaction's next command.
            pg.deferred.push_back(tr.text);
            pg.log({false, tr.text, {}, {}, key});
            return ok(e);
        }
        case sql_kind::rollback_to_savepoint: {
            // PostgreSQL aborts the transaction on an unknown savepoint; Oracle only reports it.
            std::string name = tr.text;
            const size_t sp = name.find_last_of(" \t\n");
            name = name.substr(sp + 1);
            std::string key;
            for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t found = pg.savepoints.size();
            for (size_t i = pg.savepoints.size(); i-- > 0;)
                if (pg.savepoints[i] == key) {
                    found = i;
                    break;
                }
            if (!pg.in_txn || found == pg.savepoints.size())
                return set_error(e, 1086, "savepoint '" + name + "' never established in this session or is invalid");
            pg.savepoints.resize(found + 1);
            if (found == 0 && key == pg.start_savepoint) {
                // Back to the transaction's start: only the settings made before the savepoint stay.
                pg.replay = pg.start_entries;
                pg.replay.push_back({false, {}, {}, {}, key});
                pg.replay_bytes = 0;
                for (const replay_entry& r : pg.replay) pg.replay_bytes += r.bytes();
                pg.has_base = false;
                std::string why;
                if (!rebuild_transaction(pg, why))
                    return set_error(e, 3114, "not connected to ORACLE (returning to the transaction's start failed: " + why + ")");
                return ok(e);
            }
            // The log keeps what the savepoint keeps. A savepoint older than the log's start (the
            // base savepoint) takes the base with it: a new one marks the state it returns to.
            size_t logged = pg.replay.size();
            for (size_t i = pg.replay.size(); i-- > 0;)
                if (pg.replay[i].savepoint == key) {
                    logged = i;
                    break;
                }
            if (logged < pg.replay.size()) {
                const sword s = run_simple(pg, e, {tr.text});
                if (s == OCI_SUCCESS) {
                    pg.replay.resize(logged + 1);
                    pg.replay_bytes = 0;
                    for (const replay_entry& r : pg.replay) pg.replay_bytes += r.bytes();
                }
                return s;
            }
            const sword s = run_simple(pg, e, {tr.text, base_savepoint});
            if (s == OCI_SUCCESS) pg.new_base();
            return s;
        }
        case sql_kind::alter_session: {
            const sword s = run_simple(pg, e, {tr.text});
            // Settings made inside a transaction go with its rollback in PostgreSQL: a rebuild
            // makes them again.
            if (s == OCI_SUCCESS && pg.in_txn) pg.log({false, tr.text, {}, {}, {}});
            return s;
        }
        case sql_kind::plsql:
            return set_error(e, 6550, tr.error);
        default:
            break;
    }

    // Query, DML or anything else: binds by name, in the order of the $k numbers.
    std::vector<std::optional<std::string>> params(tr.bind_names.size());
    for (size_t k = 0; k < tr.bind_names.size(); ++k) {
        if (tr.bind_names[k] == SQL_SYSDATE_BIND) {
            params[k] = sysdate_text();
            continue;
        }
        const OCIBind* b = nullptr;
        for (const OCIBind& x : st->binds)
            if (x.name == tr.bind_names[k]) b = &x;
        if (b == nullptr) return set_error(e, 1008, "not all variables bound");
        if (!bind_text(*b, params[k], e)) return OCI_ERROR;
    }
    const bool is_query = tr.kind == sql_kind::query;
    bool lob_defines = false;
    for (const auto& d : st->defines)
        if (d && is_lob_type(d->dty)) lob_defines = true;
    if (lob_defines && tr.query_with_ctid.empty())
        return set_error(e, 22275, "invalid LOB locator specified: a LOB is selected from one table only");
    const int variant = lob_defines ? 1 : 0;
    const std::string& text = variant ? tr.query_with_ctid : tr.text;

    // Run again by a rebuild of the transaction, a statement must do what it did the first time.
    const bool replayable = (tr.kind == sql_kind::dml || (is_query && tr.for_update)) && !lob_defines &&
                            tr.returning_into.empty() && !tr.volatile_values;
    const std::string name = st->server_name(variant);
    replay_entry entry{true, name, std::move(params), {}, {}};
    for (int attempt = 0;; ++attempt) {
        pipe_results p;
        size_t result_index = 0;
        const bool need_prepare = st->prepared_on[variant].lock() != pgp;
        // A plain query outside a transaction opens none, as in Oracle.
        const bool open_transaction = !(is_query && !tr.for_update);
        const size_t nparams = entry.params.size();
        const sword s = run_with_statement_rollback(pg, e, open_transaction, p, [&](pipe_results& q) {
            if (need_prepare) {
                pipe_cmd c{pipe_cmd::prepare, text, name};
                c.nparams = static_cast<int>(nparams);
                q.add(std::move(c));
            }
            pipe_cmd x{pipe_cmd::exec_prepared, name};
            x.params = &entry.params;
            q.add(std::move(x));
            return q.cmds.size() - 1;
        }, result_index, replayable ? &entry : nullptr);
        if (need_prepare && s == OCI_SUCCESS) st->prepared_on[variant] = pgp;
        if (s != OCI_SUCCESS) {
            // A prepared statement the server no longer has (it never had it, or lost it with a
            // failed pipeline) is prepared again once.
            if (e && e->code == 1003 && attempt == 0) {
                st->prepared_on[variant].reset();
                continue;
            }
            if (need_prepare && p.cmds.size() > 0) {
                // The prepare may have gone through before the statement failed.
                for (const pipe_cmd& c : p.cmds)
                    if (c.kind == pipe_cmd::prepare && c.result && PQresultStatus(c.result) == PGRES_COMMAND_OK)
                        pg.to_deallocate.push_back(name);
            }
            return s;
        }
        PGresult* r = p.cmds[result_index].result;
        p.cmds[result_index].result = nullptr;
        if (is_query) {
            st->result = r;
            if (iters == 0) return ok(e);
            if (PQntuples(r) == 0) return OCI_NO_DATA;
            st->row_count = 1;
            st->next_row = 1;
            return fill_defines(st, pgp, 0, e);
        }
        const char* tuples = PQcmdTuples(r);
        st->row_count = static_cast<ub4>(std::strtoul(tuples, nullptr, 10));
        sword out = OCI_SUCCESS;
        if (!tr.returning_into.empty()) out = fill_returning(st, pgp, r, e);
        PQclear(r);
        return out == OCI_SUCCESS ? ok(e) : out;
    }
}

// One LOB change: an UPDATE of the locator's row that returns the row's new address.
sword lob_update(OCISvcCtx* svc, OCIError* e, OCILobLocator* loc, const std::string& set_expr,
                 std::vector<std::optional<std::string>> params, std::string* extra_out) {
    auto pgp = live_conn(svc);
    if (!pgp || pgp->lost) return not_connected(e);
    if (!loc->valid || loc->pg.lock() != pgp) return set_error(e, 22275, "invalid LOB locator specified");
    params.push_back(loc->ctid);
    const std::string text = "update " + loc->table + " set " + loc->column + " = " + set_expr + " where ctid = $" +
                             std::to_string(params.size()) + "::tid returning ctid, length(" + loc->column + ")";
    pipe_results p;
    size_t idx = 0;
    // Not run again by a rebuild: the row's address changes with every write.
    const sword s = run_with_statement_rollback(*pgp, e, true, p, [&](pipe_results& q) {
        pipe_cmd c{pipe_cmd::plain, text};
        c.params = &params;
        q.add(std::move(c));
        return q.cmds.size() - 1;
    }, idx, nullptr);
    if (s != OCI_SUCCESS) return s;
    PGresult* r = p.cmds[idx].result;
    if (PQntuples(r) != 1) {
        loc->valid = false;
        return set_error(e, 22275, "invalid LOB locator specified: the row is gone");
    }
    loc->ctid = PQgetvalue(r, 0, 0);
    if (extra_out) *extra_out = PQgetvalue(r, 0, 1);
    return ok(e);
}

}  // namespace

void oci_test_inject_fault(int ora_code, const std::string& match, const std::string& message) {
    std::lock_guard<std::mutex> g(g_fault.m);
    g_fault.armed = true;
    g_fault.code = ora_code;
    g_fault.match = upper_text(match);
    g_fault.message = message.empty() ? "injected by the test hook for \"" + match + "\"" : message;
}

bool oci_test_clear_fault() {
    std::lock_guard<std::mutex> g(g_fault.m);
    const bool was = g_fault.armed.exchange(false);
    return was;
}

extern "C" {

sword OCIEnvNlsCreate(OCIEnv** envhpp, ub4 mode, void*, void* (*)(void*, size_t), void* (*)(void*, void*, size_t),
                      void (*)(void*, void*), size_t, void**, ub2, ub2) {
    if (envhpp == nullptr) return OCI_INVALID_HANDLE;
    auto* env = new OCIEnv;
    env->htype = OCI_HTYPE_ENV;
    env->mode = mode;
    *envhpp = env;
    return OCI_SUCCESS;
}

sword OCIHandleAlloc(const void* parenth, void** hndlpp, ub4 type, size_t, void**) {
    auto* env = checked<OCIEnv>(parenth, OCI_HTYPE_ENV);
    if (env == nullptr || hndlpp == nullptr) return OCI_INVALID_HANDLE;
    switch (type) {
        case OCI_HTYPE_ERROR: {
            auto* h = new OCIError;
            h->htype = type;
            *hndlpp = h;
            return OCI_SUCCESS;
        }
        case OCI_HTYPE_SVCCTX: {
            auto* h = new OCISvcCtx;
            h->htype = type;
            h->env = env;
            h->session.htype = OCI_HTYPE_SESSION;
            h->session.svc = h;
            *hndlpp = h;
            return OCI_SUCCESS;
        }
        case OCI_HTYPE_STMT: {
            auto* h = new OCIStmt;
            h->htype = type;
            h->env = env;
            h->serial = ++statement_serial;
            *hndlpp = h;
            return OCI_SUCCESS;
        }
        default:
            return OCI_INVALID_HANDLE;
    }
}

sword OCIHandleFree(void* hndlp, ub4 type) {
    switch (type) {
        case OCI_HTYPE_ENV:
            if (auto* h = checked<OCIEnv>(hndlp, type)) {
                h->magic = 0;
                delete h;
                return OCI_SUCCESS;
            }
            break;
        case OCI_HTYPE_ERROR:
            if (auto* h = checked<OCIError>(hndlp, type)) {
                h->magic = 0;
                delete h;
                return OCI_SUCCESS;
            }
            break;
        case OCI_HTYPE_SVCCTX:
            if (auto* h = checked<OCISvcCtx>(hndlp, type)) {
                h->magic = 0;
                delete h;
                return OCI_SUCCESS;
            }
            break;
        case OCI_HTYPE_STMT:
            if (auto* h = checked<OCIStmt>(hndlp, type)) {
                // The server-side forms go with the next statement the connection runs outside a
                // transaction.
                for (int v = 0; v < 2; ++v)
                    if (auto pg = h->prepared_on[v].lock()) pg->to_deallocate.push_back(h->server_name(v));
                h->magic = 0;
                delete h;
                return OCI_SUCCESS;
            }
            break;
        default:
            break;
    }
    return OCI_INVALID_HANDLE;
}

sword OCIDescriptorAlloc(const void* parenth, void** descpp, ub4 type, size_t, void**) {
    if (checked<OCIEnv>(parenth, OCI_HTYPE_ENV) == nullptr || descpp == nullptr || type != OCI_DTYPE_LOB)
        return OCI_INVALID_HANDLE;
    auto* d = new OCILobLocator;
    d->htype = OCI_DTYPE_LOB;
    *descpp = d;
    return OCI_SUCCESS;
}

sword OCIDescriptorFree(void* descp, ub4 type) {
    auto* d = type == OCI_DTYPE_LOB ? checked<OCILobLocator>(descp, OCI_DTYPE_LOB) : nullptr;
    if (d == nullptr) return OCI_INVALID_HANDLE;
    d->magic = 0;
    delete d;
    return OCI_SUCCESS;
}

sword OCIErrorGet(void* hndlp, ub4 recordno, OraText*, sb4* errcodep, OraText* bufp, ub4 bufsiz, ub4 type) {
    auto* e = type == OCI_HTYPE_ERROR ? checked<OCIError>(hndlp, OCI_HTYPE_ERROR) : nullptr;
    if (e == nullptr) return OCI_INVALID_HANDLE;
    if (recordno != 1 || e->code == 0) return OCI_NO_DATA;
    if (errcodep) *errcodep = e->code;
    if (bufp && bufsiz > 0) {
        const size_t n = std::min<size_t>(e->message.size(), bufsiz - 1);
        std::memcpy(bufp, e->message.data(), n);
        bufp[n] = 0;
    }
    return OCI_SUCCESS;
}

sword OCIAttrGet(const void* trgthndlp, ub4 trghndltyp, void* attributep, ub4* sizep, ub4 attrtype, OCIError* errhp) {
    if (attributep == nullptr) return OCI_INVALID_HANDLE;
    if (trghndltyp == OCI_HTYPE_SVCCTX && attrtype == OCI_ATTR_SESSION) {
        auto* svc = checked<OCISvcCtx>(trgthndlp, OCI_HTYPE_SVCCTX);
        if (svc == nullptr) return OCI_INVALID_HANDLE;
        *static_cast<OCISession**>(attributep) = &svc->session;
        if (sizep) *sizep = sizeof(OCISession*);
        return ok(errhp);
    }
    if (trghndltyp == OCI_HTYPE_STMT && attrtype == OCI_ATTR_ROW_COUNT) {
        auto* st = checked<OCIStmt>(trgthndlp, OCI_HTYPE_STMT);
        if (st == nullptr) return OCI_INVALID_HANDLE;
        *static_cast<ub4*>(attributep) = st->row_count;
        if (sizep) *sizep = sizeof(ub4);
        return ok(errhp);
    }
    return set_error(errhp, 24315, "illegal attribute type");
}

sword OCIAttrSet(void* trgthndlp, ub4 trghndltyp, void* attributep, ub4 size, ub4 attrtype, OCIError* errhp) {
    if (trghndltyp == OCI_HTYPE_BIND || trghndltyp == OCI_HTYPE_DEFINE) {
        ub2* csid = nullptr;
        ub1* csfrm = nullptr;
        if (auto* b = trghndltyp == OCI_HTYPE_BIND ? checked<OCIBind>(trgthndlp, OCI_HTYPE_BIND) : nullptr) {
            csid = &b->csid;
            csfrm = &b->csfrm;
        } else if (auto* d = trghndltyp == OCI_HTYPE_DEFINE ? checked<OCIDefine>(trgthndlp, OCI_HTYPE_DEFINE) : nullptr) {
            csid = &d->csid;
            csfrm = &d->csfrm;
        } else {
            return OCI_INVALID_HANDLE;
        }
        if (attrtype == OCI_ATTR_CHARSET_ID && attributep) {
            *csid = *static_cast<const ub2*>(attributep);
            return ok(errhp);
        }
        if (attrtype == OCI_ATTR_CHARSET_FORM && attributep) {
            *csfrm = *static_cast<const ub1*>(attributep);
            return ok(errhp);
        }
        return set_error(errhp, 24315, "illegal attribute type");
    }
    if (trghndltyp == OCI_HTYPE_SESSION && (attrtype == OCI_ATTR_MODULE || attrtype == OCI_ATTR_ACTION)) {
        auto* sess = checked<OCISession>(trgthndlp, OCI_HTYPE_SESSION);
        if (sess == nullptr || attributep == nullptr) return OCI_INVALID_HANDLE;
        const std::string value(static_cast<const char*>(attributep), size);
        (attrtype == OCI_ATTR_MODULE ? sess->module : sess->action) = value;
        // Seen by the database's monitoring: the module as the application name, both as settings.
        auto pgp = live_conn(sess->svc);
        if (!pgp || pgp->lost) return not_connected(errhp);
        const std::string text = attrtype == OCI_ATTR_MODULE
                                     ? "select set_config('application_name', left($1, 63), false), "
                                       "set_config('tsm.module', $1, false)"
                                     : "select set_config('tsm.action', $1, false)";
        // Queued with the value as a literal: it goes ahead of the session's next command.
        char* literal = PQescapeLiteral(pgp->conn, value.data(), value.size());
        if (literal == nullptr) return set_error(errhp, 1722, "the module or action text is not valid here");
        std::string queued = text;
        for (size_t at; (at = queued.find("$1")) != std::string::npos;) queued.replace(at, 2, literal);
        PQfreemem(literal);
        pgp->deferred.push_back(std::move(queued));
        // Inside a transaction the setting goes with a rollback in PostgreSQL: a rebuild sets it again.
        if (pgp->in_txn) pgp->log({false, text, std::vector<std::optional<std::string>>{value}, {}, {}});
        return ok(errhp);
    }
    return set_error(errhp, 24315, "illegal attribute type");
}

sword OCIThreadInit(void*, OCIError*) { return OCI_SUCCESS; }
sword OCIThreadTerm(void*, OCIError*) { return OCI_SUCCESS; }

sword OCIThreadMutexInit(void*, OCIError*, OCIThreadMutex** mutex) {
    if (mutex == nullptr) return OCI_INVALID_HANDLE;
    *mutex = new OCIThreadMutex;
    return OCI_SUCCESS;
}
sword OCIThreadMutexDestroy(void*, OCIError*, OCIThreadMutex** mutex) {
    if (mutex == nullptr || *mutex == nullptr) return OCI_INVALID_HANDLE;
    delete *mutex;
    *mutex = nullptr;
    return OCI_SUCCESS;
}
sword OCIThreadMutexAcquire(void*, OCIError*, OCIThreadMutex* mutex) {
    if (mutex == nullptr) return OCI_INVALID_HANDLE;
    mutex->m.lock();
    return OCI_SUCCESS;
}
sword OCIThreadMutexRelease(void*, OCIError*, OCIThreadMutex* mutex) {
    if (mutex == nullptr) return OCI_INVALID_HANDLE;
    mutex->m.unlock();
    return OCI_SUCCESS;
}
sword OCIThreadIdInit(void*, OCIError*, OCIThreadId** tid) {
    if (tid == nullptr) return OCI_INVALID_HANDLE;
    *tid = new OCIThreadId;
    return OCI_SUCCESS;
}
sword OCIThreadIdDestroy(void*, OCIError*, OCIThreadId** tid) {
    if (tid == nullptr || *tid == nullptr) return OCI_INVALID_HANDLE;
    delete *tid;
    *tid = nullptr;
    return OCI_SUCCESS;
}
sword OCIThreadHndInit(void*, OCIError*, OCIThreadHandle** thnd) {
    if (thnd == nullptr) return OCI_INVALID_HANDLE;
    *thnd = new OCIThreadHandle;
    return OCI_SUCCESS;
}
sword OCIThreadHndDestroy(void*, OCIError*, OCIThreadHandle** thnd) {
    if (thnd == nullptr || *thnd == nullptr) return OCI_INVALID_HANDLE;
    if ((*thnd)->t.joinable()) (*thnd)->t.detach();
    delete *thnd;
    *thnd = nullptr;
    return OCI_SUCCESS;
}
sword OCIThreadCreate(void*, OCIError* err, void (*start)(void*), void* arg, OCIThreadId* tid, OCIThreadHandle* tHnd) {
    if (start == nullptr || tHnd == nullptr || tHnd->t.joinable()) return OCI_INVALID_HANDLE;
    // The new thread starts with every signal blocked: signals stay with the host's thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        tHnd->t = std::thread(start, arg);
    } catch (const std::system_error& x) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return set_error(err, 24550, std::string("cannot create a thread: ") + x.what());
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (tid) tid->id = tHnd->t.get_id();
    return OCI_SUCCESS;
}
sword OCIThreadJoin(void*, OCIError*, OCIThreadHandle* tHnd) {
    if (tHnd == nullptr || !tHnd->t.joinable()) return OCI_INVALID_HANDLE;
    tHnd->t.join();
    return OCI_SUCCESS;
}
sword OCIThreadClose(void*, OCIError*, OCIThreadHandle* tHnd) { return tHnd ? OCI_SUCCESS : OCI_INVALID_HANDLE; }

sword OCILogon(OCIEnv* envhp, OCIError* errhp, OCISvcCtx** svchp, const OraText* username, ub4 uname_len,
               const OraText* password, ub4 passwd_len, const OraText* dbname, ub4 dbname_len) {
    if (checked<OCIEnv>(envhp, OCI_HTYPE_ENV) == nullptr || svchp == nullptr) return OCI_INVALID_HANDLE;
    const std::string tns(reinterpret_cast<const char*>(dbname), dbname ? dbname_len : 0);
    if (tns.rfind("pg:", 0) != 0)
        return set_error(errhp, 12154, "TNS:could not resolve the connect identifier specified (" + tns + ")");
    auto quote = [](std::string_view v) {
        std::string r = "'";
        for (char c : v) {
            if (c == '\'' || c == '\\') r += '\\';
            r += c;
        }
        return r + "'";
    };
    std::string conninfo = tns.substr(3) + " connect_timeout=10";
    if (username && uname_len)
        conninfo += " user=" + quote(std::string_view(reinterpret_cast<const char*>(username), uname_len));
    if (password && passwd_len)
        conninfo += " password=" + quote(std::string_view(reinterpret_cast<const char*>(password), passwd_len));
    auto pg = std::make_shared<target_link>();
    pg->conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(pg->conn) != CONNECTION_OK) {
        std::string msg = PQerrorMessage(pg->conn);
        while (!msg.empty() && msg.back() == '\n') msg.pop_back();
        const bool auth = msg.find("authentication") != std::string::npos || msg.find("does not exist") != std::string::npos;
        return set_error(errhp, auth ? 1017 : 12541, (auth ? "invalid username/password; logon denied (" : "TNS:no listener (") + msg + ")");
    }
    // Server notices ("table does not exist, skipping") are not the engine's output.
    PQsetNoticeProcessor(pg->conn, [](void*, const char*) {}, nullptr);
    if (!PQenterPipelineMode(pg->conn))
        return set_error(errhp, 12541, "TNS:no listener (pipeline mode refused)");
    pg->cancel = PQgetCancel(pg->conn);
    OCISvcCtx* svc = checked<OCISvcCtx>(*svchp, OCI_HTYPE_SVCCTX);
    if (svc == nullptr) {
        void* h = nullptr;
        OCIHandleAlloc(envhp, &h, OCI_HTYPE_SVCCTX, 0, nullptr);
        svc = static_cast<OCISvcCtx*>(h);
    }
    svc->pg = std::move(pg);
    *svchp = svc;
    return ok(errhp);
}

sword OCIBreak(void* hndlp, OCIError* errhp) {
    auto* svc = checked<OCISvcCtx>(static_cast<OCISvcCtx*>(hndlp), OCI_HTYPE_SVCCTX);
    if (svc == nullptr) return OCI_INVALID_HANDLE;
    std::shared_ptr<target_link> pg = svc->pg;
    if (!pg || !pg->cancel) return set_error(errhp, 3114, "not connected to ORACLE");
    char why[256] = "";
    if (!PQcancel(pg->cancel, why, sizeof why)) return set_error(errhp, 3113, std::string("end-of-file on communication channel (") + why + ")");
    return ok(errhp);
}

sword OCILogoff(OCISvcCtx* svchp, OCIError* errhp) {
    auto* svc = checked<OCISvcCtx>(svchp, OCI_HTYPE_SVCCTX);
    if (svc == nullptr) return OCI_INVALID_HANDLE;
    // An open transaction is rolled back: the engine commits what it means to keep.
    svc->pg.reset();
    return ok(errhp);
}

sword OCIStmtPrepare(OCIStmt* stmtp, OCIError* errhp, const OraText* stmt, ub4 stmt_len, ub4, ub4) {
    auto* st = checked<OCIStmt>(stmtp, OCI_HTYPE_STMT);
    if (st == nullptr || stmt == nullptr) return OCI_INVALID_HANDLE;
    for (int v = 0; v < 2; ++v)
        if (auto pg = st->prepared_on[v].lock()) pg->to_deallocate.push_back(st->server_name(v));
    st->serial = ++statement_serial;
    st->prepared_on[0].reset();
    st->prepared_on[1].reset();
    st->binds.clear();
    st->defines.clear();
    st->prepared = true;
    st->oracle_text.assign(reinterpret_cast<const char*>(stmt), stmt_len);
    sql_translate(st->oracle_text, st->tr);
    // A statement that cannot be translated fails at its execution, with its Oracle error.
    return ok(errhp);
}

sword OCIBindByName(OCIStmt* stmtp, OCIBind** bindp, OCIError* errhp, const OraText* placeholder, sb4 placeh_len,
                    void* valuep, sb4 value_sz, ub2 dty, void* indp, ub2* alenp, ub2* rcodep, ub4, ub4*, ub4) {
    auto* st = checked<OCIStmt>(stmtp, OCI_HTYPE_STMT);
    if (st == nullptr || bindp == nullptr || placeholder == nullptr) return OCI_INVALID_HANDLE;
    std::string name(reinterpret_cast<const char*>(placeholder),
                     placeh_len < 0 ? std::strlen(reinterpret_cast<const char*>(placeholder)) : static_cast<size_t>(placeh_len));
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool known = false;
    for (const std::string& n : st->tr.bind_names) known = known || n == name;
    for (const std::string& n : st->tr.returning_into) known = known || n == name;
    // A statement that could not be translated takes any bind: its error comes at execution.
    if (!known && st->tr.error_code == 0) return set_error(errhp, 1036, "illegal variable name/number");
    OCIBind* b = nullptr;
    for (OCIBind& x : st->binds)
        if (x.name == name) b = &x;
    if (b == nullptr) {
        b = &st->binds.emplace_back();
        b->htype = OCI_HTYPE_BIND;
        b->name = name;
    }
    b->valuep = valuep;
    b->value_sz = value_sz;
    b->dty = dty;
    b->indp = static_cast<sb2*>(indp);
    b->alenp = alenp;
    b->rcodep = rcodep;
    b->csid = 0;
    b->csfrm = SQLCS_IMPLICIT;
    *bindp = b;
    return ok(errhp);
}

sword OCIDefineByPos(OCIStmt* stmtp, OCIDefine** defnp, OCIError* errhp, ub4 position, void* valuep, sb4 value_sz,
                     ub2 dty, void* indp, ub2* rlenp, ub2* rcodep, ub4) {
    auto* st = checked<OCIStmt>(stmtp, OCI_HTYPE_STMT);
    if (st == nullptr || defnp == nullptr || position == 0) return OCI_INVALID_HANDLE;
    if (st->defines.size() < position) st->defines.resize(position);
    auto& d = st->defines[position - 1];
    if (!d) {
        d = std::make_unique<OCIDefine>();
        d->htype = OCI_HTYPE_DEFINE;
    }
    d->position = position;
    d->valuep = valuep;
    d->value_sz = value_sz;
    d->dty = dty;
    d->indp = static_cast<sb2*>(indp);
    d->rlenp = rlenp;
    d->rcodep = rcodep;
    d->csid = 0;
    d->csfrm = SQLCS_IMPLICIT;
    *defnp = d.get();
    return ok(errhp);
}

sword OCIStmtExecute(OCISvcCtx* svchp, OCIStmt* stmtp, OCIError* errhp, ub4 iters, ub4, const OCISnapshot*,
                     OCISnapshot*, ub4) {
    auto* svc = checked<OCISvcCtx>(svchp, OCI_HTYPE_SVCCTX);
    auto* st = checked<OCIStmt>(stmtp, OCI_HTYPE_STMT);
    if (svc == nullptr || st == nullptr) return OCI_INVALID_HANDLE;
    if (iters > 1) return set_error(errhp, 3115, "array execution is not supported by this target");
    return execute_statement(svc, st, errhp, iters);
}

sword OCIStmtFetch2(OCIStmt* stmtp, OCIError* errhp, ub4 nrows, ub2, sb4, ub4) {
    auto* st = checked<OCIStmt>(stmtp, OCI_HTYPE_STMT);
    if (st == nullptr) return OCI_INVALID_HANDLE;
    if (st->result == nullptr) return set_error(errhp, 1002, "fetch out of sequence");
    if (nrows == 0) return ok(errhp);
    if (st->next_row >= PQntuples(st->result)) return OCI_NO_DATA;
    const int row = st->next_row++;
    st->row_count = static_cast<ub4>(st->next_row);
    std::shared_ptr<target_link> pg;
    for (int v = 0; v < 2 && !pg; ++v) pg = st->prepared_on[v].lock();
    return fill_defines(st, pg, row, errhp);
}

sword OCITransCommit(OCISvcCtx* svchp, OCIError* errhp, ub4 flags) {
    auto* svc = checked<OCISvcCtx>(svchp, OCI_HTYPE_SVCCTX);
    if (svc == nullptr) return OCI_INVALID_HANDLE;
    auto pgp = live_conn(svc);
    if (!pgp || pgp->lost) return not_connected(errhp);
    if (fault_fires("COMMIT", errhp)) {
        // A failed commit leaves nothing of the transaction.
        if (pgp->in_txn) {
            pgp->forget_transaction();
            run_simple(*pgp, nullptr, {"ROLLBACK"});
        }
        return OCI_ERROR;
    }
    if (!pgp->in_txn) return ok(errhp);
    pgp->forget_transaction();
    // A transaction that never reached the server (its BEGIN still queued) has nothing to commit.
    if (!pgp->deferred.empty() && pgp->deferred.front() == "BEGIN") {
        pgp->deferred.clear();
        return ok(errhp);
    }
    // NOWAIT: the commit returns before its record is durable.
    if (flags & OCI_TRANS_WRITENOWAIT)
        return run_ending(*pgp, errhp, {"SET LOCAL synchronous_commit TO off", "COMMIT"});
    return run_ending(*pgp, errhp, {"COMMIT"});
}

sword OCITransRollback(OCISvcCtx* svchp, OCIError* errhp, ub4) {
    auto* svc = checked<OCISvcCtx>(svchp, OCI_HTYPE_SVCCTX);
    if (svc == nullptr) return OCI_INVALID_HANDLE;
    auto pgp = live_conn(svc);
    if (!pgp || pgp->lost) return not_connected(errhp);
    if (!pgp->in_txn) return ok(errhp);
    pgp->forget_transaction();
    if (!pgp->deferred.empty() && pgp->deferred.front() == "BEGIN") {
        pgp->deferred.clear();
        return ok(errhp);
    }
    return run_ending(*pgp, errhp, {"ROLLBACK"});
}

sword OCILobOpen(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub1) {
    auto* loc = checked<OCILobLocator>(locp, OCI_DTYPE_LOB);
    if (loc == nullptr || checked<OCISvcCtx>(svchp, OCI_HTYPE_SVCCTX) == nullptr) return OCI_INVALID_HANDLE;
    if (!loc->valid) return set_error(errhp, 22275, "invalid LOB locator specified");
    if (loc->is_open) return set_error(errhp, 22293, "LOB already opened in the same transaction");
    loc->is_open = true;
    return ok(errhp);
}

sword OCILobClose(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp) {
    auto* loc = checked<OCILobLocator>(locp, OCI_DTYPE_LOB);
    if (loc == nullptr || checked<OCISvcCtx>(svchp, OCI_HTYPE_SVCCTX) == nullptr) return OCI_INVALID_HANDLE;
    if (!loc->is_open) return set_error(errhp, 22289, "cannot perform operation on an unopened file or LOB");
    loc->is_open = false;
    return ok(errhp);
}

sword OCILobWrite2(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub8* byte_amtp, ub8* char_amtp, ub8 offset,
                   void* bufp, ub8 buflen, ub1 piece, void*, void*, ub2 csid, ub1) {
    auto* svc = checked<OCISvcCtx>(svchp, OCI_HTYPE_SVCCTX);
    auto* loc = checked<OCILobLocator>(locp, OCI_DTYPE_LOB);
    if (svc == nullptr || loc == nullptr) return OCI_INVALID_HANDLE;
    if (piece != OCI_ONE_PIECE) return set_error(errhp, 3115, "only one-piece LOB writes are supported by this target");
    if (offset == 0) return set_error(errhp, 22923, "amount of data specified in streaming LOB write is 0");
    std::string_view data(static_cast<const char*>(bufp), bufp ? buflen : 0);
    std::optional<std::string> value;
    if (loc->is_blob) {
        value = oci_bytes::bytes_to_bytea_text(data);
    } else if (csid == OCI_UTF16ID) {
        value = oci_bytes::utf16_to_utf8(data);
        if (!value) return set_error(errhp, 29275, "partial multibyte character");
    } else {
        value = std::string(data);
    }
    const sword s = lob_update(svc, errhp, loc, "tsm.lob_write(" + loc->column + ", $1, $2)",
                               {value, std::to_string(offset)}, nullptr);
    if (s == OCI_SUCCESS) {
        if (byte_amtp) *byte_amtp = buflen;
        if (char_amtp && !loc->is_blob) *char_amtp = csid == OCI_UTF16ID ? buflen / 2 : buflen;
    }
    return s;
}

sword OCILobTrim2(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub8 newlen) {
    auto* svc = checked<OCISvcCtx>(svchp, OCI_HTYPE_SVCCTX);
    auto* loc = checked<OCILobLocator>(locp, OCI_DTYPE_LOB);
    if (svc == nullptr || loc == nullptr) return OCI_INVALID_HANDLE;
    return lob_update(svc, errhp, loc, "tsm.lob_trim(" + loc->column + ", $1)", {std::to_string(newlen)}, nullptr);
}

sword OCILobErase2(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub8* amount, ub8 offset) {
    auto* svc = checked<OCISvcCtx>(svchp, OCI_HTYPE_SVCCTX);
    auto* loc = checked<OCILobLocator>(locp, OCI_DTYPE_LOB);
    if (svc == nullptr || loc == nullptr || amount == nullptr) return OCI_INVALID_HANDLE;
    std::string length;
    const sword s = lob_update(svc, errhp, loc, "tsm.lob_erase(" + loc->column + ", $1, $2)",
                               {std::to_string(*amount), std::to_string(offset)}, &length);
    if (s == OCI_SUCCESS) {
        // The amount actually erased: up to the LOB's end.
        const ub8 len = std::strtoull(length.c_str(), nullptr, 10);
        *amount = offset > len ? 0 : std::min<ub8>(*amount, len - offset + 1);
    }
    return s;
}

sword OCILobCharSetForm(OCIEnv*, OCIError* errhp, const OCILobLocator* locp, ub1* csfrm) {
    auto* loc = checked<OCILobLocator>(locp, OCI_DTYPE_LOB);
    if (loc == nullptr || csfrm == nullptr) return OCI_INVALID_HANDLE;
    *csfrm = loc->is_blob ? 0 : loc->csfrm;
    return ok(errhp);
}

ub2 OCINlsCharSetNameToId(void*, const OraText* name) {
    if (name == nullptr) return 0;
    const std::string n = reinterpret_cast<const char*>(name);
    if (n == "UTF8") return 871;
    if (n == "AL32UTF8") return 873;
    if (n == "AL16UTF16") return OCI_UTF16ID;
    return 0;
}

sword OCINlsCharSetConvert(void*, OCIError* errhp, ub2 dstid, void* dstp, size_t dstlen, ub2 srcid, const void* srcp,
                           size_t srclen, size_t* rsize) {
    const auto is_utf8 = [](ub2 id) { return id == 871 || id == 873; };
    const std::string_view src(static_cast<const char*>(srcp), srcp ? srclen : 0);
    std::optional<std::string> out;
    if (is_utf8(srcid) && dstid == OCI_UTF16ID)
        out = oci_bytes::utf8_to_utf16(src);
    else if (srcid == OCI_UTF16ID && is_utf8(dstid))
        out = oci_bytes::utf16_to_utf8(src);
    else if (srcid == dstid || (is_utf8(srcid) && is_utf8(dstid)))
        out = std::string(src);
    else
        return set_error(errhp, 1482, "unsupported character set");
    if (!out) return set_error(errhp, 29275, "partial multibyte character");
    if (out->size() > dstlen) return set_error(errhp, 1406, "converted text does not fit its buffer");
    if (!out->empty()) std::memcpy(dstp, out->data(), out->size());
    if (rsize) *rsize = out->size();
    return ok(errhp);
}

}  // extern "C"
