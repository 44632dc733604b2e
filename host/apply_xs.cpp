// The exported functions of Orvane::Tessmark::ApplyEngine.
#include "apply/apply_dictionary.h"
#include "apply/apply_engine.h"
#include "apply/apply_reader.h"
#include "apply/coordinator.h"
#include "apply/apply_interface.h"
#ifdef TSM_HAVE_TARGET_SQL
#include "apply/appliers.h"
#include "apply/target_sql.h"
#endif
#include "lcrsql/column_translate.h"
#include "lcrsql/lcr_name_cache.h"
#include "runtime/diag.h"

#include "host/perl_api.h"
#include "host/xs_thunk.h"

namespace {

// Pairs each name the Perl module exposes with the function that serves it. The three entries
// written out with xs::xs_export give a Perl name that differs from the C++ function, whose name
// ends in _Perl, and wrap that function in xs::thunk. Entries under TSM_HAVE_TARGET_SQL exist only
// in builds with target SQL support, the same condition that guards the appliers and target_sql
// headers.
const xs::xs_export apply_exports[] = {
    XS_EXPORT(apply_Perl_sets_C_debug_level),
    XS_EXPORT(apply_dump_all_omitbuf_Perl),
    XS_EXPORT(apply_dump_peh_trace_Perl),
    XS_EXPORT(apply_dump_memory_accounting_Perl),
    XS_EXPORT(apply_clear_memory_acc_Perl),
    XS_EXPORT(apply_set_memory_limit_Perl),
    XS_EXPORT(apply_add_column_translate),
    XS_EXPORT(plog_cache_dict_gc),
    XS_EXPORT(apply_dictionary_SQL_count),
    XS_EXPORT(apply_dictionary_SQL_text_int),
    XS_EXPORT(apply_dictionary_load_row_int),
    XS_EXPORT(find_table_for_list_progress),
    // Reader and applier states, positions, PLOG reading and the coordinator.
    XS_EXPORT(apply_initialize_reader_structs),
    XS_EXPORT(apply_initialize_applier_structs),
    XS_EXPORT(apply_clear_applier_structs),
    XS_EXPORT(apply_Perl_sets_C_current_scn),
    XS_EXPORT(apply_Perl_sets_C_start_scn),
    XS_EXPORT(apply_Perl_sets_C_query_mode),
    XS_EXPORT(apply_Perl_sets_C_trace_bind_mode),
    XS_EXPORT(apply_update_SCNs_in_status),
    XS_EXPORT(apply_get_status_SCNs),
    XS_EXPORT(apply_get_thread_SCNs),
    XS_EXPORT(apply_get_plog_stats),
    XS_EXPORT(apply_reader_open_plog),
    XS_EXPORT(apply_reader_close_plog),
    XS_EXPORT(close_all_plogs_v),
    XS_EXPORT(apply_read_LCR),
    XS_EXPORT(apply_current_file_position),
    XS_EXPORT(apply_Perl_plog_restart),
    XS_EXPORT(apply_coordinate_v),
    XS_EXPORT(apply_applier_count),
    XS_EXPORT(apply_dry_run_ended_transaction),
    XS_EXPORT(apply_kill_pending_tran_v),
#ifdef TSM_HAVE_TARGET_SQL
    // Statements of the host on a target (target-init).
    XS_EXPORT(apply_target_logon),
    XS_EXPORT(apply_target_execute),
    XS_EXPORT(apply_target_commit),
    XS_EXPORT(apply_target_logoff),
    XS_EXPORT(apply_target_progress),
    // The host driver's statements, translated as the session layer translates them.
    XS_EXPORT(sql_translate_text),
    // The appliers: their target and options, running them, their statistics.
    XS_EXPORT(apply_setparams_applier_structs),
    XS_EXPORT(apply_setparams_tfo),
    XS_EXPORT(apply_run_appliers_v),
    XS_EXPORT(watchdog_callback_int),
    XS_EXPORT(watchdog_set_locked),
    XS_EXPORT(current_time_sec),
    xs::xs_export{"get_OCI_stats", &xs::thunk<&get_OCI_stats_Perl>},
    xs::xs_export{"set_OCI_apply_stats", &xs::thunk<&set_OCI_apply_stats_Perl>},
    XS_EXPORT(reset_progress_counters_C),
    XS_EXPORT(test_OCI),
    xs::xs_export{"OCI_deinit", &xs::thunk<&OCI_deinit_Perl>},
#endif
};

}  // namespace

// Perl's loader finds this function by its name, boot_ followed by the package name with :: turned
// into __, so renaming the package means renaming this function; default visibility keeps it
// exported from the shared object.
extern "C" __attribute__((visibility("default"))) void boot_Orvane__Tessmark__ApplyEngine(pTHX_ CV* cv) {
    // Declares ax and the other boot arguments, and checks that the module was built against an XS
    // API compatible with the running perl.
    dXSBOOTARGSXSAPIVERCHK;
    PERL_UNUSED_VAR(cv);
    // Registers every entry of apply_exports under the package, tagged as the apply engine, and
    // passes this source file's path along with them.
    xs::boot_module(aTHX_ ax, engine_kind::apply, "Orvane::Tessmark::ApplyEngine", apply_exports, __FILE__);
}
