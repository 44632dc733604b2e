// Spilling the old nodes of long transactions to disk, and reading a block back when a partial
// rollback walks over it.
//
// Only bookkeeping nodes move: nodes whose entries were already posted, kept for matching
// rollbacks. A block is the run of nodes after a block start (which stays in memory and records
// the block's byte range); the first node after the block stays too and is marked, so that the
// rollback walk knows to reload the block before stepping back over it. The file is written and
// read only by this process during one transaction, yet it is read back as untrusted input:
// every count and size is checked against the block and the bytes present.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/host.h"
#include "mine/flush.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

// Read once per process: after the first call to load_spill_settings, later changes to the set
// variables are not seen.
int spill_settings_loaded = 0;
// 1 only when the enable setting begins with y or Y; a missing setting leaves spilling off.
int spill_enabled = 0;
// spill_transaction does nothing until the reference node's sequence number in the transaction
// reaches this value.
uint64_t spill_size_to_start = 0;
// The widest span of sequence numbers one block may cover; 0 turns spilling off altogether.
uint64_t spill_block_size = 0;
// Nodes this close to the transaction's last sequence number, plus one block's span, are never
// spilled.
uint64_t spill_keep_in_memory = 0;

namespace {

// Prefix of the host call name that open_spill_file builds.
constexpr const char PKG[] = "Orvane::Tessmark::MineEngine::";

// The fixed part of a node's record in the spill file. Entry and links are rebuilt on reload.
struct spill_record_t {
    // The record goes to the file as the raw bytes of this struct, so write_record and the field
    // copy in reload_spill_block must change together with any field here.
    uint64_t LCR_seq_in_tran;
    int32_t dba, slot;
    int32_t chain_count, chain_count_MAX;
    int32_t rp_count, rp_count_MAX;
    int32_t entry_type, entry_subtype;
    uint64_t LCR_id;
    int32_t plog_id;
    uint32_t long_column_id;
    uint32_t undo_uba1;
    uint32_t undo_ktubu_dba;
    uint16_t cc_undo, cc_redo;
    uint16_t assembly_status;
    uint16_t incomplete_direct_insert_last_col;
    uint16_t undo_uba2;
    uint8_t ignore_rp_count, has_undo, has_redo, has_non_undo_redo, has_obj_info, is_ctas, has_long_column, discard;
    uint8_t is_overflow_segment, undo_ktubu_rci, is_incomplete_direct_insert, undo_uba3, undo_ktubu_slt;
};

// Bytes of the arrays that follow a record: chain addresses and slots, row-piece addresses and
// slots, and one rolled-back flag per row piece.
uint64_t array_bytes(const spill_record_t& r) {
    // Each chain entry stores a 4-byte address and a 4-byte slot (8 bytes). Each row piece stores
    // an address, a slot and a flag byte (9 bytes). Example: 2 chain entries and 3 pieces give 16
    // + 27 = 43 bytes. The casts happen before the multiply, so int counts cannot overflow it.
    return static_cast<uint64_t>(r.chain_count) * 8 + static_cast<uint64_t>(r.rp_count) * 9;
}

uint64_t setting_u64(const char* name) {
    // A missing, zero or negative setting yields 0.
    const long long v = get_set_variable_int(name);
    return v > 0 ? static_cast<uint64_t>(v) : 0;
}

// a + b + c > limit, without wrapping.
bool sum_exceeds(uint64_t a, uint64_t b, uint64_t c, uint64_t limit) {
    // Each test subtracts from limit instead of adding to a, so no sum is ever formed that could
    // wrap. Example: a = limit - 1 and b = 5 fails at the second test, before a + b is computed.
    if (a > limit) return true;
    if (b > limit - a) return true;
    return c > limit - a - b;
}

void open_spill_file(transaction_list_t* tran) {
    // The name and the unlink choice are fetched from the host only once per transaction. The call
    // returns two values: the file name text and a flag saying whether to delete the file when it
    // is closed.
    if (!tran->open_lcr_list_spill_filename) {
        host::values r = host::call_list(std::string(PKG) + "get_spill_log_name", 2, ERR_SPILL_NAME_RESULT, {tran->xid});
        tran->open_lcr_list_spill_filename = strdup_c(MEMACC_SPILL_FILENAME, r[0].text.c_str());
        tran->open_lcr_list_spill_unlink_file = r[1].as_int() ? 1 : 0;
    }
    dbgprintf(4, "opening spill file %s\n", tran->open_lcr_list_spill_filename);
    // "wb+" truncates any existing file and allows the block to be read back through the same
    // stream.
    tran->open_lcr_list_spill_FILE = fopen(tran->open_lcr_list_spill_filename, "wb+");
    if (!tran->open_lcr_list_spill_FILE)
        assert_fe_fun(__FILE__, __LINE__, ERR_SPILL_OPEN, "Cannot open mine spill file",
                      tran->open_lcr_list_spill_filename, "tran->open_lcr_list_spill_FILE != NULL");
}

void write_record(FILE* f, const open_lcr_list_t* lcr) {
    spill_record_t r;
    // Zeroing first means the struct's padding bytes reach the file as zeros and not as leftover
    // stack bytes.
    memset(&r, 0, sizeof r);
    r.LCR_seq_in_tran = lcr->LCR_seq_in_tran;
    r.dba = lcr->dba;
    r.slot = lcr->slot;
    r.chain_count = lcr->chain_count;
    r.chain_count_MAX = lcr->chain_count_MAX;
    r.rp_count = lcr->rp_count;
    r.rp_count_MAX = lcr->rp_count_MAX;
    r.entry_type = lcr->entry_type;
    r.entry_subtype = lcr->entry_subtype;
    r.LCR_id = lcr->LCR_id;
    r.plog_id = lcr->plog_id;
    r.long_column_id = lcr->long_column_id;
    r.undo_uba1 = lcr->undo_uba1;
    r.undo_ktubu_dba = lcr->undo_ktubu_dba;
    r.cc_undo = lcr->cc_undo;
    r.cc_redo = lcr->cc_redo;
    r.assembly_status = lcr->assembly_status;
    r.incomplete_direct_insert_last_col = lcr->incomplete_direct_insert_last_col;
    r.undo_uba2 = lcr->undo_uba2;
    r.ignore_rp_count = lcr->ignore_rp_count;
    r.has_undo = lcr->has_undo;
    r.has_redo = lcr->has_redo;
    r.has_non_undo_redo = lcr->has_non_undo_redo;
    r.has_obj_info = lcr->has_obj_info;
    r.is_ctas = lcr->is_ctas;
    r.has_long_column = lcr->has_long_column;
    r.discard = lcr->discard;
    r.is_overflow_segment = lcr->is_overflow_segment;
    r.undo_ktubu_rci = lcr->undo_ktubu_rci;
    r.is_incomplete_direct_insert = lcr->is_incomplete_direct_insert;
    r.undo_uba3 = lcr->undo_uba3;
    r.undo_ktubu_slt = lcr->undo_ktubu_slt;

    // The layout is the fixed part, then chain_dba, chain_slot, rp_dba, rp_slot and
    // rp_rolled_back. This matches the read order in reload_spill_block and the size in
    // array_bytes.
    size_t written = fwrite(&r, sizeof r, 1, f);
    if (written != 1) assert_c_fun(__FILE__, __LINE__, ERR_SPILL_WRITE, "written spill lcr", "written == 1");
    // Only the used counts are written; the capacities travel in the fixed part and are
    // reallocated on reload.
    const auto chain = static_cast<size_t>(lcr->chain_count);
    const auto rp = static_cast<size_t>(lcr->rp_count);
    if (chain > 0) {
        written = fwrite(lcr->chain_dba, 4, chain, f);
        if (written != chain)
            assert_c_fun(__FILE__, __LINE__, ERR_SPILL_WRITE, "written spill lcr - lcr->chain_dba",
                         "written == lcr->chain_count");
        written = fwrite(lcr->chain_slot, 4, chain, f);
        if (written != chain)
            assert_c_fun(__FILE__, __LINE__, ERR_SPILL_WRITE, "written spill lcr - lcr->chain_slot",
                         "written == lcr->chain_count");
    }
    if (rp > 0) {
        written = fwrite(lcr->rp_dba, 4, rp, f);
        if (written != rp)
            assert_c_fun(__FILE__, __LINE__, ERR_SPILL_WRITE, "written spill lcr - lcr->rp_dba", "written == lcr->rp_count");
        written = fwrite(lcr->rp_slot, 4, rp, f);
        if (written != rp)
            assert_c_fun(__FILE__, __LINE__, ERR_SPILL_WRITE, "written spill lcr - lcr->rp_slot",
                         "written == lcr->rp_count");
        // Pieces already rolled back must stay so when the block comes back.
        written = fwrite(lcr->rp_rolled_back, 1, rp, f);
        if (written != rp)
            assert_c_fun(__FILE__, __LINE__, ERR_SPILL_WRITE, "written spill lcr - lcr->rp_rolled_back",
                         "written == lcr->rp_count");
    }
}

// A node that may go to the file: its entry was posted, nothing names it, and it carries no
// spill marks of its own. The flush walk, the rollback walk and the index-overflow state hold
// pointers to nodes; freeing such a node would lose an entry or leave a dangling pointer.
bool may_spill(const transaction_list_t* tran, const open_lcr_list_t* n) {
    // Excluding open_lcr_list_last also keeps the tail pointer valid, because spill_to_disk
    // unlinks nodes without ever updating it.
    return n->in_write_queue && !n->peh && n->spill_status == 0 && n != tran->open_lcr_list_first_ne &&
           n != tran->open_lcr_list_first_all_written && n != tran->open_lcr_list_last_rollback &&
           n != tran->last_incomplete_idx_overflow && n != tran->open_lcr_list_last && !n->is_in_missing_clusterKey &&
           !n->plog_cache_dict_pending_first;
}

[[noreturn]] void bad_spill(const transaction_list_t* tran, long long offset, const char* what) {
    // Reports the file offset of the start of the failing record; the message is cut at 300 bytes.
    char text[300];
    snprintf(text, sizeof text, "Bad record in mine spill file %s at offset %lld: %s",
             tran->open_lcr_list_spill_filename ? tran->open_lcr_list_spill_filename : "", offset, what);
    assert_c_fun(__FILE__, __LINE__, ERR_SPILL_BAD_RECORD, text, "record within its block");
}

void read_exact(FILE* f, void* to, size_t size, size_t count, const char* what, const char* exp) {
    // A zero count reads nothing, so arrays that new_words left null for a zero capacity are never
    // read into.
    if (count == 0) return;
    if (fread(to, size, count, f) != count) assert_c_fun(__FILE__, __LINE__, ERR_SPILL_READ, what, exp);
}

uint32_t* new_words(int count_max) {
    // Zero capacity gives no buffer. The multiply is done in long long, and at reload the capacity
    // has already been capped by LCR_ADDRESS_LIMIT.
    if (count_max <= 0) return nullptr;
    return static_cast<uint32_t*>(calloc_c(MEMACC_LCR_ADDRESSES, static_cast<long long>(count_max) * 4));
}

}  // namespace

int load_spill_settings() {
    // Later calls return the cached result without reading the settings again.
    if (spill_settings_loaded) return spill_enabled;
    const char* enabled = get_set_variable("_MINE_LCRLIST_SPILL_ENABLED");
    spill_enabled = enabled && (enabled[0] == 'y' || enabled[0] == 'Y') ? 1 : 0;
    spill_size_to_start = setting_u64("_MINE_LCRLIST_SPILL_SIZE_TO_START");
    spill_block_size = setting_u64("_MINE_LCRLIST_SPILL_BLOCK_SIZE");
    spill_keep_in_memory = setting_u64("_MINE_LCRLIST_SPILL_KEEP_IN_MEMORY");
    spill_settings_loaded = 1;
    return spill_enabled;
}

int spill_transaction(transaction_list_t* tran) {
    // Spilling needs the feature on, a non-zero block size and a non-empty list.
    if (!load_spill_settings() || spill_block_size == 0 || !tran->open_lcr_list_last) return 0;
    // The reference is the first node whose entry is not yet written, or the last node when all
    // are written. Only nodes before it are walked.
    const open_lcr_list_t* reference =
        tran->open_lcr_list_first_ne ? tran->open_lcr_list_first_ne : tran->open_lcr_list_last;
    // Example: with a start size of 1000 and a reference at sequence 800, nothing is spilled yet.
    if (reference->LCR_seq_in_tran < spill_size_to_start) return 0;
    const uint64_t last_seq = tran->open_lcr_list_last->LCR_seq_in_tran;
    int moved = 0;
    for (open_lcr_list_t* n = tran->open_lcr_list_first; n && n != reference && n != tran->open_lcr_list_first_all_written;
         n = n->next) {
        // A node that already starts a block, or that was read back from the file, is never a new
        // block start.
        if (n->spill_status & (SPILL_BLOCK_SPILLED | SPILL_BLOCK_CTAS_DROPPED | SPILL_RELOADED_NODE)) continue;
        // The walk stops when a block starting here could reach into the kept tail. Example: last
        // 10000, keep 2000, block 500. A node at 7600 gives 10100 > 10000 and stops the walk. A
        // node at 7400 gives 9900 and spills the nodes after it below 7900.
        if (sum_exceeds(n->LCR_seq_in_tran, spill_keep_in_memory, spill_block_size, last_seq)) break;
        const uint64_t stop = n->LCR_seq_in_tran + spill_block_size;
        // n itself stays in memory as the block start. Once the block is unlinked, n->next is the
        // node after the block, so the walk resumes there.
        moved += spill_to_disk(n, n->prev, tran, stop);
    }
    return moved;
}

int spill_to_disk(open_lcr_list_t* lcr, open_lcr_list_t* /*lcr_prev*/, transaction_list_t* tran, uint64_t LCR_seq_stop) {
    FILE* f = tran->open_lcr_list_spill_FILE;
    // The block's start offset is taken before any write. With no file yet, it is reset when the
    // first non-CTAS node opens the file.
    lcr->spill_offset_in_file = f ? static_cast<int64_t>(ftello(f)) : 0;
    int moved = 0;
    uint16_t marks = 0;
    open_lcr_list_t* n = lcr->next;
    // The block ends at the first node at or past the stop sequence, or at the first node that may
    // not spill. That node becomes the marked node after the block.
    while (n && n->LCR_seq_in_tran < LCR_seq_stop && may_spill(tran, n)) {
        open_lcr_list_t* next = n->next;
        // CTAS nodes are freed without a record in the file. A block may carry both marks when it
        // mixes CTAS and other nodes.
        marks |= n->is_ctas ? SPILL_BLOCK_CTAS_DROPPED : SPILL_BLOCK_SPILLED;
        if (moved == 0)
            dbgprintf(4, "spilling first LCR: ctas=%d id=%llu\n", n->is_ctas,
                      static_cast<unsigned long long>(n->LCR_seq_in_tran));
        if (!n->is_ctas) {
            if (!tran->open_lcr_list_spill_FILE) {
                open_spill_file(tran);
                f = tran->open_lcr_list_spill_FILE;
                lcr->spill_offset_in_file = static_cast<int64_t>(ftello(f));
            }
            write_record(f, n);
        }
        // Unlinked only once written: a failed write leaves the list whole.
        lcr->next = next;
        if (next) next->prev = lcr;
        free_c_and_chain(n);
        ++moved;
        n = next;
    }
    // A start node that moved nothing stays unmarked, so a later spill_transaction call may try it
    // again.
    if (moved == 0) return 0;
    lcr->spill_status |= marks;
    if (n) {
        // The node after the block gets the matching marks, so the rollback walk reloads the block
        // before stepping back over it. A block that reaches the end of the list has no such node.
        if (marks & SPILL_BLOCK_CTAS_DROPPED) n->spill_status |= SPILL_AFTER_CTAS_DROPPED;
        if (marks & SPILL_BLOCK_SPILLED) n->spill_status |= SPILL_AFTER_SPILLED;
    }
    dbgprintf(4, "spilling last LCR: ctas=%d id=%llu\n", n ? n->is_ctas : 0,
              static_cast<unsigned long long>(n ? n->LCR_seq_in_tran : 0));
    // The records written for this block fill the byte range [start, end). Without a file, or with
    // only CTAS nodes, end equals start and a reload reads nothing.
    lcr->spill_offset_in_file_end = f ? static_cast<int64_t>(ftello(f)) : lcr->spill_offset_in_file;
    return moved;
}

int reload_spill_block(parser_thread_state_t* /*th_state*/, transaction_list_t* tran, open_lcr_list_t* lcr_block_start) {
    if (!tran || !lcr_block_start) return 0;
    FILE* f = tran->open_lcr_list_spill_FILE;
    if (!f) {
        dbgprintf(512, "[%s] reload_spill_block: no spill file open.\n", tran->xid);
        return 0;
    }
    // The current position is restored at the end, so later spill writes append where they left
    // off.
    const long long back = ftello(f);
    const long long start = lcr_block_start->spill_offset_in_file;
    const long long end = lcr_block_start->spill_offset_in_file_end;
    // Flushing pushes buffered spill writes into the file before it is read, and it also lets
    // fstat below see the full size.
    if (fflush(f) != 0 || start < 0 || fseeko(f, start, SEEK_SET) != 0)
        assert_c_fun(__FILE__, __LINE__, ERR_SPILL_SEEK, "seek on spill log failed",
                     "!fseek(lcr->transaction->open_lcr_list_spill_FILE, lcr->spill_offset_in_file, SEEK_SET)");
    dbgprintf(32, "reload_spill_block start: %llu, next: %llu\n", static_cast<unsigned long long>(start),
              static_cast<unsigned long long>(end));
    struct stat st;
    // A block that ends before it starts, or past the file's size, is rejected before any record
    // is read.
    if (fstat(fileno(f), &st) != 0 || end < start || end > static_cast<long long>(st.st_size))
        bad_spill(tran, start, "the block reaches beyond the end of the file");

    open_lcr_list_t* after = lcr_block_start->next;
    open_lcr_list_t* prev = lcr_block_start;
    int count = 0;
    long long pos = start;
    // Each record is checked in turn: enough bytes left for the fixed part, counts within their
    // capacities and the limit, and arrays that fit in the rest of the block.
    while (pos < end) {
        const auto left = static_cast<uint64_t>(end - pos);
        if (left < sizeof(spill_record_t)) bad_spill(tran, pos, "a record shorter than its fixed part");
        spill_record_t r;
        read_exact(f, &r, sizeof r, 1, "spill reread", "read == 1");
        // Counts must lie in 0..capacity, and capacities are capped by LCR_ADDRESS_LIMIT. This
        // bounds every allocation and gives each array room for its count.
        if (r.chain_count < 0 || r.chain_count > r.chain_count_MAX || r.chain_count_MAX > LCR_ADDRESS_LIMIT ||
            r.rp_count < 0 || r.rp_count > r.rp_count_MAX || r.rp_count_MAX > LCR_ADDRESS_LIMIT)
            bad_spill(tran, pos, "address counts out of range");
        // left - sizeof r cannot wrap, since the check above already required left >= sizeof r.
        if (array_bytes(r) > left - sizeof r) bad_spill(tran, pos, "address arrays reach beyond the block");

        // Linked at once, so that a failure below leaves it to the transaction to free.
        auto* n = static_cast<open_lcr_list_t*>(calloc_c(MEMACC_LCR_NODE, sizeof(open_lcr_list_t)));
        n->transaction = tran;
        n->prev = prev;
        n->next = after;
        prev->next = n;
        // When the block was at the end of the list, each reloaded node in turn becomes the list's
        // last node.
        if (after) {
            after->prev = n;
        } else {
            tran->open_lcr_list_last = n;
        }
        n->LCR_seq_in_tran = r.LCR_seq_in_tran;
        n->dba = r.dba;
        n->slot = r.slot;
        n->chain_count_MAX = r.chain_count_MAX;
        n->rp_count_MAX = r.rp_count_MAX;
        n->entry_type = r.entry_type;
        n->entry_subtype = r.entry_subtype;
        n->LCR_id = r.LCR_id;
        n->plog_id = r.plog_id;
        n->long_column_id = r.long_column_id;
        n->undo_uba1 = r.undo_uba1;
        n->undo_ktubu_dba = r.undo_ktubu_dba;
        n->cc_undo = r.cc_undo;
        n->cc_redo = r.cc_redo;
        n->assembly_status = r.assembly_status;
        n->incomplete_direct_insert_last_col = r.incomplete_direct_insert_last_col;
        n->undo_uba2 = r.undo_uba2;
        n->ignore_rp_count = r.ignore_rp_count;
        n->has_undo = r.has_undo;
        n->has_redo = r.has_redo;
        n->has_non_undo_redo = r.has_non_undo_redo;
        n->has_obj_info = r.has_obj_info;
        n->is_ctas = r.is_ctas;
        n->has_long_column = r.has_long_column;
        n->discard = r.discard;
        n->is_overflow_segment = r.is_overflow_segment;
        n->undo_ktubu_rci = r.undo_ktubu_rci;
        n->is_incomplete_direct_insert = r.is_incomplete_direct_insert;
        n->undo_uba3 = r.undo_uba3;
        n->undo_ktubu_slt = r.undo_ktubu_slt;
        n->in_write_queue = 1;  // only posted nodes are spilled; their entries are gone
        // This exact status lets spill_no_longer_needed free just these nodes, and makes
        // spill_transaction skip them as block starts.
        n->spill_status = SPILL_RELOADED_NODE;
        // The arrays are allocated at their full capacity, not just their count, so the node can
        // grow as before it was spilled.
        n->chain_dba = new_words(r.chain_count_MAX);
        n->chain_slot = new_words(r.chain_count_MAX);
        n->rp_dba = new_words(r.rp_count_MAX);
        n->rp_slot = new_words(r.rp_count_MAX);
        // calloc leaves the flags zero, and read_exact never touches the null pointer left when
        // the capacity is 0.
        if (r.rp_count_MAX > 0)
            n->rp_rolled_back = static_cast<uint8_t*>(calloc_c(MEMACC_LCR_ADDRESSES, r.rp_count_MAX));
        const auto chain = static_cast<size_t>(r.chain_count);
        const auto rp = static_cast<size_t>(r.rp_count);
        read_exact(f, n->chain_dba, 4, chain, "read spill lcr - lcr->chain_dba", "read == lcr->chain_count");
        read_exact(f, n->chain_slot, 4, chain, "read spill lcr - lcr->chain_slot", "read == lcr->chain_count");
        read_exact(f, n->rp_dba, 4, rp, "read spill lcr - lcr->rp_dba", "read == lcr->rp_count");
        read_exact(f, n->rp_slot, 4, rp, "read spill lcr - lcr->rp_slot", "read == lcr->rp_count");
        read_exact(f, n->rp_rolled_back, 1, rp, "read spill lcr - lcr->rp_rolled_back", "read == lcr->rp_count");
        // The counts are set only after every array has been read in full.
        n->chain_count = r.chain_count;
        n->rp_count = r.rp_count;
        for (size_t i = 0; i < rp; ++i) {
            // Stored bytes are reduced to 0 or 1 so the count counts pieces. Example: bytes 2, 0,
            // 1 become 1, 0, 1 and the count is 2, added to the zero left by calloc.
            n->rp_rolled_back[i] = n->rp_rolled_back[i] ? 1 : 0;
            n->rp_rolled_back_count += n->rp_rolled_back[i];
        }
        prev = n;
        ++count;
        // pos advances by exactly the bytes read, so the loop ends at end. A trailing fragment
        // fails the fixed-part check.
        pos += static_cast<long long>(sizeof r + array_bytes(r));
    }
    // Both the block start and the node after the block are flagged as reloaded.
    lcr_block_start->spill_status |= SPILL_BLOCK_RELOADED;
    if (after) after->spill_status |= SPILL_AFTER_RELOADED;
    dbgprintf(32, "reload_spill_block end: %llu\n", static_cast<unsigned long long>(pos));
    if (fseeko(f, back, SEEK_SET) != 0)
        assert_c_fun(__FILE__, __LINE__, ERR_SPILL_SEEK, "seek (back) on spill log failed",
                     "!fseek(lcr->transaction->open_lcr_list_spill_FILE, fpos, SEEK_SET)");
    return count;
}

int spill_no_longer_needed(parser_thread_state_t* /*th_state*/, transaction_list_t* tran,
                           open_lcr_list_t* lcr_block_start) {
    if (!tran || !lcr_block_start) return 0;
    dbgprintf(32, "spill_no_longer_needed: start: %llu\n",
              static_cast<unsigned long long>(lcr_block_start->LCR_seq_in_tran));
    // The block start loses its reloaded mark and gains released; its spill marks stay.
    lcr_block_start->spill_status = static_cast<uint16_t>((lcr_block_start->spill_status & ~SPILL_BLOCK_RELOADED) |
                                                          SPILL_BLOCK_RELEASED);
    // Only nodes read back from the file go; a node still in memory for its own sake stays.
    int freed = 0;
    open_lcr_list_t* n = lcr_block_start->next;
    // The test is for exact equality, so a node with any other status bit ends the walk and stays
    // in the list.
    while (n && n->spill_status == SPILL_RELOADED_NODE) {
        open_lcr_list_t* next = n->next;
        // The index-overflow pointer is cleared so it cannot point at a freed node.
        if (tran->last_incomplete_idx_overflow == n) tran->last_incomplete_idx_overflow = nullptr;
        free_c_and_chain(n);
        ++freed;
        n = next;
    }
    // The block start is relinked to the first node kept. When every node after it was freed, it
    // becomes the list's last node.
    lcr_block_start->next = n;
    if (n) {
        n->prev = lcr_block_start;
        // The node after the block trades its reloaded mark for released.
        n->spill_status = static_cast<uint16_t>((n->spill_status & ~SPILL_AFTER_RELOADED) | SPILL_AFTER_RELEASED);
    } else {
        tran->open_lcr_list_last = lcr_block_start;
    }
    dbgprintf(32, "spill_no_longer_needed: end: %llu\n", static_cast<unsigned long long>(n ? n->LCR_seq_in_tran : 0));
    return freed;
}

int spill_disk_unlink(transaction_list_t* tran) {
    if (!tran) return 0;
    // The flag comes from the host call in open_spill_file and is returned whether or not a file
    // was open.
    const int unlink_file = tran->open_lcr_list_spill_unlink_file;
    if (tran->open_lcr_list_spill_FILE) {
        dbgprintf(4, "spill_disk_unlink: %s (unlink=%d)\n",
                  tran->open_lcr_list_spill_filename ? tran->open_lcr_list_spill_filename : "", unlink_file);
        fclose(tran->open_lcr_list_spill_FILE);
        tran->open_lcr_list_spill_FILE = nullptr;
        // The file is deleted only after it is closed, and only when the host asked for deletion.
        if (unlink_file && tran->open_lcr_list_spill_filename) unlink(tran->open_lcr_list_spill_filename);
    }
    free_c(tran->open_lcr_list_spill_filename);
    // With the name reset, a later open_spill_file asks the host for a name again.
    tran->open_lcr_list_spill_filename = nullptr;
    return unlink_file;
}
