// Reading PLOG files on the apply side: the registry of the PLOGs opened during the run, reading
// one entry at a time into a decoded LCR, re-reading an entry whose data were released, and the
// checks made on each PLOG's header and footer entries.
//
// The format itself is read by plog/plog_reader (entry and tag framing, sizes, tag encodings, the
// running CRC-32); this file decides what an apply run does with it. Reading is by position
// (pread): a re-read of an older entry never moves where the reading of the file goes on.
//
// A PLOG is followed while the mine engine still writes it: an entry not all there yet gives no
// LCR ("not finished, call again later") and the next call starts again at its first word.
// Entries are coordinated as they are read; the footer's checksum is compared when the footer
// arrives, and a mismatch stops the engine with a report naming the file and the SCN range
// already coordinated from it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "apply/apply_engine.h"
#include "lcrsql/lcr.h"

// Error numbers.
inline constexpr int APPLY_ERR_OPEN_PLOG = -2811;        // "Cannot open PLOG"
inline constexpr int APPLY_ERR_CLOSE_UNKNOWN = -6186;    // closing a PLOG that was not open
inline constexpr int APPLY_ERR_REOPEN = -7102;           // re-opening a PLOG for a re-read failed
inline constexpr int APPLY_ERR_REREAD = -7105;           // "LCR failed to re-read"
inline constexpr int APPLY_ERR_CHECKS_HEADER = -6170;    // get_plog_check_settings count (header)
inline constexpr int APPLY_ERR_CHECKS_FOOTER = -6171;    // get_plog_check_settings count (footer)
inline constexpr int APPLY_ERR_FEATURES = -6172;         // unknown feature bits
inline constexpr int APPLY_ERR_HEADER_CHECK = -9022;     // sequence / mine id checks failed
inline constexpr int APPLY_ERR_CRC_CHECK = -9023;        // footer checksum failed
inline constexpr int APPLY_ERR_ENTRY_ORDER = -6189;      // header not first, entry after the footer
inline constexpr int APPLY_ERR_ABORTED = -6190;          // the PLOG ends with an abort marker

// ---- Entry points ------------------------------------------------------------------------------
int apply_reader_open_plog(void* v_reader, const char* filename, int plog_id);
int apply_reader_close_plog(void* v_reader, int plog_id);
int close_all_plogs_v(void* v_reader);
// The next entry of the current PLOG as a decoded LCR, or null when no whole entry is there yet.
void* apply_read_LCR(void* v_reader, int is_query_mode);
// Where the next entry of the current PLOG starts, in bytes.
std::string apply_current_file_position(void* v_reader);
// Reads the current PLOG again from its start; entries already coordinated are skipped.
int apply_Perl_plog_restart(void* v_reader);

// ---- Inside the engine -------------------------------------------------------------------------
// Reads the entry the LCR came from into it again (decoded), replacing what it held.
LCR_t* apply_reread_entry(apply_reader_structs_t* rs, LCR_t* LCR);
// The entries of the current PLOG that follow the reading position, in order, each handed to
// `visit` and released after it; stops after `max` entries, at the first entry not wholly written
// yet, or when `visit` returns false. Reads by position: where the reading goes on, and the
// running checksum, are left as they were. Returns the number of entries read.
int apply_peek_entries(apply_reader_structs_t* rs, int max, const std::function<bool(const plog_entry_header_t*)>& visit);
// The checks of a PLOG's header and footer entries (called by the coordinator).
void apply_plog_check_header(apply_reader_structs_t* rs, LCR_t* LCR);
void apply_plog_check_footer(apply_reader_structs_t* rs, LCR_t* LCR);
// Records that an LCR of `f` at `scn` was coordinated (for the report of a failed footer check).
void apply_plog_note_coordinated(plog_file_t* f, uint64_t scn);
// After apply_Perl_plog_restart: whether the entry at `offset` of `f` lies before where the file
// had been read to (it was coordinated before the restart).
bool apply_plog_before_restart_mark(const plog_file_t* f, int64_t offset);
// The PLOG's sequence as its header gives it (the key space of its savepoint ids); the host's id
// until the header has been read.
int apply_plog_sequence(const plog_file_t* f);
// Ends the reload of the file once its mark has been passed.
void apply_plog_end_restart_mark(plog_file_t* f);
