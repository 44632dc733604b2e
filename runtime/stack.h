// Shadow call stacks of the engine's own functions, read by the stack trace. The records are
// kept up to date by function instrumentation; until a thread has entered an instrumented
// function it has no record.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tsm {

inline constexpr int STACK_DEPTH = 64;
inline constexpr int STACK_NAME_LEN = 100;
inline constexpr int STACK_BUCKETS = 113;  // apply engine: lists by thread id modulo 113

struct stack_t {
    int32_t stack_size;
    uint32_t thread_id;
    char fn_name[STACK_DEPTH][STACK_NAME_LEN];
    char file_name[STACK_DEPTH][STACK_NAME_LEN];
    int32_t line[STACK_DEPTH];
    void* fn_ptr[STACK_DEPTH];
    void* caller_ptr[STACK_DEPTH];
    stack_t* next;
};

}  // namespace tsm

using stack_t_ = tsm::stack_t;
using tsm::STACK_DEPTH;

// Thread id used for stack records: 0 in the mine engine (one thread), the operating system's
// thread id in the apply engine.
long stack_current_thread_id();
// The record of `thread_id`, or null.
const tsm::stack_t* stack_find(long thread_id);
// The record of the calling thread, created (outside the accounted allocator) when missing.
tsm::stack_t* stack_find_or_create();

// The profiler file last written to, flushed after an omit-buffer dump.
extern FILE* gprofiler;
void flush_instrument();
