// The apply engine's statements: tables mapped by the apply dictionary at the LCR's SCN, audit
// rows of CDC tables for each operation letter and setting with their audit columns, column maps
// and their bounds, shortened audit column names, the commit-time chain, and names that must not
// inject SQL. Every golden result goes through binds_agree.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apply/apply_dictionary.h"
#include "apply/apply_sql.h"
#include "host/fake_host.h"
#include "runtime/diag.h"
#include "runtime/redo_time.h"
#include "tests/lcrsql/lcr_sql_golden.h"

namespace {

using namespace lcr_sql_golden;

// The default id of add_table, so a settings row loaded without an id matches every change the
// tests build; a row under another id (5002, 5003) is never consulted by a change, which is why
// apply_insert reloads such settings under this id.
constexpr int OBJ = 5001;      // the object id of every test change
// Settings versions are placed around it: a version ending at SCN - 1 misses the change and one
// starting at SCN catches it, since both bounds of a version count. It also shows up as the SCN
// audit bind "1:3:512".
constexpr uint64_t SCN = 512;  // and its SCN
// A high end for versions that stay valid; lookups treat it as an ordinary bound, with 2^49 itself
// still inside the version and 2^49 + 1 outside.
constexpr uint64_t OPEN_SCN = uint64_t{1} << 49;

// A settings record of the test table: no renaming, no audit columns, applied normally.
struct table_settings {
    // An empty name keeps the source's name (schema APP, table ORDERS); add_table sends it as "_",
    // the query's mark for no renaming.
    const char* schema = "";
    const char* table = "";
    // The mapping tests expect 90 back as instantiate_SCN; 100 up to OPEN_SCN makes the version
    // valid at SCN 512.
    uint64_t instantiation = 90, from = 100, to = OPEN_SCN;
    // "*" maps to -1 in YNOconvert; with it the operation is applied to the target table as a
    // plain statement, not written as an audit row.
    const char* cdc_insert = "*";
    const char* cdc_update = "*";
    const char* cdc_delete = "*";
    // A blank is the value for "none": a blank prefix adds nothing to a column name, and a blank
    // audit column is left out of the audit row.
    const char* new_prefix = " ";
    const char* old_prefix = " ";
    const char* opcol = " ";
    const char* ts_change = " ";
    // A non-blank commit-time column puts the table on the applier's commit-time chain when an
    // audit row is written.
    const char* ts_commit = " ";
    const char* xidcol = " ";
    const char* scncol = " ";
    const char* sid = " ";
    const char* serial = " ";
    const char* cuser = " ";
};

// Loaded as the host loads the settings query's rows (an empty name is the query's "_").
void add_table(const table_settings& t, int id = OBJ) {
    auto name = [](const char* n) { return std::string(*n ? n : "_"); };
    // Values follow the settings query's indexes, not this struct's order: id, target schema and
    // table, four filter conditions, instantiation, from, to, then CDC fields from index 10 with
    // the old prefix before the new one; the six blanks are unused here and the SCN column is the
    // last, at index 29.
    const std::vector<std::string> row = {
        std::to_string(id), name(t.schema), name(t.table), "1=1", "1=1", "1=1", "1=1",
        std::to_string(t.instantiation), std::to_string(t.from), std::to_string(t.to), t.cdc_insert, t.cdc_update,
        t.cdc_delete, t.old_prefix, t.new_prefix, t.opcol, t.ts_change, t.ts_commit, t.xidcol, t.sid, t.serial,
        t.cuser, " ", " ", " ", " ", " ", " ", " ", t.scncol};
    // Every value is present, so no settings field here is loaded as NULL.
    std::vector<dict_row_value> values(row.begin(), row.end());
    // Rows add up in table 1 until it is cleared; tests that want a single version call
    // apply_dict_clear_table(1) first.
    apply_dictionary_load_row_int(1, dict_row(values));
}

// ID is the key; NAME changes from O'Brien to Smith; NOTE was NULL.
void row_change(change& c, uint32_t subtype) {
    // An insert has no before image, so its key is a new value; otherwise the key is a
    // supplemental-log value, which audit rows write as both O_ID and N_ID.
    const uint32_t key = subtype == ESTYPE_LCR_INSERT ? TAG_COL_NEW_VALUE : TAG_COL_SUPLOG_VALUE;
    c.col(1, "ID", "NUMBER", key, NUM_123);
    // The before image: the quote in O'Brien must come out doubled in literal SQL, and NULL NOTE
    // becomes "NOTE IS NULL" in a where clause and the "1:0:NULL" bind.
    if (subtype != ESTYPE_LCR_INSERT) {
        c.col(2, "NAME", "VARCHAR2", TAG_COL_OLD_VALUE, text("O'Brien"));
        c.col(3, "NOTE", "VARCHAR2", TAG_COL_OLD_VALUE, NONE);
    }
    // Inserts and updates carry the after image; deletes do not.
    if (subtype != ESTYPE_LCR_DELETE) {
        c.col(2, "NAME", "VARCHAR2", TAG_COL_NEW_VALUE, text("Smith"));
        c.col(3, "NOTE", "VARCHAR2", TAG_COL_NEW_VALUE, text("x"));
    }
}

class ApplySql : public ::testing::Test {
protected:
    // The apply engine makes LCR_SQL consult the apply dictionary; clearing the settings leaves
    // each test with no known table until it adds one.
    void SetUp() override {
        runtime_set_engine(engine_kind::apply);
        apply_dict_clear_table(1);
    }
    // The chain is freed and the engine set back to mine, so chained tables or the engine choice
    // never carry over into the next test.
    void TearDown() override {
        applier_free_commit_ts_chain(&applier);
        apply_dict_clear_table(1);
        runtime_set_engine(engine_kind::mine);
    }
    // The fixture's applier and structs go into each call, so what a test sets on them
    // (transaction info, shortening, the commit chain) reaches the generator; settings default
    // otherwise.
    lcr_sql_t sql(change& c, const lcr_sql_settings_t& s = {}) { return LCR_SQL(c.lcr(), s, &applier, &astructs); }

    host::fake_host fake;
    // Value-initialized: no transaction info and an empty commit-time chain until a test sets
    // them.
    applier_t applier{};
    apply_applier_structs_t astructs{};
};

// ---- Mapping ------------------------------------------------------------------------------------

struct mapping_case {
    const char* what;
    uint32_t subtype;
    const char* schema;
    const char* table;
    bool lob_apply_oci;
    // The statement with bind markers; literal is the same statement with values written in,
    // compared with nobindSQL.
    const char* sql;
    const char* literal;  // checked when given
};

TEST_F(ApplySql, MappedTablesTakeTheTargetNamesInEveryForm) {
    // An empty target name keeps the source's, a plain upper-case schema stays bare, the table is
    // always double-quoted, and other names are quoted with inner quotes doubled so they cannot
    // end the identifier.
    const mapping_case cases[] = {
        {"insert into another schema and table", ESTYPE_LCR_INSERT, "TGT", "ORDERS_COPY", false,
         "insert into TGT.\"ORDERS_COPY\"\n(ID,NAME,NOTE)\nvalues\n(to_number(:1),\n:2,\n:3)\n",
         "insert into TGT.\"ORDERS_COPY\"\n(ID,NAME,NOTE)\nvalues\n(123,\n'Smith',\n'x')\n"},
        {"update, table renamed only", ESTYPE_LCR_UPDATE, "", "ORDERS_COPY", false,
         "update APP.\"ORDERS_COPY\"\nset NAME = :1,\nNOTE = :2\nwhere (1=1)\nand NAME = :3\nand NOTE IS NULL \n"
         "and ID = to_number(:4)\n",
         nullptr},
        {"delete, schema renamed only", ESTYPE_LCR_DELETE, "TGT", "", false,
         "delete from TGT.\"ORDERS\"\nwhere (1=1)\nand NAME = :1\nand NOTE IS NULL \nand ID = to_number(:2)\n",
         "delete from TGT.\"ORDERS\"\nwhere (1=1)\nand NAME = 'O''Brien'\nand NOTE IS NULL \nand ID = 123\n"},
        {"names that are no plain identifiers", ESTYPE_LCR_DELETE, "tgt", "X\"; DROP TABLE Y; --", false,
         "delete from \"tgt\".\"X\"\"; DROP TABLE Y; --\"\nwhere (1=1)\nand NAME = :1\nand NOTE IS NULL \n"
         "and ID = to_number(:2)\n",
         "delete from \"tgt\".\"X\"\"; DROP TABLE Y; --\"\nwhere (1=1)\nand NAME = 'O''Brien'\nand NOTE IS NULL \n"
         "and ID = 123\n"},
        {"LOB trim", ESTYPE_LCR_LOB_TRIM, "TGT", "DOCS", false,
         "declare lobval CLOB; r rowid;\nbegin\nselect DOC, rowid into lobval, r\n from TGT.\"DOCS\"\nwhere (1=1)\n"
         "and ID = to_number(:1)\nfor update;\nif lobval is null then\nupdate TGT.\"DOCS\" set DOC=empty_clob() "
         "where rowid = r returning DOC into lobval;\nend if;\ndbms_lob.trim(lobval, 10);\nend;\n",
         nullptr},
        {"LOB trim through locators", ESTYPE_LCR_LOB_TRIM, "TGT", "DOCS", true,
         "select DOC from TGT.\"DOCS\"\nwhere (1=1)\nand ID = to_number(:1)\nfor update\x7fupdate TGT.\"DOCS\" "
         "set DOC=empty_clob() where (1=1)\nand ID = to_number(:1) returning DOC into :locator",
         nullptr},
    };
    for (const mapping_case& m : cases) {
        SCOPED_TRACE(m.what);
        // Cleared per case so only that case's settings version exists.
        apply_dict_clear_table(1);
        table_settings t;
        t.schema = m.schema;
        t.table = m.table;
        add_table(t);
        change c(m.subtype);
        // A trim carries just the key and the LOB column; its length 10 becomes
        // dbms_lob.trim(lobval, 10).
        if (m.subtype == ESTYPE_LCR_LOB_TRIM) {
            c.col(1, "ID", "NUMBER", TAG_COL_SUPLOG_VALUE, NUM_123);
            c.lob(4, "DOC", "CLOB", 10);
        } else {
            row_change(c, m.subtype);
        }
        lcr_sql_settings_t s;
        // With locators the result is two statements joined by a \x7f byte: a select for update
        // and an update that returns the locator.
        s.lob_apply_oci = m.lob_apply_oci;
        const lcr_sql_t r = sql(c, s);
        EXPECT_TRUE(r.is_valid_sql) << r.invalid_reason;
        EXPECT_EQ(r.SQL, m.sql);
        if (m.literal) {
            EXPECT_EQ(r.nobindSQL, m.literal);
        }
        // The instantiation SCN comes from the settings version whatever the mapping.
        EXPECT_EQ(r.instantiate_SCN, 90u);
        EXPECT_TRUE(binds_agree(r));
    }
}

TEST_F(ApplySql, TheSettingsVersionValidAtTheLcrsScnDecides) {
    table_settings before, after;
    // The two versions meet at the change's SCN: before ends at 511, after starts at 512, so only
    // after is valid and supplies both the FROM_512 name and instantiation 20.
    before.table = "BEFORE_512";
    before.to = SCN - 1;
    before.instantiation = 10;
    after.table = "FROM_512";
    after.from = SCN;
    after.instantiation = 20;
    add_table(before);
    add_table(after);
    change c(ESTYPE_LCR_DELETE);
    row_change(c, ESTYPE_LCR_DELETE);
    const lcr_sql_t r = sql(c);
    // Thirty characters cover the table name, enough to show which version was used.
    EXPECT_EQ(r.SQL.substr(0, 30), "delete from APP.\"FROM_512\"\nwhe");
    EXPECT_EQ(r.instantiate_SCN, 20u);
}

// The coordinator keeps such changes from the appliers; what reaches the generator anyway (the
// statement of an error log) is written under the source names and never runs.
TEST_F(ApplySql, ATableTheDictionaryDoesNotKnowIsNeverApplied) {
    table_settings other;
    other.to = SCN - 1;  // the table's settings ended before the change
    add_table(other);
    change c(ESTYPE_LCR_INSERT);
    row_change(c, ESTYPE_LCR_INSERT);
    const lcr_sql_t r = sql(c);
    // Unknown at that SCN: invalid but not marked as skipped, written under the source names with
    // instantiation 0.
    EXPECT_FALSE(r.is_valid_sql);
    EXPECT_FALSE(r.not_applied);
    EXPECT_EQ(r.invalid_reason, "Table id=5001 not found in apply dictionary at SCN=512");
    EXPECT_EQ(r.SQL, "insert into APP.\"ORDERS\"\n(ID,NAME,NOTE)\nvalues\n(to_number(:1),\n:2,\n:3)\n");
    EXPECT_EQ(r.instantiate_SCN, 0u);
    EXPECT_TRUE(binds_agree(r));
}

// ---- Audit rows ---------------------------------------------------------------------------------

// An audit table with every kind of audit column this test uses.
table_settings audit_table(const char* setting) {
    table_settings t;
    t.schema = "TGT";
    t.table = "AUDIT_ORDERS";
    // One letter for all three operations, so each case is decided by its setting alone.
    t.cdc_insert = t.cdc_update = t.cdc_delete = setting;
    t.new_prefix = "N_";
    t.old_prefix = "O_";
    t.opcol = "OP";
    t.ts_change = "CHANGED_AT";
    t.xidcol = "XID";
    t.scncol = "SCN";
    t.sid = "SID";
    t.serial = "SERIAL";
    t.cuser = "CUSER";
    return t;
}

// The audit columns always follow the data columns in this order, though the SCN column comes last
// in the settings row.
const char* const AUDIT_COLUMNS = "OP,CHANGED_AT,XID,SCN,SID,SERIAL,CUSER";

struct audit_case {
    const char* what;
    uint32_t subtype;
    const char* setting;
    std::string columns;  // the data columns of the row, then the audit columns
    std::vector<std::string> binds;  // the data columns' binds; the audit columns' follow
};

TEST_F(ApplySql, AuditRowsOfEachOperationRecordTheValuesTheSettingAsksFor) {
    // The transaction info holds char pointers, so the literals are cast.
    char* sid = const_cast<char*>("42");
    char* serial = const_cast<char*>("7");
    char* cuser = const_cast<char*>("SCOTT");
    // The SID, SERIAL and CUSER binds come from here: 42, 7 and SCOTT.
    whole_transaction_info_t audit{42, 7, sid, serial, cuser, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr};
    applier.whole_transaction_info = &audit;
    // Y writes old and new values, O new only, R old only, lower case alike; an insert with R has
    // no old values, so only audit columns remain.
    const audit_case cases[] = {
        {"insert, old and new", ESTYPE_LCR_INSERT, "Y", "N_ID,N_NAME,N_NOTE", {"1:3:123", "1:5:Smith", "1:1:x"}},
        {"insert, new only", ESTYPE_LCR_INSERT, "O", "N_ID,N_NAME,N_NOTE", {"1:3:123", "1:5:Smith", "1:1:x"}},
        {"insert, old only: nothing of the row", ESTYPE_LCR_INSERT, "R", "", {}},
        // The key is both the old and the new value of ID.
        {"update, old and new", ESTYPE_LCR_UPDATE, "Y", "N_ID,N_NAME,N_NOTE,O_ID,O_NAME,O_NOTE",
         {"1:3:123", "1:5:Smith", "1:1:x", "1:3:123", "1:7:O'Brien", "1:0:NULL"}},
        {"update, old only", ESTYPE_LCR_UPDATE, "r", "O_ID,O_NAME,O_NOTE", {"1:3:123", "1:7:O'Brien", "1:0:NULL"}},
        {"update, new only", ESTYPE_LCR_UPDATE, "o", "N_ID,N_NAME,N_NOTE", {"1:3:123", "1:5:Smith", "1:1:x"}},
        // The before image as old values, the key as the new value.
        {"delete, old and new", ESTYPE_LCR_DELETE, "Y", "N_ID,O_ID,O_NAME,O_NOTE",
         {"1:3:123", "1:3:123", "1:7:O'Brien", "1:0:NULL"}},
        {"delete, old only", ESTYPE_LCR_DELETE, "R", "O_ID,O_NAME,O_NOTE", {"1:3:123", "1:7:O'Brien", "1:0:NULL"}},
    };
    // Each bind reads as 1, the value's byte length, and its text; "1:1:?" stands for the
    // operation letter, filled in per case below.
    const std::vector<std::string> audit_binds = {"1:1:?", "1:19:2026.01.02 03:04:05", "1:17:0001.002.00000003",
                                                  "1:3:512", "1:2:42", "1:1:7", "1:5:SCOTT"};
    for (const audit_case& a : cases) {
        SCOPED_TRACE(a.what);
        apply_dict_clear_table(1);
        add_table(audit_table(a.setting));
        change c(a.subtype);
        // The change time becomes the CHANGED_AT bind, 19 bytes of yyyy.mm.dd hh24:mi:ss text.
        c.tag32(TAG_DATETIME, encode_ora_dtime({2026, 1, 2, 3, 4, 5}));
        row_change(c, a.subtype);
        const lcr_sql_t r = sql(c);
        EXPECT_TRUE(r.is_valid_sql) << r.invalid_reason;
        // Every operation of an audit table becomes an insert of an audit row.
        EXPECT_EQ(r.sqlop, SQLOP_INSERT);
        // The SQL starts with 30 characters of "insert into TGT."AUDIT_ORDERS"" and a newline, so
        // the first newline at or after 40 ends the column list line.
        EXPECT_EQ(r.SQL.substr(0, r.SQL.find('\n', 40)),
                  "insert into TGT.\"AUDIT_ORDERS\"\n(" + a.columns + (a.columns.empty() ? "" : ",") + AUDIT_COLUMNS +
                      ")");
        std::vector<std::string> expected = a.binds;
        for (std::string b : audit_binds) {
            // I, U or D by the case's operation.
            if (b == "1:1:?") b = std::string("1:1:") + (a.subtype == ESTYPE_LCR_INSERT   ? "I"
                                                         : a.subtype == ESTYPE_LCR_UPDATE ? "U"
                                                                                          : "D");
            expected.push_back(b);
        }
        EXPECT_EQ(binds(r.bind_array), expected);
        EXPECT_EQ(r.instantiate_SCN, 90u);
        EXPECT_TRUE(binds_agree(r));
    }
}

TEST_F(ApplySql, AnAuditRowIsGoldenInAllItsForms) {
    whole_transaction_info_t audit{42, 7, const_cast<char*>("42"), const_cast<char*>("7"), const_cast<char*>("SCOTT"),
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    applier.whole_transaction_info = &audit;
    add_table(audit_table("Y"));
    change c(ESTYPE_LCR_UPDATE);
    c.tag32(TAG_DATETIME, encode_ora_dtime({2026, 1, 2, 3, 4, 5}));
    row_change(c, ESTYPE_LCR_UPDATE);
    for (bool colon_binding : {true, false}) {
        SCOPED_TRACE(colon_binding);
        lcr_sql_settings_t s;
        s.colon_binding = colon_binding;
        const lcr_sql_t r = sql(c, s);
        EXPECT_TRUE(r.is_valid_sql) << r.invalid_reason;
        if (colon_binding) {
            // Times go through to_date and SID and SERIAL through to_number, while the SCN is
            // bound as a quoted string.
            EXPECT_EQ(r.SQL,
                      "insert into TGT.\"AUDIT_ORDERS\"\n(N_ID,N_NAME,N_NOTE,O_ID,O_NAME,O_NOTE,OP,CHANGED_AT,XID,SCN,SID,"
                      "SERIAL,CUSER)\nvalues\n(to_number(:1),\n:2,\n:3,\nto_number(:4),\n:5,\n:6,\n:7,\n"
                      "to_date(:8,'yyyy.mm.dd hh24:mi:ss'),\n:9,\n:10,\nto_number(:11),\nto_number(:12),\n:13)\n");
            EXPECT_EQ(r.nobindSQL,
                      "insert into TGT.\"AUDIT_ORDERS\"\n(N_ID,N_NAME,N_NOTE,O_ID,O_NAME,O_NOTE,OP,CHANGED_AT,XID,SCN,SID,"
                      "SERIAL,CUSER)\nvalues\n(123,\n'Smith',\n'x',\n123,\n'O''Brien',\nNULL,\n'U',\n"
                      "to_date('2026.01.02 03:04:05','yyyy.mm.dd hh24:mi:ss'),\n'0001.002.00000003',\n'512',\n42,\n7,\n"
                      "'SCOTT')\n");
            // Each bind value followed by a comma, the NULL NOTE as NULL.
            EXPECT_EQ(r.bindtext, "123,Smith,x,123,O'Brien,NULL,U,2026.01.02 03:04:05,0001.002.00000003,512,42,7,SCOTT,");
        }
        EXPECT_TRUE(binds_agree(r, colon_binding));
    }
}

TEST_F(ApplySql, AuditValuesThatAreMissingAreNulls) {
    add_table(audit_table("Y"));
    change c(ESTYPE_LCR_INSERT);  // no time: no change-time column
    c.col(1, "ID", "NUMBER", TAG_COL_NEW_VALUE, NUM_123);
    // No audit entry seen, and a session id that is no number.
    whole_transaction_info_t audit{0, 0, const_cast<char*>("1); drop table x; --"), nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    // Without transaction info SID is NULL; with info missing its numbers, serial and user are
    // NULL and the text session id is still bound and only read through to_number, never spliced
    // in as SQL.
    for (whole_transaction_info_t* a : {static_cast<whole_transaction_info_t*>(nullptr), &audit}) {
        applier.whole_transaction_info = a;
        const lcr_sql_t r = sql(c);
        EXPECT_TRUE(r.is_valid_sql) << r.invalid_reason;
        EXPECT_EQ(binds(r.bind_array),
                  (std::vector<std::string>{"1:3:123", "1:1:I", "1:17:0001.002.00000003", "1:3:512",
                                            a ? "1:20:1); drop table x; --" : "1:0:NULL", "1:0:NULL", "1:0:NULL"}));
        EXPECT_EQ(r.nobindSQL, std::string("insert into TGT.\"AUDIT_ORDERS\"\n(N_ID,OP,XID,SCN,SID,SERIAL,CUSER)\nvalues\n"
                                           "(123,\n'I',\n'0001.002.00000003',\n'512',\n") +
                                   (a ? "to_number('1); drop table x; --')" : "NULL") + ",\nNULL,\nNULL)\n");
        EXPECT_TRUE(binds_agree(r));
    }
}

TEST_F(ApplySql, ChangesTheSettingLeavesOutAreNotAppliedAndNoErrors) {
    // N leaves updates, deletes and LOB changes out; "*" keeps inserts as plain statements.
    table_settings t = audit_table("N");
    t.cdc_insert = "*";  // inserts applied normally, into the mapped table
    add_table(t);
    for (uint32_t subtype : {ESTYPE_LCR_UPDATE, ESTYPE_LCR_DELETE, ESTYPE_LCR_LOB_TRIM}) {
        SCOPED_TRACE(subtype);
        change c(subtype);
        c.col(1, "ID", "NUMBER", TAG_COL_SUPLOG_VALUE, NUM_123);
        if (subtype == ESTYPE_LCR_LOB_TRIM) c.lob(4, "DOC", "CLOB", 10);
        const lcr_sql_t r = sql(c);
        // Skipped rather than an error: no operation, no statement and no binds.
        EXPECT_TRUE(r.not_applied);
        EXPECT_FALSE(r.is_valid_sql);
        EXPECT_EQ(r.sqlop, SQLOP_NONE);
        EXPECT_TRUE(r.SQL.empty());
        EXPECT_EQ(r.bind_array, nullptr);
    }
    change ins(ESTYPE_LCR_INSERT);
    ins.col(1, "ID", "NUMBER", TAG_COL_NEW_VALUE, NUM_123);
    const lcr_sql_t r = sql(ins);
    EXPECT_TRUE(r.is_valid_sql);
    // With "*" an insert into the audit table has no prefixes and no audit columns.
    EXPECT_EQ(r.SQL, "insert into TGT.\"AUDIT_ORDERS\"\n(ID)\nvalues\n(to_number(:1))\n");
}

// ---- Column names and maps ----------------------------------------------------------------------

TEST_F(ApplySql, LongAuditColumnNamesAreShortenedOnlyWhenAsked) {
    // The byte counts of the cases depend on this length.
    const std::string col_29 = "A_VERY_LONG_COLUMN_NAME_XYZW";  // 28 bytes
    ASSERT_EQ(col_29.size(), 28u);
    struct {
        const char* prefix;
        std::string column;
        bool shorten;
        std::string expected;
    } cases[] = {
        {"NEW_", col_29 + "Q", true, "NEW_A_VERY_LONG_COLUMN_NAM0007"},  // 33 bytes: 26 + the id
        {"NEW_", col_29 + "Q", false, "NEW_" + col_29 + "Q"},            // 33 bytes, as they are
        {"NE", col_29, true, "NE" + col_29},                             // 30 bytes: not too long
        {" ", col_29 + "QR", true, col_29 + "QR"},                       // a blank prefix is none
        // Never cut inside a character: a two-byte one at bytes 27 and 28 is cut whole, one at
        // bytes 26 and 27 goes whole.
        {"NEW_", "A_VERY_LONG_COLUMN_NAM\xc3\x84XYZ", true, "NEW_A_VERY_LONG_COLUMN_NAM0007"},
        {"NEW_", "A_VERY_LONG_COLUMN_NA\xc3\x84XYZW", true, "NEW_A_VERY_LONG_COLUMN_NA0007"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.expected);
        // Column id 7 supplies the "0007" suffix; ids above 9999 cannot fit in four digits.
        EXPECT_EQ(cdc_column_name(k.prefix, k.column, 7, k.shorten), k.expected);
    }

    // And in the statement, with the applier's setting.
    table_settings t = audit_table("O");
    t.new_prefix = "NEW_";
    add_table(t);
    change c(ESTYPE_LCR_INSERT);
    // Id 7 ties the statement's shortened name to the cases above.
    c.col(7, (col_29 + "Q").c_str(), "VARCHAR2", TAG_COL_NEW_VALUE, text("v"));
    for (int shorten : {1, 0}) {
        // Shortening is an applier setting, read from astructs on each call.
        astructs.shorten_cdc_names = shorten;
        const lcr_sql_t r = sql(c);
        EXPECT_NE(r.SQL.find(shorten ? "(NEW_A_VERY_LONG_COLUMN_NAM0007,OP," : "(NEW_A_VERY_LONG_COLUMN_NAME_XYZWQ,OP,"),
                  std::string::npos)
            << r.SQL;
    }
}

TEST_F(ApplySql, AuditRowsThatCannotBeWrittenAreInvalid) {
    struct {
        const char* what;
        std::function<void(change&)> columns;
        std::function<void(table_settings&)> settings;
        const char* reason;
    } cases[] = {
        {"a column id beyond what a name can carry",
         [](change& c) { c.col(10000, "C", "VARCHAR2", TAG_COL_NEW_VALUE, text("v")); }, [](table_settings&) {},
         "column id 10000 is beyond the 9999 an audit row can map"},
        {"a column twice in one image",
         [](change& c) {
             c.col(2, "C", "VARCHAR2", TAG_COL_NEW_VALUE, text("v"));
             c.col(2, "C", "VARCHAR2", TAG_COL_NEW_VALUE, text("w"));
         },
         [](table_settings&) {}, "column id 2 twice in one image"},
        {"old and new values under one name",
         [](change& c) {
             c.col(2, "C", "VARCHAR2", TAG_COL_OLD_VALUE, text("v"));
             c.col(2, "C", "VARCHAR2", TAG_COL_NEW_VALUE, text("w"));
         },
         [](table_settings& t) { t.new_prefix = t.old_prefix = " "; }, "audit column ID twice in the row"},
        {"a data column named like an audit column",
         [](change& c) { c.col(2, "OP", "VARCHAR2", TAG_COL_NEW_VALUE, text("v")); },
         [](table_settings& t) { t.new_prefix = " "; }, "audit column OP twice in the row"},
        {"a column without name", [](change& c) { c.col(2, nullptr, "VARCHAR2", TAG_COL_NEW_VALUE, text("v")); },
         [](table_settings&) {}, "column 2 has no name"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        apply_dict_clear_table(1);
        table_settings t = audit_table("Y");
        k.settings(t);
        add_table(t);
        change c(ESTYPE_LCR_UPDATE);
        c.col(1, "ID", "NUMBER", TAG_COL_SUPLOG_VALUE, NUM_123);
        k.columns(c);
        const lcr_sql_t r = sql(c);
        // Each is an error: neither skipped nor taken as a no-op.
        EXPECT_FALSE(r.is_valid_sql);
        EXPECT_FALSE(r.not_applied);
        EXPECT_FALSE(r.ignored_noop);
        EXPECT_NE(r.invalid_reason.find(k.reason), std::string::npos) << r.invalid_reason;
        EXPECT_TRUE(binds_agree(r));
    }
}

// A LOB piece changes a row the audit table does not hold: refused, never written by the key.
TEST_F(ApplySql, LobChangesOfAnAuditTableAreRefused) {
    // Setting Y means LOB changes have no audit row to go to; unlike setting N, this is an error,
    // not a skip.
    add_table(audit_table("Y"));
    change c(ESTYPE_LCR_LOB_TRIM);
    c.col(1, "ID", "NUMBER", TAG_COL_SUPLOG_VALUE, NUM_123);
    c.lob(4, "DOC", "CLOB", 10);
    const lcr_sql_t r = sql(c);
    EXPECT_FALSE(r.is_valid_sql);
    EXPECT_FALSE(r.not_applied);
    EXPECT_NE(r.invalid_reason.find("LOB change of a table that records audit rows"), std::string::npos);
}

TEST_F(ApplySql, OddNamesInAuditRowsAreSingleQuotedIdentifiers) {
    table_settings t = audit_table("O");
    t.table = "AUDIT\"; DROP TABLE Y; --";
    t.new_prefix = "n_";
    t.opcol = "OP\"X";
    // Only the operation column remains among the audit columns.
    t.ts_change = t.xidcol = t.scncol = t.sid = t.serial = t.cuser = " ";
    add_table(t);
    change c(ESTYPE_LCR_INSERT);
    c.col(1, "ID", "NUMBER", TAG_COL_NEW_VALUE, NUM_123);
    c.col(2, "we\"ird", "VARCHAR2", TAG_COL_NEW_VALUE, text("v"));
    const lcr_sql_t r = sql(c);
    EXPECT_TRUE(r.is_valid_sql) << r.invalid_reason;
    // TGT stays bare while the lower-case prefix forces n_ID into quotes; the prefix sits inside
    // the quotes with the name.
    EXPECT_EQ(r.SQL,
              "insert into TGT.\"AUDIT\"\"; DROP TABLE Y; --\"\n(\"n_ID\",\"n_we\"\"ird\",\"OP\"\"X\")\nvalues\n"
              "(to_number(:1),\n:2,\n:3)\n");
    EXPECT_TRUE(binds_agree(r));
}

// ---- Commit-time columns ------------------------------------------------------------------------

TEST_F(ApplySql, AuditTablesWithACommitTimeColumnAreChainedOnceForTheCommit) {
    table_settings t = audit_table("Y");
    t.ts_commit = "COMMITTED_AT";
    add_table(t);
    table_settings no_xid = audit_table("Y");  // the commit could not find its rows
    no_xid.ts_commit = "COMMITTED_AT";
    no_xid.table = "AUDIT_NO_XID";
    // Without an XID column the commit update has nothing to match rows by, so this table is not
    // chained.
    no_xid.xidcol = " ";
    add_table(no_xid, 5002);
    table_settings other = audit_table("Y");
    other.table = "audit two";
    // A name with a quote checks identifier quoting in the commit update.
    other.ts_commit = "T\"S";
    add_table(other, 5003);

    auto apply_insert = [&](int obj) {
        change c(ESTYPE_LCR_INSERT);
        c.col(1, "ID", "NUMBER", TAG_COL_NEW_VALUE, NUM_123);
        if (obj != OBJ) {
            // The fixture's object id is fixed; a second table is the same change under another id.
            apply_dict_clear_table(1);
            // The chosen table's settings are loaded under OBJ so the change finds them.
            table_settings s = obj == 5002 ? no_xid : other;
            add_table(s);
        }
        EXPECT_TRUE(sql(c).is_valid_sql);
    };
    // Two inserts into one table make one chain entry and set the commit-time flag to 1.
    apply_insert(OBJ);
    apply_insert(OBJ);
    EXPECT_EQ(applier.cdcaudit_final_commit_timestamp, 1);
    ASSERT_NE(applier.commit_ts_chain_first, nullptr);
    EXPECT_EQ(applier.commit_ts_chain_first->next, nullptr);
    // With true the schema is quoted too; the update only fills rows of this XID whose time is
    // still null.
    EXPECT_EQ(cdc_commit_timestamp_SQL(*applier.commit_ts_chain_first, true),
              "update \"TGT\".\"AUDIT_ORDERS\" set COMMITTED_AT = to_date(:d, 'yyyy.mm.dd hh24:mi:ss') where XID = :x "
              "and COMMITTED_AT is null");
    // The table without an XID column adds nothing.
    apply_insert(5002);
    EXPECT_EQ(applier.commit_ts_chain_first->next, nullptr);
    // A second table is chained after the first.
    apply_insert(5003);
    ASSERT_NE(applier.commit_ts_chain_first->next, nullptr);
    EXPECT_EQ(cdc_commit_timestamp_SQL(*applier.commit_ts_chain_first->next, false),
              "update TGT.\"audit two\" set \"T\"\"S\" = to_date(:d, 'yyyy.mm.dd hh24:mi:ss') where XID = :x "
              "and \"T\"\"S\" is null");
    // Freeing empties the chain and clears the flag; TearDown frees again, now on an empty chain.
    applier_free_commit_ts_chain(&applier);
    EXPECT_EQ(applier.commit_ts_chain_first, nullptr);
    EXPECT_EQ(applier.cdcaudit_final_commit_timestamp, 0);
}

}  // namespace
