// The run's statistics for the host and the SCN of a delivered unit (see mine_statistics.h).
#include "mine/mine_statistics.h"

#include <cinttypes>
#include <cstdio>

#include "mine/lwn_queue.h"
#include "mine/mine_interface.h"
#include "mine/redo_reader.h"
#include "mine/transactions.h"
#include "plog/plog_catalogue.h"
#include "runtime/diag.h"

namespace {

// Status reported through assert_c_fun when rb_info_SCN_Perl is given a null unit.
inline constexpr int ERR_NULL_UNIT_SCN = -6128;

// The answer of rb_info_SCN_Perl: the host copies it before its next call.
char scn_answer[24];

}  // namespace

uint64_t row_changes_of_unknown_objects = 0;
int32_t last_unknown_object_id = 0;

int mine_unknown_objects_Perl(uint64_t* row_changes, int* last_object_id) {
    *row_changes = row_changes_of_unknown_objects;
    *last_object_id = last_unknown_object_id;
    return 0;
}

int mine_statistics_Perl(uint64_t* open_transactions, uint64_t* inserts, uint64_t* updates, uint64_t* deletes,
                         uint64_t* other_rows, uint64_t* ddls, uint64_t* starts, uint64_t* commits,
                         uint64_t* rollbacks, uint64_t* savepoint_rollbacks, uint64_t* audits, uint64_t* entries) {
    uint64_t open = 0;
    for (const transaction_list_t* t = transaction_list_first; t; t = t->next)
        if (!t->commited && !t->checked_and_flushed) ++open;
    *open_transactions = open;

    const plog_written_counts_t& c = plog_written_counts;
    *inserts = c.of(ETYPE_LCR_DATA, ESTYPE_LCR_INSERT);
    *updates = c.of(ETYPE_LCR_DATA, ESTYPE_LCR_UPDATE);
    *deletes = c.of(ETYPE_LCR_DATA, ESTYPE_LCR_DELETE);
    *ddls = c.of(ETYPE_LCR_DATA, ESTYPE_LCR_DDL);
    // Sums every subtype bucket of the row type, including the overflow bucket that of() never
    // reports, so other_rows also takes subtypes of 257 and above. Example: 10 row entries with 4
    // inserts, 3 updates, 1 delete and 0 DDL give 2 other rows.
    uint64_t rows = 0;
    for (uint64_t n : c.count[ETYPE_LCR_DATA]) rows += n;
    *other_rows = rows - *inserts - *updates - *deletes - *ddls;
    *starts = c.of(ETYPE_TRANSACTIONS, ESTYPE_TRAN_START);
    *commits = c.of(ETYPE_TRANSACTIONS, ESTYPE_TRAN_COMMIT);
    *rollbacks = c.of(ETYPE_TRANSACTIONS, ESTYPE_TRAN_ROLLBACK);
    *savepoint_rollbacks = c.of(ETYPE_TRANSACTIONS, ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT);
    *audits = c.of(ETYPE_TRANSACTIONS, ESTYPE_TRAN_AUDIT);
    // Adds every cell, including the overflow row and column, so entries can exceed the sum of the
    // named counts.
    uint64_t all = 0;
    for (const auto& by_subtype : c.count)
        for (uint64_t n : by_subtype) all += n;
    *entries = all;
    return 0;
}

const char* rb_info_SCN_Perl(void* rb_info) {
    if (!rb_info) assert_c_fun(__FILE__, __LINE__, ERR_NULL_UNIT_SCN, "NULL redo unit passed", "rb_info != NULL");
    // The answer lives in one static buffer that the next call overwrites. 24 bytes hold the 20
    // digits of 2^64-1 and the terminating NUL.
    snprintf(scn_answer, sizeof scn_answer, "%" PRIu64, static_cast<const rb_info_t*>(rb_info)->SCN);
    return scn_answer;
}

int mine_units_Perl(void* v_parser_structs, void* v_reader_structs, int max_units, int flush_queue, int* status_out,
                    uint64_t* delivered, uint64_t* held) {
    *status_out = 0;
    *delivered = 0;
    *held = 0;
    // The unit is freed whatever happens to it, a fatal report in the parser included.
    struct unit_guard {
        void* unit = nullptr;
        // Runs when g leaves scope on each path: continue, return, or the end of an iteration.
        ~unit_guard() {
            if (unit) mine_free_redo_block(unit);
        }
    };
    for (int n = 0; n < max_units;) {
        unit_guard g;
        g.unit = get_redo_block_int(v_reader_structs, flush_queue);
        const int status = rb_info_status(g.unit);
        // Units held for LWN ordering leave n unchanged. The loop may therefore take any number of
        // held units before it delivers max_units or meets another status.
        if (status == RB_HELD_FOR_LWN) {
            g.unit = nullptr;  // the engine keeps it
            ++*held;
            continue;
        }
        // A non-zero status ends the batch, and the guard frees this unit as the function returns.
        if (status != 0) {
            *status_out = status;
            return 0;
        }
        if (rb_info_is_parse(g.unit))
            mine_redo_block(v_parser_structs, g.unit, v_reader_structs, rb_info_is_output(g.unit));
        else
            mine_redo_block_nonparse(v_parser_structs, g.unit, v_reader_structs, rb_info_is_output(g.unit));
        // Counts the unit whichever of the two parse paths took it.
        ++*delivered;
        ++n;
    }
    return 0;
}

int mine_SCNs_in_status_Perl(void* v_reader_structs, uint64_t* last_SCN, uint64_t* next_SCN, uint64_t* next_SCN_read,
                             int* held_on_RBA_limit) {
    // reader_structs_from reports a fatal error on a null handle, so rs is non-null here.
    const reader_structs_t* rs = reader_structs_from(v_reader_structs);
    *last_SCN = rs->reader_status->mine_last_SCN;
    *next_SCN = rs->reader_status->mine_next_SCN;
    *next_SCN_read = rs->reader_status->mine_next_SCN_read;
    *held_on_RBA_limit = rs->th_state->held_on_RBA_limit;
    return 0;
}

int mine_discard_LWN_queue_Perl(void* v_reader_structs) {
    parser_thread_state_t* th = reader_structs_from(v_reader_structs)->th_state;
    int n = 0;
    // Counted before free_LWN_queue releases the elements. The header element is skipped because
    // it holds no unit.
    for (const RBA_LWN_queue_t* e = th->RBA_LWN_queue_first; e; e = e->next)
        if (!e->is_queue_header) ++n;
    free_LWN_queue(th);
    return n;
}
