// SQL statements from LCRs: golden texts of every statement kind (bound statement, literal twin,
// bind text and bind list), every column type in a value list and in a WHERE clause, names that
// must not inject SQL, LOB changes in both forms with UTF-16 positions, and the statements that
// must not run. Every golden result also goes through binds_agree: its placeholders and its bind
// list must match, and its literal twin must hold no placeholder and balanced quotes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/fake_host.h"
#include "lcrsql/column_translate.h"
#include "lcrsql/lcr.h"
#include "lcrsql/lcr_sql.h"
#include "plog/plog_entry.h"
#include "runtime/diag.h"
#include "tests/fatal_number.h"
#include "tests/lcrsql/lcr_sql_golden.h"

namespace {

using namespace lcr_sql_golden;

// Every test runs with the apply engine, because LCR_SQL under the mine engine refuses LOB writes
// with LCR_SQL_ERR_MINE_LOB. TearDown puts the engine back to mine, so a test that switches
// engines itself does not carry its choice into the next test.
class LcrSql : public ::testing::Test {
protected:
    void SetUp() override { runtime_set_engine(engine_kind::apply); }
    void TearDown() override { runtime_set_engine(engine_kind::mine); }
    host::fake_host fake;
};

// ---- Statement kinds ----------------------------------------------------------------------------

// The same columns in each kind of row change: ID is the key, NAME's before image has a quote,
// NOTE was NULL, DOC is a CLOB, MEMO a LONG.
void sample_columns(change& c, uint32_t subtype) {
    // An insert carries its key as a new value. Update and delete carry it as a supplemental-log
    // value. An insert whose only column is a supplemental-log value renders as a no-op with no
    // binds, so the insert case must use TAG_COL_NEW_VALUE here.
    const uint32_t key = subtype == ESTYPE_LCR_INSERT ? TAG_COL_NEW_VALUE : TAG_COL_SUPLOG_VALUE;
    c.col(1, "ID", "NUMBER", key, NUM_123);
    switch (subtype) {
        // NOTE is NONE, so it is bound as "1:0:NULL". DOC is a CLOB with no value, so it renders
        // EMPTY_CLOB() and takes no placeholder. The result is four binds for five columns.
        case ESTYPE_LCR_INSERT:
            c.col(2, "NAME", "VARCHAR2", TAG_COL_NEW_VALUE, text("O'Brien"));
            c.col(3, "NOTE", "VARCHAR2", TAG_COL_NEW_VALUE, NONE);
            c.col(4, "DUE", "DATE", TAG_COL_NEW_VALUE, DATE_2026);
            c.col(5, "DOC", "CLOB", TAG_COL_NEW_VALUE, NONE);
            break;
        // NAME and NOTE have both images, and DUE has only a new one. So SET lists all three, and
        // WHERE uses the old NAME (a bind) and the old NOTE. Since the old NOTE is NONE, it
        // becomes "NOTE IS NULL" with no bind. Then comes the key: five binds in all.
        case ESTYPE_LCR_UPDATE:
            c.col(2, "NAME", "VARCHAR2", TAG_COL_OLD_VALUE, text("O'Brien"));
            c.col(2, "NAME", "VARCHAR2", TAG_COL_NEW_VALUE, text("Smith"));
            c.col(3, "NOTE", "VARCHAR2", TAG_COL_OLD_VALUE, NONE);
            c.col(3, "NOTE", "VARCHAR2", TAG_COL_NEW_VALUE, text("x"));
            c.col(4, "DUE", "DATE", TAG_COL_NEW_VALUE, DATE_2026);
            break;
        // Only old images are present. DOC (CLOB) and MEMO (LONG) carry values but stay out of the
        // WHERE clause, so the golden delete binds just NAME and ID.
        case ESTYPE_LCR_DELETE:
            c.col(2, "NAME", "VARCHAR2", TAG_COL_OLD_VALUE, text("O'Brien"));
            c.col(3, "NOTE", "VARCHAR2", TAG_COL_OLD_VALUE, NONE);
            c.col(5, "DOC", "CLOB", TAG_COL_OLD_VALUE, text("doc"));
            c.col(6, "MEMO", "LONG", TAG_COL_OLD_VALUE, text("memo"));
            break;
    }
}

// A nullptr literal or bindtext, or an empty binds vector, means that form is not compared for the
// case. binds_agree still checks every case.
struct kind_case {
    const char* what;
    uint32_t subtype;
    std::function<void(lcr_sql_settings_t&)> settings;
    int sqlop;
    const char* sql;
    const char* literal;
    const char* bindtext;
    std::vector<std::string> binds;
};

// Each case builds the same sample row for its subtype, applies its settings to fresh defaults and
// compares every form that is given. SCOPED_TRACE names the failing case.
TEST_F(LcrSql, EveryStatementKindIsGoldenInAllItsForms) {
    auto none = [](lcr_sql_settings_t&) {};
    const kind_case cases[] = {
        {"insert", ESTYPE_LCR_INSERT, none, SQLOP_INSERT,
         "insert into APP.\"ORDERS\"\n(ID,NAME,NOTE,DUE,DOC)\nvalues\n(to_number(:1),\n:2,\n:3,\n"
         "to_date(:4,'yyyy.mm.dd hh24:mi:ss'),\nEMPTY_CLOB())\n",
         "insert into APP.\"ORDERS\"\n(ID,NAME,NOTE,DUE,DOC)\nvalues\n(123,\n'O''Brien',\nNULL,\n"
         "to_date('2026.01.01 00:00:00','yyyy.mm.dd hh24:mi:ss'),\nEMPTY_CLOB())\n",
         "123,O'Brien,NULL,2026.01.01 00:00:00,",
         {"1:3:123", "1:7:O'Brien", "1:0:NULL", "1:19:2026.01.01 00:00:00"}},
        {"insert without colon binding", ESTYPE_LCR_INSERT, [](lcr_sql_settings_t& s) { s.colon_binding = false; },
         SQLOP_INSERT,
         "insert into APP.\"ORDERS\"\n(ID,NAME,NOTE,DUE,DOC)\nvalues\n(to_number(?),\n?,\n?,\n"
         "to_date(?,'yyyy.mm.dd hh24:mi:ss'),\nEMPTY_CLOB())\n",
         nullptr, nullptr, {}},
        {"insert into a mirror table", ESTYPE_LCR_INSERT,
         [](lcr_sql_settings_t& s) {
             // The quote in "Q'1" shows the mirror values travel like column values. The bind and
             // bindtext hold Q'1 as is, while the literal twin doubles it to 'Q''1'. The two
             // mirror columns are appended after DOC with ", " separators and placeholders :5 and
             // :6.
             s.add_qcf_id_cols = true;
             s.qcf_id = "Q'1";
             s.mine_process_name = "MINE1";
         },
         SQLOP_INSERT,
         "insert into APP.\"ORDERS\"\n(ID,NAME,NOTE,DUE,DOC, QCF_ID, MINE_PROCESS_NAME)\nvalues\n(to_number(:1),\n:2,\n"
         ":3,\nto_date(:4,'yyyy.mm.dd hh24:mi:ss'),\nEMPTY_CLOB(),\n:5, :6)\n",
         "insert into APP.\"ORDERS\"\n(ID,NAME,NOTE,DUE,DOC, QCF_ID, MINE_PROCESS_NAME)\nvalues\n(123,\n'O''Brien',\n"
         "NULL,\nto_date('2026.01.01 00:00:00','yyyy.mm.dd hh24:mi:ss'),\nEMPTY_CLOB(),\n'Q''1', 'MINE1')\n",
         "123,O'Brien,NULL,2026.01.01 00:00:00,Q'1,MINE1,",
         {"1:3:123", "1:7:O'Brien", "1:0:NULL", "1:19:2026.01.01 00:00:00", "1:3:Q'1", "1:5:MINE1"}},
        {"update", ESTYPE_LCR_UPDATE, none, SQLOP_UPDATE,
         "update APP.\"ORDERS\"\nset NAME = :1,\nNOTE = :2,\nDUE = to_date(:3,'yyyy.mm.dd hh24:mi:ss')\n"
         "where (1=1)\nand NAME = :4\nand NOTE IS NULL \nand ID = to_number(:5)\n",
         "update APP.\"ORDERS\"\nset NAME = 'Smith',\nNOTE = 'x',\nDUE = to_date('2026.01.01 00:00:00','yyyy.mm.dd "
         "hh24:mi:ss')\nwhere (1=1)\nand NAME = 'O''Brien'\nand NOTE IS NULL \nand ID = 123\n",
         "Smith,x,2026.01.01 00:00:00,O'Brien,123,",
         {"1:5:Smith", "1:1:x", "1:19:2026.01.01 00:00:00", "1:7:O'Brien", "1:3:123"}},
        {"update without colon binding", ESTYPE_LCR_UPDATE, [](lcr_sql_settings_t& s) { s.colon_binding = false; },
         SQLOP_UPDATE,
         "update APP.\"ORDERS\"\nset NAME = ?,\nNOTE = ?,\nDUE = to_date(?,'yyyy.mm.dd hh24:mi:ss')\n"
         "where (1=1)\nand NAME = ?\nand NOTE IS NULL \nand ID = to_number(?)\n",
         nullptr, nullptr, {}},
        {"update by its key alone", ESTYPE_LCR_UPDATE, [](lcr_sql_settings_t& s) { s.want_preimage = false; },
         SQLOP_UPDATE,
         "update APP.\"ORDERS\"\nset NAME = :1,\nNOTE = :2,\nDUE = to_date(:3,'yyyy.mm.dd hh24:mi:ss')\n"
         "where (1=1)\nand ID = to_number(:4)\n",
         nullptr, "Smith,x,2026.01.01 00:00:00,123,", {}},
        {"update with a column kept out of the WHERE clause", ESTYPE_LCR_UPDATE,
         [](lcr_sql_settings_t& s) { s.skip_columns_where = "OTHER, NAME"; }, SQLOP_UPDATE,
         "update APP.\"ORDERS\"\nset NAME = :1,\nNOTE = :2,\nDUE = to_date(:3,'yyyy.mm.dd hh24:mi:ss')\n"
         "where (1=1)\nand NOTE IS NULL \nand ID = to_number(:4)\n",
         nullptr, nullptr, {}},
        {"update without quoted table names", ESTYPE_LCR_UPDATE,
         [](lcr_sql_settings_t& s) { s.quote_identifiers = false; }, SQLOP_UPDATE,
         "update APP.ORDERS\nset NAME = :1,\nNOTE = :2,\nDUE = to_date(:3,'yyyy.mm.dd hh24:mi:ss')\n"
         "where (1=1)\nand NAME = :4\nand NOTE IS NULL \nand ID = to_number(:5)\n",
         "update \"APP\".\"ORDERS\"\nset NAME = 'Smith',\nNOTE = 'x',\nDUE = to_date('2026.01.01 00:00:00','yyyy.mm.dd "
         "hh24:mi:ss')\nwhere (1=1)\nand NAME = 'O''Brien'\nand NOTE IS NULL \nand ID = 123\n",
         nullptr, {}},
        {"update of a mirror table", ESTYPE_LCR_UPDATE,
         [](lcr_sql_settings_t& s) {
             // For an update the mirror columns are not set. They extend the WHERE clause as "AND
             // QCF_ID = :6 AND MINE_PROCESS_NAME = :7", numbered after the key.
             s.add_qcf_id_cols = true;
             s.qcf_id = "Q1";
             s.mine_process_name = "MINE1";
         },
         SQLOP_UPDATE,
         "update APP.\"ORDERS\"\nset NAME = :1,\nNOTE = :2,\nDUE = to_date(:3,'yyyy.mm.dd hh24:mi:ss')\n"
         "where (1=1)\nand NAME = :4\nand NOTE IS NULL \nand ID = to_number(:5)\nAND QCF_ID = :6 AND "
         "MINE_PROCESS_NAME = :7\n",
         "update APP.\"ORDERS\"\nset NAME = 'Smith',\nNOTE = 'x',\nDUE = to_date('2026.01.01 00:00:00','yyyy.mm.dd "
         "hh24:mi:ss')\nwhere (1=1)\nand NAME = 'O''Brien'\nand NOTE IS NULL \nand ID = 123\nAND QCF_ID = 'Q1' AND "
         "MINE_PROCESS_NAME = 'MINE1'\n",
         nullptr, {"1:5:Smith", "1:1:x", "1:19:2026.01.01 00:00:00", "1:7:O'Brien", "1:3:123", "1:2:Q1", "1:5:MINE1"}},
        // The row is found first, so its binds come first, then the new values.
        {"re-insert", ESTYPE_LCR_UPDATE,
         [](lcr_sql_settings_t& s) {
             // Mode 1 turns the update into a PL/SQL block: select the row into lrec, assign the
             // new values, insert lrec. The WHERE binds (O'Brien, 123, Q1, MINE1) therefore take
             // :1 to :4 and the new values :5 to :7. The bind list follows that order.
             s.convert_update_to_insert = 1;
             s.quote_identifiers = false;  // the blocks quote table names in any case
             s.add_qcf_id_cols = true;
             s.qcf_id = "Q1";
             s.mine_process_name = "MINE1";
         },
         SQLOP_UPDATE,
         "declare\n lrec APP.\"ORDERS\" %ROWTYPE;\nbegin\n  select *\n  into lrec\n  from APP.\"ORDERS\"\n"
         "  where (1=1)\n    and NAME = :1\n    and NOTE IS NULL \n    and ID = to_number(:2)\nAND QCF_ID = :3 AND "
         "MINE_PROCESS_NAME = :4;\n\n  lrec.NAME := :5;\n  lrec.NOTE := :6;\n"
         "  lrec.DUE := to_date(:7,'yyyy.mm.dd hh24:mi:ss');\n\n  insert into APP.\"ORDERS\" values lrec;\nend;\n",
         "declare\n lrec APP.\"ORDERS\" %ROWTYPE;\nbegin\n  select *\n  into lrec\n  from APP.\"ORDERS\"\n"
         "  where (1=1)\n    and NAME = 'O''Brien'\n    and NOTE IS NULL \n    and ID = 123\nAND QCF_ID = 'Q1' AND "
         "MINE_PROCESS_NAME = 'MINE1';\n\n  lrec.NAME := 'Smith';\n  lrec.NOTE := 'x';\n"
         "  lrec.DUE := to_date('2026.01.01 00:00:00','yyyy.mm.dd hh24:mi:ss');\n\n  insert into APP.\"ORDERS\" values "
         "lrec;\nend;\n",
         "O'Brien,123,Q1,MINE1,Smith,x,2026.01.01 00:00:00,",
         {"1:7:O'Brien", "1:3:123", "1:2:Q1", "1:5:MINE1", "1:5:Smith", "1:1:x", "1:19:2026.01.01 00:00:00"}},
        {"re-insert after deleting the old row", ESTYPE_LCR_UPDATE,
         [](lcr_sql_settings_t& s) { s.convert_update_to_insert = 2; }, SQLOP_UPDATE,
         "declare\n lrec APP.\"ORDERS\" %ROWTYPE;\n  r rowid;\nbegin\n  select rowid\n  into r\n  from APP.\"ORDERS\"\n"
         "  where (1=1)\n    and NAME = :1\n    and NOTE IS NULL \n    and ID = to_number(:2);\n"
         "select * into lrec from APP.\"ORDERS\" where rowid = r;\ndelete from APP.\"ORDERS\" where rowid = r;\n\n"
         "  lrec.NAME := :3;\n  lrec.NOTE := :4;\n  lrec.DUE := to_date(:5,'yyyy.mm.dd hh24:mi:ss');\n\n"
         "  insert into APP.\"ORDERS\" values lrec;\nend;\n",
         nullptr, nullptr, {}},
        {"delete: CLOB and LONG values stay out of the WHERE clause", ESTYPE_LCR_DELETE, none, SQLOP_DELETE,
         "delete from APP.\"ORDERS\"\nwhere (1=1)\nand NAME = :1\nand NOTE IS NULL \nand ID = to_number(:2)\n",
         "delete from APP.\"ORDERS\"\nwhere (1=1)\nand NAME = 'O''Brien'\nand NOTE IS NULL \nand ID = 123\n",
         "O'Brien,123,", {"1:7:O'Brien", "1:3:123"}},
        {"subset check of the before image", ESTYPE_LCR_UPDATE,
         [](lcr_sql_settings_t& s) {
             // The before image becomes a one-row select from dual, filtered by where_clause and
             // counted. DUE has no old image, so only NAME, NOTE and ID appear, with the key last.
             s.create_subset_select = SUBSET_SELECT_BEFORE;
             s.where_clause = "ID > 100";
         },
         SQLOP_UPDATE,
         "select count(*) from (\nselect :1 as NAME,:2 as NOTE,to_number(:3) as ID\nfrom dual) subq where ID > 100\n",
         "select count(*) from (\nselect 'O''Brien' as NAME,NULL as NOTE,123 as ID\n from dual) subq where ID > 100\n",
         "O'Brien,NULL,123,", {"1:7:O'Brien", "1:0:NULL", "1:3:123"}},
        {"subset check of the after image for SQL Server", ESTYPE_LCR_UPDATE,
         [](lcr_sql_settings_t& s) {
             // The after image uses the new values plus the key. CONVERSION_FORMATS_SQLSERVER
             // renders DUE as convert(datetime, :3, 120). The golden has no "from dual".
             s.create_subset_select = SUBSET_SELECT_AFTER;
             s.where_clause = "ID > 100";
             s.conversion_formats = CONVERSION_FORMATS_SQLSERVER;
         },
         SQLOP_UPDATE,
         "select count(*) from (\nselect :1 as NAME,:2 as NOTE,convert(datetime, :3, 120) as DUE,to_number(:4) as "
         "ID\n) subq where ID > 100\n",
         "select count(*) from (\nselect 'Smith' as NAME,'x' as NOTE,convert(datetime, '2026.01.01 00:00:00',120) as "
         "DUE,123 as ID\n) subq where ID > 100\n",
         nullptr, {}},
    };
    for (const kind_case& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case gets a new change and new default settings, so no case's settings leak into
        // the next.
        change c(k.subtype);
        sample_columns(c, k.subtype);
        lcr_sql_settings_t s;
        k.settings(s);
        const lcr_sql_t r = c.sql(s);
        // Every statement kind here must be valid, not a no-op, and cacheable. Only the DDL, BFILE
        // and LOB paths in later tests are expected not to be cached.
        EXPECT_TRUE(r.is_valid_sql) << r.invalid_reason;
        EXPECT_FALSE(r.ignored_noop);
        EXPECT_TRUE(r.can_cache);
        EXPECT_EQ(r.sqlop, k.sqlop);
        EXPECT_EQ(r.SQL, k.sql);
        if (k.literal) {
            EXPECT_EQ(r.nobindSQL, k.literal);
        }
        if (k.bindtext) {
            EXPECT_EQ(r.bindtext, k.bindtext);
        }
        if (!k.binds.empty()) {
            EXPECT_EQ(binds(r.bind_array), k.binds);
        }
        // The colon flag is passed on so that binds_agree checks "?" forms against the bind list
        // by count rather than by number.
        EXPECT_TRUE(binds_agree(r, s.colon_binding));
    }
}

// ---- Column types -------------------------------------------------------------------------------

struct type_case {
    const char* type;
    // The raw bytes handed to the column, in the form the PLOG holds them.
    bytes value;
    std::function<void(lcr_sql_settings_t&)> settings;
    const char* placeholder;  // with colon binding, as the first bind
    // The same value as it appears in nobindSQL, the literal twin.
    const char* literal;
    // The expected bind list as binds() writes it: a type code, a length and the escaped bytes,
    // with NULL for a null value.
    std::vector<std::string> binds;
    bool in_where;  // the type can identify a row
};

// Each type as the one new value of an INSERT and as a before-image value of a DELETE keyed by ID.
TEST_F(LcrSql, EveryColumnTypeHasItsPlaceholderLiteralAndBinds) {
    auto none = [](lcr_sql_settings_t&) {};
    // The first seven bytes of ts alone serve as the TIMESTAMP WITH LOCAL TIME ZONE value further
    // down.
    const bytes ts = {0x78, 0x7e, 0x01, 0x01, 0x01, 0x01, 0x01, 0x1d, 0xcd, 0x65, 0x00};
    const bytes tstz = {0x78, 0x7e, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 25, 90};
    // The BFILE case expects a placeholder wrapped in a case expression that always yields
    // BFILENAME('D','f.txt'). Its single bind is NULL, and the statement is not cacheable.
    const bytes bfile = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'D', 0, 5, 'f', '.', 't', 'x', 't'};
    // With nchar_handling set to 1, an NVARCHAR2 is bound under type code 101 and written
    // literally through UNISTR. apply_oci_passthrough_types binds NUMBER and DATE in their stored
    // bytes under a bare ":1". in_where is false for LONG RAW, LONG, CLOB, NCLOB, BLOB and BFILE,
    // which must not appear in a WHERE clause.
    const type_case cases[] = {
        {"VARCHAR2", text("it's"), none, ":1", "'it''s'", {"1:4:it's"}, true},
        {"CHAR", text("A"), none, ":1", "'A'", {"1:1:A"}, true},
        {"NVARCHAR2", text("n"), none, ":1", "N'n'", {"1:1:n"}, true},
        {"NVARCHAR2", {0x00, 0x41}, [](lcr_sql_settings_t& s) { s.values.nchar_handling = 1; }, ":1",
         "UNISTR('\\0041')", {"101:2:\\x00A"}, true},
        {"NUMBER", NUM_7, none, "to_number(:1)", "7", {"1:1:7"}, true},
        {"NUMBER", NUM_7, [](lcr_sql_settings_t& s) { s.values.apply_oci_passthrough_types = 1; }, ":1", "7",
         {"2:2:\\xc1\\x08"}, true},
        {"BINARY DOUBLE", {0xbf, 0xf8, 0, 0, 0, 0, 0, 0}, none, ":1", "1.5d", {"1:3:1.5"}, true},
        {"DATE", DATE_2026, none, "to_date(:1,'yyyy.mm.dd hh24:mi:ss')",
         "to_date('2026.01.01 00:00:00','yyyy.mm.dd hh24:mi:ss')", {"1:19:2026.01.01 00:00:00"}, true},
        {"DATE", DATE_2026, [](lcr_sql_settings_t& s) { s.values.apply_oci_passthrough_types = 1; }, ":1",
         "to_date('2026.01.01 00:00:00','yyyy.mm.dd hh24:mi:ss')", {"12:7:x~\\x01\\x01\\x01\\x01\\x01"}, true},
        {"DATE", DATE_2026, [](lcr_sql_settings_t& s) { s.conversion_formats = CONVERSION_FORMATS_PLAIN; }, ":1",
         "'2026.01.01 00:00:00'", {"1:19:2026.01.01 00:00:00"}, true},
        {"TIMESTAMP", ts, none, "to_timestamp(:1, 'yyyy.mm.dd hh24:mi:ss.ff')",
         "to_timestamp('2026.01.01 00:00:00.500000000','yyyy.mm.dd hh24:mi:ss.ff')",
         {"1:29:2026.01.01 00:00:00.500000000"}, true},
        {"TIMESTAMP WITH LOCAL TIME ZONE", bytes(ts.begin(), ts.begin() + 7), none,
         "to_timestamp_tz(:1, 'yyyy.mm.dd hh24:mi:ss.ff tzr')",
         "to_timestamp_tz('2026.01.01 00:00:00.000000000 +00:00','yyyy.mm.dd hh24:mi:ss.ff tzr')",
         {"1:36:2026.01.01 00:00:00.000000000 +00:00"}, true},
        {"TIMESTAMP WITH TIME ZONE", tstz, none,
         "to_timestamp_tz(:1, 'yyyy.mm.dd hh24:mi:ss.ff tzh:tzm') + to_dsinterval(:2)",
         "to_timestamp_tz('2026.01.01 00:00:00.000000000 +05:30','yyyy.mm.dd hh24:mi:ss.ff tzh:tzm') + "
         "to_dsinterval('+0 5:30:00')",
         {"1:36:2026.01.01 00:00:00.000000000 +05:30", "1:10:+0 5:30:00"}, true},
        {"INTERVAL DAY TO SECOND", {0x80, 0, 0, 1, 62, 60, 60, 0x80, 0, 0, 0}, none, "to_dsinterval(:1)",
         "to_dsinterval('+1 2:0:0.000000000')", {"1:18:+1 2:0:0.000000000"}, true},
        {"INTERVAL YEAR TO MONTH", {0x80, 0, 0, 2, 63}, none, "to_yminterval(:1)", "to_yminterval('+2-3')",
         {"1:4:+2-3"}, true},
        {"RAW", {0x01, 0xab}, none, ":1", "'01ab'", {"23:2:\\x01\\xab"}, true},
        {"LONG RAW", {0x01, 0xab}, none, ":1", "'01ab'", {"24:2:\\x01\\xab"}, false},
        {"LONG", text("long"), none, ":1", "'long'", {"8:4:long"}, false},
        {"CLOB", text("c'd"), none, ":1", "'c''d'", {"1:3:c'd"}, false},
        {"NCLOB", {0x00, 0x41, 0x00, 0x42}, none, ":1", "UNISTR('\\0041\\0042')", {"101:4:\\x00A\\x00B"}, false},
        {"BLOB", {0xff}, none, ":1", "'ff'", {"23:1:\\xff"}, false},
        {"BFILE", bfile, none, "case when 1=1 or :1 is null then BFILENAME('D','f.txt') end", "BFILENAME('D','f.txt')",
         {"1:0:NULL"}, false},
    };
    for (const type_case& t : cases) {
        SCOPED_TRACE(t.type);
        lcr_sql_settings_t s;
        t.settings(s);

        // The insert holds just column C, so the golden statement is built around the one
        // placeholder or literal.
        change ins(ESTYPE_LCR_INSERT);
        ins.col(1, "C", t.type, TAG_COL_NEW_VALUE, t.value);
        lcr_sql_t r = ins.sql(s);
        EXPECT_TRUE(r.is_valid_sql) << r.invalid_reason;
        EXPECT_EQ(r.SQL, std::string("insert into APP.\"ORDERS\"\n(C)\nvalues\n(") + t.placeholder + ")\n");
        EXPECT_EQ(r.nobindSQL, std::string("insert into APP.\"ORDERS\"\n(C)\nvalues\n(") + t.literal + ")\n");
        EXPECT_EQ(binds(r.bind_array), t.binds);
        EXPECT_TRUE(binds_agree(r));
        // BFILE is the only type in this table whose insert is expected not to be cacheable.
        EXPECT_EQ(r.can_cache, std::string_view(t.type) != "BFILE");

        // The "?" form has no golden here. Only its placeholder count against the bind list is
        // checked.
        s.colon_binding = false;
        r = ins.sql(s);
        EXPECT_TRUE(binds_agree(r, false));

        s.colon_binding = true;
        change del(ESTYPE_LCR_DELETE);
        // C is column 2 but is added before ID (column 1). The expected WHERE clause lists C first
        // and the key after it.
        del.col(2, "C", t.type, TAG_COL_OLD_VALUE, t.value).col(1, "ID", "NUMBER", TAG_COL_SUPLOG_VALUE, NUM_123);
        r = del.sql(s);
        EXPECT_TRUE(r.is_valid_sql) << r.invalid_reason;
        // ID's placeholder number follows C's binds when C is in the WHERE clause. TIMESTAMP WITH
        // TIME ZONE takes two binds, so ID becomes :3. When C is left out, ID is :1.
        const std::string n = std::to_string(t.in_where ? t.binds.size() + 1 : 1);
        // The passthrough setting also applies to the NUMBER key, so its to_number wrapper
        // disappears too.
        const std::string key = s.values.apply_oci_passthrough_types ? "\nand ID = :" + n + "\n"
                                                                     : "\nand ID = to_number(:" + n + ")\n";
        EXPECT_EQ(r.SQL, std::string("delete from APP.\"ORDERS\"\nwhere (1=1)") +
                             (t.in_where ? std::string("\nand C = ") + t.placeholder : "") + key);
        EXPECT_TRUE(binds_agree(r));
    }
}

// A TIMESTAMP WITH TIME ZONE value takes two placeholders, the timestamp and a to_dsinterval
// offset. Column B has no value and still takes both, bound as two NULLs. That pushes the key to
// :5.
TEST_F(LcrSql, TwoTimestampsWithTimeZoneTakeTwoBindsEach) {
    const bytes tstz = {0x78, 0x7e, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 15, 60};
    change c(ESTYPE_LCR_UPDATE);
    c.col(1, "A", "TIMESTAMP WITH TIME ZONE", TAG_COL_NEW_VALUE, tstz)
        .col(2, "B", "TIMESTAMP WITH TIME ZONE", TAG_COL_NEW_VALUE, NONE)
        .col(3, "ID", "NUMBER", TAG_COL_SUPLOG_VALUE, NUM_7);
    const lcr_sql_t r = c.sql();
    EXPECT_EQ(r.SQL,
              "update APP.\"ORDERS\"\nset A = to_timestamp_tz(:1, 'yyyy.mm.dd hh24:mi:ss.ff tzh:tzm') + "
              "to_dsinterval(:2),\nB = to_timestamp_tz(:3, 'yyyy.mm.dd hh24:mi:ss.ff tzh:tzm') + to_dsinterval(:4)\n"
              "where (1=1)\nand ID = to_number(:5)\n");
    EXPECT_EQ(binds(r.bind_array), (std::vector<std::string>{"1:36:2026.01.01 00:00:00.000000000 -05:00",
                                                             "1:10:-0 5:00:00", "1:0:NULL", "1:0:NULL", "1:1:7"}));
    EXPECT_EQ(r.bindtext, "2026.01.01 00:00:00.000000000 -05:00,-0 5:00:00,NULL,NULL,7,");
    EXPECT_TRUE(binds_agree(r));
}

TEST_F(LcrSql, RenamedColumnsAreWrittenUnderTheirNewNamesAndFoundByTheirOld) {
    // Each rename must register with result 0. The second target name has a space and lower case,
    // so it has to come out quoted.
    ASSERT_EQ(apply_add_column_translate("SRC_NAME", "DST_NAME"), 0);
    ASSERT_EQ(apply_add_column_translate("SRC_KEY", "dst key"), 0);
    change c(ESTYPE_LCR_UPDATE);
    c.col(1, "SRC_NAME", "VARCHAR2", TAG_COL_NEW_VALUE, text("v"))
        .col(2, "SRC_KEY", "NUMBER", TAG_COL_SUPLOG_VALUE, NUM_7);
    lcr_sql_settings_t s;
    s.skip_columns_where = "SRC_NAME";  // source names, as the LCR has them
    const lcr_sql_t r = c.sql(s);
    // SET writes the target name DST_NAME. The key, looked up under its source name SRC_KEY,
    // appears in WHERE as the quoted "dst key".
    EXPECT_EQ(r.SQL, "update APP.\"ORDERS\"\nset DST_NAME = :1\nwhere (1=1)\nand \"dst key\" = to_number(:2)\n");
    EXPECT_TRUE(binds_agree(r));
}

// ---- Names --------------------------------------------------------------------------------------

TEST_F(LcrSql, IdentifiersArePlainOrQuotedWithTheirQuotesDoubled) {
    // In these cases a name stays bare in the unquoted form only when it is upper case, starts
    // with a letter, uses only letters, digits, $, # and _, and is not a word like LEVEL. Anything
    // else, including non-ASCII, is quoted. An embedded double quote is doubled, so "; DROP TABLE"
    // stays inside one identifier.
    const struct {
        const char* name;
        const char* as_is;   // where the form leaves a plain name bare
        const char* quoted;  // where the form quotes every name
    } cases[] = {
        {"ORDERS", "ORDERS", "\"ORDERS\""},
        {"A$#_9", "A$#_9", "\"A$#_9\""},
        {"orders", "\"orders\"", "\"orders\""},
        {"My Table", "\"My Table\"", "\"My Table\""},
        {"X\"; DROP TABLE Y; --", "\"X\"\"; DROP TABLE Y; --\"", "\"X\"\"; DROP TABLE Y; --\""},
        {"A;B", "\"A;B\"", "\"A;B\""},
        {"_X", "\"_X\"", "\"_X\""},
        {"1A", "\"1A\"", "\"1A\""},
        {"LEVEL", "\"LEVEL\"", "\"LEVEL\""},
        {"\xc3\x84" "B", "\"\xc3\x84" "B\"", "\"\xc3\x84" "B\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sql_identifier(c.name, false), c.as_is) << c.name;
        EXPECT_EQ(sql_identifier(c.name, true), c.quoted) << c.name;
    }
}

// Odd owner, table and column names in every statement kind: each becomes one quoted identifier
// exactly where the plain name stands, so that replacing it by the plain name gives the statement
// of plain names.
TEST_F(LcrSql, OddNamesBecomeOneQuotedIdentifierInEveryStatementKind) {
    const char* owner = "app owner";
    const char* table = "X\"; DROP TABLE Y; --";
    const char* column = "n;ame\"";
    // The expected quoted forms of the three odd names, each with its inner double quotes doubled.
    const std::string q_owner = "\"app owner\"", q_table = "\"X\"\"; DROP TABLE Y; --\"", q_column = "\"n;ame\"\"\"";

    // A LOB write gets a CLOB piece of "abc" at offset 1. Other kinds get one VARCHAR2 column in
    // the image their subtype uses, and an update also gets a new value. Every kind gets the ID
    // key.
    auto build = [](change& c, uint32_t subtype, const char* col) {
        const uint32_t image = subtype == ESTYPE_LCR_INSERT ? TAG_COL_NEW_VALUE : TAG_COL_OLD_VALUE;
        if (subtype == ESTYPE_LCR_LOB_WRITE) {
            const bytes data = text("abc");
            c.lob(2, col, "CLOB", 1, &data);
        } else {
            c.col(2, col, "VARCHAR2", image, text("v"));
            if (subtype == ESTYPE_LCR_UPDATE) c.col(2, col, "VARCHAR2", TAG_COL_NEW_VALUE, text("w"));
        }
        c.col(1, "ID", "NUMBER",
              subtype == ESTYPE_LCR_INSERT ? TAG_COL_NEW_VALUE : TAG_COL_SUPLOG_VALUE, NUM_7);
    };
    // Replaces every occurrence and resumes after the inserted text. Without that, "ORDERS"
    // replaced by "\"ORDERS\"" would be found again inside its own replacement and loop forever.
    auto replaced = [](std::string s, const std::string& from, const std::string& to) {
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
            s.replace(at, from.size(), to);
        return s;
    };
    const struct {
        const char* what;
        uint32_t subtype;
        std::function<void(lcr_sql_settings_t&)> settings;
    } kinds[] = {
        {"insert", ESTYPE_LCR_INSERT, [](lcr_sql_settings_t&) {}},
        {"update", ESTYPE_LCR_UPDATE, [](lcr_sql_settings_t&) {}},
        {"update, table names not quoted", ESTYPE_LCR_UPDATE,
         [](lcr_sql_settings_t& s) { s.quote_identifiers = false; }},
        {"delete", ESTYPE_LCR_DELETE, [](lcr_sql_settings_t&) {}},
        {"re-insert", ESTYPE_LCR_UPDATE, [](lcr_sql_settings_t& s) { s.convert_update_to_insert = 2; }},
        {"LOB block", ESTYPE_LCR_LOB_WRITE, [](lcr_sql_settings_t&) {}},
        {"LOB locator pair", ESTYPE_LCR_LOB_WRITE, [](lcr_sql_settings_t& s) { s.lob_apply_oci = true; }},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.what);
        lcr_sql_settings_t s;
        k.settings(s);
        // The odd change and the plain change differ only in owner, table and column names.
        // Mapping the quoted odd names back must therefore give exactly the plain statement.
        change odd(k.subtype, owner, table);
        build(odd, k.subtype, column);
        change plain(k.subtype, "APP", "ORDERS");
        build(plain, k.subtype, "NAME");
        // Both statements are built with the same settings, so any difference left after mapping
        // names back is a place where an odd name leaked or was split.
        const lcr_sql_t o = odd.sql(s), p = plain.sql(s);
        ASSERT_TRUE(o.is_valid_sql) << o.invalid_reason;
        EXPECT_TRUE(binds_agree(o));
        // Where the plain table is bare, the odd one is still quoted.
        std::string back = replaced(replaced(o.SQL, q_owner, "APP"), q_column, "NAME");
        back = replaced(back, q_table, "\"ORDERS\"");
        // The plain side is normalised to APP."ORDERS" because the odd table is quoted even when
        // quote_identifiers is off.
        EXPECT_EQ(back, replaced(p.SQL, "APP.ORDERS", "APP.\"ORDERS\""));
        std::string back_literal = replaced(replaced(o.nobindSQL, q_owner, "APP"), q_column, "NAME");
        back_literal = replaced(back_literal, q_table, "\"ORDERS\"");
        // With table names unquoted, the plain literal twin writes "APP" quoted, as the update
        // golden earlier shows. Turning it back to APP puts both sides on the same owner spelling.
        EXPECT_EQ(back_literal, replaced(replaced(p.nobindSQL, "APP.ORDERS", "APP.\"ORDERS\""), "\"APP\"", "APP"));
    }
}

// ---- Statements that must not run ---------------------------------------------------------------

TEST_F(LcrSql, ChangesThatCannotBeAppliedAsTheyStandAreInvalidNeverNoops) {
    const struct {
        const char* what;
        uint32_t subtype;
        std::function<void(change&)> columns;
        const char* reason;  // a part of invalid_reason
    } cases[] = {
        {"update without key or before image", ESTYPE_LCR_UPDATE,
         [](change& c) { c.col(1, "A", "NUMBER", TAG_COL_NEW_VALUE, NUM_7); }, "no usable key"},
        {"delete keyed only by columns no WHERE clause takes", ESTYPE_LCR_DELETE,
         [](change& c) {
             // LONG, BLOB and LONG RAW can never stand in a WHERE clause. A delete keyed only by
             // them has no usable key, even though one of them is a supplemental-log value.
             c.col(1, "L", "LONG", TAG_COL_OLD_VALUE, text("l"))
                 .col(2, "B", "BLOB", TAG_COL_SUPLOG_VALUE, {1})
                 .col(3, "R", "LONG RAW", TAG_COL_OLD_VALUE, {1});
         },
         "no usable key"},
        {"a value the renderer refuses", ESTYPE_LCR_INSERT,
         [](change& c) {
             // Both A's NUMBER bytes and B's three-byte timestamp are bad. The expected reason
             // names column A's NUMBER value.
             c.col(1, "A", "NUMBER", TAG_COL_NEW_VALUE, {0xc1, 0xff})
                 .col(2, "B", "TIMESTAMP WITH TIME ZONE", TAG_COL_NEW_VALUE, {1, 2, 3});
         },
         "column A: NUMBER value"},
        {"a column without name", ESTYPE_LCR_INSERT,
         [](change& c) { c.col(1, nullptr, "NUMBER", TAG_COL_NEW_VALUE, NUM_7); }, "column 1 has no name"},
        {"a column without type", ESTYPE_LCR_UPDATE,
         [](change& c) {
             c.col(1, "A", nullptr, TAG_COL_NEW_VALUE, {0xab}).col(2, "ID", "NUMBER", TAG_COL_SUPLOG_VALUE, NUM_7);
         },
         "column 1 has no type"},
        {"an entry kind without statement", ESTYPE_LCR_ORP_UNDECIDED_1, [](change&) {}, "has no statement"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        change c(k.subtype);
        k.columns(c);
        const lcr_sql_t r = c.sql();
        EXPECT_FALSE(r.is_valid_sql);
        EXPECT_FALSE(r.ignored_noop);
        // Only a part of invalid_reason is matched, so the wording around it may change.
        EXPECT_NE(r.invalid_reason.find(k.reason), std::string::npos) << r.invalid_reason;
        // Even an invalid result must keep its placeholders and bind list in step.
        EXPECT_TRUE(binds_agree(r));
    }

    // What is still rendered says what is missing: the marker for the name, RAW for the type.
    change unnamed(ESTYPE_LCR_INSERT);
    // A column with no name is still rendered, with a marker in place of its name. That keeps the
    // statement readable for the log while invalid_reason marks it unusable.
    unnamed.col(1, nullptr, "NUMBER", TAG_COL_NEW_VALUE, NUM_7);
    EXPECT_EQ(unnamed.sql().SQL, "insert into APP.\"ORDERS\"\n(#NAME_NOT_IN_PLOG#)\nvalues\n(to_number(:1))\n");
    change untyped(ESTYPE_LCR_INSERT);
    // A column with no type is bound as RAW (type code 23, the same as the RAW column earlier).
    untyped.col(1, "A", nullptr, TAG_COL_NEW_VALUE, {0xab});
    const lcr_sql_t raw = untyped.sql();
    EXPECT_EQ(binds(raw.bind_array), std::vector<std::string>{"23:1:\\xab"});

    // With no owner the change has no object information. The result has no operation, and its SQL
    // is the fixed message.
    change no_owner(ESTYPE_LCR_DELETE, nullptr);
    no_owner.col(1, "ID", "NUMBER", TAG_COL_SUPLOG_VALUE, NUM_7);
    const lcr_sql_t r = no_owner.sql();
    EXPECT_FALSE(r.is_valid_sql);
    EXPECT_EQ(r.sqlop, SQLOP_NONE);
    EXPECT_EQ(r.SQL, "MISSING OBJECT INFORMATION in NON-DDL\n");
}

TEST_F(LcrSql, ChangesWithNothingToChangeAreNoops) {
    change update(ESTYPE_LCR_UPDATE);
    // The key is the only column, so there is nothing to SET. The update is valid and marked as a
    // no-op, not invalid.
    update.col(1, "ID", "NUMBER", TAG_COL_SUPLOG_VALUE, NUM_7);
    const lcr_sql_t u = update.sql();
    EXPECT_TRUE(u.is_valid_sql) << u.invalid_reason;
    EXPECT_TRUE(u.ignored_noop);
    // Nothing to set and no key either: still nothing that could be lost.
    change bare(ESTYPE_LCR_UPDATE);
    // An update with neither values nor key is still a no-op.
    EXPECT_TRUE(bare.sql().ignored_noop);
    change insert(ESTYPE_LCR_INSERT);
    // A supplemental-log value in an insert gives it nothing to insert. The insert is a no-op, and
    // the key adds no bind.
    insert.col(1, "ID", "NUMBER", TAG_COL_SUPLOG_VALUE, NUM_7);
    const lcr_sql_t i = insert.sql();
    EXPECT_TRUE(i.is_valid_sql);
    EXPECT_TRUE(i.ignored_noop);
    EXPECT_EQ(bind_array_count(i.bind_array), 0u) << "key values of an insert identify nothing";
}

TEST_F(LcrSql, DdlIsItsTextAndNeverCached) {
    change ddl(ESTYPE_LCR_DDL);
    // DDL is taken as its text, with a newline appended. The literal twin is the same string, and
    // there is no bind list.
    ddl.ddl("create table \"a\" (x number)");
    const lcr_sql_t r = ddl.sql();
    EXPECT_TRUE(r.is_valid_sql);
    EXPECT_EQ(r.sqlop, SQLOP_DDL);
    EXPECT_EQ(r.SQL, "create table \"a\" (x number)\n");
    EXPECT_EQ(r.nobindSQL, r.SQL);
    // DDL is never cached, even when the same text comes again.
    EXPECT_FALSE(r.can_cache);
    EXPECT_EQ(r.bind_array, nullptr);

    // A DDL change without text is invalid with no operation, and its SQL holds the fixed message.
    change empty(ESTYPE_LCR_DDL);
    const lcr_sql_t e = empty.sql();
    EXPECT_FALSE(e.is_valid_sql);
    EXPECT_EQ(e.sqlop, SQLOP_NONE);
    EXPECT_EQ(e.SQL, "No DDL text available!\n");
}

TEST_F(LcrSql, WhatIsNotAnLcrDataEntryIsAnEngineFault) {
    // fatal_number captures the engine fault raised inside the call and returns its number. A null
    // LCR, an LCR without entry, and an entry that is not data each have their own number.
    EXPECT_EQ(fatal_number([] { LCR_SQL(nullptr, {}); }), LCR_SQL_ERR_NULL_LCR);
    // A zero-initialised LCR_t has no PLOG entry attached.
    LCR_t bare{};
    EXPECT_EQ(fatal_number([&] { LCR_SQL(&bare, {}); }), LCR_SQL_ERR_NO_ENTRY);
    change commit(ESTYPE_TRAN_COMMIT);
    const LCR_t* L = commit.lcr();
    // A commit LCR's entry is relabelled as a transaction entry, so that LCR_SQL meets an entry of
    // a non-data type.
    L->peh->entry_type = ETYPE_TRANSACTIONS;
    EXPECT_EQ(fatal_number([&] { LCR_SQL(L, {}); }), LCR_SQL_ERR_NOT_DATA);
}

// ---- LOB changes --------------------------------------------------------------------------------

struct lob_case {
    const char* what;
    uint32_t subtype;
    const char* type;
    uint64_t offset;  // TAG_LOB_OFFSET: bytes, from 1
    bytes data;       // write
    uint64_t length;  // erase: TAG_LOB_LENGTH
    // When set, lob_apply_oci gives the locator pair instead of the PL/SQL block.
    bool oci;
    const char* sql;
    const char* literal;
    const char* bindtext;
    std::vector<std::string> binds;
};

TEST_F(LcrSql, LobChangesAreGoldenInBothForms) {
    // A byte offset of 5 in an NCLOB becomes character position 3, and 4 bytes become amount 2.
    // The NCLOB erase at byte 3 for 6 bytes becomes "l := 3" at position 2. A CLOB_UTF16 write
    // declares a CLOB and writes its literal through UNISTR. The locator forms join a select and
    // an update returning the locator with a \x7f character. Their bindtext starts with the LOB
    // operation name, and for a write also the data.
    const lob_case cases[] = {
        {"BLOB write", ESTYPE_LCR_LOB_WRITE, "BLOB", 5, {0x01, 0x02, 0x03}, 0, false,
         "declare lobval BLOB; r rowid;\nbegin\nselect PIC, rowid into lobval, r\n from APP.\"ORDERS\"\n"
         "where (1=1)\nand ID = to_number(:1)\nfor update;\nif lobval is null then\nupdate APP.\"ORDERS\" set "
         "PIC=empty_blob() where rowid = r returning PIC into lobval;\nend if;\ndbms_lob.write(lobval, 3, 5, :2);\n"
         "end;\n",
         "declare lobval BLOB; r rowid;\nbegin\nselect PIC, rowid into lobval, r\n from APP.\"ORDERS\"\n"
         "where (1=1)\nand ID = 7\nfor update;\nif lobval is null then\nupdate APP.\"ORDERS\" set "
         "PIC=empty_blob() where rowid = r returning PIC into lobval;\nend if;\n"
         "dbms_lob.write(lobval, 3, 5, hextoraw('010203'));\nend;\n",
         "7,\\x01\\x02\\x03,", {"1:1:7", "23:3:\\x01\\x02\\x03"}},
        {"NCLOB write: position and amount in characters", ESTYPE_LCR_LOB_WRITE, "NCLOB", 5,
         {0x00, 0x41, 0x00, 0x42}, 0, false,
         "declare lobval NCLOB; r rowid;\nbegin\nselect PIC, rowid into lobval, r\n from APP.\"ORDERS\"\n"
         "where (1=1)\nand ID = to_number(:1)\nfor update;\nif lobval is null then\nupdate APP.\"ORDERS\" set "
         "PIC=empty_clob() where rowid = r returning PIC into lobval;\nend if;\ndbms_lob.write(lobval, 2, 3, :2);\n"
         "end;\n",
         nullptr, "7,\\0041\\0042,", {"1:1:7", "101:4:\\x00A\\x00B"}},
        {"CLOB_UTF16 write declares a CLOB", ESTYPE_LCR_LOB_WRITE, "CLOB_UTF16", 1, {0x00, 0x41}, 0, false,
         "declare lobval CLOB; r rowid;\nbegin\nselect PIC, rowid into lobval, r\n from APP.\"ORDERS\"\n"
         "where (1=1)\nand ID = to_number(:1)\nfor update;\nif lobval is null then\nupdate APP.\"ORDERS\" set "
         "PIC=empty_clob() where rowid = r returning PIC into lobval;\nend if;\ndbms_lob.write(lobval, 1, 1, :2);\n"
         "end;\n",
         "declare lobval CLOB; r rowid;\nbegin\nselect PIC, rowid into lobval, r\n from APP.\"ORDERS\"\n"
         "where (1=1)\nand ID = 7\nfor update;\nif lobval is null then\nupdate APP.\"ORDERS\" set "
         "PIC=empty_clob() where rowid = r returning PIC into lobval;\nend if;\n"
         "dbms_lob.write(lobval, 1, 1, UNISTR('\\0041'));\nend;\n",
         nullptr, {"1:1:7", "101:2:\\x00A"}},
        {"CLOB write of nothing only makes the LOB exist", ESTYPE_LCR_LOB_WRITE, "CLOB", 1, {}, 0, false,
         "declare lobval CLOB; r rowid;\nbegin\nselect PIC, rowid into lobval, r\n from APP.\"ORDERS\"\n"
         "where (1=1)\nand ID = to_number(:1)\nfor update;\nif lobval is null then\nupdate APP.\"ORDERS\" set "
         "PIC=empty_clob() where rowid = r returning PIC into lobval;\nend if;\nend;\n",
         nullptr, "7,", {"1:1:7"}},
        {"CLOB trim", ESTYPE_LCR_LOB_TRIM, "CLOB", 10, {}, 0, false,
         "declare lobval CLOB; r rowid;\nbegin\nselect PIC, rowid into lobval, r\n from APP.\"ORDERS\"\n"
         "where (1=1)\nand ID = to_number(:1)\nfor update;\nif lobval is null then\nupdate APP.\"ORDERS\" set "
         "PIC=empty_clob() where rowid = r returning PIC into lobval;\nend if;\ndbms_lob.trim(lobval, 10);\nend;\n",
         nullptr, "7,", {"1:1:7"}},
        {"NCLOB trim in characters", ESTYPE_LCR_LOB_TRIM, "NCLOB", 10, {}, 0, false, nullptr, nullptr, nullptr, {}},
        {"NCLOB erase in characters", ESTYPE_LCR_LOB_ERASE, "NCLOB", 3, {}, 6, false,
         "declare lobval NCLOB; r rowid; l number;\nbegin\nselect PIC, rowid into lobval, r\n from APP.\"ORDERS\"\n"
         "where (1=1)\nand ID = to_number(:1)\nfor update;\nif lobval is null then\nupdate APP.\"ORDERS\" set "
         "PIC=empty_clob() where rowid = r returning PIC into lobval;\nend if;\n l := 3;\n dbms_lob.erase(lobval, l, "
         "2);\nend;\n",
         nullptr, "7,", {"1:1:7"}},
        {"BLOB write through a locator", ESTYPE_LCR_LOB_WRITE, "BLOB", 5, {0x01, 0x02}, 0, true,
         "select PIC from APP.\"ORDERS\"\nwhere (1=1)\nand ID = to_number(:1)\nfor update\x7f"
         "update APP.\"ORDERS\" set PIC=empty_blob() where (1=1)\nand ID = to_number(:1) returning PIC into :locator",
         "select PIC from APP.\"ORDERS\"\nwhere (1=1)\nand ID = 7\nfor update\x7f"
         "update APP.\"ORDERS\" set PIC=empty_blob() where (1=1)\nand ID = 7 returning PIC into :locator",
         "LobWRITE:\\x01\\x02,7,", {"1:1:7"}},
        {"NCLOB trim through a locator", ESTYPE_LCR_LOB_TRIM, "NCLOB", 4, {}, 0, true,
         "select PIC from APP.\"ORDERS\"\nwhere (1=1)\nand ID = to_number(:1)\nfor update\x7f"
         "update APP.\"ORDERS\" set PIC=empty_clob() where (1=1)\nand ID = to_number(:1) returning PIC into :locator",
         nullptr, "LobTRIM,7,", {"1:1:7"}},
        {"CLOB erase through a locator", ESTYPE_LCR_LOB_ERASE, "CLOB", 4, {}, 2, true, nullptr, nullptr,
         "LobERASE,7,", {"1:1:7"}},
    };
    for (const lob_case& k : cases) {
        SCOPED_TRACE(k.what);
        change c(k.subtype);
        // Only a write carries data. Trim and erase pass no data pointer.
        c.lob(3, "PIC", k.type, k.offset, k.subtype == ESTYPE_LCR_LOB_WRITE ? &k.data : nullptr);
        // Only an erase carries TAG_LOB_LENGTH. A trim takes its length from the offset tag.
        if (k.subtype == ESTYPE_LCR_LOB_ERASE) c.tag64(TAG_LOB_LENGTH, k.length);
        c.col(1, "ID", "NUMBER", TAG_COL_SUPLOG_VALUE, NUM_7);
        lcr_sql_settings_t s;
        s.lob_apply_oci = k.oci;
        const lcr_sql_t r = c.sql(s);
        EXPECT_TRUE(r.is_valid_sql) << r.invalid_reason;
        // A LOB change reports its own subtype as sqlop, not one of the SQLOP values.
        EXPECT_EQ(r.sqlop, static_cast<int>(k.subtype));
        // LOB statements embed amounts and positions in the text, and the expectation is that they
        // are never cached.
        EXPECT_FALSE(r.can_cache);
        if (k.sql) {
            EXPECT_EQ(r.SQL, k.sql);
        }
        if (k.literal) {
            EXPECT_EQ(r.nobindSQL, k.literal);
        }
        if (k.bindtext) {
            EXPECT_EQ(r.bindtext, k.bindtext);
        }
        if (!k.binds.empty()) {
            EXPECT_EQ(binds(r.bind_array), k.binds);
        }
        EXPECT_TRUE(binds_agree(r));
        // Guards against "empty_blob " appearing anywhere in the SQL, in either form.
        EXPECT_EQ(r.SQL.find("empty_blob "), std::string::npos);
    }
}

// The target's LOB calls count characters in UTF-16 LOBs; the PLOG counts bytes.
TEST_F(LcrSql, Utf16LobPositionsAndAmountsAreCharacters) {
    const struct {
        uint32_t subtype;
        const char* type;
        uint64_t offset;
        uint64_t bytes;  // data length of a write, length of an erase
        bool ok;
        // The expected call arguments. They are characters for NCLOB and CLOB_UTF16, and bytes for
        // CLOB and BLOB.
        uint64_t position, amount;
    } cases[] = {
        {ESTYPE_LCR_LOB_WRITE, "NCLOB", 1, 4, true, 1, 2},
        {ESTYPE_LCR_LOB_WRITE, "CLOB_UTF16", 7, 8, true, 4, 4},
        {ESTYPE_LCR_LOB_WRITE, "CLOB", 7, 8, true, 7, 8},
        {ESTYPE_LCR_LOB_WRITE, "BLOB", 2, 3, true, 2, 3},
        {ESTYPE_LCR_LOB_WRITE, "NCLOB", 2, 4, false, 0, 0},   // the middle of a character
        {ESTYPE_LCR_LOB_WRITE, "NCLOB", 3, 3, false, 0, 0},   // half a character
        {ESTYPE_LCR_LOB_WRITE, "NCLOB", 0, 2, false, 0, 0},   // no position
        {ESTYPE_LCR_LOB_ERASE, "NCLOB", 5, 10, true, 3, 5},
        {ESTYPE_LCR_LOB_ERASE, "CLOB_UTF16", 5, 3, false, 0, 0},
        {ESTYPE_LCR_LOB_ERASE, "BLOB", 5, 3, true, 5, 3},
        {ESTYPE_LCR_LOB_TRIM, "NCLOB", 12, 0, true, 0, 6},
        {ESTYPE_LCR_LOB_TRIM, "CLOB_UTF16", 0, 0, true, 0, 0},
        {ESTYPE_LCR_LOB_TRIM, "NCLOB", 11, 0, false, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.type) + " subtype " + std::to_string(k.subtype) + " at " +
                     std::to_string(k.offset));
        change c(k.subtype);
        // The data is filled with 0x41 only for its length. The content does not matter for
        // positions.
        const bytes data(k.bytes, 0x41);
        c.lob(3, "PIC", k.type, k.offset, k.subtype == ESTYPE_LCR_LOB_WRITE ? &data : nullptr);
        if (k.subtype == ESTYPE_LCR_LOB_ERASE) c.tag64(TAG_LOB_LENGTH, k.bytes);
        c.col(1, "ID", "NUMBER", TAG_COL_SUPLOG_VALUE, NUM_7);
        lcr_lob_change_t lob;
        std::string why;
        // lcr_lob_change must agree with the full statement: it fails exactly where the statement
        // is invalid, and otherwise gives the character figures directly.
        EXPECT_EQ(lcr_lob_change(c.lcr(), lob, why), k.ok) << why;
        const lcr_sql_t r = c.sql();
        EXPECT_EQ(r.is_valid_sql, k.ok) << r.invalid_reason;
        EXPECT_TRUE(binds_agree(r));
        if (!k.ok) continue;
        EXPECT_EQ(lob.position, k.position);
        EXPECT_EQ(lob.amount, k.amount);
        // The expected call text is rebuilt from the same amounts and positions in each subtype's
        // shape, then searched for in the SQL.
        const std::string call = k.subtype == ESTYPE_LCR_LOB_WRITE
                                     ? "dbms_lob.write(lobval, " + std::to_string(k.amount) + ", " +
                                           std::to_string(k.position) + ", :2)"
                                 : k.subtype == ESTYPE_LCR_LOB_ERASE
                                     ? " l := " + std::to_string(k.amount) + ";\n dbms_lob.erase(lobval, l, " +
                                           std::to_string(k.position) + ")"
                                     : "dbms_lob.trim(lobval, " + std::to_string(k.amount) + ")";
        EXPECT_NE(r.SQL.find(call), std::string::npos) << r.SQL;
    }
}

// dbms_lob.write takes at most 32767 bytes, and a PL/SQL literal at most 32767 characters: a
// larger piece is written in parts, each at its own position, each with its own bind.
TEST_F(LcrSql, LargeLobPiecesAreWrittenInPartsABufferHolds) {
    // 15000 UTF-16 units, each the character 0x0041.
    bytes utf16(30000, 0x00);
    for (size_t i = 1; i < utf16.size(); i += 2) utf16[i] = 0x41;
    // Every byte pair of split_pair starts as 0x0041. The edits at 13104 and 13106 make the 6553rd
    // unit a high surrogate and the next a low one. The first part would end between them, so it
    // shrinks to 6552 units (13104 bytes), and the next part starts at 3 + 6552 = 6555.
    bytes split_pair = utf16;
    split_pair[13104] = 0xd8;  // the unit before the part's end opens a surrogate pair
    split_pair[13106] = 0xdc;
    const struct {
        const char* type;
        bytes data;
        // The parts keep each literal within 32767 characters: 16383 BLOB bytes make 32766 hex
        // digits, 16383 quotes double to 32766, and 6553 UTF-16 units at five characters each make
        // 32765. Positions add up: 5, 5 + 16383 = 16388, 16388 + 16383 = 32771.
        std::vector<std::string> calls;  // "amount@position:bind length"
    } cases[] = {
        {"BLOB", bytes(40000, 0x5a), {"16383@5:16383", "16383@16388:16383", "7234@32771:7234"}},
        {"CLOB", bytes(20000, '\''), {"16383@5:16383", "3617@16388:3617"}},
        {"CLOB", bytes(32767, 'a'), {"32767@5:32767"}},
        {"NCLOB", utf16, {"6553@3:13106", "6553@6556:13106", "1894@13109:3788"}},
        {"NCLOB", split_pair, {"6552@3:13104", "6553@6555:13106", "1895@13108:3790"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.type) + " of " + std::to_string(k.data.size()) + " bytes");
        change c(ESTYPE_LCR_LOB_WRITE);
        c.lob(3, "PIC", k.type, 5, &k.data).col(1, "ID", "NUMBER", TAG_COL_SUPLOG_VALUE, NUM_7);
        const lcr_sql_t r = c.sql();
        ASSERT_TRUE(r.is_valid_sql) << r.invalid_reason;
        EXPECT_TRUE(binds_agree(r));
        std::vector<std::string> calls;
        // The first bind is the ID key, so the write parts' binds start at its successor, in the
        // order the calls appear.
        const bind_array_t* b = r.bind_array->next;  // after the key
        for (size_t at = 0; (at = r.SQL.find("dbms_lob.write(lobval, ", at)) != std::string::npos; ++at) {
            unsigned long long amount = 0, position = 0;
            // Amount and position are read back from each dbms_lob.write call in the SQL and
            // paired with the next bind's byte length.
            ASSERT_EQ(sscanf(r.SQL.c_str() + at, "dbms_lob.write(lobval, %llu, %llu,", &amount, &position), 2);
            ASSERT_NE(b, nullptr);
            calls.push_back(std::to_string(amount) + "@" + std::to_string(position) + ":" + std::to_string(b->length));
            b = b->next;
        }
        EXPECT_EQ(calls, k.calls);
        // Every literal of the twin fits a PL/SQL literal.
        size_t longest = 0;
        // Finds each quoted literal in the twin, skipping a doubled '' inside one, and records the
        // longest inner length.
        for (size_t at = 0, open = std::string::npos; at < r.nobindSQL.size(); ++at) {
            if (r.nobindSQL[at] != '\'') continue;
            if (open == std::string::npos) {
                open = at;
            } else if (at + 1 < r.nobindSQL.size() && r.nobindSQL[at + 1] == '\'') {
                ++at;
            } else {
                longest = std::max(longest, at - open - 1);
                open = std::string::npos;
            }
        }
        EXPECT_LE(longest, 32767u);
    }
}

TEST_F(LcrSql, LobChangesThatCannotFindTheirRowOrColumnAreInvalid) {
    const bytes data = text("ab");
    // A LOB change with no key column cannot find its row and is invalid.
    change no_key(ESTYPE_LCR_LOB_WRITE);
    no_key.lob(3, "PIC", "CLOB", 1, &data);
    lcr_sql_t r = no_key.sql();
    EXPECT_FALSE(r.is_valid_sql);
    EXPECT_NE(r.invalid_reason.find("No key columns defined for a LOB change"), std::string::npos);
    EXPECT_TRUE(binds_agree(r));

    // A LOB value is no key of its own row.
    change lob_key(ESTYPE_LCR_LOB_TRIM);
    // The only other column is a BLOB supplemental-log value, which cannot act as a key, so the
    // trim is invalid.
    lob_key.lob(3, "PIC", "CLOB", 1).col(4, "OTHER", "BLOB", TAG_COL_SUPLOG_VALUE, {1, 2});
    EXPECT_FALSE(lob_key.sql().is_valid_sql);

    change no_column(ESTYPE_LCR_LOB_TRIM);
    // A key but no LOB column leaves nothing to change. The reason says so, and the SQL is empty.
    no_column.col(1, "ID", "NUMBER", TAG_COL_SUPLOG_VALUE, NUM_7);
    r = no_column.sql();
    EXPECT_FALSE(r.is_valid_sql);
    EXPECT_NE(r.invalid_reason.find("no LOB column"), std::string::npos);
    EXPECT_EQ(r.SQL, "");

    // The miner's mirror statements never write LOBs.
    change mine(ESTYPE_LCR_LOB_WRITE);
    mine.lob(3, "PIC", "CLOB", 1, &data).col(1, "ID", "NUMBER", TAG_COL_SUPLOG_VALUE, NUM_7);
    // The LCR is built before the switch to the mine engine, so only LCR_SQL itself runs under
    // mine. The engine is switched back to apply straight after.
    const LCR_t* L = mine.lcr();
    runtime_set_engine(engine_kind::mine);
    EXPECT_EQ(fatal_number([&] { LCR_SQL(L, {}); }), LCR_SQL_ERR_MINE_LOB);
    runtime_set_engine(engine_kind::apply);
}

// ---- Fragments for the conflict handlers -----------------------------------------------------------

TEST_F(LcrSql, FragmentsNumberTheirPlaceholdersAcrossAllParts) {
    change c(ESTYPE_LCR_UPDATE);
    sample_columns(c, ESTYPE_LCR_UPDATE);
    c.col(5, "DOC", "CLOB", TAG_COL_SUPLOG_VALUE, text("d"));  // no row is found by a LOB
    lcr_subsql_settings_t s;
    // Set 1 is the new values, read into rec_new fields. Set 2 is the before image plus the key,
    // read into rec_old fields. column_list limits both sets to NAME and ID, and want_resultbind
    // asks for one more placeholder after all the others.
    s.want_postimage1 = true;
    s.into_prefix1 = "rec_new.";
    s.want_preimage2 = s.want_keyimage2 = true;
    s.into_prefix2 = "rec_old.";
    s.column_list = "NAME, ID";
    s.want_resultbind = true;
    const lcr_subsql_t f = LCR_subSQL(c.lcr(), s);
    ASSERT_TRUE(f.is_valid) << f.invalid_reason;
    // ID has no new value, so of the listed columns only NAME enters set 1.
    EXPECT_EQ(f.column_list1, "NAME");
    EXPECT_EQ(f.value_list1, ":1");
    EXPECT_EQ(f.into_list1, "rec_new.NAME");
    EXPECT_EQ(f.column_list2, "NAME,ID");
    EXPECT_EQ(f.value_list2, ":2,\nto_number(:3)");
    EXPECT_EQ(f.into_list2, "rec_old.NAME,rec_old.ID");
    // The WHERE clause keeps only the key. The DOC value is a LOB and NAME is in the column list,
    // so neither is used to find the row.
    EXPECT_EQ(f.where_clause, "\nand ID = to_number(:4)");
    // The result placeholder is numbered after the four value binds but has no entry in the bind
    // list, which holds only the four values, with 123 once for set 2 and once for the key.
    EXPECT_EQ(f.resultbind, ":5");
    EXPECT_EQ(binds(f.bind_array), (std::vector<std::string>{"1:5:Smith", "1:7:O'Brien", "1:3:123", "1:3:123"}));
    EXPECT_EQ(f.bindtext, "Smith,O'Brien,123,123,");
    const placeholders p = scan(f.value_list1 + f.value_list2 + f.where_clause);
    EXPECT_EQ(p.numbers, (std::vector<int>{1, 2, 3, 4}));

    // With "?" binding and no column list, set 1 takes every new value: NAME, NOTE and DUE. The
    // "?" count across the parts must equal the bind count.
    s.colon_binding = false;
    s.column_list = {};
    const lcr_subsql_t q = LCR_subSQL(c.lcr(), s);
    EXPECT_EQ(q.column_list1, "NAME,NOTE,DUE");
    EXPECT_EQ(q.value_list1, "?,\n?,\nto_date(?,'yyyy.mm.dd hh24:mi:ss')");
    EXPECT_EQ(q.resultbind, "?");
    EXPECT_EQ(scan(q.value_list1 + q.value_list2 + q.where_clause).questions,
              static_cast<int>(bind_array_count(q.bind_array)));

    change untyped(ESTYPE_LCR_DELETE);
    // The key column has no type. The fragment builder fails, and its reason adds its own prefix
    // to the column message.
    untyped.col(1, "ID", nullptr, TAG_COL_SUPLOG_VALUE, NUM_7);
    const lcr_subsql_t u = LCR_subSQL(untyped.lcr(), s);
    EXPECT_FALSE(u.is_valid);
    EXPECT_EQ(u.invalid_reason, "failed to build newer/older query: column 1 has no type");
}

// ---- For the host and the logs -----------------------------------------------------------------

TEST_F(LcrSql, LiteFormKeepsWhatTheTraceModeAsksFor) {
    change c(ESTYPE_LCR_UPDATE);
    sample_columns(c, ESTYPE_LCR_UPDATE);
    // These applier settings differ from the defaults. The lite form must still match the full
    // statement built with default settings, so they must not reach it.
    lcr_sql_settings_t applier;
    applier.colon_binding = false;  // the log form binds by name whatever the applier does
    applier.want_preimage = false;
    applier.quote_identifiers = false;
    const lcr_sql_t full = c.sql();
    const struct {
        int mode;
        bool sql, literal;
    } modes[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        const lcr_sql_lite_t lite = LCR_SQL_lite(c.lcr(), m.mode, &applier);
        EXPECT_EQ(lite.is_valid_sql, 1);
        EXPECT_EQ(lite.SQL, m.sql ? full.SQL : "");
        EXPECT_EQ(lite.bindtext, m.sql ? full.bindtext : "");
        EXPECT_EQ(lite.nobindSQL, m.literal ? full.nobindSQL : "");
        // free_SQL is set exactly when the bound SQL is kept.
        EXPECT_EQ(lite.free_SQL, m.sql ? 1 : 0);
    }
    // A null LCR gives an empty, invalid result even when both forms are asked for.
    const lcr_sql_lite_t none = LCR_SQL_lite(nullptr, 3, nullptr);
    EXPECT_EQ(none.SQL, "");
    EXPECT_EQ(none.is_valid_sql, 0);
}

TEST_F(LcrSql, BindListsCopyTheirBytesAndKeepNulls) {
    bind_array_t* head = nullptr;
    const char value[] = {'a', 0, 'b'};
    // A null predecessor starts the list. Each push returns its node, so the next push can link
    // after it.
    bind_array_t* b1 = bind_array_push_binlen(&head, nullptr, value, 3, SQL_DTYPE_RAW);
    // A null pointer with length 0 is a NULL bind, while the non-null empty string on the next
    // push is an empty value, written as "1:0:".
    bind_array_t* b2 = bind_array_push_binlen(&head, b1, nullptr, 0, SQL_DTYPE_CHAR);
    bind_array_push_binlen(&head, b2, "", 0, SQL_DTYPE_CHAR);
    ASSERT_EQ(head, b1);
    // The node holds its own copy of the bytes, not a pointer to the caller's buffer, so value may
    // go out of scope after the push.
    EXPECT_NE(static_cast<const void*>(b1->data), static_cast<const void*>(value));
    // The embedded zero byte is kept at its place and written escaped, so the length stays 3.
    EXPECT_EQ(binds(head), (std::vector<std::string>{"23:3:a\\x00b", "1:0:NULL", "1:0:"}));
    EXPECT_EQ(b1->ucs_flipped, 0);
    // free_bind_array releases the list from its head.
    free_bind_array(head);
}

}  // namespace
