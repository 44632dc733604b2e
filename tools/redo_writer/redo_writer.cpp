// Redo log fixture writer. See redo_writer.h for the file layout and the API.
//
// What the real 23ai archived logs (512-byte blocks, little-endian, file type 0x22) show, and
// what this writer therefore does:
//  - Byte 0 of the block header is 0x00 in block 0 and 0x01 in every other block; bytes 2-3 are
//    0; block 0 carries sequence 0, every other block the log's sequence and its own number.
//  - Bytes 12-13 are one 16-bit field in the log's byte order (a 4096-byte block needs more than
//    8 bits for an offset): 0x8000 | (block offset of the first record that starts in the block),
//    or 0x8000 alone when none starts there (a block wholly inside a record, the redo header
//    block). Block 0 has 0x0000. A zero length word that ends an LWN right after the tail of a
//    record counts as a start: the last block of an archived log holds the tail of the last
//    record, a zero word, and the field points at the zero word.
//  - Block 0: bytes 16-19 hold a value that differs between files (not reproduced: 0), byte 32
//    holds 4 in both files (reproduced).
//  - Every LWN starts at payload offset 0 of a block; the block the previous LWN ended in gets a
//    zero length word behind its last record (when more than 20 bytes are left). LWN-start
//    records are VLD 5 or VLD 6 there, both with the LWN fields (NST 1 at 26, the LWN length in
//    blocks at 28 and 32, the LWN SCN at 40/44); the length counts the blocks from the LWN's
//    first block to its last.
//  - Redo header: nab = the number of blocks in the file; the file size field keeps the online
//    log's size (20480) in an archived log; the SCN wrap fields carry 0x8000 (12c and later).
//  - Record header bytes 5 and 20-23 hold values that vary from record to record; they are
//    written as 0 here. Bytes 16-19 hold, from 12c on, the unique id of the container whose
//    changes the record holds (1 for the root; the same value as in the transaction starts of
//    that container): record::con_uid. 11.2 logs have left-over bytes there.
#include "tools/redo_writer/redo_writer.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

namespace redo_fixture {
namespace {

constexpr unsigned block_header_size = 16;
constexpr uint32_t byte_order_mark = 0xFFC00000;  // in the log's own byte order
constexpr uint32_t file_header_magic = 0x7A7B7C7D;
constexpr uint16_t block_written_flag = 0x8000;

void put16(uint8_t* p, uint16_t v, bool be) {
    if (be) {
        p[0] = uint8_t(v >> 8);
        p[1] = uint8_t(v);
    } else {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    }
}

void put32(uint8_t* p, uint32_t v, bool be) {
    for (int i = 0; i < 4; ++i) p[be ? 3 - i : i] = uint8_t(v >> (8 * i));
}

uint16_t get16(const uint8_t* p, bool be) {
    return be ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}

uint32_t get32(const uint8_t* p, bool be) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(p[be ? 3 - i : i]) << (8 * i);
    return v;
}

// Sets the checksum field (bytes 14-15) so that the block folds to 0. The fold is computed over
// the words as they lie in memory (read little-endian). Reading them big-endian instead only
// byte-swaps the XOR, and with it the folded 16 bits, so a block that folds to 0 one way folds
// to 0 the other way too; and the field, stored low byte first here, reads big-endian as the
// value a big-endian machine would have computed.
void set_checksum(uint8_t* block, unsigned size) {
    block[14] = block[15] = 0;
    const uint16_t f = block_checksum_fold({block, size});
    block[14] = uint8_t(f);
    block[15] = uint8_t(f >> 8);
}

void check_block_index(size_t img_size, unsigned block_size, uint32_t block) {
    if (block_size == 0 || (uint64_t(block) + 1) * block_size > img_size)
        throw std::invalid_argument("block " + std::to_string(block) + " is not in the image");
}

void check_v9_sequence(uint32_t seq) {
    // A version-9 block has its 16-bit sequence at offset 0, overlapping the type byte 0x02 at
    // offset 1: only sequences whose high byte is 0x02 keep the block recognisable.
    if ((seq >> 8) != file_type_redo9)
        throw std::invalid_argument("version-9 sequence must be 512..767 (high byte 0x02), got " +
                                    std::to_string(seq));
}

// Writes a record block's 16-byte header (everything but the checksum).
void write_block_header(uint8_t* b, const log_options& o, uint32_t number, uint32_t seq,
                        int first_pos) {
    const uint16_t offset_field =
        uint16_t(block_written_flag | (first_pos >= 0 ? first_pos + block_header_size : 0));
    std::memset(b, 0, block_header_size);
    if (o.version9) {
        put16(b, uint16_t(seq), false);
        put32(b + 4, number, false);
        put16(b + 12, offset_field, false);
    } else {
        b[0] = 0x01;
        b[1] = o.file_type;
        put32(b + 4, number, o.big_endian);
        put32(b + 8, seq, o.big_endian);
        put16(b + 12, offset_field, o.big_endian);
    }
}

}  // namespace

uint16_t block_checksum_fold(std::span<const uint8_t> block) {
    uint32_t x = 0;
    const size_t n = block.size() / 4 * 4;
    for (size_t i = 0; i < n; i += 4)
        x ^= uint32_t(block[i]) | uint32_t(block[i + 1]) << 8 | uint32_t(block[i + 2]) << 16 |
             uint32_t(block[i + 3]) << 24;
    return uint16_t((x & 0xFFFF) ^ (x >> 16));
}

uint32_t redo_time(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                   unsigned second) {
    if (year < 1988 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 59)
        throw std::invalid_argument("redo_time: date out of range");
    uint64_t v = (year - 1988) * 12ull + (month - 1);
    v = v * 31 + (day - 1);
    v = v * 24 + hour;
    v = v * 60 + minute;
    v = v * 60 + second;
    if (v > 0xFFFFFFFFull) throw std::invalid_argument("redo_time: date out of range");
    return uint32_t(v);
}

uint32_t unix_time(uint32_t t) {
    const unsigned second = t % 60, minute = t / 60 % 60, hour = t / 3600 % 24;
    uint32_t days = t / 86400;
    const unsigned day = days % 31 + 1;
    days /= 31;
    const unsigned month = days % 12 + 1;
    const int64_t year = 1988 + days / 12;
    // Days from 1970-01-01 to the date (the proleptic Gregorian calendar's civil day count).
    const int64_t y = month <= 2 ? year - 1 : year;
    const int64_t era = y / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t civil = era * 146097 + doe - 719468;
    const int64_t unix = civil * 86400 + hour * 3600 + minute * 60 + second;
    if (unix < 0 || unix > 0xFFFFFFFFll) throw std::invalid_argument("unix_time: out of range");
    return uint32_t(unix);
}

// ---------------------------------------------------------------------------------------------
// file_sink

file_sink::file_sink(const std::string& path) : path_(path) {
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) throw std::runtime_error("cannot create " + path);
    std::setvbuf(f_, nullptr, _IOFBF, 1 << 22);
}

file_sink::~file_sink() {
    if (f_) std::fclose(f_);
}

void file_sink::put_block(uint32_t number, std::span<const uint8_t> block) {
    if (!f_) throw std::logic_error("file_sink: already closed");
    const uint64_t pos = uint64_t(number) * block.size();
    if (pos != next_pos_ && fseeko(f_, off_t(pos), SEEK_SET) != 0)
        throw std::runtime_error("cannot seek in " + path_);
    if (std::fwrite(block.data(), 1, block.size(), f_) != block.size())
        throw std::runtime_error("cannot write " + path_);
    next_pos_ = pos + block.size();
}

void file_sink::close() {
    if (!f_) return;
    const int rc = std::fclose(f_);
    f_ = nullptr;
    if (rc != 0) throw std::runtime_error("cannot write " + path_);
}

// ---------------------------------------------------------------------------------------------
// log_writer

void log_writer::mem_sink::put_block(uint32_t number, std::span<const uint8_t> block) {
    const size_t at = size_t(number) * bs;
    if (bytes.size() < at + bs) bytes.resize(at + bs);
    std::memcpy(bytes.data() + at, block.data(), bs);
}

log_writer::log_writer(log_options o) : log_writer(std::move(o), nullptr) {}

log_writer::log_writer(log_options o, block_sink& sink) : log_writer(std::move(o), &sink) {}

log_writer::log_writer(log_options o, block_sink* sink) : o_(std::move(o)), ext_(sink) {
    check_options();
    payload_ = o_.block_size - block_header_size;
    boundary_ = o_.version9 ? 8 : 20;
    align_ = (!o_.version9 && o_.file_type == file_type_redo10_hpux) ? 8 : 4;
    cur_.assign(o_.block_size, 0);
    mem_.bs = o_.block_size;
    if (!ext_) mem_.bytes.assign(size_t(2) * o_.block_size, 0);
}

void log_writer::check_options() const {
    if (o_.block_size != 512 && o_.block_size != 1024 && o_.block_size != 4096)
        throw std::invalid_argument("block size must be 512, 1024 or 4096");
    if (o_.change_header_size != 24 && o_.change_header_size != 32)
        throw std::invalid_argument("change header size must be 24 or 32");
    if (o_.version9) {
        if (o_.big_endian)
            throw std::invalid_argument(
                "version-9 logs are read in the reading machine's byte order: no big-endian");
        if (o_.block_size != 512)
            throw std::invalid_argument("version-9 logs have 512-byte blocks");
        check_v9_sequence(o_.sequence);
    } else if (o_.file_type != file_type_redo10 && o_.file_type != file_type_redo10_hpux &&
               o_.file_type != file_type_redo10_4k) {
        throw std::invalid_argument("file type must be 0x22, 0x42 or 0x82");
    }
}

block_sink& log_writer::sink() { return ext_ ? *ext_ : static_cast<block_sink&>(mem_); }

void log_writer::put_u16(uint8_t* p, uint16_t v) const { put16(p, v, o_.big_endian); }
void log_writer::put_u32(uint8_t* p, uint32_t v) const { put32(p, v, o_.big_endian); }

unsigned log_writer::header_length(uint8_t vld) const {
    if (o_.version9 && (vld == 1 || vld == 2)) return 12;  // no sub-SCN
    if (vld == 5 || vld == 6 || vld == 13) return align(68);
    return 24;
}

std::vector<uint8_t> log_writer::encode(const record& r) const {
    const unsigned hl = header_length(r.vld);
    std::vector<uint8_t> out(hl, 0);
    out[4] = r.vld;
    put_u16(&out[6], uint16_t(r.scn >> 32));
    put_u32(&out[8], uint32_t(r.scn));
    if (hl > 12) put_u16(&out[12], r.subscn);
    if (hl > 20) put_u32(&out[16], r.con_uid);
    if (hl >= 68) {
        put_u16(&out[26], r.nst);
        // Oracle fills both, so a reader taking either one finds the length.
        put_u32(&out[28], r.lwn_len);
        put_u32(&out[32], r.lwn_len);
        put_u32(&out[40], uint32_t(r.lwn_scn));
        put_u16(&out[44], uint16_t(r.lwn_scn >> 32));
        put_u32(&out[64], r.timestamp);
    }

    const unsigned ch = o_.change_header_size;
    for (const change& c : r.changes) {
        const size_t n = c.elements.size();
        const size_t array_bytes = 2 * (n + 1);
        if (array_bytes > 0xFFFF)
            throw std::invalid_argument("too many elements in one change vector");
        size_t len = ch + align(array_bytes);
        for (const auto& e : c.elements) {
            if (e.size() > 0xFFFF)
                throw std::invalid_argument("change vector element longer than 65535 bytes");
            len += align(e.size());
        }
        const size_t at = out.size();
        out.resize(at + len, 0);
        uint8_t* h = out.data() + at;
        h[0] = c.layer;
        h[1] = c.code;
        put_u16(h + 2, c.cls);
        put_u32(h + 4, uint32_t(c.afn) | (c.obj >> 16) << 16);
        put_u32(h + 8, c.dba);
        put_u32(h + 12, uint32_t(c.scn));
        put_u16(h + 16, uint16_t(c.scn >> 32));
        h[20] = c.seq;
        h[21] = c.typ;
        put_u16(h + 22, uint16_t(c.obj));
        if (ch == 32) {
            put_u32(h + 24, c.con_id);
            put_u32(h + 28, c.flags);
        }
        put_u16(h + ch, uint16_t(array_bytes));
        for (size_t i = 0; i < n; ++i)
            put_u16(h + ch + 2 * (i + 1), uint16_t(c.elements[i].size()));
        size_t pos = ch + align(array_bytes);
        for (const auto& e : c.elements) {
            if (!e.empty()) std::memcpy(h + pos, e.data(), e.size());
            pos += align(e.size());
        }
    }
    out.insert(out.end(), r.body.begin(), r.body.end());
    if (out.size() > 0xFFFFFFFFull) throw std::invalid_argument("record too long");
    put_u32(&out[0], uint32_t(out.size()));
    return out;
}

size_t log_writer::encoded_size(const record& r) const {
    size_t n = header_length(r.vld);
    for (const change& c : r.changes) {
        n += o_.change_header_size + align(2 * (c.elements.size() + 1));
        for (const auto& e : c.elements) n += align(e.size());
    }
    return n + r.body.size();
}

uint32_t log_writer::lwn_blocks(std::span<const record> recs) const {
    // The walk place() makes, without the bytes, from payload offset 0 of block 0.
    uint64_t block = 0, off = 0, last = 0;
    for (const record& r : recs) {
        off += encoded_size(r);
        block += off / payload_;
        off %= payload_;
        last = off == 0 ? block - 1 : block;
        if (off != 0 && payload_ - off <= boundary_) {
            ++block;
            off = 0;
        }
    }
    return uint32_t(last + 1);
}

void log_writer::set_next_scn(uint64_t scn, uint32_t time) {
    if (finished_) throw std::logic_error("log_writer: next SCN set after finish()");
    o_.next_scn = scn;
    o_.next_scn_time = time;
}

void log_writer::mark_position() {
    if (first_pos_ < 0) first_pos_ = int(cur_off_);
}

void log_writer::flush_current() {
    write_block_header(cur_.data(), o_, cur_block_, o_.sequence, first_pos_);
    set_checksum(cur_.data(), o_.block_size);
    sink().put_block(cur_block_, cur_);
    ++cur_block_;
    cur_off_ = 0;
    std::fill(cur_.begin(), cur_.end(), 0);
    cur_used_ = false;
    first_pos_ = -1;
}

std::vector<uint8_t> log_writer::render_current() const {
    std::vector<uint8_t> b = cur_;
    write_block_header(b.data(), o_, cur_block_, o_.sequence, first_pos_);
    set_checksum(b.data(), o_.block_size);
    return b;
}

void log_writer::place(std::span<const uint8_t> bytes, uint64_t scn, uint8_t vld, placed* out) {
    if (finished_) throw std::logic_error("log_writer: records added after finish()");
    const placed p{cur_block_, cur_off_, uint32_t(bytes.size()), scn, vld};
    mark_position();
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t take = std::min<size_t>(payload_ - cur_off_, bytes.size() - i);
        std::memcpy(cur_.data() + block_header_size + cur_off_, bytes.data() + i, take);
        cur_used_ = true;
        cur_off_ += uint32_t(take);
        i += take;
        if (cur_off_ == payload_) flush_current();
    }
    // The next-record rule: a record follows in the same block only if more than 20 bytes (8 in
    // version 9) are left; otherwise the rest of the block stays zero.
    if (cur_off_ != 0 && payload_ - cur_off_ <= boundary_) flush_current();
    records_.push_back(p);
    max_scn_ = std::max(max_scn_, scn);
    if (out) *out = p;
}

placed log_writer::add(const record& r) {
    const std::vector<uint8_t> bytes = encode(r);
    if (header_length(r.vld) >= 68) largest_lwn_ = std::max(largest_lwn_, r.lwn_len);
    placed p;
    place(bytes, r.scn, r.vld, &p);
    return p;
}

placed log_writer::add_raw(std::span<const uint8_t> bytes) {
    if (bytes.size() < 4) throw std::invalid_argument("a record needs at least its length word");
    if (get32(bytes.data(), o_.big_endian) != bytes.size())
        throw std::invalid_argument("record length word " +
                                    std::to_string(get32(bytes.data(), o_.big_endian)) +
                                    " differs from its size " + std::to_string(bytes.size()));
    const uint8_t vld = bytes.size() > 4 ? bytes[4] : 0;
    uint64_t scn = 0;
    if (bytes.size() >= 12)
        scn = uint64_t(get16(&bytes[6], o_.big_endian)) << 32 | get32(&bytes[8], o_.big_endian);
    placed p;
    place(bytes, scn, vld, &p);
    return p;
}

std::vector<placed> log_writer::add_lwn(std::vector<record> recs) {
    if (recs.empty()) throw std::invalid_argument("an LWN holds at least one record");
    if (header_length(recs[0].vld) < 68)
        throw std::invalid_argument("an LWN starts with a record of VLD 5, 6 or 13");
    if (finished_) throw std::logic_error("log_writer: records added after finish()");
    if (cur_off_ != 0) skip_rest_of_block();

    recs[0].lwn_len = lwn_blocks(recs);
    if (recs[0].lwn_scn == 0) recs[0].lwn_scn = recs[0].scn;

    std::vector<placed> out;
    out.reserve(recs.size());
    for (const record& r : recs) out.push_back(add(r));
    // Oracle ends the LWN's last block with a zero length word.
    if (cur_off_ != 0) skip_rest_of_block();
    return out;
}

void log_writer::skip_rest_of_block() {
    if (finished_) throw std::logic_error("log_writer: skip after finish()");
    if (payload_ - cur_off_ < 4) throw std::logic_error("no room for a zero length word");
    mark_position();
    // The 4 bytes at cur_off_ are already zero.
    cur_used_ = true;
    flush_current();
}

uint32_t log_writer::block_count() const { return cur_block_ + (cur_used_ ? 1 : 0); }

std::vector<uint8_t> log_writer::file_header_block(uint32_t blocks) const {
    std::vector<uint8_t> b(o_.block_size, 0);
    b[0] = 0x00;
    b[1] = o_.version9 ? file_type_redo9 : o_.file_type;
    put_u32(&b[4], byte_order_mark);
    put_u32(&b[20], o_.block_size);
    // Oracle writes the number of blocks after block 0 (a 598-block file says 597).
    put_u32(&b[24], o_.write_block_count ? blocks - 1 : 0);
    put_u32(&b[28], file_header_magic);
    put_u32(&b[32], 4);  // 4 in every real file seen; meaning unknown
    set_checksum(b.data(), o_.block_size);
    return b;
}

std::vector<uint8_t> log_writer::redo_header_block(uint32_t blocks) const {
    std::vector<uint8_t> b(o_.block_size, 0);
    uint8_t* p = b.data();
    write_block_header(p, o_, 1, o_.sequence, -1);

    const uint64_t next_scn = o_.next_scn ? o_.next_scn : std::max(max_scn_, o_.low_scn) + 1;
    const uint32_t next_time = o_.next_scn_time ? o_.next_scn_time : o_.low_scn_time;
    const uint16_t wrap_flag = layout_12c(o_.compatibility_vsn) ? 0x8000 : 0;
    auto scn_at = [&](unsigned base_at, unsigned wrap_at, uint64_t scn, bool wrap32) {
        put_u32(p + base_at, uint32_t(scn));
        const uint16_t wrap = uint16_t(scn >> 32) | wrap_flag;
        if (wrap32)
            put_u32(p + wrap_at, wrap);
        else
            put_u16(p + wrap_at, wrap);
    };

    put_u32(p + 20, o_.compatibility_vsn);
    put_u32(p + 24, o_.db_id);
    std::memcpy(p + 28, o_.db_name.data(), std::min<size_t>(o_.db_name.size(), 8));
    put_u32(p + 36, 1);  // control sequence
    put_u32(p + 40, o_.file_size_blocks ? o_.file_size_blocks : blocks);
    put_u32(p + 44, o_.block_size);
    put_u16(p + 48, 1);  // file number
    put_u16(p + 50, 2);  // file type: redo log
    put_u32(p + 52, o_.activation_id);

    std::string descrip = o_.descrip;
    if (descrip.empty()) {
        char text[80];
        std::snprintf(text, sizeof text, "T %04u, S %010u, SCN 0x%016llx-0x%016llx",
                      unsigned(o_.thread), unsigned(o_.sequence),
                      static_cast<unsigned long long>(o_.low_scn),
                      static_cast<unsigned long long>(next_scn));
        descrip = text;
    }
    std::memcpy(p + 92, descrip.data(), std::min<size_t>(descrip.size(), 64));

    put_u32(p + 156, blocks);  // nab: the next block to be written
    put_u32(p + 160, o_.resetlogs_count);
    scn_at(164, 168, o_.resetlogs_scn, true);
    put_u32(p + 172, 2);  // hws 2, eot 0: as in the archived logs seen
    put_u16(p + 176, o_.thread);
    scn_at(180, 184, o_.low_scn, false);
    put_u32(p + 188, o_.low_scn_time);
    scn_at(192, 196, next_scn, false);
    put_u32(p + 200, next_time);
    scn_at(208, 212, o_.resetlogs_scn, false);  // enabled SCN
    scn_at(220, 224, o_.low_scn, false);        // thread closed SCN
    put_u32(p + 228, o_.low_scn_time);
    put_u16(p + 268, uint16_t(std::min<uint32_t>(largest_lwn_, 0xFFFF)));
    set_checksum(p, o_.block_size);
    return b;
}

std::vector<uint8_t> log_writer::image() const {
    if (ext_) throw std::logic_error("log_writer: image() needs the in-memory writer");
    const uint32_t blocks = block_count();
    std::vector<uint8_t> img = mem_.bytes;
    img.resize(size_t(blocks) * o_.block_size, 0);
    if (cur_used_) {
        const std::vector<uint8_t> last = render_current();
        std::memcpy(img.data() + size_t(cur_block_) * o_.block_size, last.data(), last.size());
    }
    const std::vector<uint8_t> b0 = file_header_block(blocks);
    const std::vector<uint8_t> b1 = redo_header_block(blocks);
    std::memcpy(img.data(), b0.data(), b0.size());
    std::memcpy(img.data() + o_.block_size, b1.data(), b1.size());
    return img;
}

uint32_t log_writer::finish() {
    if (finished_) throw std::logic_error("log_writer: finish() called twice");
    if (cur_used_) flush_current();
    finished_ = true;
    const uint32_t blocks = cur_block_;
    sink().put_block(0, file_header_block(blocks));
    sink().put_block(1, redo_header_block(blocks));
    return blocks;
}

// ---------------------------------------------------------------------------------------------
// Failure injection

void corrupt_block(std::vector<uint8_t>& img, unsigned block_size, uint32_t block) {
    check_block_index(img.size(), block_size, block);
    img[(size_t(block) + 1) * block_size - 1] ^= 0x01;
}

void set_block_sequence(std::vector<uint8_t>& img, const log_options& o, uint32_t block,
                        uint32_t seq) {
    check_block_index(img.size(), o.block_size, block);
    uint8_t* b = img.data() + size_t(block) * o.block_size;
    if (o.version9) {
        check_v9_sequence(seq);
        put16(b, uint16_t(seq), false);
    } else {
        put32(b + 8, seq, o.big_endian);
    }
    set_checksum(b, o.block_size);
}

std::vector<uint8_t> truncated(const std::vector<uint8_t>& img, size_t bytes) {
    return {img.begin(), img.begin() + std::min(bytes, img.size())};
}

std::vector<uint8_t> online_snapshot(const std::vector<uint8_t>& full, const log_options& o,
                                     uint32_t first_unwritten, uint32_t old_seq) {
    const size_t blocks = full.size() / o.block_size;
    if (first_unwritten < 2 || first_unwritten > blocks)
        throw std::invalid_argument("online_snapshot: first unwritten block out of range");
    if (o.version9) check_v9_sequence(old_seq);
    std::vector<uint8_t> img = full;
    for (size_t n = first_unwritten; n < blocks; ++n) {
        uint8_t* b = img.data() + n * o.block_size;
        write_block_header(b, o, uint32_t(n), old_seq, 0);
        // Stand-in for the older log's records: only the header identifies the block.
        for (unsigned i = block_header_size; i < o.block_size; ++i) b[i] = uint8_t(n * 7 + i * 13);
        set_checksum(b, o.block_size);
    }
    return img;
}

// ---------------------------------------------------------------------------------------------
// Generated workload

void write_workload(log_writer& w, const workload& wl,
                    const std::function<void(const placed&)>& on_record) {
    if (wl.min_record == 0 || wl.min_record > wl.max_record)
        throw std::invalid_argument("workload: bad record size range");
    if (wl.max_record > 512 * 1024)
        throw std::invalid_argument("workload: records above 512 KiB do not fit a reader chunk");
    if (wl.max_lwn_records == 0) throw std::invalid_argument("workload: empty LWNs");

    std::mt19937_64 rng(wl.seed);
    auto pick = [&rng](uint64_t lo, uint64_t hi) {  // uniform in [lo, hi]
        return lo + rng() % (hi - lo + 1);
    };
    const log_options& o = w.options();
    const unsigned al = (!o.version9 && o.file_type == file_type_redo10_hpux) ? 8 : 4;
    auto align_up = [al](uint64_t n) { return (n + al - 1) / al * al; };
    const unsigned ch = o.change_header_size;

    // A record of about `target` bytes: 1-3 opaque change vectors of 1-4 elements each.
    auto make_record = [&](uint64_t target, uint8_t vld, uint64_t scn, uint32_t time) {
        record r;
        r.vld = vld;
        r.scn = scn;
        r.timestamp = time;
        if (layout_12c(o.compatibility_vsn) && o.con_id) r.con_uid = o.con_uid;
        const uint64_t hl = w.header_length(vld);
        uint64_t budget = target > hl ? target - hl : 0;
        const uint64_t nchg = pick(1, 3);
        for (uint64_t c = 0; c < nchg; ++c) {
            const uint64_t share = c + 1 == nchg ? budget : budget / (nchg - c);
            budget -= share;
            uint64_t nel = pick(1, 4);
            // Elements stay below the 16-bit length limit.
            nel = std::max<uint64_t>(nel, share / 60000 + 1);
            const uint64_t fixed = ch + align_up(2 * (nel + 1));
            if (share < fixed + nel * al) continue;  // no room for this change
            change cv;
            cv.layer = wl.layer;
            cv.code = wl.code;
            cv.afn = 4;
            cv.dba = uint32_t(pick(0x01000000, 0x01FFFFFF));
            cv.obj = uint32_t(pick(70000, 90000));
            cv.scn = scn;
            cv.seq = uint8_t(c + 1);
            cv.typ = 2;
            cv.con_id = o.con_id;  // written with 32-byte change headers only
            uint64_t left = (share - fixed) / al;  // in alignment units
            for (uint64_t e = 0; e < nel; ++e) {
                const uint64_t units = e + 1 == nel ? left : pick(1, left - (nel - e - 1));
                left -= units;
                const uint64_t len = units * al - pick(0, al - 1);  // leave some padding
                std::vector<uint8_t> el(len);
                for (size_t k = 0; k < len; k += 8) {
                    const uint64_t bits = rng();
                    std::memcpy(el.data() + k, &bits, std::min<size_t>(8, len - k));
                }
                cv.elements.push_back(std::move(el));
            }
            r.changes.push_back(std::move(cv));
        }
        return r;
    };

    uint64_t scn = o.low_scn;
    uint32_t time = wl.start_time ? wl.start_time : redo_time(2024, 1, 1);
    uint64_t done = 0;
    auto finished = [&] {
        return wl.size_bytes ? uint64_t(w.block_count()) * o.block_size >= wl.size_bytes
                             : done >= wl.records;
    };
    while (!finished()) {
        uint64_t n = pick(1, wl.max_lwn_records);
        if (!wl.size_bytes) n = std::min(n, wl.records - done);
        std::vector<record> lwn;
        for (uint64_t i = 0; i < n; ++i) {
            if (i > 0 && pick(0, 3) == 0) ++scn;  // some records of an LWN move the SCN on
            lwn.push_back(make_record(pick(wl.min_record, wl.max_record), i == 0 ? 5 : 1, scn,
                                      time));
        }
        for (const placed& p : w.add_lwn(std::move(lwn)))
            if (on_record) on_record(p);
        done += n;
        scn += pick(1, 3);
        time += uint32_t(pick(0, 1));
    }
}

}  // namespace redo_fixture
