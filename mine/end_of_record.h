// The steps that end every redo record, in this order: supplemental-logging records of the
// record are released, keys are copied to LOBs that became ready, complete entries of all
// transactions are flushed to the PLOG writer and committed transactions closed, and ready LOBs
// are written.
#pragma once

#include "mine/mine_interface.h"
#include "mine/redo_reader.h"

void free_suplog_all(parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, int is_output);
void copy_keys_to_ready_lobs(parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, int is_output);
void check_and_flush_all_trans(parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, int is_output);
void check_and_flush_ready_lobs(parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, int is_output);
