// Layer-5 change vectors for fixtures (see layer5_payloads.h for the layouts).
#include "tools/redo_writer/layer5_payloads.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "tools/redo_writer/element_bytes.h"

namespace redo_fixture {

namespace {

using detail::element;

// Only session_parts uses these: the first is the version a pre-12c log's session records carry
// when none is given, and the second is the compatibility from which the audit element grows to 8
// bytes.
constexpr uint32_t compatibility_11_2 = 0x0b200000;
constexpr uint32_t compatibility_23 = 0x17000000;

// Copies the characters without a terminator, so an empty string becomes an empty element.
std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// Only the byte order is set; every other field is zero or false, and the bool overloads below
// pass this format.
payload_format format_11_2(bool be) { return {be, false, 0, 0, 0}; }

// Every layer-5 change here gets afn 3 and seq 1. Only a v12() format carries a container id, so
// other changes keep the default of change.
change layer5(uint8_t code, uint16_t cls, uint32_t dba, const payload_format& f) {
    change c;
    c.layer = 5;
    c.code = code;
    c.cls = cls;
    c.afn = 3;
    c.dba = dba;
    c.obj = 0xFFFFFFFF;  // no object: as real undo changes show
    c.seq = 1;
    if (f.v12()) c.con_id = f.con_id;
    return c;
}

// The undo record header's first 24 bytes (objn, objd, tsn, prev_ctl_pre, opc, slt, rci,
// tb_undo, and the last 16 bits).
void undo_header_start(element& e, uint32_t objn, uint32_t objd, uint32_t tsn, uint8_t opc_major, uint8_t opc_minor,
                       uint8_t slt, uint8_t rci, uint16_t tb_undo, uint16_t last16) {
    // Offset 12 (prev_ctl_pre) is always written as zero.
    e.u32(0, objn).u32(4, objd).u32(8, tsn).u32(12, 0);
    e.u8(16, opc_major).u8(17, opc_minor).u8(18, slt).u8(19, rci).u16(20, tb_undo).u16(22, last16);
}

// Keeps the low 48 bits: the base at `at`, the next 16 bits at at+4. For example, 0x000100000005
// writes 5 and then 1; any bits above 48 are dropped.
void put_scn(element& e, size_t at, uint64_t scn) { e.u32(at, uint32_t(scn)).u16(at + 4, uint16_t(scn >> 32)); }

}  // namespace

// Padding follows v12(), so the KTB form and the layer-5 forms always switch together. Container
// fields stay zero below 12c.
payload_format payload_format_for(const log_options& o) {
    payload_format f;
    f.big_endian = o.big_endian;
    f.compatibility_vsn = o.compatibility_vsn;
    f.padded_ktb = f.v12();
    if (f.v12()) {
        f.con_id = o.con_id;
        f.con_uid = o.con_id ? o.con_uid : 0;  // a database without containers has none
    }
    return f;
}

// The highest class a segment uses is 16 + 2·usn, which must fit the class field. Under 11.2, usn
// 119 gives 254 and passes, while usn 120 gives 256 and throws. From 12c the limit is 65535, so
// usn 32760 (65536) is the first to throw.
void check_undo_segment(uint16_t usn, const payload_format& f) {
    const uint32_t highest = uint32_t(16 + 2 * uint32_t(usn));
    if (highest > (f.v12() ? 0xFFFFu : 0xFFu))
        throw std::invalid_argument("undo segment " + std::to_string(usn) + " has classes above " +
                                    (f.v12() ? "65535" : "255 (up to 11.2 the class is one byte)"));
}

// ---- 5.2 ---------------------------------------------------------------------------------------

change txn_start_change(const xid_parts& x, const payload_format& f, const txn_start_fields& s) {
    check_undo_segment(x.usn, f);
    change c = layer5(2, undo_header_class(x.usn), 0x00c00090, f);
    element e(32, f.big_endian);
    // Without an explicit uba_seq, the low 16 bits of the transaction's sqn are used.
    e.u16(0, x.slot).u32(4, x.sqn).u32(8, s.uba_dba).u16(12, s.uba_seq.value_or(uint16_t(x.sqn))).u8(14, s.uba_rec);
    e.u16(16, s.flg).u16(18, s.siz).u8(20, s.fbi);
    c.elements = {std::move(e).bytes()};
    // The extra 4-byte container uid element is added only for a 12c+ log with a container and a
    // nonzero sqn.
    if (f.v12() && f.con_id != 0 && x.sqn != 0) {
        element uid(4, f.big_endian);
        uid.u32(0, f.con_uid);
        c.elements.push_back(std::move(uid).bytes());
    }
    return c;
}

change txn_start_change(const xid_parts& x, bool be, uint32_t uba_dba) {
    txn_start_fields s;
    s.uba_dba = uba_dba;
    return txn_start_change(x, format_11_2(be), s);
}

// ---- 5.1 ---------------------------------------------------------------------------------------

change undo_change(const xid_parts& x, const undo_options& o, const payload_format& f) {
    check_undo_segment(x.usn, f);
    change c = layer5(1, undo_block_class(x.usn), o.undo_dba, f);
    const uint16_t sqn16 = uint16_t(x.sqn);
    element d(20, f.big_endian);
    d.u16(0, o.siz).u16(2, o.spc).u16(4, o.flg).u16(8, x.usn).u16(10, x.slot).u32(12, x.sqn);
    d.u16(16, o.uba_seq.value_or(sqn16)).u8(18, o.rec);
    // An objd of zero falls back to objn.
    const uint32_t objd = o.objd ? o.objd : o.objn;
    // The first undo record of a transaction gets the 76-byte header with previous-control and
    // commit SCN fields. Later records get the 24-byte form with their rci and the 16-bit sqn in
    // its last field.
    if (o.first) {
        element u(76, f.big_endian);
        undo_header_start(u, o.objn, objd, o.tsn, o.opc_major, o.opc_minor, uint8_t(x.slot), 0, o.begin_flg, 0x0001);
        const undo_address prev = o.prev_ctl.value_or(undo_address{o.undo_dba, sqn16, 0x2e});
        u.u32(28, prev.dba).u16(32, prev.seq).u8(34, prev.rec);
        put_scn(u, 36, o.prev_ctl_max_cmt_scn);
        put_scn(u, 44, o.prev_tx_cmt_scn);
        u.u32(52, o.word52);
        // No transaction start SCN: all ones, the wrap's high half too from 12c on.
        u.u32(56, 0xFFFFFFFF).u16(60, 0xFFFF);
        // From 12c the wrap is 32 bits, so its high half must be filled with ones as well.
        if (f.v12()) u.u16(62, 0xFFFF);
        u.u32(64, o.prev_brb).u32(72, o.logon_user);
        c.elements = {std::move(d).bytes(), std::move(u).bytes()};
    } else {
        element u(24, f.big_endian);
        undo_header_start(u, o.objn, objd, o.tsn, o.opc_major, o.opc_minor, uint8_t(x.slot), o.rci, 0, sqn16);
        c.elements = {std::move(d).bytes(), std::move(u).bytes()};
    }
    // The caller's extra elements (row operations, supplemental logging) follow the two layer-5
    // elements and are copied.
    for (const auto& r : o.rest) c.elements.push_back(r);
    return c;
}

// Moves the extra elements out and clears them, so the const overload appends none. They are then
// moved in after its two elements instead of being copied.
change undo_change(const xid_parts& x, undo_options&& o, const payload_format& f) {
    std::vector<std::vector<uint8_t>> rest = std::move(o.rest);
    o.rest.clear();
    change c = undo_change(x, static_cast<const undo_options&>(o), f);
    c.elements.reserve(c.elements.size() + rest.size());
    for (auto& r : rest) c.elements.push_back(std::move(r));
    return c;
}

change undo_change(const xid_parts& x, const undo_options& o, bool be) { return undo_change(x, o, format_11_2(be)); }

change undo_change(const xid_parts& x, undo_options&& o, bool be) {
    return undo_change(x, std::move(o), format_11_2(be));
}

// ---- 5.4 ---------------------------------------------------------------------------------------

change txn_end_change(const xid_parts& x, bool rollback, const payload_format& f, const txn_end_fields& e) {
    check_undo_segment(x.usn, f);
    change c = layer5(4, undo_header_class(x.usn), 0x00c00090, f);
    element cm(20, f.big_endian);
    cm.u16(0, x.slot).u32(4, x.sqn).u32(8, 0).u32(12, f.v12() ? 9 : 0);
    // Commit sets 0x02 and rollback 0x04, with 0x10 added from 12c. A 12c commit is therefore 0x12
    // and an 11.2 rollback 0x04.
    cm.u8(16, uint8_t((rollback ? 0x04 : 0x02) | (f.v12() ? 0x10 : 0)));
    element cf(16, f.big_endian);
    cf.u32(0, e.uba_dba).u16(4, e.uba_seq.value_or(uint16_t(x.sqn))).u8(6, e.uba_rec).u16(8, e.ext).u16(10, e.spc);
    c.elements = {std::move(cm).bytes(), std::move(cf).bytes()};
    // The commit-time elements exist only from 12c: the time sits at offset 8 of a 24-byte element
    // and again in a 4-byte element. set_commit_time recognises them by these sizes.
    if (f.v12()) {
        element when(24, f.big_endian), time(4, f.big_endian);
        when.u32(8, e.commit_time);
        time.u32(0, e.commit_time);
        c.elements.push_back(std::move(when).bytes());
        c.elements.push_back(std::move(time).bytes());
    }
    return c;
}

change txn_end_change(const xid_parts& x, bool rollback, bool be) {
    return txn_end_change(x, rollback, format_11_2(be));
}

// Rewrites only 5.4 changes with exactly four elements sized 24 and 4 at indexes 2 and 3.
// Two-element 11.2 commits are skipped. In element 2 only bytes 8..11 change; element 3 is
// replaced.
void set_commit_time(record& r, uint32_t lwn_time, bool be) {
    for (change& c : r.changes) {
        if (c.layer != 5 || c.code != 4 || c.elements.size() != 4 || c.elements[2].size() != 24 ||
            c.elements[3].size() != 4)
            continue;
        const uint32_t t = unix_time(lwn_time);
        element when(24, be), time(4, be);
        when.u32(8, t);
        time.u32(0, t);
        // The temporary element supplies the time in the log's byte order, and only its four bytes
        // are copied.
        std::copy(when.data() + 8, when.data() + 12, c.elements[2].begin() + 8);
        c.elements[3] = std::move(time).bytes();
    }
}

// ---- 5.6, 5.11 ---------------------------------------------------------------------------------

change rollback_marker_change(uint8_t code, const xid_parts& x, const marker_fields& m, const payload_format& f) {
    check_undo_segment(x.usn, f);
    // From 12c (19c records) a 5.11 is a change of the segment header, like 5.2 and 5.4.
    const bool of_header = f.v12() && code == 11;
    // Below 12c both codes, and from 12c code 6, target the undo block class and its block
    // address.
    change c = layer5(code, of_header ? undo_header_class(x.usn) : undo_block_class(x.usn),
                      of_header ? 0x00c00090 : 0x00c00124, f);
    element u(28, f.big_endian);
    // The opcode is always 11.1, and tb_undo becomes 0x0010 only from 12c.
    undo_header_start(u, m.objn, m.objd ? m.objd : m.objn, m.tsn, 11, 1, uint8_t(x.slot), m.rci,
                      f.v12() ? 0x0010 : 0, uint16_t(x.sqn));
    if (f.v12()) u.u8(24, m.ktb_op).u8(25, m.ktb_flag);
    c.elements = {std::move(u).bytes()};
    // From 12c every marker gets an 8-byte element with 2 at offset 4. Below 12c only code 6 gets
    // one, so an 11.2 code 11 has a single element.
    if (f.v12()) {
        element v(8, f.big_endian);
        v.u32(4, 2);
        c.elements.push_back(std::move(v).bytes());
    } else if (code == 6) {
        element v(8, f.big_endian);
        v.u16(0, 0x0010).u32(4, 0x0001);
        c.elements.push_back(std::move(v).bytes());
    }
    return c;
}

change rollback_marker_change(uint8_t code, const xid_parts& x, uint32_t objn, uint8_t rci, bool be, uint32_t objd) {
    marker_fields m;
    m.objn = objn;
    m.objd = objd;
    m.rci = rci;
    return rollback_marker_change(code, x, m, format_11_2(be));
}

// ---- 5.19, 5.20 --------------------------------------------------------------------------------

namespace {

// The elements both session records share: the session, the flags, the version and the audit
// session id.
struct session_elements {
    std::vector<uint8_t> id, flags, version, audit;
};

session_elements session_parts(const session_info& s, const payload_format& f) {
    const bool be = f.big_endian;
    // 12c+: the release alone (a 23.6 log's sessions say 0x17000000).
    const uint32_t version = s.version           ? s.version
                             : f.v12()           ? f.compatibility_vsn & 0xFF000000
                                                 : compatibility_11_2;
    element version_el(4, be);
    version_el.u32(0, version);
    if (!f.v12()) {
        element id(4, be), flags(2, be), audit(4, be);
        // Pre-12c layout: 16-bit sid then serial, a 2-byte flags element, a 4-byte audit id.
        id.u16(0, s.sid).u16(2, s.serial);
        flags.u16(0, s.flags);
        audit.u32(0, s.audit_sid);
        return {id.bytes(), flags.bytes(), version_el.bytes(), audit.bytes()};
    }
    // From 12c the sid widens to 32 bits at offset 4 after the serial at 2, the flags element
    // holds a 1 at offset 2, and the audit id is 8 bytes from compatibility_23.
    element id(8, be), flags(6, be), audit(f.compatibility_vsn >= compatibility_23 ? 8 : 4, be);
    id.u16(2, s.serial).u32(4, s.sid);
    flags.u16(0, s.flags).u16(2, 1);
    audit.u32(0, s.audit_sid);
    return {id.bytes(), flags.bytes(), version_el.bytes(), audit.bytes()};
}

// Session records name no object or block: class, dba and obj are zero, with typ 6.
change session_change(uint8_t code, const payload_format& f) {
    change c = layer5(code, 0, 0, f);
    c.obj = 0;
    c.typ = 6;
    return c;
}

}  // namespace

change session_5_19_change(const session_info& s, const payload_format& f) {
    change c = session_change(19, f);
    session_elements p = session_parts(s, f);
    // Thirteen elements in this fixed order; from 12c two empty elements follow, making fifteen.
    c.elements = {p.id,           text(s.cuser),  text(s.luser),  text(s.cliinfo), text(s.osuser),
                  text(s.machine), text(s.osterm), text(s.osproc), text(s.osprog),  text(s.tran_name),
                  p.flags,        p.version,      p.audit};
    if (f.v12()) c.elements.insert(c.elements.end(), 2, {});
    return c;
}

change session_5_20_change(const session_info& s, const payload_format& f) {
    change c = session_change(20, f);
    session_elements p = session_parts(s, f);
    // Five elements; from 12c an empty one, the client id and the logon user follow, making eight.
    c.elements = {p.id, text(s.tran_name), p.flags, p.version, p.audit};
    if (f.v12()) {
        c.elements.emplace_back();
        c.elements.push_back(text(s.client_id));
        c.elements.push_back(text(s.luser));
    }
    return c;
}

change session_5_19_change(const session_info& s, bool be) { return session_5_19_change(s, format_11_2(be)); }

change session_5_20_change(const session_info& s, bool be) { return session_5_20_change(s, format_11_2(be)); }

}  // namespace redo_fixture
