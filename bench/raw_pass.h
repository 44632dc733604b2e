// The baseline of the throughput benchmarks: chunked reads of a whole log file plus the block
// checksum of every block after block 0, and nothing else. Other figures are given as a ratio to
// this pass measured in the same run, since absolute times on shared machines drift.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mine/redo_reader.h"

namespace bench {

using clock_type = std::chrono::steady_clock;

struct pass_result {
    double seconds = 0;
    uint64_t bytes = 0;
    uint64_t units = 0;  // blocks for the raw pass
};

inline double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// The block size from the file header (bytes 20..23), in either byte order; 0 when the file
// cannot be read or holds no known block size.
inline unsigned log_block_size(const char* path) {
    FILE* f = fopen(path, "rb");
    unsigned char head[32] = {};
    const bool ok = f && fread(head, 1, sizeof head, f) == sizeof head;
    if (f) fclose(f);
    if (!ok) return 0;
    unsigned bs = head[20] | (head[21] << 8) | (head[22] << 16) | (static_cast<unsigned>(head[23]) << 24);
    if (bs != 512 && bs != 1024 && bs != 4096) bs = __builtin_bswap32(bs);
    return bs == 512 || bs == 1024 || bs == 4096 ? bs : 0;
}

// One raw pass: reads of `chunk` bytes over the whole file, the checksum of every block but the
// first. Bad blocks are reported on stderr (the figure is then not comparable).
inline pass_result raw_pass(const char* path, int chunk, unsigned block_size) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        perror(path);
        exit(1);
    }
    std::vector<unsigned char> buf(static_cast<size_t>(chunk));
    uint64_t bytes = 0, bad = 0, blocks = 0;
    const auto t0 = clock_type::now();
    for (;;) {
        const size_t n = fread(buf.data(), 1, buf.size(), f);
        if (n == 0) break;
        for (size_t pos = 0; pos + block_size <= n; pos += block_size) {
            if (bytes + pos == 0) continue;
            bad += ora_checksum(block_size, buf.data() + pos) != 0;
            ++blocks;
        }
        bytes += n;
    }
    const double s = seconds_since(t0);
    fclose(f);
    if (bad) fprintf(stderr, "raw pass: %llu bad blocks\n", static_cast<unsigned long long>(bad));
    return {s, bytes, blocks};
}

// The fastest of `rounds` raw passes.
inline pass_result best_raw_pass(const char* path, int chunk, unsigned block_size, int rounds) {
    pass_result best{};
    for (int i = 0; i < rounds; ++i) {
        const pass_result r = raw_pass(path, chunk, block_size);
        if (i == 0 || r.seconds < best.seconds) best = r;
    }
    return best;
}

}  // namespace bench
