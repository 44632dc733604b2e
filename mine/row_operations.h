// Row operations (redo layer 11): the KTB redo header and the KDO row operation that a row change
// carries twice, as the new state of the row piece in the redo change and as the old state inside
// the undo record (5.1) of the same redo record. Each operation finds or creates the LCR node of
// the row (mine/transactions.h), decides the entry's subtype, adds the object and SCN tags and
// hands every column image to the column encoder (mine/column_images.h). When the redo record
// applies undo (its next change is 5.6 or 5.11), the same operations mark the row pieces they
// touch as rolled back instead.
//
// Element layouts, as real databases write them (every length is checked against the element
// before a field is read):
// - KTB redo element: operation byte, flag byte (0x08: four padding bytes follow), fields at the
//   end of the element. F (1) 20/24 bytes, C (2) 12/16, Z (3) 4/8, L (4) 28/32.
// - Row-operation element: block address, head address, maxfr, opcode (low 5 bits the operation;
//   0x20 set inside undo records), flags. Then per operation:
//   IRP/ORP: 48 + ceil(cc/8) bytes with the null bitmap from offset 45, followed by exactly one
//            element per column (no element of column lengths); a NULL is an empty element.
//   URP:     28 + ceil(nnew/8) bytes with the changed columns' null bitmap from offset 26, an
//            element of column positions (16 bits each, from 0), one element per changed column.
//   DRP/LKR: 20 bytes. QMI: 20 bytes, an element of slots, one of row lengths, one of rows.
// - After the operation's own elements, an undo record may carry a supplemental-logging record.
#pragma once

#include <cstdint>

#include "mine/mine_interface.h"
#include "mine/record_framing.h"
#include "mine/redo_reader.h"
#include "mine/transactions.h"
#include "runtime/checked_bytes.h"

// A row operation element, or one of its column counts, that the change's elements cannot hold.
inline constexpr int ERR_ROW_OPERATION_BOUNDS = -6394;

// KDO operation codes (low 5 bits of the opcode byte).
inline constexpr int KDO_IUR = 1, KDO_IRP = 2, KDO_DRP = 3, KDO_LKR = 4, KDO_URP = 5, KDO_ORP = 6, KDO_MFC = 7,
                     KDO_CFA = 8, KDO_CKI = 9, KDO_SKL = 10, KDO_QMI = 11, KDO_QMD = 12, KDO_DSC = 14, KDO_LMN = 16,
                     KDO_LLB = 17, KDO_OP21 = 21;
inline constexpr int KDO_ARRAY_UPDATE = 0x13;
inline constexpr uint8_t KDO_FLAG_KDOM2 = 0x80;       // column-array format
inline constexpr uint8_t KDO_FLAG_COMPRESSED = 0x08;  // row image compressed against the block
// Warning: a row change that cannot be decoded is not replicated.
inline constexpr int WARN_COMPRESSED_ROW = -7044;

// Row header flag byte of IRP, ORP and QMI rows.
inline constexpr uint8_t FB_K = 0x80, FB_C = 0x40, FB_H = 0x20, FB_D = 0x10, FB_F = 0x08, FB_L = 0x04, FB_P = 0x02,
                         FB_N = 0x01;

// Undecided overwrite (ORP seen once, twice).
inline constexpr int ESTYPE_ORP_ONCE = 0xfffe;
inline constexpr int ESTYPE_ORP_TWICE = 0xffff;

inline constexpr int UNDO_SIDE = 1;  // undo_or_redo: the row operation inside an undo record
inline constexpr int REDO_SIDE = 2;  // the redo change

// The elements of one row operation: element 0 is the first one the operation owns (the KTB
// redo element, or the row-operation element where no KTB element precedes it).
class row_elements {
public:
    row_elements(const byte_view& rec, const change_frame_t& change, size_t first)
        : rec_(rec), change_(change), first_(first) {}
    size_t size() const {
        return change_.element_lengths.size() > first_ ? change_.element_lengths.size() - first_ : 0;
    }
    // Element i as a bounded view (empty past the last).
    byte_view at(size_t i) const;
    // Offset of element i in the record (the record's size past the last).
    size_t offset(size_t i) const;
    uint16_t length(size_t i) const { return i < size() ? change_.element_lengths[first_ + i] : 0; }
    const byte_view& record() const { return rec_; }
    const change_frame_t& change() const { return change_; }
    // The same list from element `skip` on.
    row_elements from(size_t skip) const { return row_elements(rec_, change_, first_ + skip); }

private:
    const byte_view& rec_;
    const change_frame_t& change_;
    size_t first_;
};

// The KTB redo element: what it sets and how long it is. False when the element is too short
// for its form (the change is then not parsed further).
struct ktb_redo_t {
    uint8_t op;       // as stored
    uint8_t flag;
    bool has_xid, has_uba;
    uint16_t xid1, xid2;
    uint32_t xid3;
    uint32_t uba1;
    uint16_t uba2;
    uint8_t uba3;
};
bool read_ktb_redo(const byte_view& el, ktb_redo_t* out);
char ktb_op_to_char(uint8_t op);
const char* kdo_opcode(int code);

// ---- Change handlers (redo layer 11) -----------------------------------------------------------
// Redo changes 11.2-11.6, 11.8-11.11, 11.16 (and 11.12/11.19 as array changes). Return the
// change's length.
int parse_change_11_ANY(int change_seq, parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                        const byte_view& rec, const change_frame_t& change);
int parse_change_11_ANY_array(int change_seq, parser_config_t* pconfig, rb_info_t* rb_info,
                              parser_thread_state_t* th_state, const byte_view& rec, const change_frame_t& change);
// The pre-parse pass of the same changes: the row piece's address and its supplemental record.
int pre_parse_change_11_ANY(int change_seq, parser_config_t* pconfig, rb_info_t* rb_info,
                            parser_thread_state_t* th_state, const byte_view& rec, const change_frame_t& change);
// The pre-parse of a row operation inside an undo record (elements from the KTB element on).
void suplog_preparse_row(parser_thread_state_t* th_state, const row_elements& els, int change_seq);

// Reads the KTB redo element (unless the operation has none) and parses the row operation.
// `undo_or_redo` is UNDO_SIDE or REDO_SIDE. Returns 0, or -1 when the change is not parsed.
int parse_ktb_redo(parser_config_t* pconfig, const row_elements& els, parser_thread_state_t* th_state,
                   int undo_or_redo, int is_array, int opc_major, rb_info_t* rb_info, int change_seq);

// ---- Rollback, object information, SCN ---------------------------------------------------------
// Marks the row piece (bdba, slot) rolled back; returns the node's new rolled-back count or 0.
int rollback_rp(parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state, uint32_t bdba,
                int slot, uint64_t SCN, uint32_t objn);
// Adds the SCN tags (first redo part) and the object information (once per node); returns the
// entry's is_enabled (0 without node or entry).
int add_scn_obj_info(int undo_or_redo, open_lcr_list_t* lcr_list, parser_thread_state_t* th_state,
                     parser_config_t* pconfig, int valid, rb_info_t* rb_info);
void add_object_owner_name_to_plog(plog_entry_header_t* peh, parser_thread_state_t* th_state,
                                   parser_config_t* pconfig, open_lcr_list_t* lcr_list, transaction_list_t* tran,
                                   rb_info_t* rb_info);
// TAG_SCN (wrap << 32 | base, unsigned 64-bit) remembered as the entry's SCN_peh, then TAG_DATETIME.
void add_scn_to_plog(plog_entry_header_t* peh, uint32_t scn1, uint32_t scn2, int ora_dtime);
// Overwrites the remembered SCN tag when it differs; an entry without one is left alone.
void reset_SCN_in_LCR(plog_entry_header_t* peh, uint64_t SCN);
// The SCN an entry's SCN tag holds, or `otherwise` when it has none.
uint64_t entry_scn(const plog_entry_header_t* peh, uint64_t otherwise);
