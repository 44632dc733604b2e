// Throughput of the redo reader over a log file, next to a raw pass over the same file in the
// same run: chunked reads plus the block checksum and nothing else. The reader's figure is
// reported as a ratio to the raw pass, since absolute times on shared machines drift.
//
//   reader_throughput LOG SEQUENCE [CHUNK_SIZE] [ROUNDS]
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench/raw_pass.h"
#include "mine/mine_interface.h"
#include "mine/redo_reader.h"
#include "runtime/diag.h"

namespace {

using bench::clock_type;
using bench::pass_result;
using bench::raw_pass;

// The host's reading loop: read at fileoffset_needed, validate, publish, take units.
pass_result reader_pass(const char* path, unsigned seq, int chunk) {
    void* ps = mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0);
    void* rs = mine_initialize_reader_structs(ps);
    set_stop_SCN("18446744073709551615", "0");  // read to the end: no stop SCN
    mine_filesystem_open_log(rs, path, chunk, chunk);
    mine_filereader_open_log(rs, seq, 1);
    uint64_t units = 0, bytes = 0;
    auto t0 = clock_type::now();
    int end = 0;
    while (end == 0) {
        long long at = mine_read_fileoffset_needed_C(rs);
        bytes += static_cast<uint64_t>(file_read(rs));
        int check = check_blocks_in_buffer(rs, at, 0);
        file_read_publish(rs);
        for (;;) {
            void* rb = get_redo_block_int(rs, 0);
            int status = rb_info_status(rb);
            mine_free_redo_block(rb);
            if (status == 0) {
                ++units;
                continue;
            }
            if (status == -1 && check == 0) break;
            end = status == -1 ? check : status;
            break;
        }
    }
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    mine_filesystem_close_log(rs);
    if (end != -2) fprintf(stderr, "reader pass ended with status %d\n", end);
    return {s, bytes, units};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s LOG SEQUENCE [CHUNK_SIZE] [ROUNDS]\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    unsigned seq = static_cast<unsigned>(strtoul(argv[2], nullptr, 10));
    int chunk = argc > 3 ? atoi(argv[3]) : 4 * 1048576;
    int rounds = argc > 4 ? atoi(argv[4]) : 3;
    try {
        // The block size comes from the file header, as the reader learns it.
        const unsigned block_size = bench::log_block_size(path);
        if (block_size == 0) {
            fprintf(stderr, "%s: cannot read a block size from the file header\n", path);
            return 1;
        }

        double best_raw = 1e30, best_reader = 1e30;
        pass_result raw{}, rd{};
        for (int i = 0; i < rounds; ++i) {
            raw = raw_pass(path, chunk, block_size);
            rd = reader_pass(path, seq, chunk);
            best_raw = std::min(best_raw, raw.seconds);
            best_reader = std::min(best_reader, rd.seconds);
        }
        double mb = static_cast<double>(raw.bytes) / 1048576.0;
        printf("log: %s, %.0f MB, block size %u, chunk %d, best of %d rounds\n", path, mb, block_size, chunk, rounds);
        printf("raw read + checksum: %8.1f MB/s\n", mb / best_raw);
        printf("reader:              %8.1f MB/s  (%llu units, %.0f units/s)\n", mb / best_reader,
               static_cast<unsigned long long>(rd.units), static_cast<double>(rd.units) / best_reader);
        printf("reader / raw:        %8.2f\n", best_raw / best_reader);
    } catch (const std::exception& e) {
        fprintf(stderr, "fatal: %s\n", e.what());
        return 1;
    }
    return 0;
}
