// Column translation, tag copies and the LCRs the system builds itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/fake_host.h"
#include "lcrsql/column_translate.h"
#include "lcrsql/lcr.h"
#include "lcrsql/lcr_construct.h"
#include "mine/lcr_object.h"
#include "plog/plog_entry.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "tests/fatal_number.h"

namespace {

// Copies the data words of a tag. tag_size also counts two header words, so an int tag of size 3
// yields one word.
std::vector<uint32_t> data_of(const plog_tag_header_t* t) { return {t->data, t->data + (t->tag_size - 2)}; }

// The column groups of an entry as "id name type image=value" texts, in order.
std::vector<std::string> groups(const plog_entry_header_t* peh) {
    // Each TAG_COL_ID opens a new text, and later name, type and value tags append to the newest
    // one, so every group read here must open with its id. A value whose bytes come back null
    // shows as NULL.
    std::vector<std::string> out;
    for (const plog_tag_header_t* t = peh->first; t; t = t->next) {
        if (t->tag_id == TAG_COL_ID) {
            out.push_back(std::to_string(t->data[0]));
        } else if (t->tag_id == TAG_COL_NAME || t->tag_id == TAG_COL_TYPE) {
            out.back() += " " + lcr_tag_text(t);
        } else if (t->tag_id == TAG_COL_NEW_VALUE || t->tag_id == TAG_COL_OLD_VALUE) {
            uint32_t n = 0;
            const unsigned char* b = lcr_value_bytes(t, &n);
            out.back() += std::string(t->tag_id == TAG_COL_NEW_VALUE ? " new=" : " old=") +
                          (b ? std::string(reinterpret_cast<const char*>(b), n) : "NULL");
        }
    }
    return out;
}

// A second pair for TR_A replaces the first, and lookup matches case exactly. A name with no pair
// comes back as the very pointer passed in. A null source or an empty target is refused with -1
// and adds no pair.
TEST(ColumnTranslate, NewestPairWinsAndNamesAreCaseSensitive) {
    host::fake_host h;
    ASSERT_EQ(apply_add_column_translate("TR_A", "TR_B"), 0);
    ASSERT_EQ(apply_add_column_translate("TR_A", "TR_C"), 0);
    EXPECT_STREQ(translate_col_name("TR_A"), "TR_C");
    EXPECT_STREQ(translate_col_name("tr_a"), "tr_a");
    EXPECT_STREQ(translate_col_name("TR_B"), "TR_B");
    const char* other = "OTHER";
    EXPECT_EQ(translate_col_name(other), other) << "not a copy";
    // A column cannot be renamed to nothing.
    EXPECT_EQ(apply_add_column_translate("TR_D", ""), -1);
    EXPECT_EQ(apply_add_column_translate(nullptr, "X"), -1);
    EXPECT_STREQ(translate_col_name("TR_D"), "TR_D");
}

TEST(LcrConstruct, TextColumnsValidityAndTagCopies) {
    host::fake_host h;
    plog_entry_header_t* peh = new_plog_entry_header(nullptr);
    add_varchar2_one(peh, 4, TAG_COL_NEW_VALUE, "NAME", "hello");
    // Two header words, plus the count word, plus "hello" in two 32-bit words of bytes: 2 + 1 + 2
    // = 5.
    EXPECT_EQ(peh->last->tag_size, 5u) << "count word and two words of bytes";
    // An empty text is stored as a value whose bytes read back null, which shows as old=NULL
    // below.
    add_varchar2_one(peh, 5, TAG_COL_OLD_VALUE, "EMPTY", "");
    // add_validity writes each SCN as decimal text in a VARCHAR2 group and leaves out an SCN given
    // as -1. FROM goes at the given id, and TO at the next id when FROM is present; otherwise TO
    // takes the given id itself, as 20/21 against 10 and 30 show below.
    add_validity(peh, 10, TAG_COL_NEW_VALUE, -1, 99);
    add_validity(peh, 20, TAG_COL_NEW_VALUE, 7, int64_t{1} << 49);
    add_validity(peh, 30, TAG_COL_NEW_VALUE, 8, -1);
    EXPECT_EQ(groups(peh), (std::vector<std::string>{
                               "4 NAME VARCHAR2 new=hello",
                               "5 EMPTY VARCHAR2 old=NULL",
                               "10 VALID_TO_SCN VARCHAR2 new=99",
                               "20 VALID_FROM_SCN VARCHAR2 new=7",
                               "21 VALID_TO_SCN VARCHAR2 new=562949953421312",
                               "30 VALID_FROM_SCN VARCHAR2 new=8",
                           }));

    plog_entry_header_t* dest = new_plog_entry_header(nullptr);
    plog_tag_header_t* one = new_plog_data_one_int(peh, TAG_OBJ_ID, 77);
    // copy_pth appends to dest a tag with the same id, size and word order but a data buffer of
    // its own.
    plog_tag_header_t* copy = copy_pth(dest, one);
    EXPECT_EQ(copy->tag_size, 3u);
    EXPECT_EQ(copy->tag_id, TAG_OBJ_ID);
    EXPECT_EQ(data_of(copy), std::vector<uint32_t>{77});
    EXPECT_NE(copy->data, one->data);
    EXPECT_EQ(copy->flip_endian_type, FLIP_WORDS32);
    plog_free_entry(dest, nullptr);
    plog_free_entry(peh, nullptr);

    // The copy crosses from an entry made by new_plog_entry_header into one made by
    // ts_new_plog_entry_header, and each entry is freed by its own matching call.
    plog_entry_header_t* ts_dest = ts_new_plog_entry_header(nullptr);
    plog_entry_header_t* src = new_plog_entry_header(nullptr);
    plog_tag_header_t* text = ts_copy_pth(ts_dest, new_plog_data_one_string(src, TAG_OBJ_NAME, "ORDERS"));
    EXPECT_EQ(lcr_tag_text(text), "ORDERS");
    plog_free_entry(src, nullptr);
    ts_plog_free_entry(ts_dest);
}

TEST(LcrConstruct, MirrorLcrDecodesTheFourFlagColumnsIntoReservedSlots) {
    host::fake_host h;
    const uint64_t before = memory_allocated;
    plog_entry_header_t* source = new_plog_entry_header(nullptr);
    new_plog_data_one_string(source, TAG_XID, "0001.002.00000003");
    // copy_LCR_nodata gives the LCR a fresh entry with no tags and no decoded groups, so only the
    // tags added to it afterwards are decoded.
    LCR_t* LCR = copy_LCR_nodata(source);
    ASSERT_NE(LCR->peh, source);
    EXPECT_EQ(LCR->peh->first, nullptr) << "none of the source's tags";
    EXPECT_EQ(LCR->column_info_last, -1);
    LCR->peh->entry_type = ETYPE_LCR_DATA;
    LCR->peh->entry_subtype = ESTYPE_LCR_INSERT;
    add_varchar2_one(LCR->peh, 1, TAG_COL_NEW_VALUE, "NAME", "T1");
    LCR->column_info_max = 5;  // one column, and room for the four flags
    read_all_tags_into_LCR(LCR, nullptr);
    // add_mine_out_enabled adds four groups with ids 2 to 5 and decodes them straight into the
    // slots after NAME, so slot i holds column id i + 1.
    add_mine_out_enabled(LCR, LCR->peh, 2, TAG_COL_NEW_VALUE, "Y", "N", "Y", "N");
    ASSERT_EQ(LCR->column_info_last, 4);
    const char* names[] = {"NAME", "MINE_ENABLED", "MINE_OUT", "MINE_INHERIT", "MINE_DDL"};
    const char* values[] = {"T1", "Y", "N", "Y", "N"};
    for (int i = 0; i <= 4; ++i) {
        EXPECT_EQ(lcr_tag_int(LCR->column_info[i].col_id), static_cast<uint32_t>(i + 1));
        EXPECT_EQ(lcr_tag_text(LCR->column_info[i].col_name), names[i]);
        uint32_t n = 0;
        const unsigned char* b = lcr_value_bytes(LCR->column_info[i].col_value, &n);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), n), values[i]);
    }
    // Without the room, the fifth group stops the decoding rather than writing past the slots.
    LCR_t* tight = copy_LCR_nodata(source);
    tight->peh->entry_type = ETYPE_LCR_DATA;
    tight->column_info_max = 2;  // three slots
    // The four flag groups need four slots. fatal_number catches the fatal report and yields its
    // LCR_ERR_TOO_MANY_COLUMNS.
    EXPECT_EQ(fatal_number([&] { add_mine_out_enabled(tight, tight->peh, 1, TAG_COL_NEW_VALUE, "Y", "Y", "Y", "Y"); }),
              LCR_ERR_TOO_MANY_COLUMNS);
    free_one_LCR(&tight, nullptr);
    free_one_LCR(&LCR, nullptr);
    EXPECT_EQ(LCR, nullptr);
    plog_free_entry(source, nullptr);
    // With both LCRs and the source freed, accounted memory is back where it started.
    EXPECT_EQ(memory_allocated, before);
}

TEST(LcrConstruct, ObjectTheDictionaryDoesNotKnowGetsItsIdAlone) {
    host::fake_host h;
    // The debug levels are raised only for the call and reset before the checks, which read the
    // log the fake host kept.
    set_debug_level(16 | 32);
    plog_entry_header_t* peh = new_plog_entry_header(nullptr);
    // Object 424242 is not in the fake host's dictionary, so only its id tag is written and
    // peh->obj stays null.
    add_LCR_object(peh, 424242, 0, 0, 1000);
    set_debug_level(0);
    ASSERT_NE(peh->first, nullptr);
    EXPECT_EQ(peh->first->tag_id, TAG_OBJ_ID);
    EXPECT_EQ(peh->first->data[0], 424242u);
    EXPECT_EQ(peh->first->next, nullptr) << "no owner or name tag for an unknown object";
    EXPECT_EQ(peh->obj, nullptr);
    const std::string log = h.logged();
    EXPECT_NE(log.find("(Transform) Unknown object (not found in dictionary): 424242/0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Unknown object (not found in dictionary): 424242/0\n"), std::string::npos);
    EXPECT_NE(log.find("filter_transform: add_LCR_object: object_name=(null).(null), obj_id=424242, tabn=0"),
              std::string::npos);
    plog_free_entry(peh, nullptr);
}

}  // namespace
