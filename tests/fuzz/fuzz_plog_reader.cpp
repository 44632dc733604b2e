// libFuzzer target for the PLOG reading rules. Any bytes, read as a PLOG file, must end either in
// a file that passes every rule or in a format error report (a PLOG_ERR_* number): never in a
// crash, a hang, an over-read, a report of another kind, or accounted memory left behind.
//
// Each input is read twice: entry by entry with plog_reader, as the dump tool and the apply
// engine read (framing and sizes only), and whole with plog_check_file (every rule). What they
// accept is checked against the bytes: the entries tile the file, and the footer's checksum is
// the CRC-32 of everything before the footer.
//
// The reader needs a real file descriptor (it asks fstat for the size and reads with pread), so
// the input goes into an in-memory file that is reached through its /proc/self/fd path.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "host/host.h"
#include "plog/plog_entry.h"
#include "plog/plog_reader.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "tests/fuzz/dying_host.h"

namespace {

dying_host the_host;
int memfd = -1;
std::string memfd_path;

[[noreturn]] void finding(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "fuzz_plog_reader: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

bool is_format_error(int n) {
    switch (n) {
    case PLOG_ERR_SIGNATURE:
    case PLOG_ERR_VERSION:
    case PLOG_ERR_ENTRY_SIZE:
    case PLOG_ERR_TAG_SIZES:
    case PLOG_ERR_FIRST_ENTRY:
    case PLOG_ERR_FEATURES:
    case PLOG_ERR_AFTER_FOOTER:
    case PLOG_ERR_CRC:
    case PLOG_ERR_ALGORITHM:
    case PLOG_ERR_INCOMPLETE:
    case PLOG_ERR_TAG_SIZE:
        return true;
    default:
        return false;
    }
}

// Runs one reading; a fatal report must be a format error.
template <typename F>
void expect_format_error_or_success(const char* which, F&& read) {
    try {
        read();
    } catch (const host::host_died&) {
        if (!is_format_error(the_host.fatal_number))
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
    for (;;) {
        plog_entry_header_t* raw = nullptr;
        const int64_t at = r.offset();
        const int st = r.read_entry(&raw);
        if (st == PLOG_READ_END) {
            if (static_cast<size_t>(at) != size) finding("end of file reported before the end");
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
            pos += t->tag_size;
        }
        if (pos != peh->entry_size) finding("tags do not fill the entry");
        const bool is_footer = peh->entry_type == ETYPE_CONTROL && peh->entry_subtype == ESTYPE_CONTROL_FOOTER;
        if (!is_footer) crc = static_cast<uint32_t>(crc32(crc, data + at, static_cast<uInt>(bytes)));
        if (r.crc() != crc) finding("running checksum");
    }
}

struct seen_entries {
    std::vector<plog_entry_header_t> headers;  // header words only (no tags)
};

void note_entry(const plog_entry_header_t* peh, void* context) {
    plog_entry_header_t copy{};
    copy.entry_size = peh->entry_size;
    copy.entry_type = peh->entry_type;
    copy.entry_subtype = peh->entry_subtype;
    static_cast<seen_entries*>(context)->headers.push_back(copy);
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
