// The row changes of a PLOG replayed on a PostgreSQL target through raw libpq, as a person would
// write it by hand: the yardstick `tessmark apply --target` is measured against
// (run_apply_bench.sh).
//
//   apply_replay_libpq --target USER[/PASSWORD]@pg:CONNINFO PLOG
//
// The PLOG is read with the project's reader and its LCRs decoded as the apply engine decodes
// them (the name cache restores names the miner left out); each row change is rendered by LCR_SQL
// with the settings `tessmark apply` uses (quoted names, ":n" binds, national text as the stored
// UTF-16, DATE and NUMBER as text in to_date/to_number), its text translated once by the OCI
// stand-in's translator and its binds converted as the stand-in converts them. Changes are kept
// by transaction id; at a commit the transaction is sent in one session: BEGIN, every statement
// with PQexecPrepared (each distinct text prepared once, parameters as text), COMMIT. Every
// statement must change exactly one row. A rolled-back transaction is dropped; anything else the
// replay cannot do (DDL, LOB changes, rollbacks to a savepoint) stops it.
//
// Nothing else goes to the target: no progress row, no statistics, no savepoints, no
// transaction name. The last line:
//   replay: N rows applied: I inserted, U updated, D deleted; T transactions committed, O still
//   open; S s, R rows/s, client CPU C s
#include <libpq-fe.h>
#include <sys/resource.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/host.h"
#include "lcrsql/lcr.h"
#include "lcrsql/lcr_name_cache.h"
#include "lcrsql/lcr_sql.h"
#include "oci/oracle_bytes.h"
#include "oci/sql_translate.h"
#include "plog/plog_catalogue.h"
#include "plog/plog_reader.h"
#include "plog/plog_writer.h"
#include "runtime/diag.h"
#include "tools/common/console_host.h"

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fflush(stdout);
    std::fprintf(stderr, "apply_replay_libpq: %s\n", what.c_str());
    std::exit(1);
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct lcr_deleter {
    void operator()(LCR_t* LCR) const { free_one_LCR(&LCR, nullptr); }
};
struct entry_deleter {
    void operator()(plog_entry_header_t* peh) const { plog_free_entry(peh, nullptr); }
};

// One row change as it is sent: the prepared statement and its text parameters.
struct pending_row {
    int statement = 0;
    uint32_t subtype = 0;
    std::vector<std::optional<std::string>> params;
};

// A bind of LCR_SQL as PostgreSQL's text input, converted as the stand-in converts the OCI type
// the apply engine binds it as; nullopt is NULL.
std::optional<std::string> param_of(const bind_array_t* b) {
    if (!b->data || b->length == 0) return std::nullopt;  // Oracle's empty string is NULL
    const std::string_view bytes(reinterpret_cast<const char*>(b->data), b->length);
    std::optional<std::string> out;
    switch (b->apply_datatype) {
        case SQL_DTYPE_CHAR:
        case SQL_DTYPE_LONG: return std::string(bytes);
        case SQL_DTYPE_NCHAR: {  // big-endian as stored: to the machine's order first
            std::string swapped(bytes);
            for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
            out = oci_bytes::utf16_to_utf8(swapped);
            break;
        }
        case SQL_DTYPE_NCHAR_UTF16: out = oci_bytes::utf16_to_utf8(bytes); break;
        case SQL_DTYPE_NUMBER: out = oci_bytes::number_to_text(bytes); break;
        case SQL_DTYPE_DATE: out = oci_bytes::date_to_text(bytes); break;
        case SQL_DTYPE_RAW:
        case SQL_DTYPE_LONG_RAW: return oci_bytes::bytes_to_bytea_text(bytes);
        default: die("a bind of data type " + std::to_string(b->apply_datatype) + " this replay does not know");
    }
    if (!out) die("a bind of data type " + std::to_string(b->apply_datatype) + " whose bytes do not convert");
    if (out->empty()) return std::nullopt;
    return out;
}

class replay {
public:
    explicit replay(const std::string& conninfo) {
        conn_ = PQconnectdb(conninfo.c_str());
        if (PQstatus(conn_) != CONNECTION_OK) die(std::string("libpq: ") + PQerrorMessage(conn_));
        PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
        settings_.quote_identifiers = true;
        settings_.colon_binding = true;
        settings_.values.nchar_handling = 1;
        settings_.values.apply_oci_passthrough_types = 0;
        settings_.make_nobindSQL = false;
        settings_.make_textbind = false;
    }
    ~replay() { PQfinish(conn_); }

    void run(const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) die("cannot open " + path);
        std::unique_ptr<FILE, int (*)(FILE*)> guard(f, std::fclose);
        plog_reader r(f, path);
        if (r.read_file_header() != PLOG_READ_OK) r.fail(PLOG_ERR_INCOMPLETE, 0, "File ends inside the 16-byte PLOG header");
        std::vector<char> name(path.begin(), path.end());
        name.push_back('\0');
        plog_file_t file{};
        file.filename = name.data();
        for (;;) {
            plog_entry_header_t* raw = nullptr;
            const int st = r.read_entry(&raw);
            if (st == PLOG_READ_END) break;
            if (st == PLOG_READ_ABORTED) die(path + ": the mine run that wrote it failed");
            if (st == PLOG_READ_INCOMPLETE) r.fail(PLOG_ERR_INCOMPLETE, r.offset(), "File ends inside an entry");
            if (raw->entry_type == ETYPE_CONTROL) {
                std::unique_ptr<plog_entry_header_t, entry_deleter> peh(raw);
                if (raw->entry_subtype == ESTYPE_CONTROL_HEADER) {
                    file.plog_id = static_cast<int>(lcr_tag_int(plog_find_tag(raw, TAG_PLOG_SEQUENCE)));
                    file.plog_cache_dict =
                        (lcr_tag_int(plog_find_tag(raw, TAG_PLOG_FEATURES_1)) & PLOG_FEATURE_CACHE_DICT) ? 1 : 0;
                }
                continue;
            }
            std::unique_ptr<LCR_t, lcr_deleter> LCR(new_LCR());
            initialize_tag_aux_structs(LCR.get(), raw);
            LCR->plog_file = &file;
            LCR->plog_file_seek = r.entry_offset();
            read_all_tags_into_LCR(LCR.get(), &names_);
            entry(LCR.get());
        }
    }

    void report(double seconds, double cpu) const {
        const uint64_t rows = inserted_ + updated_ + deleted_;
        std::printf("replay: %zu distinct statements prepared; %" PRIu64 " changes left out (no-op)\n", statements_.size(),
                    noops_);
        std::printf("replay: %" PRIu64 " rows applied: %" PRIu64 " inserted, %" PRIu64 " updated, %" PRIu64
                    " deleted; %" PRIu64 " transactions committed, %" PRIu64 " rolled back, %zu still open; "
                    "%.3f s, %.0f rows/s, client CPU %.3f s\n",
                    rows, inserted_, updated_, deleted_, commits_, rollbacks_, open_.size(), seconds,
                    seconds > 0 ? static_cast<double>(rows) / seconds : 0.0, cpu);
    }

private:
    void entry(LCR_t* LCR) {
        const plog_entry_header_t* peh = LCR->peh;
        const char* xid = LCR->transaction_info.xid;
        if (peh->entry_type == ETYPE_TRANSACTIONS) {
            switch (peh->entry_subtype) {
                case ESTYPE_TRAN_COMMIT: commit(xid); return;
                case ESTYPE_TRAN_ROLLBACK:
                    if (xid) open_.erase(xid);
                    ++rollbacks_;
                    return;
                case ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT: die("a rollback to a savepoint: not in this replay");
                default: return;  // start, audit
            }
        }
        if (peh->entry_type != ETYPE_LCR_DATA) return;
        const uint32_t sub = peh->entry_subtype;
        if (sub != ESTYPE_LCR_INSERT && sub != ESTYPE_LCR_UPDATE && sub != ESTYPE_LCR_DELETE)
            die("an entry of subtype " + std::to_string(sub) + " (DDL or LOB change): not in this replay");
        if (!xid) die("a row change without transaction id at " + lcr_position_text(LCR));
        lcr_sql_t st = LCR_SQL(LCR, settings_);
        if (st.not_applied || st.ignored_noop) {
            ++noops_;
            return;
        }
        if (!st.is_valid_sql) die("invalid statement at " + lcr_position_text(LCR) + ": " + st.invalid_reason);
        pending_row row;
        row.statement = statement_of(st.SQL);
        row.subtype = sub;
        row.params.reserve(bind_array_count(st.bind_array));
        for (const bind_array_t* b = st.bind_array; b; b = b->next) row.params.push_back(param_of(b));
        if (row.params.size() != statements_[static_cast<size_t>(row.statement)].nparams)
            die("bind count differs from the statement's placeholders: " + st.SQL);
        open_[xid].push_back(std::move(row));
    }

    struct prepared {
        std::string name;
        std::string text;
        size_t nparams = 0;
        bool done = false;
    };

    int statement_of(const std::string& oracle_text) {
        auto it = by_text_.find(oracle_text);
        if (it != by_text_.end()) return it->second;
        sql_translation_t tr;
        if (!sql_translate(oracle_text, tr)) die("cannot translate [" + oracle_text + "]: " + tr.error);
        const int id = static_cast<int>(statements_.size());
        std::string name = std::to_string(id);
        name.insert(name.begin(), 'r');  // not "r" + ...: GCC 12 warns falsely (-Wrestrict) there
        statements_.push_back({std::move(name), tr.text, tr.bind_names.size(), false});
        by_text_.emplace(oracle_text, id);
        return id;
    }

    void exec_simple(const char* sql) {
        PGresult* r = PQexec(conn_, sql);
        if (PQresultStatus(r) != PGRES_COMMAND_OK) die(std::string(sql) + ": " + PQresultErrorMessage(r));
        PQclear(r);
    }

    void commit(const char* xid) {
        if (!xid) die("a commit without transaction id");
        auto it = open_.find(xid);
        ++commits_;
        if (it == open_.end()) return;  // nothing of it to replay
        exec_simple("BEGIN");
        std::vector<const char*> values;
        for (const pending_row& row : it->second) {
            prepared& p = statements_[static_cast<size_t>(row.statement)];
            if (!p.done) {
                PGresult* r = PQprepare(conn_, p.name.c_str(), p.text.c_str(), 0, nullptr);
                if (PQresultStatus(r) != PGRES_COMMAND_OK) die("prepare [" + p.text + "]: " + PQresultErrorMessage(r));
                PQclear(r);
                p.done = true;
            }
            values.clear();
            for (const auto& v : row.params) values.push_back(v ? v->c_str() : nullptr);
            PGresult* r = PQexecPrepared(conn_, p.name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                         nullptr, 0);
            if (PQresultStatus(r) != PGRES_COMMAND_OK)
                die("[" + p.text + "] of transaction " + xid + ": " + PQresultErrorMessage(r));
            if (std::strcmp(PQcmdTuples(r), "1") != 0)
                die("[" + p.text + "] of transaction " + xid + " changed " + PQcmdTuples(r) + " rows, not 1");
            PQclear(r);
            (row.subtype == ESTYPE_LCR_INSERT ? inserted_ : row.subtype == ESTYPE_LCR_UPDATE ? updated_ : deleted_)++;
        }
        exec_simple("COMMIT");
        open_.erase(it);
    }

    PGconn* conn_ = nullptr;
    lcr_sql_settings_t settings_;
    plog_name_cache names_;
    std::unordered_map<std::string, int> by_text_;
    std::vector<prepared> statements_;
    std::unordered_map<std::string, std::vector<pending_row>> open_;
    uint64_t inserted_ = 0, updated_ = 0, deleted_ = 0, commits_ = 0, rollbacks_ = 0, noops_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::string target, plog;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--target" && i + 1 < argc) target = argv[++i];
        else if (plog.empty() && a.rfind("--", 0) != 0) plog = a;
        else die("usage: apply_replay_libpq --target USER[/PASSWORD]@pg:CONNINFO PLOG");
    }
    const size_t at = target.find("@pg:");
    if (plog.empty() || at == std::string::npos || at == 0)
        die("usage: apply_replay_libpq --target USER[/PASSWORD]@pg:CONNINFO PLOG");
    std::string user = target.substr(0, at), conninfo = target.substr(at + 4);
    if (const size_t slash = user.find('/'); slash != std::string::npos) {
        conninfo += " password=" + user.substr(slash + 1);
        user.resize(slash);
    }
    conninfo += " user=" + user;

    console_host h;
    host::install(&h);
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds();
    try {
        replay r(conninfo);
        r.run(plog);
        r.report(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_seconds() - cpu0);
    } catch (const fatal_report& e) {
        host::install(nullptr);
        if (!h.fatal_reported()) die(plog + ": error " + std::to_string(e.errorno()) + ": " + e.what());
        return 1;
    }
    host::install(nullptr);
    return 0;
}
