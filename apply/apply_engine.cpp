/*
 * Keeps the apply engine's reader and applier states behind the host's entry points: it creates
 * both states, checks each handle on every call, and stores the SCN positions the host sets per
 * redo thread. Thread entries grow on demand through realloc_thread_infos, which copies entry 0
 * into each entry the first time it is used, so what thread 0 holds at that moment is what a new
 * entry starts from. apply_update_SCNs_in_status folds the coordinator's applier list into each
 * thread's restart SCN and then into the reader-wide start and max SCNs. The getters hand these
 * back as decimal texts, and bad arguments end in a fatal error rather than a return code.
 */
#include "apply/apply_engine.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apply/coordinator.h"
#include "plog/plog_entry.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

namespace {

// True only when the setting exists and its first character is Y or y; an unset setting or any
// other first letter gives false.
bool setting_is_yes(const char* name) {
    const char* v = get_set_variable(name);
    return v && (v[0] == 'Y' || v[0] == 'y');
}

// An SCN argument: unsigned decimal digits, nothing else.
uint64_t parse_scn(const char* text, const char* what) {
    // Null is read as empty text, and empty text fails the check below.
    const char* p = text ? text : "";
    bool ok = *p != '\0';
    // Only digits pass, so a sign or leading blanks are refused here even though strtoull would
    // accept them, and "-1" cannot wrap to a huge SCN.
    for (const char* c = p; *c; ++c)
        if (*c < '0' || *c > '9') ok = false;
    // errno is cleared so that only this conversion's overflow is seen: "18446744073709551616",
    // one above the largest uint64_t, sets ERANGE and is fatal.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = ok ? std::strtoull(p, &end, 10) : 0;
    if (!ok || errno == ERANGE) {
        char msg[200];
        std::snprintf(msg, sizeof msg, "%s is not an SCN: \"%.60s\"", what, p);
        ui_fatal(APPLY_ERR_SCN_TEXT, msg);
    }
    return v;
}

// Texts handed to the host stay valid until the next call of the same function.
const char* scn_text(std::string& buf, uint64_t v) {
    // The caller owns the buffer, so each getter below keeps its text alive until its next call.
    buf = std::to_string(v);
    return buf.c_str();
}

// Accepts 0 to 254 inclusive; anything else is fatal, naming the check that failed.
void check_thread_argument(int thread, const char* check) {
    if (thread < 0 || thread > APPLY_MAX_THREAD) {
        char msg[120];
        std::snprintf(msg, sizeof msg, "%s: redo thread %d is outside 0 ... %d", check, thread, APPLY_MAX_THREAD);
        ui_fatal(APPLY_ERR_THREAD, msg);
    }
}

}  // namespace

apply_reader_structs_t* apply_reader_from(void* v_reader) {
    auto* rs = static_cast<apply_reader_structs_t*>(v_reader);
    if (!rs || !rs->apply_reader_config)
        assert_c_fun(__FILE__, __LINE__, APPLY_ERR_NULL_STRUCTS, "NULL structs passed",
                     "apply_reader_structs->apply_reader_config");
    return rs;
}

// Compares whole items by length and content, so "1.2" does not match an item "1.23". For list
// "a,bc" and xid "bc": item "a" has the wrong length, then the item from 2 to the end matches. The
// `<=` bound also checks the item after the last comma; an empty list holds one empty item.
bool xid_in_list(const std::string& list, const char* xid) {
    const size_t n = std::strlen(xid);
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        if (end - at == n && list.compare(at, n, xid) == 0) return true;
        at = end + 1;
    }
    return false;
}

apply_applier_structs_t* apply_applier_from(void* v_applier) {
    auto* as = static_cast<apply_applier_structs_t*>(v_applier);
    if (!as || !as->plog_stats)
        assert_c_fun(__FILE__, __LINE__, APPLY_ERR_NULL_STRUCTS, "NULL structs passed", "apply_applier_structs->plog_stats");
    return as;
}

// With thread_info_cnt -1 and thread 2 the vector grows to 3 and thread_info_cnt becomes 2;
// entries 0 and 1 stay zeroed until they are used.
apply_thread_info_t& realloc_thread_infos(apply_reader_structs_t* rs, int thread) {
    // Checked before anything grows: a wild number never sizes the array.
    check_thread_argument(thread, "thread id check (4)");
    apply_reader_config_t* rc = rs->apply_reader_config;
    if (thread > rc->thread_info_cnt) {
        rc->thread_infos.resize(static_cast<size_t>(thread) + 1);
        rc->thread_info_cnt = thread;
    }
    apply_thread_info_t& ti = rc->thread_infos[static_cast<size_t>(thread)];
    // Entry 0 is never copied onto itself; after this copy init_done is set, so a later change to
    // entry 0 no longer reaches this entry.
    if (thread > 0 && !ti.init_done) ti = rc->thread_infos[0];  // a copy: the XID text is the entry's own
    ti.init_done = 1;
    return ti;
}

apply_thread_info_t& apply_positions_of_thread(apply_reader_structs_t* rs, int thread) {
    // Thread 0 has no positions of its own and works on thread 1's.
    return realloc_thread_infos(rs, thread == 0 ? 1 : thread);
}

void* apply_initialize_reader_structs() {
    auto* rs = new apply_reader_structs_t{};
    rs->apply_reader_config = new apply_reader_config_t{};
    // -1 lets the first call for thread 0 pass the `thread > thread_info_cnt` test and make entry
    // 0.
    rs->apply_reader_config->thread_info_cnt = -1;
    return rs;
}

void* apply_initialize_applier_structs() {
    auto* as = new apply_applier_structs_t{};
    as->plog_stats = new apply_applier_plog_stats_t{};
    // The settings are read once, when the state is made; later changes to them are not seen by
    // this state.
    as->shorten_cdc_names = setting_is_yes("_SHORTEN_CDC_COLNAMES");
    as->check_lookahead_conflicts = setting_is_yes("_APPLY_CHECK_LOOKAHEAD_CONFLICTS");
    as->count_lookahead_read = static_cast<int32_t>(get_set_variable_int("_APPLY_COUNT_LOOKAHEAD_READ"));
    as->log_lookahead_conflicts = setting_is_yes("_APPLY_LOG_LOOKAHEAD_CONFLICTS");
    if (setting_is_yes("_DEBUG_PEH_LEAKS")) trace_peh = 1;
    if (const char* dir = get_set_variable("APPLY_STAGING_DIR")) as->error_plog_dir = dir;
    as->store_curscn_in_stats = static_cast<int32_t>(get_set_variable_int("_APPLY_STORE_CURSCN_IN_STATS"));
    as->always_inc_stats = setting_is_yes("_APPLY_INCLUDE_CONFLICT_IN_PROGRESS");
    as->statement_rollback_when_too_many = setting_is_yes("_APPLY_STATEMENT_ROLLBACK_WHEN_TOO_MANY");
    return as;
}

int apply_clear_applier_structs(void* v_reader, void* v_applier) {
    apply_reader_from(v_reader);
    apply_applier_structs_t* as = apply_applier_from(v_applier);
    *as->plog_stats = apply_applier_plog_stats_t{};
    apply_signal_new_plog_appliers();
    return 0;
}

int apply_Perl_sets_C_current_scn(void* v_reader, int thread, const char* scn, const char* xid) {
    apply_reader_structs_t* rs = apply_reader_from(v_reader);
    // The SCN is parsed before the thread is checked, so a bad SCN is reported first.
    const uint64_t v = parse_scn(scn, "The current SCN");
    apply_reader_config_t* rc = rs->apply_reader_config;
    // Setting a current SCN also clears the thread's max SCN and the reader-wide max dtime, so
    // both build up again from this position.
    rc->saw_init_complete = 0;
    check_thread_argument(thread, "thread id check (5)");
    apply_thread_info_t& ti = realloc_thread_infos(rs, thread);
    ti.apply_current_SCN = v;
    ti.apply_current_SCN_initial = v;
    ti.apply_last_xid = xid ? xid : "";
    ti.initial_XID_found = 0;
    ti.apply_max_SCN = 0;
    rc->apply_max_dtime = 0;
    return 0;
}

int apply_Perl_sets_C_start_scn(void* v_reader, int thread, const char* scn) {
    apply_reader_structs_t* rs = apply_reader_from(v_reader);
    const uint64_t v = parse_scn(scn, "The start SCN");
    apply_thread_info_t& ti = realloc_thread_infos(rs, thread);
    ti.apply_start_SCN = v;
    ti.apply_start_SCN_at_start = v;
    return 0;
}

int apply_Perl_sets_C_query_mode(void* v_reader, int querymode) {
    apply_reader_from(v_reader)->apply_reader_config->is_query_mode = querymode;
    return 0;
}

int apply_Perl_sets_C_trace_bind_mode(void* v_reader, int trace_bind_mode) {
    apply_reader_from(v_reader)->apply_reader_config->trace_bind_mode = trace_bind_mode;
    return 0;
}

int apply_update_SCNs_in_status(void* v_reader) {
    apply_reader_structs_t* rs = apply_reader_from(v_reader);
    apply_reader_config_t* rc = rs->apply_reader_config;
    uint64_t lowest_start = 0, highest_max = 0;
    // Thread 0 is skipped because its appliers are filed under thread 1. Example: appliers of
    // thread 1 with min_SCN 500 and 420 and one of thread 0 with 410 give thread 1 a start SCN of
    // 410.
    for (int t = 1; t <= rc->thread_info_cnt; ++t) {
        apply_thread_info_t& ti = rc->thread_infos[static_cast<size_t>(t)];
        // Every transaction not torn down counts, also one that has only its start or audit entry
        // so far: a restart from past its start would lose that entry. Entries of thread 0 are
        // filed under thread 1.
        uint64_t pending = 0;
        for (const applier_t* a = applier_list_first; a; a = a->next) {
            const int filed = a->thread == 0 ? 1 : a->thread;
            if (filed != t || a->min_SCN == 0) continue;
            if (pending == 0 || a->min_SCN < pending) pending = a->min_SCN;
        }
        // With no open transaction the thread keeps its earlier restart point; 0 means unset
        // throughout and never wins a minimum.
        if (pending != 0) ti.apply_start_SCN = pending;
        if (ti.apply_start_SCN != 0 && (lowest_start == 0 || ti.apply_start_SCN < lowest_start))
            lowest_start = ti.apply_start_SCN;
        if (ti.apply_max_SCN > highest_max) highest_max = ti.apply_max_SCN;
    }
    // The reader-wide values are only overwritten by non-zero results, so a pass that finds
    // nothing leaves the last reported ones.
    if (lowest_start != 0) rc->Perl_apply_start_SCN = lowest_start;
    if (highest_max != 0) rc->Perl_apply_max_SCN = highest_max;
    return 0;
}

int apply_get_status_SCNs(void* v_reader, const char** start_scn, const char** max_scn) {
    apply_reader_config_t* rc = apply_reader_from(v_reader)->apply_reader_config;
    // The buffers are static, shared by every reader state; the texts stay valid only until the
    // next call.
    static std::string start_buf, max_buf;
    *start_scn = scn_text(start_buf, rc->Perl_apply_start_SCN);
    *max_scn = scn_text(max_buf, rc->Perl_apply_max_SCN);
    return 0;
}

int apply_get_thread_SCNs(void* v_reader, int thread, const char** current_scn, const char** start_scn,
                          const char** start_scn_at_start, const char** max_scn) {
    apply_reader_config_t* rc = apply_reader_from(v_reader)->apply_reader_config;
    // Bounded by the entries made so far, not by 254: before any entry exists every thread is
    // fatal.
    if (thread < 0 || thread > rc->thread_info_cnt) {
        char msg[120];
        std::snprintf(msg, sizeof msg, "Redo thread %d has no positions (threads 0 ... %d have)", thread, rc->thread_info_cnt);
        ui_fatal(APPLY_ERR_THREAD, msg);
    }
    const apply_thread_info_t& ti = rc->thread_infos[static_cast<size_t>(thread)];
    static std::string b[4];
    *current_scn = scn_text(b[0], ti.apply_current_SCN);
    *start_scn = scn_text(b[1], ti.apply_start_SCN);
    *start_scn_at_start = scn_text(b[2], ti.apply_start_SCN_at_start);
    *max_scn = scn_text(b[3], ti.apply_max_SCN);
    return 0;
}

int apply_get_plog_stats(void* v_applier, int* valid, int* error, int* invalid, int* ignored_inst,
                         int* ignored_instSCN, int* ignored_lastSCN, int* conflicts, int* tran_open,
                         int* tran_commit, int* tran_rollback, int* tran_ignoredSCN, int* tran_empty) {
    const apply_applier_plog_stats_t& s = *apply_applier_from(v_applier)->plog_stats;
    *valid = s.stat_valid_SQL;
    *error = s.stat_error_SQL;
    *invalid = s.stat_invalid_SQL;
    *ignored_inst = s.stat_ignored_inst_SQL;
    *ignored_instSCN = s.stat_ignored_instSCN_SQL;
    *ignored_lastSCN = s.stat_ignored_lastSCN_SQL;
    *conflicts = s.stat_apply_conflict;
    *tran_open = s.stat_tran_open;
    *tran_commit = s.stat_tran_commit;
    *tran_rollback = s.stat_tran_rollback;
    *tran_ignoredSCN = s.stat_tran_ignoredSCN;
    *tran_empty = s.stat_tran_empty;
    return 0;
}
