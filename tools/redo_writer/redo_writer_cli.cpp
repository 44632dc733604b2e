// tessmark-redo-writer: writes a redo log of generated records (demo and benchmark data: opaque
// records, or with --workload rows transactions of row changes, on one or more redo threads, each
// in one log or a series of logs), or a named scenario (one log per redo thread) with its
// dictionary rows and what a PLOG mined from it must hold. Blocks are streamed to the file as
// they fill, so a log of any size needs little memory.
//
// Besides the logs (options in `usage` below): --expected FILE, the committed changes a miner must
// produce (JSON, rows_scenario.h); --dictionary-json FILE, the dictionary rows for tessmark
// dict-import; --initial-rows FILE (--scenario rows or --workload rows), the rows the tables hold
// before the log starts (JSON, rows_scenario.h: the scenario's rows, none for the workload), for
// seeding a target before the changes are applied to it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/redo_writer/redo_writer.h"
#include "tools/redo_writer/rows_scenario.h"
#include "tools/redo_writer/rows_workload.h"
#include "tools/redo_writer/scenario.h"

namespace {

// Printed to stdout by --help and appended to the messages for a missing --out and an unknown
// option. It only ever goes through fputs or string concatenation and is never used as a printf
// format, so the %t and %s in it reach the user as written.
const char usage[] =
    "usage: tessmark-redo-writer --out FILE [options]\n"
    "  --block-size N          512, 1024 or 4096 (default 512)\n"
    "  --big-endian            write the log in big-endian byte order\n"
    "  --file-type T           0x22 (default), 0x42 (8-byte alignment) or 0x82\n"
    "  --version9              version-9 layout (sequence 512..767, compatibility 9.2)\n"
    "  --sequence N            log sequence (default 1; 512 with --version9)\n"
    "  --thread N              redo thread (default 1)\n"
    "  --compat V              compatibility version (default 0x0B200000); from 0x0C000000 on\n"
    "                          (12c; 0x13000000 19c, 0x17000000 23ai) the log has the 12c+\n"
    "                          layouts: 32-byte change headers, SCN wrap flags in the redo header\n"
    "                          and, with --scenario or --workload rows, the 12c+ forms of the\n"
    "                          changes (the same transactions and expected changes)\n"
    "  --con-id N              with a 12c+ --compat: the container id of every change (default 3;\n"
    "                          0 a database without containers, 1 the root)\n"
    "  --low-scn N             SCN of the first record (default 1000)\n"
    "  --records N             number of records (default 1000)\n"
    "  --size-mb N             instead: write records until the file is N MiB\n"
    "  --record-size MIN-MAX   record sizes in bytes (default 100-2000)\n"
    "  --opcode L.C            opcode of the opaque change vectors (default 24.2)\n"
    "  --seed N                random seed (default 1)\n"
    "  --manifest FILE         one line per record: block offset length scn vld\n"
    "  --workload rows         instead of opaque records: transactions of row changes (inserts,\n"
    "                          updates, deletes with supplemental logging) until the redo, as one\n"
    "                          log, is --size-mb N MiB (a 12c+ --compat: measured in the records'\n"
    "                          11.2 forms, so the same transactions as an 11.2 log of that seed,\n"
    "                          in slightly larger files); prints the numbers of committed\n"
    "                          transactions and row changes\n"
    "  --concurrent N          with --workload rows: transactions open at a time (default 6, at\n"
    "                          most 5712); about 4 in 5 of them have written records and not\n"
    "                          yet committed at any moment (a first change waits for its turn)\n"
    "  --max-changes N         with --workload rows: row changes per transaction at most\n"
    "                          (default 8); with --concurrent 1 and a large N one long\n"
    "                          transaction spans the log\n"
    "  --scenario NAME         instead of generated records: the scenario NAME (transactions, rows);\n"
    "                          --sequence, --thread, --block-size, --big-endian, --file-type,\n"
    "                          --compat, --con-id and the outputs below apply\n"
    "  --threads N             with --scenario rows: 1 or 2 redo threads, one log each; with\n"
    "                          --workload rows: 1 to 8 threads, each transaction in one of them\n"
    "                          (chosen at random), the same transactions and SCNs as with 1\n"
    "  --log-mb M              with --workload rows: a thread goes on in a log of the next\n"
    "                          sequence once its log is M MiB (at an LWN's end; 12c+: measured\n"
    "                          as --size-mb is); --out needs %s\n"
    "  --lwn-disorder          with --workload rows: records of an LWN out of SCN order (the\n"
    "                          highest first, the others shuffled; a transaction's own in order)\n"
    "  --long-changes N        with --workload rows: about one transaction in ten takes up to N\n"
    "                          row changes\n"
    "  --rollbacks             with --workload rows: about one transaction in eight rolled back,\n"
    "                          one in eight rolled back to a savepoint part way\n"
    "  --fit-types             with --workload rows: values within their columns' precision and\n"
    "                          length, no updates of tables without supplemental key columns (a\n"
    "                          workload to be applied to a target)\n"
    "  --expected FILE         with --scenario or --workload rows: what the PLOG must hold (JSON)\n"
    "  --dictionary-json FILE  with --scenario or --workload: the dictionary rows (JSON, for\n"
    "                          tessmark dict-import)\n"
    "  --initial-rows FILE     with --scenario rows or --workload rows: the rows the tables hold\n"
    "                          before the log starts (JSON: owner, table, obj_id and every column\n"
    "                          as [colid, hex of Oracle's bytes or null], as in --expected); an\n"
    "                          empty list for the workload, whose tables start empty\n"
    "In --out and --manifest, %t stands for the thread and %s for the sequence; with several\n"
    "threads a name without %t gets _<thread> before its extension (arch.log: arch_1.log,\n"
    "arch_2.log).\n";

// Prefixes the program name, writes the message to stderr and exits with status 2, which sets
// these failures apart from the 0 of --help and of a finished run. Being [[noreturn]], it can end
// a branch that would otherwise have to produce a value, as in the value() lambda in main.
[[noreturn]] void fail(const std::string& msg) {
    std::fprintf(stderr, "tessmark-redo-writer: %s\n", msg.c_str());
    std::exit(2);
}

// strtoull with base 0 follows the C prefixes, so "0x0C000000" is read as hex, "010" as octal and
// "512" as decimal. A value is rejected when the string is empty, when anything is left after the
// digits ("12k" leaves end on 'k'), or when errno shows a range error.
unsigned long long number(const char* opt, const char* s) {
    char* end = nullptr;
    // strtoull sets errno only on failure, so a stale value from an earlier call has to be cleared
    // first.
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 0);
    if (!*s || *end || errno) fail(std::string("bad number for ") + opt + ": " + s);
    return v;
}

// Deleter for unique_ptr<FILE>: it closes the file when a path throws or exits early, and its
// fclose result is discarded. Success paths release() the pointer and call fclose themselves, so a
// failure while flushing at close can still be reported.
struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Mode "w" creates or truncates the file. A short fwrite and a failing fclose (where buffered data
// is actually written) both become runtime_error, which the callers turn into removal of every
// output file.
void write_text(const std::string& path, const std::string& text) {
    std::unique_ptr<std::FILE, file_closer> f(std::fopen(path.c_str(), "w"));
    if (!f) throw std::runtime_error("cannot create " + path);
    const bool written = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
    // The || short-circuits: when fwrite fell short, release() is never called, and the unique_ptr
    // still closes the file during unwinding.
    if (!written || std::fclose(f.release()) != 0) throw std::runtime_error("cannot write " + path);
}

// One manifest line per record: block, payload offset, length, SCN and VLD, all in decimal. For
// example, a record at block 2, offset 0, 312 bytes long, SCN 1000 and VLD 5 is written as "2 0
// 312 1000 5". The casts make the arguments match %llu and %u.
void write_manifest_line(std::FILE* f, const redo_fixture::placed& p) {
    std::fprintf(f, "%u %u %u %llu %u\n", p.block, p.offset, p.length, static_cast<unsigned long long>(p.scn),
                 unsigned(p.vld));
}

// Writes a whole list of placements at once. The scenario path uses it after finish(), when
// records() is complete; the other paths stream their lines as records are placed.
void write_manifest(const std::string& path, const std::vector<redo_fixture::placed>& recs) {
    std::unique_ptr<std::FILE, file_closer> mf(std::fopen(path.c_str(), "w"));
    if (!mf) throw std::runtime_error("cannot create " + path);
    for (const redo_fixture::placed& p : recs) write_manifest_line(mf.get(), p);
    if (std::fclose(mf.release()) != 0) throw std::runtime_error("cannot write " + path);
}

// Writes each of the scenario's logs through a streaming file_sink, then the optional JSON
// outputs. On any exception it deletes everything it started and exits through fail(), so a return
// here always means success.
int write_named_scenario(const std::string& name, const redo_fixture::scenario_params& params, const std::string& out,
                         const std::string& manifest, const std::string& expected, const std::string& dictionary,
                         const std::string& initial_rows) {
    // A path is added here before its file is created, so a file that failed half-written is
    // removed too. std::remove on a path that never came into existence simply fails without
    // effect.
    std::vector<std::string> written;
    try {
        const redo_fixture::scenario s = redo_fixture::build_scenario(name, params);
        const size_t logs = redo_fixture::scenario_log_count(s);
        std::vector<std::string> files;
        for (size_t i = 0; i < logs; ++i) {
            const redo_fixture::log_options& lo = redo_fixture::scenario_log_options(s, i);
            // logs > 1 tells log_file_name that several logs share the pattern; according to the
            // usage text, a name without %t then gets _<thread> before its extension.
            const std::string file = redo_fixture::log_file_name(out, lo.thread, lo.sequence, logs > 1);
            files.push_back(file);
            written.push_back(file);
            // The sink is declared before the writer, so the writer is destroyed first and never
            // outlives the sink it writes into.
            redo_fixture::file_sink sink(file);
            redo_fixture::log_writer w(lo, sink);
            redo_fixture::write_scenario_log(w, s, i);
            // finish() writes the partly filled block and then blocks 0 and 1, and only after that
            // is the sink closed. Closing it earlier would leave a log without its headers.
            const uint32_t blocks = w.finish();
            sink.close();
            // The manifest is written after finish(), when records() holds every placement of this
            // log.
            if (!manifest.empty()) {
                const std::string mf = redo_fixture::log_file_name(manifest, lo.thread, lo.sequence, logs > 1);
                written.push_back(mf);
                write_manifest(mf, w.records());
            }
            std::fprintf(stderr, "%s: scenario %s, thread %u, %u blocks of %u bytes, %zu records\n", file.c_str(),
                         name.c_str(), unsigned(lo.thread), blocks, lo.block_size, w.records().size());
        }
        if (!expected.empty()) {
            written.push_back(expected);
            // expected_json receives the log file names in the order the logs were written, the
            // same names the loop created.
            write_text(expected, redo_fixture::expected_json(s, files));
        }
        if (!dictionary.empty()) {
            written.push_back(dictionary);
            redo_fixture::write_dictionary_json(s.dictionary, dictionary);
        }
        if (!initial_rows.empty()) {
            written.push_back(initial_rows);
            write_text(initial_rows, redo_fixture::rows_initial_json(s.name, s.initial_rows));
        }
        std::fprintf(stderr, "scenario %s: %zu transaction entries, %zu row changes\n", name.c_str(),
                     s.expected.size(), s.changes.size());
    } catch (const std::exception& e) {
        // Deletes every output of this run, including logs that had already finished, before
        // exiting with status 2.
        for (const std::string& path : written) std::remove(path.c_str());
        fail(e.what());
    }
    return 0;
}

// The workload's logs as files named by the --out pattern, each with its manifest if asked for.
class file_logs : public redo_fixture::rows_log_sink {
public:
    // written refers to the caller's list, so every log and manifest opened here is deleted by the
    // caller's catch if the workload fails part way through.
    file_logs(std::string out, std::string manifest, bool several_threads, std::vector<std::string>& written)
        : out_(std::move(out)), manifest_(std::move(manifest)), several_(several_threads), written_(written) {}

    // Called once for each log the workload starts; with several threads, several logs are open at
    // the same time. The manifest is created first and then the file_sink, which opens the log
    // file and throws on failure. Each name is recorded in written before its file exists.
    redo_fixture::log_writer& open_log(const redo_fixture::log_options& o) override {
        auto l = std::make_unique<open_log_file>();
        l->file = redo_fixture::log_file_name(out_, o.thread, o.sequence, several_);
        written_.push_back(l->file);
        if (!manifest_.empty()) {
            l->manifest = redo_fixture::log_file_name(manifest_, o.thread, o.sequence, several_);
            written_.push_back(l->manifest);
            l->mf.reset(std::fopen(l->manifest.c_str(), "w"));
            if (!l->mf) throw std::runtime_error("cannot create " + l->manifest);
        }
        l->sink = std::make_unique<redo_fixture::file_sink>(l->file);
        l->writer = std::make_unique<redo_fixture::log_writer>(o, *l->sink);
        // The entries are held through unique_ptr, so when open_ grows, only the pointers move.
        // The writer reference returned below therefore stays valid until close_log erases its
        // entry.
        open_.push_back(std::move(l));
        return *open_.back()->writer;
    }

    // Looks the log up by the writer's address and appends the manifest line as soon as the record
    // is placed, so even a large log never holds its manifest in memory.
    void placed_record(const redo_fixture::log_writer& w, const redo_fixture::placed& p) override {
        open_log_file& l = find(w);
        if (l.mf) write_manifest_line(l.mf.get(), p);
    }

    // Finishes the log, closes its file and then its manifest, adds the log's block count to the
    // total and drops the entry. Erasing the entry destroys the writer, the sink and the manifest
    // FILE, so neither l nor w may be used after the loop.
    void close_log(redo_fixture::log_writer& w, const redo_fixture::rows_log_info& info) override {
        open_log_file& l = find(w);
        const uint32_t blocks = w.finish();
        l.sink->close();
        if (l.mf && std::fclose(l.mf.release()) != 0) throw std::runtime_error("cannot write " + l.manifest);
        std::fprintf(stderr, "%s: thread %u, sequence %u, %u blocks of %u bytes, %llu records, SCN %llu-%llu\n",
                     l.file.c_str(), unsigned(info.thread), unsigned(info.sequence), blocks, w.options().block_size,
                     static_cast<unsigned long long>(info.records), static_cast<unsigned long long>(info.low_scn),
                     static_cast<unsigned long long>(info.next_scn));
        blocks_ += blocks;
        for (auto i = open_.begin(); i != open_.end(); ++i)
            if (i->get() == &l) {
                // erase invalidates the iterator, so the loop stops right after it.
                open_.erase(i);
                break;
            }
    }

    // Rebuilds the name with the same pattern and several_ flag that open_log used. This gives the
    // name of a log that was already closed, whose entry is gone.
    std::string file_of(const redo_fixture::rows_log_info& info) const {
        return redo_fixture::log_file_name(out_, info.thread, info.sequence, several_);
    }
    uint64_t blocks() const { return blocks_; }

private:
    struct open_log_file {
        std::string file, manifest;
        std::unique_ptr<std::FILE, file_closer> mf;
        std::unique_ptr<redo_fixture::file_sink> sink;
        std::unique_ptr<redo_fixture::log_writer> writer;
    };
    // Linear search over the open logs only. A writer that was never opened here, or that was
    // already closed, throws logic_error.
    open_log_file& find(const redo_fixture::log_writer& w) {
        for (auto& l : open_)
            if (l->writer.get() == &w) return *l;
        throw std::logic_error("a log that was not opened here");
    }

    std::string out_, manifest_;
    bool several_;
    std::vector<std::string>& written_;
    std::vector<std::unique_ptr<open_log_file>> open_;
    uint64_t blocks_ = 0;
};

// Writes the rows workload through file_logs, then the optional JSON outputs and a summary.
// Failures are handled as in write_named_scenario: every path in written is removed, and then
// fail() is called.
int write_rows_workload(const redo_fixture::log_options& o, const redo_fixture::rows_workload& wl,
                        const std::string& out, const std::string& manifest, const std::string& expected,
                        const std::string& dictionary, const std::string& initial_rows) {
    std::vector<std::string> written;
    try {
        redo_fixture::rows_workload_result r;
        uint64_t blocks = 0;
        std::vector<std::string> files;
        {
            file_logs logs(out, manifest, wl.threads > 1, written);
            r = redo_fixture::write_rows_workload(o, logs, wl);
            // The block total and file names are copied out inside the inner block, before logs
            // and its open_ list are destroyed.
            blocks = logs.blocks();
            for (const redo_fixture::rows_log_info& l : r.logs) files.push_back(logs.file_of(l));
        }
        if (!expected.empty()) {
            written.push_back(expected);
            write_text(expected, redo_fixture::rows_workload_json(r, o.db_id, files));
        }
        if (!dictionary.empty()) {
            written.push_back(dictionary);
            redo_fixture::write_dictionary_json(redo_fixture::rows_dictionary(), dictionary);
        }
        if (!initial_rows.empty()) {
            // The workload's tables start empty.
            written.push_back(initial_rows);
            // An empty row list: the workload's tables start empty, and the file still exists for
            // a tool that expects one.
            write_text(initial_rows, redo_fixture::rows_initial_json("rows-workload", {}));
        }
        const redo_fixture::rows_workload_stats& st = r.stats;
        std::string per_thread;
        // Counts logs per thread by grouping consecutive entries of r.logs with the same thread,
        // which relies on each thread's logs being listed next to each other. For example, logs of
        // threads 1, 1, 2 give " (thread 1: 2, thread 2: 1)"; a single log gives " (thread 1: 1)".
        for (size_t i = 0; i < r.logs.size();) {
            size_t j = i;
            while (j < r.logs.size() && r.logs[j].thread == r.logs[i].thread) ++j;
            per_thread += (i ? ", thread " : " (thread ") + std::to_string(r.logs[i].thread) + ": " +
                          std::to_string(j - i);
            i = j;
        }
        per_thread += ")";
        // The SCN range runs from the first log's low SCN to the last log's next SCN. The block
        // count is the sum kept by close_log, blocks 0 and 1 of each log included.
        std::fprintf(stderr,
                     "rows workload: %llu log%s%s, %llu blocks, %llu records, SCN %llu-%llu; %llu transactions "
                     "committed, %llu rolled back, %llu rollbacks to a savepoint, %llu row changes committed, %llu "
                     "undone\n",
                     static_cast<unsigned long long>(st.logs), st.logs == 1 ? "" : "s", per_thread.c_str(),
                     static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(st.records),
                     static_cast<unsigned long long>(r.logs.front().low_scn),
                     static_cast<unsigned long long>(r.logs.back().next_scn),
                     static_cast<unsigned long long>(st.transactions), static_cast<unsigned long long>(st.rolled_back),
                     static_cast<unsigned long long>(st.savepoint_rollbacks),
                     static_cast<unsigned long long>(st.row_changes),
                     static_cast<unsigned long long>(st.undone_changes));
        // The only line written to stdout: the committed counts, apart from the diagnostics on
        // stderr, so a script can read them.
        std::printf("transactions %llu, row changes %llu\n", static_cast<unsigned long long>(st.transactions),
                    static_cast<unsigned long long>(st.row_changes));
    } catch (const std::exception& e) {
        for (const std::string& path : written) std::remove(path.c_str());
        fail(e.what());
    }
    return 0;
}

}  // namespace

// Reads every option first, then checks how they combine, then runs one of three paths: a named
// scenario, the rows workload, or, by default, opaque generated records. Usage errors exit with
// status 2 through fail().
int main(int argc, char** argv) {
    redo_fixture::log_options o;
    redo_fixture::workload wl;
    std::string out, manifest, scenario_name, workload_name, expected, dictionary, initial_rows;
    bool sequence_given = false, compat_given = false, con_id_given = false;
    unsigned threads = 1;
    bool threads_given = false, workload_option = false;
    redo_fixture::rows_workload rw;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the option's value by advancing i, so the loop does not read the value again as an
        // option. When it is the last argument, fail() exits.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) fail("missing value for " + a);
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--out") {
            out = value();
        } else if (a == "--manifest") {
            manifest = value();
        } else if (a == "--scenario") {
            scenario_name = value();
        } else if (a == "--workload") {
            workload_name = value();
        } else if (a == "--threads") {
            threads = unsigned(number("--threads", value()));
            threads_given = true;
        } else if (a == "--log-mb") {
            // MiB to bytes: 64 becomes 67108864. A value of 0 stays 0 and is rejected, since 0 in
            // log_size_bytes would mean no log switches.
            rw.log_size_bytes = number("--log-mb", value()) << 20;
            if (!rw.log_size_bytes) fail("--log-mb wants at least 1");
            workload_option = true;
        } else if (a == "--lwn-disorder") {
            rw.lwn_disorder = true;
            workload_option = true;
        } else if (a == "--long-changes") {
            rw.long_changes = unsigned(number("--long-changes", value()));
            if (rw.long_changes == 0) fail("--long-changes wants at least 1");
            workload_option = true;
        } else if (a == "--rollbacks") {
            rw.rollbacks = true;
        } else if (a == "--fit-types") {
            rw.fit_types = true;
            workload_option = true;
            workload_option = true;
        } else if (a == "--expected") {
            expected = value();
        } else if (a == "--dictionary-json") {
            dictionary = value();
        } else if (a == "--initial-rows") {
            initial_rows = value();
        } else if (a == "--block-size") {
            // Only parsed here; a block size the writer cannot use is rejected when log_writer is
            // constructed, and that exception reaches one of the catch blocks.
            o.block_size = unsigned(number("--block-size", value()));
        } else if (a == "--big-endian") {
            o.big_endian = true;
        } else if (a == "--file-type") {
            o.file_type = uint8_t(number("--file-type", value()));
        } else if (a == "--version9") {
            o.version9 = true;
        } else if (a == "--sequence") {
            o.sequence = uint32_t(number("--sequence", value()));
            sequence_given = true;
        } else if (a == "--thread") {
            o.thread = uint16_t(number("--thread", value()));
        } else if (a == "--compat") {
            // Values above 32 bits are rejected instead of being cut to uint32_t.
            const unsigned long long v = number("--compat", value());
            if (v > 0xFFFFFFFFull) fail("--compat wants a 32-bit version");
            o.compatibility_vsn = uint32_t(v);
            compat_given = true;
        } else if (a == "--con-id") {
            const unsigned long long v = number("--con-id", value());
            if (v > 0xFFFFFFFFull) fail("--con-id wants a 32-bit number");
            o.con_id = uint32_t(v);
            con_id_given = true;
        } else if (a == "--low-scn") {
            o.low_scn = number("--low-scn", value());
        } else if (a == "--records") {
            wl.records = number("--records", value());
        } else if (a == "--size-mb") {
            // Like --log-mb, the value is in MiB. 0 leaves size_bytes at 0, so the opaque workload
            // stops by --records instead.
            wl.size_bytes = number("--size-mb", value()) << 20;
        } else if (a == "--record-size") {
            // Split at the first dash: "100-2000" gives 100 and 2000. An empty half, as in
            // "-2000", is rejected by number().
            const std::string v = value();
            const size_t dash = v.find('-');
            if (dash == std::string::npos) fail("--record-size wants MIN-MAX");
            wl.min_record = unsigned(number("--record-size", v.substr(0, dash).c_str()));
            wl.max_record = unsigned(number("--record-size", v.substr(dash + 1).c_str()));
        } else if (a == "--opcode") {
            // Split at the first dot: "24.2" gives layer 24 and code 2.
            const std::string v = value();
            const size_t dot = v.find('.');
            if (dot == std::string::npos) fail("--opcode wants LAYER.CODE");
            wl.layer = uint8_t(number("--opcode", v.substr(0, dot).c_str()));
            wl.code = uint8_t(number("--opcode", v.substr(dot + 1).c_str()));
        } else if (a == "--concurrent") {
            rw.concurrent = unsigned(number("--concurrent", value()));
            if (rw.concurrent == 0) fail("--concurrent wants at least 1");
        } else if (a == "--max-changes") {
            rw.max_changes = unsigned(number("--max-changes", value()));
            if (rw.max_changes == 0) fail("--max-changes wants at least 1");
        } else if (a == "--seed") {
            wl.seed = number("--seed", value());
        } else {
            fail("unknown option " + a + "\n" + usage);
        }
    }
    // All combination checks come after the loop, so options may appear in any order; for example,
    // --con-id may come before --compat.
    if (out.empty()) fail(std::string("--out is required\n") + usage);
    if (!scenario_name.empty() && !workload_name.empty()) fail("--scenario and --workload exclude each other");
    if (scenario_name.empty() && workload_name.empty() && !expected.empty())
        fail("--expected needs --scenario or --workload");
    if (scenario_name.empty() && workload_name.empty() && !dictionary.empty())
        fail("--dictionary-json needs --scenario or --workload");
    if (!initial_rows.empty() && scenario_name != "rows" && workload_name != "rows")
        fail("--initial-rows needs --scenario rows or --workload rows");
    if (threads_given && scenario_name.empty() && workload_name.empty())
        fail("--threads needs --scenario or --workload");
    if (workload_option && workload_name.empty())
        fail("--log-mb, --lwn-disorder, --long-changes, --rollbacks and --fit-types need --workload rows");
    // Without --compat, --version9 still has the 11.2 default, which is not a 12c layout, so it
    // passes here. The opaque path later replaces it with 9.2.
    if (o.version9 && compat_given && redo_fixture::layout_12c(o.compatibility_vsn))
        fail("--version9 logs have no 12c+ layouts");
    // Tested against the final compatibility version, because only 32-byte change headers carry a
    // container id.
    if (con_id_given && !redo_fixture::layout_12c(o.compatibility_vsn))
        fail("--con-id needs a 12c+ --compat (0x0C000000 or later): older change headers have no container id");
    // 12c and later: the change header is 32 bytes, with the container id.
    if (redo_fixture::layout_12c(o.compatibility_vsn)) o.change_header_size = 32;
    // A scenario takes only the options that the usage text lists for --scenario. The record
    // count, sizes, opcode, low SCN and seed are not passed on.
    if (!scenario_name.empty()) {
        redo_fixture::scenario_params p;
        p.sequence = o.sequence;
        p.thread = o.thread;
        p.threads = threads;
        p.block_size = o.block_size;
        p.big_endian = o.big_endian;
        p.file_type = o.file_type;
        p.compatibility_vsn = o.compatibility_vsn;
        p.con_id = o.con_id;
        return write_named_scenario(scenario_name, p, out, manifest, expected, dictionary, initial_rows);
    }
    if (!workload_name.empty()) {
        // Only the workload named "rows" exists; the remaining checks are specific to it.
        if (workload_name != "rows") fail("unknown workload '" + workload_name + "'");
        if (o.version9) fail("--workload rows writes no version-9 logs");
        if (!wl.size_bytes) fail("--workload rows needs --size-mb");
        if (threads < 1 || threads > 8) fail("--workload rows takes 1 to 8 threads");
        // With --log-mb each thread writes a series of logs, and these can only get distinct names
        // through the sequence.
        if (rw.log_size_bytes) {
            // Each thread writes several logs: their names must differ by sequence.
            if (out.find("%s") == std::string::npos) fail("--log-mb needs %s (the sequence) in --out");
            if (!manifest.empty() && manifest.find("%s") == std::string::npos)
                fail("--log-mb needs %s (the sequence) in --manifest");
        }
        // --size-mb and --seed were parsed into the opaque workload's struct and are copied over
        // here. Expected changes are kept only when --expected asks for them.
        rw.size_bytes = wl.size_bytes;
        rw.seed = wl.seed;
        rw.threads = threads;
        rw.keep_expected = !expected.empty();
        return write_rows_workload(o, rw, out, manifest, expected, dictionary, initial_rows);
    }
    // Reached only on the opaque path, since the scenario and rows paths have already returned. An
    // explicit --sequence or --compat is kept as given.
    if (o.version9) {
        if (!sequence_given) o.sequence = 512;
        if (!compat_given) o.compatibility_vsn = 0x09200000;
    }
    // A single log: %t and %s take this log's thread and sequence, and no thread suffix is added.
    out = redo_fixture::log_file_name(out, o.thread, o.sequence, false);
    if (!manifest.empty()) manifest = redo_fixture::log_file_name(manifest, o.thread, o.sequence, false);

    try {
        std::unique_ptr<std::FILE, file_closer> mf;
        // The manifest is created before the log, so failing to create it exits before any log
        // file exists.
        if (!manifest.empty()) {
            mf.reset(std::fopen(manifest.c_str(), "w"));
            if (!mf) fail("cannot create " + manifest);
        }
        redo_fixture::file_sink sink(out);
        redo_fixture::log_writer w(o, sink);
        // Each record's manifest line is written as soon as the record is placed, while the log's
        // blocks stream to the file.
        redo_fixture::write_workload(w, wl, [&](const redo_fixture::placed& p) {
            if (mf) write_manifest_line(mf.get(), p);
        });
        // Same order as the other paths: finish() for the last block and blocks 0 and 1, then
        // closing the log file, then closing the manifest.
        const uint32_t blocks = w.finish();
        sink.close();
        if (mf && std::fclose(mf.release()) != 0) fail("cannot write " + manifest);
        std::fprintf(stderr, "%s: %u blocks of %u bytes, %zu records\n", out.c_str(), blocks,
                     o.block_size, w.records().size());
    } catch (const std::exception& e) {
        // Leave no half-written log or manifest behind.
        std::remove(out.c_str());
        // The manifest name was already expanded above, so this removes the file that was actually
        // created.
        if (!manifest.empty()) std::remove(manifest.c_str());
        fail(e.what());
    }
    return 0;
}
