// The entry points that give the appliers their target and options, and the statistics export
// to the host.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "apply/apply_engine.h"
#include "apply/commit_bookkeeping.h"
#include "apply/oci_sessions.h"
#include "host/host.h"
#include "runtime/diag.h"

namespace {

// Debug categories given to dbgprintf: unknown commit-mode texts are reported under the first, the
// settings read from set variables under the second.
constexpr int DBG_OCI_INFO = 512;
constexpr int DBG_SETTINGS = 65536;

// Host subroutines used by get_OCI_stats_Perl: the first is called once per table row, the second
// once with the commit and rollback totals.
constexpr const char* STATS_SUB = "Orvane::Tessmark::ApplyEngine::get_OCI_stats_callback_C";
constexpr const char* STATS_COMMITS_SUB = "Orvane::Tessmark::ApplyEngine::get_OCI_stats_callback_C_commits";

// Compares byte by byte after toupper and stops at the first terminator; the strings match only if
// both end together, so "wait batch" matches "WAIT BATCH" but "WAIT" does not.
bool equal_nocase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

}  // namespace

// Null or empty text gives 0, the same flags as DEFAULT, and unknown text is logged and also gives
// 0. The match ignores case but needs the whole name: "nowait batch" gives 9 from the table.
int32_t parse_oci_commit_mode(const char* text) {
    if (!text || !*text) return 0;
    static const struct {
        const char* name;
        int32_t flags;
    } modes[] = {{"DEFAULT", 0}, {"WAIT IMMEDIATE", 6}, {"WAIT BATCH", 5}, {"NOWAIT IMMEDIATE", 10}, {"NOWAIT BATCH", 9}};
    for (const auto& m : modes)
        if (equal_nocase(text, m.name)) return m.flags;
    dbgprintf(DBG_OCI_INFO, "Unknown OCI_COMMIT_MODE: [%s]\n", text);
    return 0;
}

// Fields are assigned one by one into the shared parameter block, so flags set earlier by
// apply_setparams_tfo survive a later call, and either function may run first since both create
// the block when it is missing.
int apply_setparams_applier_structs(void* v_applier, int apply_driver, const char* username, const char* password,
                                    const char* tns, const char* qcf_id, const char* mine_process_name,
                                    const char* apply_process_name, int pool_size, int pool_decay,
                                    int quote_identifiers, int colon_binding, int apply_errorplog, int lob_apply_oci,
                                    int is_OCI_threaded, int nchar_handling, int do_apply_pkg_audit,
                                    int do_apply_pkg_conflict, int do_apply_pkg_always,
                                    int apply_oci_passthrough_types, int conversion_formats) {
    apply_applier_structs_t* as = apply_applier_from(v_applier);
    as->apply_driver = apply_driver;
    // The parameters live as long as the applier state (the process): appliers hold references
    // to them. A second call replaces the values in place.
    if (!as->session_params) as->session_params = new apply_session_params_t{};
    apply_session_params_t& p = *as->session_params;
    p.username = username ? username : "";
    p.password = password ? password : "";
    p.tns = tns ? tns : "";
    p.qcf_id = qcf_id ? qcf_id : "";
    p.mine_process_name = mine_process_name ? mine_process_name : "";
    p.apply_process_name = apply_process_name ? apply_process_name : "";
    // A pool size of 0 or less becomes 1, so 0 gives 1 and 4 stays 4.
    p.apply_connection_pool_size = pool_size > 0 ? pool_size : 1;
    p.apply_connection_pool_decay = pool_decay;
    // The threading flag is kept both in the session parameters and on the applier itself.
    p.is_OCI_threaded = is_OCI_threaded;
    as->quote_identifiers = quote_identifiers;
    as->colon_binding = colon_binding;
    as->apply_errorplog = apply_errorplog;
    as->lob_apply_oci = lob_apply_oci;
    as->is_OCI_threaded = is_OCI_threaded;
    as->nchar_handling = nchar_handling;
    as->do_apply_pkg_audit = do_apply_pkg_audit;
    as->do_apply_pkg_conflict = do_apply_pkg_conflict;
    as->do_apply_pkg_always = do_apply_pkg_always;
    as->apply_oci_passthrough_types = apply_oci_passthrough_types;
    as->conversion_formats = conversion_formats;
    // The host driver runs statements, the commit, its rollbacks and the apply package through the
    // host; LOB locators and session threads are the session layer's alone.
    if (apply_driver == APPLY_DRIVER_HOST && (lob_apply_oci || is_OCI_threaded))
        ui_fatal(APPLY_ERR_DRIVER, "The host driver (100) runs without LOB locators and session threads");
    // Session-layer initialisation runs only for the OCI driver, after the host-driver conflict
    // check above.
    if (apply_driver == APPLY_DRIVER_OCI) OCI_init(is_OCI_threaded);
    // Both settings are read from host set variables on every call, so a repeated call picks up
    // changed values; the integer is narrowed to 32 bits.
    as->oci_commit_mode = parse_oci_commit_mode(get_set_variable("OCI_COMMIT_MODE"));
    as->store_curscn_in_stats = static_cast<int32_t>(get_set_variable_int("_APPLY_STORE_CURSCN_IN_STATS"));
    dbgprintf(DBG_SETTINGS, "_APPLY_STORE_CURSCN_IN_STATS set to %d\n", as->store_curscn_in_stats);
    return 0;
}

int apply_setparams_tfo(void* v_applier, int tfo_10205, int tfo_11202, int tfo_pkg) {
    apply_applier_structs_t* as = apply_applier_from(v_applier);
    if (!as->session_params) as->session_params = new apply_session_params_t{};
    as->session_params->tfo_10205 = tfo_10205 != 0;
    as->session_params->tfo_11202 = tfo_11202 != 0;
    as->session_params->tfo_pkg = tfo_pkg != 0;
    return 0;
}

int get_OCI_stats_Perl() {
    // A snapshot taken under the statistics lock: the host is called without it.
    const OCI_stats_t s = get_OCI_stats();
    // An empty table list still ends with the single commit-totals call below.
    for (const stat_TABLES_t& t : s.tables) {
        // Stays empty when the apply time is 0 or localtime_r fails; 40 bytes hold the 19
        // characters of "dd/mm/yyyy hh:mm:ss" and the terminator.
        char when[40] = "";
        const time_t secs = t.stat_apply_time.tv_sec;
        struct tm tm_local {};
        if (secs != 0 && localtime_r(&secs, &tm_local)) std::strftime(when, sizeof when, "%d/%m/%Y %H:%M:%S", &tm_local);
        host::call_void(STATS_SUB, {t.source_object_id, t.stat_applied_at_start, t.stat_applied_current, when,
                                    t.stat_apply_status, t.stat_conflict_at_start, t.stat_conflict_current,
                                    t.stat_applied_current_i, t.stat_applied_current_u, t.stat_applied_current_d,
                                    t.stat_applied_current_o});
    }
    // Sent after every table row, once per call.
    host::call_void(STATS_COMMITS_SUB, {s.commit_count, s.rollback_count});
    return 0;
}

int set_OCI_apply_stats_Perl(int source_object_id, int applied_at_start, int conflict_at_start) {
    set_OCI_apply_stats(source_object_id, applied_at_start, conflict_at_start);
    return 0;
}

int reset_progress_counters_C() {
    reset_progress_counters();
    return 0;
}

// Ignores all three arguments and returns 0.
int test_OCI(const char*, const char*, const char*) { return 0; }

// Calls OCI_deinit whatever driver apply_setparams_applier_structs chose.
int OCI_deinit_Perl() {
    OCI_deinit();
    return 0;
}
