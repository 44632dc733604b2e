// Block validation and record assembly of redo logs.
//
// The host reads a chunk at `fileoffset_needed`, has it validated (check_blocks_in_buffer),
// publishes it, and asks for units until one says the chunk is exhausted (-1). A record is only
// delivered when the published chunk holds all of its blocks; otherwise the reading position is
// left at the record's first block, where the next chunk must start.
//
// Things Oracle's writer does that make a log look odd:
// - a record never starts in the last 20 bytes of a block's payload (8 in version 9): the next
//   record then starts at the following block;
// - a length of 0 where a record would start means the rest of the block is unused;
// - an online log is written while we read it: a block may still hold an older log's data (an
//   older sequence) or be half written (its checksum fails once); both are "not yet valid", and
//   only a checksum that fails again after a pause is corruption;
// - the file header's block count is the number of blocks after block 0.
#include "mine/redo_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "mine/lwn_queue.h"
#include "plog/plog_writer.h"
#include "runtime/byteorder.h"
#include "runtime/checked_bytes.h"
#include "runtime/diag.h"
#include "runtime/hex_text.h"
#include "runtime/memacc.h"

namespace {

int checksum_retry_pause_ms = 5000;

unsigned boundary_for(const reader_status_t* st) { return st->dbversion == 9 ? 8 : 20; }

bool is_supported_block_size(uint32_t bs) { return bs == 512 || bs == 1024 || bs == 4096; }

uint32_t raw_u32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
uint16_t raw_u16(const unsigned char* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// Integers of the log, in its byte order (this machine's until the file header said otherwise).
uint32_t log_u32(const reader_status_t* st, const unsigned char* p) {
    uint32_t v = raw_u32(p);
    return (st->endian_file == ORDER_BIG_ENDIAN) ? __builtin_bswap32(v) : v;
}
uint16_t log_u16(const reader_status_t* st, const unsigned char* p) {
    uint16_t v = raw_u16(p);
    return (st->endian_file == ORDER_BIG_ENDIAN) ? __builtin_bswap16(v) : v;
}

const char* log_name(const reader_structs_t* rs) { return rs->log_filename ? rs->log_filename : "(redo log)"; }

[[noreturn]] void bad_log(const reader_structs_t* rs, int errorno, int64_t offset, const char* what) {
    char text[700];
    snprintf(text, sizeof text, "%s at offset %" PRId64 " of %.400s", what, offset, log_name(rs));
    ui_fatal(errorno, text);
}

// The size of the log's file, or -1 when it is not known (a log read through ASM, or not a
// regular file).
int64_t log_file_size(const reader_structs_t* rs) {
    if (rs->file_type == FILE_TYPE_ASM || !rs->filesystem_reader_config || !rs->filesystem_reader_config->fhandle)
        return -1;
    struct stat sb;
    if (fstat(fileno(rs->filesystem_reader_config->fhandle), &sb) != 0 || !S_ISREG(sb.st_mode)) return -1;
    return static_cast<int64_t>(sb.st_size);
}

// Sets the version and the structure alignment from a block's type byte. The version stays as
// first settled; the alignment follows the type of the log being read.
void settle_file_type(reader_structs_t* rs, const unsigned char* block, int64_t offset) {
    reader_status_t* st = rs->reader_status;
    uint8_t type = block[1];
    if (st->filetype_known && st->dbversion != 0) return;
    int version;
    int alignment;
    switch (type) {
    case FILETYPE_REDO_10:
    case FILETYPE_REDO_10_4K:
        version = 10;
        alignment = 4;
        break;
    case FILETYPE_REDO_10_HPUX:
        version = 10;
        alignment = 8;
        break;
    case FILETYPE_REDO_9:
        version = 9;
        alignment = 4;
        break;
    default: {
        char what[120];
        snprintf(what, sizeof what, "File header does not denote an Oracle 10 (or higher) redo log (type byte 0x%02x)", type);
        bad_log(rs, -7001, offset, what);
    }
    }
    if (st->dbversion == 0) st->dbversion = version;
    force_align_on = alignment;
    st->filetype_known = 1;
}

// The byte order of the file from block 0's mark, then its block size and count.
void read_file_header_fields(reader_structs_t* rs, const unsigned char* block, int64_t offset) {
    reader_status_t* st = rs->reader_status;
    if (st->dbversion == 9) {
        dbgprintf(1, "On 9i, we do not handle different endianness.\n");
        st->endian_file = ORDER_HOST;
    } else {
        uint32_t mark = raw_u32(block + 4);  // this machine is little-endian
        if (mark == 0x0000C0FF) {
            dbgprintf(1, "Redolog v10 endianness: we are Little, file is Big-endian.\n");
            st->endian_file = ORDER_BIG_ENDIAN;
        } else if (mark == 0xFFC00000) {
            dbgprintf(1, "Redolog v10 endianness: same as current architecture.\n");
            st->endian_file = ORDER_LITTLE_ENDIAN;
        } else {
            dbgprintf(512, "Could not determine redolog endian-ness, considering as coming from this architecture [%08x]\n",
                      mark);
            st->endian_file = ORDER_LITTLE_ENDIAN;
        }
    }
    uint32_t bs;
    if (st->dbversion == 9) {
        bs = 512;
        dbgprintf(1, "File header is 9i, hardcoding block size to %d=0x%x (current endian=%d)\n", bs, bs, st->endian_file);
    } else {
        bs = log_u32(st, block + 20);
        dbgprintf(1, "File header setting block size to %d=0x%x (current endian=%d)\n", bs, bs, st->endian_file);
    }
    // Anything else would make the block walk loop or read past the buffers.
    if (!is_supported_block_size(bs)) {
        char what[120];
        snprintf(what, sizeof what, "Unsupported redo block size %u in the file header (512, 1024 or 4096 expected)", bs);
        bad_log(rs, -7012, offset + 20, what);
    }
    st->redolog_block_size = bs;
    st->block_size = bs;
    st->block_count = log_u32(st, block + 24);
}

// The sequence a block was written for.
uint32_t block_sequence(const reader_status_t* st, const unsigned char* block) {
    if (st->dbversion == 9) return raw_u16(block);
    return log_u32(st, block + 8);
}

// The blocks of the log by its file header, block 0 included (the count does not include it).
uint64_t blocks_by_header(const reader_status_t* st) { return static_cast<uint64_t>(st->block_count) + 1; }

// Where the end of the log lies by its file header: the block count does not include block 0.
bool past_end_of_log(const reader_status_t* st, int64_t offset) {
    if (st->block_count == 0 || st->block_size == 0) return false;
    // 32-bit size times 32-bit count: the product fits 64 unsigned bits.
    const uint64_t end = static_cast<uint64_t>(st->block_size) * (static_cast<uint64_t>(st->block_count) + 1);
    return offset >= 0 && static_cast<uint64_t>(offset) >= end;
}

// Block 0 as a whole, once its block size is known: its checksum, and its block count against
// the file's size. A count smaller than the file would end the log early and lose the rest; a
// larger one means blocks are missing. (A count of 0 says nothing: the end of the log is then
// found by reading.)
void check_file_header_block(reader_structs_t* rs, const unsigned char* block, int64_t offset) {
    reader_status_t* st = rs->reader_status;
    const unsigned bs = st->redolog_block_size;
    if (ora_checksum(bs, block) != 0) {
        char what[120];
        snprintf(what, sizeof what, "File header block checksum failed (checksum field 0x%04x)", log_u16(st, block + 14));
        bad_log(rs, -7048, offset, what);
    }
    if (st->block_count == 0) return;
    const int64_t declared = static_cast<int64_t>(bs * blocks_by_header(st));
    const int64_t size = log_file_size(rs);
    if (size < 0 || size == declared) return;
    char what[300];
    if (size < declared) {
        snprintf(what, sizeof what,
                 "Redo log file is %" PRId64 " bytes but its file header says %" PRIu64 " blocks of %u bytes (%" PRId64
                 " bytes) (truncated file)",
                 size, blocks_by_header(st), bs, declared);
        bad_log(rs, -7016, offset + 24, what);
    }
    snprintf(what, sizeof what,
             "Redo log file is %" PRId64 " bytes but its file header says %" PRIu64 " blocks of %u bytes (%" PRId64
             " bytes): its block count is wrong",
             size, blocks_by_header(st), bs, declared);
    bad_log(rs, -7049, offset + 24, what);
}

// The redo header's own view of the log must agree with the file header: the same block size,
// the file type of a redo log, and a next available block within the blocks the file has.
void check_redo_header_block(reader_structs_t* rs, const unsigned char* block, int64_t offset) {
    reader_status_t* st = rs->reader_status;
    const unsigned bs = st->redolog_block_size;
    char what[300];
    const uint32_t rh_block_size = log_u32(st, block + 44);
    if (rh_block_size != bs) {
        snprintf(what, sizeof what, "Redo header block size %u disagrees with the file header's %u", rh_block_size, bs);
        bad_log(rs, -7050, offset + 44, what);
    }
    const uint16_t file_type = log_u16(st, block + 50);
    if (file_type != 2) {
        snprintf(what, sizeof what, "File is not an Oracle redo log (redo header file type %u, 2 expected)", file_type);
        bad_log(rs, -7021, offset + 50, what);
    }
    const uint32_t nab = log_u32(st, block + 156);
    if (st->block_count != 0 && nab != 0xFFFFFFFF && nab > blocks_by_header(st)) {
        snprintf(what, sizeof what,
                 "Redo header's next available block %u lies beyond the %" PRIu64
                 " blocks its file header says the log has",
                 nab, blocks_by_header(st));
        bad_log(rs, -7051, offset + 156, what);
    }
}

// A block written for this log's sequence carries its own position: one found elsewhere (a
// duplicated or misplaced block, whose checksum is still good) would be read as if it belonged
// here.
void check_block_number(reader_structs_t* rs, const unsigned char* block, int64_t offset) {
    const reader_status_t* st = rs->reader_status;
    const uint32_t number = log_u32(st, block + 4);
    const int64_t expected = offset / st->redolog_block_size;
    if (number == expected) return;
    char what[200];
    snprintf(what, sizeof what, "Redo block number %u found where block %" PRId64 " belongs (sequence %u)", number,
             expected, block_sequence(st, block));
    bad_log(rs, -7052, offset, what);
}

struct chunk_ref {
    unsigned char* data;
    int* count;
    int chunk_size;
};

chunk_ref private_chunk(reader_structs_t* rs) {
    if (rs->file_type == FILE_TYPE_ASM && rs->ASM_reader_config)
        return {rs->ASM_reader_config->read_buffer, &rs->ASM_reader_config->actual_read,
                rs->ASM_reader_config->chunk_size};
    filesystem_reader_config_t* fs = rs->filesystem_reader_config;
    return {fs->read_buffer, &fs->actual_read, fs->chunk_size};
}

int current_chunk_size(const reader_structs_t* rs) {
    if (rs->file_type == FILE_TYPE_ASM && rs->ASM_reader_config) return rs->ASM_reader_config->chunk_size;
    return rs->filesystem_reader_config->chunk_size;
}

// A record that cannot be completed from a chunk that began at its first block: either the
// record needs more than a chunk, or the file ends before its header says it does. Both would
// otherwise return -1 for ever.
// `entry_block` is where reading this unit began (the chunk must start there), `record_block`
// the block where the record itself starts (after a zero-length skip, the next one).
void check_progress(reader_structs_t* rs, uint64_t entry_block, uint64_t record_block, unsigned record_offset,
                    uint32_t length, int64_t missing_block) {
    reader_status_t* st = rs->reader_status;
    if (st->fileoffset != static_cast<int64_t>(entry_block)) return;
    int chunk_size = current_chunk_size(rs);
    unsigned bs = st->redolog_block_size;
    if (st->actual_read >= chunk_size && length > 0) {
        uint64_t payload = bs - BLOCK_HEADER_SIZE;
        uint64_t blocks = (record_offset + static_cast<uint64_t>(length) + payload - 1) / payload +
                          (record_block - entry_block) / bs;
        char what[300];
        snprintf(what, sizeof what,
                 "Redo record of %u bytes needs %" PRIu64 " bytes of blocks from its first block, more than the chunk size %d",
                 length, blocks * bs, chunk_size);
        bad_log(rs, -7015, static_cast<int64_t>(record_block), what);
    }
    bool short_read = st->chunk_bytes_read < chunk_size && st->actual_read == st->chunk_bytes_read;
    if (short_read && st->block_count != 0 && !past_end_of_log(st, missing_block)) {
        char what[300];
        snprintf(what, sizeof what,
                 "Redo log ends at offset %" PRId64 " but its file header says %" PRIu64
                 " blocks of %u bytes (truncated file)",
                 st->fileoffset + st->actual_read, blocks_by_header(st), st->block_size);
        bad_log(rs, -7016, missing_block, what);
    }
}

}  // namespace

void format_rba(char* out, uint32_t seq, uint32_t block, uint32_t offset) {
    char* p = out;
    *p++ = '0';
    *p++ = 'x';
    p = put_hex(p, seq, 6);
    *p++ = '.';
    p = put_hex(p, block, 8);
    *p++ = '.';
    p = put_hex(p, offset, 4);
    *p = '\0';
}

std::string rba_text(const record_rba_t& rba) {
    char text[RBA_TEXT_SIZE];
    format_rba(text, rba.seq, rba.block, rba.offset);
    return text;
}

void set_checksum_retry_pause_ms(int ms) { checksum_retry_pause_ms = ms < 0 ? 0 : ms; }


unsigned ora_checksum(unsigned block_size, const unsigned char* buffer) {
    // XOR of 64-bit words folds to the same 32-bit XOR of the words; the byte order of the words
    // does not matter for a result that must be 0.
    uint64_t x0 = 0, x1 = 0;
    for (unsigned i = 0; i + 16 <= block_size; i += 16) {
        uint64_t a, b;
        memcpy(&a, buffer + i, 8);
        memcpy(&b, buffer + i + 8, 8);
        x0 ^= a;
        x1 ^= b;
    }
    uint64_t x = x0 ^ x1;
    uint32_t w = static_cast<uint32_t>(x) ^ static_cast<uint32_t>(x >> 32);
    return (w & 0xFFFF) ^ (w >> 16);
}

redoblock_pos_t set_by_VLD(unsigned VLD, const reader_status_t* rstatus) {
    redoblock_pos_t p{};
    p.SCN1 = 6;
    p.SCN2 = 8;
    p.SUBSCN = 12;
    p.ora_dtime = p.LWN_SCN1 = p.LWN_SCN2 = p.LWN_len = p.NST = -1;
    bool v9 = rstatus->dbversion == 9;
    switch (VLD) {
    case 1:
    case 2:
        p.len = v9 ? 12 : 24;
        if (v9) p.SUBSCN = -1;
        break;
    case 9:
        p.len = 24;
        break;
    case 5:
        p.len = 68;
        p.ora_dtime = 64;
        p.NST = 26;
        p.LWN_len = 32;
        p.LWN_SCN2 = 40;
        p.LWN_SCN1 = 44;
        break;
    case 6:
    case 13:
        p.len = 68;
        p.ora_dtime = 64;
        break;
    default:  // 0, 4 and anything unknown: nothing to read
        p.len = 0;
        p.skip = true;
        p.SCN1 = p.SCN2 = p.SUBSCN = -1;
        return p;
    }
    p.len = align(p.len, 4);
    return p;
}

namespace {

// Takes the block at fileoffset_current from the published chunk, checks it, and advances;
// `payload` points at the block's payload inside the chunk. Returns 0 or a unit status.
int next_block(reader_structs_t* rs, int check_checksum, int is_fileheader, const unsigned char** payload,
               unsigned* seq) {
    reader_status_t* st = rs->reader_status;
    int64_t offset = st->fileoffset_current;

    if (!is_fileheader && past_end_of_log(st, offset)) {
        dbgprintf(1, "EOF as per file header\n");
        return RB_END_OF_LOG;
    }
    int64_t pos = offset - st->fileoffset;
    int64_t need = st->redolog_block_size ? st->redolog_block_size : 1;
    if (!st->raw_data || pos < 0 || pos + need > st->actual_read) return RB_NEED_CHUNK;
    const unsigned char* block = st->raw_data + pos;

    settle_file_type(rs, block, offset);
    if (is_fileheader) {
        read_file_header_fields(rs, block, offset);
    } else if (st->dbversion != 9 && st->endian_file == 0) {
        dbgprintf(1, "File read from ASM, we assume that it comes from this architeture.\n");
        st->endian_file = ORDER_HOST;
    }
    if (st->dbversion != 9 && !is_fileheader) {
        uint8_t type = block[1];
        if (type != FILETYPE_REDO_10 && type != FILETYPE_REDO_10_HPUX && type != FILETYPE_REDO_10_4K)
            bad_log(rs, -7001, offset, "Block does not denote an Oracle 10 (or higher) redo log");
    }
    unsigned bs = st->redolog_block_size;
    if (bs == 0) assert_c_fun(__FILE__, __LINE__, -6245, "Redolog block size not yet detected.", "rstatus->redolog_block_size");
    // The block size may have been learnt from this very block: the whole block must be here.
    if (pos + bs > st->actual_read) return RB_NEED_CHUNK;
    if (is_fileheader) check_file_header_block(rs, block, offset);
    if (is_debug_level_enabled(1)) {
        dump(1, st->dbversion == 9 ? "redolog_header_9" : "redolog_header_10", block, BLOCK_HEADER_SIZE);
        dumpval(1, "block_number", st->dbversion == 9 ? raw_u32(block + 4) : log_u32(st, block + 4));
        dumpval(1, "checksum", log_u16(st, block + 14));
    }

    // Blocks of the published chunk that its validation passed need no second checksum.
    bool validated = st->validated_bytes > 0 && offset >= st->validated_offset &&
                     offset + bs <= st->validated_offset + st->validated_bytes;
    if (check_checksum && !validated) {
        // The failure is remembered with the block it happened in: the blocks read before it
        // again (a record's first blocks) must not make a corrupt block look new each time.
        if (ora_checksum(bs, block) != 0) {
            if (st->checksum_race_condition_loop && st->checksum_failed_offset == offset)
                bad_log(rs, -7002, offset, "Redo block checksum failed");
            dbgprintf(512, "Checksum failed, sleeping and trying reading again.\n");
            if (checksum_retry_pause_ms > 0) usleep(static_cast<useconds_t>(checksum_retry_pause_ms) * 1000);
            st->checksum_race_condition_loop = 1;
            st->checksum_failed_offset = offset;
            return RB_NOT_YET_VALID;
        }
        if (st->checksum_failed_offset == offset) {
            st->checksum_race_condition_loop = 0;
            st->checksum_failed_offset = -1;
        }
    }
    st->checksum = log_u16(st, block + 14);
    uint32_t block_seq = block_sequence(st, block);
    if (check_checksum) {
        if (block_seq < st->seq) return RB_NOT_YET_VALID;  // still an older log's data
        if (block_seq > st->seq) return RB_LOG_REUSED;      // the log was reused for a later sequence
        check_block_number(rs, block, offset);
    } else {
        dbgprintf(1, "block sequence: %u\n", block_seq);
    }
    *seq = block_seq;
    *payload = block + BLOCK_HEADER_SIZE;
    st->RBA_block_last = static_cast<uint64_t>(offset) + bs;
    st->fileoffset_current = offset + bs;
    return 0;
}

}  // namespace

int read_one_block(reader_structs_t* rs, unsigned char* buf, int /*check_RBA*/, int check_checksum, int is_fileheader,
                   unsigned* bytes_read_out, unsigned* seq) {
    const unsigned char* payload = nullptr;
    int r = next_block(rs, check_checksum, is_fileheader, &payload, seq);
    if (r < 0) return r;
    unsigned n = rs->reader_status->redolog_block_size - BLOCK_HEADER_SIZE;
    memcpy(buf, payload, n);
    *bytes_read_out = n;
    return 0;
}

int check_blocks_in_buffer(void* v_reader_structs, long long offset, int dbversion) {
    reader_structs_t* rs = reader_structs_from(v_reader_structs);
    reader_status_t* st = rs->reader_status;
    if (st->dbversion == 0) st->dbversion = dbversion;
    chunk_ref chunk = private_chunk(rs);
    if (!chunk.data) assert_c_fun(__FILE__, __LINE__, -6124, "No redolog open", "read_buffer != NULL");
    int count = *chunk.count;
    int result = 0;
    int valid = count;
    int64_t pos = 0;
    for (; pos < count;) {
        const unsigned char* block = chunk.data + pos;
        int64_t at = offset + pos;
        if (at == 0) {
            // Block 0 is the file header: it is not validated, but it tells the block size.
            if (st->redolog_block_size == 0) {
                settle_file_type(rs, block, 0);
                if (count < 32) break;
                read_file_header_fields(rs, block, 0);
            }
            pos += st->redolog_block_size;
            continue;
        }
        unsigned bs = st->redolog_block_size;
        if (bs == 0 || pos + bs > count) break;  // size unknown, or a partial block at the end
        uint32_t block_seq = st->dbversion == 9 || (st->dbversion == 0 && block[1] == FILETYPE_REDO_9)
                                 ? raw_u16(block)
                                 : log_u32(st, block + 8);
        if (st->dbversion != 0 && st->dbversion < 9) {
            assert_c_fun(__FILE__, __LINE__, -7011, "Redolog recognized as pre-9i, and this is not supported",
                         "reader_structs->reader_status->dbversion>=9");
        }
        if (ora_checksum(bs, block) != 0) {
            // A block being written fails once; the same block failing again is corruption.
            if (st->checksum_failed_offset == at) bad_log(rs, -7008, at, "Redo block checksum failed");
            dbgprintf(512, "Checksum failed at offset %lld, keeping the blocks before it and reading again later.\n",
                      static_cast<long long>(at));
            st->checksum_failed_offset = at;
            valid = static_cast<int>(pos);
            result = RB_NOT_YET_VALID;
            break;
        }
        if (st->checksum_failed_offset == at) st->checksum_failed_offset = -1;
        if (block_seq != st->seq) {
            valid = static_cast<int>(pos);
            result = block_seq < st->seq ? RB_NOT_YET_VALID : RB_LOG_REUSED;
            break;
        }
        check_block_number(rs, block, at);
        pos += bs;
    }
    *chunk.count = valid;
    st->actual_read = valid;
    // Blocks up to `pos` were checked (a partial block at the end, or blocks after an unknown
    // block size, are left to the block reader's own checks).
    st->validated_offset = offset;
    st->validated_bytes = static_cast<int>(std::min<int64_t>(pos, valid));
    return result;
}

void mine_read_check_header(reader_status_t* /*rstatus*/, rb_info_t* rb) {
    rb->is_void = 0;
    rb->is_parse = 1;
    rb->is_output = 1;
}

void mine_read_block_info(reader_structs_t* rs, rb_info_t* rb) {
    reader_status_t* st = rs->reader_status;
    byte_view rec(rb->rbbuffer, rb->bytes_read, st->endian_file, log_name(rs));
    rb->VLD = rec.u8(4);
    rb->RBA1 = rb->seq;
    rb->RBA2 = rb->RBA_block;
    rb->RBA3 = rb->RBA_offset + BLOCK_HEADER_SIZE;
    redoblock_pos_t p = set_by_VLD(rb->VLD, st);
    if (p.skip) {
        rb->is_void = 1;
        if (rb->VLD != 0 && rb->VLD != 4) {
            // A record of a kind this reader does not know: skipping it could lose a change or,
            // for a rollback, write rolled-back changes as committed ones.
            dump(2, "Header with invalid VLD", rb->rbbuffer, rb->bytes_read < 128 ? static_cast<int>(rb->bytes_read) : 128);
            dbgprintf(512, "Invalid VLD 0x%x\n", rb->VLD);
            char rba[40];
            format_rba(rba, rb->RBA1, rb->RBA2, rb->RBA3);
            char text[700];
            snprintf(text, sizeof text, "Redo record of unknown VLD 0x%02x (%u bytes) at RBA %s of thread %u in %.400s%s",
                     rb->VLD, rb->bytes_read, rba, st->thread, log_name(rs),
                     st->skip_unknown_VLD ? ": skipped (MINE_SKIP_UNKNOWN_VLD)" : "");
            if (!st->skip_unknown_VLD) ui_fatal(-7054, text);
            ui_warning(-7057, text);
        }
        return;
    }
    rb->SCN1 = rec.u16(static_cast<size_t>(p.SCN1));
    rb->SCN2 = rec.u32(static_cast<size_t>(p.SCN2));
    rb->SCN = (static_cast<uint64_t>(rb->SCN1) << 32) | rb->SCN2;
    rb->SUBSCN = p.SUBSCN >= 0 ? rec.u16(static_cast<size_t>(p.SUBSCN)) : 1;
    if (p.LWN_SCN1 >= 0) {
        rb->LWN_SCN1 = rec.u16(static_cast<size_t>(p.LWN_SCN1));
        rb->LWN_SCN2 = rec.u32(static_cast<size_t>(p.LWN_SCN2));
        rb->LWN_SCN = (static_cast<uint64_t>(rb->LWN_SCN1) << 32) | rb->LWN_SCN2;
        rb->LWN_len = rec.u32(static_cast<size_t>(p.LWN_len));
        rb->NST = rec.u16(static_cast<size_t>(p.NST));
    }
    if (p.ora_dtime >= 0) rb->ora_dtime = rec.u32(static_cast<size_t>(p.ora_dtime));

    // Whether the record is parsed and written follows from the restart SCNs.
    uint64_t s = rb->SCN;
    if (s < st->mine_last_SCN && !st->trace_enabled) {
        dbgprintf(512, "Bug would skip due to last SCN (thread/seq: %d/%d, last SCN=%llu, block SCN=%llu\n", rb->thread,
                  rb->seq, static_cast<unsigned long long>(st->mine_last_SCN), static_cast<unsigned long long>(s));
    }
    rb->is_parse = (s < st->mine_last_SCN_at_start && !st->trace_enabled) ? 0 : 1;
    rb->is_output = s < st->mine_next_SCN_at_start ? 0 : 1;
    if (rb->is_output && s < st->mine_next_SCN) {
        dbgprintf(512, "Decrementing SCN %llu to %llu; faking current SCN to be non-decreasing.\n",
                  static_cast<unsigned long long>(st->mine_next_SCN), static_cast<unsigned long long>(s));
        rb->SCN = st->mine_next_SCN;
        rb->SCN1 = static_cast<unsigned>(rb->SCN >> 32);
        rb->SCN2 = static_cast<unsigned>(rb->SCN & 0xFFFFFFFF);
    }
    if (rb->is_output) st->initial_done = 1;
    // Once per record: formatted only when asked for, not kept in the omit buffer (it would
    // cost more than reading the record).
    if (is_debug_level_enabled(1))
        dbgprintf(1, "is_parse=%d, is_output=%d, SCN=%llu=0x%llx, last_SCN=%llu=0x%llx, next_SCN=%llu=0x%llx=0x%llu\n",
              rb->is_parse, rb->is_output, static_cast<unsigned long long>(rb->SCN),
              static_cast<unsigned long long>(rb->SCN), static_cast<unsigned long long>(st->mine_last_SCN),
              static_cast<unsigned long long>(st->mine_last_SCN), static_cast<unsigned long long>(st->mine_next_SCN),
              static_cast<unsigned long long>(st->mine_next_SCN), static_cast<unsigned long long>(st->mine_next_SCN));
}

void set_thstate_byteorder(reader_status_t* rstatus, parser_thread_state_t* th_state) {
    unsigned e = rstatus->endian_file;
    if (e != ORDER_LITTLE_ENDIAN && e != ORDER_BIG_ENDIAN) ui_fatal(-6244, "Unknown architecture endianness");
    trace_printf(th_state, "#Architecture: Little Endian\n");
    th_state->endian_arch = ORDER_LITTLE_ENDIAN;
    trace_printf(th_state, e == ORDER_LITTLE_ENDIAN ? "#File: Little Endian\n" : "#File: Big Endian\n");
    th_state->endian_file = e;
}

void free_rb_info(rb_info_t* rb) {
    if (!rb) return;
    free_c(rb->rbbuffer);
    free_c(rb);
}

int mine_free_redo_block(void* rb_info) {
    free_rb_info(static_cast<rb_info_t*>(rb_info));
    return 0;
}

namespace {

rb_info_t* unit_from(void* rb_info) {
    if (!rb_info) assert_c_fun(__FILE__, __LINE__, -6127, "NULL redo unit passed", "rb_info != NULL");
    return static_cast<rb_info_t*>(rb_info);
}

// The header units: block 0 (file header) and block 1 (redo header), each delivered as its payload.
void read_header_unit(reader_structs_t* rs, rb_info_t* rb, bool file_header) {
    reader_status_t* st = rs->reader_status;
    rb->block_type = file_header ? BLOCK_TYPE_FILE_HEADER : BLOCK_TYPE_REDO_HEADER;
    unsigned seq = 0;
    const unsigned char* payload = nullptr;
    int r = file_header ? next_block(rs, 0, 1, &payload, &seq) : next_block(rs, 1, 0, &payload, &seq);
    if (r < 0) {
        rb->status = r;
        return;
    }
    if (!file_header) check_redo_header_block(rs, payload - BLOCK_HEADER_SIZE, st->fileoffset_current - st->redolog_block_size);
    unsigned n = st->redolog_block_size - BLOCK_HEADER_SIZE;
    st->RBA_block = st->RBA_block_last;
    dbgprintf(1, "RBA_block=%llu\n", static_cast<unsigned long long>(st->RBA_block));
    st->RBA_offset = 0;
    rb->seq = seq;
    rb->RBA_block = static_cast<unsigned>((st->RBA_block_last - st->redolog_block_size) / st->redolog_block_size);
    rb->bytes_read = n;
    rb->checksum = st->checksum;
    rb->rbbuffer = static_cast<unsigned char*>(malloc_c(-5042, n));
    memcpy(rb->rbbuffer, payload, n);
    mine_read_check_header(st, rb);
    st->fileoffset_needed = static_cast<int64_t>(st->RBA_block);
    dumpval(1, "fileoffset_needed", static_cast<uint64_t>(st->fileoffset_needed));
}

// One record unit, reassembled from its blocks straight into the unit's own buffer.
void read_record_unit(reader_structs_t* rs, rb_info_t* rb) {
    reader_status_t* st = rs->reader_status;
    rb->block_type = BLOCK_TYPE_RECORD;
    unsigned seq = 0;
    const unsigned char* payload = nullptr;
    const uint64_t entry_block = st->RBA_block;
    int r = next_block(rs, 1, 0, &payload, &seq);
    if (r < 0) {
        if (r == RB_NEED_CHUNK) check_progress(rs, entry_block, entry_block, st->RBA_offset, 0, st->fileoffset_current);
        rb->status = r;
        return;
    }
    unsigned bs = st->redolog_block_size;
    if (bs == 0) assert_c_fun(__FILE__, __LINE__, -6246, "Redolog block size not detected.", "rstatus->redolog_block_size");
    const unsigned payload_size = bs - BLOCK_HEADER_SIZE;
    if (st->RBA_offset + 8 > payload_size)
        bad_log(rs, -7006, static_cast<int64_t>(st->RBA_block), "Invalid read buffer operation");
    uint32_t length = log_u32(st, payload + st->RBA_offset);
    if (length == 0) {
        // The rest of this block holds no record: the next one starts at the following block.
        st->RBA_block += bs;
        st->RBA_offset = 0;
        st->fileoffset_current = static_cast<int64_t>(st->RBA_block);
        r = next_block(rs, 1, 0, &payload, &seq);
        if (r < 0) {
            if (r == RB_NEED_CHUNK) check_progress(rs, entry_block, st->RBA_block, 0, 0, st->fileoffset_current);
            rb->status = r;
            return;
        }
        length = log_u32(st, payload);
        if (length == 0) bad_log(rs, -7014, static_cast<int64_t>(st->RBA_block), "Redo record of length 0 at a block start");
    }
    const unsigned first_seq = seq;
    const int64_t record_at = static_cast<int64_t>(st->RBA_block) + BLOCK_HEADER_SIZE + st->RBA_offset;
    if (is_debug_level_enabled(1)) {
        dumpval(1, "RBA_offset", st->RBA_offset);
        dumpval(1, "redo size", length);
    }
    if (length >= static_cast<uint32_t>(MAX_RBA_SIZE - 1)) {
        char what[160];
        snprintf(what, sizeof what, "Redo size larger than static buffer allocated (record length %u)", length);
        bad_log(rs, -7003, record_at, what);
    }
    // The header must fit in the record: its length follows from the VLD, which lies in the
    // first block (a record never starts in the last 20 bytes of a block).
    unsigned vld = payload[st->RBA_offset + 4];
    redoblock_pos_t hp = set_by_VLD(vld, st);
    uint32_t min_length = hp.skip ? 8 : static_cast<uint32_t>(hp.len);
    if (length < min_length) {
        char what[160];
        snprintf(what, sizeof what, "Redo record length %u is shorter than its %u-byte header (VLD %u)", length, min_length, vld);
        bad_log(rs, -7017, record_at, what);
    }

    // Copy the record's part of each block; the following blocks must all be in this chunk.
    rb->rbbuffer = static_cast<unsigned char*>(malloc_c(-5043, length));
    const unsigned start = st->RBA_offset;
    uint32_t copied = std::min<uint32_t>(length, payload_size - start);
    memcpy(rb->rbbuffer, payload + start, copied);
    unsigned end_in_last = start + copied;
    while (copied < length) {
        r = next_block(rs, 1, 0, &payload, &seq);
        if (r == RB_END_OF_LOG) {
            // The log ends by its file header inside this record: the length or the block count
            // is wrong, and taking it for the end of the log would lose the rest.
            char rba[40];
            format_rba(rba, first_seq, static_cast<uint32_t>(st->RBA_block / bs), start + BLOCK_HEADER_SIZE);
            char what[300];
            snprintf(what, sizeof what,
                     "Redo record of %u bytes at RBA %s (thread %u) runs past the end of the log, %" PRIu64
                     " blocks by its file header",
                     length, rba, st->thread, blocks_by_header(st));
            bad_log(rs, -7053, record_at, what);
        }
        if (r < 0) {
            if (r == RB_NEED_CHUNK)
                check_progress(rs, entry_block, st->RBA_block, start, length, st->fileoffset_current);
            rb->status = r;
            return;
        }
        uint32_t part = std::min<uint32_t>(length - copied, payload_size);
        memcpy(rb->rbbuffer + copied, payload, part);
        copied += part;
        end_in_last = part;
    }

    if (is_debug_level_enabled(1)) dumpval(1, "bytes_read", copied);
    rb->seq = first_seq;
    rb->RBA_block = static_cast<unsigned>(st->RBA_block / bs);
    rb->RBA_offset = start;
    // Where the next record starts: in the same block when more than 20 bytes (8 in version 9)
    // of its payload are left, else at the next block.
    unsigned left = payload_size - end_in_last;
    if (left > boundary_for(st)) {
        st->RBA_offset = end_in_last;
        st->RBA_block = st->RBA_block_last - bs;
    } else {
        st->RBA_offset = 0;
        st->RBA_block = st->RBA_block_last;
    }
    if (is_debug_level_enabled(1)) {
        dumpval(1, "left_to_read", left);
        dumpval(1, "RBA_block", st->RBA_block);
    }
    rb->bytes_read = length;
    mine_read_block_info(rs, rb);
}

}  // namespace

void* get_redo_block_int(void* v_reader_structs, int flush_queue) {
    reader_structs_t* rs = reader_structs_from(v_reader_structs);
    reader_status_t* st = rs->reader_status;
    parser_thread_state_t* th = rs->th_state;
    if (flush_queue) {
        // The log has ended: what LWN ordering still holds goes out, lowest SCN first.
        if (!LWN_queue_is_empty(th)) return return_pop_LWN(th, st);
        dbgprintf(1, "EOF - flush queue\n");
        plog_write_out_pending();
        auto* rb = static_cast<rb_info_t*>(calloc_c(-5041, sizeof(rb_info_t)));
        rb->thread = st->thread;
        rb->is_void = 1;
        rb->status = RB_END_OF_LOG;
        return rb;
    }
    if (LWN_queue_can_release(th)) return return_pop_LWN(th, st);

    auto* rb = static_cast<rb_info_t*>(calloc_c(-5041, sizeof(rb_info_t)));
    rb->thread = st->thread;
    st->fileoffset_current = static_cast<int64_t>(st->RBA_block);
    const uint64_t saved_block_last = st->RBA_block_last;
    const int64_t saved_current = st->fileoffset_current;
    const unsigned saved_offset = st->RBA_offset;
    const uint64_t saved_block = st->RBA_block;
    const int saved_initial_done = st->initial_done;

    try {
        if (st->RBA_block == 0) {
            read_header_unit(rs, rb, true);
        } else if (st->RBA_block == st->redolog_block_size) {
            read_header_unit(rs, rb, false);
        } else {
            read_record_unit(rs, rb);
        }
    } catch (...) {
        free_rb_info(rb);
        throw;
    }
    const bool is_record = rb->status >= 0 && rb->block_type == BLOCK_TYPE_RECORD && !rb->is_void;
    if (is_record && st->lwn_reorder) create_LWN_queue(th);
    if (is_record && !has_LWN_queue(th) && rb->SCN > mine_stop_SCN()) {
        // Beyond the stop SCN: not delivered, and read again from its first block next time.
        st->mine_next_SCN_read = rb->SCN;
        st->initial_done = saved_initial_done;
        free_c(rb->rbbuffer);
        rb->rbbuffer = nullptr;
        rb->bytes_read = 0;
        rb->status = RB_PAST_STOP_SCN;
    }
    if (rb->status < 0) {
        // Nothing delivered: the same unit is read again from its first block next time.
        st->RBA_block_last = saved_block_last;
        st->fileoffset_current = saved_current;
        st->RBA_offset = saved_offset;
        st->RBA_block = saved_block;
        // The host reads on, waits or ends here: the PLOG's complete entries do not wait for it.
        try {
            plog_write_out_pending();
        } catch (...) {
            free_rb_info(rb);
            throw;
        }
        return rb;
    }
    rb->status = RB_DELIVERED;
    st->fileoffset_needed = static_cast<int64_t>(st->RBA_block);
    if (is_record) {
        th->last_RBA_read = record_rba_t{rb->RBA1, rb->RBA2, rb->RBA3};
        if (has_LWN_queue(th)) return order_by_LWN(th, st, rb);
    }
    return rb;
}

int rb_info_status(void* rb_info) { return unit_from(rb_info)->status; }
int rb_info_is_parse(void* rb_info) { return static_cast<int>(unit_from(rb_info)->is_parse); }
int rb_info_is_output(void* rb_info) { return static_cast<int>(unit_from(rb_info)->is_output); }
