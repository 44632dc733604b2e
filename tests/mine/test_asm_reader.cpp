// Reading a redo log through the host's ASM callbacks, with the recording fake host serving the
// bytes of a log file.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "host/fake_host.h"
#include "mine/asm_reader.h"
#include "reader_driver.h"
#include "runtime/diag.h"
#include "tests/fatal_number.h"

namespace {

// Prefix of every host callback name the ASM reader calls; answers are registered and calls are
// looked up under these full names.
const std::string PKG = "Orvane::Tessmark::MineEngine::";
// A real archived log; the first test skips itself when the file cannot be read, since slurp then
// returns an empty string.
const std::string REAL_LOG = std::string(TSM_SOURCE_DIR) + "/../shared/realdata/oracle-free-23/arch1_16_1224959854.dbf";

// A fake ASM instance holding one file.
struct fake_asm {
    host::fake_host& h;
    std::string bytes;
    int64_t size_blocks;  // as the storage reports it: the blocks after block 0
    int blocksize = 512;
    int64_t extra_claimed = 0;  // the read reply claims this many bytes more than it returns
    int connections = 0;

    // Registers answers for the four callbacks the reader uses. With bs 512 and 100 blocks of
    // content, size_blocks is 51200 / 512 - 1 = 99, which the reader then reports as block_count.
    // The lambdas capture this, so the object must stay where it was built while the reader can
    // still call the host.
    fake_asm(host::fake_host& host, std::string content, int bs = 512)
        : h(host), bytes(std::move(content)), size_blocks(static_cast<int64_t>(bytes.size()) / bs - 1), blocksize(bs) {
        h.answer(PKG + "get_new_ASM_connection", [this](const host::args&) {
            ++connections;
            return host::values{host::make_value("conn-1")};
        });
        h.answer(PKG + "mine_get_ASM_file_attr", [this](const host::args&) {
            return host::values{host::make_value(size_blocks), host::make_value(blocksize), host::make_value(1)};
        });
        h.answer(PKG + "mine_open_ASM_file", [this](const host::args&) {
            return host::values{host::make_value(7), host::make_value(blocksize)};
        });
        // Offset and length come from arguments 3 and 4. An offset at or past the end gives no
        // bytes, and substr cuts a length reaching past the end down to what remains. The claimed
        // size is the returned size plus extra_claimed.
        h.answer(PKG + "mine_read_ASM_file", [this](const host::args& a) {
            host::fake_host::call_record c{"", host::context::list_ctx, a};
            int64_t offset = c.integer(3), length = c.integer(4);
            std::string data = offset < static_cast<int64_t>(bytes.size())
                                   ? bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length))
                                   : std::string();
            int64_t claimed = static_cast<int64_t>(data.size()) + extra_claimed;
            return host::values{host::make_value(data), host::make_value(claimed)};
        });
    }
};

// A path that cannot be opened yields an empty string rather than an error.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The host's reading loop over an ASM log.
read_outcome read_asm(reader_structs_t* rs, unsigned seq, int chunk) {
    read_outcome out;
    // Same order as read_log: open through ASM with the chunk size, open the reader on sequence
    // seq, read at most 10000 chunks, then close. The close issues the mine_close_ASM_file call
    // that the first test inspects.
    mine_ASM_open_log(rs, "+DATA/log1.dbf", chunk);
    mine_filereader_open_log(rs, seq, 1);
    read_chunks(rs, out, false, 10000);
    mine_ASM_close_log(rs);
    return out;
}

TEST(AsmReader, ReadsTheSameRecordsAsTheFileSystemFromTheRedoHeaderOn) {
    host::fake_host h;
    std::string content = slurp(REAL_LOG);
    if (content.empty()) GTEST_SKIP() << "real data not present";
    fake_asm storage(h, content);

    // The file-system reading of the same log gives the reference units. Index i + 1 below skips
    // the extra unit at its front.
    read_outcome via_fs = read_log(new_reader(), REAL_LOG, 16);
    reader_structs_t* rs = new_reader();
    read_outcome via_asm = read_asm(rs, 16, 2048);
    EXPECT_EQ(via_asm.end_status, -2);
    ASSERT_EQ(via_asm.units.size() + 1, via_fs.units.size());  // no file header unit through ASM
    EXPECT_EQ(via_asm.units[0].block_type, 2u);
    for (size_t i = 0; i < via_asm.units.size(); ++i) {
        EXPECT_EQ(via_asm.units[i].block, via_fs.units[i + 1].block) << i;
        EXPECT_EQ(via_asm.units[i].offset, via_fs.units[i + 1].offset) << i;
        EXPECT_EQ(via_asm.units[i].scn, via_fs.units[i + 1].scn) << i;
    }
    EXPECT_EQ(storage.connections, 1);  // one connection, kept
    auto closes = h.calls_to(PKG + "mine_close_ASM_file");
    ASSERT_EQ(closes.size(), 1u);
    // The close names the connection and the handle that the fake returned, "conn-1" and 7.
    EXPECT_EQ(closes[0].text(0), "conn-1");
    EXPECT_EQ(closes[0].integer(1), 7);
    EXPECT_EQ(rs->reader_status->endian_file, 1234u);
}

TEST(AsmReader, AsksForWholeChunksAndFlagsTheLastOne) {
    host::fake_host h;
    // 100 blocks of 512 bytes read in chunks of 20480 bytes (40 blocks).
    fake_asm storage(h, std::string(100 * 512, '\0'));
    reader_structs_t* rs = new_reader();
    mine_ASM_open_log(rs, "+DATA/x", 20480);
    EXPECT_EQ(rs->reader_status->block_count, 99u);
    struct {
        long long offset, length, last;
    } cases[] = {{512, 20480, 0}, {40960, 10240, 1}, {51200, 0, 1}};
    for (const auto& c : cases) {
        rs->reader_status->fileoffset_needed = c.offset;
        file_read(rs);
        auto r = h.calls_to(PKG + "mine_read_ASM_file").back();
        // Argument 2 carries the 512-byte block size the fake reported.
        EXPECT_EQ(r.integer(2), 512);
        EXPECT_EQ(r.integer(3), c.offset);
        EXPECT_EQ(r.integer(4), c.length) << c.offset;
        EXPECT_EQ(r.integer(5), c.last) << c.offset;
    }
}

TEST(AsmReader, RepliesAreChecked) {
    host::fake_host h;
    fake_asm storage(h, std::string(100 * 512, 'x'));
    reader_structs_t* rs = new_reader();
    mine_ASM_open_log(rs, "+DATA/x", 4096);

    // A reply claiming more than it returns: only the bytes returned count.
    storage.extra_claimed = 100;
    // With the content cut to 41960 bytes, the reply at 40960 holds 1000 bytes but claims 1100.
    rs->reader_status->fileoffset_needed = 40960;
    storage.bytes.resize(40960 + 1000);
    EXPECT_EQ(file_read(rs), 1000);

    // More than a chunk is refused.
    storage.bytes.assign(100 * 512, 'x');
    // At 512 a full 4096-byte chunk comes back, claimed as 4097: one byte more than a chunk.
    storage.extra_claimed = 1;
    rs->reader_status->fileoffset_needed = 512;
    EXPECT_EQ(fatal_number([&] { file_read(rs); }), -2821);

    // Wrong result counts.
    h.answer(PKG + "mine_read_ASM_file", [](const host::args&) { return host::values{host::make_value("x")}; });
    EXPECT_EQ(fatal_number([&] { file_read(rs); }), -2822);
    h.answer(PKG + "mine_get_ASM_file_attr", [](const host::args&) { return host::values{}; });
    EXPECT_EQ(fatal_number([&] { mine_ASM_open_log(new_reader(), "+DATA/y", 4096); }), -2823);
    // Three values again, but with a block size of 777, which is refused as -2826.
    h.answer(PKG + "mine_get_ASM_file_attr", [](const host::args&) {
        return host::values{host::make_value(9), host::make_value(777), host::make_value(1)};
    });
    EXPECT_EQ(fatal_number([&] { mine_ASM_open_log(new_reader(), "+DATA/y", 4096); }), -2826);
    // Valid attributes again, so that the open reply, with one value instead of two, is what
    // fails.
    h.answer(PKG + "mine_get_ASM_file_attr", [](const host::args&) {
        return host::values{host::make_value(9), host::make_value(512), host::make_value(1)};
    });
    h.answer(PKG + "mine_open_ASM_file", [](const host::args&) { return host::values{host::make_value(1)}; });
    EXPECT_EQ(fatal_number([&] { mine_ASM_open_log(new_reader(), "+DATA/y", 4096); }), -2824);
    // A connection reply with no values gives -2825.
    h.answer(PKG + "get_new_ASM_connection", [](const host::args&) { return host::values{}; });
    EXPECT_EQ(fatal_number([&] { mine_ASM_open_log(new_reader(), "+DATA/z", 4096); }), -2825);
}

TEST(AsmReader, FakeFileHeaderDescribesTheFile) {
    host::fake_host h;
    // 10 blocks of 1024 bytes. The fake header carries the block size 1024 at byte 20 and 10240 /
    // 1024 - 1 = 9 at byte 24, and actual_read becomes one block.
    fake_asm storage(h, std::string(10 * 1024, '\0'), 1024);
    reader_structs_t* rs = new_reader();
    mine_ASM_open_log(rs, "+DATA/x", 4096);
    ASM_fake0_block(rs);
    const unsigned char* b = rs->reader_status->raw_data;
    uint32_t v;
    memcpy(&v, b + 4, 4);
    EXPECT_EQ(v, 0xFFC00000u);
    memcpy(&v, b + 20, 4);
    EXPECT_EQ(v, 1024u);
    memcpy(&v, b + 24, 4);
    EXPECT_EQ(v, 9u);
    EXPECT_EQ(rs->reader_status->actual_read, 1024);

    // A block larger than the read buffer is refused before anything is written.
    rs->ASM_reader_config->blocksize = 4096 + 1024 + 512;
    // The block size is set to 4096 + 1024 + 512 = 5632 bytes.
    EXPECT_EQ(fatal_number([&] { ASM_fake0_block(rs); }), -2827);
}

}  // namespace
