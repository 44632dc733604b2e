// Drives the redo reader the way a host does: read a chunk at fileoffset_needed, validate it,
// publish it, take units until the chunk is exhausted, and stop at the end of the log or when a
// block is not valid yet (from the reader, or from the chunk validation once the valid blocks
// before it are used up). Used by the reader tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mine/mine_interface.h"
#include "mine/redo_reader.h"

struct unit_seen {
    unsigned block_type;
    unsigned block;   // RBA block number
    unsigned offset;  // payload offset
    unsigned length;
    uint64_t scn;
    unsigned vld;
    unsigned seq;
    std::vector<unsigned char> data;
};

struct read_outcome {
    std::vector<unit_seen> units;
    int end_status = 0;           // the status that ended the reading (-2, -3, -4)
    int need_chunk = 0;           // how many -1 statuses were met
    std::vector<int> chunk_checks;  // what each chunk validation returned
};

inline reader_structs_t* new_reader() {
    void* ps = mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0);
    return static_cast<reader_structs_t*>(mine_initialize_reader_structs(ps));
}

// The host's loop over an open log: read a chunk at fileoffset_needed, validate it, publish it,
// take its units. Returns the status that ended the reading (-2, -3, -4, or 1 when `max_rounds`
// chunks were read without an end). Can be called again to continue after -3.
inline int read_chunks(reader_structs_t* rs, read_outcome& out, bool keep_data = false, int max_rounds = 1000000) {
    for (int round = 0; round < max_rounds; ++round) {
        long long at = mine_read_fileoffset_needed_C(rs);
        file_read(rs);
        int check = check_blocks_in_buffer(rs, at, 0);
        out.chunk_checks.push_back(check);
        file_read_publish(rs);
        for (;;) {
            auto* rb = static_cast<rb_info_t*>(get_redo_block_int(rs, 0));
            int status = rb_info_status(rb);
            if (status == 0) {
                unit_seen u{rb->block_type, rb->RBA_block, rb->RBA_offset, rb->bytes_read, rb->SCN, rb->VLD, rb->seq, {}};
                if (keep_data) u.data.assign(rb->rbbuffer, rb->rbbuffer + rb->bytes_read);
                out.units.push_back(std::move(u));
                mine_free_redo_block(rb);
                continue;
            }
            mine_free_redo_block(rb);
            if (status != -1) return out.end_status = status;
            ++out.need_chunk;
            // The valid blocks of the chunk are used up; the validation said why it stopped.
            if (check < 0) return out.end_status = check;
            break;
        }
    }
    return out.end_status = 1;
}

// Opens `path` and reads it to its end (or to the first status other than 0 and -1). With
// `keep_data` the units' bytes are kept.
inline read_outcome read_log(reader_structs_t* rs, const std::string& path, unsigned seq, int chunk_size = 65536,
                             int io_size = 512, bool keep_data = false, int max_rounds = 1000000) {
    read_outcome out;
    mine_filesystem_open_log(rs, path.c_str(), io_size, chunk_size);
    mine_filereader_open_log(rs, seq, 1);
    read_chunks(rs, out, keep_data, max_rounds);
    mine_filesystem_close_log(rs);
    return out;
}
