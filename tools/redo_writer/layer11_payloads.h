// Elements of row changes (redo layer 11) for fixtures: the KTB redo element, the row
// operations (IRP, DRP, LKR, URP, ORP, CFA, QMI, QMD), the supplemental-logging record that the
// undo of a row change carries, and encoders of column values (NUMBER, VARCHAR2, NVARCHAR2,
// DATE, RAW).
//
// Written from the layouts of the redo stream and checked against real Oracle records (11.2 and
// 19c), never from the engine's reader. Integers are in the log's byte order. Layouts:
//
// KTB redo element (first element of every row change, in redo and in undo). Byte 0 the
// operation, byte 1 a flag: 0x05 in the unpadded forms that 11.2 writes, 0x0d in the padded
// forms of 12c on, which have 4 padding bytes after operation and flag. The fields sit at the
// END of the element:
//   Z (3)  4 bytes, padded 8: nothing
//   C (2) 12 bytes, padded 16: last 10 = 2 filler, uba dba (32), uba seq (16), uba rec (8), filler
//   F (1) 20 bytes, padded 24: last 18 = 2 filler, xid usn (16), slot (16), sqn (32), uba dba (32),
//                              uba seq (16), uba rec (8), filler
//   L (4) 28 bytes, padded 32: last 26 = F's 18, flg (16), scn wrap (16), scn base (32)
//
// Row operation, common 12 bytes: bdba (32) @0, hdba (32) @4, maxfr (16) @8, opcode @10, flags
// @11. Inside an undo record the opcode has 0x20 set (0x22 IRP, 0x23 DRP, 0x25 URP); the flags
// byte is 0x01, or 0x02 in a compensating change (undo applied as redo by a rollback).
//   IRP (2) / ORP (6): 48 + ceil(cc/8) bytes: itli @12, ispac @13, fb @16, lb @17, cc @18, cki
//       @19, pk = head row dba (32) @20 and slot (16) @24 (a migrated piece names its head here),
//       nk = next piece dba (32) @28 and slot (16) @32, size_delta (16) @40 (the row's bytes in
//       the block), slot (16) @42, tabn @44, the null bitmap from @45 (bit k of byte k/8 set =
//       column k NULL). Then one element per column: its bytes, empty for a NULL. Columns after
//       the last non-NULL one are not stored (see trim_trailing_nulls).
//   DRP (3): 20 bytes: itli @12, slot (16) @16, tabn @18.
//   LKR (4): 20 bytes: itli @12, slot (16) @16, tabn @18, to @19.
//   URP (5): 28 + ceil(nnew/8) bytes: itli @12, ispac @13, flag (the piece's fb) @16, lock @17,
//       ckix @18, tabn @19, slot (16) @20, ncol @22 (columns in the piece), nnew @23, size (16)
//       @24 (change of the row's size), null bitmap of the nnew changed columns from @26. Then an
//       element of the nnew column positions (16 bits, 0-based within the piece, ascending) and
//       one element per changed column (empty for a NULL).
//   CFA (8): 32 bytes: itli @12, tabn @13, nrid dba (32) @16, nrid slot (16) @20, flag @22,
//       lock @23, slot (16) @24.
//   QMI (11) / QMD (12): 20 bytes: itli @12, tabn @13, first slot (8) @16, lock @17, nrow @18.
//       Elements that follow (the split is this writer's choice; the layout description gives
//       the three parts one after the other):
//         QMI: the slot list (nrow x 16 bits), the row lengths (nrow x 16 bits, each row's bytes
//              including its 3-byte header), the rows back to back: fb, lb, cc, then cc
//              length-prefixed columns (a byte 0..250 = length, 0xFF NULL, 0xFE + 16-bit length).
//         QMD: the slot list.
//
// Supplemental-logging record (in the undo record, after the row operation's elements):
//   header, 20 bytes: op @0 (2 insert, 4 delete, 1 update), flag @1 (0x10 | 0x08 first piece |
//   0x04 last piece: 0x1c for a row in one piece), column count (16) @2, object version (16) @4,
//   firstcol_old (16) @6, firstcol_new (16) @8, a byte @13 that real logs set to 0x10 on updates;
//   28 bytes with a row address: dba (32) @20, slot (16) @24 (rows in several pieces).
//   Then, only with key columns: their numbers (16 bits, 1-based), their lengths (16 bits,
//   0xFFFF NULL), one element per value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/redo_writer/layer5_payloads.h"
#include "tools/redo_writer/redo_writer.h"

namespace redo_fixture {

// A column image: its bytes, or none for a NULL. Oracle has no zero-length values: the builders
// write an empty value as a NULL.
using column_value = std::optional<std::vector<uint8_t>>;
using element_list = std::vector<std::vector<uint8_t>>;

// The byte order and the generation of the log (layer5_payloads.h).
using l11_format = payload_format;
// Padded KTB forms (and the 12c+ forms of layer 5) from compatibility 12 on.
l11_format l11_format_for(const log_options& o);

struct row_address {
    uint32_t dba = 0;
    uint16_t slot = 0;
    bool operator==(const row_address&) const = default;
};

// ---- KTB redo element --------------------------------------------------------------------------
enum class ktb_op : uint8_t { F = 1, C = 2, Z = 3, L = 4 };
struct ktb_redo {
    ktb_op op = ktb_op::Z;
    xid_parts xid;     // F, L
    undo_address uba;  // F, C, L
    uint16_t flg = 0;  // L
    uint16_t scn_wrap = 0;
    uint32_t scn_base = 0;  // L
};
std::vector<uint8_t> ktb_element(const ktb_redo& k, const l11_format& f);

// ---- Row operations ----------------------------------------------------------------------------
inline constexpr uint8_t kdo_irp = 2, kdo_drp = 3, kdo_lkr = 4, kdo_urp = 5, kdo_orp = 6, kdo_cfa = 8,
                         kdo_qmi = 11, kdo_qmd = 12;
inline constexpr uint8_t kdo_undo_bit = 0x20;
inline constexpr uint8_t kdo_flags_normal = 0x01, kdo_flags_compensating = 0x02;

// Row header flags.
inline constexpr uint8_t fb_cluster_key = 0x80, fb_cluster = 0x40, fb_head = 0x20, fb_deleted = 0x10,
                         fb_first = 0x08, fb_last = 0x04, fb_prev_continues = 0x02, fb_next_continues = 0x01;
inline constexpr uint8_t fb_single_piece = fb_head | fb_first | fb_last;  // 0x2c

struct rowop_header {
    uint32_t bdba = 0, hdba = 0;
    uint16_t maxfr = 0x12fa;
    bool in_undo = false;  // the opcode gets 0x20
    uint8_t flags = kdo_flags_normal;
};

struct irp_op {
    rowop_header h;
    uint8_t itli = 1, ispac = 0;
    uint8_t fb = fb_single_piece;
    uint8_t lb = 0;  // the ITL locking the row: itli in redo, 0 in the undo of a delete
    uint8_t cki = 0;
    row_address head;  // pk
    row_address next;  // nk
    std::optional<uint16_t> size_delta;  // none: stored_row_size(fb, columns)
    uint16_t slot = 0;
    uint8_t tabn = 0;
    std::vector<column_value> columns;  // cc = columns.size()
};
// The IRP (or, with code kdo_orp, ORP) element, then one element per column.
element_list irp_elements(const irp_op& r, const l11_format& f, uint8_t code = kdo_irp);

// Bytes of a row piece in its block: the 3-byte header, 6 more for a next-piece address (no
// last-piece flag) or a migrated piece's head address (first piece without head flag), and each
// column with its length byte (3 bytes above 250; a NULL takes 1).
uint16_t stored_row_size(uint8_t fb, const std::vector<column_value>& columns);
// The row as stored: without its trailing NULLs.
std::vector<column_value> trim_trailing_nulls(std::vector<column_value> cols);

struct drp_op {
    rowop_header h;
    uint8_t itli = 1;
    uint16_t slot = 0;
    uint8_t tabn = 0;
};
std::vector<uint8_t> drp_element(const drp_op& r, const l11_format& f);

struct lkr_op {
    rowop_header h;
    uint8_t itli = 1;
    uint16_t slot = 0;
    uint8_t tabn = 0;
    uint8_t to = 0;
};
std::vector<uint8_t> lkr_element(const lkr_op& r, const l11_format& f);

struct urp_op {
    rowop_header h;
    uint8_t itli = 1, ispac = 0;
    uint8_t flag = fb_single_piece;  // the piece's row header flags
    uint8_t lock = 0;                // itli in redo, 0 in undo
    uint8_t ckix = 0;
    uint8_t tabn = 0;
    uint16_t slot = 0;
    uint8_t ncol = 0;   // columns in the piece
    int16_t size = 0;   // change of the row's size
    std::vector<uint16_t> positions;   // 0-based within the piece, ascending
    std::vector<column_value> values;  // one per position
};
// The URP element, the column-position element, one element per changed column.
element_list urp_elements(const urp_op& r, const l11_format& f);

struct cfa_op {
    rowop_header h;
    uint8_t itli = 1, tabn = 0;
    row_address nrid;  // where the row's data now is
    uint8_t flag = 0, lock = 0;
    uint16_t slot = 0;  // the head's slot
};
std::vector<uint8_t> cfa_element(const cfa_op& r, const l11_format& f);

struct qm_row {
    uint8_t fb = fb_single_piece, lb = 0;
    std::vector<column_value> columns;
};
struct qmi_op {
    rowop_header h;
    uint8_t itli = 1, tabn = 0, lock = 0;
    std::vector<uint16_t> slots;
    std::vector<qm_row> rows;  // one per slot
};
// The QMI element, the slot list, the row lengths, the rows.
element_list qmi_elements(const qmi_op& r, const l11_format& f);
struct qmd_op {
    rowop_header h;
    uint8_t itli = 1, tabn = 0, lock = 0;
    std::vector<uint16_t> slots;
};
// The QMD element, the slot list.
element_list qmd_elements(const qmd_op& r, const l11_format& f);
// A column in length-prefixed form.
void append_length_prefixed(std::vector<uint8_t>& out, const column_value& v, bool big_endian);

// ---- Supplemental logging ----------------------------------------------------------------------
inline constexpr uint8_t suplog_op_update = 1, suplog_op_insert = 2, suplog_op_delete = 4;
inline constexpr uint8_t suplog_flag_one_piece = 0x1c;

struct suplog_key {
    uint16_t colid = 0;  // 1-based
    column_value value;
};
struct suplog_record {
    uint8_t op = suplog_op_update;
    uint8_t flag = suplog_flag_one_piece;
    uint16_t objv = 1;
    uint16_t firstcol_old = 0, firstcol_new = 0;
    std::optional<uint8_t> byte13;  // none: 0x10 for updates, else 0
    std::optional<row_address> row;  // the 28-byte form
    std::vector<suplog_key> keys;
};
// The header, then (with keys) the column numbers, the lengths and one element per value.
element_list suplog_elements(const suplog_record& s, const l11_format& f);

// ---- Column values (Oracle's internal forms) -----------------------------------------------------
std::vector<uint8_t> number_value(int64_t v);
// A decimal text: optional sign, digits, optional '.' and digits ("-123.433", ".5", "100").
// Throws std::invalid_argument for anything else or more than 40 significant digits.
std::vector<uint8_t> number_value(std::string_view decimal);
std::vector<uint8_t> varchar2_value(std::string_view text);  // the bytes as given
// AL16UTF16, big-endian, from UTF-8 (characters above U+FFFF as surrogate pairs).
std::vector<uint8_t> nvarchar2_value(std::string_view utf8);
// Years before 1 are BC (-4712 is 4712 BC).
std::vector<uint8_t> date_value(int year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                                unsigned second = 0);
std::vector<uint8_t> raw_value(std::string_view hex);

// Lower-case hex of the bytes.
std::string hex_text(const std::vector<uint8_t>& b);

}  // namespace redo_fixture
