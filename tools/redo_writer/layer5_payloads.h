// Change vectors of redo layer 5 for fixtures: transaction start (5.2), undo records (5.1),
// commit and rollback (5.4), rollback markers (5.6, 5.11) and session information (5.19, 5.20),
// laid out as 11.2 databases write them (24-byte change headers).
//
// Written from the layouts of the redo stream, not from the engine's reader (nothing under mine/
// is used). Layout notes, as real 11.2 records show them:
// - A change to an undo segment header (5.2, 5.4) carries the segment in its class: segment n is
//   class 15 + 2n; the undo blocks of segment n are class 16 + 2n (5.1, 5.6, 5.11).
// - A transaction's first undo record has the 76-byte undo record header (rci 0); later ones the
//   24-byte form, whose rci is the previous record's number and whose last two bytes hold the
//   low 16 bits of the XID sequence. The undo of a row change has operation 11.1.
// - 5.4: ktucm (20 bytes, flag byte at 16, 0x04 = rollback), then ktucf (16 bytes).
// - 5.19: session (sid, serial), eight texts, transaction name, flags, version, audit session id;
//   5.20: session, transaction name, flags, version, audit session id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/redo_writer/redo_writer.h"

namespace redo_fixture {

struct xid_parts {
    uint16_t usn = 0;   // undo segment
    uint16_t slot = 0;
    uint32_t sqn = 0;
};

inline uint16_t undo_header_class(uint16_t usn) { return uint16_t(15 + 2 * usn); }
inline uint16_t undo_block_class(uint16_t usn) { return uint16_t(16 + 2 * usn); }

// 5.2, transaction start (ktudh, 32 bytes). An sqn of 0 starts nothing.
change txn_start_change(const xid_parts& x, bool big_endian = false, uint32_t uba_dba = 0x00c00123);

struct undo_options {
    uint32_t objn = 0, objd = 0;
    uint8_t opc_major = 11, opc_minor = 1;  // the operation undone
    bool first = true;      // the transaction's first undo record: 76-byte header, rci 0
    uint8_t rci = 0;        // later records: the previous undo record's number
    uint8_t rec = 1;        // the record's number in the undo block
    uint32_t undo_dba = 0x00c00124;
    std::vector<std::vector<uint8_t>> rest;  // elements from 3 on (KTB, row operation, ...)
};
// 5.1, undo record: ktudb (20 bytes), the undo record header (76 or 24 bytes), `rest`.
change undo_change(const xid_parts& x, const undo_options& o, bool big_endian = false);
// The same, taking the elements of `o.rest` over.
change undo_change(const xid_parts& x, undo_options&& o, bool big_endian = false);

// 5.4, commit or rollback: ktucm (20 bytes) and ktucf (16 bytes).
change txn_end_change(const xid_parts& x, bool rollback, bool big_endian = false);

// 5.6 (code 6) or 5.11 (code 11): undo applied; element 1 the 28-byte undo record header of the
// record rolled back (5.6 also a ktuxvoff element). An objd of 0 is objn.
change rollback_marker_change(uint8_t code, const xid_parts& x, uint32_t objn, uint8_t rci, bool big_endian = false,
                              uint32_t objd = 0);

struct session_info {
    uint16_t sid = 0, serial = 0;
    std::string cuser, luser, cliinfo, osuser, machine, osterm, osproc, osprog;
    std::string tran_name;
    uint16_t flags = 0;
    uint32_t version = 0x0b200000, audit_sid = 0;
};
change session_5_19_change(const session_info& s, bool big_endian = false);
change session_5_20_change(const session_info& s, bool big_endian = false);

}  // namespace redo_fixture
