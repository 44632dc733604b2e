// Writing PLOG files: the 16-byte file header, entries as little-endian words through a queue
// that holds the entries of one SCN and writes them grouped by redo thread (ascending, posting
// order kept within a thread), and the footer with the CRC-32 of everything before it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "mine/mine_interface.h"
#include "plog/plog_entry.h"

inline constexpr unsigned char plog_signature[8] = {0x50, 0x4C, 0x4F, 0x47, 0x0A, 0x20, 0x0D, 0x20};
inline constexpr uint32_t PLOG_MAJOR_FILE_VERSION = 1;
inline constexpr uint32_t PLOG_MINOR_FILE_VERSION = 1;
inline constexpr uint32_t PLOG_FEATURE_CACHE_DICT = 1;  // feature bit 0
inline constexpr uint32_t PLOG_KNOWN_FEATURES = PLOG_FEATURE_CACHE_DICT;
inline constexpr int PLOG_NO_THREAD = -1;
inline constexpr size_t PLOG_ABORT_REASON_MAX = 1000;  // bytes of the reason an abort marker keeps  // the footer belongs to no redo thread

struct plog_write_queue_entry_t {
    plog_write_queue_entry_t* next;
    uint32_t* data;  // private copy of the words (-5266)
    uint32_t count;
};

struct plog_write_queue_t {
    parser_thread_state_t* th_state;
    uint8_t has_RBA_info;
    uint32_t RBA1, RBA2, RBA3, RBAsubseq;
    int32_t thread;
    uint32_t entry_type, entry_subtype;
    plog_write_queue_entry_t* entry;
    plog_write_queue_entry_t* last_entry;
    void* plog_cache_dict_pending_first;
    plog_write_queue_t* next;
};

// A table whose entries are diverted to an auxiliary log while CREATE TABLE ... AS SELECT fills
// it; the table record of the transaction assembly holds one.
struct aux_log_target_t {
    uint8_t enabled;               // diversion is on
    const char* xid_text;          // the transaction id text given to the host for a file name
    parser_config_t* aux_pc;       // the auxiliary log's writer, made on first use
    char* aux_log_name;            // the file (-5301)
    int delete_after_repost;
};

int plog_write_header(parser_config_t* pc);
int plog_write_header_FILE(FILE* plog);

void plog_post4write_entry(parser_thread_state_t* th_state, parser_config_t* pc, plog_entry_header_t* peh,
                           int is_output, uint64_t SCN, int thread, void* lcr);
void plog_post4write_entry_aux_log(parser_thread_state_t* th_state, aux_log_target_t* tictas, parser_config_t* pc,
                                   plog_entry_header_t* peh, int is_output, uint64_t SCN, int thread, void* lcr);

// Writes what the auxiliary log's queue holds, closes the file and releases its writer (the file
// itself stays for the re-posting).
void plog_aux_log_release(aux_log_target_t* tictas);

plog_write_queue_t* new_plog_queue_entry(parser_config_t* pc, uint64_t SCN, int thread, parser_thread_state_t* p);
uint32_t plog_write_data(parser_config_t* pc, const uint32_t* data, uint32_t count, int flip_endian, uint64_t SCN,
                         int thread);
void finish_plog_queue_entry(uint64_t SCN, int thread);
void flush_plog_entries(parser_config_t* pc);
void plog_writeflush(parser_config_t* pc);

// Writes the header entry straight to the file, ahead of anything queued: a file's first entry
// is always its header entry, even when entries held back at an RBA limit wait in the queue.
void plog_write_header_entry(parser_config_t* pc, plog_entry_header_t* peh);
// The header entry of a file: the database id (the 4 bytes of the redo header's id as they
// stand in the log), then the mine identity, the sequence and the feature word.
plog_entry_header_t* plog_make_header_entry(const parser_config_t* pc, uint32_t dbid_raw);
// Flushes the queue, writes the footer with the checksum of the file so far, flushes again.
// Entries held at an RBA limit stay queued: they belong to the next PLOG.
void plog_write_footer(parser_config_t* pc);
// Ends the PLOG of a failed run with the abort marker in place of the footer: the checksum of
// the file so far, and `reason` (cut to a bounded length). Nothing is taken from the queue, and
// nothing is allocated through the accounting allocator: the failure may have left the queue half
// built or the memory limit reached. Returns 0 when the marker reached the file, -1 otherwise.
int plog_write_abort_marker(parser_config_t* pc, const char* reason);

uint64_t plog_get_SCN_min();
uint64_t plog_get_SCN_max();
int dec_mine_stat(int32_t object_id);

// Queued elements (for tests and diagnostics).
int plog_queue_length(const parser_config_t* pc);
