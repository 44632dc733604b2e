// What both engines' dictionaries share: the object and user records (the apply engine names
// tables with the same records the mine engine keeps), the replication flag texts, the hashing
// of ids into chains, and reading the rows the host hands back from a dictionary query.
//
// The host runs each dictionary query on the engine's behalf and passes every row back as an
// array of values in the query's column order, a NULL as a missing value. The rows come from
// outside: `dict_row_reader` turns them into numbers and texts, logs a missing value and
// defaults it, and stops with a report that names the query, the column and the value when a
// value cannot be what its column holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// Chains per dictionary hash table; a record's bucket is |id| mod 4096.
inline constexpr int DICT_HASH_SIZE = 4096;

// The chain of an id (or of a sum of ids): |key| mod 4096, taken on 64 bits so that the
// smallest int has a chain too.
inline size_t dict_bucket(int64_t key) { return static_cast<size_t>((key < 0 ? -key : key) % DICT_HASH_SIZE); }

// Replication flags: texts are always one of these two shared constants, never copies.
extern const char const_Y[];
extern const char const_N[];
// 1 when the text begins with "Y" or "y" (null: 0).
int YNconvert(const char* text);
// const_Y or const_N by YNconvert.
const char* YNconst(const char* text);

// An object, from OBJ$.
struct dict_OBJ_t {
    int obj_;
    int dataobj_;  // -1 when none
    int owner_;    // user id of the owner
    char* name;
    int namespace_;  // the mirror's NAMESPACE column (`namespace` is a keyword here)
    char* subname;   // "?" for an object that is not a partition or subpartition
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
    dict_OBJ_t* next;
    int dict_linked_obj_;  // a system dictionary table: the object id of its mirror; else 0
    int is_cached_in_plog;
};

// A user, from USER$.
struct dict_USER_t {
    int user_;
    char* name;
    int type_;
    int64_t valid_from_scn;
    int64_t valid_to_scn;
    const char* mine_enabled;
    const char* mine_out;
    const char* mine_inherit;
    const char* mine_ddl;
    const char* mine_plsql;
    int mine_enabled_num;
    int mine_out_num;
    int mine_inherit_num;
    int mine_ddl_num;
    int mine_plsql_num;
    dict_USER_t* next;
    int is_cached_in_plog;
};

// ---- Rows from the host ----------------------------------------------------------------------
// One value of a row: the text as fetched, or nothing for a NULL. The host boundary hands an
// array reference over as exactly this type.
using dict_row_value = std::optional<std::string_view>;
using dict_row = std::span<const dict_row_value>;

// Decimal texts: an optional sign and digits, nothing else, within the type's range.
bool dict_parse_int64(std::string_view s, int64_t* out);
bool dict_parse_uint64(std::string_view s, uint64_t* out);

// An owned, NUL-terminated copy of a text, accounted under `purpose`.
char* dict_copy_text(int purpose, std::string_view v);

// The values of one row of a dictionary query, converted by what their column holds. A value
// past the end of the row or a NULL is missing: it is logged as "No value fetched at index %d"
// (level 512) and the reader's default is returned. A value that cannot be what its column
// holds is fatal `errorno` "Invalid value in dictionary row", naming query `query` (`kind`),
// the column and the value.
class dict_row_reader {
public:
    dict_row_reader(dict_row row, int query, const char* kind, int errorno)
        : row_(row), query_(query), kind_(kind), errorno_(errorno) {}

    // A number that fits 32 bits, signed or unsigned (ids above 2^31 keep their bit pattern);
    // missing: -1.
    int integer(int i);
    // A bit mask of up to 64 bits of which the low 32 are kept; missing: -1.
    int bits(int i);
    // A signed 64-bit number; missing: -1.
    int64_t scn(int i);
    // An unsigned 64-bit number; missing: 0.
    uint64_t unsigned64(int i);
    // A text (no NUL bytes); missing: `if_missing`.
    std::string_view text(int i, std::string_view if_missing);
    // A flag: const_Y when the value begins with "Y" or "y", else const_N (also when missing).
    const char* flag(int i);

private:
    dict_row_value value(int i);
    dict_row_value present(int i);
    bool number(int i, int64_t* out);
    [[noreturn]] void bad_value(int i, const char* what);

    dict_row row_;
    int query_;
    const char* kind_;
    int errorno_;
};
