// End-of-record steps. Each belongs to the subsystem that owns its state (supplemental logging,
// LOB assembly, transaction assembly); a subsystem not yet present has nothing to release,
// copy or flush.
#include "mine/end_of_record.h"

#include "mine/column_images.h"

// The transaction flush (check_and_flush_all_trans) lives in flush.cpp.

void free_suplog_all(parser_config_t*, rb_info_t*, parser_thread_state_t* th, int) { free_suplog_records(th); }
void copy_keys_to_ready_lobs(parser_config_t*, rb_info_t*, parser_thread_state_t*, int) {}

void check_and_flush_ready_lobs(parser_config_t*, rb_info_t*, parser_thread_state_t*, int) {}
