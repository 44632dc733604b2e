// The apply dictionary: rows of its three queries become records; lookups by SCN with their
// bounds, dropped versions and the one-record caches; instantiation SCNs; reloads; naming tables
// for progress lists; bad rows; the statistics records.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apply/apply_dictionary.h"
#include "apply/table_stats.h"
#include "host/fake_host.h"
#include "runtime/diag.h"
#include "tests/fatal_number.h"

namespace {

using value_t = std::optional<std::string>;
using row_t = std::vector<value_t>;
const std::string OPEN = std::to_string(uint64_t{1} << 49);

void load_row(int index, const row_t& row) {
    std::vector<dict_row_value> values;
    for (const auto& v : row) values.push_back(v ? dict_row_value(*v) : std::nullopt);
    apply_dictionary_load_row_int(index, dict_row(values));
}

// A settings row: id, target schema and table (nullopt: NULL), instantiation and validity;
// the rest NULL unless given (indexes 10.. of the query).
row_t tables_row(int id, value_t schema, value_t table, value_t instantiation, value_t from, value_t to,
                 std::vector<value_t> cdc = {}) {
    row_t r = {std::to_string(id), schema, table, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
               instantiation, from, to};
    for (auto& v : cdc) r.push_back(v);
    r.resize(30);
    return r;
}
row_t user_row(int id, const std::string& name, value_t from = "100", value_t to = OPEN) {
    return {std::to_string(id), name, "1", from, to, "Y", "Y", "N", "N"};
}
row_t obj_row(int id, int owner, const std::string& name, value_t from = "100", value_t to = OPEN) {
    return {std::to_string(id), std::to_string(id), std::to_string(owner), name, "1", "?", from, to, "Y", "Y", "N",
            "N"};
}

class ApplyDictionary : public ::testing::Test {
protected:
    host::fake_host h;

    void SetUp() override {
        set_debug_level(0);
        for (int i = 1; i <= apply_dictionary_SQL_count(); ++i) apply_dictionary_SQL_text_int(i);
    }
    // Empties the table of query `index` and loads the rows into it, as the host does.
    void load(int index, const std::vector<row_t>& rows) {
        apply_dictionary_SQL_text_int(index);
        for (const row_t& r : rows) load_row(index, r);
    }
};

int source_id(const dict_TABLES_t* t) { return t ? t->source_object_id : -1; }
uint64_t from_of(const dict_TABLES_t* t) { return t ? t->valid_from_scn : 0; }

TEST_F(ApplyDictionary, VersionsAnswerInTheirOwnRangeBothBoundsIncluded) {
    // Two versions of table 10, one of table 4106 in the same chain, and one whose bound lies
    // beyond the signed 64-bit range (SCNs compare unsigned).
    const std::string high = "9223372036854775813";  // 2^63 + 5
    load(1, {tables_row(10, "T", "A", "0", "100", "199"), tables_row(10, "T", "B", "0", "200", OPEN),
             tables_row(10 + DICT_HASH_SIZE, "T", "C", "0", "150", "180"),
             tables_row(11, "T", "D", "0", "100", high)});
    struct {
        int id;
        uint64_t scn;
        uint64_t from;  // 0: no record
    } cases[] = {
        {10, 99, 0},     {10, 100, 100},  {10, 150, 100}, {10, 199, 100}, {10, 200, 200},
        {10, 250, 200},  {10, uint64_t{1} << 49, 200},    {10, (uint64_t{1} << 49) + 1, 0},
        {4106, 150, 150}, {4106, 181, 0},  {12, 150, 0},
        {11, 150, 100},  {11, uint64_t{1} << 63, 100},    {11, (uint64_t{1} << 63) + 6, 0},
    };
    for (const auto& c : cases) {
        const dict_TABLES_t* t = dict_TABLES_by_id(c.id, c.scn);
        EXPECT_EQ(from_of(t), c.from) << c.id << " at " << c.scn;
        if (t) {
            EXPECT_EQ(t->source_object_id, c.id);
        }
    }
    // The one-record cache is tested again for id and validity: asking in turn never hands one
    // table's record, or another version, for the next question.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(from_of(dict_TABLES_by_id(10, 150)), 100u);
        EXPECT_EQ(source_id(dict_TABLES_by_id(4106, 150)), 4106);
        EXPECT_EQ(from_of(dict_TABLES_by_id(10, 250)), 200u);
        EXPECT_EQ(dict_TABLES_by_id(4106, 250), nullptr);
    }
}

TEST_F(ApplyDictionary, InstantiationSCNOfTheVersionValidAtTheSCN) {
    load(1, {tables_row(10, "T", "A", "150", "100", "199"), tables_row(10, "T", "A", "300", "200", OPEN),
             tables_row(20, "T", "B", std::nullopt, "100", OPEN)});
    EXPECT_EQ(dict_table_instantiation_by_id(10, 90), 0u);  // no version yet
    EXPECT_EQ(dict_table_instantiation_by_id(10, 120), 150u);
    EXPECT_EQ(dict_table_instantiation_by_id(10, 250), 300u);
    EXPECT_EQ(dict_table_instantiation_by_id(99, 250), 0u);  // not replicated
    // A NULL instantiation SCN is 0: every change is applied, none taken as already contained.
    EXPECT_EQ(dict_table_instantiation_by_id(20, 120), 0u);
    ASSERT_NE(dict_TABLES_by_id(20, 120), nullptr);
}

TEST_F(ApplyDictionary, NullSCNBoundsAreZeroNotTheHighestSCN) {
    // A version without an end is not open-ended forever; one without a start starts at 0.
    load(1, {tables_row(10, "T", "A", "0", "100", std::nullopt), tables_row(20, "T", "B", "0", std::nullopt, "500")});
    EXPECT_EQ(dict_TABLES_by_id(10, 100), nullptr);
    EXPECT_EQ(dict_TABLES_by_id(10, UINT64_MAX), nullptr);
    EXPECT_NE(dict_TABLES_by_id(20, 0), nullptr);
    EXPECT_EQ(dict_TABLES_by_id(20, 501), nullptr);
    load(2, {user_row(7, "APP", std::nullopt, std::nullopt)});
    int dropped = -1;
    const dict_USER_t* u = dict_USER_by_id_including_dropped(7, 100, &dropped);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->valid_to_scn, 0);
    EXPECT_EQ(dropped, 1);  // began at 0, ended at 0
}

TEST_F(ApplyDictionary, DroppedVersionsAreTheVersionThatBeganLast) {
    load(1, {tables_row(10, "T", "A", "0", "100", "199")});
    int dropped = -1;
    EXPECT_EQ(dict_TABLES_by_id_including_dropped(10, 150, &dropped), dict_TABLES_by_id(10, 150));
    EXPECT_EQ(dropped, 0);
    dropped = -1;
    EXPECT_EQ(source_id(dict_TABLES_by_id_including_dropped(10, 300, &dropped)), 10);
    EXPECT_EQ(dropped, 1);  // began before 300 and ended: dropped
    dropped = -1;
    EXPECT_EQ(source_id(dict_TABLES_by_id_including_dropped(10, 50, &dropped)), 10);
    EXPECT_EQ(dropped, 0);  // not begun yet
    dropped = 7;
    EXPECT_EQ(dict_TABLES_by_id_including_dropped(11, 50, &dropped), nullptr);
    EXPECT_EQ(dropped, 7);  // unknown: left as it was

    // Rows come in whatever order the query returns them: the answer is the version that began
    // last for objects as for users, not the one loaded last.
    load(3, {obj_row(500, 7, "NEW", "300", "400"), obj_row(500, 7, "OLD", "100", "299")});
    load(2, {user_row(7, "LATER", "300", "400"), user_row(7, "EARLIER", "100", "299")});
    dropped = -1;
    const dict_OBJ_t* o = dict_OBJ_by_id_including_dropped(500, 450, &dropped);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->name, "NEW");
    EXPECT_EQ(dropped, 1);
    dropped = -1;
    o = dict_OBJ_by_id_including_dropped(500, 50, &dropped);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->name, "NEW");
    EXPECT_EQ(dropped, 0);
    dropped = -1;
    const dict_USER_t* u = dict_USER_by_id_including_dropped(7, 450, &dropped);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->name, "LATER");
    EXPECT_EQ(dropped, 1);
    // A valid version is found as such, whichever began last.
    o = dict_OBJ_by_id_including_dropped(500, 150, &dropped);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->name, "OLD");
    EXPECT_EQ(dropped, 0);
}

TEST_F(ApplyDictionary, AReloadStartsFromEmptyTablesAndForgetsEveryCache) {
    load(1, {tables_row(10, "T", "A", "50", "100", OPEN)});
    load(2, {user_row(7, "APP")});
    load(3, {obj_row(500, 7, "ORDERS")});
    int dropped = 0;
    ASSERT_NE(dict_TABLES_by_id(10, 150), nullptr);  // now cached
    ASSERT_NE(dict_OBJ_by_id_including_dropped(500, 150, &dropped), nullptr);
    ASSERT_NE(dict_USER_by_id_including_dropped(7, 150, &dropped), nullptr);

    // The reload ends the version at 120 and re-instantiates from 130 on.
    load(1, {tables_row(10, "T", "A", "50", "100", "120"), tables_row(10, "T", "A", "900", "130", OPEN)});
    EXPECT_EQ(apply_dict_record_count(1), 2);
    EXPECT_EQ(from_of(dict_TABLES_by_id(10, 150)), 130u);
    EXPECT_EQ(dict_table_instantiation_by_id(10, 150), 900u);
    EXPECT_EQ(dict_TABLES_by_id(10, 125), nullptr);
    // Reloading the settings leaves users and objects as they were.
    EXPECT_EQ(apply_dict_record_count(2), 1);
    EXPECT_EQ(apply_dict_record_count(3), 1);

    // Objects and users: after a reload without them, a cached record is never an answer.
    apply_dictionary_SQL_text_int(3);
    apply_dictionary_SQL_text_int(2);
    dropped = 5;
    EXPECT_EQ(dict_OBJ_by_id_including_dropped(500, 150, &dropped), nullptr);
    EXPECT_EQ(dict_USER_by_id_including_dropped(7, 150, &dropped), nullptr);
    EXPECT_EQ(dropped, 5);

    EXPECT_EQ(fatal_number([] { apply_dictionary_SQL_text_int(0); }), -6201);
    EXPECT_EQ(fatal_number([] { apply_dictionary_SQL_text_int(4); }), -6201);
    EXPECT_EQ(apply_dictionary_SQL_count(), 3);
}

TEST_F(ApplyDictionary, SettingsRowsAndTheirDefaults) {
    load(1, {tables_row(10, "_", "_", "0", "100", OPEN, {"R", "*", "N"}),
             tables_row(11, std::nullopt, std::nullopt, "0", "100", OPEN, {"o", " ", "y", "OLD_", "NEW_", "OP"}),
             tables_row(12, "TGT", "_X_", "0", "100", OPEN, {"Yes", "r", "x"})});
    const dict_TABLES_t* t = dict_TABLES_by_id(10, 100);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->rename_schema_name, "");  // "_": the source's names apply
    EXPECT_STREQ(t->rename_table_name, "");
    EXPECT_STREQ(t->apply_filter_cond_insert, "1=1");  // NULL handed through: as the query's coalesce
    EXPECT_STREQ(t->apply_filter_cond_update_pre, "1=1");
    EXPECT_STREQ(t->apply_filter_cond_update_post, "1=1");
    EXPECT_STREQ(t->apply_filter_cond_delete, "1=1");
    EXPECT_EQ(t->cdcaudit_insert_num, 2);
    EXPECT_EQ(t->cdcaudit_update_num, -1);
    EXPECT_EQ(t->cdcaudit_delete_num, 0);
    EXPECT_STREQ(t->cdcaudit_scn, " ");

    t = dict_TABLES_by_id(11, 100);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->rename_schema_name, "");
    EXPECT_STREQ(t->cdcaudit_insert, "o");
    EXPECT_EQ(t->cdcaudit_insert_num, 3);
    EXPECT_EQ(t->cdcaudit_update_num, -1);
    EXPECT_EQ(t->cdcaudit_delete_num, 1);
    EXPECT_STREQ(t->cdcaudit_oldcol_prefix, "OLD_");
    EXPECT_STREQ(t->cdcaudit_newcol_prefix, "NEW_");
    EXPECT_STREQ(t->cdcaudit_opcol, "OP");
    EXPECT_STREQ(t->cdcaudit_xidcol, " ");

    t = dict_TABLES_by_id(12, 100);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->rename_schema_name, "TGT");
    EXPECT_STREQ(t->rename_table_name, "_X_");
    EXPECT_EQ(t->cdcaudit_insert_num, 1);
    EXPECT_EQ(t->cdcaudit_update_num, 2);
    EXPECT_EQ(t->cdcaudit_delete_num, 0);

    // The CDC letters by their first character.
    struct {
        const char* text;
        int num;
    } letters[] = {{"Y", 1}, {"y", 1}, {"*", -1}, {" ", -1}, {"R", 2}, {"r", 2},
                   {"O", 3}, {"o", 3}, {"N", 0}, {"", 0},   {nullptr, 0}};
    for (const auto& l : letters) EXPECT_EQ(YNOconvert(l.text), l.num) << (l.text ? l.text : "null");
}

TEST_F(ApplyDictionary, UserAndObjectRowsWithSharedFlags) {
    load(2, {{"7", "APP", "1", "100", OPEN, "y", "N", "Yes", std::nullopt}});
    load(3, {{"500", std::nullopt, "7", "ORDERS", "1", std::nullopt, "100", OPEN, "N", "Y", "n", "Y"}});
    int dropped = -1;
    const dict_USER_t* u = dict_USER_by_id_including_dropped(7, 100, &dropped);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->name, "APP");
    EXPECT_EQ(u->type_, 1);
    EXPECT_EQ(u->mine_enabled, const_Y);
    EXPECT_EQ(u->mine_out, const_N);
    EXPECT_EQ(u->mine_inherit, const_Y);
    EXPECT_EQ(u->mine_ddl, const_N);  // NULL
    EXPECT_EQ(u->mine_enabled_num + u->mine_out_num * 2 + u->mine_inherit_num * 4 + u->mine_ddl_num * 8, 5);
    const dict_OBJ_t* o = dict_OBJ_by_id_including_dropped(500, 100, &dropped);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->dataobj_, -1);
    EXPECT_EQ(o->owner_, 7);
    EXPECT_STREQ(o->subname, "?");  // NULL handed through: not a partition
    EXPECT_EQ(o->mine_out, const_Y);
    EXPECT_EQ(o->mine_ddl_num, 1);
}

TEST_F(ApplyDictionary, BadRowsAreRefusedAndMakeNoRecord) {
    set_debug_level(512);
    // A short row: the missing values are logged and defaulted.
    load_row(2, {"8", "SHORT", "1", "100"});
    int dropped = -1;
    const dict_USER_t* u = dict_USER_by_id_including_dropped(8, 100, &dropped);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->valid_to_scn, 0);
    EXPECT_EQ(u->mine_enabled, const_N);
    for (int i = 4; i <= 8; ++i)
        EXPECT_NE(h.logged().find("No value fetched at index " + std::to_string(i) + "\n"), std::string::npos) << i;
    set_debug_level(0);

    struct {
        int index;
        row_t row;
        int fatal;
    } bad[] = {
        {1, tables_row(10, "T", "A", "0", "abc", OPEN), -6202},
        {1, tables_row(10, "T", "A", "-5", "100", OPEN), -6202},                    // an SCN is never negative
        {1, tables_row(10, "T", "A", "0", "100", "18446744073709551616"), -6202},  // 2^64
        {1, tables_row(10, std::string("T\0X", 3), "A", "0", "100", OPEN), -6202},
        {2, {"99999999999", "APP", "1", "100", OPEN, "Y", "Y", "N", "N"}, -6202},
        {3, {"500", "500", "7", "ORDERS", "1", "?", "100", OPEN, "Y", "Y", "N", "N", "extra"}, -6203},
    };
    for (const auto& b : bad) {
        const int before = apply_dict_record_count(b.index);
        EXPECT_EQ(fatal_number([&] { load_row(b.index, b.row); }), b.fatal);
        EXPECT_EQ(apply_dict_record_count(b.index), before);
    }
    // A row of another query is not this dictionary's: ignored.
    load_row(4, {"1"});
    load_row(0, {});
    EXPECT_EQ(apply_dict_record_count(1) + apply_dict_record_count(3), 0);
}

TEST_F(ApplyDictionary, TablesNamedForProgressLists) {
    load(2, {user_row(7, "APP", "100", "299"), user_row(8, "HR")});
    load(3, {obj_row(500, 7, "ORDERS", "100", "199"), obj_row(600, 8, "EMP"), obj_row(700, 8, "DEPT"),
             obj_row(800, 9, "ORPHAN")});
    load(1, {tables_row(500, "_", "_", "0", "100", OPEN), tables_row(600, "TGT", "EMPLOYEES", "0", "100", OPEN),
             tables_row(700, "_", "DEPARTMENTS", "0", "100", OPEN), tables_row(800, "_", "_", "0", "100", OPEN)});
    struct {
        int id;
        const char* scn;
        int result;
        const char* schema;
        int schema_dropped;
        const char* table;
        int table_dropped;
    } cases[] = {
        {500, "150", 1, "APP", 0, "ORDERS", 0},
        {500, "250", 1, "APP", 0, "ORDERS", 1},  // the table was dropped at 199, its owner at 299
        {500, "300", 1, "APP", 1, "ORDERS", 1},
        {600, "150", 1, "TGT", 0, "EMPLOYEES", 0},  // renamed: the rename names win
        {700, "150", 1, "HR", 0, "DEPARTMENTS", 0},
        {800, "150", 0, nullptr, 0, nullptr, 0},  // owner unknown
        {900, "150", 0, nullptr, 0, nullptr, 0},  // not replicated
    };
    for (const auto& c : cases) {
        const char* schema = "x";
        const char* table = "x";
        int schema_dropped = 0, table_dropped = 0;
        EXPECT_EQ(find_table_for_list_progress(c.id, c.scn, &schema, &schema_dropped, &table, &table_dropped),
                  c.result)
            << c.id << " at " << c.scn;
        EXPECT_STREQ(schema, c.schema) << c.id << " at " << c.scn;
        EXPECT_STREQ(table, c.table) << c.id << " at " << c.scn;
        EXPECT_EQ(schema_dropped, c.schema_dropped) << c.id << " at " << c.scn;
        EXPECT_EQ(table_dropped, c.table_dropped) << c.id << " at " << c.scn;
    }
    for (const char* bad : {"", "12a", "-1", "18446744073709551616", " 5"}) {
        const char* schema = nullptr;
        const char* table = nullptr;
        int d1 = 0, d2 = 0;
        EXPECT_EQ(fatal_number([&] { find_table_for_list_progress(600, bad, &schema, &d1, &table, &d2); }), -6204)
            << bad;
    }
}

TEST_F(ApplyDictionary, LookupsFromSeveralThreadsFindTheirOwnTables) {
    std::vector<row_t> rows;
    for (int id = 1; id <= 64; ++id) {
        rows.push_back(tables_row(id, "S", std::to_string(id), "0", "100", "199"));
        rows.push_back(tables_row(id, "S", std::to_string(id), "0", "200", OPEN));
    }
    load(1, rows);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 20000; ++i) {
                const int id = 1 + (i * 7 + t) % 64;
                const uint64_t scn = (i + t) % 2 ? 150 : 250;
                const dict_TABLES_t* r = dict_TABLES_by_id(id, scn);
                if (!r || r->source_object_id != id || !check_scn(r->valid_from_scn, r->valid_to_scn, scn)) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(TableStatistics, GlobalRecordsOnePerTableMadeOnFirstUse) {
    const int before = stat_TABLES_count();
    stat_TABLES_t* a = stat_TABLES_by_id(70001);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->source_object_id, 70001);
    EXPECT_EQ(a->stat_applied_current_i + a->stat_applied_current_u + a->stat_applied_current_d, 0);
    EXPECT_STREQ(a->stat_apply_status, "");
    // The same chain, another table; and the first again through the cache and through the chain.
    stat_TABLES_t* b = stat_TABLES_by_id(70001 + DICT_HASH_SIZE);
    EXPECT_NE(a, b);
    EXPECT_EQ(b->source_object_id, 70001 + DICT_HASH_SIZE);
    EXPECT_EQ(stat_TABLES_by_id(70001), a);
    EXPECT_EQ(stat_TABLES_by_id(70001 + DICT_HASH_SIZE), b);
    EXPECT_EQ(stat_TABLES_by_id(70001), a);
    EXPECT_EQ(stat_TABLES_count(), before + 2);

    a->stat_applied_at_start = 5;
    a->stat_applied_current = 6;
    a->stat_conflict_at_start = 7;
    a->stat_conflict_current = 8;
    a->stat_apply_time = {9, 10};
    a->stat_applied_current_u = 11;
    snprintf(a->stat_apply_status, sizeof a->stat_apply_status, "ERROR");
    clear_stat_TABLES(a);
    EXPECT_EQ(a->stat_applied_at_start + a->stat_applied_current + a->stat_conflict_at_start +
                  a->stat_conflict_current,
              0);
    EXPECT_EQ(a->stat_apply_time.tv_sec + a->stat_apply_time.tv_usec, 0);
    EXPECT_STREQ(a->stat_apply_status, "");
    EXPECT_EQ(a->stat_applied_current_u, 11);  // the per-operation counts are not cleared

    // Appliers on several threads asking for the same new tables get one record each.
    std::vector<std::thread> threads;
    std::vector<std::set<stat_TABLES_t*>> seen(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &seen] {
            for (int i = 0; i < 3000; ++i) seen[t].insert(stat_TABLES_by_id(80000 + i));
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(seen[0].size(), 3000u);
    EXPECT_EQ(stat_TABLES_count(), before + 3002);
}

TEST(TableStatistics, AnAppliersRecordsArePerTableAndRedoThread) {
    static stat_TABLES_list_t applier;  // 4096 chains: not on the stack
    stat_TABLES_t* t1 = stat_TABLES_by_id_in_tran(500, &applier, 1);
    stat_TABLES_t* t2 = stat_TABLES_by_id_in_tran(500, &applier, 2);
    ASSERT_NE(t1, t2);
    EXPECT_EQ(t1->thread, 1);
    EXPECT_EQ(t2->thread, 2);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(stat_TABLES_by_id_in_tran(500, &applier, 1), t1);
        EXPECT_EQ(stat_TABLES_by_id_in_tran(500, &applier, 2), t2);
    }
    stat_TABLES_t* other = stat_TABLES_by_id_in_tran(500 + DICT_HASH_SIZE, &applier, 1);
    EXPECT_NE(other, t1);
    EXPECT_EQ(other->source_object_id, 500 + DICT_HASH_SIZE);
    // An applier's records are its own: not the global ones.
    EXPECT_NE(stat_TABLES_by_id(500), t1);

    stat_TABLES_release(&applier);
    EXPECT_EQ(applier.stat_TABLES_cache, nullptr);
    stat_TABLES_t* again = stat_TABLES_by_id_in_tran(500, &applier, 1);
    EXPECT_EQ(again->source_object_id, 500);
    EXPECT_EQ(again->stat_applied_current, 0);
    stat_TABLES_release(&applier);
}

}  // namespace
