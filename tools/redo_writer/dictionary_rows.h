// Dictionary rows for fixtures: a small model of a source database's data dictionary (users,
// objects, tables, columns with their types, indexes, the database) and a writer of it in the
// form the mine engine's dictionary mirror tables hold it.
//
// A redo log fixture names tables by object id only; this is the dictionary that gives those ids
// their owners, names and columns. The host imports the JSON into its mirror tables
// (`tessmark dict-import`), then loads the mine dictionary from them through the engine's
// queries. Like the rest of the fixture writer, nothing here is shared with the engine.
//
// JSON format (dictionary_json):
//   {
//   "TSMKUSER$": [
//   {"USER_": 0, "NAME": "SYS", "TYPE_": 1, "VALID_FROM_SCN": 1000, ...},
//   ...
//   ],
//   "TSMKOBJ$": [ ... ],
//   ...
//   }
// - One member per mirror table, named as the table is (mirror_tables(), in that order): all six
//   are always present, an empty one as [].
// - Each row is an object whose members are the table's columns, every column present, in the
//   table's column order; column names are upper case, as in the source database.
// - Values are JSON integers, strings, or null for a NULL. Numbers are written as integers only
//   (SCNs, ids and flag bits fit in 64 bits); texts are UTF-8 with '"', '\' and control
//   characters escaped.
// - Every mirror table has the columns VALID_FROM_SCN and VALID_TO_SCN (the version's validity,
//   both included; 2^49 = 562949953421312 for a version still valid), MINE_ENABLED, MINE_OUT,
//   MINE_INHERIT and MINE_DDL ("Y" or "N"; TSMKUSER$ also MINE_PLSQL), QCF_ID and
//   MINE_PROCESS_NAME (null here; the host fills them when it maintains the mirror).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace redo_fixture {

// Validity end of a version still valid.
inline constexpr uint64_t dict_open_scn = uint64_t{1} << 49;

struct dict_flags {
    bool enabled = false;
    bool out = false;
    bool inherit = false;
    bool ddl = false;
};
// Mined, written to the PLOG, inherited by new objects, DDL replicated.
inline constexpr dict_flags dict_replicated{true, true, true, true};

struct dict_validity {
    uint64_t from = 0;
    uint64_t to = dict_open_scn;  // included
};

struct dict_user {
    int32_t id = 0;
    std::string name;
    int type = 1;
    dict_validity valid;
    dict_flags flags;
    bool plsql = false;
};

struct dict_object {
    int32_t id = 0;
    std::optional<int32_t> dataobj;  // none for objects without a segment (a partitioned table)
    int32_t owner = 0;
    std::string name;
    int name_space = 1;  // 1 tables, 4 indexes
    std::optional<std::string> subname;  // the partition's name
    int type = 2;  // 1 index, 2 table, 19 table partition
    dict_validity valid;
    dict_flags flags;
};

struct dict_table {
    int32_t obj = 0;
    std::optional<int32_t> dataobj;
    int ts = 4, file = 4, block = 0;
    std::optional<int32_t> bobj;  // cluster
    std::optional<int32_t> tab;   // number within the cluster
    std::optional<int64_t> property;
    int cols = 0;
    dict_validity valid;
    dict_flags flags;
};

struct dict_column {
    int32_t obj = 0;
    int col = 0, segcol = 0, intcol = 0;
    std::string name;
    int type = 2;
    int length = 22;
    int segcollength = 22;
    int offset = 0;
    int fixedstorage = 0;
    std::optional<int> precision, scale;
    bool nullable = true;
    int charsetform = 0;
    std::optional<int> spare3;  // character length
    dict_validity valid;
    dict_flags flags;
};

struct dict_index {
    int32_t obj = 0;
    std::optional<int32_t> dataobj;
    std::optional<int32_t> bo;  // the table
    std::optional<int> type;    // 1 normal
    int ts = 4, file = 4, block = 0;
    dict_validity valid;
    dict_flags flags;
};

struct dict_database {
    uint64_t dbid = 0;
    std::string name;
    dict_validity valid;
    dict_flags flags;
};

// A column as a table is declared with.
struct column_def {
    std::string name;
    int type = 2;  // Oracle type code
    int length = 22;
    std::optional<int> precision, scale;
    bool nullable = true;
    int charsetform = 0;  // 1 character types, 2 national character set
    std::optional<int> char_length;

    static column_def number(std::string name, std::optional<int> precision = {}, std::optional<int> scale = {});
    static column_def varchar2(std::string name, int chars);
    static column_def nvarchar2(std::string name, int chars);  // 2 bytes a character
    static column_def date(std::string name);
    static column_def clob(std::string name);
    static column_def blob(std::string name);
    column_def not_null() const;
};

// The mirror tables: name and columns in order.
struct mirror_column {
    std::string name;
    bool text = false;  // else a number
};
struct mirror_table_def {
    std::string name;
    std::vector<mirror_column> columns;
};
// TSMKUSER$, TSMKOBJ$, TSMKTAB$, TSMKCOL$, TSMKIND$, TSMKV_$DATABASE.
const std::vector<mirror_table_def>& mirror_tables();

// A dictionary under construction. New rows are valid from `scn` on (change it between calls to
// model later DDL). Object ids are handed out from 70000, user ids from 100. All functions throw
// std::invalid_argument for an unknown object or user.
class dictionary_model {
public:
    explicit dictionary_model(uint64_t scn = 1000);

    uint64_t scn;
    std::vector<dict_user> users;
    std::vector<dict_object> objects;
    std::vector<dict_table> tables;
    std::vector<dict_column> columns;
    std::vector<dict_index> indexes;
    std::vector<dict_database> databases;

    int32_t add_user(const std::string& name, dict_flags flags = {}, bool plsql = false,
                     std::optional<int32_t> id = {});
    // A table with its object, table and column rows; its columns take the table's flags.
    int32_t add_table(int32_t owner, const std::string& name, const std::vector<column_def>& cols,
                      dict_flags flags = {}, std::optional<int32_t> id = {});
    // A partitioned table: no segment of its own (no data object id); add_partition adds the
    // partitions, which carry the table's name and flags.
    int32_t add_partitioned_table(int32_t owner, const std::string& name, const std::vector<column_def>& cols,
                                  dict_flags flags = {});
    int32_t add_partition(int32_t table_obj, const std::string& subname);
    int32_t add_index(int32_t table_obj, const std::string& name);
    void set_database(uint64_t dbid, const std::string& name);
    // Ends every current version of the object (object, table, column and index rows) at
    // `at_scn` - 1.
    void drop(int32_t obj, uint64_t at_scn);
    // Ends the object's current version at `at_scn` - 1 and adds one with the new name from
    // `at_scn`.
    void rename(int32_t obj, const std::string& new_name, uint64_t at_scn);
    // The SYS user (id 0) and its OBJ$, COL$, TAB$, USER$ and IND$ with their columns, and the
    // user `mirror_schema` with the mirror tables (prefix "TSMK") and their columns: what the
    // engine needs to pair each system table with its mirror.
    int32_t add_system_tables(const std::string& mirror_schema);

    const dict_object* object(int32_t id) const;  // its current version, or null
    int32_t object_id(int32_t owner, const std::string& name, const std::string& subname = "") const;

private:
    dict_object& current_object(int32_t id);
    const dict_user& user(int32_t id) const;
    int32_t next_object_ = 70000;
    int32_t next_user_ = 100;
    int next_block_ = 128;
};

// The model as JSON (format above).
std::string dictionary_json(const dictionary_model& m);
// Writes dictionary_json(m) to `path`; throws std::runtime_error when it cannot.
void write_dictionary_json(const dictionary_model& m, const std::string& path);

// A small dictionary for tests and demos, valid from SCN 1000 (dictionary SCN 2000): the system
// tables and their mirrors in schema TESSMARK; user APP (replicated, PL/SQL too) with ORDERS
// (six columns of several types, a primary key index), SALES (partitioned: P2023, P2024),
// OLD_STUFF (dropped at 1500) and T_OLD (renamed to T_NEW at 2000); user HR (not replicated)
// with EMP; the database TSMDB (id 0x12345678, as the redo log fixtures).
dictionary_model sample_dictionary();

}  // namespace redo_fixture
