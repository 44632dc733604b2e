// Memory accounting: every engine allocation names its purpose (a number from -1 to -9999) and
// carries an 8-byte header, so that use per purpose can be dumped and a limit enforced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

inline constexpr int MEMACC_PURPOSES = 10000;
inline constexpr int MEMACC_HEADER = 8;

struct mem_acc_in_block {
    int errorno;  // purpose; made positive when released
    int size;     // total block size, header included
};
static_assert(sizeof(mem_acc_in_block) == MEMACC_HEADER);

extern uint64_t memory_allocated;
extern uint64_t memory_limit;
extern int memory_acc_mallocs[MEMACC_PURPOSES];
extern int memory_acc_current_alloc[MEMACC_PURPOSES];
extern uint64_t memory_acc_size[MEMACC_PURPOSES];
extern uint64_t memory_acc_size_run_sum[MEMACC_PURPOSES];
extern uint64_t memory_acc_size_max[MEMACC_PURPOSES];
extern int last_malloc;
extern int recursive_malloc;

void* malloc_c(int errorno, long long size);
void* realloc_c(int errorno, void* ptr, long long size);
void free_c(void* ptr);
// Zero-filled block (malloc_c plus memset).
void* calloc_c(int errorno, long long size);
// The purpose recorded in an accounted block's header.
int memacc_purpose(const void* ptr);
// Owned copy of a text (purpose `errorno`); null stays null.
char* strdup_c(int errorno, const char* s);

// Released small blocks are kept for reuse while the engine runs on one thread; this empties
// that cache and stops it (runtime_threads_begin calls it before the first thread starts).
void memacc_threads_begin();
// Bytes of released blocks held for reuse.
size_t memacc_cached_bytes();
// For tests: switches the cache on again after memacc_threads_begin (false in builds without it).
bool memacc_cache_restart();

void malloc_check(int force);
void set_memory_limit(long long memory_limit_mb);
void dump_memory_accounting();
void clear_memory_acc();
void prm(const char* tag);

// Unaccounted allocation usable from any thread (apply engine session threads).
void* ts_malloc_c(int errorno, long long size);
void ts_free_c(void* ptr);

// Hook the apply engine installs to release memory when the limit is reached.
extern void (*memacc_garbage_collect_hook)();

// Releases an accounted block when it goes out of scope.
struct free_c_deleter {
    void operator()(void* p) const { free_c(p); }
};

// Standard allocator over malloc_c with a fixed purpose, for containers inside the engines.
template <typename T, int Purpose>
struct acc_allocator {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = acc_allocator<U, Purpose>;
    };
    acc_allocator() = default;
    template <typename U>
    acc_allocator(const acc_allocator<U, Purpose>&) {}
    T* allocate(size_t n) { return static_cast<T*>(malloc_c(Purpose, static_cast<long long>(n * sizeof(T)))); }
    void deallocate(T* p, size_t) { free_c(p); }
    template <typename U>
    bool operator==(const acc_allocator<U, Purpose>&) const { return true; }
};
