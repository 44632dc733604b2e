// Column images: every column value a row, index or LOB change carries becomes a group of tags in
// the LCR entry (column id, name and type unless cached in the PLOG, the value tagged as old, new
// or supplemental key value), and each image gets a signature: one 16-bit entry per column, the
// column number plus SIGNATURE_HAS_VALUE or SIGNATURE_IS_NULL.
//
// Supplemental logging: the undo record of a row change may carry an extra record (a header, the
// column numbers, the column lengths, one part per value) with the key columns of the row and the
// first column numbers of the before and after images. Those records are found in a pre-parse
// pass over the redo record, kept in a list per row, and consulted by the row parsers.
//
// Redo bytes are untrusted: every length and count is checked against the bytes present; a value
// that does not fit is a fatal report naming the column, never an over-read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mine/mine_interface.h"
#include "mine/redo_reader.h"
#include "plog/plog_entry.h"
#include "runtime/checked_bytes.h"

struct open_lcr_list_t;
struct dict_COL_t;

// Fatal error numbers.
inline constexpr int ERR_COLUMN_VALUE_BOUNDS = -6391;  // a value or length passes the data present
inline constexpr int ERR_SIGNATURE_OVERFLOW = -6392;   // more than SIGNATURE_ENTRIES columns in an image
inline constexpr int ERR_SUPLOG_BOUNDS = -6393;        // a supplemental record shorter than its counts

// Allocation purposes.
inline constexpr int MEMACC_SUPLOG = -5231;
inline constexpr int MEMACC_COLUMN_TAG_WORDS = -5233;  // a dictionary column's id, name and type tags

inline constexpr int SIGNATURE_ENTRIES = 1000;
inline constexpr uint16_t COLLEN_NULL = 0xFFFF;  // in a length list
inline constexpr uint8_t PREFIX_NULL = 0xFF;     // length-prefixed form
inline constexpr uint8_t PREFIX_LONG = 0xFE;     // a 16-bit length follows

// ---- Reading values ---------------------------------------------------------------------------
// One column value: where its bytes are, how long, and how many bytes its encoding occupies.
struct column_value_t {
    const unsigned char* bytes;  // null for NULL
    size_t length;               // 0 for NULL
    bool is_null;
    size_t prefix;               // bytes before the value (length-prefixed form), 0 in a length list
};

// The value at `pos` in length-prefixed form (0xFF NULL, 0xFE + 16-bit length, else the length).
// Fatal ERR_COLUMN_VALUE_BOUNDS when the prefix or the value passes the end of `data`.
column_value_t read_prefixed_value(const byte_view& data, size_t pos);
// Value `index` whose length is entry `index` of the length list `lens` (16 bits each, 0xFFFF
// NULL), its bytes at `pos` of `data`. Fatal ERR_COLUMN_VALUE_BOUNDS when the list has no such
// entry or the value passes the end of `data`.
column_value_t read_listed_value(const byte_view& lens, size_t index, const byte_view& data, size_t pos);

// ---- Encoding columns -------------------------------------------------------------------------
// Signature buffers of the three images (old, new, key), process-wide.
extern uint16_t signature_pre[SIGNATURE_ENTRIES], signature_post[SIGNATURE_ENTRIES],
    signature_key[SIGNATURE_ENTRIES];
extern int signature_pre_count, signature_post_count, signature_key_count;

// Encodes column `colord` of an image whose value lies at `pos` of `data` and returns the bytes
// the value occupies: its length, plus its length prefix with `incl_length_in_rtval`, rounded up
// to 4 with `align_collen`. `collens` null: length-prefixed values; `colnums` null: consecutive
// columns (else 16-bit column numbers, of which entry `colord` names this column).
// The column id is colno + 1 - colstart, with base = colno_first_by_suplog - 1 (0 when that is 0)
// and colno = colord + base, or colnums[colord] - colnums[0] + base + colstart with a list.
// `plog_tag` is TAG_COL_OLD_VALUE, TAG_COL_NEW_VALUE or TAG_COL_SUPLOG_VALUE; a null `peh` only
// parses. The object is th->obj_id, the dictionary is read at th->SCN1/SCN2.
int dumpcol(int colord, int colstart, int colno_first_by_suplog, int align_collen, int incl_length_in_rtval,
            const byte_view* collens, const byte_view* colnums, const byte_view& data, size_t pos,
            parser_thread_state_t* th, uint32_t plog_tag, plog_entry_header_t* peh, int insert_emptylob, int bdba,
            int slot, open_lcr_list_t* lcr, parser_config_t* pconfig, rb_info_t* rb_info);
// One image whose values are listed: column i's length is lens[i] (COLLEN_NULL for NULL), its
// bytes at offsets[i] of `data`; `firstcol` and `colnums` as for dumpcol (colstart 0, no
// alignment). The same as dumpcol_pre, dumpcol for each column and dumpcol_post, with what is the
// same for every column of the image worked out once.
void dumpcol_listed_image(parser_thread_state_t* th, uint32_t plog_tag, plog_entry_header_t* peh,
                          open_lcr_list_t* lcr, parser_config_t* pconfig, int firstcol, const byte_view* colnums,
                          const byte_view& data, const uint16_t* lens, const size_t* offsets, size_t count, int bdba,
                          int slot, rb_info_t* rb_info);
// Starts an image: resets its signature counter (clearing the buffer when an entry is given).
void dumpcol_pre(parser_thread_state_t* th, uint32_t plog_tag, plog_entry_header_t* peh);
// Ends an image: adds TAG_COL_SIGNATURE_PRE/POST/KEY to the entry and resets the counter.
void dumpcol_post(parser_thread_state_t* th, uint32_t plog_tag, plog_entry_header_t* peh);

// A LOB locator as a column value carries it.
struct lob_locator_t {
    unsigned char lob_id[10];
    bool is_securefile;
    bool is_inline;
    size_t inline_offset;  // where the inline data starts in the value
    size_t inline_length;  // 0 when the value is too short for what it announces
    int page_count, last_page_size;  // BasicFile with compatibility 9.2.0; else 0
};
// Decodes a locator value; false when it is shorter than the fixed part (36 bytes BasicFile,
// 30 SecureFile) or, inline, than its announced data.
bool decode_lob_locator(const unsigned char* v, size_t len, unsigned compatibility_vsn, lob_locator_t* out);

// ---- Supplemental logging ---------------------------------------------------------------------
// The header of a supplemental record: 20 bytes for a row in one piece, 28 with the row address.
struct suplog_header_t {
    uint8_t op;             // 2 insert, 4 delete, 1 update
    uint8_t assembly_flag;  // 0x04 last piece, 0x08 first piece
    uint16_t column_count;
    uint16_t object_version;
    uint16_t firstcol_old, firstcol_new;
    bool has_row_address;   // exactly 28 bytes
    uint32_t bdba;
    uint16_t slot;
};
// Fatal ERR_SUPLOG_BOUNDS when the part is shorter than 20 bytes.
suplog_header_t parse_suplog_header(const byte_view& part);

struct suplog_t {
    unsigned char* data;         // the record's parts, each padded to the log's alignment (in its block)
    const unsigned char* curbuf; // where the record lay in the redo buffer
    uint32_t nk1;                // head row address of the row, when known
    uint8_t nk2;
    uint16_t* structlens;        // part lengths (in the record's block)
    int structlens_count;
    int is_written_to_LCR;
    suplog_t* next;
};
extern suplog_t* suplog_first;
extern suplog_t* suplog_last;

// Appends a record (copying `parts`, the record's parts back to back, each padded to the log's
// alignment, with their lengths); a record of another row empties the list first. Fatal
// ERR_SUPLOG_BOUNDS when the parts do not fit `parts`.
suplog_t* add_suplog(parser_thread_state_t* th, const byte_view& parts, const uint16_t* structlens,
                     int structlens_count, uint32_t nk1, uint8_t nk2);
// Frees every record and forgets the per-change records (called at the end of every record).
void free_suplog_records(parser_thread_state_t* th);

// The tail of the pre-parse of one row change, once the row operation's own parts are skipped:
// `elements` are the change's part offsets and lengths in `rec`, `first` the first part after the
// operation's parts. `nk1`/`nk2` the row piece's next-row address (0: none). Registers the
// supplemental record of change `change_seq`, or clears the change's entries when there is none.
void suplog_preparse_parts(parser_thread_state_t* th, const byte_view& rec, const uint32_t* element_offsets,
                           const uint16_t* element_lengths, int element_count, int first, int change_seq,
                           uint32_t bdba, int slot, uint32_t nk1, uint8_t nk2);
// The record of a row piece (this change, the previous, the next), or null.
suplog_t* suplog(parser_thread_state_t* th, int change_seq, uint32_t bdba, int slot, int* has_slot_info);
// First column number of the image: firstcol_old for undo (0), firstcol_new for redo (1); 0
// without a record, -1 for another `undo_or_redo`.
int supplog_offset(parser_thread_state_t* th, int change_seq, uint32_t bdba, int slot, int undo_or_redo);
// Adds the key columns of every record not yet written to the entry (one signature per record).
// `curbuf` is where the caller found the record (compared with the pre-parse).
void supl_logging(open_lcr_list_t* lcr, const unsigned char* curbuf, parser_thread_state_t* th,
                  plog_entry_header_t* peh, int change_seq, int skip_column_data, uint32_t tag_id,
                  parser_config_t* pconfig, rb_info_t* rb_info);
