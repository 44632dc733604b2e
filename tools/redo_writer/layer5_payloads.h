// Change vectors of redo layer 5 for fixtures: transaction start (5.2), undo records (5.1),
// commit and rollback (5.4), rollback markers (5.6, 5.11) and session information (5.19, 5.20),
// laid out as 11.2 databases write them, or, with a payload_format of compatibility 12c or later,
// as 12c and later databases do.
//
// Written from the layouts of the redo stream, not from the engine's reader (nothing under mine/
// is used). Integers are in the log's byte order. Layout notes, as real records show them (11.2
// records; 19c records and 23ai logs for the 12c+ forms):
// - A change to an undo segment header (5.2, 5.4) carries the segment in its class: segment n is
//   class 15 + 2n; the undo blocks of segment n are class 16 + 2n (5.1, 5.6, 5.11). Up to 11.2
//   the class is one byte (the field's high byte is an encryption flag), so n <= 119; from 12c on
//   all 16 bits are the class (19c classes 247, 248; the XID's segment is (class - 15) / 2).
// - 12c+: every change carries the container id in its 32-byte header (change::con_id).
// - 5.2: ktudh, 32 bytes: slot (16) @0, sqn (32) @4, uba dba @8, uba seq (16) @12, uba rec @14,
//   flg (16) @16, siz (16) @18, fbi @20, the parent XID @24 (none here). 12c+: a second element of
//   4 bytes, the container's unique id (the value record headers carry at 16), when the change
//   starts a transaction (sqn != 0) in a container (con id != 0).
// - 5.1: ktudb, 20 bytes: siz @0, spc @2, flg @4, xid usn @8, slot @10, sqn @12, uba seq @16, rec
//   @18. Then the undo record header. A transaction's first undo record has the 76-byte form (rci
//   0): objn @0, objd @4, tsn @8, opc @16-17, slt @18, rci @19, flg (16) @20, a 16-bit 1 @22, the
//   previous control uba @28 (dba, seq, rec), its max commit SCN @36 and the previous
//   transaction's commit SCN @44 (base 32, wrap 16), a 32-bit word @52 (0, 1, 0xffff in real
//   ones; no field known), the transaction start SCN @56 (none: all ones, 6 bytes up to 11.2, all
//   8 from 12c), prev brb (a block address) @64, the logon user @72. Later ones the 24-byte form,
//   whose rci is the previous record's number and whose last two bytes hold the low 16 bits of
//   the XID sequence. The undo of a row change has operation 11.1.
// - 5.4: ktucm, 20 bytes: slot @0, sqn @4, srt @8, sta @12, flag @16 (0x02 commit, 0x04
//   rollback); ktucf, 16 bytes: uba @0 (dba, seq, rec), ext (16) @8, spc (16) @10. 12c+ (the
//   commit of a user transaction in a 23ai log): the flag has 0x10, sta is 9, and two elements
//   follow ktucf: 24 bytes with the commit time @8, and 4 bytes, the commit time. The commit time
//   is in Unix seconds: the timestamp of the commit's LWN read as UTC (set_commit_time).
// - 5.6 (5.6 also 8 bytes more) / 5.11: the first 28 bytes of the undone record from its objn
//   on. 12c+: flg (16) @20 is 0x0010, the undone record's KTB operation and flag @24-25, 5.11 too
//   has the 8-byte element (a 32-bit 2 @4), and a 5.11 changes the segment header: class
//   15 + 2n (5.6 stays on the undo block, 16 + 2n).
// - 5.19: session, eight texts, transaction name, flags, version, audit session id;
//   5.20: session, transaction name, flags, version, audit session id. 12c+: the session element
//   is 8 bytes (serial (16) @2, sid (32) @4), flags 6 bytes (flags (16) @0, a 16-bit 1 @2), the
//   audit session id 4 bytes (8 from 23); 5.19 ends with two empty elements, 5.20 with an empty
//   element, the client identifier and the logon user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/redo_writer/redo_writer.h"

namespace redo_fixture {

struct xid_parts {
    uint16_t usn = 0;   // undo segment
    uint16_t slot = 0;
    uint32_t sqn = 0;
};

struct undo_address {
    uint32_t dba = 0;
    uint16_t seq = 0;
    uint8_t rec = 0;
    bool operator==(const undo_address&) const = default;
};

// How change vectors are laid out: the log's byte order and its generation.
struct payload_format {
    bool big_endian = false;
    bool padded_ktb = false;         // the KTB forms of 12c and later
    uint32_t compatibility_vsn = 0;  // from compatibility_12c on: the 12c+ forms of layer 5
    uint32_t con_id = 0;             // 12c+: the container id of every change
    uint32_t con_uid = 0;            // 12c+: the container's unique id
    bool v12() const { return layout_12c(compatibility_vsn); }
};
// The forms a log of these options has (padded KTB and the 12c+ forms from compatibility 12 on,
// with the options' container).
payload_format payload_format_for(const log_options& o);

inline uint16_t undo_header_class(uint16_t usn) { return uint16_t(15 + 2 * usn); }
inline uint16_t undo_block_class(uint16_t usn) { return uint16_t(16 + 2 * usn); }
// Throws std::invalid_argument when the segment's classes do not fit the format: above 255 up to
// 11.2, above 65535 from 12c.
void check_undo_segment(uint16_t usn, const payload_format& f);

// ---- 5.2, transaction start --------------------------------------------------------------------
struct txn_start_fields {
    uint32_t uba_dba = 0x00c00123;
    std::optional<uint16_t> uba_seq;  // none: the XID sequence's low 16 bits
    uint8_t uba_rec = 1;
    uint16_t flg = 0x0012, siz = 156;
    uint8_t fbi = 0;
};
// An sqn of 0 starts nothing.
change txn_start_change(const xid_parts& x, const payload_format& f, const txn_start_fields& s = {});
// The 11.2 form.
change txn_start_change(const xid_parts& x, bool big_endian = false, uint32_t uba_dba = 0x00c00123);

// ---- 5.1, undo record --------------------------------------------------------------------------
struct undo_options {
    uint32_t objn = 0, objd = 0;
    uint8_t opc_major = 11, opc_minor = 1;  // the operation undone
    bool first = true;      // the transaction's first undo record: 76-byte header, rci 0
    uint8_t rci = 0;        // later records: the previous undo record's number
    uint8_t rec = 1;        // the record's number in the undo block
    uint32_t undo_dba = 0x00c00124;
    std::vector<std::vector<uint8_t>> rest;  // elements from 3 on (KTB, row operation, ...)
    // Fields that real records fill from the state of the database (the defaults are this
    // writer's): ktudb's size, space and flags, the undo block's sequence, the tablespace,
    uint16_t siz = 156, spc = 1168, flg = 0x0012;
    std::optional<uint16_t> uba_seq;  // none: the XID sequence's low 16 bits
    uint32_t tsn = 4;
    // and the 76-byte header's.
    uint16_t begin_flg = 0x0c08;
    std::optional<undo_address> prev_ctl;  // none: {undo_dba, the sequence's low 16 bits, 0x2e}
    uint64_t prev_ctl_max_cmt_scn = 0, prev_tx_cmt_scn = 0;
    uint32_t word52 = 0;
    uint32_t prev_brb = 0;
    uint32_t logon_user = 117;
};
// 5.1, undo record: ktudb (20 bytes), the undo record header (76 or 24 bytes), `rest`.
change undo_change(const xid_parts& x, const undo_options& o, const payload_format& f);
// The same, taking the elements of `o.rest` over.
change undo_change(const xid_parts& x, undo_options&& o, const payload_format& f);
// The 11.2 forms.
change undo_change(const xid_parts& x, const undo_options& o, bool big_endian = false);
change undo_change(const xid_parts& x, undo_options&& o, bool big_endian = false);

// ---- 5.4, commit or rollback -------------------------------------------------------------------
struct txn_end_fields {
    uint32_t uba_dba = 0x00c00124;
    std::optional<uint16_t> uba_seq;  // none: the XID sequence's low 16 bits
    uint8_t uba_rec = 2;
    uint16_t ext = 0, spc = 1;
    uint32_t commit_time = 0;  // 12c+: Unix seconds (see set_commit_time)
};
change txn_end_change(const xid_parts& x, bool rollback, const payload_format& f, const txn_end_fields& e = {});
// The 11.2 form: ktucm and ktucf.
change txn_end_change(const xid_parts& x, bool rollback, bool big_endian = false);
// Sets the commit time of every 12c+ 5.4 in the record to the moment of the redo timestamp
// `lwn_time` (the timestamp of the LWN the record is in), as Oracle does. 11.2 forms carry none.
void set_commit_time(record& r, uint32_t lwn_time, bool big_endian);

// ---- 5.6 and 5.11, undo applied ----------------------------------------------------------------
struct marker_fields {  // of the undo record rolled back
    uint32_t objn = 0, objd = 0;  // objd 0: objn
    uint8_t rci = 0;
    uint32_t tsn = 4;
    uint8_t ktb_op = 0, ktb_flag = 0;  // its KTB element's first bytes (12c+)
};
// 5.6 (code 6) or 5.11 (code 11): undo applied; element 1 the 28-byte undo record header of the
// record rolled back (5.6, and from 12c 5.11 too, also an 8-byte element).
change rollback_marker_change(uint8_t code, const xid_parts& x, const marker_fields& m, const payload_format& f);
// The 11.2 form. An objd of 0 is objn.
change rollback_marker_change(uint8_t code, const xid_parts& x, uint32_t objn, uint8_t rci, bool big_endian = false,
                              uint32_t objd = 0);

// ---- 5.19 and 5.20, session information ----------------------------------------------------------
struct session_info {
    uint16_t sid = 0, serial = 0;
    std::string cuser, luser, cliinfo, osuser, machine, osterm, osproc, osprog;
    std::string tran_name;
    std::string client_id;  // 12c+ 5.20
    uint16_t flags = 0;
    uint32_t version = 0;   // 0: the log's release (0x13000000 in a 19c log; 11.2 forms: 0x0b200000)
    uint32_t audit_sid = 0;
};
change session_5_19_change(const session_info& s, const payload_format& f);
change session_5_20_change(const session_info& s, const payload_format& f);
// The 11.2 forms.
change session_5_19_change(const session_info& s, bool big_endian = false);
change session_5_20_change(const session_info& s, bool big_endian = false);

}  // namespace redo_fixture
