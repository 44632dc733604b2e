// LWN ordering: the records of one log writer group (LWN) are written to the log in the order the
// sessions copied them into the log buffer, not in SCN order. With LWN ordering on, the reader
// holds each record in its thread's queue, sorted by (SCN, SUBSCN), and lets the held records go
// once a record of a later LWN shows that no lower SCN can follow. Held units belong to the
// engine until they are returned (status 0) or drained at the end of a log.
#pragma once

#include <cstdint>

#include "mine/mine_interface.h"
#include "mine/redo_reader.h"

struct RBA_LWN_queue_t {
    int can_dequeue;
    int is_queue_header;
    int is_queue_empty;
    uint64_t SCN;
    uint32_t SUBSCN;
    uint64_t LWN_SCN;  // in the header: the highest LWN SCN held so far
    uint32_t RBA1, RBA2, RBA3;
    unsigned char* rbbuffer;
    rb_info_t* rb_info;
    RBA_LWN_queue_t* next;
};

// Gives the thread its queue (a lone header element) unless it has one.
void create_LWN_queue(parser_thread_state_t* th_state);
bool has_LWN_queue(const parser_thread_state_t* th_state);
// True when the queue holds no record (also when the thread has no queue).
bool LWN_queue_is_empty(const parser_thread_state_t* th_state);
// True when the header and the first held record may both be dequeued.
bool LWN_queue_can_release(const parser_thread_state_t* th_state);

// Inserts the unit by (SCN, SUBSCN); equal keys keep their arrival order.
void hold_RBA_in_LWN_queue(parser_thread_state_t* th_state, rb_info_t* rb_info);
// Returns the first held unit (status 0), or a new empty unit with status -10 when it lies beyond
// the stop SCN (the queue is left as it is).
rb_info_t* return_pop_LWN(parser_thread_state_t* th_state, reader_status_t* rstatus);
rb_info_t* return_PAST_SCN(parser_thread_state_t* th_state, reader_status_t* rstatus, uint64_t SCN);
// The LWN decision for a record unit just read: either the unit itself with status -11 (held)
// or the first held unit that may now go, with status 0.
rb_info_t* order_by_LWN(parser_thread_state_t* th_state, reader_status_t* rstatus, rb_info_t* rb_info);
// Frees every held unit and the queue itself (the thread state is going away).
void free_LWN_queue(parser_thread_state_t* th_state);
