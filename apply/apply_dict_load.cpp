// Loading the apply dictionary from the host: three queries, every row handed back as an array.
//
// The settings rows come from the target database's TSMKAPPLY_DICT_TABLES, the users and
// objects from the source dictionary's mirror tables. A missing value is logged and defaulted
// (the texts to what the query's coalesce() makes of a NULL, so that a host handing NULLs
// through reads the same as the query's own answer); a value that cannot be what its column
// holds stops the load with a report naming the query, the column and the value. A refused
// row makes no record.
#include <cinttypes>
#include <cstdio>

#include "apply/apply_dictionary.h"
#include "runtime/diag.h"

// Thirty columns, matching query_columns[1]. Each coalesce() default is the same default
// read_dict_TABLES passes to text(), so a NULL handed through by the host reads like the query's
// own answer: "_" for a rename name (the source's name applies), "1=1" for a row-subset condition,
// "*" for the three CDC audit settings and " " for the seventeen CDC column names and prefixes.
const char DICTQ_TABLES_SQL[] =
    "select source_object_id, coalesce(rename_schema_name,'_'), coalesce(rename_table_name,'_'), "
    "coalesce(apply_filter_cond_insert,'1=1'), coalesce(apply_filter_cond_update_pre,'1=1'), "
    "coalesce(apply_filter_cond_update_post,'1=1'), coalesce(apply_filter_cond_delete,'1=1'), instantiation_scn, "
    "valid_from_scn, valid_to_scn, coalesce(cdcaudit_insert, '*'), coalesce(cdcaudit_update, '*'), "
    "coalesce(cdcaudit_delete, '*'), coalesce(cdcaudit_oldcol_prefix, ' '), coalesce(cdcaudit_newcol_prefix, ' '), "
    "coalesce(cdcaudit_opcol, ' '), coalesce(cdcaudit_timestamp_change, ' '), coalesce(cdcaudit_timestamp_commit, ' '), "
    "coalesce(cdcaudit_xidcol, ' '), coalesce(cdcaudit_sid, ' '), coalesce(cdcaudit_serial, ' '), "
    "coalesce(cdcaudit_cuser, ' '), coalesce(cdcaudit_luser, ' '), coalesce(cdcaudit_cliinfo, ' '), "
    "coalesce(cdcaudit_osuser, ' '), coalesce(cdcaudit_machine, ' '), coalesce(cdcaudit_osterm, ' '), "
    "coalesce(cdcaudit_osproc, ' '), coalesce(cdcaudit_osprog, ' '), coalesce(cdcaudit_scn, ' ') from "
    "TSMKAPPLY_DICT_TABLES";
// Nine columns with no coalesce(). The four mine_ flags come last (columns 5 to 8), where
// read_flags picks them up as one run.
const char DICTQ_USER_SQL[] =
    "select user_, name, type_, valid_from_scn, valid_to_scn, mine_enabled, mine_out, mine_inherit, mine_ddl from "
    "TSMKUSER$";
// Twelve columns. A NULL subname arrives as "?", which read_dict_OBJ also uses as its default for
// a missing value, and a NULL dataobj_ arrives as -1.
const char DICTQ_OBJ_SQL[] =
    "select obj_, coalesce(dataobj_,-1), owner_, name, namespace, coalesce(subname,'?'), valid_from_scn, valid_to_scn, "
    "mine_enabled, mine_out, mine_inherit, mine_ddl  from TSMKOBJ$";

namespace {

// Indexed by query number 1 to 3, with slot 0 unused so the number indexes directly. Each count
// must equal its select list (30, 9, 12), because apply_dictionary_load_row_int refuses a row
// longer than this.
constexpr int query_columns[APPLY_DICT_QUERY_COUNT + 1] = {0, 30, 9, 12};
// Query kind names for reports, such as "query 3 (OBJ)" in the column-count detail.
constexpr const char* query_kind[APPLY_DICT_QUERY_COUNT + 1] = {"", "TABLES", "USER", "OBJ"};

constexpr int ERR_INVALID_QUERY = -6201;
constexpr int ERR_BAD_VALUE = -6202;
constexpr int ERR_COLUMN_COUNT = -6203;

// Binds a row to its query number, its kind name and ERR_BAD_VALUE, so any refused value is
// reported with the query and column it came from.
class row_reader : public dict_row_reader {
public:
    row_reader(dict_row row, int query) : dict_row_reader(row, query, query_kind[query], ERR_BAD_VALUE) {}

    // A target name: the query gives "_" for NULL, which means the source's name applies (empty).
    std::string_view target_name(int i) {
        // A missing value defaults to "_" as well, so a missing name, a NULL and an explicit "_"
        // all end as the empty view; "HR" stays "HR".
        const std::string_view v = text(i, "_");
        return v == "_" ? std::string_view() : v;
    }
    // An SCN; missing: 0 (a NULL bound or instantiation SCN is no SCN, never the highest one).
    uint64_t scn(int i) { return unsigned64(i); }
};

// The four mine_ settings as texts, taken from four consecutive columns: 5 to 8 for USER, 8 to 11
// for OBJ.
struct four_flags {
    const char* enabled;
    const char* out;
    const char* inherit;
    const char* ddl;
};

four_flags read_flags(row_reader& in, int first) {
    return {in.flag(first), in.flag(first + 1), in.flag(first + 2), in.flag(first + 3)};
}

// Written for both USER and OBJ records, which share these field names. Each flag is stored both
// as its text and as the number YNconvert makes of it.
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

}  // namespace

// An index outside 1 to 3 gives 0, which apply_dictionary_load_row_int takes as a row of no query
// of this dictionary.
int apply_dict_query_column_count(int index) {
    return index >= 1 && index <= APPLY_DICT_QUERY_COUNT ? query_columns[index] : 0;
}

int apply_dictionary_SQL_count() { return APPLY_DICT_QUERY_COUNT; }

// The host asks for each query's text before handing in its rows. Any index other than 1 to 3
// reaches assert_c_fun.
const char* apply_dictionary_SQL_text_int(int index) {
    const char* text = nullptr;
    switch (index) {
        case 1: text = DICTQ_TABLES_SQL; break;
        case 2: text = DICTQ_USER_SQL; break;
        case 3: text = DICTQ_OBJ_SQL; break;
        default:
            assert_c_fun(__FILE__, __LINE__, ERR_INVALID_QUERY, "Invalid dictionary query", "index >= 1 && index <= 3");
    }
    // Runs for that index each time its text is asked for, before any row of that query is loaded.
    apply_dict_clear_table(index);
    return text;
}

int read_dict_TABLES(dict_row row) {
    row_reader in(row, 1);
    // Every value is read before anything is made: a refused row leaves nothing behind.
    const int id = in.integer(0);
    // The array maps columns 1 to 6 to slots 0 to 5 and columns 10 to 29 to slots 6 to 25. The
    // three SCN columns (7 to 9) sit between these runs, hence i - 4 below. For example, column
    // 13, the old-column prefix, lands in texts[9], which is names[0].
    std::string_view texts[26];  // the text columns 1..6 and 10..29, in the query's order
    texts[0] = in.target_name(1);
    texts[1] = in.target_name(2);
    for (int i = 3; i <= 6; ++i) texts[i - 1] = in.text(i, "1=1");
    const uint64_t instantiation = in.scn(7), from = in.scn(8), to = in.scn(9);
    for (int i = 10; i <= 12; ++i) texts[i - 4] = in.text(i, "*");
    for (int i = 13; i <= 29; ++i) texts[i - 4] = in.text(i, " ");
    char* copies[26];
    // Copies are made only once every column has been read, so a value refused earlier allocates
    // nothing.
    for (int i = 0; i < 26; ++i) copies[i] = dict_copy_text(MEMACC_APPLY_DICT_TEXT, texts[i]);
    char* const schema = copies[0];
    char* const table = copies[1];
    char* const filter_insert = copies[2];
    char* const filter_update_pre = copies[3];
    char* const filter_update_post = copies[4];
    char* const filter_delete = copies[5];
    char* const cdc_insert = copies[6];
    char* const cdc_update = copies[7];
    char* const cdc_delete = copies[8];
    char* const* const names = copies + 9;  // 17 CDC column names and prefixes

    // The record is created only here, after all reads, so a refused row makes no record.
    dict_TABLES_t* r = apply_dict_new_TABLES(id);
    r->source_object_id = id;
    r->rename_schema_name = schema;
    r->rename_table_name = table;
    r->apply_filter_cond_insert = filter_insert;
    r->apply_filter_cond_update_pre = filter_update_pre;
    r->apply_filter_cond_update_post = filter_update_post;
    r->apply_filter_cond_delete = filter_delete;
    r->instantiation_scn = instantiation;
    r->valid_from_scn = from;
    r->valid_to_scn = to;
    r->cdcaudit_insert = cdc_insert;
    // The CDC audit settings go through YNOconvert, while the mine_ flags of USER and OBJ go
    // through YNconvert.
    r->cdcaudit_insert_num = YNOconvert(cdc_insert);
    r->cdcaudit_update = cdc_update;
    r->cdcaudit_update_num = YNOconvert(cdc_update);
    r->cdcaudit_delete = cdc_delete;
    r->cdcaudit_delete_num = YNOconvert(cdc_delete);
    r->cdcaudit_oldcol_prefix = names[0];
    r->cdcaudit_newcol_prefix = names[1];
    r->cdcaudit_opcol = names[2];
    r->cdcaudit_timestamp_change = names[3];
    r->cdcaudit_timestamp_commit = names[4];
    r->cdcaudit_xidcol = names[5];
    r->cdcaudit_sid = names[6];
    r->cdcaudit_serial = names[7];
    r->cdcaudit_cuser = names[8];
    r->cdcaudit_luser = names[9];
    r->cdcaudit_cliinfo = names[10];
    r->cdcaudit_osuser = names[11];
    r->cdcaudit_machine = names[12];
    r->cdcaudit_osterm = names[13];
    r->cdcaudit_osproc = names[14];
    r->cdcaudit_osprog = names[15];
    r->cdcaudit_scn = names[16];
    dbgprintf(8, "%d,%s,%s,%" PRIu64 ",%" PRIu64 ",%" PRIu64 "\n", r->source_object_id, r->rename_schema_name,
              r->rename_table_name, r->instantiation_scn, r->valid_from_scn, r->valid_to_scn);
    return 0;
}

int read_dict_USER(dict_row row) {
    row_reader in(row, 2);
    // Values are read in column order. Each SCN is read unsigned and stored below as int64_t.
    const int id = in.integer(0);
    const std::string_view name = in.text(1, "");
    const int type = in.integer(2);
    const uint64_t from = in.scn(3), to = in.scn(4);
    const four_flags f = read_flags(in, 5);

    dict_USER_t* r = apply_dict_new_USER(id);
    r->user_ = id;
    r->name = dict_copy_text(MEMACC_APPLY_DICT_TEXT, name);
    r->type_ = type;
    r->valid_from_scn = static_cast<int64_t>(from);
    r->valid_to_scn = static_cast<int64_t>(to);
    set_flags(r, f);
    r->mine_plsql = const_N;  // not in the apply engine's query
    dbgprintf(8, "USER: %d,%s,%d,%" PRIu64 ",%" PRIu64 ",%s,%s,%s,%s,%d,%d,%d,%d\n", r->user_, r->name, r->type_, from,
              to, r->mine_enabled, r->mine_out, r->mine_inherit, r->mine_ddl, r->mine_enabled_num, r->mine_out_num,
              r->mine_inherit_num, r->mine_ddl_num);
    return 0;
}

int read_dict_OBJ(dict_row row) {
    row_reader in(row, 3);
    // Columns 0 to 2 are read in query order: object id, data object id and owner.
    const int id = in.integer(0), dataobj = in.integer(1), owner = in.integer(2);
    const std::string_view name = in.text(3, "");
    const int namespace_ = in.integer(4);
    const std::string_view subname = in.text(5, "?");
    const uint64_t from = in.scn(6), to = in.scn(7);
    const four_flags f = read_flags(in, 8);

    dict_OBJ_t* r = apply_dict_new_OBJ(id);
    r->obj_ = id;
    r->dataobj_ = dataobj;
    r->owner_ = owner;
    r->name = dict_copy_text(MEMACC_APPLY_DICT_TEXT, name);
    r->namespace_ = namespace_;
    r->subname = dict_copy_text(MEMACC_APPLY_DICT_TEXT, subname);
    r->valid_from_scn = static_cast<int64_t>(from);
    r->valid_to_scn = static_cast<int64_t>(to);
    set_flags(r, f);
    dbgprintf(8, "OBJ: %d,%d,%d,%s,%d,%s,%" PRIu64 ",%" PRIu64 ",%s,%s,%s,%s,%d,%d,%d,%d\n", r->obj_, r->dataobj_,
              r->owner_, r->name, r->namespace_, r->subname, from, to, r->mine_enabled, r->mine_out, r->mine_inherit,
              r->mine_ddl, r->mine_enabled_num, r->mine_out_num, r->mine_inherit_num, r->mine_ddl_num);
    return 0;
}

// Only a row longer than the query's select list is refused here. A shorter row reaches its
// reader, where each missing value is logged and defaulted.
int apply_dictionary_load_row_int(int id, dict_row row) {
    const int expected = apply_dict_query_column_count(id);
    if (expected == 0) return 0;  // not a query of this dictionary
    if (row.size() > static_cast<size_t>(expected)) {
        char detail[200];
        // For example, a 13-value OBJ row gives "query 3 (OBJ): 13 columns given, the query
        // selects 12".
        snprintf(detail, sizeof detail, "query %d (%s): %zu columns given, the query selects %d", id, query_kind[id],
                 row.size(), expected);
        ui_fatal2(ERR_COLUMN_COUNT, "Dictionary row has the wrong number of columns", detail);
    }
    switch (id) {
        case 1: return read_dict_TABLES(row);
        case 2: return read_dict_USER(row);
        // Only id 3 can reach this branch, since an expected count of 0 has already returned for
        // any id outside 1 to 3.
        default: return read_dict_OBJ(row);
    }
}
