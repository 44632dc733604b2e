// Reading PLOG files by the rules of the format, shared by the dump tool and the apply engine.
//
// The reader frames the file (16-byte file header, entries of words, tags of words) and keeps
// the running CRC-32 of everything but the footer. Every size read from the file is checked
// against the entry and the bytes present before it is used; a size that cannot be right is a
// fatal report naming the file and the offset. An entry that is not all there yet (the writer is
// still at work) is reported as incomplete, and the position stays at its start. Every tag's
// data must hold to the layout of its encoding (plog_tag_check.h).
//
// A PLOG whose mine run failed ends with an abort marker (ESTYPE_CONTROL_ABORT) in place of the
// footer: it is read like any entry (so that what was mined stays readable), is outside the
// checksum like the footer, and nothing may follow it; the reader then says PLOG_READ_ABORTED
// where a finished file says PLOG_READ_END, and aborted() tells it at any time. Such a file is
// never complete: its writer will not add to it, and it must not be applied as a whole.
//
// plog_check_file applies the rules of a whole file on top: the header entry first (or, for an
// empty PLOG, the footer alone), known feature bits only, the footer last with CRC-32 as its
// algorithm, the checksum of the bytes before it and "PLOG END" as its end text; an aborted file
// is refused.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "plog/plog_entry.h"

enum plog_read_status {
    PLOG_READ_OK = 0,
    PLOG_READ_END = 1,         // no byte after the last whole entry
    PLOG_READ_INCOMPLETE = 2,  // the file ends inside the header or an entry
    PLOG_READ_ABORTED = 3,     // no byte after the abort marker: the run that wrote it failed
};

// Error numbers of format violations.
inline constexpr int PLOG_ERR_SIGNATURE = -6660;
inline constexpr int PLOG_ERR_VERSION = -6661;
inline constexpr int PLOG_ERR_ENTRY_SIZE = -6662;
inline constexpr int PLOG_ERR_TAG_SIZES = -6196;
inline constexpr int PLOG_ERR_FIRST_ENTRY = -6663;
inline constexpr int PLOG_ERR_FEATURES = -6664;
inline constexpr int PLOG_ERR_AFTER_FOOTER = -6665;
inline constexpr int PLOG_ERR_CRC = -6666;
inline constexpr int PLOG_ERR_ALGORITHM = -6667;
inline constexpr int PLOG_ERR_INCOMPLETE = -6668;
inline constexpr int PLOG_ERR_TAG_SIZE = -6669;
inline constexpr int PLOG_ERR_READ = -6670;
inline constexpr int PLOG_ERR_TAG_ENCODING = -6671;
inline constexpr int PLOG_ERR_FOOTER_END = -6672;
inline constexpr int PLOG_ERR_ABORTED = -6673;

// The footer's end text.
inline constexpr const char PLOG_END_TEXT[] = "PLOG END";

// Whether an entry is the abort marker of a failed run.
bool plog_entry_is_abort(const plog_entry_header_t* peh);

class plog_reader {
public:
    // Reads from `f` (positioned at the file's start); `name` is used in reports.
    plog_reader(FILE* f, std::string name);

    int read_file_header();
    // The next entry as a new plog_entry_header_t (release it with plog_free_entry), or a status.
    int read_entry(plog_entry_header_t** out);
    // The entry at `at` read again (an entry read before, whose data were released): by the same
    // rules, without moving the reading position or touching the checksum (reads by position:
    // no stream position is shared with the reading that goes on). PLOG_READ_END or
    // PLOG_READ_INCOMPLETE when no whole entry starts there.
    int read_entry_at(int64_t at, plog_entry_header_t** out) const;

    // Whether every tag's data are checked against its encoding (on unless turned off; the dump
    // tool turns it off to show such a tag and its reason instead of stopping).
    void set_tag_checks(bool on) { check_tags_ = on; }
    // The abort marker was read: the run that wrote the file failed, and the file is not complete.
    bool aborted() const { return aborted_; }
    const std::string& abort_reason() const { return abort_reason_; }

    uint32_t crc() const;      // CRC-32 of the header and the entries read, the footer excluded
    int64_t offset() const { return offset_; }  // where the next entry starts
    int64_t entry_offset() const { return entry_offset_; }  // where the last entry read started
    uint32_t major_version() const { return major_; }
    uint32_t minor_version() const { return minor_; }
    const std::string& name() const { return name_; }

    [[noreturn]] void fail(int errorno, int64_t at, const char* what) const;

private:
    int64_t file_size() const;
    bool read_at(int64_t at, void* buf, size_t len) const;
    // Frames the entry at `at` of a file of `size` bytes; its bytes are left in `bytes`.
    int parse_entry(int64_t at, int64_t size, std::vector<unsigned char>& bytes, plog_entry_header_t** out) const;

    FILE* f_;
    std::string name_;
    int64_t offset_ = 0;
    int64_t entry_offset_ = 0;
    uint32_t crc_state_;
    uint32_t major_ = 0, minor_ = 0;
    bool check_tags_ = true;
    bool aborted_ = false;
    std::string abort_reason_;
};

// The first tag of `id` in an entry, or null.
const plog_tag_header_t* plog_find_tag(const plog_entry_header_t* peh, uint32_t tag_id);

struct plog_file_summary {
    int entries = 0;         // header and footer included
    bool has_header_entry = false;
    uint32_t features = 0;
    int sequence = -1;
    std::string mine_uuid;
    uint32_t stored_crc = 0;
    uint32_t computed_crc = 0;
};

// Reads a whole file by all the rules; a violation is a fatal report. `on_entry` (may be null)
// sees every entry before it is released.
plog_file_summary plog_check_file(const char* path, void (*on_entry)(const plog_entry_header_t*, void*) = nullptr,
                                  void* context = nullptr);
