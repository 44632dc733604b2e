// Apply statistics per source table: one global record per table (what the host lists and the
// statistics table stores), and in every applier its own records per table and redo thread (what
// the applier's current transaction did, added to the global ones at its commit).
//
// Records are made on first use, zero-filled, from the thread-safe allocator: appliers on
// session threads make their own. The global table is guarded by the statistics lock; an
// applier's table is touched only by that applier.
#pragma once

#include <sys/time.h>

#include <functional>

#include "lcrsql/dict_records.h"

// Allocation purposes: global records, an applier's records.
inline constexpr int MEMACC_STAT_TABLES_GLOBAL = -5142;
inline constexpr int MEMACC_STAT_TABLES_APPLIER = -5143;

struct stat_TABLES_t {
    int source_object_id;
    int thread;  // the redo thread (an applier's records only)
    int stat_applied_at_start;
    int stat_applied_current;
    timeval stat_apply_time;
    char stat_apply_status[200];  // up to 199 characters
    int stat_conflict_at_start;
    int stat_conflict_current;
    // Applied inserts, updates, deletes and other changes.
    int stat_applied_current_i;
    int stat_applied_current_u;
    int stat_applied_current_d;
    int stat_applied_current_o;
    stat_TABLES_t* next;
};

// A table of statistics records: chains of 4096 by |source_object_id| mod 4096, new records at
// the end, and the record found last.
struct stat_TABLES_list_t {
    stat_TABLES_t* stat_TABLES_first[DICT_HASH_SIZE];
    stat_TABLES_t* stat_TABLES_cache;
};

// The statistics lock: the global records and their counters are read and changed under it.
void OCI_lock_stats();
void OCI_release_stats();

// The global record of the table, made when missing. Takes the statistics lock.
stat_TABLES_t* stat_TABLES_by_id(int source_object_id);
// The applier's record of the table and redo thread, made when missing. No lock.
stat_TABLES_t* stat_TABLES_by_id_in_tran(int source_object_id, stat_TABLES_list_t* applier, int thread);
// Releases every record of an applier's table and empties it.
void stat_TABLES_release(stat_TABLES_list_t* applier);
// Zeroes the applied and conflict counters and the apply time, and empties the status.
void clear_stat_TABLES(stat_TABLES_t* dict);
// Global records held (all tables).
int stat_TABLES_count();
// Calls `f` for every global record, in bucket and chain order, under the statistics lock.
void stat_TABLES_for_each_global(const std::function<void(stat_TABLES_t&)>& f);
// Releases every global record (a new run in the same process).
void stat_TABLES_clear_global();
