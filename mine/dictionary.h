// The mine dictionary: the engine's time-versioned copy of the source database's data dictionary.
//
// Redo names tables and columns only by numbers (object ids, data object ids, segment column
// numbers). This is where those numbers become owners, tables, columns and types, and where the
// replication flags of each object are kept. Every record is one version, valid from
// `valid_from_scn` to `valid_to_scn`, both included, so that a change is read with the dictionary
// as it stood at the change's SCN. Records are never removed: a change closes the current version
// and adds a new one (maintenance from redo lives elsewhere and builds on the functions here).
//
// What is here: the six record kinds and their hash tables, the lookups with their SCN rules,
// the load protocol through which the host hands the rows of the dictionary mirror tables
// (dict_load.cpp), and the pairing of the source's system tables with their mirrors.
//
// Lookup SCNs are passed as two 32-bit halves, scn1 (the wrap, high half) and scn2 (the base,
// low half), and compared with the validity bounds as signed 64-bit numbers.
#pragma once

#include <cstdint>

#include "lcrsql/dict_records.h"

// A version still valid today ends here: 2^49 (high half 0x20000, low half 0).
inline constexpr int64_t DICT_VALID_TO_OPEN = int64_t{1} << 49;
// Number of dictionary queries of the load protocol.
inline constexpr int DICT_QUERY_COUNT = 6;
// How far the DDL and property questions look back: the SCN itself and the 20 before it.
inline constexpr int DICT_LOOKBACK_SCNS = 21;

// Allocation purposes.
inline constexpr int MEMACC_DICT_RECORD = -5021;
inline constexpr int MEMACC_DICT_DATABASE = -5022;
inline constexpr int MEMACC_DICT_TEXT = -5061;

// A table, from TAB$.
struct dict_TAB_t {
    int obj_;
    int dataobj_;  // 0 when none
    int ts_;
    int file_;
    int block_;
    int bobj_;     // cluster object, 0 when none
    int tab_;      // number within its cluster, 0 when none; -1 matches any number
    int property;  // property bits (the low 32); -1 when unknown
    int64_t valid_from_scn;
    int64_t valid_to_scn;
    const char* mine_enabled;
    const char* mine_out;
    const char* mine_inherit;
    const char* mine_ddl;
    int mine_enabled_num;
    int mine_out_num;
    int mine_inherit_num;
    int mine_ddl_num;
    dict_TAB_t* next;
    uint8_t is_cached_in_plog;
    uint8_t is_IOT_overflow_segment;
};

// A column, from COL$.
struct dict_COL_t {
    int obj_;
    int col;     // column id
    int intcol;  // internal column number
    int segcol;  // segment column number: the position in the stored row
    int segcollength;
    int offset;
    char* name;
    int type_;  // Oracle type code
    int fixedstorage;
    int precision_;  // -1 when null
    int scale;       // -1 when null
    int null_;
    int charsetform;  // 2: national character set
    int64_t valid_from_scn;
    int64_t valid_to_scn;
    const char* mine_enabled;
    const char* mine_out;
    const char* mine_inherit;
    const char* mine_ddl;
    int mine_enabled_num;
    int mine_out_num;
    int mine_inherit_num;
    int mine_ddl_num;
    int spare3;  // character length; -1 when null
    dict_COL_t* next;
    int dict_linked_col_;  // a column of a system dictionary table: the mirror column's segcol
    uint8_t is_cached_in_plog;
    // The column's id, name and type tags as the PLOG holds them, built at its first value
    // (column_images.cpp): kept with the record, which lives as long as the dictionary.
    struct column_tag_words_t* tag_words;
};

// An index, from IND$.
struct dict_IND_t {
    int obj_;
    int dataobj_;
    int bo_;  // base object: the table
    int type_;
    int64_t valid_from_scn;
    int64_t valid_to_scn;
    const char* mine_enabled;
    const char* mine_out;
    const char* mine_inherit;
    const char* mine_ddl;
    int mine_enabled_num;
    int mine_out_num;
    int mine_inherit_num;
    int mine_ddl_num;
    dict_IND_t* next;
    uint8_t is_cached_in_plog;
};

// The database, from the mirror of V$DATABASE.
struct dict_DATABASE_t {
    uint64_t dbid;
    char* name;
    int64_t valid_from_scn;
    int64_t valid_to_scn;
    const char* mine_enabled;
    const char* mine_out;
    const char* mine_inherit;
    const char* mine_ddl;
    int mine_enabled_num;
    int mine_out_num;
    int mine_inherit_num;
    int mine_ddl_num;
    dict_DATABASE_t* next;
};

// ---- Storage ---------------------------------------------------------------------------------
// Chains keep the load order (new records are appended). Columns hash by |obj_ + segcol|.
extern dict_OBJ_t* dict_OBJ_first[DICT_HASH_SIZE];
extern dict_TAB_t* dict_TAB_first[DICT_HASH_SIZE];
extern dict_COL_t* dict_COL_first[DICT_HASH_SIZE];
extern dict_USER_t* dict_USER_first[DICT_HASH_SIZE];
extern dict_IND_t* dict_IND_first[DICT_HASH_SIZE];
extern dict_DATABASE_t* dict_DATABASE_first;

// One-record caches. A hit is always tested again for its key and validity.
extern dict_OBJ_t* dict_OBJ_cache;
extern dict_TAB_t* dict_TAB_cache;
extern dict_COL_t* dict_COL_cache;
extern dict_USER_t* dict_USER_cache;
extern dict_IND_t* dict_IND_cache;
extern dict_TAB_t* dict_TAB_cache_objd;               // last table found by data object id
extern dict_OBJ_t* dict_OBJ_container_cache_part;     // last partition resolved ...
extern dict_OBJ_t* dict_OBJ_container_result;         // ... and its table (may be null)

// Highest validity SCN loaded (the open-ended bound excluded).
extern uint64_t dictionary_SCN;

// The placeholder column handed out by dict_COL_phony.
extern dict_COL_t phony_COL_t;

// New zero-filled records appended at the end of their chain (accounted under -5021, database
// records -5022). Keys must be set by the caller before the record is used; the chain is chosen
// from the key given here.
dict_OBJ_t* dict_new_OBJ(int obj_);
dict_TAB_t* dict_new_TAB(int obj_);
dict_COL_t* dict_new_COL(int obj_, int segcol);
dict_USER_t* dict_new_USER(int user_);
dict_IND_t* dict_new_IND(int obj_);
dict_DATABASE_t* dict_new_DATABASE();

// Empties the table filled by query index 1..6 (records are not released: others may still point
// at them) and clears every one-record cache, so that no record of an earlier load is returned.
void dict_clear_table(int index);
// Forgets every one-record cache (the by-id caches, the data object id cache, the container pair).
void dict_clear_caches();
// Records in the table of query index 1..6 (all versions).
int dict_record_count(int index);

// ---- SCNs and flags --------------------------------------------------------------------------
// The SCN of two 32-bit halves, as the signed 64-bit number the bounds are compared with.
inline int64_t dict_scn(int scn1, int scn2) {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(scn1)) << 32) |
                                static_cast<uint32_t>(scn2));
}
// Valid at the SCN: valid_from_scn <= scn <= valid_to_scn, signed 64-bit, both bounds included.
int check_scn(int64_t valid_from_scn, int64_t valid_to_scn, int scn1, int scn2);
int check_scn_ll(int64_t valid_from_scn, int64_t valid_to_scn, int64_t scn);
// Raises dictionary_SCN to `scn` (the open-ended bound and negative values are ignored).
void update_dict_SCN(int64_t scn);

// ---- Types -----------------------------------------------------------------------------------
extern const char VARCHAR2[], NVARCHAR2[], NUMBER[], sLONG[], VARCHAR[], NCHAR_VARYING[], DATE[], sRAW[],
    LONG_RAW[], ROWID[], sCHAR[], NCHAR[], BINARY_FLOAT[], BINARY_DOUBLE[], MLSLABEL[], NTY[], CLOB[], NCLOB[],
    sBLOB[], BFILE[], CFILE[], TIMESTAMP[], TIMESTAMP_WITH_TIME_ZONE[], INTERVAL_YEAR_TO_MONTH[],
    INTERVAL_DAY_TO_SECOND[], UROWID[], TIMESTAMP_WITH_LOCAL_TIME_ZONE[], sTBD[];
// The shared type name of an Oracle type code (national names for charsetform 2); null when the
// code is unknown.
const char* datatype_by_id(int type, int charsetform);
int islob_by_type(int type);

// ---- Lookups ---------------------------------------------------------------------------------
// By id: the record with the key valid at the SCN, or null. `tabn` is accepted and not used.
dict_OBJ_t* dict_OBJ_by_id(int object_id, int scn1, int scn2);
dict_TAB_t* dict_TAB_by_id(int object_id, int tabn, int scn1, int scn2);
dict_IND_t* dict_IND_by_id(int object_id, int scn1, int scn2);
dict_USER_t* dict_USER_by_id(int user_id, int scn1, int scn2);
dict_COL_t* dict_COL_by_id(int object_id, int column_id, int scn1, int scn2);  // by segcol
// The valid record (is_dropped 0); else the version that began last, with is_dropped 1 when it
// began at or before `scn` (it is gone) and 0 when it did not exist yet; else null, is_dropped
// untouched.
dict_OBJ_t* dict_OBJ_by_id_including_dropped(int object_id, uint64_t scn, int* is_dropped);
dict_USER_t* dict_USER_by_id_including_dropped(int user_id, uint64_t scn, int* is_dropped);
dict_DATABASE_t* dict_DATABASE_by_id(int scn1, int scn2);
// By name (scanning every chain in bucket order; the first valid match). Objects: owner id, name
// and no partition name.
dict_OBJ_t* dict_OBJ_by_name(int schema, const char* name, int scn1, int scn2);
dict_COL_t* dict_COL_by_name(int obj_, const char* name, int scn1, int scn2);
dict_COL_t* dict_COL_by_intcolid(int obj_, int column_id, int scn1, int scn2);
dict_USER_t* dict_USER_by_name(const char* name, int scn1, int scn2);
// The table with that data object id and table number (a record with table number -1 matches
// any).
dict_TAB_t* dict_TAB_by_objd_tabn(int objd, int tabn, int scn1, int scn2);
int dict_table_enabled_by_objd(int data_object_id, int tabn, int scn1, int scn2);
// The table object that contains a partition (found by the partition's owner and name).
dict_OBJ_t* dict_OBJ_container(dict_OBJ_t* o_part, int scn1, int scn2);

// Attribute getters: 0 or null when a record is missing. Table-level answers come from the
// container of a partition.
const char* dict_table_owner_by_id(int object_id, int tabn, int scn1, int scn2);
const char* dict_table_name_by_id(int object_id, int tabn, int scn1, int scn2);
int dict_table_id_by_name(int schema, const char* name, int scn1, int scn2);
int dict_table_enabled_by_id(int object_id, int tabn, int scn1, int scn2);
int dict_table_out_by_id(int object_id, int tabn, int scn1, int scn2);
// These four look back: at the SCN, then SCN - 1, ... down to SCN - 20, and answer at the first
// SCN where the object (user) is found: a DDL is logged after the version it belongs to ended.
int dict_table_ddl_by_id(int object_id, int tabn, int scn1, int scn2);
int dict_table_property_by_id(int object_id, int tabn, int scn1, int scn2);
int dict_user_ddl_by_id(int user_id, int scn1, int scn2);
int dict_user_plsql_by_id(int user_id, int scn1, int scn2);
int dict_user_ddl_by_name(const char* name, int scn1, int scn2);
int dict_user_id_by_name(const char* name, int scn1, int scn2);
dict_COL_t* dict_COL_all_by_id(int object_id, int column_id, int scn1, int scn2);

// Row changes ask the same questions of their table and its columns row after row. These two
// answer as the lookups above do, and remember the records that answered (per object, and per
// object and column): a remembered answer is given again while each of its records is valid at
// the SCN and no record was added or dropped since. (The versions of one key never overlap in a
// dictionary: the valid record is the only one.)
// The object, its table (a partition's container, else the object; null when not found), the
// object's owner and the table's TAB$ record, each null when not found.
struct dict_table_view_t {
    dict_OBJ_t* obj;
    dict_OBJ_t* table;
    dict_USER_t* owner;
    dict_TAB_t* tab;
};
dict_table_view_t dict_table_view(int object_id, int scn1, int scn2);
// dict_COL_all_by_id, remembered.
dict_COL_t* dict_row_column(int object_id, int column_id, int scn1, int scn2);

const char* dict_column_name_by_id(int object_id, int column_id, int scn1, int scn2);
const char* dict_column_datatype_by_id(int object_id, int column_id, int scn1, int scn2);
int dict_column_islob_by_id(int object_id, int column_id, int scn1, int scn2);
int dict_column_length_by_id(int object_id, int column_id, int scn1, int scn2);
int dict_column_precision_by_id(int object_id, int column_id, int scn1, int scn2);
int dict_column_scale_by_id(int object_id, int column_id, int scn1, int scn2);
int dict_column_enabled_by_id(int object_id, int column_id, int scn1, int scn2);
int dict_column_out_by_id(int object_id, int column_id, int scn1, int scn2);
// For a known object whose column is missing: the shared placeholder, given the container's
// object id, validity and flags (overwritten by the next call). Null for an unknown object.
dict_COL_t* dict_COL_phony(int object_id, int column_id, int scn1, int scn2);

// For the host's progress listing: owner and table name at a decimal SCN, including dropped
// versions. 1 when found; 0 with both names null otherwise.
int find_table_for_list_progress(int object_id, const char* scn_str, const char** schema_name, int* is_dropped_schema,
                                 const char** table_name, int* is_dropped_table, int* is_out);

// Flag changes: every user record of that name / every object, table and column record of that
// object id; returns the number of records changed. Flags given as texts ("Y"/"N").
int update_schema_dict(const char* schema, const char* mine_enabled, const char* mine_out, const char* mine_inherit,
                       const char* mine_ddl, const char* mine_plsql);
int update_table_dict(int object_id, const char* mine_enabled, const char* mine_out, const char* mine_inherit,
                      const char* mine_ddl);

// ---- Load protocol (dict_load.cpp) -----------------------------------------------------------
extern const char DICTQ_TAB_SQL[];
extern const char DICTQ_COL_SQL[];
extern const char DICTQ_USER_SQL[];
extern const char DICTQ_OBJ_SQL[];
extern const char DICTQ_DATABASE_SQL[];
extern const char DICTQ_IND_SQL[];
extern const char DICTQ_SKIP[];

// Columns each query selects (index 1..6); 0 for another index.
int dict_query_column_count(int index);

int mine_dictionary_SQL_count();
// The text of query `i` (1..6); empties the table that query fills. Another index is fatal
// -6142 "Invalid dictionary query".
const char* mine_dictionary_SQL_text_int(int i, int disable_iot);
// Makes one record from a row of query `id`: returns the record's DDL flag (users: the PL/SQL
// flag), -1 for an unknown id. A missing value is logged and defaulted (-1, 0 for dbid, empty text,
// flag "N"); a value that is not a number where one is needed, or a text with a NUL byte, is
// fatal -6146; a row with more values than the query selects is fatal -6148. Exported to the host
// under its own name, the row passed as an array reference (undef for a NULL).
int mine_dictionary_load_row_int(int id, dict_row row);
int read_dict_TAB(dict_row row);
int read_dict_COL(dict_row row);
int read_dict_USER(dict_row row);
int read_dict_OBJ(dict_row row);
int read_dict_DATABASE(dict_row row);
int read_dict_IND(dict_row row);
// Pairs SYS.OBJ$, COL$, TAB$ and USER$ with the mirrors `tsm_prefix`+name of schema `tsm_user`,
// at dictionary_SCN. The reader state is not used.
int mine_dictionary_load_finish_int(void* v_reader_structs, const char* tsm_user, const char* tsm_prefix);
// Pairs one system table (user id `sys`) with its mirror (user id `tsm`) and their columns.
// Fatal -6143 / -6144 when either table is missing, -6145 when fewer than 3 columns pair.
int pair_dict(int sys, const char* systable_name, int tsm, const char* tsm_prefix, int scn1, int scn2);
// The mirror column name of a system column: at most 39 characters, the last '#' and the last '$'
// replaced by '_' (OBJ# -> OBJ_, SPARE$ -> SPARE_). `out` holds at least 40 bytes.
void dict_mirror_column_name(const char* name, char* out);

// ---- Host wrappers ---------------------------------------------------------------------------
const char* mine_dictionary_SQL_text_Perl(int i, int disable_iot);
// A row of query `index` packed as one text, so that it crosses the host boundary as a single
// string: for each of the `column_count` columns, its length in bytes as 8 hexadecimal digits
// followed by that many bytes, or "FFFFFFFF" alone for a NULL. The count must be the query's
// column count and the text must hold exactly the columns it announces (fatal -6147 / -6148
// otherwise). Returns what mine_dictionary_load_row_int returns.
int mine_dictionary_load_row_Perl(int index, int column_count, const char* packed);
// Records held for query index 1..6 (all versions).
int mine_dictionary_record_count_Perl(int index);
// dictionary_SCN as decimal text.
const char* mine_dictionary_SCN_Perl();
// "OWNER.NAME" of the object valid at the decimal SCN, taken from its container (a partition:
// its table's "OWNER.NAME" followed by ".SUBNAME"), or undef when there is no such object.
const char* mine_dictionary_object_name_Perl(int object_id, const char* scn);
// "NAME TYPE" of the column (object id, segment column number) of the object's container at the
// decimal SCN, or undef.
const char* mine_dictionary_column_Perl(int object_id, int segcol, const char* scn);
