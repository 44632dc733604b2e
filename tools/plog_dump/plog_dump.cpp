// tessmark-plog-dump: prints a PLOG file entry by entry with every tag decoded by its encoding,
// or (--check) applies every rule of the format to the whole file and prints one line, or
// (--lcr) prints each entry as the LCR the apply engine decodes from it: the operation, the
// table, the columns with their old, new and key values, and the transaction.
//
// The file is read through the engine's own reader (framing, sizes, CRC-32), so a file this tool
// reads is a file the engines read; a format error is the engine's fatal report, printed as
// "FILE: error NUMBER: text". The dump itself never trusts a tag's layout: a tag whose data break
// its encoding is shown as words with the reason, and the dump goes on. After the last entry the
// dump applies every rule of the format to the file (as --check does), so that its exit code
// says whether the file is sound whatever the mode: a tag or checksum error, a wrong footer or
// an aborted file is not a successful dump.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lcrsql/lcr.h"
#include "lcrsql/lcr_text.h"
#include "lcrsql/lcr_name_cache.h"
#include "plog/plog_catalogue.h"
#include "plog/plog_entry.h"
#include "plog/plog_reader.h"
#include "plog/plog_tag_check.h"
#include "plog/plog_writer.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "runtime/redo_time.h"
#include "tools/common/console_host.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_INCOMPLETE = 2;
constexpr int EXIT_ABORTED = 3;
constexpr int EXIT_USAGE = 64;

// LOB data in the text dump is cut after this many bytes.
constexpr size_t TEXT_LOB_BYTES = 64;

const char usage_text[] =
    "usage: tessmark-plog-dump [--json] [--check | --lcr] FILE\n"
    "  --json      one JSON object per entry and line (with --check: one object for the result)\n"
    "  --check     apply every rule of the format to the whole file; print one line: ok or the error\n"
    "  --lcr       each entry as the LCR the apply engine decodes: operation, owner.table, columns\n"
    "              with their old, new and key values, the transaction (names the PLOG left out\n"
    "              under dictionary caching restored); an entry the engine refuses ends the dump\n"
    "  -h, --help  show this text\n"
    "Exit codes: 0 the file was read to its footer and every rule holds, 1 format error (a tag\n"
    "that breaks its encoding, a checksum or footer that does not match, ...), 2 incomplete file\n"
    "(no footer, or it ends inside an entry; not with --check), 3 aborted file (the mine run that\n"
    "wrote it failed: it ends with an abort marker and is not complete), 64 wrong usage.\n";

struct options {
    std::string file;
    bool json = false;
    bool check = false;
    bool lcr = false;
};

std::optional<int> parse_args(int argc, char** argv, options* o) {
    auto bad = [](const std::string& msg) {
        std::fprintf(stderr, "tessmark-plog-dump: %s\n%s", msg.c_str(), usage_text);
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
        } else if (a == "--check") {
            o->check = true;
        } else if (a == "--lcr") {
            o->lcr = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return bad("unknown option " + std::string(a));
        } else if (!o->file.empty()) {
            return bad("only one FILE may be given");
        } else {
            o->file = std::string(a);
        }
    }
    if (o->file.empty()) return bad("no FILE given");
    if (o->check && o->lcr) return bad("--check and --lcr exclude each other");
    return std::nullopt;
}

// ---- Text helpers ---------------------------------------------------------------------------

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// JSON string of bytes; bytes outside printable ASCII are taken as Latin-1 code points, so that
// a reader gets every byte back.
std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            out += format("\\u%04x", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Quoted text for the text dump: printable ASCII as is, everything else escaped.
std::string quoted(std::string_view s) { return lcr_text_quoted(s); }

std::string hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string redo_time_text(uint32_t ora_dtime) {
    std::unique_ptr<char, free_c_deleter> t(dtime_SQL_format(ora_dtime, 0));
    return t.get();
}

std::string scn_wrap_base(uint64_t scn) {
    return format("0x%04" PRIx64 ".%08" PRIx64, scn >> 32, scn & 0xFFFFFFFF);
}

// ---- Tags -----------------------------------------------------------------------------------

// One tag's data as the file holds it: the words, and the same as little-endian bytes.
struct tag_data {
    const plog_tag_header_t* tag;
    const plog_tag_info* info;  // null for an id outside the catalogue
    uint32_t words;             // data words (tag size less the two header words)
    std::vector<unsigned char> bytes;

    explicit tag_data(const plog_tag_header_t* t) : tag(t), info(plog_tag_lookup(t->tag_id)) {
        words = t->tag_size >= 2 ? t->tag_size - 2 : 0;
        if (!t->data) words = 0;
        bytes.resize(static_cast<size_t>(words) * 4);
        for (uint32_t i = 0; i < words; ++i) {
            const uint32_t w = t->data[i];
            for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<unsigned char>(w >> (8 * b));
        }
    }

    plog_encoding encoding() const { return info ? info->encoding : plog_encoding::unknown; }
    uint32_t word(uint32_t i) const { return tag->data[i]; }
    uint64_t u64(uint32_t i) const { return word(i) | (static_cast<uint64_t>(word(i + 1)) << 32); }
    size_t byte_room(uint32_t from_word) const { return words > from_word ? static_cast<size_t>(words - from_word) * 4 : 0; }

    // Why the data do not fit the encoding, or empty when they do (the reading rules' own check).
    std::string misfit() const { return plog_tag_misfit(tag->tag_id, tag->data, words); }

    // The text of a string tag up to its first zero byte; `terminated` says whether there was one.
    std::string text(bool* terminated) const {
        const size_t n = strnlen(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        *terminated = n < bytes.size();
        return std::string(reinterpret_cast<const char*>(bytes.data()), n);
    }

    uint16_t signature_entry(size_t i) const {
        return static_cast<uint16_t>(bytes[4 + 2 * i] | (bytes[4 + 2 * i + 1] << 8));
    }
};

const char* tag_label(const tag_data& d) {
    if (!d.info) return "unknown tag";
    return d.info->label ? d.info->label : d.info->constant;
}

std::string text_words(const tag_data& d) {
    std::string out = "words:";
    for (uint32_t i = 0; i < d.words; ++i) out += format(" 0x%08x", d.word(i));
    return out;
}

std::string text_value(const tag_data& d) {
    std::string why = d.misfit();
    // A text without its terminator is still shown as text, up to the tag's end.
    if (d.encoding() == plog_encoding::string && d.words > 0) {
        bool terminated = false;
        std::string out = quoted(d.text(&terminated));
        return why.empty() ? out : out + " [" + why + "]";
    }
    if (!why.empty()) return text_words(d) + " [" + why + "]";
    switch (d.encoding()) {
    case plog_encoding::int32: {
        std::string out = format("%u (0x%08x)", d.word(0), d.word(0));
        if (d.tag->tag_id == TAG_DATETIME) out += " " + redo_time_text(d.word(0));
        return out;
    }
    case plog_encoding::int64: {
        std::string out = format("%" PRIu64, d.u64(0));
        if (d.tag->tag_id == TAG_SCN) out += " (" + scn_wrap_base(d.u64(0)) + ")";
        return out;
    }
    case plog_encoding::string:
        return "";  // shown above
    case plog_encoding::rba:
        return format("0x%06x.%08x.%04x.%d", d.word(0), d.word(1), d.word(2), static_cast<int>(d.word(3)));
    case plog_encoding::value:
        if (d.word(0) == 0) return "NULL";
        return format("%u bytes: ", d.word(0)) + hex(d.bytes.data() + 4, d.word(0));
    case plog_encoding::lob_data: {
        const uint64_t n = d.u64(0);
        const size_t shown = n > TEXT_LOB_BYTES ? TEXT_LOB_BYTES : static_cast<size_t>(n);
        return format("%" PRIu64 " bytes: ", n) + hex(d.bytes.data() + 8, shown) + (shown < n ? "..." : "");
    }
    case plog_encoding::signature: {
        const size_t k = d.word(0) / 2;
        std::string out = format("%zu columns:", k);
        for (size_t i = 0; i < k; ++i) {
            const uint16_t e = d.signature_entry(i);
            if ((e & 0xF000) == SIGNATURE_HAS_VALUE) {
                out += format(" %u(value)", e & 0x0FFFu);
            } else if ((e & 0xF000) == SIGNATURE_IS_NULL) {
                out += format(" %u(null)", e & 0x0FFFu);
            } else {
                out += format(" 0x%04x(?)", e);
            }
        }
        return out;
    }
    case plog_encoding::reserved:
    case plog_encoding::unknown:
        return text_words(d);
    }
    return text_words(d);
}

std::string json_words(const tag_data& d) {
    std::string out = "\"words\":[";
    for (uint32_t i = 0; i < d.words; ++i) out += format(i ? ",%u" : "%u", d.word(i));
    return out + "]";
}

// The value members of a tag's JSON object (after id, name and size).
std::string json_value(const tag_data& d) {
    std::string why = d.misfit();
    if (d.encoding() == plog_encoding::string && d.words > 0) {
        bool terminated = false;
        std::string out = "\"value\":" + json_string(d.text(&terminated));
        return why.empty() ? out : out + ",\"error\":" + json_string(why);
    }
    if (!why.empty()) return json_words(d) + ",\"error\":" + json_string(why);
    switch (d.encoding()) {
    case plog_encoding::int32: {
        std::string out = format("\"value\":%u", d.word(0));
        if (d.tag->tag_id == TAG_DATETIME) out += ",\"time\":" + json_string(redo_time_text(d.word(0)));
        return out;
    }
    case plog_encoding::int64: {
        std::string out = format("\"value\":%" PRIu64, d.u64(0));
        if (d.tag->tag_id == TAG_SCN) out += ",\"wrap_base\":" + json_string(scn_wrap_base(d.u64(0)));
        return out;
    }
    case plog_encoding::string:
        return "";  // shown above
    case plog_encoding::rba:
        return "\"value\":" + json_string(format("0x%06x.%08x.%04x.%d", d.word(0), d.word(1), d.word(2),
                                                 static_cast<int>(d.word(3))));
    case plog_encoding::value:
        if (d.word(0) == 0) return "\"length\":0,\"value\":null";
        return format("\"length\":%u,\"value\":\"", d.word(0)) + hex(d.bytes.data() + 4, d.word(0)) + "\"";
    case plog_encoding::lob_data:
        return format("\"length\":%" PRIu64 ",\"value\":\"", d.u64(0)) +
               hex(d.bytes.data() + 8, static_cast<size_t>(d.u64(0))) + "\"";
    case plog_encoding::signature: {
        std::string out = "\"value\":[";
        for (size_t i = 0; i < d.word(0) / 2; ++i) {
            const uint16_t e = d.signature_entry(i);
            if (i) out += ",";
            if ((e & 0xF000) == SIGNATURE_HAS_VALUE || (e & 0xF000) == SIGNATURE_IS_NULL) {
                out += format("{\"column\":%u,\"null\":%s}", e & 0x0FFFu,
                              (e & 0xF000) == SIGNATURE_IS_NULL ? "true" : "false");
            } else {
                out += format("{\"entry\":%u}", e);
            }
        }
        return out + "]";
    }
    case plog_encoding::reserved:
    case plog_encoding::unknown:
        return json_words(d);
    }
    return json_words(d);
}

// ---- Entries --------------------------------------------------------------------------------

void print_entry_text(const plog_entry_header_t* peh) {
    const char* type = plog_entry_type_text(peh->entry_type);
    const char* subtype = plog_entry_subtype_text(peh->entry_type, peh->entry_subtype);
    std::printf("Entry: Size: 0x%08x Type: 0x%08x Subtype: 0x%08x%s%s\n", peh->entry_size, peh->entry_type,
                peh->entry_subtype, type ? type : " unknown/", subtype ? subtype : "unknown");
    for (const plog_tag_header_t* t = peh->first; t; t = t->next) {
        tag_data d(t);
        std::printf("Tag:     Id: 0x%08x Size: 0x%08x (%s) %s\n", t->tag_id, t->tag_size, tag_label(d),
                    text_value(d).c_str());
    }
}

std::string json_name(const char* name) { return name ? json_string(name) : "null"; }

void print_entry_json(const plog_entry_header_t* peh, int64_t offset) {
    std::string line = format("{\"offset\":%" PRId64 ",\"entry_size\":%u,\"type\":%u,\"subtype\":%u,", offset,
                              peh->entry_size, peh->entry_type, peh->entry_subtype);
    line += "\"type_name\":" + json_name(plog_entry_type_name(peh->entry_type));
    line += ",\"subtype_name\":" + json_name(plog_entry_subtype_name(peh->entry_type, peh->entry_subtype));
    line += ",\"tags\":[";
    for (const plog_tag_header_t* t = peh->first; t; t = t->next) {
        tag_data d(t);
        if (t != peh->first) line += ",";
        line += format("{\"id\":%u,\"name\":", t->tag_id) + json_name(d.info ? d.info->constant : nullptr) +
                format(",\"size\":%u,", t->tag_size) + json_value(d) + "}";
    }
    line += "]}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

struct entry_deleter {
    void operator()(plog_entry_header_t* peh) const { plog_free_entry(peh, nullptr); }
};

// The exit code of a file that breaks the rule reported as `errorno`.
int exit_code_of(int errorno) {
    if (errorno == PLOG_ERR_INCOMPLETE) return EXIT_INCOMPLETE;
    if (errorno == PLOG_ERR_ABORTED) return EXIT_ABORTED;
    return EXIT_FAILED;
}

// Every rule of the format on the whole file, after the dump: the exit code, the first
// violation reported by the engine (the host prints it on standard error).
int verdict(const options& o) {
    std::fflush(stdout);
    try {
        plog_check_file(o.file.c_str());
        return EXIT_OK;
    } catch (const fatal_report& e) {
        return exit_code_of(e.errorno());
    }
}

// Reads the file entry by entry and prints it, then judges it by every rule; returns the exit
// code. A file that cannot be framed leaves as the engine's fatal report; a tag that breaks its
// encoding is shown with the reason, and the dump goes on.
int dump(const options& o) {
    FILE* f = std::fopen(o.file.c_str(), "rb");
    if (!f) assert_fe_fun(__FILE__, __LINE__, -2803, "Cannot open PLOG", o.file.c_str(), "plog != NULL");
    std::unique_ptr<FILE, int (*)(FILE*)> guard(f, std::fclose);
    plog_reader r(f, o.file);
    r.set_tag_checks(false);

    // How the reading ended, on standard output in the text dump, on standard error with --json.
    auto incomplete = [&](const std::string& why) {
        if (o.json) {
            std::fflush(stdout);
            std::fprintf(stderr, "tessmark-plog-dump: %s: incomplete PLOG: %s\n", o.file.c_str(), why.c_str());
        } else {
            std::printf("incomplete PLOG: %s\n", why.c_str());
        }
        return verdict(o);
    };

    if (r.read_file_header() != PLOG_READ_OK) return incomplete("the file ends inside the 16-byte file header");
    if (!o.json) std::printf("PLOG file header: signature ok, version %u.%u\n", r.major_version(), r.minor_version());

    int entries = 0;
    bool end_seen = false;  // the footer or the abort marker
    uint32_t computed_crc = 0;
    std::optional<uint32_t> stored_crc;
    for (;;) {
        const uint32_t crc_before = r.crc();
        plog_entry_header_t* raw = nullptr;
        const int st = r.read_entry(&raw);
        if (st == PLOG_READ_END || st == PLOG_READ_ABORTED) break;
        if (st == PLOG_READ_INCOMPLETE)
            return incomplete(format("the file ends inside an entry at offset %" PRId64 ", after %d entries", r.offset(),
                                     entries));
        std::unique_ptr<plog_entry_header_t, entry_deleter> peh(raw);
        ++entries;
        if (o.json) {
            print_entry_json(peh.get(), r.entry_offset());
        } else {
            print_entry_text(peh.get());
        }
        const bool is_end = peh->entry_type == ETYPE_CONTROL &&
                            (peh->entry_subtype == ESTYPE_CONTROL_FOOTER || peh->entry_subtype == ESTYPE_CONTROL_ABORT);
        if (is_end && !end_seen) {
            end_seen = true;
            computed_crc = crc_before;
            if (const plog_tag_header_t* t = plog_find_tag(peh.get(), TAG_PLOG_FILE_CHECKSUM); t && t->tag_size == 3)
                stored_crc = t->data[0];
        }
    }
    if (!end_seen) return incomplete(format("no footer after %d entries", entries));
    if (!o.json) {
        const char* what = r.aborted() ? "abort marker" : "footer";
        std::string verdict_text = !stored_crc                 ? "has no checksum"
                                   : *stored_crc == computed_crc ? "matches"
                                                                 : format("holds 0x%08x", *stored_crc);
        std::printf("end of PLOG: %d entries, CRC 0x%08x computed, %s %s\n", entries, computed_crc, what,
                    verdict_text.c_str());
        if (r.aborted())
            std::printf("aborted PLOG: the mine run that wrote it failed, not complete: %s\n",
                        quoted(r.abort_reason()).c_str());
    }
    return verdict(o);
}


// ---- LCRs -----------------------------------------------------------------------------------

std::string value_hex(const plog_tag_header_t* value) {
    uint32_t n = 0;
    const unsigned char* bytes = lcr_value_bytes(value, &n);
    return bytes ? hex(bytes, n) : "";
}

struct lcr_deleter {
    void operator()(LCR_t* LCR) const { free_one_LCR(&LCR, nullptr); }
};

std::string json_text_or_null(const plog_tag_header_t* t) { return t ? json_string(lcr_tag_text(t)) : "null"; }

// The session audit texts of an LCR, by name; those it has not.
std::vector<std::pair<const char*, const char*>> audit_texts(const transaction_info_t& t) {
    const std::pair<const char*, const char*> all[] = {
        {"sid", t.audit_sid},         {"serial", t.audit_serial},   {"current_user", t.audit_cuser},
        {"logon_user", t.audit_luser}, {"client_info", t.audit_cliinfo}, {"os_user", t.audit_osuser},
        {"machine", t.audit_machine}, {"os_terminal", t.audit_osterm}, {"os_process", t.audit_osproc},
        {"os_program", t.audit_osprog},
    };
    std::vector<std::pair<const char*, const char*>> out;
    for (const auto& a : all)
        if (a.second) out.push_back(a);
    return out;
}

void print_lcr_text(const LCR_t* LCR) {
    const transaction_info_t& t = LCR->transaction_info;
    std::printf("%s\n", lcr_text_head(LCR).c_str());
    for (const auto& [name, text] : audit_texts(t)) std::printf("    %s %s\n", name, quoted(text).c_str());
    if (LCR->SQL_text) std::printf("    sql %s\n", quoted(lcr_tag_text(LCR->SQL_text)).c_str());
    for (int i = 0; i <= LCR->column_info_last; ++i) {
        const column_info_t& c = LCR->column_info[i];
        std::string col = lcr_text_column(c);
        if (c.lob_data) {
            tag_data d(c.lob_data);
            col += " LOB data " + text_value(d);
        }
        if (c.lob_offset) col += format(" LOB offset %" PRIu64, parse_SCN_struct(c.lob_offset));
        if (c.lob_length) col += format(" LOB length %" PRIu64, parse_SCN_struct(c.lob_length));
        if (c.lob_position) col += format(" LOB position %u", lcr_tag_int(c.lob_position));
        if (c.lob_locator) col += " LOB locator " + value_hex(c.lob_locator);
        std::printf("%s\n", col.c_str());
    }
}

void print_lcr_json(const LCR_t* LCR) {
    const plog_entry_header_t* peh = LCR->peh;
    const transaction_info_t& t = LCR->transaction_info;
    const object_info_t& oi = LCR->object_info;
    std::string line = format("{\"offset\":%" PRId64 ",\"type\":%u,\"subtype\":%u,\"operation\":", LCR->plog_file_seek,
                              peh->entry_type, peh->entry_subtype) +
                       json_string(lcr_operation_of(peh));
    line += ",\"type_name\":" + json_name(plog_entry_type_name(peh->entry_type));
    line += ",\"subtype_name\":" + json_name(plog_entry_subtype_name(peh->entry_type, peh->entry_subtype));
    line += ",\"xid\":" + (t.xid ? json_string(t.xid) : std::string("null"));
    line += t.scn_struct ? format(",\"scn\":%" PRIu64, t.scn_num) : ",\"scn\":null";
    line += format(",\"lcr_id\":%" PRIu64, LCR->LCR_id);
    if (peh->entry_type == ETYPE_TRANSACTIONS && peh->entry_subtype == ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT)
        line += format(",\"savepoint_id\":%" PRIu64, LCR->savepoint_id);
    if (oi.obj_id) {
        line += format(",\"obj_id\":%u", lcr_tag_int(oi.obj_id));
        line += ",\"owner\":" + json_text_or_null(oi.obj_owner) + ",\"table\":" + json_text_or_null(oi.obj_name);
    }
    if (LCR->SQL_text) line += ",\"sql_text\":" + json_string(lcr_tag_text(LCR->SQL_text));
    if (const auto audit = audit_texts(t); !audit.empty()) {
        line += ",\"audit\":{";
        for (size_t i = 0; i < audit.size(); ++i)
            line += std::string(i ? "," : "") + json_string(audit[i].first) + ":" + json_string(audit[i].second);
        line += "}";
    }
    line += ",\"columns\":[";
    for (int i = 0; i <= LCR->column_info_last; ++i) {
        const column_info_t& c = LCR->column_info[i];
        const std::string type = c.col_type ? lcr_tag_text(c.col_type) : "";
        if (i) line += ",";
        line += format("{\"id\":%u,\"name\":", lcr_tag_int(c.col_id)) + json_text_or_null(c.col_name) +
                ",\"type\":" + json_text_or_null(c.col_type) + ",\"image\":" + json_string(lcr_image_of(c.col_value));
        if (c.col_value) {
            uint32_t n = 0;
            const bool is_null = !lcr_value_bytes(c.col_value, &n);
            line += ",\"value\":" + (is_null ? std::string("null") : json_string(value_hex(c.col_value))) +
                    ",\"text\":" + json_string(lcr_value_text(type, c.col_value));
        }
        if (c.lob_data) {
            tag_data d(c.lob_data);
            line += ",\"lob_data\":{" + json_value(d) + "}";
        }
        if (c.lob_offset) line += format(",\"lob_offset\":%" PRIu64, parse_SCN_struct(c.lob_offset));
        if (c.lob_length) line += format(",\"lob_length\":%" PRIu64, parse_SCN_struct(c.lob_length));
        if (c.lob_position) line += format(",\"lob_position\":%u", lcr_tag_int(c.lob_position));
        if (c.lob_locator) line += ",\"lob_locator\":" + json_string(value_hex(c.lob_locator));
        line += "}";
    }
    line += "]}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// Reads the file through the engine's reader (every rule of the entries and tags) and decodes
// each entry as the apply engine does, the name cache included; then judges the whole file. An
// entry the decoder refuses ends the dump with the engine's report.
int dump_lcrs(const options& o) {
    FILE* f = std::fopen(o.file.c_str(), "rb");
    if (!f) assert_fe_fun(__FILE__, __LINE__, -2803, "Cannot open PLOG", o.file.c_str(), "plog != NULL");
    std::unique_ptr<FILE, int (*)(FILE*)> guard(f, std::fclose);
    plog_reader r(f, o.file);
    if (r.read_file_header() != PLOG_READ_OK) r.fail(PLOG_ERR_INCOMPLETE, 0, "File ends inside the 16-byte PLOG header");

    std::vector<char> name(o.file.begin(), o.file.end());
    name.push_back('\0');
    plog_file_t file{};
    file.filename = name.data();
    plog_name_cache names;
    for (;;) {
        plog_entry_header_t* raw = nullptr;
        const int st = r.read_entry(&raw);
        if (st == PLOG_READ_END || st == PLOG_READ_ABORTED) break;
        if (st == PLOG_READ_INCOMPLETE) r.fail(PLOG_ERR_INCOMPLETE, r.offset(), "File ends inside an entry");
        if (raw->entry_type == ETYPE_CONTROL) {
            std::unique_ptr<plog_entry_header_t, entry_deleter> peh(raw);
            if (raw->entry_subtype != ESTYPE_CONTROL_HEADER) continue;
            const plog_tag_header_t* seq = plog_find_tag(raw, TAG_PLOG_SEQUENCE);
            const plog_tag_header_t* features = plog_find_tag(raw, TAG_PLOG_FEATURES_1);
            file.plog_id = static_cast<int>(lcr_tag_int(seq));
            file.plog_cache_dict = (lcr_tag_int(features) & PLOG_FEATURE_CACHE_DICT) ? 1 : 0;
            if (o.json) {
                std::printf("{\"offset\":%" PRId64 ",\"operation\":\"header\",\"sequence\":%d,\"features\":%u}\n",
                            r.entry_offset(), file.plog_id, lcr_tag_int(features));
            } else {
                std::printf("PLOG %s: sequence %d, dictionary caching %s\n", o.file.c_str(), file.plog_id,
                            file.plog_cache_dict ? "on" : "off");
            }
            continue;
        }
        std::unique_ptr<LCR_t, lcr_deleter> LCR(new_LCR());
        initialize_tag_aux_structs(LCR.get(), raw);
        LCR->plog_file = &file;
        LCR->plog_file_seek = r.entry_offset();
        read_all_tags_into_LCR(LCR.get(), &names);
        if (o.json) {
            print_lcr_json(LCR.get());
        } else {
            print_lcr_text(LCR.get());
        }
    }
    return verdict(o);
}

int check(const options& o) {
    try {
        plog_file_summary s = plog_check_file(o.file.c_str());
        if (o.json) {
            std::printf("{\"file\":%s,\"ok\":true,\"entries\":%d,\"header_entry\":%s,\"sequence\":%s,\"mine_uuid\":%s,"
                        "\"features\":%u,\"crc\":%u}\n",
                        json_string(o.file).c_str(), s.entries, s.has_header_entry ? "true" : "false",
                        s.has_header_entry ? std::to_string(s.sequence).c_str() : "null",
                        s.has_header_entry ? json_string(s.mine_uuid).c_str() : "null", s.features, s.stored_crc);
        } else {
            std::printf("%s: ok, %d entries, sequence %s, features %u, CRC 0x%08x\n", o.file.c_str(), s.entries,
                        s.has_header_entry ? std::to_string(s.sequence).c_str() : "none", s.features, s.stored_crc);
        }
        return EXIT_OK;
    } catch (const fatal_report& e) {
        if (o.json)
            std::printf("{\"file\":%s,\"ok\":false,\"error\":%d,\"message\":%s}\n", json_string(o.file).c_str(),
                        e.errorno(), json_string(e.what()).c_str());
        throw;
    }
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (std::optional<int> code = parse_args(argc, argv, &o)) return *code;

    // The reader reads by position from a file whose size it asks the system for: a directory or
    // a pipe would read as an empty, incomplete PLOG.
    struct stat st {};
    if (stat(o.file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "tessmark-plog-dump: %s: not a regular file\n", o.file.c_str());
        return EXIT_FAILED;
    }

    console_host h;
    h.set_fatal_prefix(o.file + ": error ");
    struct installed {
        explicit installed(host::host_interface* h) { host::install(h); }
        ~installed() { host::install(nullptr); }
    } guard(&h);

    try {
        if (o.lcr) return dump_lcrs(o);
        return o.check ? check(o) : dump(o);
    } catch (const fatal_report& e) {
        std::fflush(stdout);
        // The host printed the report as it came.
        if (!h.fatal_reported()) std::fprintf(stderr, "%s: error %d: %s\n", o.file.c_str(), e.errorno(), e.what());
        if (e.errorno() == PLOG_ERR_ABORTED) return EXIT_ABORTED;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "tessmark-plog-dump: %s: %s\n", o.file.c_str(), e.what());
    }
    return EXIT_FAILED;
}
