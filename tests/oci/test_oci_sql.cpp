// The OCI stand-in's pieces that need no database: Oracle's value bytes and the statement
// translator.
#include <gtest/gtest.h>

#include "oci/oracle_bytes.h"
#include "oci/sql_translate.h"

namespace {

// Builds a byte string from int values, each cast to char, so 0 and values above 127 land as raw
// bytes; embedded zero bytes survive, which a C string literal would cut short.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

// Encodings as Oracle stores them, with the text PostgreSQL reads and prints for each.
TEST(OracleBytes, NumberBothWays) {
    // Each row pairs Oracle's stored bytes with PostgreSQL's text, and the loop below checks both
    // directions, so every row must round-trip exactly.
    struct row {
        std::string oracle;
        const char* text;
    } rows[] = {
        {bytes({0x80}), "0"},
        {bytes({0xC1, 0x02}), "1"},
        {bytes({0x3E, 0x64, 0x66}), "-1"},
        {bytes({0xC2, 0x02, 0x18, 0x2E}), "123.45"},
        {bytes({0x3D, 0x64, 0x4E, 0x38, 0x66}), "-123.45"},
        {bytes({0xC0, 0x02}), "0.01"},
        {bytes({0xBF, 0x06}), "0.0005"},
        {bytes({0xC2, 0x02}), "100"},
        {bytes({0xC4, 0x02}), "1000000"},
        {bytes({0xC1, 0x0B, 0x33}), "10.5"},
        {bytes({0xFF, 0x65}), "Infinity"},
        {bytes({0x00}), "-Infinity"},
    };
    // value_or("?") turns a failed conversion into a mismatch that prints, instead of an
    // exception, and streaming r.text names the failing row.
    for (const row& r : rows) {
        EXPECT_EQ(oci_bytes::number_to_text(r.oracle).value_or("?"), r.text) << r.text;
        EXPECT_EQ(oci_bytes::text_to_number(r.text).value_or("?"), r.oracle) << r.text;
    }
    // PostgreSQL prints scale zeros and a sign; the bytes are the same value's.
    EXPECT_EQ(oci_bytes::text_to_number("123.4500"), bytes({0xC2, 0x02, 0x18, 0x2E}));
    // A negative zero with scale digits gives the same single byte as plain "0", so no sign
    // survives for zero.
    EXPECT_EQ(oci_bytes::text_to_number("-0.000"), bytes({0x80}));
    // Not numbers.
    EXPECT_FALSE(oci_bytes::number_to_text(""));
    EXPECT_FALSE(oci_bytes::number_to_text(bytes({0xC1, 0x00})));  // digit byte 0 is no base-100 digit
    // Exponent notation is refused rather than expanded, and a lone sign has no digits to encode.
    EXPECT_FALSE(oci_bytes::text_to_number("1e5"));
    EXPECT_FALSE(oci_bytes::text_to_number("-"));
    // 38 significant digits survive both ways.
    const std::string big = "12345678901234567890123456789012345678";
    // value() throws if either direction fails, which gtest reports as a failure of this test. The
    // 38-digit integer and the small negative fraction must come back digit for digit.
    EXPECT_EQ(oci_bytes::number_to_text(oci_bytes::text_to_number(big).value()).value(), big);
    EXPECT_EQ(oci_bytes::number_to_text(oci_bytes::text_to_number("-0.000000000012345").value()).value(),
              "-0.000000000012345");
}

TEST(OracleBytes, DateBothWays) {
    // These seven bytes and the text below are checked in both directions, so the same pair must
    // work for reading and for writing.
    const std::string d = bytes({120, 120, 1, 2, 11, 12, 13});
    EXPECT_EQ(oci_bytes::date_to_text(d).value(), "2020-01-02 10:11:12");
    EXPECT_EQ(oci_bytes::text_to_date("2020-01-02 10:11:12").value(), d);
    // Fractional seconds are accepted on input but discarded, so the result equals the
    // whole-second date above.
    EXPECT_EQ(oci_bytes::text_to_date("2020-01-02 10:11:12.999").value(), d);  // a fraction is dropped
    // A date-only string is accepted. Its last three bytes match those that the BC case below
    // pairs with 00:00:00, so a missing time reads as midnight.
    EXPECT_EQ(oci_bytes::text_to_date("2020-01-02").value(), bytes({120, 120, 1, 2, 1, 1, 1}));
    // Oracle's year -4712 is 4712 BC.
    const std::string bc = bytes({53, 88, 1, 1, 1, 1, 1});
    EXPECT_EQ(oci_bytes::date_to_text(bc).value(), "4712-01-01 00:00:00 BC");
    EXPECT_EQ(oci_bytes::text_to_date("4712-01-01 00:00:00 BC").value(), bc);
    // Invalid fields and wrong lengths yield an empty optional rather than a clamped date; text
    // without seconds is refused too.
    EXPECT_FALSE(oci_bytes::date_to_text(bytes({120, 120, 13, 2, 1, 1, 1})));  // month 13
    EXPECT_FALSE(oci_bytes::date_to_text(bytes({120, 120, 1, 2, 1, 1})));      // six bytes
    EXPECT_FALSE(oci_bytes::text_to_date("2020-01-02 10:11"));
}

TEST(OracleBytes, Utf16AndBytea) {
    // The string holds four characters in 1 + 2 + 3 + 4 = 10 UTF-8 bytes.
    const std::string utf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // A é € and one astral character
    // The result is a byte string with two bytes per UTF-16 code unit, so the size check counts
    // bytes, not characters.
    const auto u16 = oci_bytes::utf8_to_utf16(utf8).value();
    EXPECT_EQ(u16.size(), 2u * 5);  // the astral character is a surrogate pair
    EXPECT_EQ(oci_bytes::utf16_to_utf8(u16).value(), utf8);
    // The explicit length keeps the leading zero byte. Read low byte first, the pair is a high
    // surrogate with nothing after it.
    EXPECT_FALSE(oci_bytes::utf16_to_utf8(std::string("\x00\xD8", 2)));  // lone high surrogate
    EXPECT_FALSE(oci_bytes::utf8_to_utf16("\xC3"));                      // cut sequence
    EXPECT_FALSE(oci_bytes::utf8_to_utf16("\xC0\x80"));                  // overlong
    // Output uses PostgreSQL's \x hex form in lowercase, while input also accepts uppercase
    // digits; 'g' is no hex digit and fails the whole conversion.
    EXPECT_EQ(oci_bytes::bytes_to_bytea_text(bytes({0, 0xAB, 0x10})), "\\x00ab10");
    EXPECT_EQ(oci_bytes::bytea_text_to_bytes("\\x00AB10").value(), bytes({0, 0xAB, 0x10}));
    EXPECT_FALSE(oci_bytes::bytea_text_to_bytes("\\x0g"));
}

// One translator case: the Oracle text, the exact PostgreSQL text expected, and the bind names in
// $1, $2, ... order.
struct translate_case {
    const char* oracle;
    const char* pg;
    std::vector<std::string> binds;
};

TEST(SqlTranslate, Texts) {
    const translate_case cases[] = {
        // Binds numbered by first appearance, a name used twice keeps its number.
        {"update \"SCOTT\".\"EMP\" set \"SAL\" = :2 where (1=1) and \"EMPNO\" = :1 and \"X\" = :2",
         "update \"scott\".\"emp\" set \"sal\" = $1 where (1=1) and \"empno\" = $2 and \"x\" = $1", {"2", "1"}},
        // Quoted names swap case; a literal and a comment are not touched.
        {"select \"MixedCase\", ':1' /* :2 */ from dual where a = :X", "select \"mIXEDcASE\", ':1' /* :2 */ from dual where a = $1", {"X"}},
        // Oracle's empty string is NULL.
        {"insert into t values ('', 'a''b')", "insert into t values (NULL, 'a''b')", {}},
        {"update TSMKAPPLY set CURRENT_SCN=:c, LAST_CHANGE_DATE = sysdate WHERE QCF_ID = :d",
         "update TSMKAPPLY set CURRENT_SCN=$1, LAST_CHANGE_DATE = ($2::oracle.date) WHERE QCF_ID = $3",
         {"C", SQL_SYSDATE_BIND, "D"}},
        {"INSERT INTO H (ID, X) VALUES (TSMKSEQ_APPLY_DDL_HISTORY.nextval, :x)",
         "INSERT INTO H (ID, X) VALUES (nextval('TSMKSEQ_APPLY_DDL_HISTORY'), $1)", {"X"}},
        {"select \"S\".\"Q\".currval from dual", "select currval('\"s\".\"q\"') from dual", {}},
        {"alter session set current_schema=\"SCOTT\"", "set search_path to \"scott\", public, tsm, oracle, pg_catalog", {}},
        {"SET TRANSACTION NAME 'TESSMK_DBID_1_XID_0001.002.00000003'",
         "select set_config('tsm.transaction_name', 'TESSMK_DBID_1_XID_0001.002.00000003', true), "
         "set_config('application_name', left('TESSMK_DBID_1_XID_0001.002.00000003', 63), false)", {}},
        {"create table \"T\" (a NUMBER(10,2), b number(*,0), c VARCHAR2(10 CHAR), d NVARCHAR2(5), e CHAR(3 BYTE), "
         "f DATE, g TIMESTAMP(6) WITH LOCAL TIME ZONE, h RAW(16), i LONG RAW, j CLOB, k NCLOB, l BLOB, m NUMBER, "
         "n INTERVAL DAY(3) TO SECOND(6), o BINARY_DOUBLE)",
         "create table \"t\" (a numeric(10,2), b numeric(38,0), c varchar(10 ), d varchar(5), e char(3 ), "
         "f timestamp(0), g TIMESTAMP(6) WITH  TIME ZONE, h bytea, i bytea , j text, k text, l bytea, m numeric, "
         "n INTERVAL DAY TO SECOND(6), o double precision)", {}},
    };
    // A fresh sql_translation_t per case, so nothing carries over between cases. ASSERT stops the
    // test at the first refusal and prints t.error. In the first case, :2 appears first and
    // becomes $1, :1 becomes $2, and the second :2 reuses $1, giving binds {"2", "1"}. Unquoted
    // bind names come back uppercased, as :c and :X show.
    for (const translate_case& c : cases) {
        sql_translation_t t;
        ASSERT_TRUE(sql_translate(c.oracle, t)) << c.oracle << ": " << t.error;
        EXPECT_EQ(t.text, c.pg) << c.oracle;
        EXPECT_EQ(t.bind_names, c.binds) << c.oracle;
    }
}

TEST(SqlTranslate, KindsReturningAndTables) {
    sql_translation_t t;
    // RETURNING ... INTO is split up: the INTO targets go to returning_into (uppercased), the
    // expressions to returning_exprs, and the PostgreSQL text returns them plus ctid, with the
    // INTO clause removed.
    ASSERT_TRUE(sql_translate("update \"S\".\"T\" set \"C\"=empty_blob() where (1=1) and \"K\" = :1 returning \"C\" into :locator", t));
    EXPECT_EQ(t.kind, sql_kind::dml);
    EXPECT_EQ(t.text, "update \"s\".\"t\" set \"c\"=empty_blob() where (1=1) and \"k\" = $1 returning \"c\" , ctid");
    EXPECT_EQ(t.bind_names, std::vector<std::string>{"1"});
    EXPECT_EQ(t.returning_into, std::vector<std::string>{"LOCATOR"});
    EXPECT_EQ(t.returning_exprs, std::vector<std::string>{"\"c\""});
    EXPECT_EQ(t.table, "\"s\".\"t\"");

    // t is reused from the call above. For a FOR UPDATE query, the table is recorded and
    // query_with_ctid appends ctid after the select list, while the WHERE clause keeps its
    // newlines.
    ASSERT_TRUE(sql_translate("select \"C\" from \"S\".\"T\"\nwhere (1=1) and \"K\" = :1\nfor update", t));
    EXPECT_EQ(t.kind, sql_kind::query);
    EXPECT_TRUE(t.for_update);
    EXPECT_EQ(t.table, "\"s\".\"t\"");
    EXPECT_EQ(t.query_with_ctid, "select \"c\" , ctid from \"s\".\"t\"\nwhere (1=1) and \"k\" = $1\nfor update");

    // Leading keywords decide the kind, case-insensitively; a WITH clause still counts as a query.
    const std::pair<const char*, sql_kind> kinds[] = {
        {"CREATE TABLE x (a number)", sql_kind::ddl},  {"drop table x", sql_kind::ddl},
        {"alter table x add b date", sql_kind::ddl},   {"SAVEPOINT SPLCR_1000000001", sql_kind::savepoint},
        {"ROLLBACK TO SAVEPOINT SPLCR_1", sql_kind::rollback_to_savepoint},
        {"commit", sql_kind::commit},                  {"rollback", sql_kind::rollback},
        {"delete from x where a = :1", sql_kind::dml}, {"with q as (select 1 from dual) select * from q", sql_kind::query},
    };
    for (const auto& [text, kind] : kinds) {
        ASSERT_TRUE(sql_translate(text, t)) << text;
        EXPECT_EQ(t.kind, kind) << text;
    }
}

// rfind with position 0 can only match at the start, so this checks the message begins with the
// ORA code. Anonymous PL/SQL blocks give 6550, while an unsupported ALTER SESSION setting gives
// 2248.
TEST(SqlTranslate, Refusals) {
    sql_translation_t t;
    EXPECT_FALSE(sql_translate("begin dbms_output.put_line('x'); end;", t));
    EXPECT_EQ(t.error_code, 6550);
    EXPECT_EQ(t.error.rfind("ORA-06550: ", 0), 0u);
    EXPECT_FALSE(sql_translate("declare x number; begin null; end;", t));
    EXPECT_EQ(t.error_code, 6550);
    EXPECT_FALSE(sql_translate("alter session set nls_date_format = 'yyyy'", t));
    EXPECT_EQ(t.error_code, 2248);
}

// The engine's PL/SQL blocks become one statement each with the block's binds; what a rebuild of
// the transaction may run again is decided from the kind and the volatile flag.
TEST(SqlTranslate, PlsqlBlocksByTemplate) {
    sql_translation_t t;
    ASSERT_TRUE(sql_translate("begin tsmkapply_pkg.sid := :audit_sid;tsmkapply_pkg.SCN := :SCN;"
                              "tsmkapply_pkg.datetime := to_date(:dtime, 'yyyy.mm.dd hh24:mi:ss');"
                              "tsmkapply_pkg.sid := :audit_sid;end;",
                              t))
        << t.error;
    EXPECT_EQ(t.kind, sql_kind::plsql_block);
    // The repeated :audit_sid keeps $1, so the names are unique and in first-appearance order.
    // Each package assignment becomes a set_config with the value coalesced to an empty string, so
    // a NULL bind still sets the setting.
    EXPECT_EQ(t.bind_names, (std::vector<std::string>{"AUDIT_SID", "SCN", "DTIME"}));
    EXPECT_EQ(t.text,
              "select set_config('tsmkapply_pkg.sid', coalesce(cast($1 as text), ''), false), "
              "set_config('tsmkapply_pkg.scn', coalesce(cast($2 as text), ''), false), "
              "set_config('tsmkapply_pkg.datetime', coalesce(to_char(to_date($3, 'yyyy.mm.dd hh24:mi:ss'), "
              "'YYYY-MM-DD HH24:MI:SS'), ''), false), "
              "set_config('tsmkapply_pkg.sid', coalesce(cast($1 as text), ''), false)");
    // In the declare template, the :3 assignment target goes to returning_into rather than
    // bind_names.
    ASSERT_TRUE(sql_translate("declare\nrec_old \"S\".\"T\"%rowtype;\nrec_old_found boolean;\nrec_new \"S\".\"T\"%rowtype;\n"
                              "rec_key \"S\".\"T\"%rowtype;\nbegin\nselect :1, to_number(:2)\ninto rec_new.\"A\", rec_new.b\n"
                              "from dual;\nrec_old_found:=false;\n:3 := h(rec_old, rec_old_found, rec_key, rec_new);\nend;\n",
                              t))
        << t.error;
    EXPECT_EQ(t.kind, sql_kind::plsql_block);
    EXPECT_EQ(t.bind_names, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(t.returning_into, (std::vector<std::string>{"3"}));
    // Only this fragment is checked. Each column from the INTO list becomes a lowercased jsonb key
    // paired with its bound expression cast to text.
    EXPECT_NE(t.text.find("jsonb_build_object('a', cast($1 as text), 'b', cast(to_number($2) as text))"), std::string::npos)
        << t.text;
    // Not the engine's: refused with ORA-06550.
    for (const char* other : {"begin null; end;", "begin tsmkapply_pkg.sid := :1; delete from t; end;",
                              "declare lobval BLOB; r rowid; begin null; end;"}) {
        // Blocks that match neither template, including one with extra statements, are refused as
        // a whole with the same code as other PL/SQL.
        EXPECT_FALSE(sql_translate(other, t)) << other;
        EXPECT_EQ(t.error_code, 6550) << other;
    }
    // A sequence nextval gives a different value each run, so the statement is flagged volatile.
    EXPECT_TRUE(sql_translate("insert into t values (s.nextval)", t));
    EXPECT_TRUE(t.volatile_values);
    EXPECT_TRUE(sql_translate("update t set a = :1 where k = :2", t));
    EXPECT_FALSE(t.volatile_values);
    // SYSDATE is a value bound at each execution (the same one when the statement runs again),
    // once however often it appears; outside DML and queries it stays the server's clock.
    EXPECT_TRUE(sql_translate("insert into t values (sysdate, :1, sysdate - 1)", t));
    // Both SYSDATE uses share one bind, $1, so :1 shifts to $2. Because the date is bound and
    // repeated on a rerun, the insert is not volatile.
    EXPECT_FALSE(t.volatile_values);
    EXPECT_EQ(t.text, "insert into t values (($1::oracle.date), $2, ($1::oracle.date) - 1)");
    EXPECT_EQ(t.bind_names, (std::vector<std::string>{SQL_SYSDATE_BIND, "1"}));
    // In DDL, SYSDATE is not bound and reads the server's clock, so a rerun may differ and the
    // flag is set.
    EXPECT_TRUE(sql_translate("create table t2 as select sysdate d from dual", t));
    EXPECT_TRUE(t.volatile_values);
}

}  // namespace
