// tessmark-redo-dump: prints a redo log as the mine engine reads it: the file header, the redo
// header, then one line per redo record (RBA, length, VLD, SCN). The log is read through the
// engine's own reader (the same chunk, validate, publish, units loop as the Perl host), so what
// it prints is what the engine sees; it decodes nothing beyond the record header.
//
// Without --sequence the expected sequence is taken from block 1's block header, so that any
// log can be dumped without knowing it first.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mine/mine_interface.h"
#include "mine/redo_reader.h"
#include "runtime/checked_bytes.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "runtime/redo_time.h"
#include "tools/common/console_host.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 64;

const char usage_text[] =
    "usage: tessmark-redo-dump [options] FILE\n"
    "  --sequence N      the log's sequence (default: the one in block 1's block header)\n"
    "  --chunk-size N    bytes read at a time (default 2097152; must hold the largest record)\n"
    "  --json            one JSON object per line: file_header, redo_header, record..., end\n"
    "  --debug-level N   the engine's debug categories (bit mask), logged to standard error\n"
    "  -h, --help        show this text\n"
    "Exit codes: 0 end of log reached, 1 the log could not be read to its end, 64 wrong usage.\n";

struct options {
    std::string file;
    std::optional<unsigned> sequence;
    int chunk_size = 2 * 1048576;
    bool json = false;
    int debug_level = 0;
};

bool parse_number(const char* s, unsigned long long max, unsigned long long* out) {
    if (!s || !*s || *s == '-') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 0);
    if (*end || errno || v > max) return false;
    *out = v;
    return true;
}

// Returns the exit code to leave with when the arguments do not lead to a dump.
std::optional<int> parse_args(int argc, char** argv, options* o) {
    auto bad = [](const std::string& msg) {
        std::fprintf(stderr, "tessmark-redo-dump: %s\n%s", msg.c_str(), usage_text);
        return std::optional<int>(EXIT_USAGE);
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(usage_text, stdout);
            return EXIT_OK;
        }
        if (a == "--json") {
            o->json = true;
            continue;
        }
        if (a == "--sequence" || a == "--chunk-size" || a == "--debug-level") {
            if (i + 1 >= argc) return bad(std::string(a) + " needs a value");
            const char* v = argv[++i];
            unsigned long long n = 0;
            if (a == "--sequence") {
                if (!parse_number(v, 0xFFFFFFFFull, &n)) return bad("--sequence expects a number, not '" + std::string(v) + "'");
                o->sequence = static_cast<unsigned>(n);
            } else if (a == "--chunk-size") {
                // A chunk must hold at least the two header blocks of the largest block size.
                if (!parse_number(v, 1ull << 30, &n) || n < 8192)
                    return bad("--chunk-size expects a number of bytes from 8192 to 1073741824, not '" + std::string(v) + "'");
                o->chunk_size = static_cast<int>(n);
            } else {
                if (!parse_number(v, 0xFFFFFFFFull, &n)) return bad("--debug-level expects a number, not '" + std::string(v) + "'");
                o->debug_level = static_cast<int>(static_cast<uint32_t>(n));
            }
            continue;
        }
        if (a.size() > 1 && a[0] == '-') return bad("unknown option " + std::string(a));
        if (!o->file.empty()) return bad("only one FILE may be given");
        o->file = std::string(a);
    }
    if (o->file.empty()) return bad("no FILE given");
    return std::nullopt;
}

// ---- Output helpers -------------------------------------------------------------------------

// A fixed-size text field of the log: up to `n` bytes, ending at the first NUL, trailing blanks
// dropped.
std::string bounded_text(const unsigned char* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    while (len > 0 && p[len - 1] == ' ') --len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

// For the text output: bytes that are not printable ASCII shown as '?'.
std::string printable(std::string s) {
    for (char& c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    }
    return s;
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string timestamp(uint32_t ora_dtime) {
    std::unique_ptr<char, free_c_deleter> t(dtime(ora_dtime));
    return t.get();
}

// An SCN of the redo header: base, wrap, and the two bytes after the wrap. Newer versions set
// the wrap's top bit: the SCN is then 8 bytes wide, the wrap's other 15 bits being its top bits
// and the following two bytes the wrap proper (the redo header of a 23ai log reads 0x8000 0x0000
// for wrap 0).
uint64_t header_scn(uint32_t base, uint16_t wrap, uint16_t after_wrap) {
    if (wrap & 0x8000) return (static_cast<uint64_t>(wrap & 0x7FFF) << 48) | (static_cast<uint64_t>(after_wrap) << 32) | base;
    return (static_cast<uint64_t>(wrap) << 32) | base;
}

// "0xWRAP.BASE (decimal)".
std::string scn_text(uint64_t scn) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "0x%04" PRIx64 ".%08" PRIx64 " (%" PRIu64 ")", scn >> 32, scn & 0xFFFFFFFF, scn);
    return buf;
}

const char* order_name(unsigned endian) { return endian == ORDER_BIG_ENDIAN ? "big-endian" : "little-endian"; }

// ---- What the file says before the engine reads it -------------------------------------------

struct probe_result {
    uint8_t file_type = 0;
    unsigned block1_sequence = 0;
    std::string error;  // empty when block 1's header was read
};

// Reads block 0's header fields and block 1's block header directly: the file type byte, and
// the sequence block 1 was written for (in the file's byte order; version 9 keeps a 2-byte
// sequence at offset 0 and 512-byte blocks).
probe_result probe(const std::string& path) {
    probe_result r;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        r.error = std::string("cannot open it: ") + std::strerror(errno);
        return r;
    }
    unsigned char head[32];
    if (!f.read(reinterpret_cast<char*>(head), sizeof head)) {
        r.error = "cannot read its file header block";
        return r;
    }
    r.file_type = head[1];
    uint32_t mark;
    std::memcpy(&mark, head + 4, 4);
    const bool v9 = r.file_type == FILETYPE_REDO_9;
    const unsigned endian = (!v9 && mark == 0x0000C0FF) ? ORDER_BIG_ENDIAN : ORDER_HOST;
    byte_view h(head, sizeof head, endian, path.c_str());
    const uint32_t block_size = v9 ? 512 : h.u32(20);
    if (block_size != 512 && block_size != 1024 && block_size != 4096) {
        char what[80];
        std::snprintf(what, sizeof what, "its file header gives an unsupported block size %u", block_size);
        r.error = what;
        return r;
    }
    unsigned char block1[BLOCK_HEADER_SIZE];
    if (!f.seekg(block_size) || !f.read(reinterpret_cast<char*>(block1), sizeof block1)) {
        r.error = "it ends before block 1";
        return r;
    }
    byte_view b(block1, sizeof block1, endian, path.c_str());
    r.block1_sequence = v9 ? b.u16(0) : b.u32(8);
    return r;
}

// ---- The dump ---------------------------------------------------------------------------------

class dumper {
public:
    dumper(const options& o, reader_structs_t* rs, uint8_t file_type) : o_(o), rs_(rs), file_type_(file_type) {}

    void unit(const rb_info_t& rb) {
        switch (rb.block_type) {
        case BLOCK_TYPE_FILE_HEADER:
            file_header(rb);
            break;
        case BLOCK_TYPE_REDO_HEADER:
            redo_header(rb);
            break;
        default:
            record(rb);
            break;
        }
    }

    // The last line: how the reading ended.
    void end(int status, const std::string& message) {
        if (o_.json) {
            std::printf("{\"type\":\"end\",\"status\":%d,\"records\":%llu", status, records_);
            if (!message.empty()) std::printf(",\"message\":%s", json_string(message).c_str());
            std::printf("}\n");
        } else if (status == RB_END_OF_LOG) {
            std::printf("end of log: %llu records\n", records_);
        } else {
            std::printf("stopped after %llu records: %s\n", records_, message.c_str());
        }
    }

    unsigned long long records() const { return records_; }

private:
    byte_view payload(const rb_info_t& rb) const {
        return byte_view(rb.rbbuffer, rb.bytes_read, rs_->reader_status->endian_file, o_.file.c_str());
    }

    void file_header(const rb_info_t& rb) {
        byte_view p = payload(rb);
        // After the block header: fill (4), block size (4), block count (4), magic (4).
        const uint32_t block_size = p.u32(4), block_count = p.u32(8), magic = p.u32(12);
        const unsigned endian = rs_->reader_status->endian_file;
        if (o_.json) {
            std::printf("{\"type\":\"file_header\",\"file_type\":%u,\"block_size\":%u,\"block_count\":%u,"
                        "\"byte_order\":\"%s\",\"magic\":%u}\n",
                        file_type_, block_size, block_count, order_name(endian), magic);
            return;
        }
        std::printf("file header\n");
        std::printf("  file type: 0x%02x (version %d)\n", file_type_, rs_->reader_status->dbversion);
        std::printf("  block size: %u\n", block_size);
        std::printf("  block count: %u\n", block_count);
        std::printf("  byte order: %s\n", order_name(endian));
        std::printf("  magic: 0x%08x\n", magic);
    }

    // Field offsets are the block offsets of the redo header less the 16-byte block header.
    void redo_header(const rb_info_t& rb) {
        byte_view p = payload(rb);
        const uint32_t compat = p.u32(4), db_id = p.u32(8);
        const std::string db_name = bounded_text(p.bytes(12, 8).data(), 8);
        const uint32_t activation = p.u32(36);
        const std::string descrip = bounded_text(p.bytes(76, 64).data(), 64);
        const uint32_t nab = p.u32(140), resetlogs_count = p.u32(144);
        const uint64_t resetlogs_scn = header_scn(p.u32(148), p.u16(152), p.u16(154));
        const unsigned thread = p.u16(160);
        const uint64_t low_scn = header_scn(p.u32(164), p.u16(168), p.u16(170));
        const uint32_t low_time = p.u32(172);
        const uint64_t next_scn = header_scn(p.u32(176), p.u16(180), p.u16(182));
        const uint32_t next_time = p.u32(184);
        thread_ = thread;
        if (o_.json) {
            std::printf("{\"type\":\"redo_header\",\"compatibility_vsn\":%u,\"db_id\":%u,\"db_name\":%s,"
                        "\"thread\":%u,\"sequence\":%u,\"low_scn\":%" PRIu64 ",\"low_scn_time\":%s,"
                        "\"next_scn\":%" PRIu64 ",\"next_scn_time\":%s,\"nab\":%u,\"activation_id\":%u,"
                        "\"resetlogs_count\":%u,\"resetlogs_scn\":%" PRIu64 ",\"description\":%s}\n",
                        compat, db_id, json_string(db_name).c_str(), thread, rb.seq, low_scn,
                        json_string(timestamp(low_time)).c_str(), next_scn,
                        json_string(timestamp(next_time)).c_str(), nab, activation, resetlogs_count,
                        resetlogs_scn, json_string(descrip).c_str());
            return;
        }
        std::printf("redo header\n");
        std::printf("  compatibility version: 0x%08x\n", compat);
        std::printf("  db id: %u (0x%08x)\n", db_id, db_id);
        std::printf("  db name: %s\n", printable(db_name).c_str());
        std::printf("  activation id: %u\n", activation);
        std::printf("  thread: %u\n", thread);
        std::printf("  sequence: %u\n", rb.seq);
        std::printf("  low SCN: %s %s\n", scn_text(low_scn).c_str(), timestamp(low_time).c_str());
        std::printf("  next SCN: %s %s\n", scn_text(next_scn).c_str(), timestamp(next_time).c_str());
        std::printf("  resetlogs: count %u, SCN %s\n", resetlogs_count,
                    scn_text(resetlogs_scn).c_str());
        std::printf("  nab: %u\n", nab);
        std::printf("  description: %s\n", printable(descrip).c_str());
        std::printf("records\n");
    }

    void record(const rb_info_t& rb) {
        ++records_;
        char rba[RBA_TEXT_SIZE];
        std::snprintf(rba, sizeof rba, "0x%06x.%08x.%04x", rb.RBA1, rb.RBA2, rb.RBA3);
        if (o_.json) {
            std::printf("{\"type\":\"record\",\"rba\":\"%s\",\"thread\":%u,\"sequence\":%u,\"block\":%u,\"offset\":%u,"
                        "\"length\":%u,\"vld\":%u",
                        rba, thread_, rb.RBA1, rb.RBA2, rb.RBA3, rb.bytes_read, rb.VLD);
            if (rb.is_void) {
                std::printf(",\"void\":true}\n");
                return;
            }
            std::printf(",\"scn\":%" PRIu64 ",\"subscn\":%u", rb.SCN, rb.SUBSCN);
            if (rb.ora_dtime) std::printf(",\"time\":%s", json_string(timestamp(rb.ora_dtime)).c_str());
            std::printf("}\n");
            return;
        }
        std::printf("  RBA %s len %u VLD 0x%02x", rba, rb.bytes_read, rb.VLD);
        if (rb.is_void) {
            std::printf(" void\n");
            return;
        }
        std::printf(" SCN %s sub %u", scn_text(rb.SCN).c_str(), rb.SUBSCN);
        if (rb.ora_dtime) std::printf(" time %s", timestamp(rb.ora_dtime).c_str());
        std::printf("\n");
    }

    const options& o_;
    reader_structs_t* rs_;
    uint8_t file_type_;
    unsigned thread_ = 0;
    unsigned long long records_ = 0;
};

// Why a block stopped the reading: its checksum or the sequence it holds, read from the chunk as
// it was read before validation cut it to its valid prefix, when the whole block is there.
std::string invalid_block_text(reader_structs_t* rs, int status, int64_t chunk_offset, int valid_bytes) {
    const reader_status_t* st = rs->reader_status;
    const filesystem_reader_config_t* fs = rs->filesystem_reader_config;
    const int64_t at = chunk_offset + valid_bytes;
    const unsigned bs = st->redolog_block_size;
    char where[100];
    std::snprintf(where, sizeof where, "block %lld at offset %lld", bs ? static_cast<long long>(at / bs) : -1LL,
                  static_cast<long long>(at));
    enum { unknown, bad_checksum, sequence } found = unknown;
    unsigned held = 0;
    if (fs && fs->read_buffer && bs && valid_bytes >= 0 && valid_bytes + static_cast<int64_t>(bs) <= st->chunk_bytes_read) {
        const unsigned char* block = fs->read_buffer + valid_bytes;
        byte_view b(block, bs, st->endian_file ? st->endian_file : ORDER_HOST);
        found = ora_checksum(bs, block) != 0 ? bad_checksum : sequence;
        held = st->dbversion == 9 ? b.u16(0) : b.u32(8);
    }
    char text[400];
    if (status == RB_LOG_REUSED) {
        if (found == sequence) {
            std::snprintf(text, sizeof text, "log reused (-4): %s holds sequence %u, later than the expected %u (is --sequence right?)",
                          where, held, st->seq);
        } else {
            std::snprintf(text, sizeof text, "log reused (-4): %s holds a later sequence than the expected %u (is --sequence right?)",
                          where, st->seq);
        }
    } else if (found == bad_checksum) {
        std::snprintf(text, sizeof text, "block not valid yet (-3): %s fails its checksum (a block being written, or a corrupt log)",
                      where);
    } else if (found == sequence) {
        std::snprintf(text, sizeof text,
                      "block not valid yet (-3): %s holds sequence %u, older than the expected %u (an online log still "
                      "being written, or the wrong --sequence)",
                      where, held, st->seq);
    } else {
        std::snprintf(text, sizeof text,
                      "block not valid yet (-3): %s fails its checksum or holds an older sequence than the expected %u", where,
                      st->seq);
    }
    return text;
}

// Reads the log to its end; returns the exit code.
int dump_log(const options& o, uint8_t file_type, unsigned sequence) {
    mine_Perl_sets_C_debug_level(o.debug_level);
    void* ps = mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0);
    auto* rs = static_cast<reader_structs_t*>(mine_initialize_reader_structs(ps));
    set_stop_SCN("18446744073709551615", "0");  // read to the end: no stop SCN
    const int io_size = o.chunk_size % 65536 == 0 ? 65536 : o.chunk_size;
    mine_filesystem_open_log(rs, o.file.c_str(), io_size, o.chunk_size);
    mine_filereader_open_log(rs, sequence, 0);
    dumper d(o, rs, file_type);

    int64_t last_offset = -1;
    int last_bytes = -1, repeats = 0;
    for (;;) {
        const int64_t offset = mine_read_fileoffset_needed_C(rs);
        file_read(rs);
        const int check = check_blocks_in_buffer(rs, offset, 0);
        const int bytes = file_read_publish(rs);
        int produced = 0;
        for (;;) {
            auto* rb = static_cast<rb_info_t*>(get_redo_block_int(rs, 0));
            const int status = rb_info_status(rb);
            if (status == RB_HELD_FOR_LWN) {  // stays in the engine, delivered again later
                ++produced;
                continue;
            }
            if (status == RB_DELIVERED) {
                d.unit(*rb);
                mine_free_redo_block(rb);
                ++produced;
                continue;
            }
            mine_free_redo_block(rb);
            if (status == RB_NEED_CHUNK && check == 0) break;
            std::string message;
            if (status == RB_NEED_CHUNK || status == RB_NOT_YET_VALID || status == RB_LOG_REUSED) {
                // The chunk's validation (or the block itself) said why no more blocks are usable.
                const int why = status == RB_NEED_CHUNK ? check : status;
                message = invalid_block_text(rs, why, offset, bytes);
                d.end(why, message);
                std::fflush(stdout);
                std::fprintf(stderr, "tessmark-redo-dump: %s: %s\n", o.file.c_str(), message.c_str());
                mine_filesystem_close_log(rs);
                return EXIT_FAILED;
            }
            if (status == RB_END_OF_LOG) {
                d.end(status, "");
                mine_filesystem_close_log(rs);
                return EXIT_OK;
            }
            message = "unexpected unit status " + std::to_string(status);
            d.end(status, message);
            std::fflush(stdout);
            std::fprintf(stderr, "tessmark-redo-dump: %s: %s\n", o.file.c_str(), message.c_str());
            mine_filesystem_close_log(rs);
            return EXIT_FAILED;
        }
        // The engine reports the known ways of getting stuck (a record larger than the chunk, a
        // truncated file); this catches any other, rather than reading the same chunk for ever.
        if (produced == 0 && offset == last_offset && bytes == last_bytes) {
            if (++repeats >= 2) {
                char message[200];
                std::snprintf(message, sizeof message,
                              "no progress: the chunk at offset %lld (%d bytes) yields no record", static_cast<long long>(offset),
                              bytes);
                d.end(RB_NEED_CHUNK, message);
                std::fflush(stdout);
                std::fprintf(stderr, "tessmark-redo-dump: %s: %s\n", o.file.c_str(), message);
                mine_filesystem_close_log(rs);
                return EXIT_FAILED;
            }
        } else {
            repeats = 0;
        }
        last_offset = offset;
        last_bytes = bytes;
    }
}

}  // namespace

// The engine's states live until the process ends by design; a leak check (sanitizer builds)
// is told so and reports everything else.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:mine_initialize_parser_structs\n"
           "leak:mine_initialize_reader_structs\n";
}

int main(int argc, char** argv) {
    options o;
    if (std::optional<int> code = parse_args(argc, argv, &o)) return *code;

    console_host h;
    struct installed {
        explicit installed(host::host_interface* h) { host::install(h); }
        ~installed() { host::install(nullptr); }
    } guard(&h);

    probe_result pr = probe(o.file);
    if (!o.sequence && !pr.error.empty()) {
        std::fprintf(stderr, "tessmark-redo-dump: %s: cannot take the sequence from block 1: %s (give --sequence)\n",
                     o.file.c_str(), pr.error.c_str());
        return EXIT_FAILED;
    }
    const unsigned sequence = o.sequence ? *o.sequence : pr.block1_sequence;

    try {
        return dump_log(o, pr.file_type, sequence);
    } catch (const fatal_report& e) {
        std::fflush(stdout);
        // The host printed the report as it came; the exception's text is only for a report
        // that did not go through the host.
        if (!h.fatal_reported()) std::fprintf(stderr, "fatal %d: %s\n", e.errorno(), e.what());
    } catch (const host::host_died& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "tessmark-redo-dump: %s\n", e.what());
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "tessmark-redo-dump: %s\n", e.what());
    }
    return EXIT_FAILED;
}
