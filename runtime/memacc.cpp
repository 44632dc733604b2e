// The accounted allocator: an 8-byte header in front of every block records its purpose and
// size, and per-purpose counters record blocks and bytes in use.
//
// Not locked: the mine engine is single-threaded and in the apply engine only the coordinating
// thread uses it (appliers use ts_malloc_c).
#include "runtime/memacc.h"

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
struct recursion_guard {
    recursion_guard() { ++recursive_malloc; }
    ~recursion_guard() { --recursive_malloc; }
};

}  // namespace

void* malloc_c(int errorno, long long size) {
    check_request(errorno, size);
    const int total = static_cast<int>(size) + MEMACC_HEADER;
    auto* h = static_cast<mem_acc_in_block*>(malloc(static_cast<size_t>(total)));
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
    auto* h = static_cast<mem_acc_in_block*>(realloc(old, static_cast<size_t>(total)));
    if (!h) ui_fatal(errorno, "Out of memory signalled from OS");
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
    free(h);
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
