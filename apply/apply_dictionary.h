// The apply dictionary: which source tables are applied, where to, from which SCN on, and how.
//
// One `dict_TABLES_t` per replicated source table and validity range comes from the apply
// settings table in the target database: the target schema and table (empty: the source's
// names), the row filter conditions, the instantiation SCN (changes at or below it are already
// in the target) and the change-data-capture settings. Beside them the source's objects and
// users are loaded from the mirror tables the mine side keeps, only to name tables, dropped
// ones included, for the host's progress lists.
//
// The host loads it through three queries (apply_dict_load.cpp), the same protocol as the mine
// dictionary: count, text of each query, every row handed back as an array. A reload of a
// query's table starts from empty chains and forgets every one-record cache; the records of the
// earlier load are not released, because appliers may still hold them.
//
// SCNs are unsigned 64-bit numbers here, and a record is valid at s when
// valid_from_scn <= s <= valid_to_scn. A NULL SCN in a loaded row is 0.
//
// Threads: the load runs on the host's thread while no applier uses the dictionary; lookups run
// on the host's and the session threads without a lock. The one-record caches are atomic
// pointers; a cached record is always tested again for its id and validity.
#pragma once

#include <atomic>
#include <cstdint>

#include "lcrsql/dict_records.h"

// Allocation purposes: records, their texts.
inline constexpr int MEMACC_APPLY_DICT_RECORD = -5141;
inline constexpr int MEMACC_APPLY_DICT_TEXT = -5181;

// Number of queries of the load protocol.
inline constexpr int APPLY_DICT_QUERY_COUNT = 3;

// One apply setting version of a source table.
struct dict_TABLES_t {
    int source_dbid;  // not loaded
    int target_dbid;  // not loaded
    int source_object_id;
    char* rename_schema_name;  // empty: the source schema
    char* rename_table_name;   // empty: the source table
    // Conditions a change must satisfy to be applied ("1=1" when none).
    char* apply_filter_cond_insert;
    char* apply_filter_cond_update_pre;
    char* apply_filter_cond_update_post;
    char* apply_filter_cond_delete;
    uint64_t instantiation_scn;
    uint64_t valid_from_scn;
    uint64_t valid_to_scn;
    // CDC setting letters per operation, and their numbers (YNOconvert).
    char* cdcaudit_insert;
    char* cdcaudit_update;
    char* cdcaudit_delete;
    // CDC column names and prefixes.
    char* cdcaudit_opcol;
    char* cdcaudit_newcol_prefix;
    char* cdcaudit_oldcol_prefix;
    char* cdcaudit_timestamp_change;
    char* cdcaudit_timestamp_commit;
    char* cdcaudit_xidcol;
    int cdcaudit_insert_num;
    int cdcaudit_delete_num;
    int cdcaudit_update_num;
    // Names of the CDC audit columns.
    char* cdcaudit_sid;
    char* cdcaudit_serial;
    char* cdcaudit_cuser;
    char* cdcaudit_luser;
    char* cdcaudit_cliinfo;
    char* cdcaudit_osuser;
    char* cdcaudit_machine;
    char* cdcaudit_osterm;
    char* cdcaudit_osproc;
    char* cdcaudit_osprog;
    char* cdcaudit_scn;
    dict_TABLES_t* next;
};

// ---- Storage ---------------------------------------------------------------------------------
// Chains of 4096 by |id| mod 4096; new records are appended at the end of their chain.
extern dict_TABLES_t* dict_TABLES_first[DICT_HASH_SIZE];  // by source_object_id
extern dict_OBJ_t* dict_OBJ_first[DICT_HASH_SIZE];        // by obj_
extern dict_USER_t* dict_USER_first[DICT_HASH_SIZE];      // by user_

extern std::atomic<dict_TABLES_t*> dict_TABLES_cache;
extern std::atomic<dict_OBJ_t*> dict_OBJ_cache;
extern std::atomic<dict_USER_t*> dict_USER_cache;

// New zero-filled records (purpose -5141) appended at the end of the chain of `id`.
dict_TABLES_t* apply_dict_new_TABLES(int source_object_id);
dict_OBJ_t* apply_dict_new_OBJ(int obj_);
dict_USER_t* apply_dict_new_USER(int user_);
// Empties the table filled by query `index` (1..3) and forgets every one-record cache.
void apply_dict_clear_table(int index);
// Records (all versions) held for query `index` (1..3); 0 for another index.
int apply_dict_record_count(int index);

// ---- Validity and conversions ----------------------------------------------------------------
// 1 when valid_from_scn <= scn <= valid_to_scn (unsigned).
int check_scn(uint64_t valid_from_scn, uint64_t valid_to_scn, uint64_t scn);
// By the first character: "Y"/"y" 1; "*" or a blank -1; "R"/"r" 2; "O"/"o" 3; anything else 0.
int YNOconvert(const char* text);
// A new copy of the text (purpose -5181); null stays null.
char* alloc_and_copy(const char* src);

// ---- Lookups ---------------------------------------------------------------------------------
// The settings record of the table valid at `scn`, or null.
dict_TABLES_t* dict_TABLES_by_id(int source_object_id, uint64_t scn);
// That record's instantiation SCN, or 0 when there is none.
uint64_t dict_table_instantiation_by_id(int source_object_id, uint64_t scn);
// The record valid at `scn` (is_dropped 0), else the version of the id that began last: with
// is_dropped 1 when it began at or before `scn` (it is gone), 0 when it had not begun yet. Null,
// is_dropped untouched, when the id has no record at all.
dict_TABLES_t* dict_TABLES_by_id_including_dropped(int source_object_id, uint64_t scn, int* is_dropped);
dict_OBJ_t* dict_OBJ_by_id_including_dropped(int object_id, uint64_t scn, int* is_dropped);
dict_USER_t* dict_USER_by_id_including_dropped(int user_id, uint64_t scn, int* is_dropped);

// For the host's progress lists: the target schema and table name of a source table at the SCN
// given as decimal text (fatal -6204 when it is not one), dropped versions included. The rename
// names of the settings record win; otherwise the object's owner and name. 1 when named; 0 with
// both names null when the table, its object or the object's owner is unknown. The names point
// into the dictionary (no copies). Exported; the host gets (schema_name, is_dropped_schema,
// table_name, is_dropped_table), the names undef when not found.
int find_table_for_list_progress(int object_id, const char* scn_str, const char** schema_name, int* is_dropped_schema,
                                 const char** table_name, int* is_dropped_table);

// ---- Load protocol (apply_dict_load.cpp) -----------------------------------------------------
extern const char DICTQ_TABLES_SQL[];
extern const char DICTQ_USER_SQL[];
extern const char DICTQ_OBJ_SQL[];

// Columns query `index` selects (1..3); 0 for another index.
int apply_dict_query_column_count(int index);

// 3. The PLOG name cache is not touched: it is PLOG content, and an LCR of the PLOG being read
// still needs the names the file's first entries carried.
int apply_dictionary_SQL_count();
// The text of query `index` (1..3); empties that query's table first and forgets every cache.
// Another index is fatal -6201 "Invalid dictionary query".
const char* apply_dictionary_SQL_text_int(int index);
// Makes one record from a row of query `id` (1 settings, 2 users, 3 objects; another id is
// ignored); returns 0. A missing value is logged and defaulted (a number -1, an SCN 0, a text
// what the query gives for NULL); a value that cannot be what its column holds is fatal -6202,
// a row with more values than the query selects -6203. Exported, the row as an array reference.
int apply_dictionary_load_row_int(int id, dict_row row);
int read_dict_TABLES(dict_row row);
int read_dict_USER(dict_row row);
int read_dict_OBJ(dict_row row);
