// The reader on real archived logs written by an Oracle 23ai database (read in place, never
// copied): every block's checksum verified, every record delivered exactly once, from the file
// header to the end of the log.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "host/fake_host.h"
#include "reader_driver.h"

namespace {

const std::string REAL_DIR = std::string(TSM_SOURCE_DIR) + "/../shared/realdata/oracle-free-23/";

std::vector<unsigned char> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

uint32_t le32(const std::vector<unsigned char>& d, size_t pos) {
    return d[pos] | (d[pos + 1] << 8) | (d[pos + 2] << 16) | (static_cast<uint32_t>(d[pos + 3]) << 24);
}

struct real_log {
    const char* file;
    unsigned seq;
    unsigned blocks;
};

class RealLogs : public ::testing::TestWithParam<real_log> {
protected:
    host::fake_host h;
};

TEST_P(RealLogs, ReadFromFileHeaderToEndWithEveryRecordOnce) {
    const real_log& p = GetParam();
    std::string path = REAL_DIR + p.file;
    std::vector<unsigned char> raw = slurp(path);
    if (raw.empty()) GTEST_SKIP() << "real data not present: " << path;
    ASSERT_EQ(raw.size(), p.blocks * 512u);

    for (int chunk : {512 * 16, 65536, 1048576}) {
        SCOPED_TRACE(chunk);
        reader_structs_t* rs = new_reader();
        read_outcome r = read_log(rs, path, p.seq, chunk);
        EXPECT_EQ(r.end_status, -2);
        for (int c : r.chunk_checks) EXPECT_EQ(c, 0);  // every block valid
        ASSERT_GE(r.units.size(), 3u);
        EXPECT_EQ(r.units[0].block_type, 1u);
        EXPECT_EQ(r.units[1].block_type, 2u);
        EXPECT_EQ(rs->reader_status->block_count, p.blocks - 1);
        EXPECT_EQ(rs->reader_status->redolog_block_size, 512u);
        EXPECT_EQ(rs->reader_status->endian_file, 1234u);

        // The records tile the payload of blocks 2 and later: each starts where the previous
        // one's end leaves it (the same block when more than 20 bytes are left, else the next),
        // unless a zero length word in the file says the rest of the block is unused.
        const unsigned payload = 496;
        unsigned block = 2, offset = 0;
        for (size_t i = 2; i < r.units.size(); ++i) {
            const unit_seen& u = r.units[i];
            if (u.block != block || u.offset != offset) {
                ASSERT_EQ(le32(raw, block * 512 + 16 + offset), 0u) << "gap before record " << i;
                block += 1;
                offset = 0;
            }
            ASSERT_EQ(u.block, block) << "record " << i;
            ASSERT_EQ(u.offset, offset) << "record " << i;
            ASSERT_EQ(u.length, le32(raw, block * 512 + 16 + offset)) << "record " << i;
            ASSERT_EQ(u.seq, p.seq);
            uint64_t end = offset + static_cast<uint64_t>(u.length);
            block += static_cast<unsigned>((end - 1) / payload);
            unsigned end_in_block = static_cast<unsigned>(end - (end - 1) / payload * payload);
            if (payload - end_in_block > 20) {
                offset = end_in_block;
            } else {
                block += 1;
                offset = 0;
            }
        }
        // The last record ends in the last block the redo header says is written (nab - 1).
        unsigned last_block = offset == 0 ? block - 1 : block;
        EXPECT_EQ(last_block, le32(raw, 512 + 156) - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Oracle23, RealLogs,
                         ::testing::Values(real_log{"arch1_15_1224959854.dbf", 15, 598},
                                           real_log{"arch1_16_1224959854.dbf", 16, 10}));

TEST(RealLogInsert, TheCommittedInsertIsWhereTheDatabaseWroteIt) {
    host::fake_host h;
    std::string path = REAL_DIR + "arch1_15_1224959854.dbf";
    if (slurp(path).empty()) GTEST_SKIP() << "real data not present";
    read_outcome r = read_log(new_reader(), path, 15);
    bool found = false;
    for (const auto& u : r.units) {
        if (u.block == 580 && u.offset + 16 == 360) {
            found = true;
            EXPECT_EQ(u.scn, 2267707u);
            EXPECT_EQ(u.length, 512u);
        }
    }
    EXPECT_TRUE(found);
}

TEST(RealLogSequence, AnotherSequenceIsReportedAsReusedOrNotYetWritten) {
    host::fake_host h;
    std::string path = REAL_DIR + "arch1_16_1224959854.dbf";
    if (slurp(path).empty()) GTEST_SKIP() << "real data not present";
    EXPECT_EQ(read_log(new_reader(), path, 15).end_status, -4);  // the file holds a later sequence
    EXPECT_EQ(read_log(new_reader(), path, 17).end_status, -3);  // an older one: not written yet
}

}  // namespace
