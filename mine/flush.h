// Flushing transactions to the PLOG: at the end of every redo record each transaction that
// changed or committed since the last look has its complete entries posted (or, when they can
// never become complete, forced out or dropped); a committed transaction then gets its commit or
// rollback entry posted last and is closed. The nodes of posted entries stay in memory for
// partial rollbacks; in long transactions the old ones move to a spill file in blocks and come
// back only when a rollback walks over them. The host can retire transactions that can no
// longer end and asks for the oldest SCN still needed.
#pragma once

#include <cstdint>

#include "mine/mine_interface.h"
#include "mine/transactions.h"

// Fatal error numbers.
inline constexpr int ERR_SPILL_NAME_RESULT = -6381;  // get_spill_log_name returned a wrong count
inline constexpr int ERR_SPILL_OPEN = -6382;
inline constexpr int ERR_SPILL_WRITE = -6383;
inline constexpr int ERR_SPILL_SEEK = -6384;
inline constexpr int ERR_SPILL_READ = -6385;
inline constexpr int ERR_SPILL_BAD_RECORD = -6386;  // a record that does not fit its block

// Allocation purpose of the spill file name.
inline constexpr int MEMACC_SPILL_FILENAME = -5215;

// ---- Flush -----------------------------------------------------------------------------------
// Checks every committed or modified transaction (see check_and_flush_tran); committed ones get
// their `commit_lcr` posted and are closed. Returns 0.
int check_and_flush_all_trans(parser_thread_state_t* th_state, parser_config_t* pconfig, int is_output, uint64_t SCN);
// Posts the transaction's complete entries in list order; a committed transaction has its
// remaining entries forced out or dropped, its nodes freed and its spill file removed (it is
// then `checked_and_flushed`); an open one may have old nodes spilled. Returns 0.
int check_and_flush_tran(parser_thread_state_t* th_state, parser_config_t* pconfig, transaction_list_t* tran,
                         int is_output, uint64_t SCN);
// The same for the transaction of these numbers; 0 when it is unknown.
int check_and_flush_xid(parser_thread_state_t* th_state, parser_config_t* pconfig, int xid1, int xid2, int xid3,
                        int is_output, uint64_t SCN);

// ---- SCN limits and retirement ---------------------------------------------------------------
// The smallest of `next_SCN` and the start SCNs of all registered transactions.
uint64_t oldest_active_SCN(uint64_t next_SCN);
// Gives every transaction that started below the limit (decimal text) a commit entry at the
// limit, to be written by the next end-of-record check. Returns how many were retired.
int retire_obsolete_transactions(const char* oldest_SCN);

// ---- Spill -----------------------------------------------------------------------------------
// Settings, read from the host the first time an open transaction is checked.
extern int spill_settings_loaded;
extern int spill_enabled;
extern uint64_t spill_size_to_start;   // sequence number from which a list is spilled
extern uint64_t spill_block_size;      // sequence numbers per spilled block
extern uint64_t spill_keep_in_memory;  // newest sequence numbers never spilled
// Loads the settings when not yet loaded; returns `spill_enabled`.
int load_spill_settings();
// Spills the old written nodes of an open transaction, block by block. Returns the nodes moved.
int spill_transaction(transaction_list_t* tran);
// Moves the nodes after `lcr` with a sequence number below `LCR_seq_stop` to the spill file
// (CTAS nodes are dropped); the block ends early at any node that must stay in memory. Returns
// the number of nodes moved.
int spill_to_disk(open_lcr_list_t* lcr, open_lcr_list_t* lcr_prev, transaction_list_t* tran, uint64_t LCR_seq_stop);
// Closes the transaction's spill file, deleting it when the host asked for that; returns the
// unlink flag.
int spill_disk_unlink(transaction_list_t* tran);
