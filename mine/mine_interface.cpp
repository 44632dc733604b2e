// Engine states, their settings, PLOG numbering, SCN settings and the diagnostic entry points of
// the mine engine. Log access is in log_access.cpp, the redo trace and profiler in redo_trace.cpp.
#include "mine/mine_interface.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "plog/plog_entry.h"
#include "plog/plog_writer.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

parser_thread_state_t* first_thread_state = nullptr;

namespace {

// Process-wide stop position of the reader (compared unsigned).
uint64_t stop_SCN = 0;
uint64_t check_first_SCN = 0;

int hex_digit_value(char c) {
    if (c >= '1' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;  // '0' and every other character
}

// The replacement value for invalid DATE columns, given as hexadecimal text ("7877" -> 78 77).
// An odd-length text drops its last digit; an empty text leaves no value.
void load_fixed_invalid_date(parser_config_t* cfg) {
    const char* text = get_set_variable("_MINE_FIX_INVALID_DATE_NEW_VALUE");
    size_t len = strlen(text);
    cfg->fixed_invalid_date_len = static_cast<int>(len / 2);
    cfg->fixed_invalid_date_val = nullptr;
    if (cfg->fixed_invalid_date_len == 0) return;
    auto* val = static_cast<unsigned char*>(malloc_c(-5280, cfg->fixed_invalid_date_len));
    for (int i = 0; i < cfg->fixed_invalid_date_len; ++i)
        val[i] = static_cast<unsigned char>(hex_digit_value(text[2 * i]) * 16 + hex_digit_value(text[2 * i + 1]));
    cfg->fixed_invalid_date_val = val;
}

bool starts_with_yes(const char* s) { return s[0] == 'Y' || s[0] == 'y'; }

// MINE_PLOG_WRITE_MS: how long at most a complete PLOG entry waits in the writer's buffer, in
// milliseconds (0: written out at every flush of the queue). Anything but a whole number (blanks
// around it allowed), an unset name included, reads as the default; values are capped at a day.
uint32_t load_plog_write_ms() {
    const char* p = get_set_variable("MINE_PLOG_WRITE_MS");
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return PLOG_WRITE_MS_DEFAULT;
    constexpr uint32_t day = 24 * 3600 * 1000;
    uint32_t ms = 0;
    for (; *p >= '0' && *p <= '9'; ++p) ms = std::min<uint32_t>(day, ms * 10 + static_cast<uint32_t>(*p - '0'));
    while (*p == ' ' || *p == '\t') ++p;
    return *p ? PLOG_WRITE_MS_DEFAULT : ms;
}

}  // namespace


parser_structs_t* parser_structs_from(void* v_parser_structs) {
    auto* ps = static_cast<parser_structs_t*>(v_parser_structs);
    if (!ps || !ps->parser_config)
        assert_c_fun(__FILE__, __LINE__, -6123, "NULL structs passed", "parser_structs->parser_config");
    return ps;
}

reader_structs_t* reader_structs_from(void* v_reader_structs) {
    auto* rs = static_cast<reader_structs_t*>(v_reader_structs);
    if (!rs || !rs->reader_status || !rs->th_state)
        assert_c_fun(__FILE__, __LINE__, -6123, "NULL structs passed", "reader_structs->reader_status");
    return rs;
}

bool parse_scn_text(const char* text, uint64_t* scn) {
    if (!text || !*text) return false;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        unsigned d = static_cast<unsigned>(*p - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *scn = v;
    return true;
}

void* mine_initialize_parser_structs(int is_query_mode, int is_lob_enabled, int do_apply_loop_prevention,
                                     int is_unicode_db, int mine_skip_unneeded_changes, unsigned lob_assembly_size,
                                     int dpump_skip_mode_enabled, int dpump_skip_mode_in_effect,
                                     const char* dpump_pattern, int plog_cache_dict, int disable_iot) {
    auto* ps = static_cast<parser_structs_t*>(calloc_c(-5001, sizeof(parser_structs_t)));
    auto* cfg = static_cast<parser_config_t*>(calloc_c(-5002, sizeof(parser_config_t)));
    ps->parser_config = cfg;
    cfg->is_query_mode = static_cast<uint8_t>(is_query_mode);
    cfg->is_lob_enabled = static_cast<uint8_t>(is_lob_enabled);
    cfg->do_apply_loop_prevention = static_cast<uint8_t>(do_apply_loop_prevention);
    cfg->is_unicode_db = static_cast<uint8_t>(is_unicode_db);
    cfg->mine_skip_unneeded_changes = static_cast<uint8_t>(mine_skip_unneeded_changes);
    cfg->lob_assembly_size = lob_assembly_size;
    cfg->dpump_skip_mode_enabled = static_cast<uint8_t>(dpump_skip_mode_enabled);
    cfg->dpump_skip_mode_in_effect = static_cast<uint8_t>(dpump_skip_mode_in_effect);
    cfg->dpump_skip_mode_pattern = strdup_c(-5014, dpump_pattern ? dpump_pattern : "");
    cfg->plog_cache_dict = static_cast<uint8_t>(plog_cache_dict);
    cfg->disable_iot = static_cast<uint8_t>(disable_iot);
    cfg->is_main_log = 1;
    cfg->plog_write_queue_first = nullptr;
    cfg->plog_write_queue_last = nullptr;

    cfg->report_invalid_data = static_cast<int>(get_set_variable_int("_MINE_REPORT_INVALID_DATA"));
    cfg->fix_invalid_data = static_cast<int>(get_set_variable_int("_MINE_FIX_INVALID_DATA"));
    load_fixed_invalid_date(cfg);
    trace_peh = starts_with_yes(get_set_variable("_DEBUG_PEH_LEAKS")) ? 1 : 0;
    const char* enable_5_19 = get_set_variable("_ENABLE_5_19_PARSE");
    cfg->disable_5_19 = (enable_5_19[0] == 'N' || enable_5_19[0] == 'n') ? 1 : 0;
    cfg->plog_write_ms = load_plog_write_ms();
    plog_make_output(cfg);
    return ps;
}

long long mine_plog_size_Perl(void* v_parser_structs) {
    return static_cast<long long>(plog_bytes(parser_structs_from(v_parser_structs)->parser_config));
}

void* mine_initialize_reader_structs(void* v_parser_structs) {
    parser_config_t* cfg = parser_structs_from(v_parser_structs)->parser_config;
    auto* rs = static_cast<reader_structs_t*>(calloc_c(-5003, sizeof(reader_structs_t)));
    rs->reader_status = static_cast<reader_status_t*>(calloc_c(-5004, sizeof(reader_status_t)));
    rs->th_state = static_cast<parser_thread_state_t*>(calloc_c(-5005, sizeof(parser_thread_state_t)));
    rs->filesystem_reader_config =
        static_cast<filesystem_reader_config_t*>(calloc_c(-5006, sizeof(filesystem_reader_config_t)));
    rs->reader_status->bytes_allocated = RBBUFFER_SIZE;
    rs->reader_status->rbbuffer = static_cast<unsigned char*>(calloc_c(-5007, RBBUFFER_SIZE));
    rs->th_state->is_lob_enabled = cfg->is_lob_enabled;
    rs->th_state->is_unicode_db = cfg->is_unicode_db;
    rs->th_state->reader_structs = rs;
    rs->file_type = FILE_TYPE_NONE;
    if (!first_thread_state) first_thread_state = rs->th_state;
    return rs;
}

int mine_Perl_clear_mine_structs_new_plog(void* v_parser_structs, int plog_seq, int add_tag_rba) {
    parser_config_t* cfg = parser_structs_from(v_parser_structs)->parser_config;
    cfg->plog_id = plog_seq;
    cfg->add_tag_rba = static_cast<uint8_t>(add_tag_rba);
    return 0;
}

// Each redo thread numbers its LCRs in its own range, restarted with every PLOG. A thread held at
// the end of its RBA window carries entries numbered in the previous PLOG into the new one: its
// numbering goes on, so that those entries and the new ones never share a number in one PLOG (a
// rollback to a savepoint names its first undone entry by number).
int mine_Perl_clear_mine_structs_new_plog_per_thread(void* v_reader_structs, int /*plog_seq*/) {
    reader_structs_t* rs = reader_structs_from(v_reader_structs);
    if (rs->th_state->held_on_RBA_limit) return 0;
    rs->th_state->current_LCR_id = static_cast<uint64_t>(rs->reader_status->thread) * LCR_IDS_PER_THREAD;
    return 0;
}

int mine_Perl_mine_structs_new_plog_RBA_per_thread(void* v_reader_structs, int min_RBA_present, unsigned min_RBA1,
                                                   unsigned min_RBA2, unsigned min_RBA3, unsigned min_RBAsubseq,
                                                   int max_RBA_present, unsigned max_RBA1, unsigned max_RBA2,
                                                   unsigned max_RBA3, unsigned max_RBAsubseq) {
    parser_thread_state_t* th = reader_structs_from(v_reader_structs)->th_state;
    th->check_min_RBA_present = static_cast<uint8_t>(min_RBA_present);
    th->check_min_RBA1 = min_RBA1;
    th->check_min_RBA2 = min_RBA2;
    th->check_min_RBA3 = min_RBA3;
    th->check_min_RBAsubseq = min_RBAsubseq;
    th->check_max_RBA_present = static_cast<uint8_t>(max_RBA_present);
    th->check_max_RBA1 = max_RBA1;
    th->check_max_RBA2 = max_RBA2;
    th->check_max_RBA3 = max_RBA3;
    th->check_max_RBAsubseq = max_RBAsubseq;
    th->parsed_min_RBA1 = th->parsed_min_RBA2 = th->parsed_min_RBA3 = th->parsed_min_RBAsubseq = 0;
    th->parsed_max_RBA1 = th->parsed_max_RBA2 = th->parsed_max_RBA3 = th->parsed_max_RBAsubseq = 0;
    th->held_on_RBA_limit = 0;
    dbgprintf(512, "Thread [%d] check set to %x.%x.%x->%x.%x.%x (present=%d).\n", th->thread, min_RBA1, min_RBA2, min_RBA3,
              max_RBA1, max_RBA2, max_RBA3, max_RBA_present);
    if (max_RBA_present && max_RBA1 == 0) {
        // Nothing of this thread belongs in this PLOG: its entries wait for the next one.
        dbgprintf(512, "Thread [%d] has 0.0.0 RBA limit.\n", th->thread);
        th->held_on_RBA_limit = 1;
    }
    return 0;
}

int mine_Perl_mine_structs_get_RBA_parsed_limits(void* v_reader_structs, unsigned* min_RBA1, unsigned* min_RBA2,
                                                 unsigned* min_RBA3, unsigned* min_RBAsubseq, unsigned* max_RBA1,
                                                 unsigned* max_RBA2, unsigned* max_RBA3, unsigned* max_RBAsubseq) {
    const parser_thread_state_t* th = reader_structs_from(v_reader_structs)->th_state;
    *min_RBA1 = th->parsed_min_RBA1;
    *min_RBA2 = th->parsed_min_RBA2;
    *min_RBA3 = th->parsed_min_RBA3;
    *min_RBAsubseq = th->parsed_min_RBAsubseq;
    *max_RBA1 = th->parsed_max_RBA1;
    *max_RBA2 = th->parsed_max_RBA2;
    *max_RBA3 = th->parsed_max_RBA3;
    *max_RBAsubseq = th->parsed_max_RBAsubseq;
    return 0;
}

namespace {
// SCN texts from the host are unsigned decimal numbers; anything else is refused rather than
// read as a wrong position.
uint64_t scn_from_host(const char* text, int errorno, const char* what) {
    uint64_t v = 0;
    if (!parse_scn_text(text, &v)) ui_fatal2(errorno, what, text ? text : "");
    return v;
}
}  // namespace

int mine_Perl_sets_C_last_scn(void* v_reader_structs, const char* mine_last_SCN) {
    reader_status_t* st = reader_structs_from(v_reader_structs)->reader_status;
    uint64_t v = scn_from_host(mine_last_SCN, -7031, "Invalid mine_last_SCN passed");
    st->mine_last_SCN = v;
    st->mine_last_SCN_at_start = v;
    return 0;
}

int mine_Perl_sets_C_next_scn(void* v_reader_structs, const char* mine_next_SCN, int at_start) {
    reader_structs_t* rs = reader_structs_from(v_reader_structs);
    reader_status_t* st = rs->reader_status;
    uint64_t v = scn_from_host(mine_next_SCN, -7032, "Invalid mine_next_SCN passed");
    st->mine_next_SCN = v;
    if (at_start) {
        st->mine_next_SCN_read = v;
        st->mine_next_SCN_at_start = v;
        st->mine_next_dtime = 0;
        rs->th_state->saw_init_complete = 0;
    }
    return 0;
}

int mine_Perl_sets_C_container_id(void* v_parser_structs, unsigned container_id) {
    parser_config_t* cfg = parser_structs_from(v_parser_structs)->parser_config;
    if (container_id > 0xFFFF) ui_fatal2(-7047, "Invalid container id passed", std::to_string(container_id).c_str());
    cfg->container_id = static_cast<uint16_t>(container_id);
    cfg->container_undo_in_root = 0;
    dbgprintf(1, "setting container_id: %u\n", container_id);
    return 0;
}

int mine_Perl_sets_C_lwn_reorder(void* v_reader_structs, unsigned lwn_reorder) {
    reader_structs_from(v_reader_structs)->reader_status->lwn_reorder = lwn_reorder;
    return 0;
}

// Both texts are unsigned decimal SCNs. A text without digits is "No ... passed" (-7010); a text
// that is negative, out of the 64-bit range or has trailing characters is "Invalid stop_SCN
// passed" (-7009): SCNs are unsigned, and a misread stop position would stop in the wrong place.
int set_stop_SCN(const char* chr_stop_SCN, const char* chr_check_first_SCN) {
    auto parse = [](const char* text, const char* none_text, const char* none_exp, const char* bad_exp) {
        const char* p = text ? text : "";
        while (*p == ' ' || *p == '\t') ++p;
        bool has_digit = false;
        for (const char* q = p; *q; ++q)
            if (*q >= '0' && *q <= '9') has_digit = true;
        if (!has_digit) assert_c_fun(__FILE__, __LINE__, -7010, none_text, none_exp);
        uint64_t v = 0;
        if (!parse_scn_text(p, &v)) assert_c_fun(__FILE__, __LINE__, -7009, "Invalid stop_SCN passed", bad_exp);
        return v;
    };
    const char* range_exp =
        "!((errno == ERANGE && ((stop_SCN == LLONG_MAX) || (stop_SCN == LLONG_MIN))) || (errno != 0 && stop_SCN == 0))";
    uint64_t s = parse(chr_stop_SCN, "No stop_SCN passed", "(endptr != chr_stop_SCN)", range_exp);
    dbgprintf(2, "set_stop_SCN: %s=%llu\n", chr_stop_SCN, static_cast<unsigned long long>(s));
    uint64_t c = parse(chr_check_first_SCN, "No check_first_SCN passed", "(endptr != chr_check_first_SCN)", range_exp);
    stop_SCN = s;
    check_first_SCN = c;
    dbgprintf(1, "setting stop_SCN: %llu\n", static_cast<unsigned long long>(stop_SCN));
    return 0;
}

uint64_t mine_stop_SCN() { return stop_SCN; }
uint64_t mine_check_first_SCN() { return check_first_SCN; }

int mine_set_memorydump_address(void* v_reader_structs, unsigned memorydump_address) {
    reader_structs_from(v_reader_structs)->th_state->memorydump_address = memorydump_address;
    return 0;
}

int mine_Perl_sets_C_debug_level(int new_level) {
    set_debug_level(new_level);
    return 0;
}

int mine_dump_all_omitbuf_Perl() {
    dump_all_omitbuf();
    return 0;
}

int mine_dump_peh_trace_Perl() {
    dump_peh_trace();
    return 0;
}

int mine_dump_memory_accounting_Perl() {
    dump_memory_accounting();
    return 0;
}

int mine_clear_memory_acc_Perl() {
    clear_memory_acc();
    return 0;
}

int mine_set_memory_limit_Perl(long long memory_limit_mb) {
    set_memory_limit(memory_limit_mb);
    return 0;
}

int malloc_check_Perl(int force) {
    malloc_check(force);
    return 0;
}
