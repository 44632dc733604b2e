/*
 * Host-facing wrappers: each forwards to one runtime diagnostics or memory-accounting call and
 * returns 0, whatever that call did.
 */
#include "apply/apply_interface.h"

#include "plog/plog_entry.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

int apply_Perl_sets_C_debug_level(int new_level) {
    set_debug_level(new_level);
    return 0;
}

int apply_dump_all_omitbuf_Perl() {
    dump_all_omitbuf();
    return 0;
}

int apply_dump_peh_trace_Perl() {
    dump_peh_trace();
    return 0;
}

int apply_dump_memory_accounting_Perl() {
    dump_memory_accounting();
    return 0;
}

int apply_clear_memory_acc_Perl() {
    clear_memory_acc();
    return 0;
}

int apply_set_memory_limit_Perl(long long memory_limit_mb) {
    set_memory_limit(memory_limit_mb);
    return 0;
}
