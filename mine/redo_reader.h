// The redo log reader: validates the blocks of each chunk read from a log and cuts the block
// stream into units (the file header block, the redo header block, one unit per redo record,
// reassembled when it spans blocks). Units are handed to the host, which passes them to the
// parser. Its job ends at the record boundary: only as much of a record header is decoded as
// placement and SCN bookkeeping need.
#pragma once

#include <cstdint>
#include <string>

#include "mine/mine_interface.h"

inline constexpr int BLOCK_HEADER_SIZE = 16;
inline constexpr uint8_t FILETYPE_REDO_9 = 0x02;
inline constexpr uint8_t FILETYPE_REDO_10 = 0x22;
inline constexpr uint8_t FILETYPE_REDO_10_HPUX = 0x42;
inline constexpr uint8_t FILETYPE_REDO_10_4K = 0x82;
inline constexpr uint32_t REDO_FILE_MAGIC = 0x7A7B7C7D;

// Unit statuses.
inline constexpr int RB_DELIVERED = 0;
inline constexpr int RB_NEED_CHUNK = -1;
inline constexpr int RB_END_OF_LOG = -2;
inline constexpr int RB_NOT_YET_VALID = -3;
inline constexpr int RB_LOG_REUSED = -4;
inline constexpr int RB_PAST_STOP_SCN = -10;
inline constexpr int RB_HELD_FOR_LWN = -11;

enum : unsigned { BLOCK_TYPE_FILE_HEADER = 1, BLOCK_TYPE_REDO_HEADER = 2, BLOCK_TYPE_RECORD = 3 };

struct rb_info_t {
    unsigned thread, seq;
    unsigned RBA_block;   // block number where the record starts
    unsigned RBA_offset;  // record's offset in that block's payload (RBA byte offset - 16)
    unsigned bytes_read;
    unsigned block_type;
    unsigned is_void, is_parse, is_output;
    unsigned checksum;
    unsigned char* rbbuffer;
    unsigned VLD;
    unsigned SCN1, SCN2;
    uint64_t SCN;
    unsigned SUBSCN;
    unsigned LWN_SCN1, LWN_SCN2;
    uint64_t LWN_SCN;
    uint32_t RBA1, RBA2, RBA3, RBA_subseq;
    unsigned LWN_len, NST;
    unsigned ora_dtime;
    int status;
};

// Positions of the record header fields for a VLD (-1: absent) and its aligned length.
struct redoblock_pos_t {
    int len;
    int SCN1, SCN2, SUBSCN, ora_dtime, LWN_SCN1, LWN_SCN2, LWN_len, NST;
    bool skip;  // void record
};
redoblock_pos_t set_by_VLD(unsigned VLD, const reader_status_t* rstatus);

// XOR of the block's 32-bit words, folded to 16 bits: 0 for an intact block.
unsigned ora_checksum(unsigned block_size, const unsigned char* buffer);

int read_one_block(reader_structs_t* rs, unsigned char* buf, int check_RBA, int check_checksum, int is_fileheader,
                   unsigned* bytes_read_out, unsigned* seq);
void mine_read_check_header(reader_status_t* rstatus, rb_info_t* rb_info);
void mine_read_block_info(reader_structs_t* rs, rb_info_t* rb_info);
void set_thstate_byteorder(reader_status_t* rstatus, parser_thread_state_t* th_state);
void free_rb_info(rb_info_t* rb_info);
// A record address as "0x%06x.%08x.%04x" (at most 30 characters and the terminator).
void format_rba(char* out, uint32_t seq, uint32_t block, uint32_t offset);
std::string rba_text(const record_rba_t& rba);

// The pause before a block whose checksum failed is read again (an online log being written).
void set_checksum_retry_pause_ms(int ms);
