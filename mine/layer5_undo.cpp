// Undo records and the layouts of layer 5. An undo record (5.1, 5.24) is written with every data
// change: its block header names the transaction (every later change of the record belongs to
// it) and its record header the object and the operation being undone; the rest of the change is
// the undo half of that operation, which the row and index parsers read. 5.6 and 5.11 are undo
// being applied (a rollback): their undo record header tells the row parsers which undo record
// was rolled back. 5.8 and 5.23 are only traced.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "mine/layer5.h"
#include "mine/row_operations.h"
#include "runtime/diag.h"

// ---- Element readers -------------------------------------------------------------------------

bool read_ktudb(const byte_view& el, chgdata_5_1_p2_ktudb_t* out) {
    if (el.size() < KTUDB_SIZE) return false;
    *out = {};
    out->siz = el.u16(0);
    out->spc = el.u16(2);
    out->flg = el.u16(4);
    out->fill1 = el.u16(6);
    out->xid1 = el.u16(8);
    out->xid2 = el.u16(10);
    out->xid3 = el.u32(12);
    out->seq = el.u16(16);
    out->rec = el.u8(18);
    out->fill10 = el.u8(19);
    return true;
}

bool read_undo_record_header(const byte_view& el, undo_record_header_t* out) {
    const size_t n = el.size();
    if (n != 24 && n != 28 && n != 48 && n != 72 && n != 76) return false;
    *out = {};
    out->length = static_cast<uint16_t>(n);
    out->objn = el.u32(0);
    memcpy(&out->objn_raw, el.bytes(0, 4).data(), 4);
    out->objd = el.u32(4);
    out->tsn = el.u32(8);
    out->prev_ctl_pre = el.u32(12);
    out->opc_major = el.u8(16);
    out->opc_minor = el.u8(17);
    out->slt = el.u8(18);
    out->rci = el.u8(19);
    out->tb_undo = el.u16(20);
    if (n < 48) return true;
    // The 76-byte form has 4 more bytes after the first 24.
    const size_t b = n == 76 ? 28 : 24;
    out->prev_ctl_uba1 = el.u32(b);
    out->prev_ctl_uba2 = el.u16(b + 4);
    out->prev_ctl_uba3 = el.u8(b + 6);
    out->prev_ctl_max_commit_scn2 = el.u32(b + 8);
    out->prev_ctl_max_commit_scn1 = el.u16(b + 12);
    out->prev_ctl_prev_commit_scn2 = el.u32(b + 16);
    out->prev_ctl_prev_commit_scn1 = el.u16(b + 20);
    if (n < 72) return true;  // the 48-byte form ends with the fillers after these
    out->txn_start_scn2 = el.u32(b + 28);
    out->txn_start_scn1 = el.u16(b + 32);
    out->prev_brb = el.u32(b + 36);
    out->prev_bcl = el.u32(b + 40);
    out->logon_user = el.u32(b + 44);
    return true;
}

bool read_ktuxvoff(const byte_view& el, ktuxvoff_t* out) {
    if (el.size() < KTUXVOFF_SIZE) return false;
    out->ktuxvoff = el.u16(0);
    out->ktuxvflg = el.u32(4);
    return true;
}

bool read_chgdata_5_23(const byte_view& el, chgdata_5_23_t* out) {
    if (el.size() < CHGDATA_5_23_SIZE) return false;
    out->xid1 = el.u16(0);
    out->xid2 = el.u16(2);
    out->xid3 = el.u32(4);
    return true;
}

int undo_segment_from_class(uint16_t cls) {
    if (cls < UNDO_HEADER_CLASS_BASE) return -1;
    return (cls - UNDO_HEADER_CLASS_BASE) / 2;
}

byte_view change_element(const byte_view& rec, const change_frame_t& change, size_t n) {
    if (n == 0 || n > change.element_lengths.size()) return byte_view(rec.data(), 0, ORDER_HOST, rec.source());
    return rec.sub(change.element_offsets[n - 1], change.element_lengths[n - 1]);
}

void report_layer5_invalid_data(const rb_info_t* rb, const change_frame_t& change, const char* what) {
    char text[400];
    snprintf(text, sizeof text, "Invalid data in change %u.%u of the record at RBA 0x%06x.%08x.%04x: %s; change skipped",
             change.header.layer, change.header.code, rb->RBA1, rb->RBA2, rb->RBA3, what);
    dbgprintf(512, "%s\n", text);
    ui_warning(WARN_LAYER5_INVALID_DATA, text);
}

// ---- Handlers --------------------------------------------------------------------------------

namespace {

int change_length(const change_frame_t& change) { return static_cast<int>(change.length); }

void dump_change_data(const char* label, const byte_view& rec, const change_frame_t& change, int limit) {
    if (!is_debug_level_enabled(4)) return;
    int n = static_cast<int>(change.length);
    if (limit > 0 && n > limit) n = limit;
    dump(4, label, rec.data() + change.offset, n);
}

void trace_tablespace_line(parser_thread_state_t* th, const undo_record_header_t& u) {
    trace_printf(th, (u.tb_undo & TB_UNDO_TABLESPACE) ? "Tablespace Undo:  Yes \n" : "Tablespace Undo:  No \n");
}

// The 24/28-byte undo record header (also the first part of the longer ones).
void print_ktubu(parser_thread_state_t* th, const undo_record_header_t& u, bool user_undo_done) {
    th->obj_id = u.objn;
    if (!th->trace_enabled) return;
    trace_printf(th, "ktubu redo: slt: %hd rci: %hhd opc: %hhd.%hhd objn: %u objd: %u tsn: %d\n",
                 static_cast<short>(u.slt), static_cast<signed char>(u.rci), static_cast<signed char>(u.opc_major),
                 static_cast<signed char>(u.opc_minor), u.objn, u.objd, static_cast<int>(u.tsn));
    trace_printf(th, user_undo_done ? "Undo type:  Regular undo       Undo type:  User undo done   Last buffer split:  No \n"
                                    : "Undo type:  Regular undo       Undo type:  Last buffer split:  No \n");
    trace_tablespace_line(th, u);
    trace_printf(th, "             0x%08x\n", u.prev_ctl_pre);
}

void print_ktubl(parser_thread_state_t* th, const undo_record_header_t& u) {
    th->obj_id = u.objn;
    if (!th->trace_enabled) return;
    const char* fmt = u.length == 76 && th->compatibility_vsn >= 0x0B200000
                          ? "ktubl redo: slt: %hd rci: %hhd opc: %hhd.%hhd [objn: %d objd: %d tsn: %d]\n"
                          : "ktubl redo: slt: %hd rci: %hhd opc: %hhd.%hhd objn: %d objd: %d tsn: %d\n";
    trace_printf(th, fmt, static_cast<short>(u.slt), static_cast<signed char>(u.rci), static_cast<signed char>(u.opc_major),
                 static_cast<signed char>(u.opc_minor), static_cast<int>(u.objn), static_cast<int>(u.objd),
                 static_cast<int>(u.tsn));
    trace_printf(th, "Undo type:  Regular undo        Begin trans    Last buffer split:  No \n");
    trace_printf(th, u.length == 76 && (u.tb_undo & TB_UNDO_TEMPORARY) ? "Temp Object:  Yes \n" : "Temp Object:  No \n");
    trace_tablespace_line(th, u);
    trace_printf(th, "             0x%08x  prev ctl uba: 0x%08x.%04hx.%02hhx \n", u.prev_ctl_pre, u.prev_ctl_uba1,
                 u.prev_ctl_uba2, u.prev_ctl_uba3);
    trace_printf(th, "prev ctl max cmt scn:  0x%04hx.%08x  prev tx cmt scn:  0x%04hx.%08x \n", u.prev_ctl_max_commit_scn1,
                 u.prev_ctl_max_commit_scn2, u.prev_ctl_prev_commit_scn1, u.prev_ctl_prev_commit_scn2);
    if (u.length == 72) {
        trace_printf(th, "txn start scn:  0x%04hx.%08x  logon user: %d  prev brb: %d  prev bcl: %d ", u.txn_start_scn1,
                     u.txn_start_scn2, static_cast<int>(u.logon_user), static_cast<int>(u.prev_brb),
                     static_cast<int>(u.prev_bcl));
    } else if (u.length == 76) {
        trace_printf(th, "txn start scn:  0x%04hx.%08x  logon user: %d  prev brb: %d  prev bcl: %d BuExt idx: 0 flg2: 0\n",
                     u.txn_start_scn1, u.txn_start_scn2, static_cast<int>(u.logon_user), static_cast<int>(u.prev_brb),
                     static_cast<int>(u.prev_bcl));
    }
}

void unknown_kt_operation(parser_thread_state_t* th, size_t length) {
    dbgprintf(512, "Unknown 5.1 kt operation (0x%x)\n", static_cast<unsigned>(length));
    trace_printf(th, "Unknown 5.1 kt operation (0x%x)\n", static_cast<unsigned>(length));
}

}  // namespace

int pre_parse_change_5_1(int change_seq, parser_config_t*, rb_info_t*, parser_thread_state_t* th, const byte_view& rec,
                         const change_frame_t& change) {
    const int code = change.header.code;
    const bool rollback_marker = code == 6 || code == 11;
    const byte_view el = change_element(rec, change, rollback_marker ? 1 : 2);
    undo_record_header_t u;
    if (!read_undo_record_header(el, &u)) {
        unknown_kt_operation(th, el.size());
        return -1;
    }
    th->preparsed_obj_id[change_seq] = u.objn_raw;
    // With many transactions open, the record's transaction: its lookup slot is asked for now,
    // the transaction after the pre-parse pass (parse_record_changes). Its XID is in the undo
    // block header (element 1) at 8, 10 and 12.
    if (code == 1 && !th->has_prefetch_xid && many_open_transactions()) {
        const byte_view ktudb = change_element(rec, change, 1);
        if (ktudb.has(0, KTUDB_SIZE))
            note_record_xid(th, ktudb.u16(8), ktudb.u16(10), static_cast<int>(ktudb.u32(12)));
    }
    if (rollback_marker) {
        th->rb_ktubu_dba = change.header.dba;
        th->rb_ktubu_rci = u.rci;
        th->rb_ktubu_slt = u.slt;
        th->preparsed_opc_major[change_seq] = 5;
        th->preparsed_opc_minor[change_seq] = static_cast<uint8_t>(code);
        return change_length(change);
    }
    if (th->undo_ktubu_dba == 0) th->undo_ktubu_dba = change.header.dba;
    th->undo_ktubu_rci = u.rci;
    th->undo_ktubu_slt = u.slt;
    th->preparsed_opc_major[change_seq] = u.opc_major;
    th->preparsed_opc_minor[change_seq] = u.opc_minor;
    // The row operation undone and its supplemental record, from element 3 on. Index undo
    // keeps its supplemental logging elsewhere.
    th->preparsed_suplog[change_seq] = 0;
    if (u.opc_major == 11 && change.element_lengths.size() > 3)
        suplog_preparse_row(th, row_elements(rec, change, 2), change_seq);
    return change_length(change);
}

int parse_change_5_1(int change_seq, parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, const byte_view& rec,
                     const change_frame_t& change) {
    trace_chgheader_undo_redo(change_seq, change.header, th);
    dump_change_data("5.1 data", rec, change, 0);
    chgdata_5_1_p2_ktudb_t d;
    if (!read_ktudb(change_element(rec, change, 1), &d)) {
        // Without the undo block header the record's transaction is unknown: nothing after this
        // change can be attributed, so the pass over the record ends here.
        report_layer5_invalid_data(rb, change, "undo block header shorter than 20 bytes");
        return -1;
    }
    if (th->trace_enabled) {
        trace_printf(th, "ktudb redo: siz: %hd spc: %hu flg: 0x%04hx seq: 0x%04hx rec: 0x%02hhx\n",
                     static_cast<short>(d.siz), d.spc, d.flg, d.seq, d.rec);
        trace_printf(th, "            xid:  0x%04hx.%03hx.%08x  \n", d.xid1, d.xid2, d.xid3);
    }
    th->xid1 = d.xid1;
    th->xid2 = d.xid2;
    th->xid3 = static_cast<int>(d.xid3);

    const byte_view el = change_element(rec, change, 2);
    undo_record_header_t u;
    if (!read_undo_record_header(el, &u)) {
        unknown_kt_operation(th, el.size());
        return -1;
    }
    if (u.is_ktubl()) {
        print_ktubl(th, u);
    } else {
        print_ktubu(th, u, false);
    }

    // The rest of the change is the undo half of the operation undone.
    const int major = u.opc_major, minor = u.opc_minor;
    const size_t rest = change.element_lengths.size() > 2 ? change.element_lengths[2] : 0;
    const bool known_space_undo = (major == 14 && minor == 5 && rest == 24) || (major == 22 && minor == 3 && rest == 20) ||
                                  major == 13;
    if (known_space_undo) {
        if (pc->mine_skip_unneeded_changes) {
            trace_printf(th, "rest of change SKIPPED due to mine_skip_unneeded_changes, opc: %d.%d\n", major, minor);
            return change_length(change);
        }
        // Extent map, file space header, freelist and bitmap undo: space management, of no
        // interest to replication; the trace names only the 13.x operations it cannot lay out.
        if (major == 13) {
            switch (minor) {
            case 9: case 14: case 16: case 23: case 25: case 29:
                break;
            case 50:
                trace_printf(th, "KTSL: ToDo 13.50\n");
                break;
            case 56:
                trace_printf(th, "KTSL: ToDo 13.56\n");
                break;
            default:
                trace_printf(th, "Unknown op %d.%d\n", major, minor);
            }
        }
        return change_length(change);
    }
    if (change.element_lengths.size() > 2) {
        // The undo half of the operation: the KTB element and the row operation from element 3.
        parse_ktb_redo(pc, row_elements(rec, change, 2), th, UNDO_SIDE, 0, major, rb, change_seq);
    }
    return change_length(change);
}

namespace {

// The undo record header that 5.6 and 5.11 carry as their first element, traced. False when it
// is not one (the record's parsing then stops, as for an unknown undo operation).
bool trace_applied_undo_header(int change_seq, parser_thread_state_t* th, const byte_view& rec,
                               const change_frame_t& change, const char* dump_label) {
    trace_chgheader_undo_redo(change_seq, change.header, th);
    dump_change_data(dump_label, rec, change, 64);
    undo_record_header_t u;
    const byte_view el = change_element(rec, change, 1);
    if (!read_undo_record_header(el, &u)) {
        unknown_kt_operation(th, el.size());
        return false;
    }
    print_ktubu(th, u, true);
    return true;
}

}  // namespace

int parse_change_5_6(int change_seq, parser_config_t*, rb_info_t* rb, parser_thread_state_t* th, const byte_view& rec,
                     const change_frame_t& change) {
    if (!trace_applied_undo_header(change_seq, th, rec, change, "5.6 dump")) return -1;
    if (change.element_lengths.size() > 1) {
        ktuxvoff_t x;
        if (!read_ktuxvoff(change_element(rec, change, 2), &x)) {
            report_layer5_invalid_data(rb, change, "ktuxvoff element shorter than 8 bytes");
            return change_length(change);
        }
        trace_printf(th, "ktuxvoff: 0x%04hx  ktuxvflg: 0x%04hx\n", x.ktuxvoff, static_cast<uint16_t>(x.ktuxvflg));
    }
    return change_length(change);
}

int parse_change_5_11(int change_seq, parser_config_t*, rb_info_t*, parser_thread_state_t* th, const byte_view& rec,
                      const change_frame_t& change) {
    if (!trace_applied_undo_header(change_seq, th, rec, change, "5.11 dump")) return -1;
    return change_length(change);
}

int parse_change_5_8(int change_seq, parser_config_t*, rb_info_t*, parser_thread_state_t* th, const byte_view& rec,
                     const change_frame_t& change) {
    // Traced only: nothing in it is needed to replicate the transaction.
    trace_chgheader_undo_redo(change_seq, change.header, th);
    dump_change_data("5.8", rec, change, 0);
    return change_length(change);
}

int parse_change_5_23(int change_seq, parser_config_t*, rb_info_t* rb, parser_thread_state_t* th, const byte_view& rec,
                      const change_frame_t& change) {
    trace_chgheader_undo_redo(change_seq, change.header, th);
    dump_change_data("5.23", rec, change, 0);
    chgdata_5_23_t x;
    if (!read_chgdata_5_23(change_element(rec, change, 1), &x)) {
        report_layer5_invalid_data(rb, change, "element shorter than 8 bytes");
        return change_length(change);
    }
    trace_printf(th, "Block level recovery disabled for transaction 0x%04hx.%03hx.%08x\n", x.xid1, x.xid2, x.xid3);
    return change_length(change);
}
