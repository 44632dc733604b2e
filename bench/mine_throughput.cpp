// Mining throughput of the engine alone: one redo log mined into a PLOG file through the
// engine's entry points, in the order and with the settings the reference host uses (debug
// level 0, one reader state, dictionary, PLOG, last and next SCN 0, no stop SCN), next to the raw
// read-plus-checksum pass over the same file in the same process. Compared with `tessmark mine`
// on the same log, the difference is the cost of the Perl host.
//
// The host is a small counting stand-in: commits, rollbacks and LCRs posted are counted, fatal
// reports end the run, settings are unset (as in a host without a configuration file).
//
// With --dict-db the dictionary is loaded from the mirror database that `tessmark dict-import`
// fills, by running the engine's own dictionary queries on it as the reference host does (needs
// a build with SQLite). Without it the tables are unknown to the engine: records are still read,
// framed and parsed, but row changes are not turned into LCRs, so that run measures the
// parsing cost alone.
//
//   mine_throughput LOG SEQUENCE [--dict-db FILE] [--plog FILE] [--raw-rounds N] [--chunk BYTES]
//                   [--thread N] [--container-id N] [--raw-only]
//
// --container-id N: the pluggable database whose changes are mined from a multitenant database's
// log (as `tessmark mine --container-id`); without it the engine's default, no container.
// --raw-rounds N: the raw pass is the best of N passes (0: none); --raw-only: only the raw pass.
// --plog defaults to /dev/null; --chunk is the reader's chunk (default 2 MiB, as the host's).
//
// Output: "key: value" lines (MB are MiB), read by run_mine_bench.sh.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/raw_pass.h"
#include "host/host.h"
#include "mine/dictionary.h"
#include "mine/mine_interface.h"
#include "mine/mine_statistics.h"
#include "mine/redo_reader.h"
#include "runtime/diag.h"

#ifdef TSM_BENCH_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

// Stands in for the reference host during the run: counts what the host counts, ends the run on
// a fatal report, and answers every other call with nothing.
class counting_host : public host::host_interface {
public:
    host::values call(std::string_view sub, host::context ctx, const host::args& a) override {
        if (sub.ends_with("inc_LCRs_mined_from_C")) {
            ++lcrs_posted;
        } else if (sub.ends_with("inc_commit_count")) {
            ++commits;
        } else if (sub.ends_with("inc_rollback_count")) {
            ++rollbacks;
        } else if (sub.starts_with("::ui_fatal") || sub.starts_with("ui_fatal")) {
            std::string text(sub);
            for (const host::arg& v : a) {
                text += ' ';
                if (const auto* n = std::get_if<int64_t>(&v.v)) text += std::to_string(*n);
                if (const auto* s = std::get_if<std::string>(&v.v)) text += *s;
            }
            throw host::host_died(text);
        } else if (sub == "log_from_C" || sub == "log_from_C_trc") {
            if (!a.empty())
                if (const auto* s = std::get_if<std::string>(&a[0].v)) fputs(s->c_str(), stderr);
        }
        return ctx == host::context::scalar_ctx ? host::values{host::value{}} : host::values{};
    }
    bool on_host_thread() const override { return true; }

    uint64_t lcrs_posted = 0, commits = 0, rollbacks = 0;
};

struct options {
    const char* log = nullptr;
    unsigned sequence = 0;
    unsigned thread = 1;
    const char* dict_db = nullptr;
    const char* plog = "/dev/null";
    int raw_rounds = 3;
    int chunk = 2 * 1048576;  // the reference host's chunk, read 64 KiB at a time
    bool raw_only = false;
    std::optional<unsigned> container_id;
};

[[noreturn]] void usage(const char* argv0) {
    fprintf(stderr,
            "usage: %s LOG SEQUENCE [--dict-db FILE] [--plog FILE] [--raw-rounds N] [--chunk BYTES] [--thread N]"
            " [--container-id N] [--raw-only]\n",
            argv0);
    exit(2);
}

options parse_options(int argc, char** argv) {
    options o;
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(argv[0]);
            return argv[++i];
        };
        if (a == "--dict-db") o.dict_db = value();
        else if (a == "--plog") o.plog = value();
        else if (a == "--raw-rounds") o.raw_rounds = atoi(value());
        else if (a == "--chunk") o.chunk = atoi(value());
        else if (a == "--thread") o.thread = static_cast<unsigned>(strtoul(value(), nullptr, 10));
        else if (a == "--container-id") o.container_id = static_cast<unsigned>(strtoul(value(), nullptr, 10));
        else if (a == "--raw-only") o.raw_only = true;
        else if (a.starts_with("--")) usage(argv[0]);
        else positional.push_back(argv[i]);
    }
    if (positional.size() != 2 || o.raw_rounds < 0 || o.chunk < 65536) usage(argv[0]);
    o.log = positional[0];
    o.sequence = static_cast<unsigned>(strtoul(positional[1], nullptr, 10));
    return o;
}

// Runs the engine's dictionary queries on the mirror database and hands every row to the
// engine, then pairs the system tables with their mirrors (schema TESSMARK, prefix TSMK), as
// the reference host's dictionary load does. Returns the rows handed over.
uint64_t load_dictionary(const char* path, void* reader) {
#ifdef TSM_BENCH_HAVE_SQLITE
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        fprintf(stderr, "%s: %s\n", path, db ? sqlite3_errmsg(db) : "cannot open");
        exit(1);
    }
    // nvl(a, b): the one function of the query texts that SQLite lacks.
    sqlite3_create_function(
        db, "nvl", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value** v) {
            sqlite3_result_value(ctx, sqlite3_value_type(v[0]) != SQLITE_NULL ? v[0] : v[1]);
        },
        nullptr, nullptr);
    uint64_t rows = 0;
    std::vector<std::string> texts;
    std::vector<dict_row_value> values;
    for (int q = 1; q <= mine_dictionary_SQL_count(); ++q) {
        const char* sql = mine_dictionary_SQL_text_int(q, 0);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
            fprintf(stderr, "dictionary query %d: %s\n", q, sqlite3_errmsg(db));
            exit(1);
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            const int n = sqlite3_column_count(st);
            texts.assign(static_cast<size_t>(n), std::string());
            values.assign(static_cast<size_t>(n), std::nullopt);
            for (int c = 0; c < n; ++c) {
                if (sqlite3_column_type(st, c) == SQLITE_NULL) continue;
                const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                texts[static_cast<size_t>(c)].assign(t, static_cast<size_t>(sqlite3_column_bytes(st, c)));
                values[static_cast<size_t>(c)] = std::string_view(texts[static_cast<size_t>(c)]);
            }
            mine_dictionary_load_row_int(q, dict_row(values));
            ++rows;
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    mine_dictionary_load_finish_int(reader, "TESSMARK", "TSMK");
    return rows;
#else
    (void)reader;
    fprintf(stderr, "%s: this build has no SQLite (install libsqlite3-dev and reconfigure)\n", path);
    exit(2);
#endif
}

struct mine_result {
    double seconds = 0;
    uint64_t bytes = 0;  // file offset reached
    uint64_t units = 0;
    uint64_t parsed = 0;
    int end_status = 0;
};

// The reference host's reading loop over one log (RedoReader.pm): read the chunk the reader asks
// for, validate and publish it, hand each delivered unit to the parser and free it.
mine_result mine_log(void* parser, void* reader, const options& o) {
    mine_result r;
    const auto t0 = bench::clock_type::now();
    mine_filesystem_open_log(reader, o.log, o.chunk % 65536 ? o.chunk : 65536, o.chunk);
    mine_filereader_open_log(reader, o.sequence, o.thread);
    for (;;) {
        const long long at = mine_read_fileoffset_needed_C(reader);
        file_read(reader);
        const int check = check_blocks_in_buffer(reader, at, 0);
        const int valid = file_read_publish(reader);
        if (static_cast<uint64_t>(at + valid) > r.bytes) r.bytes = static_cast<uint64_t>(at + valid);
        int status;
        for (;;) {
            void* unit = get_redo_block_int(reader, 0);
            status = rb_info_status(unit);
            if (status == RB_HELD_FOR_LWN) continue;  // the engine keeps it and delivers it later
            if (status != RB_DELIVERED) {
                mine_free_redo_block(unit);
                break;
            }
            ++r.units;
            const int output = rb_info_is_output(unit);
            if (rb_info_is_parse(unit)) {
                mine_redo_block(parser, unit, reader, output);
                ++r.parsed;
            } else {
                mine_redo_block_nonparse(parser, unit, reader, output);
            }
            mine_free_redo_block(unit);
        }
        if (status == RB_NEED_CHUNK && check < 0) status = check;
        if (status != RB_NEED_CHUNK) {
            r.end_status = status;
            break;
        }
    }
    mine_filesystem_close_log(reader);
    try {
        mine_update_SCNs_in_status(reader);
    } catch (const host::host_died&) {
        // An engine without the SCN limits says so; mining from the start needs nothing from it.
    }
    r.seconds = bench::seconds_since(t0);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const options o = parse_options(argc, argv);
    counting_host host;
    host::install(&host);
    try {
        const unsigned block_size = bench::log_block_size(o.log);
        if (block_size == 0) {
            fprintf(stderr, "%s: cannot read a block size from the file header\n", o.log);
            return 1;
        }
        const bench::pass_result raw = bench::best_raw_pass(o.log, o.chunk, block_size, o.raw_rounds);
        const double mib = static_cast<double>(raw.bytes) / 1048576.0;
        printf("log: %s\n", o.log);
        printf("block size: %u\n", block_size);
        printf("redo MB: %.1f\n", mib);
        if (o.raw_rounds > 0) {
            printf("raw seconds: %.3f\n", raw.seconds);
            printf("raw MB/s: %.1f\n", mib / raw.seconds);
        }
        if (o.raw_only) return 0;

        mine_Perl_sets_C_debug_level(0);
        void* parser = mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0);
        void* reader = mine_initialize_reader_structs(parser);
        const auto t_dict = bench::clock_type::now();
        const uint64_t dict_rows = o.dict_db ? load_dictionary(o.dict_db, reader) : 0;
        printf("dictionary: %s, %llu rows in %.3f s\n", o.dict_db ? o.dict_db : "none",
               static_cast<unsigned long long>(dict_rows), bench::seconds_since(t_dict));
        if (o.container_id) mine_Perl_sets_C_container_id(parser, *o.container_id);

        uint64_t before[12] = {}, after[12] = {};
        auto stats = [](uint64_t* s) {
            mine_statistics_Perl(&s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6], &s[7], &s[8], &s[9], &s[10], &s[11]);
        };
        stats(before);
        mine_parser_open_plog(parser, o.plog, 1, "tessmark");
        mine_Perl_clear_mine_structs_new_plog(parser, 1, 0);
        mine_Perl_clear_mine_structs_new_plog_per_thread(reader, 1);
        mine_Perl_sets_C_last_scn(reader, "0");
        mine_Perl_sets_C_next_scn(reader, "0", 1);
        set_stop_SCN("18446744073709551615", "0");
        const mine_result m = mine_log(parser, reader, o);
        const auto t_close = bench::clock_type::now();
        mine_parser_close_plog(parser);
        const double close_seconds = bench::seconds_since(t_close);
        stats(after);
        uint64_t d[12];
        for (int i = 0; i < 12; ++i) d[i] = after[i] - before[i];

        const double mine_mib = static_cast<double>(m.bytes) / 1048576.0;
        printf("end: %s\n", m.end_status == RB_END_OF_LOG ? "end of log" : ("status " + std::to_string(m.end_status)).c_str());
        printf("units: %llu (%llu parsed)\n", static_cast<unsigned long long>(m.units),
               static_cast<unsigned long long>(m.parsed));
        printf("mine seconds: %.3f (PLOG close %.3f)\n", m.seconds, close_seconds);
        printf("mine MB/s: %.1f\n", mine_mib / m.seconds);
        if (o.raw_rounds > 0) printf("mine / raw: %.3f\n", raw.seconds / m.seconds);
        printf("LCRs written: %llu insert, %llu update, %llu delete, %llu other, %llu DDL\n",
               static_cast<unsigned long long>(d[1]), static_cast<unsigned long long>(d[2]),
               static_cast<unsigned long long>(d[3]), static_cast<unsigned long long>(d[4]),
               static_cast<unsigned long long>(d[5]));
        const uint64_t lcrs = d[1] + d[2] + d[3] + d[4] + d[5];
        printf("LCRs/s: %.0f\n", static_cast<double>(lcrs) / m.seconds);
        printf("transactions: %llu committed, %llu rolled back, %llu still open\n",
               static_cast<unsigned long long>(host.commits), static_cast<unsigned long long>(host.rollbacks),
               static_cast<unsigned long long>(after[0]));
        printf("LCRs posted to the host: %llu\n", static_cast<unsigned long long>(host.lcrs_posted));
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        printf("max RSS kB: %ld\n", ru.ru_maxrss);
        if (m.end_status != RB_END_OF_LOG) return 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "fatal: %s\n", e.what());
        return 1;
    }
    return 0;
}
