// Writing PLOG files: the 16-byte file header, entries as little-endian words through a queue
// that holds the entries of one SCN and gives them grouped by redo thread (ascending, posting
// order kept within a thread) to an output buffer written out in whole entries, and the footer
// with the CRC-32 of everything before it.
#pragma once

#include <cstddef>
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
    uint32_t* data;  // private copy of the words (-5266), or null when peh holds them
    uint32_t count;
    // A posted entry kept as it is, its words filled straight into the output when it is taken
    // (one copy instead of two); owned by the queue.
    plog_entry_header_t* peh;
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
    plog_write_queue_entry_t first_run;  // the element's first run (an entry has one run as a rule)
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

// ---- Output ----
// Complete entries taken from the queue wait in the writer's output buffer and reach the file with
// write(2), whole entries per write: when the buffer is full, after a flush of the queue once they
// have waited parser_config_t::plog_write_ms (MINE_PLOG_WRITE_MS, default PLOG_WRITE_MS_DEFAULT;
// 0: at every flush), when the reader returns to the host, and whenever a file is begun or ended.
// A writer without a buffer writes each entry as it is taken. Write errors: -2103 "Failed to write
// to plog" where an entry is taken, -9097 "Flush data to disk" where the buffer is written out.
// The buffer of a main PLOG's writer: 1 MiB, or a sixty-fourth of the engine's memory limit when that
// is less (64 KiB at least). Large writes matter: the file system's cost per write(2) can exceed
// its cost per byte many times over (measured here: 1.4 GB written 64 KiB at a time took 4.4 s of
// system time, 256 KiB at a time 0.3 s).
inline constexpr size_t PLOG_OUTPUT_BYTES = 1024 * 1024;
inline constexpr size_t PLOG_OUTPUT_BYTES_MIN = 64 * 1024;
inline constexpr uint32_t PLOG_WRITE_MS_DEFAULT = 100;

// Gives the writer its output buffer (as above for a main PLOG, less for an auxiliary log; purpose
// -5304), kept for every file it writes; and takes it back (the writer must have written it out).
void plog_make_output(parser_config_t* pc);
void plog_release_output(parser_config_t* pc);

// Flushes the queue and writes the buffer out: everything posted so far (but entries held at an
// RBA limit) is in the file.
void plog_writeflush(parser_config_t* pc);
// Takes one complete entry whose words are already in file order (little-endian), after everything
// taken before it. Write errors are reported with `errorno`.
void plog_append_entry_words(parser_config_t* pc, const uint32_t* words, size_t count, int errorno = -2103);
// Writes the buffer out (errors with `errorno`, "Flush data to disk").
void plog_write_out(parser_config_t* pc, int errorno = -9097);
// Writes out the buffer of the main PLOG being written, if any: called where the engine returns to
// the host with nothing more to mine for now, so that complete entries never wait there.
void plog_write_out_pending();
// The bytes of the PLOG once its buffer is written out (the file so far and the complete entries
// waiting); 0 without an open PLOG.
uint64_t plog_bytes(const parser_config_t* pc);
// The clock that times write-outs, in milliseconds (tests set their own; nullptr: the monotonic
// clock).
void plog_set_clock(int64_t (*now_ms)());

// Writes the header entry straight to the file, ahead of anything queued: a file's first entry
// is always its header entry, even when entries held back at an RBA limit wait in the queue. The
// buffer is written out with it.
void plog_write_header_entry(parser_config_t* pc, plog_entry_header_t* peh);
// The header entry of a file: the database id (the 4 bytes of the redo header's id as they
// stand in the log), then the mine identity, the sequence and the feature word.
plog_entry_header_t* plog_make_header_entry(const parser_config_t* pc, uint32_t dbid_raw);
// Flushes the queue and writes the buffer out, writes the footer with the checksum of the file so
// far, writes it out. Entries held at an RBA limit stay queued: they belong to the next PLOG.
void plog_write_footer(parser_config_t* pc);
// Ends the PLOG of a failed run with the abort marker in place of the footer: the complete entries
// still in the buffer are written out first, then the marker with the checksum of the file so far
// and `reason` (cut to a bounded length). Nothing is taken from the queue, and
// nothing is allocated through the accounting allocator: the failure may have left the queue half
// built or the memory limit reached. Returns 0 when the marker reached the file, -1 otherwise.
int plog_write_abort_marker(parser_config_t* pc, const char* reason);

uint64_t plog_get_SCN_min();
uint64_t plog_get_SCN_max();
int dec_mine_stat(int32_t object_id);

// Queued elements (for tests and diagnostics).
int plog_queue_length(const parser_config_t* pc);
