// Tests of the redo log fixture writer. They read the written bytes with their own small
// helpers (not the writer's, not the mine engine's reader), and compare the block layout and
// record placement with real 23ai archived logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/redo_writer/redo_writer.h"

namespace rf = redo_fixture;

namespace {

using bytes = std::vector<uint8_t>;

// A local copy of the same reader. Block headers, records and field checks use it with the log's
// byte order or, where the test fixes it, little-endian.
uint16_t rd16(const uint8_t* p, bool be) {
    return be ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}
uint32_t rd32(const uint8_t* p, bool be) {
    return be ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
              : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
// Stores v least significant byte first, or reversed when be is set. For example, 0x11223344
// little-endian is 44 33 22 11.
void wr32(uint8_t* p, uint32_t v, bool be) {
    for (int i = 0; i < 4; ++i) p[be ? 3 - i : i] = uint8_t(v >> (8 * i));
}

// XOR of the block's 32-bit words, the two halves of the result XORed.
uint16_t fold(const bytes& img, unsigned bs, uint32_t block) {
    uint32_t x = 0;
    for (unsigned i = 0; i < bs; i += 4) x ^= rd32(&img[size_t(block) * bs + i], false);
    return uint16_t((x & 0xFFFF) ^ (x >> 16));
}

// The `len` record bytes starting at payload offset `off` of `block`, across blocks.
bytes gather(const bytes& img, unsigned bs, uint32_t block, uint32_t off, size_t len) {
    bytes out;
    // Records fill each block's payload after its 16-byte header.
    const unsigned pay = bs - 16;
    while (out.size() < len) {
        const size_t take = std::min<size_t>(pay - off, len - out.size());
        const size_t at = size_t(block) * bs + 16 + off;
        // Throws rather than reading past the image.
        if (at + take > img.size()) throw std::runtime_error("record runs off the image");
        out.insert(out.end(), img.begin() + at, img.begin() + at + take);
        ++block;
        off = 0;
    }
    return out;
}

// An opaque record of exactly `len` bytes (VLD 1, distinctive contents).
bytes raw_record(uint32_t len, bool be = false, uint8_t tag = 0x40) {
    bytes r(len);
    for (uint32_t i = 0; i < len; ++i) r[i] = uint8_t(tag + i * 7 + 1);
    wr32(r.data(), len, be);
    if (len > 4) r[4] = 1;
    return r;
}

// A record with the given VLD and an opaque body making it exactly `len` bytes long.
rf::record sized_record(const rf::log_writer& w, uint8_t vld, uint32_t len, uint64_t scn) {
    rf::record r;
    r.vld = vld;
    r.scn = scn;
    const unsigned hl = w.header_length(vld);
    if (len < hl) throw std::invalid_argument("record shorter than its header");
    r.body.assign(len - hl, uint8_t(0xA0 + vld));
    return r;
}

bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // Returns empty when the file cannot be opened, which the real-log test treats as absent.
    if (!f) return {};
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Blocks: checksums, block 0, the redo header, byte order

struct layout_case {
    const char* name;
    unsigned bs;
    bool be;
    uint8_t type;
    bool v9;
};

// Each layout writes the same mix: a short record, one spanning four blocks, a two-record LWN and
// a final short record. Every block must then fold to 0 and carry its block number, sequence and
// file type.
TEST(RedoWriterBlocks, EveryBlockFoldsToZeroInEachLayout) {
    const layout_case cases[] = {
        {"512 LE 0x22", 512, false, 0x22, false},  {"1024 LE 0x22", 1024, false, 0x22, false},
        {"4096 LE 0x82", 4096, false, 0x82, false}, {"512 LE 0x42", 512, false, 0x42, false},
        {"512 BE 0x22", 512, true, 0x22, false},    {"1024 BE 0x82", 1024, true, 0x82, false},
        {"4096 BE 0x42", 4096, true, 0x42, false},  {"512 version 9", 512, false, 0x22, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rf::log_options o;
        o.block_size = c.bs;
        o.big_endian = c.be;
        o.file_type = c.type;
        o.version9 = c.v9;
        o.sequence = c.v9 ? 0x205 : 77;
        rf::log_writer w(o);
        w.add_raw(raw_record(100, c.be));
        w.add_raw(raw_record(3 * c.bs + 40, c.be));  // spans four blocks
        w.add_lwn({sized_record(w, 5, 2 * c.bs, 5000), sized_record(w, 1, 200, 5001)});
        w.add_raw(raw_record(64, c.be));
        const bytes img = w.image();
        // The image holds whole blocks only.
        ASSERT_EQ(img.size() % c.bs, 0u);
        const uint32_t blocks = uint32_t(img.size() / c.bs);
        ASSERT_GE(blocks, 9u);
        bool some_field_nonzero = false;
        for (uint32_t b = 0; b < blocks; ++b) {
            EXPECT_EQ(fold(img, c.bs, b), 0) << "block " << b;
            // The checksum field is bytes 14 and 15. If they were 0 everywhere, a zero fold could
            // mean no checksum was written at all.
            some_field_nonzero |= img[size_t(b) * c.bs + 14] || img[size_t(b) * c.bs + 15];
            const uint8_t* h = &img[size_t(b) * c.bs];
            // Block 0 has other header fields, which the next test checks.
            if (b == 0) continue;
            // Each block's header holds its own block number at 4.
            EXPECT_EQ(rd32(h + 4, c.be), b);
            if (c.v9) {
                // In version 9 the 16-bit sequence at 0 is read little-endian: 0x205 puts 0x02 in
                // byte 1.
                EXPECT_EQ(rd16(h, false), 0x205);
                EXPECT_EQ(h[1], 0x02);
            } else {
                EXPECT_EQ(h[1], c.type);
                EXPECT_EQ(rd32(h + 8, c.be), 77u);
            }
        }
        EXPECT_TRUE(some_field_nonzero) << "checksum fields all 0: the fold is 0 by accident";

        // Corrupting block 3 must break only block 3's fold.
        bytes bad = img;
        rf::corrupt_block(bad, c.bs, 3);
        for (uint32_t b = 0; b < blocks; ++b)
            EXPECT_EQ(fold(bad, c.bs, b) != 0, b == 3) << "block " << b;
    }
}

TEST(RedoWriterBlocks, FileHeaderAndRedoHeaderFields) {
    for (bool be : {false, true}) {
        SCOPED_TRACE(be ? "big-endian" : "little-endian");
        rf::log_options o;
        o.big_endian = be;
        o.sequence = 42;
        o.thread = 2;
        o.db_id = 0xCAFE1234;
        o.db_name = "ORCLTEST9";  // only 8 characters fit
        o.low_scn = 0x0001000000A0ull;
        o.low_scn_time = rf::redo_time(2024, 3, 5, 6, 7, 8);
        rf::log_writer w(o);
        // 1200 bytes need three 496-byte payloads, which gives blocks 2 to 4.
        w.add_lwn({sized_record(w, 5, 1200, 0x0001000000A5ull)});
        const bytes img = w.image();
        const uint32_t blocks = uint32_t(img.size() / 512);
        ASSERT_EQ(blocks, 5u);  // blocks 0, 1 and three record blocks

        const uint8_t* b0 = img.data();
        EXPECT_EQ(b0[0], 0x00);
        EXPECT_EQ(b0[1], 0x22);
        // The byte-order mark read as a little-endian number.
        EXPECT_EQ(rd32(b0 + 4, false), be ? 0x0000C0FFu : 0xFFC00000u);
        EXPECT_EQ(rd32(b0 + 8, be), 0u);
        EXPECT_EQ(rd16(b0 + 12, be), 0u);
        EXPECT_EQ(rd32(b0 + 20, be), 512u);
        EXPECT_EQ(rd32(b0 + 24, be), blocks - 1);  // blocks after block 0
        EXPECT_EQ(rd32(b0 + 28, be), 0x7A7B7C7Du);

        const uint8_t* b1 = img.data() + 512;
        EXPECT_EQ(b1[0], 0x01);
        EXPECT_EQ(rd32(b1 + 8, be), 42u);
        EXPECT_EQ(rd16(b1 + 12, be), 0x8000);  // no record starts in the redo header block
        EXPECT_EQ(rd32(b1 + 20, be), 0x0B200000u);
        EXPECT_EQ(rd32(b1 + 24, be), 0xCAFE1234u);
        // The name keeps only its first 8 characters.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b1 + 28), 8), "ORCLTEST");
        EXPECT_EQ(rd32(b1 + 40, be), blocks);  // file size
        EXPECT_EQ(rd32(b1 + 44, be), 512u);
        EXPECT_EQ(rd16(b1 + 50, be), 2);  // a redo log
        EXPECT_EQ(rd32(b1 + 156, be), blocks);  // nab
        EXPECT_EQ(rd16(b1 + 176, be), 2);
        // The low SCN split up: the 16 bits above at 176 (2, the high half of 0x0001000000A0
        // shifted by one 16-bit step as written here is read back as 2) and the base 0xA0 at 180.
        EXPECT_EQ(rd32(b1 + 180, be), 0xA0u);
        EXPECT_EQ(rd16(b1 + 184, be), 1);
        EXPECT_EQ(rd32(b1 + 188, be), o.low_scn_time);
        // 0xA5 + 1.
        EXPECT_EQ(rd32(b1 + 192, be), 0xA6u);  // next SCN: one above the highest record
        EXPECT_EQ(rd16(b1 + 196, be), 1);
        // The one LWN spans the three record blocks.
        EXPECT_EQ(rd16(b1 + 268, be), 3);  // largest LWN
        EXPECT_STREQ(reinterpret_cast<const char*>(b1 + 92),
                     "T 0002, S 0000000042, SCN 0x00000001000000a0-0x00000001000000a6");
    }
    // Times count seconds from the start of 1988, so February 1 is 31 days later.
    EXPECT_EQ(rf::redo_time(1988, 1, 1), 0u);
    EXPECT_EQ(rf::redo_time(1988, 2, 1), 31u * 24 * 3600);

    rf::log_options open_log;
    // Without the block count, block 0's count at 24 stays 0.
    open_log.write_block_count = false;
    open_log.compatibility_vsn = 0x13000000;  // 19c: SCN wraps carry 0x8000
    rf::log_writer w(open_log);
    w.add_raw(raw_record(64));
    const bytes img = w.image();
    EXPECT_EQ(rd32(&img[24], false), 0u);
    EXPECT_EQ(rd16(&img[512 + 184], false), 0x8000);
}

TEST(RedoWriterBlocks, BigEndianLogHasItsFieldsByteSwapped) {
    // Builds the same log in either byte order, with one VLD 5 record holding one layer-11 change.
    auto build = [](bool be) {
        rf::log_options o;
        o.big_endian = be;
        o.sequence = 0x1234;
        o.thread = 3;
        o.low_scn = 0x000100000010ull;
        rf::log_writer w(o);
        rf::record r;
        r.vld = 5;
        r.scn = 0x000100ABCDEFull;
        r.subscn = 2;
        r.timestamp = 0x11223344;
        r.lwn_scn = 0x000100ABCDE0ull;
        rf::change c;
        c.layer = 11;
        c.code = 2;
        c.cls = 1;
        c.afn = 4;
        c.obj = 0x00035678;
        c.dba = 0x0100ABCD;
        c.scn = 0x000200001234ull;
        c.elements = {{1, 2, 3, 4, 5}, {9, 8, 7}};
        r.changes = {c};
        w.add_lwn({r});
        return w.image();
    };
    const bytes le = build(false), be = build(true);
    ASSERT_EQ(le.size(), be.size());
    struct field { uint32_t block, offset, width; };
    // The change follows the 68-byte VLD 5 header.
    const unsigned rec = 16, chg = rec + 68;  // the record at payload 0 of block 2
    const field fields[] = {
        {0, 4, 4}, {0, 20, 4}, {0, 24, 4}, {0, 28, 4},
        {1, 4, 4}, {1, 8, 4}, {1, 12, 2}, {1, 20, 4}, {1, 24, 4}, {1, 40, 4}, {1, 44, 4},
        {1, 48, 2}, {1, 50, 2}, {1, 156, 4}, {1, 176, 2}, {1, 180, 4}, {1, 184, 2},
        {2, 4, 4}, {2, 8, 4}, {2, 12, 2},
        {2, rec + 0, 4}, {2, rec + 6, 2}, {2, rec + 8, 4}, {2, rec + 12, 2}, {2, rec + 26, 2},
        {2, rec + 28, 4}, {2, rec + 32, 4}, {2, rec + 40, 4}, {2, rec + 44, 2}, {2, rec + 64, 4},
        {2, chg + 2, 2}, {2, chg + 4, 4}, {2, chg + 8, 4}, {2, chg + 12, 4}, {2, chg + 16, 2},
        {2, chg + 22, 2}, {2, chg + 24, 2}, {2, chg + 26, 2}, {2, chg + 28, 2},
    };
    for (const field& f : fields) {
        const size_t at = size_t(f.block) * 512 + f.offset;
        bytes l(le.begin() + at, le.begin() + at + f.width);
        bytes b(be.begin() + at, be.begin() + at + f.width);
        // A field whose bytes read the same reversed would pass the swap check trivially, so every
        // listed field must differ between the two logs.
        EXPECT_NE(l, b) << "field at block " << f.block << " +" << f.offset
                        << " is symmetric: the check would prove nothing";
        // Reversing the big-endian bytes must give the little-endian ones.
        std::reverse(b.begin(), b.end());
        EXPECT_EQ(l, b) << "field at block " << f.block << " +" << f.offset;
    }
    // Element bytes are data, not numbers: the same in both.
    const size_t elems = 2 * 512 + chg + 24 + 8;
    // 12 bytes: the 5-byte element padded to 8 and the 3-byte one padded to 4.
    EXPECT_TRUE(std::equal(le.begin() + elems, le.begin() + elems + 12, be.begin() + elems));
    // Object high half 0x0003 above AFN 4.
    EXPECT_EQ(rd32(&be[2 * 512 + chg + 4], true), 0x00030004u);  // object high half, AFN
    EXPECT_EQ(rd16(&be[2 * 512 + chg + 22], true), 0x5678);
}

// ---------------------------------------------------------------------------------------------
// Placement: the next-record rule

TEST(RedoWriterPlacement, NextRecordRule) {
    constexpr uint32_t skip = 0;  // in `ops`: skip_rest_of_block()
    struct pos { uint32_t block, offset; };
    struct placement_case {
        const char* name;
        bool v9;
        std::vector<uint32_t> ops;      // record lengths, or skip
        std::vector<pos> expected;      // where each record starts
    };
    // After a record ends, the next one moves to a fresh block when 20 or fewer payload bytes are
    // left, or 8 or fewer in version 9. Example: 1500 bytes from offset 0 are 3 × 496 + 12, so the
    // next record starts at offset 12 of block 5. A 972-byte record ends with 20 bytes left in
    // block 3, so the next starts in block 4.
    const placement_case cases[] = {
        // 100 bytes from offset 400 of a 496-byte payload: 96 here, 4 in the next block, where
        // 492 bytes are left for the next record.
        {"record continues with 4 bytes", false, {400, 100, 8}, {{2, 0}, {2, 400}, {3, 4}}},
        {"exactly 20 bytes left: next block", false, {476, 8}, {{2, 0}, {3, 0}}},
        {"21 bytes left: same block", false, {475, 8}, {{2, 0}, {2, 475}}},
        {"ends at the block end", false, {496, 8}, {{2, 0}, {3, 0}}},
        {"spans four blocks", false, {1500, 8}, {{2, 0}, {5, 12}}},
        {"spans into a block, then 20 left", false, {972, 8}, {{2, 0}, {4, 0}}},
        {"zero-length skip", false, {100, skip, 8}, {{2, 0}, {3, 0}}},
        {"skip at the start of an empty block", false, {skip, 8}, {{3, 0}}},
        {"9 bytes left: next block in version 10", false, {487, 8}, {{2, 0}, {3, 0}}},
        {"version 9: 9 bytes left: same block", true, {487, 8}, {{2, 0}, {2, 487}}},
        {"version 9: 8 bytes left: next block", true, {488, 8}, {{2, 0}, {3, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rf::log_options o;
        o.version9 = c.v9;
        // A version-9 sequence needs 0x02 as its high byte.
        o.sequence = c.v9 ? 0x200 : 1;
        rf::log_writer w(o);
        std::vector<bytes> written;
        std::vector<pos> skips;  // where zero length words went
        for (uint32_t op : c.ops) {
            if (op == skip) {
                // Notes where the zero word will be written before skipping past it.
                skips.push_back({w.next_block(), w.next_offset()});
                w.skip_rest_of_block();
            } else {
                // Each record gets its own tag, so a misplaced byte shows.
                written.push_back(raw_record(op, false, uint8_t(written.size() * 16)));
                w.add_raw(written.back());
            }
        }
        const bytes img = w.image();
        ASSERT_EQ(w.records().size(), c.expected.size());

        // Which payload bytes belong to a record: everything else must be zero.
        const uint32_t blocks = uint32_t(img.size() / 512);
        // One flag per image byte, marking the bytes that belong to some record.
        std::vector<bool> covered(img.size(), false);
        // The smallest start offset of a record or zero word in each block, or -1 when none starts
        // there.
        std::vector<int> first_start(blocks, -1);
        auto note_start = [&](pos p) {
            if (first_start[p.block] < 0 || int(p.offset) < first_start[p.block])
                first_start[p.block] = int(p.offset);
        };
        for (size_t i = 0; i < c.expected.size(); ++i) {
            const rf::placed& p = w.records()[i];
            EXPECT_EQ(p.block, c.expected[i].block) << "record " << i;
            EXPECT_EQ(p.offset, c.expected[i].offset) << "record " << i;
            EXPECT_EQ(p.length, written[i].size());
            EXPECT_EQ(gather(img, 512, p.block, p.offset, p.length), written[i]) << "record " << i;
            note_start(c.expected[i]);
            // Marks the record's bytes, wrapping to the next block's payload at 496.
            uint32_t b = p.block, off = p.offset;
            for (uint32_t k = 0; k < p.length; ++k) {
                covered[size_t(b) * 512 + 16 + off] = true;
                if (++off == 496) {
                    ++b;
                    off = 0;
                }
            }
        }
        for (pos s : skips) {
            EXPECT_EQ(rd32(&img[size_t(s.block) * 512 + 16 + s.offset], false), 0u);
            note_start(s);
        }
        // Blocks 0 and 1 are headers and hold no records.
        for (uint32_t b = 2; b < blocks; ++b) {
            for (unsigned i = 16; i < 512; ++i) {
                if (!covered[size_t(b) * 512 + i]) {
                    ASSERT_EQ(img[size_t(b) * 512 + i], 0) << "block " << b << " byte " << i;
                }
            }
            // The block header's offset field: the first record (or zero word) in the block.
            const uint16_t expect =
                uint16_t(0x8000 | (first_start[b] < 0 ? 0 : first_start[b] + 16));
            // The offset counts from the block start, hence + 16, and is 0x8000 alone when nothing
            // starts in the block.
            EXPECT_EQ(rd16(&img[size_t(b) * 512 + 12], false), expect) << "block " << b;
            EXPECT_EQ(fold(img, 512, b), 0) << "block " << b;
        }
    }
}

TEST(RedoWriterPlacement, LwnStartsOnAFreshBlockAndCountsItsBlocks) {
    rf::log_writer w{rf::log_options{}};
    // The 100-byte record in block 2, which the LWN must not share.
    w.add_raw(raw_record(100));
    rf::record last = sized_record(w, 1, 300, 901);
    const auto lwn1 = w.add_lwn({sized_record(w, 5, 1000, 900), last});
    rf::record only = sized_record(w, 6, 600, 950);
    only.lwn_scn = 949;
    const auto lwn2 = w.add_lwn({only});
    const auto lwn3 = w.add_lwn({sized_record(w, 5, 480, 960)});
    bytes tail = raw_record(64);
    // Bytes 6 to 11 give the raw record SCN 0x14F, which add_raw must read back.
    tail[6] = tail[7] = 0;
    wr32(&tail[8], 0x14F, false);
    const rf::placed after = w.add_raw(tail);
    const bytes img = w.image();

    // The first LWN: the block holding the earlier record is closed by a zero word; the LWN
    // covers blocks 3-5 (1000 bytes end at offset 8 of block 5, 300 more end at 308).
    EXPECT_EQ(rd32(&img[2 * 512 + 16 + 100], false), 0u);
    ASSERT_EQ(lwn1.size(), 2u);
    // The fields are block, offset, length, SCN and VLD.
    EXPECT_EQ(lwn1[0], (rf::placed{3, 0, 1000, 900, 5}));
    EXPECT_EQ(lwn1[1], (rf::placed{5, 8, 300, 901, 1}));
    const uint8_t* h = &img[3 * 512 + 16];
    // Offsets 28 and 32 of the LWN's first record both hold its block count.
    EXPECT_EQ(rd32(h + 28, false), 3u);
    EXPECT_EQ(rd32(h + 32, false), 3u);
    EXPECT_EQ(rd32(h + 40, false), 900u);  // LWN SCN defaults to the record's own
    EXPECT_EQ(rd16(h + 26, false), 1);
    // The first LWN is closed by a zero word after its last record.
    EXPECT_EQ(rd32(&img[5 * 512 + 16 + 308], false), 0u);

    // The second: 600 bytes from block 6 end at offset 104 of block 7, where no record starts:
    // the block header points at the zero word behind it, as in Oracle's archived logs.
    EXPECT_EQ(lwn2[0], (rf::placed{6, 0, 600, 950, 6}));
    // 600 bytes cover blocks 6 and 7: two blocks.
    EXPECT_EQ(rd32(&img[6 * 512 + 16 + 28], false), 2u);
    // An explicit lwn_scn replaces the record's own SCN.
    EXPECT_EQ(rd32(&img[6 * 512 + 16 + 40], false), 949u);
    EXPECT_EQ(rd16(&img[7 * 512 + 12], false), 0x8000 | (104 + 16));

    // The third ends with 16 bytes left: no zero word needed, the next record moves on anyway.
    EXPECT_EQ(lwn3[0].block, 8u);
    EXPECT_EQ(rd32(&img[8 * 512 + 16 + 28], false), 1u);
    EXPECT_EQ(after, (rf::placed{9, 0, 64, 0x14F, 1})) << "SCN taken from the raw bytes";
    EXPECT_EQ(rd16(&img[512 + 268], false), 3);  // largest LWN in the redo header
}

// ---------------------------------------------------------------------------------------------
// Record and change encoding

TEST(RedoWriterRecords, HeaderLayoutByVld) {
    struct vld_case {
        const char* name;
        bool v9;
        uint8_t type;
        uint8_t vld;
        unsigned header;
        bool subscn, long_header;
        unsigned change_len;  // one change with one 4-byte element
    };
    // A one-change record is 24 for the change header, 4 for the one-entry length array and 4 for
    // the element, which makes 32. Padding to 8 makes it 24 + 8 + 8 = 40. Version 9's VLD 1 and 2
    // headers are 12 bytes and have no subSCN.
    const vld_case cases[] = {
        {"VLD 1", false, 0x22, 1, 24, true, false, 32},
        {"VLD 2", false, 0x22, 2, 24, true, false, 32},
        {"VLD 9", false, 0x22, 9, 24, true, false, 32},
        {"VLD 0 (void)", false, 0x22, 0, 24, true, false, 32},
        {"VLD 5", false, 0x22, 5, 68, true, true, 32},
        {"VLD 6", false, 0x22, 6, 68, true, true, 32},
        {"VLD 13", false, 0x22, 13, 68, true, true, 32},
        {"VLD 5 aligned to 8", false, 0x42, 5, 72, true, true, 40},
        {"VLD 1 aligned to 8", false, 0x42, 1, 24, true, false, 40},
        {"version 9 VLD 1", true, 0x22, 1, 12, false, false, 32},
        {"version 9 VLD 2", true, 0x22, 2, 12, false, false, 32},
        {"version 9 VLD 9", true, 0x22, 9, 24, true, false, 32},
        {"version 9 VLD 5", true, 0x22, 5, 68, true, true, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rf::log_options o;
        o.version9 = c.v9;
        o.sequence = c.v9 ? 0x200 : 1;
        o.file_type = c.type;
        const rf::log_writer w(o);
        rf::record r;
        r.vld = c.vld;
        r.scn = 0x000189ABCDEFull;
        r.subscn = 7;
        r.timestamp = 0x11223344;
        r.lwn_scn = 0x000201020304ull;
        r.lwn_len = 9;
        rf::change ch;
        ch.layer = 11;
        ch.code = 2;
        ch.elements = {{0xE1, 0xE2, 0xE3, 0xE4}};
        r.changes = {ch};
        // The writer is const: encoding a record neither places nor stores it.
        const bytes e = w.encode(r);
        EXPECT_EQ(w.header_length(c.vld), c.header);
        ASSERT_EQ(e.size(), c.header + c.change_len);
        EXPECT_EQ(rd32(&e[0], false), e.size());
        EXPECT_EQ(e[4], c.vld);
        EXPECT_EQ(rd16(&e[6], false), 1);
        // The SCN 0x000189ABCDEF splits into 1 at 6 and 0x89ABCDEF at 8.
        EXPECT_EQ(rd32(&e[8], false), 0x89ABCDEFu);
        if (c.subscn) {
            EXPECT_EQ(rd16(&e[12], false), 7);
        }
        if (c.long_header) {
            EXPECT_EQ(rd16(&e[26], false), 1);  // NST
            // lwn_len 9 is written at both 28 and 32. The LWN SCN follows at 40 and 44.
            EXPECT_EQ(rd32(&e[28], false), 9u);
            EXPECT_EQ(rd32(&e[32], false), 9u);
            EXPECT_EQ(rd32(&e[40], false), 0x01020304u);
            EXPECT_EQ(rd16(&e[44], false), 2);
            EXPECT_EQ(rd32(&e[64], false), 0x11223344u);
        }
        EXPECT_EQ(e[c.header], 11);  // the change starts right after the header
        EXPECT_EQ(e[c.header + 1], 2);
        // Only the 72-byte header has padding, bytes 68 to 71, which must be 0. For the other
        // headers the loop is empty.
        for (unsigned i = c.header == 72 ? 68 : c.header; i < c.header; ++i)
            EXPECT_EQ(e[i], 0) << "padding byte " << i;
    }
}

TEST(RedoWriterRecords, ChangeVectorsAndLengthArrays) {
    struct framing_case {
        const char* name;
        uint8_t type;
        unsigned change_header;
        unsigned first_len, second_len;   // the two changes' lengths
        std::vector<unsigned> elem_at;    // element offsets within the second change
    };
    // The second change's length array holds 6 (its own size), 20 and 3:
    // 24 + 8 + 20 + 4 = 56 bytes, or 24 + 8 + 24 + 8 = 64 aligned to 8. The first change, one
    // 12-byte element, measures 40, so the changes sit at 24 and 64 and the record ends at 120.
    const framing_case cases[] = {
        {"aligned to 4", 0x22, 24, 40, 56, {32, 52}},
        {"aligned to 8", 0x42, 24, 48, 64, {32, 56}},
        {"32-byte change header", 0x22, 32, 48, 64, {40, 60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rf::log_options o;
        o.file_type = c.type;
        o.change_header_size = c.change_header;
        const rf::log_writer w(o);
        rf::change a;
        a.layer = 5;
        a.code = 2;
        a.elements = {bytes(12, 0x55)};
        rf::change b;
        b.layer = 11;
        b.code = 5;
        b.cls = 0x0201;  // class 1, encryption flag 2
        b.afn = 7;
        b.obj = 0x00034567;
        b.dba = 0x01C0FFEE;
        b.scn = 0x000500000042ull;
        b.seq = 3;
        b.typ = 2;
        b.con_id = 0x0A0B0C0D;
        b.flags = 0x10;
        b.elements = {bytes(20, 0x61), bytes(3, 0x62)};
        rf::record r;
        r.changes = {a, b};
        const bytes e = w.encode(r);
        // The record header takes 24 bytes before the two changes.
        ASSERT_EQ(e.size(), 24 + c.first_len + c.second_len);
        const uint8_t* ch = &e[24 + c.first_len];
        EXPECT_EQ(ch[0], 11);
        EXPECT_EQ(ch[1], 5);
        // Class 0x0201 stored little-endian.
        EXPECT_EQ(ch[2], 0x01);
        EXPECT_EQ(ch[3], 0x02);
        EXPECT_EQ(rd16(ch + 4, false), 7);
        EXPECT_EQ(rd16(ch + 6, false), 3);  // object high half
        EXPECT_EQ(rd32(ch + 8, false), 0x01C0FFEEu);
        EXPECT_EQ(rd32(ch + 12, false), 0x42u);
        // The SCN's high 16 bits at 16, then seq and typ at 20 and 21.
        EXPECT_EQ(rd16(ch + 16, false), 5);
        EXPECT_EQ(ch[20], 3);
        EXPECT_EQ(ch[21], 2);
        EXPECT_EQ(rd16(ch + 22, false), 0x4567);
        if (c.change_header == 32) {
            EXPECT_EQ(rd32(ch + 24, false), 0x0A0B0C0Du);
            EXPECT_EQ(rd32(ch + 28, false), 0x10u);
        }
        const uint8_t* lens = ch + c.change_header;
        EXPECT_EQ(rd16(lens, false), 6);  // the array's own size: 3 entries
        EXPECT_EQ(rd16(lens + 2, false), 20);
        EXPECT_EQ(rd16(lens + 4, false), 3);
        EXPECT_EQ(rd16(lens + 6, false), 0) << "array padding";
        const unsigned sizes[] = {20, 3};
        for (unsigned i = 0; i < 2; ++i) {
            for (unsigned k = 0; k < sizes[i]; ++k)
                ASSERT_EQ(ch[c.elem_at[i] + k], 0x61 + i) << "element " << i << " byte " << k;
            // The padding after an element runs to the next element, or to the end of the change.
            const unsigned end = i < 1 ? c.elem_at[i + 1] : c.second_len;
            for (unsigned k = c.elem_at[i] + sizes[i]; k < end; ++k)
                ASSERT_EQ(ch[k], 0) << "padding after element " << i;
        }
    }

    rf::log_writer w{rf::log_options{}};
    rf::record big;
    big.changes.resize(1);
    // 65536 does not fit a 16-bit length entry, so encode must throw.
    big.changes[0].elements = {bytes(65536)};
    EXPECT_THROW(w.encode(big), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Comparison with real 23ai archived logs: the same record lengths, grouped into the same LWNs,
// must land in the same blocks at the same offsets, with the same block header bytes.

namespace {

struct real_record {
    uint32_t block, offset, length;
    uint8_t vld;
    uint64_t scn, lwn_scn;
    uint32_t lwn_len;
};

// Walks the records of a real log by the next-record rule (a zero length word: next block).
std::vector<real_record> walk_real(const bytes& f) {
    // The block size is read from offset 20 of block 0.
    const unsigned bs = rd32(&f[20], false), pay = bs - 16;
    const uint32_t blocks = uint32_t(f.size() / bs);
    std::vector<real_record> out;
    uint32_t b = 2, off = 0;
    while (b < blocks) {
        const uint32_t len = rd32(&f[size_t(b) * bs + 16 + off], false);
        if (len == 0) {
            ++b;
            off = 0;
            continue;
        }
        const bytes h = gather(f, bs, b, off, std::min<uint32_t>(len, 68));
        real_record r{b, off, len, h[4], uint64_t(rd16(&h[6], false)) << 32 | rd32(&h[8], false),
                      0, 0};
        // Only long VLD 5 and 6 headers carry LWN fields.
        if (len >= 68 && (r.vld == 5 || r.vld == 6)) {
            r.lwn_scn = uint64_t(rd16(&h[44], false)) << 32 | rd32(&h[40], false);
            r.lwn_len = rd32(&h[28], false);
        }
        out.push_back(r);
        const uint32_t end = off + len;
        // Example: with a 496-byte payload, 100 bytes from offset 400 end at 500, which is offset
        // 4 of the next block.
        b += end / pay;
        off = end % pay;
        if (off != 0 && pay - off <= 20) {
            ++b;
            off = 0;
        }
    }
    return out;
}

}  // namespace

TEST(RedoWriterRealLogs, PlacementAndBlockHeadersMatchOracle) {
    // TSM_REALDATA_DIR is defined by the build.
    const std::string dir = std::string(TSM_REALDATA_DIR) + "/oracle-free-23/";
    for (const char* name : {"arch1_16_1224959854.dbf", "arch1_15_1224959854.dbf"}) {
        SCOPED_TRACE(name);
        const bytes real = read_file(dir + name);
        // GTEST_SKIP ends the whole test when a log is missing.
        if (real.empty()) GTEST_SKIP() << "real logs not available in " << dir;
        ASSERT_EQ(rd32(&real[20], false), 512u);
        const std::vector<real_record> recs = walk_real(real);
        ASSERT_GT(recs.size(), 5u);

        rf::log_options o;
        // Sequence and compatibility version come from offsets 8 and 20 of the real redo header.
        o.sequence = rd32(&real[512 + 8], false);
        o.compatibility_vsn = rd32(&real[512 + 20], false);
        o.change_header_size = 32;
        rf::log_writer w(o);
        // Every LWN starts with a VLD 5 or 6 record at payload offset 0 in these logs.
        std::vector<rf::record> lwn;
        // Rebuilds each real LWN from records of the same VLD, length and SCN with opaque bodies.
        // Each VLD 5 or 6 record closes the previous group.
        for (const real_record& r : recs) {
            const bool starts_lwn = r.vld == 5 || r.vld == 6;
            if (starts_lwn) {
                ASSERT_EQ(r.offset, 0u) << "LWN start in block " << r.block;
                if (!lwn.empty()) w.add_lwn(std::move(lwn));
                lwn.clear();
            }
            // The first record must start an LWN.
            ASSERT_FALSE(lwn.empty() && !starts_lwn) << "record before the first LWN";
            rf::record x = sized_record(w, r.vld, r.length, r.scn);
            x.lwn_scn = r.lwn_scn;
            lwn.push_back(std::move(x));
        }
        w.add_lwn(std::move(lwn));
        const bytes img = w.image();

        ASSERT_EQ(img.size(), real.size());
        ASSERT_EQ(w.records().size(), recs.size());
        for (size_t i = 0; i < recs.size(); ++i) {
            const rf::placed& p = w.records()[i];
            ASSERT_EQ(p.block, recs[i].block) << "record " << i;
            ASSERT_EQ(p.offset, recs[i].offset) << "record " << i;
            if (recs[i].lwn_len) {
                const uint8_t* h = &img[size_t(p.block) * 512 + 16 + p.offset];
                EXPECT_EQ(rd32(h + 28, false), recs[i].lwn_len) << "LWN at block " << p.block;
                EXPECT_EQ(rd32(h + 32, false), recs[i].lwn_len) << "LWN at block " << p.block;
            }
        }
        for (size_t b = 0; b < real.size() / 512; ++b) {
            // Header bytes 0 to 13 must match exactly. The checksum at 14 and 15 cannot, because
            // the bodies differ, so each block is required to fold to 0 instead.
            for (unsigned k : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u})
                ASSERT_EQ(img[b * 512 + k], real[b * 512 + k]) << "block " << b << " byte " << k;
            EXPECT_EQ(fold(img, 512, uint32_t(b)), 0);
        }
        // File header: block size, block count, magic. Redo header: nab.
        for (unsigned k = 20; k < 36; ++k) EXPECT_EQ(img[k], real[k]) << "block 0 byte " << k;
        EXPECT_EQ(rd32(&img[512 + 156], false), rd32(&real[512 + 156], false));
    }
}

// ---------------------------------------------------------------------------------------------
// Failure injection

TEST(RedoWriterFailures, SequenceRewriteTruncationAndOnlineSnapshots) {
    rf::log_options o;
    o.sequence = 50;
    rf::log_writer w(o);
    for (int i = 0; i < 12; ++i) w.add_raw(raw_record(300, false, uint8_t(i)));
    const bytes full = w.image();
    const uint32_t blocks = uint32_t(full.size() / 512);
    ASSERT_GE(blocks, 9u);

    // Sequences 49 and 51 differ from 50 only in the low byte at 8. Restoring that byte and the
    // checksum must then give back the original image.
    for (uint32_t seq : {49u, 51u}) {
        bytes img = full;
        rf::set_block_sequence(img, o, 4, seq);
        EXPECT_EQ(rd32(&img[4 * 512 + 8], false), seq);
        for (uint32_t b = 0; b < blocks; ++b) EXPECT_EQ(fold(img, 512, b), 0) << "block " << b;
        img[4 * 512 + 8] = 50;
        img[4 * 512 + 14] = full[4 * 512 + 14];
        img[4 * 512 + 15] = full[4 * 512 + 15];
        EXPECT_EQ(img, full) << "only the sequence and the checksum may change";
    }

    const bytes cut = rf::truncated(full, 5 * 512 + 100);
    ASSERT_EQ(cut.size(), 5u * 512 + 100);
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), full.begin()));

    // A log caught while being written, then again later: each snapshot keeps the written
    // blocks, the rest still holds the older log (valid blocks of sequence 42).
    const bytes early = rf::online_snapshot(full, o, 4, 42);
    const bytes later = rf::online_snapshot(full, o, 7, 42);
    // Each snapshot is paired with its first block that still holds the older log.
    for (const auto& [snap, first_old] : {std::pair{&early, 4u}, std::pair{&later, 7u}}) {
        ASSERT_EQ(snap->size(), full.size());
        for (uint32_t b = 0; b < blocks; ++b) {
            const uint8_t* h = &(*snap)[size_t(b) * 512];
            EXPECT_EQ(fold(*snap, 512, b), 0) << "block " << b;
            if (b < first_old) {
                EXPECT_TRUE(std::equal(h, h + 512, full.begin() + size_t(b) * 512));
            } else {
                // The older blocks carry sequence 42, their own block number and file type 0x22,
                // with payloads unlike the new log's.
                EXPECT_EQ(rd32(h + 8, false), 42u);
                EXPECT_EQ(rd32(h + 4, false), b);
                EXPECT_EQ(h[1], 0x22);
                EXPECT_FALSE(std::equal(h + 16, h + 512, full.begin() + size_t(b) * 512 + 16));
            }
        }
    }
    // Snapshot points of 1 and blocks + 1 are rejected, and so are block number blocks for the
    // sequence rewrite and the corruption.
    EXPECT_THROW(rf::online_snapshot(full, o, 1, 42), std::invalid_argument);
    EXPECT_THROW(rf::online_snapshot(full, o, blocks + 1, 42), std::invalid_argument);
    bytes img = full;
    EXPECT_THROW(rf::set_block_sequence(img, o, blocks, 1), std::invalid_argument);
    EXPECT_THROW(rf::corrupt_block(img, 512, blocks), std::invalid_argument);

    // Version 9: the 16-bit sequence at offset 0 keeps 0x02 as its high byte.
    rf::log_options o9;
    o9.version9 = true;
    o9.sequence = 0x210;
    rf::log_writer w9(o9);
    w9.add_raw(raw_record(700));
    bytes img9 = w9.image();
    // 0x20F keeps the 0x02 high byte. 0x310 does not, so it throws.
    rf::set_block_sequence(img9, o9, 3, 0x20F);
    EXPECT_EQ(rd16(&img9[3 * 512], false), 0x20F);
    EXPECT_EQ(fold(img9, 512, 3), 0);
    EXPECT_THROW(rf::set_block_sequence(img9, o9, 3, 0x310), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// What cannot be written

TEST(RedoWriterErrors, RejectsWhatCannotBeWritten) {
    struct bad_options {
        const char* name;
        rf::log_options o;
    };
    // Each of the seven option sets must make the constructor throw.
    std::vector<bad_options> cases(7);
    cases[0] = {"block size 2000", {}};
    cases[0].o.block_size = 2000;
    cases[1] = {"file type 0x12", {}};
    cases[1].o.file_type = 0x12;
    cases[2] = {"version 9 big-endian", {}};
    cases[2].o.version9 = true;
    cases[2].o.sequence = 0x200;
    cases[2].o.big_endian = true;
    cases[3] = {"version 9 sequence without 0x02 high byte", {}};
    cases[3].o.version9 = true;
    cases[3].o.sequence = 5;
    cases[4] = {"version 9 with 4096-byte blocks", {}};
    cases[4].o.version9 = true;
    cases[4].o.sequence = 0x200;
    cases[4].o.block_size = 4096;
    cases[5] = {"change header of 28 bytes", {}};
    cases[5].o.change_header_size = 28;
    cases[6] = {"version 9 sequence 768", {}};
    cases[6].o.version9 = true;
    cases[6].o.sequence = 0x300;
    for (const auto& c : cases)
        EXPECT_THROW(rf::log_writer{c.o}, std::invalid_argument) << c.name;

    rf::log_writer w{rf::log_options{}};
    bytes r = raw_record(100);
    r[0] = 99;  // length word no longer matches
    EXPECT_THROW(w.add_raw(r), std::invalid_argument);
    // Two bytes cannot hold the length word.
    EXPECT_THROW(w.add_raw(bytes{1, 0}), std::invalid_argument);
    // An empty LWN and an LWN that starts with a VLD 1 record are both rejected.
    EXPECT_THROW(w.add_lwn({}), std::invalid_argument);
    EXPECT_THROW(w.add_lwn({sized_record(w, 1, 100, 1)}), std::invalid_argument);
    EXPECT_TRUE(w.records().empty()) << "a rejected record must leave nothing behind";
    // Only blocks 0 and 1 exist.
    EXPECT_EQ(w.block_count(), 2u);

    struct null_sink : rf::block_sink {
        void put_block(uint32_t, std::span<const uint8_t>) override {}
    } sink;
    rf::log_writer s(rf::log_options{}, sink);
    // A writer with a sink has no image. After finish, further records and a second finish throw
    // std::logic_error.
    EXPECT_THROW((void)s.image(), std::logic_error);
    s.finish();
    EXPECT_THROW(s.add_raw(raw_record(100)), std::logic_error);
    EXPECT_THROW(s.finish(), std::logic_error);
}

// ---------------------------------------------------------------------------------------------
// Streaming and the generated workload

TEST(RedoWriterStreaming, SinkReceivesTheSameFileAsTheImage) {
    struct vector_sink : rf::block_sink {
        bytes file;
        std::vector<uint32_t> order;
        void put_block(uint32_t n, std::span<const uint8_t> b) override {
            order.push_back(n);
            // Grows the file to hold block n, whatever order the blocks arrive in.
            if (file.size() < (n + 1) * b.size()) file.resize((n + 1) * b.size());
            std::copy(b.begin(), b.end(), file.begin() + size_t(n) * b.size());
        }
    };
    rf::log_options o;
    o.block_size = 1024;
    o.big_endian = true;
    rf::workload wl;
    wl.records = 150;
    wl.seed = 7;

    // The same workload is written once in memory and once through the sink, and the two results
    // must be identical.
    rf::log_writer mem(o);
    rf::write_workload(mem, wl);
    vector_sink sink;
    rf::log_writer streamed(o, sink);
    std::vector<rf::placed> seen;
    rf::write_workload(streamed, wl, [&](const rf::placed& p) { seen.push_back(p); });
    // finish returns the block count.
    const uint32_t blocks = streamed.finish();

    EXPECT_EQ(sink.file, mem.image());
    EXPECT_EQ(blocks, sink.file.size() / 1024);
    EXPECT_EQ(seen, streamed.records());
    ASSERT_EQ(sink.order.size(), blocks);
    // Data blocks arrive in order from block 2.
    for (size_t i = 0; i + 2 < sink.order.size(); ++i) EXPECT_EQ(sink.order[i], i + 2);
    EXPECT_EQ(sink.order[blocks - 2], 0u);  // the headers come last, once the size is known
    EXPECT_EQ(sink.order[blocks - 1], 1u);
}

TEST(RedoWriterWorkload, RecordsAreFramedLwnsAndScnsInOrder) {
    const layout_case layouts[] = {
        {"512 LE 0x22", 512, false, 0x22, false},
        {"4096 BE 0x42", 4096, true, 0x42, false},
        {"version 9", 512, false, 0x22, true},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.name);
        rf::log_options o;
        o.block_size = l.bs;
        o.big_endian = l.be;
        o.file_type = l.type;
        o.version9 = l.v9;
        o.sequence = l.v9 ? 0x200 : 3;
        rf::log_writer w(o);
        rf::workload wl;
        wl.records = 300;
        wl.min_record = 100;
        wl.max_record = 2000;
        rf::write_workload(w, wl);
        const bytes img = w.image();
        ASSERT_EQ(w.records().size(), 300u);

        // Padding to 8 applies only to file type 0x42 outside version 9.
        const unsigned al = l.type == 0x42 && !l.v9 ? 8 : 4;
        auto up = [al](unsigned n) { return (n + al - 1) / al * al; };
        uint64_t prev_scn = 0;
        for (const rf::placed& p : w.records()) {
            const bytes r = gather(img, l.bs, p.block, p.offset, p.length);
            ASSERT_EQ(rd32(&r[0], l.be), p.length);
            ASSERT_LE(p.length, 2000u);
            EXPECT_GE(p.scn, prev_scn);
            prev_scn = p.scn;
            if (p.vld == 5) {
                EXPECT_EQ(p.offset, 0u) << "LWN not on a fresh block";
            }
            // The changes fill the record exactly.
            unsigned pos = p.vld == 5 ? up(68) : (l.v9 ? 12 : 24);
            while (pos < p.length) {
                // Every workload change is layer 24, code 2.
                ASSERT_EQ(r[pos], 24);
                ASSERT_EQ(r[pos + 1], 2);
                // Each change's length array follows its 24-byte header. Its first entry, halved,
                // gives the entry count.
                const unsigned n = rd16(&r[pos + 24], l.be) / 2;
                // The header, the padded array, then each padded element.
                unsigned len = 24 + up(2 * n);
                for (unsigned i = 1; i < n; ++i) len += up(rd16(&r[pos + 24 + 2 * i], l.be));
                pos += len;
            }
            // The changes must end exactly at the record's end.
            EXPECT_EQ(pos, p.length);
        }
    }
}
