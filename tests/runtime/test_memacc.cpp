// The accounted allocator: counters per purpose, release checks, the memory limit and the dump.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "host/fake_host.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

namespace {

// Counters are global: every test starts from cleared counters and no limit, in the mine engine.
class MemAcc : public ::testing::Test {
protected:
    void SetUp() override {
        clear_memory_acc();
        set_memory_limit(0);
        h.clear();
    }
    void TearDown() override {
        runtime_set_engine(engine_kind::mine);
        memacc_garbage_collect_hook = nullptr;
        set_memory_limit(0);
    }
    // Runs `f`, which must end in exactly one fatal report; returns its number and text.
    template <typename F>
    std::pair<int, std::string> fatal_of(F f) {
        try {
            f();
        } catch (const fatal_report& e) {
            auto calls = h.calls_to("::ui_fatal");
            EXPECT_EQ(calls.size(), 1u);
            if (!calls.empty()) {
                EXPECT_EQ(calls[0].integer(0), e.errorno());
            }
            return {e.errorno(), e.what()};
        }
        ADD_FAILURE() << "no fatal report";
        return {0, {}};
    }
    host::fake_host h;
};

struct row_counts {
    int mallocs, current;
    uint64_t size, sum, max;
    bool operator==(const row_counts&) const = default;
};
std::ostream& operator<<(std::ostream& os, const row_counts& r) {
    return os << "{" << r.mallocs << "," << r.current << "," << r.size << "," << r.sum << "," << r.max << "}";
}
row_counts row(int p) {
    return {memory_acc_mallocs[p], memory_acc_current_alloc[p], memory_acc_size[p], memory_acc_size_run_sum[p],
            memory_acc_size_max[p]};
}

TEST_F(MemAcc, AllocationAndReleaseCounts) {
    void* p = malloc_c(-5041, 100);
    EXPECT_EQ(memory_allocated, 108u);
    EXPECT_EQ(row(5041), (row_counts{1, 1, 108, 108, 108}));
    EXPECT_EQ(last_malloc, -5041);
    memset(p, 0xAB, 100);  // the whole requested size is usable

    void* q = malloc_c(-5041, 10);
    EXPECT_EQ(row(5041), (row_counts{2, 2, 126, 126, 126}));
    free_c(p);
    EXPECT_EQ(row(5041), (row_counts{2, 1, 18, 126, 126}));
    free_c(q);
    EXPECT_EQ(row(5041), (row_counts{2, 0, 0, 126, 126}));
    EXPECT_EQ(memory_allocated, 0u);
    free_c(nullptr);  // ignored
    EXPECT_TRUE(h.calls().empty());
}

TEST_F(MemAcc, ZeroFilledAndCopiedBlocks) {
    auto* z = static_cast<unsigned char*>(calloc_c(-7, 64));
    EXPECT_EQ(std::vector<unsigned char>(z, z + 64), std::vector<unsigned char>(64, 0));
    char* s = strdup_c(-8, "redo");
    EXPECT_STREQ(s, "redo");
    EXPECT_EQ(row(8).size, 5u + MEMACC_HEADER);
    EXPECT_EQ(strdup_c(-8, nullptr), nullptr);
    free_c(z);
    free_c(s);
    EXPECT_EQ(memory_allocated, 0u);
}

TEST_F(MemAcc, BadRequestsAreFatalAndLeaveNothingAccounted) {
    struct bad {
        int errorno;
        long long size;
        int want_errorno;
        const char* want_text;
    };
    const bad cases[] = {
        {0, 10, 0, "(malloc) Errorno out of bounds"},
        {-10000, 10, -10000, "(malloc) Errorno out of bounds"},
        {5, 10, 5, "(malloc) Errorno out of bounds"},
        {-42, -1, -42, "Invalid allocation size -1"},
        {-42, static_cast<long long>(INT_MAX) - 7, -42, "Invalid allocation size 2147483640"},
        {-42, 1LL << 40, -42, "Invalid allocation size 1099511627776"},
    };
    for (const auto& c : cases) {
        h.clear();
        auto [no, text] = fatal_of([&] { malloc_c(c.errorno, c.size); });
        EXPECT_EQ(no, c.want_errorno);
        EXPECT_NE(text.find(c.want_text), std::string::npos) << text;
        EXPECT_EQ(memory_allocated, 0u) << c.size;
    }
    EXPECT_EQ(row(42).mallocs, 0);
}

TEST_F(MemAcc, ResizeMovesBytesToNewPurpose) {
    auto* p = static_cast<char*>(malloc_c(-5001, 100));
    memcpy(p, "keep", 5);
    p = static_cast<char*>(realloc_c(-5002, p, 300));
    EXPECT_STREQ(p, "keep");
    EXPECT_EQ(row(5001), (row_counts{1, 0, 0, 108, 108}));
    EXPECT_EQ(row(5002), (row_counts{1, 1, 308, 308, 308}));
    EXPECT_EQ(memory_allocated, 308u);
    EXPECT_EQ(last_malloc, -5002);

    p = static_cast<char*>(realloc_c(-5002, p, 10));  // shrink within the same purpose
    EXPECT_EQ(row(5002), (row_counts{2, 1, 18, 326, 308}));
    free_c(p);
    EXPECT_EQ(memory_allocated, 0u);

    void* n = realloc_c(-5003, nullptr, 20);  // a null block is a plain allocation
    EXPECT_EQ(row(5003), (row_counts{1, 1, 28, 28, 28}));
    free_c(n);
}

// Released small blocks are recycled while the engine has one thread: accounting, contents moved
// by a resize and the refusal of a second release are as without the cache, the cache stays
// within its bound, and announcing threads empties it for good.
TEST_F(MemAcc, RecycledBlocksKeepAccountingContentsAndBound) {
    if (!memacc_cache_restart()) GTEST_SKIP() << "built without the block cache";
    for (int round = 0; round < 2; ++round) {  // the second round is served from the cache
        std::vector<void*> blocks;
        for (long long size : {0LL, 1LL, 8LL, 24LL, 100LL, 1000LL, 4088LL, 4089LL, 70000LL})
            blocks.push_back(malloc_c(-5011, size));
        EXPECT_EQ(row(5011).current, 9);
        EXPECT_EQ(row(5011).size, 8u * 9 + 1 + 8 + 24 + 100 + 1000 + 4088 + 4089 + 70000);
        for (void* b : blocks) free_c(b);
        EXPECT_EQ(row(5011).current, 0);
        EXPECT_EQ(memory_allocated, 0u);
    }
    EXPECT_GT(memacc_cached_bytes(), 0u);

    // Resizes within a class, across classes, and in and out of the cached sizes keep the bytes.
    auto* p = static_cast<unsigned char*>(malloc_c(-5012, 20));
    for (int i = 0; i < 20; ++i) p[i] = static_cast<unsigned char>(i + 1);
    for (long long size : {24LL, 300LL, 3000LL, 9000LL, 200000LL, 2000LL, 20LL}) {
        p = static_cast<unsigned char*>(realloc_c(-5012, p, size));
        for (int i = 0; i < 20; ++i) ASSERT_EQ(p[i], i + 1) << "after resizing to " << size;
        EXPECT_EQ(row(5012).size, static_cast<uint64_t>(size) + 8);
    }
    free_c(p);

#if !defined(__SANITIZE_ADDRESS__)
    // A block in the cache keeps its released mark: releasing it again is refused.
    void* twice = malloc_c(-5013, 50);
    free_c(twice);
    h.clear();
    auto [no, text] = fatal_of([&] { free_c(twice); });
    EXPECT_NE(text.find("(free) Errorno out of bounds"), std::string::npos);
    void* again = malloc_c(-5013, 50);  // the cache still hands the block out once
    void* other = malloc_c(-5013, 50);
    EXPECT_NE(again, other);
    free_c(again);
    free_c(other);
#endif

    // Bounded: 40 MB of released blocks leave at most 8 MiB held.
    std::vector<void*> many;
    for (int i = 0; i < 10000; ++i) many.push_back(malloc_c(-5014, 4000));
    for (void* b : many) free_c(b);
    EXPECT_LE(memacc_cached_bytes(), size_t{8} << 20);
    EXPECT_GE(memacc_cached_bytes(), size_t{7} << 20);

    memacc_threads_begin();
    EXPECT_EQ(memacc_cached_bytes(), 0u);
    free_c(malloc_c(-5014, 100));
    EXPECT_EQ(memacc_cached_bytes(), 0u);
    memacc_cache_restart();
}

TEST_F(MemAcc, RejectedResizeKeepsBlockAndAccounting) {
    void* p = malloc_c(-5001, 100);
    auto [no, text] = fatal_of([&] { realloc_c(-10000, p, 200); });
    EXPECT_EQ(no, -10000);
    h.clear();
    std::tie(no, text) = fatal_of([&] { realloc_c(-5002, p, -5); });
    EXPECT_EQ(no, -5002);
    EXPECT_EQ(row(5001), (row_counts{1, 1, 108, 108, 108}));
    EXPECT_EQ(memory_allocated, 108u);
    free_c(p);
}

// A released block carries a positive purpose in its header. Marking a live block that way shows
// the release check without touching freed memory (this case also runs under AddressSanitizer).
TEST_F(MemAcc, ReleasedHeaderIsRejectedWithStackTrace) {
    void* p = malloc_c(-5041, 100);
    auto* hdr = reinterpret_cast<mem_acc_in_block*>(static_cast<char*>(p) - MEMACC_HEADER);
    hdr->errorno = 5041;
    auto [no, text] = fatal_of([&] { free_c(p); });
    EXPECT_EQ(no, 5041);
    EXPECT_EQ(text, "(free) Errorno out of bounds for memory accounting, this allocation will not be accounted for.");
    auto warnings = h.calls_to("::ui_warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].integer(0), 5041);
    // Order: warning, stack trace, fatal.
    std::vector<std::string> order;
    for (const auto& c : h.calls()) order.push_back(c.sub);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order.front(), "::ui_warning");
    EXPECT_EQ(order[1], "log_from_C_trc");
    EXPECT_EQ(order.back(), "::ui_fatal");
    EXPECT_NE(h.logged_trc().find("stack"), std::string::npos) << h.logged_trc();
    // Nothing was subtracted for the rejected block.
    EXPECT_EQ(row(5041).current, 1);
    EXPECT_EQ(memory_allocated, 108u);

    h.clear();
    std::tie(no, text) = fatal_of([&] { realloc_c(-5042, p, 10); });
    EXPECT_EQ(no, 5041);
    EXPECT_NE(text.find("(free) Errorno out of bounds"), std::string::npos);

    hdr->errorno = -5041;
    free_c(p);
    EXPECT_EQ(memory_allocated, 0u);
}

// A real double release reads the header of a freed block: AddressSanitizer reports that itself
// (and aborts), so the case only runs in plain builds.
TEST_F(MemAcc, DoubleReleaseIsFatal) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reports the double release itself";
#else
    void* p = malloc_c(-5041, 100);
    free_c(p);
    h.clear();
    auto [no, text] = fatal_of([&] { free_c(p); });
    EXPECT_NE(text.find("(free) Errorno out of bounds"), std::string::npos);
    EXPECT_EQ(h.calls_to("::ui_warning").size(), 1u);
    EXPECT_NE(h.logged_trc().find("stack"), std::string::npos);
    EXPECT_EQ(row(5041).current, 0);
#endif
}

TEST_F(MemAcc, LimitExceededIsFatalUnderLastPurpose) {
    set_memory_limit(1);
    EXPECT_EQ(memory_limit, 1048576u);
    EXPECT_NE(h.logged().find("memory_limit set to 1048576\n"), std::string::npos);

    void* p = malloc_c(-5100, 1048576 - 2 * MEMACC_HEADER);
    void* q = malloc_c(-5101, 0);
    EXPECT_EQ(memory_allocated, 1048576u);
    malloc_check(0);  // exactly at the limit is allowed
    malloc_check(1);  // the mine engine has nothing to release: force changes nothing
    q = realloc_c(-5101, q, 1);  // one byte over
    EXPECT_EQ(memory_allocated, 1048577u);
    auto [no, text] = fatal_of([] { malloc_check(0); });
    EXPECT_EQ(no, -5101);
    EXPECT_EQ(text, "Memory limit (set in QCF to 1048576) exhausted, current allocations: 1048577\n");

    // recursive_malloc switches the check off.
    h.clear();
    recursive_malloc = 1;
    EXPECT_NO_THROW(malloc_check(1));
    recursive_malloc = 0;

    set_memory_limit(0);
    EXPECT_NO_THROW(malloc_check(0));
    EXPECT_NO_THROW(malloc_check(1));
    free_c(p);
    free_c(q);
}

TEST_F(MemAcc, LimitIsComputedIn64BitsAndNegativeMeansNone) {
    set_memory_limit(4096);
    EXPECT_EQ(memory_limit, 4096ull * 1048576);
    set_memory_limit(-3);
    EXPECT_EQ(memory_limit, 0u);
    EXPECT_NE(h.logged().find("memory_limit set to 0\n"), std::string::npos);
}

TEST_F(MemAcc, ApplyEngineReleasesBeforeGivingUp) {
    runtime_set_engine(engine_kind::apply);
    set_memory_limit(1);
    static void* spare;
    spare = malloc_c(-5200, 1048576);
    memacc_garbage_collect_hook = [] {
        malloc_check(1);  // the check does not run again from inside the collector
        free_c(spare);
    };
    const auto before = memory_allocated;
    EXPECT_NO_THROW(malloc_check(0));
    EXPECT_EQ(memory_allocated, 0u);
    const std::string logged = "Garbage collector tried to free memory: " + std::to_string(before) + "->0\n";
    EXPECT_NE(omitbuf_current_text().find(logged), std::string::npos);
    EXPECT_EQ(recursive_malloc, 0);

    // When the collector cannot release enough, the limit is still fatal.
    memacc_garbage_collect_hook = [] {};
    spare = malloc_c(-5201, 1048576);
    auto [no, text] = fatal_of([] { malloc_check(0); });
    EXPECT_EQ(no, -5201);
    free_c(spare);
}

TEST_F(MemAcc, DumpListsUsedPurposesInOrder) {
    set_memory_limit(2);
    void* a = malloc_c(-9999, 2);
    void* b = malloc_c(-1, 12);
    void* c = malloc_c(-300, 0);
    free_c(c);
    h.clear();
    dump_memory_accounting();
    EXPECT_TRUE(h.logged().empty());
    std::vector<std::string> lines;
    for (const auto& call : h.calls_to("log_from_C_trc")) {
        EXPECT_EQ(call.integer(1), 512);
        lines.push_back(call.text(0));
    }
    const std::vector<std::string> want = {
        "memory_limit set to 2097152, now using 30\n",
        "ErrCode      mallocs      curr allocs  curr size    sum size     max size\n",
        "          -1            1            1           20           20           20\n",
        "        -300            1            0            0            8            8\n",
        "       -9999            1            1           10           10           10\n",
        "Dumped: 3 rows\n",
    };
    EXPECT_EQ(lines, want);
    free_c(a);
    free_c(b);
}

TEST_F(MemAcc, ReleaseAfterClearDoesNotUnderflow) {
    void* keep = malloc_c(-5300, 50);
    void* p = malloc_c(-5301, 100);
    clear_memory_acc();
    EXPECT_EQ(memory_allocated, 0u);
    EXPECT_EQ(row(5301), (row_counts{0, 0, 0, 0, 0}));
    void* q = malloc_c(-5301, 10);
    free_c(p);  // larger than everything still counted
    EXPECT_EQ(memory_allocated, 0u);
    EXPECT_EQ(row(5301), (row_counts{1, 0, 0, 18, 18}));
    free_c(q);
    free_c(keep);
    EXPECT_EQ(memory_allocated, 0u);
    EXPECT_EQ(row(5300).current, 0);
}

TEST_F(MemAcc, ThreadSafeAllocatorIsUnaccounted) {
    auto* p = static_cast<char*>(ts_malloc_c(-5260, 100));
    memset(p, 1, 100);
    EXPECT_EQ(memory_allocated, 0u);
    EXPECT_EQ(row(5260).mallocs, 0);
    ts_free_c(p);
}

}  // namespace
