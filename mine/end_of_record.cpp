// End-of-record steps. Each belongs to the subsystem that owns its state (supplemental logging,
// LOB assembly, transaction assembly); a subsystem not yet present has nothing to release,
// copy or flush.
#include "mine/end_of_record.h"

#include "mine/transactions.h"
#include "plog/plog_writer.h"
#include "runtime/diag.h"

void free_suplog_all(parser_config_t*, rb_info_t*, parser_thread_state_t*, int) {}
void copy_keys_to_ready_lobs(parser_config_t*, rb_info_t*, parser_thread_state_t*, int) {}

// Committed transactions end here: their control entries still pending are posted in list
// order, then the commit (or rollback) entry, and the transaction is closed.
//
// This is the part of the transaction flush that needs no row assembly. Row entries (their
// completeness rules, forced and discarded entries, CTAS diversion, spilled blocks) come with
// the flush subsystem; until then a committed transaction that still has a row node pending is
// left registered for it, untouched.
void check_and_flush_all_trans(parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, int is_output) {
    const uint64_t SCN = rb ? rb->SCN : 0;
    for (transaction_list_t* t = transaction_list_first; t;) {
        transaction_list_t* next = t->next;
        if (!t->commited) {
            t = next;
            continue;
        }
        bool rows_pending = false;
        for (const open_lcr_list_t* n = t->open_lcr_list_first_ne; n; n = n->next_ne)
            if (n->peh && n->assembly_status != ASSEMBLY_CONTROL_RECORD) rows_pending = true;
        if (rows_pending) {
            dbgprintf(512, "[%s] Commit with row entries pending: left for the row flush.\n", t->xid);
            t = next;
            continue;
        }
        while (open_lcr_list_t* n = t->open_lcr_list_first_ne) {
            if (n->peh) {
                plog_post4write_lcr_entry(th, pc, n, is_output, SCN);
            } else {
                // Nothing to write: only leave the not-yet-written list.
                t->open_lcr_list_first_ne = n->next_ne;
            }
        }
        if (t->commit_lcr) {
            plog_post4write_entry(th, pc, t->commit_lcr, is_output, SCN, th ? th->thread : PLOG_NO_THREAD, nullptr);
            t->commit_lcr = nullptr;
        }
        t->checked_and_flushed = 1;
        close_transaction(t->xid);  // frees the nodes
        t = next;
    }
}

void check_and_flush_ready_lobs(parser_config_t*, rb_info_t*, parser_thread_state_t*, int) {}
