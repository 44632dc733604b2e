// Redo log fixture writer: writes Oracle online/archived redo log files for tests, demos and
// benchmarks, since there is no Oracle database here to produce them.
//
// This is deliberately a separate code path from the mine engine's reader (nothing under mine/
// is used): a layout misread in one place must not be misread identically in the other. Every
// layout choice below was checked against real 23ai archived logs where they show it; the notes
// in redo_writer.cpp say what was found.
//
// A log file is:
//   block 0        the file header block (byte-order mark, block size, block count, magic)
//   block 1        the redo header block (database id and name, thread, SCN range, nab, ...)
//   blocks 2, 3... the records, written back to back into the block payloads (block size - 16
//                  bytes each) and spanning blocks as needed.
// Every block starts with a 16-byte block header and carries a checksum field chosen so that the
// XOR of the block's 32-bit words, folded to 16 bits, is 0.
//
// Placement of records (what Oracle does, and what readers rely on): after a record ends, the
// next one starts right behind it when more than 20 bytes of that block's payload are left (more
// than 8 in a version-9 log); otherwise at payload offset 0 of the next block. A zero length
// word where a record could start means "nothing more in this block" (Oracle writes one at the
// end of each LWN, whose next LWN always starts on a fresh block).
//
// Typical use:
//   redo_fixture::log_writer w(opts);
//   w.add_lwn({rec_vld5, rec_vld1, ...});   // an LWN on a fresh block, LWN length filled in
//   w.add(rec);                             // a single record by the next-record rule
//   std::vector<uint8_t> file = w.image();  // blocks 0 and 1 filled for the blocks written
// For large files, construct the writer with a block_sink: blocks leave the writer as soon as
// they are full, and finish() writes the last one and then blocks 0 and 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace redo_fixture {

inline constexpr uint8_t file_type_redo10 = 0x22;       // version 10 and later
inline constexpr uint8_t file_type_redo10_hpux = 0x42;  // structures aligned to 8
inline constexpr uint8_t file_type_redo10_4k = 0x82;
inline constexpr uint8_t file_type_redo9 = 0x02;        // byte 1 of every version-9 block

struct log_options {
    unsigned block_size = 512;         // 512, 1024 or 4096 (version 9: 512 only)
    bool big_endian = false;           // byte order of the machine that "wrote" the log
    uint8_t file_type = file_type_redo10;  // 0x22, 0x42 or 0x82; ignored for version 9
    bool version9 = false;             // version-9 block and record header layouts
    unsigned change_header_size = 24;  // 24 up to 11.2; 32 from 12c (container id and flags)
    uint32_t sequence = 1;             // version 9: 512..767 (see log_writer's constructor)
    uint16_t thread = 1;
    uint32_t compatibility_vsn = 0x0B200000;  // 11.2; from 0x0C000000 on the redo header's SCN
                                              // wrap fields carry the flag bit 0x8000 (as 12c+)
    // 12c and later: the container the fixture's changes belong to. Its id goes into every
    // 32-byte change header (0 a non-container database, 1 the root, 3 the first pluggable
    // database), its unique id into the record headers and each transaction start (none with
    // con_id 0).
    uint32_t con_id = 3;
    uint32_t con_uid = 0x5D1C0A37;
    uint32_t db_id = 0x12345678;
    std::string db_name = "TSMDB";     // at most 8 characters are kept
    uint32_t activation_id = 0x2468ACE0;
    uint32_t resetlogs_count = 1;
    uint64_t resetlogs_scn = 1;
    uint64_t low_scn = 1000;
    uint64_t next_scn = 0;             // 0: one above the highest record SCN (or low_scn)
    uint32_t low_scn_time = 0;         // redo timestamps (see redo_time)
    uint32_t next_scn_time = 0;        // 0: low_scn_time
    uint32_t file_size_blocks = 0;     // redo header file size; 0: the blocks written. (Archived
                                       // logs keep the online log's size there.)
    bool write_block_count = true;     // false: block count 0 in block 0 (online log still open)
    std::string descrip;               // empty: "T 0001, S 0000000001, SCN 0x...-0x..." as 23ai
};

// One change vector: a header (24 bytes, or 32 with change_header_size 32), the length array
// (its own size first, then one 16-bit length per element), and the elements, the array and
// each element padded to the alignment (4, or 8 on file type 0x42).
struct change {
    uint8_t layer = 0, code = 0;
    uint16_t cls = 0;     // class in the low byte, encryption flag in the high byte (12c+: all
                          // 16 bits are the class)
    uint16_t afn = 1;
    uint32_t dba = 0;
    uint32_t obj = 0;     // split: high half at +6, low half at +22
    uint64_t scn = 0;
    uint8_t seq = 0, typ = 0;
    uint32_t con_id = 0, flags = 0;  // 32-byte headers only (at +24 and +28)
    std::vector<std::vector<uint8_t>> elements;
};

struct record {
    // 0/4 void, 1/2/9 short header (24 bytes; version 9: 12 for 1/2), 5/6/13 68-byte header with
    // the timestamp at 64 and the LWN fields (72 bytes on file type 0x42). Other values get the
    // short header (readers treat them as invalid).
    uint8_t vld = 1;
    uint64_t scn = 0;
    uint16_t subscn = 1;
    uint32_t timestamp = 0;
    uint64_t lwn_scn = 0;   // 68-byte headers only
    uint32_t lwn_len = 0;   // LWN length in blocks, written at 28 and 32; add_lwn computes it
    uint16_t nst = 1;       // real logs: 1
    uint32_t con_uid = 0;   // at 16 (not in 12-byte headers): 12c+ the container's unique id
    std::vector<change> changes;  // encoded first,
    std::vector<uint8_t> body;    // then these bytes as they are (an opaque record body)
};

// Where a record went. offset is the payload offset (the RBA byte offset minus 16).
struct placed {
    uint32_t block = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint64_t scn = 0;
    uint8_t vld = 0;
    bool operator==(const placed&) const = default;
};

// Receives finished blocks. Record blocks arrive in increasing order (2, 3, ...); blocks 0 and
// 1 arrive last, from finish().
class block_sink {
public:
    virtual ~block_sink() = default;
    virtual void put_block(uint32_t number, std::span<const uint8_t> block) = 0;
};

// Writes blocks to a file (seeking back for blocks 0 and 1). Throws std::runtime_error on I/O
// errors.
class file_sink : public block_sink {
public:
    explicit file_sink(const std::string& path);
    ~file_sink() override;
    file_sink(const file_sink&) = delete;
    file_sink& operator=(const file_sink&) = delete;
    void put_block(uint32_t number, std::span<const uint8_t> block) override;
    void close();  // flushes and closes; throws on error

private:
    std::FILE* f_ = nullptr;
    uint64_t next_pos_ = 0;
    std::string path_;
};

// All functions throw std::invalid_argument for inputs that cannot be written and
// std::logic_error for calls out of order.
class log_writer {
public:
    // Keeps the blocks in memory; image() returns the file.
    explicit log_writer(log_options o);
    // Hands each finished block to sink; finish() must be called at the end.
    log_writer(log_options o, block_sink& sink);

    // Encodes the record and places it by the next-record rule.
    placed add(const record& r);
    // An already encoded record; its first 4 bytes (the length word, in the log's byte order)
    // must equal its size.
    placed add_raw(std::span<const uint8_t> bytes);
    // An LWN as Oracle writes it: starts on a fresh block (a zero length word ends the current
    // block if it holds anything), the first record must have a 68-byte header (VLD 5, 6, 13)
    // and gets the LWN length (blocks from its first to its last block) and, when 0, the LWN SCN
    // = its own SCN; a zero length word closes the LWN's last block if room is left.
    std::vector<placed> add_lwn(std::vector<record> recs);
    // Writes a zero length word where the next record would start, so that the next record
    // starts at payload offset 0 of the following block. At payload offset 0 of an empty block
    // this leaves that block empty but for the zero word.
    void skip_rest_of_block();

    // The record's bytes alone.
    std::vector<uint8_t> encode(const record& r) const;
    // encode(r).size(), without building the bytes.
    size_t encoded_size(const record& r) const;
    // The blocks an LWN of these records (with their VLDs as they are) takes: add_lwn's LWN
    // length, and how far it moves the next block on, wherever it starts.
    uint32_t lwn_blocks(std::span<const record> recs) const;
    // The redo header's next SCN (and its time; 0: the low SCN's time) for a log whose end is
    // decided by the caller, as at a log switch. Before finish().
    void set_next_scn(uint64_t scn, uint32_t time = 0);
    // Header length for a VLD under these options (72 instead of 68 on file type 0x42).
    unsigned header_length(uint8_t vld) const;

    // The whole file so far: blocks 0 and 1 describe the blocks written up to now, a partly
    // filled block is included. Memory mode only.
    std::vector<uint8_t> image() const;
    // Streaming mode: writes the partly filled block, then blocks 0 and 1. Returns the number
    // of blocks in the file. No records may be added afterwards.
    uint32_t finish();

    const std::vector<placed>& records() const { return records_; }
    uint32_t block_count() const;  // blocks in the file so far, block 0 included
    const log_options& options() const { return o_; }
    // Position where the next record would start.
    uint32_t next_block() const { return cur_block_; }
    uint32_t next_offset() const { return cur_off_; }

private:
    struct mem_sink : block_sink {
        std::vector<uint8_t> bytes;
        unsigned bs = 0;
        void put_block(uint32_t number, std::span<const uint8_t> block) override;
    };
    log_writer(log_options o, block_sink* sink);
    void check_options() const;
    block_sink& sink();
    size_t align(size_t n) const { return (n + align_ - 1) / align_ * align_; }
    void place(std::span<const uint8_t> bytes, uint64_t scn, uint8_t vld, placed* out);
    void mark_position();
    void flush_current();
    std::vector<uint8_t> render_current() const;
    std::vector<uint8_t> file_header_block(uint32_t blocks) const;
    std::vector<uint8_t> redo_header_block(uint32_t blocks) const;
    void put_u16(uint8_t* p, uint16_t v) const;
    void put_u32(uint8_t* p, uint32_t v) const;

    log_options o_;
    block_sink* ext_;           // null: blocks kept in mem_
    mem_sink mem_;
    unsigned payload_ = 0;
    unsigned boundary_ = 0;     // a record starts behind another only if more than this is left
    unsigned align_ = 4;
    bool finished_ = false;
    uint32_t cur_block_ = 2;
    uint32_t cur_off_ = 0;
    std::vector<uint8_t> cur_;  // the block being filled (whole block, header set when flushed)
    bool cur_used_ = false;
    int first_pos_ = -1;        // payload offset of the first record (or zero word) in cur_
    std::vector<placed> records_;
    uint64_t max_scn_ = 0;
    uint32_t largest_lwn_ = 0;
};

// Logs of compatibility 12c and later have the newer layouts (32-byte change headers, 16-bit
// classes, the newer layer-5 forms, padded KTB elements, SCN wrap flags in the redo header).
inline constexpr uint32_t compatibility_12c = 0x0C000000;
inline bool layout_12c(uint32_t compatibility_vsn) { return compatibility_vsn >= compatibility_12c; }

// Redo timestamp: seconds in a calendar of 31-day months and 12-month years from 1988.
uint32_t redo_time(unsigned year, unsigned month, unsigned day, unsigned hour = 0,
                   unsigned minute = 0, unsigned second = 0);
// The same moment in Unix seconds, the timestamp's calendar fields read as UTC (as the commit
// time of a 12c+ commit shows it beside its record's timestamp).
uint32_t unix_time(uint32_t redo_timestamp);

// XOR of the block's 32-bit words folded to 16 bits: 0 for an intact block.
uint16_t block_checksum_fold(std::span<const uint8_t> block);

// ---- Failure injection on a finished image ----
// Flips one bit of the block (its last byte): the checksum no longer folds to 0.
void corrupt_block(std::vector<uint8_t>& img, unsigned block_size, uint32_t block);
// Rewrites the block's sequence and fixes its checksum (older/newer sequence, a reused log).
void set_block_sequence(std::vector<uint8_t>& img, const log_options& o, uint32_t block,
                        uint32_t seq);
// The first `bytes` bytes of the image.
std::vector<uint8_t> truncated(const std::vector<uint8_t>& img, size_t bytes);
// An online log caught while being written: blocks from first_unwritten on still hold an older
// log's data (sequence old_seq, valid checksums, filler payload); the file keeps its length.
std::vector<uint8_t> online_snapshot(const std::vector<uint8_t>& full, const log_options& o,
                                     uint32_t first_unwritten, uint32_t old_seq);

// ---- Generated workload (demo and benchmark data, the command-line front end) ----
struct workload {
    uint64_t records = 1000;        // stop after this many records ...
    uint64_t size_bytes = 0;        // ... or, when non-zero, once the file is this large
    unsigned min_record = 100, max_record = 2000;  // record sizes (approximately)
    unsigned max_lwn_records = 6;   // each LWN: a VLD-5 record, then VLD-1 records
    uint64_t seed = 1;
    uint8_t layer = 24, code = 2;   // opcode of the opaque change vectors (no handler reads it)
    uint32_t start_time = 0;        // timestamp of the first LWN; 0: 2024-01-01
};
// Adds the workload's records to w; on_record sees each record as it is placed.
void write_workload(log_writer& w, const workload& wl,
                    const std::function<void(const placed&)>& on_record = {});

}  // namespace redo_fixture
