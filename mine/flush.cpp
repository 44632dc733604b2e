// The end-of-record flush of transactions, the oldest SCN still needed, and the retirement of
// transactions that can no longer end. Spilling lives in spill.cpp.
//
// An entry is written as soon as it is complete: the row parser sets the assembly bits of its
// first and last piece, and the undo, redo and object-information parts arrive in any order.
// While the transaction is open an incomplete entry waits; once it has committed nothing waits
// any more, and what is still incomplete is forced out when it can stand on its own, else
// dropped with a message that says why.
#include "mine/flush.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "mine/dictionary.h"
#include "mine/end_of_record.h"
#include "mine/layer5.h"
#include "mine/row_operations.h"
#include "plog/plog_hooks.h"
#include "plog/plog_writer.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "runtime/reusable.h"

namespace {

bool is_assembled(const open_lcr_list_t* lcr) {
    return (lcr->assembly_status & ASSEMBLY_FIRST_PIECE) && (lcr->assembly_status & ASSEMBLY_LAST_PIECE);
}

int thread_of(const parser_thread_state_t* th) { return th ? th->thread : PLOG_NO_THREAD; }


// Takes a node out of the not-yet-written list. `last_pending` is the last node before it that
// stayed in the list (null: none), where the search starts; normally the node is next there.
void leave_ne_list(transaction_list_t* tran, open_lcr_list_t* last_pending, open_lcr_list_t* lcr) {
    open_lcr_list_t* prev = last_pending;
    open_lcr_list_t* n = prev ? prev->next_ne : tran->open_lcr_list_first_ne;
    while (n && n != lcr) {
        prev = n;
        n = n->next_ne;
    }
    if (!n) return;  // not in the list (a reloaded node)
    if (prev) {
        prev->next_ne = lcr->next_ne;
    } else {
        tran->open_lcr_list_first_ne = lcr->next_ne;
    }
    if (tran->open_lcr_list_last_ne == lcr) tran->open_lcr_list_last_ne = prev;
    lcr->next_ne = lcr->prev_ne = nullptr;
}

void drop_entry(open_lcr_list_t* lcr) {
    plog_free_entry(lcr->peh, nullptr);
    lcr->peh = nullptr;
}

// Hands the node's entry to the writer (or to the auxiliary log of a table being created by
// CTAS). A forced entry keeps its SCN.
void write_entry(parser_thread_state_t* th, parser_config_t* pc, transaction_list_t* tran, open_lcr_list_t* lcr,
                 int is_output, uint64_t SCN, bool forced) {
    plog_entry_header_t* peh = lcr->peh;
    // LONG pieces are joined by the LOB and LONG assembly before the entry is complete; nothing
    // is left to join here.
    dbgprintf(32,
              "[%s] LCR %d.%llu flushed (DBA=0x%x, slot=0x%x, has_undo=%d, has_redo=%d, has_obj_info=%d, "
              "opened_by_5_2=%d).\n",
              tran->xid, lcr->plog_id, static_cast<unsigned long long>(lcr->LCR_id), static_cast<unsigned>(lcr->dba), static_cast<unsigned>(lcr->slot),
              lcr->has_undo, lcr->has_redo, lcr->has_obj_info, tran->opened_by_5_2);
    // Entries of the apply side's own transactions are never written: their dictionary names
    // must not count as cached in the file.
    if (tran->skip_by_originating_dbid) {
        if (lcr->plog_cache_dict_pending_first) {
            plog_hook_apply_cache_marks(lcr->plog_cache_dict_pending_first, true);
            lcr->plog_cache_dict_pending_first = nullptr;
        }
        is_output = 0;
    }
    lcr->peh = nullptr;
    lcr->in_write_queue = 1;
    if (peh->obj && lcr->has_obj_info) {
        if (tables_in_ctas_t* tictas = find_table_in_ctas(plog_hook_object_id(peh->obj))) {
            plog_post4write_entry_aux_log(th, &tictas->aux_log, pc, peh, is_output, SCN, thread_of(th), lcr);
            return;
        }
    }
    if (!forced && th) reset_SCN_in_LCR(peh, th->SCN);
    plog_post4write_entry(th, pc, peh, is_output, SCN, thread_of(th), lcr);
}

enum class outcome { pending, written, dropped };

// Applies the completeness rules to one node that is not yet written.
outcome flush_node(parser_thread_state_t* th, parser_config_t* pc, transaction_list_t* tran, open_lcr_list_t* lcr,
                   int is_output, uint64_t SCN) {
    plog_entry_header_t* peh = lcr->peh;
    const int enabled = peh->is_enabled;
    if (lcr->refused) {
        // Kept while the transaction runs, so that every later change of the row joins it, and
        // dropped with them: a row written from part of its changes would be wrong.
        if (!tran->commited) return outcome::pending;
        dbgprintf(512, "[%s] LCR not written: a change of the row could not be decoded (DBA=0x%x, slot=0x%x).\n",
                  tran->xid, static_cast<unsigned>(lcr->dba), static_cast<unsigned>(lcr->slot));
        drop_entry(lcr);
        return outcome::dropped;
    }
    if (!is_assembled(lcr) && !lcr->discard) {
        if (!tran->commited) return outcome::pending;
        dbgprintf(enabled ? 512 : 32,
                  "[%s] Commit, but LCR not yet assembled (DBA=0x%x, slot=0x%x, has_undo=%d, has_redo=%d, "
                  "has_obj_info=%d, opened_by_5_2=%d, assembly=0x%x, is_enabled=%d).\n",
                  tran->xid, static_cast<unsigned>(lcr->dba), static_cast<unsigned>(lcr->slot), lcr->has_undo,
                  lcr->has_redo, lcr->has_obj_info, tran->opened_by_5_2, lcr->assembly_status, enabled);
    }
    if (lcr->discard) {
        dbgprintf(32, "[%s] LCR was marked for discard (9i LONG orphan or IOT hacks) %x.%x.\n", tran->xid,
                  static_cast<unsigned>(lcr->dba), static_cast<unsigned>(lcr->slot));
        drop_entry(lcr);
        return outcome::dropped;
    }
    if ((lcr->assembly_status & 0x04C0) == ASSEMBLY_CLUSTER_ROW && enabled) {
        dbgprintf(512,
                  "[%s] LCR is a Cluster row, but no cluster Key is in the row (dba:0x%08x.%x). Perhaps just "
                  "row-migration, ignoring.\n",
                  tran->xid, static_cast<unsigned>(lcr->dba), static_cast<unsigned>(lcr->slot));
        drop_entry(lcr);
        return outcome::dropped;
    }
    if (lcr->assembly_status == ASSEMBLY_CONTROL_RECORD) {
        write_entry(th, pc, tran, lcr, is_output, SCN, false);
        return outcome::written;
    }
    const bool none = !lcr->has_undo && !lcr->has_redo && !lcr->has_obj_info;
    if (none && tran->opened_by_5_2) {
        const unsigned rba1 = th ? th->RBA1 : 0, rba2 = th ? th->RBA2 : 0, rba3 = th ? th->RBA3 : 0;
        if (lcr->has_non_undo_redo) {
            dbgprintf(32,
                      "[%s] [%04x.%08x.%04x] LCR had no data and is DISCARDED, LKR or similar (DBA=0x%x, slot=0x%x, "
                      "has_undo=%d, has_redo=%d, has_obj_info=%d, opened_by_5_2=%d).\n",
                      tran->xid, rba1, rba2, rba3, static_cast<unsigned>(lcr->dba), static_cast<unsigned>(lcr->slot),
                      lcr->has_undo, lcr->has_redo, lcr->has_obj_info, tran->opened_by_5_2);
        } else {
            dbgprintf(512,
                      "[%s] [%04x.%08x.%04x] LCR had to be DISCARDED (DBA=0x%x, slot=0x%x, has_undo=%d, has_redo=%d, "
                      "has_obj_info=%d, opened_by_5_2=%d).\n",
                      tran->xid, rba1, rba2, rba3, static_cast<unsigned>(lcr->dba), static_cast<unsigned>(lcr->slot),
                      lcr->has_undo, lcr->has_redo, lcr->has_obj_info, tran->opened_by_5_2);
            clear_plog_dict_cache(pc);
        }
        drop_entry(lcr);
        return outcome::dropped;
    }
    if (lcr->has_undo && lcr->has_redo && lcr->has_obj_info && tran->opened_by_5_2) {
        write_entry(th, pc, tran, lcr, is_output, SCN, false);
        return outcome::written;
    }
    dbgprintf(enabled ? 512 : 32,
              "[%s] LCR had to be FORCE flushed (DBA=0x%x, slot=0x%x, has_undo=%d, has_redo=%d, has_obj_info=%d, "
              "opened_by_5_2=%d, is_enabled=%d).\n",
              tran->xid, static_cast<unsigned>(lcr->dba), static_cast<unsigned>(lcr->slot), lcr->has_undo,
              lcr->has_redo, lcr->has_obj_info, tran->opened_by_5_2, enabled);
    // The start record was not seen (the transaction began before the first log): from now on
    // it counts as started.
    tran->opened_by_5_2 = 1;
    if (peh->entry_type == ETYPE_LCR_DATA || peh->entry_type == ETYPE_TRANSACTIONS) {
        write_entry(th, pc, tran, lcr, is_output, SCN, true);
        return outcome::written;
    }
    drop_entry(lcr);
    return outcome::dropped;
}

// The committed transaction's nodes all go; nothing may point to them afterwards.
void free_all_nodes(transaction_list_t* tran) {
    const int waiting = remove_from_global_list_waiting_for_cluster_key(tran);
    if (waiting > 0)
        dbgprintf(32, "[%s] remove_from_global_list_waiting_for_cluster_key: %d entries free'd\n", tran->xid, waiting);
    for (open_lcr_list_t* n = tran->open_lcr_list_first; n;) {
        open_lcr_list_t* next = n->next;
        // Nodes written long ago are rarely in the cache: the next one is asked for while this
        // one is released.
        if (next) prefetch_node_release(next);
        if (n->peh) drop_entry(n);
        if (tran->last_incomplete_idx_overflow == n) {
            dbgprintf(32, "Force clear: lcr->transaction->last_incomplete_idx_overflow\n");
            tran->last_incomplete_idx_overflow = nullptr;
        }
        free_c_and_chain(n);
        n = next;
    }
    tran->open_lcr_list_first = tran->open_lcr_list_last = nullptr;
    tran->open_lcr_list_first_ne = tran->open_lcr_list_last_ne = nullptr;
    tran->open_lcr_list_first_all_written = tran->open_lcr_list_last_rollback = nullptr;
    tran->last_posted = nullptr;
}

}  // namespace

int check_and_flush_tran(parser_thread_state_t* th_state, parser_config_t* pconfig, transaction_list_t* tran,
                         int is_output, uint64_t SCN) {
    if (!tran) return 0;
    // The leading run of written nodes is passed over in one step.
    open_lcr_list_t* lcr =
        tran->open_lcr_list_first_all_written ? tran->open_lcr_list_first_all_written : tran->open_lcr_list_first;
    while (lcr && lcr->in_write_queue) {
        tran->open_lcr_list_first_all_written = lcr;
        lcr = lcr->next;
    }

    open_lcr_list_t* last_pending = nullptr;
    for (; lcr; lcr = lcr->next) {
        if (lcr->in_write_queue) continue;
        if (!lcr->peh) {
            dbgprintf(512, "lcr->peh empty\n");
            last_pending = lcr;
            continue;
        }
        if (flush_node(th_state, pconfig, tran, lcr, is_output, SCN) == outcome::pending) {
            last_pending = lcr;
            continue;
        }
        lcr->in_write_queue = 1;
        lcr->peh = nullptr;
        tran->last_posted = lcr;
        leave_ne_list(tran, last_pending, lcr);
    }

    if (tran->commited) {
        free_all_nodes(tran);
        tran->checked_and_flushed = 1;
        spill_disk_unlink(tran);
    } else {
        spill_transaction(tran);
    }
    return 0;
}

int check_and_flush_xid(parser_thread_state_t* th_state, parser_config_t* pconfig, int xid1, int xid2, int xid3,
                        int is_output, uint64_t SCN) {
    transaction_list_t* tran = find_transaction(xid1, xid2, xid3);
    return tran ? check_and_flush_tran(th_state, pconfig, tran, is_output, SCN) : 0;
}

int check_and_flush_all_trans(parser_thread_state_t* th_state, parser_config_t* pconfig, int is_output, uint64_t SCN) {
    int result = 0;
    // Only transactions whose flags were set since the last check can have anything to do; they
    // are visited in the order of the transaction list, as a walk over the whole list would.
    struct to_check_tag;
    thread_reusable<std::vector<transaction_list_t*>, to_check_tag> reused;
    std::vector<transaction_list_t*>& to_check = reused.get();
    take_transactions_to_check(to_check);
    for (size_t i = 0; i < to_check.size(); ++i) {
        transaction_list_t* t = to_check[i];
        if (t->commited) {
            result += check_and_flush_tran(th_state, pconfig, t, is_output, SCN);
            if (t->commit_lcr) {
                plog_entry_header_t* commit = t->commit_lcr;
                t->commit_lcr = nullptr;
                // At the commit's own SCN (which can be below its record's from 12c on).
                plog_post4write_entry(th_state, pconfig, commit, is_output, entry_scn(commit, SCN), thread_of(th_state),
                                      nullptr);
            }
            close_transaction(t);
        } else if (t->is_modified) {
            result += check_and_flush_tran(th_state, pconfig, t, is_output, SCN);
            t->is_modified = 0;
        }
    }
    return result;
}

void check_and_flush_all_trans(parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, int is_output) {
    check_and_flush_all_trans(th, pc, is_output, rb ? rb->SCN : 0);
}

// ---- SCN limits and retirement ---------------------------------------------------------------

uint64_t oldest_active_SCN(uint64_t next_SCN) {
    uint64_t oldest = next_SCN;
    for (const transaction_list_t* t = transaction_list_first; t; t = t->next)
        if (static_cast<uint64_t>(t->start_SCN) < oldest) oldest = static_cast<uint64_t>(t->start_SCN);
    return oldest;
}

int mine_update_SCNs_in_status(void* v_reader_structs) {
    reader_status_t* st = reader_structs_from(v_reader_structs)->reader_status;
    const uint64_t base = st->initial_done ? st->mine_next_SCN : st->mine_last_SCN;
    st->mine_last_SCN = oldest_active_SCN(base);
    dbgprintf(32, "OLDEST_ACTIVE_SCN=%llu=0x%llx\n", static_cast<unsigned long long>(st->mine_last_SCN),
              static_cast<unsigned long long>(st->mine_last_SCN));
    return 0;
}

int retire_obsolete_transactions(const char* oldest_SCN) {
    const char* text = oldest_SCN ? oldest_SCN : "";
    const uint64_t limit = strtoull(text, nullptr, 10);
    dbgprintf(32, "retire_obsolete_transactions: %s %llu\n", text, static_cast<unsigned long long>(limit));
    int retired = 0;
    for (transaction_list_t* t = transaction_list_first; t; t = t->next) {
        const auto start = static_cast<uint64_t>(t->start_SCN);
        // A transaction whose end is already known is written out by the next check anyway.
        if (start >= limit || t->commited) continue;
        dbgprintf(512, "retire_obsolete_transactions found obsolete transaction %s (start_SCN: %llu, limit %llu)\n",
                  t->xid, static_cast<unsigned long long>(start), static_cast<unsigned long long>(limit));
        plog_entry_header_t* peh = new_plog_entry_header(t);
        peh->entry_type = ETYPE_TRANSACTIONS;
        peh->entry_subtype = ESTYPE_TRAN_COMMIT;
        add_xid_tag(peh, t);
        peh->SCN_peh = new_plog_data_one_longlong(peh, TAG_SCN, limit);
        new_plog_data_one_int(peh, TAG_DATETIME, 0);
        t->commit_lcr = peh;
        t->commited = 1;
        ++retired;
    }
    return retired;
}
