// The redo reader on logs written by the fixture writer: every layout read back record for
// record, online-log behaviour, and corrupt logs that must end in a clear fatal report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/fake_host.h"
#include "reader_driver.h"
#include "runtime/byteorder.h"
#include "runtime/diag.h"
#include "tests/fatal_number.h"
#include "tools/redo_writer/redo_writer.h"

namespace {

using redo_fixture::log_options;
using redo_fixture::log_writer;
using redo_fixture::record;

// Test programs run in parallel: each process writes its own files.
std::string write_temp(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = ::testing::TempDir() + "tsm_" + std::to_string(getpid()) + "_" + name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

record make_record(uint8_t vld, uint64_t scn, size_t body) {
    record r;
    r.vld = vld;
    r.scn = scn;
    r.subscn = static_cast<uint16_t>(scn % 7 + 1);
    redo_fixture::change c;
    c.layer = 24;
    c.code = 2;
    c.scn = scn;
    c.elements = {std::vector<uint8_t>(12, 0xA1), std::vector<uint8_t>(5, 0xB2)};
    r.changes.push_back(c);
    r.body.assign(body, static_cast<uint8_t>(scn));
    return r;
}

// A log with records of assorted sizes: LWNs, single records spanning blocks, the 20- and
// 21-bytes-left cases, and a zero-length skip.
log_writer build_log(const log_options& o) {
    log_writer w(o);
    uint64_t scn = 5000;
    const unsigned payload = o.block_size - 16;
    w.add_lwn({make_record(5, scn, 300), make_record(1, scn + 1, 40)});
    for (size_t body : {10u, 700u, 1500u, payload * 2u})
        w.add(make_record(1, ++scn + 1, body));
    // Fill the current block so that exactly 20 bytes of its payload are left, then 21.
    for (unsigned left : {20u, 21u, o.version9 ? 8u : 20u}) {
        const int base = static_cast<int>(w.encode(make_record(1, 0, 0)).size());
        int want = static_cast<int>(payload) - static_cast<int>(left) - static_cast<int>(w.next_offset());
        if (want < base + 8) {
            w.skip_rest_of_block();
            want = static_cast<int>(payload - left);
        }
        w.add(make_record(1, ++scn + 1, static_cast<size_t>(want - base)));
        w.add(make_record(1, ++scn + 1, 60));
    }
    w.add(make_record(13, ++scn + 1, 90));
    w.skip_rest_of_block();
    w.add_lwn({make_record(6, ++scn + 1, 20), make_record(9, ++scn + 1, 900)});
    w.add(make_record(4, 0, 30));  // a void record is still a unit
    return w;
}

struct layout_case {
    unsigned block_size;
    bool big_endian;
    uint8_t file_type;
    bool version9;
};

class ReaderLayouts : public ::testing::TestWithParam<layout_case> {
protected:
    host::fake_host h;
};

TEST_P(ReaderLayouts, EveryRecordReadBackWhereTheWriterPlacedIt) {
    const layout_case& c = GetParam();
    log_options o;
    o.block_size = c.block_size;
    o.big_endian = c.big_endian;
    o.file_type = c.file_type;
    o.version9 = c.version9;
    o.sequence = c.version9 ? 0x205 : 0x1234567;
    log_writer w = build_log(o);
    std::vector<uint8_t> img = w.image();
    std::string path = write_temp("layout.log", img);

    // A chunk that ends inside a block (for blocks above 512 bytes), and a large one.
    for (int chunk : {static_cast<int>(3 * c.block_size + 512), 1048576}) {
        SCOPED_TRACE(chunk);
        reader_structs_t* rs = new_reader();
        read_outcome r = read_log(rs, path, o.sequence, chunk, 512, true);
        EXPECT_EQ(r.end_status, -2);
        ASSERT_EQ(r.units.size(), w.records().size() + 2);
        EXPECT_EQ(r.units[0].block_type, 1u);
        EXPECT_EQ(r.units[1].block_type, 2u);
        for (size_t i = 0; i < w.records().size(); ++i) {
            const auto& want = w.records()[i];
            const unit_seen& got = r.units[i + 2];
            ASSERT_EQ(got.block, want.block) << i;
            ASSERT_EQ(got.offset, want.offset) << i;
            ASSERT_EQ(got.length, want.length) << i;
            EXPECT_EQ(got.vld, want.vld) << i;
            if (want.vld != 4) {
                EXPECT_EQ(got.scn, want.scn) << i;
            }
            // A record inside one block is its bytes as they stand in the file (records that
            // span blocks are compared whole in SpanningRecordsAreReassembledExactly).
            if (want.offset + want.length <= c.block_size - 16) {
                ASSERT_TRUE(std::equal(got.data.begin(), got.data.end(),
                                       img.begin() + (want.block * c.block_size + 16 + want.offset)))
                    << i;
            }
        }
        if (chunk < 1048576) {
            EXPECT_GT(r.need_chunk, 1);
        }
        EXPECT_EQ(rs->reader_status->endian_file, c.big_endian ? 4321u : 1234u);
        EXPECT_EQ(rs->reader_status->dbversion, c.version9 ? 9 : 10);
        EXPECT_EQ(force_align_on, c.file_type == 0x42 && !c.version9 ? 8 : 4);
        if (!c.version9) {
            // The last record is void: the text names the one before it.
            const auto& last = w.records()[w.records().size() - 2];
            char rba[64];
            snprintf(rba, sizeof rba, "0x%06x.%08x.%04x", o.sequence, last.block, last.offset + 16);
            EXPECT_EQ(rba_text(rs->th_state->last_RBA_read), rba);
        }
    }
    force_align_on = 4;
}

INSTANTIATE_TEST_SUITE_P(AllLayouts, ReaderLayouts,
                         ::testing::Values(layout_case{512, false, 0x22, false}, layout_case{1024, false, 0x22, false},
                                           layout_case{4096, false, 0x82, false}, layout_case{512, true, 0x22, false},
                                           layout_case{4096, true, 0x82, false}, layout_case{512, false, 0x42, false},
                                           layout_case{1024, true, 0x42, false}, layout_case{512, false, 0x22, true}));

// Multi-block records whose every block the reader copies: the bytes must be the record's own.
TEST(ReaderRecords, SpanningRecordsAreReassembledExactly) {
    host::fake_host h;
    log_options o;
    log_writer w(o);
    std::vector<std::vector<uint8_t>> encoded;
    for (size_t body : {100u, 2000u, 5000u, 480u}) {
        record r = make_record(1, 7000 + body, body);
        for (size_t i = 0; i < r.body.size(); ++i) r.body[i] = static_cast<uint8_t>(i * 7 + body);
        encoded.push_back(w.encode(r));
        w.add(r);
    }
    read_outcome out = read_log(new_reader(), write_temp("span.log", w.image()), o.sequence, 16384, 512, true);
    ASSERT_EQ(out.units.size(), 6u);
    for (size_t i = 0; i < encoded.size(); ++i) EXPECT_EQ(out.units[i + 2].data, encoded[i]) << i;
}

TEST(ReaderRecords, LogsWhatItSeesAtLevelOne) {
    host::fake_host h;
    log_options o;
    o.big_endian = true;
    log_writer w(o);
    w.add(make_record(1, 9000, 100));
    set_debug_level(1);
    read_log(new_reader(), write_temp("logged.log", w.image()), o.sequence);
    set_debug_level(0);
    std::string text = h.logged();
    for (const char* expected :
         {"Redolog v10 endianness: we are Little, file is Big-endian.\n",
          "File header setting block size to 512=0x200 (current endian=4321)\n", "redolog_header_10: \n",
          "block_number: 0x2\n", "redo size: 0x", "RBA_block: 0x400\n", "EOF as per file header\n",
          "is_parse=1, is_output=1, SCN=9000=0x2328"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
}

// ---- Online logs ----

class OnlineLog : public ::testing::Test {
protected:
    void SetUp() override { set_checksum_retry_pause_ms(0); }
    host::fake_host h;
    log_options o;
};

// The host's loop, continued across re-reads of a file that changes in between.
struct stepper {
    reader_structs_t* rs;
    read_outcome out;
    std::vector<unit_seen>& units = out.units;
    int run(int rounds = 1000) { return read_chunks(rs, out, false, rounds); }
};

TEST_F(OnlineLog, OlderSequenceIsNotYetValidUntilWritten) {
    o.sequence = 41;
    log_writer w = build_log(o);
    std::vector<uint8_t> full = w.image();
    const uint32_t first_unwritten = w.records()[5].block + 1;
    std::string path = write_temp("online.log", redo_fixture::online_snapshot(full, o, first_unwritten, 40));

    stepper s{new_reader(), {}};
    mine_filesystem_open_log(s.rs, path.c_str(), 512, 4096);
    mine_filereader_open_log(s.rs, 41, 1);
    EXPECT_EQ(s.run(), -3);
    size_t seen = s.units.size();
    EXPECT_GE(seen, 2u + 5u);
    EXPECT_EQ(s.run(), -3);  // nothing new was written: still not valid, nothing delivered twice
    EXPECT_EQ(s.units.size(), seen);

    write_temp("online.log", full);  // the database writes the rest
    EXPECT_EQ(s.run(), -2);
    ASSERT_EQ(s.units.size(), w.records().size() + 2);
    for (size_t i = 0; i < w.records().size(); ++i) {
        EXPECT_EQ(s.units[i + 2].block, w.records()[i].block);
        EXPECT_EQ(s.units[i + 2].offset, w.records()[i].offset);
    }
}

TEST_F(OnlineLog, NewerSequenceMeansTheLogWasReused) {
    log_writer w = build_log(o);
    std::vector<uint8_t> img = w.image();
    redo_fixture::set_block_sequence(img, o, w.records()[3].block, o.sequence + 1);
    read_outcome r = read_log(new_reader(), write_temp("reused.log", img), o.sequence);
    EXPECT_EQ(r.end_status, -4);
}

TEST_F(OnlineLog, ChecksumFailingOnceIsRetriedTwiceIsFatal) {
    log_writer w = build_log(o);
    std::vector<uint8_t> good = w.image();
    std::vector<uint8_t> bad = good;
    const uint32_t block = w.records()[6].block;
    redo_fixture::corrupt_block(bad, o.block_size, block);
    std::string path = write_temp("half_written.log", bad);

    // Chunk validation: the first failure keeps the valid blocks before it and asks for a retry.
    stepper s{new_reader(), {}};
    mine_filesystem_open_log(s.rs, path.c_str(), 512, 8192);
    mine_filereader_open_log(s.rs, o.sequence, 1);
    EXPECT_EQ(s.run(), -3);
    write_temp("half_written.log", good);  // the block was being written: now complete
    EXPECT_EQ(s.run(), -2);
    EXPECT_EQ(s.units.size(), w.records().size() + 2);

    // The same block failing again after the retry is corruption.
    write_temp("half_written.log", bad);
    stepper t{new_reader(), {}};
    mine_filesystem_open_log(t.rs, path.c_str(), 512, 8192);
    mine_filereader_open_log(t.rs, o.sequence, 1);
    EXPECT_EQ(t.run(), -3);
    EXPECT_EQ(fatal_number([&] { t.run(); }), -7008);
    auto fatal = h.calls_to("::ui_fatal").back();
    EXPECT_NE(fatal.text(1).find("half_written.log"), std::string::npos) << fatal.text(1);
    EXPECT_NE(fatal.text(1).find(std::to_string(block * o.block_size)), std::string::npos) << fatal.text(1);
}

// A host that publishes without validating: the block reader's own retry-once rule applies.
TEST_F(OnlineLog, BlockReaderRetriesAChecksumOnceWithoutChunkValidation) {
    log_writer w = build_log(o);
    std::vector<uint8_t> img = w.image();
    redo_fixture::corrupt_block(img, o.block_size, w.records()[2].block);
    std::string path = write_temp("unvalidated.log", img);
    reader_structs_t* rs = new_reader();
    mine_filesystem_open_log(rs, path.c_str(), 512, 1048576);
    mine_filereader_open_log(rs, o.sequence, 1);
    file_read(rs);
    file_read_publish(rs);
    int status = 0;
    while (status == 0) {
        void* rb = get_redo_block_int(rs, 0);
        status = rb_info_status(rb);
        mine_free_redo_block(rb);
    }
    EXPECT_EQ(status, -3);
    EXPECT_EQ(fatal_number([&] { mine_free_redo_block(get_redo_block_int(rs, 0)); }), -7002);
}

// ---- Corrupt logs: a clear fatal report naming the file and offset; never a crash or a hang ----

void fix_checksum(std::vector<uint8_t>& img, unsigned bs, uint32_t block) {
    uint8_t* b = img.data() + static_cast<size_t>(block) * bs;
    uint16_t fold = redo_fixture::block_checksum_fold(std::span<const uint8_t>(b, bs));
    uint16_t field;
    memcpy(&field, b + 14, 2);
    field ^= fold;
    memcpy(b + 14, &field, 2);
}

void put32(std::vector<uint8_t>& img, size_t pos, uint32_t v) { memcpy(img.data() + pos, &v, 4); }

TEST_F(OnlineLog, CorruptLogsEndInAClearFatalReport) {
    log_writer w = build_log(o);
    const std::vector<uint8_t> good = w.image();
    const unsigned bs = o.block_size;
    const auto& rec = w.records()[4];
    const size_t rec_at = rec.block * bs + 16 + rec.offset;
    const uint32_t blocks = static_cast<uint32_t>(good.size() / bs) - 1;  // the file header's count
    struct corruption {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> apply;
        int chunk;
        int errorno;
    } cases[] = {
        {"wrong type byte", [&](auto& img) { img[5 * bs + 1] = 0x33; fix_checksum(img, bs, 5); }, 65536, -7001},
        {"block size 0", [&](auto& img) { put32(img, 20, 0); }, 65536, -7012},
        {"block size 777", [&](auto& img) { put32(img, 20, 777); }, 65536, -7012},
        {"length 0xFFFFFFFF", [&](auto& img) { put32(img, rec_at, 0xFFFFFFFF); fix_checksum(img, bs, rec.block); },
         65536, -7003},
        {"length shorter than the header", [&](auto& img) { put32(img, rec_at, 10); fix_checksum(img, bs, rec.block); },
         65536, -7017},
        {"record larger than the chunk", [](auto&) {}, 1024, -7015},
        {"truncated inside a record", [&](auto& img) { img.resize(rec_at + 3); }, 65536, -7016},
        {"truncated at a block end", [&](auto& img) { img.resize((rec.block + 1) * bs); }, 65536, -7016},
        // The file header is believed only with a good checksum, and only when the file, the redo
        // header and it agree on the log's size.
        {"file header checksum", [&](auto& img) { img[100] ^= 0x10; }, 65536, -7048},
        {"block count smaller than the file", [&](auto& img) { put32(img, 24, blocks - 3); fix_checksum(img, bs, 0); },
         65536, -7049},
        {"block count larger than the file", [&](auto& img) { put32(img, 24, blocks + 4); fix_checksum(img, bs, 0); },
         65536, -7016},
        {"redo header block size", [&](auto& img) { put32(img, bs + 44, 1024); fix_checksum(img, bs, 1); }, 65536, -7050},
        {"redo header file type", [&](auto& img) { img[bs + 50] = 7; fix_checksum(img, bs, 1); }, 65536, -7021},
        {"next available block beyond the log", [&](auto& img) { put32(img, bs + 156, blocks + 2); fix_checksum(img, bs, 1); },
         65536, -7051},
        // Whole blocks in the wrong place keep their checksums; only their numbers tell.
        {"duplicated block", [&](auto& img) { memcpy(&img[(rec.block + 1) * bs], &img[rec.block * bs], bs); }, 65536, -7052},
        {"swapped blocks",
         [&](auto& img) {
             std::vector<uint8_t> b(img.begin() + (rec.block + 1) * bs, img.begin() + (rec.block + 2) * bs);
             memcpy(&img[(rec.block + 1) * bs], &img[rec.block * bs], bs);
             memcpy(&img[rec.block * bs], b.data(), bs);
         },
         65536, -7052},
        {"record running past the end of the log",
         [&](auto& img) {
             const auto& last = w.records().back();
             put32(img, last.block * bs + 16 + last.offset, 3 * bs);
             fix_checksum(img, bs, last.block);
         },
         65536, -7053},
        {"unknown VLD", [&](auto& img) { img[rec_at + 4] = 7; fix_checksum(img, bs, rec.block); }, 65536, -7054},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> img = good;
        c.apply(img);
        std::string path = write_temp("corrupt.log", img);
        int got = fatal_number([&] {
            read_outcome r = read_log(new_reader(), path, o.sequence, c.chunk, 512, false, 200);
            ADD_FAILURE() << c.name << ": no fatal report, end status " << r.end_status;
        });
        EXPECT_EQ(got, c.errorno) << c.name;
        if (got == c.errorno && got != -7015 && got != -7016) {
            EXPECT_NE(h.calls().back().text(1).find("corrupt.log"), std::string::npos) << c.name;
        }
    }
}

// A block of an older sequence is an online log's unwritten block, whatever number it carries;
// a wrong number in a block of the log's own sequence is corruption even in an online log.
TEST_F(OnlineLog, BlockNumbersCountOnlyInBlocksOfTheLogsSequence) {
    o.sequence = 41;
    log_writer w = build_log(o);
    std::vector<uint8_t> full = w.image();
    const uint32_t first_unwritten = w.records()[5].block + 1;
    std::vector<uint8_t> snapshot = redo_fixture::online_snapshot(full, o, first_unwritten, 40);
    put32(snapshot, static_cast<size_t>(first_unwritten + 1) * o.block_size + 4, 7);
    fix_checksum(snapshot, o.block_size, first_unwritten + 1);
    read_outcome r = read_log(new_reader(), write_temp("online_numbers.log", snapshot), 41);
    EXPECT_EQ(r.end_status, -3);

    std::vector<uint8_t> misplaced = full;
    put32(misplaced, static_cast<size_t>(first_unwritten) * o.block_size + 4, first_unwritten + 1);
    fix_checksum(misplaced, o.block_size, first_unwritten);
    std::string path = write_temp("online_misplaced.log", misplaced);
    EXPECT_EQ(fatal_number([&] { read_log(new_reader(), path, 41); }), -7052);
    EXPECT_NE(h.calls().back().text(1).find("Redo block number " + std::to_string(first_unwritten + 1) +
                                            " found where block " + std::to_string(first_unwritten) + " belongs"),
              std::string::npos)
        << h.calls().back().text(1);
}

// A version-9 file header whose block size and count fields are all ones (found by fuzzing): the
// block size of a version-9 log is 512 whatever the field says, and the count is checked against
// the file's size without overflowing.
TEST_F(OnlineLog, AVersion9HeaderOfAllOnesIsRefusedByItsBlockCount) {
    o.version9 = true;
    o.sequence = 0x209;  // a version-9 block header keeps the sequence's high byte as its type
    std::vector<uint8_t> img = build_log(o).image();
    put32(img, 20, 0xFFFFFFFF);
    put32(img, 24, 0xFFFFFFFF);
    fix_checksum(img, 512, 0);
    const std::string path = write_temp("v9_all_ones.log", img);
    EXPECT_EQ(fatal_number([&] { read_log(new_reader(), path, o.sequence); }), -7016);
    EXPECT_NE(h.calls().back().text(1).find("its file header says 4294967296 blocks of 512 bytes"), std::string::npos)
        << h.calls().back().text(1);
}

// The engine refuses a thread whose entry numbers a PLOG cannot carry, whatever its host says.
TEST_F(OnlineLog, ThreadsAbove254AreRefused) {
    const std::string path = write_temp("thread.log", build_log(o).image());
    reader_structs_t* rs = new_reader();
    mine_filesystem_open_log(rs, path.c_str(), 512, 65536);
    EXPECT_EQ(mine_filereader_open_log(rs, o.sequence, 254), 0);
    EXPECT_EQ(fatal_number([&] { mine_filereader_open_log(rs, o.sequence, 255); }), -7056);
    EXPECT_NE(h.calls().back().text(1).find("Redo thread 255 of " + path + " is above 254"), std::string::npos)
        << h.calls().back().text(1);
    mine_filesystem_close_log(rs);
}

// A record of an unknown kind is refused with where it is; MINE_SKIP_UNKNOWN_VLD skips it with a
// warning instead, and the records after it are read.
TEST_F(OnlineLog, UnknownVLDIsAnErrorUnlessSkippingIsAsked) {
    log_writer w = build_log(o);
    std::vector<uint8_t> img = w.image();
    const auto& rec = w.records()[4];
    img[rec.block * o.block_size + 16 + rec.offset + 4] = 0x20;
    fix_checksum(img, o.block_size, rec.block);
    const std::string path = write_temp("vld.log", img);
    EXPECT_EQ(fatal_number([&] { read_log(new_reader(), path, o.sequence); }), -7054);
    const std::string text = h.calls().back().text(1);
    char rba[40];
    snprintf(rba, sizeof rba, "0x%06x.%08x.%04x", o.sequence, rec.block, rec.offset + 16);
    for (const std::string& part : {std::string("unknown VLD 0x20"), std::string(rba), std::string("thread 1"), path})
        EXPECT_NE(text.find(part), std::string::npos) << part << " not in " << text;

    h.setting("MINE_SKIP_UNKNOWN_VLD", "Y");
    read_outcome r = read_log(new_reader(), path, o.sequence);
    EXPECT_EQ(r.end_status, -2);
    EXPECT_EQ(r.units.size(), w.records().size() + 2);
    EXPECT_EQ(h.calls_to("::ui_warning").size(), 1u);
}

// The reading of a unit begins at a block holding only a zero length word; the record behind it
// continues past the end of a cut file.
TEST_F(OnlineLog, TruncationBehindAZeroLengthSkipIsReported) {
    log_writer w(o);
    w.add(make_record(1, 100, 50));
    w.skip_rest_of_block();
    {
        redo_fixture::placed big = w.add(make_record(1, 101, 700));
        std::vector<uint8_t> img = w.image();
        img.resize((big.block + 1) * o.block_size);
        std::string path = write_temp("cut_after_skip.log", img);
        EXPECT_EQ(fatal_number([&] { read_log(new_reader(), path, o.sequence, 65536, 512, false, 50); }), -7016);
    }
}

TEST_F(OnlineLog, RandomBytesNeverCrashOrHang) {
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        std::vector<uint8_t> img(512 * (1 + rng() % 40));
        for (auto& b : img) b = static_cast<uint8_t>(rng());
        if (round % 2) {
            // Mostly valid: a real log with random bytes in its record blocks.
            img = build_log(o).image();
            for (size_t i = 2 * 512; i < img.size(); i += 1 + rng() % 300) img[i] = static_cast<uint8_t>(rng());
            for (uint32_t b = 2; b < img.size() / 512; ++b) fix_checksum(img, 512, b);
        }
        std::string path = write_temp("random.log", img);
        try {
            read_outcome r = read_log(new_reader(), path, o.sequence, 8192, 512, false, 500);
            EXPECT_NE(r.end_status, 1) << "round " << round << ": reading made no progress";
        } catch (const fatal_report&) {
        }
    }
}

}  // namespace
