// PLOG files written on their own (see plog_file_writer.h).
#include "plog/plog_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>

#include "plog/plog_catalogue.h"
#include "plog/plog_writer.h"
#include "runtime/crc.h"
#include "runtime/diag.h"

namespace {

// On a big-endian host each word is byte-swapped in place, so the buffer is little-endian
// afterwards; on a little-endian host nothing changes. The swap undoes itself, so the same call
// also turns file words back into machine order, which write_entry_raw relies on.
void words_to_le(uint32_t* words, size_t count) {
    if constexpr (std::endian::native == std::endian::big) {
        for (size_t i = 0; i < count; ++i) words[i] = __builtin_bswap32(words[i]);
    } else {
        (void)words;
        (void)count;
    }
}

// Reads errno when called, so it must come straight after the failing system call, before anything
// else can change errno.
std::string errno_text(const std::string& path, const char* what) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

// The 8 signature bytes, then the major and minor version as two little-endian words, matching
// what plog_reader::read_file_header checks.
void plog_file_header_bytes(unsigned char out[16]) {
    std::memcpy(out, plog_signature, 8);
    uint32_t v[2] = {PLOG_MAJOR_FILE_VERSION, PLOG_MINOR_FILE_VERSION};
    words_to_le(v, 2);
    std::memcpy(out + 8, v, 8);
}

// Counted in 64 bits and refused rather than truncated, because entry_size is a single 32-bit word
// in the file. The stored size is what plog_fill_entry_words writes first and what its single-copy
// test compares against, so this must run before it.
uint32_t plog_entry_size_words(plog_entry_header_t* peh) {
    uint64_t total = plog_entry_words(peh);
    if (total > UINT32_MAX) ui_fatal(-6643, "PLOG entry too large");
    peh->entry_size = static_cast<uint32_t>(total);
    return peh->entry_size;
}

// Precondition: entry_size is current and `out` has room for that many words. The single copy is
// taken only when the laid run plus 3 equals entry_size, i.e. every laid tag is also written. For
// example, a laid run of 10 words in an entry of 13 is copied at once; if one tag has is_out
// cleared, entry_size is smaller and the loop below is used.
void plog_fill_entry_words(const plog_entry_header_t* peh, uint32_t* out) {
    *out++ = peh->entry_size;
    *out++ = peh->entry_type;
    *out++ = peh->entry_subtype;
    // Tags laid out one after the other as the file has them, all of them written: one copy.
    if (peh->laid_begin && static_cast<uint64_t>(peh->laid_end - peh->laid_begin) + 3 == peh->entry_size) {
        std::memcpy(out, peh->laid_begin, static_cast<size_t>(peh->entry_size - 3) * 4);
        return;
    }
    for (const plog_tag_header_t* t = peh->first; t; t = t->next) {
        if (!t->is_out) continue;
        // A run of words already holds its tags' own size and id words, so it is copied whole,
        // with no header of its own.
        if (t->is_words) {
            std::memcpy(out, t->data, static_cast<size_t>(t->tag_size) * 4);
            out += t->tag_size;
            continue;
        }
        *out++ = t->tag_size;
        *out++ = t->tag_id;
        // Guards the unsigned subtraction: a tag_size of 0 or 1 would otherwise wrap into a huge
        // count.
        uint32_t n = t->tag_size >= 2 ? t->tag_size - 2 : 0;
        if (n && !t->data) ui_fatal(-6644, "PLOG tag without data");
        // Most tags hold a word or two: a loop beats a call for those.
        if (n <= 4) {
            for (uint32_t i = 0; i < n; ++i) out[i] = t->data[i];
        } else {
            std::memcpy(out, t->data, static_cast<size_t>(n) * 4);
        }
        out += n;
    }
}

// The entry is built in full and its first three words dropped. For example, an entry of 3 + 5
// words gives 5 words.
std::vector<uint32_t> plog_tag_words(plog_entry_header_t* peh) {
    std::vector<uint32_t> words(plog_entry_size_words(peh));
    plog_fill_entry_words(peh, words.data());
    words.erase(words.begin(), words.begin() + 3);
    return words;
}

// O_EXCL makes creation fail if the path already exists. If writing the header fails, the writer
// is destroyed, which closes the descriptor, but the file stays on disk.
std::unique_ptr<plog_file_writer> plog_file_writer::create(const std::string& path, std::string* err) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (err) *err = errno_text(path, "Cannot create PLOG");
        return nullptr;
    }
    std::unique_ptr<plog_file_writer> w(new plog_file_writer(fd, path));
    unsigned char h[16];
    plog_file_header_bytes(h);
    if (!w->write_bytes(h, sizeof h, true, err)) return nullptr;
    return w;
}

plog_file_writer::~plog_file_writer() {
    if (fd_ >= 0) ::close(fd_);
}

// Loops because write may take only part of the buffer; EINTR is retried, and a write of zero
// bytes is reported as EIO so the message has a reason. The CRC is updated only once every byte is
// out, and over the bytes as written, so it matches what a reader computes.
bool plog_file_writer::write_bytes(const void* data, size_t bytes, bool in_crc, std::string* err) {
    if (fd_ < 0) {
        if (err) *err = "PLOG " + path_ + " is closed";
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t left = bytes; left > 0;) {
        const ssize_t n = ::write(fd_, p + (bytes - left), left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            if (err) *err = errno_text(path_, "Could not write to PLOG");
            return false;
        }
        left -= static_cast<size_t>(n);
    }
    if (in_crc) crc_ = crc32_update(crc_, p, bytes);
    return true;
}

// The caller's vector is little-endian after this call. entries_ counts only entries that were
// fully written.
bool plog_file_writer::write_words(std::vector<uint32_t>& words, std::string* err) {
    words_to_le(words.data(), words.size());
    if (!write_bytes(words.data(), words.size() * 4, true, err)) return false;
    ++entries_;
    return true;
}

// The entry is freed whether or not the write succeeded.
bool plog_file_writer::write_header_entry(const plog_file_identity_t& id, std::string* err) {
    plog_entry_header_t* peh = new_plog_entry_header(nullptr);
    peh->entry_type = ETYPE_CONTROL;
    peh->entry_subtype = ESTYPE_CONTROL_HEADER;
    new_plog_data_one_int(peh, TAG_DBID, id.dbid);
    if (!id.mine_uuid.empty()) new_plog_data_one_string(peh, TAG_MINE_UUID, id.mine_uuid.c_str());
    new_plog_data_one_int(peh, TAG_PLOG_SEQUENCE, static_cast<uint32_t>(id.sequence));
    new_plog_data_one_int(peh, TAG_PLOG_FEATURES_1, id.features);
    const bool ok = write_entry(peh, err);
    plog_free_entry(peh, nullptr);
    return ok;
}

bool plog_file_writer::write_entry(plog_entry_header_t* peh, std::string* err) {
    std::vector<uint32_t> words(plog_entry_size_words(peh));
    plog_fill_entry_words(peh, words.data());
    return write_words(words, err);
}

// The words are copied so the caller's buffer is left as it is, then swapped to machine order to
// read the size word. For example, count 5 passes only if words[0] reads 5. write_words swaps them
// back before writing.
bool plog_file_writer::write_entry_raw(const uint32_t* le_words, size_t count, std::string* err) {
    std::vector<uint32_t> words(le_words, le_words + count);
    words_to_le(words.data(), words.size());  // to machine order (the same swap)
    if (count < 3 || words[0] != count) {
        if (err) *err = "An entry of " + std::to_string(count) + " words that does not say so, not written to " + path_;
        return false;
    }
    return write_words(words, err);
}

// The footer's checksum covers the header and every entry before it. The footer is written with
// in_crc false, so it does not count itself. The descriptor is closed even after a failed write,
// and fd_ is set to -1 so later writes report the file as closed and the destructor does not close
// it again.
bool plog_file_writer::close(std::string* err) {
    plog_entry_header_t* peh = new_plog_entry_header(nullptr);
    peh->entry_type = ETYPE_CONTROL;
    peh->entry_subtype = ESTYPE_CONTROL_FOOTER;
    new_plog_data_one_int(peh, TAG_CHECKSUM_ALGORITHM, 1);
    new_plog_data_one_int(peh, TAG_PLOG_FILE_CHECKSUM, crc_);
    new_plog_data_one_string(peh, TAG_PLOG_END, "PLOG END");
    std::vector<uint32_t> words(plog_entry_size_words(peh));
    plog_fill_entry_words(peh, words.data());
    plog_free_entry(peh, nullptr);
    words_to_le(words.data(), words.size());
    bool ok = write_bytes(words.data(), words.size() * 4, false, err);
    if (ok) ++entries_;
    if (::close(fd_) != 0 && ok) {
        if (err) *err = errno_text(path_, "Could not close PLOG");
        ok = false;
    }
    fd_ = -1;
    return ok;
}
