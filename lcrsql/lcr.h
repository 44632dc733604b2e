// LCR records: the decoded view of one PLOG entry.
//
// An entry is a list of tags; the SQL renderer, the coordinator and the appliers want its parts
// by role. An LCR points into its entry's tags (object, transaction, one slot per column group),
// holds as numbers what is needed as numbers (SCN, time, LCR id, savepoint id), copies the texts
// that outlive the entry (XID, audit texts), and remembers the PLOG and the offset it was read
// from so that it can be dropped from memory and read again.
//
// What this file does not do: read files (plog/plog_reader does, and the apply reader hands the
// entries over), render values (sql_value) or build statements. Its job ends at a record whose
// every pointer is a tag that holds to its encoding, in the role the tag id gives it.
//
// Bad input: an entry read from a PLOG is refused with a fatal report that names the PLOG, the
// entry's offset and the tag when a column tag comes before any TAG_COL_ID, when a tag that is
// once per entry (or once per column group) comes twice, when a tag that the entry's kind needs
// is missing, when a tag breaks its encoding, when a column type is not one this system writes,
// or when a value is longer than its column type allows. Nothing is ever written outside the
// column slots.
//
// Two allocators: the apply engine decodes on its reader thread and re-reads cached-out LCRs on
// session threads, so there every block of an LCR (the record, its slots, its copied texts, its
// own tags) comes from the thread-safe allocator; the mine engine uses the accounted one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "plog/plog_entry.h"

// Error numbers of the decoder.
inline constexpr int LCR_ERR_TOO_MANY_COLUMNS = -6361;  // "Too many columns in LCR"
inline constexpr int LCR_ERR_NO_COLUMN_GROUP = -6680;   // a column tag before any TAG_COL_ID
inline constexpr int LCR_ERR_REPEATED_TAG = -6681;
inline constexpr int LCR_ERR_MISSING_TAG = -6682;
inline constexpr int LCR_ERR_TAG_ENCODING = -6683;
inline constexpr int LCR_ERR_UNKNOWN_TYPE = -6684;
inline constexpr int LCR_ERR_VALUE_TOO_LONG = -6685;
inline constexpr int LCR_ERR_COLUMN_COUNT = -6686;     // more column groups than a record holds

// A PLOG file an LCR was read from, as the apply reader registers it (one per PLOG id of the
// run, never removed).
struct plog_file_t {
    int plog_id;            // the PLOG's sequence
    char* filename;         // owned by the registry; used in reports and to reopen for re-reads
    FILE* plog_FILE;        // open stream, or null
    plog_file_t* next;
    int64_t offset;         // where the next entry of this file starts
    int plog_cache_dict;    // its header turns dictionary caching on (feature bit 0)
};

struct object_info_t {
    plog_tag_header_t* obj_id;
    plog_tag_header_t* obj_owner;
    plog_tag_header_t* obj_name;
    plog_tag_header_t* logon_schema;
    plog_tag_header_t* current_schema;
    plog_tag_header_t* ddl_sqlop;
    // The signatures of the three images; repeated tags of one image are merged into one.
    plog_tag_header_t* column_signature_pre;
    plog_tag_header_t* column_signature_post;
    plog_tag_header_t* column_signature_key;
};

struct transaction_info_t {
    char* xid;  // own copy of the TAG_XID text
    plog_tag_header_t* scn_struct;
    uint64_t scn_num;
    plog_tag_header_t* dtime_struct;
    uint32_t dtime_num;
    plog_tag_header_t* RBA_struct;
    // Own copies of the audit texts, from TAG_SID, TAG_SERIAL, TAG_CURRENT_USER ...
    // TAG_OS_PROGRAM_NAME in that order.
    char* audit_sid;
    char* audit_serial;
    char* audit_cuser;
    char* audit_luser;
    char* audit_cliinfo;
    char* audit_osuser;
    char* audit_machine;
    char* audit_osterm;
    char* audit_osproc;
    char* audit_osprog;
};

// One column group: the tags after one TAG_COL_ID.
struct column_info_t {
    plog_tag_header_t* col_id;
    plog_tag_header_t* col_name;
    plog_tag_header_t* col_type;
    // The group's value, whichever image it is (its tag_id tells: TAG_COL_OLD_VALUE,
    // TAG_COL_NEW_VALUE or TAG_COL_SUPLOG_VALUE).
    plog_tag_header_t* col_value;
    plog_tag_header_t* lob_data;
    plog_tag_header_t* lob_offset;
    plog_tag_header_t* lob_length;
    plog_tag_header_t* lob_position;
    plog_tag_header_t* lob_locator;
};

struct LCR_t {
    plog_entry_header_t* peh;  // owned
    object_info_t object_info;
    transaction_info_t transaction_info;
    plog_tag_header_t* SQL_text;
    column_info_t* column_info;  // column_info_max + 1 slots
    int16_t column_info_last;    // -1: no slot used
    int16_t column_info_max;     // the entry's TAG_COL_ID count (plus room reserved by a builder)
    int16_t next_block_cached_out;
    int16_t is_first_in_plog;
    uint64_t LCR_id;
    uint64_t instantiate_SCN;
    uint64_t savepoint_id;
    uint32_t* raw_data;
    uint32_t raw_data_size;  // words
    plog_file_t* plog_file;  // null for an LCR built in memory
    int64_t plog_file_seek;  // offset of the entry in plog_file
    int ucs_flipped;
    int lookahead_result;
    uint32_t RBA[4];
    // Tags the LCR made itself: merged signatures and names restored from the name cache. Its
    // own entry, so that the entry read stays exactly as read and the cache can drop records
    // while LCRs that used them are still queued.
    plog_entry_header_t* own_tags;
};

// ---- Decoding -----------------------------------------------------------------------------

// A zeroed LCR record (code -5232), released with free_one_LCR.
LCR_t* new_LCR();
void initialize_tag_aux_structs(LCR_t* LCR, plog_entry_header_t* peh);
int read_count_coltags_in_LCR(LCR_t* LCR);

class plog_name_cache;
// Decodes every tag of the entry, in order, and checks the result (see the top of this file).
// With `names` (the apply engine's name cache), and when the LCR's PLOG caches the dictionary,
// the object and column names left out by the miner are restored and new ones are remembered.
int read_all_tags_into_LCR(LCR_t* LCR, plog_name_cache* names);
int read_tag_into_LCR(plog_entry_header_t* peh, plog_tag_header_t* pth, LCR_t* LCR);
// Merges a signature tag into *dest (the first of its image is taken as it is; a later one
// with columns makes a merged tag of the LCR's own).
void merge_signatures(LCR_t* LCR, plog_tag_header_t** dest, plog_tag_header_t* pth);
uint64_t parse_SCN_struct(const plog_tag_header_t* pth);
// 0 when equal: both absent, or the same size and the same data words.
int cmp_pth(const plog_tag_header_t* p1, const plog_tag_header_t* p2);

// Appends a string tag to the LCR's own tags (names restored from the cache); returns it.
plog_tag_header_t* lcr_own_string_tag(LCR_t* LCR, uint32_t tag_id, const std::string& text);

// ---- Releasing ----------------------------------------------------------------------------

void LCR_free_raw_data(LCR_t* LCR, void* applier);
// The column slots, the copied texts and the LCR's own tags; every tag pointer is cleared.
void LCR_free_aux_data(LCR_t* LCR, void* applier);
void free_one_LCR(LCR_t** LCR_ptr, void* applier);
// Everything but the record and its entry header; the LCR can be read again from its PLOG.
int garbage_clear_one_LCR(LCR_t** LCR_ptr);

// ---- Reading the parts --------------------------------------------------------------------

// The int of an int tag (0 when absent).
uint32_t lcr_tag_int(const plog_tag_header_t* pth);
// The text of a string tag, up to its terminator (empty when absent).
std::string lcr_tag_text(const plog_tag_header_t* pth);
// The bytes of a value tag (byte count in word 0). Null and 0 for an absent tag or a NULL.
const unsigned char* lcr_value_bytes(const plog_tag_header_t* pth, uint32_t* n);

// The longest value, in bytes, a column of this type can hold; -1 when the type has no bound
// of its own; -2 for a type name this system never writes.
int64_t lcr_column_type_max_bytes(const std::string& type_name);

// Where an entry is, for reports: "PLOG NAME (sequence N), entry at offset M" or "an entry
// built in memory".
std::string lcr_position_text(const LCR_t* LCR);
