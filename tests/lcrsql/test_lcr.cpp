// LCR records from PLOG entries: what each tag becomes, merged signatures, the refusal of bad
// entries, the apply side's name cache, and the record's release.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/fake_host.h"
#include "lcrsql/lcr.h"
#include "lcrsql/lcr_name_cache.h"
#include "plog/plog_entry.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

namespace {

// What a fatal report carried; number stays 0 and text stays empty when none was raised.
struct fatal_seen {
    int number = 0;
    std::string text;
};

// Runs f and catches only fatal_report, so a call that returns normally yields number 0, which the
// error-number checks then fail on. Other exceptions pass through.
fatal_seen fatal_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const fatal_report& e) {
        return {e.errorno(), e.what()};
    }
    return {};
}

// The data words of a tag: tag_size minus its two header words.
std::vector<uint32_t> data_of(const plog_tag_header_t* t) { return {t->data, t->data + (t->tag_size - 2)}; }

// An entry and the LCR decoded from it, as the apply reader would make them for the entry at
// `offset` of PLOG `seq`.
struct decoded {
    // The PLOG file record lives inside this object and the LCR points at it, so copies are
    // deleted. Its filename and plog_id, with the seek, make the "PLOG p7.plog (sequence 7), entry
    // at offset 500" text of fatal reports.
    plog_file_t file{};
    LCR_t* LCR = nullptr;
    // Only attaches the entry and the position; each test does the decoding itself. cache_dict set
    // to 1 is what lets read_all_tags_into_LCR use a name cache.
    explicit decoded(plog_entry_header_t* peh, int seq = 7, int64_t offset = 500, int cache_dict = 0) {
        file.plog_id = seq;
        file.filename = const_cast<char*>("p7.plog");
        file.plog_cache_dict = cache_dict;
        LCR = new_LCR();
        initialize_tag_aux_structs(LCR, peh);
        LCR->plog_file = &file;
        LCR->plog_file_seek = offset;
    }
    // Freeing the LCR also releases the entry handed in: no test frees that entry separately, and
    // the fixture requires accounted memory to return to its start.
    ~decoded() { free_one_LCR(&LCR, nullptr); }
    decoded(const decoded&) = delete;
    decoded& operator=(const decoded&) = delete;
    LCR_t* operator->() const { return LCR; }
};

plog_entry_header_t* entry(uint32_t type, uint32_t subtype) {
    plog_entry_header_t* peh = new_plog_entry_header(nullptr);
    peh->entry_type = type;
    peh->entry_subtype = subtype;
    return peh;
}

// An empty vector gives a zero-length value.
void value(plog_entry_header_t* peh, uint32_t image, std::vector<unsigned char> bytes) {
    new_plog_data_value(peh, image, bytes.data(), bytes.size());
}

void column(plog_entry_header_t* peh, uint32_t id, const char* name, const char* type) {
    new_plog_data_one_int(peh, TAG_COL_ID, id);
    if (name) new_plog_data_one_string(peh, TAG_COL_NAME, name);
    if (type) new_plog_data_one_string(peh, TAG_COL_TYPE, type);
}

// The head of a row change as the miner writes it.
plog_entry_header_t* row_head(uint32_t subtype, int obj_id = 5001, const char* owner = "APP", const char* table = "ORDERS") {
    plog_entry_header_t* peh = entry(ETYPE_LCR_DATA, subtype);
    new_plog_data_one_string(peh, TAG_XID, "0001.002.00000003");
    new_plog_data_one_int(peh, TAG_OBJ_ID, static_cast<uint32_t>(obj_id));
    if (owner) new_plog_data_one_string(peh, TAG_OBJ_OWNER, owner);
    if (table) new_plog_data_one_string(peh, TAG_OBJ_NAME, table);
    // The sequence id becomes LCR_id, checked as 10000042 in the update test.
    new_plog_data_one_longlong(peh, TAG_LCR_SEQUENCE_ID, 10000042);
    return peh;
}

// SCN and DATETIME close every entry; leaving this call out is how the "no SCN" case gets
// LCR_ERR_MISSING_TAG. The SCN sets a high word so that all 64 bits are checked.
void row_tail(plog_entry_header_t* peh) {
    new_plog_data_one_longlong(peh, TAG_SCN, 0x0000000100000200ULL);
    new_plog_data_one_int(peh, TAG_DATETIME, 0x4d2);
}

// memory_allocated is read when the fixture is built, and TearDown demands it unchanged, so each
// test must release every LCR and entry it makes.
class Lcr : public ::testing::Test {
protected:
    host::fake_host host;
    uint64_t allocated_before = memory_allocated;
    void TearDown() override { EXPECT_EQ(memory_allocated, allocated_before) << "accounted memory left behind"; }
};

// ---- Decoding --------------------------------------------------------------------------------

TEST_F(Lcr, UpdateDecodesIntoColumnGroupsByImage) {
    plog_entry_header_t* peh = row_head(ESTYPE_LCR_UPDATE);
    new_plog_data_one_RBA(peh, TAG_RBA, 0x10, 0x244, 0x168, 2);
    column(peh, 1, "ID", "NUMBER");
    value(peh, TAG_COL_SUPLOG_VALUE, {0xc1, 0x02});
    column(peh, 2, "NAME", "VARCHAR2");
    value(peh, TAG_COL_OLD_VALUE, {'o', 'l', 'd'});
    // A second group for column 2, with no name or type, takes a slot of its own, so the four
    // TAG_COL_ID tags fill slots 0 to 3.
    column(peh, 2, nullptr, nullptr);
    value(peh, TAG_COL_NEW_VALUE, {'n', 0, 'w'});  // a zero byte inside a value is a byte like any other
    column(peh, 3, "NOTE", "VARCHAR2");
    value(peh, TAG_COL_NEW_VALUE, {});
    // A signature entry is a column number plus a flag. One entry packs into one data word beside
    // the byte-count word, so the tag is 2 + 1 + 1 = 4 words, as checked below.
    const uint16_t sig[] = {2 + SIGNATURE_HAS_VALUE};
    new_plog_data_signature(peh, TAG_COL_SIGNATURE_PRE, sig, 1);
    row_tail(peh);
    decoded d(peh);
    ASSERT_EQ(read_all_tags_into_LCR(d.LCR, nullptr), 0);

    EXPECT_EQ(d->column_info_max, 4);
    ASSERT_EQ(d->column_info_last, 3);
    EXPECT_STREQ(d->transaction_info.xid, "0001.002.00000003");
    EXPECT_EQ(d->transaction_info.scn_num, 0x0000000100000200ULL);
    EXPECT_EQ(d->transaction_info.dtime_num, 0x4d2u);
    // The RBA keeps its four words in the order given.
    EXPECT_EQ(data_of(d->transaction_info.RBA_struct), (std::vector<uint32_t>{0x10, 0x244, 0x168, 2}));
    EXPECT_EQ(d->LCR_id, 10000042u);
    EXPECT_EQ(lcr_tag_int(d->object_info.obj_id), 5001u);
    EXPECT_EQ(lcr_tag_text(d->object_info.obj_owner), "APP");
    EXPECT_EQ(lcr_tag_text(d->object_info.obj_name), "ORDERS");
    EXPECT_EQ(d->object_info.column_signature_pre->tag_size, 4u);

    struct expected_group {
        uint32_t id;
        const char* name;  // null: none in the group
        uint32_t image;
        std::string bytes;
    } groups[] = {
        {1, "ID", TAG_COL_SUPLOG_VALUE, "\xc1\x02"},
        {2, "NAME", TAG_COL_OLD_VALUE, "old"},
        {2, nullptr, TAG_COL_NEW_VALUE, std::string("n\0w", 3)},
        {3, "NOTE", TAG_COL_NEW_VALUE, ""},
    };
    for (int i = 0; i < 4; ++i) {
        const column_info_t& c = d->column_info[i];
        EXPECT_EQ(lcr_tag_int(c.col_id), groups[i].id) << i;
        EXPECT_EQ(c.col_name != nullptr, groups[i].name != nullptr) << i;
        if (groups[i].name) {
            EXPECT_EQ(lcr_tag_text(c.col_name), groups[i].name) << i;
        }
        ASSERT_NE(c.col_value, nullptr) << i;
        EXPECT_EQ(c.col_value->tag_id, groups[i].image) << i;
        uint32_t n = 0;
        const unsigned char* b = lcr_value_bytes(c.col_value, &n);
        // A null pointer from lcr_value_bytes is swapped for an empty text, so the zero-length
        // NOTE value can still be compared.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b ? b : reinterpret_cast<const unsigned char*>("")), n),
                  groups[i].bytes)
            << i;
    }
}

TEST_F(Lcr, TransactionEntriesKeepTheirAuditTextsAndHaveNoColumnSlots) {
    plog_entry_header_t* peh = entry(ETYPE_TRANSACTIONS, ESTYPE_TRAN_AUDIT);
    new_plog_data_one_string(peh, TAG_XID, "000a.00c.0000023c");
    const char* audit[] = {"17", "4242", "APP", "APP", "client", "oracle", "host1", "pts/1", "1234", "sqlplus"};
    new_plog_data_one_string(peh, TAG_SID, audit[0]);
    new_plog_data_one_string(peh, TAG_SERIAL, audit[1]);
    // TAG_CURRENT_USER plus 0 to 7 fill the eight audit texts after SID and SERIAL, in the order
    // of got below, so these tag ids must stay consecutive.
    for (uint32_t i = 0; i < 8; ++i) new_plog_data_one_string(peh, TAG_CURRENT_USER + i, audit[2 + i]);
    // A column id outside an LCR data entry has no slot to open.
    new_plog_data_one_int(peh, TAG_COL_ID, 1);
    new_plog_data_one_longlong(peh, TAG_LCR_SEQUENCE_ID, 7);
    row_tail(peh);
    decoded d(peh);
    read_all_tags_into_LCR(d.LCR, nullptr);
    // The stray column id opens nothing: no slot is counted and last stays -1.
    EXPECT_EQ(d->column_info_max, 0);
    EXPECT_EQ(d->column_info_last, -1);
    ASSERT_NE(d->column_info, nullptr) << "one slot even without columns";
    const transaction_info_t& t = d->transaction_info;
    const char* got[] = {t.audit_sid,     t.audit_serial,  t.audit_cuser,  t.audit_luser,  t.audit_cliinfo,
                         t.audit_osuser,  t.audit_machine, t.audit_osterm, t.audit_osproc, t.audit_osprog};
    for (int i = 0; i < 10; ++i) EXPECT_STREQ(got[i], audit[i]) << i;
    EXPECT_STREQ(t.xid, "000a.00c.0000023c");
}

TEST_F(Lcr, RepeatedSignaturesOfOneImageMergeWithoutTouchingTheEntry) {
    plog_entry_header_t* peh = row_head(ESTYPE_LCR_INSERT);
    const uint16_t two[] = {1 + SIGNATURE_HAS_VALUE, 2 + SIGNATURE_IS_NULL};
    const uint16_t three[] = {3 + SIGNATURE_HAS_VALUE, 4 + SIGNATURE_HAS_VALUE, 5 + SIGNATURE_IS_NULL};
    plog_tag_header_t* first = new_plog_data_signature(peh, TAG_COL_SIGNATURE_POST, two, 2);
    new_plog_data_signature(peh, TAG_COL_SIGNATURE_POST, nullptr, 0);  // empty: changes nothing
    new_plog_data_signature(peh, TAG_COL_SIGNATURE_POST, three, 3);
    new_plog_data_signature(peh, TAG_COL_SIGNATURE_KEY, two, 2);
    row_tail(peh);
    // Copied before decoding, so the check at the end shows the merge builds a new tag rather than
    // growing the first.
    const std::vector<uint32_t> first_as_read = data_of(first);
    decoded d(peh);
    read_all_tags_into_LCR(d.LCR, nullptr);

    const plog_tag_header_t* post = d->object_info.column_signature_post;
    ASSERT_NE(post, nullptr);
    EXPECT_EQ(post->tag_size, 6u);
    // Two entries, none and three merge in order into five. The first word is 10, two bytes per
    // entry, and then come two entries per word, the first in the low half: 0x20021001 holds 1 +
    // SIGNATURE_HAS_VALUE and 2 + SIGNATURE_IS_NULL. 2 + 1 + 3 words make tag_size 6.
    EXPECT_EQ(data_of(post), (std::vector<uint32_t>{10, 0x20021001, 0x10041003, 0x2005}));
    EXPECT_EQ(d->object_info.column_signature_key->tag_size, 4u);
    EXPECT_EQ(d->object_info.column_signature_pre, nullptr);
    EXPECT_EQ(data_of(first), first_as_read) << "the entry stays as read";
    EXPECT_EQ(first->tag_size, 4u);
}

TEST_F(Lcr, CmpPthComparesSizeAndWords) {
    plog_entry_header_t* peh = entry(ETYPE_LCR_DATA, ESTYPE_LCR_INSERT);
    const uint16_t a[] = {1 + SIGNATURE_HAS_VALUE, 2 + SIGNATURE_HAS_VALUE};
    const uint16_t b[] = {1 + SIGNATURE_HAS_VALUE, 2 + SIGNATURE_IS_NULL};
    plog_tag_header_t* ta = new_plog_data_signature(peh, TAG_COL_SIGNATURE_POST, a, 2);
    plog_tag_header_t* ta2 = new_plog_data_signature(peh, TAG_COL_SIGNATURE_POST, a, 2);
    plog_tag_header_t* tb = new_plog_data_signature(peh, TAG_COL_SIGNATURE_POST, b, 2);
    plog_tag_header_t* shorter = new_plog_data_signature(peh, TAG_COL_SIGNATURE_POST, a, 1);
    // cmp_pth returns 0 for two nulls and for equal tags at different addresses. It returns
    // nonzero for null against a tag, for one changed flag, and for fewer entries.
    EXPECT_EQ(cmp_pth(nullptr, nullptr), 0);
    EXPECT_NE(cmp_pth(ta, nullptr), 0);
    EXPECT_EQ(cmp_pth(ta, ta2), 0);
    EXPECT_NE(cmp_pth(ta, tb), 0);
    EXPECT_NE(cmp_pth(ta, shorter), 0);
    // No decoded object owns this entry, so it is freed here for the fixture's memory check.
    plog_free_entry(peh, nullptr);
}

// ---- Bad entries -----------------------------------------------------------------------------

TEST_F(Lcr, BadEntriesAreRefusedNamingThePlogTheOffsetAndTheTag) {
    struct bad_case {
        const char* what;
        std::function<plog_entry_header_t*()> build;
        int number;
        const char* tag;  // the tag the report names; null: none
    };
    // Builds an insert with body's tags after the head and then, unless tail is false, the SCN and
    // DATETIME.
    auto row = [](std::function<void(plog_entry_header_t*)> body, bool tail = true) {
        return [body, tail] {
            plog_entry_header_t* peh = row_head(ESTYPE_LCR_INSERT);
            body(peh);
            if (tail) row_tail(peh);
            return peh;
        };
    };
    // Too long for NUMBER and DATE, as the LCR_ERR_VALUE_TOO_LONG cases below expect.
    const std::vector<unsigned char> number_23(23, 0xc1), date_8(8, 0x78);
    const bad_case cases[] = {
        {"a value before any column id", row([](auto* p) { value(p, TAG_COL_NEW_VALUE, {1}); }), LCR_ERR_NO_COLUMN_GROUP,
         "TAG_COL_NEW_VALUE"},
        {"a column name before any column id", row([](auto* p) { new_plog_data_one_string(p, TAG_COL_NAME, "X"); }),
         LCR_ERR_NO_COLUMN_GROUP, "TAG_COL_NAME"},
        {"two values in one group",
         row([](auto* p) { column(p, 1, "ID", "NUMBER"); value(p, TAG_COL_NEW_VALUE, {0x80}); value(p, TAG_COL_OLD_VALUE, {0x80}); }),
         LCR_ERR_REPEATED_TAG, "TAG_COL_OLD_VALUE"},
        {"two types in one group",
         row([](auto* p) { column(p, 1, "ID", "NUMBER"); new_plog_data_one_string(p, TAG_COL_TYPE, "RAW"); value(p, TAG_COL_NEW_VALUE, {1}); }),
         LCR_ERR_REPEATED_TAG, "TAG_COL_TYPE"},
        {"two object ids", row([](auto* p) { new_plog_data_one_int(p, TAG_OBJ_ID, 9); }), LCR_ERR_REPEATED_TAG, "TAG_OBJ_ID"},
        {"two XIDs", row([](auto* p) { new_plog_data_one_string(p, TAG_XID, "0001.002.00000004"); }), LCR_ERR_REPEATED_TAG,
         "TAG_XID"},
        {"two LCR ids", row([](auto* p) { new_plog_data_one_longlong(p, TAG_LCR_SEQUENCE_ID, 1); }), LCR_ERR_REPEATED_TAG,
         "TAG_LCR_SEQUENCE_ID"},
        {"two SCNs", row([](auto* p) { new_plog_data_one_longlong(p, TAG_SCN, 1); }), LCR_ERR_REPEATED_TAG, "TAG_SCN"},
        {"no SCN", row([](auto*) {}, false), LCR_ERR_MISSING_TAG, "TAG_SCN"},
        {"no object id in a row change",
         [] {
             plog_entry_header_t* p = entry(ETYPE_LCR_DATA, ESTYPE_LCR_DELETE);
             new_plog_data_one_string(p, TAG_XID, "0001.002.00000003");
             row_tail(p);
             return p;
         },
         LCR_ERR_MISSING_TAG, "TAG_OBJ_ID"},
        {"no XID in a commit",
         [] {
             plog_entry_header_t* p = entry(ETYPE_TRANSACTIONS, ESTYPE_TRAN_COMMIT);
             row_tail(p);
             return p;
         },
         LCR_ERR_MISSING_TAG, "TAG_XID"},
        {"no savepoint id in a rollback to a savepoint",
         [] {
             plog_entry_header_t* p = entry(ETYPE_TRANSACTIONS, ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT);
             new_plog_data_one_string(p, TAG_XID, "0001.002.00000003");
             row_tail(p);
             return p;
         },
         LCR_ERR_MISSING_TAG, "TAG_SAVEPOINT_ID"},
        {"a column of a row change without a value", row([](auto* p) { column(p, 1, "ID", "NUMBER"); }),
         LCR_ERR_MISSING_TAG, "TAG_COL_ID"},
        {"an unknown column type",
         row([](auto* p) { column(p, 1, "ID", "NUMBER(9)"); value(p, TAG_COL_NEW_VALUE, {0x80}); }), LCR_ERR_UNKNOWN_TYPE,
         "TAG_COL_TYPE"},
        {"a NUMBER of 23 bytes",
         row([&](auto* p) { column(p, 1, "ID", "NUMBER"); value(p, TAG_COL_NEW_VALUE, number_23); }), LCR_ERR_VALUE_TOO_LONG,
         "TAG_COL_NEW_VALUE"},
        {"a DATE of 8 bytes",
         row([&](auto* p) { column(p, 1, "D", "DATE"); value(p, TAG_COL_OLD_VALUE, date_8); }), LCR_ERR_VALUE_TOO_LONG,
         "TAG_COL_OLD_VALUE"},
        {"a byte count beyond its tag",
         row([](auto* p) {
             column(p, 1, "ID", "RAW");
             // A value tag built by hand. tag_size 4 is two header words and two data words, 8
             // bytes, while its first word claims 1000 bytes, so the value would run past its tag.
             plog_tag_header_t* t = new_plog_tag_header(p);
             t->tag_id = TAG_COL_NEW_VALUE;
             t->tag_size = 4;
             new_plog_data(t, 2, FLIP_BYTES)[0] = 1000;
         }),
         LCR_ERR_TAG_ENCODING, "TAG_COL_NEW_VALUE"},
        {"an object id of two words",
         [] {
             plog_entry_header_t* p = entry(ETYPE_LCR_DATA, ESTYPE_LCR_INSERT);
             // Written as a longlong, the object id takes two words where one is read.
             new_plog_data_one_longlong(p, TAG_OBJ_ID, 1);
             return p;
         },
         LCR_ERR_TAG_ENCODING, "TAG_OBJ_ID"},
        {"a DDL without its statement",
         [] {
             plog_entry_header_t* p = entry(ETYPE_LCR_DATA, ESTYPE_LCR_DDL);
             new_plog_data_one_string(p, TAG_XID, "DDL at 0000.00001000");
             row_tail(p);
             return p;
         },
         LCR_ERR_MISSING_TAG, "TAG_SQL_TEXT"},
    };
    // Each case gets a fresh entry decoded at PLOG 7, offset 500, which the report text must name.
    // The decoded object frees the LCR after a fatal report too.
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        decoded d(c.build());
        const fatal_seen f = fatal_of([&] { read_all_tags_into_LCR(d.LCR, nullptr); });
        EXPECT_EQ(f.number, c.number);
        EXPECT_NE(f.text.find("PLOG p7.plog (sequence 7), entry at offset 500"), std::string::npos) << f.text;
        if (c.tag) {
            EXPECT_NE(f.text.find(c.tag), std::string::npos) << f.text;
        }
    }
}

TEST_F(Lcr, MoreGroupsThanTheSlotsReservedStopTheDecoding) {
    plog_entry_header_t* peh = entry(ETYPE_LCR_DATA, ESTYPE_LCR_INSERT);
    column(peh, 1, "A", "VARCHAR2");
    column(peh, 2, "B", "VARCHAR2");
    LCR_t* LCR = new_LCR();
    initialize_tag_aux_structs(LCR, peh);
    LCR->column_info_max = 0;  // one slot
    plog_tag_header_t* t = peh->first;
    // The first three tags are the id, name and type of column A. The fourth, column B's id, would
    // open a second group, so it is fed alone to catch its report.
    for (int i = 0; i < 3; ++i, t = t->next) read_tag_into_LCR(peh, t, LCR);
    const fatal_seen f = fatal_of([&] { read_tag_into_LCR(peh, t, LCR); });
    EXPECT_EQ(f.number, LCR_ERR_TOO_MANY_COLUMNS);
    EXPECT_NE(f.text.find("Too many columns in LCR"), std::string::npos);
    EXPECT_EQ(LCR->column_info_last, 0) << "no slot beyond the array";
    free_one_LCR(&LCR, nullptr);
}

// ---- Releasing -------------------------------------------------------------------------------

TEST_F(Lcr, ClearedLcrKeepsItsPlaceAndIsDecodedAgain) {
    plog_entry_header_t* peh = row_head(ESTYPE_LCR_INSERT);
    column(peh, 1, "ID", "NUMBER");
    value(peh, TAG_COL_NEW_VALUE, {0xc1, 0x02});
    const uint16_t one[] = {1 + SIGNATURE_HAS_VALUE};
    new_plog_data_signature(peh, TAG_COL_SIGNATURE_POST, one, 1);
    // Two equal post signatures make the decoder build a merged tag of its own, so own_tags is set
    // and its release can be checked.
    new_plog_data_signature(peh, TAG_COL_SIGNATURE_POST, one, 1);
    row_tail(peh);
    decoded d(peh, 7, 123);
    read_all_tags_into_LCR(d.LCR, nullptr);
    ASSERT_NE(d->own_tags, nullptr);
    LCR_t* LCR = d.LCR;
    // garbage_clear_one_LCR keeps the LCR, its entry header and its PLOG position. It drops the
    // entry's tags, the column slots, the XID and the owned tags, so the same LCR can be decoded
    // again.
    garbage_clear_one_LCR(&LCR);
    EXPECT_EQ(LCR, d.LCR);
    EXPECT_EQ(d->peh, peh);
    EXPECT_EQ(d->peh->first, nullptr);
    EXPECT_EQ(d->column_info, nullptr);
    EXPECT_EQ(d->transaction_info.xid, nullptr);
    EXPECT_EQ(d->own_tags, nullptr);
    EXPECT_EQ(d->plog_file_seek, 123);
    EXPECT_EQ(d->plog_file, &d.file);
}

// ---- The name cache --------------------------------------------------------------------------

// An insert of object 5001 with column 1, read at `offset` of PLOG `seq` with dictionary
// caching on: with names (owner, table, column name and type) or with the ids alone.
struct cached_row {
    plog_name_cache& cache;
    decoded d;
    // The entry gets names only when table or col is given. It is then decoded at once with the
    // cache and caching on; decoding stores the names it finds and fills missing ones from earlier
    // records.
    cached_row(plog_name_cache& c, int seq, int64_t offset, const char* table = nullptr, const char* col = nullptr)
        : cache(c), d(build(table, col), seq, offset, 1) {
        read_all_tags_into_LCR(d.LCR, &cache);
    }
    // Static, so tests can build the same entry for a PLOG without caching or for threads.
    static plog_entry_header_t* build(const char* table, const char* col) {
        plog_entry_header_t* peh = row_head(ESTYPE_LCR_INSERT, 5001, table ? "APP" : nullptr, table);
        column(peh, 1, col, col ? "VARCHAR2" : nullptr);
        value(peh, TAG_COL_NEW_VALUE, {'x'});
        row_tail(peh);
        return peh;
    }
    std::string table() const { return lcr_tag_text(d->object_info.obj_name); }
    std::string col() const { return lcr_tag_text(d->column_info[0].col_name); }
    std::string type() const { return lcr_tag_text(d->column_info[0].col_type); }
};

TEST_F(Lcr, NamesComeFromTheNewestRecordAtOrBeforeTheLcrsOwnPosition) {
    // Level 512 stays on while the lookups run and is reset before the log checks at the end.
    set_debug_level(512);
    plog_name_cache cache;
    // The three named rows store records at 7/300, 7/900 and 8/16. The rows built in the loop
    // carry ids only and take their names from these.
    cached_row(cache, 7, 300, "T300", "C300");
    cached_row(cache, 7, 900, "T900", "C900");
    cached_row(cache, 8, 16, "T8", "C8");

    // Positions compare by sequence, then offset. 7/300 itself finds T300, 7/901 finds T900, and
    // 9/0 still finds T8 from 8/16. 7/299 and 6/1000 come before every record and find none.
    struct {
        int seq;
        int64_t offset;
        const char* names;  // table and column expected; null: not found
    } cases[] = {
        {7, 500, "T300"}, {7, 300, "T300"}, {7, 901, "T900"}, {8, 20, "T8"}, {9, 0, "T8"}, {7, 299, nullptr}, {6, 1000, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.seq) + "/" + std::to_string(c.offset));
        cached_row r(cache, c.seq, c.offset);
        if (!c.names) {
            EXPECT_EQ(r.d->object_info.obj_name, nullptr);
            EXPECT_EQ(r.d->column_info[0].col_name, nullptr);
            continue;
        }
        EXPECT_EQ(r.table(), c.names);
        EXPECT_EQ(lcr_tag_text(r.d->object_info.obj_owner), "APP");
        // Column names follow table names: T300 gives C300.
        EXPECT_EQ(r.col(), std::string("C") + (c.names + 1));
        EXPECT_EQ(r.type(), "VARCHAR2");
    }
    set_debug_level(0);
    EXPECT_NE(host.logged().find("Failed to get column name and type from cache (5001.1)\n"), std::string::npos);
    EXPECT_NE(host.logged().find("Failed to get object name and owner from cache (5001)\n"), std::string::npos);
}

TEST_F(Lcr, NameCacheIsUsedOnlyForPlogsThatCacheAndRereadsAddNoRecords) {
    plog_name_cache cache;
    {
        // A PLOG without dictionary caching: nothing is remembered.
        plog_entry_header_t* peh = cached_row::build("T", "C");
        // cache_dict 0: the cache is passed but left unused.
        decoded d(peh, 7, 100, 0);
        read_all_tags_into_LCR(d.LCR, &cache);
    }
    EXPECT_EQ(cache.records(), 0u);
    cached_row(cache, 7, 300, "T300", "C300");
    // One object record and one column record per named row.
    EXPECT_EQ(cache.records(), 2u);
    // The same entry read again (a cached-out LCR brought back) is known already.
    cached_row(cache, 7, 300, "T300", "C300");
    EXPECT_EQ(cache.records(), 2u);
}

TEST_F(Lcr, RestoredNamesOutliveTheCacheRecords) {
    plog_name_cache cache;
    cached_row(cache, 7, 300, "T300", "C300");
    cached_row later(cache, 7, 500);
    // gc(100) drops both records of PLOG 7, yet later still holds the names it was given from
    // them.
    EXPECT_EQ(cache.gc(100), 2);
    EXPECT_EQ(cache.records(), 0u);
    EXPECT_EQ(later.table(), "T300");
    EXPECT_EQ(later.col(), "C300");
}

TEST_F(Lcr, GarbageCollectionDropsRecordsOfPlogsBeforeTheFirstKept) {
    plog_name_cache cache;
    // Each of PLOGs 5 to 8 stores an object record and a column record at offset 16.
    for (int seq = 5; seq <= 8; ++seq) cached_row(cache, seq, 16, ("T" + std::to_string(seq)).c_str(), "C");
    EXPECT_EQ(cache.gc(8), 6);  // object and column records of PLOGs 5, 6 and 7
    EXPECT_EQ(cache.records(), 2u);
    // A row of PLOG 8 still finds the record that was kept.
    cached_row r(cache, 8, 100);
    EXPECT_EQ(r.table(), "T8");
}

TEST_F(Lcr, SqueezeMergesEqualNeighboursAndKeepsTheNewerPlogForCollection) {
    set_debug_level(512);
    plog_name_cache cache;
    cached_row(cache, 5, 16, "T", "C");
    cached_row(cache, 8, 16, "T", "C");
    // Each squeeze merges the two equal records of its kind into one, which leaves two records in
    // all.
    EXPECT_EQ(cache.squeeze_col(), 1);
    EXPECT_EQ(cache.squeeze_obj(), 1);
    EXPECT_EQ(cache.records(), 2u);
    {
        cached_row r(cache, 6, 0);  // covered by the merged record
        EXPECT_EQ(r.col(), "C");
    }
    EXPECT_EQ(cache.gc(8), 0) << "the merged record was made by PLOG 8";
    EXPECT_EQ(cache.records(), 2u);
    set_debug_level(0);
    EXPECT_NE(host.logged().find("Plog cache dict squeezed 1 records (column names).\n"), std::string::npos);
}

TEST_F(Lcr, SqueezeNeverMergesAcrossOtherNames) {
    // Names X, then Y, then X again (a table renamed and renamed back): an LCR between the second
    // and the third must keep seeing Y.
    plog_name_cache cache;
    cached_row(cache, 7, 300, "X", "CX");
    cached_row(cache, 7, 600, "Y", "CY");
    cached_row(cache, 7, 900, "X", "CX");
    EXPECT_EQ(cache.squeeze_obj() + cache.squeeze_col(), 0);
    // 7/700 lies after Y's record at 600 and before X's at 900.
    cached_row r(cache, 7, 700);
    EXPECT_EQ(r.table(), "Y");
    EXPECT_EQ(r.col(), "CY");
}

TEST_F(Lcr, SessionThreadsRereadWhileTheReaderStoresAndTheCollectorTrims) {
    // The apply engine's allocations, as on its session threads.
    runtime_set_engine(engine_kind::apply);
    plog_name_cache cache;
    cached_row(cache, 7, 100, "T100", "C100");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    // Each session thread decodes its entry again and again, as a re-read of a cached-out LCR.
    std::vector<std::unique_ptr<decoded>> lcrs;
    // Three LCRs without names at 7/150. That is after the T100 record at 7/100 and before every
    // record the loop below adds from 7/200 on, so each decode must keep finding T100 and C100.
    for (int i = 0; i < 3; ++i) lcrs.push_back(std::make_unique<decoded>(cached_row::build(nullptr, nullptr), 7, 150, 1));
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&, LCR = lcrs[i]->LCR] {
            while (!stop) {
                read_all_tags_into_LCR(LCR, &cache);
                if (lcr_tag_text(LCR->object_info.obj_name) != "T100" || lcr_tag_text(LCR->column_info[0].col_name) != "C100")
                    ++wrong;
                // Frees the LCR's decoded data between passes, so each pass decodes the same LCR
                // from its entry again.
                LCR_free_aux_data(LCR, nullptr);
            }
        });
    // The main thread plays the reader, storing 300 new names, and every 50th round it squeezes
    // while the sessions read.
    for (int k = 0; k < 300; ++k) {
        cached_row(cache, 7, 200 + k, ("N" + std::to_string(k)).c_str(), "C");
        if (k % 50 == 0) {
            cache.squeeze_obj();
            cache.squeeze_col();
        }
    }
    stop = true;
    for (auto& t : readers) t.join();
    // The LCRs are freed while the apply engine is still the one set.
    lcrs.clear();
    runtime_set_engine(engine_kind::mine);
    // wrong counts every decode that saw another table or column name.
    EXPECT_EQ(wrong, 0);
}

}  // namespace
