// LWN ordering of the records of one redo thread (see lwn_queue.h).
#include "mine/lwn_queue.h"

#include <cstdio>

#include "mine/redo_reader.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

namespace {

constexpr int ERR_LWN_ELEMENT = -5044;
constexpr int ERR_LWN_HEADER = -5045;
constexpr int ERR_LWN_EMPTY_UNIT = -5041;

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The queue's messages are per record: formatted only when the level is on.
bool tracing() { return is_debug_level_enabled(1) != 0; }

// Creates the queue on first use, so the hold and order paths need no earlier create_LWN_queue
// call; the header returned is never null.
RBA_LWN_queue_t* header_of(parser_thread_state_t* th) {
    if (!th->RBA_LWN_queue_first) create_LWN_queue(th);
    return th->RBA_LWN_queue_first;
}

// A unit that carries no data, with a status.
rb_info_t* empty_unit(const reader_status_t* rstatus, int status) {
    // calloc_c zeroes the unit, so every field not set here, such as its SCNs and buffer pointer,
    // stays zero.
    auto* rb = static_cast<rb_info_t*>(calloc_c(ERR_LWN_EMPTY_UNIT, sizeof(rb_info_t)));
    rb->thread = rstatus->thread;
    rb->block_type = BLOCK_TYPE_RECORD;
    rb->is_void = 1;
    rb->status = status;
    return rb;
}

}  // namespace

// The header is a sentinel that holds no record: held records begin at its next link, and
// RBA_LWN_queue_last points back at it while nothing is held.
void create_LWN_queue(parser_thread_state_t* th) {
    if (th->RBA_LWN_queue_first) return;
    auto* h = static_cast<RBA_LWN_queue_t*>(calloc_c(ERR_LWN_HEADER, sizeof(RBA_LWN_queue_t)));
    h->is_queue_header = 1;
    h->is_queue_empty = 1;
    th->RBA_LWN_queue_first = h;
    th->RBA_LWN_queue_last = h;
}

bool has_LWN_queue(const parser_thread_state_t* th) { return th->RBA_LWN_queue_first != nullptr; }

bool LWN_queue_is_empty(const parser_thread_state_t* th) {
    // Emptiness is judged by the header's next link, not by is_queue_empty.
    return !th->RBA_LWN_queue_first || th->RBA_LWN_queue_first->next == nullptr;
}

bool LWN_queue_can_release(const parser_thread_state_t* th) {
    const RBA_LWN_queue_t* h = th->RBA_LWN_queue_first;
    // The header's can_dequeue mirrors the first element's flag; order_by_LWN and return_pop_LWN
    // copy it across, and every insertion clears it.
    return h && h->can_dequeue && h->next && h->next->can_dequeue;
}

void hold_RBA_in_LWN_queue(parser_thread_state_t* th, rb_info_t* rb) {
    RBA_LWN_queue_t* h = header_of(th);
    auto* e = static_cast<RBA_LWN_queue_t*>(calloc_c(ERR_LWN_ELEMENT, sizeof(RBA_LWN_queue_t)));
    e->SCN = rb->SCN;
    e->SUBSCN = rb->SUBSCN;
    e->LWN_SCN = rb->LWN_SCN;
    e->RBA1 = rb->RBA1;
    e->RBA2 = rb->RBA2;
    e->RBA3 = rb->RBA3;
    e->rbbuffer = rb->rbbuffer;
    e->rb_info = rb;
    // The header's LWN_SCN only grows. Pops never lower it, so order_by_LWN compares against the
    // highest LWN SCN held since the queue was created.
    if (rb->LWN_SCN > h->LWN_SCN) h->LWN_SCN = rb->LWN_SCN;
    h->is_queue_empty = 0;
    // A new element may land in front of releasable ones, so the release flag stays off until
    // order_by_LWN recomputes it.
    h->can_dequeue = 0;

    // Before the first element with a higher key; equal keys keep their arrival order.
    RBA_LWN_queue_t* prev = h;
    // Example: the held keys are (5,0), (5,1) and (7,0). Inserting (5,1) walks past both 5s
    // because SUBSCN <= matches, then lands before (7,0). Inserting (4,9) stops at the header and
    // becomes first.
    while (prev->next && (prev->next->SCN < e->SCN || (prev->next->SCN == e->SCN && prev->next->SUBSCN <= e->SUBSCN)))
        prev = prev->next;
    e->next = prev->next;
    prev->next = e;
    if (!e->next) th->RBA_LWN_queue_last = e;

    if (tracing()) {
        dbgprintf(1, "LWNSIM: 0x%06x.%08x.%04x pushing to queue SCN=%llx.%d\n", e->RBA1, e->RBA2, e->RBA3, ull(e->SCN),
                  static_cast<int>(e->SUBSCN));
        dbgprintf(1, "LWNSIM: previous 0x%06x.%08x.%04x SCN=%llx.%d\n", prev->RBA1, prev->RBA2, prev->RBA3,
                  ull(prev->SCN), static_cast<int>(prev->SUBSCN));
        if (e->next)
            dbgprintf(1, "LWNSIM: next 0x%06x.%08x.%04x SCN=%llx.%d\n", e->next->RBA1, e->next->RBA2, e->next->RBA3,
                      ull(e->next->SCN), static_cast<int>(e->next->SUBSCN));
    }
}

// The queue is left untouched: the caller gets a unit with no data and status RB_PAST_STOP_SCN,
// and the reader is told which SCN to read next.
rb_info_t* return_PAST_SCN(parser_thread_state_t* th, reader_status_t* rstatus, uint64_t SCN) {
    dbgprintf(1, "Would set mine_next_SCN_read from %llu to %llu (mine_next_SCN=%llu)\n", ull(rstatus->mine_next_SCN_read),
              ull(SCN), ull(rstatus->mine_next_SCN));
    dbgprintf(1, "LWNSIM: stopping for PAST_SCN (stop_SCN: %llu, thread: %d)\n", ull(mine_stop_SCN()), th->thread);
    rstatus->mine_next_SCN_read = SCN;
    return empty_unit(rstatus, RB_PAST_STOP_SCN);
}

rb_info_t* return_pop_LWN(parser_thread_state_t* th, reader_status_t* rstatus) {
    RBA_LWN_queue_t* h = th->RBA_LWN_queue_first;
    // Popping an empty queue is an assertion, so callers check LWN_queue_is_empty or
    // LWN_queue_can_release first.
    if (!h || !h->next) assert_c_fun(__FILE__, __LINE__, -6129, "LWN queue has nothing to return", "queue->next");
    RBA_LWN_queue_t* e = h->next;
    // An SCN of 0 is exempt. This is only a diagnostic, and the element is still delivered.
    if (e->SCN != 0 && e->SCN < mine_check_first_SCN())
        dbgprintf(512, "Thread merging: SCN is before check_first_SCN (RBA SCN=%llu<check=%llu)\n", ull(e->SCN),
                  ull(mine_check_first_SCN()));
    // This is set even when the stop SCN is exceeded, so the caller sees the first held SCN in
    // both cases.
    rstatus->mine_next_SCN = e->SCN;
    // The list is sorted, so when the head lies beyond the stop SCN every later element does too,
    // and all of them stay held.
    if (e->SCN > mine_stop_SCN()) return return_PAST_SCN(th, rstatus, e->SCN);

    if (tracing()) dbgprintf(1, "LWNSIM: 0x%06x.%08x.%04x return from queue\n", e->RBA1, e->RBA2, e->RBA3);
    h->next = e->next;
    // The header copies the new first element's flag, so LWN_queue_can_release tells at once
    // whether another pop may follow.
    h->can_dequeue = h->next ? h->next->can_dequeue : 0;
    if (!h->next) {
        h->is_queue_empty = 1;
        th->RBA_LWN_queue_last = h;
    }
    // The RBA is saved before the element is freed. The unit itself survives and now belongs to
    // the caller.
    th->last_RBA_dequeued = record_rba_t{e->RBA1, e->RBA2, e->RBA3};
    rb_info_t* rb = e->rb_info;
    free_c(e);
    rb->status = RB_DELIVERED;
    return rb;
}

rb_info_t* order_by_LWN(parser_thread_state_t* th, reader_status_t* rstatus, rb_info_t* r) {
    RBA_LWN_queue_t* h = header_of(th);
    // A record with no LWN information that does not start at the block header cannot prove
    // anything, so it is held unconditionally.
    if (r->LWN_len == 0 && r->RBA3 != BLOCK_HEADER_SIZE) {
        if (tracing()) dbgprintf(1, "LWNSIM: 0x%06x.%08x.%04x, queueing (no LWN info)\n", r->RBA1, r->RBA2, r->RBA3);
        hold_RBA_in_LWN_queue(th, r);
        r->status = RB_HELD_FOR_LWN;
        return r;
    }
    // A record that starts an LWN (or a block): if it cannot be above everything held, it
    // belongs with the held records.
    const bool empty = h->next == nullptr;
    // Example: the header's LWN_SCN is 100 and r has SCN 90 and LWN_SCN 95. Both clauses hold, so
    // r is held. With SCN 120 and LWN_SCN 110 the first clause fails and the queue may release. An
    // LWN_SCN of 0 is always held.
    if ((r->SCN <= r->LWN_SCN || r->LWN_SCN == 0) && (r->SCN <= h->LWN_SCN || empty || r->LWN_SCN == 0)) {
        if (tracing())
            dbgprintf(1, "LWNSIM: 0x%06x.%08x.%04x, reorder IS needed, hold in queue\n", r->RBA1, r->RBA2, r->RBA3);
        hold_RBA_in_LWN_queue(th, r);
        r->status = RB_HELD_FOR_LWN;
        return r;
    }
    if (tracing()) {
        if (r->SCN > r->LWN_SCN && r->LWN_SCN != 0)
            dbgprintf(1, "LWNSIM: 0x%06x.%08x.%04x, no reorder needed, can release queue (SCN=%llx, LWN_SCN=%llx)\n",
                      r->RBA1, r->RBA2, r->RBA3, ull(r->SCN), ull(r->LWN_SCN));
        else
            dbgprintf(1,
                      "LWNSIM: 0x%06x.%08x.%04x, new LWN SIM, but has something in queue from previous, release that "
                      "(SCN=%llx, LWN_SCN=%llx).\n",
                      r->RBA1, r->RBA2, r->RBA3, ull(r->SCN), ull(h->LWN_SCN));
    }
    // Everything held below this record's SCN may go.
    for (RBA_LWN_queue_t* e = h; e; e = e->next)
        if (e->SCN < r->SCN) e->can_dequeue = 1;
    // r goes in after the marking pass and so stays unmarked; this call can never return r itself.
    hold_RBA_in_LWN_queue(th, r);
    RBA_LWN_queue_t* first = h->next;
    // When the first element is unmarked, nothing is released. This happens, for example, when the
    // queue was empty and r is now first.
    h->can_dequeue = first->can_dequeue;
    if (first->can_dequeue) {
        if (tracing()) dbgprintf(1, "LWNSIM: 0x%06x.%08x.%04x, releasing queue\n", r->RBA1, r->RBA2, r->RBA3);
        // r is in the queue now: its status says it is held until it comes out again.
        r->status = RB_HELD_FOR_LWN;
        // The head is marked, so its SCN is below r's. It is an earlier held record, never r.
        return return_pop_LWN(th, rstatus);
    }
    if (tracing())
        dbgprintf(1, "LWNSIM: 0x%06x.%08x.%04x, queue was empty, so nothing to return now, holding this one\n", r->RBA1,
                  r->RBA2, r->RBA3);
    r->status = RB_HELD_FOR_LWN;
    return r;
}

// The header has no unit, so only real elements free theirs. Afterwards the thread has no queue
// until header_of or create_LWN_queue makes a new one.
void free_LWN_queue(parser_thread_state_t* th) {
    RBA_LWN_queue_t* e = th->RBA_LWN_queue_first;
    while (e) {
        RBA_LWN_queue_t* next = e->next;
        if (!e->is_queue_header) free_rb_info(e->rb_info);
        free_c(e);
        e = next;
    }
    th->RBA_LWN_queue_first = th->RBA_LWN_queue_last = nullptr;
}
