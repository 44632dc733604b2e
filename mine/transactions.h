// Transaction assembly: every database transaction met in the redo stream, the LCR nodes hanging
// from it (one per changed row, plus control records), their row-piece and chained-address
// bookkeeping, partial rollbacks turned into rollback-to-savepoint records, commit hooks, and the
// tables being filled by CREATE TABLE ... AS SELECT whose entries wait in an auxiliary log.
//
// The row, index and LOB parsers find or create the node of the row a change touches and add
// their parts to the node's PLOG entry; the end-of-record flush posts complete entries and
// closes committed transactions. The node of a posted entry stays in the transaction's full
// list as bookkeeping, so that a later partial rollback can still be matched to its rows.
//
// Two lists run through the nodes of a transaction:
// - the full list (`open_lcr_list_first`..`open_lcr_list_last`, links `next`/`prev`): every node
//   in creation order until the committed transaction is flushed;
// - the not-yet-written list (`open_lcr_list_first_ne`, link `next_ne`): the nodes whose entries
//   are still being assembled. A node leaves it by rewriting only its predecessor's `next_ne`
//   (or the head); `prev_ne` and `open_lcr_list_last_ne` are not kept up to date on removal, so
//   the tail is found by a walk whenever a node is appended.
//
// Everything here runs on the single parsing thread; the registries are process-wide and shared
// by the parser state of every redo thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>
#include <cstdio>
#include <string>

#include "mine/mine_interface.h"
#include "mine/redo_reader.h"
#include "plog/plog_entry.h"
#include "plog/plog_writer.h"
#include "runtime/memacc.h"

struct dict_COL_t;
struct dict_OBJ_t;
struct open_lcr_list_t;
struct commit_hook_t;

// Allocation purposes.
inline constexpr int MEMACC_TRANSACTION = -5211;     // transaction_list_t
inline constexpr int MEMACC_LCR_NODE = -5212;        // open_lcr_list_t
inline constexpr int MEMACC_LCR_ADDRESSES = -5213;   // chain and row-piece arrays of a node
inline constexpr int MEMACC_CTAS_REPOST = -5214;     // entry buffer of the auxiliary log repost

// Fatal error numbers.
inline constexpr int ERR_ZOMBIE_TRANSACTION = -6371;
inline constexpr int ERR_ROLLBACK_LIST_OVERRUN = -6372;
inline constexpr int ERR_CTAS_SEEK = -6373;
inline constexpr int ERR_CTAS_LCR_SIZE = -6374;
inline constexpr int ERR_CTAS_WRITE = -6375;
inline constexpr int ERR_LCR_ADDRESS_LIMIT = -6376;
inline constexpr int ERR_LCR_ROW_PIECE_INDEX = -6377;

inline constexpr size_t XID_TEXT_SIZE = 32;
// Pseudo head addresses of control nodes.
inline constexpr int LCR_DBA_TRAN_START = -1;  // transaction start record
inline constexpr int LCR_DBA_CONTROL = -2;     // rollback to savepoint, session audit
// A rollback of any slot of the block (index changes, matched by their undo address).
inline constexpr int RP_SLOT_ANY = -2;
// Address arrays grow by this many entries, up to the limit.
inline constexpr int LCR_ADDRESS_GROWTH = 10;
inline constexpr int LCR_ADDRESS_LIMIT = 1 << 24;
// Savepoint ids name an entry as plog_id * this + LCR_id.
inline constexpr uint64_t SAVEPOINT_ID_PLOG_FACTOR = 1000000000ULL;

// Assembly status bits (`assembly_status`).
inline constexpr uint16_t ASSEMBLY_FIRST_PIECE = 0x0004;
inline constexpr uint16_t ASSEMBLY_LAST_PIECE = 0x0008;
inline constexpr uint16_t ASSEMBLY_CLUSTER_ROW = 0x0040;
inline constexpr uint16_t ASSEMBLY_DELETE_WITHOUT_SUPLOG = 0x010C;
inline constexpr uint16_t ASSEMBLY_CONTROL_RECORD = 0x020C;  // flushed as it stands

// Spill bits of a node (`spill_status`), set by the flush/spill subsystem.
inline constexpr uint16_t SPILL_BLOCK_SPILLED = 0x0001;         // block start: followers on disk
inline constexpr uint16_t SPILL_AFTER_SPILLED = 0x0002;         // first node after a spilled block
inline constexpr uint16_t SPILL_BLOCK_RELOADED = 0x0010;        // block start: followers reloaded
inline constexpr uint16_t SPILL_AFTER_RELOADED = 0x0020;        // first node after a reloaded block
inline constexpr uint16_t SPILL_BLOCK_CTAS_DROPPED = 0x0040;    // block start: CTAS nodes dropped
inline constexpr uint16_t SPILL_AFTER_CTAS_DROPPED = 0x0080;    // first node after such a block
inline constexpr uint16_t SPILL_BLOCK_RELEASED = 0x0100;        // block start: reloaded, released
inline constexpr uint16_t SPILL_AFTER_RELEASED = 0x0200;        // first node after such a block
inline constexpr uint16_t SPILL_RELOADED_NODE = 0x0400;         // a node read back from the file

// Commit hook kinds (`hook_op`).
inline constexpr int COMMIT_HOOK_CTAS = 1;
inline constexpr int COMMIT_HOOK_EXCLUDE = 2;  // unprepare the table

struct transaction_list_t;
// Puts a transaction on the list that the end-of-record check visits (see flag_of_transaction).
void note_transaction_to_check(transaction_list_t* t);

// A flag of a transaction that, once set, puts the transaction on the list the end-of-record
// check visits, so that the check looks only at the transactions the record touched instead of
// at every open one. Reads as the int it holds.
template <int Which>
struct flag_of_transaction {
    int v;
    flag_of_transaction& operator=(int x);
    operator int() const { return v; }
};

// A transaction being followed.
struct transaction_list_t {
    // What the lookups and the end-of-record check read for every change comes first.
    open_lcr_list_t* open_lcr_list_first;
    open_lcr_list_t* open_lcr_list_first_ne;
    open_lcr_list_t* open_lcr_list_last;
    open_lcr_list_t* open_lcr_list_last_ne;
    open_lcr_list_t* open_lcr_list_first_all_written;  // end of the leading run of posted nodes
    open_lcr_list_t* open_lcr_list_last_rollback;      // where the last rollback match was found
    // The node the end-of-record check posted last: with the leading run's end, what the next
    // check reads first (fetched from memory early, see note_transaction_to_check).
    open_lcr_list_t* last_posted;
    // The TAG_XID tag of `xid` as written (size and id words, the text, zero padding), copied
    // into every entry of the transaction: `xid_tag[0]` words.
    uint32_t xid_tag[2 + XID_TEXT_SIZE / 4];
    flag_of_transaction<0> is_modified;  // a node was found or created since the last end-of-record check
    flag_of_transaction<1> commited;
    int checked_and_flushed;  // committed and flushed: a zombie that must not be asked for again
    uint8_t to_check;         // on the list of transactions to check at the end of the record
    uint8_t rollback_in_progress;  // row pieces rolled back since the last rollback-to-savepoint
    char xid[XID_TEXT_SIZE];  // "%04x.%03x.%08x": the TAG_XID text and the key of close_transaction
    int opened_by_transaction_start;
    int opened_by_5_2;        // start record seen (or treated as seen by the flush)
    int xid1, xid2, xid3;     // undo segment, slot, sequence
    int64_t start_SCN;
    int skip_by_originating_dbid;   // issued by the apply side: entries written with output off
    plog_entry_header_t* commit_lcr;  // posted by the flush after the transaction's own entries
    transaction_list_t* next;
    transaction_list_t* prev;
    uint64_t open_seq;        // order of opening: the order of the transaction list
    char* open_lcr_list_spill_filename;
    FILE* open_lcr_list_spill_FILE;
    uint64_t open_lcr_list_spill_last_spilled;
    uint8_t open_lcr_list_spill_unlink_file;
    uint8_t is_dpump_worker;
    uint64_t last_LCR_seq_in_tran;
    // LOB assembly state.
    void* unassigned_lob_chunks_first;
    void* unassigned_lob_chunks_last;
    void* unassigned_lob_chunks_offset_first;
    void* lid_to_process_queue_first;
    void* lob_info_first;
    int session_sid, session_serial;
    commit_hook_t* commit_hook_first;  // owned; the commit handler unlinks each hook it runs
    // Index-operation state.
    open_lcr_list_t* last_incomplete_idx_overflow;
    void* last_incomplete_idx_key_update;
    // LOB key state.
    plog_entry_header_t* last_pending_LOB_keys;
    unsigned char last_lob_lid[10];
};

// The transaction a flag belongs to: flag 0 is `is_modified`, flag 1 `commited`.
template <int Which>
inline flag_of_transaction<Which>& flag_of_transaction<Which>::operator=(int x) {
    static_assert(Which == 0 || Which == 1);
    constexpr size_t at = Which == 0 ? offsetof(transaction_list_t, is_modified) : offsetof(transaction_list_t, commited);
    v = x;
    if (x) note_transaction_to_check(reinterpret_cast<transaction_list_t*>(reinterpret_cast<char*>(this) - at));
    return *this;
}

// The transactions to look at in the end-of-record check, in the order of the transaction list;
// the list is emptied. A transaction closed before the check leaves the list when it closes.
void take_transactions_to_check(std::vector<transaction_list_t*>& out);

// One LCR node: a row changed by the transaction (by the block address and slot of its head
// piece) or a control record.
struct open_lcr_list_t {
    // What the walks over a transaction's nodes read (finding a row's node, the end-of-record
    // flush) comes first, in one cache line: with thousands of open transactions their nodes are
    // rarely in the cache.
    plog_entry_header_t* peh;  // the entry being assembled; null once posted or dropped
    transaction_list_t* transaction;
    open_lcr_list_t* next;
    open_lcr_list_t* next_ne;
    int dba, slot;             // head piece, or a pseudo address (LCR_DBA_*)
    int chain_count;
    int rp_rolled_back_count;
    uint8_t in_write_queue;    // posted for write (or dropped)
    open_lcr_list_t* prev;
    open_lcr_list_t* prev_ne;
    // Further addresses of the same row (chained and migrated pieces, cluster row moves).
    uint32_t* chain_dba;
    uint32_t* chain_slot;
    int chain_count_MAX;
    // Row pieces changed for this row, in order; a piece changed again after another piece is
    // recorded again. `rp_rolled_back` flags the pieces undone by a rollback: block addresses
    // use all 32 bits, so nothing is encoded in `rp_dba` itself.
    uint32_t* rp_dba;
    uint32_t* rp_slot;
    uint8_t* rp_rolled_back;
    // Released with the node (kept with the lists above: a node is released long after it was
    // last touched, and each line read then is a wait for memory).
    void* postponed_overflow_redo;
    void* postponed_overflow_undo;
    void* plog_cache_dict_pending_first;
    int rp_count, rp_count_MAX;
    uint8_t ignore_rp_count;   // passed without row pieces during a rollback walk
    uint16_t cc_undo, cc_redo;
    uint8_t has_undo, has_redo, has_non_undo_redo, has_obj_info;
    uint16_t assembly_status;
    int entry_type, entry_subtype;
    // Set with the object information; name the entry in savepoints. LCR ids of a thread start at
    // thread x 10,000,000: 64 bits, as the threads above 214 pass 2^31.
    uint64_t LCR_id;
    int plog_id;
    // Cluster-key waiting list membership.
    open_lcr_list_t* next_missing_clusterKey;
    plog_entry_header_t* peh_missing_clusterKey;
    uint8_t is_in_missing_clusterKey;
    uint8_t is_ctas;
    // LONG column pieces.
    uint8_t has_long_column;
    uint32_t long_column_id;
    dict_COL_t* long_column_COL;
    void* long_piece_in_lcr_first;
    void* first_cfa_long;
    // Spill bookkeeping.
    int64_t spill_offset_in_file, spill_offset_in_file_end;
    uint16_t spill_status;
    uint64_t LCR_seq_in_tran;  // position in the transaction, from 1
    uint8_t discard;           // drop the entry at flush time
    uint8_t refused;           // a change of the row could not be decoded: held, dropped at the end
    uint8_t is_overflow_segment;
    uint8_t undo_ktubu_rci;
    uint8_t is_incomplete_direct_insert;
    uint16_t incomplete_direct_insert_last_col;
    plog_tag_header_t* last_coldata_added;
    // Undo record that produced the before image (index changes only), matched by rollbacks.
    uint32_t undo_uba1;
    uint16_t undo_uba2;
    uint8_t undo_uba3;
    uint8_t undo_ktubu_slt;
    uint32_t undo_ktubu_dba;
    // The first LCR_ADDRESS_GROWTH row pieces are kept in the node itself (a row has one piece or
    // a few): the three lists point here until they grow past it.
    uint32_t rp_dba_inline[LCR_ADDRESS_GROWTH];
    uint32_t rp_slot_inline[LCR_ADDRESS_GROWTH];
    uint8_t rp_rolled_back_inline[LCR_ADDRESS_GROWTH];
};

// Asks for the lines a node's release reads (its allocation header, its links and the lists it
// owns) ahead of the release: a committed transaction's nodes were written long ago and are
// rarely in the cache when many transactions are open.
inline void prefetch_node_release(const open_lcr_list_t* n) {
    __builtin_prefetch(reinterpret_cast<const char*>(n) - MEMACC_HEADER);
    __builtin_prefetch(&n->rp_rolled_back);
}

// Work to do when the transaction commits, in registration order. The texts are owned.
struct commit_hook_t {
    int hook_op;  // COMMIT_HOOK_CTAS or COMMIT_HOOK_EXCLUDE
    int ctas_op;
    char* ctas_logon_schema;
    char* ctas_user_schema;
    char* ctas_object_owner;
    char* ctas_object_name;
    int ctas_object_id;
    int ctas_is_output;
    commit_hook_t* next;
};

// A table being created by CREATE TABLE ... AS SELECT: its entries are diverted to an auxiliary
// PLOG until the creating transaction ends, then reposted into the main PLOG (commit) or thrown
// away (rollback). The writer's side lives in `aux_log`:
//   aux_log.enabled              diversion on (cleared by the commit handler)
//   aux_log.aux_pc               the auxiliary log's writer, null until its first entry
//   aux_log.aux_log_name         the auxiliary file (owned)
//   aux_log.delete_after_repost  delete the file once reposted
//   aux_log.xid_text             points to `xid`
struct tables_in_ctas_t {
    int object_id;
    aux_log_target_t aux_log;
    uint8_t finish;  // the transaction ended: repost (or drop) and remove
    char xid[XID_TEXT_SIZE];
    uint8_t cached_dict_cols[1024];  // per column number: names already cached in the auxiliary log
    tables_in_ctas_t* next;
};

// ---- Registries ------------------------------------------------------------------------------
extern transaction_list_t* transaction_list_first;
extern transaction_list_t* transaction_list_last;
extern transaction_list_t* find_lcr_by_bdba_tran;  // where the last rollback lookup succeeded
extern tables_in_ctas_t* tables_in_ctas_first;
extern int last_tictas_search_object_id;           // 0: nothing cached
extern tables_in_ctas_t* last_tictas_search_rtval;
extern open_lcr_list_t* lcr_missing_clusterKey_first;

// ---- Transactions ----------------------------------------------------------------------------
// The registered record of the xid (unchanged), or a new zeroed one appended at the tail.
transaction_list_t* open_transaction(int xid1, int xid2, int xid3, uint64_t start_SCN, int is_transaction_start);
transaction_list_t* find_transaction(int xid1, int xid2, int xid3);
// Adds the transaction's TAG_XID tag (its `xid` text) to the entry.
plog_tag_header_t* add_xid_tag(plog_entry_header_t* peh, const transaction_list_t* tran);
// Memory ahead of use, for a record whose transaction is known before its changes are parsed:
// with thousands of transactions open, a change's lookups otherwise wait for memory one after
// the other. The lookup table's slot of the XID; the transaction itself (a lookup). Worth its
// instructions only when so many transactions are open that theirs are rarely in the cache.
inline constexpr size_t MANY_OPEN_TRANSACTIONS = 512;
bool many_open_transactions();
void prefetch_transaction_slot(int xid1, int xid2, int xid3);
void prefetch_transaction(int xid1, int xid2, int xid3);
// The record's transaction as the pre-parse pass finds it: kept in th->prefetch_xid1..3 (and
// has_prefetch_xid) for the lookup after the pass, its slot asked for now.
void note_record_xid(parser_thread_state_t* th, int xid1, int xid2, int xid3);
// Unlinks the record whose xid is the text (callers pass the record's own `xid`) and releases
// it with the nodes and commit hooks still hanging from it. `commit_lcr` is not touched: the
// flush hands it to the writer before closing. With entry tracking on, a record that tracked
// entries still point to is kept (its xid marked '@') so that the leak dump can name it.
// The transaction's text "%04x.%03x.%08x" (at most 26 characters and the terminator).
void format_xid(char* out, int xid1, int xid2, int xid3);
void close_transaction(const char* xid_str);
void close_transaction(transaction_list_t* t);

// ---- LCR nodes -------------------------------------------------------------------------------
// The pending node (not-yet-written list, not posted, nothing rolled back, entry present) headed
// by (dba, slot).
open_lcr_list_t* find_in_lcr_list(transaction_list_t* tran, int xid1, int xid2, int xid3, int dba, int slot);
// The pending node that holds (dba, slot) or (newdba, newslot) as its head or in its chain; the
// other address is added to its chain.
open_lcr_list_t* find_in_lcr_list_chain(transaction_list_t* tran, int xid1, int xid2, int xid3, int dba, int slot,
                                        int newdba, int newslot);
// Find or create the node of (dba, slot), opening the transaction on demand. Null for dba 0.
// Asking for a flushed (zombie) transaction is fatal.
open_lcr_list_t* find_by_xid_rowid(parser_thread_state_t* th_state, int xid1, int xid2, int xid3, int dba, int slot,
                                   uint64_t start_SCN);
// The same, linking a second address of the row (0: none) to the node.
open_lcr_list_t* find_by_xid_rowid_chain(parser_thread_state_t* th_state, int xid1, int xid2, int xid3, int dba,
                                         int slot, uint64_t start_SCN, int new_dba, int new_slot);
// The shared second half: returns `lcr` when given, else creates the node.
open_lcr_list_t* find_by_xid_rowid_i(transaction_list_t* tran, open_lcr_list_t* lcr, parser_thread_state_t* th_state,
                                     int xid1, int xid2, int xid3, int dba, int slot, uint64_t start_SCN);
// Adds an address to the node's chain (not 0, not the head, not already there).
open_lcr_list_t* put_new_dbaslot(open_lcr_list_t* lcr, int newdba, int newslot);
open_lcr_list_t* link_rowid_chain_and_suplog(parser_thread_state_t* th_state, open_lcr_list_t* lcr, int newdba,
                                             int newslot, uint64_t SCN);
// Records a changed row piece (a repetition of the last piece, not rolled back, is not recorded).
void lcr_add_rp_info(parser_thread_state_t* th_state, open_lcr_list_t* lcr_list, int bdba, int slot);
// Copies the thread's current undo address into the node (index changes).
void lcr_add_uba_info(parser_thread_state_t* th_state, open_lcr_list_t* lcr_list);
// Marks piece `rp_slot` (as found by find_lcr_by_bdba) rolled back, counts it and marks the
// transaction and the thread as having a rollback in progress; returns the node's new count.
int lcr_mark_rp_rolled_back(parser_thread_state_t* th_state, open_lcr_list_t* lcr, int rp_slot);
inline bool lcr_rp_rolled_back(const open_lcr_list_t* lcr, int i) { return lcr->rp_rolled_back[i] != 0; }
// Posts a control node's entry at once (the entry is handed to the writer, `peh` becomes null)
// and takes the node out of the not-yet-written list.
void plog_post4write_lcr_entry(parser_thread_state_t* th_state, parser_config_t* pconfig, open_lcr_list_t* lcr,
                               int is_output, uint64_t SCN);
// Frees the node, its address arrays and postponed-overflow heads, releasing pending dictionary
// cache marks. Never frees `peh`; the caller unlinks the node from the lists.
void free_c_and_chain(open_lcr_list_t* lcr);
// Trace dump of the transaction's lists, marking the nodes find_in_lcr_list would match.
void dump_lcr_list_queue(parser_thread_state_t* th_state, transaction_list_t* tran, int xid1, int xid2, int xid3,
                         int dba, int slot);

// ---- Partial rollback ------------------------------------------------------------------------
// The node whose row piece (bdba, slot) is being rolled back, in any transaction (the one of the
// last match first); `*rp_slot` receives the piece's index. Null when none matches.
open_lcr_list_t* find_lcr_by_bdba(parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                                  int bdba, int slot, int* rp_slot);
open_lcr_list_t* find_lcr_by_dba_in_tran(parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                                         transaction_list_t* tran, int bdba, int slot, int* rp_slot);
// Creates the rollback-to-savepoint node of a transaction with a rollback in progress (written
// by the next flush). Returns 1 when the transaction had a rollback in progress, else 0.
int rollback_to_plog_one(parser_config_t* pconfig, parser_thread_state_t* th_state, transaction_list_t* tran,
                         rb_info_t* rb_info);
// The same for every transaction whose newest node is rolled back; returns how many were handled.
int rollback_to_plog(parser_config_t* pconfig, parser_thread_state_t* th_state, rb_info_t* rb_info);

// ---- Commit hooks and CTAS -------------------------------------------------------------------
void register_commit_hook(transaction_list_t* transaction, commit_hook_t* ch);
// Frees a hook and its texts (after the commit handler ran and unlinked it).
void free_commit_hook(commit_hook_t* ch);
void register_table_in_ctas(transaction_list_t* transaction, tables_in_ctas_t* tictas);
tables_in_ctas_t* find_table_in_ctas(int object_id);
// Unlinks and frees the table (releasing an auxiliary writer still held).
void remove_table_in_ctas(tables_in_ctas_t* tictas);
// Once `finish` is set: reposts (commit) or drops (rollback) the auxiliary log, deletes it when
// asked to, and removes the table. Returns 1 when it acted.
int check_and_flush_tictas(tables_in_ctas_t* tictas, parser_thread_state_t* th_state, parser_config_t* pconfig,
                           uint64_t SCN, int is_rollback);
// Copies the auxiliary log's entries into the main PLOG with the commit SCN and xid, and column
// names as the dictionary knows them at the commit; when rolling back, only takes the entries
// back from the mined statistics. Closes the auxiliary file. `filename` names it in reports.
// Returns the number of entries read.
int repost_changes_from_log(parser_config_t* repost_from, parser_config_t* repost_to, uint64_t SCN, const char* xid,
                            int object_id, int is_rollback, const char* filename = nullptr);
// The name and type name of a column of a table created by CTAS, valid at `scn`. The mine
// dictionary provides it; without one (false) reposted names are left as they are.
bool ctas_column_names(int object_id, int col_id, uint64_t scn, std::string* name, std::string* type);

// ---- PLOG dictionary cache ---------------------------------------------------------------------
inline constexpr int MEMACC_PLOG_CACHED_LIST = -5024;    // the records cached in the current file
inline constexpr int MEMACC_PLOG_CACHE_MARK_OBJ = -5276;  // a pending mark of an object
inline constexpr int MEMACC_PLOG_CACHE_MARK_COL = -5277;  // a pending mark of a column
// A name an entry carries for the first time in the PLOG file: set as cached once the entry is
// written (see mine/plog_hooks.cpp).
struct plog_cache_mark_t {
    dict_OBJ_t* object;
    dict_COL_t* column;
    plog_cache_mark_t* next;
};
// Records that the node's entry carries the names of `object` and/or `column`, when the
// configuration caches names in the PLOG file; nothing without a node.
void add_plog_cache_mark(parser_config_t* pconfig, open_lcr_list_t* lcr, dict_OBJ_t* object, dict_COL_t* column);

// ---- Rows waiting for their cluster key ------------------------------------------------------
// Such rows are dropped at flush time by their assembly bits; the waiting list is kept empty.
void add_to_global_list_waiting_for_cluster_key(parser_thread_state_t* th_state, open_lcr_list_t* lcr);
// The pending key entry of a waiting row: always null.
plog_entry_header_t* look_for_rows_with_missing_keys(int dba, int slot);
// Frees the waiting nodes of the transaction; returns how many (always 0).
int remove_from_global_list_waiting_for_cluster_key(transaction_list_t* tran);

// ---- Spill (provided by the flush/spill subsystem) -------------------------------------------
// Reads the block following `lcr_block_start` back from the spill file; returns the node count.
int reload_spill_block(parser_thread_state_t* th_state, transaction_list_t* tran, open_lcr_list_t* lcr_block_start);
// Frees a reloaded block again after the rollback that needed it was written.
int spill_no_longer_needed(parser_thread_state_t* th_state, transaction_list_t* tran,
                           open_lcr_list_t* lcr_block_start);

// The LCR id for the thread's next entry (TAG_LCR_SEQUENCE_ID); the numbering moves on only when
// the thread's output is on. An id beyond the thread's range of 10,000,000 is refused.
uint64_t take_LCR_id(parser_thread_state_t* th);
