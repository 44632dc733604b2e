// libFuzzer target for the redo record parser. Any bytes, handed to the parser as redo records the
// way the reader hands them over, must end either in records parsed or in a fatal report (of any
// number; the numbers seen are counted and printed at exit): never in a crash, a hang, an
// over-read, undefined behaviour, accounted memory left behind once the transactions are
// forgotten, a PLOG that breaks the PLOG rules, or a PLOG whose reader cannot name a table or
// column from the file alone.
//
// Input: one parameter byte, then the records. The parameter byte chooses
//   bit 0  byte order: 0 little-endian, 1 big-endian
//   bit 1  compatibility version: 0 11.2 (0x0B200000), 1 10.2 (0x0A200000)
//   bit 2  diagnostics on: the redo trace (written to /dev/null) and every debug level, so that
//          the hex dumps and traced fields of the record are formatted too
//   bit 3  mine_skip_unneeded_changes
//   bit 4  LOB columns enabled
//   bit 5  32-byte change headers with compatibility 19.0 (0x13000000): the record is framed and
//          parsed change by change after framing (the record entry refuses 12c and later), the
//          way the real 19c records are parsed in the unit tests
//   bit 6  the records are before the restart SCN: parsed, not written
//   bit 7  invalid data reported and fixed
// Each record starts at its 4-byte length word (the header is 24 bytes for VLD 1, 2 and 9, 68 for
// VLD 5, 6 and 13); records follow each other when the length word is shorter than what is
// left, as the reader cuts them, so that one record can continue what an earlier one started.
// The last record takes the rest, its length word set to its size as the reader guarantees. A
// record shorter than the header its VLD announces ends the input there (the reader refuses it).
//
// After the last record, transactions still open are retired as the host retires them (a commit
// each, then the flush), unless a fatal report ended the input. Then the PLOG is closed and checked
// by the PLOG reading rules, and all process-wide parser state is released: transactions,
// supplemental-logging records, sessions.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/host.h"
#include "mine/column_images.h"
#include "mine/dictionary.h"
#include "mine/end_of_record.h"
#include "mine/flush.h"
#include "mine/layer5.h"
#include "mine/record_framing.h"
#include "mine/transactions.h"
#include "plog/plog_reader.h"
#include "runtime/byteorder.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "tests/fuzz/dying_host.h"
#include "tests/fuzz/parser_reset.h"

namespace {

dying_host the_host;
parser_structs_t* ps = nullptr;
reader_structs_t* rs = nullptr;
parser_config_t pc_initial;
reader_status_t st_initial;
parser_thread_state_t th_initial;
FILE* dev_null = nullptr;
int memfd = -1;
std::string memfd_path;
uint64_t baseline = 0;
std::vector<int> baseline_blocks;  // blocks held per purpose at the baseline
uint64_t last_scn = 0;  // of the last record handed over

constexpr unsigned COMPAT_11_2 = 0x0B200000, COMPAT_10_2 = 0x0A200000, COMPAT_19 = 0x13000000;
constexpr size_t MAX_RECORDS = 16;
constexpr size_t MIN_RECORD = 8;  // the reader's shortest unit (a void record)
constexpr int32_t DEBUG_ALL = 0x3FF;

[[noreturn]] void finding(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "fuzz_redo_record: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

// Fatal numbers seen, printed at exit (libFuzzer's -print_final_stats run and single runs alike).
std::vector<std::pair<int, uint64_t>> fatal_counts;
void count_fatal(int n) {
    for (auto& [number, count] : fatal_counts)
        if (number == n) {
            ++count;
            return;
        }
    fatal_counts.emplace_back(n, 1);
}
// Entries found in the PLOGs written, by type: how far the inputs get.
uint64_t entries_written[16];

void print_counts() {
    std::string s;
    for (const auto& [number, count] : fatal_counts) s += " " + std::to_string(number) + "x" + std::to_string(count);
    std::fprintf(stderr, "fuzz_redo_record: fatal reports:%s\n", s.empty() ? " none" : s.c_str());
    std::fprintf(stderr, "fuzz_redo_record: entries written: control %llu, transaction %llu, data %llu\n",
                 static_cast<unsigned long long>(entries_written[ETYPE_CONTROL]),
                 static_cast<unsigned long long>(entries_written[ETYPE_TRANSACTIONS]),
                 static_cast<unsigned long long>(entries_written[ETYPE_LCR_DATA]));
}

template <typename T>
bool contains(const std::vector<T>& v, const T& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// ---- Dictionary ------------------------------------------------------------------------------

void load(int index, std::initializer_list<std::string> row) {
    std::vector<dict_row_value> values(row.begin(), row.end());
    mine_dictionary_load_row_int(index, dict_row(values));
}

// A replicated table of APP, its columns cycling through the types whose images are encoded
// differently (RAW, VARCHAR2, NUMBER, DATE, BLOB, CLOB, LONG, CHAR, TIMESTAMP).
void add_table(int obj, int columns) {
    static const char* const types[] = {"23", "1", "2", "12", "113", "112", "8", "96", "180"};
    const std::string o = std::to_string(obj), open = std::to_string(DICT_VALID_TO_OPEN);
    load(4, {o, o, "7", "T" + o, "1", "?", "0", open, "Y", "Y", "N", "Y"});
    load(1, {o, o, "4", "4", "100", "0", "0", "0", "0", open, "Y", "Y", "N", "Y"});
    for (int c = 1; c <= columns; ++c) {
        const std::string n = std::to_string(c);
        const std::string type = types[(c - 1) % std::size(types)];
        load(2, {o, n, n, "2000", "0", "C" + n, type, "0", "0", "0", "0", "1", n, "0", open, "Y", "Y", "N", "Y",
                 "2000"});
    }
}

std::vector<int> table_ids;
std::vector<dict_OBJ_t*> dict_objects;
std::vector<dict_COL_t*> dict_columns;

// The objects the real records of the seeds change, as wide as their widest image, and the
// object of the fixture writer's tables.
void load_dictionary() {
    static const struct {
        int obj, columns;
    } tables[] = {{174043, 360}, {170783, 347}, {173285, 405}, {173272, 94}, {183222, 36}, {75659, 7},
                  {173254, 396}, {71524699, 99}, {75585, 8},  {173312, 174}, {665466, 288}, {74244, 3},
                  {182733, 25},  {184015, 41},   {175081, 177}, {174795, 185}, {98673, 174}, {77001, 8}};
    for (int i = 1; i <= DICT_QUERY_COUNT; ++i) mine_dictionary_SQL_text_int(i, 0);
    load(3, {"7", "APP", "1", "0", std::to_string(DICT_VALID_TO_OPEN), "Y", "Y", "N", "Y", "N"});
    for (const auto& t : tables) {
        add_table(t.obj, t.columns);
        table_ids.push_back(t.obj);
        dict_objects.push_back(dict_OBJ_by_id(t.obj, 0, 0));
        for (int c = 1; c <= t.columns; ++c) dict_columns.push_back(dict_COL_all_by_id(t.obj, c, 0, 0));
    }
    if (contains(dict_objects, static_cast<dict_OBJ_t*>(nullptr)) ||
        contains(dict_columns, static_cast<dict_COL_t*>(nullptr)))
        finding("the dictionary did not load");
}

// Every PLOG starts with no names written. Opening a PLOG does not yet forget the names written
// to the one before (tests/mine/test_record_parser_regressions.cpp), so each input forgets them
// here; otherwise an input would write names only when no earlier input had, and would not
// reproduce alone.
void forget_names_written() {
    for (dict_OBJ_t* o : dict_objects) o->is_cached_in_plog = 0;
    for (dict_COL_t* c : dict_columns) c->is_cached_in_plog = 0;
}

// ---- The PLOG written ------------------------------------------------------------------------

// What a reader of the PLOG alone must be able to restore: the first entry of the file that
// changes a table of the dictionary names its owner and table, and the first column group of
// each of its columns names the column.
struct names_seen {
    std::vector<int> objects;
    std::vector<std::pair<int, int>> columns;
};

// TSM_FUZZ_NO_NAME_CHECK (set to anything) turns this check off, to fuzz on past a known fault.
bool check_names = true;

void check_entry(const plog_entry_header_t* peh, void* context) {
    if (peh->entry_type < std::size(entries_written)) ++entries_written[peh->entry_type];
    if (!check_names || peh->entry_type != ETYPE_LCR_DATA || peh->entry_subtype == ESTYPE_LCR_DDL) return;
    auto* seen = static_cast<names_seen*>(context);
    const plog_tag_header_t* obj_tag = plog_find_tag(peh, TAG_OBJ_ID);
    if (!obj_tag || obj_tag->tag_size < 3 || !contains(table_ids, static_cast<int>(obj_tag->data[0]))) return;
    const int obj = static_cast<int>(obj_tag->data[0]);
    if (!contains(seen->objects, obj)) {
        if (!plog_find_tag(peh, TAG_OBJ_OWNER) || !plog_find_tag(peh, TAG_OBJ_NAME))
            finding("the PLOG's first entry of a table does not name it", "object " + std::to_string(obj));
        seen->objects.push_back(obj);
    }
    for (const plog_tag_header_t* t = peh->first; t; t = t->next) {
        if (t->tag_id != TAG_COL_ID || t->tag_size < 3) continue;
        const std::pair<int, int> column{obj, static_cast<int>(t->data[0])};
        if (t->next && t->next->tag_id == TAG_COL_NAME) {
            if (!contains(seen->columns, column)) seen->columns.push_back(column);
        } else if (!contains(seen->columns, column)) {
            finding("the PLOG's first column group of a column does not name it",
                    "object " + std::to_string(obj) + " column " + std::to_string(column.second));
        }
    }
}

// ---- One input -------------------------------------------------------------------------------

struct params {
    bool big, v10, trace, skip_unneeded, lobs, header_32, not_output, invalid_data;
};

params decode(uint8_t b) {
    return params{(b & 1) != 0,    (b & 2) != 0,    (b & 4) != 0,    (b & 8) != 0,
                  (b & 0x10) != 0, (b & 0x20) != 0, (b & 0x40) != 0, (b & 0x80) != 0};
}

// The record's work after framing, as the record entry does it, with 32-byte change headers.
void parse_framed(parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, int is_output) {
    const uint32_t header_length = record_header_length(rs->reader_status, rb->VLD);
    if (header_length == 0 || rb->is_void) return;
    byte_view rec(rb->rbbuffer, rb->bytes_read, th->endian_file, "fuzz record");
    parse_record_changes(pc, rb, th, rec, frame_record(rec, header_length, rb, 32), header_length, is_output);
    redo_block_end(pc, rb, th, is_output);
}

uint32_t word(const uint8_t* p, bool big) {
    uint32_t v;
    memcpy(&v, p, 4);
    return big ? __builtin_bswap32(v) : v;
}

// Hands one record to the parser as the reader delivers it: a unit of its own, in a buffer of
// exactly its length.
void parse_record(const params& p, const uint8_t* bytes, size_t size, unsigned number) {
    auto* rb = static_cast<rb_info_t*>(calloc_c(-5041, sizeof(rb_info_t)));
    rb->thread = 1;
    rb->seq = 9;
    rb->RBA_block = 2 + number;
    rb->RBA_offset = 0;
    rb->block_type = BLOCK_TYPE_RECORD;
    rb->bytes_read = static_cast<unsigned>(size);
    rb->rbbuffer = static_cast<unsigned char*>(malloc_c(-5043, static_cast<long long>(size)));
    memcpy(rb->rbbuffer, bytes, size);
    const uint32_t length = p.big ? __builtin_bswap32(static_cast<uint32_t>(size)) : static_cast<uint32_t>(size);
    memcpy(rb->rbbuffer, &length, 4);
    try {
        mine_read_block_info(rs, rb);
        last_scn = rb->SCN;
        const int is_output = p.not_output ? 0 : static_cast<int>(rb->is_output);
        if (p.header_32) {
            parse_framed(ps->parser_config, rb, rs->th_state, is_output);
        } else {
            mine_redo_block(ps, rb, rs, is_output);
        }
    } catch (...) {
        free_rb_info(rb);
        throw;
    }
    free_rb_info(rb);
}


bool is_plog_format_error(int n) {
    switch (n) {
    case PLOG_ERR_SIGNATURE:
    case PLOG_ERR_VERSION:
    case PLOG_ERR_ENTRY_SIZE:
    case PLOG_ERR_TAG_SIZES:
    case PLOG_ERR_FIRST_ENTRY:
    case PLOG_ERR_FEATURES:
    case PLOG_ERR_AFTER_FOOTER:
    case PLOG_ERR_CRC:
    case PLOG_ERR_ALGORITHM:
    case PLOG_ERR_INCOMPLETE:
    case PLOG_ERR_TAG_SIZE:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    host::install(&the_host);
    check_names = std::getenv("TSM_FUZZ_NO_NAME_CHECK") == nullptr;
    memfd = memfd_create("fuzz.plog", 0);
    if (memfd < 0) finding("memfd_create failed");
    memfd_path = "/proc/self/fd/" + std::to_string(memfd);
    dev_null = std::fopen("/dev/null", "w");
    if (!dev_null) finding("cannot open /dev/null");
    ps = static_cast<parser_structs_t*>(mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0));
    rs = static_cast<reader_structs_t*>(mine_initialize_reader_structs(ps));
    rs->reader_status->dbversion = 10;
    rs->reader_status->thread = 1;
    rs->th_state->thread = 1;
    ps->parser_config->dbid_known = 1;
    ps->parser_config->dbid_raw = 0x1234;
    load_dictionary();
    pc_initial = *ps->parser_config;
    st_initial = *rs->reader_status;
    th_initial = *rs->th_state;
    std::atexit(print_counts);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + MIN_RECORD) return -1;
    const params p = decode(data[0]);
    parser_config_t* pc = ps->parser_config;
    reader_status_t* st = rs->reader_status;
    parser_thread_state_t* th = rs->th_state;

    // Every input starts from the state after set-up.
    *pc = pc_initial;
    *st = st_initial;
    *th = th_initial;
    const unsigned endian = p.big ? ORDER_BIG_ENDIAN : ORDER_LITTLE_ENDIAN;
    st->endian_file = endian;
    th->endian_file = th->endian_arch = endian;
    th->compatibility_vsn = p.header_32 ? COMPAT_19 : p.v10 ? COMPAT_10_2 : COMPAT_11_2;
    pc->compatibility_vsn = th->compatibility_vsn;
    pc->mine_skip_unneeded_changes = p.skip_unneeded;
    pc->is_lob_enabled = p.lobs;
    th->is_lob_enabled = p.lobs;
    pc->report_invalid_data = pc->fix_invalid_data = p.invalid_data;
    if (g_debug_level != (p.trace ? DEBUG_ALL : 0)) set_debug_level(p.trace ? DEBUG_ALL : 0);
    th->trace = p.trace ? dev_null : nullptr;
    th->trace_enabled = p.trace;
    st->trace_enabled = p.trace;
    if (baseline == 0) {
        baseline = memory_allocated;
        baseline_blocks.assign(memory_acc_current_alloc, memory_acc_current_alloc + MEMACC_PURPOSES);
    }
    if (memory_allocated != baseline) finding("accounted memory changed between inputs");

    forget_names_written();
    mine_parser_open_plog(ps, memfd_path.c_str(), 1, "fuzz");
    int fatal = 0;
    last_scn = 0;
    try {
        size_t at = 1;
        for (unsigned n = 0; n < MAX_RECORDS && size - at >= MIN_RECORD; ++n) {
            const size_t left = size - at;
            const uint32_t length = word(data + at, p.big);
            const size_t record = n + 1 < MAX_RECORDS && length >= MIN_RECORD && length < left ? length : left;
            // The reader stops at a record shorter than the header its VLD announces.
            const redoblock_pos_t header = set_by_VLD(data[at + 4], st);
            if (!header.skip && record < static_cast<size_t>(header.len)) break;
            parse_record(p, data + at, record, n);
            at += record;
        }
    } catch (const host::host_died&) {
        fatal = the_host.fatal_number;
        count_fatal(fatal);
    } catch (const fatal_report& e) {
        finding("fatal report the host did not see", e.what());
    }
    // Transactions still open end as the host retires them: each gets a commit, and the flush
    // forces out or drops what never became complete.
    if (!fatal) {
        const uint64_t end = last_scn + 1;
        try {
            retire_obsolete_transactions(std::to_string(end).c_str());
            check_and_flush_all_trans(th, pc, p.not_output ? 0 : 1, end);
        } catch (const host::host_died&) {
            finding("retiring the open transactions",
                    std::to_string(the_host.fatal_number) + " " + the_host.fatal_text);
        }
    }
    th->trace_enabled = 0;
    th->trace = nullptr;

    // The PLOG written so far must pass every reading rule.
    try {
        mine_parser_close_plog(ps);
    } catch (const host::host_died&) {
        finding("closing the PLOG", std::to_string(the_host.fatal_number) + " " + the_host.fatal_text);
    }
    try {
        names_seen seen;
        plog_check_file(memfd_path.c_str(), check_entry, &seen);
    } catch (const host::host_died&) {
        const std::string what = std::to_string(the_host.fatal_number) + " " + the_host.fatal_text;
        if (is_plog_format_error(the_host.fatal_number)) finding("the PLOG written breaks a PLOG rule", what);
        finding("reading the PLOG written", what);
    }
    forget_parser_state(th);
    if (memory_allocated != baseline) {
        char what[120];
        snprintf(what, sizeof what, "%lld bytes %s (after %s); blocks by purpose:",
                 static_cast<long long>(memory_allocated) - static_cast<long long>(baseline),
                 memory_allocated > baseline ? "left behind" : "released twice",
                 fatal ? ("fatal report " + std::to_string(fatal)).c_str() : "parsing");
        std::string detail = what;
        for (int i = 1; i < MEMACC_PURPOSES; ++i)
            if (memory_acc_current_alloc[i] != baseline_blocks[i])
                detail += " " + std::to_string(-i) + ":" +
                          std::to_string(memory_acc_current_alloc[i] - baseline_blocks[i]);
        finding("accounted memory", detail);
    }
    return 0;
}
