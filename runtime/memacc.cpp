// The accounted allocator: an 8-byte header in front of every block records its purpose and
// size, and per-purpose counters record blocks and bytes in use.
//
// Not locked: the mine engine is single-threaded and in the apply engine only the coordinating
// thread uses it (appliers use ts_malloc_c).
#include "runtime/memacc.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/diag.h"

uint64_t memory_allocated = 0;
uint64_t memory_limit = 0;
int memory_acc_mallocs[MEMACC_PURPOSES];
int memory_acc_current_alloc[MEMACC_PURPOSES];
uint64_t memory_acc_size[MEMACC_PURPOSES];
uint64_t memory_acc_size_run_sum[MEMACC_PURPOSES];
uint64_t memory_acc_size_max[MEMACC_PURPOSES];
int last_malloc = 0;
int recursive_malloc = 0;

void (*memacc_garbage_collect_hook)() = nullptr;

namespace {

constexpr uint64_t MB = 1048576;

constexpr char MALLOC_OUT_OF_BOUNDS[] =
    "(malloc) Errorno out of bounds for memory accounting, this allocation will not be accounted for.";
constexpr char FREE_OUT_OF_BOUNDS[] =
    "(free) Errorno out of bounds for memory accounting, this allocation will not be accounted for.";

bool purpose_in_range(int errorno) { return errorno >= -(MEMACC_PURPOSES - 1) && errorno <= -1; }

mem_acc_in_block* header_of(void* ptr) {
    return reinterpret_cast<mem_acc_in_block*>(static_cast<char*>(ptr) - MEMACC_HEADER);
}

void* payload_of(mem_acc_in_block* h) { return reinterpret_cast<char*>(h) + MEMACC_HEADER; }

// Both checks happen before anything is obtained from the system, so a rejected request leaves
// nothing behind. The header keeps the total size in an int: a size that does not fit with the
// header is refused rather than wrapped.
void check_request(int errorno, long long size) {
    char text[120];
    if (!purpose_in_range(errorno)) ui_fatal(errorno, MALLOC_OUT_OF_BOUNDS);
    if (size < 0 || size > static_cast<long long>(INT_MAX) - MEMACC_HEADER) {
        snprintf(text, sizeof text, "Invalid allocation size %lld", size);
        ui_fatal(errorno, text);
    }
}

[[noreturn]] void out_of_memory(int errorno, long long size) {
    char text[120];
    snprintf(text, sizeof text, "Out of memory signalled from OS, request for %lld bytes.", size);
    ui_fatal(errorno, text);
}

// Stamps the header and counts the block under its purpose.
void* account(mem_acc_in_block* h, int errorno, int total) {
    h->errorno = errorno;
    h->size = total;
    const auto bytes = static_cast<uint64_t>(total);
    memory_allocated += bytes;
    const int p = -errorno;
    memory_acc_mallocs[p] += 1;
    memory_acc_current_alloc[p] += 1;
    memory_acc_size[p] += bytes;
    memory_acc_size_run_sum[p] += bytes;
    if (memory_acc_size[p] > memory_acc_size_max[p]) memory_acc_size_max[p] = memory_acc_size[p];
    last_malloc = errorno;
    return payload_of(h);
}

// A header whose purpose is out of range was released already (its purpose was made positive)
// or is not ours. Its size cannot be trusted, so nothing is subtracted.
void check_header(const mem_acc_in_block* h) {
    if (purpose_in_range(h->errorno)) return;
    ui_warning(h->errorno, FREE_OUT_OF_BOUNDS);
    bt();  // before the fatal report, which abandons the call
    ui_fatal(h->errorno, FREE_OUT_OF_BOUNDS);
}

// Removes a block from the counters. After clear_memory_acc the counters no longer contain
// blocks allocated before it, so every subtraction stops at zero instead of wrapping.
void unaccount(const mem_acc_in_block* h) {
    const auto bytes = static_cast<uint64_t>(h->size);
    const int p = -h->errorno;
    memory_allocated -= bytes < memory_allocated ? bytes : memory_allocated;
    if (memory_acc_current_alloc[p] > 0) memory_acc_current_alloc[p] -= 1;
    memory_acc_size[p] -= bytes < memory_acc_size[p] ? bytes : memory_acc_size[p];
}

// Keeps the memory check from running again while the garbage collector releases memory.
// ---- Recycled small blocks ------------------------------------------------------------------
//
// The mine engine allocates and releases hundreds of thousands of small blocks a second (entries,
// tags, list nodes), mostly in bursts that overflow the C library's per-thread caches. Released
// blocks of up to CACHE_MAX_TOTAL bytes are kept here, by size class, and handed out again; a
// block's accounting is the same either way (it is counted out when released and in when taken).
// The cache serves a single thread: it is emptied and switched off for good when the engine
// announces its threads (memacc_threads_begin). Sanitizer builds do without it so that a use
// after release is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool CACHE_BUILT = false;
#else
constexpr bool CACHE_BUILT = true;
#endif
constexpr int CACHE_CLASS_BYTES = 16;
constexpr int CACHE_MAX_TOTAL = 4096;  // header included
constexpr int CACHE_CLASSES = CACHE_MAX_TOTAL / CACHE_CLASS_BYTES;
constexpr size_t CACHE_MAX_BYTES = 8u << 20;

struct cached_block;  // a released block: its header, then the link to the next one of its class
cached_block* cache_head[CACHE_CLASSES];
size_t cache_bytes = 0;
bool cache_on = CACHE_BUILT;

// A block's size class by its total size (1 .. CACHE_MAX_TOTAL), and the bytes of that class.
int class_of(int total) { return (total - 1) / CACHE_CLASS_BYTES; }
size_t class_bytes(int cls) { return static_cast<size_t>(cls + 1) * CACHE_CLASS_BYTES; }
bool cacheable(int total) { return cache_on && total <= CACHE_MAX_TOTAL; }

// A header's room for `total` bytes: from the cache when it holds a block of the class, else a
// new block the size of the whole class (so that it can serve any request of the class later).
mem_acc_in_block* take_block(int total) {
    if (!cacheable(total)) return static_cast<mem_acc_in_block*>(malloc(static_cast<size_t>(total)));
    const int cls = class_of(total);
    if (cached_block* b = cache_head[cls]) {
        memcpy(&cache_head[cls], reinterpret_cast<char*>(b) + MEMACC_HEADER, sizeof(cached_block*));
        cache_bytes -= class_bytes(cls);
        return reinterpret_cast<mem_acc_in_block*>(b);
    }
    return static_cast<mem_acc_in_block*>(malloc(class_bytes(cls)));
}

// Releases a block whose header says it has `total` bytes (already counted out).
void give_block(mem_acc_in_block* h, int total) {
    if (cacheable(total)) {
        const int cls = class_of(total);
        if (cache_bytes + class_bytes(cls) <= CACHE_MAX_BYTES) {
            // The header's released mark stays readable (a second release is still refused): the
            // link is stored behind it.
            static_assert(MEMACC_HEADER + sizeof(cached_block*) <= CACHE_CLASS_BYTES);
            memcpy(reinterpret_cast<char*>(h) + MEMACC_HEADER, &cache_head[cls], sizeof(cached_block*));
            cache_head[cls] = reinterpret_cast<cached_block*>(h);
            cache_bytes += class_bytes(cls);
            return;
        }
    }
    free(h);
}

struct recursion_guard {
    recursion_guard() { ++recursive_malloc; }
    ~recursion_guard() { --recursive_malloc; }
};

}  // namespace

void* malloc_c(int errorno, long long size) {
    check_request(errorno, size);
    const int total = static_cast<int>(size) + MEMACC_HEADER;
    auto* h = take_block(total);
    if (!h) out_of_memory(errorno, size);
    return account(h, errorno, total);
}

// The block's accounting moves to `errorno` and the resize counts as one more allocation of it.
// If the system cannot resize, the old block stays valid and accounted as before.
void* realloc_c(int errorno, void* ptr, long long size) {
    if (!ptr) return malloc_c(errorno, size);
    mem_acc_in_block* old = header_of(ptr);
    check_header(old);
    check_request(errorno, size);
    const mem_acc_in_block before = *old;
    const int total = static_cast<int>(size) + MEMACC_HEADER;
    mem_acc_in_block* h;
    if (cacheable(before.size) || cacheable(total)) {
        // Blocks of the cache have their class's size: the same class keeps the block, any other
        // size moves the bytes.
        if (cacheable(before.size) && cacheable(total) && class_of(before.size) == class_of(total)) {
            h = old;
        } else {
            h = take_block(total);
            if (!h) ui_fatal(errorno, "Out of memory signalled from OS");
            memcpy(payload_of(h), ptr, static_cast<size_t>(std::min(before.size, total) - MEMACC_HEADER));
            give_block(old, before.size);
        }
    } else {
        h = static_cast<mem_acc_in_block*>(realloc(old, static_cast<size_t>(total)));
        if (!h) ui_fatal(errorno, "Out of memory signalled from OS");
    }
    unaccount(&before);
    return account(h, errorno, total);
}

// The purpose is made positive before the block goes back to the system, so that a second
// release of the same block fails the range test, as long as the system allocator has not
// reused the header bytes in the meantime (it may; the test is a best effort, not a guarantee).
void free_c(void* ptr) {
    if (!ptr) return;
    mem_acc_in_block* h = header_of(ptr);
    check_header(h);
    unaccount(h);
    h->errorno = -h->errorno;
    give_block(h, h->size);
}

void memacc_threads_begin() {
    cache_on = false;
    for (cached_block*& head : cache_head) {
        while (head) {
            cached_block* b = head;
            memcpy(&head, reinterpret_cast<char*>(b) + MEMACC_HEADER, sizeof(cached_block*));
            free(b);
        }
    }
    cache_bytes = 0;
}

size_t memacc_cached_bytes() { return cache_bytes; }

bool memacc_cache_restart() {
    cache_on = CACHE_BUILT;
    return cache_on;
}

int memacc_purpose(const void* ptr) {
    mem_acc_in_block h;
    memcpy(&h, static_cast<const char*>(ptr) - MEMACC_HEADER, sizeof h);
    return h.errorno;
}

void* calloc_c(int errorno, long long size) {
    void* p = malloc_c(errorno, size);
    memset(p, 0, static_cast<size_t>(size));
    return p;
}

char* strdup_c(int errorno, const char* s) {
    if (!s) return nullptr;
    const size_t n = strlen(s) + 1;
    auto* d = static_cast<char*>(malloc_c(errorno, static_cast<long long>(n)));
    memcpy(d, s, n);
    return d;
}

void malloc_check(int force) {
    if (recursive_malloc) return;
    const bool over = memory_limit != 0 && memory_allocated > memory_limit;
    // The apply engine first tries to release what it can spare.
    if (runtime_engine() == engine_kind::apply && (over || force)) {
        const unsigned long long before = memory_allocated;
        if (memacc_garbage_collect_hook) {
            recursion_guard guard;
            memacc_garbage_collect_hook();
        }
        tdbgprintf(512, "Garbage collector tried to free memory: %llu->%llu\n", before,
                   static_cast<unsigned long long>(memory_allocated));
    }
    if (memory_limit != 0 && memory_allocated > memory_limit) {
        char text[200];
        snprintf(text, sizeof text, "Memory limit (set in QCF to %llu) exhausted, current allocations: %llu\n",
                 static_cast<unsigned long long>(memory_limit), static_cast<unsigned long long>(memory_allocated));
        fputs(text, stdout);
        fflush(stdout);
        ui_fatal(last_malloc, text);
    }
}

// A negative count of megabytes means no limit (0), as does 0 itself. The product is taken in
// 64 bits; a count too large for it saturates, which is no practical limit either.
void set_memory_limit(long long memory_limit_mb) {
    if (memory_limit_mb <= 0) {
        memory_limit = 0;
    } else if (static_cast<uint64_t>(memory_limit_mb) > UINT64_MAX / MB) {
        memory_limit = UINT64_MAX;
    } else {
        memory_limit = static_cast<uint64_t>(memory_limit_mb) * MB;
    }
    char text[100];
    snprintf(text, sizeof text, "memory_limit set to %llu\n", static_cast<unsigned long long>(memory_limit));
    print_string(text, 512);
}

void dump_memory_accounting() {
    char line[200];
    snprintf(line, sizeof line, "memory_limit set to %llu, now using %llu\n",
             static_cast<unsigned long long>(memory_limit), static_cast<unsigned long long>(memory_allocated));
    print_string_trc(line, 512);
    print_string_trc("ErrCode      mallocs      curr allocs  curr size    sum size     max size\n", 512);
    int rows = 0;
    for (int p = 0; p < MEMACC_PURPOSES; ++p) {
        if (memory_acc_mallocs[p] <= 0) continue;
        snprintf(line, sizeof line, "%12i %12i %12i %12llu %12llu %12llu\n", -p, memory_acc_mallocs[p],
                 memory_acc_current_alloc[p], static_cast<unsigned long long>(memory_acc_size[p]),
                 static_cast<unsigned long long>(memory_acc_size_run_sum[p]),
                 static_cast<unsigned long long>(memory_acc_size_max[p]));
        print_string_trc(line, 512);
        ++rows;
    }
    snprintf(line, sizeof line, "Dumped: %i rows\n", rows);
    print_string_trc(line, 512);
}

// Blocks still outstanding stay valid; their later release is clamped at zero (see unaccount).
void clear_memory_acc() {
    memset(memory_acc_mallocs, 0, sizeof memory_acc_mallocs);
    memset(memory_acc_current_alloc, 0, sizeof memory_acc_current_alloc);
    memset(memory_acc_size, 0, sizeof memory_acc_size);
    memset(memory_acc_size_run_sum, 0, sizeof memory_acc_size_run_sum);
    memset(memory_acc_size_max, 0, sizeof memory_acc_size_max);
    memory_allocated = 0;
}

// `tag` is a format with one 64-bit conversion, e.g. "allocated: %llu\n".
void prm(const char* tag) { printf(tag, static_cast<unsigned long long>(memory_allocated)); }

void* ts_malloc_c(int errorno, long long size) {
    void* p = size >= 0 ? malloc(size > 0 ? static_cast<size_t>(size) : 1) : nullptr;
    if (!p) {
        fprintf(stderr, "ts_malloc_c: out of memory (purpose %d, request for %lld bytes)\n", errorno, size);
        abort();
    }
    return p;
}

void ts_free_c(void* ptr) { free(ptr); }
