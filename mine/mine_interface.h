// The mine engine as the host sees it: the engine states it creates and passes back as opaque
// handles, and every entry point the host calls. The library has no main loop; the host drives
// the reading of each log block by block and decides for every record whether it is parsed.
//
// Order of use: debug level, parser state, one reader state per redo thread, dictionary load;
// per thread the trace and profiler files; per PLOG the PLOG file and its numbering; per log the
// open calls, then the reading loop over units; then closing.
#pragma once

#include <cstdint>
#include <cstdio>

struct transaction_list_t;
struct rb_info_t;
struct RBA_LWN_queue_t;
struct plog_output_t;

struct parser_config_t {
    FILE* plog;
    int plog_has_written_header;
    int chunksize;
    int read_in_chunk;
    int written_to_chunk;
    int plog_id;
    uint8_t is_query_mode;
    uint8_t is_lob_enabled;
    uint8_t do_apply_loop_prevention;
    uint8_t is_unicode_db;
    uint8_t is_main_log;
    uint8_t mine_skip_unneeded_changes;
    uint8_t dpump_skip_mode_enabled;
    uint8_t dpump_skip_mode_in_effect;
    char* dpump_skip_mode_pattern;
    uint32_t lob_assembly_size;
    uint32_t compatibility_vsn;
    void* plog_write_queue_first;
    void* plog_write_queue_last;
    uint64_t plog_write_queue_SCN;
    int plog_write_queue_min_thread;
    int plog_write_queue_max_thread;
    uint8_t plog_cache_dict;
    // The writer's output buffer (plog_writer.cpp; made with the parser state, none: each entry is
    // written as it is taken), and how long at most a complete entry may wait in it before it is
    // written to the file (MINE_PLOG_WRITE_MS; 0: written at every flush of the queue).
    plog_output_t* plog_out;
    uint32_t plog_write_ms;
    uint8_t disable_5_19;
    int report_invalid_data;
    int fix_invalid_data;
    unsigned char* fixed_invalid_date_val;
    int fixed_invalid_date_len;
    uint8_t disable_iot;
    uint8_t add_tag_rba;
    // The database id of the last redo header read: a PLOG opened later gets its header entry at
    // once, so that it is the file's first entry even when the switch happens inside a log.
    uint8_t dbid_known;
    uint32_t dbid_raw;
    // The container mined from the log of a multitenant database (the one whose dictionary is
    // loaded): 0 for none (a log of a database without containers, or the root alone). Set when
    // the records of that container showed their undo kept in the root's undo segments.
    uint16_t container_id;
    uint8_t container_undo_in_root;
};

struct parser_structs_t {
    parser_config_t* parser_config;
};

struct filesystem_reader_config_t {
    FILE* fhandle;
    int io_size;
    int chunk_size;
    unsigned char* read_buffer;
    int64_t fileoffset;
    int actual_read;
};

struct ASM_reader_config_t {
    int asm_filehandle;
    unsigned char* read_buffer;
    int blocksize;
    int filesize;
    int filetype;
    int chunk_size;
    int64_t fileoffset;
    int actual_read;
    void* asm_connection;  // the host's connection object (host::object_ref owned by the ASM reader)
};

struct reader_status_t {
    int bytes_allocated;
    unsigned char* rbbuffer;
    int64_t fileoffset;
    int64_t fileoffset_needed;
    int first_RBA_offset;
    int actual_read;
    unsigned char* raw_data;
    int64_t fileoffset_current;
    unsigned redolog_block_size;
    uint64_t RBA_block;       // file offset of the block where the next record starts (logs may pass 2 GiB)
    unsigned RBA_offset;
    uint64_t RBA_block_last;  // end offset of the last block read
    int status;
    unsigned seq;
    unsigned thread;
    unsigned checksum;
    uint64_t mine_last_SCN;
    uint64_t mine_last_SCN_at_start;
    uint64_t mine_next_SCN;
    uint64_t mine_next_SCN_read;
    uint64_t mine_next_SCN_at_start;
    unsigned mine_next_dtime;
    unsigned lwn_reorder;
    unsigned block_size;
    unsigned block_count;
    int trace_enabled;
    int dbversion;
    unsigned endian_file;
    int initial_done;
    // Online-log checks: a block that failed its checksum once (retried after a pause), the file
    // offset of the block that failed in the chunk validation (-1: none), whether the file type
    // byte has set the structure alignment, and the bytes the last chunk read returned before
    // validation cut it to its valid prefix.
    int checksum_race_condition_loop;
    int64_t checksum_failed_offset;
    int filetype_known;
    int skip_unknown_VLD;  // MINE_SKIP_UNKNOWN_VLD: a record of an unknown VLD is skipped with a warning
    int chunk_bytes_read;
    // The blocks of the chunk that its validation passed (file offset and length).
    int64_t validated_offset;
    int validated_bytes;
};

inline constexpr int PREPARSED_CHANGES = 256;
inline constexpr int RBA_TEXT_SIZE = 40;
// A record's address: log sequence, block, offset in the block.
struct record_rba_t {
    uint32_t seq, block, offset;
};

struct reader_structs_t;

struct parser_thread_state_t {
    int thread;
    int ora_dtime;
    uint32_t change_obj_id, obj_id, tabn, rollback_obj_id;
    int xid1, xid2, xid3;
    uint32_t undo_uba1;
    uint16_t undo_uba2;
    uint8_t undo_uba3;
    uint32_t redo_uba1;
    uint16_t redo_uba2;
    uint8_t redo_uba3;
    uint32_t rb_uba1;
    uint16_t rb_uba2;
    uint8_t rb_uba3;
    uint8_t rb_ktubu_slt;
    uint32_t rb_ktubu_dba;
    uint8_t rb_ktubu_rci;
    uint8_t undo_ktubu_slt;
    uint8_t undo_ktubu_rci;
    uint32_t undo_ktubu_dba;
    int bdba;
    int SCN1, SCN2;
    uint64_t SCN;
    FILE* trace;
    int trace_enabled;
    FILE* profiler;
    int profiler_enabled;
    int profiler_fileid;
    char* profiler_filename;
    int64_t profiler_file_written;
    unsigned memorydump_address;
    unsigned compatibility_vsn;
    const unsigned char* change_start;
    uint32_t preparsed_obj_id[PREPARSED_CHANGES];
    uint8_t preparsed_suplog[PREPARSED_CHANGES];
    uint8_t preparsed_idxop_suplog[PREPARSED_CHANGES];
    uint8_t preparsed_suplog_has_slot_info[PREPARSED_CHANGES];
    uint32_t preparsed_bdba[PREPARSED_CHANGES];
    uint8_t preparsed_opc_major[PREPARSED_CHANGES];
    uint8_t preparsed_opc_minor[PREPARSED_CHANGES];
    uint16_t preparsed_slot[PREPARSED_CHANGES];
    int preparsed_used;  // leading entries of the preparsed_* arrays the last record may have set
    // The transaction of the record's undo change, known from the pre-parse pass: fetched from
    // memory before the parse pass needs it.
    int prefetch_xid1, prefetch_xid2, prefetch_xid3;
    bool has_prefetch_xid;
    transaction_list_t* tran_opened_in_this_block_by_5_2;
    int cur_chg_major, cur_chg_minor, is_output, saw_init_complete, is_lob_enabled, is_unicode_db,
        rollback_in_progress;
    int prev_DDL_partno, prev_DDL_parts_total;
    char* prev_DDL_text;
    char* prev_DDL_logon_schema;
    char* prev_DDL_user_schema;
    char* prev_DDL_object_owner;
    char* prev_DDL_object_name;
    int prev_DDL_object_id, prev_DDL_base_object_id;
    unsigned endian_arch, endian_file;
    uint32_t RBA1, RBA2, RBA3;
    // Records held for LWN ordering: a header element, then the held records by (SCN, SUBSCN);
    // null while the thread has no queue (LWN ordering was off when its records were read).
    RBA_LWN_queue_t* RBA_LWN_queue_first;
    RBA_LWN_queue_t* RBA_LWN_queue_last;
    // The last record delivered, and the last one LWN ordering released: their addresses, made
    // a text ("0x%06x.%08x.%04x", rba_text) only when asked.
    record_rba_t last_RBA_read;
    record_rba_t last_RBA_dequeued;
    uint64_t current_LCR_id;
    void* cfa_long_chain_first;
    uint8_t check_min_RBA_present;
    uint32_t check_min_RBA1, check_min_RBA2, check_min_RBA3, check_min_RBAsubseq;
    uint8_t check_max_RBA_present;
    uint32_t check_max_RBA1, check_max_RBA2, check_max_RBA3, check_max_RBAsubseq;
    uint32_t parsed_min_RBA1, parsed_min_RBA2, parsed_min_RBA3, parsed_min_RBAsubseq;
    uint32_t parsed_max_RBA1, parsed_max_RBA2, parsed_max_RBA3, parsed_max_RBAsubseq;
    uint8_t held_on_RBA_limit;
    reader_structs_t* reader_structs;
};

struct reader_structs_t {
    reader_status_t* reader_status;
    parser_thread_state_t* th_state;
    filesystem_reader_config_t* filesystem_reader_config;
    ASM_reader_config_t* ASM_reader_config;
    int file_type;  // 0 no log open, 1 file system, 2 ASM
    char* log_filename;  // the open log, for reports
};

inline constexpr int FILE_TYPE_NONE = 0;
inline constexpr int FILE_TYPE_FILESYSTEM = 1;
inline constexpr int FILE_TYPE_ASM = 2;
// Largest redo record; the assembly buffer also holds the part of the first block before the
// record and the rest of its last block after it.
inline constexpr int MAX_RBA_SIZE = 1048576;
inline constexpr int MAX_BLOCK_SIZE = 4096;
inline constexpr int RBBUFFER_SIZE = MAX_RBA_SIZE + 2 * MAX_BLOCK_SIZE;
inline constexpr uint64_t LCR_IDS_PER_THREAD = 10000000;
inline constexpr unsigned MAX_REDO_THREAD = 254;  // the highest thread whose entries a PLOG can carry

// The first thread state ever created; the PLOG footer is written with it.
extern parser_thread_state_t* first_thread_state;

// Typed access to the opaque handles the host passes back (fatal -6123 on a null handle).
parser_structs_t* parser_structs_from(void* v_parser_structs);
reader_structs_t* reader_structs_from(void* v_reader_structs);

// ---- Entry points called by the host ---------------------------------------------------------

// State creation.
void* mine_initialize_parser_structs(int is_query_mode, int is_lob_enabled, int do_apply_loop_prevention,
                                     int is_unicode_db, int mine_skip_unneeded_changes, unsigned lob_assembly_size,
                                     int dpump_skip_mode_enabled, int dpump_skip_mode_in_effect,
                                     const char* dpump_pattern, int plog_cache_dict, int disable_iot);
void* mine_initialize_reader_structs(void* v_parser_structs);

// Logs.
int mine_filesystem_open_log(void* v_reader_structs, const char* filename, int io_size, int chunk_size);
int mine_filesystem_reopen_log(void* v_reader_structs, const char* filename, int io_size, int chunk_size);
int mine_ASM_open_log(void* v_reader_structs, const char* filename, int chunk_size);
int mine_ASM_reopen_log(void* v_reader_structs, const char* filename, int chunk_size);
int mine_filereader_open_log(void* v_reader_structs, unsigned logseq, unsigned thread);
int mine_filesystem_close_log(void* v_reader_structs);
int mine_ASM_close_log(void* v_reader_structs);

// Reading.
int file_read(void* v_reader_structs);
int check_blocks_in_buffer(void* v_reader_structs, long long offset, int dbversion);
int file_read_publish(void* v_reader_structs);
void* get_redo_block_int(void* v_reader_structs, int flush_queue);
int rb_info_status(void* rb_info);
int rb_info_is_parse(void* rb_info);
int rb_info_is_output(void* rb_info);
long long mine_read_fileoffset_needed_C(void* v_reader_structs);
int mine_free_redo_block(void* rb_info);

// Parsing.
int mine_redo_block(void* v_parser_structs, void* rb_info, void* v_reader_structs, int is_output);
int mine_redo_block_nonparse(void* v_parser_structs, void* rb_info, void* v_reader_structs, int is_output);
int mine_update_SCNs_in_status(void* v_reader_structs);

// PLOG files.
int mine_parser_open_plog(void* v_parser_structs, const char* filename, int plog_seq, const char* mine_uuid);
int mine_parser_close_plog(void* v_parser_structs);
// Closes the PLOG of a failed run with the abort marker (reason: why the run failed) in place of
// the footer: the file never reads as complete.
int mine_parser_abort_plog(void* v_parser_structs, const char* reason);
// The size of the open PLOG in bytes as it will be on disk once written out: the file so far and
// the complete entries still in the writer's buffer (not the queue of the current SCN). 0 when
// no PLOG is open. A host that ends a PLOG at a size asks this rather than the file system.
long long mine_plog_size_Perl(void* v_parser_structs);
int mine_Perl_clear_mine_structs_new_plog(void* v_parser_structs, int plog_seq, int add_tag_rba);
int mine_Perl_clear_mine_structs_new_plog_per_thread(void* v_reader_structs, int plog_seq);
int mine_Perl_mine_structs_new_plog_RBA_per_thread(void* v_reader_structs, int min_RBA_present, unsigned min_RBA1,
                                                   unsigned min_RBA2, unsigned min_RBA3, unsigned min_RBAsubseq,
                                                   int max_RBA_present, unsigned max_RBA1, unsigned max_RBA2,
                                                   unsigned max_RBA3, unsigned max_RBAsubseq);
int mine_Perl_mine_structs_get_RBA_parsed_limits(void* v_reader_structs, unsigned* min_RBA1, unsigned* min_RBA2,
                                                 unsigned* min_RBA3, unsigned* min_RBAsubseq, unsigned* max_RBA1,
                                                 unsigned* max_RBA2, unsigned* max_RBA3, unsigned* max_RBAsubseq);

// SCN settings.
int mine_Perl_sets_C_last_scn(void* v_reader_structs, const char* mine_last_SCN);
int mine_Perl_sets_C_next_scn(void* v_reader_structs, const char* mine_next_SCN, int at_start);
int mine_Perl_sets_C_lwn_reorder(void* v_reader_structs, unsigned lwn_reorder);
// The container (pluggable database) whose changes are mined: the one the dictionary is of; 0
// for none. Changes of other containers are not mined.
int mine_Perl_sets_C_container_id(void* v_parser_structs, unsigned container_id);
int set_stop_SCN(const char* chr_stop_SCN, const char* chr_check_first_SCN);
// The process-wide stop SCN (0 until the host sets one: every record with an SCN is then beyond
// it) and the SCN below which a record returned from an LWN queue is reported.
uint64_t mine_stop_SCN();
uint64_t mine_check_first_SCN();

// Diagnostics.
int mine_open_oratrace(void* v_reader_structs, const char* filename, int is_enabled);
int mine_close_oratrace(void* v_reader_structs);
int mine_open_profiler(void* v_reader_structs, const char* filename, int is_enabled);
int mine_close_profiler(void* v_reader_structs);
int perl_instrument(void* v_reader_structs, const char* func, int line, const char* comment);
int mine_set_memorydump_address(void* v_reader_structs, unsigned memorydump_address);
int mine_Perl_sets_C_debug_level(int new_level);
int mine_dump_all_omitbuf_Perl();
int mine_dump_peh_trace_Perl();
int mine_dump_memory_accounting_Perl();
int mine_clear_memory_acc_Perl();
int mine_set_memory_limit_Perl(long long memory_limit_mb);
int malloc_check_Perl(int force);

// Redo trace of one thread (text of what the parser saw).
void trace_printf_on(parser_thread_state_t* th_state, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Text for the redo trace of the thread, when its trace is on; the arguments are not evaluated
// otherwise (a macro, so that the common case costs one test and no call).
#define trace_printf(th_state, ...)                                                 \
    do {                                                                           \
        parser_thread_state_t* trace_th_ = (th_state);                             \
        if (trace_th_->trace_enabled) trace_printf_on(trace_th_, __VA_ARGS__);      \
    } while (0)
void trace_printf_clear(parser_thread_state_t* th_state);

// Profiler mark of one thread.
void instrument(parser_thread_state_t* th_state, const char* func, int line, const char* comment);

// Parses an SCN given as decimal text: digits only, at most 2^64-1. False for anything else.
bool parse_scn_text(const char* text, uint64_t* scn);
