// Units handed to the parser: the two header units of a log and the redo records. A record is
// laid out by its VLD, cut into its change vectors, and each change is dispatched by its layer
// and code in two passes (a pre-parse pass collecting what must be known about every change of
// the record before any is interpreted, then the parse pass); the record ends with the
// end-of-record steps of transaction assembly.
//
// Nothing here interprets a change's payload: that belongs to the handlers of each layer.
#include "mine/record_framing.h"
#include "mine/row_operations.h"

#include <cinttypes>
#include <algorithm>
#include <cstring>
#include <string>

#include "mine/end_of_record.h"
#include "mine/layer5.h"
#include "plog/plog_writer.h"
#include "runtime/byteorder.h"
#include "runtime/diag.h"
#include "runtime/reusable.h"
#include "runtime/memacc.h"
#include "runtime/redo_time.h"

namespace {

// Shared by every call in the process, not kept per thread: parse_change sets it after each change
// to layer * 1000 + code (change 11.5 gives 11005), and it is read only by the unknown-opcode and
// invalid-length messages, which print it as the change before.
int previous_opcode = 0;  // layer * 1000 + code of the change parsed before

// Formats the three RBA parts in hex, zero-padded to 6, 8 and 4 digits and joined by dots; 64
// bytes hold even three full 8-digit parts.
std::string rba_text(const rb_info_t* rb) {
    char t[64];
    snprintf(t, sizeof t, "0x%06x.%08x.%04x", rb->RBA1, rb->RBA2, rb->RBA3);
    return t;
}

// Adds the record's RBA and byte count to the message, limited to 400 bytes by snprintf, and
// reports it through ui_fatal. It is declared noreturn, so callers place nothing after the call.
[[noreturn]] void bad_record(int errorno, const rb_info_t* rb, const char* what) {
    char text[400];
    snprintf(text, sizeof text, "%s (record at RBA %s, %u bytes)", what, rba_text(rb).c_str(), rb->bytes_read);
    ui_fatal(errorno, text);
}

// Owns the text dtime returns and frees it with free_c when the scope ends. Copying is deleted so
// the text is freed exactly once.
struct dtime_text {
    char* text;
    explicit dtime_text(uint32_t t) : text(dtime(t)) {}
    ~dtime_text() { free_c(text); }
    dtime_text(const dtime_text&) = delete;
    dtime_text& operator=(const dtime_text&) = delete;
};

// Changes not interpreted when the configuration asks to skip what replication never needs.
bool is_unneeded_change(int layer, int code) {
    // A code not listed for its layer, and every code of an unlisted layer, gives false.
    // has_layer_handler also reuses this list: for layers 13, 14, 17, 18, 22 and 23 it counts
    // exactly these codes as handled.
    switch (layer) {
    case 4:
        return code == 1 || code == 7;
    case 5:
        return code == 6 || code == 8 || code == 11 || code == 23;
    case 13:
        switch (code) {
        case 5: case 6: case 7: case 13: case 15: case 17: case 18: case 19: case 21: case 22:
        case 24: case 28: case 41: case 42: case 43: case 45: case 49: case 53: case 55:
            return true;
        default:
            return false;
        }
    case 14:
        return code == 1 || code == 2 || code == 4;
    case 17:
        return code == 3 || code == 28;
    case 18:
        return code == 3;
    case 22:
        return code == 2 || code == 5;
    case 23:
        return code == 1 || code == 3;
    default:
        return false;
    }
}

// Operation codes that have a handler of their layer. The handlers come with the layers'
// decoders; a change whose handler this build lacks is passed over by its length.
bool has_layer_handler(int layer, int code) {
    // A false result sends parse_change to its unknown-opcode branch. A true result only sends the
    // change to dispatch_change, which interprets layers 5 and 11 alone. For example, 10.2 and
    // 24.1 are accepted here but get -2 there, so they are traced and passed over by their length.
    switch (layer) {
    case 4:
        return code == 1 || code == 7;
    case 5:
        return code == 1 || code == 2 || code == 4 || code == 6 || code == 8 || code == 11 || code == 19 ||
               code == 20 || code == 23 || code == 24;
    case 10:
        return (code >= 2 && code <= 19) || code == 23 || code == 30 || code == 31 || code == 35;
    case 11:
        return (code >= 2 && code <= 6) || (code >= 8 && code <= 12) || code == 16 || code == 17 || code == 19;
    case 13:
    case 14:
    case 17:
    case 18:
    case 22:
    case 23:
        return is_unneeded_change(layer, code);
    case 19:
        return code == 1 || code == 2;
    case 24:
        return code == 1 || code == 4 || code == 5 || code == 6 || code == 10 || code == 11;
    case 26:
        return code == 2 || code == 6;
    default:
        return false;
    }
}

// Row changes of layer 11 that the row parser reads (array changes included).
bool is_row_change(int code) {
    // Matches layer 11's list in has_layer_handler except code 17. So 11.17 reaches
    // dispatch_change, gets -2 there and is passed over by its length.
    return (code >= 2 && code <= 6) || (code >= 8 && code <= 12) || code == 16 || code == 19;
}

// Reads through memcpy so the pointer needs no alignment. The value is byte-swapped only when the
// log was found to be big endian.
uint32_t log_u32_at(const parser_thread_state_t* th, const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return th->endian_file == ORDER_BIG_ENDIAN ? __builtin_bswap32(v) : v;
}
uint16_t log_u16_at(const parser_thread_state_t* th, const unsigned char* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return th->endian_file == ORDER_BIG_ENDIAN ? __builtin_bswap16(v) : v;
}

// endian_file 0 means the order is not known yet. The first unit of any type fixes it, and later
// calls leave it as it is.
void ensure_byte_order(reader_status_t* st, parser_thread_state_t* th) {
    if (th->endian_file == 0) set_thstate_byteorder(st, th);
}

}  // namespace

// Layout read here: byte 0 is the layer, byte 1 the code, 2–3 the class (plus enc before 12c), 4–7
// afn in the low half and the high half of obj, 8 dba, 12 SCN base, 16 wrap, 20 seq, 21 typ, 22
// the low half of obj, and from 12c con_id at 24 and flags at 28. At least CHANGE_HEADER_SIZE
// bytes are fetched even when a smaller size is passed.
change_header_t decode_change_header(const byte_view& rec, size_t at, size_t change_header_size) {
    // One check of the whole header against the record (a header passing its end is the fatal
    // report of that read), then its fields read directly.
    const unsigned char* p =
        rec.bytes(at, std::max(change_header_size, static_cast<size_t>(CHANGE_HEADER_SIZE))).data();
    const bool swap = rec.swapped();
    const auto u16 = [&](size_t o) -> uint16_t {
        uint16_t v;
        memcpy(&v, p + o, 2);
        return swap ? __builtin_bswap16(v) : v;
    };
    const auto u32 = [&](size_t o) -> uint32_t {
        uint32_t v;
        memcpy(&v, p + o, 4);
        return swap ? __builtin_bswap32(v) : v;
    };
    // Value-initialised, so fields the format lacks read as 0: con_id and flags before 12c, enc
    // from 12c on.
    change_header_t h{};
    h.layer = p[0];
    h.code = p[1];
    const uint16_t cls_enc = u16(2);
    // From 12c the whole 16 bits are the class. Before that the high byte is enc: 0x0201 gives cls
    // 1 and enc 2.
    if (change_header_size >= CHANGE_HEADER_SIZE_12C) {
        h.cls = cls_enc;
        h.con_id = u32(24);
        h.flags = u32(28);
    } else {
        h.cls = static_cast<uint16_t>(cls_enc & 0xFF);
        h.enc = static_cast<uint8_t>(cls_enc >> 8);
    }
    const uint32_t afn_obj = u32(4);
    h.afn = static_cast<uint16_t>(afn_obj & 0xFFFF);
    h.dba = u32(8);
    h.scn_base = u32(12);
    h.scn_wrap = u16(16);
    h.seq = p[20];
    h.typ = p[21];
    // The object number joins the high half of the word at 4 with the 16 bits at 22: afn_obj
    // 0x00120005 and 0x0034 give afn 5 and obj 0x00120034.
    h.obj = ((afn_obj >> 16) << 16) | u16(22);
    return h;
}

// The first entry of the length array is the array's own byte size, so dividing it by 2 gives the
// entry count: 6 gives 3 entries, the array and two elements. Every entry, the first one included,
// is added after align to 4, on top of CHANGE_HEADER_SIZE.
int len_by_header_list(const unsigned char* v_lens, int swap) {
    auto entry = [&](int i) {
        uint16_t v;
        memcpy(&v, v_lens + 2 * i, 2);
        return swap ? __builtin_bswap16(v) : v;
    };
    int entries = entry(0) / 2;
    int len = CHANGE_HEADER_SIZE;
    for (int i = 0; i < entries; ++i) len += align(entry(i), 4);
    return len;
}

// Returns 0 when set_by_VLD marks the record to be skipped. mine_redo_block_int takes 0 as nothing
// to parse.
uint32_t record_header_length(const reader_status_t* st, unsigned vld) {
    redoblock_pos_t p = set_by_VLD(vld, st);
    return p.skip ? 0 : static_cast<uint32_t>(p.len);
}

// Frames into a new vector and trims it to the changes actually framed.
std::vector<change_frame_t> frame_record(const byte_view& rec, uint32_t header_length, const rb_info_t* rb,
                                         size_t change_header_size) {
    std::vector<change_frame_t> changes;
    changes.resize(frame_record_into(changes, rec, header_length, rb, change_header_size));
    return changes;
}

// Walks the changes from the end of the record header. Each change is a header, then a 16-bit
// length array whose first entry is its own byte size, then the elements, each at an offset
// aligned to 4. Frames past the returned count keep stale contents from earlier records, so
// callers must take only the returned count.
size_t frame_record_into(std::vector<change_frame_t>& changes, const byte_view& rec, uint32_t header_length,
                       const rb_info_t* rb, size_t change_header_size) {
    // The frames and their element lists are reused: a frame keeps its lists' room from earlier
    // records, and frames past this record's stay as they are.
    size_t used = 0;
    // The vector grows only when every frame in it is in use. clear keeps the lists' capacity, so
    // steady state allocates nothing.
    auto next_frame = [&]() -> change_frame_t& {
        if (used == changes.size()) changes.emplace_back();
        change_frame_t& f = changes[used++];
        f.element_offsets.clear();
        f.element_lengths.clear();
        return f;
    };
    size_t pos = header_length;
    const size_t end = rec.size();
    while (pos < end) {
        // Checked before a frame is taken, so no more than MAX_CHANGES_PER_RECORD frames are ever
        // counted.
        if (used >= static_cast<size_t>(MAX_CHANGES_PER_RECORD))
            bad_record(-7024, rb, "Redo record with more than 255 changes");
        // The whole change header must fit before decode_change_header reads it.
        if (end - pos < change_header_size) {
            char what[120];
            snprintf(what, sizeof what, "Change #%zu header runs past the record's end", used + 1);
            bad_record(-7023, rb, what);
        }
        const size_t number = used + 1;
        change_frame_t& f = next_frame();
        f.offset = static_cast<uint32_t>(pos);
        f.header = decode_change_header(rec, pos, change_header_size);
        // The 0.0 frame has already been counted by next_frame, with length 0. Both passes stop on
        // it: pre_parse_change returns its length 0, and parse_change returns -1.
        if (f.header.layer == 0 && f.header.code == 0) {
            // A change that cannot be measured: it ends the record's changes.
            f.length = 0;
            break;
        }
        // Fewer than 2 bytes behind the header leave no room for even the array's first entry.
        if (end - pos < change_header_size + 2) {
            // Real records end with a change header and no length array behind it: a change
            // without elements, whose length is what is left of the record.
            f.length = static_cast<uint32_t>(end - pos);
            break;
        }
        // Read in the record's byte order. It must be at least 2 and even, and it must fit in what
        // follows the header: 6 passes and means 2 elements, while 5 or 0 is fatal.
        const uint16_t array_bytes = rec.u16(pos + change_header_size);
        if (array_bytes < 2 || array_bytes % 2 != 0 || static_cast<size_t>(array_bytes) > end - pos - change_header_size) {
            char what[160];
            snprintf(what, sizeof what, "Change #%zu has a length array of %u bytes that does not fit the record",
                     number, array_bytes);
            bad_record(-7023, rb, what);
        }
        const int entries = array_bytes / 2;
        // The first entry describes the array itself, so the number of elements is one less than
        // the number of entries.
        const size_t count = static_cast<size_t>(entries - 1);
        f.element_offsets.resize(count);
        f.element_lengths.resize(count);
        // The first element starts after the header and the aligned array. The position is 64-bit
        // so that a sum of many lengths cannot wrap before the end check below.
        uint64_t at = pos + change_header_size + static_cast<uint64_t>(align(array_bytes, 4));
        // The length array lies in the record (checked above): its entries are read directly.
        const unsigned char* lengths = rec.data() + pos + change_header_size + 2;
        const bool swap = rec.swapped();
        uint32_t* offsets_out = f.element_offsets.data();
        uint16_t* lengths_out = f.element_lengths.data();
        // Offsets and lengths are stored before the bounds are checked. A single check after the
        // loop reports how many bytes the last element runs past the end.
        for (size_t i = 0; i < count; ++i) {
            uint16_t l;
            memcpy(&l, lengths + 2 * i, 2);
            if (swap) l = __builtin_bswap16(l);
            offsets_out[i] = static_cast<uint32_t>(at);
            lengths_out[i] = l;
            at += static_cast<uint64_t>(align(l, 4));
        }
        if (at > end) {
            char what[160];
            snprintf(what, sizeof what, "Change #%zu (%u.%u) with %d elements runs %" PRIu64 " bytes past the record's end",
                     number, f.header.layer, f.header.code, entries - 1, at - end);
            bad_record(-7023, rb, what);
        }
        // The length spans the header, the array and every aligned element, and the next change
        // starts right behind it.
        f.length = static_cast<uint32_t>(at - pos);
        pos = at;
    }
    return used;
}

// Stores obj, layer and code in the thread state even when tracing is off, because skipped changes
// still leave their identity there. The trace line depends on compatibility_vsn: from COMPAT_12C
// it adds CON_ID and FLG. The older thresholds drop RBL, then ENC, then OBJ, and print cls and afn
// as single bytes.
void trace_chgheader_undo_redo(int chg_seq, const change_header_t& h, parser_thread_state_t* th) {
    th->change_obj_id = h.obj;
    th->cur_chg_major = h.layer;
    th->cur_chg_minor = h.code;
    if (!th->trace_enabled) return;
    const uint32_t v = th->compatibility_vsn;
    const unsigned seq = static_cast<unsigned>(chg_seq);
    if (v >= COMPAT_12C) {
        trace_printf(th,
                     "CHANGE #%u CON_ID:%u TYP:%hhu CLS:%hu AFN:%hu DBA:0x%08x OBJ:%u SCN:0x%04hx.%08x SEQ:%hhu OP:%hhu.%hhu "
                     "ENC:%hhu RBL:0 FLG:0x%04x\n",
                     seq, h.con_id, h.typ, h.cls, h.afn, h.dba, h.obj, h.scn_wrap, h.scn_base, h.seq, h.layer, h.code, h.enc,
                     h.flags);
    } else if (v >= 0x0B200000) {
        trace_printf(th, "CHANGE #%u TYP:%hhu CLS:%hhu AFN:%hhu DBA:0x%08x OBJ:%u SCN:0x%04hx.%08x SEQ:%hhu OP:%hhu.%hhu ENC:%hhu RBL:0\n",
                     seq, h.typ, static_cast<uint8_t>(h.cls), static_cast<uint8_t>(h.afn), h.dba, h.obj, h.scn_wrap, h.scn_base, h.seq, h.layer,
                     h.code, h.enc);
    } else if (v >= 0x0B100000) {
        trace_printf(th, "CHANGE #%u TYP:%hhu CLS:%2hhu AFN:%hhu DBA:0x%08x OBJ:%u SCN:0x%04hx.%08x SEQ:%3hhu OP:%hhu.%hhu ENC:%hhu\n",
                     seq, h.typ, static_cast<uint8_t>(h.cls), static_cast<uint8_t>(h.afn), h.dba, h.obj, h.scn_wrap, h.scn_base, h.seq, h.layer,
                     h.code, h.enc);
    } else if (v >= 0x0A100000) {
        trace_printf(th, "CHANGE #%u TYP:%hhu CLS:%2hhu AFN:%hhu DBA:0x%08x OBJ:%u SCN:0x%04hx.%08x SEQ:%3hhu OP:%hhu.%hhu\n", seq,
                     h.typ, static_cast<uint8_t>(h.cls), static_cast<uint8_t>(h.afn), h.dba, h.obj, h.scn_wrap, h.scn_base, h.seq, h.layer, h.code);
    } else {
        trace_printf(th, "CHANGE #%u TYP:%hhu CLS:%2hhu AFN:%hhu DBA:0x%08x SCN:0x%04hx.%08x SEQ:%3hhu OP:%hhu.%hhu\n", seq, h.typ,
                     static_cast<uint8_t>(h.cls), static_cast<uint8_t>(h.afn), h.dba, h.scn_wrap, h.scn_base, h.seq, h.layer, h.code);
    }
}

// Reads only to trace. The reads at unit offsets 4 and 8 fall inside the 16 bytes checked just
// above.
void parse_file_header_unit(parser_config_t*, reader_status_t* st, rb_info_t* rb, parser_thread_state_t* th) {
    ensure_byte_order(st, th);
    if (rb->bytes_read < 16) ui_fatal(-7026, "File header block too short");
    // The payload starts after the 16-byte block header: block size at 4, count at 8.
    const uint32_t bs = log_u32_at(th, rb->rbbuffer + 4);
    const uint32_t count = log_u32_at(th, rb->rbbuffer + 8);
    trace_printf(th, "#REDOLOG HEADER:\n");
    trace_printf(th, "#\tBlock size = %04x\n", bs);
    trace_printf(th, "#\tNumber of blocks = %04x\n", count);
    // The reader has taken both from this block already, checked (a version-9 log's block size
    // is 512 whatever the field says): they are not taken again from the unit.
}

// Fields are named by their offset in the block; at() subtracts BLOCK_HEADER_SIZE to find them in
// the unit. The dbid reaches the config and the PLOG unconditionally, the trace only when enabled,
// and then the version and the fallback time are stored and the block size and file type are
// checked. The checks run after the trace, so a failing header is still traced.
void parse_redo_header_unit(parser_config_t* pc, reader_status_t* st, rb_info_t* rb, parser_thread_state_t* th) {
    ensure_byte_order(st, th);
    if (rb->bytes_read < 300 - 16) ui_fatal(-7026, "Redo header block too short");
    // Offsets below are block offsets; the unit holds the block's payload (after 16 bytes).
    const unsigned char* payload = rb->rbbuffer;
    auto at = [&](int off) { return payload + (off - BLOCK_HEADER_SIZE); };
    auto u32 = [&](int off) { return log_u32_at(th, at(off)); };
    auto u16 = [&](int off) { return log_u16_at(th, at(off)); };

    // The PLOG's header entry, once per file; the database id travels as its 4 bytes stand.
    uint32_t dbid_raw;
    // Copied without byte swap, so the PLOG gets the four bytes in file order.
    memcpy(&dbid_raw, at(24), 4);
    pc->dbid_known = 1;
    pc->dbid_raw = dbid_raw;
    // Written only when a PLOG is configured and plog_has_written_header is still unset.
    if (pc->plog && !pc->plog_has_written_header) plog_write_header_entry(pc, plog_make_header_entry(pc, dbid_raw));

    const uint32_t vsn = u32(20);
    if (th->trace_enabled) {
        const bool old_format = vsn < 0x0A100000;
        // The name and the description are fixed-width fields that may lack a terminator, so each
        // is copied into a buffer one byte longer and ended explicitly.
        char name[9];
        memcpy(name, at(28), 8);
        name[8] = '\0';
        char descrip[65];
        memcpy(descrip, at(92), 64);
        descrip[64] = '\0';
        trace_printf(th, " FILE HEADER:\n");
        if (old_format) {
            trace_printf(th, "\tSoftware vsn=%u=0x%x, Compatibility Vsn=%u=0x%x\n", vsn, vsn, vsn, vsn);
        } else {
            trace_printf(th, "\tCompatibility Vsn = %u=0x%x\n", vsn, vsn);
        }
        trace_printf(th, "\tDb ID=%u=0x%08x, Db Name='%s'\n", u32(24), u32(24), name);
        trace_printf(th, "\tActivation ID=%u=0x%08x\n", u32(52), u32(52));
        trace_printf(th, "\tControl Seq=%u=0x%x, File size=%u=0x%x\n", u32(36), u32(36), u32(40), u32(40));
        trace_printf(th, "\tFile Number=%u, Blksiz=%u, File Type=%u LOG\n", u16(48), u32(44), u16(50));
        trace_printf(th, " descrip:\"%s\"\n", descrip);
        trace_printf(th, " thread: %u nab: 0x%x seq: 0x%08x hws: 0x%x eot: %u dis: %u\n", u16(176), u32(156), rb->seq,
                     u32(172) & 0xFFFF, u32(172) >> 16, u16(178));
        if (old_format) {
            trace_printf(th, " reset logs count: 0x%08x scn: 0x%04x.%08x\n", u32(160), u32(168), u32(164));
        } else {
            trace_printf(th, " resetlogs count: 0x%08x scn: 0x%04x.%08x (%u)\n", u32(160), u32(168), u32(164), u32(164));
            trace_printf(th, " resetlogs terminal rcv count: 0x%x scn: 0x%04x.%08x\n", 0u, 0u, 0u);
            trace_printf(th, " prev resetlogs count: 0x%08x scn: 0x%04x.%08x (%u)\n", u32(292), u16(288), u32(284), u32(284));
            trace_printf(th, " prev resetlogs terminal rcv count: 0x%x scn: 0x%04x.%08x\n", 0u, 0u, 0u);
        }
        // The block offsets of the wrap, base and time of four SCNs. The loop picks the old or new
        // format per entry, and each dtime_text frees its time text at the end of its iteration.
        struct {
            const char* old_fmt;
            const char* new_fmt;
            int wrap, base, time;
        } scns[] = {
            {" Low scn: 0x%04hx.%08x %s\n", " Low  scn: 0x%04hx.%08x (%u) %s\n", 184, 180, 188},
            {" Next scn: 0x%04hx.%08x %s\n", " Next scn: 0x%04hx.%08x (%u) %s\n", 196, 192, 200},
            {" Enabled scn: 0x%04x.%08x %s\n", " Enabled scn: 0x%04x.%08x (%u) %s\n", 212, 208, 216},
            {" Thread closed scn: 0x%04x.%08x %s\n", " Thread closed scn: 0x%04x.%08x (%u) %s\n", 224, 220, 228},
        };
        for (const auto& s : scns) {
            dtime_text t(u32(s.time));
            if (old_format) {
                trace_printf(th, s.old_fmt, u16(s.wrap), u32(s.base), t.text);
            } else {
                trace_printf(th, s.new_fmt, u16(s.wrap), u32(s.base), u32(s.base), t.text);
            }
        }
        if (vsn <= 0x0A0FFFFF) trace_printf(th, " Log format vsn: 0x8000000");
        trace_printf(th, " Disk cksum: 0x%x Calc cksum: 0x%x\n", rb->checksum, rb->checksum);
        {
            dtime_text t(u32(248));
            if (old_format) {
                trace_printf(th, " Terminal Recovery Stamp scn: 0x%04x.%08x %s\n", u16(244), u32(240), t.text);
            } else {
                trace_printf(th, " Terminal recovery stop scn: 0x%04x.%08x\n", u16(244), u32(240));
                trace_printf(th, " Terminal recovery  %s\n", t.text);
            }
        }
        trace_printf(th, " Most recent redo scn: 0x%04x.%08x\n", u32(256) & 0xFFFF, u32(260));
        trace_printf(th, " Largest LWN: %u blocks\n", u16(268));
        trace_printf(th, " End-of-redo stream : No\n");
        trace_printf(th, old_format ? "Unprotected mode\n" : " Unprotected mode\n");
        trace_printf(th, " Miscellaneous flags: 0x%x\n", u32(236));
        if (!old_format)
            trace_printf(th, " Thread internal enable indicator: thr: %u, seq: %u scn: 0x%04x.%08x\n", u16(270), u16(272),
                         u32(276) & 0xFFFF, u16(280));
    }

    // Stored in the config as well, so a thread that has not read a redo header takes it from pc
    // when its first record comes (see mine_redo_block_int).
    th->compatibility_vsn = vsn;
    pc->compatibility_vsn = vsn;
    // 2 means the choice is still open. The first redo header settles it to 0 or 1 by version, and
    // later headers leave it alone.
    if (st->lwn_reorder == 2) {
        if (vsn < 0x0A100000) {
            st->lwn_reorder = 0;
            dbgprintf(512, "LWN reorder disabled\n");
        } else {
            st->lwn_reorder = 1;
            dbgprintf(512, "LWN reorder enabled\n");
        }
    }
    // The time at block offset 188 is the one traced with the low SCN. It serves as the time of
    // records that carry none of their own.
    th->ora_dtime = static_cast<int>(u32(188));
    if (u32(44) != st->redolog_block_size)
        assert_c_fun(__FILE__, __LINE__, -6247, "Mismatched redo block size",
                     "te32(enth, rh->fh_block_size) == reader_status->redolog_block_size");
    if (u16(50) != 2)
        assert_c_fun(__FILE__, __LINE__, -7021, "File is not an Oracle redolog", "te16(enth, rh->fh_file_type)==2");
}

// Resets the per-record thread state: xid, bdba and SCN to -1, object and table to 0, and every
// undo, redo and rollback UBA and ktubu field to 0. parse_record_changes calls it first and only
// then copies the record's SCN in, so the -1 is overwritten.
void redo_block_start(parser_config_t*, rb_info_t* rb, parser_thread_state_t* th) {
    th->xid1 = th->xid2 = th->xid3 = -1;
    th->bdba = -1;
    th->SCN1 = th->SCN2 = -1;
    th->obj_id = 0;
    th->tabn = 0;
    th->tran_opened_in_this_block_by_5_2 = nullptr;
    th->undo_uba1 = th->redo_uba1 = th->rb_uba1 = 0;
    th->undo_uba2 = th->redo_uba2 = th->rb_uba2 = 0;
    th->undo_uba3 = th->redo_uba3 = th->rb_uba3 = 0;
    th->rb_ktubu_slt = 0;
    th->rb_ktubu_dba = 0;
    th->rb_ktubu_rci = 0;
    th->undo_ktubu_slt = 0;
    th->undo_ktubu_rci = 0;
    th->undo_ktubu_dba = 0;
    rb->RBA_subseq = 0;
}

// The end-of-record steps run in a fixed order: free the supplemental-log state, copy keys to
// ready LOBs, flush transactions, then flush ready LOBs. Each step is followed by its instrument
// mark.
void redo_block_end(parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, int is_output) {
    free_suplog_all(pc, rb, th, is_output);
    instrument(th, "mine_redo_block_int", __LINE__, "free_suplog_all");
    copy_keys_to_ready_lobs(pc, rb, th, is_output);
    instrument(th, "mine_redo_block_int", __LINE__, "copy_keys_to_ready_lobs");
    check_and_flush_all_trans(pc, rb, th, is_output);
    instrument(th, "mine_redo_block_int", __LINE__, "check_and_flush_all_trans");
    check_and_flush_ready_lobs(pc, rb, th, is_output);
    instrument(th, "mine_redo_block_int", __LINE__, "check_and_flush_ready_lobs");
}

// change_seq counts from 1 and indexes the preparsed arrays. Layer 5 codes 1, 6, 11 and 24 share
// the 5.1 pre-parser. The return value is a length: one below 1 stops the pre-parse pass for the
// rest of the record. The unnamed last parameter receives is_output and is not read.
int pre_parse_change(int change_seq, parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, const byte_view& rec,
                     const change_frame_t& change, int) {
    th->change_start = rec.data() + change.offset;
    th->RBA1 = rb->RBA1;
    th->RBA2 = rb->RBA2;
    th->RBA3 = rb->RBA3;
    // Every change is recorded by its operation; the layers' pre-parse handlers add what they
    // must know before the parse pass.
    th->preparsed_opc_major[change_seq] = change.header.layer;
    th->preparsed_opc_minor[change_seq] = change.header.code;
    if (change.header.layer == 5) {
        switch (change.header.code) {
        case 1: case 6: case 11: case 24:
            return pre_parse_change_5_1(change_seq, pc, rb, th, rec, change);
        case 2:
            return pre_parse_change_5_2(change_seq, pc, rb, th, rec, change);
        case 4:
            return pre_parse_change_5_4(change_seq, pc, rb, th, rec, change);
        case 19:
            return pre_parse_change_5_19(change_seq, pc, rb, th, rec, change);
        default:
            break;  // nothing to know before the parse pass
        }
    }
    if (change.header.layer == 11 && is_row_change(change.header.code))
        return pre_parse_change_11_ANY(change_seq, pc, rb, th, rec, change);
    return static_cast<int>(change.length);
}

namespace {

// The handler of a change that has one in this build; -2 when its layer's handlers are not
// present yet.
int dispatch_change(int change_seq, parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, const byte_view& rec,
                    const change_frame_t& change) {
    // Arrays (12, 19) are tested before is_row_change, which also matches them, so they go to the
    // array parser. 11.17 and any other layer-11 code give -2.
    if (change.header.layer == 11) {
        const int code = change.header.code;
        if (code == 12 || code == 19) return parse_change_11_ANY_array(change_seq, pc, rb, th, rec, change);
        if (is_row_change(code)) return parse_change_11_ANY(change_seq, pc, rb, th, rec, change);
        return -2;
    }
    if (change.header.layer != 5) return -2;
    // 5.1 and 5.24 share a parser. Layer-5 codes not listed, such as 5.4's neighbour 5.3, give -2.
    switch (change.header.code) {
    case 1: case 24: return parse_change_5_1(change_seq, pc, rb, th, rec, change);
    case 2: return parse_change_5_2(change_seq, pc, rb, th, rec, change);
    case 4: return parse_change_5_4(change_seq, pc, rb, th, rec, change);
    case 6: return parse_change_5_6(change_seq, pc, rb, th, rec, change);
    case 8: return parse_change_5_8(change_seq, pc, rb, th, rec, change);
    case 11: return parse_change_5_11(change_seq, pc, rb, th, rec, change);
    case 19: return parse_change_5_19(change_seq, pc, rb, th, rec, change);
    case 20: return parse_change_5_20(change_seq, pc, rb, th, rec, change);
    case 23: return parse_change_5_23(change_seq, pc, rb, th, rec, change);
    default: return -2;
    }
}

}  // namespace

// The cases are tested in order. The skip of unneeded changes comes first, so it wins over a
// present handler. Then 0.0 gives -1, then handled codes go to dispatch_change, and everything
// else is passed over by its length with a log line. offset is used only in the log messages.
int parse_change(int change_seq, parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, const byte_view& rec,
                 const change_frame_t& change, int is_output, int offset) {
    th->change_start = rec.data() + change.offset;
    th->RBA1 = rb->RBA1;
    th->RBA2 = rb->RBA2;
    th->RBA3 = rb->RBA3;
    instrument(th, "parse_change", __LINE__, "pre-change");
    th->is_output = is_output;
    const int layer = change.header.layer, code = change.header.code;
    dbgprintf(4, "Change OPCODE: %i.%i\n", layer, code);
    int result;
    if (pc->mine_skip_unneeded_changes && is_unneeded_change(layer, code)) {
        trace_printf(th, "CHANGE #%u SKIPPED due to mine_skip_unneeded_changes, size: %u, OP: %d.%d\n",
                     static_cast<unsigned>(change_seq), change.length, layer, code);
        result = static_cast<int>(change.length);
    } else if (layer == 0 && code == 0) {
        dbgprintf(4, "Skipping, change OPCODE: %i.%i\n", layer, code);
        result = -1;
    } else if (has_layer_handler(layer, code)) {
        // The layer's handler interprets the change; until it is present, the change header is
        // traced and the change passed over by its length.
        result = dispatch_change(change_seq, pc, rb, th, rec, change);
        // -2 means no interpreter in dispatch_change, so only the header is traced and the change
        // is passed over by its length.
        if (result == -2) {
            trace_chgheader_undo_redo(change_seq, change.header, th);
            result = static_cast<int>(change.length);
        }
    } else {
        dbgprintf(512, "Unknown OPCODE: %i.%i (RBA: 0x%06x.%08x.%04x) (previous: %d) offset: %d\n", layer, code, rb->RBA1,
                  rb->RBA2, rb->RBA3, previous_opcode, offset);
        result = static_cast<int>(change.length);
    }
    // -1 comes from the 0.0 case or from a handler. It is only logged here, and the caller stops
    // at any result below 1.
    if (result == -1) {
        dbgprintf(512, "Invalid length of OPCODE: %i.%i (RBA: 0x%06x.%08x.%04x) (previous: %d) offset: %d\n", layer, code,
                  rb->RBA1, rb->RBA2, rb->RBA3, previous_opcode, offset);
    }
    previous_opcode = layer * 1000 + code;
    if (th->profiler_enabled) {  // the mark costs a formatting per change: only when profiling
        char mark[16];
        snprintf(mark, sizeof mark, "%d.%d", layer, code);
        instrument(th, "parse_change", __LINE__, mark);
    }
    return result;
}

// Before 12c every record passes. Changes of layer 0 are not looked at. With no container to mine,
// any change of container 2 or above is fatal. Otherwise a change without a container is fatal, a
// record with any change of the mined container passes, and a record of other containers passes
// only when all its changes are layer-5 changes of container 1 and such root undo has already been
// seen with the mined container.
bool record_of_mined_container(parser_config_t* pc, const rb_info_t* rb, parser_thread_state_t* th,
                               std::span<const change_frame_t> changes) {
    if (th->compatibility_vsn < COMPAT_12C) return true;
    const uint16_t mined = pc->container_id;
    bool has_mined = false, root_undo = false, only_root_undo = true;
    for (const change_frame_t& c : changes) {
        if (c.header.layer == 0) continue;
        const uint32_t con = c.header.con_id;
        if (mined == 0) {
            if (con >= 2) {
                char what[240];
                snprintf(what, sizeof what,
                         "Change %u.%u of pluggable database container %u, while the dictionary loaded is of no container: "
                         "load the dictionary of that pluggable database to mine its changes",
                         c.header.layer, c.header.code, con);
                bad_record(-7046, rb, what);
            }
            continue;
        }
        if (con == 0) {
            // Changes without a container are of a database that has none: nothing in the log is
            // the container's, and skipping it all would lose everything without a word.
            char what[200];
            snprintf(what, sizeof what,
                     "Change %u.%u of a database without containers, while container %u is to be mined",
                     c.header.layer, c.header.code, mined);
            bad_record(-7046, rb, what);
        }
        if (con == mined) has_mined = true;
        const bool is_root_undo = c.header.layer == 5 && con == 1;
        root_undo = root_undo || is_root_undo;
        only_root_undo = only_root_undo && is_root_undo;
    }
    if (mined == 0) return true;
    if (has_mined) {
        // The flag is never cleared: once a record mixes root undo with the mined container, later
        // records made only of root undo are mined for the rest of the run.
        if (root_undo && !pc->container_undo_in_root) {
            pc->container_undo_in_root = 1;
            dbgprintf(512, "Container %u keeps its undo in the root: the root's transaction records are mined too\n", mined);
        }
        return true;
    }
    // Example with container 3 mined and the flag set: a record of 5.2 and 5.4 of container 1
    // passes, while a record holding an 11.2 of container 4 is dropped.
    return only_root_undo && pc->container_undo_in_root && !changes.empty();
}

// Clears what the previous record left in the preparsed arrays, runs the pre-parse pass over the
// changes, prefetches the one transaction it may name, then runs the parse pass. The two passes
// stop independently, so a change the pre-pass never reached is still parsed.
void parse_record_changes(parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, const byte_view& rec,
                          std::span<const change_frame_t> changes, uint32_t header_length, int is_output) {
    redo_block_start(pc, rb, th);
    th->SCN1 = static_cast<int>(rb->SCN1);
    th->SCN2 = static_cast<int>(rb->SCN2);
    th->SCN = rb->SCN;
    // Every per-change fact is cleared for each record: a value left from an earlier, longer
    // record would be read as this record's. A record sets entries 0 to its change count only
    // (changes are numbered from 1, a piece may write to the change before it), so clearing
    // what the last record may have set leaves every array all zero.
    const size_t used = static_cast<size_t>(std::clamp(th->preparsed_used, 0, PREPARSED_CHANGES));
    // Most records have a few changes: the first entries are cleared by stores of a fixed size
    // (no call), the rest, when there are more, as many as were set.
    constexpr size_t FEW = 4;
    static_assert(PREPARSED_CHANGES >= static_cast<int>(FEW));
    const auto clear = [&](auto* entries) {
        memset(entries, 0, FEW * sizeof entries[0]);
        if (used > FEW) memset(entries + FEW, 0, (used - FEW) * sizeof entries[0]);
    };
    clear(th->preparsed_obj_id);
    clear(th->preparsed_suplog);
    clear(th->preparsed_idxop_suplog);
    clear(th->preparsed_suplog_has_slot_info);
    clear(th->preparsed_bdba);
    clear(th->preparsed_opc_major);
    clear(th->preparsed_opc_minor);
    clear(th->preparsed_slot);
    // With at most MAX_CHANGES_PER_RECORD changes, the size + 1 stored next never exceeds
    // PREPARSED_CHANGES, so the next record's clear stays in the arrays.
    static_assert(MAX_CHANGES_PER_RECORD < PREPARSED_CHANGES);
    th->preparsed_used = static_cast<int>(changes.size()) + 1;

    // Reset so that only this record's pre-parse handlers can ask for a prefetch.
    th->has_prefetch_xid = false;
    for (size_t i = 0; i < changes.size(); ++i) {
        if (pre_parse_change(static_cast<int>(i + 1), pc, rb, th, rec, changes[i], is_output) < 1) break;
    }
    if (th->has_prefetch_xid) prefetch_transaction(th->prefetch_xid1, th->prefetch_xid2, th->prefetch_xid3);
    for (size_t i = 0; i < changes.size(); ++i) {
        int len = parse_change(static_cast<int>(i + 1), pc, rb, th, rec, changes[i], is_output,
                               static_cast<int>(changes[i].offset - header_length));
        if (len < 1) {
            dbgprintf(512, "Invalid length of parsed change (change_len): %d\n", len);
            break;
        }
    }
}

// File and redo header units are parsed and return 0. A record sets the thread's byte order and
// version, frames its changes, drops records of other containers, parses both passes and runs the
// end-of-record steps. It returns how far LCRs_done grew during the call.
int mine_redo_block_int(parser_config_t* pc, reader_status_t* st, rb_info_t* rb, parser_thread_state_t* th,
                        int is_output) {
    if (rb->block_type == BLOCK_TYPE_FILE_HEADER) {
        parse_file_header_unit(pc, st, rb, th);
        return 0;
    }
    if (rb->block_type == BLOCK_TYPE_REDO_HEADER) {
        parse_redo_header_unit(pc, st, rb, th);
        return 0;
    }
    const uint64_t lcrs_before = LCRs_done;
    instrument(th, "mine_redo_block_int", __LINE__, "REDO start");
    ensure_byte_order(st, th);
    // A thread that has not read a redo header itself takes the version the config got from one.
    if (th->compatibility_vsn == 0) th->compatibility_vsn = pc->compatibility_vsn;

    const uint32_t header_length = record_header_length(st, rb->VLD);
    // Void records and records whose VLD says skip return before anything is updated,
    // mine_next_SCN included.
    if (header_length == 0 || rb->is_void) return 0;
    const char* source = th->reader_structs && th->reader_structs->log_filename ? th->reader_structs->log_filename : "redo record";
    byte_view rec(rb->rbbuffer, rb->bytes_read, th->endian_file, source);
    if (header_length > rb->bytes_read) bad_record(-7017, rb, "Redo record shorter than its header");
    if (is_debug_level_enabled(2)) dump(2, "RB header", rb->rbbuffer, static_cast<int>(header_length));

    // The record's own time, or else the time kept on the thread from the redo header or from the
    // record before.
    const uint32_t record_time = rb->ora_dtime ? rb->ora_dtime : static_cast<uint32_t>(th->ora_dtime);
    dbgprintf(2, "setting mine_next_SCN: %llu [Thread:%d RBA: 0x%06x.%08x.%04x]\n", static_cast<unsigned long long>(rb->SCN),
              th->thread, rb->RBA1, rb->RBA2, rb->RBA3);
    // Set before the container check, so a record skipped for its container still moves
    // mine_next_SCN and mine_next_dtime.
    st->mine_next_SCN = rb->SCN;
    st->mine_next_dtime = record_time;
    if (is_debug_level_enabled(2) || th->trace_enabled) {
        dtime_text t(record_time);
        const char* fmt = "REDO RECORD - Thread:%d RBA: 0x%06x.%08x.%04x LEN: 0x%04x VLD: 0x%02x\nSCN: 0x%04x.%08x SUBSCN:%3d %s\n";
        dbgprintf(2, fmt, th->thread, rb->RBA1, rb->RBA2, rb->RBA3, rb->bytes_read, rb->VLD, rb->SCN1, rb->SCN2, rb->SUBSCN,
                  t.text);
        // Only records longer than 24 bytes reach the trace. The debug line above is written for
        // all records.
        if (rb->bytes_read > 24) {
            trace_printf(th, " \n");
            trace_printf(th, fmt, th->thread, rb->RBA1, rb->RBA2, rb->RBA3, rb->bytes_read, rb->VLD, rb->SCN1, rb->SCN2,
                         rb->SUBSCN, t.text);
            if (rb->VLD == 5 && rb->LWN_len != 0 && st->lwn_reorder) {
                trace_printf(th, "(LWN RBA: 0x%06x.%08x.%04x LEN: %04d NST: %03x SCN: 0x%04x.%08x)\n", rb->RBA1, rb->RBA2,
                             rb->RBA3, rb->LWN_len, rb->NST, rb->LWN_SCN1, rb->LWN_SCN2);
            }
        }
    }
    // Kept as the fallback time for the next record that has none.
    th->ora_dtime = static_cast<int>(record_time);

    // One list of frames per thread, reused from record to record; a nested call (none is known)
    // would frame into a list of its own.
    struct frames_tag;
    thread_reusable<std::vector<change_frame_t>, frames_tag> reused;
    std::vector<change_frame_t>& changes = reused.get();
    // The span points into the reused list and holds only the frames of this record. It stays
    // valid until the next framing into this thread's list.
    const std::span<const change_frame_t> record_changes(
        changes.data(), frame_record_into(changes, rec, header_length, rb, change_header_size_for(th->compatibility_vsn)));
    // A skipped record returns before redo_block_start and redo_block_end, so none of the
    // end-of-record steps run for it.
    if (!record_of_mined_container(pc, rb, th, record_changes)) {
        trace_printf(th, "RECORD SKIPPED: none of its changes is of container %u\n", pc->container_id);
        return 0;
    }
    if (is_debug_level_enabled(4)) {
        dumpval(4, "rb_data_end", rb->bytes_read);
        dumpval(4, "rb_data_cur", header_length);
        dump(4, "CHG dump", rb->rbbuffer + header_length, static_cast<int>(rb->bytes_read - header_length));
    }

    parse_record_changes(pc, rb, th, rec, record_changes, header_length, is_output);
    redo_block_end(pc, rb, th, is_output);
    instrument(th, "mine_redo_block_int", __LINE__, "REDO block end");
    return static_cast<int>(LCRs_done - lcrs_before);
}

namespace {

// Held on mine_redo_block's stack for as long as its report context is installed, so the pointers
// it carries outlive every report made during the call.
struct unit_in_log {
    const rb_info_t* rb;
    const reader_structs_t* rs;
};

// "the redo record at RBA ... of thread ... in FILE": what every report made while a unit is
// parsed ends with.
void describe_unit(const void* ctx, char* out, size_t size) {
    const auto* u = static_cast<const unit_in_log*>(ctx);
    const char* file = u->rs->log_filename ? u->rs->log_filename : "the redo log";
    switch (u->rb->block_type) {
    case BLOCK_TYPE_FILE_HEADER:
        snprintf(out, size, "the file header of thread %u in %.400s", u->rb->thread, file);
        break;
    case BLOCK_TYPE_REDO_HEADER:
        snprintf(out, size, "the redo header of thread %u in %.400s", u->rb->thread, file);
        break;
    default:
        snprintf(out, size, "the redo record at RBA %s of thread %u in %.400s", rba_text(u->rb).c_str(), u->rb->thread,
                 file);
    }
}

}  // namespace

// Entry point taking opaque pointers: it recovers the config and the reader's structures and
// rejects a null unit. While mine_redo_block_int runs, reports carry describe_unit's text through
// report_context_scope. It returns the LCR count mine_redo_block_int gives.
int mine_redo_block(void* v_parser_structs, void* rb_info, void* v_reader_structs, int is_output) {
    parser_config_t* pc = parser_structs_from(v_parser_structs)->parser_config;
    reader_structs_t* rs = reader_structs_from(v_reader_structs);
    if (!rb_info) assert_c_fun(__FILE__, __LINE__, -6127, "NULL redo unit passed", "rb_info != NULL");
    const unit_in_log where{static_cast<const rb_info_t*>(rb_info), rs};
    const report_context_scope context(describe_unit, &where);
    instrument(rs->th_state, "mine_redo_block", __LINE__, "redo block start");
    int n = mine_redo_block_int(pc, rs->reader_status, static_cast<rb_info_t*>(rb_info), rs->th_state, is_output);
    instrument(rs->th_state, "mine_redo_block", __LINE__, "redo block end");
    return n;
}

// Header units are still fully parsed, so the version, the byte order and the block-size checks
// are kept. A record only moves mine_next_SCN, and only when its SCN is not 0. No change is framed
// or parsed, and 0 is returned for records.
int mine_redo_block_nonparse(void* v_parser_structs, void* rb_info, void* v_reader_structs, int is_output) {
    parser_config_t* pc = parser_structs_from(v_parser_structs)->parser_config;
    reader_structs_t* rs = reader_structs_from(v_reader_structs);
    if (!rb_info) assert_c_fun(__FILE__, __LINE__, -6127, "NULL redo unit passed", "rb_info != NULL");
    auto* rb = static_cast<rb_info_t*>(rb_info);
    if (rb->block_type != BLOCK_TYPE_RECORD) return mine_redo_block_int(pc, rs->reader_status, rb, rs->th_state, is_output);
    if (rb->SCN != 0) {
        rs->reader_status->mine_next_SCN = rb->SCN;
        dbgprintf(2, "non-parse setting mine_next_SCN: %llu [Thread:%d RBA: 0x%06x.%08x.%04x]\n",
                  static_cast<unsigned long long>(rb->SCN), rs->th_state->thread, rb->RBA1, rb->RBA2, rb->RBA3);
    }
    return 0;
}
