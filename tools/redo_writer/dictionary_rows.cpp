// Dictionary rows for fixtures: the model and its JSON form. See dictionary_rows.h.
#include "tools/redo_writer/dictionary_rows.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <variant>

namespace redo_fixture {

namespace {

// ---- The mirror tables -----------------------------------------------------------------------
std::vector<mirror_column> with_common(std::vector<mirror_column> cols, bool plsql = false) {
    // Appends the columns every mirror table ends with, after the table's own: the two validity
    // SCNs as numbers, the four MINE_ flags as text, MINE_PLSQL only when plsql is set (TSMKUSER$
    // alone), then QCF_ID and MINE_PROCESS_NAME. rows_of never sets the last two, so append_row
    // writes them as null.
    for (const char* n : {"VALID_FROM_SCN", "VALID_TO_SCN"}) cols.push_back({n, false});
    for (const char* n : {"MINE_ENABLED", "MINE_OUT", "MINE_INHERIT", "MINE_DDL"}) cols.push_back({n, true});
    if (plsql) cols.push_back({"MINE_PLSQL", true});
    cols.push_back({"QCF_ID", false});
    cols.push_back({"MINE_PROCESS_NAME", true});
    return cols;
}

// The system tables of schema SYS that have mirrors, with their columns in segment order (type
// code and length). The mirror's column of a system column is its name with the last '#' and the
// last '$' made '_'; system columns without one are not mirrored.
struct system_column {
    // The type is one of N, V and D below, or 8 for DEFAULT$ of COL$.
    const char* name;
    int type;
    int length;
};
// The id is used as the system table's object id as given, so these tables keep fixed ids and do
// not draw on the model's object counter.
struct system_table {
    int32_t id;
    const char* name;
    std::vector<system_column> columns;
};

// Type codes for the system column list: N and V are the codes column_def::number and
// column_def::varchar2 set (2 and 1), and D is the code column_def::date sets (12).
constexpr int N = 2, V = 1, D = 12;

const std::vector<system_table>& system_tables() {
    // A function-local static, built once on the first call and shared by every later call, so
    // callers may keep references into it.
    static const std::vector<system_table> t = {
        {18, "OBJ$", {{"OBJ#", N, 22}, {"DATAOBJ#", N, 22}, {"OWNER#", N, 22}, {"NAME", V, 128},
                      {"NAMESPACE", N, 22}, {"SUBNAME", V, 128}, {"TYPE#", N, 22}, {"CTIME", D, 7},
                      {"MTIME", D, 7}, {"STIME", D, 7}, {"STATUS", N, 22}, {"FLAGS", N, 22}, {"SPARE3", N, 22}}},
        {21, "COL$", {{"OBJ#", N, 22}, {"COL#", N, 22}, {"SEGCOL#", N, 22}, {"SEGCOLLENGTH", N, 22},
                      {"OFFSET", N, 22}, {"NAME", V, 128}, {"TYPE#", N, 22}, {"LENGTH", N, 22},
                      {"FIXEDSTORAGE", N, 22}, {"PRECISION#", N, 22}, {"SCALE", N, 22}, {"NULL$", N, 22},
                      {"DEFLENGTH", N, 22}, {"DEFAULT$", 8, 0}, {"INTCOL#", N, 22}, {"PROPERTY", N, 22},
                      {"CHARSETID", N, 22}, {"CHARSETFORM", N, 22}, {"SPARE1", N, 22}, {"SPARE2", N, 22},
                      {"SPARE3", N, 22}}},
        {4, "TAB$", {{"OBJ#", N, 22}, {"DATAOBJ#", N, 22}, {"TS#", N, 22}, {"FILE#", N, 22}, {"BLOCK#", N, 22},
                     {"BOBJ#", N, 22}, {"TAB#", N, 22}, {"COLS", N, 22}, {"CLUCOLS", N, 22}, {"PCTFREE$", N, 22},
                     {"PCTUSED$", N, 22}, {"INITRANS", N, 22}, {"MAXTRANS", N, 22}, {"PROPERTY", N, 22},
                     {"FLAGS", N, 22}}},
        {22, "USER$", {{"USER#", N, 22}, {"NAME", V, 128}, {"TYPE#", N, 22}, {"PASSWORD", V, 4000},
                       {"DATATS#", N, 22}, {"TEMPTS#", N, 22}, {"CTIME", D, 7}, {"PTIME", D, 7}, {"SPARE1", N, 22}}},
        {19, "IND$", {{"OBJ#", N, 22}, {"DATAOBJ#", N, 22}, {"TS#", N, 22}, {"FILE#", N, 22}, {"BLOCK#", N, 22},
                      {"BO#", N, 22}, {"INDMETHOD#", N, 22}, {"COLS", N, 22}, {"PCTFREE$", N, 22},
                      {"INITRANS", N, 22}, {"MAXTRANS", N, 22}, {"TYPE#", N, 22}, {"FLAGS", N, 22},
                      {"PROPERTY", N, 22}}},
    };
    return t;
}

// ---- JSON ------------------------------------------------------------------------------------
using json_value = std::variant<std::monostate, int64_t, uint64_t, std::string>;
using json_row = std::map<std::string, json_value>;

// The opt overloads turn an empty optional into JSON null; an int32_t is widened so that every
// signed number is held as int64_t.
json_value opt(const std::optional<int32_t>& v) { return v ? json_value(int64_t{*v}) : json_value(); }
json_value opt(const std::optional<int64_t>& v) { return v ? json_value(*v) : json_value(); }
json_value opt(const std::optional<std::string>& v) { return v ? json_value(*v) : json_value(); }
json_value num(int64_t v) { return json_value(v); }
// Flags and MINE_PLSQL are written as the strings Y and N, not as JSON booleans.
json_value yn(bool v) { return json_value(std::string(v ? "Y" : "N")); }

// Validity SCNs go in as uint64_t, so append_value prints them unsigned; a version still open
// shows 562949953421312.
void add_common(json_row& r, const dict_validity& valid, const dict_flags& f) {
    r["VALID_FROM_SCN"] = valid.from;
    r["VALID_TO_SCN"] = valid.to;
    r["MINE_ENABLED"] = yn(f.enabled);
    r["MINE_OUT"] = yn(f.out);
    r["MINE_INHERIT"] = yn(f.inherit);
    r["MINE_DDL"] = yn(f.ddl);
}

void append_string(std::string& out, const std::string& s) {
    out += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20) {
            // Six characters plus the terminator fit in buf for any c below 0x20.
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += '"';
}

// int64_t and uint64_t are kept apart so that both negative numbers and values above INT64_MAX
// print exactly.
void append_value(std::string& out, const json_value& v) {
    if (std::holds_alternative<std::monostate>(v)) out += "null";
    else if (const auto* i = std::get_if<int64_t>(&v)) out += std::to_string(*i);
    else if (const auto* u = std::get_if<uint64_t>(&v)) out += std::to_string(*u);
    else append_string(out, std::get<std::string>(v));
}

// One row in the table's column order; a column the row does not set is null, and a value for a
// column the table does not have is a mistake in this file.
void append_row(std::string& out, const mirror_table_def& def, const json_row& row) {
    // Every key of the row is checked against the table's columns before any of the row is
    // appended. A misspelt column in rows_of therefore throws std::logic_error instead of being
    // dropped silently.
    for (const auto& [name, value] : row) {
        (void)value;
        if (std::none_of(def.columns.begin(), def.columns.end(), [&](const mirror_column& c) { return c.name == name; }))
            throw std::logic_error("dictionary_json: " + def.name + " has no column " + name);
    }
    out += '{';
    bool first = true;
    // Walks the definition rather than the map, so members follow the table's column order instead
    // of the map's alphabetical order; a column the row lacks is written as null.
    for (const mirror_column& c : def.columns) {
        if (!first) out += ", ";
        first = false;
        append_string(out, c.name);
        out += ": ";
        const auto it = row.find(c.name);
        append_value(out, it == row.end() ? json_value() : it->second);
    }
    out += '}';
}

// Builds the rows of one mirror table, chosen by its name; a name not handled here gives no rows,
// which dictionary_json writes as []. Each branch maps one model vector, so rows keep their
// push_back order, closed versions included.
std::vector<json_row> rows_of(const dictionary_model& m, const std::string& table) {
    std::vector<json_row> rows;
    if (table == "TSMKUSER$") {
        for (const dict_user& u : m.users) {
            // Only user rows set MINE_PLSQL; the other tables have no such column, and append_row
            // would throw on it.
            json_row r{{"USER_", num(u.id)}, {"NAME", u.name}, {"TYPE_", num(u.type)}, {"MINE_PLSQL", yn(u.plsql)}};
            add_common(r, u.valid, u.flags);
            rows.push_back(std::move(r));
        }
    } else if (table == "TSMKOBJ$") {
        for (const dict_object& o : m.objects) {
            json_row r{{"OBJ_", num(o.id)},           {"DATAOBJ_", opt(o.dataobj)}, {"OWNER_", num(o.owner)},
                       {"NAME", o.name},              {"NAMESPACE", num(o.name_space)},
                       {"SUBNAME", opt(o.subname)},   {"TYPE_", num(o.type)}};
            add_common(r, o.valid, o.flags);
            rows.push_back(std::move(r));
        }
    } else if (table == "TSMKTAB$") {
        for (const dict_table& t : m.tables) {
            json_row r{{"OBJ_", num(t.obj)},   {"DATAOBJ_", opt(t.dataobj)}, {"TS_", num(t.ts)},
                       {"FILE_", num(t.file)}, {"BLOCK_", num(t.block)},     {"BOBJ_", opt(t.bobj)},
                       {"TAB_", opt(t.tab)},   {"COLS", num(t.cols)},        {"PROPERTY", opt(t.property)}};
            add_common(r, t.valid, t.flags);
            rows.push_back(std::move(r));
        }
    } else if (table == "TSMKCOL$") {
        for (const dict_column& c : m.columns) {
            // NULL_ is 1 for a NOT NULL column and 0 for a nullable one. SPARE3 carries the
            // character length where the declaration set one and is null otherwise.
            json_row r{{"OBJ_", num(c.obj)},
                       {"COL_", num(c.col)},
                       {"SEGCOL_", num(c.segcol)},
                       {"SEGCOLLENGTH", num(c.segcollength)},
                       {"OFFSET", num(c.offset)},
                       {"NAME", c.name},
                       {"TYPE_", num(c.type)},
                       {"LENGTH", num(c.length)},
                       {"FIXEDSTORAGE", num(c.fixedstorage)},
                       {"PRECISION_", opt(c.precision)},
                       {"SCALE", opt(c.scale)},
                       {"NULL_", num(c.nullable ? 0 : 1)},
                       {"CHARSETFORM", num(c.charsetform)},
                       {"INTCOL_", num(c.intcol)},
                       {"SPARE3", opt(c.spare3)}};
            add_common(r, c.valid, c.flags);
            rows.push_back(std::move(r));
        }
    } else if (table == "TSMKIND$") {
        for (const dict_index& i : m.indexes) {
            json_row r{{"OBJ_", num(i.obj)},   {"DATAOBJ_", opt(i.dataobj)}, {"TS_", num(i.ts)},
                       {"FILE_", num(i.file)}, {"BLOCK_", num(i.block)},     {"BO_", opt(i.bo)},
                       {"TYPE_", opt(i.type)}};
            add_common(r, i.valid, i.flags);
            rows.push_back(std::move(r));
        }
    } else if (table == "TSMKV_$DATABASE") {
        for (const dict_database& d : m.databases) {
            // DBID is held as uint64_t, so ids past INT64_MAX are written unsigned.
            json_row r{{"DBID", d.dbid}, {"NAME", d.name}};
            add_common(r, d.valid, d.flags);
            rows.push_back(std::move(r));
        }
    }
    return rows;
}

// These codes give a column charsetform 1 and a character length in add_system_tables. 1 and 112
// are the codes varchar2 and clob set, and 8 covers DEFAULT$ of COL$.
bool is_char_type(int type) { return type == 1 || type == 96 || type == 112 || type == 8; }

}  // namespace

const std::vector<mirror_table_def>& mirror_tables() {
    // add_system_tables declares text columns (true) as VARCHAR2 of 128 and the others as NUMBER.
    // Every table goes through with_common, and only TSMKUSER$ gets MINE_PLSQL.
    static const std::vector<mirror_table_def> defs = {
        {"TSMKUSER$", with_common({{"USER_"}, {"NAME", true}, {"TYPE_"}}, true)},
        {"TSMKOBJ$",
         with_common({{"OBJ_"}, {"DATAOBJ_"}, {"OWNER_"}, {"NAME", true}, {"NAMESPACE"}, {"SUBNAME", true}, {"TYPE_"}})},
        {"TSMKTAB$", with_common({{"OBJ_"}, {"DATAOBJ_"}, {"TS_"}, {"FILE_"}, {"BLOCK_"}, {"BOBJ_"}, {"TAB_"}, {"COLS"},
                                  {"PROPERTY"}})},
        {"TSMKCOL$", with_common({{"OBJ_"}, {"COL_"}, {"SEGCOL_"}, {"SEGCOLLENGTH"}, {"OFFSET"}, {"NAME", true},
                                  {"TYPE_"}, {"LENGTH"}, {"FIXEDSTORAGE"}, {"PRECISION_"}, {"SCALE"}, {"NULL_"},
                                  {"CHARSETFORM"}, {"INTCOL_"}, {"SPARE3"}})},
        {"TSMKIND$", with_common({{"OBJ_"}, {"DATAOBJ_"}, {"TS_"}, {"FILE_"}, {"BLOCK_"}, {"BO_"}, {"TYPE_"}})},
        {"TSMKV_$DATABASE", with_common({{"DBID"}, {"NAME", true}})},
    };
    return defs;
}

// ---- Column declarations ---------------------------------------------------------------------
column_def column_def::number(std::string name, std::optional<int> precision, std::optional<int> scale) {
    // Type and length keep their defaults, 2 and 22. Precision and scale stay empty when not
    // given, so number("ID") leaves both null in TSMKCOL$.
    column_def c;
    c.name = std::move(name);
    c.precision = precision;
    c.scale = scale;
    return c;
}

// The byte length equals the character count; char_length ends up in the column's SPARE3.
column_def column_def::varchar2(std::string name, int chars) {
    column_def c;
    c.name = std::move(name);
    c.type = 1;
    c.length = chars;
    c.charsetform = 1;
    c.char_length = chars;
    return c;
}

// Built on varchar2 with the byte length doubled: nvarchar2("NOTE", 50) has length 100,
// charsetform 2 and a character length of 50.
column_def column_def::nvarchar2(std::string name, int chars) {
    column_def c = varchar2(std::move(name), chars);
    c.length = 2 * chars;
    c.charsetform = 2;
    return c;
}

// A fixed 7-byte value; charsetform stays 0.
column_def column_def::date(std::string name) {
    column_def c;
    c.name = std::move(name);
    c.type = 12;
    c.length = 7;
    return c;
}

// Charsetform is 1 but no char_length is set, so SPARE3 stays null for a CLOB.
column_def column_def::clob(std::string name) {
    column_def c;
    c.name = std::move(name);
    c.type = 112;
    c.length = 4000;
    c.charsetform = 1;
    return c;
}

// Charsetform stays 0 and SPARE3 stays null.
column_def column_def::blob(std::string name) {
    column_def c;
    c.name = std::move(name);
    c.type = 113;
    c.length = 4000;
    return c;
}

// Returns a changed copy, so it can be chained on a factory result inside a column list.
column_def column_def::not_null() const {
    column_def c = *this;
    c.nullable = false;
    return c;
}

// ---- The model -------------------------------------------------------------------------------
dictionary_model::dictionary_model(uint64_t s) : scn(s) {}

// Matches only the current version, whose valid.to is still dict_open_scn. add_table calls it only
// so that an unknown owner throws std::invalid_argument.
const dict_user& dictionary_model::user(int32_t id) const {
    for (const dict_user& u : users)
        if (u.id == id && u.valid.to == dict_open_scn) return u;
    throw std::invalid_argument("dictionary_model: no user " + std::to_string(id));
}

// The returned reference points into objects, and any later push_back on objects can invalidate
// it. Callers that add objects copy the row first.
dict_object& dictionary_model::current_object(int32_t id) {
    for (dict_object& o : objects)
        if (o.id == id && o.valid.to == dict_open_scn) return o;
    throw std::invalid_argument("dictionary_model: no object " + std::to_string(id));
}

// Does the same lookup as current_object but returns null instead of throwing.
const dict_object* dictionary_model::object(int32_t id) const {
    for (const dict_object& o : objects)
        if (o.id == id && o.valid.to == dict_open_scn) return &o;
    return nullptr;
}

// Unlike object, this matches every version, closed ones included, and returns the first in push
// order. After renaming T_OLD to T_NEW, both names resolve to the same id. A missing subname
// compares as the empty string.
int32_t dictionary_model::object_id(int32_t owner, const std::string& name, const std::string& subname) const {
    for (const dict_object& o : objects)
        if (o.owner == owner && o.name == name && o.subname.value_or("") == subname) return o.id;
    throw std::invalid_argument("dictionary_model: no object " + name);
}

// An explicit id, such as SYS's 0, is used as given and leaves next_user_ unchanged; otherwise ids
// count up from 100.
int32_t dictionary_model::add_user(const std::string& name, dict_flags flags, bool plsql, std::optional<int32_t> id) {
    dict_user u;
    u.id = id ? *id : next_user_++;
    u.name = name;
    u.valid.from = scn;
    u.flags = flags;
    u.plsql = plsql;
    users.push_back(u);
    return u.id;
}

int32_t dictionary_model::add_table(int32_t owner, const std::string& name, const std::vector<column_def>& cols,
                                    dict_flags flags, std::optional<int32_t> id) {
    // Checks the owner before any row is pushed, so an unknown owner throws without leaving a
    // partial table behind.
    user(owner);
    dict_object o;
    o.id = id ? *id : next_object_++;
    // A table's data object id starts equal to its object id; add_partitioned_table clears it
    // afterwards.
    o.dataobj = o.id;
    o.owner = owner;
    o.name = name;
    o.valid.from = scn;
    o.flags = flags;
    objects.push_back(o);

    dict_table t;
    t.obj = o.id;
    t.dataobj = o.id;
    // Each segment gets its own block, 8 apart, starting at 128: the first table gets 128 and the
    // next table or index gets 136.
    t.block = next_block_;
    next_block_ += 8;
    t.property = 0;
    t.cols = static_cast<int>(cols.size());
    t.valid.from = scn;
    t.flags = flags;
    tables.push_back(t);

    // Columns are numbered from 1 in declaration order, and COL_, SEGCOL_ and INTCOL_ all take
    // that number.
    int n = 0;
    for (const column_def& d : cols) {
        ++n;
        dict_column c;
        c.obj = o.id;
        c.col = c.segcol = c.intcol = n;
        c.name = d.name;
        c.type = d.type;
        // The segment column length is the declared byte length, for example 100 for an nvarchar2
        // of 50 characters.
        c.length = c.segcollength = d.length;
        c.precision = d.precision;
        c.scale = d.scale;
        c.nullable = d.nullable;
        c.charsetform = d.charsetform;
        c.spare3 = d.char_length;
        c.valid.from = scn;
        c.flags = flags;
        columns.push_back(c);
    }
    return o.id;
}

int32_t dictionary_model::add_partitioned_table(int32_t owner, const std::string& name,
                                                const std::vector<column_def>& cols, dict_flags flags) {
    // add_table has just pushed this table's row, so tables.back() below is that row. Both it and
    // the object row lose their data object id.
    const int32_t id = add_table(owner, name, cols, flags);
    current_object(id).dataobj.reset();
    dict_table& t = tables.back();
    t.dataobj.reset();
    t.property = 0x20;  // partitioned
    return id;
}

int32_t dictionary_model::add_partition(int32_t table_obj, const std::string& subname) {
    // A copy, not a reference: the push_back below may reallocate objects.
    const dict_object table = current_object(table_obj);
    // The partition inherits owner, name, namespace and flags from the table's current version. It
    // gets its own id and data object id, and its validity restarts at scn. No table or column
    // rows are added for it.
    dict_object p = table;
    p.id = next_object_++;
    p.dataobj = p.id;
    p.subname = subname;
    p.type = 19;
    p.valid = {scn, dict_open_scn};
    objects.push_back(p);
    return p.id;
}

// Adds an object row (namespace 4, type 1) and an index row whose BO_ is the table. The index
// takes the table's flags and the next block, but gets no column rows.
int32_t dictionary_model::add_index(int32_t table_obj, const std::string& name) {
    const dict_object table = current_object(table_obj);
    dict_object o;
    o.id = next_object_++;
    o.dataobj = o.id;
    o.owner = table.owner;
    o.name = name;
    o.name_space = 4;
    o.type = 1;
    o.valid.from = scn;
    o.flags = table.flags;
    objects.push_back(o);

    dict_index i;
    i.obj = o.id;
    i.dataobj = o.id;
    i.bo = table_obj;
    i.type = 1;
    i.block = next_block_;
    next_block_ += 8;
    i.valid.from = scn;
    i.flags = table.flags;
    indexes.push_back(i);
    return o.id;
}

// Appends rather than replaces, so each call adds another TSMKV_$DATABASE row; its MINE_ flags are
// all N.
void dictionary_model::set_database(uint64_t dbid, const std::string& name) {
    dict_database d;
    d.dbid = dbid;
    d.name = name;
    d.valid.from = scn;
    databases.push_back(d);
}

void dictionary_model::drop(int32_t obj, uint64_t at_scn) {
    // Called only so that an unknown or already dropped object throws.
    current_object(obj);
    // Closes only rows that are still open, so earlier versions keep their ends; at_scn 1500 ends
    // the open rows at 1499. Rows are matched on their own object id, so partitions and index rows
    // whose BO_ is this table are not closed here.
    auto close = [&](auto& rows, auto id_of) {
        for (auto& r : rows)
            if (id_of(r) == obj && r.valid.to == dict_open_scn) r.valid.to = at_scn - 1;
    };
    close(objects, [](const dict_object& o) { return o.id; });
    close(tables, [](const dict_table& t) { return t.obj; });
    close(columns, [](const dict_column& c) { return c.obj; });
    close(indexes, [](const dict_index& i) { return i.obj; });
}

void dictionary_model::rename(int32_t obj, const std::string& new_name, uint64_t at_scn) {
    // The old version is copied and closed before the push_back, which may leave current dangling.
    // Only the object row gets a new version; table and column rows keep their single version.
    dict_object& current = current_object(obj);
    // For T_OLD valid from 1000 and renamed at 2000, the result is one row for 1000 to 1999 and a
    // T_NEW row from 2000 on, still open.
    dict_object next = current;
    current.valid.to = at_scn - 1;
    next.name = new_name;
    next.valid = {at_scn, dict_open_scn};
    objects.push_back(next);
}

int32_t dictionary_model::add_system_tables(const std::string& mirror_schema) {
    // System tables are mined with only MINE_ENABLED set; the mirror tables get the default flags,
    // all N.
    const dict_flags mined_internally{true, false, false, false};
    // SYS takes id 0 explicitly; the mirror schema takes the next counter id, which is 100 in a
    // fresh model.
    const int32_t sys = add_user("SYS", {}, false, 0);
    const int32_t tsm = add_user(mirror_schema);
    auto declare = [](const char* name, int type, int length) {
        column_def c;
        c.name = name;
        c.type = type;
        c.length = length;
        if (is_char_type(type)) {
            c.charsetform = 1;
            c.char_length = length;
        }
        return c;
    };
    // System tables keep their fixed object ids. The mirror tables that follow draw ids from the
    // counter, 70000 to 70005 in a fresh model.
    for (const system_table& t : system_tables()) {
        std::vector<column_def> cols;
        for (const system_column& c : t.columns) cols.push_back(declare(c.name, c.type, c.length));
        add_table(sys, t.name, cols, mined_internally, t.id);
    }
    for (const mirror_table_def& m : mirror_tables()) {
        std::vector<column_def> cols;
        // Text mirror columns become VARCHAR2(128) with charsetform 1, and the rest become
        // NUMBER(22).
        for (const mirror_column& c : m.columns) cols.push_back(declare(c.name.c_str(), c.text ? V : N, c.text ? 128 : 22));
        add_table(tsm, m.name, cols);
    }
    return tsm;
}

// ---- Output ----------------------------------------------------------------------------------
std::string dictionary_json(const dictionary_model& m) {
    // Tables follow the order of mirror_tables(), and each is a member even without rows. An empty
    // table is written as [], and a filled one with each row on its own line.
    std::string out = "{\n";
    bool first_table = true;
    for (const mirror_table_def& def : mirror_tables()) {
        if (!first_table) out += ",\n";
        first_table = false;
        append_string(out, def.name);
        out += ": [";
        const std::vector<json_row> rows = rows_of(m, def.name);
        for (size_t i = 0; i < rows.size(); ++i) {
            out += i == 0 ? "\n" : ",\n";
            append_row(out, def, rows[i]);
        }
        out += rows.empty() ? "]" : "\n]";
    }
    out += "\n}\n";
    return out;
}

void write_dictionary_json(const dictionary_model& m, const std::string& path) {
    const std::string text = dictionary_json(m);
    // Binary mode keeps the newlines unchanged; trunc replaces any existing file.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot create " + path);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing before the check means an error that shows up only when the buffer is flushed still
    // raises std::runtime_error.
    f.close();
    if (!f) throw std::runtime_error("cannot write " + path);
}

dictionary_model sample_dictionary() {
    // Every row is valid from 1000, since scn is never changed. The ids come out as TESSMARK 100,
    // APP 101, HR 102, the mirror tables 70000 to 70005, ORDERS 70006, ORDERS_PK 70007, SALES
    // 70008, its partitions 70009 and 70010, EMP 70011, OLD_STUFF 70012 and T_OLD 70013.
    dictionary_model m(1000);
    m.add_system_tables("TESSMARK");
    m.set_database(0x12345678, "TSMDB");
    const int32_t app = m.add_user("APP", dict_replicated, true);
    const int32_t hr = m.add_user("HR");

    const int32_t orders = m.add_table(app, "ORDERS",
                                       {column_def::number("ID", 10, 0).not_null(), column_def::varchar2("CUSTOMER", 100),
                                        column_def::nvarchar2("NOTE", 50), column_def::date("CREATED"),
                                        column_def::clob("DOC"), column_def::blob("PICTURE")},
                                       dict_replicated);
    m.add_index(orders, "ORDERS_PK");

    const int32_t sales = m.add_partitioned_table(
        app, "SALES", {column_def::number("ID").not_null(), column_def::number("AMOUNT", 12, 2)}, dict_replicated);
    m.add_partition(sales, "P2023");
    m.add_partition(sales, "P2024");

    m.add_table(hr, "EMP", {column_def::number("EMPNO", 4).not_null(), column_def::varchar2("ENAME", 10)});

    const int32_t old_stuff = m.add_table(app, "OLD_STUFF", {column_def::number("ID")}, dict_replicated);
    // OLD_STUFF's object, table and column rows end at 1499.
    m.drop(old_stuff, 1500);

    const int32_t renamed = m.add_table(app, "T_OLD", {column_def::number("ID")}, dict_replicated);
    // The object row of T_OLD ends at 1999 and a T_NEW version starts at 2000; its table and
    // column rows stay open.
    m.rename(renamed, "T_NEW", 2000);
    return m;
}

}  // namespace redo_fixture
