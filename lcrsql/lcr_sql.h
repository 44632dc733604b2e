// SQL statements from LCRs: each LCR data entry becomes one statement for the target: an INSERT,
// UPDATE or DELETE for a row change, the captured text of a DDL, a PL/SQL block (or, for the
// session layer's locator path, a select and an update joined by 0x7F) for a LOB write, trim or
// erase, the re-insert blocks of the miner's mirror tables, and the row-subset check of the
// conflict handlers. One call renders the statement with bind placeholders and its bind list, the
// literal twin (every value written in, for logs and for drivers without binds) and the bind text
// (for traces).
//
// What this file does not do: decode entries (lcr.h), render single values (sql_value.h), decide
// which table a change goes to or what an audit row holds (the apply engine's extensions in
// apply/apply_sql.h, which hand their decisions over through target_owner, target_table and
// insert_row), or run anything.
//
// The promises every result keeps:
// - Placeholders and binds agree: the statement holds exactly as many placeholders as the bind
//   list has binds, numbered ":1".. ":n" in the order of the list (and so in the order of the
//   text, which positional "?" binding needs too). The OCI LOB form holds two statements; each has
//   the key placeholders of the bind list.
// - Names never inject SQL: an owner, table or column name that is a plain identifier (an
//   upper-case letter, then upper-case letters, digits, "_", "$", "#", and not a reserved word)
//   is written as it is or between double quotes as the statement's form has it; any other name
//   is always quoted, with its double quotes doubled.
// - The literal twin is valid SQL with the same meaning as the bound statement.
// - A statement that must not run says so (is_valid_sql false, with every reason): a value that
//   cannot be rendered, a column without name or type, a missing object, an UPDATE, DELETE or
//   LOB change that has no usable key (its row cannot be identified), a LOB change whose position
//   or length cannot be used. The caller sends such a change to its conflict handling; nothing is
//   ever counted applied that was not.
// - LONG, LONG RAW, LOB and BFILE values never enter a WHERE clause.
//
// Texts grow as they need to; there is no size limit. Only the result's own memory is used, so
// applier threads call LCR_SQL at will. The bind list is allocated like the LCR's own blocks (the
// thread-safe allocator in the apply engine).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lcrsql/lcr.h"
#include "lcrsql/sql_value.h"

// Engine faults: the caller handed over something that is not an LCR data entry.
inline constexpr int LCR_SQL_ERR_NULL_LCR = -6194;    // "NULL LCR"
inline constexpr int LCR_SQL_ERR_NO_ENTRY = -6195;    // "LCR invalid"
inline constexpr int LCR_SQL_ERR_NOT_DATA = -6161;    // "LCR inconsistency"
inline constexpr int LCR_SQL_ERR_MINE_LOB = -6364;    // the miner's mirror statements have no LOBs

// Statement kinds (`sqlop`).
inline constexpr int SQLOP_NONE = -1;
inline constexpr int SQLOP_INSERT = 2;
inline constexpr int SQLOP_DELETE = 3;
inline constexpr int SQLOP_UPDATE = 5;  // also the re-insert blocks
inline constexpr int SQLOP_LOB_WRITE = 16;
inline constexpr int SQLOP_LOB_TRIM = 17;
inline constexpr int SQLOP_LOB_ERASE = 18;
inline constexpr int SQLOP_DDL = 256;

// Targets (`conversion_formats`): which conversion DATE values get.
inline constexpr int CONVERSION_FORMATS_ORACLE = 289;     // to_date(:n,'yyyy.mm.dd hh24:mi:ss')
inline constexpr int CONVERSION_FORMATS_SQLSERVER = 290;  // convert(datetime, :n, 120)
inline constexpr int CONVERSION_FORMATS_PLAIN = 291;      // the text itself

// Row-subset checks (`create_subset_select`): the select list from the before or the after image.
inline constexpr int SUBSET_SELECT_BEFORE = 0x20001;
inline constexpr int SUBSET_SELECT_AFTER = 0x20002;

// Separates the two statements of a LOB change for the session layer's locator path.
inline constexpr char LOB_OCI_SEPARATOR = '\x7f';

// One bind value; a singly linked list in bind order.
struct bind_array_t {
    unsigned char* data;  // own copy; null for a NULL bind
    uint32_t length;      // bytes
    int apply_datatype;   // SQL_DTYPE_*
    bind_array_t* next;
    int ucs_flipped;      // the session layer swapped the UTF-16 bytes in place; 0 when made
};

// Appends a bind after `bind_array_last` (or as the head of *bind_array_ref when there is none)
// with a copy of `length` bytes of `data` (a null `data` makes a NULL bind of length 0); returns
// it (codes -5238 and -5239).
bind_array_t* bind_array_push_binlen(bind_array_t** bind_array_ref, bind_array_t* bind_array_last, const void* data,
                                     uint32_t length, int apply_datatype);
void free_bind_array(bind_array_t* bind_array);
size_t bind_array_count(const bind_array_t* bind_array);

// One column of a row written in place of the change (lcr_sql_settings_t::insert_row): the value
// of one of the LCR's column groups, or a value of the caller's.
struct lcr_sql_row_value_t {
    std::string name;  // the target column as it is named; quoted where it is not plain
    int slot = -1;     // the LCR's column group whose value goes in; -1: `value` below
    // The caller's value: a text bound as it is (SQL_FMT_TEXT), a "yyyy.mm.dd hh24:mi:ss" text
    // bound as a DATE (SQL_FMT_DATE) or a number text (SQL_FMT_NUMBER).
    std::string value;
    bool is_null = false;
    int formatting_type = SQL_FMT_TEXT;
};

struct lcr_sql_row_t {
    std::vector<lcr_sql_row_value_t> columns;  // in the order of the INSERT
};

// How statements are written: arguments of the miner's mirror maintenance, the applier's
// configuration in the apply engine.
struct lcr_sql_settings_t {
    // The table name between double quotes (names that need quotes get them in any case).
    bool quote_identifiers = true;
    // Placeholders ":1".. ":n"; otherwise "?".
    bool colon_binding = true;
    int conversion_formats = CONVERSION_FORMATS_ORACLE;
    // National text handling, DATE/NUMBER pass-through and the source's time zone.
    sql_value_settings_t values;
    // LOB changes as the select and update pair of the locator path, not as PL/SQL blocks.
    bool lob_apply_oci = false;
    // The miner's mirror tables: rows carry the key columns QCF_ID and MINE_PROCESS_NAME, bound
    // to these two texts (not owned).
    bool add_qcf_id_cols = false;
    std::string_view qcf_id;
    std::string_view mine_process_name;
    // Updates: 0 as they are; 1 and 2 as a PL/SQL block that inserts the row with its new values
    // (2 deletes the old row first).
    int convert_update_to_insert = 0;
    // Before-image values join the WHERE clause (the supplemental key values always do).
    bool want_preimage = true;
    // 0, SUBSET_SELECT_BEFORE or SUBSET_SELECT_AFTER: a row-subset check of the image's values
    // against `where_clause` (the caller's condition, written as it is).
    int create_subset_select = 0;
    std::string_view where_clause;
    // Comma-separated column names (as the LCR has them) that never enter the WHERE clause.
    std::string_view skip_columns_where;
    bool make_textbind = true;
    bool make_nobindSQL = true;
    // The table the statement is for, when it is not the LCR's (the apply engine's mapping):
    // empty keeps the LCR's owner or table name.
    std::string_view target_owner;
    std::string_view target_table;
    // A row change becomes an INSERT of these columns into the statement's table instead (the
    // apply engine's audit rows); LOB changes and DDL are not affected. Not owned.
    const lcr_sql_row_t* insert_row = nullptr;
};

struct lcr_sql_t {
    std::string SQL;        // with placeholders
    std::string nobindSQL;  // the literal twin (when asked for)
    std::string bindtext;   // every bind's value text followed by "," (when asked for)
    bind_array_t* bind_array = nullptr;  // owned
    int sqlop = SQLOP_NONE;
    bool is_valid_sql = false;
    // The statement would change nothing (an update without new values, an insert without
    // columns): nothing to run, and nothing lost.
    bool ignored_noop = false;
    // The text depends on the values (BFILE, LOB changes, DDL): not for a statement cache.
    bool can_cache = true;
    // For DDL: the LCR's instantiation SCN (tables: the apply dictionary's, filled by the apply
    // engine's extensions).
    uint64_t instantiate_SCN = 0;
    // Why the statement must not run: one reason per line.
    std::string invalid_reason;
    // The change is configured not to be applied at all (is_valid_sql false, no statement): not
    // an error, and nothing is lost.
    bool not_applied = false;

    lcr_sql_t() = default;
    ~lcr_sql_t() { free_bind_array(bind_array); }
    lcr_sql_t(lcr_sql_t&& o) noexcept;
    lcr_sql_t& operator=(lcr_sql_t&& o) noexcept;
    lcr_sql_t(const lcr_sql_t&) = delete;
    lcr_sql_t& operator=(const lcr_sql_t&) = delete;
};

// The statement of one LCR data entry. A null LCR, an LCR without entry and an entry that is not
// an LCR data entry are engine faults (fatal); so is a LOB change in the mine engine.
lcr_sql_t LCR_SQL(const LCR_t* LCR, const lcr_sql_settings_t& settings);

// The statement as the applier would log it (before image in the WHERE clause, quoted table
// names, colon binding; the value settings and lob_apply_oci of `applier`, defaults without one),
// for error logs. trace_bind_mode 1 keeps the statement and the bind text, 2 the literal twin;
// what is not kept comes back empty. `free_SQL` is 1 when a statement was kept. Returns
// is_valid_sql (0 or 1).
int LCR_SQL_lite_C(const LCR_t* LCR, int trace_bind_mode, std::string* SQL, std::string* nobindSQL,
                   std::string* bindtext, int* free_SQL, int lob_apply_oci, const lcr_sql_settings_t* applier);

// The host-facing form: a null LCR gives empty results and 0.
struct lcr_sql_lite_t {
    std::string SQL;
    std::string nobindSQL;
    std::string bindtext;
    int free_SQL = 0;
    int is_valid_sql = 0;
};
lcr_sql_lite_t LCR_SQL_lite(const LCR_t* LCR, int trace_bind_mode, const lcr_sql_settings_t* applier);

// ---- Fragments for the conflict handlers -------------------------------------------------------

// Which values go where: each of the two parts lists the values of the images it wants (after,
// before, key image, in that order) whose column is in `column_list`.
struct lcr_subsql_settings_t {
    bool want_postimage1 = false, want_preimage1 = false, want_keyimage1 = false;
    bool want_postimage2 = false, want_preimage2 = false, want_keyimage2 = false;
    // Comma-separated column names as the LCR has them; empty: every column.
    std::string_view column_list;
    // With a prefix, the part's "prefix" + name list is made too ("rec_new.", "rec_old.").
    std::string_view into_prefix1, into_prefix2;
    // One more placeholder after all others, for a value the caller's query returns.
    bool want_resultbind = false;
    bool colon_binding = true;
    int conversion_formats = CONVERSION_FORMATS_ORACLE;
    sql_value_settings_t values;
};

struct lcr_subsql_t {
    std::string column_list1, value_list1, into_list1;  // names ","; placeholders ",\n"; prefixed ","
    std::string column_list2, value_list2, into_list2;
    // "\nand NAME = :n" (or " IS NULL ") for every key-image value that can identify a row.
    std::string where_clause;
    std::string resultbind;  // the placeholder after the others, when asked for
    // The binds of part 1, part 2 and the where clause, numbered in that order.
    bind_array_t* bind_array = nullptr;
    std::string bindtext;
    bool is_valid = true;
    std::string invalid_reason;

    lcr_subsql_t() = default;
    ~lcr_subsql_t() { free_bind_array(bind_array); }
    lcr_subsql_t(lcr_subsql_t&& o) noexcept;
    lcr_subsql_t(const lcr_subsql_t&) = delete;
    lcr_subsql_t& operator=(const lcr_subsql_t&) = delete;
    lcr_subsql_t& operator=(lcr_subsql_t&&) = delete;
};

// The fragments the conflict handlers build their queries and PL/SQL blocks from. A column
// without name or type makes the result invalid ("failed to build newer/older query" and the
// column); the caller then has no query to run, and the change stays a conflict.
lcr_subsql_t LCR_subSQL(const LCR_t* LCR, const lcr_subsql_settings_t& settings);

// ---- Pieces other statement writers share ------------------------------------------------------

// A name as it enters SQL: a plain identifier as it is (between double quotes when `quoted`),
// any other name between double quotes with its double quotes doubled.
std::string sql_identifier(std::string_view name, bool quoted);
bool sql_is_plain_identifier(std::string_view name);
// A text as a SQL string literal, its single quotes doubled.
std::string sql_string_literal(std::string_view text);

// A LOB change's parameters, in the units the target's LOB calls take: characters for UTF-16
// LOBs (NCLOB, CLOB_UTF16), whose PLOG positions and lengths count bytes, bytes for BLOB, and
// characters (one byte each) for CLOB.
struct lcr_lob_change_t {
    int slot = -1;                  // the LOB column's group
    std::string type_name;          // "BLOB", "CLOB", "NCLOB", "CLOB_UTF16"
    bool is_utf16 = false;
    int piece = -1;                 // TAG_LOB_POSITION: 1 only, 2 first, 3 next, 4 last
    const unsigned char* lid = nullptr;  // the 10-byte LOB id, or null
    const unsigned char* data = nullptr;  // write: the piece's bytes
    uint64_t data_length = 0;
    // Write: where the piece goes and how much it holds; erase: where erasing starts and how
    // much; trim: `amount` is the new length.
    uint64_t position = 0;
    uint64_t amount = 0;
};
// Fills `out` from the LOB change's column group; false with the reason when the change cannot
// be applied as it stands (no LOB column, a missing or zero position, a UTF-16 position or
// length that is not on a character boundary, a piece of 4 GB or more).
bool lcr_lob_change(const LCR_t* LCR, lcr_lob_change_t& out, std::string& why);
