// Loading the mine dictionary from the host, and pairing the source's system dictionary tables
// with their mirrors.
//
// The host runs six queries against the dictionary mirror tables (the texts are fixed here) and
// hands every row back, one call per row. The rows come from outside: a value may be missing
// (NULL), and a text may not be a number. A missing value is logged and defaulted, so that one
// odd row does not stop a start; a value that cannot be what its column is, is a fatal report
// that names the query, the column and the value. No record is created from a refused row.
#include <array>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "mine/dictionary.h"
#include "mine/mine_interface.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

// Fourteen columns in the order read_dict_TAB reads them; the nvl() calls turn a NULL dataobj_,
// bobj_ or tab_ into 0 and a NULL property into -1 before the row reaches this code.
const char DICTQ_TAB_SQL[] =
    "select obj_, nvl(dataobj_,0), ts_, file_, block_, nvl(bobj_,0), nvl(tab_,0), nvl(property, -1), valid_from_scn, "
    "valid_to_scn, mine_enabled, mine_out, mine_inherit, mine_ddl from TSMKTAB$ where 1=1";
// Twenty columns, the most of any query, read by position in read_dict_COL: intcol_ is column 12,
// the two SCNs are 13 and 14, the flags 15 to 18 and spare3 is 19.
const char DICTQ_COL_SQL[] =
    "select obj_, col_, segcol_, segcollength, offset, name, type_, fixedstorage, nvl(precision_,-1), nvl(scale,-1), "
    "null_, charsetform, intcol_, valid_from_scn, valid_to_scn, mine_enabled, mine_out, mine_inherit, mine_ddl, "
    "nvl(spare3,-1) from TSMKCOL$ where 1=1";
// Ten columns; the tenth is the PL/SQL flag, with a NULL turned into 'N' by coalesce().
const char DICTQ_USER_SQL[] =
    "select user_, name, type_, valid_from_scn, valid_to_scn, mine_enabled, mine_out, mine_inherit, mine_ddl, "
    "coalesce(mine_plsql,'N') from TSMKUSER$ where 1=1";
// Twelve columns; a NULL subname arrives as '?', the marker read_dict_OBJ and
// mine_dictionary_object_name_Perl treat as "not a partition".
const char DICTQ_OBJ_SQL[] =
    "select obj_, nvl(dataobj_,-1), owner_, name, namespace, nvl(subname,'?'), valid_from_scn, valid_to_scn, "
    "mine_enabled, mine_out, mine_inherit, mine_ddl  from TSMKOBJ$ where 1=1";
// Eight columns, read into the one DATABASE record.
const char DICTQ_DATABASE_SQL[] =
    "select dbid, name, valid_from_scn, valid_to_scn, mine_enabled, mine_out, mine_inherit, mine_ddl from "
    "TSMKV_$DATABASE where 1=1";
// Ten columns, read by position in read_dict_IND.
const char DICTQ_IND_SQL[] =
    "select obj_, nvl(bo_,-1), nvl(bo_,-1), nvl(type_, -1), valid_from_scn, valid_to_scn, mine_enabled, mine_out, "
    "mine_inherit, mine_ddl from TSMKIND$ where 1=1";
// Selects no rows at all; mine_dictionary_SQL_text_int hands it out for query 6 when IOT handling
// is disabled, so the IND table is cleared and stays empty.
const char DICTQ_SKIP[] = "select obj_ from TSMKTAB$ where 1=0";

namespace {

// Size of the value array in mine_dictionary_load_row_Perl; it must be at least the largest entry
// of query_columns (20, the COL query).
constexpr int MAX_QUERY_COLUMNS = 20;
// Indexed by query id 1 to 6 with slot 0 unused; each entry must equal the number of select items
// in that query's text, since rows are checked against it.
constexpr int query_columns[DICT_QUERY_COUNT + 1] = {0, 14, 20, 10, 12, 8, 10};
// Query names by id, used only to say which query a refused row belongs to.
constexpr const char* query_kind[DICT_QUERY_COUNT + 1] = {"", "TAB", "COL", "USER", "OBJ", "DATABASE", "IND"};

// Error numbers of the load.
constexpr int ERR_BAD_VALUE = -6146;
// Raised by mine_dictionary_load_row_Perl when the packed row text does not split into exactly the
// announced columns.
constexpr int ERR_BAD_PACKED_ROW = -6147;
// Raised when a row carries more columns than its query selects.
constexpr int ERR_COLUMN_COUNT = -6148;
// Raised by scn_of_text when a host-supplied SCN is not a valid SCN text.
constexpr int ERR_BAD_SCN_TEXT = -6150;

// Every name stored in a dictionary record passes through here, with the MEMACC_DICT_TEXT
// allocation purpose.
char* copy_text(std::string_view v) { return dict_copy_text(MEMACC_DICT_TEXT, v); }

// The values of one row of query `query`, converted by what their column holds.
class row_reader : public dict_row_reader {
public:
    // Binds the reader to one query so that a refused value is reported with the query's name and
    // ERR_BAD_VALUE.
    row_reader(dict_row row, int query) : dict_row_reader(row, query, query_kind[query], ERR_BAD_VALUE) {}
};

// The four Y/N mine flag texts, which every query selects as four consecutive columns in this
// order.
struct four_flags {
    const char* enabled;
    const char* out;
    const char* inherit;
    const char* ddl;
};

// Reads the flags from columns first to first + 3; for example the TAB query passes 10 and gets
// columns 10 to 13.
four_flags read_flags(row_reader& in, int first) {
    four_flags f{};
    f.enabled = in.flag(first);
    f.out = in.flag(first + 1);
    f.inherit = in.flag(first + 2);
    f.ddl = in.flag(first + 3);
    return f;
}

// Keeps each flag both as its text and as the number YNconvert makes of it; the numbers are what
// the row readers return to the host.
template <typename R>
void set_flags(R* r, const four_flags& f) {
    r->mine_enabled = f.enabled;
    r->mine_out = f.out;
    r->mine_inherit = f.inherit;
    r->mine_ddl = f.ddl;
    r->mine_enabled_num = YNconvert(f.enabled);
    r->mine_out_num = YNconvert(f.out);
    r->mine_inherit_num = YNconvert(f.inherit);
    r->mine_ddl_num = YNconvert(f.ddl);
}

// Both bounds of the validity interval are passed to update_dict_SCN as well as stored on the
// record.
template <typename R>
void set_validity(R* r, int64_t from, int64_t to) {
    r->valid_from_scn = from;
    r->valid_to_scn = to;
    update_dict_SCN(from);
    update_dict_SCN(to);
}

// Reinterprets the bits unchanged so that signed SCNs print with PRIu64.
uint64_t u64(int64_t v) { return static_cast<uint64_t>(v); }

// A null text is reported as an empty string rather than dereferenced.
int64_t scn_of_text(const char* text) {
    uint64_t v = 0;
    if (!parse_scn_text(text, &v)) ui_fatal2(ERR_BAD_SCN_TEXT, "Invalid SCN", text ? text : "");
    return static_cast<int64_t>(v);
}

// Dictionary lookups take an SCN as two 32-bit halves: 0x0000000100000002 gives scn_high 1 and
// scn_low 2.
int scn_high(int64_t scn) { return static_cast<int>(static_cast<uint32_t>(u64(scn) >> 32)); }
int scn_low(int64_t scn) { return static_cast<int>(static_cast<uint32_t>(u64(scn))); }

// Answers of the host wrappers that return text (copied by the host at once).
char perl_answer[1024];

}  // namespace

// Any index outside 1 to 6 gives 0, which the callers treat as "not a query".
int dict_query_column_count(int index) {
    return index >= 1 && index <= DICT_QUERY_COUNT ? query_columns[index] : 0;
}

int mine_dictionary_SQL_count() { return DICT_QUERY_COUNT; }

// Picks the text of query i, then clears dictionary table i so that the rows the host is about to
// send replace what was loaded before.
const char* mine_dictionary_SQL_text_int(int i, int disable_iot) {
    const char* text = nullptr;
    switch (i) {
        case 1: text = DICTQ_TAB_SQL; break;
        case 2: text = DICTQ_COL_SQL; break;
        case 3: text = DICTQ_USER_SQL; break;
        case 4: text = DICTQ_OBJ_SQL; break;
        case 5: text = DICTQ_DATABASE_SQL; break;
        case 6: text = disable_iot ? DICTQ_SKIP : DICTQ_IND_SQL; break;
        default: assert_c_fun(__FILE__, __LINE__, -6142, "Invalid dictionary query", "i >= 1 && i <= 6");
    }
    dict_clear_table(i);
    return text;
}

// Every value is read and checked before dict_new_TAB is called, so a row refused by the reader
// leaves no half-filled record behind.
int read_dict_TAB(dict_row row) {
    row_reader in(row, 1);
    const int obj = in.integer(0), dataobj = in.integer(1), ts = in.integer(2), file = in.integer(3),
              block = in.integer(4), bobj = in.integer(5), tab = in.integer(6), property = in.bits(7);
    const int64_t from = in.scn(8), to = in.scn(9);
    const four_flags f = read_flags(in, 10);

    // The record is keyed by object number.
    dict_TAB_t* r = dict_new_TAB(obj);
    r->obj_ = obj;
    r->dataobj_ = dataobj;
    r->ts_ = ts;
    r->file_ = file;
    r->block_ = block;
    r->bobj_ = bobj;
    r->tab_ = tab;
    r->property = property;
    set_validity(r, from, to);
    set_flags(r, f);
    dbgprintf(8, "TAB: %d,%d,%d,%d,%d,%d,%d,%d,%" PRIu64 ",%" PRIu64 ",%s,%s,%s,%s,%d,%d,%d,%d\n", r->obj_, r->dataobj_,
              r->ts_, r->file_, r->block_, r->bobj_, r->tab_, r->property, u64(r->valid_from_scn), u64(r->valid_to_scn),
              r->mine_enabled, r->mine_out, r->mine_inherit, r->mine_ddl, r->mine_enabled_num, r->mine_out_num,
              r->mine_inherit_num, r->mine_ddl_num);
    // The mine_ddl number goes back to the host through mine_dictionary_load_row_int.
    return r->mine_ddl_num;
}

// Same pattern as read_dict_TAB: read every column first, then create and fill the record.
int read_dict_COL(dict_row row) {
    row_reader in(row, 2);
    const int obj = in.integer(0), col = in.integer(1), segcol = in.integer(2), segcollength = in.integer(3),
              offset = in.integer(4);
    const std::string_view name = in.text(5, "");
    const int type = in.integer(6), fixedstorage = in.integer(7), precision = in.integer(8), scale = in.integer(9),
              null = in.integer(10), charsetform = in.integer(11), intcol = in.integer(12);
    const int64_t from = in.scn(13), to = in.scn(14);
    const four_flags f = read_flags(in, 15);
    const int spare3 = in.integer(19);

    // Keyed by object and segment column number, the pair pair_dict uses when it walks a table's
    // columns.
    dict_COL_t* r = dict_new_COL(obj, segcol);
    r->obj_ = obj;
    r->col = col;
    r->intcol = intcol;
    r->segcol = segcol;
    r->segcollength = segcollength;
    r->offset = offset;
    r->name = copy_text(name);
    r->type_ = type;
    r->fixedstorage = fixedstorage;
    r->precision_ = precision;
    r->scale = scale;
    r->null_ = null;
    r->charsetform = charsetform;
    set_validity(r, from, to);
    set_flags(r, f);
    r->spare3 = spare3;
    dbgprintf(8, "COL: %d,%d,%d,%d,%d,%s,%d,%d,%d,%d,%d,%d,%" PRIu64 ",%" PRIu64 ",%s,%s,%s,%s,%d,%d,%d,%d\n", r->obj_,
              r->col, r->segcol, r->segcollength, r->offset, r->name, r->type_, r->fixedstorage, r->precision_,
              r->scale, r->null_, r->charsetform, u64(r->valid_from_scn), u64(r->valid_to_scn), r->mine_enabled,
              r->mine_out, r->mine_inherit, r->mine_ddl, r->mine_enabled_num, r->mine_out_num, r->mine_inherit_num,
              r->mine_ddl_num);
    return r->mine_ddl_num;
}

// Unlike the other readers, this one returns the PL/SQL flag's number rather than mine_ddl.
int read_dict_USER(dict_row row) {
    row_reader in(row, 3);
    const int user = in.integer(0);
    const std::string_view name = in.text(1, "");
    const int type = in.integer(2);
    const int64_t from = in.scn(3), to = in.scn(4);
    const four_flags f = read_flags(in, 5);
    const char* plsql = in.flag(9);

    dict_USER_t* r = dict_new_USER(user);
    r->user_ = user;
    r->name = copy_text(name);
    r->type_ = type;
    set_validity(r, from, to);
    set_flags(r, f);
    r->mine_plsql = plsql;
    r->mine_plsql_num = YNconvert(plsql);
    dbgprintf(8, "USER: %d,%s,%d,%" PRIu64 ",%" PRIu64 ",%s,%s,%s,%s,%d,%d,%d,%d\n", r->user_, r->name, r->type_,
              u64(r->valid_from_scn), u64(r->valid_to_scn), r->mine_enabled, r->mine_out, r->mine_inherit, r->mine_ddl,
              r->mine_enabled_num, r->mine_out_num, r->mine_inherit_num, r->mine_ddl_num);
    return r->mine_plsql_num;
}

int read_dict_OBJ(dict_row row) {
    row_reader in(row, 4);
    const int obj = in.integer(0), dataobj = in.integer(1), owner = in.integer(2);
    const std::string_view name = in.text(3, "");
    const int namespace_ = in.integer(4);
    // A missing partition name means what the query's nvl() makes of a NULL: not a partition.
    const std::string_view subname = in.text(5, "?");
    const int64_t from = in.scn(6), to = in.scn(7);
    const four_flags f = read_flags(in, 8);

    dict_OBJ_t* r = dict_new_OBJ(obj);
    r->obj_ = obj;
    r->dataobj_ = dataobj;
    r->owner_ = owner;
    r->name = copy_text(name);
    r->namespace_ = namespace_;
    // The '?' marker is stored as is; mine_dictionary_object_name_Perl compares against it to tell
    // partitions apart.
    r->subname = copy_text(subname);
    set_validity(r, from, to);
    set_flags(r, f);
    dbgprintf(8, "OBJ: %d,%d,%d,%s,%d,%s,%" PRIu64 ",%" PRIu64 ",%s,%s,%s,%s,%d,%d,%d,%d\n", r->obj_, r->dataobj_,
              r->owner_, r->name, r->namespace_, r->subname, u64(r->valid_from_scn), u64(r->valid_to_scn),
              r->mine_enabled, r->mine_out, r->mine_inherit, r->mine_ddl, r->mine_enabled_num, r->mine_out_num,
              r->mine_inherit_num, r->mine_ddl_num);
    return r->mine_ddl_num;
}

int read_dict_DATABASE(dict_row row) {
    row_reader in(row, 5);
    const uint64_t dbid = in.unsigned64(0);
    const std::string_view name = in.text(1, "");
    const int64_t from = in.scn(2), to = in.scn(3);
    const four_flags f = read_flags(in, 4);

    // Takes no key, unlike the other tables.
    dict_DATABASE_t* r = dict_new_DATABASE();
    r->dbid = dbid;
    r->name = copy_text(name);
    set_validity(r, from, to);
    set_flags(r, f);
    dbgprintf(8, "DB: %" PRIu64 ",%s,%" PRIu64 ",%" PRIu64 ",%s,%s,%s,%s,%d,%d,%d,%d\n", r->dbid, r->name,
              u64(r->valid_from_scn), u64(r->valid_to_scn), r->mine_enabled, r->mine_out, r->mine_inherit, r->mine_ddl,
              r->mine_enabled_num, r->mine_out_num, r->mine_inherit_num, r->mine_ddl_num);
    return r->mine_ddl_num;
}

int read_dict_IND(dict_row row) {
    row_reader in(row, 6);
    // The four integers are taken from the first four selected columns in order.
    const int obj = in.integer(0), dataobj = in.integer(1), bo = in.integer(2), type = in.integer(3);
    const int64_t from = in.scn(4), to = in.scn(5);
    const four_flags f = read_flags(in, 6);

    dict_IND_t* r = dict_new_IND(obj);
    r->obj_ = obj;
    r->dataobj_ = dataobj;
    r->bo_ = bo;
    r->type_ = type;
    set_validity(r, from, to);
    set_flags(r, f);
    dbgprintf(8, "IND: %d,%d,%d,%d,%" PRIu64 ",%" PRIu64 ",%s,%s,%s,%s,%d,%d,%d,%d\n", r->obj_, r->dataobj_, r->bo_,
              r->type_, u64(r->valid_from_scn), u64(r->valid_to_scn), r->mine_enabled, r->mine_out, r->mine_inherit,
              r->mine_ddl, r->mine_enabled_num, r->mine_out_num, r->mine_inherit_num, r->mine_ddl_num);
    return r->mine_ddl_num;
}

// Dispatches one row to the reader of its query. Only a row with too many values is refused here;
// a shorter row reaches the reader, and an unknown id returns -1 without reading anything.
int mine_dictionary_load_row_int(int id, dict_row row) {
    // A row with more values than the query selects is not a row of that query: its values
    // would be read in columns they do not belong to.
    if (const int expected = dict_query_column_count(id); expected > 0 && row.size() > static_cast<size_t>(expected)) {
        char detail[200];
        snprintf(detail, sizeof detail, "query %d (%s): %zu columns given, the query selects %d", id, query_kind[id],
                 row.size(), expected);
        ui_fatal2(ERR_COLUMN_COUNT, "Dictionary row has the wrong number of columns", detail);
    }
    switch (id) {
        case 1: return read_dict_TAB(row);
        case 2: return read_dict_COL(row);
        case 3: return read_dict_USER(row);
        case 4: return read_dict_OBJ(row);
        case 5: return read_dict_DATABASE(row);
        case 6: return read_dict_IND(row);
        default: return -1;
    }
}

// ---- Pairing ---------------------------------------------------------------------------------
void dict_mirror_column_name(const char* name, char* out) {
    // Copies at most 39 characters, so out must hold 40 bytes, as pair_dict's buffer does. Only
    // the last '#' and the last '$' become '_': "OBJ#" gives "OBJ_", and "A$B$" gives "A$B_".
    size_t n = 0;
    for (; name && name[n] && n < 39; ++n) out[n] = name[n];
    out[n] = '\0';
    if (char* hash = strrchr(out, '#')) *hash = '_';
    if (char* dollar = strrchr(out, '$')) *dollar = '_';
}

// Finds the system table by name under user sys and its mirror under user tsm, named prefix plus
// table name; with prefix TSMK, OBJ$ pairs with TSMKOBJ$, the table the OBJ query reads. A table
// that cannot be found is reported through assert_c_fun.
int pair_dict(int sys, const char* systable_name, int tsm, const char* tsm_prefix, int scn1, int scn2) {
    char expression[300];
    dict_OBJ_t* systab = dict_OBJ_by_name(sys, systable_name, scn1, scn2);
    if (!systab) {
        snprintf(expression, sizeof expression, "dict_OBJ_by_name(sys, \"%s\") != NULL", systable_name);
        assert_c_fun(__FILE__, __LINE__, -6143, "Could not find dictionary table in SYS schema.", expression);
    }
    char mirror_name[200];
    snprintf(mirror_name, sizeof mirror_name, "%s%s", tsm_prefix ? tsm_prefix : "", systable_name);
    dict_OBJ_t* mirror = dict_OBJ_by_name(tsm, mirror_name, scn1, scn2);
    if (!mirror) {
        snprintf(expression, sizeof expression, "dict_OBJ_by_name(tsm, \"%s\") != NULL", mirror_name);
        assert_c_fun(__FILE__, __LINE__, -6144, "Could not find dictionary table in TSM schema.", expression);
    }
    dbgprintf(16, "Pairing table %d.%s(%d, %s)->%d.%s(%d)\n", sys, systable_name, systab->obj_, systab->name, tsm,
              mirror_name, mirror->obj_);
    // The link is recorded on the system table's record, pointing to the mirror's object number.
    systab->dict_linked_obj_ = mirror->obj_;

    int paired = 0;
    // Tries every segment column number from 0 to 1024 inclusive and skips gaps. Each column is
    // matched to the mirror column with the same name after '#' and '$' are mapped to '_'.
    for (int segcol = 0; segcol <= 1024; ++segcol) {
        dict_COL_t* c = dict_COL_by_id(systab->obj_, segcol, scn1, scn2);
        if (!c) continue;
        char fixed[40];
        dict_mirror_column_name(c->name, fixed);
        dict_COL_t* m = dict_COL_by_name(mirror->obj_, fixed, scn1, scn2);
        if (!m) continue;
        c->dict_linked_col_ = m->segcol;
        dbgprintf(16, "Column %s linked to %s\n", c->name, m->name);
        ++paired;
    }
    // A table with fewer than three linked columns is reported as a failed pairing.
    if (paired < 3) {
        snprintf(expression, sizeof expression, "paired >= 3 (%s: %d)", systable_name, paired);
        assert_c_fun(__FILE__, __LINE__, -6145, "Each table should pair at least 3 columns with dictionary",
                     expression);
    }
    return 0;
}

// Works at dictionary_SCN, split into its two halves. It refuses an empty dictionary and then
// pairs OBJ$, COL$, TAB$ and USER$ in turn. A null tsm_user is looked up as "".
int mine_dictionary_load_finish_int(void* /*v_reader_structs*/, const char* tsm_user, const char* tsm_prefix) {
    const auto scn = static_cast<int64_t>(dictionary_SCN);
    const int scn1 = scn_high(scn), scn2 = scn_low(scn);
    dbgprintf(8, "dictionary_SCN =%" PRIu64 "=%u.%u\n", dictionary_SCN, static_cast<unsigned>(scn1),
              static_cast<unsigned>(scn2));
    const char* tsm_name = tsm_user ? tsm_user : "";
    // An empty dictionary (a mirror never filled, or rows of the wrong source) would name no
    // change at all; say so instead of failing to pair its system tables.
    if (dict_record_count(4) == 0 || dict_record_count(3) == 0) {
        char text[200];
        snprintf(text, sizeof text,
                 "The dictionary is empty (%d objects, %d users loaded): load or import the source database's "
                 "dictionary first",
                 dict_record_count(4), dict_record_count(3));
        ui_fatal(-7058, text);
    }
    const int sys = dict_user_id_by_name("SYS", scn1, scn2);
    const int tsm = dict_user_id_by_name(tsm_name, scn1, scn2);
    dbgprintf(8, "Dictionary users: %s(%d), %s(%d) at %" PRIu64 "\n", "SYS", sys, tsm_name, tsm, dictionary_SCN);
    for (const char* name : {"OBJ$", "COL$", "TAB$", "USER$"}) {
        dbgprintf(8, "pair %s\n", name);
        pair_dict(sys, name, tsm, tsm_prefix, scn1, scn2);
    }
    dbgprintf(8, "pair finished\n");
    return 0;
}

// ---- Host wrappers ---------------------------------------------------------------------------
const char* mine_dictionary_SQL_text_Perl(int i, int disable_iot) { return mine_dictionary_SQL_text_int(i, disable_iot); }

// Each column is 8 hex digits of length in either case, followed by that many bytes. The length
// FFFFFFFF means NULL and leaves that slot value-initialized. For example, "00000003abcffffffff"
// gives column 0 "abc" and column 1 NULL. The count must match the query exactly, which also keeps
// c below MAX_QUERY_COLUMNS.
int mine_dictionary_load_row_Perl(int index, int column_count, const char* packed) {
    const int expected = dict_query_column_count(index);
    if (expected == 0) return -1;  // not a query index: nothing is read, as for the row reader
    char detail[200];
    if (column_count != expected) {
        snprintf(detail, sizeof detail, "query %d (%s): %d columns given, the query selects %d", index,
                 query_kind[index], column_count, expected);
        ui_fatal2(ERR_COLUMN_COUNT, "Dictionary row has the wrong number of columns", detail);
    }
    const std::string_view text = packed ? packed : "";
    std::array<dict_row_value, MAX_QUERY_COLUMNS> values{};
    size_t pos = 0;
    for (int c = 0; c < column_count; ++c) {
        // pos never passes text.size(), because of the check on the value length below, so this
        // subtraction cannot wrap.
        if (text.size() - pos < 8) {
            snprintf(detail, sizeof detail, "query %d (%s), column %d: length field cut short at byte %zu of %zu", index,
                     query_kind[index], c, pos, text.size());
            ui_fatal2(ERR_BAD_PACKED_ROW, "Malformed dictionary row", detail);
        }
        uint32_t length = 0;
        for (size_t k = 0; k < 8; ++k) {
            const char h = text[pos + k];
            unsigned d = 0;
            if (h >= '0' && h <= '9') d = static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') d = static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') d = static_cast<unsigned>(h - 'A' + 10);
            else {
                snprintf(detail, sizeof detail, "query %d (%s), column %d: length field at byte %zu is not hexadecimal",
                         index, query_kind[index], c, pos);
                ui_fatal2(ERR_BAD_PACKED_ROW, "Malformed dictionary row", detail);
            }
            // Accumulates the length most significant digit first: "0000010a" gives 266.
            length = length << 4 | d;
        }
        pos += 8;
        if (length == 0xFFFFFFFFu) continue;  // NULL
        // Compares against the bytes remaining instead of adding length to pos, so a huge length
        // cannot overflow the sum.
        if (length > text.size() - pos) {
            snprintf(detail, sizeof detail, "query %d (%s), column %d: %u bytes announced, %zu present", index,
                     query_kind[index], c, length, text.size() - pos);
            ui_fatal2(ERR_BAD_PACKED_ROW, "Malformed dictionary row", detail);
        }
        values[static_cast<size_t>(c)] = text.substr(pos, length);
        pos += length;
    }
    // Bytes left over after the last column mean the row was not built for this column count, so
    // the row is refused.
    if (pos != text.size()) {
        snprintf(detail, sizeof detail, "query %d (%s): %zu bytes after the last column", index, query_kind[index],
                 text.size() - pos);
        ui_fatal2(ERR_BAD_PACKED_ROW, "Malformed dictionary row", detail);
    }
    // The row's values view ranges of `packed`, so they are used only during this call.
    return mine_dictionary_load_row_int(index, dict_row(values.data(), static_cast<size_t>(column_count)));
}

// The count of records loaded into table `index`, as dict_record_count gives it.
int mine_dictionary_record_count_Perl(int index) { return dict_record_count(index); }

// perl_answer is shared by every text-returning wrapper, so each answer is valid only until the
// next such call.
const char* mine_dictionary_SCN_Perl() {
    snprintf(perl_answer, sizeof perl_answer, "%" PRIu64, dictionary_SCN);
    return perl_answer;
}

// Returns "OWNER.TABLE", or "OWNER.TABLE.PARTITION" when the object's subname is not '?', in which
// case the name comes from its containing object. Returns null when the object or its container is
// not found at that SCN; an unknown owner prints as empty, giving ".TABLE".
const char* mine_dictionary_object_name_Perl(int object_id, const char* scn) {
    const int64_t s = scn_of_text(scn);
    const int scn1 = scn_high(s), scn2 = scn_low(s);
    dict_OBJ_t* o = dict_OBJ_by_id(object_id, scn1, scn2);
    if (!o) return nullptr;
    const bool partition = strcmp(o->subname, "?") != 0;
    dict_OBJ_t* t = partition ? dict_OBJ_container(o, scn1, scn2) : o;
    if (!t) return nullptr;
    const char* owner = dict_table_owner_by_id(t->obj_, 0, scn1, scn2);
    snprintf(perl_answer, sizeof perl_answer, "%s.%s%s%s", owner ? owner : "", t->name, partition ? "." : "",
             partition ? o->subname : "");
    return perl_answer;
}

// Returns the column name and its type name separated by a space, with "?" when datatype_by_id
// knows no name for the type, or null when the column does not exist at that SCN.
const char* mine_dictionary_column_Perl(int object_id, int segcol, const char* scn) {
    const int64_t s = scn_of_text(scn);
    dict_COL_t* c = dict_COL_all_by_id(object_id, segcol, scn_high(s), scn_low(s));
    if (!c) return nullptr;
    const char* type = datatype_by_id(c->type_, c->charsetform);
    snprintf(perl_answer, sizeof perl_answer, "%s %s", c->name, type ? type : "?");
    return perl_answer;
}
