// PLOG entries, tag encodings, the writer's queue and the reading rules, checked word for word.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "host/fake_host.h"
#include "mine/dictionary.h"
#include "mine/mine_interface.h"
#include "mine/mine_statistics.h"
#include "mine/redo_reader.h"
#include "mine/transactions.h"
#include "plog/plog_entry.h"
#include "plog/plog_file_writer.h"
#include "plog/plog_reader.h"
#include "plog/plog_tag_check.h"
#include "plog/plog_writer.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "tests/fatal_number.h"

namespace {

using words = std::vector<uint32_t>;

words data_of(const plog_tag_header_t* t) { return words(t->data, t->data + (t->tag_size - 2)); }

// A bitwise CRC-32 written here from the definition, independent of the engine's.
uint32_t reference_crc(const unsigned char* p, size_t n) {
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

std::vector<unsigned char> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

words file_words(const std::vector<unsigned char>& bytes, size_t from) {
    words w;
    for (size_t i = from; i + 4 <= bytes.size(); i += 4)
        w.push_back(bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16) | (static_cast<uint32_t>(bytes[i + 3]) << 24));
    return w;
}

std::string temp_path(const char* name) { return ::testing::TempDir() + std::to_string(getpid()) + "_" + name; }

TEST(PlogTags, EncodingsWordForWord) {
    host::fake_host h;
    plog_entry_header_t* peh = new_plog_entry_header(nullptr);
    const unsigned char value[] = {0xc1, 0x02, 0x03, 0x04, 0x05};
    const unsigned char lob[] = {'L', 'O', 'B', 'd', 'a', 't'};
    const uint16_t sig[] = {1 + SIGNATURE_HAS_VALUE, 2 + SIGNATURE_IS_NULL, 3 + SIGNATURE_HAS_VALUE};
    struct {
        plog_tag_header_t* tag;
        uint32_t size;
        words data;
    } cases[] = {
        {new_plog_data_one_int(peh, TAG_OBJ_ID, 0x12345678), 3, {0x12345678}},
        {new_plog_data_one_longlong(peh, TAG_SCN, 0x0000000500000007ULL), 4, {7, 5}},
        {new_plog_data_one_string(peh, TAG_XID, ""), 3, {0}},
        {new_plog_data_one_string(peh, TAG_XID, "abc"), 3, {0x00636261}},
        {new_plog_data_one_string(peh, TAG_XID, "abcd"), 4, {0x64636261, 0}},
        {new_plog_data_one_string_len(peh, TAG_SQL_TEXT, "xyz", 0), 3, {0}},
        // The copy stops at a zero byte; the size follows the length; the rest is zero.
        {new_plog_data_one_string_len(peh, TAG_SQL_TEXT, "ab\0cdefg", 8), 5, {0x00006261, 0, 0}},
        {new_plog_data_one_RBA(peh, TAG_RBA, 0x10, 0x244, 0x168, 2), 6, {0x10, 0x244, 0x168, 2}},
        {new_plog_data_value(peh, TAG_COL_NEW_VALUE, nullptr, 0), 3, {0}},
        {new_plog_data_value(peh, TAG_COL_NEW_VALUE, value, 5), 5, {5, 0x040302c1, 0x05}},
        {new_plog_data_lob(peh, TAG_LOB_DATA, lob, 6), 6, {6, 0, 0x64424f4c, 0x7461}},
        {new_plog_data_signature(peh, TAG_COL_SIGNATURE_POST, sig, 3), 5, {6, 0x20021001, 0x1003}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].tag->tag_size, cases[i].size) << i;
        EXPECT_EQ(data_of(cases[i].tag), cases[i].data) << i;
        EXPECT_EQ(cases[i].tag->is_out, 1) << i;
    }
    EXPECT_EQ(plog_entry_words(peh), 3u + 3 + 4 + 3 + 3 + 4 + 3 + 5 + 6 + 3 + 5 + 6 + 5);

    // A tag of no data words has no data block.
    plog_tag_header_t* empty = new_plog_tag_header(peh);
    EXPECT_EQ(new_plog_data(empty, 0, FLIP_RAW), nullptr);
    plog_free_entry(peh, nullptr);
    EXPECT_EQ(fatal_number([] { new_plog_tag_header(nullptr); }), -6261);
}

// A run of whole tags built once (a column's id, name and type) is written as those tags would
// have been, between the tags around it, and counts their words.
TEST(PlogTags, ARunOfWholeTagsIsWrittenAsTheTagsItHolds) {
    host::fake_host h;
    const unsigned char value[] = {0xc1, 0x02};
    auto entry_words = [](plog_entry_header_t* peh) {
        words w(plog_entry_size_words(peh));
        plog_fill_entry_words(peh, w.data());
        return w;
    };
    plog_entry_header_t* separate = new_plog_entry_header(nullptr);
    new_plog_data_one_int(separate, TAG_OBJ_ID, 7);
    new_plog_data_one_int(separate, TAG_COL_ID, 3);
    new_plog_data_one_string(separate, TAG_COL_NAME, "AMOUNT");
    new_plog_data_one_string(separate, TAG_COL_TYPE, "NUMBER");
    new_plog_data_value(separate, TAG_COL_NEW_VALUE, value, 2);

    const words run = {3, TAG_COL_ID, 3, 4, TAG_COL_NAME, 0x554f4d41, 0x0000544e, 4, TAG_COL_TYPE, 0x424d554e, 0x00005245};
    plog_entry_header_t* joined = new_plog_entry_header(nullptr);
    new_plog_data_one_int(joined, TAG_OBJ_ID, 7);
    new_plog_tag_words(joined, run.data(), static_cast<uint32_t>(run.size()));
    new_plog_data_value(joined, TAG_COL_NEW_VALUE, value, 2);

    EXPECT_EQ(plog_entry_words(joined), plog_entry_words(separate));
    EXPECT_EQ(entry_words(joined), entry_words(separate));
    EXPECT_EQ(fatal_number([&] { new_plog_tag_words(joined, run.data(), 1); }), -6261);
    plog_free_entry(separate, nullptr);
    plog_free_entry(joined, nullptr);
}

// An entry's words are its written tags in order, each as its size, id and data (a run as its
// words), however its tags lie in memory: one after the other in the entry's arena (copied at
// once), over more than one arena block, with a tag whose data is a block of its own, with a tag
// hidden or a value changed after it was made, and again after the entry's tags were released.
TEST(PlogTags, AnEntryIsWrittenAsItsTagsWhereverTheyLie) {
    host::fake_host h;
    auto tag_by_tag = [](const plog_entry_header_t* peh) {
        words w = {0, peh->entry_type, peh->entry_subtype};
        for (const plog_tag_header_t* t = peh->first; t; t = t->next) {
            if (!t->is_out) continue;
            if (!t->is_words) {
                w.push_back(t->tag_size);
                w.push_back(t->tag_id);
            }
            const uint32_t n = t->is_words ? t->tag_size : t->tag_size - 2;
            w.insert(w.end(), t->data, t->data + n);
        }
        w[0] = static_cast<uint32_t>(w.size());
        return w;
    };
    const unsigned char big[3000] = {1, 2, 3};
    const words run = {3, TAG_COL_ID, 3};
    struct case_t {
        const char* what;
        std::function<void(plog_entry_header_t*)> build;
    };
    const case_t cases[] = {
        {"laid one after the other", [&](plog_entry_header_t* e) {
             new_plog_data_one_longlong(e, TAG_SCN, 77);
             new_plog_data_one_string(e, TAG_OBJ_OWNER, "APP");
             new_plog_tag_words(e, run.data(), 3);
             new_plog_data_value(e, TAG_COL_NEW_VALUE, big, 5);
         }},
        {"over several arena blocks", [&](plog_entry_header_t* e) {
             for (int i = 0; i < 4; ++i) new_plog_data_value(e, TAG_COL_NEW_VALUE, big, sizeof big);
             new_plog_data_one_int(e, TAG_COL_ID, 9);
         }},
        {"a tag with data of its own", [&](plog_entry_header_t* e) {
             new_plog_data_one_int(e, TAG_COL_ID, 1);
             plog_tag_header_t* t = new_plog_tag_header(e);
             t->tag_id = TAG_COL_NAME;
             t->tag_size = 3;
             new_plog_data(t, 1, FLIP_BYTES)[0] = 0x41;
             new_plog_data_one_int(e, TAG_COL_ID, 2);
         }},
        {"a tag hidden after it was made", [&](plog_entry_header_t* e) {
             new_plog_data_one_int(e, TAG_COL_ID, 1);
             new_plog_data_one_int(e, TAG_COL_ID, 2)->is_out = 0;
             new_plog_data_one_int(e, TAG_COL_ID, 3);
         }},
        {"a value changed after it was made", [&](plog_entry_header_t* e) {
             plog_tag_header_t* scn = new_plog_data_one_longlong(e, TAG_SCN, 77);
             new_plog_data_one_int(e, TAG_COL_ID, 1);
             scn->data[0] = 78;
         }},
        {"tags made again after a release", [&](plog_entry_header_t* e) {
             new_plog_data_value(e, TAG_COL_NEW_VALUE, big, sizeof big);
             new_plog_data_one_int(e, TAG_COL_ID, 1);
             plog_free_entry_tags(e, nullptr);
             new_plog_data_one_int(e, TAG_COL_ID, 2);
             new_plog_data_one_string(e, TAG_COL_NAME, "B");
         }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        plog_entry_header_t* e = new_plog_entry_header(nullptr);
        e->entry_type = ETYPE_LCR_DATA;
        e->entry_subtype = ESTYPE_LCR_INSERT;
        c.build(e);
        words w(plog_entry_size_words(e));
        plog_fill_entry_words(e, w.data());
        EXPECT_EQ(w, tag_by_tag(e));
        plog_free_entry(e, nullptr);
    }
}

TEST(PlogTags, LeakTraceListsTheLiveEntriesOldestFirst) {
    host::fake_host h;
    trace_peh = 1;
    plog_entry_header_t* e[3];
    for (uint32_t i = 0; i < 3; ++i) {
        e[i] = new_plog_entry_header(nullptr);
        e[i]->entry_type = 1;
        e[i]->entry_subtype = i + 1;
    }
    plog_free_entry(e[1], nullptr);
    dump_peh_trace();
    plog_free_entry(e[0], nullptr);
    plog_free_entry(e[2], nullptr);
    trace_peh = 0;
    EXPECT_EQ(h.logged_trc(), "PEH tracing:\n<no data>\n[<no xid>] 1.1\n[<no xid>] 1.3\n");
    h.clear();
    dump_peh_trace();
    EXPECT_EQ(h.logged_trc(), "PEH tracing disabled.\n");
}

// ---- The writer ----

class PlogWriter : public ::testing::Test {
protected:
    void SetUp() override {
        ps = static_cast<parser_structs_t*>(mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0));
        pc = ps->parser_config;
        path = temp_path("w.plog");
    }
    void open(const char* uuid = "mine-1", int seq = 5) { mine_parser_open_plog(ps, path.c_str(), seq, uuid); }
    std::vector<unsigned char> close() {
        mine_parser_close_plog(ps);
        return slurp(path);
    }
    // A transaction start entry of one SCN and thread, marked by its sequence id.
    void post(uint64_t scn, int thread, uint64_t mark, parser_thread_state_t* th = nullptr) {
        plog_entry_header_t* peh = new_plog_entry_header(nullptr);
        peh->entry_type = ETYPE_TRANSACTIONS;
        peh->entry_subtype = ESTYPE_TRAN_START;
        new_plog_data_one_longlong(peh, TAG_LCR_SEQUENCE_ID, mark);
        new_plog_data_one_longlong(peh, TAG_SCN, scn);
        plog_post4write_entry(th, pc, peh, 1, scn, thread, nullptr);
    }
    // The sequence ids of the entries in a file, in file order.
    std::vector<uint64_t> marks(const std::vector<unsigned char>& bytes) {
        std::vector<uint64_t> out;
        words w = file_words(bytes, 16);
        for (size_t i = 0; i < w.size();) {
            uint32_t size = w[i];
            for (size_t t = i + 3; t < i + size;) {
                if (w[t + 1] == TAG_LCR_SEQUENCE_ID) out.push_back(w[t + 2] | (static_cast<uint64_t>(w[t + 3]) << 32));
                t += w[t];
            }
            i += size;
        }
        return out;
    }
    host::fake_host h;
    parser_structs_t* ps;
    parser_config_t* pc;
    std::string path;
};

TEST_F(PlogWriter, EmptyPlogHoldsTheFileHeaderAndTheFooterOnly) {
    open();
    std::vector<unsigned char> bytes = close();
    ASSERT_EQ(bytes.size(), 16u + 4 * (3 + 3 + 3 + 5));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("PLOG\n \r ", 8));
    words w = file_words(bytes, 8);
    uint32_t crc = reference_crc(bytes.data(), 16);
    words expected = {1, 1, 14, ETYPE_CONTROL, ESTYPE_CONTROL_FOOTER, 3, TAG_CHECKSUM_ALGORITHM, 1,
                      3, TAG_PLOG_FILE_CHECKSUM, crc, 5, TAG_PLOG_END, 0x474f4c50, 0x444e4520, 0};
    EXPECT_EQ(w, expected);
    plog_file_summary s = plog_check_file(path.c_str());
    EXPECT_FALSE(s.has_header_entry);
    EXPECT_EQ(s.entries, 1);
}

TEST_F(PlogWriter, SmallPlogWordForWordWithItsCrc) {
    pc->dbid_known = 1;  // a redo header was read before: the header entry comes at once
    pc->dbid_raw = 0xAABBCCDD;
    pc->plog_cache_dict = 1;
    open("m", 9);
    post(100, 1, 77);
    std::vector<unsigned char> bytes = close();
    words w = file_words(bytes, 16);
    const uint32_t crc = reference_crc(bytes.data(), 16 + 4 * (15 + 11));
    words expected = {
        // header entry: DBID, mine identity "m", sequence 9, features 1
        15, 0, 0, 3, TAG_DBID, 0xAABBCCDD, 3, TAG_MINE_UUID, 0x6d, 3, TAG_PLOG_SEQUENCE, 9, 3, TAG_PLOG_FEATURES_1, 1,
        // the transaction start
        11, 1, 1, 4, TAG_LCR_SEQUENCE_ID, 77, 0, 4, TAG_SCN, 100, 0,
        // footer
        14, 0, 1, 3, TAG_CHECKSUM_ALGORITHM, 1, 3, TAG_PLOG_FILE_CHECKSUM, crc, 5, TAG_PLOG_END, 0x474f4c50, 0x444e4520, 0};
    EXPECT_EQ(w, expected);
    plog_file_summary s = plog_check_file(path.c_str());
    EXPECT_TRUE(s.has_header_entry);
    EXPECT_EQ(s.sequence, 9);
    EXPECT_EQ(s.mine_uuid, "m");
    EXPECT_EQ(s.features, 1u);
    EXPECT_EQ(s.computed_crc, crc);
}

TEST_F(PlogWriter, OneScnIsWrittenByAscendingThreadInPostingOrder) {
    open();
    post(500, 3, 31);
    post(500, 1, 11);
    post(500, 7, 71);  // any thread number a cluster can have
    post(500, 2, 21);
    post(500, 1, 12);
    post(600, 64, 641);  // the next SCN flushes the first group
    post(550, 2, 22);    // lower than the queue's: reported, still written
    std::vector<unsigned char> bytes = close();
    EXPECT_EQ(marks(bytes), (std::vector<uint64_t>{11, 12, 21, 31, 71, 641, 22}));
    set_debug_level(512);
    h.clear();
    open();
    post(600, 1, 1);
    post(550, 1, 2);
    close();
    set_debug_level(0);
    EXPECT_NE(h.logged().find("Tried to write SCNs in wrong order, 550<600, thread 1.\n"), std::string::npos);
}

// A posted entry waits in the queue until its SCN is written, and its transaction may be closed
// (and released) meanwhile: the entry no longer names it, so the leak trace never reads it.
TEST_F(PlogWriter, AQueuedEntryOutlivesItsTransactionWithoutNamingIt) {
    host::fake_host h;
    open();
    trace_peh = 1;
    transaction_list_t* t = open_transaction(7, 8, 9, 100, 1);
    plog_entry_header_t* peh = new_plog_entry_header(t);
    peh->entry_type = ETYPE_TRANSACTIONS;
    peh->entry_subtype = ESTYPE_TRAN_START;
    new_plog_data_one_longlong(peh, TAG_LCR_SEQUENCE_ID, 1);
    plog_post4write_entry(nullptr, pc, peh, 1, 100, 1, nullptr);
    EXPECT_EQ(plog_queue_length(pc), 1);
    close_transaction(t);
    dump_peh_trace();
    trace_peh = 0;
    EXPECT_NE(h.logged_trc().find("[<no xid>] 1.1\n"), std::string::npos);
    EXPECT_EQ(marks(close()), (std::vector<uint64_t>{1}));
}

TEST_F(PlogWriter, WhatIsWrittenAndWhatIsDropped) {
    dict_OBJ_t table{};
    table.obj_ = 4711;
    dict_OBJ_t* obj = &table;
    pc->dbid_known = 1;
    open();
    auto lcr = [&](uint32_t subtype, dict_OBJ_t* o, uint64_t mark) {
        plog_entry_header_t* peh = new_plog_entry_header(nullptr);
        peh->entry_type = ETYPE_LCR_DATA;
        peh->entry_subtype = subtype;
        peh->obj = o;
        new_plog_data_one_longlong(peh, TAG_LCR_SEQUENCE_ID, mark);
        plog_post4write_entry(nullptr, pc, peh, 1, 10, 1, nullptr);
    };
    lcr(ESTYPE_LCR_INSERT, nullptr, 1);             // a row change without object: dropped
    lcr(ESTYPE_LCR_DDL, nullptr, 2);                // a DDL without object: written
    lcr(ESTYPE_LCR_ORP_UNDECIDED_1, obj, 3);        // undecided: written as an insert
    lcr(ESTYPE_LCR_UPDATE, obj, 4);
    plog_entry_header_t* hidden = new_plog_entry_header(nullptr);  // all tags hidden: size 3
    hidden->entry_type = ETYPE_TRANSACTIONS;
    hidden->entry_subtype = ESTYPE_TRAN_COMMIT;
    new_plog_data_one_int(hidden, TAG_OBJ_ID, 1)->is_out = 0;
    plog_post4write_entry(nullptr, pc, hidden, 1, 10, 1, nullptr);
    plog_entry_header_t* not_output = new_plog_entry_header(nullptr);
    not_output->entry_type = ETYPE_TRANSACTIONS;
    not_output->entry_subtype = ESTYPE_TRAN_START;
    new_plog_data_one_longlong(not_output, TAG_LCR_SEQUENCE_ID, 5);
    plog_post4write_entry(nullptr, pc, not_output, 0, 10, 1, nullptr);
    std::vector<unsigned char> bytes = close();

    EXPECT_EQ(marks(bytes), (std::vector<uint64_t>{2, 3, 4}));
    words w = file_words(bytes, 16);
    // After the header entry: DDL (7 words), insert (7), update (7), then the hidden commit:
    // 3 words, no tags.
    const size_t at = w[0];
    EXPECT_EQ(w[at + 7 + 2], ESTYPE_LCR_INSERT);
    EXPECT_EQ((words{w[at + 21], w[at + 22], w[at + 23]}), (words{3, ETYPE_TRANSACTIONS, ESTYPE_TRAN_COMMIT}));
    auto mined = h.calls_to("Orvane::Tessmark::MineEngine::inc_LCRs_mined_from_C");
    ASSERT_EQ(mined.size(), 2u);
    EXPECT_EQ(mined[0].integer(0), 4711);
    EXPECT_EQ(mined[0].text(1), "I");
    EXPECT_EQ(mined[1].text(1), "U");
    EXPECT_NO_THROW(plog_check_file(path.c_str()));
}

TEST_F(PlogWriter, ThreadHeldAtItsRbaLimitWaitsForTheNextPlog) {
    pc->dbid_known = 1;
    pc->add_tag_rba = 1;
    auto* rs1 = static_cast<reader_structs_t*>(mine_initialize_reader_structs(ps));
    parser_thread_state_t* th = rs1->th_state;
    mine_Perl_mine_structs_new_plog_RBA_per_thread(rs1, 0, 0, 0, 0, 0, 1, 9, 20, 0x30, 0);
    open();
    auto post_rba = [&](uint64_t scn, int thread, uint64_t mark, uint32_t block, parser_thread_state_t* t) {
        plog_entry_header_t* peh = new_plog_entry_header(nullptr);
        peh->entry_type = ETYPE_TRANSACTIONS;
        peh->entry_subtype = ESTYPE_TRAN_START;
        new_plog_data_one_longlong(peh, TAG_LCR_SEQUENCE_ID, mark);
        new_plog_data_one_RBA(peh, TAG_RBA, 9, block, 0x30, 0);
        plog_post4write_entry(t, pc, peh, 1, scn, thread, nullptr);
    };
    post_rba(100, 1, 1, 10, th);
    post_rba(101, 1, 2, 20, th);  // the window's maximum: the thread is held from here on
    post_rba(102, 1, 3, 21, th);  // waits
    post(102, 2, 4);              // another thread passes
    post(103, 2, 5);
    std::vector<unsigned char> first = close();
    EXPECT_EQ(marks(first), (std::vector<uint64_t>{1, 2, 4, 5}));
    EXPECT_NO_THROW(plog_check_file(path.c_str()));
    EXPECT_EQ(th->held_on_RBA_limit, 1);
    EXPECT_EQ(th->parsed_min_RBA2, 10u);
    EXPECT_EQ(th->parsed_max_RBA2, 20u);
    EXPECT_EQ(plog_queue_length(pc), 1);

    // The next PLOG: its header entry first, then what waited.
    path = temp_path("w2.plog");
    open("mine-1", 6);
    mine_Perl_mine_structs_new_plog_RBA_per_thread(rs1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    post(104, 2, 6);
    std::vector<unsigned char> second = close();
    EXPECT_EQ(marks(second), (std::vector<uint64_t>{3, 6}));
    plog_file_summary s = plog_check_file(path.c_str());
    EXPECT_TRUE(s.has_header_entry);
    EXPECT_EQ(plog_queue_length(pc), 0);

    // A window whose maximum is of sequence 0 holds the thread from the start: nothing of it goes
    // into this PLOG, its entries wait for the next one.
    path = temp_path("w3.plog");
    open("mine-1", 7);
    mine_Perl_mine_structs_new_plog_RBA_per_thread(rs1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0);
    EXPECT_EQ(th->held_on_RBA_limit, 1);
    post_rba(105, 1, 7, 30, th);
    post(106, 2, 8);
    EXPECT_EQ(marks(close()), (std::vector<uint64_t>{8}));
    EXPECT_EQ(th->parsed_max_RBA2, 0u);
    path = temp_path("w4.plog");
    open("mine-1", 8);
    mine_Perl_mine_structs_new_plog_RBA_per_thread(rs1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    post(107, 2, 9);
    EXPECT_EQ(marks(close()), (std::vector<uint64_t>{7, 9}));
}

TEST_F(PlogWriter, AuxiliaryLogsTakeDivertedEntriesWithoutHeaderOrChecksum) {
    std::string aux_path = temp_path("aux.log");
    h.answer("Orvane::Tessmark::MineEngine::get_aux_log_name", [&](const host::args&) {
        return host::values{host::make_value(aux_path), host::make_value(1)};
    });
    open();
    aux_log_target_t t{1, "0001.002.00000003", nullptr, nullptr, 0};
    plog_entry_header_t* peh = new_plog_entry_header(nullptr);
    peh->entry_type = ETYPE_TRANSACTIONS;
    peh->entry_subtype = ESTYPE_TRAN_START;
    new_plog_data_one_longlong(peh, TAG_LCR_SEQUENCE_ID, 42);
    plog_post4write_entry_aux_log(nullptr, &t, pc, peh, 1, 50, 1, nullptr);
    plog_aux_log_release(&t);
    EXPECT_EQ(t.aux_pc, nullptr);
    std::vector<unsigned char> main_file = close();
    EXPECT_EQ(marks(main_file), std::vector<uint64_t>{});
    EXPECT_EQ(h.calls_to("Orvane::Tessmark::MineEngine::get_aux_log_name").at(0).text(0), "0001.002.00000003");
    EXPECT_EQ(t.delete_after_repost, 1);
    words aux = file_words(slurp(aux_path), 0);
    EXPECT_EQ(aux, (words{7, 1, 1, 4, TAG_LCR_SEQUENCE_ID, 42, 0}));

    aux_log_target_t bad{1, "x", nullptr, nullptr, 0};
    h.answer("Orvane::Tessmark::MineEngine::get_aux_log_name", [](const host::args&) { return host::values{}; });
    open();
    plog_entry_header_t* p2 = new_plog_entry_header(nullptr);
    p2->entry_type = ETYPE_TRANSACTIONS;
    EXPECT_EQ(fatal_number([&] { plog_post4write_entry_aux_log(nullptr, &bad, pc, p2, 1, 50, 1, nullptr); }), -6603);
    plog_free_entry(p2, nullptr);
    close();
}

// ---- Output through the buffer ----

int64_t output_now = 0;
int64_t output_clock() { return output_now; }

// A transaction start with its sequence id and a text of `bytes` letters: the entry as the test
// posts it and, independently, its words as the format lays them out.
class PlogOutput : public PlogWriter {
protected:
    void SetUp() override {
        PlogWriter::SetUp();
        output_now = 1000;
        plog_set_clock(output_clock);  // stands still unless a test moves it
    }
    void TearDown() override { plog_set_clock(nullptr); }

    static std::string letters(size_t bytes) {
        std::string t(bytes, 'a');
        for (size_t i = 0; i < bytes; ++i) t[i] = static_cast<char>('a' + i % 26);
        return t;
    }
    void post_text(uint64_t scn, uint64_t mark, size_t bytes) {
        plog_entry_header_t* peh = new_plog_entry_header(nullptr);
        peh->entry_type = ETYPE_TRANSACTIONS;
        peh->entry_subtype = ESTYPE_TRAN_START;
        new_plog_data_one_longlong(peh, TAG_LCR_SEQUENCE_ID, mark);
        const std::string t = letters(bytes);
        new_plog_data_one_string_len(peh, TAG_SQL_TEXT, t.data(), t.size());
        plog_post4write_entry(nullptr, pc, peh, 1, scn, 1, nullptr);
    }
    static std::vector<unsigned char> entry_bytes(uint64_t mark, size_t bytes) {
        const std::string t = letters(bytes);
        std::vector<unsigned char> b(4 * 3 + 4 * 4 + 4 * 2 + (bytes / 4 + 1) * 4, 0);
        const uint32_t head[] = {static_cast<uint32_t>(b.size() / 4), ETYPE_TRANSACTIONS, ESTYPE_TRAN_START,
                                 4, TAG_LCR_SEQUENCE_ID, static_cast<uint32_t>(mark), static_cast<uint32_t>(mark >> 32),
                                 static_cast<uint32_t>(bytes / 4 + 3), TAG_SQL_TEXT};
        for (size_t i = 0; i < std::size(head); ++i)
            for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<unsigned char>(head[i] >> (8 * k));
        memcpy(b.data() + 4 * std::size(head), t.data(), t.size());
        return b;
    }
    static std::vector<unsigned char> file_header() {
        std::vector<unsigned char> b(plog_signature, plog_signature + 8);
        b.insert(b.end(), {1, 0, 0, 0, 1, 0, 0, 0});
        return b;
    }
    uint64_t file_size() const {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
};

TEST_F(PlogOutput, TheFileIsTheEntriesByteForByteWithTheChecksumOfThemAll) {
    // Small entries, entries that fill the buffer in a few steps, and one larger than the buffer,
    // which is written by itself between the others.
    const size_t texts[] = {0, 10, 200000, 700000, 3, 1048000, 5, PLOG_OUTPUT_BYTES + 100, 12, 500000, 600000, 1};
    struct {
        const char* name;
        bool buffered;
        uint32_t ms;
    } writers[] = {
        {"entry by entry, without a buffer", false, 0},
        {"buffer written at every flush", true, 0},
        {"buffer written when full (the clock stands)", true, 100},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.name);
        if (w.buffered) {
            plog_make_output(pc);
        } else {
            plog_release_output(pc);
        }
        pc->plog_write_ms = w.ms;
        pc->dbid_known = 1;
        pc->dbid_raw = 0xAABBCCDD;
        open("m", 9);
        std::vector<unsigned char> want = file_header();
        const words header_entry = {15, 0, 0, 3, TAG_DBID, 0xAABBCCDD, 3, TAG_MINE_UUID, 0x6d, 3, TAG_PLOG_SEQUENCE, 9,
                                    3, TAG_PLOG_FEATURES_1, 0};
        for (uint32_t x : header_entry)
            for (int k = 0; k < 4; ++k) want.push_back(static_cast<unsigned char>(x >> (8 * k)));
        for (size_t i = 0; i < std::size(texts); ++i) {
            post_text(100 + i, i, texts[i]);
            std::vector<unsigned char> e = entry_bytes(i, texts[i]);
            want.insert(want.end(), e.begin(), e.end());
        }
        const std::vector<unsigned char> bytes = close();
        const uint32_t footer[] = {14, ETYPE_CONTROL, ESTYPE_CONTROL_FOOTER, 3, TAG_CHECKSUM_ALGORITHM, 1,
                                   3, TAG_PLOG_FILE_CHECKSUM, reference_crc(want.data(), want.size()),
                                   5, TAG_PLOG_END, 0x474f4c50, 0x444e4520, 0};
        for (uint32_t w : footer)
            for (int k = 0; k < 4; ++k) want.push_back(static_cast<unsigned char>(w >> (8 * k)));
        ASSERT_EQ(bytes.size(), want.size());
        EXPECT_TRUE(bytes == want);
        EXPECT_EQ(plog_check_file(path.c_str()).computed_crc, reference_crc(want.data(), want.size() - 14 * 4));
    }
}

TEST_F(PlogOutput, TheFileHoldsWholeEntriesAtEveryMomentAndAnAbortMarkerFollowsThemAll) {
    pc->plog_write_ms = 100;  // the clock stands: only a full buffer writes out
    open();
    std::vector<uint64_t> ends = {16};  // where the entries taken from the queue end
    std::vector<uint64_t> sizes_seen;
    const int entries = 30;
    for (int i = 0; i < entries; ++i) {
        // Entries of about a tenth of the buffer each.
        const size_t text = PLOG_OUTPUT_BYTES * 9 / 100 + PLOG_OUTPUT_BYTES / 1000 * static_cast<size_t>(i);
        post_text(100 + i, i, text);  // takes the entry before it from the queue
        const uint64_t size = file_size();
        EXPECT_TRUE(std::binary_search(ends.begin(), ends.end(), size)) << "entry " << i << ": file size " << size;
        // What the host sees as the PLOG's size: the file and the entries waiting to be written.
        EXPECT_EQ(static_cast<uint64_t>(mine_plog_size_Perl(ps)), ends.back()) << i;
        EXPECT_LE(ends.back() - size, PLOG_OUTPUT_BYTES) << i;
        if (sizes_seen.empty() || sizes_seen.back() != size) sizes_seen.push_back(size);
        ends.push_back(ends.back() + entry_bytes(i, text).size());
    }
    // About 2.8 buffers taken: a few writes of the full buffer, not one per entry.
    EXPECT_GE(sizes_seen.size(), 3u);
    EXPECT_LE(sizes_seen.size(), 5u);

    // A run that dies here leaves whole entries only: a reader takes each one, then waits at the
    // end of the file for more.
    const uint64_t on_disk = file_size();
    FILE* f = fopen(path.c_str(), "rb");
    plog_reader r(f, path);
    ASSERT_EQ(r.read_file_header(), PLOG_READ_OK);
    plog_entry_header_t* e = nullptr;
    int read = 0;
    while (r.read_entry(&e) == PLOG_READ_OK) {
        plog_free_entry(e, nullptr);
        ++read;
    }
    EXPECT_EQ(r.offset(), static_cast<int64_t>(on_disk));
    EXPECT_EQ(ends[static_cast<size_t>(read)], on_disk);
    fclose(f);

    // The abort marker comes after every entry taken (the last one was still queued), with the
    // checksum of all of them.
    ASSERT_EQ(mine_parser_abort_plog(ps, "stopped"), 0);
    const std::vector<unsigned char> bytes = slurp(path);
    const size_t marker = static_cast<size_t>(ends[entries - 1]);
    ASSERT_GT(bytes.size(), marker);
    words m = file_words(bytes, marker);
    EXPECT_EQ((words{m[1], m[2], m[7], m[8]}),
              (words{ETYPE_CONTROL, ESTYPE_CONTROL_ABORT, TAG_PLOG_FILE_CHECKSUM, reference_crc(bytes.data(), marker)}));
    EXPECT_EQ(bytes.size(), marker + 4 * m[0]);
}

TEST_F(PlogOutput, EntriesWaitNoLongerThanTheSettingAndNotAtAllWhenTheEngineReturnsToTheHost) {
    struct {
        const char* text;
        uint32_t ms;
    } settings[] = {{"", PLOG_WRITE_MS_DEFAULT}, {"0", 0}, {"250", 250}, {" 7 ", 7},
                    {"abc", PLOG_WRITE_MS_DEFAULT}, {"12abc", PLOG_WRITE_MS_DEFAULT}, {"-5", PLOG_WRITE_MS_DEFAULT},
                    {"99999999999", 24 * 3600 * 1000}};
    for (const auto& c : settings) {
        h.setting("MINE_PLOG_WRITE_MS", c.text);
        auto* p = static_cast<parser_structs_t*>(mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0));
        EXPECT_EQ(p->parser_config->plog_write_ms, c.ms) << "'" << c.text << "'";
    }

    const uint64_t e = entry_bytes(0, 40).size();  // every entry below has a text of 40 letters
    struct step {
        int64_t now;       // the clock when the entry of the next SCN is posted
        uint64_t written;  // entries in the file after that
    };
    struct {
        uint32_t ms;
        std::vector<step> steps;
    } cases[] = {
        // Taken at the next SCN; written once 100 ms have passed since the last write.
        {100, {{1000, 0}, {1000, 0}, {1099, 0}, {1100, 3}, {1150, 3}, {1199, 3}, {1250, 6}, {1260, 6}}},
        // Written at every flush of the queue.
        {0, {{1000, 0}, {1000, 1}, {1000, 2}, {1000, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        pc->plog_write_ms = c.ms;
        output_now = 1000;
        open();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            output_now = c.steps[i].now;
            post_text(100 + i, i, 40);
            EXPECT_EQ(file_size(), 16 + c.steps[i].written * e) << "step " << i;
        }
        // The engine returns to the host with nothing more to mine (here: no chunk read yet): what
        // was taken is written out, the entry of the last SCN stays queued.
        auto* rs = static_cast<reader_structs_t*>(mine_initialize_reader_structs(ps));
        int status = 0;
        uint64_t delivered = 0, held = 0;
        mine_units_Perl(ps, rs, 64, 0, &status, &delivered, &held);
        EXPECT_EQ(status, RB_NEED_CHUNK);
        EXPECT_EQ(file_size(), 16 + (c.steps.size() - 1) * e);
        close();
    }

    // The end of a log (its LWN queue drained) writes out too, clock standing or not.
    pc->plog_write_ms = 100;
    open();
    post_text(200, 0, 40);
    post_text(201, 1, 40);
    EXPECT_EQ(file_size(), 16u);
    auto* rs = static_cast<reader_structs_t*>(mine_initialize_reader_structs(ps));
    void* unit = get_redo_block_int(rs, 1);
    EXPECT_EQ(rb_info_status(unit), RB_END_OF_LOG);
    mine_free_redo_block(unit);
    EXPECT_EQ(file_size(), 16 + e);
    close();
}

TEST_F(PlogOutput, WriteFailuresKeepTheirNumbers) {
    // The PLOG's descriptor is swapped for one on a full device once the header is written.
    auto on_full_device = [&] {
        fclose(pc->plog);
        pc->plog = fopen("/dev/full", "wb");
        ASSERT_NE(pc->plog, nullptr);
    };
    struct {
        const char* name;
        uint32_t ms;
        std::function<void()> fill;  // entries taken before the failing step
        std::function<void()> fail;
        int errorno;
    } cases[] = {
        {"written out after a flush", 0, [] {}, [&] { post_text(10, 0, 40), post_text(11, 1, 40); }, -9097},
        // The second entry of SCN 11 no longer fits, after the first was taken.
        {"buffer full for the next entry", 100, [&] { post_text(10, 0, 600000); },
         [&] { post_text(11, 1, 40), post_text(11, 2, 600000), post_text(12, 3, 40); }, -2103},
        {"entry larger than the buffer", 100, [&] { post_text(10, 0, PLOG_OUTPUT_BYTES); },
         [&] { post_text(11, 1, 40); }, -2103},
        {"footer", 100, [&] { post_text(10, 0, 40); }, [&] { mine_parser_close_plog(ps); }, -9097},
        {"abort marker", 100, [&] { post_text(10, 0, 40), post_text(11, 1, 40); },
         [&] { mine_parser_abort_plog(ps, "x"); }, -2104},
    };
    for (const auto& c : cases) {
        ps = static_cast<parser_structs_t*>(mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0));
        pc = ps->parser_config;
        pc->plog_write_ms = c.ms;
        open();
        c.fill();
        on_full_device();
        EXPECT_EQ(fatal_number(c.fail), c.errorno) << c.name;
        // The queue still holds what was not written, and nothing freed.
        for (auto* e = static_cast<plog_write_queue_t*>(pc->plog_write_queue_first); e; e = e->next)
            EXPECT_EQ(memacc_purpose(e), -5302) << c.name;
        if (pc->plog) fatal_number([&] { mine_parser_abort_plog(ps, "x"); });
    }
}

// ---- Reading rules ----

class PlogRules : public ::testing::Test {
protected:
    host::fake_host h;
    // A valid PLOG's bytes: header entry, one entry, footer.
    std::vector<unsigned char> valid() {
        auto* ps = static_cast<parser_structs_t*>(mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0));
        ps->parser_config->dbid_known = 1;
        std::string p = temp_path("rules.plog");
        mine_parser_open_plog(ps, p.c_str(), 3, "mine");
        plog_entry_header_t* peh = new_plog_entry_header(nullptr);
        peh->entry_type = ETYPE_TRANSACTIONS;
        peh->entry_subtype = ESTYPE_TRAN_START;
        new_plog_data_one_string(peh, TAG_XID, "0001.002.00000003");
        plog_post4write_entry(nullptr, ps->parser_config, peh, 1, 7, 1, nullptr);
        mine_parser_close_plog(ps);
        return slurp(p);
    }
    int check(const std::vector<unsigned char>& bytes) {
        std::string p = temp_path("check.plog");
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return fatal_number([&] { plog_check_file(p.c_str()); });
    }
    static void put(std::vector<unsigned char>& b, size_t pos, uint32_t v) { memcpy(b.data() + pos, &v, 4); }
};

TEST_F(PlogRules, EveryRuleOfTheFormatIsChecked) {
    const std::vector<unsigned char> good = valid();
    ASSERT_EQ(check(good), 0);
    // Offsets: the header entry at 16, the start entry after it, the footer (14 words) last.
    const size_t first = 16;
    const size_t second = first + 4 * file_words(good, 16)[0];
    const size_t footer = good.size() - 14 * 4;
    ASSERT_EQ(file_words(good, second)[0] * 4 + second, footer);
    words head = file_words(good, first);
    const size_t features = first + 4 * (std::find(head.begin(), head.end(), TAG_PLOG_FEATURES_1) - head.begin() + 1);
    struct {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> damage;
        int errorno;
    } cases[] = {
        {"wrong signature", [](auto& b) { b[3] = 'X'; }, PLOG_ERR_SIGNATURE},
        {"version 2", [](auto& b) { put(b, 8, 2); }, PLOG_ERR_VERSION},
        {"file shorter than its header", [](auto& b) { b.resize(10); }, PLOG_ERR_INCOMPLETE},
        {"entry size 2", [&](auto& b) { put(b, second, 2); }, PLOG_ERR_ENTRY_SIZE},
        {"entry size past the file", [&](auto& b) { put(b, second, 0xFFFFFFFF); }, PLOG_ERR_INCOMPLETE},
        {"tag size 1", [&](auto& b) { put(b, second + 12, 1); }, PLOG_ERR_TAG_SIZE},
        {"tag past its entry", [&](auto& b) { put(b, second + 12, 40); }, PLOG_ERR_TAG_SIZES},
        {"truncated inside an entry", [&](auto& b) { b.resize(second + 8); }, PLOG_ERR_INCOMPLETE},
        {"no footer", [&](auto& b) { b.resize(footer); }, PLOG_ERR_INCOMPLETE},
        {"one bit of the data flipped", [&](auto& b) { b[second + 20] ^= 0x01; }, PLOG_ERR_CRC},
        {"one bit of the stored checksum flipped", [&](auto& b) { b[footer + 8 * 4] ^= 0x80; }, PLOG_ERR_CRC},
        {"checksum algorithm 2", [&](auto& b) { put(b, footer + 5 * 4, 2); }, PLOG_ERR_ALGORITHM},
        {"unknown feature bit", [&](auto& b) { put(b, features, 3); }, PLOG_ERR_FEATURES},
        {"first entry not the header entry", [&](auto& b) { put(b, first + 4, 1); }, PLOG_ERR_FIRST_ENTRY},
        {"entry after the footer", [&](auto& b) { b.insert(b.end(), b.begin() + second, b.begin() + footer); },
         PLOG_ERR_AFTER_FOOTER},
        // The footer's third tag holds "PLOG END" from word 11.
        {"footer end text changed", [&](auto& b) { b[footer + 11 * 4 + 5] = 'A'; }, PLOG_ERR_FOOTER_END},
        {"footer end text empty", [&](auto& b) { put(b, footer + 11 * 4, 0); }, PLOG_ERR_FOOTER_END},
        {"footer without its end text", [&](auto& b) { put(b, footer + 10 * 4, 0x777777); }, PLOG_ERR_FOOTER_END},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> b = good;
        c.damage(b);
        EXPECT_EQ(check(b), c.errorno) << c.name;
    }
    // A read error is not an incomplete file.
    EXPECT_EQ(fatal_number([] { plog_check_file(::testing::TempDir().c_str()); }), PLOG_ERR_READ);
    // A file of the header and the footer only is a valid empty PLOG.
    std::vector<unsigned char> empty(good.begin(), good.begin() + 16);
    empty.insert(empty.end(), good.begin() + static_cast<long>(footer), good.end());
    uint32_t crc = reference_crc(empty.data(), 16);
    put(empty, 16 + 8 * 4, crc);
    EXPECT_EQ(check(empty), 0);
}

TEST_F(PlogRules, AnEntryNotYetWrittenIsIncompleteAndReadLater) {
    std::vector<unsigned char> good = valid();
    std::string p = temp_path("growing.plog");
    const size_t second = 16 + 4 * file_words(good, 16)[0];
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(second + 20));
    FILE* f = fopen(p.c_str(), "rb");
    plog_reader r(f, p);
    ASSERT_EQ(r.read_file_header(), PLOG_READ_OK);
    plog_entry_header_t* e = nullptr;
    ASSERT_EQ(r.read_entry(&e), PLOG_READ_OK);
    plog_free_entry(e, nullptr);
    EXPECT_EQ(r.read_entry(&e), PLOG_READ_INCOMPLETE);
    EXPECT_EQ(r.offset(), static_cast<int64_t>(second));
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(good.data()),
                                                               static_cast<std::streamsize>(good.size()));
    ASSERT_EQ(r.read_entry(&e), PLOG_READ_OK);
    EXPECT_EQ(e->entry_type, ETYPE_TRANSACTIONS);
    plog_free_entry(e, nullptr);
    ASSERT_EQ(r.read_entry(&e), PLOG_READ_OK);  // the footer
    plog_free_entry(e, nullptr);
    EXPECT_EQ(r.read_entry(&e), PLOG_READ_END);
    fclose(f);
}

// The text of the fatal report raised by `f`, or empty.
std::string fatal_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const fatal_report& e) {
        return e.what();
    }
    return "";
}

// A PLOG whose only entry after the header entry carries one tag of the given words, closed
// with a footer that matches: only the tag's encoding is wrong.
class PlogTagRules : public PlogRules {
protected:
    std::string path = temp_path("tag.plog");
    size_t entry_at = 0;
    void write_with_tag(uint32_t tag_id, const words& data) {
        auto* ps = static_cast<parser_structs_t*>(mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0));
        ps->parser_config->dbid_known = 1;
        mine_parser_open_plog(ps, path.c_str(), 3, "mine");
        entry_at = static_cast<size_t>(ftell(ps->parser_config->plog));
        plog_entry_header_t* peh = new_plog_entry_header(nullptr);
        peh->entry_type = ETYPE_TRANSACTIONS;
        peh->entry_subtype = ESTYPE_TRAN_COMMIT;
        new_plog_data_one_string(peh, TAG_XID, "0001.002.00000003");
        plog_tag_header_t* t = new_plog_tag_header(peh);
        t->tag_id = tag_id;
        t->tag_size = static_cast<uint32_t>(data.size() + 2);
        if (uint32_t* d = new_plog_data(t, static_cast<uint32_t>(data.size()), FLIP_RAW))
            std::copy(data.begin(), data.end(), d);
        plog_post4write_entry(nullptr, ps->parser_config, peh, 1, 7, 1, nullptr);
        mine_parser_close_plog(ps);
    }
};

TEST_F(PlogTagRules, EveryTagIsCheckedByTheLayoutOfItsEncoding) {
    struct {
        const char* name;
        uint32_t tag_id;
        words data;
        const char* why;  // null: the tag fits
    } cases[] = {
        {"int of two words", TAG_OBJ_ID, {1, 2}, "2 data words do not fit an int"},
        {"64-bit value of one word", TAG_SCN, {7}, "1 data words do not fit a 64-bit value"},
        {"text without its terminator", TAG_XID, {0x31303030, 0x3230302e}, "no terminator"},
        {"text of no words", TAG_OBJ_NAME, {}, "0 data words do not fit a text"},
        {"RBA of three words", TAG_RBA, {1, 2, 3}, "3 data words do not fit an RBA"},
        {"value byte count beyond the tag", TAG_COL_NEW_VALUE, {9, 0x02c1}, "byte count 9 exceeds the tag's 4 bytes"},
        {"value with a word too many", TAG_COL_OLD_VALUE, {2, 0x02c1, 0}, "byte count 2 needs 2 data words, the tag has 3"},
        {"LOB byte count in the high word", TAG_LOB_DATA, {0, 1, 0}, "byte count 4294967296 exceeds the tag's 4 bytes"},
        {"LOB data of one word", TAG_LOB_DATA, {0}, "1 data words do not fit LOB data"},
        {"signature of an odd byte count", TAG_COL_SIGNATURE_PRE, {3, 0x1001}, "signature byte count 3 is odd"},
        {"signature beyond the tag", TAG_COL_SIGNATURE_KEY, {6, 0x10021001}, "signature byte count 6 exceeds the tag's 4 bytes"},
        {"signature entry without its flag", TAG_COL_SIGNATURE_POST, {4, 0x00021001},
         "signature entry 1 (0x0002) marks its column neither as a value nor as NULL"},
        // What the writer makes, and tags without a layout, fit.
        {"text cut short by a zero byte", TAG_SQL_TEXT, {0x00006261, 0, 0}, nullptr},
        {"value of 5 bytes", TAG_COL_NEW_VALUE, {5, 0x040302c1, 0x05}, nullptr},
        {"NULL value", TAG_COL_NEW_VALUE, {0}, nullptr},
        {"empty LOB piece", TAG_LOB_DATA, {0, 0}, nullptr},
        {"signature of no columns", TAG_COL_SIGNATURE_POST, {0}, nullptr},
        {"reserved id", TAG_FIRST_SCN, {1, 2, 3}, nullptr},
        {"id outside the catalogue", 0x777777, {}, nullptr},
    };
    for (const auto& c : cases) {
        write_with_tag(c.tag_id, c.data);
        const std::string text = fatal_text([&] { plog_check_file(path.c_str()); });
        if (!c.why) {
            EXPECT_EQ(text, "") << c.name;
            continue;
        }
        const plog_tag_info* info = plog_tag_lookup(c.tag_id);
        char want[300];
        // The tag follows the three header words and the XID tag (7 words).
        snprintf(want, sizeof want, "Tag %s (0x%08x) at word 10 of the entry breaks its encoding (%s) at offset %zu of ",
                 info->constant, c.tag_id, c.why, entry_at);
        EXPECT_EQ(text.substr(0, strlen(want)), want) << c.name;
        EXPECT_EQ(fatal_number([&] { plog_check_file(path.c_str()); }), PLOG_ERR_TAG_ENCODING) << c.name;
        EXPECT_EQ(plog_tag_misfit(c.tag_id, c.data.data(), static_cast<uint32_t>(c.data.size())), c.why) << c.name;
    }
}

TEST_F(PlogRules, AFailedRunsPlogEndsWithTheAbortMarkerAndNeverReadsAsComplete) {
    auto* ps = static_cast<parser_structs_t*>(mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0));
    ps->parser_config->dbid_known = 1;
    const std::string p = temp_path("aborted.plog");
    mine_parser_open_plog(ps, p.c_str(), 3, "mine");
    for (uint64_t scn : {7, 8}) {
        plog_entry_header_t* peh = new_plog_entry_header(nullptr);
        peh->entry_type = ETYPE_TRANSACTIONS;
        peh->entry_subtype = ESTYPE_TRAN_START;
        new_plog_data_one_string(peh, TAG_XID, "0001.002.00000003");
        plog_post4write_entry(nullptr, ps->parser_config, peh, 1, scn, 1, nullptr);
    }
    ASSERT_EQ(mine_parser_abort_plog(ps, "fatal -2804: Cannot open redolog: x.log"), 0);
    EXPECT_EQ(ps->parser_config->plog, nullptr);
    EXPECT_EQ(mine_parser_close_plog(ps), 0);  // nothing left to close
    const std::vector<unsigned char> bytes = slurp(p);

    // The header entry, the entry of SCN 7 (SCN 8 was still queued), then the marker: its
    // checksum is the CRC-32 of everything before it, and it keeps the reason.
    const size_t second = 16 + 4 * file_words(bytes, 16)[0];
    const size_t marker = second + 4 * file_words(bytes, second)[0];
    const std::string reason = "fatal -2804: Cannot open redolog: x.log";
    words want = {3 + 3 + 3 + 2 + static_cast<uint32_t>(reason.size() / 4 + 1), ETYPE_CONTROL, ESTYPE_CONTROL_ABORT,
                  3, TAG_CHECKSUM_ALGORITHM, 1, 3, TAG_PLOG_FILE_CHECKSUM, reference_crc(bytes.data(), marker),
                  static_cast<uint32_t>(reason.size() / 4 + 3), TAG_PLOG_ABORT_REASON};
    std::vector<unsigned char> text(reason.begin(), reason.end());
    text.resize((reason.size() / 4 + 1) * 4, 0);
    for (uint32_t w : file_words(text, 0)) want.push_back(w);
    EXPECT_EQ(file_words(bytes, marker), want);

    // The reader reads the marker like an entry and then says the file is aborted, not ended.
    FILE* f = fopen(p.c_str(), "rb");
    plog_reader r(f, p);
    ASSERT_EQ(r.read_file_header(), PLOG_READ_OK);
    plog_entry_header_t* e = nullptr;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(r.read_entry(&e), PLOG_READ_OK) << i;
        EXPECT_EQ(plog_entry_is_abort(e), i == 2) << i;
        plog_free_entry(e, nullptr);
    }
    EXPECT_TRUE(r.aborted());
    EXPECT_EQ(r.abort_reason(), reason);
    EXPECT_EQ(r.crc(), reference_crc(bytes.data(), marker));
    EXPECT_EQ(r.read_entry(&e), PLOG_READ_ABORTED);
    EXPECT_EQ(r.read_entry(&e), PLOG_READ_ABORTED);
    fclose(f);

    // Whole-file rules refuse it, naming the marker and the reason.
    char want_text[300];
    snprintf(want_text, sizeof want_text,
             "Aborted PLOG: the mine run that wrote it failed (%s); it is not complete and must not be applied at "
             "offset %zu of ",
             reason.c_str(), marker);
    const std::string got = fatal_text([&] { plog_check_file(p.c_str()); });
    EXPECT_EQ(got.substr(0, strlen(want_text)), want_text);
    EXPECT_EQ(check(bytes), PLOG_ERR_ABORTED);

    // Nothing may follow the marker: a footer put after it does not make the file complete, nor
    // does part of an entry make it one that is still being written.
    auto read_all = [&](const std::vector<unsigned char>& b) {
        const std::string q = temp_path("after-marker.plog");
        std::ofstream(q, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        FILE* g = fopen(q.c_str(), "rb");
        plog_reader rr(g, q);
        const int n = fatal_number([&] {
            rr.read_file_header();
            plog_entry_header_t* x = nullptr;
            while (rr.read_entry(&x) == PLOG_READ_OK) plog_free_entry(x, nullptr);
        });
        fclose(g);
        return n;
    };
    std::vector<unsigned char> good = valid();
    std::vector<unsigned char> with_footer = bytes;
    with_footer.insert(with_footer.end(), good.end() - 14 * 4, good.end());
    EXPECT_EQ(read_all(with_footer), PLOG_ERR_AFTER_FOOTER);
    std::vector<unsigned char> with_part = bytes;
    with_part.insert(with_part.end(), {5, 0, 0, 0});
    EXPECT_EQ(read_all(with_part), PLOG_ERR_AFTER_FOOTER);
    EXPECT_EQ(check(with_footer), PLOG_ERR_ABORTED);
}

TEST_F(PlogRules, AbortMarkerKeepsABoundedReasonAndNeedsNoAccountedMemory) {
    auto* ps = static_cast<parser_structs_t*>(mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0));
    const std::string p = temp_path("aborted-long.plog");
    mine_parser_open_plog(ps, p.c_str(), 3, "mine");
    const std::string reason(3000, 'x');
    const uint64_t before = memory_allocated;
    ASSERT_EQ(mine_parser_abort_plog(ps, reason.c_str()), 0);
    EXPECT_EQ(memory_allocated, before);
    FILE* f = fopen(p.c_str(), "rb");
    plog_reader r(f, p);
    ASSERT_EQ(r.read_file_header(), PLOG_READ_OK);
    plog_entry_header_t* e = nullptr;
    ASSERT_EQ(r.read_entry(&e), PLOG_READ_OK);
    plog_free_entry(e, nullptr);
    EXPECT_EQ(r.abort_reason(), reason.substr(0, PLOG_ABORT_REASON_MAX));
    EXPECT_EQ(r.read_entry(&e), PLOG_READ_ABORTED);
    fclose(f);
}

}  // namespace
