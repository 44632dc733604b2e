// Column images (values from a length list or length-prefixed, dictionary naming and its caching
// per PLOG, value tags, signatures, invalid DATE values) and supplemental-logging records (header
// forms of real 11.2 records, the record list, lookups, key columns, bounds).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "host/fake_host.h"
#include "mine/column_images.h"
#include "mine/dictionary.h"
#include "mine/layer5.h"
#include "mine/record_framing.h"
#include "mine/transactions.h"
#include "plog/plog_file_writer.h"
#include "plog/plog_hooks.h"
#include "runtime/diag.h"
#include "tests/fatal_number.h"
#include "tests/mine/entry_tags.h"

namespace {

using bytes_t = std::vector<unsigned char>;
using row_t = std::vector<std::optional<std::string>>;
const std::string OPEN = std::to_string(DICT_VALID_TO_OPEN);
// Object id of the single table loaded below; it is also the obj_id the parser state carries.
constexpr int OBJ = 700;

// Prepares query index, then loads the rows one by one. An empty optional is passed on as
// std::nullopt.
void load(int index, const std::vector<row_t>& rows) {
    mine_dictionary_SQL_text_int(index, 0);
    for (const row_t& row : rows) {
        std::vector<dict_row_value> values;
        for (const auto& v : row) values.push_back(v ? dict_row_value(*v) : std::nullopt);
        mine_dictionary_load_row_int(index, dict_row(values));
    }
}
// A query 2 row for column segcol of OBJ. segcol fills the second and third fields, name and type
// fill the sixth and seventh, segcol + 100 fills the thirteenth, and the rest is the same for
// every column. The expectations show type 2 as NUMBER, 1 as VARCHAR2 and 12 as DATE.
row_t col_row(int segcol, const std::string& name, int type) {
    return {std::to_string(OBJ), std::to_string(segcol), std::to_string(segcol), "22", "0", name,
            std::to_string(type), "0", "10", "0", "0", "1", std::to_string(segcol + 100), "100", OPEN,
            "Y", "Y", "N", "Y", "40"};
}

// The entry's tags as text: "ID 1|NAME AMOUNT|TYPE NUMBER|NEW c10b|SIGPOST 1001,2002|".
std::string describe(const plog_entry_header_t* peh) {
    std::string s;
    char b[16];
    // Read through entry_tags, so a run of id, name and type tags built once comes out as separate
    // tags.
    const entry_tags tags(peh);
    for (const plog_tag_header_t* t = tags.first(); t; t = t->next) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(t->data);
        switch (t->tag_id) {
        // The id tag holds the number itself in data[0]. Name and type are read from the tag's
        // bytes as NUL-terminated text.
        case TAG_COL_ID: s += "ID " + std::to_string(t->data[0]); break;
        case TAG_COL_NAME: s += "NAME " + std::string(reinterpret_cast<const char*>(bytes)); break;
        case TAG_COL_TYPE: s += "TYPE " + std::string(reinterpret_cast<const char*>(bytes)); break;
        case TAG_COL_OLD_VALUE:
        case TAG_COL_NEW_VALUE:
        case TAG_COL_SUPLOG_VALUE:
            s += t->tag_id == TAG_COL_OLD_VALUE ? "OLD " : t->tag_id == TAG_COL_NEW_VALUE ? "NEW " : "KEY ";
            // A value tag holds its length in data[0] and its bytes from byte 4. Length 0 prints
            // NULL. At most 8 bytes are printed, followed by the full length in brackets past 8,
            // as in 7878787878787878..(300).
            if (t->data[0] == 0) s += "NULL";
            for (uint32_t i = 0; i < t->data[0] && i < 8; ++i) {
                snprintf(b, sizeof b, "%02x", bytes[4 + i]);
                s += b;
            }
            if (t->data[0] > 8) s += "..(" + std::to_string(t->data[0]) + ")";
            break;
        // Any other tag id is taken as a signature. data[0] is the byte length of its 16-bit
        // entries, printed in hex with commas between them. For three entries data[0] is 6, so
        // tag_size must be (6 + 3) / 4 + 3 = 5.
        default: {
            s += t->tag_id == TAG_COL_SIGNATURE_PRE ? "SIGPRE " : t->tag_id == TAG_COL_SIGNATURE_POST ? "SIGPOST " : "SIGKEY ";
            EXPECT_EQ(t->tag_size, (t->data[0] + 3) / 4 + 3);
            for (uint32_t i = 0; i < t->data[0] / 2; ++i) {
                snprintf(b, sizeof b, "%s%x", i ? "," : "", bytes[4 + 2 * i] | (bytes[5 + 2 * i] << 8));
                s += b;
            }
        }
        }
        s += "|";
    }
    return s;
}

// gtest builds a fresh fixture for each test, but the dictionary it loads is global and outlives
// every fixture.
class ColumnImages : public ::testing::Test {
public:
    host::fake_host h;
    parser_thread_state_t th{};
    parser_config_t pc{};
    plog_entry_header_t* peh = nullptr;
    open_lcr_list_t node{};  // the entry's node: where its names' cache marks wait

    void SetUp() override {
        set_debug_level(0);
        // Loaded once: records dropped by a reload are never released.
        if (!dict_COL_all_by_id(OBJ, 3, 0, 500)) load_dictionary();
        update_table_dict(OBJ, "Y", "Y", "N", "Y");  // nothing cached yet
        th.obj_id = OBJ;
        // Matches the SCN 500 at which the tests look up columns.
        th.SCN2 = 500;
        // The tests build their length lists and values in host byte order.
        th.endian_file = ORDER_HOST;
        peh = new_plog_entry_header(nullptr);
        // Counts as an entry to be written. With is_out 0 no cache marks are made, as the second
        // test shows.
        peh->is_out = 1;
    }
    static void load_dictionary() {
        for (int i = 1; i <= DICT_QUERY_COUNT; ++i) mine_dictionary_SQL_text_int(i, 0);
        load(1, {{std::to_string(OBJ), std::to_string(OBJ), "4", "4", "100", "0", "0", "0", "100", OPEN, "Y", "Y",
                  "N", "Y"}});
        load(3, {{"7", "APP", "1", "100", OPEN, "Y", "Y", "N", "Y", "N"}});
        load(4, {{std::to_string(OBJ), std::to_string(OBJ), "7", "ORDERS", "1", "?", "100", OPEN, "Y", "Y", "N", "Y"}});
        load(2, {col_row(1, "AMOUNT", 2), col_row(2, "NOTE", 1), col_row(3, "CREATED", 12), col_row(4, "DOC", 113)});
    }
    void TearDown() override {
        // Pending marks are taken and dropped (true) before the cache is cleared and the entry and
        // th's supplemental records are freed. As a result no marks outlive the test.
        plog_hook_apply_cache_marks(plog_hook_take_cache_marks(&node), true);
        clear_plog_dict_cache(&pc);
        plog_free_entry(peh, nullptr);
        free_suplog_records(&th);
    }
    // One column in length-list form: lengths (0xFFFF NULL) and the values back to back.
    int listed(int colord, const std::vector<uint16_t>& lens, const bytes_t& values, size_t pos, uint32_t tag,
               const std::vector<uint16_t>* colnums = nullptr, int colstart = 0, int first = 0) {
        // Lengths are read as 2-byte host-order values. Without colnums the column follows colord;
        // with it, the number list is passed together with colstart and first.
        byte_view lv(reinterpret_cast<const unsigned char*>(lens.data()), lens.size() * 2, ORDER_HOST);
        byte_view nv(colnums ? reinterpret_cast<const unsigned char*>(colnums->data()) : nullptr,
                     colnums ? colnums->size() * 2 : 0, ORDER_HOST);
        byte_view dv(values.data(), values.size(), ORDER_HOST);
        return dumpcol(colord, colstart, first, 1, 0, &lv, colnums ? &nv : nullptr, dv, pos, &th, tag, peh, 0, 0, 0,
                       &node, &pc, nullptr);
    }
    // Length-prefixed form, as the cases show: 0xFF is NULL, 0xFE is followed by a 2-byte length,
    // and any other first byte is the length. Values are not padded, so 0x02 'h' 'i' consumes 3
    // bytes.
    int prefixed(int colord, const bytes_t& values, size_t pos, uint32_t tag) {
        byte_view dv(values.data(), values.size(), ORDER_HOST);
        return dumpcol(colord, 0, 0, 0, 1, nullptr, nullptr, dv, pos, &th, tag, peh, 0, 0, 0, nullptr, &pc, nullptr);
    }
};

TEST_F(ColumnImages, EncodingsOfEachKindOfValue) {
    struct case_t {
        const char* what;
        std::function<int(ColumnImages*)> run;
        int consumed;
        const char* tags;
    };
    // The 0xFE marker, 300 written low byte first, then 300 'x' bytes: 303 consumed in all.
    bytes_t long_value(303, 'x');
    long_value[0] = 0xFE;
    long_value[1] = 300 & 0xFF;
    long_value[2] = 300 >> 8;
    // In the length-list form a value is padded to 4 bytes, so 2 bytes consume 4 and a NULL
    // consumes 0. colord 8 is column 9, which the dictionary does not know, so it is named #$9#
    // with type RAW. In the last case the column comes from the number list, not from colord.
    const case_t cases[] = {
        {"NUMBER from a length list, padded", [](ColumnImages* t) { return t->listed(0, {2}, {0xc1, 0x0b, 0, 0}, 0, TAG_COL_NEW_VALUE); },
         4, "ID 1|NAME AMOUNT|TYPE NUMBER|NEW c10b|"},
        {"VARCHAR2 length-prefixed", [](ColumnImages* t) { return t->prefixed(1, {0x02, 'h', 'i'}, 0, TAG_COL_OLD_VALUE); },
         3, "ID 2|NAME NOTE|TYPE VARCHAR2|OLD 6869|"},
        {"NULL in a length list", [](ColumnImages* t) { return t->listed(1, {2, 0xFFFF}, {}, 0, TAG_COL_NEW_VALUE); },
         0, "ID 2|NAME NOTE|TYPE VARCHAR2|NEW NULL|"},
        {"NULL length-prefixed", [](ColumnImages* t) { return t->prefixed(0, {0xFF}, 0, TAG_COL_NEW_VALUE); },
         1, "ID 1|NAME AMOUNT|TYPE NUMBER|NEW NULL|"},
        {"300 bytes with a 16-bit length", [&](ColumnImages* t) { return t->prefixed(1, long_value, 0, TAG_COL_NEW_VALUE); },
         303, "ID 2|NAME NOTE|TYPE VARCHAR2|NEW 7878787878787878..(300)|"},
        {"column unknown to the dictionary", [](ColumnImages* t) { return t->listed(8, {0, 0, 0, 0, 0, 0, 0, 0, 1}, {0x41}, 0, TAG_COL_SUPLOG_VALUE); },
         4, "ID 9|NAME #$9#|TYPE RAW|KEY 41|"},
        {"column numbers from a list and a first column", [](ColumnImages* t) {
             std::vector<uint16_t> nums = {5, 6};
             return t->listed(1, {1, 1}, {0x41}, 0, TAG_COL_SUPLOG_VALUE, &nums, 1, 2);
         }, 4, "ID 3|NAME CREATED|TYPE DATE|KEY 41|"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        plog_free_entry_tags(peh, nullptr);
        peh->first = peh->last = nullptr;
        // No case starts with a column already marked as cached in the PLOG.
        for (int i = 1; i <= 3; ++i) dict_COL_all_by_id(OBJ, i, 0, 500)->is_cached_in_plog = 0;
        EXPECT_EQ(c.run(this), c.consumed);
        EXPECT_EQ(describe(peh), c.tags);
    }
}

TEST_F(ColumnImages, NamesAreCachedPerPlogAndSignaturesListEveryColumn) {
    // Three columns of an image, the second NULL, with names cached in the PLOG: names until an
    // entry carrying them is written, then only ids.
    pc.plog_cache_dict = 1;
    // Per image, column 1 at 0 consumes 4 (1 byte padded), the NULL consumes 0, and column 3's 7
    // bytes at 4 consume 8. Marks from rounds 0 and 1 wait on node until the apply in round 1, so
    // both of those rounds carry names and only round 2 carries ids alone.
    for (int round = 0; round < 3; ++round) {
        dumpcol_pre(&th, TAG_COL_NEW_VALUE, peh);
        EXPECT_EQ(listed(0, {1, 0xFFFF, 7}, {0x80, 0, 0, 0, 120, 125, 1, 1, 1, 1, 1, 0}, 0, TAG_COL_NEW_VALUE), 4);
        EXPECT_EQ(listed(1, {1, 0xFFFF, 7}, {}, 0, TAG_COL_NEW_VALUE), 0);
        EXPECT_EQ(listed(2, {1, 0xFFFF, 7}, {0x80, 0, 0, 0, 120, 125, 1, 1, 1, 1, 1, 0}, 4, TAG_COL_NEW_VALUE), 8);
        dumpcol_post(&th, TAG_COL_NEW_VALUE, peh);
        // The entry of the second round reaches the file: its marks are set.
        if (round == 1) plog_hook_apply_cache_marks(plog_hook_take_cache_marks(&node), false);
    }
    // The signature lists every column, the NULL one included.
    const std::string named = "ID 1|NAME AMOUNT|TYPE NUMBER|NEW 80|ID 2|NAME NOTE|TYPE VARCHAR2|NEW NULL|"
                              "ID 3|NAME CREATED|TYPE DATE|NEW 787d0101010101|SIGPOST 1000,2001,1002|";
    EXPECT_EQ(describe(peh), named + named + "ID 1|NEW 80|ID 2|NEW NULL|ID 3|NEW 787d0101010101|SIGPOST 1000,2001,1002|");
    // A new PLOG file knows no names.
    clear_plog_dict_cache(&pc);
    EXPECT_EQ(dict_COL_all_by_id(OBJ, 1, 0, 500)->is_cached_in_plog, 0);
    // A change of the table's flags forgets what was cached.
    plog_hook_apply_cache_marks(plog_hook_take_cache_marks(&node), true);
    // With the cache empty, column 1 is named again and its mark is applied (false).
    // update_table_dict then forgets it, so the next call names it once more.
    listed(0, {1}, {0x80}, 0, TAG_COL_OLD_VALUE);
    plog_hook_apply_cache_marks(plog_hook_take_cache_marks(&node), false);
    update_table_dict(OBJ, "Y", "Y", "N", "Y");
    EXPECT_EQ(listed(0, {1}, {0x80}, 0, TAG_COL_OLD_VALUE), 4);
    EXPECT_NE(describe(peh).rfind("|ID 1|NAME AMOUNT|TYPE NUMBER|OLD 80|"), std::string::npos);
    // The mark of that last call is dropped, so nothing carries into the checks below.
    plog_hook_apply_cache_marks(plog_hook_take_cache_marks(&node), true);
    // An entry not to be written marks nothing.
    peh->is_out = 0;
    listed(0, {1}, {0x80}, 0, TAG_COL_OLD_VALUE);
    EXPECT_EQ(plog_hook_take_cache_marks(&node), nullptr);
    // Without caching in the PLOG, every entry names its columns.
    peh->is_out = 1;
    pc.plog_cache_dict = 0;
    listed(0, {1}, {0x80}, 0, TAG_COL_OLD_VALUE);
    EXPECT_EQ(plog_hook_take_cache_marks(&node), nullptr);
    EXPECT_EQ(dict_COL_all_by_id(OBJ, 1, 0, 500)->is_cached_in_plog, 0);

    // A column's id, name and type tags are built once, and again when its record no longer has
    // the name or the type they were built from.
    dict_COL_t* col = dict_COL_all_by_id(OBJ, 1, 0, 500);
    char* const name = col->name;
    const int type = col->type_;
    char renamed[] = "TOTAL";
    // The record is given a local name and type 1, then its own name pointer and type back.
    // Restoring matters because the dictionary record outlives this test and renamed does not.
    for (const auto& [new_name, new_type, tags] :
         {std::tuple{renamed, 1, "ID 1|NAME TOTAL|TYPE VARCHAR2|OLD 80|"},
          std::tuple{name, type, "ID 1|NAME AMOUNT|TYPE NUMBER|OLD 80|"}}) {
        col->name = new_name;
        col->type_ = new_type;
        plog_free_entry_tags(peh, nullptr);
        listed(0, {1}, {0x80}, 0, TAG_COL_OLD_VALUE);
        EXPECT_EQ(describe(peh), tags);
    }
}

TEST_F(ColumnImages, AnImageInOneCallIsItsColumnsOneByOne) {
    // An image of known columns (AMOUNT, NOTE NULL, CREATED an invalid DATE, DOC a BLOB) and one
    // the dictionary does not know, encoded by dumpcol_listed_image and by dumpcol column by
    // column: the same words, the same signature, the same names to cache, in every setting.
    const bytes_t values = {0xc1, 0x0b, 0, 0, 100, 100, 0, 5, 0, 1, 1, 0, 0x41, 0, 0, 0};
    // values holds NUMBER c1 0b at 0 padded to 4, the 7-byte DATE at 4, the single byte 0x41 at
    // 12, and after it, at 16, the 40-byte zero locator. The NULL's offset is 0.
    std::vector<uint8_t> locator(40, 0);
    bytes_t data = values;
    data.insert(data.end(), locator.begin(), locator.end());
    const std::vector<uint16_t> lens = {2, COLLEN_NULL, 7, 1, 40};
    const std::vector<size_t> offsets = {0, 0, 4, 12, 16};
    const std::vector<uint16_t> numbers = {10, 11, 12, 18, 13};  // the fourth is column 9, unknown
    // Replacement date used only in the setting that fixes dates.
    unsigned char repl[7] = {120, 100, 1, 1, 1, 1, 1};
    struct setting_t {
        const char* what;
        int cache, fix, lob, trace;
        bool numbered;
    };
    // Each flag alone, plus one setting that also lists column numbers and so takes each column
    // from numbers.
    const setting_t settings[] = {
        {"plain", 0, 0, 0, 0, false},     {"names cached in the PLOG", 1, 0, 0, 0, false},
        {"dates fixed", 0, 1, 0, 0, false}, {"LOBs mined", 0, 0, 1, 0, false},
        {"traced", 0, 0, 0, 1, false},    {"column numbers listed", 1, 0, 1, 0, true},
    };
    const byte_view dv(data.data(), data.size(), ORDER_HOST);
    const byte_view lv(reinterpret_cast<const unsigned char*>(lens.data()), lens.size() * 2, ORDER_HOST);
    const byte_view nv(reinterpret_cast<const unsigned char*>(numbers.data()), numbers.size() * 2, ORDER_HOST);
    pc.fixed_invalid_date_val = repl;
    for (const setting_t& s : settings) {
        SCOPED_TRACE(s.what);
        pc.plog_cache_dict = s.cache;
        pc.fix_invalid_data = s.fix;
        pc.fixed_invalid_date_len = 7;
        th.is_lob_enabled = s.lob;
        th.trace_enabled = s.trace;
        const byte_view* nums = s.numbered ? &nv : nullptr;
        // Twice: the second time with the names the first entry marked as cached.
        for (int round = 0; round < 2; ++round) {
            plog_entry_header_t* one_by_one = new_plog_entry_header(nullptr);
            one_by_one->is_out = 1;
            dumpcol_pre(&th, TAG_COL_NEW_VALUE, one_by_one);
            for (size_t i = 0; i < lens.size(); ++i)
                dumpcol(static_cast<int>(i), 0, 0, 0, 0, &lv, nums, dv, offsets[i], &th, TAG_COL_NEW_VALUE, one_by_one, 0,
                        0, 0, &node, &pc, nullptr);
            dumpcol_post(&th, TAG_COL_NEW_VALUE, one_by_one);
            // The marks the one-by-one entry made are counted and then dropped, so the image call
            // starts from the same cache state.
            int marks = 0;
            void* taken = plog_hook_take_cache_marks(&node);
            for (auto* m = static_cast<plog_cache_mark_t*>(taken); m; m = m->next) ++marks;
            plog_hook_apply_cache_marks(taken, true);

            plog_entry_header_t* image = new_plog_entry_header(nullptr);
            image->is_out = 1;
            dumpcol_listed_image(&th, TAG_COL_NEW_VALUE, image, &node, &pc, 0, nums, dv, lens.data(), offsets.data(),
                                 lens.size(), 0, 0, nullptr);
            // The image's marks are applied, so round 1 of both encodings finds the names cached.
            taken = plog_hook_take_cache_marks(&node);
            int image_marks = 0;
            for (auto* m = static_cast<plog_cache_mark_t*>(taken); m; m = m->next) ++image_marks;
            plog_hook_apply_cache_marks(taken, false);

            EXPECT_EQ(describe(image), describe(one_by_one)) << "round " << round;
            // Compares the raw tag words as well, not only their printed form.
            EXPECT_EQ(plog_tag_words(image), plog_tag_words(one_by_one)) << "round " << round;
            EXPECT_EQ(image_marks, marks) << "round " << round;
            plog_free_entry(one_by_one, nullptr);
            plog_free_entry(image, nullptr);
        }
        // Each setting starts with no names cached.
        clear_plog_dict_cache(&pc);
    }
    th.trace_enabled = 0;
    th.is_lob_enabled = 0;
}

TEST_F(ColumnImages, InvalidDatesAreReportedAndFixed) {
    set_debug_level(512);
    // Only the first 7 bytes form the value, since the length list gives column 3 a length of 7.
    const bytes_t bad = {100, 100, 0, 5, 0, 1, 1, 0};  // year 0, month 0, hour -1
    // Byte by byte, a 0xFF keeps the original byte. 120, 100 and 1 replace 100, 100 and 0, 5 is
    // kept, 1 replaces 0, and the last two 1s are kept, giving 78640105010101.
    unsigned char repl[7] = {120, 100, 1, 0xFF, 1, 0xFF, 0xFF};
    struct case_t {
        int report, fix, repl_len;
        const char* value;
        const char* logged;
    };
    // Reporting alone logs one line per bad field and leaves the value as it is. Fixing with a
    // 7-byte replacement rewrites it. Fixing with a zero-length replacement makes it NULL, and its
    // signature entry turns from 1002 into 2002.
    const case_t cases[] = {
        {1, 0, 0, "NEW 64640005000101|", "Invalid date: YEAR 0 in CREATED\n"
                                                                        "Invalid date: MONTH 0 in CREATED\n"
                                                                        "Invalid date: HOUR -1 in CREATED\n"},
        {0, 1, 7, "NEW 78640105010101|", ""},
        {0, 1, 0, "NEW NULL|", ""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.value);
        plog_free_entry_tags(peh, nullptr);
        peh->first = peh->last = nullptr;
        h.clear();
        pc.report_invalid_data = c.report;
        pc.fix_invalid_data = c.fix;
        pc.fixed_invalid_date_val = repl;
        pc.fixed_invalid_date_len = c.repl_len;
        // Column 3 is marked as cached, so only its ID tag precedes the value.
        dict_COL_all_by_id(OBJ, 3, 0, 500)->is_cached_in_plog = 1;
        dumpcol_pre(&th, TAG_COL_NEW_VALUE, peh);
        listed(2, {0, 0, 7}, bad, 0, TAG_COL_NEW_VALUE);
        dumpcol_post(&th, TAG_COL_NEW_VALUE, peh);
        EXPECT_EQ(describe(peh), std::string("ID 3|") + c.value + (std::string(c.value) == "NEW NULL|" ? "SIGPOST 2002|" : "SIGPOST 1002|"));
        EXPECT_EQ(h.logged(), c.logged);
    }
}

TEST_F(ColumnImages, ValuesPassingTheDataAreFatal) {
    // Length 9 with 3 bytes, colord 3 past a 2-entry length list, 0xFE with one length byte, a
    // prefix of 5 with 2 bytes, and no bytes at all: each one is fatal.
    EXPECT_EQ(fatal_number([&] { listed(0, {9}, {1, 2, 3}, 0, TAG_COL_NEW_VALUE); }), ERR_COLUMN_VALUE_BOUNDS);
    EXPECT_EQ(fatal_number([&] { listed(3, {1, 1}, {1, 2, 3, 4}, 0, TAG_COL_NEW_VALUE); }), ERR_COLUMN_VALUE_BOUNDS);
    EXPECT_EQ(fatal_number([&] { prefixed(0, {0xFE, 0x01}, 0, TAG_COL_NEW_VALUE); }), ERR_COLUMN_VALUE_BOUNDS);
    EXPECT_EQ(fatal_number([&] { prefixed(0, {0x05, 1, 2}, 0, TAG_COL_NEW_VALUE); }), ERR_COLUMN_VALUE_BOUNDS);
    EXPECT_EQ(fatal_number([&] { prefixed(0, {}, 0, TAG_COL_NEW_VALUE); }), ERR_COLUMN_VALUE_BOUNDS);
    // An image of more columns than the signature holds.
    dumpcol_pre(&th, TAG_COL_NEW_VALUE, peh);
    // SIGNATURE_ENTRIES NULL columns fit into one image; the next column overflows it.
    for (int i = 0; i < SIGNATURE_ENTRIES; ++i) listed(0, {0xFFFF}, {}, 0, TAG_COL_NEW_VALUE);
    EXPECT_EQ(fatal_number([&] { listed(0, {0xFFFF}, {}, 0, TAG_COL_NEW_VALUE); }), ERR_SIGNATURE_OVERFLOW);
    dumpcol_pre(&th, TAG_COL_NEW_VALUE, nullptr);
}

TEST(LobLocators, SecureFileInlineLengthNeverUnderflows) {
    bytes_t v(40, 0);
    v[7] = 0x80;
    v[22] = 0x08;
    lob_locator_t loc;
    // The 2-byte word at bytes 24 and 25 gives inline_length word - 4, stopping at 0 instead of
    // wrapping: 0 and 3 give 0, 4 gives 0, 14 gives 10.
    for (unsigned word : {0u, 3u, 4u, 14u}) {
        v[24] = 0;
        v[25] = static_cast<unsigned char>(word);
        ASSERT_TRUE(decode_lob_locator(v.data(), v.size(), 0x0B020000, &loc));
        EXPECT_EQ(loc.inline_length, word >= 4 ? word - 4 : 0);
    }
    v[25] = 20;  // 16 bytes announced, 10 present
    EXPECT_FALSE(decode_lob_locator(v.data(), v.size(), 0x0B020000, &loc));
    v[7] = 0;  // BasicFile: inline data from 36
    // 40 - 36 = 4 inline bytes.
    EXPECT_TRUE(decode_lob_locator(v.data(), v.size(), 0x0B020000, &loc));
    EXPECT_EQ(loc.inline_length, 4u);
    // 30 bytes stop before byte 36.
    EXPECT_FALSE(decode_lob_locator(v.data(), 30, 0x0B020000, &loc));
}

// ---- Supplemental-logging records ----

bytes_t hex_bytes(const std::string& hex) {
    // Two hex digits per byte. A trailing odd digit is ignored, and std::stoul throws on a pair
    // that is not hex.
    bytes_t b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

TEST(SuplogReal, HeaderFormsOfElevenTwoRecords) {
    host::fake_host h;
    std::ifstream f(std::string(TSM_SOURCE_DIR) + "/../shared/realdata/redo-records/records.json");
    if (!f) GTEST_SKIP() << "real data not present";
    nlohmann::json all = nlohmann::json::parse(f);
    int checked = 0;
    for (const auto& item : all) {
        // Only the 0x0B020000 profile is checked; the final count expects exactly three changes
        // with supplemental data among those records.
        if (item["log_profile"]["compatibility_vsn"] != "0x0B020000") continue;
        const auto& rules = item["expected"]["rules"];
        const bytes_t rec_bytes = hex_bytes(item["hex"]);
        byte_view rec(rec_bytes.data(), rec_bytes.size(), ORDER_LITTLE_ENDIAN);
        const auto frames = frame_record(rec, rules["record_header"]["header_length"], nullptr);
        for (const auto& c : rules["changes"]) {
            if (!c.contains("suplog")) continue;
            SCOPED_TRACE(item["id"].get<std::string>());
            const auto& s = c["suplog"];
            const change_frame_t& fr = frames.at(c["no"].get<size_t>() - 1);
            // The header follows the row operation (and, for an update, its column list and values).
            size_t idx = 4;
            // For URP the header moves past the column values: nnew 2 gives element 7.
            if (c["undo_kdo"]["kdo_name"] == "URP") idx = 5 + c["undo_kdo"]["nnew"].get<size_t>();
            ASSERT_EQ(fr.element_lengths.at(idx), s["header_len"].get<int>());
            const suplog_header_t hd = parse_suplog_header(rec.sub(fr.element_offsets[idx], fr.element_lengths[idx]));
            EXPECT_EQ(hd.firstcol_old, s["firstcol_old"].get<int>());
            EXPECT_EQ(hd.firstcol_new, s["firstcol_new"].get<int>());
            // A 28-byte header is the form that carries bdba and slot.
            EXPECT_EQ(hd.has_row_address, s["header_len"] == 28);
            // The fifth and sixth characters of the flag text stand for bits 0x08 and 0x04.
            EXPECT_EQ((hd.assembly_flag & 0x08) != 0, s["assembly_flag"].get<std::string>()[4] == 'F');
            EXPECT_EQ((hd.assembly_flag & 0x04) != 0, s["assembly_flag"].get<std::string>()[5] == 'L');
            if (hd.has_row_address) {
                EXPECT_EQ(hd.bdba, std::stoul(s["bdba"].get<std::string>(), nullptr, 16));
                EXPECT_EQ(hd.slot, s["slot"].get<int>());
                // The column list and the length list hold as many entries as the header counts.
                EXPECT_EQ(fr.element_lengths.at(idx + 1), 2 * hd.column_count);
                EXPECT_EQ(fr.element_lengths.at(idx + 2), 2 * hd.column_count);
            }
            // Registered by the pre-parse and found again by its row piece.
            parser_thread_state_t th{};
            th.endian_file = ORDER_LITTLE_ENDIAN;
            const uint32_t bdba = std::stoul(c["undo_kdo"]["bdba"].get<std::string>(), nullptr, 16);
            const int slot = c["undo_kdo"]["slot"];
            // Registered under change 2 with the row's bdba and slot. suplog must find it again,
            // and supplog_offset must give the header's firstcol values: 1 gives firstcol_new, 0
            // gives firstcol_old.
            suplog_preparse_parts(&th, rec, fr.element_offsets.data(), fr.element_lengths.data(),
                                  static_cast<int>(fr.element_offsets.size()), static_cast<int>(idx), 2, bdba, slot, 0, 0);
            int has_slot = -1;
            ASSERT_NE(suplog(&th, 2, bdba, slot, &has_slot), nullptr);
            EXPECT_EQ(has_slot, hd.has_row_address ? 1 : 0);
            EXPECT_EQ(supplog_offset(&th, 2, bdba, slot, 1), hd.firstcol_new);
            EXPECT_EQ(supplog_offset(&th, 2, bdba, slot, 0), hd.firstcol_old);
            // Each change starts with no registered records.
            free_suplog_records(&th);
            ++checked;
        }
    }
    EXPECT_EQ(checked, 3);
}

// A supplemental record: 28-byte header, column list, length list, values (each part padded).
struct suplog_fixture {
    bytes_t bytes;
    std::vector<uint16_t> lens;
    std::vector<uint32_t> offsets;
    // Records the part's offset and unpadded length, then pads to 4 bytes: a 3-byte part occupies
    // 4, and the next part starts there.
    void part(const bytes_t& p) {
        offsets.push_back(static_cast<uint32_t>(bytes.size()));
        lens.push_back(static_cast<uint16_t>(p.size()));
        bytes.insert(bytes.end(), p.begin(), p.end());
        bytes.resize((bytes.size() + 3) & ~size_t{3});
    }
    // Each value is written low byte first.
    static bytes_t u16s(const std::vector<uint16_t>& v) {
        bytes_t b;
        for (uint16_t x : v) {
            b.push_back(static_cast<unsigned char>(x));
            b.push_back(static_cast<unsigned char>(x >> 8));
        }
        return b;
    }
    suplog_fixture(uint32_t dba, uint16_t slot, const std::vector<uint16_t>& cols, const std::vector<uint16_t>& clens,
                   const std::vector<bytes_t>& values) {
        // 28 bytes, with the column count at byte 2 and dba and slot copied in host order at bytes
        // 20 and 24.
        bytes_t h(28, 0);
        h[0] = 1;
        h[1] = 0x1c;
        h[2] = static_cast<unsigned char>(cols.size());
        h[6] = 1;
        h[8] = 1;
        memcpy(&h[20], &dba, 4);
        memcpy(&h[24], &slot, 2);
        part(h);
        part(u16s(cols));
        part(u16s(clens));
        for (const bytes_t& v : values) part(v);
    }
    // The parts are read in host order, with the header as element 0.
    void preparse(parser_thread_state_t* th, int change_seq, uint32_t bdba, int slot) {
        byte_view rec(bytes.data(), bytes.size(), ORDER_HOST);
        suplog_preparse_parts(th, rec, offsets.data(), lens.data(), static_cast<int>(lens.size()), 0, change_seq, bdba,
                              slot, 0, 0);
    }
};

TEST_F(ColumnImages, SupplementalKeysAreAddedOncePerRow) {
    set_debug_level(512);
    suplog_fixture a(0x01000010, 3, {1, 2, 3}, {2, 0xFFFF, 1}, {{0xc1, 0x02}, {}, {0x41}});
    a.preparse(&th, 1, 0x01000010, 3);
    // Asking with 1 gives 1, while 7 gives -1.
    EXPECT_EQ(supplog_offset(&th, 1, 0x01000010, 3, 1), 1);
    EXPECT_EQ(supplog_offset(&th, 1, 0x01000010, 3, 7), -1);
    // Found from the next change; an unknown row piece is reported.
    EXPECT_NE(suplog(&th, 2, 0x01000010, 3, nullptr), nullptr);
    EXPECT_EQ(suplog(&th, 1, 0x01000010, 4, nullptr), nullptr);
    EXPECT_NE(h.logged().find("supplog_header failed to find suplog info for bdba 0x01000010 slot 4\n"), std::string::npos);

    open_lcr_list_t lcr{};
    byte_view rec(a.bytes.data(), a.bytes.size(), ORDER_HOST);
    // The second call adds nothing because this row's keys are already in the entry. SIGKEY shows
    // NULL column 2 as 2002.
    supl_logging(&lcr, rec.data(), &th, peh, 1, 0, TAG_COL_SUPLOG_VALUE, &pc, nullptr);
    supl_logging(&lcr, rec.data(), &th, peh, 1, 0, TAG_COL_SUPLOG_VALUE, &pc, nullptr);  // already written
    EXPECT_EQ(describe(peh), "ID 1|NAME AMOUNT|TYPE NUMBER|KEY c102|ID 2|NAME NOTE|TYPE VARCHAR2|KEY NULL|"
                             "ID 3|NAME CREATED|TYPE DATE|KEY 41|SIGKEY 1001,2002,1003|");
    // After the keys are written, bit 0x0400 is set in the LCR's assembly status.
    EXPECT_EQ(lcr.assembly_status & 0x0400, 0x0400);

    // Another row in the same redo record empties the list; the first row's entries are gone.
    suplog_fixture b(0x01000020, 1, {2}, {1}, {{0x42}});
    // Registered under change 2, the number the first record's lookup above also used.
    b.preparse(&th, 2, 0x01000020, 1);
    int n = 0;
    for (suplog_t* s = suplog_first; s; s = s->next) ++n;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(suplog_first->nk1, 0u);
    EXPECT_EQ(suplog(&th, 1, 0x01000010, 3, nullptr), nullptr);
    EXPECT_NE(suplog(&th, 2, 0x01000020, 1, nullptr), nullptr);
}

TEST_F(ColumnImages, SupplementalRecordsAreBounded) {
    // Address 0xFFFF is read as 0: no slot information.
    suplog_fixture a(0xFFFF, 3, {1}, {1}, {{0x41}});
    a.preparse(&th, 1, 0x01000010, 3);
    int has_slot = -1;
    // Found by the bdba and slot given to preparse, but reported as having no slot.
    EXPECT_NE(suplog(&th, 1, 0x01000010, 3, &has_slot), nullptr);
    EXPECT_EQ(has_slot, 0);
    free_suplog_records(&th);

    // More columns announced than values present, a length list too short, a header too short.
    suplog_fixture more(0x01000010, 3, {1, 2, 3}, {1, 1, 1}, {{0x41}});
    more.preparse(&th, 1, 0x01000010, 3);
    // Three columns announced but one value present.
    EXPECT_EQ(fatal_number([&] { supl_logging(nullptr, more.bytes.data(), &th, peh, 1, 0, TAG_COL_SUPLOG_VALUE, &pc, nullptr); }),
              ERR_SUPLOG_BOUNDS);
    free_suplog_records(&th);
    suplog_fixture shortlens(0x01000010, 3, {1, 2}, {1}, {{0x41}, {0x42}});
    shortlens.preparse(&th, 1, 0x01000010, 3);
    EXPECT_EQ(fatal_number([&] { supl_logging(nullptr, shortlens.bytes.data(), &th, peh, 1, 0, TAG_COL_SUPLOG_VALUE, &pc, nullptr); }),
              ERR_SUPLOG_BOUNDS);
    free_suplog_records(&th);
    // 12 bytes, shorter than the 28-byte header the fixture builds.
    bytes_t tiny(12, 0);
    EXPECT_EQ(fatal_number([&] { parse_suplog_header(byte_view(tiny.data(), tiny.size(), ORDER_HOST)); }), ERR_SUPLOG_BOUNDS);
    // Parts announced beyond the bytes present.
    uint16_t lens[2] = {28, 400};
    bytes_t hdr(28, 0);
    EXPECT_EQ(fatal_number([&] { add_suplog(&th, byte_view(hdr.data(), hdr.size(), ORDER_HOST), lens, 2, 0, 0); }),
              ERR_SUPLOG_BOUNDS);
}

}  // namespace
