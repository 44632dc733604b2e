// PLOG files written on their own (the apply engine's error PLOGs): valid by every reading rule,
// with a checksum of their own that leaves the mine's running one alone, and never written over
// an existing file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/fake_host.h"
#include "plog/plog_catalogue.h"
#include "plog/plog_entry.h"
#include "plog/plog_file_writer.h"
#include "plog/plog_reader.h"
#include "runtime/crc.h"
#include "tests/fatal_number.h"

namespace {

// Tests that a plog_file_writer produces a file that both plog_check_file and plog_reader accept:
// a header entry, entries built with the plog_entry calls or copied as raw words, then a footer
// written by close(). The file's checksum is computed apart from the global running CRC, which
// must read the same before and after. A second test checks that create() refuses a path that
// already exists and leaves it as it was. It also checks that a file abandoned without close()
// fails the file check.
std::vector<unsigned char> bytes_of(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Each test gets a fresh directory from mkdtemp, so create() never meets a file left by another
// test; TearDown removes the whole directory.
struct PlogFileWriter : ::testing::Test {
    void SetUp() override {
        char tmpl[] = "/tmp/tsm_plog_file_writer_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    host::fake_host h;
    std::string dir;
};

TEST_F(PlogFileWriter, WritesAValidPlogWithItsOwnChecksum) {
    // The global CRC is given a value of its own so that any writer update to it would show as a
    // changed get_crc_result() after close().
    init_crc();
    const unsigned char some[] = {1, 2, 3};
    add_crc_to_data(sizeof some, some);
    const uint32_t mine_crc = get_crc_result();

    const std::string path = dir + "/100_0001.002.00000003_error.plog";
    std::string err;
    auto w = plog_file_writer::create(path, &err);
    ASSERT_TRUE(w) << err;
    // The later checks expect sequence 12 and mine uuid "MINE-1" from these fields.
    ASSERT_TRUE(w->write_header_entry({7, "MINE-1", 12, 0}, &err)) << err;
    plog_entry_header_t* peh = new_plog_entry_header(nullptr);
    peh->entry_type = ETYPE_LCR_DATA;
    peh->entry_subtype = ESTYPE_LCR_INSERT;
    new_plog_data_one_longlong(peh, TAG_SCN, 100);
    new_plog_data_one_string(peh, TAG_XID, "0001.002.00000003");
    ASSERT_TRUE(w->write_entry(peh, &err)) << err;
    plog_free_entry(peh, nullptr);
    // An entry as read from another PLOG: its words as they stand there.
    const std::vector<uint32_t> commit = {6, ETYPE_TRANSACTIONS, ESTYPE_TRAN_COMMIT, 3, TAG_DBID, 5};
    ASSERT_TRUE(w->write_entry_raw(commit.data(), commit.size(), &err)) << err;
    // Raw words that do not frame an entry are refused, and nothing of them is written.
    const std::vector<uint32_t> bad = {9, ETYPE_TRANSACTIONS, ESTYPE_TRAN_COMMIT};
    EXPECT_FALSE(w->write_entry_raw(bad.data(), bad.size(), &err));
    ASSERT_TRUE(w->close(&err)) << err;
    EXPECT_EQ(get_crc_result(), mine_crc) << "the mine's running checksum is not touched";

    const plog_file_summary s = plog_check_file(path.c_str());
    // Header, insert, commit and footer: the refused raw entry adds nothing to the count.
    EXPECT_EQ(s.entries, 4);
    EXPECT_TRUE(s.has_header_entry);
    EXPECT_EQ(s.sequence, 12);
    EXPECT_EQ(s.mine_uuid, "MINE-1");
    EXPECT_EQ(s.stored_crc, s.computed_crc);
    const std::vector<unsigned char> bytes = bytes_of(path);
    // The footer is 14 words, 56 bytes; the stored CRC covers every byte before it, computed from
    // a start of 0.
    const size_t footer = 4 * 14;
    EXPECT_EQ(s.stored_crc, crc32_update(0, bytes.data(), bytes.size() - footer));

    FILE* f = fopen(path.c_str(), "rb");
    plog_reader r(f, path);
    ASSERT_EQ(r.read_file_header(), PLOG_READ_OK);
    std::vector<std::pair<uint32_t, uint32_t>> kinds;
    // Each entry read is freed in the loop's step, and reading stops at the first result other
    // than PLOG_READ_OK.
    for (plog_entry_header_t* e = nullptr; r.read_entry(&e) == PLOG_READ_OK; plog_free_entry(e, nullptr)) {
        kinds.emplace_back(e->entry_type, e->entry_subtype);
        if (e->entry_type == ETYPE_LCR_DATA) {
            EXPECT_NE(plog_find_tag(e, TAG_XID), nullptr);
        }
    }
    fclose(f);
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{ETYPE_CONTROL, ESTYPE_CONTROL_HEADER},
                                                                {ETYPE_LCR_DATA, ESTYPE_LCR_INSERT},
                                                                {ETYPE_TRANSACTIONS, ESTYPE_TRAN_COMMIT},
                                                                {ETYPE_CONTROL, ESTYPE_CONTROL_FOOTER}};
    EXPECT_EQ(kinds, expected);
}

TEST_F(PlogFileWriter, NeverOverwritesAndAnUnclosedFileIsIncomplete) {
    const std::string path = dir + "/error.plog";
    std::string err;
    {
        auto w = plog_file_writer::create(path, &err);
        ASSERT_TRUE(w) << err;
        // An empty header, then the writer goes out of scope without close().
        ASSERT_TRUE(w->write_header_entry({}, &err)) << err;
        // Abandoned without close(): no footer.
    }
    const std::vector<unsigned char> before = bytes_of(path);
    // create() must fail on the existing path, and its error text must contain that path.
    EXPECT_FALSE(plog_file_writer::create(path, &err));
    EXPECT_NE(err.find(path), std::string::npos) << err;
    EXPECT_EQ(bytes_of(path), before) << "the existing file is left as it was";
    // fatal_number returns nonzero here because the file check fails on a file without its footer.
    EXPECT_NE(fatal_number([&] { plog_check_file(path.c_str()); }), 0) << "a PLOG without its footer is not complete";
}

}  // namespace
