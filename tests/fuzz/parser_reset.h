// Shared by the fuzz targets that run the record parser: everything the parser keeps from one
// record to the next, released, so that each input starts from the state after set-up.
#pragma once

#include "mine/flush.h"
#include "mine/layer5.h"
#include "mine/transactions.h"
#include "plog/plog_entry.h"

inline void forget_parser_state(parser_thread_state_t* th) {
    while (transaction_list_first) {
        transaction_list_t* t = transaction_list_first;
        t->checked_and_flushed = 0;
        // The end entry of a transaction that ended in a record cut short by a fatal report is
        // still the transaction's (the flush would have handed it to the writer).
        if (t->commit_lcr) plog_free_entry(t->commit_lcr, nullptr);
        t->commit_lcr = nullptr;
        close_transaction(t->xid);
    }
    find_lcr_by_bdba_tran = nullptr;
    free_suplog_records(th);
    free_all_preparse_5_19();
}
