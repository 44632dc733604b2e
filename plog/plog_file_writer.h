// PLOG files written on their own, by either engine: the file header, entries in the format's
// words, and the footer with the CRC-32 of the file kept by the writer itself. It needs nothing of
// the mine's parser state; the mine's writer (plog_writer.h) builds its entries' words and file
// header with the same functions and adds its queue ordering by SCN and redo thread on top.
//
// A file is created new: an existing file of the name is never opened, let alone overwritten.
// Entries reach the file whole, each with one write, so a reader never meets half an entry; a file
// closed without its footer (the writer failed or was abandoned) reads as incomplete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plog/plog_entry.h"

// The 16 bytes of the file header: signature, major and minor version.
void plog_file_header_bytes(unsigned char out[16]);
// The number of words an entry is written as (3 plus the tags whose is_out is set); sets its
// entry size. Fatal -6643 for an entry of more than 2^32 - 1 words.
uint32_t plog_entry_size_words(plog_entry_header_t* peh);
// The entry's words in machine order into `out` (entry_size words, set by plog_entry_size_words):
// the three header words, then each tag written with its two header words and its data.
void plog_fill_entry_words(const plog_entry_header_t* peh, uint32_t* out);
// The words the entry's tags are written as, without the entry's own three header words: tags
// built once in a scratch entry, to be copied into many entries by new_plog_tag_words.
std::vector<uint32_t> plog_tag_words(plog_entry_header_t* peh);

// Who wrote a PLOG, as its header entry says.
struct plog_file_identity_t {
    uint32_t dbid = 0;
    std::string mine_uuid;  // left out when empty
    int sequence = 0;
    uint32_t features = 0;
};

class plog_file_writer {
public:
    // Creates `path` for writing; null with the reason in `err` when it cannot be created (an
    // existing file included).
    static std::unique_ptr<plog_file_writer> create(const std::string& path, std::string* err);
    ~plog_file_writer();  // closes the file; without close() it has no footer
    plog_file_writer(const plog_file_writer&) = delete;
    plog_file_writer& operator=(const plog_file_writer&) = delete;

    // Each returns false with the reason in `err` when the file could not take it (the file then
    // holds the entries written before it, whole).
    bool write_header_entry(const plog_file_identity_t& id, std::string* err);
    bool write_entry(plog_entry_header_t* peh, std::string* err);  // the entry stays the caller's
    // An entry given as its words, as they stand in a file (little-endian); refused when its first
    // word does not say `count` words of at least 3.
    bool write_entry_raw(const uint32_t* le_words, size_t count, std::string* err);
    // Writes the footer with the checksum of everything before it and closes the file.
    bool close(std::string* err);

    const std::string& path() const { return path_; }
    int entries() const { return entries_; }

private:
    plog_file_writer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    bool write_bytes(const void* data, size_t bytes, bool in_crc, std::string* err);
    bool write_words(std::vector<uint32_t>& words, std::string* err);  // machine order in, little-endian out

    int fd_;
    std::string path_;
    uint32_t crc_ = 0;
    int entries_ = 0;
};
