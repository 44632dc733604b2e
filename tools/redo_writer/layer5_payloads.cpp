// Layer-5 change vectors for fixtures (see layer5_payloads.h for the layouts).
#include "tools/redo_writer/layer5_payloads.h"

#include "tools/redo_writer/element_bytes.h"

namespace redo_fixture {

namespace {

using detail::element;

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

change layer5(uint8_t code, uint16_t cls, uint32_t dba) {
    change c;
    c.layer = 5;
    c.code = code;
    c.cls = cls;
    c.afn = 3;
    c.dba = dba;
    c.obj = 0xFFFFFFFF;  // no object: as real undo changes show
    c.seq = 1;
    return c;
}

// The undo record header's first 24 bytes (objn, objd, tsn, prev_ctl_pre, opc, slt, rci,
// tb_undo, and the last 16 bits).
void undo_header_start(element& e, uint32_t objn, uint32_t objd, uint8_t opc_major, uint8_t opc_minor, uint8_t slt,
                       uint8_t rci, uint16_t tb_undo, uint16_t last16) {
    e.u32(0, objn).u32(4, objd).u32(8, 4).u32(12, 0);
    e.u8(16, opc_major).u8(17, opc_minor).u8(18, slt).u8(19, rci).u16(20, tb_undo).u16(22, last16);
}

}  // namespace

change txn_start_change(const xid_parts& x, bool be, uint32_t uba_dba) {
    change c = layer5(2, undo_header_class(x.usn), 0x00c00090);
    element e(32, be);
    e.u16(0, x.slot).u32(4, x.sqn).u32(8, uba_dba).u16(12, uint16_t(x.sqn)).u8(14, 1);
    e.u16(16, 0x0012).u16(18, 156);
    c.elements = {e.bytes()};
    return c;
}

change undo_change(const xid_parts& x, const undo_options& o, bool be) {
    change c = layer5(1, undo_block_class(x.usn), o.undo_dba);
    element d(20, be);
    d.u16(0, 156).u16(2, 1168).u16(4, 0x0012).u16(8, x.usn).u16(10, x.slot).u32(12, x.sqn);
    d.u16(16, uint16_t(x.sqn)).u8(18, o.rec);
    const uint32_t objd = o.objd ? o.objd : o.objn;
    if (o.first) {
        element u(76, be);
        undo_header_start(u, o.objn, objd, o.opc_major, o.opc_minor, uint8_t(x.slot), 0, 0x0c08, 0x0001);
        u.u32(28, o.undo_dba).u16(32, uint16_t(x.sqn)).u8(34, 0x2e);  // previous control uba
        u.u32(56, 0xFFFFFFFF).u16(60, 0xFFFF);                         // no transaction start SCN
        u.u32(72, 117);                                                 // logon user
        c.elements = {d.bytes(), u.bytes()};
    } else {
        element u(24, be);
        undo_header_start(u, o.objn, objd, o.opc_major, o.opc_minor, uint8_t(x.slot), o.rci, 0, uint16_t(x.sqn));
        c.elements = {d.bytes(), u.bytes()};
    }
    for (const auto& r : o.rest) c.elements.push_back(r);
    return c;
}

change undo_change(const xid_parts& x, undo_options&& o, bool be) {
    std::vector<std::vector<uint8_t>> rest = std::move(o.rest);
    o.rest.clear();
    change c = undo_change(x, static_cast<const undo_options&>(o), be);
    c.elements.reserve(c.elements.size() + rest.size());
    for (auto& r : rest) c.elements.push_back(std::move(r));
    return c;
}

change txn_end_change(const xid_parts& x, bool rollback, bool be) {
    change c = layer5(4, undo_header_class(x.usn), 0x00c00090);
    element cm(20, be);
    cm.u16(0, x.slot).u32(4, x.sqn).u32(8, 0).u32(12, 0).u8(16, rollback ? 0x04 : 0x02);
    element cf(16, be);
    cf.u32(0, 0x00c00124).u16(4, uint16_t(x.sqn)).u8(6, 2).u16(8, 0).u16(10, 1);
    c.elements = {cm.bytes(), cf.bytes()};
    return c;
}

change rollback_marker_change(uint8_t code, const xid_parts& x, uint32_t objn, uint8_t rci, bool be, uint32_t objd) {
    change c = layer5(code, undo_block_class(x.usn), 0x00c00124);
    element u(28, be);
    undo_header_start(u, objn, objd ? objd : objn, 11, 1, uint8_t(x.slot), rci, 0, uint16_t(x.sqn));
    c.elements = {u.bytes()};
    if (code == 6) {
        element v(8, be);
        v.u16(0, 0x0010).u32(4, 0x0001);
        c.elements.push_back(v.bytes());
    }
    return c;
}

namespace {

// The elements both session records share: the session, the flags, the version and the audit
// session id.
struct session_elements {
    std::vector<uint8_t> id, flags, version, audit;
};

session_elements session_parts(const session_info& s, bool be) {
    element id(4, be), flags(2, be), version(4, be), audit(4, be);
    id.u16(0, s.sid).u16(2, s.serial);
    flags.u16(0, s.flags);
    version.u32(0, s.version);
    audit.u32(0, s.audit_sid);
    return {id.bytes(), flags.bytes(), version.bytes(), audit.bytes()};
}

change session_change(uint8_t code) {
    change c = layer5(code, 0, 0);
    c.obj = 0;
    c.typ = 6;
    return c;
}

}  // namespace

change session_5_19_change(const session_info& s, bool be) {
    change c = session_change(19);
    session_elements p = session_parts(s, be);
    c.elements = {p.id,           text(s.cuser),  text(s.luser),  text(s.cliinfo), text(s.osuser),
                  text(s.machine), text(s.osterm), text(s.osproc), text(s.osprog),  text(s.tran_name),
                  p.flags,        p.version,      p.audit};
    return c;
}

change session_5_20_change(const session_info& s, bool be) {
    change c = session_change(20);
    session_elements p = session_parts(s, be);
    c.elements = {p.id, text(s.tran_name), p.flags, p.version, p.audit};
    return c;
}

}  // namespace redo_fixture
