// The apply engine as the host sees it. This far: its runtime entry points (debug level,
// omit-buffer dump, entry tracking, memory accounting).
#pragma once

int apply_Perl_sets_C_debug_level(int new_level);
int apply_dump_all_omitbuf_Perl();
int apply_dump_peh_trace_Perl();
int apply_dump_memory_accounting_Perl();
int apply_clear_memory_acc_Perl();
int apply_set_memory_limit_Perl(long long memory_limit_mb);
