// The transaction registry, LCR nodes with their row-piece and chained-address bookkeeping, and
// partial rollbacks turned into rollback-to-savepoint records. Commit hooks and the CTAS
// registry are in transaction_ctas.cpp; flushing and spilling belong to the flush subsystem.
#include "mine/transactions.h"

#include "mine/flush.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "plog/plog_hooks.h"
#include "runtime/diag.h"
#include "runtime/hex_text.h"
#include "runtime/memacc.h"

transaction_list_t* transaction_list_first = nullptr;
transaction_list_t* transaction_list_last = nullptr;
transaction_list_t* find_lcr_by_bdba_tran = nullptr;
open_lcr_list_t* lcr_missing_clusterKey_first = nullptr;

namespace {

// The registry's index by transaction number: a mined database may have thousands of
// transactions open, and every change looks its transaction up.
// Open transactions by XID: open addressing with linear probing, each slot holding the key and
// the transaction, so that a lookup costs one cache miss before the transaction itself (a
// node-based map takes three, and with thousands of transactions open none of them is cached).
// Removing a key moves the slots behind it back: no tombstones.
class xid_table {
public:
    // Asks for the XID's home slot ahead of a lookup.
    void prefetch(int xid1, int xid2, int xid3) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[home(xid1, xid2, xid3)]);
    }
    size_t size() const { return used_; }
    transaction_list_t* find(int xid1, int xid2, int xid3) const {
        return slots_.empty() ? nullptr : slots_[probe(xid1, xid2, xid3)].t;
    }
    // Maps the XID to `t`, in place of what it mapped to.
    void put(int xid1, int xid2, int xid3, transaction_list_t* t) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        slot& s = slots_[probe(xid1, xid2, xid3)];
        if (!s.t) ++used_;
        s = slot{t, xid1, xid2, xid3};
    }
    // Removes the XID when it maps to `t`.
    void erase(int xid1, int xid2, int xid3, const transaction_list_t* t) {
        if (slots_.empty()) return;
        size_t i = probe(xid1, xid2, xid3);
        if (!slots_[i].t || slots_[i].t != t) return;
        // Backward shift: a later slot moves into the hole when its home is not between the
        // hole and itself (cyclically).
        for (size_t j = (i + 1) & mask(); slots_[j].t; j = (j + 1) & mask()) {
            const size_t k = home(slots_[j].xid1, slots_[j].xid2, slots_[j].xid3);
            const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (stays) continue;
            slots_[i] = slots_[j];
            i = j;
        }
        slots_[i] = slot{};
        --used_;
    }

private:
    struct slot {
        transaction_list_t* t;  // null: empty
        int xid1, xid2, xid3;
    };
    size_t mask() const { return slots_.size() - 1; }
    // The XID's slot, or the empty slot where it would go (the table is never full).
    size_t probe(int xid1, int xid2, int xid3) const {
        size_t i = home(xid1, xid2, xid3);
        for (; slots_[i].t; i = (i + 1) & mask()) {
            const slot& s = slots_[i];
            if (s.xid1 == xid1 && s.xid2 == xid2 && s.xid3 == xid3) break;
        }
        return i;
    }
    size_t home(int xid1, int xid2, int xid3) const {
        uint64_t v = (static_cast<uint64_t>(static_cast<uint32_t>(xid1)) << 40) ^
                     (static_cast<uint64_t>(static_cast<uint32_t>(xid2)) << 24) ^ static_cast<uint32_t>(xid3);
        v *= 0x9E3779B97F4A7C15ULL;  // Fibonacci hashing: the high bits mix every input bit
        return static_cast<size_t>(v >> 32) & mask();
    }
    void grow() {
        std::vector<slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, slot{});
        used_ = 0;
        for (const slot& s : old)
            if (s.t) put(s.xid1, s.xid2, s.xid3, s.t);
    }
    std::vector<slot> slots_;  // a power of two, at most half used
    size_t used_ = 0;
};
xid_table transactions_by_xid;

// The transactions whose flags were set since the last end-of-record check.
std::vector<transaction_list_t*> transactions_to_check;
uint64_t last_open_seq = 0;

void leave_check_list(transaction_list_t* t) {
    if (!t->to_check) return;
    t->to_check = 0;
    for (size_t i = 0; i < transactions_to_check.size(); ++i) {
        if (transactions_to_check[i] == t) {
            transactions_to_check.erase(transactions_to_check.begin() + static_cast<ptrdiff_t>(i));
            return;
        }
    }
}

// Unlinks a transaction from the registry and releases it (or keeps it, marked, for the leak
// dump when entries still name it).
void close_found_transaction(transaction_list_t* t, const char* xid);


void check_not_zombie(const transaction_list_t* tran) {
    if (tran && tran->checked_and_flushed != 0)
        assert_c_fun(__FILE__, __LINE__, ERR_ZOMBIE_TRANSACTION, "Request for zombie transaction",
                     "tran->checked_and_flushed == 0");
}

// Makes room for one more entry in a pair of address arrays (and the per-piece flags when
// given): grown by LCR_ADDRESS_GROWTH entries once count + 1 reaches the size. With storage in
// the node (`in_node`, LCR_ADDRESS_GROWTH entries each) the first size is that storage, and the
// lists move to the heap when they outgrow it.
struct node_addresses {
    uint32_t* dba;
    uint32_t* slot;
    uint8_t* flags;
};

void grow_addresses(int count, int* count_max, uint32_t** dba, uint32_t** slot, uint8_t** flags,
                    const node_addresses* in_node = nullptr) {
    if (count + 1 < *count_max) return;
    const int new_max = *count_max + LCR_ADDRESS_GROWTH;
    if (new_max > LCR_ADDRESS_LIMIT)
        assert_c_fun(__FILE__, __LINE__, ERR_LCR_ADDRESS_LIMIT, "Too many row addresses in one LCR",
                     "count_MAX + 10 <= LCR_ADDRESS_LIMIT");
    if (in_node && *count_max == 0 && !*dba) {
        *dba = in_node->dba;
        *slot = in_node->slot;
        if (flags) {
            *flags = in_node->flags;
            memset(*flags, 0, LCR_ADDRESS_GROWTH);
        }
        *count_max = new_max;
        return;
    }
    const long long words = static_cast<long long>(new_max) * 4;
    if (in_node && *dba == in_node->dba) {
        // Out of the node: the entries so far are copied to the heap.
        const size_t kept = static_cast<size_t>(*count_max);
        *dba = static_cast<uint32_t*>(memcpy(malloc_c(MEMACC_LCR_ADDRESSES, words), in_node->dba, kept * 4));
        *slot = static_cast<uint32_t*>(memcpy(malloc_c(MEMACC_LCR_ADDRESSES, words), in_node->slot, kept * 4));
        if (flags) *flags = static_cast<uint8_t*>(memcpy(malloc_c(MEMACC_LCR_ADDRESSES, new_max), in_node->flags, kept));
    } else {
        *dba = static_cast<uint32_t*>(realloc_c(MEMACC_LCR_ADDRESSES, *dba, words));
        *slot = static_cast<uint32_t*>(realloc_c(MEMACC_LCR_ADDRESSES, *slot, words));
        if (flags) *flags = static_cast<uint8_t*>(realloc_c(MEMACC_LCR_ADDRESSES, *flags, new_max));
    }
    if (flags) memset(*flags + *count_max, 0, static_cast<size_t>(new_max - *count_max));
    *count_max = new_max;
}

bool same_address(uint32_t dba_a, uint32_t slot_a, int dba_b, int slot_b) {
    return dba_a == static_cast<uint32_t>(dba_b) && slot_a == static_cast<uint32_t>(slot_b);
}

// A node whose entry is still being assembled and may take more changes of its row.
bool is_pending(const open_lcr_list_t* n) { return !n->in_write_queue && n->rp_rolled_back_count == 0 && n->peh; }

bool matches_pending(const open_lcr_list_t* n, int dba, int slot) {
    return is_pending(n) && n->dba == dba && n->slot == slot;
}

void unlink_from_ne_list(transaction_list_t* tran, open_lcr_list_t* lcr) {
    open_lcr_list_t* prev = nullptr;
    open_lcr_list_t* n = tran->open_lcr_list_first_ne;
    while (n && n != lcr) {
        prev = n;
        n = n->next_ne;
    }
    if (!n) return;
    if (prev) {
        prev->next_ne = lcr->next_ne;
    } else {
        tran->open_lcr_list_first_ne = lcr->next_ne;
    }
}

// Releases everything the record still owns: its nodes with their pending entries and the commit
// hooks that never ran.
void release_transaction_contents(transaction_list_t* tran) {
    for (open_lcr_list_t* n = tran->open_lcr_list_first; n;) {
        open_lcr_list_t* next = n->next;
        if (n->peh) plog_free_entry(n->peh, nullptr);
        n->peh = nullptr;
        free_c_and_chain(n);
        n = next;
    }
    tran->open_lcr_list_first = tran->open_lcr_list_last = nullptr;
    tran->open_lcr_list_first_ne = tran->open_lcr_list_last_ne = nullptr;
    tran->open_lcr_list_first_all_written = tran->open_lcr_list_last_rollback = nullptr;
    tran->last_posted = nullptr;
    tran->last_incomplete_idx_overflow = nullptr;
    for (commit_hook_t* ch = tran->commit_hook_first; ch;) {
        commit_hook_t* next = ch->next;
        free_commit_hook(ch);
        ch = next;
    }
    tran->commit_hook_first = nullptr;
}

// The rollback walk passes over nodes with nothing left to roll back.
bool passed_by_rollback(const open_lcr_list_t* n) {
    return n->rp_rolled_back_count == n->rp_count || n->entry_type != static_cast<int>(ETYPE_LCR_DATA) || n->discard;
}

// A node that still holds data of the transaction: where the rolled-back run ends.
bool holds_data(const open_lcr_list_t* n) {
    return n->entry_type == static_cast<int>(ETYPE_LCR_DATA) && !n->discard &&
           (n->rp_rolled_back_count != n->rp_count || (n->rp_count == 0 && !n->ignore_rp_count));
}

// The node's before image came from the undo record now being applied.
bool same_undo_record(const open_lcr_list_t* n, const parser_thread_state_t* th) {
    if (!th) return false;
    if (n->undo_uba1 != 0 && n->undo_uba1 == th->rb_uba1 && n->undo_uba2 == th->rb_uba2 && n->undo_uba3 == th->rb_uba3)
        return true;
    return n->undo_ktubu_dba != 0 && n->undo_ktubu_dba == th->rb_ktubu_dba && n->undo_ktubu_slt == th->rb_ktubu_slt &&
           n->undo_ktubu_rci == th->rb_ktubu_rci;
}

void trace_node(parser_thread_state_t* th, const char* list, const open_lcr_list_t* n, int dba, int slot) {
    trace_printf(th,
                 "^^%s: lcr=%p seq=%llu dba=0x%x slot=0x%x type=%d.%d in_write_queue=%d peh=%p rp=%d/%d chain=%d "
                 "LCR_id=%d.%llu\n",
                 list, static_cast<const void*>(n), static_cast<unsigned long long>(n->LCR_seq_in_tran),
                 static_cast<unsigned>(n->dba), static_cast<unsigned>(n->slot), n->entry_type, n->entry_subtype,
                 n->in_write_queue, static_cast<const void*>(n->peh), n->rp_rolled_back_count, n->rp_count,
                 n->chain_count, n->plog_id, static_cast<unsigned long long>(n->LCR_id));
    if (matches_pending(n, dba, slot)) trace_printf(th, "^^match\n");
}

}  // namespace

// ---- Transactions ----------------------------------------------------------------------------

transaction_list_t* open_transaction(int xid1, int xid2, int xid3, uint64_t start_SCN, int is_transaction_start) {
    if (transaction_list_t* t = find_transaction(xid1, xid2, xid3)) {
        dbgprintf(512, "[%s] Transaction ALREADY opened (TBI).\n", t->xid);
        return t;
    }
    auto* t = static_cast<transaction_list_t*>(calloc_c(MEMACC_TRANSACTION, sizeof(transaction_list_t)));
    if (transaction_list_last) {
        transaction_list_last->next = t;
    } else {
        transaction_list_first = t;
    }
    t->prev = transaction_list_last;
    transaction_list_last = t;
    t->open_seq = ++last_open_seq;
    transactions_by_xid.put(xid1, xid2, xid3, t);
    format_xid(t->xid, xid1, xid2, xid3);
    // The tag as new_plog_data_one_string lays it out: the text, its terminator and padding.
    const size_t length = strlen(t->xid);
    const auto text_words = static_cast<uint32_t>(length / 4 + 1);
    t->xid_tag[0] = 2 + text_words;
    t->xid_tag[1] = TAG_XID;
    memcpy(t->xid_tag + 2, t->xid, length);
    t->xid1 = xid1;
    t->xid2 = xid2;
    t->xid3 = xid3;
    t->opened_by_transaction_start = is_transaction_start == 1 ? 1 : 0;
    t->start_SCN = static_cast<int64_t>(start_SCN);
    if (is_transaction_start == 1) {
        dbgprintf(32, "[%s] Transaction opened.\n", t->xid);
    } else {
        dbgprintf(512, "[%s] Transaction opened (not by 5.2).\n", t->xid);
    }
    return t;
}

transaction_list_t* find_transaction(int xid1, int xid2, int xid3) {
    return transactions_by_xid.find(xid1, xid2, xid3);
}

plog_tag_header_t* add_xid_tag(plog_entry_header_t* peh, const transaction_list_t* tran) {
    // A record not made by open_transaction has its text only.
    if (tran->xid_tag[0] == 0) return new_plog_data_one_string(peh, TAG_XID, tran->xid);
    return new_plog_tag_words(peh, tran->xid_tag, tran->xid_tag[0]);
}

bool many_open_transactions() { return transactions_by_xid.size() >= MANY_OPEN_TRANSACTIONS; }

void prefetch_transaction_slot(int xid1, int xid2, int xid3) { transactions_by_xid.prefetch(xid1, xid2, xid3); }

void note_record_xid(parser_thread_state_t* th, int xid1, int xid2, int xid3) {
    th->prefetch_xid1 = xid1;
    th->prefetch_xid2 = xid2;
    th->prefetch_xid3 = xid3;
    th->has_prefetch_xid = true;
    prefetch_transaction_slot(xid1, xid2, xid3);
}

void prefetch_transaction(int xid1, int xid2, int xid3) {
    const transaction_list_t* t = transactions_by_xid.find(xid1, xid2, xid3);
    if (!t) return;
    // The fields a change reads span the first lines of the transaction (it is not aligned to a
    // line): all of them are asked for at once.
    const char* at = reinterpret_cast<const char*>(t);
    __builtin_prefetch(at);
    __builtin_prefetch(at + 64);
    __builtin_prefetch(at + 128);
}

void format_xid(char* out, int xid1, int xid2, int xid3) {
    char* p = put_hex(out, static_cast<unsigned>(xid1), 4);
    *p++ = '.';
    p = put_hex(p, static_cast<unsigned>(xid2), 3);
    *p++ = '.';
    p = put_hex(p, static_cast<unsigned>(xid3), 8);
    *p = '\0';
}

void note_transaction_to_check(transaction_list_t* t) {
    if (t->to_check) return;
    t->to_check = 1;
    transactions_to_check.push_back(t);
    // The check at the end of the record starts at this node, written long ago and rarely still
    // in the cache when many transactions are open: it is fetched while the record is parsed
    // (the line of its links and the line of its posted mark, which may be the next one).
    // The node the last check posted is the next one after it, or close: it is fetched too.
    const open_lcr_list_t* n = t->open_lcr_list_first_all_written ? t->open_lcr_list_first_all_written : t->open_lcr_list_first;
    for (const open_lcr_list_t* p : {n, static_cast<const open_lcr_list_t*>(t->last_posted)}) {
        if (!p) continue;
        __builtin_prefetch(&p->next);
        __builtin_prefetch(&p->in_write_queue);
    }
}

void take_transactions_to_check(std::vector<transaction_list_t*>& out) {
    out.clear();
    out.swap(transactions_to_check);
    for (transaction_list_t* t : out) t->to_check = 0;
    if (out.size() > 1)
        std::sort(out.begin(), out.end(),
                  [](const transaction_list_t* a, const transaction_list_t* b) { return a->open_seq < b->open_seq; });
}

void close_transaction(transaction_list_t* t) {
    if (!t) return;
    char xid[XID_TEXT_SIZE];
    memcpy(xid, t->xid, XID_TEXT_SIZE);
    xid[XID_TEXT_SIZE - 1] = '\0';
    close_found_transaction(t, xid);
}

void close_transaction(const char* xid_str) {
    // The caller usually passes the record's own text, which is overwritten or freed below.
    char xid[XID_TEXT_SIZE];
    snprintf(xid, sizeof xid, "%s", xid_str ? xid_str : "");

    // The text names the transaction's numbers: found through the index, else by its text.
    transaction_list_t* t = nullptr;
    unsigned x1, x2, x3;
    char extra;
    if (sscanf(xid, "%x.%x.%x%c", &x1, &x2, &x3, &extra) == 3) {
        t = find_transaction(static_cast<int>(x1), static_cast<int>(x2), static_cast<int>(x3));
        if (t && strcmp(t->xid, xid) != 0) t = nullptr;
    }
    if (!t) {
        t = transaction_list_first;
        while (t && strcmp(t->xid, xid) != 0) t = t->next;
    }
    if (!t) {
        dbgprintf(512, "[%s] Transaction NOT closed, not found in the list!\n", xid);
        return;
    }
    close_found_transaction(t, xid);
}

namespace {

void close_found_transaction(transaction_list_t* t, const char* xid) {
    if (t->commit_hook_first)
        dbgprintf(512, "[%s] Transaction closed with commit hooks still planned (%p:%d).", xid,
                  static_cast<void*>(t->commit_hook_first), t->commit_hook_first->hook_op);
    dbgprintf(32, "[%s] Transaction closed.\n", xid);

    if (t->prev) {
        t->prev->next = t->next;
    } else {
        transaction_list_first = t->next;
    }
    if (t->next) {
        t->next->prev = t->prev;
    } else {
        transaction_list_last = t->prev;
    }
    leave_check_list(t);
    // The index names this transaction unless another of the same numbers was opened since.
    transactions_by_xid.erase(t->xid1, t->xid2, t->xid3, t);
    if (find_lcr_by_bdba_tran == t) find_lcr_by_bdba_tran = nullptr;
    t->next = t->prev = nullptr;

    // A spill file closed on any path: the flush closes it before, a retirement or an early end
    // would otherwise leave the file open and its name allocated.
    spill_disk_unlink(t);
    release_transaction_contents(t);

    // Entries that outlive their transaction are leaks; the record stays for the leak dump to
    // name them, marked as closed.
    bool orphans = false;
    if (trace_peh) {
        for (const trace_peh_list_t* n = trace_peh_list_first; n; n = n->next) {
            if (!n->peh || n->peh->transaction != t) continue;
            dbgprintf(512, "Orphan PEH: [%s] %d.%d\n", xid, static_cast<int>(n->peh->entry_type),
                      static_cast<int>(n->peh->entry_subtype));
            t->xid[0] = '@';
            orphans = true;
        }
    }
    if (!orphans) free_c(t);
}

}  // namespace

// ---- LCR nodes -------------------------------------------------------------------------------

open_lcr_list_t* find_in_lcr_list(transaction_list_t* tran, int /*xid1*/, int /*xid2*/, int /*xid3*/, int dba,
                                  int slot) {
    if (!tran) return nullptr;
    for (open_lcr_list_t* n = tran->open_lcr_list_first_ne; n; n = n->next_ne)
        if (matches_pending(n, dba, slot)) return n;
    return nullptr;
}

open_lcr_list_t* find_in_lcr_list_chain(transaction_list_t* tran, int /*xid1*/, int /*xid2*/, int /*xid3*/, int dba,
                                        int slot, int newdba, int newslot) {
    if (!tran) return nullptr;
    for (open_lcr_list_t* n = tran->open_lcr_list_first_ne; n; n = n->next_ne) {
        if (!is_pending(n)) continue;
        if (n->dba == dba && n->slot == slot) return put_new_dbaslot(n, newdba, newslot);
        if (newdba != 0 && n->dba == newdba && n->slot == newslot) return put_new_dbaslot(n, dba, slot);
        for (int i = 0; i < n->chain_count; ++i) {
            if (same_address(n->chain_dba[i], n->chain_slot[i], dba, slot)) return put_new_dbaslot(n, newdba, newslot);
            if (newdba != 0 && same_address(n->chain_dba[i], n->chain_slot[i], newdba, newslot))
                return put_new_dbaslot(n, dba, slot);
        }
    }
    return nullptr;
}

open_lcr_list_t* find_by_xid_rowid(parser_thread_state_t* th_state, int xid1, int xid2, int xid3, int dba, int slot,
                                   uint64_t start_SCN) {
    transaction_list_t* tran = find_transaction(xid1, xid2, xid3);
    check_not_zombie(tran);
    open_lcr_list_t* lcr = nullptr;
    if (tran && dba != 0) lcr = find_in_lcr_list_chain(tran, xid1, xid2, xid3, dba, slot, 0, 0);
    // A new change outside a rollback: the next rollback walk starts again from the newest node.
    if (tran && !(th_state && th_state->rollback_in_progress)) tran->open_lcr_list_last_rollback = nullptr;
    return find_by_xid_rowid_i(tran, lcr, th_state, xid1, xid2, xid3, dba, slot, start_SCN);
}

open_lcr_list_t* find_by_xid_rowid_chain(parser_thread_state_t* th_state, int xid1, int xid2, int xid3, int dba,
                                         int slot, uint64_t start_SCN, int new_dba, int new_slot) {
    transaction_list_t* tran = find_transaction(xid1, xid2, xid3);
    check_not_zombie(tran);
    open_lcr_list_t* found = nullptr;
    if (tran && dba != 0) found = find_in_lcr_list_chain(tran, xid1, xid2, xid3, dba, slot, new_dba, new_slot);
    open_lcr_list_t* lcr = find_by_xid_rowid_i(tran, found, th_state, xid1, xid2, xid3, dba, slot, start_SCN);
    if (!found && lcr && new_dba != 0) put_new_dbaslot(lcr, new_dba, new_slot);
    return lcr;
}

open_lcr_list_t* find_by_xid_rowid_i(transaction_list_t* tran, open_lcr_list_t* lcr, parser_thread_state_t* th_state,
                                     int xid1, int xid2, int xid3, int dba, int slot, uint64_t start_SCN) {
    if (lcr && tran) {
        tran->is_modified = 1;
        // The transaction's numbers, printed as its text is (format_xid): recording three numbers
        // costs less than copying the text, on every row change.
        dbgprintf(32, "[%04x.%03x.%08x] LCR exists (DBA=0x%x, slot=0x%x), transaction marked as modified.\n",
                  static_cast<unsigned>(tran->xid1), static_cast<unsigned>(tran->xid2),
                  static_cast<unsigned>(tran->xid3), static_cast<unsigned>(dba), static_cast<unsigned>(slot));
        return lcr;
    }
    if (dba == 0) {
        dbgprintf(512, "[%x.%x.%x] find_by_xid_rowid_i Call on bdba=0 at RBA %04x.%08x.%04x\n",
                  static_cast<unsigned>(xid1), static_cast<unsigned>(xid2), static_cast<unsigned>(xid3),
                  th_state ? th_state->RBA1 : 0, th_state ? th_state->RBA2 : 0, th_state ? th_state->RBA3 : 0);
        return nullptr;
    }
    if (!tran) tran = open_transaction(xid1, xid2, xid3, start_SCN, 0);
    tran->is_modified = 1;

    auto* node = static_cast<open_lcr_list_t*>(calloc_c(MEMACC_LCR_NODE, sizeof(open_lcr_list_t)));
    node->prev = tran->open_lcr_list_last;
    // Nodes leave the not-yet-written list without its tail being kept: find the real tail.
    open_lcr_list_t* last_ne = nullptr;
    for (open_lcr_list_t* n = tran->open_lcr_list_first_ne; n; n = n->next_ne) last_ne = n;
    tran->open_lcr_list_last_ne = last_ne;
    node->prev_ne = last_ne;

    if (tran->open_lcr_list_last) {
        tran->open_lcr_list_last->next = node;
    } else {
        tran->open_lcr_list_first = node;
    }
    tran->open_lcr_list_last = node;
    node->LCR_seq_in_tran = ++tran->last_LCR_seq_in_tran;
    if (last_ne) {
        last_ne->next_ne = node;
    } else {
        tran->open_lcr_list_first_ne = node;
    }
    tran->open_lcr_list_last_ne = node;

    node->dba = dba;
    node->slot = slot;
    node->transaction = tran;
    node->peh = new_plog_entry_header(tran);
    add_xid_tag(node->peh, tran);
    dbgprintf(32, "[%04x.%03x.%08x] LCR added (DBA=0x%x, slot=0x%x), transaction marked as modified.\n",
              static_cast<unsigned>(tran->xid1), static_cast<unsigned>(tran->xid2), static_cast<unsigned>(tran->xid3),
              static_cast<unsigned>(dba), static_cast<unsigned>(slot));
    return node;
}

open_lcr_list_t* put_new_dbaslot(open_lcr_list_t* lcr, int newdba, int newslot) {
    if (!lcr) return nullptr;
    if (newdba == 0) return lcr;
    if (lcr->dba == newdba && lcr->slot == newslot) return lcr;
    for (int i = 0; i < lcr->chain_count; ++i)
        if (same_address(lcr->chain_dba[i], lcr->chain_slot[i], newdba, newslot)) return lcr;
    grow_addresses(lcr->chain_count, &lcr->chain_count_MAX, &lcr->chain_dba, &lcr->chain_slot, nullptr);
    lcr->chain_dba[lcr->chain_count] = static_cast<uint32_t>(newdba);
    lcr->chain_slot[lcr->chain_count] = static_cast<uint32_t>(newslot);
    ++lcr->chain_count;
    return lcr;
}

open_lcr_list_t* link_rowid_chain_and_suplog(parser_thread_state_t* th_state, open_lcr_list_t* lcr, int newdba,
                                             int newslot, uint64_t /*SCN*/) {
    if (th_state)
        trace_printf(th_state, "^^link_rowid_chain_and_suplog: %x.%x\n", static_cast<unsigned>(newdba),
                     static_cast<unsigned>(newslot));
    return put_new_dbaslot(lcr, newdba, newslot);
}

void lcr_add_rp_info(parser_thread_state_t* /*th_state*/, open_lcr_list_t* lcr_list, int bdba, int slot) {
    if (!lcr_list) return;
    if (lcr_list->rp_count > 0) {
        const int last = lcr_list->rp_count - 1;
        if (same_address(lcr_list->rp_dba[last], lcr_list->rp_slot[last], bdba, slot) &&
            !lcr_list->rp_rolled_back[last])
            return;
    }
    const node_addresses in_node{lcr_list->rp_dba_inline, lcr_list->rp_slot_inline, lcr_list->rp_rolled_back_inline};
    grow_addresses(lcr_list->rp_count, &lcr_list->rp_count_MAX, &lcr_list->rp_dba, &lcr_list->rp_slot,
                   &lcr_list->rp_rolled_back, &in_node);
    lcr_list->rp_dba[lcr_list->rp_count] = static_cast<uint32_t>(bdba);
    lcr_list->rp_slot[lcr_list->rp_count] = static_cast<uint32_t>(slot);
    lcr_list->rp_rolled_back[lcr_list->rp_count] = 0;
    ++lcr_list->rp_count;
}

void lcr_add_uba_info(parser_thread_state_t* th_state, open_lcr_list_t* lcr_list) {
    if (!lcr_list || !th_state) return;
    lcr_list->undo_uba1 = th_state->undo_uba1;
    lcr_list->undo_uba2 = th_state->undo_uba2;
    lcr_list->undo_uba3 = th_state->undo_uba3;
    lcr_list->undo_ktubu_dba = th_state->undo_ktubu_dba;
    lcr_list->undo_ktubu_slt = th_state->undo_ktubu_slt;
    lcr_list->undo_ktubu_rci = th_state->undo_ktubu_rci;
}

int lcr_mark_rp_rolled_back(parser_thread_state_t* th_state, open_lcr_list_t* lcr, int rp_slot) {
    if (!lcr || rp_slot < 0 || rp_slot >= lcr->rp_count)
        assert_c_fun(__FILE__, __LINE__, ERR_LCR_ROW_PIECE_INDEX, "Row piece index out of range",
                     "rp_slot >= 0 && rp_slot < lcr->rp_count");
    if (!lcr->rp_rolled_back[rp_slot]) {
        lcr->rp_rolled_back[rp_slot] = 1;
        ++lcr->rp_rolled_back_count;
    }
    if (lcr->transaction) lcr->transaction->rollback_in_progress = 1;
    if (th_state) th_state->rollback_in_progress = 1;
    return lcr->rp_rolled_back_count;
}

void plog_post4write_lcr_entry(parser_thread_state_t* th_state, parser_config_t* pconfig, open_lcr_list_t* lcr,
                               int is_output, uint64_t SCN) {
    if (!lcr) return;
    lcr->in_write_queue = 1;
    transaction_list_t* tran = lcr->transaction;
    dbgprintf(32, "[%s] LCR posted for write (DBA=0x%x, slot=0x%x, has_undo=%d, has_redo=%d, has_obj_info=%d).\n",
              tran ? tran->xid : "", static_cast<unsigned>(lcr->dba), static_cast<unsigned>(lcr->slot), lcr->has_undo,
              lcr->has_redo, lcr->has_obj_info);
    if (tran) unlink_from_ne_list(tran, lcr);
    if (plog_entry_header_t* peh = lcr->peh) {
        // The writer takes the entry over (and frees it, also when posting fails).
        lcr->peh = nullptr;
        plog_post4write_entry(th_state, pconfig, peh, is_output, SCN, th_state ? th_state->thread : PLOG_NO_THREAD, lcr);
    }
}

void free_c_and_chain(open_lcr_list_t* lcr) {
    if (!lcr) return;
    if (lcr->plog_cache_dict_pending_first) {
        plog_hook_apply_cache_marks(lcr->plog_cache_dict_pending_first, true);
        lcr->plog_cache_dict_pending_first = nullptr;
    }
    free_c(lcr->chain_dba);
    free_c(lcr->chain_slot);
    if (lcr->rp_dba != lcr->rp_dba_inline) {
        free_c(lcr->rp_dba);
        free_c(lcr->rp_slot);
        free_c(lcr->rp_rolled_back);
    }
    free_c(lcr->postponed_overflow_redo);
    free_c(lcr->postponed_overflow_undo);
    // The transaction's walk positions must never name a freed node.
    if (transaction_list_t* tran = lcr->transaction) {
        if (tran->open_lcr_list_last_rollback == lcr) tran->open_lcr_list_last_rollback = nullptr;
        if (tran->open_lcr_list_first_all_written == lcr) tran->open_lcr_list_first_all_written = nullptr;
        if (tran->last_posted == lcr) tran->last_posted = nullptr;
    }
    free_c(lcr);
}

void dump_lcr_list_queue(parser_thread_state_t* th_state, transaction_list_t* tran, int xid1, int xid2, int xid3,
                         int dba, int slot) {
    if (!th_state || !th_state->trace_enabled) return;
    trace_printf(th_state, "^^LCR lists of [%04x.%03x.%08x], looking for %x.%x:\n", static_cast<unsigned>(xid1),
                 static_cast<unsigned>(xid2), static_cast<unsigned>(xid3), static_cast<unsigned>(dba),
                 static_cast<unsigned>(slot));
    if (!tran) {
        trace_printf(th_state, "^^transaction not registered\n");
        return;
    }
    for (const open_lcr_list_t* n = tran->open_lcr_list_first; n; n = n->next) trace_node(th_state, "all", n, dba, slot);
    for (const open_lcr_list_t* n = tran->open_lcr_list_first_ne; n; n = n->next_ne)
        trace_node(th_state, "not written", n, dba, slot);
    for (const open_lcr_list_t* n = lcr_missing_clusterKey_first; n; n = n->next_missing_clusterKey)
        trace_node(th_state, "waiting for cluster key", n, dba, slot);
}

// ---- Partial rollback ------------------------------------------------------------------------

open_lcr_list_t* find_lcr_by_bdba(parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                                  int bdba, int slot, int* rp_slot) {
    int unused = 0;
    if (!rp_slot) rp_slot = &unused;
    transaction_list_t* cached = find_lcr_by_bdba_tran;
    if (cached) {
        if (open_lcr_list_t* lcr = find_lcr_by_dba_in_tran(pconfig, rb_info, th_state, cached, bdba, slot, rp_slot))
            return lcr;
    }
    for (transaction_list_t* t = transaction_list_first; t; t = t->next) {
        if (t == cached) continue;
        if (open_lcr_list_t* lcr = find_lcr_by_dba_in_tran(pconfig, rb_info, th_state, t, bdba, slot, rp_slot)) {
            find_lcr_by_bdba_tran = t;
            return lcr;
        }
    }
    return nullptr;
}

open_lcr_list_t* find_lcr_by_dba_in_tran(parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                                         transaction_list_t* tran, int bdba, int slot, int* rp_slot) {
    if (!tran) return nullptr;
    open_lcr_list_t* lcr = tran->open_lcr_list_last_rollback ? tran->open_lcr_list_last_rollback : tran->open_lcr_list_last;
    open_lcr_list_t* last_visited = nullptr;
    while (lcr && passed_by_rollback(lcr)) {
        // Spill hook point: the block before this node is in the spill file. It comes back so
        // that the walk goes on through it (the flush/spill subsystem sets these bits; without
        // it they are never set).
        if ((lcr->spill_status & SPILL_AFTER_SPILLED) &&
            !(lcr->spill_status & (SPILL_AFTER_RELOADED | SPILL_AFTER_RELEASED)) && lcr->prev)
            reload_spill_block(th_state, tran, lcr->prev);
        if (lcr->spill_status & SPILL_AFTER_CTAS_DROPPED)
            dbgprintf(512, "[%s] Tried to access rollback data that has been thrown away.", tran->xid);
        if (lcr->rp_count == 0) lcr->ignore_rp_count = 1;
        last_visited = lcr;
        lcr = lcr->prev;
    }
    if (!lcr) {
        if (th_state)
            trace_printf(th_state, "[%04x.%03x.%08x] EMPTY LIST: Checking bdba.slot %x.%d\n",
                         static_cast<unsigned>(tran->xid1), static_cast<unsigned>(tran->xid2),
                         static_cast<unsigned>(tran->xid3), static_cast<unsigned>(bdba), slot);
        tran->open_lcr_list_last_rollback = last_visited;
        return nullptr;
    }
    tran->open_lcr_list_last_rollback = lcr;

    // A reloaded block that the rollback has now left behind: write what was rolled back so far
    // and let the block go again.
    if ((lcr->spill_status & (SPILL_BLOCK_SPILLED | SPILL_BLOCK_RELOADED | SPILL_BLOCK_RELEASED)) ==
        (SPILL_BLOCK_SPILLED | SPILL_BLOCK_RELOADED)) {
        dbgprintf(32, "[%s] Spill no longer needed due to rollback, do the rollback. (seq in tran: %llu)\n", tran->xid,
                  static_cast<unsigned long long>(lcr->LCR_seq_in_tran));
        rollback_to_plog_one(pconfig, th_state, tran, rb_info);
        spill_no_longer_needed(th_state, tran, lcr);
        tran->open_lcr_list_last_rollback = nullptr;
    }

    for (int i = 0; i < lcr->rp_count; ++i) {
        if (lcr_rp_rolled_back(lcr, i)) continue;
        const bool piece = lcr->rp_dba[i] == static_cast<uint32_t>(bdba) &&
                           (slot == RP_SLOT_ANY || lcr->rp_slot[i] == static_cast<uint32_t>(slot));
        if (piece || same_undo_record(lcr, th_state)) {
            *rp_slot = i;
            return lcr;
        }
    }
    if (th_state)
        trace_printf(th_state, "[%04x.%03x.%08x] NOT FOUND: Checking bdba.slot %x.%d\n", static_cast<unsigned>(tran->xid1),
                     static_cast<unsigned>(tran->xid2), static_cast<unsigned>(tran->xid3), static_cast<unsigned>(bdba),
                     slot);
    return nullptr;
}

int rollback_to_plog_one(parser_config_t* pconfig, parser_thread_state_t* th_state, transaction_list_t* tran,
                         rb_info_t* rb_info) {
    if (!tran || !tran->rollback_in_progress) return 0;

    // The run of rolled-back nodes at the tail; its oldest row entry is the savepoint.
    open_lcr_list_t* savepoint = nullptr;
    for (open_lcr_list_t* lcr_list = tran->open_lcr_list_last; lcr_list && !holds_data(lcr_list);
         lcr_list = lcr_list->prev) {
        if (th_state)
            trace_printf(th_state, "rollback_to_plog_one rolledback: %d=%llu=%d.%d %d==%d(%d)\n", lcr_list->plog_id,
                         static_cast<unsigned long long>(lcr_list->LCR_id), lcr_list->entry_type, lcr_list->entry_subtype, lcr_list->rp_rolled_back_count,
                         lcr_list->rp_count, lcr_list->ignore_rp_count);
        if (lcr_list->entry_type == static_cast<int>(ETYPE_LCR_DATA)) savepoint = lcr_list;
    }
    if (!savepoint) savepoint = tran->open_lcr_list_first;
    if (!savepoint)
        assert_c_fun(__FILE__, __LINE__, ERR_ROLLBACK_LIST_OVERRUN,
                     "LCR list overrun while traversing changes to roll back", "lcr_list");

    tran->rollback_in_progress = 0;
    const auto xid1 = static_cast<unsigned short>(tran->xid1);
    const auto xid2 = static_cast<unsigned short>(tran->xid2);
    const auto xid3 = static_cast<unsigned>(tran->xid3);
    if (savepoint->LCR_id == 0) {
        // No object information was ever added: the entry never got a number to roll back to.
        dbgprintf(512,
                  "[%04hx.%03hx.%08x] Not writing ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT to plog, plog_id = %d, LCR_id = %llu\n",
                  xid1, xid2, xid3, savepoint->plog_id, static_cast<unsigned long long>(savepoint->LCR_id));
        return 1;
    }
    dbgprintf(32,
              "[%04hx.%03hx.%08x] Writing ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT to plog, plog_id = %d, LCR_id = %llu, "
              "seq_in_tran=%llu\n",
              xid1, xid2, xid3, savepoint->plog_id, static_cast<unsigned long long>(savepoint->LCR_id),
              static_cast<unsigned long long>(savepoint->LCR_seq_in_tran));
    const uint64_t savepoint_id =
        static_cast<uint64_t>(savepoint->plog_id) * SAVEPOINT_ID_PLOG_FACTOR + static_cast<uint64_t>(savepoint->LCR_id);
    const uint64_t SCN = rb_info ? rb_info->SCN : 0;

    open_lcr_list_t* rts = find_by_xid_rowid(th_state, tran->xid1, tran->xid2, tran->xid3, LCR_DBA_CONTROL, 0, SCN);
    plog_entry_header_t* peh = rts->peh;
    peh->entry_type = ETYPE_TRANSACTIONS;
    peh->entry_subtype = ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT;
    rts->entry_type = static_cast<int>(ETYPE_TRANSACTIONS);
    rts->entry_subtype = static_cast<int>(ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT);
    rts->assembly_status = ASSEMBLY_CONTROL_RECORD;
    new_plog_data_one_longlong(peh, TAG_SAVEPOINT_ID, savepoint_id);
    if (th_state) new_plog_data_one_longlong(peh, TAG_LCR_SEQUENCE_ID, take_LCR_id(th_state));
    if (pconfig && pconfig->add_tag_rba && rb_info) {
        new_plog_data_one_RBA(peh, TAG_RBA, rb_info->RBA1, rb_info->RBA2, rb_info->RBA3, rb_info->RBA_subseq);
        ++rb_info->RBA_subseq;
    }
    peh->SCN_peh = new_plog_data_one_longlong(peh, TAG_SCN, SCN);
    new_plog_data_one_int(peh, TAG_DATETIME, 0);
    return 1;
}

namespace {

// The redo thread whose entry numbers a transaction's entries carry (its first numbered node's),
// or -1 when none is numbered yet.
int numbered_thread(const transaction_list_t* t) {
    for (const open_lcr_list_t* n = t->open_lcr_list_first; n; n = n->next)
        if (n->LCR_id != 0) return static_cast<int>(n->LCR_id / LCR_IDS_PER_THREAD);
    return -1;
}

}  // namespace

int rollback_to_plog(parser_config_t* pconfig, parser_thread_state_t* th_state, rb_info_t* rb_info) {
    if (th_state) trace_printf(th_state, "##  ##Flushing all in-progress rollbacks to PLOG\n");
    int handled = 0;
    for (transaction_list_t* t = transaction_list_first; t; t = t->next) {
        const open_lcr_list_t* tail = t->open_lcr_list_last;
        if (!tail) continue;
        // A transaction lives on one redo thread: a rollback of another thread's transaction is
        // that thread's to finish (its own rollback ends there), and its entry takes that
        // thread's numbers. Written from here it would carry this thread's number, and readers
        // of the PLOG, which take an entry's thread from its number, would see the transaction
        // on two threads.
        // (Numbers of range 0 name no redo thread: such a transaction is any thread's to finish.)
        if (th_state && th_state->thread > 0 && t->rollback_in_progress) {
            const int thread = numbered_thread(t);
            if (thread > 0 && thread != th_state->thread) continue;
        }
        const bool rolled_back =
            tail->rp_rolled_back_count == tail->rp_count && (tail->rp_count != 0 || tail->ignore_rp_count);
        if (rolled_back || tail->entry_type != static_cast<int>(ETYPE_LCR_DATA) || tail->discard)
            handled += rollback_to_plog_one(pconfig, th_state, t, rb_info);
    }
    return handled;
}

// ---- Rows waiting for their cluster key ------------------------------------------------------
// A cluster row whose key is missing keeps its assembly bits (0x0040) and is dropped by the
// flush; nothing is held back waiting for the key.

void add_to_global_list_waiting_for_cluster_key(parser_thread_state_t* /*th_state*/, open_lcr_list_t* /*lcr*/) {}

plog_entry_header_t* look_for_rows_with_missing_keys(int /*dba*/, int /*slot*/) { return nullptr; }

int remove_from_global_list_waiting_for_cluster_key(transaction_list_t* /*tran*/) { return 0; }

// ---- Spill defaults --------------------------------------------------------------------------
// Replaced by the flush/spill subsystem. Until nodes are spilled no spill bit is ever set, so
// the rollback walk never asks for these.

__attribute__((weak)) int reload_spill_block(parser_thread_state_t* /*th_state*/, transaction_list_t* /*tran*/,
                                             open_lcr_list_t* /*lcr_block_start*/) {
    return 0;
}

__attribute__((weak)) int spill_no_longer_needed(parser_thread_state_t* /*th_state*/, transaction_list_t* /*tran*/,
                                                 open_lcr_list_t* /*lcr_block_start*/) {
    return 0;
}

uint64_t take_LCR_id(parser_thread_state_t* th) {
    const uint64_t id = th->current_LCR_id;
    // The readers of a PLOG take an entry's thread from its id (id / 10,000,000): numbering on
    // past the end of the thread's range would make the next entries another thread's.
    if (th->is_output && id % LCR_IDS_PER_THREAD == LCR_IDS_PER_THREAD - 1) {
        char text[300];
        snprintf(text, sizeof text,
                 "Redo thread %" PRIu64 " has written %" PRIu64 " entries into one PLOG, the most its entry numbers "
                 "can tell apart: end PLOGs sooner (by size or by transactions)",
                 id / LCR_IDS_PER_THREAD, LCR_IDS_PER_THREAD - 1);
        ui_fatal(-7055, text);
    }
    if (th->is_output) ++th->current_LCR_id;
    return id;
}
