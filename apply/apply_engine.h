// The apply engine's two states as the host holds them (the reader state and the applier state),
// the per-thread SCN positions the host sets at start, the per-PLOG counters, and the entry points
// that set and read them.
//
// The host keeps both states as opaque numbers and passes them back on every call; nothing here
// frees them. Entry 0 of the thread positions is a template: what the host sets for thread 0 is
// copied (deeply: the last XID is the entry's own) into each thread entry when it is first made,
// and the coordinator files entries of thread 0 under thread 1's positions.
//
// Reading PLOGs is apply_reader.cpp, coordinating LCRs coordinator.cpp.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "lcrsql/lcr.h"

// Error numbers of the apply engine's entry.
inline constexpr int APPLY_ERR_THREAD = -9999;         // "thread invalid", thread id checks
inline constexpr int APPLY_ERR_NULL_STRUCTS = -6181;   // "NULL structs passed"
inline constexpr int APPLY_ERR_SCN_TEXT = -6188;       // an SCN argument that is no decimal number

// Redo threads a PLOG can carry entries of: LCR ids are numbered from thread x 10,000,000.
inline constexpr uint64_t APPLY_LCR_IDS_PER_THREAD = 10000000;
inline constexpr int APPLY_MAX_THREAD = 254;
// An LCR's key across PLOGs: PLOG sequence x this + LCR id (savepoint ids are such keys).
inline constexpr uint64_t APPLY_LCR_KEY_PLOG_FACTOR = 1000000000ULL;

struct apply_thread_info_t {
    uint64_t apply_current_SCN;
    uint64_t apply_max_SCN;
    uint64_t apply_current_SCN_initial;
    uint64_t apply_start_SCN;           // restart point: lowest start of the thread's open transactions
    uint64_t apply_start_SCN_at_start;  // entries below it are not coordinated
    // The XIDs committed at apply_current_SCN, separated by ","; a restart applies a transaction
    // committed at that SCN unless it is one of them.
    std::string apply_last_xid;
    // RBA of the last entry coordinated on the thread; after a PLOG restart the limit up to which
    // re-read entries are skipped.
    uint32_t RBA1, RBA2, RBA3, RBAsubseq;
    uint8_t initial_XID_found;
    uint8_t reload_mode;
    uint8_t init_done;
};

struct apply_reader_config_t {
    plog_file_t* plog_file_current;
    int plog_id;
    uint64_t Perl_apply_start_SCN;
    uint64_t Perl_apply_max_SCN;
    uint8_t reload_mode;
    int thread_info_cnt;  // highest thread with an entry; -1: none
    std::vector<apply_thread_info_t> thread_infos;
    uint32_t apply_max_dtime;
    int saw_init_complete;
    int is_query_mode;
    int trace_bind_mode;
};

struct apply_reader_structs_t {
    apply_reader_config_t* apply_reader_config;
    plog_file_t* plog_file_first;  // the registry (apply_reader.cpp)
    uint8_t plog_cache_dict_enabled;
    // Entry types met that the coordinator has no use for, each reported once.
    std::set<uint64_t> unknown_entry_types_reported;
};

struct apply_applier_plog_stats_t {
    int32_t stat_valid_SQL;
    int32_t stat_error_SQL;
    int32_t stat_invalid_SQL;
    int32_t stat_ignored_inst_SQL;
    int32_t stat_ignored_instSCN_SQL;
    int32_t stat_ignored_lastSCN_SQL;
    int32_t stat_apply_conflict;
    int32_t stat_tran_open;
    int32_t stat_tran_commit;
    int32_t stat_tran_rollback;
    int32_t stat_tran_ignoredSCN;
    int32_t stat_tran_empty;
};

struct apply_applier_structs_t {
    apply_applier_plog_stats_t* plog_stats;
    int32_t apply_driver;
    int32_t commit_seq;  // transaction ends passed to appliers
    int shorten_cdc_names;
    int check_lookahead_conflicts;
    int log_lookahead_conflicts;
    int32_t count_lookahead_read;
    // Tables of LCRs left out because the apply dictionary does not know them: each reported once.
    std::set<int> unknown_tables_reported;
    // Where a failed transaction is written as an error PLOG (APPLY_STAGING_DIR); empty: nowhere.
    std::string error_plog_dir;
    // 1: the restart position is stored in the statistics rows instead of TSMKAPPLY.
    int32_t store_curscn_in_stats = 0;
    // The target the appliers log on to (OCI driver); none: nothing can be executed.
    struct apply_session_params_t* session_params;
    // Set by apply_setparams_applier_structs (rendering, LOB, package and commit options).
    int quote_identifiers = 0;
    int colon_binding = 0;
    int apply_errorplog = 0;
    int lob_apply_oci = 0;
    int is_OCI_threaded = 0;
    int nchar_handling = 0;
    int conversion_formats = 0;
    int apply_oci_passthrough_types = 0;
    int do_apply_pkg_audit = 0, do_apply_pkg_conflict = 0, do_apply_pkg_always = 0;
    int32_t oci_commit_mode = 0;  // the flags of every commit (OCI_COMMIT_MODE)
    // Changes a conflict decision skips or forces still count in the progress statistics
    // (_APPLY_INCLUDE_CONFLICT_IN_PROGRESS).
    int always_inc_stats = 0;
    // A change that touched several rows is undone before its handler runs
    // (_APPLY_STATEMENT_ROLLBACK_WHEN_TOO_MANY).
    int statement_rollback_when_too_many = 0;
};

// How SQL reaches the target.
inline constexpr int APPLY_DRIVER_HOST = 100;
inline constexpr int APPLY_DRIVER_OCI = 101;
inline constexpr int APPLY_ERR_DRIVER = -6193;  // an apply driver other than 100 and 101

// The commit flags of an OCI_COMMIT_MODE text ("DEFAULT", "WAIT IMMEDIATE", "WAIT BATCH",
// "NOWAIT IMMEDIATE", "NOWAIT BATCH", any case); any other text is 0 with a debug message.
int32_t parse_oci_commit_mode(const char* text);

// Whether `xid` is one of the ","-separated XIDs of `list`.
bool xid_in_list(const std::string& list, const char* xid);

// Typed access to the handles (fatal -6181 "NULL structs passed" on a null handle).
apply_reader_structs_t* apply_reader_from(void* v_reader);
apply_applier_structs_t* apply_applier_from(void* v_applier);

// Makes thread entry `thread` exist (0 ... 254, checked before anything grows) and initialises it
// from the template entry 0 when it is first used; returns it.
apply_thread_info_t& realloc_thread_infos(apply_reader_structs_t* rs, int thread);
// The positions an entry of `thread` is filed under: thread 0 shares thread 1's.
apply_thread_info_t& apply_positions_of_thread(apply_reader_structs_t* rs, int thread);

// ---- Entry points ------------------------------------------------------------------------------
void* apply_initialize_reader_structs();
void* apply_initialize_applier_structs();
// Zeroes the per-PLOG counters and the appliers' per-PLOG LCR ids.
int apply_clear_applier_structs(void* v_reader, void* v_applier);

int apply_Perl_sets_C_current_scn(void* v_reader, int thread, const char* scn, const char* xid);
int apply_Perl_sets_C_start_scn(void* v_reader, int thread, const char* scn);
int apply_Perl_sets_C_query_mode(void* v_reader, int querymode);
int apply_Perl_sets_C_trace_bind_mode(void* v_reader, int trace_bind_mode);
// Recomputes the restart point and the high-water SCN of every thread and of the whole.
int apply_update_SCNs_in_status(void* v_reader);
// The host's view of the status: (lowest restart SCN, highest applied SCN) as decimal texts.
int apply_get_status_SCNs(void* v_reader, const char** start_scn, const char** max_scn);
// A thread's positions: (current SCN, start SCN, start SCN given at start, max SCN) as texts;
// fatal for a thread without an entry.
int apply_get_thread_SCNs(void* v_reader, int thread, const char** current_scn, const char** start_scn,
                          const char** start_scn_at_start, const char** max_scn);
// The target and the options of the appliers. The strings are copied; with driver 101 the OCI
// environment is initialised and the appliers log on to USER/PASSWORD@TNS from a pool of
// `pool_size` sessions. Driver 100 (the host's own handles) is refused when an applier first
// needs a connection, until the host driver exists.
int apply_setparams_applier_structs(void* v_applier, int apply_driver, const char* username, const char* password,
                                    const char* tns, const char* qcf_id, const char* mine_process_name,
                                    const char* apply_process_name, int pool_size, int pool_decay,
                                    int quote_identifiers, int colon_binding, int apply_errorplog, int lob_apply_oci,
                                    int is_OCI_threaded, int nchar_handling, int do_apply_pkg_audit,
                                    int do_apply_pkg_conflict, int do_apply_pkg_always,
                                    int apply_oci_passthrough_types, int conversion_formats);
// Which way triggers are made to fire once on every new session.
int apply_setparams_tfo(void* v_applier, int tfo_10205, int tfo_11202, int tfo_pkg);
// The process statistics to the host: one get_OCI_stats_callback_C call per table record (in
// bucket and chain order), then get_OCI_stats_callback_C_commits with the commit and rollback
// counts.
int get_OCI_stats_Perl();
int set_OCI_apply_stats_Perl(int source_object_id, int applied_at_start, int conflict_at_start);
int reset_progress_counters_C();
// Does nothing (a connection test of old hosts); 0.
int test_OCI(const char* username, const char* password, const char* tns);
int OCI_deinit_Perl();

// The per-PLOG counters, in the order of apply_applier_plog_stats_t.
int apply_get_plog_stats(void* v_applier, int* valid, int* error, int* invalid, int* ignored_inst,
                         int* ignored_instSCN, int* ignored_lastSCN, int* conflicts, int* tran_open,
                         int* tran_commit, int* tran_rollback, int* tran_ignoredSCN, int* tran_empty);
