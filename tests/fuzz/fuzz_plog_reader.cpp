// libFuzzer target for the PLOG reading rules. Any bytes, read as a PLOG file, must end either in
// a file that passes every rule or in a format error report (a PLOG_ERR_* number): never in a
// crash, a hang, an over-read, a report of another kind, or accounted memory left behind.
//
// Each input is read twice: entry by entry with plog_reader, as the dump tool and the apply
// engine read (framing, sizes and every tag's encoding), and whole with plog_check_file (every
// rule). What they accept is checked against the bytes: the entries tile the file, every tag
// accepted holds to the layout of its encoding (checked here from the format's own table, not
// with the reader's code), the footer's checksum is the CRC-32 of everything before the footer
// and its end text is "PLOG END". A file with the abort marker of a failed run never reads as
// complete: the reader says aborted where a finished file ends, nothing after the marker is read,
// and the whole-file rules never accept it.
//
// Every entry the reader accepts is also decoded into an LCR as the apply engine decodes it (with
// the name cache when the header turns dictionary caching on): the decoder must either refuse
// the entry with one of its own error numbers or give a record whose every tag pointer is a tag
// of the entry or of the LCR itself, whose slots stay within the array, and whose values lie
// within their tags (every value byte is read, as rendering reads them).
//
// The reader needs a real file descriptor (it asks fstat for the size and reads with pread), so
// the input goes into an in-memory file that is reached through its /proc/self/fd path.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "host/host.h"
#include "lcrsql/lcr.h"
#include "lcrsql/lcr_name_cache.h"
#include "plog/plog_catalogue.h"
#include "plog/plog_entry.h"
#include "plog/plog_reader.h"
#include "plog/plog_writer.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "tests/fuzz/dying_host.h"
#include "tests/fuzz/plog_format_errors.h"

namespace {

dying_host the_host;
int memfd = -1;
std::string memfd_path;

[[noreturn]] void finding(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "fuzz_plog_reader: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

// Runs one reading; a fatal report must be a format error.
template <typename F>
void expect_format_error_or_success(const char* which, F&& read) {
    try {
        read();
    } catch (const host::host_died&) {
        if (!is_plog_format_error(the_host.fatal_number))
            finding(which, "fatal report " + std::to_string(the_host.fatal_number) + " " + the_host.fatal_text);
    } catch (const fatal_report& e) {
        finding(which, std::string("fatal report the host did not see: ") + e.what());
    }
}

uint32_t word_at(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

struct entry_deleter {
    void operator()(plog_entry_header_t* peh) const { plog_free_entry(peh, nullptr); }
};

// Byte i of a tag's data as the file holds it.
unsigned data_byte(const uint8_t* data, uint64_t i) { return data[i]; }

// Whether the data bytes of a tag (n words at p) hold to the layout of its encoding, by the
// table of encodings: int 1 word, longlong 2, RBA 4, a text with its terminator, a value of
// 1 + ceil(n/4) words, LOB data of 2 + ceil(n/4), a signature of 1 + ceil(2k/4) words whose
// entries are flagged as a value (0x1000) or NULL (0x2000).
bool layout_holds(uint32_t tag_id, const uint8_t* p, uint64_t n) {
    const plog_tag_info* info = plog_tag_lookup(tag_id);
    if (!info) return true;
    const uint64_t bytes = n * 4;
    switch (info->encoding) {
    case plog_encoding::int32:
        return n == 1;
    case plog_encoding::int64:
        return n == 2;
    case plog_encoding::rba:
        return n == 4;
    case plog_encoding::string:
        for (uint64_t i = 0; i < bytes; ++i)
            if (data_byte(p, i) == 0) return true;
        return false;
    case plog_encoding::value:
        return n >= 1 && n == 1 + (uint64_t{word_at(p)} + 3) / 4;
    case plog_encoding::lob_data: {
        if (n < 2) return false;
        const uint64_t len = word_at(p) | (uint64_t{word_at(p + 4)} << 32);
        return len <= bytes && n == 2 + (len + 3) / 4;
    }
    case plog_encoding::signature: {
        if (n < 1 || word_at(p) % 2 != 0 || n != 1 + (uint64_t{word_at(p)} + 3) / 4) return false;
        for (uint64_t i = 0; i < word_at(p) / 2; ++i) {
            const unsigned flag = data_byte(p + 4, 2 * i + 1) & 0xF0u;
            if (flag != 0x10 && flag != 0x20) return false;
        }
        return true;
    }
    case plog_encoding::reserved:
    case plog_encoding::unknown:
        return true;
    }
    return true;
}

bool is_lcr_error(int n) {
    switch (n) {
    case LCR_ERR_TOO_MANY_COLUMNS:
    case LCR_ERR_NO_COLUMN_GROUP:
    case LCR_ERR_REPEATED_TAG:
    case LCR_ERR_MISSING_TAG:
    case LCR_ERR_TAG_ENCODING:
    case LCR_ERR_UNKNOWN_TYPE:
    case LCR_ERR_VALUE_TOO_LONG:
    case LCR_ERR_COLUMN_COUNT:
        return true;
    default:
        return false;
    }
}

plog_name_cache names;

// Whether `t` is null, a tag of the entry, or one of the LCR's own.
bool belongs(const LCR_t* LCR, const plog_tag_header_t* t) {
    if (!t) return true;
    for (const plog_entry_header_t* e : {LCR->peh, LCR->own_tags})
        if (e)
            for (const plog_tag_header_t* x = e->first; x; x = x->next)
                if (x == t) return true;
    return false;
}

volatile unsigned value_sum;

void check_value(const LCR_t* LCR, const plog_tag_header_t* t) {
    if (!belongs(LCR, t)) finding("an LCR points at a tag that is not its own");
    uint32_t n = 0;
    const unsigned char* b = lcr_value_bytes(t, &n);
    if (b && uint64_t{n} > uint64_t{t->tag_size - 3} * 4) finding("a value beyond its tag");
    for (uint32_t i = 0; i < n; ++i) value_sum = value_sum + b[i];
}

// Decodes one entry (the reader keeps ownership of it: the LCR gives it back before it goes).
void decode_entry(plog_entry_header_t* peh, plog_file_t* file, int64_t offset) {
    LCR_t* LCR = new_LCR();
    initialize_tag_aux_structs(LCR, peh);
    LCR->plog_file = file;
    LCR->plog_file_seek = offset;
    try {
        read_all_tags_into_LCR(LCR, &names);
        if (LCR->column_info_last > LCR->column_info_max) finding("column slot beyond the array");
        const object_info_t& o = LCR->object_info;
        for (const plog_tag_header_t* t : {o.obj_id, o.obj_owner, o.obj_name, o.logon_schema, o.current_schema,
                                           o.ddl_sqlop, o.column_signature_pre, o.column_signature_post,
                                           o.column_signature_key, LCR->SQL_text, LCR->transaction_info.scn_struct,
                                           LCR->transaction_info.dtime_struct, LCR->transaction_info.RBA_struct})
            if (!belongs(LCR, t)) finding("an LCR points at a tag that is not its own");
        for (int i = 0; i <= LCR->column_info_last; ++i) {
            const column_info_t& c = LCR->column_info[i];
            for (const plog_tag_header_t* t : {c.col_id, c.col_name, c.col_type, c.lob_data, c.lob_offset,
                                               c.lob_length, c.lob_position, c.lob_locator})
                if (!belongs(LCR, t)) finding("an LCR points at a tag that is not its own");
            check_value(LCR, c.col_value);
            check_value(LCR, c.lob_locator);
            (void)lcr_tag_text(c.col_name);
            (void)lcr_tag_text(c.col_type);
        }
    } catch (const host::host_died&) {
        if (!is_lcr_error(the_host.fatal_number))
            finding("LCR decoding", "fatal report " + std::to_string(the_host.fatal_number) + " " + the_host.fatal_text);
    }
    LCR->peh = nullptr;
    free_one_LCR(&LCR, nullptr);
}

bool is_abort(const plog_entry_header_t* peh) {
    return peh->entry_type == ETYPE_CONTROL && peh->entry_subtype == ESTYPE_CONTROL_ABORT;
}

// Entry by entry: every entry read must be the bytes at its offset, sizes as the file says.
void read_entries(const uint8_t* data, size_t size) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(memfd_path.c_str(), "rb"), std::fclose);
    if (!f) finding("cannot open the in-memory file");
    plog_reader r(f.get(), "fuzz.plog");
    if (r.read_file_header() != PLOG_READ_OK) {
        if (size >= 16) finding("a whole file header reported incomplete");
        return;
    }
    uint32_t crc = static_cast<uint32_t>(crc32(0, data, 16));
    bool aborted = false;
    char file_name[] = "fuzz.plog";
    plog_file_t file{};
    file.filename = file_name;
    names.clear();
    for (;;) {
        plog_entry_header_t* raw = nullptr;
        const int64_t at = r.offset();
        // After the marker the reader says aborted at the end and refuses any byte beyond it.
        const int st = r.read_entry(&raw);
        if (aborted && st != PLOG_READ_ABORTED) finding("read on past the abort marker");
        if (st == PLOG_READ_END || st == PLOG_READ_ABORTED) {
            if (static_cast<size_t>(at) != size) finding("end of file reported before the end");
            if ((st == PLOG_READ_ABORTED) != aborted || r.aborted() != aborted) finding("aborted state");
            return;
        }
        if (st == PLOG_READ_INCOMPLETE) {
            if (at + 12 <= static_cast<int64_t>(size) && uint64_t{word_at(data + at)} * 4 <= size - static_cast<size_t>(at))
                finding("a whole entry reported incomplete");
            if (r.offset() != at) finding("an incomplete entry moved the position");
            return;
        }
        std::unique_ptr<plog_entry_header_t, entry_deleter> peh(raw);
        const uint64_t bytes = uint64_t{peh->entry_size} * 4;
        if (r.entry_offset() != at || r.offset() != at + static_cast<int64_t>(bytes) || at + bytes > size)
            finding("entry position");
        if (peh->entry_size != word_at(data + at) || peh->entry_type != word_at(data + at + 4) ||
            peh->entry_subtype != word_at(data + at + 8))
            finding("entry header words");
        uint64_t pos = 3;
        for (const plog_tag_header_t* t = peh->first; t; t = t->next) {
            const uint8_t* p = data + at + pos * 4;
            if (t->tag_size != word_at(p) || t->tag_id != word_at(p + 4)) finding("tag header words");
            for (uint32_t i = 0; i + 2 < t->tag_size; ++i)
                if (t->data[i] != word_at(p + 8 + 4 * i)) finding("tag data word");
            if (!layout_holds(t->tag_id, p + 8, t->tag_size - 2))
                finding("a tag that breaks its encoding accepted", std::to_string(t->tag_id));
            pos += t->tag_size;
        }
        if (pos != peh->entry_size) finding("tags do not fill the entry");
        if (peh->entry_type == ETYPE_CONTROL && peh->entry_subtype == ESTYPE_CONTROL_HEADER) {
            file.plog_id = static_cast<int>(lcr_tag_int(plog_find_tag(peh.get(), TAG_PLOG_SEQUENCE)));
            file.plog_cache_dict = (lcr_tag_int(plog_find_tag(peh.get(), TAG_PLOG_FEATURES_1)) & PLOG_FEATURE_CACHE_DICT) ? 1 : 0;
        } else if (peh->entry_type != ETYPE_CONTROL) {
            decode_entry(peh.get(), &file, at);
        }
        const bool is_footer = peh->entry_type == ETYPE_CONTROL && peh->entry_subtype == ESTYPE_CONTROL_FOOTER;
        aborted = is_abort(peh.get());
        if (!is_footer && !aborted) crc = static_cast<uint32_t>(crc32(crc, data + at, static_cast<uInt>(bytes)));
        if (r.crc() != crc) finding("running checksum");
        if (r.aborted() != aborted) finding("aborted state");
    }
}

struct seen_entries {
    std::vector<plog_entry_header_t> headers;  // header words only (no tags)
    std::string footer_end;                    // the footer's end text, when there was a footer
};

void note_entry(const plog_entry_header_t* peh, void* context) {
    auto* seen = static_cast<seen_entries*>(context);
    plog_entry_header_t copy{};
    copy.entry_size = peh->entry_size;
    copy.entry_type = peh->entry_type;
    copy.entry_subtype = peh->entry_subtype;
    seen->headers.push_back(copy);
    if (peh->entry_type == ETYPE_CONTROL && peh->entry_subtype == ESTYPE_CONTROL_FOOTER)
        if (const plog_tag_header_t* t = plog_find_tag(peh, TAG_PLOG_END); t && t->tag_size > 2)
            seen->footer_end.assign(reinterpret_cast<const char*>(t->data),
                                    strnlen(reinterpret_cast<const char*>(t->data), (t->tag_size - 2) * size_t{4}));
}

// The whole file by every rule; what passes must be a PLOG by the layout's own arithmetic.
void check_file(const uint8_t* data, size_t size) {
    seen_entries seen;
    plog_file_summary s = plog_check_file(memfd_path.c_str(), note_entry, &seen);
    if (seen.headers.empty() || static_cast<size_t>(s.entries) != seen.headers.size()) finding("entry count");
    uint64_t total = 16;
    for (const auto& e : seen.headers) total += uint64_t{e.entry_size} * 4;
    if (total != size) finding("accepted entries do not tile the file");
    const plog_entry_header_t& last = seen.headers.back();
    if (last.entry_type != ETYPE_CONTROL || last.entry_subtype != ESTYPE_CONTROL_FOOTER) finding("accepted without a footer last");
    const plog_entry_header_t& first = seen.headers.front();
    if (s.has_header_entry != (first.entry_type == ETYPE_CONTROL && first.entry_subtype == ESTYPE_CONTROL_HEADER))
        finding("header entry");
    const size_t before_footer = size - uint64_t{last.entry_size} * 4;
    const auto crc = static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(before_footer)));
    if (s.computed_crc != crc || s.stored_crc != crc) finding("accepted with a wrong checksum");
    if (s.features & ~1u) finding("accepted unknown feature bits");
    if (seen.footer_end != "PLOG END") finding("accepted a footer without its end text");
    for (const auto& e : seen.headers)
        if (is_abort(&e)) finding("an aborted file read as complete");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    host::install(&the_host);
    memfd = memfd_create("fuzz.plog", 0);
    if (memfd < 0) finding("memfd_create failed");
    memfd_path = "/proc/self/fd/" + std::to_string(memfd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ftruncate(memfd, 0) != 0) finding("ftruncate failed");
    for (size_t done = 0; done < size;) {
        const ssize_t n = pwrite(memfd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) finding("pwrite failed");
        done += static_cast<size_t>(n);
    }
    const uint64_t allocated = memory_allocated;
    expect_format_error_or_success("plog_reader", [&] { read_entries(data, size); });
    if (memory_allocated != allocated) finding("plog_reader left accounted memory behind");
    expect_format_error_or_success("plog_check_file", [&] { check_file(data, size); });
    if (memory_allocated != allocated) finding("plog_check_file left accounted memory behind");
    return 0;
}
