// Tests of the fixture writer's row changes (redo layer 11): the elements against real Oracle
// records, the column value encoders against real encodings, and the "rows" scenario and
// workload read back by a small independent decoder (row_reading.h: not the writer's code, not
// the mine engine's).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/redo_writer/layer11_payloads.h"
#include "tools/redo_writer/row_changes.h"
#include "tools/redo_writer/rows_scenario.h"
#include "tools/redo_writer/rows_workload.h"
#include "tools/redo_writer/scenario.h"
#include "tests/tools/row_reading.h"

using namespace row_reading;

namespace {

// ---- Real records ------------------------------------------------------------------------------
const nlohmann::json& real_records() {
    // Parsed once on first use and kept for the test run. A missing file yields an empty array, so
    // every real() lookup then finds nothing and the tests that use it skip instead of failing.
    static const nlohmann::json all = [] {
        std::ifstream f(std::string(TSM_REALDATA_DIR) + "/redo-records/records.json");
        return f ? nlohmann::json::parse(f) : nlohmann::json::array();
    }();
    return all;
}

// One decoded real record: the raw record bytes, its change vectors split into elements, and a
// pointer into the shared JSON so tests can read the record's expected rows. The pointer stays
// valid because real_records() holds a function-local static.
struct real_record {
    bytes b;
    std::vector<dchange> changes;
    const nlohmann::json* item = nullptr;
};

// The record whose id ends in `id`, its changes decoded (little-endian, as all used here).
std::optional<real_record> real(const std::string& id) {
    // Linear search by full id; ids are stored with an "oracdc/" prefix that callers leave off.
    // The first match wins, so a duplicate id in the JSON would go unseen.
    for (const auto& item : real_records()) {
        if (item["id"].get<std::string>() != "oracdc/" + id) continue;
        real_record r;
        r.item = &item;
        r.b = unhex(item["hex"].get<std::string>());
        // The change header length comes from each record's own log profile, because it differs
        // between the Oracle versions in the file.
        const unsigned chl = item["log_profile"]["change_header_length"].get<unsigned>();
        // Byte 4 of the record selects the record header length handed to the parser: 68 when it
        // is 5, otherwise 24. The last two arguments are read as fixed for every record here,
        // little-endian included.
        r.changes = parse_changes(r.b, r.b.at(4) == 5 ? 68 : 24, chl, 4, false);
        return r;
    }
    return std::nullopt;
}

// GTEST_SKIP returns from the test body, so the reference on the last line is bound only when the
// record was found. The macro declares two names, so each use in one scope needs a distinct var.
#define REAL_OR_SKIP(var, id)                                             \
    const std::optional<real_record> var##_opt = real(id);                \
    if (!var##_opt) GTEST_SKIP() << "real record " << id << " not available"; \
    const real_record& var = *var##_opt

// Equal bytes outside the masked ranges [from, to), which real records fill with bytes that no
// field explains (left-over memory).
void expect_bytes(const bytes& mine, const bytes& want, const std::vector<std::pair<size_t, size_t>>& masked,
                  const std::string& what) {
    // ASSERT ends only this helper, not the caller's test; the caller goes on to its next
    // comparison.
    ASSERT_EQ(mine.size(), want.size()) << what << ": " << hex(mine) << " vs " << hex(want);
    for (size_t i = 0; i < mine.size(); ++i) {
        bool skip = false;
        // Masks are half-open: {16, 23} hides bytes 16 through 22.
        for (const auto& [from, to] : masked) skip |= i >= from && i < to;
        // Only the first differing byte is reported, with both full dumps, so one bad element
        // produces a single failure and not hundreds.
        if (skip || mine[i] == want[i]) continue;
        ADD_FAILURE() << what << ": byte " << i << " is " << std::hex << int(mine[i]) << ", Oracle wrote "
                      << int(want[i]) << "\n  mine " << hex(mine) << "\n  real " << hex(want);
        return;
    }
}

void expect_elements(const std::vector<bytes>& mine, size_t mine_from, const std::vector<bytes>& want,
                     size_t want_from, size_t n, const std::string& what) {
    // Both bounds are checked before indexing, so a short element list fails cleanly instead of
    // reading out of range.
    ASSERT_GE(mine.size(), mine_from + n) << what;
    ASSERT_GE(want.size(), want_from + n) << what;
    // Elements are compared with no masks; callers that need masks call expect_bytes on single
    // elements instead.
    for (size_t i = 0; i < n; ++i) expect_bytes(mine[mine_from + i], want[want_from + i], {}, what + " element");
}

// Row images from real column elements: an empty element is a NULL.
rf::row_image image_of(const std::vector<bytes>& el, size_t from, size_t n, size_t width) {
    rf::row_image row;
    // A present but empty value cannot come out of this, which matches the writer, where an empty
    // value is encoded as NULL.
    for (size_t i = 0; i < n; ++i) row.push_back(el.at(from + i).empty() ? cv{} : cv{el[from + i]});
    // resize fills the extra trailing columns with empty optionals (NULLs). For example,
    // image_of(el, 4, 93, 94) gives 93 real values and a NULL 94th column.
    row.resize(width);
    return row;
}

// The first field is the byte order and the second the padding, as the KTB test's {be, pad} shows:
// both formats are little-endian, one without and one with padding.
const rf::l11_format unpadded{false, false}, padded{false, true};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Column values

TEST(RowValues, EncodingsMatchRealOracleBytes) {
    // values.json lists real column encodings with their type and text. Its absence skips the test
    // rather than failing it.
    std::ifstream f(std::string(TSM_REALDATA_DIR) + "/redo-records/values.json");
    if (!f) GTEST_SKIP() << "values.json not available";
    const nlohmann::json values = nlohmann::json::parse(f);
    int checked = 0;
    for (const auto& v : values) {
        // Values of other types in the file are read but not checked.
        const std::string type = v["type"], want = v["hex"];
        const std::string text = v.value("expected_text", "");
        SCOPED_TRACE(type + " " + text);
        if (type == "NUMBER") {
            // NUMBER entries are encoded from their numeric_value_check string, not from
            // expected_text, which may be formatted for display.
            EXPECT_EQ(hex(rf::number_value(v["numeric_value_check"].get<std::string>())), want);
            ++checked;
        } else if (type == "DATE") {
            int y = 0;
            unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
            // The date text must have exactly six fields in year.month.day hour:minute:second
            // form, e.g. "1981.2.22 0:0:0"; any other shape fails the test at once.
            ASSERT_EQ(std::sscanf(text.c_str(), "%d.%u.%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s), 6);
            EXPECT_EQ(hex(rf::date_value(y, mo, d, h, mi, s)), want);
            ++checked;
        } else if (type == "CHAR" || type == "VARCHAR2") {
            // CHAR and VARCHAR2 take the same encoder, so the CHAR samples must already carry any
            // blank padding in their text.
            EXPECT_EQ(hex(rf::varchar2_value(text)), want);
            ++checked;
        }
    }
    // Guards against a values file in which the type filters above match too few entries for the
    // test to mean anything.
    EXPECT_GE(checked, 25);
}

TEST(RowValues, EdgeCasesAndRejectedInputs) {
    // Each sign and zero form is covered: every zero, "-0.000" included, gives the single byte 80,
    // and the negative values in the table end in 66 while the positive ones do not. The 40-digit
    // value is the longest accepted here.
    const std::pair<std::string, std::string> numbers[] = {
        {"0", "80"},        {"-0.000", "80"},   {"1", "c102"},   {"-1", "3e6466"},
        {"100", "c202"},    {"0.01", "c002"},   {".5", "c033"},  {"99999.99", "c30a646464"},
        {"-100", "3d6466"}, {"120000", "c30d"}, {"+7", "c108"},
        {"1234567890123456789012345678901234567890", "d40d23394f5b0d23394f5b0d23394f5b0d23394f5b"},
    };
    for (const auto& [text, want] : numbers) EXPECT_EQ(hex(rf::number_value(text)), want) << text;
    // The int64 overload is checked against the string overload at INT64_MIN, whose magnitude does
    // not fit in int64, so the overload cannot simply negate its argument.
    EXPECT_EQ(hex(rf::number_value(int64_t(-123433))), "3c59434466");
    EXPECT_EQ(rf::number_value(INT64_MIN), rf::number_value("-9223372036854775808"));
    // The empty string, a lone sign or point, two points, a letter, exponent notation and a 41st
    // digit are all refused with invalid_argument rather than encoded.
    for (const char* bad : {"", "-", ".", "1.2.3", "12a", "1e5", "12345678901234567890123456789012345678901"})
        EXPECT_THROW(rf::number_value(std::string(bad)), std::invalid_argument) << bad;

    // UTF-8 goes in and big-endian UTF-16 comes out: A is 0041, the euro sign is 20ac, and the
    // emoji outside the BMP becomes the surrogate pair d83d de00.
    EXPECT_EQ(hex(rf::nvarchar2_value("A\xe2\x82\xac\xf0\x9f\x98\x80")), "004120acd83dde00");  // A, euro, emoji
    // A truncated multi-byte sequence and a stray continuation byte are both refused.
    EXPECT_THROW(rf::nvarchar2_value("\xe2\x82"), std::invalid_argument);
    EXPECT_THROW(rf::nvarchar2_value("\x80"), std::invalid_argument);
    // 29 February in a leap year is accepted, with the time fields at their maxima.
    EXPECT_EQ(hex(rf::date_value(2024, 2, 29, 23, 59, 59)), "787c021d183c3c");
    // The time arguments are optional; year 0 and month 13 are refused.
    EXPECT_THROW(rf::date_value(0, 1, 1), std::invalid_argument);
    EXPECT_THROW(rf::date_value(2024, 13, 1), std::invalid_argument);
    // Hex input is read case-insensitively and written back in lower case.
    EXPECT_EQ(hex(rf::raw_value("00fFa5")), "00ffa5");
    // An odd number of digits and non-hex characters are both refused.
    EXPECT_THROW(rf::raw_value("abc"), std::invalid_argument);
    EXPECT_THROW(rf::raw_value("zz"), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Elements: byte order, KTB forms, length-prefixed rows

TEST(RowElements, FieldsInTheLogsByteOrder) {
    // Every field is read back with rd16/rd32 in the format's byte order, so one set of
    // expectations covers both orders; single bytes are the same either way.
    for (bool be : {false, true}) {
        SCOPED_TRACE(be ? "big-endian" : "little-endian");
        const rf::l11_format f{be, false};
        rf::irp_op irp;
        irp.h = {0x01020304, 0x01020300, 0x1234, true, 0x02};
        irp.itli = 3;
        irp.fb = 0x28;
        irp.lb = 3;
        irp.head = {0x0A0B0C0D, 0x0E0F};
        irp.next = {0x11121314, 0x1516};
        irp.slot = 0x0123;
        irp.tabn = 2;
        // Nine columns, with index 1 and indexes 3 to 7 NULL. The last column is 300 bytes, long
        // enough to need the long length form.
        irp.columns = {bytes{1}, cv{}, bytes{2, 3}, cv{}, cv{}, cv{}, cv{}, cv{}, bytes(300, 7)};
        const rf::element_list e = rf::irp_elements(irp, f);
        ASSERT_EQ(e.size(), 10u);
        const bytes& h = e[0];
        // 9 columns need (9 + 7) / 8 = 2 bitmap bytes.
        ASSERT_EQ(h.size(), 50u);  // 48 + 2 bitmap bytes
        EXPECT_EQ(rd32(&h[0], be), 0x01020304u);
        EXPECT_EQ(rd32(&h[4], be), 0x01020300u);
        EXPECT_EQ(rd16(&h[8], be), 0x1234);
        EXPECT_EQ(h[10], 0x22);
        EXPECT_EQ(h[11], 0x02);
        EXPECT_EQ(h[16], 0x28);
        // Byte 18 holds the column count, 9 here; the chained-insert test below reads the same
        // byte from real records.
        EXPECT_EQ(h[18], 9);
        EXPECT_EQ(rd32(&h[20], be), 0x0A0B0C0Du);
        EXPECT_EQ(rd16(&h[24], be), 0x0E0F);
        EXPECT_EQ(rd32(&h[28], be), 0x11121314u);
        EXPECT_EQ(rd16(&h[32], be), 0x1516);
        // 3 header + 6 next address + 2+1+3+1*5 + 303 column bytes
        EXPECT_EQ(rd16(&h[40], be), 3 + 6 + 2 + 1 + 3 + 5 + 303);
        EXPECT_EQ(rd16(&h[42], be), 0x0123);
        EXPECT_EQ(h[44], 2);
        // Bit i stands for column i: bits 1, 3, 4, 5, 6 and 7 give 0x02 + 0x08 + 0x10 + 0x20 +
        // 0x40 + 0x80 = 0xFA. Column 8 is present, so its bit in the second byte stays 0.
        EXPECT_EQ(h[45], 0xFA);  // columns 1, 3-7 NULL
        EXPECT_EQ(h[46], 0x00);
        // Element 1 is the first column; element 2, the NULL second column, is an empty element.
        // The 10 elements are the header plus one per column.
        EXPECT_TRUE(e[2].empty());

        rf::urp_op urp;
        urp.h.bdba = 0x0A000001;
        urp.flag = 0x04;
        urp.lock = 2;
        urp.ckix = 0x40;
        urp.tabn = 1;
        urp.slot = 0x0203;
        urp.ncol = 40;
        // A negative size change, stored as a 16-bit field: -3 reads back as 0xFFFD.
        urp.size = -3;
        urp.positions = {3, 9, 300};
        urp.values = {bytes{1}, cv{}, bytes{}};
        const rf::element_list u = rf::urp_elements(urp, f);
        // Five elements: the header, the positions, and one per value.
        ASSERT_EQ(u.size(), 5u);
        EXPECT_EQ(u[0].size(), 29u);
        EXPECT_EQ(u[0][10], 5);
        EXPECT_EQ(u[0][16], 0x04);
        EXPECT_EQ(u[0][18], 0x40);
        EXPECT_EQ(u[0][19], 1);
        EXPECT_EQ(rd16(&u[0][20], be), 0x0203);
        // The URP header keeps only the table's column count (40) and the count of changed columns
        // (3); position 300 exceeds both and is stored only in the positions element.
        EXPECT_EQ(u[0][22], 40);
        EXPECT_EQ(u[0][23], 3);
        EXPECT_EQ(rd16(&u[0][24], be), 0xFFFD);
        EXPECT_EQ(u[0][26], 0x06);  // the second and third values are NULL (an empty value is one)
        // Positions are 16-bit entries, so the third one, 300, starts at offset 4.
        EXPECT_EQ(rd16(&u[1][4], be), 300);

        rf::cfa_op cfa;
        cfa.itli = 5;
        cfa.tabn = 1;
        cfa.nrid = {0x06018A22, 7};
        cfa.flag = 0x20;
        cfa.lock = 5;
        cfa.slot = 4;
        const bytes c = rf::cfa_element(cfa, f);
        // CFA is a single fixed 32-byte element; its new row address, flag, lock and slot sit at
        // 16 to 25.
        ASSERT_EQ(c.size(), 32u);
        EXPECT_EQ(rd32(&c[16], be), 0x06018A22u);
        EXPECT_EQ(rd16(&c[20], be), 7);
        EXPECT_EQ(c[22], 0x20);
        EXPECT_EQ(c[23], 5);
        EXPECT_EQ(rd16(&c[24], be), 4);

        rf::lkr_op lkr;
        lkr.itli = 4;
        lkr.slot = 0x0102;
        lkr.tabn = 1;
        lkr.to = 4;
        const bytes l = rf::lkr_element(lkr, f);
        // The row-lock element is 20 bytes, with the ITL index at 10 and the lock target at 19.
        ASSERT_EQ(l.size(), 20u);
        EXPECT_EQ(l[10], 4);
        EXPECT_EQ(rd16(&l[16], be), 0x0102);
        EXPECT_EQ(l[19], 4);

        rf::suplog_record s;
        s.op = rf::suplog_op_update;
        s.flag = 0x04;
        s.objv = 0x17;
        s.firstcol_old = 46;
        s.firstcol_new = 47;
        s.row = rf::row_address{0x1880E2D3, 9};
        // Two supplemental keys, the second a NULL. Its id of 256 needs the full 16 bits of its
        // field.
        s.keys = {{34, bytes{0xC1, 0x0B}}, {256, cv{}}};
        const rf::element_list sl = rf::suplog_elements(s, f);
        ASSERT_EQ(sl.size(), 5u);
        EXPECT_EQ(sl[0].size(), 28u);
        // Key count. Elements after the header are the key ids, then the key lengths, then one
        // element per key value.
        EXPECT_EQ(rd16(&sl[0][2], be), 2);
        EXPECT_EQ(rd16(&sl[0][4], be), 0x17);
        EXPECT_EQ(rd16(&sl[0][6], be), 46);
        EXPECT_EQ(rd16(&sl[0][8], be), 47);
        // Byte 13 is the one header byte written from neither the record's op nor its flag, as far
        // as the inputs set here show.
        EXPECT_EQ(sl[0][13], 0x10);
        EXPECT_EQ(rd32(&sl[0][20], be), 0x1880E2D3u);
        EXPECT_EQ(rd16(&sl[0][24], be), 9);
        EXPECT_EQ(rd16(&sl[1][2], be), 256);
        EXPECT_EQ(rd16(&sl[2][0], be), 2);
        // A NULL key keeps its length as 0xFFFF and gets an empty value element (sl[4]) rather
        // than being left out.
        EXPECT_EQ(rd16(&sl[2][2], be), 0xFFFF);
        EXPECT_TRUE(sl[4].empty());
    }
}

TEST(RowElements, KtbFormsPutTheirFieldsAtTheEnd) {
    struct form {
        rf::ktb_op op;
        size_t unpadded, padded;
    };
    // Each KTB form lists its unpadded and padded sizes; padding adds 4 bytes to each.
    for (const form& k : {form{rf::ktb_op::Z, 4, 8}, form{rf::ktb_op::C, 12, 16}, form{rf::ktb_op::F, 20, 24},
                          form{rf::ktb_op::L, 28, 32}})
        for (bool be : {false, true})
            for (bool pad : {false, true}) {
                rf::ktb_redo r;
                r.op = k.op;
                r.xid = {0x0102, 0x0304, 0x05060708};
                r.uba = {0x11121314, 0x1516, 0x17};
                r.flg = 0x8000;
                r.scn_wrap = 0x0021;
                r.scn_base = 0x22232425;
                const bytes e = rf::ktb_element(r, {be, pad});
                SCOPED_TRACE(std::to_string(int(k.op)) + (be ? " BE" : " LE") + (pad ? " padded" : ""));
                // Only the element size and byte 1 tell padded and unpadded apart, which is why
                // the fields below are found by counting back from the end.
                ASSERT_EQ(e.size(), pad ? k.padded : k.unpadded);
                EXPECT_EQ(e[0], uint8_t(k.op));
                EXPECT_EQ(e[1], pad ? 0x0d : 0x05);
                // end walks backwards past each group of fields, so a form that holds another
                // form's fields plus more is checked by the shared code after it.
                size_t end = e.size();
                if (k.op == rf::ktb_op::L) {
                    EXPECT_EQ(rd32(&e[end - 4], be), 0x22232425u);
                    EXPECT_EQ(rd16(&e[end - 6], be), 0x0021);
                    EXPECT_EQ(rd16(&e[end - 8], be), 0x8000);
                    end -= 8;
                }
                // Form Z carries none of the fields set above.
                if (k.op == rf::ktb_op::Z) continue;
                EXPECT_EQ(e[end - 1], 0);  // filler
                EXPECT_EQ(e[end - 2], 0x17);
                EXPECT_EQ(rd16(&e[end - 4], be), 0x1516);
                EXPECT_EQ(rd32(&e[end - 8], be), 0x11121314u);
                // Form C carries only the undo address, 8 bytes plus the field at end - 2 and a
                // zero filler; forms F and L also carry the XID before it.
                if (k.op == rf::ktb_op::C) continue;
                EXPECT_EQ(rd32(&e[end - 12], be), 0x05060708u);
                EXPECT_EQ(rd16(&e[end - 14], be), 0x0304);
                EXPECT_EQ(rd16(&e[end - 16], be), 0x0102);
            }
}

TEST(RowElements, MultiRowInsertRowsAreLengthPrefixed) {
    for (bool be : {false, true}) {
        rf::qmi_op q;
        q.slots = {4, 5, 6};
        q.lock = 2;
        // Three rows: one with a short value, a NULL and a 250-byte value; one with a 251-byte and
        // a 3000-byte value; and one with no columns at all.
        q.rows = {{0x2c, 2, {bytes{0xC1, 0x02}, cv{}, bytes(250, 'a')}},
                  {0x2c, 2, {bytes(251, 'b'), bytes(3000, 'c')}},
                  {0x2c, 2, {}}};
        const rf::element_list e = rf::qmi_elements(q, {be, false});
        ASSERT_EQ(e.size(), 4u);
        // The QMI header is 20 bytes: byte 16 holds the first slot, 17 the lock, and 18 the number
        // of rows.
        EXPECT_EQ(e[0].size(), 20u);
        EXPECT_EQ(e[0][10], 11);
        EXPECT_EQ(e[0][16], 4);  // first slot
        EXPECT_EQ(e[0][17], 2);
        EXPECT_EQ(e[0][18], 3);
        // Element 1 is the slot list, one 16-bit slot each; the third slot, 6, is at offset 4.
        EXPECT_EQ(rd16(&e[1][4], be), 6);
        // The rows are read back by the independent decoder; its column numbers start at 1.
        const auto rows = qmi_rows(e, 0, be);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].at(1), cv(bytes{0xC1, 0x02}));
        EXPECT_FALSE(rows[0].at(2).has_value());
        EXPECT_EQ(rows[0].at(3)->size(), 250u);
        EXPECT_EQ(rows[1].at(1)->size(), 251u);
        EXPECT_EQ(rows[1].at(2)->size(), 3000u);
        // A row with no columns comes back empty, not as a row of NULLs.
        EXPECT_TRUE(rows[2].empty());
        // 251 bytes take the 0xFE form: 0xFE, then the length in the log's byte order.
        const bytes& data = e[3];
        // Element 2 holds each row's offset into the data element (e[3]); its first entry gives
        // the second row's start.
        const size_t second = rd16(&e[2][0], be);
        // Byte 3 of the second row is where its first column, the 251-byte value, begins.
        EXPECT_EQ(data[second + 3], 0xFE);
        EXPECT_EQ(rd16(&data[second + 4], be), 251);
        // The matching multi-row delete reuses the header and slot list, so its slot element must
        // equal the insert's byte for byte.
        const rf::element_list d = rf::qmd_elements({q.h, 1, 0, 2, q.slots}, {be, false});
        ASSERT_EQ(d.size(), 2u);
        // Only the op code byte tells the two headers apart: 11 for the insert and 12 for the
        // delete.
        EXPECT_EQ(d[0][10], 12);
        EXPECT_EQ(d[1], e[1]);
    }
}

// ---------------------------------------------------------------------------------------------
// Against real Oracle records

// The 11.2 update (a row in two pieces: the update is on the last piece, the supplemental header
// names the head) built field by field from its values, and its redo change encoded whole.
TEST(RowRealRecords, Update11gIsBuiltByteForByte) {
    // Three change vectors: the undo is changes[1] and the redo changes[2].
    REAL_OR_SKIP(rec, "Ops_LKR_URP_LMN_BindingTest/testSapSd_11_2_0_4/rrUpdate1");
    ASSERT_EQ(rec.changes.size(), 3u);
    const dchange &undo = rec.changes[1], &redo = rec.changes[2];
    // The expected old, new and supplemental values come from the real record's own JSON, not from
    // constants here.
    const nlohmann::json& row = (*rec.item)["expected"]["rules"]["rows"][0];

    rf::urp_op u;
    u.h = {0x1880e2d3, 0x1880e2d2, 0x12fa, true, 0x01};
    u.itli = 5;
    u.flag = rf::fb_last;
    u.lock = 0;
    u.ckix = 0x40;
    u.slot = 8;
    u.ncol = 255;
    u.positions = {12};
    // Only column 12 changes, and its old value goes to the undo side.
    u.values = {unhex(row["old_image"][0]["hex"])};
    rf::suplog_record s;
    s.op = rf::suplog_op_update;
    s.flag = rf::fb_last;
    s.objv = 1;
    s.firstcol_old = s.firstcol_new = 46;
    s.row = rf::row_address{0x1880e2d3, 9};
    for (const auto& k : row["supplemental"])
        s.keys.push_back({k["id"].get<uint16_t>(), k["hex"].is_null() ? cv{} : cv{unhex(k["hex"])}});
    // Every supplemental column of the real record is carried, NULLs included; 254 keys make a
    // long element list that checks ids and lengths at scale.
    ASSERT_EQ(s.keys.size(), 254u);

    // Undo side: a form-C KTB, then the URP and its elements, then the supplemental elements. The
    // real undo starts with two more elements that this test does not build, hence the offset of 2
    // below.
    rf::element_list mine_undo = {rf::ktb_element({rf::ktb_op::C, {}, {0x0d475e7e, 0x41d0, 0x30}}, unpadded)};
    for (auto& e : rf::urp_elements(u, unpadded)) mine_undo.push_back(e);
    for (auto& e : rf::suplog_elements(s, unpadded)) mine_undo.push_back(e);
    ASSERT_EQ(undo.el.size(), 2 + mine_undo.size());
    expect_elements(mine_undo, 0, undo.el, 2, mine_undo.size(), "5.1");

    // The redo change is the undo URP moved into the data block: the same row and column with a
    // different lock byte and the new value.
    rf::urp_op r = u;
    r.h.in_undo = false;
    r.lock = 5;
    r.values = {unhex(row["new_image"][0]["hex"])};
    rf::change c;
    c.layer = 11;
    c.code = 5;
    c.cls = 1;
    c.afn = 0x62;
    c.dba = 0x1880e2d3;
    c.obj = 665466;
    c.scn = 0x0045e3c487e2ull;
    c.seq = 2;
    // The redo KTB carries a different undo address from the undo vector's.
    c.elements = {rf::ktb_element({rf::ktb_op::C, {}, {0x0d475e83, 0x41d0, 0x01}}, unpadded)};
    for (auto& e : rf::urp_elements(r, unpadded)) c.elements.push_back(e);
    expect_elements(c.elements, 0, redo.el, 0, redo.el.size(), "11.5");

    rf::log_options o;
    o.compatibility_vsn = 0x0B020000;
    rf::log_writer w(o);
    rf::record one;
    one.scn = c.scn;
    one.changes = {c};
    // The whole record is encoded through the writer, so the change header, length array and
    // element layout are checked as well as the elements.
    const bytes encoded = w.encode(one);
    // Oracle leaves whatever was in memory in the padding behind each element.
    std::vector<std::pair<size_t, size_t>> padding;
    // Each element is padded to a multiple of 4: a 29-byte element covers 32 bytes, and bytes 29
    // to 31 of its slot are masked.
    size_t at = 24 + 12;  // the change header and the length array of 4 elements
    for (const bytes& e : redo.el) {
        padding.push_back({at + e.size(), at + (e.size() + 3) / 4 * 4});
        at += (e.size() + 3) / 4 * 4;
    }
    // The writer's first 24 bytes, the record header, are skipped, and the rest is compared with
    // the real change's byte range.
    expect_bytes(bytes(encoded.begin() + 24, encoded.end()),
                 bytes(rec.b.begin() + long(redo.offset), rec.b.begin() + long(redo.offset + redo.length)), padding,
                 "the whole 11.5 change vector");
}

// A 19c insert, update and delete of the same SCOTT.EMP row, each made by row_transaction from
// the row's values. Byte 17 of the 20-byte supplemental header is 0x02 in every 19c record and 0
// in 11.2; no field is known there, the writer leaves it 0.
TEST(RowRealRecords, InsertUpdateDelete19cAreComposedAsOracleDoes) {
    REAL_OR_SKIP(ins, "Op11_2_Test/singleRedoRecord/rrInsert1");
    REAL_OR_SKIP(upd, "Op11_5_Test/singleRedoRecord/rrUpdate1");
    REAL_OR_SKIP(del, "Op11_3_Test/singleRedoRecord/rrDelete1");
    rf::row_table emp;
    emp.obj = emp.dataobj = 75585;
    emp.hdba = 0x030000da;
    emp.afn = 12;
    // The EMP row's eight values in column order; DATE is given without a time, so the time fields
    // take the function's defaults.
    const rf::row_image ward = {rf::number_value(7521),  rf::varchar2_value("WARD"), rf::varchar2_value("SALESMAN"),
                                rf::number_value(7698),  rf::date_value(1981, 2, 22), rf::number_value(1250),
                                rf::number_value(500),   rf::number_value(30)};
    // Masks byte 17 of the supplemental header, the byte described above the test.
    const std::vector<std::pair<size_t, size_t>> suplog_byte17 = {{17, 18}};

    {
        SCOPED_TRACE("insert");
        // The last argument differs between cases: 1 for the insert and 2 for the update and
        // delete. The test passes it as given.
        rf::row_transaction tx({7, 0x12, 0xcee}, padded, 1);
        // The result is a list of records; a single-block insert gives one record of three
        // changes.
        const auto recs = tx.insert(emp, {0x030000db, 0}, ward);
        ASSERT_EQ(recs.size(), 1u);
        ASSERT_EQ(recs[0].changes.size(), 3u);
        const auto& mu = recs[0].changes[1].elements;
        const auto& mr = recs[0].changes[2].elements;
        const auto& ru = ins.changes.at(1).el;
        const auto& rr = ins.changes.at(2).el;
        // Elements 0 and 1 of the undo change are not compared.
        expect_bytes(mu.at(2), ru.at(2), {}, "undo KTB");
        expect_bytes(mu.at(3), ru.at(3), {}, "undo DRP");
        expect_bytes(mu.at(4), ru.at(4), suplog_byte17, "supplemental header");
        EXPECT_EQ(mu.size(), ru.size());
        // Bytes 16 to 22 of the redo KTB hold the undo address, which depends on where this writer
        // placed the undo.
        expect_bytes(mr.at(0), rr.at(0), {{16, 23}}, "redo KTB (F; the undo address is this writer's)");
        // The IRP header plus the eight columns are compared exactly.
        expect_elements(mr, 1, rr, 1, 9, "IRP and columns");
        EXPECT_EQ(mr.size(), rr.size());
        const rf::change& c = recs[0].changes[2];
        const dchange& rc = ins.changes.at(2);
        // Besides the elements, the redo change header must name the same layer, op, class, file,
        // block and object as Oracle's.
        EXPECT_EQ(std::make_tuple(c.layer, c.code, c.cls, c.afn, c.dba, c.obj),
                  std::make_tuple(rc.layer, rc.code, rc.cls, rc.afn, rc.dba, rc.obj));
    }
    {
        SCOPED_TRACE("update");
        rf::row_transaction tx({3, 0x10, 0xef7}, padded, 2);
        rf::row_image after = ward;
        // Columns 5 and 6 change, 1250 to 1500 and 500 to 800; the other six stay as before.
        after[5] = rf::number_value(1500);
        after[6] = rf::number_value(800);
        const auto recs = tx.update(emp, {0x030000db, 0}, ward, after);
        const auto& mu = recs.at(0).changes.at(1).elements;
        const auto& mr = recs.at(0).changes.at(2).elements;
        const auto& ru = upd.changes.at(1).el;
        const auto& rr = upd.changes.at(2).el;
        ASSERT_EQ(mu.size(), ru.size());
        // Five elements from index 2: the undo KTB, the URP, the positions and the two old values.
        expect_elements(mu, 2, ru, 2, 5, "undo KTB, URP, positions, old values");
        expect_bytes(mu.at(7), ru.at(7), suplog_byte17, "supplemental header");
        ASSERT_EQ(mr.size(), rr.size());
        // Four redo elements from index 1: the URP, the positions and the two new values.
        expect_elements(mr, 1, rr, 1, 4, "redo URP, positions, new values");
    }
    {
        SCOPED_TRACE("delete");
        rf::row_transaction tx({6, 0x1b, 0x1043}, padded, 2);
        // A delete needs only the old image; the undo re-inserts it and the redo is a single DRP
        // element.
        const auto recs = tx.remove(emp, {0x030000df, 2}, ward);
        const auto& mu = recs.at(0).changes.at(1).elements;
        const auto& mr = recs.at(0).changes.at(2).elements;
        const auto& ru = del.changes.at(1).el;
        const auto& rr = del.changes.at(2).el;
        ASSERT_EQ(mu.size(), ru.size());
        // The undo IRP's unused address fields hold left-over bytes in the real record.
        expect_bytes(mu.at(3), ru.at(3), {{20, 40}}, "undo IRP");
        // All eight old values must match exactly.
        expect_elements(mu, 4, ru, 4, 8, "old values");
        // Element 12 is the supplemental header, after the KTB, IRP and eight values from index 2.
        expect_bytes(mu.at(12), ru.at(12), suplog_byte17, "supplemental header");
        expect_elements(mr, 1, rr, 1, 1, "redo DRP");
    }
}

// A 19c row inserted in two pieces (the last piece logged first): both supplemental headers are
// 28 bytes and name the piece logged first.
TEST(RowRealRecords, ChainedInsert19cIsComposedAsOracleDoes) {
    REAL_OR_SKIP(tail, "PartialRollback_Test/unpairedRedoRecords/rrInsert3");
    REAL_OR_SKIP(head, "PartialRollback_Test/unpairedRedoRecords/rrInsert4");
    rf::row_table t;
    t.obj = t.dataobj = 0x2a7db;
    t.hdba = 0x08c4d432;
    t.maxfr = 0x097d;
    t.objv = 0x2e;
    const auto& tail_redo = tail.changes.at(1).el;
    const auto& head_redo = head.changes.at(1).el;
    // Byte 18 of each real IRP is its column count, so the tail piece has 255 columns and the head
    // piece 104.
    ASSERT_EQ(tail_redo.at(1).at(18), 255);
    ASSERT_EQ(head_redo.at(1).at(18), 104);
    // The row is rebuilt head first: columns 0 to 103 come from the head piece and 104 to 358 from
    // the tail.
    rf::row_image row = image_of(head_redo, 2, 104, 104);
    for (const cv& v : image_of(tail_redo, 2, 255, 255)) row.push_back(v);

    rf::row_transaction tx({0x63, 0x1b, 0x2a65e8}, padded, 2);
    // Two addresses, one per piece, with each piece's first column index: {0, 104} splits the 359
    // columns as the real records do. The result lists the tail's record first, the order Oracle
    // logged them.
    const auto recs = tx.insert_chained(t, {{0x1718425a, 0x0f}, {0x1718425a, 0x0e}}, {0, 104}, row);
    ASSERT_EQ(recs.size(), 2u);
    const std::pair<const real_record*, size_t> order[] = {{&tail, 255}, {&head, 104}};
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k == 0 ? "tail piece, logged first" : "head piece");
        const real_record& real = *order[k].first;
        const size_t cc = order[k].second;
        const auto& mine = recs[k].changes;
        // The undo and redo are taken as the last two changes, so any changes before them in a
        // record do not shift the indexes.
        const auto& mu = mine.at(mine.size() - 2).elements;
        const auto& mr = mine.back().elements;
        // In these real records the undo is change 0 and the redo change 1.
        const auto& ru = real.changes.at(0).el;
        const auto& rr = real.changes.at(1).el;
        expect_bytes(mu.at(3), ru.at(3), {{19, 20}}, "undo DRP");
        expect_bytes(mu.at(4), ru.at(4), {}, "28-byte supplemental header");
        // The previous-piece address and the bytes behind the bitmap are left-overs.
        expect_bytes(mr.at(1), rr.at(1), {{20, 28}, {45 + (cc + 7) / 8, 80}}, "IRP");
        expect_elements(mr, 2, rr, 2, cc, "columns");
    }
}

// A 19c row moved by an update (already migrated, its data moves again): IRP at the new place,
// DRP at the old, CFA at the head, all three tied to the head by 28-byte headers; the transaction
// holds a different ITL slot in each of the three blocks.
TEST(RowRealRecords, MigratedRow19cIsComposedAsOracleDoes) {
    REAL_OR_SKIP(ins, "Ops_IRP_DRP_BindingTest/test_IRP_DRP_CFA_Binding/rrInsert1");
    REAL_OR_SKIP(del, "Ops_IRP_DRP_BindingTest/test_IRP_DRP_CFA_Binding/rrDelete1");
    REAL_OR_SKIP(cfa, "Ops_IRP_DRP_BindingTest/test_IRP_DRP_CFA_Binding/rrCfa1");
    rf::row_table t;
    t.obj = t.dataobj = 0x2a4d8;
    t.hdba = 0x05c01ef2;
    t.maxfr = 0x097d;
    t.objv = 0x17;
    // Column 94 is a supplemental key; a CFA's undo must log it.
    t.key_columns = {94};
    const auto& ins_redo = ins.changes.at(1).el;
    const auto& del_undo = del.changes.at(0).el;
    // The 93 columns before and after come from the real undo and redo; image_of adds the 94th as
    // NULL.
    const rf::row_image before = image_of(del_undo, 4, 93, 94), after = image_of(ins_redo, 2, 93, 94);
    const rf::row_address head{0x060186cb, 4}, from{0x05c30f71, 0}, to{0x06018a22, 0};

    rf::row_transaction tx({0x56, 7, 0x336d1e}, padded, 1);
    // ITL slots set per block before migrate: 5 in the head block and 6 in the old block. The new
    // block is not set here.
    tx.itl(head.dba, 5);
    tx.itl(from.dba, 6);
    // Three records in order: the IRP at the new place, the DRP at the old place, and the CFA at
    // the head.
    const auto recs = tx.migrate(t, head, from, to, before, after);
    ASSERT_EQ(recs.size(), 3u);
    // Both lambdas return the element list by value, so the copies stay valid on their own.
    auto undo_of = [](const rf::record& r) { return r.changes.at(r.changes.size() - 2).elements; };
    auto redo_of = [](const rf::record& r) { return r.changes.back().elements; };
    {
        SCOPED_TRACE("IRP at the new place");
        const auto mu = undo_of(recs[0]), mr = redo_of(recs[0]);
        expect_bytes(mu.at(3), ins.changes.at(0).el.at(3), {{19, 20}}, "undo DRP");
        expect_bytes(mu.at(4), ins.changes.at(0).el.at(4), {}, "supplemental header");
        expect_bytes(mr.at(1), ins_redo.at(1), {}, "IRP");
        expect_elements(mr, 2, ins_redo, 2, 93, "new values");
    }
    {
        SCOPED_TRACE("DRP at the old place");
        const auto mu = undo_of(recs[1]), mr = redo_of(recs[1]);
        expect_bytes(mr.at(1), del.changes.at(1).el.at(1), {}, "DRP");
        // Three ranges of the undo IRP hold left-over bytes in the real record.
        expect_bytes(mu.at(3), del_undo.at(3), {{19, 20}, {26, 40}, {57, 60}}, "undo IRP");
        expect_elements(mu, 4, del_undo, 4, 93, "old values");
        // Element 97 follows the 4 leading elements and the 93 old values.
        expect_bytes(mu.at(97), del_undo.at(97), {}, "supplemental header");
    }
    {
        SCOPED_TRACE("CFA at the head");
        const auto mu = undo_of(recs[2]), mr = redo_of(recs[2]);
        // Bytes 28 to 31 of the CFA are not compared.
        expect_bytes(mr.at(1), cfa.changes.at(1).el.at(1), {{28, 32}}, "CFA");
        expect_bytes(mu.at(3), cfa.changes.at(0).el.at(3), {{22, 24}, {28, 32}}, "undo CFA");
        ASSERT_EQ(mu.size(), cfa.changes.at(0).el.size());
        // Four elements from index 4 make up the supplemental record, including the value of key
        // column 94.
        expect_elements(mu, 4, cfa.changes.at(0).el, 4, 4, "supplemental record with its key column");
    }
}

// ---------------------------------------------------------------------------------------------
// Transactions of row changes

TEST(RowTransaction, RejectsChangesThatCannotBeLoggedSo) {
    rf::row_table t;
    t.obj = t.dataobj = 70100;
    t.hdba = 0x01000080;
    const rf::row_image row = {rf::number_value(1), rf::varchar2_value("a"), rf::varchar2_value("b")};
    rf::row_transaction tx({1, 2, 3}, unpadded);
    rf::row_image shorter = row;
    // An update must keep the stored column count; turning the last stored column to NULL would
    // shorten the row, so it is refused.
    shorter[2] = std::nullopt;  // the last stored column to NULL changes the stored count
    EXPECT_THROW(tx.update(t, {0x01000081, 0}, row, shorter), std::invalid_argument);
    // An update that changes nothing is refused too.
    EXPECT_THROW(tx.update(t, {0x01000081, 0}, row, row), std::invalid_argument);
    // A present but empty value cannot be logged apart from NULL, so the insert is refused.
    EXPECT_THROW(tx.insert(t, {0x01000081, 0}, {rf::number_value(1), bytes{}}), std::invalid_argument);
    // A chained insert needs at least two pieces.
    EXPECT_THROW(tx.insert_chained(t, {{0x01000081, 0}}, {0}, row), std::invalid_argument);
    // The second piece starting at column 3 of a 3-column row would be empty.
    EXPECT_THROW(tx.insert_chained(t, {{0x01000081, 0}, {0x01000082, 0}}, {0, 3}, row), std::invalid_argument);
    // Migrating with the old place equal to the head is refused.
    EXPECT_THROW(tx.migrate(t, {0x01000081, 0}, {0x01000081, 0}, {0x01000082, 0}, row, row), std::invalid_argument);
    // No savepoint 1 exists yet, so rollback_to(1) is refused.
    EXPECT_THROW(tx.rollback_to(1), std::invalid_argument);
    // A transaction id whose third field is 0 is refused by the constructor.
    EXPECT_THROW(rf::row_transaction({1, 2, 0}, unpadded), std::invalid_argument);
    // Every refused call above threw before it logged anything, so the savepoint is still 0.
    EXPECT_EQ(tx.savepoint(), 0u);  // nothing was logged by the refused calls
    tx.insert(t, {0x01000081, 0}, row);
    tx.commit();
    // Once committed, the transaction takes no further changes and cannot commit again; both are
    // logic errors rather than bad arguments.
    EXPECT_THROW(tx.insert(t, {0x01000081, 1}, row), std::logic_error);
    EXPECT_THROW(tx.commit(), std::logic_error);

    rf::row_transaction lean({1, 3, 4}, unpadded);
    // In lean mode row changes are written without being kept, so changes() stays empty and a
    // rollback, which would need them, throws.
    lean.lean(true);
    lean.insert(t, {0x01000081, 2}, row);
    EXPECT_TRUE(lean.changes().empty());
    EXPECT_THROW(lean.rollback(), std::logic_error);
}

// ---------------------------------------------------------------------------------------------
// The "rows" scenario, read back

namespace {

// One written log's options, kept for its byte order, and its records decoded back from the image.
struct written_log {
    rf::log_options options;
    std::vector<drecord> records;
};

// Each log of the scenario is written by its own writer and read back at once from that writer's
// image.
std::vector<written_log> write_all(const rf::scenario& s) {
    std::vector<written_log> out;
    for (size_t i = 0; i < rf::scenario_log_count(s); ++i) {
        rf::log_writer w(rf::scenario_log_options(s, i));
        rf::write_scenario_log(w, s, i);
        out.push_back({w.options(), read_records(w.image(), w)});
    }
    return out;
}

// Each log is mined on its own with its byte order, and the changes of all logs are then merged.
mine_result mine(const std::vector<written_log>& logs) {
    mine_result all;
    for (const written_log& l : logs) {
        mini_miner m(l.options.big_endian);
        for (const drecord& r : l.records) m.record(r);
        mine_result one = m.result();
        for (auto& c : one.changes) all.changes.push_back(std::move(c));
        for (auto& x : one.rolled_back) all.rolled_back.push_back(x);
    }
    // Stable, so changes with equal commit SCNs, such as the rows of one transaction, keep the
    // order they were mined in. The result is compared by index with the scenario's list, which
    // must therefore also be in commit-SCN order.
    std::stable_sort(all.changes.begin(), all.changes.end(),
                     [](const auto& a, const auto& b) { return a.commit_scn < b.commit_scn; });
    return all;
}

}  // namespace

TEST(RowsScenario, ReadsBackAsItsExpectedChangesInEveryLayout) {
    struct layout {
        const char* name;
        unsigned bs;
        bool be;
        uint8_t type;
        unsigned threads;
    };
    // Block sizes, both byte orders, two file type bytes and one or two threads, in combinations;
    // every layout must mine to the same changes.
    const layout layouts[] = {
        {"512 LE", 512, false, 0x22, 1},          {"1024 BE", 1024, true, 0x22, 1},
        {"4096 LE 0x42", 4096, false, 0x42, 1},   {"512 BE 0x42", 512, true, 0x42, 1},
        {"1024 LE two threads", 1024, false, 0x22, 2}, {"512 BE 0x42 two threads", 512, true, 0x42, 2},
    };
    for (const layout& l : layouts) {
        SCOPED_TRACE(l.name);
        rf::scenario_params p;
        p.sequence = 7;
        p.block_size = l.bs;
        p.big_endian = l.be;
        p.file_type = l.type;
        p.threads = l.threads;
        const rf::scenario s = rf::build_scenario("rows", p);
        // One log per thread.
        ASSERT_EQ(rf::scenario_log_count(s), l.threads);
        const std::vector<written_log> logs = write_all(s);
        for (const written_log& w : logs) {
            EXPECT_EQ(w.options.compatibility_vsn, 0x0B200000u);
            EXPECT_EQ(w.options.change_header_size, 24u);
        }
        const mine_result got = mine(logs);

        // Rolled-back XIDs are compared as ordered vectors.
        EXPECT_EQ(got.rolled_back, s.rolled_back_xids);
        ASSERT_EQ(got.changes.size(), s.changes.size());
        for (size_t i = 0; i < s.changes.size(); ++i) {
            const rf::expected_change& want = s.changes[i];
            const mined_change& c = got.changes[i];
            SCOPED_TRACE("change " + std::to_string(i) + ": " + want.operation + " " + want.table);
            EXPECT_EQ(c.xid, want.xid);
            EXPECT_EQ(c.commit_scn, want.commit_scn);
            EXPECT_EQ(c.operation, want.operation);
            EXPECT_EQ(c.obj, want.obj_id);
            // Images are compared as maps from column to value, so column order in the images does
            // not matter.
            EXPECT_EQ(c.old_v, as_map(want.old_values));
            EXPECT_EQ(c.new_v, as_map(want.new_values));
            EXPECT_EQ(c.key, as_map(want.key));
        }
    }
}

TEST(RowsScenario, CoversEveryKindOfChangeItPromises) {
    // The two-argument form builds a single-thread scenario.
    const rf::scenario s = rf::build_scenario("rows", 1, 1);
    std::map<std::string, int> ops;
    int with_key = 0, without_key = 0, to_null = 0, null_inside = 0;
    for (const auto& c : s.changes) {
        ++ops[c.operation];
        if (c.operation == "update") (c.key.empty() ? without_key : with_key)++;
        // A NULL among an update's new values counts as a set-to-NULL; a NULL in any other
        // change's new values counts as a NULL inside the row.
        for (const auto& v : c.new_values) (c.operation == "update" ? to_null : null_inside) += !v.value;
    }
    EXPECT_EQ(s.changes.size(), 19u);
    EXPECT_EQ(ops["insert"], 10);
    EXPECT_EQ(ops["update"], 7);
    EXPECT_EQ(ops["delete"], 2);
    EXPECT_GE(with_key, 3);
    EXPECT_GE(without_key, 2);  // EVENTS, and the migrated row
    EXPECT_GE(to_null, 1);
    EXPECT_GE(null_inside, 2);
    EXPECT_EQ(s.rolled_back_xids, std::vector<std::string>{"0007.003.00007007"});

    // The record kinds behind them: one QMI, three chained pieces, a CFA, compensations.
    const std::vector<written_log> logs = write_all(s);
    std::map<std::string, int> kinds;
    // Only logs[0] is scanned; this scenario has one log.
    for (const drecord& r : logs[0].records)
        for (size_t i = 0; i < r.changes.size(); ++i) {
            const dchange& c = r.changes[i];
            if (c.layer != 11) continue;
            // A layer-11 change followed by a layer-5 change with code 6 or 11 is counted as a
            // compensation.
            const bool comp = i + 1 < r.changes.size() && r.changes[i + 1].layer == 5 &&
                              (r.changes[i + 1].code == 6 || r.changes[i + 1].code == 11);
            ++kinds[(comp ? "compensating " : "") + std::to_string(c.code)];
            // Byte 16 of the IRP header is its flag byte; uncompensated inserts whose flag differs
            // from a whole row's 0x2c are counted per flag value.
            if (c.code == 2 && !comp && c.el[1][16] != 0x2c) ++kinds["piece fb " + std::to_string(c.el[1][16])];
        }
    EXPECT_EQ(kinds["11"], 1);
    EXPECT_EQ(kinds["8"], 1);
    EXPECT_EQ(kinds["piece fb 40"], 1);  // H|F
    EXPECT_EQ(kinds["piece fb 0"], 1);   // a middle piece
    EXPECT_EQ(kinds["piece fb 4"], 1);   // L
    EXPECT_EQ(kinds["piece fb 12"], 1);  // F|L: the migrated data
    // Six compensations in all, over delete, update and insert codes.
    EXPECT_EQ(kinds["compensating 3"] + kinds["compensating 5"] + kinds["compensating 2"], 6);
}

TEST(RowsScenario, TwoThreadsInterleaveInScnOrder) {
    rf::scenario_params p;
    p.sequence = 12;
    // Threads are numbered from p.thread upwards, so the two logs are threads 3 and 4.
    p.thread = 3;
    p.threads = 2;
    const rf::scenario s = rf::build_scenario("rows", p);
    const std::vector<written_log> logs = write_all(s);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].options.thread, 3);
    EXPECT_EQ(logs[1].options.thread, 4);
    std::set<uint64_t> seen;
    std::map<std::string, size_t> home;  // XID -> log
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(logs[i].options.sequence, 12u);
        uint64_t last = 0;
        for (const drecord& r : logs[i].records) {
            // SCNs rise strictly within each log and are never shared between logs.
            EXPECT_GT(r.scn, last);
            last = r.scn;
            EXPECT_TRUE(seen.insert(r.scn).second) << "SCN " << r.scn << " in both logs";
            for (const dchange& c : r.changes)
                if (c.layer == 5 && c.code == 2) {
                    const std::string x = rf::xid_text({usn_of_class(c.cls), rd16(&c.el[0][0], false),
                                                        rd32(&c.el[0][4], false)});
                    EXPECT_FALSE(home.count(x));
                    home[x] = i;
                }
        }
    }
    // Nine transactions in all across the two logs.
    EXPECT_EQ(home.size(), 9u);
    // The logs' SCN ranges overlap: each log has records before and after the other's first.
    EXPECT_LT(logs[0].records.front().scn, logs[1].records.front().scn);
    EXPECT_GT(logs[0].records.back().scn, logs[1].records.front().scn);
    // Each expected change names the thread of the log in which its transaction started.
    for (const auto& c : s.changes) EXPECT_EQ(c.thread, home.at(c.xid) == 0 ? 3 : 4) << c.xid;
}

TEST(RowsScenario, ExpectedJsonHasTheChangesInMiningOrder) {
    rf::scenario_params p;
    p.threads = 2;
    p.sequence = 5;
    const rf::scenario s = rf::build_scenario("rows", p);
    // The file names are given in log order and appear in each log's entry.
    const nlohmann::json j = nlohmann::json::parse(rf::expected_json(s, {"a_1.log", "a_2.log"}));
    EXPECT_EQ(j["scenario"], "rows");
    EXPECT_EQ(j["dbid"], s.options.db_id);
    ASSERT_EQ(j["logs"].size(), 2u);
    EXPECT_EQ(j["logs"][1]["thread"], 2);
    EXPECT_EQ(j["logs"][1]["sequence"], 5);
    EXPECT_EQ(j["logs"][1]["file"], "a_2.log");
    EXPECT_EQ(j["rolled_back_xids"], nlohmann::json::array({"0007.003.00007007"}));
    ASSERT_EQ(j["changes"].size(), s.changes.size());
    uint64_t last = 0;
    for (size_t i = 0; i < s.changes.size(); ++i) {
        const auto& c = j["changes"][i];
        const auto& want = s.changes[i];
        // Commit SCNs may repeat but never fall.
        EXPECT_GE(c["commit_scn"].get<uint64_t>(), last);
        last = c["commit_scn"];
        EXPECT_EQ(c["xid"], want.xid);
        EXPECT_EQ(c["operation"], want.operation);
        EXPECT_EQ(c["obj_id"], want.obj_id);
        EXPECT_EQ(c["owner"], "APP");
        EXPECT_EQ(c["table"], want.table);
        for (const char* image : {"old", "new", "key"}) {
            // The JSON keys "old", "new" and "key" map to the old values, new values and key of
            // the expected change.
            const auto& list = std::string(image) == "old" ? want.old_values
                               : std::string(image) == "new" ? want.new_values
                                                              : want.key;
            std::map<uint16_t, cv> from_json;
            int prev = 0;
            for (const auto& col : c[image]) {
                // Each column is a pair [id, hex or null], with ids strictly ascending.
                EXPECT_GT(col[0].get<int>(), prev) << "columns by ascending id";
                prev = col[0];
                from_json[col[0].get<uint16_t>()] = col[1].is_null() ? cv{} : cv{unhex(col[1])};
            }
            EXPECT_EQ(from_json, as_map(list)) << image;
        }
    }
    // T1's insert: CITY NULL inside the row, STATUS (trailing NULL) absent.
    const auto& first = j["changes"][0];
    // Column 4 is listed with a null value because later columns hold data; the trailing NULL
    // column is left out, so the list has 6 entries.
    EXPECT_EQ(first["new"][3], nlohmann::json::array({4, nullptr}));
    EXPECT_EQ(first["new"].size(), 6u);

    // The "transactions" scenario keeps its own format.
    const nlohmann::json t = nlohmann::json::parse(rf::expected_json(rf::build_scenario("transactions", 7, 1)));
    // The "transactions" scenario's JSON has its own top-level keys and no "changes" array.
    for (const char* k : {"scenario", "sequence", "thread", "dbid", "apply_side_name", "entries"})
        EXPECT_TRUE(t.contains(k)) << k;
    EXPECT_FALSE(t.contains("changes"));
}

TEST(RowsScenario, LogFileNamesCarryThreadAndSequence) {
    const struct {
        const char* pattern;
        uint16_t thread;
        uint32_t seq;
        bool several;
        const char* want;
    } cases[] = {
        {"arch.log", 1, 7, false, "arch.log"},
        {"arch.log", 2, 7, true, "arch_2.log"},
        {"dir.d/arch", 2, 7, true, "dir.d/arch_2"},
        {"arch_%t_%s.dbf", 2, 9, true, "arch_2_9.dbf"},
        {"log%s", 1, 42, false, "log42"},
        {"100%", 1, 1, false, "100%"},
    };
    // With several logs the thread goes before the extension, or at the end when the last path
    // part has none, even after a dotted directory. A pattern with %t or %s gets them substituted
    // instead; a % followed by neither is kept.
    for (const auto& c : cases)
        EXPECT_EQ(rf::log_file_name(c.pattern, c.thread, c.seq, c.several), c.want) << c.pattern;
}

TEST(RowsScenario, DictionaryNamesTheTablesTheLogChanges) {
    const rf::dictionary_model m = rf::rows_dictionary();
    const std::vector<rf::row_table> tables = rf::rows_tables(m);
    ASSERT_EQ(tables.size(), 5u);
    const nlohmann::json j = nlohmann::json::parse(rf::dictionary_json(m));
    // Expected column counts of the five tables, in the order rows_tables returns them.
    const size_t widths[] = {7, 5, 12, 9, 20};
    for (size_t k = 0; k < tables.size(); ++k) {
        SCOPED_TRACE(tables[k].name);
        size_t cols = 0;
        // Columns are counted per object id in TSMKCOL$; each table must also have exactly one
        // TSMKOBJ$ row.
        for (const auto& c : j["TSMKCOL$"]) cols += c["OBJ_"] == tables[k].obj;
        EXPECT_EQ(cols, widths[k]);
        int found = 0;
        for (const auto& o : j["TSMKOBJ$"])
            if (o["OBJ_"] == tables[k].obj) {
                ++found;
                EXPECT_EQ(o["NAME"], tables[k].name);
                EXPECT_EQ(o["DATAOBJ_"], tables[k].dataobj);
                EXPECT_EQ(o["MINE_ENABLED"], "Y");
            }
        EXPECT_EQ(found, 1);
    }
    // With obj different from dataobj, the checks below can tell which id a change carries.
    EXPECT_NE(tables[2].obj, tables[2].dataobj) << "PRODUCTS has a segment of its own";
    // What the changes name: the data object id in the change header, the object id in the undo.
    const rf::scenario s = rf::build_scenario("rows", 1, 1);
    bool seen = false;
    for (const auto& lwn : s.lwns)
        for (const auto& r : lwn)
            for (const auto& c : r.changes)
                if (c.layer == 11 && c.dba >= tables[2].hdba && c.dba < tables[2].hdba + 8) {
                    EXPECT_EQ(c.obj, uint32_t(tables[2].dataobj));
                    seen = true;
                }
    EXPECT_TRUE(seen);
}

// ---------------------------------------------------------------------------------------------
// The workload

TEST(RowsWorkload, CommittedTransactionsOfWellFormedRowChanges) {
    for (bool be : {false, true}) {
        SCOPED_TRACE(be ? "big-endian" : "little-endian");
        rf::log_options o;
        o.big_endian = be;
        // Each byte order gets a different block size.
        o.block_size = be ? 1024 : 512;
        rf::rows_workload wl;
        wl.size_bytes = 1 << 20;
        wl.seed = 11;
        rf::log_writer w(o);
        const rf::rows_workload_stats st = rf::write_rows_workload(w, wl);
        const bytes img = w.image();
        // The image reaches at least the requested 1 MiB.
        EXPECT_GE(img.size(), size_t(1) << 20);
        EXPECT_EQ(st.records, w.records().size());
        const std::vector<drecord> recs = read_records(img, w);

        // Mined back: every transaction commits, every row change is one mined change (no
        // chained or multi-row changes here), and no row is held by two open transactions.
        mini_miner m(be);
        // Maps each row, as block and slot, to the XID that last changed it; holding lists each
        // open transaction's rows so its commit can release them.
        std::map<std::pair<uint32_t, uint16_t>, std::string> held;
        std::map<std::string, std::vector<std::pair<uint32_t, uint16_t>>> holding;
        uint64_t commits = 0, last_scn = 0;
        for (const drecord& r : recs) {
            EXPECT_GT(r.scn, last_scn);
            last_scn = r.scn;
            for (size_t i = 0; i < r.changes.size(); ++i) {
                const dchange& c = r.changes[i];
                // A layer-5 code-1 undo is followed by its row change; the XID is read from bytes
                // 8 to 15 of the undo's first element, and the row from the next change's element
                // 1.
                if (c.layer == 5 && c.code == 1) {
                    const std::string x = rf::xid_text(
                        {rd16(&c.el[0][8], be), rd16(&c.el[0][10], be), rd32(&c.el[0][12], be)});
                    const rowop op = read_rowop(r.changes.at(i + 1).el, 1, be);
                    const auto key = std::make_pair(op.bdba, op.slot);
                    const auto h = held.find(key);
                    // A row already held must be held by the same transaction; the message is
                    // built only when the check fails, when h points at an entry.
                    EXPECT_TRUE(h == held.end() || h->second == x) << "row held by " << h->second << " and " << x;
                    held[key] = x;
                    holding[x].push_back(key);
                }
                if (c.layer == 5 && c.code == 4) {
                    ++commits;
                    // Byte 16 of a code-4 change's first element must be 0x02 in every transaction
                    // end, so none is a rollback.
                    EXPECT_EQ(c.el[0][16], 0x02) << "a commit";
                    const std::string x =
                        rf::xid_text({usn_of_class(c.cls), rd16(&c.el[0][0], be), rd32(&c.el[0][4], be)});
                    for (const auto& k : holding[x]) held.erase(k);
                    holding.erase(x);
                }
            }
            m.record(r);
        }
        const mine_result got = m.result();
        // Every transaction the stats count must commit, and each row change must be mined as
        // exactly one change.
        EXPECT_EQ(commits, st.transactions);
        EXPECT_EQ(got.changes.size(), st.row_changes);
        EXPECT_TRUE(got.rolled_back.empty());
        std::map<std::string, int> ops;
        for (const auto& c : got.changes) ++ops[c.operation];
        // The mix must keep inserts above updates and updates above deletes, with some deletes.
        EXPECT_GT(ops["insert"], ops["update"]);
        EXPECT_GT(ops["update"], ops["delete"]);
        EXPECT_GT(ops["delete"], 0);
    }
}

TEST(RowsWorkload, TheSeedDecidesTheBytes) {
    // A fresh writer with default options for each call, so only the seed differs between images.
    auto image = [](uint64_t seed) {
        rf::log_writer w(rf::log_options{});
        rf::rows_workload wl;
        wl.size_bytes = 256 << 10;
        wl.seed = seed;
        rf::write_rows_workload(w, wl);
        return w.image();
    };
    const bytes a = image(5);
    // Same seed, same bytes; a different seed changes them.
    EXPECT_EQ(a, image(5));
    EXPECT_NE(a, image(6));
    rf::log_options v9;
    v9.version9 = true;
    v9.sequence = 512;
    rf::log_writer w9(v9);
    // A version-9 log is refused even with default workload settings.
    EXPECT_THROW(rf::write_rows_workload(w9, {}), std::invalid_argument);
}
