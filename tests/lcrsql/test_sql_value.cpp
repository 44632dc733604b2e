// Tests of column value rendering: golden bind and literal texts of every type, the real Oracle
// encodings of ../shared/realdata/redo-records/values.json, NULLs, the edge cases of each format,
// and values that must be refused rather than rendered empty.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/fake_host.h"
#include "lcrsql/sql_value.h"
#include "runtime/diag.h"
#include "tests/fatal_number.h"

namespace {

using bytes = std::vector<unsigned char>;

// Reads two hex digits per byte with std::stoi in base 16. A trailing odd digit is dropped, so
// "abc" yields the single byte 0xab. A pair that is not hex makes stoi throw.
bytes from_hex(std::string_view hex) {
    bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return b;
}

// Copies the characters' bytes as they are, with no terminator, so "it's" becomes four bytes.
bytes from_text(std::string_view t) { return bytes(t.begin(), t.end()); }

class SqlValue : public ::testing::Test {
protected:
    // Every test in this fixture runs with the apply engine. TearDown puts the mine engine back,
    // so a test that switches engines itself, as MineEngineNeverConvertsToUtf16 does, leaves no
    // trace on the next test.
    void SetUp() override { runtime_set_engine(engine_kind::apply); }
    void TearDown() override { runtime_set_engine(engine_kind::mine); }

    // Builds a column named COL1 that points into b rather than owning it, so b must live through
    // the call. sql_value's return value is dropped, and callers judge the result by is_valid()
    // and error. An empty b gives length 0, which the NULL cases rely on.
    sql_value_t render(int type, const bytes& b, sql_value_mode mode, int charsetform = SQL_CHARSETFORM_IMPLICIT) {
        sql_value_column_t c;
        c.type_code = type;
        c.charsetform = charsetform;
        c.name = "COL1";
        c.data = b.data();
        c.length = static_cast<uint32_t>(b.size());
        sql_value_t out;
        sql_value(c, settings, mode, out);
        return out;
    }
    sql_value_t bind(int type, const bytes& b, int charsetform = SQL_CHARSETFORM_IMPLICIT) {
        return render(type, b, sql_value_mode::bind, charsetform);
    }
    sql_value_t literal(int type, const bytes& b, int charsetform = SQL_CHARSETFORM_IMPLICIT) {
        return render(type, b, sql_value_mode::literal, charsetform);
    }
    // Returns the printable form of a result, the text compared below for RAW escapes, UTF-16 code
    // units, the TIMESTAMP WITH TIME ZONE pair and the "<invalid>" marker.
    static std::string bind_text(const sql_value_t& v) {
        std::string t;
        sql_value_bind_text(v, t);
        return t;
    }

    // Shared by every render call in a test. Tests change fields such as timezone, nchar_handling
    // or apply_oci_passthrough_types between calls, and each later call sees the change.
    sql_value_settings_t settings;
    host::fake_host fake;
};

// One value of each type with its bind text, formatting and bind types, and literal.
struct golden_case {
    // Label passed to SCOPED_TRACE so a failure names its row.
    const char* what;
    int type;
    const char* hex;
    // Expected bind text. For the byte types it may start with or contain zero bytes, so its
    // length is taken from the hex, not from strlen.
    const char* bind;
    int formatting_type;
    int dtype;
    const char* literal;
};

// Each row is rendered once per mode. "date" and "timestamp of 7 bytes" share the same hex, so the
// type code alone picks the format, and the 7-byte TIMESTAMP still gets nine fraction digits.
const golden_case golden_cases[] = {
    // NUMBER
    {"zero", ORA_TYPE_NUMBER, "80", "0", 2, 1, "0"},
    {"one", ORA_TYPE_NUMBER, "c102", "1", 2, 1, "1"},
    {"hundred", ORA_TYPE_NUMBER, "c202", "100", 2, 1, "100"},
    {"half", ORA_TYPE_NUMBER, "c033", ".50", 2, 1, ".50"},
    {"small fraction", ORA_TYPE_NUMBER, "bf33", ".0050", 2, 1, ".0050"},
    {"minus one", ORA_TYPE_NUMBER, "3e6466", "-1", 2, 1, "-1"},
    {"fraction keeps its last pair", ORA_TYPE_NUMBER, "c10233", "1.50", 2, 1, "1.50"},
    {"38 digits", ORA_TYPE_NUMBER, "d364646464646464646464646464646464646464", "99999999999999999999999999999999999999",
     2, 1, "99999999999999999999999999999999999999"},
    {"negative, 20 digit bytes and no terminator", ORA_TYPE_NUMBER, "3e0202020202020202020202020202020202020202",
     "-99.99999999999999999999999999999999999999", 2, 1, "-99.99999999999999999999999999999999999999"},
    // DATE and TIMESTAMP
    {"date", ORA_TYPE_DATE, "787e0101010101", "2026.01.01 00:00:00", 1, 1,
     "to_date('2026.01.01 00:00:00','yyyy.mm.dd hh24:mi:ss')"},
    {"date in the year 12 BC", ORA_TYPE_DATE, "64580207010101", "-0012.02.07 00:00:00", 1, 1,
     "to_date('-0012.02.07 00:00:00','syyyy.mm.dd hh24:mi:ss')"},
    {"timestamp of 7 bytes", ORA_TYPE_TIMESTAMP, "787e0101010101", "2026.01.01 00:00:00.000000000", 5, 1,
     "to_timestamp('2026.01.01 00:00:00.000000000','yyyy.mm.dd hh24:mi:ss.ff')"},
    {"timestamp with nanoseconds", ORA_TYPE_TIMESTAMP, "787e0101181818075bcd15", "2026.01.01 23:23:23.123456789", 5, 1,
     "to_timestamp('2026.01.01 23:23:23.123456789','yyyy.mm.dd hh24:mi:ss.ff')"},
    {"timestamp before the year 1", ORA_TYPE_TIMESTAMP, "35580101010101", "-4712.01.01 00:00:00.000000000", 5, 1,
     "to_timestamp('-4712.01.01 00:00:00.000000000','syyyy.mm.dd hh24:mi:ss.ff')"},
    {"timestamp with local time zone", ORA_TYPE_TIMESTAMP_LTZ, "787e0101010101", "2026.01.01 00:00:00.000000000 +00:00",
     6, 1, "to_timestamp_tz('2026.01.01 00:00:00.000000000 +00:00','yyyy.mm.dd hh24:mi:ss.ff tzr')"},
    // Intervals
    {"minus 12 hours", ORA_TYPE_INTERVAL_DS, "80000000303c3c80000000", "-0 12:0:0.000000000", 3, 1,
     "to_dsinterval('-0 12:0:0.000000000')"},
    {"5 milliseconds", ORA_TYPE_INTERVAL_DS, "800000003c3c3c804c4b40", "+0 0:0:0.005000000", 3, 1,
     "to_dsinterval('+0 0:0:0.005000000')"},
    {"minus 3 days 4:05:06.7", ORA_TYPE_INTERVAL_DS, "7ffffffd3837365646d900", "-3 4:5:6.700000000", 3, 1,
     "to_dsinterval('-3 4:5:6.700000000')"},
    {"minus 1 year 2 months", ORA_TYPE_INTERVAL_YM, "7fffffff3a", "-1-2", 4, 1, "to_yminterval('-1-2')"},
    {"5 months", ORA_TYPE_INTERVAL_YM, "8000000041", "+0-5", 4, 1, "to_yminterval('+0-5')"},
    // Text
    {"varchar2 with a quote", ORA_TYPE_VARCHAR2, "4f27427269656e", "O'Brien", 0, 1, "'O''Brien'"},
    {"char", ORA_TYPE_CHAR, "61202020", "a   ", 0, 1, "'a   '"},
    {"long", ORA_TYPE_LONG, "6c6f6e67", "long", 0, 8, "'long'"},
    {"clob data", ORA_TYPE_CLOB, "6162", "ab", 0, 1, "'ab'"},
    // Bytes
    {"raw", ORA_TYPE_RAW, "00ff10", "\x00\xff\x10", 9, 23, "'00ff10'"},
    {"long raw", ORA_TYPE_LONG_RAW, "abcd", "\xab\xcd", 9, 24, "'abcd'"},
    {"blob data", ORA_TYPE_BLOB, "0102", "\x01\x02", 9, 23, "'0102'"},
    // Binary floating point
    {"binary float -2.5", ORA_TYPE_BINARY_FLOAT, "3fdfffff", "-2.5", 0, 1, "-2.5f"},
    {"binary float infinity", ORA_TYPE_BINARY_FLOAT, "ff800000", "Inf", 0, 1, "BINARY_FLOAT_INFINITY"},
    {"binary float minus infinity", ORA_TYPE_BINARY_FLOAT, "007fffff", "-Inf", 0, 1, "-BINARY_FLOAT_INFINITY"},
    {"binary float NaN", ORA_TYPE_BINARY_FLOAT, "ffc00000", "NaN", 0, 1, "BINARY_FLOAT_NAN"},
    {"binary double 1e300", ORA_TYPE_BINARY_DOUBLE, "fe37e43c8800759c", "1e+300", 0, 1, "1e+300d"},
};

TEST_F(SqlValue, GoldenTextsOfEveryType) {
    for (const golden_case& g : golden_cases) {
        SCOPED_TRACE(g.what);
        const bytes b = from_hex(g.hex);
        const sql_value_t v = bind(g.type, b);
        ASSERT_TRUE(v.is_valid()) << v.error;
        // The bind text is compared with its byte count: RAW values hold zero bytes.
        const std::string expected_bind(g.bind,
                                        g.type == ORA_TYPE_RAW || g.type == ORA_TYPE_LONG_RAW || g.type == ORA_TYPE_BLOB
                                            ? b.size()
                                            : std::strlen(g.bind));
        // For the "raw" row, strlen of "\x00\xff\x10" is 0 because the first byte is zero, while
        // b.size() is 3, so the whole value is compared.
        EXPECT_EQ(v.data, expected_bind);
        EXPECT_EQ(v.length(), expected_bind.size());
        EXPECT_EQ(v.formatting_type, g.formatting_type);
        EXPECT_EQ(v.dtype, g.dtype);
        EXPECT_FALSE(v.is_null);
        // Every golden value is expected to be cacheable and to have no second value. BFILE and
        // TIMESTAMP WITH TIME ZONE, checked below, are where these differ.
        EXPECT_TRUE(v.can_cache);
        EXPECT_TRUE(v.sqlval2.empty());
        // The literal comes from the same bytes and must be valid too. The byte types' literals
        // are quoted lowercase hex, while their binds hold the bytes themselves.
        const sql_value_t l = literal(g.type, b);
        ASSERT_TRUE(l.is_valid()) << l.error;
        EXPECT_EQ(l.data, g.literal);
    }
}

// big is 126 characters: a one and 125 zeros. tiny is 131 characters: a point, 129 zeros and a
// one, so its digit sits at the 130th decimal place.
TEST_F(SqlValue, NumberExtremesOfTheExponent) {
    // 10^125 and 10^-130, the largest and smallest magnitudes, of both signs.
    const std::string big = "1" + std::string(125, '0');
    const std::string tiny = "." + std::string(129, '0') + "1";
    EXPECT_EQ(bind(ORA_TYPE_NUMBER, from_hex("ff0b")).data, big);
    EXPECT_EQ(bind(ORA_TYPE_NUMBER, from_hex("005b66")).data, "-" + big);
    EXPECT_EQ(bind(ORA_TYPE_NUMBER, from_hex("8002")).data, tiny);
    EXPECT_EQ(bind(ORA_TYPE_NUMBER, from_hex("7f6466")).data, "-" + tiny);
}

// values.json holds real Oracle encodings with the text the database's value reads as.
TEST_F(SqlValue, RealOracleEncodingsRenderAsTheDatabaseShowsThem) {
    // A missing file skips the test instead of failing it, since GTEST_SKIP returns from the test
    // body.
    std::ifstream f(std::string(TSM_REALDATA_DIR) + "/redo-records/values.json");
    if (!f) GTEST_SKIP() << "real data not present: " << TSM_REALDATA_DIR << "/redo-records/values.json";
    const nlohmann::json all = nlohmann::json::parse(f);
    ASSERT_FALSE(all.empty());
    // The file's type names, and the literal each type's text goes into.
    struct kind {
        const char* name;
        int type;
        // Builds the expected literal from the expected bind text, so each type's wrapper is
        // written once and applied to every item of that type.
        std::string (*literal)(const std::string& text);
    };
    static const kind kinds[] = {
        {"NUMBER", ORA_TYPE_NUMBER, [](const std::string& t) { return t; }},
        {"CHAR", ORA_TYPE_CHAR, [](const std::string& t) { return "'" + t + "'"; }},
        {"VARCHAR2", ORA_TYPE_VARCHAR2, [](const std::string& t) { return "'" + t + "'"; }},
        {"DATE", ORA_TYPE_DATE,
         [](const std::string& t) {
             // A leading minus in the expected text selects the signed year mask syyyy, matching
             // the golden "date in the year 12 BC" row.
             return "to_date('" + t + "','" + (t[0] == '-' ? "s" : "") + "yyyy.mm.dd hh24:mi:ss')";
         }},
        {"TIMESTAMP", ORA_TYPE_TIMESTAMP,
         [](const std::string& t) { return "to_timestamp('" + t + "','yyyy.mm.dd hh24:mi:ss.ff')"; }},
        {"INTERVAL YEAR TO MONTH", ORA_TYPE_INTERVAL_YM,
         [](const std::string& t) { return "to_yminterval('" + t + "')"; }},
        // The file gives no text for these (a renderer without binary floating point leaves them
        // empty); ours is the shortest text that reads back to the stored number.
        {"BINARY_FLOAT", ORA_TYPE_BINARY_FLOAT, [](const std::string& t) { return t + "f"; }},
        {"BINARY_DOUBLE", ORA_TYPE_BINARY_DOUBLE, [](const std::string& t) { return t + "d"; }},
    };
    // These are the two encodings the file leaves without text. The same bytes appear among the
    // refused cases under the other binary type, where their lengths are wrong.
    const std::map<std::string, std::string> binary_texts = {{"bfddb3d7", "1.7320508"},
                                                             {"bffbb67ae8584caa", "1.7320508075688772"}};
    int checked = 0;
    for (const auto& item : all) {
        const std::string type = item["type"], hex = item["hex"];
        SCOPED_TRACE(type + " " + hex);
        const kind* k = nullptr;
        // Linear search over kinds. The names are distinct, so at most one matches. An unknown
        // type name fails rather than being skipped, so a new type in the file must be added to
        // kinds.
        for (const kind& c : kinds)
            if (type == c.name) k = &c;
        ASSERT_NE(k, nullptr) << "a type this test does not know yet";
        const bytes b = from_hex(hex);
        // Checks the file's own length field against the decoded hex, catching an item whose hex
        // and length disagree.
        ASSERT_EQ(b.size(), item["length"].get<size_t>());
        std::string expected = item["expected_text"];
        // For a substituted text, the file must still hold an empty expected_text, and the item's
        // source_value must contain the substituted digits. The test therefore fails once the file
        // gains its own text.
        if (auto it = binary_texts.find(hex); it != binary_texts.end()) {
            ASSERT_EQ(expected, "");
            expected = it->second;
            EXPECT_NE(item["source_value"].get<std::string>().find(expected), std::string::npos);
        }
        const sql_value_t v = bind(k->type, b);
        ASSERT_TRUE(v.is_valid()) << v.error;
        EXPECT_EQ(v.data, expected);
        const sql_value_t l = literal(k->type, b);
        ASSERT_TRUE(l.is_valid()) << l.error;
        EXPECT_EQ(l.data, k->literal(expected));
        ++checked;
    }
    // Counts the items that reached the end. Since ASSERT aborts on the first failure, equality
    // confirms that the loop covered the whole array.
    EXPECT_EQ(checked, static_cast<int>(all.size()));
}

TEST_F(SqlValue, NullsAndEmptyValues) {
    // A NULL flag, and a value of no bytes (the PLOG's NULL; Oracle's empty string), render NULL
    // with the column's own formatting and bind types, in both modes.
    const struct {
        int type;
        int formatting_type;
        int dtype;
    } types[] = {{ORA_TYPE_VARCHAR2, 0, 1},     {ORA_TYPE_NUMBER, 2, 1},      {ORA_TYPE_DATE, 1, 1},
                 {ORA_TYPE_RAW, 9, 23},         {ORA_TYPE_LONG_RAW, 9, 24},   {ORA_TYPE_LONG, 0, 8},
                 {ORA_TYPE_TIMESTAMP_TZ, 8, 1}, {ORA_TYPE_INTERVAL_DS, 3, 1}, {ORA_TYPE_BFILE, 7, 1},
                 {ORA_TYPE_ROWID, 0, 1}};
    // Two bytes of data paired with is_null, so the flag rather than the length must decide the
    // result.
    const bytes some = from_hex("c102");
    for (const auto& t : types) {
        SCOPED_TRACE(t.type);
        for (sql_value_mode mode : {sql_value_mode::bind, sql_value_mode::literal}) {
            // {} gives an empty vector, so render passes length 0. Formatting and bind types are
            // checked only in bind mode.
            sql_value_t v = render(t.type, {}, mode);
            ASSERT_TRUE(v.is_valid()) << v.error;
            EXPECT_TRUE(v.is_null);
            EXPECT_EQ(v.data, "NULL");
            EXPECT_TRUE(v.sqlval2.empty());
            if (mode == sql_value_mode::bind) {
                EXPECT_EQ(v.formatting_type, t.formatting_type);
                EXPECT_EQ(v.dtype, t.dtype);
                EXPECT_EQ(bind_text(v), "NULL");
            }
            sql_value_column_t c;
            c.type_code = t.type;
            c.data = some.data();
            c.length = 2;
            c.is_null = true;
            // The same v is reused, so the NULL result must overwrite the previous one. The column
            // here has no name set, and a true return means a NULL counts as a valid result.
            ASSERT_TRUE(sql_value(c, settings, mode, v));
            EXPECT_TRUE(v.is_null);
            EXPECT_EQ(v.data, "NULL");
        }
    }
}

TEST_F(SqlValue, TimestampWithTimeZoneEastAndWest) {
    const struct {
        const char* what;
        const char* hex;
        const char* bind;
        const char* interval;
    } cases[] = {
        {"+05:30", "787c030a071f01075bcd15195a", "2024.03.10 06:30:00.123456789 +05:30", "+0 5:30:00"},
        {"-05:00", "787c030a071f01075bcd150f3c", "2024.03.10 06:30:00.123456789 -05:00", "-0 5:00:00"},
        {"-03:30, both bytes negative", "787c030a071f01075bcd15111e", "2024.03.10 06:30:00.123456789 -03:30",
         "-0 3:30:00"},
        {"-03:30, hours -4 and minutes +30", "787c030a071f01075bcd15105a", "2024.03.10 06:30:00.123456789 -03:30",
         "-0 3:30:00"},
        {"+14:00", "787c030a071f01075bcd15223c", "2024.03.10 06:30:00.123456789 +14:00", "+0 14:00:00"},
        {"UTC, without fraction", "787c030a071f01143c", "2024.03.10 06:30:00.000000000 +00:00", "+0 0:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes b = from_hex(c.hex);
        const sql_value_t v = bind(ORA_TYPE_TIMESTAMP_TZ, b);
        ASSERT_TRUE(v.is_valid()) << v.error;
        // Every offset, east or west, uses the same formatting type. The offset itself travels
        // separately in sqlval2.
        EXPECT_EQ(v.formatting_type, SQL_FMT_TIMESTAMP_TZ);
        EXPECT_EQ(v.data, c.bind);
        // sqlval2 carries the offset as a day-to-second interval text. bind_text joins the two
        // with a comma, and the literal adds it with to_dsinterval. The two differently encoded
        // -03:30 rows must therefore give identical texts.
        EXPECT_EQ(v.sqlval2, c.interval);
        EXPECT_EQ(bind_text(v), std::string(c.bind) + "," + c.interval);
        EXPECT_EQ(literal(ORA_TYPE_TIMESTAMP_TZ, b).data,
                  std::string("to_timestamp_tz('") + c.bind +
                      "','yyyy.mm.dd hh24:mi:ss.ff tzh:tzm') + to_dsinterval('" + c.interval + "')");
    }
}

TEST_F(SqlValue, LocalTimeZoneTakesTheSourceTimeZone) {
    const bytes b = from_hex("787e0101010101");
    // The returned text is what settings.timezone holds. For a named zone, the name replaces the
    // numeric offset after the fraction in the rendered value.
    const std::string berlin = sql_value_timezone("Europe/Berlin");
    settings.timezone = berlin;
    EXPECT_EQ(bind(ORA_TYPE_TIMESTAMP_LTZ, b).data, "2026.01.01 00:00:00.000000000 Europe/Berlin");
    // SOURCE_TIMEZONE unset or empty is UTC.
    EXPECT_EQ(sql_value_timezone(nullptr), "+00:00");
    EXPECT_EQ(sql_value_timezone(""), "+00:00");
    // Setting the field empty directly, without sql_value_timezone, also renders +00:00, so the
    // renderer itself treats an empty zone as UTC.
    settings.timezone = "";
    EXPECT_EQ(bind(ORA_TYPE_TIMESTAMP_LTZ, b).data, "2026.01.01 00:00:00.000000000 +00:00");
    // A zone text is quoted like any text in a literal.
    settings.timezone = "x'y";
    // The zone text is not checked against known zones: any text, even one with a quote, goes into
    // the literal with the quote doubled.
    EXPECT_EQ(literal(ORA_TYPE_TIMESTAMP_LTZ, b).data,
              "to_timestamp_tz('2026.01.01 00:00:00.000000000 x''y','yyyy.mm.dd hh24:mi:ss.ff tzr')");
}

TEST_F(SqlValue, TextLengthsAreByteCountsAndLiteralsAreValidSql) {
    // A zero byte is part of the value: its bind is the whole value, its literal joins it in.
    const bytes b = from_hex("61006227");
    const sql_value_t v = bind(ORA_TYPE_VARCHAR2, b);
    // The explicit count of 4 is needed because a char literal would stop at the zero byte and
    // leave just "a".
    EXPECT_EQ(v.data, std::string("a\0b'", 4));
    EXPECT_EQ(v.length(), 4u);
    // The literal splits at the zero byte: 'a', then ||CHR(0)||, then 'b''', where the value's own
    // quote is doubled inside the closing quotes.
    EXPECT_EQ(literal(ORA_TYPE_VARCHAR2, b).data, "'a'||CHR(0)||'b'''");
    // Multi-byte characters: the length counts bytes.
    EXPECT_EQ(bind(ORA_TYPE_CHAR, from_hex("e8ac9d")).length(), 3u);
}

TEST_F(SqlValue, NationalTextByHandling) {
    const bytes utf16 = from_hex("00410042");       // "AB" as stored: UTF-16, big-endian
    const bytes utf8 = from_hex("41c3a9f09f9880");  // "Aé😀" in UTF-8
    const int national = SQL_CHARSETFORM_NCHAR;

    settings.nchar_handling = 1;  // the stored UTF-16, unchanged
    sql_value_t v = bind(ORA_TYPE_VARCHAR2, utf16, national);
    EXPECT_EQ(v.dtype, SQL_DTYPE_NCHAR);
    EXPECT_EQ(v.data, std::string("\0A\0B", 4));
    EXPECT_EQ(v.length(), 4u);
    // bind_text prints each two-byte code unit as a backslash and four hex digits, here \0041 and
    // \0042. This is the same form UNISTR takes in the literal.
    EXPECT_EQ(bind_text(v), "\\0041\\0042");
    EXPECT_EQ(literal(ORA_TYPE_VARCHAR2, utf16, national).data, "UNISTR('\\0041\\0042')");
    // Three bytes cannot form whole UTF-16 code units, so the value is refused.
    EXPECT_FALSE(bind(ORA_TYPE_CHAR, from_hex("004100"), national).is_valid()) << "odd UTF-16 byte count";

    settings.nchar_handling = 3;  // UTF-8 converted to UTF-16 in the host's order
    v = bind(ORA_TYPE_VARCHAR2, utf8, national);
    ASSERT_TRUE(v.is_valid()) << v.error;
    EXPECT_EQ(v.dtype, SQL_DTYPE_NCHAR_UTF16);
    // Built as char16_t so its bytes are in the host's order, as handling 3 produces them. The
    // emoji takes two code units, d83d and de00, giving eight bytes for four units.
    const char16_t expected[] = {u'A', u'\u00e9', 0xd83d, 0xde00};
    EXPECT_EQ(v.data, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
    EXPECT_EQ(v.length(), 8u);
    EXPECT_EQ(bind_text(v), "\\0041\\00e9\\d83d\\de00");
    EXPECT_EQ(literal(ORA_TYPE_VARCHAR2, utf8, national).data, "UNISTR('\\0041\\00e9\\d83d\\de00')");
    for (const char* bad : {"c0af", "eda080", "f4908080", "e282"}) {  // overlong, surrogate, > U+10FFFF, cut
        const sql_value_t r = bind(ORA_TYPE_VARCHAR2, from_hex(bad), national);
        EXPECT_FALSE(r.is_valid()) << bad;
        // Every refusal names the column in its error.
        EXPECT_NE(r.error.find("COL1"), std::string::npos);
    }

    for (int handling : {2, 4}) {  // as other text
        settings.nchar_handling = handling;
        v = bind(ORA_TYPE_CHAR, utf8, national);
        EXPECT_EQ(v.dtype, SQL_DTYPE_CHAR);
        EXPECT_EQ(v.data, std::string(utf8.begin(), utf8.end()));
        // Under both handlings, a national literal gets the N prefix while the quote inside is
        // still doubled.
        EXPECT_EQ(literal(ORA_TYPE_CHAR, from_text("it's"), national).data, "N'it''s'");
    }

    settings.nchar_handling = 5;
    v = bind(ORA_TYPE_VARCHAR2, utf8, national);
    // An unknown handling yields an error naming the column and the value. The check after it runs
    // with handling still 5 and must succeed, since implicit-form text never reads the setting.
    EXPECT_EQ(v.error, "column COL1: Invalid NCHAR handling configured: 5.");
    // Text of the database's character set does not depend on the national handling.
    EXPECT_EQ(bind(ORA_TYPE_VARCHAR2, utf8).data, std::string(utf8.begin(), utf8.end()));
}

TEST_F(SqlValue, MineEngineNeverConvertsToUtf16) {
    runtime_set_engine(engine_kind::mine);
    settings.nchar_handling = 3;
    // Under the mine engine, handling 3 is a fatal, not an error on the result. fatal_number runs
    // the call and returns the fatal's number, which must be -6197.
    EXPECT_EQ(fatal_number([&] { bind(ORA_TYPE_VARCHAR2, from_hex("41"), SQL_CHARSETFORM_NCHAR); }), -6197);
    settings.nchar_handling = 4;  // what the mine engine passes
    EXPECT_EQ(bind(ORA_TYPE_VARCHAR2, from_hex("41"), SQL_CHARSETFORM_NCHAR).data, "A");
}

TEST_F(SqlValue, NationalLobDataIsUtf16) {
    for (int form : {SQL_CHARSETFORM_NCHAR, SQL_CHARSETFORM_UTF16}) {
        // Both national forms give UTF-16 CLOB data with the NCHAR bind type. A three-byte value
        // is an odd byte count and is refused.
        const sql_value_t v = bind(ORA_TYPE_CLOB, from_hex("00e9"), form);
        EXPECT_EQ(v.dtype, SQL_DTYPE_NCHAR);
        EXPECT_EQ(v.data, std::string("\0\xe9", 2));
        EXPECT_FALSE(bind(ORA_TYPE_CLOB, from_hex("00e900"), form).is_valid());
    }
}

TEST_F(SqlValue, RawBindText) {
    const sql_value_t v = bind(ORA_TYPE_RAW, from_hex("00ff10"));
    // Each byte becomes \x and two lowercase hex digits. Text and NUMBER results come back from
    // bind_text unchanged.
    EXPECT_EQ(bind_text(v), "\\x00\\xff\\x10");
    EXPECT_EQ(bind_text(bind(ORA_TYPE_VARCHAR2, from_text("abc"))), "abc");
    EXPECT_EQ(bind_text(bind(ORA_TYPE_NUMBER, from_hex("c10233"))), "1.50");
}

TEST_F(SqlValue, PassThroughBindsInternalBytes) {
    // With pass-through on, NUMBER and DATE bind their stored bytes with the internal formatting
    // type, and bind_text escapes them as it does RAW.
    settings.apply_oci_passthrough_types = 1;
    const bytes number = from_hex("c10233"), date = from_hex("787e0101010101");
    sql_value_t v = bind(ORA_TYPE_NUMBER, number);
    EXPECT_EQ(v.formatting_type, SQL_FMT_INTERNAL);
    EXPECT_EQ(v.dtype, SQL_DTYPE_NUMBER);
    EXPECT_EQ(v.data, std::string(number.begin(), number.end()));
    EXPECT_EQ(bind_text(v), "\\xc1\\x02\\x33");
    v = bind(ORA_TYPE_DATE, date);
    EXPECT_EQ(v.formatting_type, SQL_FMT_INTERNAL);
    EXPECT_EQ(v.dtype, SQL_DTYPE_DATE);
    EXPECT_EQ(v.data, std::string(date.begin(), date.end()));
    // Literals are text whatever the setting; bad bytes are refused also when passed through.
    EXPECT_EQ(literal(ORA_TYPE_NUMBER, number).data, "1.50");
    EXPECT_EQ(literal(ORA_TYPE_DATE, date).data, "to_date('2026.01.01 00:00:00','yyyy.mm.dd hh24:mi:ss')");
    // These bytes match rows of the refused table: a NUMBER digit byte 0, a DATE month 13, and a
    // DATE of six bytes.
    EXPECT_FALSE(bind(ORA_TYPE_NUMBER, from_hex("c100")).is_valid());
    EXPECT_FALSE(bind(ORA_TYPE_DATE, from_hex("787e0d01010101")).is_valid());
    EXPECT_FALSE(bind(ORA_TYPE_DATE, from_hex("787e01010101")).is_valid());
}

// Builds a BFILE locator: 16 filler bytes of 0xAB, then the directory name and the file name, each
// after a two-byte big-endian length. For "DATA_DIR" and "it's.txt", the lengths sit at offsets 16
// and 26, the names at 18 and 28, 36 bytes in all.
bytes bfile_locator(std::string_view dir, std::string_view file) {
    bytes b(16, 0xAB);
    b.push_back(static_cast<unsigned char>(dir.size() >> 8));
    b.push_back(static_cast<unsigned char>(dir.size()));
    b.insert(b.end(), dir.begin(), dir.end());
    b.push_back(static_cast<unsigned char>(file.size() >> 8));
    b.push_back(static_cast<unsigned char>(file.size()));
    b.insert(b.end(), file.begin(), file.end());
    return b;
}

TEST_F(SqlValue, BfileNamesAreQuotedAndBounded) {
    const bytes b = bfile_locator("DATA_DIR", "it's.txt");
    const sql_value_t v = bind(ORA_TYPE_BFILE, b);
    ASSERT_TRUE(v.is_valid()) << v.error;
    EXPECT_EQ(v.data, "BFILENAME('DATA_DIR','it''s.txt')");
    EXPECT_EQ(v.formatting_type, SQL_FMT_BFILE);
    // BFILE results are not cacheable, and bind and literal give the same BFILENAME text with
    // quotes doubled.
    EXPECT_FALSE(v.can_cache);
    EXPECT_EQ(literal(ORA_TYPE_BFILE, b).data, v.data);

    bytes dir_too_long = b;
    // Index 17 is the low byte of the directory length, so the locator claims 200 directory bytes
    // it does not have.
    dir_too_long[17] = 200;
    bytes file_too_long = b;
    // Index 27 is the low byte of the file length: 10 claimed where 8 follow. The third case cuts
    // the locator to 19 bytes, one byte into the directory name.
    file_too_long[18 + 8 + 1] = 10;
    for (const bytes& bad : {dir_too_long, file_too_long, bytes(b.begin(), b.begin() + 19)}) {
        const sql_value_t r = bind(ORA_TYPE_BFILE, bad);
        EXPECT_FALSE(r.is_valid());
        EXPECT_TRUE(r.data.empty());
    }
}

// Values that cannot be rendered: an error naming the column, never a text that would bind as an
// empty value.
TEST_F(SqlValue, WrongLengthsAndBadEncodingsAreRefused) {
    const struct {
        const char* what;
        int type;
        bytes b;
    } cases[] = {
        {"NUMBER of 23 bytes", ORA_TYPE_NUMBER, bytes(23, 0xC2)},
        {"NUMBER digit byte 0", ORA_TYPE_NUMBER, from_hex("c100")},
        {"NUMBER leading zero digit", ORA_TYPE_NUMBER, from_hex("c10102")},
        {"NUMBER positive infinity", ORA_TYPE_NUMBER, from_hex("ff65")},
        {"NUMBER negative infinity", ORA_TYPE_NUMBER, from_hex("00")},
        {"NUMBER negative terminator only", ORA_TYPE_NUMBER, from_hex("3e66")},
        {"DATE of 1 byte", ORA_TYPE_DATE, from_hex("78")},
        {"DATE of 6 bytes", ORA_TYPE_DATE, from_hex("787e01010101")},
        {"DATE of 8 bytes", ORA_TYPE_DATE, from_hex("787e010101010101")},
        {"DATE month 13", ORA_TYPE_DATE, from_hex("787e0d01010101")},
        {"DATE hour byte 0", ORA_TYPE_DATE, from_hex("787e0101000101")},
        {"DATE year 0", ORA_TYPE_DATE, from_hex("64640101010101")},
        {"TIMESTAMP of 1 byte", ORA_TYPE_TIMESTAMP, from_hex("78")},
        {"TIMESTAMP of 9 bytes", ORA_TYPE_TIMESTAMP, from_hex("787e01010101010000")},
        {"TIMESTAMP fraction of a whole second", ORA_TYPE_TIMESTAMP, from_hex("787e01010101013b9aca00")},
        {"TIMESTAMP WITH TIME ZONE of 11 bytes", ORA_TYPE_TIMESTAMP_TZ, from_hex("787e0101010101143c0000")},
        {"TIMESTAMP WITH TIME ZONE region", ORA_TYPE_TIMESTAMP_TZ, from_hex("787e0101010101000000008a1c")},
        {"TIMESTAMP WITH TIME ZONE offset +20:00", ORA_TYPE_TIMESTAMP_TZ, from_hex("787e0101010101283c")},
        {"INTERVAL DAY TO SECOND of 1 byte", ORA_TYPE_INTERVAL_DS, from_hex("80")},
        {"INTERVAL DAY TO SECOND of 10 bytes", ORA_TYPE_INTERVAL_DS, from_hex("800000003c3c3c800000")},
        {"INTERVAL DAY TO SECOND of 12 bytes", ORA_TYPE_INTERVAL_DS, from_hex("800000003c3c3c8000000000")},
        {"INTERVAL DAY TO SECOND hours 24", ORA_TYPE_INTERVAL_DS, from_hex("80000000543c3c80000000")},
        {"INTERVAL DAY TO SECOND of mixed signs", ORA_TYPE_INTERVAL_DS, from_hex("800000013b3c3c80000000")},
        {"INTERVAL YEAR TO MONTH of 4 bytes", ORA_TYPE_INTERVAL_YM, from_hex("80000001")},
        {"INTERVAL YEAR TO MONTH of 6 bytes", ORA_TYPE_INTERVAL_YM, from_hex("800000013e00")},
        {"INTERVAL YEAR TO MONTH 12 months", ORA_TYPE_INTERVAL_YM, from_hex("8000000048")},
        {"BINARY FLOAT of 8 bytes", ORA_TYPE_BINARY_FLOAT, from_hex("bffbb67ae8584caa")},
        {"BINARY DOUBLE of 4 bytes", ORA_TYPE_BINARY_DOUBLE, from_hex("bfddb3d7")},
        {"CHAR longer than 2000 bytes", ORA_TYPE_CHAR, bytes(2001, 'x')},
        {"VARCHAR2 longer than 32767 bytes", ORA_TYPE_VARCHAR2, bytes(32768, 'x')},
        {"RAW longer than 32767 bytes", ORA_TYPE_RAW, bytes(32768, 1)},
        {"ROWID", ORA_TYPE_ROWID, from_hex("0000abcd")},
        {"UROWID", 208, from_hex("0000abcd")},
        {"type unknown", 0, from_hex("01")},
    };
    // Each length limit is exceeded by one byte: 2001 for CHAR, 32768 for VARCHAR2 and RAW. UROWID
    // is given by its code 208, and type 0 is unknown.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (sql_value_mode mode : {sql_value_mode::bind, sql_value_mode::literal}) {
            const sql_value_t v = render(c.type, c.b, mode);
            EXPECT_FALSE(v.is_valid());
            // rfind from position 0 can only match at the start, so this checks that the error
            // begins with the column prefix.
            EXPECT_EQ(v.error.rfind("column COL1: ", 0), 0u) << v.error;
            EXPECT_TRUE(v.data.empty());
            EXPECT_FALSE(v.is_null);
            // A refused value prints as "<invalid>", never as empty text that would bind as an
            // empty value.
            EXPECT_EQ(bind_text(v), "<invalid>");
        }
    }
    // Bytes claimed without data.
    sql_value_column_t c;
    c.type_code = ORA_TYPE_VARCHAR2;
    c.length = 3;
    sql_value_t v;
    // The failure shows in sql_value's return value as well as in the result.
    EXPECT_FALSE(sql_value(c, settings, sql_value_mode::bind, v));
}

TEST_F(SqlValue, ReusedResultKeepsNothingOfTheLastValue) {
    sql_value_column_t c;
    c.name = "C";
    sql_value_t v;
    const bytes tstz = from_hex("787c030a071f01075bcd15195a"), bfile = bfile_locator("D", "f"), bad = from_hex("78");
    const bytes number = from_hex("c102");
    // The same v first takes a TIMESTAMP WITH TIME ZONE that sets sqlval2, a BFILE that clears
    // can_cache, and a refused one-byte DATE. Each is followed by a NUMBER that must show none of
    // those leftovers. The first call's return is ignored.
    for (const bytes* b : {&tstz, &bfile, &bad}) {
        // Picks the type by which buffer the pointer names.
        c.type_code = b == &tstz ? ORA_TYPE_TIMESTAMP_TZ : b == &bfile ? ORA_TYPE_BFILE : ORA_TYPE_DATE;
        c.data = b->data();
        c.length = static_cast<uint32_t>(b->size());
        sql_value(c, settings, sql_value_mode::bind, v);
        c.type_code = ORA_TYPE_NUMBER;
        c.data = number.data();
        c.length = 2;
        ASSERT_TRUE(sql_value(c, settings, sql_value_mode::bind, v));
        EXPECT_EQ(v.data, "1");
        EXPECT_TRUE(v.sqlval2.empty());
        EXPECT_TRUE(v.can_cache);
        EXPECT_EQ(v.formatting_type, SQL_FMT_NUMBER);
    }
}

TEST(SqlValueTypeByName, PlogTypeNames) {
    const struct {
        const char* name;
        int type_code;
        int charsetform;
    } cases[] = {
        {"VARCHAR2", 1, 1},
        {"NVARCHAR2", 1, 2},
        {"NCHAR VARYING", 9, 2},
        {"CHAR", 96, 1},
        {"NCHAR", 96, 2},
        {"NUMBER", 2, 1},
        {"BINARY FLOAT", 100, 1},
        {"BINARY DOUBLE", 101, 1},
        {"LONG RAW", 24, 1},
        {"CLOB", 112, 1},
        {"NCLOB", 112, 2},
        {"CLOB_UTF16", 112, 3},
        {"BLOB", 113, 1},
        {"BFILE", 114, 1},
        {"TIMESTAMP WITH TIME ZONE", 181, 1},
        {"TIMESTAMP WITH LOCAL TIME ZONE", 231, 1},
        {"INTERVAL DAY TO SECOND", 183, 1},
        {"XMLTYPE", 0, 1},
        {"", 0, 1},
    };
    for (const auto& c : cases) {
        // Both outputs start at -1, so a name that leaves either one unwritten fails. The unknown
        // names XMLTYPE and the empty string expect code 0 and form 1.
        int code = -1, form = -1;
        sql_value_type_by_name(c.name, &code, &form);
        EXPECT_EQ(code, c.type_code) << c.name;
        EXPECT_EQ(form, c.charsetform) << c.name;
    }
}

}  // namespace
