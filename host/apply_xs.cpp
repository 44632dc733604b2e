// The exported functions of Orvane::Tessmark::ApplyEngine.
#include "apply/apply_dictionary.h"
#include "apply/apply_interface.h"
#include "lcrsql/column_translate.h"
#include "lcrsql/lcr_name_cache.h"
#include "runtime/diag.h"

#include "host/perl_api.h"
#include "host/xs_thunk.h"

namespace {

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
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void boot_Orvane__Tessmark__ApplyEngine(pTHX_ CV* cv) {
    dXSBOOTARGSXSAPIVERCHK;
    PERL_UNUSED_VAR(cv);
    xs::boot_module(aTHX_ ax, engine_kind::apply, "Orvane::Tessmark::ApplyEngine", apply_exports, __FILE__);
}
