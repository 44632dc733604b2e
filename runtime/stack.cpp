/*
 * Keeps one shadow call-stack record per thread, in a fixed array of singly linked lists picked by
 * thread id. Lookups walk a list without a lock. Creation takes a mutex, appends a zeroed record
 * at the list's tail and aborts the process when calloc fails. gprofiler is only flushed here.
 */
#include "runtime/stack.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/diag.h"

FILE* gprofiler = nullptr;

namespace {
tsm::stack_t* stacks[tsm::STACK_BUCKETS];
std::mutex stacks_create_lock;

tsm::stack_t** bucket_of(long thread_id) {
    // The mine engine has a single thread with id 0, so all its records live in list 0.
    if (runtime_engine() == engine_kind::mine) return &stacks[0];
    return &stacks[static_cast<unsigned long>(thread_id) % tsm::STACK_BUCKETS];
}
}  // namespace

long stack_current_thread_id() {
    if (runtime_engine() == engine_kind::mine) return 0;
    return static_cast<long>(syscall(SYS_gettid));
}

const tsm::stack_t* stack_find(long thread_id) {
    for (tsm::stack_t* s = *bucket_of(thread_id); s; s = s->next)
        if (static_cast<long>(s->thread_id) == thread_id) return s;
    return nullptr;
}

tsm::stack_t* stack_find_or_create() {
    long id = stack_current_thread_id();
    if (auto* s = const_cast<tsm::stack_t*>(stack_find(id))) return s;
    std::lock_guard<std::mutex> g(stacks_create_lock);
    auto* rec = static_cast<tsm::stack_t*>(calloc(1, sizeof(tsm::stack_t)));
    if (!rec) abort();
    rec->thread_id = static_cast<uint32_t>(id);
    tsm::stack_t** link = bucket_of(id);
    while (*link) link = &(*link)->next;
    *link = rec;
    return rec;
}

void flush_instrument() {
    if (gprofiler) fflush(gprofiler);
}
