// The exported functions of Orvane::Tessmark::MineEngine.
#include "mine/dictionary.h"
#include "mine/flush.h"
#include "mine/layer5.h"
#include "mine/mine_interface.h"
#include "mine/mine_statistics.h"
#include "runtime/diag.h"

#include "host/perl_api.h"
#include "host/xs_thunk.h"

namespace {

// Each XS_EXPORT entry pairs an engine function's own name with thunk<&fn>, which converts Perl
// arguments according to that function's C++ parameter types. Boot registers every entry under
// Orvane::Tessmark::MineEngine::name through newXS. A function with a parameter or result type
// that from_sv or to_sv cannot handle fails to compile here. A function with out-parameters
// returns them to Perl as a list instead of its result.
const xs::xs_export mine_exports[] = {
    XS_EXPORT(mine_initialize_parser_structs),
    XS_EXPORT(mine_initialize_reader_structs),
    XS_EXPORT(mine_filesystem_open_log),
    XS_EXPORT(mine_filesystem_reopen_log),
    XS_EXPORT(mine_ASM_open_log),
    XS_EXPORT(mine_ASM_reopen_log),
    XS_EXPORT(mine_filereader_open_log),
    XS_EXPORT(mine_filesystem_close_log),
    XS_EXPORT(mine_ASM_close_log),
    XS_EXPORT(file_read),
    XS_EXPORT(check_blocks_in_buffer),
    XS_EXPORT(file_read_publish),
    XS_EXPORT(get_redo_block_int),
    XS_EXPORT(rb_info_status),
    XS_EXPORT(rb_info_is_parse),
    XS_EXPORT(rb_info_is_output),
    XS_EXPORT(rb_info_SCN_Perl),
    XS_EXPORT(mine_read_fileoffset_needed_C),
    XS_EXPORT(mine_free_redo_block),
    XS_EXPORT(mine_redo_block),
    XS_EXPORT(mine_redo_block_nonparse),
    XS_EXPORT(mine_update_SCNs_in_status),
    XS_EXPORT(mine_parser_open_plog),
    XS_EXPORT(mine_parser_close_plog),
    XS_EXPORT(mine_parser_abort_plog),
    XS_EXPORT(mine_plog_size_Perl),
    XS_EXPORT(mine_Perl_clear_mine_structs_new_plog),
    XS_EXPORT(mine_Perl_clear_mine_structs_new_plog_per_thread),
    XS_EXPORT(mine_Perl_mine_structs_new_plog_RBA_per_thread),
    XS_EXPORT(mine_Perl_mine_structs_get_RBA_parsed_limits),
    XS_EXPORT(mine_Perl_sets_C_last_scn),
    XS_EXPORT(mine_Perl_sets_C_next_scn),
    XS_EXPORT(mine_Perl_sets_C_lwn_reorder),
    XS_EXPORT(mine_Perl_sets_C_container_id),
    XS_EXPORT(set_stop_SCN),
    XS_EXPORT(mine_open_oratrace),
    XS_EXPORT(mine_close_oratrace),
    XS_EXPORT(mine_open_profiler),
    XS_EXPORT(mine_close_profiler),
    XS_EXPORT(perl_instrument),
    XS_EXPORT(mine_set_memorydump_address),
    XS_EXPORT(mine_Perl_sets_C_debug_level),
    XS_EXPORT(mine_dump_all_omitbuf_Perl),
    XS_EXPORT(mine_dump_peh_trace_Perl),
    XS_EXPORT(mine_dump_memory_accounting_Perl),
    XS_EXPORT(mine_clear_memory_acc_Perl),
    XS_EXPORT(mine_set_memory_limit_Perl),
    XS_EXPORT(malloc_check_Perl),
    XS_EXPORT(mine_dictionary_SQL_count),
    XS_EXPORT(mine_dictionary_SQL_text_Perl),
    XS_EXPORT(mine_dictionary_load_row_Perl),
    XS_EXPORT(mine_dictionary_SQL_text_int),
    XS_EXPORT(mine_dictionary_load_row_int),
    XS_EXPORT(mine_dictionary_load_finish_int),
    XS_EXPORT(mine_dictionary_record_count_Perl),
    XS_EXPORT(mine_dictionary_SCN_Perl),
    XS_EXPORT(mine_dictionary_object_name_Perl),
    XS_EXPORT(mine_dictionary_column_Perl),
    XS_EXPORT(load_session_audit_C),
    XS_EXPORT(retire_obsolete_transactions),
    XS_EXPORT(oldest_active_SCN),
    XS_EXPORT(mine_statistics_Perl),
    XS_EXPORT(mine_unknown_objects_Perl),
    XS_EXPORT(mine_units_Perl),
    XS_EXPORT(mine_SCNs_in_status_Perl),
    XS_EXPORT(mine_discard_LWN_queue_Perl),
};

}  // namespace

// The interpreter's loader finds this symbol by the package name with each :: written as __, so
// the name must match the package string passed below. extern "C" and default visibility keep the
// symbol unmangled and exported from the shared library.
extern "C" __attribute__((visibility("default"))) void boot_Orvane__Tessmark__MineEngine(pTHX_ CV* cv) {
    // Declares ax and items, and checks that the module was built against a compatible XS API and
    // module version before anything is registered.
    dXSBOOTARGSXSAPIVERCHK;
    PERL_UNUSED_VAR(cv);
    // Selects the mine engine for this runtime copy and installs the perl host before any export
    // exists, so no export can run against the null host. ax is passed on for the closing epilog.
    xs::boot_module(aTHX_ ax, engine_kind::mine, "Orvane::Tessmark::MineEngine", mine_exports, __FILE__);
}
