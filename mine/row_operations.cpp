// Row operations of redo layer 11: KTB redo elements, the KDO operations, the node of the row a
// piece belongs to, entry subtypes, rollback marking and the object and SCN tags.
#include "mine/row_operations.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mine/column_images.h"
#include "mine/dictionary.h"
#include "mine/layer5.h"
#include "mine/mine_statistics.h"
#include "plog/plog_file_writer.h"
#include "runtime/diag.h"

// ---- Element access ----------------------------------------------------------------------------

byte_view row_elements::at(size_t i) const {
    if (i >= size()) return byte_view(rec_.data(), 0, ORDER_HOST, rec_.source());
    return rec_.sub(change_.element_offsets[first_ + i], change_.element_lengths[first_ + i]);
}

size_t row_elements::offset(size_t i) const {
    return i < size() ? change_.element_offsets[first_ + i] : rec_.size();
}

// ---- KTB redo element --------------------------------------------------------------------------

char ktb_op_to_char(uint8_t op) {
    switch (op & 0x0F) {
    case 1: return 'F';
    case 2: return 'C';
    case 3: return 'Z';
    case 4: return 'L';
    case 5: return 'R';
    case 6: return 'N';
    default: return '?';
    }
}

const char* kdo_opcode(int code) {
    static const char* const names[] = {"???", "IUR", "IRP", "DRP", "LKR", "URP", "ORP", "MFC", "CFA", "CKI", "SKL",
                                        "QMI", "QMD", "???", "DSC", "???", "LMN", "LLB", " 19", "???", "SHK", " 21"};
    if (code < 0 || code >= static_cast<int>(sizeof names / sizeof names[0]) || strcmp(names[code], "???") == 0) {
        dbgprintf(512, "Invalid KDO opcode %d\n", code);
        return "???";
    }
    return names[code];
}

namespace {

// xid and undo address in the 18 bytes of the F form, starting at `b`.
void read_xid_uba(const byte_view& el, size_t b, ktb_redo_t* out) {
    out->xid1 = el.u16(b + 2);
    out->xid2 = el.u16(b + 4);
    out->xid3 = el.u32(b + 6);
    out->uba1 = el.u32(b + 10);
    out->uba2 = el.u16(b + 14);
    out->uba3 = el.u8(b + 16);
}

}  // namespace

bool read_ktb_redo(const byte_view& el, ktb_redo_t* out) {
    *out = ktb_redo_t{};
    if (el.size() < 2) return false;
    out->op = el.u8(0);
    out->flag = el.u8(1);
    const size_t n = el.size();
    switch (out->op) {
    case 1:  // F: the last 18 bytes
        if (n < 20) return false;
        read_xid_uba(el, n - 18, out);
        out->has_xid = out->has_uba = true;
        return true;
    case 2:  // C: the last 10 bytes
        if (n < 12) return false;
        out->uba1 = el.u32(n - 8);
        out->uba2 = el.u16(n - 4);
        out->uba3 = el.u8(n - 2);
        out->has_uba = true;
        return true;
    case 4:  // L: the last 26 bytes; the xid is the interested transaction's, not this one's
        if (n < 28) return false;
        read_xid_uba(el, n - 26, out);
        out->has_uba = true;
        return true;
    case 3: case 5: case 6:
        return true;
    case 0x11: {  // F with block cleanout: padding to the 50-byte part, then the cleanout entries
        if (n < 52) return false;
        const size_t b = 2 + (n - 52) % 8;
        read_xid_uba(el, b, out);
        const size_t entries = el.u8(b + 39);
        if (b + 50 + entries * 8 > n) return false;
        out->has_xid = out->has_uba = true;
        return true;
    }
    case 0x12: {  // C with block cleanout
        if (n < 52) return false;
        out->uba1 = el.u32(4);
        out->uba2 = el.u16(8);
        out->uba3 = el.u8(10);
        const size_t b = 40 + (n - 52) % 8;
        const size_t entries = el.u8(b + 1);
        if (b + 12 + entries * 8 > n) return false;
        out->has_uba = true;
        return true;
    }
    default:
        return false;
    }
}

// ---- SCN and object tags -----------------------------------------------------------------------

void add_scn_to_plog(plog_entry_header_t* peh, uint32_t scn1, uint32_t scn2, int ora_dtime) {
    const uint64_t scn = (static_cast<uint64_t>(scn1) << 32) | scn2;
    peh->SCN_peh = new_plog_data_one_longlong(peh, TAG_SCN, scn);
    new_plog_data_one_int(peh, TAG_DATETIME, static_cast<uint32_t>(ora_dtime));
}

uint64_t entry_scn(const plog_entry_header_t* peh, uint64_t otherwise) {
    const plog_tag_header_t* t = peh ? peh->SCN_peh : nullptr;
    if (!t || t->tag_size != 4 || !t->data) return otherwise;
    return t->data[0] | (static_cast<uint64_t>(t->data[1]) << 32);
}

void reset_SCN_in_LCR(plog_entry_header_t* peh, uint64_t SCN) {
    const uint64_t old = entry_scn(peh, SCN);
    if (old == SCN) return;  // also when the entry has no SCN tag
    plog_tag_header_t* t = peh->SCN_peh;
    dbgprintf(4, "Fixing SCN: SCN in LCR (%llu) is different than posted SCN (%llu).\n",
              static_cast<unsigned long long>(old), static_cast<unsigned long long>(SCN));
    t->data[0] = static_cast<uint32_t>(SCN);
    t->data[1] = static_cast<uint32_t>(SCN >> 32);
}

namespace {

// The object id, owner and name tags of a table's row entries, laid out once and copied into each
// (as the entry's own tag functions lay them out). Remembered per object id, owner and name text:
// the texts are the dictionary's, which keeps them as long as the process runs.
struct object_tags_t {
    uint32_t obj_id;
    const char* owner;
    const char* name;
    uint32_t count;  // 0: not made (or too long to keep)
    std::array<uint32_t, 96> words;
};
std::array<object_tags_t, 64> object_tags;

const object_tags_t* object_tag_words(uint32_t obj_id, const char* owner, const char* name) {
    object_tags_t& o = object_tags[obj_id % object_tags.size()];
    if (o.count && o.obj_id == obj_id && o.owner == owner && o.name == name) return &o;
    plog_entry_header_t scratch{};
    new_plog_data_one_int(&scratch, TAG_OBJ_ID, obj_id);
    new_plog_data_one_string(&scratch, TAG_OBJ_OWNER, owner);
    new_plog_data_one_string(&scratch, TAG_OBJ_NAME, name);
    const std::vector<uint32_t> words = plog_tag_words(&scratch);
    plog_free_entry_tags(&scratch, nullptr);
    if (words.size() > o.words.size()) return nullptr;
    o.obj_id = obj_id;
    o.owner = owner;
    o.name = name;
    o.count = static_cast<uint32_t>(words.size());
    std::copy(words.begin(), words.end(), o.words.begin());
    return &o;
}

}  // namespace

void add_object_owner_name_to_plog(plog_entry_header_t* peh, parser_thread_state_t* th, parser_config_t* pc,
                                   open_lcr_list_t* lcr, transaction_list_t* tran, rb_info_t* rb) {
    const int obj_id = static_cast<int>(th->obj_id), tabn = static_cast<int>(th->tabn);
    // The answers of dict_table_owner_by_id, _name_, _enabled_, _out_ and _property_by_id, from
    // the records they would look up.
    const dict_table_view_t view = dict_table_view(obj_id, th->SCN1, th->SCN2);
    dict_OBJ_t* obj = view.obj;
    if (!obj) {
        // Not written out: the host says so when nothing else was.
        ++row_changes_of_unknown_objects;
        last_unknown_object_id = obj_id;
    }
    // A partition's entry names its table; one whose table is not found names itself.
    dict_OBJ_t* container = view.table ? view.table : obj;
    if (obj && !view.table)
        dbgprintf(512, "Could not find container object for %d.%s\n", obj_id, obj->subname);
    const char* owner = view.owner ? view.owner->name : nullptr;
    const char* name = obj ? obj->name : nullptr;
    const auto written_id = static_cast<uint32_t>(container ? container->obj_ : obj_id);
    // Named in the entry (the table not cached in the PLOG), by owner and name: the three tags in
    // one piece.
    const bool named = !(container && container->is_cached_in_plog);
    const object_tags_t* tags = named && owner && name ? object_tag_words(written_id, owner, name) : nullptr;
    if (tags) {
        new_plog_tag_words(peh, tags->words.data(), tags->count);
    } else {
        new_plog_data_one_int(peh, TAG_OBJ_ID, written_id);
    }
    const int enabled = view.table ? view.table->mine_enabled_num : 0;
    const int out = view.table ? view.table->mine_out_num : 0;
    if (lcr) {
        // An unknown object's property is looked for in the SCNs before (a DDL's table).
        const int property = obj ? (view.tab ? view.tab->property : 0)
                                 : dict_table_property_by_id(obj_id, tabn, th->SCN1, th->SCN2);
        lcr->is_overflow_segment = (property & 0x200) ? 1 : 0;
    }
    peh->is_out = out;
    peh->is_enabled = enabled;
    peh->obj = container;
    transaction_list_t* t = lcr && lcr->transaction ? lcr->transaction : tran;
    const bool may_cache = out == 1 && enabled == 1 && !(t && t->skip_by_originating_dbid);
    if (named) {
        if (owner) {
            if (!tags) new_plog_data_one_string(peh, TAG_OBJ_OWNER, owner);
            if (may_cache && container) add_plog_cache_mark(pc, lcr, container, nullptr);
        } else {
            dbgprintf(16, "Unknown object (not found in dictionary): %d/%d\n", obj_id, tabn);
        }
        if (name) {
            if (!tags) new_plog_data_one_string(peh, TAG_OBJ_NAME, name);
        } else {
            dbgprintf(16, "Unknown object (not found in dictionary): %d/%d\n", obj_id, tabn);
        }
    }
    dbgprintf(32,
              "add_object_owner_name_to_plog: object_name=%s.%s, obj_id=%d, tabn=%d, table_out=%d, table_enabled=%d\n",
              owner ? owner : "", name ? name : "", obj_id, tabn, out, enabled);
    if (lcr) {
        lcr->LCR_id = th->current_LCR_id;
        lcr->plog_id = pc->plog_id;
    }
    if (lcr && find_table_in_ctas(obj_id)) lcr->is_ctas = 1;
    stamp_sequence_and_rba(pc, rb, th, peh);
}

int add_scn_obj_info(int undo_or_redo, open_lcr_list_t* lcr, parser_thread_state_t* th, parser_config_t* pc, int valid,
                     rb_info_t* rb) {
    if (!lcr) {
        dbgprintf(512, "lcr_list is empty, some changes were not parsed properly\n");
        return 0;
    }
    plog_entry_header_t* peh = lcr->peh;
    if (!peh) {
        dbgprintf(512, "lcr_list->peh is empty, some changes were not parsed properly\n");
        return 0;
    }
    if (undo_or_redo == REDO_SIDE) {
        if (!lcr->has_redo)
            add_scn_to_plog(peh, static_cast<uint32_t>(th->SCN1), static_cast<uint32_t>(th->SCN2), th->ora_dtime);
        lcr->has_redo = 1;
    } else {
        lcr->has_undo = 1;
    }
    // The node's own mark says whether its object information is present; the low byte of the
    // assembly bits also carries the supplemental-logging piece flags and cannot tell.
    if (!lcr->has_obj_info && th->obj_id != 0) {
        add_object_owner_name_to_plog(peh, th, pc, lcr, lcr->transaction, rb);
        lcr->has_obj_info = 1;
    }
    peh->is_out &= valid;
    peh->is_enabled &= valid;
    if (lcr->transaction && lcr->transaction->skip_by_originating_dbid) peh->is_out = 0;
    return peh->is_enabled;
}

// ---- Rollback ----------------------------------------------------------------------------------

int rollback_rp(parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, uint32_t bdba, int slot, uint64_t,
                uint32_t objn) {
    dbgprintf(4, "Rolling back bdba=%x.%x\n", bdba, static_cast<unsigned>(slot));
    th->rollback_in_progress = 1;
    if (dict_table_property_by_id(static_cast<int>(th->obj_id), static_cast<int>(th->tabn), th->SCN1, th->SCN2) &
        0x200) {
        trace_printf(th, "[] Overflow segment, skipping [%d[%d]]\n", static_cast<int>(th->obj_id),
                     static_cast<int>(th->tabn));
        return 0;
    }
    int rp_slot = 0;
    open_lcr_list_t* lcr = find_lcr_by_bdba(pc, rb, th, static_cast<int>(bdba), slot, &rp_slot);
    if (lcr) {
        dbgprintf(4, "[%s] Rolling back LCR_id %llu slot %d\n", lcr->transaction ? lcr->transaction->xid : "",
                  static_cast<unsigned long long>(lcr->LCR_id), rp_slot);
        return lcr_mark_rp_rolled_back(th, lcr, rp_slot);
    }
    const int mined = dict_table_enabled_by_id(static_cast<int>(objn), static_cast<int>(th->tabn), th->SCN1, th->SCN2);
    if (mined) {
        dbgprintf(512, "No LCR found to rollback to. (%08x.%04x)\n", bdba, static_cast<unsigned>(slot));
    } else {
        dbgprintf(4, "No LCR found to rollback to - on non-mined object. (0x%08x.0x%04x, objn=%d)\n", bdba,
                  static_cast<unsigned>(slot), static_cast<int>(objn));
    }
    return 0;
}

// ---- Row operations ----------------------------------------------------------------------------

namespace {

size_t bitmap_bytes(size_t columns) { return (columns + 7) / 8; }

// The changed columns of an update that carry a value element: those before the first column
// number smaller than its predecessor (the rest are trailing NULLs), within the list present.
size_t columns_with_values(const byte_view& colnums, size_t nnew, bool* decreasing) {
    *decreasing = false;
    size_t i = 0;
    for (; i < nnew && colnums.has(i * 2, 2); ++i) {
        if (i > 0 && colnums.u16(i * 2) < colnums.u16((i - 1) * 2)) {
            *decreasing = true;
            break;
        }
    }
    return i;
}

// One row operation being parsed: `els` starts at the row-operation element.
struct row_op {
    parser_config_t* pc;
    rb_info_t* rb;
    parser_thread_state_t* th;
    row_elements els;
    int undo_or_redo;
    int change_seq;
    bool is_rollback;
    byte_view hdr;
    uint32_t bdba;
    int opcode;
};

[[noreturn]] void bad_row_op(const row_op& op, const char* what) {
    char text[400];
    snprintf(text, sizeof text,
             "Invalid %s row operation %s in change #%d (%u.%u) of the redo record at RBA 0x%06x.%08x.%04x: %s",
             op.undo_or_redo == UNDO_SIDE ? "undo" : "redo", kdo_opcode(op.opcode), op.change_seq,
             op.els.change().header.layer, op.els.change().header.code, op.rb->RBA1, op.rb->RBA2, op.rb->RBA3, what);
    ui_fatal(ERR_ROW_OPERATION_BOUNDS, text);
}

void need_header(const row_op& op, size_t bytes) {
    if (op.hdr.size() < bytes) {
        char what[120];
        snprintf(what, sizeof what, "operation element of %zu bytes, at least %zu needed", op.hdr.size(), bytes);
        bad_row_op(op, what);
    }
}

void need_elements(const row_op& op, size_t count, const char* for_what) {
    if (op.els.size() < count) {
        char what[160];
        snprintf(what, sizeof what, "%zu elements present, %zu needed for %s", op.els.size(), count, for_what);
        bad_row_op(op, what);
    }
}

// Finds or creates the node of the row piece (bdba, slot), following the row chain, the
// supplemental record's head address, or the piece itself, and records the piece on it.
// `chain_nk1/nk2`: the head or next-row address to chain with (0: none); `irp` selects the
// insert's variant of the protocol.
open_lcr_list_t* find_row_node(const row_op& op, uint32_t bdba, int slot, uint32_t nk1, uint16_t nk2, bool irp,
                               uint8_t fb) {
    parser_thread_state_t* th = op.th;
    int has_slot_info = 0;
    suplog_t* s = suplog(th, op.change_seq, bdba, slot, &has_slot_info);
    suplog_header_t sh{};
    bool have_sh = false;
    if (s && s->structlens_count >= 1 && s->structlens[0] >= 20) {
        sh = parse_suplog_header(byte_view(s->data, s->structlens[0], th->endian_file, "supplemental-logging record"));
        have_sh = true;
    }
    if (!have_sh) has_slot_info = 0;
    uint32_t chain1 = s ? s->nk1 : 0;
    uint16_t chain2 = s ? s->nk2 : 0;
    if (irp) {
        // Only a middle piece of a chained row follows the chain, with its own next-row address.
        chain1 = (fb == 0 && nk1 != 0) ? nk1 : 0;
        chain2 = nk2;
    } else if (chain1 == 0 && nk1 != 0) {
        chain1 = nk1;
        chain2 = nk2;
    }
    const uint64_t scn = th->SCN;
    open_lcr_list_t* lcr = nullptr;
    bool by_piece = false;
    if (chain1 != 0) {
        trace_printf(th, "#^^by rowid chain: %08x.%04x\n", chain1, chain2);
        lcr = find_by_xid_rowid_chain(th, th->xid1, th->xid2, th->xid3, static_cast<int>(chain1), chain2, scn,
                                      static_cast<int>(bdba), slot);
        if (lcr && has_slot_info) put_new_dbaslot(lcr, static_cast<int>(sh.bdba), sh.slot);
    } else if (have_sh && has_slot_info) {
        trace_printf(th, "#^^by suplog: %08x.%04x\n", sh.bdba, sh.slot);
        lcr = find_by_xid_rowid(th, th->xid1, th->xid2, th->xid3, static_cast<int>(sh.bdba), sh.slot, scn);
        // The piece's own address joins the row, so that later changes of this piece find it.
        if (lcr) put_new_dbaslot(lcr, static_cast<int>(bdba), slot);
    } else {
        trace_printf(th, "#^^by nothing: %08x.%04x\n", bdba, static_cast<unsigned>(slot));
        lcr = find_by_xid_rowid(th, th->xid1, th->xid2, th->xid3, static_cast<int>(bdba), slot, scn);
        by_piece = true;
    }
    if (!lcr) {
        trace_printf(th, "#^^assembly status NULL\n");
        return nullptr;
    }
    if (have_sh) {
        if (sh.has_row_address) {
            // Only the piece bits: real headers of rows of ordinary tables carry 0x40 and 0x10
            // too (pieces of a chained row, forwarding changes), which are not cluster rows.
            lcr->assembly_status |= sh.assembly_flag & (ASSEMBLY_FIRST_PIECE | ASSEMBLY_LAST_PIECE);
        } else {
            // A header without a row address belongs to a row stored in one piece: that piece
            // is the whole row, whatever its flag says (some deletes lack the last-piece bit).
            lcr->assembly_status |= ASSEMBLY_FIRST_PIECE | ASSEMBLY_LAST_PIECE;
        }
    } else if (by_piece) {
        // Without any supplemental logging the change is all there is of the row.
        lcr->assembly_status |= ASSEMBLY_DELETE_WITHOUT_SUPLOG;
    }
    lcr_add_rp_info(th, lcr, static_cast<int>(bdba), slot);
    return lcr;
}

void set_subtype(open_lcr_list_t* lcr, int subtype, bool only_when_unset) {
    if (!lcr || !lcr->peh) return;
    if (only_when_unset && lcr->entry_subtype != 0) return;
    lcr->entry_type = static_cast<int>(ETYPE_LCR_DATA);
    lcr->entry_subtype = subtype;
    lcr->peh->entry_type = ETYPE_LCR_DATA;
    lcr->peh->entry_subtype = static_cast<uint32_t>(subtype);
}

// Delete plus insert of one row is an update.
void insert_delete_pair_is_update(open_lcr_list_t* lcr) {
    if (lcr && lcr->cc_undo && lcr->cc_redo) set_subtype(lcr, ESTYPE_LCR_UPDATE, false);
}

uint32_t image_tag(int undo_or_redo) { return undo_or_redo == UNDO_SIDE ? TAG_COL_OLD_VALUE : TAG_COL_NEW_VALUE; }

// Object and SCN information; false when the columns are to be skipped.
bool add_info(const row_op& op, open_lcr_list_t* lcr) {
    if (op.is_rollback || !lcr) return false;
    const int enabled = add_scn_obj_info(op.undo_or_redo, lcr, op.th, op.pc, 1, op.rb);
    if (op.pc->mine_skip_unneeded_changes && !enabled) {
        trace_printf(op.th, "column data SKIPPED, table not replicated (mine_skip_unneeded_changes)\n");
        return false;
    }
    return true;
}

plog_entry_header_t* entry_of(const row_op& op, open_lcr_list_t* lcr, bool columns) {
    return op.is_rollback || !lcr || !columns ? nullptr : lcr->peh;
}

// The supplemental columns of the change (after the operation's own elements).
void add_suplog_columns(const row_op& op, open_lcr_list_t* lcr, plog_entry_header_t* peh, size_t first_after,
                        uint32_t tag, int skip_column_data) {
    if (first_after >= op.els.size()) return;  // no supplemental record in this change
    const unsigned char* curbuf = op.els.record().data() + op.els.offset(first_after);
    supl_logging(lcr, curbuf, op.th, peh, op.change_seq, skip_column_data, tag, op.pc, op.rb);
}

// One column per element from element `first` on, NULL where the bitmap says so (or the element
// is empty); columns from `present` on have no element and are NULL. The values go to the column
// encoder through a length list built here; `colnums` null means consecutive columns.
void element_columns(const row_op& op, open_lcr_list_t* lcr, plog_entry_header_t* peh, size_t first, size_t count,
                     size_t present, const byte_view& bitmap, const byte_view* colnums, int firstcol, int slot) {
    if (count == 0) return;
    if (count > SIGNATURE_ENTRIES) bad_row_op(op, "more than 1000 columns");
    uint16_t lens[SIGNATURE_ENTRIES];
    size_t offsets[SIGNATURE_ENTRIES];
    for (size_t i = 0; i < count; ++i) {
        const bool null_bit = bitmap.has(i / 8, 1) && (bitmap.u8(i / 8) & (1u << (i % 8)));
        const size_t length = i < present ? op.els.length(first + i) : 0;
        lens[i] = null_bit || length == 0 ? COLLEN_NULL : static_cast<uint16_t>(length);
        offsets[i] = i < present ? op.els.offset(first + i) : 0;
    }
    dumpcol_listed_image(op.th, image_tag(op.undo_or_redo), peh, lcr, op.pc, firstcol, colnums, op.els.record(), lens,
                         offsets, count, static_cast<int>(op.bdba), slot, op.rb);
}

// `count` length-prefixed columns from `pos` of `values` as one image, numbered from `firstcol`;
// returns the position after them. Without an entry the values are only read.
size_t prefixed_columns(const row_op& op, open_lcr_list_t* lcr, plog_entry_header_t* peh, const byte_view& values,
                        size_t pos, size_t count, int firstcol, int slot) {
    const uint32_t tag = image_tag(op.undo_or_redo);
    dumpcol_pre(op.th, tag, peh);
    for (size_t i = 0; i < count; ++i)
        pos += static_cast<size_t>(dumpcol(static_cast<int>(i), 0, firstcol, 0, 1, nullptr, nullptr, values, pos, op.th,
                                           tag, peh, 0, static_cast<int>(op.bdba), slot, lcr, op.pc, op.rb));
    dumpcol_post(op.th, tag, peh);
    return pos;
}

void add_column_count(const row_op& op, open_lcr_list_t* lcr, size_t count) {
    if (!lcr || op.is_rollback) return;
    if (op.undo_or_redo == UNDO_SIDE)
        lcr->cc_undo = static_cast<uint16_t>(lcr->cc_undo + count);
    else
        lcr->cc_redo = static_cast<uint16_t>(lcr->cc_redo + count);
}

int first_column(const row_op& op, uint32_t bdba, int slot) {
    return supplog_offset(op.th, op.change_seq, bdba, slot, op.undo_or_redo - 1);
}

void trace_null_map(const row_op& op, const byte_view& bitmap, size_t cc) {
    if (!op.th->trace_enabled) return;
    trace_printf(op.th, "null: ");
    for (size_t i = 0; i < cc; ++i) {
        if (i && i % 80 == 0) trace_printf(op.th, "\n      ");
        trace_printf(op.th, "%c", (bitmap.u8(i / 8) & (1u << (i % 8))) ? 'N' : '-');
    }
    trace_printf(op.th, "\n");
}

// A row image stored compressed (a block-level symbol table) cannot be decoded from the change
// alone: the row is reported and its entry dropped rather than written with wrong values.
void refuse_compressed_row(const row_op& op, open_lcr_list_t* lcr) {
    char text[300];
    const char* owner = dict_table_owner_by_id(static_cast<int>(op.th->obj_id), static_cast<int>(op.th->tabn),
                                               op.th->SCN1, op.th->SCN2);
    const char* name = dict_table_name_by_id(static_cast<int>(op.th->obj_id), static_cast<int>(op.th->tabn),
                                             op.th->SCN1, op.th->SCN2);
    snprintf(text, sizeof text,
             "Compressed row images are not supported: the row change of %s.%s (object %u) at RBA "
             "0x%06x.%08x.%04x is not replicated",
             owner ? owner : "?", name ? name : "?", op.th->obj_id, op.rb->RBA1, op.rb->RBA2, op.rb->RBA3);
    dbgprintf(512, "%s\n", text);
    ui_warning(WARN_COMPRESSED_ROW, text);
    if (lcr) lcr->refused = 1;
}

// A compensating change (a rollback applied as redo) only marks the row's piece rolled back.
bool rolled_back_piece(row_op& op, int slot) {
    if (!op.is_rollback) return false;
    rollback_rp(op.pc, op.rb, op.th, op.bdba, slot, op.th->SCN, op.th->rollback_obj_id);
    return true;
}

// The node of the row at this slot of the operation's block, found by the row's address alone.
open_lcr_list_t* row_node(row_op& op, int slot) { return find_row_node(op, op.bdba, slot, 0, 0, false, 0); }

// IRP and ORP: the row piece with its columns.
int op_insert_or_overwrite(row_op& op) {
    need_header(op, 45);
    if (op.hdr.u8(11) & KDO_FLAG_COMPRESSED) {
        const int slot = op.hdr.u16(42);
        if (rolled_back_piece(op, slot)) return 0;
        refuse_compressed_row(op, find_row_node(op, op.bdba, slot, op.hdr.u32(28), op.hdr.u16(32),
                                                op.opcode == KDO_IRP, op.hdr.u8(16)));
        return 0;
    }
    const uint8_t fb = op.hdr.u8(16);
    const size_t cc = op.hdr.u8(18);
    const uint32_t nk1 = op.hdr.u32(28);
    const uint16_t nk2 = op.hdr.u16(32);
    const int slot = op.hdr.u16(42);
    op.th->tabn = op.hdr.u8(44);
    need_header(op, 45 + bitmap_bytes(cc));
    need_elements(op, 1 + cc, "the row's columns");
    const byte_view bitmap = op.hdr.sub(45, bitmap_bytes(cc));
    trace_printf(op.th, "tabn: %u slot: %u(0x%x) flag: 0x%02x cc: %zu nrid: 0x%08x.%x\n", op.th->tabn,
                 static_cast<unsigned>(slot), static_cast<unsigned>(slot), fb, cc, nk1, nk2);
    trace_null_map(op, bitmap, cc);
    if (rolled_back_piece(op, slot)) return 0;
    open_lcr_list_t* lcr = find_row_node(op, op.bdba, slot, nk1, nk2, op.opcode == KDO_IRP, fb);
    // An overwrite counts on either side: seen in undo and redo, it decides by the columns.
    if (op.opcode == KDO_IRP) {
        if (op.undo_or_redo == REDO_SIDE) set_subtype(lcr, ESTYPE_LCR_INSERT, true);
    } else if (lcr) {
        if (lcr->entry_subtype == ESTYPE_ORP_ONCE) {
            set_subtype(lcr, ESTYPE_ORP_TWICE, false);
        } else if (lcr->entry_subtype != ESTYPE_ORP_TWICE) {
            set_subtype(lcr, ESTYPE_ORP_ONCE, false);
        }
    }
    const bool columns = add_info(op, lcr);
    plog_entry_header_t* peh = entry_of(op, lcr, columns);
    element_columns(op, lcr, peh, 1, cc, cc, bitmap, nullptr, first_column(op, op.bdba, slot), slot);
    add_column_count(op, lcr, cc);
    add_suplog_columns(op, lcr, peh, 1 + cc, TAG_COL_SUPLOG_VALUE, 0);
    if (op.opcode == KDO_IRP) {
        insert_delete_pair_is_update(lcr);
    } else if (lcr && lcr->entry_subtype == ESTYPE_ORP_TWICE) {
        if (lcr->cc_undo && lcr->cc_redo)
            set_subtype(lcr, ESTYPE_LCR_UPDATE, false);
        else if (lcr->cc_redo)
            set_subtype(lcr, ESTYPE_LCR_INSERT, false);
        else if (lcr->cc_undo)
            set_subtype(lcr, ESTYPE_LCR_DELETE, false);
    }
    return 0;
}

int op_delete(row_op& op) {
    need_header(op, 19);
    const int slot = op.hdr.u16(16);
    op.th->tabn = op.hdr.u8(18);
    trace_printf(op.th, "itli: %u tabn: %u slot: %u(0x%x)\n", op.hdr.u8(12), op.th->tabn, static_cast<unsigned>(slot),
                 static_cast<unsigned>(slot));
    if (rolled_back_piece(op, slot)) return 0;
    open_lcr_list_t* lcr = row_node(op, slot);
    if (op.undo_or_redo == REDO_SIDE) set_subtype(lcr, ESTYPE_LCR_DELETE, true);
    const bool columns = add_info(op, lcr);
    plog_entry_header_t* peh = entry_of(op, lcr, columns);
    // The undo of an insert: its supplemental columns are the new row's.
    add_suplog_columns(op, lcr, peh, 1, op.undo_or_redo == UNDO_SIDE ? TAG_COL_NEW_VALUE : TAG_COL_SUPLOG_VALUE, 0);
    insert_delete_pair_is_update(lcr);
    return 0;
}

// LKR, CFA, CKI, LMN: the row is touched without column data.
int op_without_columns(row_op& op, int slot, uint32_t nrid1, uint16_t nrid2) {
    if (rolled_back_piece(op, slot)) return 0;
    open_lcr_list_t* lcr = row_node(op, slot);
    if (!lcr) return 0;
    // A forwarding address names where the row now lives: the same row.
    if (nrid1 != 0) put_new_dbaslot(lcr, static_cast<int>(nrid1), nrid2);
    if (op.undo_or_redo == REDO_SIDE) {
        set_subtype(lcr, ESTYPE_LCR_UPDATE, false);
        if (op.opcode != KDO_LMN) lcr->has_non_undo_redo = 1;
    }
    if (op.opcode == KDO_CFA) {
        // The record is taken (its columns without data): the row's entry knows it had one.
        add_suplog_columns(op, lcr, lcr->peh, 1, TAG_COL_SUPLOG_VALUE, 1);
    } else if (op.els.size() > 1 && op.undo_or_redo == UNDO_SIDE) {
        // A piece locked as part of changing a row in several pieces: its undo carries the row's
        // key columns, which the row's entry needs.
        const bool columns = add_info(op, lcr);
        add_suplog_columns(op, lcr, entry_of(op, lcr, columns), 1, TAG_COL_SUPLOG_VALUE, 0);
    }
    return 0;
}

int op_update(row_op& op) {
    need_header(op, 26);
    const uint8_t flag = op.hdr.u8(16);
    op.th->tabn = op.hdr.u8(19);
    const int slot = op.hdr.u16(20);
    const size_t nnew = op.hdr.u8(23);
    const bool kdom2 = (op.hdr.u8(11) & KDO_FLAG_KDOM2) != 0;
    trace_printf(op.th, "tabn: %u slot: %u(0x%x) flag: 0x%02x lock: %u ckix: %u ncol: %u nnew: %zu size: %d\n",
                 op.th->tabn, static_cast<unsigned>(slot), static_cast<unsigned>(slot), flag, op.hdr.u8(17),
                 op.hdr.u8(18), op.hdr.u8(22), nnew, static_cast<int16_t>(op.hdr.u16(24)));
    if (rolled_back_piece(op, slot)) return 0;
    open_lcr_list_t* lcr = row_node(op, slot);
    if (op.undo_or_redo == REDO_SIDE) set_subtype(lcr, ESTYPE_LCR_UPDATE, false);
    const bool columns = add_info(op, lcr);
    plog_entry_header_t* peh = entry_of(op, lcr, columns);
    int firstcol = first_column(op, op.bdba, slot);
    size_t after = 1;
    if (kdom2) {
        // Column lengths in element 2, the values back to back in element 3, from startcol on.
        need_header(op, 30);
        need_elements(op, 4, "the column-array values");
        const int startcol = op.hdr.u16(28);
        if (firstcol == 0) firstcol = startcol + 1;
        prefixed_columns(op, lcr, peh, op.els.at(3), 0, nnew, firstcol, slot);
        after = 4;
    } else if (nnew == 0) {
        // A row cut back: trailing columns set to NULL are no longer stored. The column list
        // names the row's old last position and `ncol` the columns left; the columns between
        // are the new NULLs (the undo lists the same positions with their old values).
        after = op.els.size() >= 2 ? 2 : op.els.size();
        if (op.els.size() >= 3 && op.els.length(2) == 0) after = 3;
        const size_t ncol = op.hdr.u8(22);
        const byte_view list = op.els.at(1);
        if (op.undo_or_redo == REDO_SIDE && list.size() >= 2 && list.u16(0) >= ncol) {
            const size_t count = list.u16(0) - ncol + 1;
            if (count > SIGNATURE_ENTRIES) bad_row_op(op, "more than 1000 columns");
            uint16_t nums[SIGNATURE_ENTRIES];
            for (size_t i = 0; i < count; ++i) nums[i] = static_cast<uint16_t>(ncol + i);
            const byte_view numview(reinterpret_cast<const unsigned char*>(nums), count * 2, ORDER_HOST, "column numbers");
            trace_printf(op.th, "#Row cut back to %zu columns: %zu trailing columns set to NULL\n", ncol, count);
            element_columns(op, lcr, peh, 0, count, 0, byte_view(), &numview, static_cast<int>(ncol) + 1, slot);
            add_column_count(op, lcr, count);
        }
    } else {
        need_header(op, 26 + bitmap_bytes(nnew));
        need_elements(op, 2, "the column numbers");
        const byte_view colnums = op.els.at(1);
        if (colnums.size() < nnew * 2) bad_row_op(op, "column-number list shorter than the number of columns");
        // Values are present up to a column number smaller than its predecessor; the rest
        // are NULLs.
        bool decreasing = false;
        const size_t present = columns_with_values(colnums, nnew, &decreasing);
        if (decreasing) trace_printf(op.th, "#Column number decreasing, treating rest as NULLs.\n");
        need_elements(op, 2 + present, "the changed columns");
        // Without a supplemental record the list's own positions name the columns.
        if (firstcol == 0) firstcol = colnums.u16(0) + 1;
        element_columns(op, lcr, peh, 2, nnew, present, op.hdr.sub(26, bitmap_bytes(nnew)), &colnums, firstcol, slot);
        after = 2 + present;
    }
    add_column_count(op, lcr, nnew);
    add_suplog_columns(op, lcr, peh, after, TAG_COL_SUPLOG_VALUE, 0);
    return 0;
}

// Operation 21: length-prefixed columns from column 0 in the element after the header.
int op_21(row_op& op) {
    need_header(op, 24);
    op.th->tabn = op.hdr.u8(19);
    const int slot = op.hdr.u16(20);
    const size_t nnew = op.hdr.u8(23);
    if (rolled_back_piece(op, slot)) return 0;
    open_lcr_list_t* lcr = row_node(op, slot);
    if (op.undo_or_redo == REDO_SIDE) set_subtype(lcr, ESTYPE_LCR_UPDATE, false);
    const bool columns = add_info(op, lcr);
    plog_entry_header_t* peh = entry_of(op, lcr, columns);
    if (nnew > 0) need_elements(op, 2, "the column data");
    prefixed_columns(op, lcr, peh, op.els.at(1), 0, nnew, first_column(op, op.bdba, slot), slot);
    add_column_count(op, lcr, nnew);
    add_suplog_columns(op, lcr, peh, 2, TAG_COL_SUPLOG_VALUE, 0);
    return 0;
}

// The header shared by QMI and QMD (table number, row count) and their slot list (element 1),
// checked against the elements present.
byte_view multi_row_slots(row_op& op, size_t elements, const char* for_what, size_t* nrow) {
    need_header(op, 19);
    op.th->tabn = op.hdr.u8(13);
    *nrow = op.hdr.u8(18);
    need_elements(op, elements, for_what);
    const byte_view slots = op.els.at(1);
    if (slots.size() < *nrow * 2) bad_row_op(op, "slot list shorter than the number of rows");
    return slots;
}

// QMI: rows inserted together. Element 1 the slots, then (optionally) the row lengths, then
// the rows back to back: fb, lb, cc and cc length-prefixed columns each.
int op_multi_insert(row_op& op) {
    size_t nrow = 0;
    const byte_view slots = multi_row_slots(op, 3, "the slot list and the rows", &nrow);
    size_t rows_at = 2;
    if (op.els.size() >= 4 && op.els.length(2) >= nrow * 2 && op.els.length(2) < nrow * 2 + 4) rows_at = 3;
    const byte_view rows = op.els.at(rows_at);
    size_t pos = 0;
    for (size_t r = 0; r < nrow; ++r) {
        const int slot = slots.u16(r * 2);
        if (!rows.has(pos, 3)) bad_row_op(op, "row header past the rows' element");
        const uint8_t fb = rows.u8(pos);
        const size_t cc = rows.u8(pos + 2);
        pos += 3;
        if (rolled_back_piece(op, slot)) {
            pos = prefixed_columns(op, nullptr, nullptr, rows, pos, cc, 0, slot);
            continue;
        }
        open_lcr_list_t* lcr = find_row_node(op, op.bdba, slot, 0, 0, true, fb);
        if (op.undo_or_redo == REDO_SIDE) set_subtype(lcr, ESTYPE_LCR_INSERT, true);
        const bool columns = add_info(op, lcr);
        pos = prefixed_columns(op, lcr, entry_of(op, lcr, columns), rows, pos, cc, first_column(op, op.bdba, slot), slot);
        add_column_count(op, lcr, cc);
        insert_delete_pair_is_update(lcr);
    }
    return 0;
}

// QMD: rows deleted together, by their slots.
int op_multi_delete(row_op& op) {
    size_t nrow = 0;
    const byte_view slots = multi_row_slots(op, 2, "the slot list", &nrow);
    for (size_t r = 0; r < nrow; ++r) {
        const int slot = slots.u16(r * 2);
        if (rolled_back_piece(op, slot)) continue;
        open_lcr_list_t* lcr = row_node(op, slot);
        if (op.undo_or_redo == REDO_SIDE) set_subtype(lcr, ESTYPE_LCR_DELETE, true);
        add_info(op, lcr);
        insert_delete_pair_is_update(lcr);
    }
    return 0;
}

// Array update: row headers of 28 bytes, the first column numbers, the data lengths and the
// length-prefixed column data of all rows.
int op_array_update(row_op& op) {
    need_header(op, 18);
    const size_t rowcount = op.hdr.u16(16);
    if (rowcount > 256) {
        dbgprintf(512, "###rowcount\n");
        return -1;
    }
    need_elements(op, 5, "the array update's rows");
    const byte_view heads = op.els.at(1), firstcols = op.els.at(2), data = op.els.at(4);
    if (heads.size() < rowcount * 28 || firstcols.size() < rowcount * 2)
        bad_row_op(op, "array update lists shorter than the row count");
    size_t pos = 0;
    for (size_t r = 0; r < rowcount; ++r) {
        const byte_view h = heads.sub(r * 28, 28);
        op.th->tabn = h.u8(19);
        const int slot = h.u16(20);
        const size_t nnew = h.u8(23);
        if (rolled_back_piece(op, slot)) {
            pos = prefixed_columns(op, nullptr, nullptr, data, pos, nnew, 0, slot);
            continue;
        }
        open_lcr_list_t* lcr = row_node(op, slot);
        if (op.undo_or_redo == REDO_SIDE) set_subtype(lcr, ESTYPE_LCR_UPDATE, false);
        const bool columns = add_info(op, lcr);
        pos = prefixed_columns(op, lcr, entry_of(op, lcr, columns), data, pos, nnew, firstcols.u16(r * 2) + 1, slot);
        add_column_count(op, lcr, nnew);
    }
    return 0;
}

int parse_ktb_redo_rowop(row_op& op, bool is_array) {
    if (op.hdr.size() < 12) bad_row_op(op, "operation element shorter than its 12-byte header");
    const uint8_t opcode_byte = op.hdr.u8(10);
    op.opcode = opcode_byte & 0x1F;
    op.bdba = op.hdr.u32(0);
    if (is_array || op.opcode == KDO_ARRAY_UPDATE) {
        op.opcode = KDO_ARRAY_UPDATE;
        return op_array_update(op);
    }
    op.th->bdba = static_cast<int>(op.bdba);
    trace_printf(op.th, "KDO Op code: %s row dependencies Disabled\n  xtype: XA flags: 0x%02x  bdba: 0x%08x  hdba: 0x%08x\n",
                 kdo_opcode(op.opcode), op.hdr.u8(11), op.bdba, op.hdr.u32(4));
    switch (op.opcode) {
    case KDO_IRP:
    case KDO_ORP:
        return op_insert_or_overwrite(op);
    case KDO_DRP:
        return op_delete(op);
    case KDO_LKR:
        need_header(op, 19);
        op.th->tabn = op.hdr.u8(18);
        return op_without_columns(op, op.hdr.u16(16), 0, 0);
    case KDO_URP:
        return op_update(op);
    case KDO_CFA:
        need_header(op, 26);
        op.th->tabn = op.hdr.u8(13);
        return op_without_columns(op, op.hdr.u16(24), op.hdr.u32(16), op.hdr.u16(20));
    case KDO_CKI:
        need_header(op, 24);
        op.th->tabn = op.hdr.u8(11);
        return op_without_columns(op, op.hdr.u16(22), 0, 0);
    case KDO_SKL:
        need_header(op, 14);
        trace_printf(op.th, "SKL slot: %u\n", op.hdr.u8(13));
        return 0;
    case KDO_QMI:
        return op_multi_insert(op);
    case KDO_QMD:
        return op_multi_delete(op);
    case KDO_LMN:
        need_header(op, 14);
        return op_without_columns(op, op.hdr.u8(13), 0, 0);
    case KDO_OP21:
        return op_21(op);
    default:
        dbgprintf(512, "Unimplemented KDO operation %d\n", op.opcode);
        return -1;
    }
}

// The next change of the record applies undo: this change is a compensating one.
bool is_rollback_change(const parser_thread_state_t* th, int change_seq) {
    const int next = change_seq + 1;
    if (next <= 0 || next >= PREPARSED_CHANGES) return false;
    return th->preparsed_opc_major[next] == 5 &&
           (th->preparsed_opc_minor[next] == 6 || th->preparsed_opc_minor[next] == 11);
}

uint32_t preparsed_object(const parser_thread_state_t* th, int change_seq) {
    uint32_t raw = th->preparsed_obj_id[change_seq];
    return th->endian_file == ORDER_HOST ? raw : __builtin_bswap32(raw);
}

}  // namespace

int parse_ktb_redo(parser_config_t* pc, const row_elements& els, parser_thread_state_t* th, int undo_or_redo,
                   int is_array, int opc_major, rb_info_t* rb, int change_seq) {
    size_t op_at = 1;
    if (change_seq == 1 && opc_major == 11 && th->cur_chg_major == 11 && th->cur_chg_minor == 8) {
        op_at = 0;  // the first change of its record, 11.8: no KTB element
    } else {
        ktb_redo_t k;
        // The element is read at its 4-byte-aligned length: the fields sit at the end of that.
        const size_t at = els.offset(0);
        const byte_view& rec = els.record();
        const size_t aligned = (static_cast<size_t>(els.length(0)) + 3) & ~size_t{3};
        const byte_view el = els.size() ? rec.sub(at, std::min(aligned, rec.size() - at)) : els.at(0);
        if (el.size() >= 1 && el.u8(0) == 0) return -1;
        if (!read_ktb_redo(el, &k)) {
            dbgprintf(512, "Unimplemented KTB operation 0x%x at RBA: 0x%06x.%08x.%04x\n", el.size() ? el.u8(0) : 0,
                      rb->RBA1, rb->RBA2, rb->RBA3);
            return -1;
        }
        trace_printf(th, "KTB Redo\nop: 0x%02x  ver: 0x01\nop: %c\n", k.op, ktb_op_to_char(k.op));
        // The undo record's own block header names the transaction; the KTB element of the
        // operation inside it may describe the slot's previous owner.
        if (k.has_xid && (undo_or_redo == REDO_SIDE || th->xid1 == -1)) {
            th->xid1 = k.xid1;
            th->xid2 = k.xid2;
            th->xid3 = static_cast<int>(k.xid3);
        }
        if (k.has_uba) {
            if (undo_or_redo == UNDO_SIDE) {
                th->undo_uba1 = k.uba1;
                th->undo_uba2 = k.uba2;
                th->undo_uba3 = k.uba3;
            } else {
                th->redo_uba1 = k.uba1;
                th->redo_uba2 = k.uba2;
                th->redo_uba3 = k.uba3;
            }
        }
    }

    // Rollback detection.
    const bool rollback = is_rollback_change(th, change_seq);
    if (rollback) {
        th->rollback_obj_id = preparsed_object(th, change_seq + 1);
        if (th->obj_id == 0) th->obj_id = th->rollback_obj_id;
    } else if (th->rollback_in_progress && !(th->cur_chg_major == 5 && (th->cur_chg_minor == 6 || th->cur_chg_minor == 11))) {
        rollback_to_plog(pc, th, rb);
        th->rollback_in_progress = 0;
    }

    if (opc_major != 11) return -1;  // index (10) and LOB (26) operations have parsers of their own
    if (els.size() <= op_at) {
        dbgprintf(512, "Row change without its operation element at RBA: 0x%06x.%08x.%04x\n", rb->RBA1, rb->RBA2,
                  rb->RBA3);
        return -1;
    }
    row_op op{pc, rb, th, els.from(op_at), undo_or_redo, change_seq, rollback, els.at(op_at), 0, 0};
    return parse_ktb_redo_rowop(op, is_array != 0) < 0 ? -1 : 0;
}

// ---- Pre-parse ---------------------------------------------------------------------------------

void suplog_preparse_row(parser_thread_state_t* th, const row_elements& els, int change_seq) {
    // els: KTB element, operation element, the operation's elements, then the supplemental record.
    const byte_view hdr = els.at(1);
    if (hdr.size() < 12) {
        suplog_preparse_parts(th, els.record(), nullptr, nullptr, 0, -1, change_seq, 0, 0, 0, 0);
        return;
    }
    const uint32_t bdba = hdr.u32(0);
    const int opcode = hdr.u8(10) & 0x1F;
    int slot = 0;
    size_t next = 2;  // the first element after the operation's own
    uint32_t nk1 = 0;
    uint8_t nk2 = 0;
    auto u16_at = [&](size_t pos) { return hdr.has(pos, 2) ? hdr.u16(pos) : 0; };
    switch (opcode) {
    case KDO_URP: {
        slot = u16_at(20);
        const size_t nnew = hdr.has(23, 1) ? hdr.u8(23) : 0;
        const byte_view colnums = els.at(2);
        next = 3;
        if (nnew == 0) {
            if (els.size() > 3 && els.length(3) == 0) next = 4;
            break;
        }
        bool decreasing = false;
        next += columns_with_values(colnums, nnew, &decreasing);
        if (decreasing) trace_printf(th, "#preparse URP: next column number decreases, assuming trailing NULLs\n");
        break;
    }
    case KDO_IRP:
    case KDO_ORP: {
        slot = u16_at(42);
        const uint8_t fb = hdr.has(16, 1) ? hdr.u8(16) : 0;
        const size_t cc = hdr.has(18, 1) ? hdr.u8(18) : 0;
        next = 2 + cc;
        if (fb == 0 || fb == 0x28 || fb == 0x29 || ((fb & FB_H) && (fb & FB_P))) {
            nk1 = hdr.has(28, 4) ? hdr.u32(28) : 0;
            nk2 = static_cast<uint8_t>(u16_at(32));
            if (nk1) trace_printf(th, "^^change has nrid %d: %08x.%04x\n", change_seq, nk1, nk2);
        }
        break;
    }
    case KDO_DRP:
    case KDO_LKR:
        slot = u16_at(16);
        break;
    case KDO_CFA:
        slot = u16_at(24);
        break;
    case KDO_CKI:
        slot = u16_at(22);
        break;
    case KDO_LMN:
        slot = hdr.has(13, 1) ? hdr.u8(13) : 0;
        break;
    case KDO_QMD:
        slot = -1;
        next = 3;
        break;
    case KDO_QMI:
        slot = -1;
        next = els.size();  // rows to the end
        break;
    default:
        next = els.size();
        break;
    }
    const change_frame_t& c = els.change();
    const size_t base = c.element_lengths.size() - els.size();  // index of els.at(0) in the change
    int first = -1;
    // A supplemental record starts with a header of at least 20 bytes; anything shorter (the
    // empty element of a row cut back) is not one.
    if (next < els.size() && els.length(next) >= 20) first = static_cast<int>(base + next);
    suplog_preparse_parts(th, els.record(), c.element_offsets.data(), c.element_lengths.data(),
                          static_cast<int>(c.element_lengths.size()), first, change_seq, bdba, slot, nk1, nk2);
}

int pre_parse_change_11_ANY(int change_seq, parser_config_t*, rb_info_t*, parser_thread_state_t* th,
                            const byte_view& rec, const change_frame_t& change) {
    if (change.header.code == 8 && change_seq == 1) return static_cast<int>(change.length);
    suplog_preparse_row(th, row_elements(rec, change, 0), change_seq);
    return static_cast<int>(change.length);
}

// ---- Redo changes ------------------------------------------------------------------------------

int parse_change_11_ANY(int change_seq, parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th,
                        const byte_view& rec, const change_frame_t& change) {
    trace_chgheader_undo_redo(change_seq, change.header, th);
    // Without an undo record in this record (compensating changes, changes without undo) the
    // change header names the object.
    if (th->obj_id == 0) th->obj_id = change.header.obj;
    parse_ktb_redo(pc, row_elements(rec, change, 0), th, REDO_SIDE, 0, change.header.layer, rb, change_seq);
    return static_cast<int>(change.length);
}

int parse_change_11_ANY_array(int change_seq, parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th,
                              const byte_view& rec, const change_frame_t& change) {
    trace_chgheader_undo_redo(change_seq, change.header, th);
    if (th->obj_id == 0) th->obj_id = change.header.obj;
    parse_ktb_redo(pc, row_elements(rec, change, 0), th, REDO_SIDE, 1, 11, rb, change_seq);
    return static_cast<int>(change.length);
}
