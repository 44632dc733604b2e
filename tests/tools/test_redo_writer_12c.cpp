// Tests of the fixture writer's logs of compatibility 12c and later: real 19c records and records
// of a real 23ai log rebuilt byte for byte through the builders from their fields, the "rows"
// scenario and workload written in the 12c+ layouts and read back (row_reading.h: a decoder and
// a miner of their own), and the command line.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/tools/row_reading.h"
#include "tools/redo_writer/layer11_payloads.h"
#include "tools/redo_writer/layer5_payloads.h"
#include "tools/redo_writer/row_changes.h"
#include "tools/redo_writer/rows_scenario.h"
#include "tools/redo_writer/rows_workload.h"
#include "tools/redo_writer/scenario.h"

using namespace row_reading;

namespace {

// ---- Real bytes --------------------------------------------------------------------------------
const nlohmann::json& real_records() {
    // Parsed once on first call and kept for the program's life. A missing file gives an empty
    // array, so `real_item` finds nothing and the 19c makers return nullopt. A file that is
    // present but malformed makes the parse throw.
    static const nlohmann::json all = [] {
        std::ifstream f(std::string(TSM_REALDATA_DIR) + "/redo-records/records.json");
        return f ? nlohmann::json::parse(f) : nlohmann::json::array();
    }();
    return all;
}

// Linear search for the first item whose id is "oracdc/" followed by `id`. The returned pointer
// points into the static JSON, so it stays valid for the whole run.
const nlohmann::json* real_item(const std::string& id) {
    for (const auto& item : real_records())
        if (item["id"].get<std::string>() == "oracdc/" + id) return &item;
    return nullptr;
}

// Returns an empty vector when the file cannot be opened, so callers treat "absent" and "empty"
// alike.
bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Read once and cached. An empty image tells the 23ai makers that the real log is not present.
const bytes& log_23ai_seq15() {
    static const bytes b = read_file(std::string(TSM_REALDATA_DIR) + "/oracle-free-23/arch1_15_1224959854.dbf");
    return b;
}

// The record that starts at byte `in_block` (block header included, as in an RBA) of `block`.
bytes record_at(const bytes& img, uint32_t block, uint32_t in_block) {
    // Blocks of 512 bytes, each starting with a 16-byte block header, so 496 payload bytes per
    // block.
    const unsigned bs = 512, pay = bs - 16;
    // A record's first 4 bytes hold its total length, which decides how many blocks the loop
    // walks.
    const size_t len = rd32(&img.at(size_t(block) * bs + in_block), false);
    bytes out;
    // `off` is the position inside the block's payload. Example: `record_at(img, 580, 360)` starts
    // at payload offset 344, takes 496 - 344 = 152 bytes from block 580, then continues at payload
    // offset 0 of block 581.
    uint32_t off = in_block - 16;
    while (out.size() < len) {
        const size_t take = std::min<size_t>(pay - off, len - out.size());
        const size_t at = size_t(block) * bs + 16 + off;
        out.insert(out.end(), img.begin() + long(at), img.begin() + long(at + take));
        // A record that runs past a block's end goes on right after the next block's 16-byte
        // header. The header itself is never copied into the record.
        ++block;
        off = 0;
    }
    return out;
}

// Decoded fields come either as JSON numbers or as text. Base 0 reads "0x1f" as hex, a leading "0"
// as octal, and anything else as decimal.
uint64_t num(const nlohmann::json& v) {
    return v.is_string() ? std::stoull(v.get<std::string>(), nullptr, 0) : v.get<uint64_t>();
}
// "0x0000.03dce047" (wrap.base)
uint64_t scn_of(const std::string& s) {
    // The wrap (before the dot) goes to the high 32 bits and the base to the low 32. Example:
    // "0x0001.00000010" gives 0x100000010. `stoull` with base 16 accepts the leading "0x".
    const size_t dot = s.find('.');
    return std::stoull(s.substr(0, dot), nullptr, 16) << 32 | std::stoull(s.substr(dot + 1), nullptr, 16);
}
// "0007.012.00000cee"
rf::xid_parts xid_of(const std::string& s) {
    // Fixed columns: characters 0-3 are the undo segment, 5-7 the slot, 9-16 the sequence.
    // Example: "0007.012.00000cee" gives {7, 0x12, 0xcee}. Text in any other shape gives wrong
    // parts or throws.
    return {uint16_t(std::stoul(s.substr(0, 4), nullptr, 16)), uint16_t(std::stoul(s.substr(5, 3), nullptr, 16)),
            uint32_t(std::stoul(s.substr(9, 8), nullptr, 16))};
}
// "0x02400a34.0419.0a"
rf::undo_address uba_of(const std::string& s) {
    // Skips "0x", then takes 8 hex digits of block address, 4 of sequence and 2 of record.
    // Example: "0x02400a34.0419.0a" gives {0x02400a34, 0x0419, 0x0a}.
    return {uint32_t(std::stoul(s.substr(2, 8), nullptr, 16)), uint16_t(std::stoul(s.substr(11, 4), nullptr, 16)),
            uint8_t(std::stoul(s.substr(16, 2), nullptr, 16))};
}

// The change header fields a change vector's position and history decide (what the builders
// leave to the caller): file, block, object, SCN, sequence and type, from a decoded change.
void header_from(rf::change& c, const nlohmann::json& d) {
    c.afn = uint16_t(num(d["afn"]));
    c.dba = uint32_t(num(d["dba"]));
    c.obj = uint32_t(num(d["obj"]));
    // The change's SCN comes as "wrap.base" text, unlike the record header's decimal SCN read in
    // `record_from`.
    c.scn = scn_of(d["chg_scn"]);
    c.seq = uint8_t(num(d["seq"]));
    c.typ = uint8_t(num(d["typ"]));
}
// The same from a change's own 32-byte header (for the 23ai log, which has no decoded fields).
void header_from(rf::change& c, const dchange& d, const bytes& rec) {
    c.afn = d.afn;
    c.dba = d.dba;
    c.obj = d.obj;
    c.scn = d.scn;
    // Sequence and type are taken from bytes 20 and 21 of the change's own 32-byte header in
    // `rec`. `offset` is where that header starts in the record.
    c.seq = rec.at(d.offset + 20);
    c.typ = rec.at(d.offset + 21);
}

// Copies the characters as raw bytes, with no terminator and no length prefix.
bytes text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// ---- Comparing rebuilt records with real ones ----------------------------------------------------
// Bytes where a real record holds what no field puts there (left-over memory), by place: change
// -1 is the record header, element -1 a change header.
struct mask {
    // `from`/`to` are a half-open byte range counted from the start of the span that
    // change/element names in `map_record`. For example, {1, 4, 17, 18} covers byte 17 of change
    // 1's element 4.
    int change = -1, element = -1;
    size_t from = 0, to = 0;
};

// `what` labels failures, `real` holds the record's bytes, `mine` is the record the builders make,
// and `masks` lists the bytes the comparison skips.
struct rebuilt {
    std::string what;
    bytes real;
    rf::record mine;
    int only_change = -1;  // compare this change vector alone (the real record holds others)
    std::vector<mask> masks;
};

// Where each change and element of a record encoded with 32-byte change headers lies.
struct layout_map {
    // Bytes [from, to) are the item's data. Bytes [to, padded_to) are the padding up to the next
    // multiple of 4, which the comparison ignores.
    struct span {
        int change, element;
        size_t from, to, padded_to;
    };
    std::vector<span> spans;
};

// The spans are listed in record order: the record header (change -1) first, then for each change
// its header plus length array (element -1), then each element. The next span starts where the
// previous one's padding ends.
layout_map map_record(const bytes& r, unsigned header_length) {
    layout_map m;
    // With `header_length` 0 (a lone change vector) this span is empty and covers no bytes.
    m.spans.push_back({-1, -1, 0, header_length, header_length});
    const std::vector<dchange> cs = parse_changes(r, header_length, 32, 4, false);
    for (size_t i = 0; i < cs.size(); ++i) {
        const dchange& c = cs[i];
        // The length array starts right after the 32-byte change header. Its first 16-bit entry is
        // the array's own byte length.
        const size_t la = c.offset + 32, n = rd16(&r[la], false);
        // Lengths are rounded up to 4. Example: n = 10 gives a padded end of la + 12.
        m.spans.push_back({int(i), -1, c.offset, la + n, la + (n + 3) / 4 * 4});
        size_t p = la + (n + 3) / 4 * 4;
        for (size_t e = 0; e < c.el.size(); ++e) {
            m.spans.push_back({int(i), int(e), p, p + c.el[e].size(), p + (c.el[e].size() + 3) / 4 * 4});
            p += (c.el[e].size() + 3) / 4 * 4;
        }
    }
    return m;
}

// Encodes `mine` and checks it byte by byte against `real`. The sizes must match first. Within
// each span, only data bytes outside the masks must agree, and at most one failure is reported per
// record.
void expect_rebuilt(const rebuilt& t) {
    SCOPED_TRACE(t.what);
    rf::log_options o;
    // The 23ai records go through the same writer options. What they have of their own comes from
    // the payload format their builders were given.
    o.compatibility_vsn = 0x13000000;
    o.change_header_size = 32;
    const rf::log_writer w(o);
    bytes mine = w.encode(t.mine);
    // The header length depends on `vld`. Per the check below, vld 5 gives a 68-byte header and
    // other values a 24-byte one.
    const unsigned hl = w.header_length(t.mine.vld);
    bytes want = t.real;
    if (t.only_change >= 0) {
        // The one change vector of each, from its header to its last element's padding.
        const dchange c = parse_changes(want, want.at(4) == 5 ? 68 : 24, 32, 4, false).at(size_t(t.only_change));
        want = bytes(want.begin() + long(c.offset), want.begin() + long(c.offset + c.length));
        // `mine` holds only that one change, so dropping the record header leaves exactly the
        // change vector.
        mine = bytes(mine.begin() + hl, mine.end());
    }
    ASSERT_EQ(mine.size(), want.size()) << "\n  mine " << hex(mine) << "\n  real " << hex(want);
    // A lone change is mapped with no record header, so its offsets start at 0 as in `want`.
    const layout_map m = t.only_change >= 0 ? map_record(want, 0) : map_record(want, hl);
    // `map_record` numbers a lone change 0. `base` turns that back into its index in the real
    // record, so masks can name the real index (for example change 1 in `marker_19c`).
    const int base = t.only_change >= 0 ? t.only_change : 0;
    for (const auto& s : m.spans) {
        const int change = s.change < 0 ? s.change : s.change + base;
        for (size_t i = s.from; i < s.padded_to; ++i) {
            // Bytes past `to` are padding whose contents Oracle leaves as they were, so only bytes
            // below `to` are compared.
            if (mine[i] == want[i] || i >= s.to) continue;  // behind the end: padding, left-overs
            bool masked = false;
            for (const mask& k : t.masks)
                masked |= k.change == change && k.element == s.element && i - s.from >= k.from && i - s.from < k.to;
            if (masked) continue;
            ADD_FAILURE() << "change " << change << " element " << s.element << " byte " << i - s.from << ": mine "
                          << std::hex << int(mine[i]) << ", Oracle wrote " << int(want[i]) << "\n  mine "
                          << hex(bytes(mine.begin() + long(s.from), mine.begin() + long(s.to))) << "\n  real "
                          << hex(bytes(want.begin() + long(s.from), want.begin() + long(s.to)));
            // Stops at the first unmasked difference, so one wrong field yields one failure rather
            // than a failure for every byte after it.
            return;
        }
    }
}

// Every 19c record here uses compatibility 0x13000000. Only the container's unique id changes
// between callers, and it is 0 where a change vector is compared alone.
rf::payload_format format_19c(uint32_t con_uid) { return {false, true, 0x13000000, 3, con_uid}; }

// A record header as the writer fills it, from a decoded one.
rf::record record_from(const nlohmann::json& h, uint32_t con_uid) {
    rf::record r;
    r.vld = uint8_t(num(h["vld"]));
    r.scn = std::stoull(h["scn"].get<std::string>());
    r.subscn = uint16_t(num(h["subscn"]));
    r.con_uid = con_uid;
    if (r.vld == 5) {
        r.timestamp = uint32_t(num(h["ora_dtime"]));
        r.lwn_scn = std::stoull(h["lwn_scn"].get<std::string>());
        r.lwn_len = uint32_t(num(h["lwn_len"]));
    }
    return r;
}

// The LWN fields of a 68-byte header this writer does not fill: a 16-bit 10 and left-overs at
// 36, two SCNs at 48 and 56.
const mask lwn_fields_a{-1, -1, 36, 40}, lwn_fields_b{-1, -1, 48, 64};
// Bytes 5, 14-15 and 20-23 of a record header: left-overs.
const mask header_5{-1, -1, 5, 6}, header_14{-1, -1, 14, 16}, header_20{-1, -1, 20, 24};

// The serial is the 16-bit value at offset 2 of the 8-byte session part. The sid is the 32-bit
// value at offset 4, cut to 16 bits. Text fields that are not decoded default to empty.
rf::session_info session_from(const nlohmann::json& d) {
    rf::session_info s;
    s.serial = uint16_t(num(d["session_part_8_bytes"]["u16_at_2"]));
    s.sid = uint16_t(num(d["session_part_8_bytes"]["u32_at_4"]));
    s.cuser = d.value("current_user", "");
    s.luser = d.value("logon_user", "");
    s.cliinfo = d.value("client_info", "");
    s.osuser = d.value("os_user", "");
    s.machine = d.value("machine", "");
    s.osterm = d.value("terminal", "");
    s.osproc = d.value("os_process_id", "");
    s.osprog = d.value("program", "");
    s.tran_name = d.value("transaction_name", "");
    s.audit_sid = 0xFFFFFFFF;  // the audit session id of these sessions (no decoded field)
    return s;
}

// ---- The records: a table of ids and how the builders make them ------------------------------------
// The 5.2 of a real record's decoding (its first change) with the undo address it names.
rf::txn_start_fields txn_start_from(const nlohmann::json& change, const rf::undo_address& uba) {
    // Carries the undo address and the decoded flag and size into the fields `txn_start_change`
    // takes.
    rf::txn_start_fields s;
    s.uba_dba = uba.dba;
    s.uba_seq = uba.seq;
    s.uba_rec = uba.rec;
    s.flg = uint16_t(num(change["flg"]));
    s.siz = uint16_t(num(change["siz"]));
    return s;
}

// The undo record's fields that a real record's decoding of its 5.1 gives.
rf::undo_options undo_options_from(const nlohmann::json& u) {
    // `ktudb` holds the undo block part (size, space, flag, sequence, record). The rest comes from
    // the top level of the decoded 5.1.
    rf::undo_options o;
    o.objn = uint32_t(num(u["objn"]));
    o.objd = uint32_t(num(u["objd"]));
    o.tsn = uint32_t(num(u["tsn"]));
    o.undo_dba = uint32_t(num(u["dba"]));
    o.siz = uint16_t(num(u["ktudb"]["siz"]));
    o.spc = uint16_t(num(u["ktudb"]["spc"]));
    o.flg = uint16_t(num(u["ktudb"]["flg"]));
    o.uba_seq = uint16_t(num(u["ktudb"]["seq"]));
    o.rec = uint8_t(num(u["ktudb"]["rec"]));
    return o;
}

using maker = std::function<std::optional<rebuilt>()>;

// 19c: an insert, the transaction's first change: 5.2 with the container's unique id, the first
// undo record (76-byte header, Z KTB, DRP, 20-byte supplemental header), the IRP, and 5.19.
std::optional<rebuilt> insert_19c() {
    // Returns nullopt when the recorded real data has no such item.
    const nlohmann::json* item = real_item("Op11_2_Test/singleRedoRecord/rrInsert1");
    if (!item) return std::nullopt;
    const nlohmann::json& rules = (*item)["expected"]["rules"];
    const nlohmann::json& ch = rules["changes"];
    // The container unique id written into the 5.2 and the record header.
    const uint32_t uid = 0xd1ad003a;
    const rf::payload_format f = format_19c(uid);
    const rf::xid_parts x = xid_of(rules["xid"]);
    const rf::undo_address uba = uba_of(ch[0]["uba"]);

    // Only_change -1: the whole record is compared, record header included.
    rebuilt t{"19c insert", unhex((*item)["hex"]), record_from(rules["record_header"], uid), -1, {}};
    // Change 0: the transaction start, 5.2, with the undo address the redo's KTB repeats below.
    t.mine.changes.push_back(rf::txn_start_change(x, f, txn_start_from(ch[0], uba)));

    const nlohmann::json& u = ch[1];
    rf::undo_options o = undo_options_from(u);
    // No decoded field gives these values. Because no mask covers their bytes, they must equal
    // what the real record holds for the comparison to pass.
    o.prev_ctl = rf::undo_address{0x02400a34, 0x0419, 0x07};
    o.prev_ctl_max_cmt_scn = 0x03db138b;
    o.prev_tx_cmt_scn = 0x03db1396;
    o.word52 = 1;
    o.prev_brb = 0x02400a30;
    o.logon_user = 0;  // SYS
    rf::drp_op drp;
    drp.h = {uint32_t(num(u["undo_kdo"]["bdba"])), uint32_t(num(u["undo_kdo"]["hdba"])), 0x12fa, true, 0x01};
    drp.itli = 1;
    rf::suplog_record sup;
    sup.op = rf::suplog_op_insert;
    sup.firstcol_new = 1;
    // Element order inside the undo record after its headers: the Z KTB, then the DRP that undoes
    // the insert, then the supplemental log elements.
    o.rest = {rf::ktb_element({rf::ktb_op::Z, {}, {}}, f), rf::drp_element(drp, f)};
    for (auto& e : rf::suplog_elements(sup, f)) o.rest.push_back(e);
    t.mine.changes.push_back(rf::undo_change(x, o, f));

    rf::irp_op irp;
    irp.h = {uint32_t(num(ch[2]["kdo"]["bdba"])), uint32_t(num(ch[2]["kdo"]["hdba"])), 0x12fa, false, 0x01};
    irp.itli = irp.lb = 1;
    // The IRP's columns are the inserted row's new image, taken byte for byte from the decoding.
    for (const auto& col : rules["rows"][0]["new_image"]) irp.columns.push_back(unhex(col["hex"]));
    rf::change redo;
    redo.layer = 11;
    redo.code = 2;
    redo.cls = 1;
    redo.con_id = f.con_id;
    // The redo change's KTB is the F form, carrying the XID and the undo address of the record
    // just written.
    redo.elements = {rf::ktb_element({rf::ktb_op::F, x, uba}, f)};
    for (auto& e : rf::irp_elements(irp, f)) redo.elements.push_back(e);
    t.mine.changes.push_back(redo);

    t.mine.changes.push_back(rf::session_5_19_change(session_from(ch[3]), f));
    // Run after all four changes are built: each change's header comes from the decoded change at
    // the same index, so the build order must match the real order.
    for (size_t i = 0; i < 4; ++i) header_from(t.mine.changes[i], ch[i]);
    // The masked bytes are ones the builders do not set: two LWN header ranges, one byte of the
    // undo header, and byte 17 of the supplemental header.
    t.masks = {lwn_fields_a, lwn_fields_b,
               {0, 0, 21, 22},    // ktudh: a byte between fbi and the parent XID
               {1, 4, 17, 18}};   // the supplemental header's byte 17 (0x02 in most 19c records)
    return t;
}

// 19c: a delete as a transaction's first change: the undo record's KTB is an L form (with the
// 12c+ flag bit in its SCN wrap), its IRP holds the whole row; then 5.19.
std::optional<rebuilt> delete_19c() {
    const nlohmann::json* item = real_item("Op11_3_Test/partialRollbackScottDept/rrDelete1");
    if (!item) return std::nullopt;
    const nlohmann::json& rules = (*item)["expected"]["rules"];
    const nlohmann::json& ch = rules["changes"];
    const uint32_t uid = 0xd1ad003a;
    const rf::payload_format f = format_19c(uid);
    const rf::xid_parts x = xid_of(rules["xid"]);
    const rf::undo_address uba = uba_of(ch[0]["uba"]);

    rebuilt t{"19c delete", unhex((*item)["hex"]), record_from(rules["record_header"], uid), -1, {}};
    t.mine.changes.push_back(rf::txn_start_change(x, f, txn_start_from(ch[0], uba)));

    const nlohmann::json& u = ch[1];
    rf::undo_options o = undo_options_from(u);
    o.prev_ctl = rf::undo_address{0x02400990, 0x0383, 0x09};
    o.prev_ctl_max_cmt_scn = 0x03e6d457;
    o.prev_tx_cmt_scn = 0x03e6d469;
    // Undefined-looking value 0xffff for word52 here, unlike 1 in the insert; it must match the
    // real bytes because no mask covers it.
    o.word52 = 0xffff;
    o.prev_brb = 0x0240098d;
    o.logon_user = 0;
    // The L KTB's XID, undo address and SCN are not decoded fields. They are set as literals
    // matching the real record. Both the flag and the SCN wrap carry the 0x8000 bit.
    rf::ktb_redo l;
    l.op = rf::ktb_op::L;
    l.xid = {6, 0x1d, 0x1021};
    l.uba = {0x02400864, 0x04b5, 0x20};
    l.flg = 0x8000;
    l.scn_wrap = 0x8000;
    l.scn_base = 0x03cba3c0;
    rf::irp_op irp;
    irp.h = {0x03000084, 0x03000082, 0x12fa, true, 0x01};
    irp.itli = 1;
    irp.lb = 0;
    // Undoing a delete re-inserts the row, so the undo record's IRP carries the old image's
    // columns.
    for (const auto& col : rules["rows"][0]["old_image"]) irp.columns.push_back(unhex(col["hex"]));
    rf::suplog_record sup;
    sup.op = rf::suplog_op_delete;
    sup.firstcol_old = 1;
    o.rest = {rf::ktb_element(l, f)};
    for (auto& e : rf::irp_elements(irp, f)) o.rest.push_back(e);
    for (auto& e : rf::suplog_elements(sup, f)) o.rest.push_back(e);
    t.mine.changes.push_back(rf::undo_change(x, o, f));

    // The redo change deletes the row with a DRP on the same block and header address as the undo
    // IRP, with `in_undo` false.
    rf::drp_op drp;
    drp.h = {0x03000084, 0x03000082, 0x12fa, false, 0x01};
    rf::change redo;
    redo.layer = 11;
    redo.code = 3;
    redo.cls = 1;
    redo.con_id = f.con_id;
    redo.elements = {rf::ktb_element({rf::ktb_op::F, x, uba}, f), rf::drp_element(drp, f)};
    t.mine.changes.push_back(redo);

    t.mine.changes.push_back(rf::session_5_19_change(session_from(ch[3]), f));
    for (size_t i = 0; i < 4; ++i) header_from(t.mine.changes[i], ch[i]);
    // Change 1, element 3 is the undo IRP's header element. Element 7 is the supplemental header's
    // byte 17, the same byte masked in the insert.
    t.masks = {lwn_fields_a, lwn_fields_b,
               {1, 3, 24, 26}, {1, 3, 32, 40},  // the undo IRP's unused address fields
               {1, 7, 17, 18}};
    return t;
}

// 19c: an update that is not the transaction's first change (24-byte undo header) of a middle
// row piece (28-byte supplemental header naming the row).
std::optional<rebuilt> update_19c() {
    const nlohmann::json* item = real_item("Op11_5_Test/testMtlSystemItemsB/rrUpdate2");
    if (!item) return std::nullopt;
    const nlohmann::json& rules = (*item)["expected"]["rules"];
    const nlohmann::json& ch = rules["changes"];
    const uint32_t uid = 0x51cdd707;
    const rf::payload_format f = format_19c(uid);
    const rf::xid_parts x = xid_of(rules["xid"]);

    rebuilt t{"19c update", unhex((*item)["hex"]), record_from(rules["record_header"], uid), -1, {}};
    const nlohmann::json& u = ch[0];
    rf::undo_options o;
    // Not the transaction's first change, so the undo header has the 24-byte form and no 5.2 comes
    // before it.
    o.first = false;
    // Both object numbers take the decoded `objn`.
    o.objn = o.objd = uint32_t(num(u["objn"]));
    o.tsn = uint32_t(num(u["tsn"]));
    o.rci = uint8_t(num(u["rci"]));
    o.undo_dba = uint32_t(num(u["dba"]));
    o.siz = uint16_t(num(u["ktudb"]["siz"]));
    o.spc = uint16_t(num(u["ktudb"]["spc"]));
    o.flg = uint16_t(num(u["ktudb"]["flg"]));
    o.uba_seq = uint16_t(num(u["ktudb"]["seq"]));
    o.rec = uint8_t(num(u["ktudb"]["rec"]));
    // The undo record's own address: the redo change's KTB names it, while the undo's own KTB
    // names the previous undo record.
    const rf::undo_address uba{o.undo_dba, *o.uba_seq, o.rec};
    rf::urp_op urp;
    urp.h = {0x0a208e80, 0x08c4b442, 0x097d, true, 0x01};
    urp.itli = 8;
    urp.flag = 0;  // a middle piece
    urp.lock = 8;
    urp.ckix = 0x60;
    urp.slot = 0x0c;
    urp.ncol = 2;
    // Two columns of the middle piece are changed, at positions 0 and 1, with the values the real
    // record holds.
    urp.positions = {0, 1};
    urp.values = {text_bytes("EACH"), bytes{0xc1, 0x04}};
    rf::suplog_record sup;
    sup.op = rf::suplog_op_update;
    sup.flag = 0;
    sup.objv = 0x45;
    sup.firstcol_old = sup.firstcol_new = 0x94;
    // The 28-byte supplemental form carries the row's address (block and slot) in addition to the
    // first-column numbers.
    sup.row = rf::row_address{0x0a208e80, 0x0d};
    // The undo record's C KTB points back to the undo address in its decoded `undo_ktb`.
    o.rest = {rf::ktb_element({rf::ktb_op::C, {}, uba_of(u["undo_ktb"]["uba"])}, f)};
    for (auto& e : rf::urp_elements(urp, f)) o.rest.push_back(e);
    for (auto& e : rf::suplog_elements(sup, f)) o.rest.push_back(e);
    t.mine.changes.push_back(rf::undo_change(x, o, f));

    // The redo change repeats the same URP, outside undo.
    rf::urp_op redo_urp = urp;
    redo_urp.h.in_undo = false;
    rf::change redo;
    redo.layer = 11;
    redo.code = 5;
    redo.cls = 1;
    redo.con_id = f.con_id;
    redo.elements = {rf::ktb_element({rf::ktb_op::C, {}, uba}, f)};
    for (auto& e : rf::urp_elements(redo_urp, f)) redo.elements.push_back(e);
    t.mine.changes.push_back(redo);
    // This record has only the undo and the redo change, so only two headers are taken from the
    // decoding.
    for (size_t i = 0; i < 2; ++i) header_from(t.mine.changes[i], ch[i]);
    // No LWN masks are needed because this record has the 24-byte header, whose left-over bytes 5,
    // 14-15 and 20-23 are masked instead.
    t.masks = {header_5, header_14, header_20,
               {0, 0, 19, 20},                 // ktudb's last byte
               {0, 2, 2, 6}, {1, 0, 2, 6}};    // the KTB elements' padding
    return t;
}

// 19c: 5.20 (of an update that starts its transaction; the change vector alone).
std::optional<rebuilt> session_5_20_19c() {
    const nlohmann::json* item = real_item("Op11_5_Test/singleRedoRecord/rrUpdate1");
    if (!item) return std::nullopt;
    const nlohmann::json& d = (*item)["expected"]["rules"]["changes"][3];
    // Only_change 3: only the fourth change, the 5.20, is compared, so the record header is left
    // empty.
    rebuilt t{"19c 5.20", unhex((*item)["hex"]), {}, 3, {}};
    rf::session_info s = session_from(d);
    s.luser = "SYS";  // the element behind the client identifier (no decoded field)
    // Container unique id 0: the record header is not compared, and the 5.20 does not take it.
    rf::change c = rf::session_5_20_change(s, format_19c(0));
    header_from(c, d);
    t.mine.changes = {c};
    return t;
}

// 19c: undo applied, 5.6 (a later undo record) and 5.11 (a transaction's first, on the segment
// header), the change vectors alone.
std::optional<rebuilt> marker_19c(const char* id, int change, uint8_t rci) {
    const nlohmann::json* item = real_item(id);
    if (!item) return std::nullopt;
    const nlohmann::json& d = (*item)["expected"]["rules"]["changes"][change];
    rebuilt t{std::string("19c ") + d["op"].get<std::string>(), unhex((*item)["hex"]), {}, change, {}};
    rf::marker_fields m;
    m.objn = 0x2a7db;
    m.rci = rci;
    m.tsn = 0x0e;
    m.ktb_op = 2;
    m.ktb_flag = 0x0d;
    // The op text looks like "5.11": the digits after "5." give the change code, 11 here.
    const uint8_t code = uint8_t(std::stoi(d["op"].get<std::string>().substr(2)));
    rf::change c = rf::rollback_marker_change(code, {99, 0x1b, 0x2a65e8}, m, format_19c(0));
    // The builder chooses the class from the code. This check ties that choice to what the real
    // change shows.
    EXPECT_EQ(c.cls, num(d["cls"])) << "class of " << d["op"];
    header_from(c, d);
    t.mine.changes = {c};
    t.masks = {{change, 0, 12, 16},  // 5.11: an undo block address
               {change, 0, 26, 28},  // the undone KTB's padding
               {change, 1, 0, 4}};   // a left-over pointer
    return t;
}

// 23ai (sequence 15, block 580): the insert into OLR_TEST.TEST_CDC, the transaction's first
// change, with 5.20 in its 23ai form (8-byte audit session id).
std::optional<rebuilt> insert_23ai() {
    const bytes& img = log_23ai_seq15();
    if (img.empty()) return std::nullopt;
    // The record starts at byte 360 of block 580, counting from the block header as in an RBA.
    rebuilt t{"23ai insert", record_at(img, 580, 360), {}, -1, {}};
    // Parsed with a 24-byte record header, since this record has vld 1.
    const std::vector<dchange> cs = parse_changes(t.real, 24, 32, 4, false);
    const uint32_t uid = 0x5295f656;
    // The 23ai payload format, with compatibility 0x17060000 and this container's unique id.
    const rf::payload_format f{false, true, 0x17060000, 3, uid};
    const rf::xid_parts x{0x000a, 0x00c, 0x0000023c};
    const rf::undo_address uba{0xa7, 0x8b, 0x23};
    // Vld 1 gives the 24-byte header, matching the real record's header length.
    t.mine.vld = 1;
    t.mine.scn = 2267707;
    t.mine.con_uid = uid;

    rf::txn_start_fields s;
    s.uba_dba = uba.dba;
    s.uba_seq = uba.seq;
    s.uba_rec = uba.rec;
    s.flg = 0x52;
    s.siz = 0x88;
    t.mine.changes.push_back(rf::txn_start_change(x, f, s));

    rf::undo_options o;
    o.objn = o.objd = 72726;
    o.tsn = 6;
    o.undo_dba = uba.dba;
    o.siz = 0x88;
    o.spc = 0x0c86;
    o.uba_seq = uba.seq;
    o.rec = uba.rec;
    o.prev_ctl = rf::undo_address{0x172, 0x8a, 0x2a};
    o.prev_ctl_max_cmt_scn = 0x227ce5;
    o.prev_tx_cmt_scn = 0x227cf9;
    o.prev_brb = 0x172;
    o.logon_user = 0x88;
    rf::drp_op drp;
    drp.h = {0x0600000e, 0x0600000a, 0x12fa, true, 0x01};
    rf::suplog_record sup;
    sup.op = rf::suplog_op_insert;
    sup.firstcol_new = 1;
    o.rest = {rf::ktb_element({rf::ktb_op::Z, {}, {}}, f), rf::drp_element(drp, f)};
    for (auto& e : rf::suplog_elements(sup, f)) o.rest.push_back(e);
    t.mine.changes.push_back(rf::undo_change(x, o, f));

    rf::irp_op irp;
    irp.h = {0x0600000e, 0x0600000a, 0x12fa, false, 0x01};
    irp.itli = irp.lb = 1;
    // The columns are built from values, not from real bytes, so these also test the number and
    // varchar2 encoders.
    irp.columns = {rf::number_value(1), rf::varchar2_value("hello world")};
    rf::change redo;
    redo.layer = 11;
    redo.code = 2;
    redo.cls = 1;
    redo.con_id = f.con_id;
    redo.elements = {rf::ktb_element({rf::ktb_op::F, x, uba}, f)};
    for (auto& e : rf::irp_elements(irp, f)) redo.elements.push_back(e);
    t.mine.changes.push_back(redo);

    rf::session_info who;
    who.serial = 0xcc81;
    who.sid = 0x38;
    // The 8-byte audit session id that 23ai's 5.20 carries.
    who.audit_sid = 0x753e;
    who.luser = "OLR_TEST";
    t.mine.changes.push_back(rf::session_5_20_change(who, f));
    EXPECT_EQ(cs.size(), 4u);
    // The real bytes are the only source of these headers here. The loop stops at the shorter
    // count so a wrong change count fails the check above without reading out of range.
    for (size_t i = 0; i < 4 && i < cs.size(); ++i) header_from(t.mine.changes[i], cs[i], t.real);
    // Change 2 (the redo) element 1 is the IRP header. Bytes 46-48 lie after its null bitmap,
    // where the builder writes nothing.
    t.masks = {header_5, header_14,
               {1, 4, 17, 18},                    // supplemental header byte 17
               {2, 1, 24, 26}, {2, 1, 36, 40},    // IRP: unused address fields
               {2, 1, 46, 49}};                   // IRP: behind the null bitmap
    return t;
}

// 23ai (sequence 15, block 582): that insert's commit, 5.4 with its 12c+ elements, the commit
// time taken from the timestamp of its LWN (which starts at block 579); the change vector alone
// (a layer-24 change follows it).
std::optional<rebuilt> commit_23ai() {
    const bytes& img = log_23ai_seq15();
    if (img.empty()) return std::nullopt;
    // Only_change 0: the 5.4 alone, because a layer-24 change follows it in the real record.
    rebuilt t{"23ai commit", record_at(img, 582, 336), {}, 0, {}};
    // The LWN's first record sits right after block 579's 16-byte header.
    const bytes lwn = record_at(img, 579, 16);
    EXPECT_EQ(lwn.at(4), 5) << "an LWN starts at block 579";
    // Bytes 28-31 hold the LWN's length in blocks. If 579 + length is at least 583, the LWN covers
    // blocks 579-582, so it also covers the commit at 582.
    EXPECT_GE(579 + rd32(&lwn[28], false), 583u) << "the commit is in that LWN";
    // The LWN's time is at byte 64 of its 68-byte header. The commit's time elements must carry
    // the same moment.
    const uint32_t lwn_time = rd32(&lwn[64], false);

    const rf::payload_format f{false, true, 0x17060000, 3, 0x5295f656};
    rf::txn_end_fields e;
    e.uba_dba = 0xa7;
    e.uba_seq = 0x8b;
    e.uba_rec = 0x24;
    e.spc = 0x0b9e;
    t.mine.changes = {rf::txn_end_change({0x000a, 0x00c, 0x0000023c}, false, f, e)};
    // The builder leaves the commit time to this call, which fills it from the LWN's redo
    // timestamp.
    rf::set_commit_time(t.mine, lwn_time, false);
    header_from(t.mine.changes[0], parse_changes(t.real, 24, 32, 4, false).at(0), t.real);
    return t;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Real 12c+ records, rebuilt

TEST(RealRecords12c, RebuiltByteForByteFromTheirFields) {
    const std::pair<const char*, maker> table[] = {
        {"19c insert (5.2, first undo record, IRP, 5.19)", insert_19c},
        {"19c delete (5.2, first undo record with an L KTB, DRP, 5.19)", delete_19c},
        {"19c update (later undo record, URP, 28-byte supplemental header)", update_19c},
        {"19c 5.20", session_5_20_19c},
        {"19c 5.6", [] { return marker_19c("PartialRollback_Test/unpairedRedoRecords/rrPrbUpd2", 1, 0x3b); }},
        {"19c 5.11", [] { return marker_19c("PartialRollback_Test/unpairedRedoRecords/rrPrbUpd4", 1, 0); }},
        {"23ai insert (5.2, first undo record, IRP, 5.20)", insert_23ai},
        {"23ai commit 5.4", commit_23ai},
    };
    // Counts rebuilt rows so the test is reported as skipped, not passed, when no real data is
    // present at all.
    int done = 0;
    for (const auto& [name, make] : table) {
        SCOPED_TRACE(name);
        const std::optional<rebuilt> t = make();
        // A row whose data is absent is skipped, and the others still run.
        if (!t) continue;
        expect_rebuilt(*t);
        ++done;
    }
    if (done == 0) GTEST_SKIP() << "real data not available";
}

// ---------------------------------------------------------------------------------------------
// The 11.2 logs did not change when the 12c+ forms came

namespace {

// 64-bit FNV-1a over the whole image: any change to any byte of the log changes the value.
uint64_t fnv1a(const bytes& b) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
    return h;
}

}  // namespace

// Checksums taken before the 12c+ forms existed.
TEST(Layouts12c, ElevenTwoLogsKeepTheirBytes) {
    struct scenario_case {
        const char* name;
        unsigned bs;
        bool be;
        uint8_t type;
        unsigned threads;
        // One checksum per log in thread order, so the `threads` count fixes how many there are.
        std::vector<uint64_t> fnv;  // per log
    } cases[] = {
        {"rows", 512, false, 0x22, 1, {0x61e7714ffc1ec6b3ull}},
        {"rows", 1024, true, 0x42, 2, {0x2efe4a74bb05cbefull, 0x9b2847b9222da9ffull}},
        {"transactions", 512, false, 0x22, 1, {0xc3d4bcbe8a05bb67ull}},
        {"transactions", 1024, true, 0x42, 1, {0x0ba87d6ea5ee6a23ull}},
    };
    for (const scenario_case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.bs) + (c.be ? " BE" : " LE"));
        rf::scenario_params p;
        p.block_size = c.bs;
        p.big_endian = c.be;
        p.file_type = c.type;
        p.threads = c.threads;
        // A fixed sequence, because the sequence is written into the logs and so enters the
        // checksums.
        p.sequence = 7;
        const rf::scenario s = rf::build_scenario(c.name, p);
        ASSERT_EQ(rf::scenario_log_count(s), c.fnv.size());
        for (size_t i = 0; i < c.fnv.size(); ++i) {
            rf::log_writer w(rf::scenario_log_options(s, i));
            rf::write_scenario_log(w, s, i);
            // Each log is written by a fresh writer with that log's options, then hashed.
            EXPECT_EQ(fnv1a(w.image()), c.fnv[i]) << "log " << i;
        }
    }
    // The workload with every content option, on two threads (the default options have their
    // own checksums in test_rows_workload.cpp).
    rf::rows_workload wl;
    // A 256 KiB workload with a fixed seed, so the images are reproducible and comparable with
    // their checksums.
    wl.size_bytes = 256 << 10;
    wl.seed = 9;
    wl.rollbacks = true;
    wl.long_changes = 30;
    wl.threads = 2;
    wl.keep_expected = true;
    rf::log_options o;
    o.sequence = 3;
    rf::rows_memory_sink sink;
    rf::write_rows_workload(o, sink, wl);
    // Two threads give two logs, one per thread.
    ASSERT_EQ(sink.logs.size(), 2u);
    EXPECT_EQ(fnv1a(sink.logs[0].image), 0x978cbe0f09fd4983ull);
    EXPECT_EQ(fnv1a(sink.logs[1].image), 0x56c693c12b9f9ecbull);
}

// ---------------------------------------------------------------------------------------------
// The "rows" scenario and workload in 12c+ layouts

namespace {

// One written log: the options it was written with, its image and the records read back from it.
struct read_log {
    rf::log_options options;
    bytes image;
    std::vector<drecord> records;
};

// Writes each log of the scenario with its own options and reads it back with that writer, so the
// decoder sees the same layout the writer used.
std::vector<read_log> write_scenario_logs(const rf::scenario& s) {
    std::vector<read_log> out;
    for (size_t i = 0; i < rf::scenario_log_count(s); ++i) {
        rf::log_writer w(rf::scenario_log_options(s, i));
        rf::write_scenario_log(w, s, i);
        bytes img = w.image();
        // Reads the image back with this writer's options.
        std::vector<drecord> recs = read_records(img, w);
        out.push_back({w.options(), std::move(img), std::move(recs)});
    }
    return out;
}

mine_result mine_logs(const std::vector<read_log>& logs) {
    std::vector<drecord> all;
    for (const read_log& l : logs) all.insert(all.end(), l.records.begin(), l.records.end());
    // Threads interleave by SCN. The sort is stable, so records with equal SCNs keep their order
    // within the log and across logs in thread order.
    std::stable_sort(all.begin(), all.end(), [](const drecord& a, const drecord& b) { return a.scn < b.scn; });
    // Every log of a scenario shares one byte order, so the first log's order serves them all. An
    // empty `logs` throws from `at`.
    mini_miner m(logs.at(0).options.big_endian);
    for (const drecord& r : all) m.record(r);
    return m.result();
}

// What Oracle's 12c+ logs show in every record of a log of the container `con_id`: the redo
// header's version and SCN wrap flags, the container in every change header (flags 0) and record,
// transaction starts with the container's unique id, first undo records without a transaction
// start SCN (all 8 bytes), padded KTB elements, commits with their time = their LWN's time.
// Returns the number of commits seen.
int expect_12c_forms(const read_log& l, uint32_t con_id) {
    // Checks one log against the 12c+ forms listed above, failing the test for each breach. The
    // count it returns lets callers check the total number of commits across logs.
    const bool be = l.options.big_endian;
    // The redo header is block 1, right after the file header block.
    const uint8_t* rh = l.image.data() + l.options.block_size;
    EXPECT_EQ(rd32(rh + 20, be), l.options.compatibility_vsn);
    // Both SCN wraps at bytes 184 and 196 of the redo header carry the 0x8000 flag bit.
    for (unsigned at : {184u, 196u}) EXPECT_EQ(rd16(rh + at, be) & 0x8000, 0x8000) << "SCN wrap at " << at;
    // A log without containers expects unique id 0 in every record.
    const uint32_t uid = con_id ? l.options.con_uid : 0;
    uint32_t lwn_time = 0;
    int commits = 0;
    for (const drecord& r : l.records) {
        // Records after an LWN's first record belong to that LWN, so its time is kept for the
        // commits that follow.
        if (r.vld == 5) lwn_time = r.timestamp;
        EXPECT_EQ(r.con_uid, uid) << "record at SCN " << r.scn;
        for (const dchange& c : r.changes) {
            SCOPED_TRACE(std::to_string(c.layer) + "." + std::to_string(c.code) + " at SCN " + std::to_string(r.scn));
            EXPECT_EQ(c.con_id, con_id);
            EXPECT_EQ(c.flags, 0u);
            if (c.layer == 11) {
                // Byte 1 of a layer-11 change's first element (its KTB) is 0x0d.
                EXPECT_EQ(c.el.at(0).at(1), 0x0d) << "padded KTB";
            }
            if (c.layer != 5) continue;
            if (c.code == 2) {
                // A 5.2 has the unique id as a second element only when the log is in a container.
                EXPECT_EQ(c.el.size(), con_id ? 2u : 1u);
                if (con_id && c.el.size() == 2) {
                    EXPECT_EQ(rd32(c.el[1].data(), be), uid);
                }
            }
            // A first undo record has the 76-byte header. Its bytes 56-63 are all 0xff where a
            // transaction start SCN would be.
            if (c.code == 1 && c.el.at(1).size() == 76) {
                EXPECT_EQ(hex(bytes(c.el[1].begin() + 56, c.el[1].begin() + 64)), "ffffffffffffffff");
            }
            if (c.code == 4) {
                ++commits;
                EXPECT_EQ(c.el.size(), 4u);
                // Skips the element reads when the count is wrong, so the indexing below stays in
                // range.
                if (c.el.size() != 4) continue;
                // A flag bit in byte 16 of the commit's first element.
                EXPECT_EQ(c.el[0][16] & 0x10, 0x10);
                // Two commit elements hold the LWN's time as Unix seconds: element 3 at its start
                // and element 2 at byte 8.
                EXPECT_EQ(rd32(c.el[3].data(), be), rf::unix_time(lwn_time));
                EXPECT_EQ(rd32(&c.el[2][8], be), rf::unix_time(lwn_time));
            }
        }
    }
    return commits;
}

}  // namespace

TEST(Rows12c, ScenarioReadsBackAsTheSameChangesAsIn11_2) {
    struct layout {
        const char* name;
        uint32_t compat;
        uint32_t con_id;
        unsigned bs;
        bool be;
        uint8_t type;
        unsigned threads;
    } layouts[] = {
        {"19c 512 LE", 0x13000000, 3, 512, false, 0x22, 1},
        {"23ai 1024 BE two threads, the root", 0x17000000, 1, 1024, true, 0x22, 2},
        {"12.1 4096 LE 0x42 two threads, no containers", 0x0C100000, 0, 4096, false, 0x42, 2},
    };
    for (const layout& l : layouts) {
        SCOPED_TRACE(l.name);
        rf::scenario_params p;
        p.sequence = 4;
        p.block_size = l.bs;
        p.big_endian = l.be;
        p.file_type = l.type;
        p.threads = l.threads;
        // The scenario built without compatibility or container serves as the 11.2 reference. Both
        // builds share every other parameter.
        const rf::scenario old = rf::build_scenario("rows", p);
        p.compatibility_vsn = l.compat;
        p.con_id = l.con_id;
        const rf::scenario s = rf::build_scenario("rows", p);
        const std::vector<std::string> files = {"a_1.log", "a_2.log"};
        // The same file names go into both JSONs, so only the expected changes can differ.
        EXPECT_TRUE(rf::expected_json(s, files) == rf::expected_json(old, files))
            << "the expected-changes JSON differs";

        const std::vector<read_log> logs = write_scenario_logs(s);
        int commits = 0;
        for (const read_log& w : logs) {
            EXPECT_EQ(w.options.change_header_size, 32u);
            commits += expect_12c_forms(w, l.con_id);
        }
        // The total across all logs of a layout, threads included.
        EXPECT_EQ(commits, 9);  // eight commits and a rollback
        const mine_result got = mine_logs(logs);
        // Each mined change is compared in order with the scenario's expected change at the same
        // index.
        EXPECT_EQ(got.rolled_back, s.rolled_back_xids);
        ASSERT_EQ(got.changes.size(), s.changes.size());
        for (size_t i = 0; i < s.changes.size(); ++i) {
            const rf::expected_change& want = s.changes[i];
            const mined_change& c = got.changes[i];
            SCOPED_TRACE("change " + std::to_string(i) + ": " + want.operation + " " + want.table);
            EXPECT_EQ(c.xid, want.xid);
            EXPECT_EQ(c.commit_scn, want.commit_scn);
            EXPECT_EQ(c.obj, want.obj_id);
            EXPECT_EQ(c.old_v, as_map(want.old_values));
            EXPECT_EQ(c.new_v, as_map(want.new_values));
            EXPECT_EQ(c.key, as_map(want.key));
        }
    }
}

// The compensating records of a rollback in 12c+ form: 5.11 on the segment header (header class,
// like 5.2), 5.6 on the undo block, both with the undone KTB's first bytes and the 8-byte element.
TEST(Rows12c, RollbackMarkersTakeTheir12cForms) {
    rf::scenario_params p;
    p.compatibility_vsn = 0x13000000;
    const rf::scenario s = rf::build_scenario("rows", p);
    // Indexed by change code, so only slots 6 and 11 are used.
    int markers[12] = {};
    for (const read_log& l : write_scenario_logs(s))
        for (const drecord& r : l.records)
            for (size_t i = 0; i + 1 < r.changes.size(); ++i) {
                // A compensating layer-11 change followed directly by its 5.6 or 5.11 within one
                // record.
                const dchange &comp = r.changes[i], &m = r.changes[i + 1];
                if (comp.layer != 11 || m.layer != 5 || (m.code != 6 && m.code != 11)) continue;
                ++markers[m.code];
                // The class parity follows the undo classes tested below: the segment header's
                // class 15 + 2·usn is odd, and the undo block's 16 + 2·usn is even.
                EXPECT_EQ(m.cls % 2, m.code == 11 ? 1 : 0) << "5." << int(m.code) << " class " << m.cls;
                ASSERT_EQ(m.el.size(), 2u);
                EXPECT_EQ(rd16(&m.el[0][20], false), 0x0010);
                // Byte 24 of the marker's first element repeats the KTB operation byte of the
                // change it undoes, and byte 25 is 0x0d.
                EXPECT_EQ(m.el[0][24], comp.el.at(0)[0]) << "the undone KTB's operation";
                EXPECT_EQ(m.el[0][25], 0x0d);
                EXPECT_EQ(rd32(&m.el[1][4], false), 2u);
            }
    EXPECT_EQ(markers[11], 1);  // T7's first change
    EXPECT_EQ(markers[6], 5);
}

TEST(Rows12c, TransactionsScenarioKeepsItsEntriesAndSessionNames) {
    rf::scenario_params p;
    // Default parameters give the 11.2 reference. The second build changes only the compatibility
    // and byte order.
    const rf::scenario old = rf::build_scenario("transactions", p);
    p.compatibility_vsn = 0x17000000;
    p.big_endian = true;
    const rf::scenario s = rf::build_scenario("transactions", p);
    EXPECT_EQ(rf::expected_json(s), rf::expected_json(old));
    const std::vector<read_log> logs = write_scenario_logs(s);
    std::vector<std::string> names;
    for (const drecord& r : logs.at(0).records)
        for (const dchange& c : r.changes) {
            if (c.layer != 5 || (c.code != 19 && c.code != 20)) continue;
            // Element counts are 15 for a 5.19 and 8 for a 5.20. The indices below pick the same
            // fields in each.
            ASSERT_EQ(c.el.size(), c.code == 19 ? 15u : 8u);
            EXPECT_EQ(c.el[0].size(), 8u);
            EXPECT_EQ(c.el[c.code == 19 ? 12 : 4].size(), 8u) << "23ai audit session id";
            // Read big-endian, since this log was written with `big_endian` set.
            EXPECT_EQ(rd32(c.el[c.code == 19 ? 11 : 3].data(), true), 0x17000000u);
            const bytes& name = c.el[c.code == 19 ? 9 : 1];
            names.emplace_back(name.begin(), name.end());
        }
    // One name per 5.19/5.20, in log order: an unnamed session, the apply side's name, then the
    // initialisation marker.
    EXPECT_EQ(names, (std::vector<std::string>{"", s.apply_side_name, "TESSMK_INIT_COMPLETE"}));
    // The transactions scenario is checked as a container-3 log.
    expect_12c_forms(logs[0], 3);
}

TEST(Rows12c, UndoSegmentsUseAllSixteenBitsOfTheClass) {
    rf::row_table t;
    t.obj = t.dataobj = 70100;
    t.hdba = 0x01000080;
    const rf::row_image row = {rf::number_value(1), rf::varchar2_value("a")};
    rf::log_options o;
    o.compatibility_vsn = 0x13000000;
    o.change_header_size = 32;
    const rf::l11_format f = rf::l11_format_for(o);
    // Class 15 + 2·usn for the segment header and 16 + 2·usn for the undo block. Usn 32759 gives
    // 65533 and 65534, the largest usn whose classes both fit in 16 bits.
    for (uint16_t usn : {uint16_t(120), uint16_t(300), uint16_t(32759)}) {
        SCOPED_TRACE(usn);
        rf::row_transaction tx({usn, 5, 77}, f);
        rf::log_writer w(o);
        std::vector<rf::record> recs = tx.insert(t, {0x01000081, 0}, row);
        recs.push_back(tx.commit());
        for (rf::record& r : recs) {
            // Ascending SCNs from 100, one per record in the order written.
            r.scn = 100 + w.records().size();
            w.add(r);
        }
        const std::vector<drecord> back = read_records(w.image(), w);
        // The transaction's first change is the 5.2 on the segment header, and its second is the
        // undo record on the undo block.
        EXPECT_EQ(back.at(0).changes.at(0).cls, 15 + 2 * usn);
        EXPECT_EQ(back.at(0).changes.at(1).cls, 16 + 2 * usn);
        mini_miner m(false);
        for (const drecord& r : back) m.record(r);
        const mine_result got = m.result();
        ASSERT_EQ(got.changes.size(), 1u);
        EXPECT_EQ(got.changes[0].xid, rf::xid_text({usn, 5, 77}));
    }
    // Usn 32760 would give an undo block class of 16 + 65520 = 65536, one past 16 bits, so the
    // constructor refuses it.
    EXPECT_THROW(rf::row_transaction({32760, 5, 77}, f), std::invalid_argument);
    // Up to 11.2 the class is one byte.
    EXPECT_THROW(rf::row_transaction({120, 5, 77}, rf::l11_format{}), std::invalid_argument);
    EXPECT_NO_THROW(rf::row_transaction({119, 5, 77}, rf::l11_format{}));
    // The start change's default format follows the same one-byte rule.
    EXPECT_THROW(rf::txn_start_change({120, 5, 77}), std::invalid_argument);
}

TEST(Rows12c, WorkloadHoldsTheSameTransactionsAsThe11_2Log) {
    struct workload_case {
        const char* name;
        uint32_t compat;
        bool be;
        unsigned threads;
        uint64_t log_size;
        bool disorder;
    } cases[] = {
        {"19c, one log", 0x13000000, false, 1, 0, false},
        {"23ai BE, two threads, log switches, disorder", 0x17000000, true, 2, 96 << 10, true},
    };
    for (const workload_case& c : cases) {
        SCOPED_TRACE(c.name);
        rf::rows_workload wl;
        // A 384 KiB workload with a fixed seed. Only the log layout differs between the two runs
        // of each case.
        wl.size_bytes = 384 << 10;
        wl.seed = 21;
        wl.long_changes = 60;
        wl.rollbacks = true;
        wl.keep_expected = true;
        wl.threads = c.threads;
        // Zero keeps each thread in one log. 96 KiB forces log switches, which must fall at the
        // same LWNs in both layouts.
        wl.log_size_bytes = c.log_size;
        wl.lwn_disorder = c.disorder;
        rf::log_options o;
        o.big_endian = c.be;
        o.sequence = 5;
        o.low_scn = 70000;
        rf::rows_memory_sink old_sink, sink;
        const rf::rows_workload_result old = rf::write_rows_workload(o, old_sink, wl);
        o.compatibility_vsn = c.compat;
        o.change_header_size = 32;
        // Same options and workload as the reference run, plus the 12c+ compatibility and 32-byte
        // change headers.
        const rf::rows_workload_result r = rf::write_rows_workload(o, sink, wl);

        // Only the byte layout may change: the transactions, rollbacks and record counts match the
        // 11.2 run.
        EXPECT_EQ(r.changes, old.changes);
        EXPECT_EQ(r.rolled_back_xids, old.rolled_back_xids);
        EXPECT_GT(r.rolled_back_xids.size(), 0u);
        EXPECT_EQ(r.stats.records, old.stats.records);
        EXPECT_EQ(r.stats.row_changes, old.stats.row_changes);
        std::vector<std::string> files;
        for (size_t i = 0; i < r.logs.size(); ++i) files.push_back("log" + std::to_string(i));
        EXPECT_TRUE(rf::rows_workload_json(r, o.db_id, files) == rf::rows_workload_json(old, o.db_id, files))
            << "the expected-changes JSON differs";
        // The logs switch at the same LWNs.
        ASSERT_EQ(r.logs.size(), old.logs.size());
        for (size_t i = 0; i < r.logs.size(); ++i) {
            EXPECT_EQ(r.logs[i].thread, old.logs[i].thread);
            EXPECT_EQ(r.logs[i].sequence, old.logs[i].sequence);
            EXPECT_EQ(r.logs[i].low_scn, old.logs[i].low_scn);
            EXPECT_EQ(r.logs[i].next_scn, old.logs[i].next_scn);
            EXPECT_EQ(r.logs[i].records, old.logs[i].records);
        }
        // At least one log per thread, and at least two per thread when logs switch.
        EXPECT_GT(r.logs.size(), size_t(c.threads) * (c.log_size ? 2 : 1) - 1);

        // The 12c+ logs mine to those changes, and every record is in its 12c+ form.
        std::vector<read_log> logs;
        for (const auto& l : sink.logs)
            logs.push_back({l.options, l.image, read_records(l.image, l.options, l.records)});
        std::set<uint64_t> scns, old_scns;
        for (const read_log& l : logs) {
            expect_12c_forms(l, l.options.con_id);
            for (const drecord& d : l.records) scns.insert(d.scn);
        }
        for (const auto& l : old_sink.logs)
            for (const rf::placed& p : l.records) old_scns.insert(p.scn);
        // The same set of record SCNs in both layouts, so no record was added, dropped or moved to
        // another SCN.
        EXPECT_EQ(scns, old_scns);
        const mine_result got = mine_logs(logs);
        ASSERT_EQ(got.changes.size(), r.changes.size());
        for (size_t i = 0; i < got.changes.size(); ++i) {
            EXPECT_EQ(got.changes[i].xid, r.changes[i].xid) << i;
            EXPECT_EQ(got.changes[i].commit_scn, r.changes[i].commit_scn) << i;
            EXPECT_EQ(got.changes[i].new_v, as_map(r.changes[i].new_values)) << i;
            EXPECT_EQ(got.changes[i].old_v, as_map(r.changes[i].old_values)) << i;
        }
        EXPECT_EQ(got.rolled_back, r.rolled_back_xids);
    }
    // A 12c+ log has 32-byte change headers, an 11.2 log 24-byte ones.
    rf::rows_memory_sink sink;
    rf::rows_workload wl;
    wl.size_bytes = 64 << 10;
    rf::log_options o;
    o.compatibility_vsn = 0x13000000;
    // 19c compatibility with the default change header size is refused.
    EXPECT_THROW(rf::write_rows_workload(o, sink, wl), std::invalid_argument);
    o.compatibility_vsn = 0x0B200000;
    o.change_header_size = 32;
    // 32-byte change headers under 11.2 compatibility are refused as well.
    EXPECT_THROW(rf::write_rows_workload(o, sink, wl), std::invalid_argument);
}

TEST(Layouts12c, UnixTimeOfRedoTimestamps) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {rf::redo_time(1988, 1, 1), 567993600u},
        {rf::redo_time(2000, 2, 29, 12, 30, 15), 951827415u},
        {rf::redo_time(2024, 3, 15, 12), 1710504000u},
        {rf::redo_time(2024, 12, 31, 23, 59, 59), 1735689599u},
        {rf::redo_time(2026, 3, 7, 1, 44, 40), 1772847880u},  // the 23ai commit above
    };
    // Each redo timestamp built from a calendar date must convert to the Unix seconds given beside
    // it.
    for (const auto& [redo, unix] : cases) EXPECT_EQ(rf::unix_time(redo), unix) << redo;
}

// ---------------------------------------------------------------------------------------------
// The command line

namespace {

std::string temp_dir() {
    // The process id in the name keeps concurrent test runs apart. Any directory left from an
    // earlier run is removed first.
    std::string d = ::testing::TempDir() + "tsm_12c_" + std::to_string(::getpid());
    EXPECT_EQ(std::system(("rm -rf '" + d + "' && mkdir -p '" + d + "'").c_str()), 0);
    return d;
}

// Runs the writer with `args`; its exit status.
int run_writer(const std::string& args, const std::string& dir) {
    // Stdout and stderr go to out.txt and err.txt in `dir`, so a failure can show the error text.
    const std::string cmd =
        std::string(TSM_REDO_WRITER_BIN) + " " + args + " >'" + dir + "/out.txt' 2>'" + dir + "/err.txt'";
    const int rc = std::system(cmd.c_str());
    // A writer killed by a signal gives -1, which never matches an expected status.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string read_text(const std::string& path) {
    const bytes b = read_file(path);
    return {b.begin(), b.end()};
}

}  // namespace

TEST(Cli12c, CompatAndContainerIdReachEveryLog) {
    const std::string d = temp_dir();
    struct run {
        const char* args;
        const char* json;
    } runs[] = {
        {"--scenario rows --threads 2 --out D/s11_%t.log --expected D/s11.json", "s11.json"},
        {"--scenario rows --threads 2 --compat 0x13000000 --con-id 7 --out D/s19_%t.log --expected D/s19.json",
         "s19.json"},
        {"--workload rows --size-mb 1 --rollbacks --threads 2 --seed 3 --out D/w11_%t.log --expected D/w11.json",
         "w11.json"},
        {"--workload rows --size-mb 1 --rollbacks --threads 2 --seed 3 --compat 0x17000000 --con-id 7 --out "
         "D/w23_%t.log --expected D/w23.json",
         "w23.json"},
    };
    std::map<std::string, std::string> json;
    for (const run& r : runs) {
        std::string args = r.args;
        // Replaces only the "D" of each "D/", so the temporary directory takes its place and the
        // slash stays.
        for (size_t at; (at = args.find("D/")) != std::string::npos;) args.replace(at, 1, d);
        ASSERT_EQ(run_writer(args, d), 0) << r.args << ": " << read_text(d + "/err.txt");
        std::string text = read_text(d + "/" + r.json);
        // The log files are named differently; nothing else may differ.
        for (const char* name : {"s11_", "s19_", "w11_", "w23_"})
            for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, 4, "LOG_");
        json[r.json] = text;
    }
    // A non-empty first JSON ensures that the equality checks do not pass on two empty files.
    EXPECT_FALSE(json["s11.json"].empty());
    EXPECT_TRUE(json["s11.json"] == json["s19.json"]) << "the rows scenario's expected changes differ";
    EXPECT_TRUE(json["w11.json"] == json["w23.json"]) << "the rows workload's expected changes differ";

    // The version in the redo header, and the container in the first change of each log.
    const struct {
        const char* file;
        uint32_t compat;
    } logs[] = {{"s19_1.log", 0x13000000}, {"s19_2.log", 0x13000000}, {"w23_1.log", 0x17000000},
                {"w23_2.log", 0x17000000}, {"s11_1.log", 0x0B200000}};
    for (const auto& l : logs) {
        SCOPED_TRACE(l.file);
        const bytes img = read_file(d + "/" + l.file);
        ASSERT_GT(img.size(), 3u * 512);
        // The redo header is block 1 at byte 512, with the compatibility at its byte 20, in these
        // 512-byte logs.
        EXPECT_EQ(rd32(&img[512 + 20], false), l.compat);
        // Block 2 holds the first record just after its 16-byte block header.
        const uint8_t* first = &img[2 * 512 + 16];  // the LWN's first record, a 68-byte header
        ASSERT_EQ(first[4], 5);
        // Only 12c+ logs have the 32-byte change header that carries the container id at byte 24.
        if (l.compat >= 0x0C000000) {
            EXPECT_EQ(rd32(first + 68 + 24, false), 7u) << "container id";
            EXPECT_EQ(first[68], 5) << "a layer-5 change, its length array at +32";
            // The length array's first 16-bit entry is its own size and must be even.
            EXPECT_EQ(rd16(first + 68 + 32, false) % 2, 0);
        }
    }

    // What the options refuse.
    for (const char* bad : {"--con-id 3 --out D/x.log", "--compat 0x0B200000 --con-id 3 --out D/x.log",
                            "--version9 --compat 0x13000000 --out D/x.log",
                            "--scenario rows --compat 0x0A200000 --out D/x.log"}) {
        std::string args = bad;
        for (size_t at; (at = args.find("D/")) != std::string::npos;) args.replace(at, 1, d);
        // Exit status 2 for each refused combination of options.
        EXPECT_EQ(run_writer(args, d), 2) << bad;
        EXPECT_NE(read_text(d + "/err.txt").find("tessmark-redo-writer:"), std::string::npos) << bad;
        // A refused run must not leave the output file behind.
        EXPECT_TRUE(read_file(d + "/x.log").empty()) << bad << " left a file behind";
    }
    // Removes the temporary directory once every check has run.
    EXPECT_EQ(std::system(("rm -rf '" + d + "'").c_str()), 0);
}
