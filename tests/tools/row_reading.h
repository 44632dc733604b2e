// Reading the fixture writer's row-change records back, for the tests of tests/tools: a change
// vector decoder of its own (not the writer's code, not the mine engine's), readers of the row
// operations and supplemental records, and a small miner that turns the decoded records into
// committed row changes, checking the undo chain and the rollbacks on the way.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/redo_writer/layer11_payloads.h"
#include "tools/redo_writer/redo_writer.h"
#include "tools/redo_writer/row_changes.h"

namespace rf = redo_fixture;

namespace row_reading {

using bytes = std::vector<uint8_t>;
using cv = rf::column_value;

// Reads a 16-bit value from two bytes at p, most significant byte first when be is set and least
// significant first otherwise. For example, the bytes 0x12 0x34 give 0x1234 big-endian and 0x3412
// little-endian. Nothing is bounds-checked, so the caller must make sure both bytes exist.
inline uint16_t rd16(const uint8_t* p, bool be) { return be ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]); }
// The 32-bit counterpart of rd16, built from the four bytes at p in the same two orders and just
// as unchecked.
inline uint32_t rd32(const uint8_t* p, bool be) {
    return be ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
              : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// The undo segment of a layer-5 change: its class is 15 + 2n on the segment header, 16 + 2n on
// its undo blocks (all 16 bits of it from 12c on).
inline uint16_t usn_of_class(uint16_t cls) { return uint16_t((cls - 15) / 2); }

// Turns each pair of hex digits into one byte. Because the loop needs i + 1 within the string, a
// trailing odd digit is dropped: "0a1" gives {0x0a}. std::stoi throws std::invalid_argument on a
// pair that starts with no hex digit.
inline bytes unhex(const std::string& h) {
    bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}
inline std::string hex(const bytes& b) { return rf::hex_text(b); }

// ---- A change-vector decoder of its own --------------------------------------------------------
struct dchange {
    // The first two bytes of the change header.
    uint8_t layer = 0, code = 0;
    // cls is the 16 bits at 2. afn is the low half of the 32-bit word at 4.
    uint16_t cls = 0, afn = 0;
    // dba is the word at 8. obj joins the high half of the word at 4 with the 16 bits at 22.
    uint32_t dba = 0, obj = 0;
    // A 48-bit SCN made from the 16 bits at 16, placed above the 32 bits at 12.
    uint64_t scn = 0;
    uint32_t con_id = 0, flags = 0;  // 32-byte headers only
    // offset is where the change header starts, and length runs through the padded elements, so
    // offset + length is where the next change begins.
    size_t offset = 0, length = 0;  // within the record
    // The element payloads, copied without their padding and in length-array order. The array's
    // first entry, its own size, has no element here.
    std::vector<bytes> el;
};
struct drecord {
    // The 16 bits at 6 above the 32 bits at 8 of the record header.
    uint64_t scn = 0;
    // The byte at 4 of the record header. It also selects the header length in read_records.
    uint8_t vld = 0;
    uint32_t timestamp = 0;  // VLD 5 headers
    uint32_t con_uid = 0;    // at 16
    std::vector<dchange> changes;
};

// Walks the change vectors of one record, starting at offset at. chl is the change header size and
// al the padding unit (4 or 8). Each change is a header, then a length array whose first entry is
// the array's own byte size, then the elements, each padded to al. The walk stops at the record's
// end or at a zero byte where a layer should be. It throws std::runtime_error when a length array
// or an element runs past the record.
inline std::vector<dchange> parse_changes(const bytes& r, size_t at, unsigned chl, unsigned al, bool be) {
    // Rounds up to a multiple of al: up(6) is 8 and up(3) is 4 with al 4, and up(20) is 24 with al
    // 8.
    auto up = [al](size_t n) { return (n + al - 1) / al * al; };
    std::vector<dchange> out;
    // Both the whole change header and the length array's first word must still lie inside the
    // record before anything is read.
    while (at + chl + 2 <= r.size() && r[at] != 0) {
        dchange c;
        const uint8_t* h = r.data() + at;
        c.offset = at;
        c.layer = h[0];
        c.code = h[1];
        c.cls = rd16(h + 2, be);
        // A 32-bit value at 4: the file number in its low half, the object's high half above.
        const uint32_t afn_obj = rd32(h + 4, be);
        c.afn = uint16_t(afn_obj);
        // Worked example: a word 0x00030004 at 4 and 0x5678 at 22 give afn 4 and obj 0x00035678.
        c.obj = (afn_obj >> 16) << 16 | rd16(h + 22, be);
        c.dba = rd32(h + 8, be);
        // Worked example: 0x0005 at 16 and 0x00000042 at 12 give 0x000500000042.
        c.scn = uint64_t(rd16(h + 16, be)) << 32 | rd32(h + 12, be);
        if (chl == 32) {
            c.con_id = rd32(h + 24, be);
            c.flags = rd32(h + 28, be);
        }
        const size_t la = at + chl;
        // n counts bytes, not entries. The array holds n / 2 entries, and n / 2 - 1 of them are
        // element lengths.
        const unsigned n = rd16(&r[la], be);
        // Under 2 bytes the array cannot hold its own size entry. For example, n = 6 means entries
        // at la, la + 2 and la + 4, that is, two elements.
        if (n < 2 || la + n > r.size()) throw std::runtime_error("bad length array");
        // The first element follows the padded array: with n = 6 and al 4 it starts at la + 8.
        size_t p = la + up(n);
        // Starts at entry 1 because entry 0 is the array's own size.
        for (unsigned i = 1; i < n / 2; ++i) {
            const size_t len = rd16(&r[la + 2 * i], be);
            if (p + len > r.size()) throw std::runtime_error("element runs off the record");
            c.el.emplace_back(r.begin() + long(p), r.begin() + long(p + len));
            // Elements are packed at padded lengths. With al 4, a 20-byte element takes 20 bytes
            // and a 3-byte one takes 4.
            p += up(len);
        }
        // Example: a 24-byte header, an 8-byte padded array and elements of 20 and 3 bytes give 24
        // + 8 + 20 + 4 = 56.
        c.length = p - at;
        out.push_back(std::move(c));
        at = p;
    }
    return out;
}

// The records of an image, read where the writer says it placed them (placement has its own
// tests), across blocks.
inline std::vector<drecord> read_records(const bytes& img, const rf::log_options& o,
                                         const std::vector<rf::placed>& placed) {
    // pay is the block's payload after its 16-byte block header, for example 496 bytes in a
    // 512-byte block.
    const unsigned bs = o.block_size, pay = bs - 16;
    // Padding to 8 applies only to the HP-UX file type. Every other type pads to 4.
    const unsigned al = o.file_type == rf::file_type_redo10_hpux ? 8 : 4;
    std::vector<drecord> out;
    for (const rf::placed& p : placed) {
        bytes r;
        uint32_t block = p.block, off = p.offset;
        // A record is reassembled across blocks. The first piece starts at the placement offset,
        // and each following block is read from its payload start. Example: 100 bytes from offset
        // 400 of a 496-byte payload are 96 bytes, then 4 from the next block.
        while (r.size() < p.length) {
            const size_t take = std::min<size_t>(pay - off, p.length - r.size());
            const size_t at = size_t(block) * bs + 16 + off;
            r.insert(r.end(), img.begin() + long(at), img.begin() + long(at + take));
            ++block;
            off = 0;
        }
        // The record's first word is its own length. A mismatch is reported, but decoding goes on.
        EXPECT_EQ(rd32(r.data(), o.big_endian), p.length);
        drecord d;
        d.vld = r[4];
        d.scn = uint64_t(rd16(&r[6], o.big_endian)) << 32 | rd32(&r[8], o.big_endian);
        d.con_uid = rd32(&r[16], o.big_endian);
        // Only VLD 5 headers carry a timestamp, at 64.
        if (d.vld == 5) d.timestamp = rd32(&r[64], o.big_endian);
        // VLD 5, 6 and 13 records have the long header: 68 bytes, or 72 when padding to 8. All the
        // others are taken as 24-byte headers.
        const unsigned hl = (d.vld == 5 || d.vld == 6 || d.vld == 13) ? (al == 8 ? 72 : 68) : 24;
        // The changes begin right after the record header.
        d.changes = parse_changes(r, hl, o.change_header_size, al, o.big_endian);
        out.push_back(std::move(d));
    }
    return out;
}

// The same as above, using the writer's own options and placement list.
inline std::vector<drecord> read_records(const bytes& img, const rf::log_writer& w) {
    return read_records(img, w.options(), w.records());
}

// ---- Reading row operations --------------------------------------------------------------------
struct rowop {
    // opcode is byte 10 of the header, and op is its low five bits. The miner requires the 0x20
    // bit set on undo row operations and clear on redo ones. flags is byte 11.
    uint8_t op = 0, opcode = 0, flags = 0;
    // The block address in the first word of the row operation header.
    uint32_t bdba = 0;
    uint16_t slot = 0;
    size_t elements = 0;  // the operation's own elements, its header included
};

// The row operation at element `i` and how many elements it owns.
inline rowop read_rowop(const std::vector<bytes>& el, size_t i, bool be) {
    const bytes& e = el.at(i);
    rowop r;
    r.bdba = rd32(e.data(), be);
    r.opcode = e.at(10);
    r.op = r.opcode & 0x1f;
    r.flags = e.at(11);
    switch (r.op) {
    // Ops 2 and 6: one header followed by one element per column, with the column count at byte 18
    // as irp_columns reads it.
    case 2: case 6: r.slot = rd16(&e.at(42), be); r.elements = 1 + e.at(18); break;
    case 3: case 4: r.slot = rd16(&e.at(16), be); r.elements = 1; break;
    // Op 5: the header, the position list, and one element per changed column, with their count at
    // byte 23 as urp_columns reads it.
    case 5: r.slot = rd16(&e.at(20), be); r.elements = 2 + e.at(23); break;
    case 8: r.slot = rd16(&e.at(24), be); r.elements = 1; break;
    // Op 11 is the header plus the slot, length and row elements that qmi_rows reads.
    case 11: r.slot = e.at(16); r.elements = 4; break;
    case 12: r.slot = e.at(16); r.elements = 2; break;
    default: throw std::runtime_error("unexpected row operation " + std::to_string(r.op));
    }
    return r;
}

struct suplog_read {
    // false when element i does not exist, which happens when the undo has no supplemental record.
    bool present = false;
    uint8_t op = 0, flag = 0;
    uint16_t first_old = 0, first_new = 0;
    // Set only by the 28-byte header form, from the block address at 20 and the slot at 24.
    std::optional<rf::row_address> row;
    // Pairs of column id and value. A length of 0xFFFF yields a null value.
    std::vector<std::pair<uint16_t, cv>> keys;
};

// The layout is a 20- or 28-byte header at i, then the column ids at i + 1, their 16-bit lengths
// at i + 2, and one element per column. These must be the change's last elements.
inline suplog_read read_suplog(const std::vector<bytes>& el, size_t i, bool be) {
    suplog_read s;
    if (i >= el.size()) return s;
    const bytes& h = el[i];
    EXPECT_TRUE(h.size() == 20 || h.size() == 28) << "supplemental header of " << h.size() << " bytes";
    s.present = true;
    s.op = h[0];
    s.flag = h[1];
    // The number of supplemental columns, at byte 2.
    const uint16_t count = rd16(&h[2], be);
    s.first_old = rd16(&h[6], be);
    s.first_new = rd16(&h[8], be);
    if (h.size() == 28) s.row = rf::row_address{rd32(&h[20], be), rd16(&h[24], be)};
    if (count) {
        // Header, ids, lengths and count values must end the list exactly. For example, count 2 at
        // i = 5 means 10 elements.
        EXPECT_EQ(el.size(), i + 3 + count);
        for (uint16_t k = 0; k < count; ++k) {
            const uint16_t len = rd16(&el[i + 2][2 * k], be);
            const bytes& v = el[i + 3 + k];
            // A length of 0xFFFF marks a null, and its element must be empty. Any other length
            // must equal the element's size.
            EXPECT_EQ(len == 0xFFFF ? 0u : len, v.size());
            s.keys.push_back({rd16(&el[i + 1][2 * k], be), len == 0xFFFF ? cv{} : cv{v}});
        }
    } else {
        // With no columns, the header itself must be the last element.
        EXPECT_EQ(el.size(), i + 1) << "elements after a supplemental header without columns";
    }
    return s;
}

// The columns of an IRP/ORP (element i, cc after it), ids from `base` + 1; the null bitmap must
// agree with the empty elements.
inline std::map<uint16_t, cv> irp_columns(const std::vector<bytes>& el, size_t i, uint16_t base) {
    std::map<uint16_t, cv> out;
    const bytes& h = el.at(i);
    // The column count at byte 18. It is also what read_rowop uses to size the operation.
    const unsigned cc = h.at(18);
    // A 48-byte header plus the null bitmap's bytes. The bitmap starts at 45, one bit per column,
    // lowest bit first. For example, cc = 10 needs a 50-byte header, and column 9's bit is bit 1
    // of byte 46.
    EXPECT_EQ(h.size(), 48 + (cc + 7) / 8);
    for (unsigned k = 0; k < cc; ++k) {
        const bool null_bit = h.at(45 + k / 8) >> (k % 8) & 1;
        const bytes& v = el.at(i + 1 + k);
        EXPECT_EQ(null_bit, v.empty()) << "column " << k;
        // Ids run from base + 1: base 0 numbers the columns 1..cc.
        out[uint16_t(base + k + 1)] = null_bit ? cv{} : cv{v};
    }
    return out;
}

// The changed columns of a URP, numbered from `first` (the id of the first listed column).
inline std::map<uint16_t, cv> urp_columns(const std::vector<bytes>& el, size_t i, uint16_t first, bool be) {
    std::map<uint16_t, cv> out;
    const bytes& h = el.at(i);
    // The number of changed columns, at byte 23. Their null bitmap starts at byte 26.
    const unsigned nnew = h.at(23);
    EXPECT_EQ(h.size(), 28 + (nnew + 7) / 8);
    // One 16-bit position for each changed column.
    const bytes& pos = el.at(i + 1);
    EXPECT_EQ(pos.size(), 2 * nnew);
    for (unsigned k = 0; k < nnew; ++k) {
        const uint16_t p = rd16(&pos[2 * k], be);
        // Positions must strictly ascend.
        if (k) {
            EXPECT_GT(p, rd16(&pos[2 * k - 2], be)) << "column positions must ascend";
        }
        const bool null_bit = h.at(26 + k / 8) >> (k % 8) & 1;
        const bytes& v = el.at(i + 2 + k);
        EXPECT_EQ(null_bit, v.empty());
        // Positions are taken relative to the first one. For example, first 3 with positions 2 and
        // 5 gives ids 3 and 6.
        out[uint16_t(first + p - rd16(&pos[0], be))] = null_bit ? cv{} : cv{v};
    }
    return out;
}

// The rows of a QMI (element i): slot list, row lengths, rows with length-prefixed columns.
inline std::vector<std::map<uint16_t, cv>> qmi_rows(const std::vector<bytes>& el, size_t i, bool be) {
    // The row count at byte 18 of the header. The slot, length and row elements follow it.
    const unsigned nrow = el.at(i).at(18);
    const bytes &slots = el.at(i + 1), &lens = el.at(i + 2), &rows = el.at(i + 3);
    EXPECT_EQ(slots.size(), 2 * nrow);
    EXPECT_EQ(lens.size(), 2 * nrow);
    std::vector<std::map<uint16_t, cv>> out;
    size_t at = 0;
    for (unsigned r = 0; r < nrow; ++r) {
        const size_t start = at;
        // Each row starts with three bytes, and the third holds its column count.
        const unsigned cc = rows.at(at + 2);
        at += 3;
        std::map<uint16_t, cv> cols;
        for (unsigned k = 0; k < cc; ++k) {
            // The length byte is 0xFF for null, or 0xFE followed by a 16-bit length. Any other
            // value is the length itself. For example, 0xFE 0x2C 0x01 little-endian is a 300-byte
            // column.
            const uint8_t l = rows.at(at++);
            if (l == 0xFF) {
                cols[uint16_t(k + 1)] = std::nullopt;
                continue;
            }
            size_t n = l;
            if (l == 0xFE) {
                n = rd16(&rows.at(at), be);
                at += 2;
            }
            cols[uint16_t(k + 1)] = bytes(rows.begin() + long(at), rows.begin() + long(at + n));
            at += n;
        }
        // The row's entry in the length element covers its three lead bytes and all its columns.
        EXPECT_EQ(at - start, rd16(&lens[2 * r], be)) << "row " << r;
        out.push_back(std::move(cols));
    }
    // The rows element must be consumed exactly.
    EXPECT_EQ(at, rows.size());
    return out;
}

// ---- A small miner: committed row changes from the decoded records -------------------------------
struct mined_change {
    std::string xid;
    // The SCN of the record holding the transaction's end change.
    uint64_t commit_scn = 0;
    // "insert" when no old values, "delete" when no new ones, otherwise "update".
    std::string operation;
    // Taken from the first word of the undo header (objn), not from the change header.
    int32_t obj = 0;
    rf::row_address at;  // the row (a chained or migrated row: the address its pieces name)
    std::map<uint16_t, cv> old_v, new_v, key;
};

// The output of mini_miner::result: row changes of committed transactions, and the xids of
// rolled-back ones in the order their end changes were seen.
struct mine_result {
    std::vector<mined_change> changes;
    std::vector<std::string> rolled_back;
};

// Later duplicates are reported, and the last one listed wins.
inline std::map<uint16_t, cv> as_map(const std::vector<rf::expected_column>& cols) {
    std::map<uint16_t, cv> m;
    for (const auto& c : cols) {
        EXPECT_FALSE(m.count(c.colid)) << "column " << c.colid << " listed twice";
        m[c.colid] = c.value;
    }
    return m;
}

// Feed every record in log order to record(), then call result() once at the end. Open
// transactions are kept by undo segment and slot, from the layer-5 start change to the end change.
// Their undo/redo pairs and compensations are checked as they arrive, and only the changes still
// in effect are mined at commit.
class mini_miner {
public:
    explicit mini_miner(bool be) : be_(be) {}

    void record(const drecord& r) {
        for (size_t i = 0; i < r.changes.size(); ++i) {
            const dchange& c = r.changes[i];
            // 5.2 opens a transaction. 5.4 closes it at the SCN of the record holding it.
            if (c.layer == 5 && c.code == 2) start(c);
            if (c.layer == 5 && c.code == 4) end(c, r.scn);
            // A 5.1 whose second element has 11 at byte 16 and 1 at byte 17 is the undo of a
            // layer-11 row change. The next change must be that redo, and ++i consumes the pair. A
            // 5.1 without that element throws std::out_of_range.
            if (c.layer == 5 && c.code == 1 && c.el.at(1).at(16) == 11 && c.el.at(1).at(17) == 1) {
                ASSERT_LT(i + 1, r.changes.size()) << "an undo record without its redo change";
                undo_redo(c, r.changes[i + 1]);
                ++i;
            }
            // A layer-11 change followed by 5.6 or 5.11 is a rollback's compensation with its
            // marker, and is also consumed as a pair.
            if (c.layer == 11 && i + 1 < r.changes.size() && r.changes[i + 1].layer == 5 &&
                (r.changes[i + 1].code == 6 || r.changes[i + 1].code == 11)) {
                compensation(c, r.changes[i + 1]);
                ++i;
            }
        }
    }
    mine_result result() {
        // Any transaction never ended is reported, but the changes mined so far are still
        // returned.
        EXPECT_TRUE(open_.empty()) << open_.size() << " transactions left open";
        // A stable sort keeps each transaction's row order, and keeps the order of end changes for
        // equal commit SCNs.
        std::stable_sort(done_.changes.begin(), done_.changes.end(),
                         [](const auto& a, const auto& b) { return a.commit_scn < b.commit_scn; });
        return done_;
    }

private:
    // rec is this undo record's number, and rci the earlier record it names. first marks the long
    // 76-byte undo header. undone_flag is set once a compensation has taken the change back.
    struct event {
        dchange undo, redo;
        rowop u, r;
        suplog_read sup;
        uint8_t rec = 0, rci = 0;
        bool first = false;
        uint32_t objn = 0;
        bool undone_flag = false;
        bool undone() const { return undone_flag; }
    };
    // last_rec is the record number the next undo must name as its rci. It starts at 0, and
    // compensations reset it.
    struct txn {
        std::string xid;
        std::vector<event> events;
        uint8_t last_rec = 0;
        size_t undo_records = 0;
    };

    static std::string xid_of(uint16_t usn, uint16_t slot, uint32_t sqn) {
        return rf::xid_text({usn, slot, sqn});
    }
    // A linear search by undo segment and slot. An unknown transaction throws std::runtime_error,
    // and so does a change of one already ended.
    txn& find(uint16_t usn, uint16_t slot) {
        for (auto& [k, t] : open_)
            if (k.first == usn && k.second == slot) return t;
        throw std::runtime_error("change of a transaction never started");
    }

    void start(const dchange& c) {
        // The undo segment comes from the class. The slot and sequence number come from offsets 0
        // and 4 of element 0.
        const uint16_t usn = usn_of_class(c.cls);
        const uint16_t slot = rd16(&c.el.at(0)[0], be_);
        const uint32_t sqn = rd32(&c.el.at(0)[4], be_);
        EXPECT_FALSE(open_.count({usn, slot})) << "transaction started twice";
        open_[{usn, slot}].xid = xid_of(usn, slot, sqn);
    }

    void undo_redo(const dchange& undo, const dchange& redo) {
        const bytes& d = undo.el.at(0);
        // The undo's element 0 names the transaction: segment at 8, slot at 10, sequence at 12.
        // All three must match the xid recorded at start.
        txn& t = find(rd16(&d[8], be_), rd16(&d[10], be_));
        EXPECT_EQ(t.xid, xid_of(rd16(&d[8], be_), rd16(&d[10], be_), rd32(&d[12], be_)));
        event e;
        e.undo = undo;
        e.redo = redo;
        e.rec = d.at(18);
        const bytes& uh = undo.el.at(1);
        e.rci = uh.at(19);
        // The 76-byte header is the long form.
        e.first = uh.size() == 76;
        // The undo chain: the first record has the long header and rci 0, the others name the
        // previous record.
        EXPECT_EQ(e.first, t.undo_records == 0);
        // The first record names 0, and each later one names its predecessor's rec.
        EXPECT_EQ(e.rci, t.last_rec);
        EXPECT_EQ(rd32(&uh[4], be_), redo.obj) << "undo objd and change header obj";
        ++t.undo_records;
        t.last_rec = e.rec;
        EXPECT_EQ(redo.layer, 11);
        // The undo's row operation is at element 3, after element 2, which compensation treats as
        // its KTB. The redo's row operation follows its KTB at element 0.
        e.u = read_rowop(undo.el, 3, be_);
        e.r = read_rowop(redo.el, 1, be_);
        EXPECT_EQ(e.u.opcode & 0x20, 0x20) << "the undo's row operation carries 0x20";
        EXPECT_EQ(e.r.opcode & 0x20, 0) << "the redo's row operation does not";
        EXPECT_EQ(e.u.flags, 1);
        EXPECT_EQ(e.r.flags, 1);
        EXPECT_EQ(redo.code, e.r.op);
        EXPECT_EQ(redo.dba, e.r.bdba);
        EXPECT_EQ(e.u.bdba, e.r.bdba);
        // The redo KTB names the transaction when it is F.
        if (redo.el.at(0)[0] == 1) {
            const bytes& k = redo.el[0];
            // The xid sits in the 8 bytes that begin 16 bytes before the end of the KTB element.
            const size_t at = k.size() - 16;
            EXPECT_EQ(xid_of(rd16(&k[at], be_), rd16(&k[at + 2], be_), rd32(&k[at + 4], be_)), t.xid);
        }
        // The supplemental record follows the undo row operation's own elements.
        e.sup = read_suplog(undo.el, 3 + e.u.elements, be_);
        EXPECT_TRUE(e.sup.present) << "no supplemental record";
        e.objn = rd32(&uh[0], be_);
        t.events.push_back(std::move(e));
    }

    void compensation(const dchange& c, const dchange& marker) {
        // The marker's class gives the undo segment, and byte 18 of its element 0 gives the slot.
        const uint16_t usn = usn_of_class(marker.cls);
        const bytes& m = marker.el.at(0);
        txn& t = find(usn, m.at(18));
        // Compensations undo the newest change not yet taken back, so several rollbacks walk the
        // events in reverse order.
        auto it = std::find_if(t.events.rbegin(), t.events.rend(), [](const event& e) { return !e.undone(); });
        ASSERT_NE(it, t.events.rend()) << "a rollback with nothing to undo";
        // Undo applied as redo: the undo record's elements from the KTB on, flags 0x02.
        std::vector<bytes> want(it->undo.el.begin() + 2, it->undo.el.end());
        // Element 1 of want is the undo's row operation header, so byte 11 is its flags. There the
        // undo carried 1.
        want.at(1).at(11) = 0x02;
        EXPECT_EQ(c.el, want) << "compensation of " << t.xid;
        EXPECT_EQ(c.code, it->u.op);
        EXPECT_EQ(c.dba, it->u.bdba);
        // Marker 11 when undoing the transaction's first undo record, 6 otherwise.
        EXPECT_EQ(marker.code, it->first ? 11 : 6);
        // The marker names the same earlier record as the undone change's rci.
        EXPECT_EQ(m.at(19), it->rci);
        EXPECT_EQ(rd32(&m[0], be_), it->objn);
        it->undone_flag = true;
        // Later undo records chain from the last one still in effect.
        t.last_rec = 0;
        // Example: with records 1, 2 and 3 in effect, undoing 3 leaves last_rec at 2.
        for (const event& e : t.events)
            if (!e.undone()) t.last_rec = e.rec;
    }

    void end(const dchange& c, uint64_t scn) {
        const uint16_t usn = usn_of_class(c.cls);
        const bytes& cm = c.el.at(0);
        // The slot is at offset 0 of the end change's element 0.
        const std::pair<uint16_t, uint16_t> key{usn, rd16(&cm[0], be_)};
        ASSERT_TRUE(open_.count(key));
        // The transaction is moved out before the erase. The erase would otherwise destroy it.
        txn t = std::move(open_[key]);
        open_.erase(key);
        // Bit 0x04 of byte 16 marks a rollback. Every event must then have been compensated, and
        // nothing is mined.
        if (cm.at(16) & 0x04) {
            for (const event& e : t.events) EXPECT_TRUE(e.undone()) << "rolled back with changes left";
            done_.rolled_back.push_back(t.xid);
            return;
        }
        // Row pieces join on the address of a 28-byte supplemental header, else on their own.
        std::vector<std::pair<rf::row_address, mined_change>> nodes;
        // Looks up the node for an address, or appends a new one, so nodes keep first-seen order.
        // push_back may move the elements, so each returned reference is used only until the next
        // call.
        auto node = [&](rf::row_address a, int32_t obj) -> mined_change& {
            for (auto& [k, n] : nodes)
                if (k == a) return n;
            mined_change n;
            n.xid = t.xid;
            n.commit_scn = scn;
            n.obj = obj;
            nodes.push_back({a, n});
            return nodes.back().second;
        };
        for (const event& e : t.events) {
            if (e.undone()) continue;
            const int32_t obj = int32_t(e.objn);
            // An op-11 redo yields one node per row in it. The slot from element 2, with 0x8000
            // added, completes each address.
            if (e.r.op == 11) {  // one insert per row
                const auto rows = qmi_rows(e.redo.el, 1, be_);
                for (size_t k = 0; k < rows.size(); ++k) {
                    mined_change& n = node({e.r.bdba, uint16_t(0x8000 + rd16(&e.redo.el[2][2 * k], be_))}, obj);
                    n.new_v = rows[k];
                }
                continue;
            }
            // A 28-byte supplemental header's address merges the pieces of one row. Without it,
            // the redo's block and slot are used.
            mined_change& n = node(e.sup.row ? *e.sup.row : rf::row_address{e.r.bdba, e.r.slot}, obj);
            // A base of first_new - 1 makes the first column id first_new. For example, first_new
            // 4 gives base 3 and ids 4, 5 and so on. Zero means base 0.
            const uint16_t base_new = e.sup.first_new ? e.sup.first_new - 1 : 0;
            const uint16_t base_old = e.sup.first_old ? e.sup.first_old - 1 : 0;
            // std::map::merge leaves existing keys alone, so the first piece to supply a column
            // keeps its value.
            if (e.r.op == 2) n.new_v.merge(irp_columns(e.redo.el, 1, base_new));
            if (e.u.op == 2) n.old_v.merge(irp_columns(e.undo.el, 3, base_old));
            if (e.r.op == 5) n.new_v.merge(urp_columns(e.redo.el, 1, e.sup.first_new, be_));
            if (e.u.op == 5) n.old_v.merge(urp_columns(e.undo.el, 3, e.sup.first_old, be_));
            // Supplemental columns are key values, except on a CFA (not carried).
            if (e.u.op != 8)
                for (const auto& [id, v] : e.sup.keys) n.key[id] = v;
        }
        // One change per node, in first-seen order. Example: an IRP redo undone by a delete has no
        // old values and becomes "insert".
        for (auto& [a, n] : nodes) {
            n.at = a;
            n.operation = n.old_v.empty() ? "insert" : n.new_v.empty() ? "delete" : "update";
            done_.changes.push_back(std::move(n));
        }
    }

    bool be_;
    // Keyed by undo segment and slot.
    std::map<std::pair<uint16_t, uint16_t>, txn> open_;
    mine_result done_;
};

}  // namespace row_reading
