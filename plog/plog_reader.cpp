/*
 * Reads a PLOG file and checks it. The file must be read in order: read_file_header once, then
 * read_entry repeatedly, moving offset_ from entry to entry. Each read uses pread at an absolute
 * offset and compares against a fresh fstat size, so a file that ends inside an entry gives
 * PLOG_READ_INCOMPLETE (the writer may still be at work), while corrupt sizes or encodings go to
 * fail. A running CRC-32 covers the header and every entry except the footer and abort marker, so
 * it can be compared with the checksum the footer stores. plog_check_file drives a reader over a
 * whole file, enforcing the order of header, entries and footer, and passes each entry to an
 * optional callback.
 */
#include "plog/plog_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <vector>


#include "plog/plog_tag_check.h"
#include "plog/plog_writer.h"
#include "runtime/crc.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

namespace {

// Builds the word from four bytes, lowest byte first, whatever the host order; for example, bytes
// 03 00 00 00 give 3.
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Lets unique_ptr free an entry, with its tags and arena, on every early return.
struct entry_deleter {
    void operator()(plog_entry_header_t* peh) const { plog_free_entry(peh, nullptr); }
};

// The text of a string tag up to its terminator (or its end).
std::string tag_text(const plog_tag_header_t* t) {
    // Takes each word's low byte first. The words were decoded from little-endian, so this gives
    // the characters in file order on any host. Reading stops at the first zero byte or after
    // tag_size - 2 words.
    if (!t || t->tag_size < 3 || !t->data) return {};
    std::string out;
    for (uint32_t i = 0; i < t->tag_size - 2; ++i)
        for (int b = 0; b < 4; ++b) {
            const char c = static_cast<char>(t->data[i] >> (8 * b));
            if (c == 0) return out;
            out += c;
        }
    return out;
}

// A text from the file for a report: bytes outside printable ASCII become '?'.
std::string printable(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    return s;
}

}  // namespace

bool plog_entry_is_abort(const plog_entry_header_t* peh) {
    return peh->entry_type == ETYPE_CONTROL && peh->entry_subtype == ESTYPE_CONTROL_ABORT;
}

plog_reader::plog_reader(FILE* f, std::string name) : f_(f), name_(std::move(name)), crc_state_(0) {}

// The name is cut to 400 characters so that it fits in the 700-byte buffer together with the
// message and the offset.
void plog_reader::fail(int errorno, int64_t at, const char* what) const {
    char text[700];
    snprintf(text, sizeof text, "%s at offset %" PRId64 " of %.400s", what, at, name_.c_str());
    ui_fatal(errorno, text);
}

// Checked anew on each call, because the file may grow between reads while its writer is still at
// work.
int64_t plog_reader::file_size() const {
    struct stat st {};
    if (fstat(fileno(f_), &st) != 0) fail(PLOG_ERR_INCOMPLETE, offset_, "Cannot tell the size of the PLOG");
    return static_cast<int64_t>(st.st_size);
}

// False when the file ends first (the writer may still be at work); a read error is not an
// incomplete file and is reported as what it is.
bool plog_reader::read_at(int64_t at, void* buf, size_t len) const {
    size_t done = 0;
    while (done < len) {
        // pread at an absolute offset leaves the FILE position alone. A short read continues from
        // where it stopped.
        ssize_t n = pread(fileno(f_), static_cast<char*>(buf) + done, len - done, static_cast<off_t>(at) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            char what[200];
            snprintf(what, sizeof what, "Cannot read the PLOG (%s)", strerror(errno));
            fail(PLOG_ERR_READ, at + static_cast<int64_t>(done), what);
        }
        // End of file before `len` bytes: the caller treats this as an incomplete file.
        if (n == 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

uint32_t plog_reader::crc() const { return crc_state_; }

// A file shorter than 16 bytes is incomplete rather than corrupt. Only the major version must
// match; any minor version is accepted. The CRC is seeded with the header bytes, as the writer's
// is.
int plog_reader::read_file_header() {
    unsigned char h[16];
    if (file_size() < 16 || !read_at(0, h, sizeof h)) return PLOG_READ_INCOMPLETE;
    if (memcmp(h, plog_signature, sizeof plog_signature) != 0) fail(PLOG_ERR_SIGNATURE, 0, "Not a PLOG file (wrong signature)");
    major_ = le32(h + 8);
    minor_ = le32(h + 12);
    if (major_ != PLOG_MAJOR_FILE_VERSION) {
        char what[120];
        snprintf(what, sizeof what, "Unsupported PLOG file version %u.%u", major_, minor_);
        fail(PLOG_ERR_VERSION, 8, what);
    }
    crc_state_ = crc32_update(0, h, sizeof h);
    offset_ = 16;
    entry_offset_ = 16;
    return PLOG_READ_OK;
}

// On PLOG_READ_INCOMPLETE offset_ and the CRC stay where they were, so a later call reads the same
// entry again once more of it is there. Reaching `at == size` is a clean stop between entries.
int plog_reader::read_entry(plog_entry_header_t** out) {
    *out = nullptr;
    const int64_t size = file_size();
    const int64_t at = offset_;
    if (at == size) return aborted_ ? PLOG_READ_ABORTED : PLOG_READ_END;
    // The writer of an aborted file is gone: nothing may follow its marker, not even part of an
    // entry (a footer after it would make the file read as complete).
    if (aborted_) fail(PLOG_ERR_AFTER_FOOTER, at, "Bytes after the abort marker");
    std::vector<unsigned char> bytes;
    plog_entry_header_t* raw = nullptr;
    if (int st = parse_entry(at, size, bytes, &raw); st != PLOG_READ_OK) return st;
    std::unique_ptr<plog_entry_header_t, entry_deleter> peh(raw);
    const bool is_footer = peh->entry_type == ETYPE_CONTROL && peh->entry_subtype == ESTYPE_CONTROL_FOOTER;
    const bool is_abort = plog_entry_is_abort(peh.get());
    // The footer and the abort marker hold the checksum of what is before them.
    if (!is_footer && !is_abort) crc_state_ = crc32_update(crc_state_, bytes.data(), bytes.size());
    if (is_abort) {
        aborted_ = true;
        abort_reason_ = tag_text(plog_find_tag(peh.get(), TAG_PLOG_ABORT_REASON));
    }
    // The offsets move only after the whole entry has been parsed.
    entry_offset_ = at;
    offset_ = at + static_cast<int64_t>(bytes.size());
    *out = peh.release();
    return PLOG_READ_OK;
}

// Reads one entry anywhere in the file without touching offset_, the CRC or the abort state. An
// offset that falls inside an entry is caught only if the sizes there break the rules parse_entry
// checks.
int plog_reader::read_entry_at(int64_t at, plog_entry_header_t** out) const {
    *out = nullptr;
    const int64_t size = file_size();
    if (at < 16 || at > size) fail(PLOG_ERR_READ, at, "No entry can start at this offset");
    if (at == size) return PLOG_READ_END;
    std::vector<unsigned char> bytes;
    return parse_entry(at, size, bytes, out);
}

// Walks the tags from word 3: each must have at least 2 words and fit in what is left. For
// example, an entry of 6 words with a 3-word tag at word 3 ends exactly at 6; a 4-word tag there
// would exceed the 3 words left and is fatal, and so is a single word left over at the end.
int plog_reader::parse_entry(int64_t at, int64_t size, std::vector<unsigned char>& bytes,
                             plog_entry_header_t** out) const {
    if (size - at < 12) return PLOG_READ_INCOMPLETE;
    unsigned char head[12];
    if (!read_at(at, head, sizeof head)) return PLOG_READ_INCOMPLETE;
    // Held in 64 bits so that `* 4` cannot overflow, even for a size word of 2^32 - 1.
    const uint64_t entry_words = le32(head);
    if (entry_words < 3) {
        char what[120];
        snprintf(what, sizeof what, "Entry size of %" PRIu64 " words is below the 3 header words", entry_words);
        fail(PLOG_ERR_ENTRY_SIZE, at, what);
    }
    // Sizes in 64 bits; nothing is allocated before the whole entry is known to be in the file.
    const uint64_t entry_bytes = entry_words * 4;
    // Compared before allocating, so a huge size read from a short file returns incomplete without
    // asking for memory.
    if (entry_bytes > static_cast<uint64_t>(size - at)) return PLOG_READ_INCOMPLETE;
    bytes.resize(static_cast<size_t>(entry_bytes));
    if (!read_at(at, bytes.data(), bytes.size())) return PLOG_READ_INCOMPLETE;

    std::unique_ptr<plog_entry_header_t, entry_deleter> peh(new_plog_entry_header(nullptr));
    peh->entry_size = static_cast<uint32_t>(entry_words);
    peh->entry_type = le32(bytes.data() + 4);
    peh->entry_subtype = le32(bytes.data() + 8);
    uint64_t pos = 3;  // in words
    while (pos < entry_words) {
        if (entry_words - pos < 2)
            fail(PLOG_ERR_TAG_SIZES, at + static_cast<int64_t>(pos * 4), "Plog corrupted - LCR size does not add up");
        const unsigned char* t = bytes.data() + pos * 4;
        const uint64_t tag_words = le32(t);
        if (tag_words < 2) {
            char what[120];
            snprintf(what, sizeof what, "Tag size of %" PRIu64 " words is below the 2 header words", tag_words);
            fail(PLOG_ERR_TAG_SIZE, at + static_cast<int64_t>(pos * 4), what);
        }
        if (tag_words > entry_words - pos)
            fail(PLOG_ERR_TAG_SIZES, at + static_cast<int64_t>(pos * 4), "Plog corrupted - LCR size does not add up");
        plog_tag_header_t* pth = new_plog_tag_header(peh.get());
        pth->tag_size = static_cast<uint32_t>(tag_words);
        pth->tag_id = le32(t + 4);
        const uint32_t data_words = static_cast<uint32_t>(tag_words - 2);
        // A tag of 0 data words gets no block (null), so there is nothing to copy. Each word is
        // converted to machine order.
        if (uint32_t* d = new_plog_data(pth, data_words, FLIP_RAW)) {
            for (uint32_t i = 0; i < data_words; ++i) d[i] = le32(t + 8 + 4 * i);
        }
        // Optional: plog_tag_misfit returns an empty string when the data fits the tag's encoding.
        if (check_tags_) {
            if (std::string why = plog_tag_misfit(pth->tag_id, pth->data, data_words); !why.empty()) {
                const plog_tag_info* info = plog_tag_lookup(pth->tag_id);
                char what[400];
                snprintf(what, sizeof what, "Tag %s (0x%08x) at word %" PRIu64 " of the entry breaks its encoding (%s)",
                         info ? info->constant : "?", pth->tag_id, pos, why.c_str());
                fail(PLOG_ERR_TAG_ENCODING, at, what);
            }
        }
        pos += tag_words;
    }
    *out = peh.release();
    return PLOG_READ_OK;
}

// The first tag with the id wins; later duplicates are never seen. Returns null when there is
// none.
const plog_tag_header_t* plog_find_tag(const plog_entry_header_t* peh, uint32_t tag_id) {
    for (const plog_tag_header_t* t = peh->first; t; t = t->next)
        if (t->tag_id == tag_id) return t;
    return nullptr;
}

namespace {

// An absent tag reads as 0; a present tag must be exactly 3 words, one of them data.
uint32_t int_tag(const plog_reader& r, const plog_entry_header_t* peh, uint32_t id, const char* what) {
    const plog_tag_header_t* t = plog_find_tag(peh, id);
    if (!t) return 0;
    if (t->tag_size != 3) r.fail(PLOG_ERR_TAG_SIZE, r.entry_offset(), what);
    return t->data[0];
}

std::string string_tag(const plog_entry_header_t* peh, uint32_t id) {
    const plog_tag_header_t* t = plog_find_tag(peh, id);
    if (!t || t->tag_size < 3) return {};
    const char* p = reinterpret_cast<const char*>(t->data);
    // The length is capped at the data's bytes, so an unterminated text cannot run past the tag.
    return std::string(p, strnlen(p, static_cast<size_t>(t->tag_size - 2) * 4));
}

}  // namespace

plog_file_summary plog_check_file(const char* path, void (*on_entry)(const plog_entry_header_t*, void*), void* context) {
    FILE* f = fopen(path, "rb");
    if (!f) assert_fe_fun(__FILE__, __LINE__, -2803, "Cannot open PLOG", path, "plog != NULL");
    std::unique_ptr<FILE, int (*)(FILE*)> guard(f, fclose);
    plog_reader r(f, path);
    plog_file_summary s;
    if (r.read_file_header() != PLOG_READ_OK)
        r.fail(PLOG_ERR_INCOMPLETE, 0, "File ends inside the 16-byte PLOG header");
    bool footer_seen = false;
    for (;;) {
        plog_entry_header_t* raw = nullptr;
        // The CRC of every byte before this entry, which is what a footer stores. read_entry
        // leaves the CRC unchanged for a footer in any case.
        uint32_t crc_before = r.crc();
        int st = r.read_entry(&raw);
        if (st == PLOG_READ_END) break;
        if (st == PLOG_READ_INCOMPLETE) r.fail(PLOG_ERR_INCOMPLETE, r.offset(), "File ends inside an entry");
        std::unique_ptr<plog_entry_header_t, entry_deleter> peh(raw);
        // Checked only once the next entry has been read, so any entry after the footer is fatal.
        if (footer_seen) r.fail(PLOG_ERR_AFTER_FOOTER, r.entry_offset(), "Entry after the footer");
        const bool is_header = peh->entry_type == ETYPE_CONTROL && peh->entry_subtype == ESTYPE_CONTROL_HEADER;
        const bool is_footer = peh->entry_type == ETYPE_CONTROL && peh->entry_subtype == ESTYPE_CONTROL_FOOTER;
        // An abort marker is always fatal here, with the reason read_entry kept, made printable.
        if (plog_entry_is_abort(peh.get())) {
            char what[400];
            snprintf(what, sizeof what,
                     "Aborted PLOG: the mine run that wrote it failed (%.200s); it is not complete and must not be "
                     "applied",
                     r.abort_reason().empty() ? "no reason given" : printable(r.abort_reason()).c_str());
            r.fail(PLOG_ERR_ABORTED, r.entry_offset(), what);
        }
        // The first entry must be the header, but a footer is allowed first; such a file leaves
        // has_header_entry false.
        if (s.entries == 0 && !is_header && !is_footer)
            r.fail(PLOG_ERR_FIRST_ENTRY, r.entry_offset(), "The first entry is not the PLOG header entry");
        if (is_header && s.entries != 0)
            r.fail(PLOG_ERR_FIRST_ENTRY, r.entry_offset(), "A PLOG header entry after the first entry");
        if (is_header) {
            s.has_header_entry = true;
            s.features = int_tag(r, peh.get(), TAG_PLOG_FEATURES_1, "Feature tag of a wrong size");
            // Any enabled bit outside PLOG_KNOWN_FEATURES is fatal.
            if (s.features & ~PLOG_KNOWN_FEATURES) {
                char what[120];
                snprintf(what, sizeof what, "Unknown features enabled at plog (#1): %04x", s.features);
                r.fail(PLOG_ERR_FEATURES, r.entry_offset(), what);
            }
            s.sequence = static_cast<int>(int_tag(r, peh.get(), TAG_PLOG_SEQUENCE, "Sequence tag of a wrong size"));
            s.mine_uuid = string_tag(peh.get(), TAG_MINE_UUID);
        }
        if (is_footer) {
            footer_seen = true;
            uint32_t algorithm = int_tag(r, peh.get(), TAG_CHECKSUM_ALGORITHM, "Checksum algorithm tag of a wrong size");
            // An absent algorithm tag reads as 0 and is refused as unsupported.
            if (algorithm != 1) {
                char what[120];
                snprintf(what, sizeof what, "Unsupported CRC algorithm %u", algorithm);
                r.fail(PLOG_ERR_ALGORITHM, r.entry_offset(), what);
            }
            // Presence is checked first because int_tag reads an absent tag as 0, which could
            // match a computed CRC by chance.
            if (!plog_find_tag(peh.get(), TAG_PLOG_FILE_CHECKSUM))
                r.fail(PLOG_ERR_CRC, r.entry_offset(), "Footer without a checksum");
            const plog_tag_header_t* end = plog_find_tag(peh.get(), TAG_PLOG_END);
            if (!end) r.fail(PLOG_ERR_FOOTER_END, r.entry_offset(), "Footer without its end text");
            if (std::string text = tag_text(end); text != PLOG_END_TEXT) {
                char what[200];
                snprintf(what, sizeof what, "Footer end text is \"%.60s\", not \"%s\"", printable(text).c_str(),
                         PLOG_END_TEXT);
                r.fail(PLOG_ERR_FOOTER_END, r.entry_offset(), what);
            }
            s.stored_crc = int_tag(r, peh.get(), TAG_PLOG_FILE_CHECKSUM, "Checksum tag of a wrong size");
            s.computed_crc = crc_before;
            if (s.stored_crc != s.computed_crc) {
                char what[160];
                snprintf(what, sizeof what, "Expected checksum %x, but evaluated as %x", s.stored_crc, s.computed_crc);
                r.fail(PLOG_ERR_CRC, r.entry_offset(), what);
            }
        }
        // The count includes the header and footer entries; the callback runs only after all
        // checks on the entry have passed.
        ++s.entries;
        if (on_entry) on_entry(peh.get(), context);
    }
    // Reaching the end of the file without a footer means its writer did not finish.
    if (!footer_seen) r.fail(PLOG_ERR_INCOMPLETE, r.offset(), "No footer: the PLOG is incomplete");
    return s;
}
