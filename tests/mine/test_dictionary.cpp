// The mine dictionary: records loaded from the host's rows, their SCN validity, the lookups and
// their caches, partitions, the look-back window, pairing with the mirror tables, bad rows.
//
// The program also writes the sample dictionary of the fixture writer for the Perl tests:
//   test_dictionary --write-scenario FILE
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/fake_host.h"
#include "mine/dictionary.h"
#include "runtime/diag.h"
#include "tests/fatal_number.h"
#include "tools/redo_writer/dictionary_rows.h"

namespace {

using row_t = std::vector<std::optional<std::string>>;
// Text form of the open-ended valid-to bound, used as the default end of the row builders'
// validity. The validity test expects such a record to still answer at 2^49 (high half 0x20000,
// low half 0) and not one SCN later.
const std::string OPEN = std::to_string(DICT_VALID_TO_OPEN);

// Turns each present text into a row value and each absent one into a missing value, then hands
// the row to the engine's row reader. It returns the reader's answer: the DDL flag for most
// tables, the PL/SQL flag for users, and -1 for an unknown query index.
int load_row(int index, const row_t& row) {
    std::vector<dict_row_value> values;
    for (const auto& v : row) values.push_back(v ? dict_row_value(*v) : std::nullopt);
    return mine_dictionary_load_row_int(index, dict_row(values));
}

// Rows in the column order of each query. Flags are "enabled, out, inherit, ddl" as one text.
row_t flags_of(const std::string& f) {
    // f must hold at least four characters, because substr past the end throws. Each character
    // becomes its own column, so lower-case and upper-case letters reach the reader unchanged.
    return {f.substr(0, 1), f.substr(1, 1), f.substr(2, 1), f.substr(3, 1)};
}
row_t tab_row(int obj, int dataobj, int tab, int property, const std::string& from, const std::string& to,
              const std::string& flags = "YYNY") {
    // Columns in order: obj, dataobj, four fixed values, the cluster table number, property,
    // valid-from, valid-to, then the four flags.
    row_t r = {std::to_string(obj), std::to_string(dataobj), "4", "4", "100", "0", std::to_string(tab),
               std::to_string(property), from, to};
    for (auto& f : flags_of(flags)) r.push_back(f);
    return r;
}
row_t col_row(int obj, int segcol, const std::string& name, int type = 2, int charsetform = 0,
              const std::string& from = "100", const std::string& to = OPEN, const std::string& flags = "YYNY") {
    // The segcol fills two columns, and the intcol is segcol + 100 (segcol 3 gives the 103 checked
    // below). Name, type and charsetform come next, then validity and the flags. The trailing "40"
    // is read back as spare3.
    row_t r = {std::to_string(obj), std::to_string(segcol), std::to_string(segcol), "22", "0", name,
               std::to_string(type), "0", "10", "0", "0", std::to_string(charsetform), std::to_string(segcol + 100),
               from, to};
    for (auto& f : flags_of(flags)) r.push_back(f);
    r.push_back("40");
    return r;
}
row_t user_row(int id, const std::string& name, const std::string& from = "100", const std::string& to = OPEN,
               const std::string& flags = "YYNY", const std::string& plsql = "N") {
    // Columns: id, name, a fixed value, validity, the four flags, and last the PL/SQL flag.
    row_t r = {std::to_string(id), name, "1", from, to};
    for (auto& f : flags_of(flags)) r.push_back(f);
    r.push_back(plsql);
    return r;
}
row_t obj_row(int obj, int owner, const std::string& name, const std::string& from = "100",
              const std::string& to = OPEN, const std::string& subname = "?", const std::string& flags = "YYNY") {
    // The id fills both obj and dataobj. Subname "?" marks a table and any other subname a
    // partition, whose table is found by owner and name. The row has twelve columns, the count the
    // packed-row test passes.
    row_t r = {std::to_string(obj), std::to_string(obj), std::to_string(owner), name, "1", subname, from, to};
    for (auto& f : flags_of(flags)) r.push_back(f);
    return r;
}

// Packs a row as the host wrapper takes it.
std::string packed(const row_t& row) {
    // Each value is written as eight upper-case hex digits of its byte length, then its bytes, so
    // "T" becomes "00000001T". A missing value is written as FFFFFFFF with no bytes after it, and
    // an empty text as "00000000".
    std::string s;
    // Eight digits plus the terminating NUL written by snprintf.
    char len[9];
    for (const auto& v : row) {
        if (!v) {
            s += "FFFFFFFF";
            continue;
        }
        snprintf(len, sizeof len, "%08X", static_cast<unsigned>(v->size()));
        s += len;
        s += *v;
    }
    return s;
}

class Dictionary : public ::testing::Test {
protected:
    // The fake host records the log and the host calls, so tests can read back logged lines and
    // the texts passed to ::ui_fatal.
    host::fake_host h;

    // Asking for each query's text empties that query's table, so every test starts with no
    // records and a dictionary SCN of 0.
    void SetUp() override {
        set_debug_level(0);
        for (int i = 1; i <= DICT_QUERY_COUNT; ++i) mine_dictionary_SQL_text_int(i, 0);
        dictionary_SCN = 0;
    }
    // Empties the table of query `index` and loads the rows into it.
    void load(int index, const std::vector<row_t>& rows) {
        // Emptying first means a second load of the same index replaces the first rather than
        // adding to it, which the reload tests rely on.
        mine_dictionary_SQL_text_int(index, 0);
        for (const row_t& r : rows) load_row(index, r);
    }
};

TEST_F(Dictionary, RowsBecomeRecordsWithSharedFlagsAndTheDictionarySCN) {
    // Flags "YNyn" give enabled Y, out N, inherit y (read as Y) and ddl n (read as 0).
    load(1, {tab_row(500, 501, 0, 0x20, "100", OPEN, "YNyn")});
    // Type 1 with charsetform 2 maps to NVARCHAR2, valid from 120 to 900.
    load(2, {col_row(500, 3, "NOTE", 1, 2, "120", "900")});
    // A plsql text of "yes" is read as Y.
    load(3, {user_row(7, "APP", "100", OPEN, "YYNN", "yes")});
    // Object flags "nYNy": enabled is read as 0 and ddl as Y.
    load(4, {obj_row(500, 7, "ORDERS", "100", OPEN, "?", "nYNy")});
    // The database id is given in decimal and read back as 0x12345678 below, valid from SCN 90.
    load(5, {{"305419896", "TSMDB", "90", OPEN, "N", "N", "N", "N"}});
    // The index query selects the base object twice: the data object id is the base object.
    load(6, {{"600", "500", "500", "1", "100", "1500", "Y", "Y", "N", "Y"}});

    // Lookups take the SCN as a high 32-bit half and a low half, here 0 and 150.
    const dict_TAB_t* t = dict_TAB_by_id(500, 0, 0, 150);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->dataobj_, 501);
    EXPECT_EQ(t->property, 0x20);
    EXPECT_EQ(t->mine_enabled, const_Y);
    EXPECT_EQ(t->mine_out, const_N);
    EXPECT_EQ(t->mine_inherit, const_Y);  // "y" counts as yes
    EXPECT_EQ(t->mine_ddl_num, 0);

    const dict_COL_t* c = dict_COL_by_id(500, 3, 0, 150);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "NOTE");
    EXPECT_EQ(c->intcol, 103);
    EXPECT_EQ(c->charsetform, 2);
    EXPECT_EQ(c->spare3, 40);
    EXPECT_EQ(dict_column_datatype_by_id(500, 3, 0, 150), NVARCHAR2);

    const dict_USER_t* u = dict_USER_by_id(7, 0, 150);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->mine_plsql, const_Y);
    EXPECT_EQ(u->mine_plsql_num, 1);

    const dict_OBJ_t* o = dict_OBJ_by_id(500, 0, 150);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->subname, "?");
    EXPECT_EQ(o->mine_enabled_num, 0);
    EXPECT_EQ(o->mine_ddl, const_Y);
    EXPECT_STREQ(dict_table_owner_by_id(500, 0, 0, 150), "APP");

    // The database record starts at 90, so SCN 89 finds nothing.
    const dict_DATABASE_t* db = dict_DATABASE_by_id(0, 90);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->dbid, 0x12345678u);
    EXPECT_EQ(dict_DATABASE_by_id(0, 89), nullptr);

    const dict_IND_t* ind = dict_IND_by_id(600, 0, 150);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->dataobj_, 500);
    EXPECT_EQ(ind->bo_, 500);

    // The highest bound loaded; the open-ended one does not count.
    EXPECT_EQ(dictionary_SCN, 1500u);
    // Each reader answers the record's DDL flag, the user reader its PL/SQL flag.
    mine_dictionary_SQL_text_int(3, 0);
    // The user row's PL/SQL flag N answers 0, the object row's ddl flag Y answers 1, and index 7
    // has no reader and answers -1.
    EXPECT_EQ(load_row(3, user_row(8, "X", "100", OPEN, "YYNY", "N")), 0);
    EXPECT_EQ(load_row(4, obj_row(501, 7, "X", "100", OPEN, "?", "NNNY")), 1);
    EXPECT_EQ(load_row(7, {}), -1);
}

TEST_F(Dictionary, ValidityIncludesBothBoundsAsSigned64BitSCNs) {
    // 2^32 + 5, so record B starts at high half 1, low half 5.
    const std::string wrap_plus_5 = std::to_string((int64_t{1} << 32) + 5);
    load(4, {obj_row(100, 1, "A", "100", "200"), obj_row(101, 1, "B", wrap_plus_5, OPEN)});
    // scn1 is the high half and scn2 the low half. For example {101, 0, 5} is SCN 5, which lies
    // before 2^32 + 5.
    struct {
        int obj, scn1, scn2;
        bool found;
    } cases[] = {
        {100, 0, 100, true},     {100, 0, 200, true},  {100, 0, 99, false}, {100, 0, 201, false},
        {101, 1, 5, true},       {101, 1, 4, false},   {101, 0, 5, false},  // the high half counts
        {101, 0x20000, 0, true}, {101, 0x20000, 1, false},                  // open-ended: 2^49 included
        {101, -1, 5, false},     // beyond 2^63: negative as a signed SCN, before every record
    };
    // Both bounds are inclusive: object A answers at 100 and at 200 but not at 99 or 201.
    for (const auto& c : cases) {
        EXPECT_EQ(dict_OBJ_by_id(c.obj, c.scn1, c.scn2) != nullptr, c.found)
            << "object " << c.obj << " at " << c.scn1 << "." << c.scn2;
    }
}

TEST_F(Dictionary, VersionsAnswerInTheirRangesAndDroppedVersionsAreTold) {
    load(3, {user_row(7, "APP", "100", OPEN)});
    load(4, {obj_row(300, 7, "T_OLD", "100", "200"), obj_row(300, 7, "T_NEW", "201", "250")});

    // Two versions share id 300, and each SCN picks the version whose range holds it. SCN 251 lies
    // past both, so it finds none.
    EXPECT_STREQ(dict_OBJ_by_id(300, 0, 150)->name, "T_OLD");
    EXPECT_STREQ(dict_OBJ_by_id(300, 0, 201)->name, "T_NEW");
    EXPECT_EQ(dict_OBJ_by_id(300, 0, 251), nullptr);

    struct {
        uint64_t scn;
        const char* name;
        int is_dropped;
    } cases[] = {
        {220, "T_NEW", 0},  // valid
        {300, "T_NEW", 1},  // the latest version ended before: dropped
        {50, "T_NEW", 0},   // before any version: the latest, not existing yet
    };
    for (const auto& c : cases) {
        // Starts at -1 so the check proves the lookup wrote the flag.
        int is_dropped = -1;
        const dict_OBJ_t* o = dict_OBJ_by_id_including_dropped(300, c.scn, &is_dropped);
        ASSERT_NE(o, nullptr) << c.scn;
        EXPECT_STREQ(o->name, c.name) << c.scn;
        EXPECT_EQ(is_dropped, c.is_dropped) << c.scn;
    }
    // An unknown object leaves the output untouched and returns null.
    int untouched = 42;
    EXPECT_EQ(dict_OBJ_by_id_including_dropped(301, 300, &untouched), nullptr);
    EXPECT_EQ(untouched, 42);

    const char* schema = nullptr;
    const char* table = nullptr;
    int dropped_schema = -1, dropped_table = -1, out = -1;
    // The SCN is passed as decimal text. At 300 user APP is still open, so only the table is
    // dropped, and out is 1 from the table's flags YYNY.
    EXPECT_EQ(find_table_for_list_progress(300, "300", &schema, &dropped_schema, &table, &dropped_table, &out), 1);
    EXPECT_STREQ(schema, "APP");
    EXPECT_STREQ(table, "T_NEW");
    EXPECT_EQ(dropped_schema, 0);
    EXPECT_EQ(dropped_table, 1);
    EXPECT_EQ(out, 1);
    // Not found returns 0 and resets the schema output to null.
    EXPECT_EQ(find_table_for_list_progress(999, "300", &schema, &dropped_schema, &table, &dropped_table, &out), 0);
    EXPECT_EQ(schema, nullptr);
    // fatal_number runs the call and yields the fatal number it raised. Here an SCN text with a
    // letter raises -6150.
    EXPECT_EQ(fatal_number([&] {
                  find_table_for_list_progress(300, "3x", &schema, &dropped_schema, &table, &dropped_table, &out);
              }),
              -6150);
}

TEST_F(Dictionary, PartitionsAnswerWithTheirTable) {
    load(3, {user_row(7, "APP")});
    // 501 is partition P1 of SALES, with its own flags NNNN. 502 is partition P9 of LONELY, for
    // which no table object exists.
    load(4, {obj_row(500, 7, "SALES", "100", OPEN, "?", "YYNY"), obj_row(501, 7, "SALES", "100", OPEN, "P1", "NNNN"),
             obj_row(502, 7, "LONELY", "100", OPEN, "P9", "YYNY")});
    load(1, {tab_row(500, 0, 0, 0x20, "100", OPEN, "YYNY")});
    load(2, {col_row(500, 1, "ID", 2, 0, "100", OPEN, "YYNY"), col_row(500, 2, "SECRET", 1, 1, "100", OPEN, "YNNN")});

    // The partition answers with table 500's YYNY flags, not with its own NNNN.
    EXPECT_EQ(dict_table_enabled_by_id(501, 0, 0, 150), 1);
    EXPECT_EQ(dict_table_out_by_id(501, 0, 0, 150), 1);
    EXPECT_EQ(dict_table_ddl_by_id(501, 0, 0, 150), 1);
    EXPECT_EQ(dict_table_property_by_id(501, 0, 0, 150), 0x20);
    EXPECT_STREQ(dict_column_name_by_id(501, 1, 0, 150), "ID");
    EXPECT_EQ(dict_column_out_by_id(501, 1, 0, 150), 1);
    // A column's out needs both the table's and the column's own flag. SECRET's flags YNNN give
    // out 0 but enabled 1.
    EXPECT_EQ(dict_column_out_by_id(501, 2, 0, 150), 0);  // the column's own flag counts too
    EXPECT_EQ(dict_column_enabled_by_id(501, 2, 0, 150), 1);
    EXPECT_EQ(dict_OBJ_container(dict_OBJ_by_id(501, 0, 150), 0, 150), dict_OBJ_by_id(500, 0, 150));
    // Asked by name, a partition is not its table.
    EXPECT_EQ(dict_OBJ_by_name(7, "SALES", 0, 150)->obj_, 500);

    // A partition whose table is unknown answers nothing.
    EXPECT_EQ(dict_table_enabled_by_id(502, 0, 0, 150), 0);
    // Column lookups of the orphan partition 502 find nothing either.
    EXPECT_EQ(dict_COL_all_by_id(502, 1, 0, 150), nullptr);

    // The placeholder column takes the container's id, validity and flags; an unknown object has none.
    const dict_COL_t* phony = dict_COL_phony(501, 7, 0, 150);
    // The placeholder is the one shared phony_COL_t, filled from container 500, rather than a
    // record of its own.
    ASSERT_EQ(phony, &phony_COL_t);
    EXPECT_EQ(phony->obj_, 500);
    EXPECT_EQ(phony->mine_out, const_Y);
    EXPECT_EQ(phony->segcollength, 4000);
    EXPECT_EQ(datatype_by_id(phony->type_, phony->charsetform), sTBD);
    // An unknown object gets no placeholder.
    EXPECT_EQ(dict_COL_phony(999, 1, 0, 150), nullptr);
}

// The row lookups remember their records: asked at SCNs that move between versions, of a
// partition and of unknown objects, and after a reload, they answer as the plain lookups do.
TEST_F(Dictionary, RowLookupsAnswerAsTheLookupsAcrossVersionsAndReloads) {
    // User 7 is renamed at SCN 211, so the owner answer changes between SCN 205 and SCN 220.
    load(3, {user_row(7, "APP", "100", "210"), user_row(7, "APP2", "211", OPEN)});
    load(4, {obj_row(300, 7, "T_OLD", "100", "200"), obj_row(300, 7, "T_NEW", "201", "250"),
             obj_row(500, 7, "SALES", "100", OPEN, "?", "YYNY"), obj_row(501, 7, "SALES", "100", OPEN, "P1", "NNNN")});
    load(1, {tab_row(300, 0, 0, 0x200, "100", "200"), tab_row(500, 0, 0, 0x20, "100", OPEN)});
    load(2, {col_row(300, 1, "A", 2, 0, "100", "200"), col_row(300, 1, "B", 1, 0, "201", "250"),
             col_row(500, 1, "ID", 2, 0, "100", OPEN)});
    // Each row lookup must return the same record or value as the plain lookup at the same SCN,
    // for found and unfound objects alike.
    auto check = [](int obj, int scn, const char* when) {
        SCOPED_TRACE(std::string(when) + ": object " + std::to_string(obj) + " at " + std::to_string(scn));
        EXPECT_EQ(dict_row_column(obj, 1, 0, scn), dict_COL_all_by_id(obj, 1, 0, scn));
        const dict_table_view_t v = dict_table_view(obj, 0, scn);
        EXPECT_EQ(v.obj, dict_OBJ_by_id(obj, 0, scn));
        EXPECT_EQ(v.owner ? v.owner->name : nullptr, dict_table_owner_by_id(obj, 0, 0, scn));
        EXPECT_EQ(v.table ? v.table->mine_out_num : 0, dict_table_out_by_id(obj, 0, 0, scn));
        // The property is compared only when the object exists; otherwise both sides are set to
        // -1.
        EXPECT_EQ(v.obj ? (v.tab ? v.tab->property : 0) : -1, v.obj ? dict_table_property_by_id(obj, 0, 0, scn) : -1);
    };
    // SCN 150 recurs after other SCNs and the whole pass runs twice. This way the remembered
    // records are tested after the SCN moves away and back, for a table, a partition and the
    // unknown object 999.
    for (int round = 0; round < 2; ++round)
        for (int scn : {150, 205, 150, 220, 260, 150})
            for (int obj : {300, 501, 999}) check(obj, scn, "first load");
    EXPECT_STREQ(dict_row_column(300, 1, 0, 150)->name, "A");
    EXPECT_STREQ(dict_row_column(300, 1, 0, 220)->name, "B");

    // A reload: the remembered records are not given again.
    load(2, {col_row(300, 1, "RENAMED", 2, 0, "100", "200"), col_row(500, 1, "ID2", 2, 0, "100", OPEN)});
    // The reloaded column table answers with its new names. Partition 501 reaches ID2 through
    // container 500, and the 201–250 version no longer exists.
    EXPECT_STREQ(dict_row_column(300, 1, 0, 150)->name, "RENAMED");
    EXPECT_STREQ(dict_row_column(501, 1, 0, 150)->name, "ID2");
    EXPECT_EQ(dict_row_column(300, 1, 0, 220), nullptr);
    // The table reload keeps only 300, with property 0x1, so partition 501's container 500 has no
    // table record left.
    load(1, {tab_row(300, 0, 0, 0x1, "100", "200")});
    EXPECT_EQ(dict_table_view(300, 0, 150).tab->property, 0x1);
    EXPECT_EQ(dict_table_view(501, 0, 150).tab, nullptr);
    for (int scn : {150, 220}) check(300, scn, "after the reloads");
}

TEST_F(Dictionary, DDLQuestionsLookBackTwentySCNs) {
    // User 7 and every object here end at SCN 1000, or earlier.
    load(3, {user_row(7, "APP", "100", "1000", "YYNY", "Y")});
    load(4, {obj_row(600, 7, "GONE", "100", "1000", "?", "YYNY"), obj_row(601, 7, "ZERO", "0", "3", "?", "YYNY"),
             obj_row(602, 7, "WRAP", "100", std::to_string((int64_t{1} << 32) - 3), "?", "YYNY")});
    load(1, {tab_row(600, 600, 0, 9, "100", "1000"), tab_row(601, 601, 0, 9, "0", "3"),
             tab_row(602, 602, 0, 9, "100", std::to_string((int64_t{1} << 32) - 3))});

    // Only DDL and property questions match a record that ended within 20 SCNs before the asked
    // one. For object 600: at 1020, 1020 − 20 = 1000 still meets its end, but at 1021 the window
    // starts at 1001.
    struct {
        int obj, scn1, scn2, ddl;
    } cases[] = {
        {600, 0, 1005, 1}, {600, 0, 1020, 1},  // SCN - 20 is the last looked at
        {600, 0, 1021, 0}, {600, 0, 1025, 0},
        {601, 0, 5, 1},    // near SCN 0 the window stops at 0
        {602, 1, 2, 1},    // the look-back crosses the wrap: 2^32 + 2 - 5
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dict_table_ddl_by_id(c.obj, 0, c.scn1, c.scn2), c.ddl) << c.obj << " at " << c.scn1 << "." << c.scn2;
        // The property is 9 when the look-back finds the table and 0 when it does not.
        EXPECT_EQ(dict_table_property_by_id(c.obj, 0, c.scn1, c.scn2), c.ddl ? 9 : 0) << c.obj;
    }
    EXPECT_EQ(dict_user_plsql_by_id(7, 0, 1020), 1);
    EXPECT_EQ(dict_user_ddl_by_id(7, 0, 1020), 1);
    EXPECT_EQ(dict_user_ddl_by_id(7, 0, 1021), 0);
    // Only these questions look back.
    EXPECT_EQ(dict_table_enabled_by_id(600, 0, 0, 1005), 0);
}

TEST_F(Dictionary, TablesAreFoundByDataObjectIdAndClusterNumber) {
    load(4, {obj_row(701, 7, "C1", "100", OPEN, "?", "YYNY"), obj_row(702, 7, "C2", "100", OPEN, "?", "NNNN"),
             obj_row(703, 7, "T", "100", OPEN, "?", "YYNY")});
    // Tables 701 and 702 share data object 700 as cluster tables 1 and 2. Table 703 has cluster
    // number -1.
    load(1, {tab_row(701, 700, 1, 0, "100", OPEN), tab_row(702, 700, 2, 0, "100", OPEN),
             tab_row(703, 710, -1, 0, "100", OPEN)});
    struct {
        int objd, tabn, obj;
    } cases[] = {
        {700, 1, 701}, {700, 2, 702}, {700, 3, 0}, {700, 1, 701},  // the cached one is tested again
        {710, 5, 703},                                             // table number -1 matches any
        {711, 0, 0},
    };
    for (const auto& c : cases) {
        const dict_TAB_t* t = dict_TAB_by_objd_tabn(c.objd, c.tabn, 0, 150);
        EXPECT_EQ(t ? t->obj_ : 0, c.obj) << c.objd << "/" << c.tabn;
    }
    // Enabled comes from the object found: C2's flags NNNN answer 0.
    EXPECT_EQ(dict_table_enabled_by_objd(700, 1, 0, 150), 1);
    EXPECT_EQ(dict_table_enabled_by_objd(700, 2, 0, 150), 0);
    // SCN 99 is before every record's start at 100.
    EXPECT_EQ(dict_TAB_by_objd_tabn(700, 1, 0, 99), nullptr);
}

TEST_F(Dictionary, ReloadingAnIndexForgetsTheEarlierLoadAndEveryCache) {
    load(3, {user_row(7, "APP")});
    load(4, {obj_row(100, 7, "OLD"), obj_row(200, 7, "OLDT"), obj_row(201, 7, "OLDT", "100", OPEN, "P1"),
             obj_row(300, 7, "ONLY_FIRST")});
    load(1, {tab_row(100, 900, 0, 0, "100", OPEN)});
    load(2, {col_row(100, 1, "OLDCOL")});
    // Fill every cache.
    ASSERT_STREQ(dict_OBJ_by_id(100, 0, 150)->name, "OLD");
    // These calls fill the id, data-object and column lookups and the partition-to-table pair, so
    // the reload below must replace what they remember.
    ASSERT_EQ(dict_TAB_by_id(100, 0, 0, 150)->dataobj_, 900);
    ASSERT_EQ(dict_TAB_by_objd_tabn(900, 0, 0, 150)->obj_, 100);
    ASSERT_STREQ(dict_COL_by_id(100, 1, 0, 150)->name, "OLDCOL");
    dict_OBJ_t* old_partition = dict_OBJ_by_id(201, 0, 150);
    ASSERT_STREQ(dict_OBJ_container(old_partition, 0, 150)->name, "OLDT");

    // Object 300 is gone, and the name OLDT now belongs to object 202.
    load(4, {obj_row(100, 7, "NEW"), obj_row(200, 7, "NEWT"), obj_row(201, 7, "NEWT", "100", OPEN, "P1"),
             obj_row(202, 7, "OLDT")});
    // Data object 900 now belongs to table 101.
    load(1, {tab_row(100, 901, 0, 0, "100", OPEN), tab_row(101, 900, 0, 0, "100", OPEN)});
    load(2, {col_row(100, 1, "NEWCOL")});

    EXPECT_STREQ(dict_OBJ_by_id(100, 0, 150)->name, "NEW");
    EXPECT_EQ(dict_OBJ_by_id(300, 0, 150), nullptr);
    EXPECT_EQ(dict_TAB_by_id(100, 0, 0, 150)->dataobj_, 901);
    EXPECT_EQ(dict_TAB_by_objd_tabn(900, 0, 0, 150)->obj_, 101);
    EXPECT_STREQ(dict_COL_by_id(100, 1, 0, 150)->name, "NEWCOL");
    // A partition record kept from before is resolved in the new load, not from the cached pair.
    EXPECT_EQ(dict_OBJ_container(old_partition, 0, 150), dict_OBJ_by_id(202, 0, 150));
    // The counts show each reload replaced its table rather than adding to it.
    EXPECT_EQ(dict_record_count(4), 4);
    EXPECT_EQ(dict_record_count(1), 2);
}

TEST_F(Dictionary, TypeNamesAreSharedTexts) {
    struct {
        int type, charsetform;
        const char* name;
    } cases[] = {
        {1, 1, VARCHAR2},  {1, 2, NVARCHAR2}, {9, 2, NCHAR_VARYING}, {96, 1, sCHAR}, {96, 2, NCHAR},
        {112, 1, CLOB},    {112, 2, NCLOB},   {106, 0, MLSLABEL},    {2, 2, NUMBER}, {-1, 0, sTBD},
        {231, 0, TIMESTAMP_WITH_LOCAL_TIME_ZONE}, {3, 0, nullptr},
    };
    // EXPECT_EQ compares pointers, so the lookup returns the shared name constants themselves.
    // Charsetform changes only character types: type 2 with form 2 is still NUMBER. Type -1 gives
    // sTBD and unmapped type 3 gives null.
    for (const auto& c : cases) EXPECT_EQ(datatype_by_id(c.type, c.charsetform), c.name) << c.type;
    EXPECT_STREQ(sLONG, "LONG");
    EXPECT_STREQ(BINARY_FLOAT, "BINARY FLOAT");
    EXPECT_TRUE(islob_by_type(112));
    EXPECT_TRUE(islob_by_type(113));
    EXPECT_FALSE(islob_by_type(114));
}

TEST_F(Dictionary, FlagChangesReachEveryVersionOfTheObject) {
    load(3, {user_row(7, "APP", "100", "200"), user_row(7, "APP", "201", OPEN), user_row(8, "HR")});
    load(4, {obj_row(100, 7, "T", "100", "200"), obj_row(100, 7, "T", "201", OPEN), obj_row(101, 7, "U")});
    load(1, {tab_row(100, 100, 0, 0, "100", OPEN)});
    load(2, {col_row(100, 1, "A"), col_row(100, 2, "B"), col_row(101, 1, "A")});
    // These marks let the test see the flag update clear them.
    dict_OBJ_by_id(100, 0, 150)->is_cached_in_plog = 1;
    dict_COL_by_id(100, 2, 0, 150)->is_cached_in_plog = 1;

    // Five records change: the two versions of object 100, its one table record, and its two
    // columns. Object 101's column is left alone.
    EXPECT_EQ(update_table_dict(100, "N", "N", "N", "N"), 5);
    EXPECT_EQ(dict_table_enabled_by_id(100, 0, 0, 150), 0);
    EXPECT_EQ(dict_OBJ_by_id(100, 0, 150)->is_cached_in_plog, 0);
    EXPECT_EQ(dict_COL_by_id(100, 2, 0, 150)->mine_out, const_N);
    EXPECT_EQ(dict_COL_by_id(100, 2, 0, 150)->is_cached_in_plog, 0);
    EXPECT_EQ(dict_COL_by_id(101, 1, 0, 150)->mine_out, const_Y);

    // Two records change, the two versions of user 7. User 8 keeps its flags.
    EXPECT_EQ(update_schema_dict("APP", "Y", "N", "Y", "N", "Y"), 2);
    EXPECT_EQ(dict_user_plsql_by_id(7, 0, 150), 1);
    EXPECT_EQ(dict_user_ddl_by_name("APP", 0, 300), 0);
    EXPECT_EQ(dict_USER_by_id(8, 0, 150)->mine_plsql, const_N);
}

// ---- Pairing ---------------------------------------------------------------------------------
class Pairing : public Dictionary {
protected:
    // SYS (0) with the four system tables and TESSMARK (50) with their mirrors; each pair has the
    // given columns (system name -> mirror name), after an unmirrored column.
    void load_pairs(const std::vector<std::pair<std::string, std::string>>& columns,
                    const std::string& leave_out = "") {
        load(3, {user_row(0, "SYS"), user_row(50, "TESSMARK")});
        std::vector<row_t> objects, cols;
        // Ids are paired as system/mirror: OBJ$ 10/11, COL$ 12/13, TAB$ 14/15, USER$ 16/17.
        int id = 10;
        for (const std::string table : {"OBJ$", "COL$", "TAB$", "USER$"}) {
            const int sys_id = id++, mirror_id = id++;
            // Leaving out a table drops only its object row; its columns are still loaded.
            if (table != leave_out) objects.push_back(obj_row(sys_id, 0, table));
            if ("TSMK" + table != leave_out) objects.push_back(obj_row(mirror_id, 50, "TSMK" + table));
            cols.push_back(col_row(sys_id, 1, "CTIME"));
            cols.push_back(col_row(mirror_id, 1, "VALID_FROM_SCN"));
            int segcol = 2;
            for (const auto& [system, mirror] : columns) {
                cols.push_back(col_row(sys_id, segcol, system));
                // Mirror column n sits at segcol n + 10, so pairing must go by name, not position.
                cols.push_back(col_row(mirror_id, segcol + 10, mirror));  // the mirror's own order
                ++segcol;
            }
        }
        load(4, objects);
        load(2, cols);
    }
};

TEST_F(Pairing, SystemTablesAndColumnsAreLinkedToTheirMirrors) {
    load_pairs({{"OBJ#", "OBJ_"}, {"NAME", "NAME"}, {"SPARE$", "SPARE_"}, {"NULL$", "NULL_"}});
    // The owner name and the prefix name the mirror schema and its tables; 0 means every pair was
    // linked.
    EXPECT_EQ(mine_dictionary_load_finish_int(nullptr, "TESSMARK", "TSMK"), 0);
    const int scn2 = static_cast<int>(dictionary_SCN);  // 100: every row's validity begins there
    EXPECT_EQ(dict_OBJ_by_id(10, 0, scn2)->dict_linked_obj_, 11);   // OBJ$ -> TSMKOBJ$
    EXPECT_EQ(dict_OBJ_by_id(16, 0, scn2)->dict_linked_obj_, 17);   // USER$ -> TSMKUSER$
    EXPECT_EQ(dict_OBJ_by_id(11, 0, scn2)->dict_linked_obj_, 0);    // a mirror links to nothing
    // Column OBJ# at segcol 2 links to mirror segcol 12.
    EXPECT_EQ(dict_COL_by_id(10, 2, 0, scn2)->dict_linked_col_, 12);  // OBJ# -> OBJ_
    EXPECT_EQ(dict_COL_by_id(10, 4, 0, scn2)->dict_linked_col_, 14);  // SPARE$ -> SPARE_
    EXPECT_EQ(dict_COL_by_id(14, 5, 0, scn2)->dict_linked_col_, 15);  // TAB$'s NULL$ -> NULL_
    EXPECT_EQ(dict_COL_by_id(10, 1, 0, scn2)->dict_linked_col_, 0);   // CTIME has no mirror column
}

TEST_F(Pairing, AnEmptyDictionaryIsSaidToBeEmpty) {
    // Clearing the first six tables leaves no objects and no users.
    for (int table = 1; table <= 6; ++table) dict_clear_table(table);
    EXPECT_EQ(fatal_number([] { mine_dictionary_load_finish_int(nullptr, "TESSMARK", "TSMK"); }), -7058);
    EXPECT_NE(h.calls_to("::ui_fatal").back().text(1).find("The dictionary is empty (0 objects, 0 users loaded)"),
              std::string::npos);
}

TEST_F(Pairing, MissingTablesAndTooFewColumnsStopTheEngine) {
    const std::vector<std::pair<std::string, std::string>> three = {{"OBJ#", "OBJ_"}, {"NAME", "NAME"},
                                                                    {"SPARE$", "SPARE_"}};
    // Each load_pairs call empties and reloads tables 3, 4 and 2, so each case starts over. A
    // missing system table raises -6143.
    load_pairs(three, "TAB$");
    EXPECT_EQ(fatal_number([] { mine_dictionary_load_finish_int(nullptr, "TESSMARK", "TSMK"); }), -6143);
    // A missing mirror table raises -6144, as do an unknown mirror owner or a wrong prefix below.
    load_pairs(three, "TSMKUSER$");
    EXPECT_EQ(fatal_number([] { mine_dictionary_load_finish_int(nullptr, "TESSMARK", "TSMK"); }), -6144);
    load_pairs(three);
    EXPECT_EQ(fatal_number([] { mine_dictionary_load_finish_int(nullptr, "NOBODY", "TSMK"); }), -6144);
    EXPECT_EQ(fatal_number([] { mine_dictionary_load_finish_int(nullptr, "TESSMARK", "XX"); }), -6144);
    // A mirror column that does not match the derived name SPARE_ raises -6145.
    load_pairs({{"OBJ#", "OBJ_"}, {"NAME", "NAME"}, {"SPARE$", "SPARE"}});
    EXPECT_EQ(fatal_number([] { mine_dictionary_load_finish_int(nullptr, "TESSMARK", "TSMK"); }), -6145);
}

TEST(DictionaryPairing, MirrorColumnNames) {
    struct {
        const char* system;
        const char* mirror;
    } cases[] = {
        {"OBJ#", "OBJ_"},   {"SPARE$", "SPARE_"}, {"NULL$", "NULL_"}, {"A#B#", "A#B_"}, {"X$#", "X__"},
        {"NAME", "NAME"},   {"", ""},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCDEFG#", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABC"},
    };
    for (const auto& c : cases) {
        // The tests give the output 40 bytes.
        char out[40];
        dict_mirror_column_name(c.system, out);
        EXPECT_STREQ(out, c.mirror) << c.system;
    }
}

// ---- The load protocol and bad rows ----------------------------------------------------------
TEST_F(Dictionary, QueriesSelectWhatTheirReadersRead) {
    EXPECT_EQ(mine_dictionary_SQL_count(), 6);
    for (int i = 1; i <= 6; ++i) {
        const std::string text = mine_dictionary_SQL_text_int(i, 0);
        // Skips the first seven characters, "select ", and takes the list up to " from ". Commas
        // inside parentheses are not counted, so a function call counts as one column.
        const std::string list = text.substr(7, text.find(" from ") - 7);
        int columns = 1, depth = 0;
        for (char c : list) {
            depth += c == '(' ? 1 : c == ')' ? -1 : 0;
            columns += c == ',' && depth == 0;
        }
        EXPECT_EQ(columns, dict_query_column_count(i)) << text;
    }
    EXPECT_STREQ(mine_dictionary_SQL_text_int(6, 1), DICTQ_SKIP);
    // Query indexes outside 1..6 raise -6142.
    EXPECT_EQ(fatal_number([] { mine_dictionary_SQL_text_int(7, 0); }), -6142);
    EXPECT_EQ(fatal_number([] { mine_dictionary_SQL_text_int(0, 0); }), -6142);
}

TEST_F(Dictionary, PackedRowsAreCheckedStrictly) {
    const row_t good = obj_row(100, 7, "T", "100", OPEN, "?", "YYNY");
    // The Perl entry takes the query index, the column count and the packed text, and answers as
    // the row reader does.
    EXPECT_EQ(mine_dictionary_load_row_Perl(4, 12, packed(good).c_str()), 1);
    ASSERT_EQ(dict_record_count(4), 1);

    row_t not_a_number = good;
    // Index 0 is obj, index 2 is owner and index 6 is valid-from.
    not_a_number[0] = "12a";
    row_t too_big = good;
    too_big[2] = "99999999999";
    row_t bad_scn = good;
    bad_scn[6] = "1e5";
    row_t bad_dbid = {"-5", "DB", "1", "2", "N", "N", "N", "N"};
    const std::string p = packed(good);
    struct {
        const char* name;
        int index, count;
        std::string text;
        int fatal;
    } cases[] = {
        {"one column too few", 4, 11, packed(row_t(good.begin(), good.end() - 1)), -6148},
        {"count says 12, text holds 11", 4, 12, packed(row_t(good.begin(), good.end() - 1)), -6147},
        {"length field cut short", 4, 12, p.substr(0, p.size() - 9) + "0000", -6147},
        {"length not hexadecimal", 4, 12, "0000000G" + p.substr(8), -6147},
        {"more bytes announced than present", 4, 12, p.substr(0, p.size() - 1), -6147},
        {"bytes after the last column", 4, 12, p + "X", -6147},
        {"number with a letter", 4, 12, packed(not_a_number), -6146},
        {"number beyond 32 bits", 4, 12, packed(too_big), -6146},
        {"SCN not decimal", 4, 12, packed(bad_scn), -6146},
        {"negative database id", 5, 8, packed(bad_dbid), -6146},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fatal_number([&] { mine_dictionary_load_row_Perl(c.index, c.count, c.text.c_str()); }), c.fatal)
            << c.name;
    }
    EXPECT_EQ(dict_record_count(4), 1) << "a refused row leaves no record";
    EXPECT_EQ(dict_record_count(5), 0);
    // An unknown index answers -1 instead of stopping the engine.
    EXPECT_EQ(mine_dictionary_load_row_Perl(9, 1, "FFFFFFFF"), -1);

    // A NUL byte inside a text is refused with -6146.
    const std::string with_nul("AB\0C", 4);
    const std::vector<dict_row_value> nul_row = {"1", "1", "7", std::string_view(with_nul), "1", "?", "1", "2",
                                                 "N", "N", "N", "N"};
    EXPECT_EQ(fatal_number([&] { mine_dictionary_load_row_int(4, dict_row(nul_row)); }), -6146);
}

TEST_F(Dictionary, MissingValuesAreLoggedAndLeaveNoNullText) {
    set_debug_level(512);
    // Positions 1, 3, 5, 7, 8, 10 and 11 are missing. Position 4 holds an empty text.
    const row_t obj = {"100", std::nullopt, "7", std::nullopt, "", std::nullopt, "150", std::nullopt,
                       std::nullopt, "Y", std::nullopt, std::nullopt};
    // Returns 0 because the missing ddl flag is read as N.
    EXPECT_EQ(mine_dictionary_load_row_Perl(4, 12, packed(obj).c_str()), 0);
    int is_dropped = 0;  // the version has no end: only the lookup that includes dropped ones finds it
    const dict_OBJ_t* o = dict_OBJ_by_id_including_dropped(100, 150, &is_dropped);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->name, "");
    EXPECT_STREQ(o->subname, "?");
    EXPECT_EQ(o->dataobj_, -1);
    EXPECT_EQ(o->namespace_, -1);  // an empty text is no number
    // A missing valid-to becomes -1.
    EXPECT_EQ(o->valid_to_scn, -1);
    EXPECT_EQ(o->mine_enabled, const_N);
    EXPECT_EQ(o->mine_out, const_Y);
    EXPECT_EQ(dictionary_SCN, 150u) << "a missing SCN does not become the dictionary's SCN";
    const std::string log = h.logged();
    // The log names every missing position, 0-based, the empty one at 4 included.
    for (int i : {1, 3, 4, 5, 7, 8, 10, 11})
        EXPECT_NE(log.find("No value fetched at index " + std::to_string(i) + "\n"), std::string::npos) << i;

    // A short row through the row reader: every column after its end is missing.
    load_row(3, {"9"});
    const dict_USER_t* u = dict_USER_by_id_including_dropped(9, 0, &is_dropped);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->name, "");
    EXPECT_EQ(u->mine_plsql, const_N);
    set_debug_level(0);
}

// ---- The fixture writer's dictionary ---------------------------------------------------------
TEST(DictionaryRows, JsonHoldsEveryMirrorTableAndEscapesTexts) {
    redo_fixture::dictionary_model m(500);
    // add_user returns the new user's id, used as the owner below.
    const int32_t u = m.add_user("Q\"U\\OTE\n");
    m.add_table(u, "T", {redo_fixture::column_def::number("ID")});
    const std::string json = redo_fixture::dictionary_json(m);
    for (const auto& t : redo_fixture::mirror_tables())
        EXPECT_NE(json.find("\"" + t.name + "\": ["), std::string::npos) << t.name;
    EXPECT_NE(json.find("\"NAME\": \"Q\\\"U\\\\OTE\\u000a\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"PRECISION_\": null"), std::string::npos);
    // 562949953421312 is 2^49, the open-ended bound.
    EXPECT_NE(json.find("\"VALID_TO_SCN\": 562949953421312"), std::string::npos);
    // A table for an unknown user id is refused with std::invalid_argument.
    EXPECT_THROW(m.add_table(999, "X", {}), std::invalid_argument);
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly two arguments select the writer mode. Any write error is printed and returns 1;
    // otherwise the tests run.
    if (argc == 3 && std::strcmp(argv[1], "--write-scenario") == 0) {
        try {
            redo_fixture::write_dictionary_json(redo_fixture::sample_dictionary(), argv[2]);
        } catch (const std::exception& e) {
            fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
