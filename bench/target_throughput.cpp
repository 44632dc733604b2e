// Statements per second on the target: the same prepared INSERT, UPDATE and DELETE statements,
// in the same transactions, run through raw libpq and through the OCI stand-in, round after round
// in one process on one database.
//
//   target_throughput TNS [--statements N] [--rounds R] [--seed S] [--fail-every K]
//
// The workload: four tables of 5, 10, 15 and 20 columns (an id, then NUMBER, VARCHAR2 and DATE
// columns in turn); transactions of 1 to 20 statements, each an insert of a new row, an update of
// every column of a live row or a delete of a live row, so that every statement changes exactly
// one row (both runners check it). Values are made once: as PostgreSQL text for libpq, as the
// engine holds them for the stand-in (NUMBER and DATE in Oracle's bytes, text as fixed
// character), so the stand-in's conversions are part of what it is timed for.
//
// libpq runs the statements as a careful client would: prepared once, in pipeline mode, BEGIN
// sent with the first statement of a transaction, one round trip per statement, one for COMMIT.
// The stand-in is driven as the engine drives it: statement handles prepared once, every bind set
// by name before each execution, the row count read after it, OCITransCommit at the end.
//
// --fail-every K makes every K-th statement of the stand-in's rounds a duplicate-key insert that
// fails (and is left out of the count): the cost of a failing statement, which must undo itself
// alone. The libpq runner has no such statements, so only the rows compare.
//
// After each round the tables' contents are hashed; every round must leave the same rows.
#include <libpq-fe.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "oci/oci.h"
#include "oci/oracle_bytes.h"

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "target_throughput: %s\n", what.c_str());
    std::exit(1);
}

constexpr int table_widths[] = {5, 10, 15, 20};
constexpr int table_count = 4;

enum class col_type { number, varchar, date };
col_type type_of(int col) {  // col 0 is the id
    static constexpr col_type cycle[] = {col_type::number, col_type::varchar, col_type::date};
    return cycle[(col - 1) % 3];
}

std::string table_name(int t) {
    std::string n = "BENCH_T";
    return n.append(std::to_string(table_widths[t]));
}

struct value {
    std::string text;   // PostgreSQL's text input
    std::string bytes;  // the engine's bind bytes
    ub2 dty = SQLT_AFC;
};

struct statement {
    int table = 0;
    enum kind_t { insert, update, del } kind = insert;
    std::vector<value> values;  // insert: every column; update: every non-key column, then the id; delete: the id
    bool must_fail = false;     // a duplicate-key insert (stand-in rounds with --fail-every only)
};

using transaction = std::vector<statement>;

value number_value(long long v) {
    value x;
    x.text = std::to_string(v);
    x.bytes = oci_bytes::text_to_number(x.text).value();
    x.dty = SQLT_NUM;
    return x;
}

value make_value(col_type t, std::mt19937_64& rng) {
    switch (t) {
        case col_type::number: {
            const long long v = static_cast<long long>(rng() % 2000000) - 1000000;
            value x = number_value(v);
            if (rng() % 2) {  // a fraction now and then
                x.text = std::to_string(v) + "." + std::to_string(rng() % 9 + 1);  // no trailing zero: both runners store the same numeric
                x.bytes = oci_bytes::text_to_number(x.text).value();
            }
            return x;
        }
        case col_type::varchar: {
            value x;
            const size_t n = 8 + rng() % 28;
            for (size_t i = 0; i < n; ++i) x.text += static_cast<char>('a' + rng() % 26);
            x.bytes = x.text;
            x.dty = SQLT_AFC;
            return x;
        }
        case col_type::date: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", 1990 + static_cast<int>(rng() % 40),
                          1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28),
                          static_cast<int>(rng() % 24), static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
            value x;
            x.text = buf;
            x.bytes = oci_bytes::text_to_date(x.text).value();
            x.dty = SQLT_DAT;
            return x;
        }
    }
    return {};
}

std::vector<transaction> make_workload(size_t statements, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::vector<long long>> live(table_count);
    long long next_id = 1;
    std::vector<transaction> out;
    size_t made = 0;
    while (made < statements) {
        transaction tx;
        const size_t n = std::min<size_t>(1 + rng() % 20, statements - made);
        for (size_t i = 0; i < n; ++i) {
            statement s;
            s.table = static_cast<int>(rng() % table_count);
            auto& ids = live[static_cast<size_t>(s.table)];
            const unsigned pick = static_cast<unsigned>(rng() % 10);
            const int width = table_widths[s.table];
            if (ids.size() < 50 || pick < 5) {
                s.kind = statement::insert;
                ids.push_back(next_id);
                s.values.push_back(number_value(next_id++));
                for (int c = 1; c < width; ++c) s.values.push_back(make_value(type_of(c), rng));
            } else {
                const size_t at = rng() % ids.size();
                const long long id = ids[at];
                if (pick < 8) {
                    s.kind = statement::update;
                    for (int c = 1; c < width; ++c) s.values.push_back(make_value(type_of(c), rng));
                } else {
                    s.kind = statement::del;
                    ids[at] = ids.back();
                    ids.pop_back();
                }
                s.values.push_back(number_value(id));
            }
            tx.push_back(std::move(s));
        }
        made += n;
        out.push_back(std::move(tx));
    }
    return out;
}

// Statement texts in Oracle's dialect (the stand-in: quoted names, ":k") and PostgreSQL's (libpq:
// names left to fold, "$k").
struct text_builder {
    bool oracle;
    std::string s;
    text_builder& name(const std::string& n) {
        if (oracle) s.append(1, '"').append(n).append(1, '"');
        else s.append(n);
        return *this;
    }
    text_builder& bind(int k) {
        s.append(oracle ? ":" : "$").append(std::to_string(k));
        return *this;
    }
    text_builder& raw(const char* t) {
        s.append(t);
        return *this;
    }
};

std::string column_name(int c) {
    if (c == 0) return "ID";
    std::string n = std::to_string(c);
    n.insert(n.begin(), 'C');
    return n;
}

std::string insert_text(int t, bool oracle) {
    const int width = table_widths[t];
    text_builder b{oracle, {}};
    b.raw("insert into ").name(table_name(t)).raw(" (");
    for (int c = 0; c < width; ++c) b.raw(c ? "," : "").name(column_name(c));
    b.raw(") values (");
    for (int c = 0; c < width; ++c) b.raw(c ? "," : "").bind(c + 1);
    return b.raw(")").s;
}

std::string update_text(int t, bool oracle) {
    const int width = table_widths[t];
    text_builder b{oracle, {}};
    b.raw("update ").name(table_name(t)).raw(" set ");
    for (int c = 1; c < width; ++c) b.raw(c > 1 ? "," : "").name(column_name(c)).raw(" = ").bind(c);
    return b.raw(" where ").name("ID").raw(" = ").bind(width).s;
}

std::string delete_text(int t, bool oracle) {
    text_builder b{oracle, {}};
    return b.raw("delete from ").name(table_name(t)).raw(" where ").name("ID").raw(" = ").bind(1).s;
}

std::string statement_text(int t, statement::kind_t k, bool oracle) {
    switch (k) {
        case statement::insert: return insert_text(t, oracle);
        case statement::update: return update_text(t, oracle);
        case statement::del: return delete_text(t, oracle);
    }
    return {};
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- libpq ----------------------------------------------------------------------------------

class raw_runner {
public:
    explicit raw_runner(const std::string& conninfo) {
        conn_ = PQconnectdb(conninfo.c_str());
        if (PQstatus(conn_) != CONNECTION_OK) die(std::string("libpq: ") + PQerrorMessage(conn_));
        for (int t = 0; t < table_count; ++t)
            for (int k = 0; k < 3; ++k) {
                const std::string name = "raw_" + std::to_string(t) + "_" + std::to_string(k);
                PGresult* r = PQprepare(conn_, name.c_str(), statement_text(t, statement::kind_t(k), false).c_str(), 0, nullptr);
                if (PQresultStatus(r) != PGRES_COMMAND_OK) die(std::string("prepare: ") + PQresultErrorMessage(r));
                PQclear(r);
            }
        if (!PQenterPipelineMode(conn_)) die("pipeline mode refused");
    }
    ~raw_runner() { PQfinish(conn_); }

    size_t run(const std::vector<transaction>& work) {
        size_t done = 0;
        std::vector<const char*> params;
        for (const transaction& tx : work) {
            bool first = true;
            for (const statement& s : tx) {
                if (s.must_fail) continue;
                if (first && !PQsendQueryParams(conn_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0))
                    die(PQerrorMessage(conn_));
                params.clear();
                for (const value& v : s.values) params.push_back(v.text.c_str());
                const std::string name = "raw_" + std::to_string(s.table) + "_" + std::to_string(int(s.kind));
                if (!PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()), params.data(), nullptr,
                                         nullptr, 0))
                    die(PQerrorMessage(conn_));
                sync_and_check(first ? 2 : 1, true);
                first = false;
                ++done;
            }
            if (!first) {
                if (!PQsendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0)) die(PQerrorMessage(conn_));
                sync_and_check(1, false);
            }
        }
        return done;
    }

private:
    // Reads `n` results and the sync; the last one, when `count_row` is set, must have changed one row.
    void sync_and_check(int n, bool count_row) {
        if (!PQpipelineSync(conn_)) die(PQerrorMessage(conn_));
        for (int i = 0; i < n; ++i) {
            PGresult* r = PQgetResult(conn_);
            if (r == nullptr) die("result missing");
            if (PQresultStatus(r) != PGRES_COMMAND_OK) die(std::string("libpq statement: ") + PQresultErrorMessage(r));
            if (count_row && i == n - 1 && std::strcmp(PQcmdTuples(r), "1") != 0) die("libpq: a statement changed no row");
            PQclear(r);
            while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
        }
        PGresult* sync = PQgetResult(conn_);
        if (sync == nullptr || PQresultStatus(sync) != PGRES_PIPELINE_SYNC) die("pipeline sync missing");
        PQclear(sync);
    }

    PGconn* conn_ = nullptr;
};

// ---- the stand-in ---------------------------------------------------------------------------

class oci_runner {
public:
    explicit oci_runner(const std::string& tns) {
        if (OCIEnvNlsCreate(&env_, OCI_DEFAULT, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0) != OCI_SUCCESS)
            die("OCIEnvNlsCreate");
        OCIHandleAlloc(env_, reinterpret_cast<void**>(&err_), OCI_HTYPE_ERROR, 0, nullptr);
        const std::string user = "tessmark";
        if (OCILogon(env_, err_, &svc_, reinterpret_cast<const OraText*>(user.data()), static_cast<ub4>(user.size()),
                     nullptr, 0, reinterpret_cast<const OraText*>(tns.data()), static_cast<ub4>(tns.size())) != OCI_SUCCESS)
            die("OCILogon: " + error_text());
        for (int t = 0; t < table_count; ++t)
            for (int k = 0; k < 3; ++k) stmts_[t][k] = prepare(statement_text(t, statement::kind_t(k), true));
        for (int i = 1; i <= 20; ++i) bind_names_.push_back(text_builder{true, {}}.bind(i).s);
    }
    ~oci_runner() {
        for (auto& row : stmts_)
            for (OCIStmt* s : row) OCIHandleFree(s, OCI_HTYPE_STMT);
        OCILogoff(svc_, err_);
        OCIHandleFree(svc_, OCI_HTYPE_SVCCTX);
        OCIHandleFree(err_, OCI_HTYPE_ERROR);
        OCIHandleFree(env_, OCI_HTYPE_ENV);
    }

    std::string error_text() {
        OraText buf[512] = {};
        sb4 code = 0;
        OCIErrorGet(err_, 1, nullptr, &code, buf, sizeof buf, OCI_HTYPE_ERROR);
        return reinterpret_cast<const char*>(buf);
    }

    OCIStmt* prepare(const std::string& sql) {
        OCIStmt* st = nullptr;
        OCIHandleAlloc(env_, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr);
        if (OCIStmtPrepare(st, err_, reinterpret_cast<const OraText*>(sql.data()), static_cast<ub4>(sql.size()),
                           OCI_NTV_SYNTAX, OCI_DEFAULT) != OCI_SUCCESS)
            die("prepare: " + error_text());
        return st;
    }

    // Runs one statement; returns the OCI status.
    sword execute(OCIStmt* st, const std::vector<value>& values) {
        sb2 ind = 0;
        for (size_t i = 0; i < values.size(); ++i) {
            OCIBind* b = nullptr;
            const value& v = values[i];
            if (OCIBindByName(st, &b, err_, reinterpret_cast<const OraText*>(bind_names_[i].data()),
                              static_cast<sb4>(bind_names_[i].size()), const_cast<char*>(v.bytes.data()),
                              static_cast<sb4>(v.bytes.size()), v.dty, &ind, nullptr, nullptr, 0, nullptr,
                              OCI_DEFAULT) != OCI_SUCCESS)
                die("bind: " + error_text());
        }
        return OCIStmtExecute(svc_, st, err_, 1, 0, nullptr, nullptr, OCI_DEFAULT);
    }

    size_t run(const std::vector<transaction>& work) {
        size_t done = 0;
        for (const transaction& tx : work) {
            for (const statement& s : tx) {
                OCIStmt* st = stmts_[s.table][s.kind];
                const sword r = execute(st, s.values);
                if (s.must_fail) {
                    if (r != OCI_ERROR) die("a duplicate key went through");
                    continue;
                }
                if (r != OCI_SUCCESS) die("stand-in statement: " + error_text());
                ub4 rows = 0;
                OCIAttrGet(st, OCI_HTYPE_STMT, &rows, nullptr, OCI_ATTR_ROW_COUNT, err_);
                if (rows != 1) die("stand-in: a statement changed " + std::to_string(rows) + " rows");
                ++done;
            }
            if (OCITransCommit(svc_, err_, OCI_DEFAULT) != OCI_SUCCESS) die("commit: " + error_text());
        }
        return done;
    }

    void exec_simple(const std::string& sql) {
        OCIStmt* st = prepare(sql);
        if (OCIStmtExecute(svc_, st, err_, 1, 0, nullptr, nullptr, OCI_DEFAULT) != OCI_SUCCESS)
            die(sql + ": " + error_text());
        OCIHandleFree(st, OCI_HTYPE_STMT);
    }

private:
    OCIEnv* env_ = nullptr;
    OCIError* err_ = nullptr;
    OCISvcCtx* svc_ = nullptr;
    OCIStmt* stmts_[table_count][3] = {};
    std::vector<std::string> bind_names_;
};

// ---- set-up and checks ----------------------------------------------------------------------

std::string one_value(PGconn* c, const std::string& sql) {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) die(sql + ": " + PQresultErrorMessage(r));
    std::string v = PQntuples(r) ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
}

void create_tables(oci_runner& oci) {
    for (int t = 0; t < table_count; ++t) {
        std::string cols = "\"ID\" number primary key";
        for (int c = 1; c < table_widths[t]; ++c) {
            cols += ", \"C" + std::to_string(c) + "\" ";
            switch (type_of(c)) {
                case col_type::number: cols += "number"; break;
                case col_type::varchar: cols += "varchar2(40)"; break;
                case col_type::date: cols += "date"; break;
            }
        }
        oci.exec_simple("create table \"" + table_name(t) + "\" (" + cols + ")");
    }
}

std::string tables_hash(PGconn* c) {
    std::string all;
    for (int t = 0; t < table_count; ++t)
        all += one_value(c, "select count(*) || ':' || coalesce(md5(string_agg(x::text, ',' order by id)), '') from " +
                                table_name(t) + " x") + " ";
    return all;
}

void truncate_tables(PGconn* c) {
    for (int t = 0; t < table_count; ++t) one_value(c, "truncate " + table_name(t) + "; select 1");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strncmp(argv[1], "pg:", 3) != 0)
        die("usage: target_throughput TNS [--statements N] [--rounds R] [--seed S] [--fail-every K]");
    const std::string tns = argv[1];
    size_t statements = 20000;
    int rounds = 3;
    uint64_t seed = 7;
    size_t fail_every = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        const unsigned long long v = std::strtoull(argv[i + 1], nullptr, 10);
        if (opt == "--statements") statements = v;
        else if (opt == "--rounds") rounds = static_cast<int>(v);
        else if (opt == "--seed") seed = v;
        else if (opt == "--fail-every") fail_every = v;
        else die("unknown option " + opt);
    }
    const std::string conninfo = tns.substr(3) + " user=tessmark";
    PGconn* admin = PQconnectdb(conninfo.c_str());
    if (PQstatus(admin) != CONNECTION_OK) die(std::string("libpq: ") + PQerrorMessage(admin));
    PQsetNoticeProcessor(admin, [](void*, const char*) {}, nullptr);
    for (int t = 0; t < table_count; ++t) one_value(admin, "drop table if exists " + table_name(t) + "; select 1");

    std::vector<transaction> work = make_workload(statements, seed);
    std::vector<transaction> oci_work = work;
    if (fail_every) {
        // A duplicate of an id inserted earlier in the same transaction, after that insert.
        size_t n = 0;
        for (transaction& tx : oci_work)
            for (size_t i = 0; i < tx.size(); ++i)
                if (tx[i].kind == statement::insert && ++n % fail_every == 0) {
                    statement dup = tx[i];
                    dup.must_fail = true;
                    tx.insert(tx.begin() + static_cast<long>(i) + 1, dup);
                    ++i;
                }
    }
    size_t txns = work.size();
    std::printf("workload: %zu statements in %zu transactions (1 to 20 statements each), tables of 5/10/15/20 columns\n",
                statements, txns);

    oci_runner oci(tns);
    create_tables(oci);
    raw_runner raw(conninfo);

    double best_raw = 0, best_oci = 0;
    std::string expected;
    for (int round = 0; round < rounds; ++round) {
        for (int which = 0; which < 2; ++which) {
            truncate_tables(admin);
            const auto t0 = std::chrono::steady_clock::now();
            const double cpu0 = cpu_seconds();
            const size_t done = which == 0 ? raw.run(work) : oci.run(oci_work);
            const double secs = seconds_since(t0);
            const double cpu = cpu_seconds() - cpu0;
            const double rate = static_cast<double>(done) / secs;
            const std::string h = tables_hash(admin);
            if (expected.empty()) expected = h;
            if (h != expected) die("the two runners left different rows: " + expected + " against " + h);
            std::fflush(stdout);
            std::printf("round %d %-9s %8zu statements %7.3f s %9.0f statements/s  client CPU %.3f s (%.1f us/statement)\n",
                        round + 1, which == 0 ? "libpq" : "stand-in", done, secs, rate, cpu, 1e6 * cpu / double(done));
            (which == 0 ? best_raw : best_oci) = std::max(which == 0 ? best_raw : best_oci, rate);
        }
    }
    std::printf("best: libpq %.0f statements/s, stand-in %.0f statements/s, ratio %.1f%%\n", best_raw, best_oci,
                100.0 * best_oci / best_raw);
    std::printf("goal: the stand-in at 80%% of libpq or better: %s\n", best_oci >= 0.8 * best_raw ? "met" : "NOT met");
    if (fail_every) std::printf("(stand-in rounds had one failing duplicate-key insert per %zu inserts)\n", fail_every);
    for (int t = 0; t < table_count; ++t) one_value(admin, "drop table if exists " + table_name(t) + "; select 1");
    PQfinish(admin);
    return 0;
}
