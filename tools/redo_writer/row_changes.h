// Row changes of one transaction as Oracle logs them, and the committed changes a miner must
// produce from them.
//
// Each row change is one redo record (several for chained and migrated rows), in Oracle's order:
//   [5.2 when it is the transaction's first change]
//   5.1  the undo record: ktudb, the undo record header (operation 11.1; the 76-byte form with
//        rci 0 for the transaction's first undo record, else the 24-byte form whose rci is the
//        previous undo record's number in the same undo block, 0 for the first record of a
//        further undo block), the KTB element, the row operation undoing the change
//        (opcode with 0x20), its column elements, the supplemental-logging record
//   11.x the redo change (class 1, dba = the row's block, obj = the table's data object id): the
//        KTB element, the row operation, its column elements.
// KTB elements: the redo side has F (XID and this change's undo address) on the transaction's
// first change in a block, C (the undo address) on later ones; the undo side has Z on the first
// change in a block, C (the undo address of the transaction's previous change there) on later ones.
//
// What is undone and how:
//   insert          redo IRP (fb 0x2c); undo DRP; supplemental header op 2, firstcol 0/1
//   delete          redo DRP; undo IRP with the whole stored row; header op 4, firstcol 1/0
//   update          redo URP with the new values of the changed columns; undo URP with the old
//                   values; header op 1, firstcol old = new = the first changed column's id, then
//                   the table's key columns that the update does not change (their values)
//   multi-row insert  redo QMI; undo QMD with the slot list; header op 2, firstcol 0/1
//   chained insert  one record per piece, the last piece first (as Oracle writes a row too large
//                   for its block): tail (fb L), middle pieces (fb 0, nk = the piece logged before),
//                   head (fb H|F, nk = the next piece). Every piece's undo DRP carries a 28-byte
//                   header naming the piece logged first (the tail), flag 0x08 on the first piece
//                   logged, 0x04 on the last, 0 between, firstcol_new = the piece's first column.
//                   A miner joins them into one insert: the tail and the head by the address their
//                   headers name, a middle piece by its next-piece address, which is that address
//                   too (for three pieces; longer chains link each middle piece to the one
//                   logged before it).
//   migrated update the row's head stays a stub at `head`; its data moves from `from` to `to`:
//                   redo IRP at `to` (fb F|L, pk = head, all columns of the new image; undo DRP),
//                   redo DRP at `from` (undo IRP with all columns of the old image, pk = head),
//                   redo CFA at the head (nrid = `to`; undo CFA, nrid = `from`). All three
//                   supplemental headers are 28 bytes naming the head, op 1; flags 0x08, 0x00 and
//                   0x44 in that order; firstcol 0/1, 1/0, 0/0; the CFA's carries the key columns.
//                   Expected: ONE update, old = every stored column of the old image, new = every
//                   stored column of the new image, no key columns (a CFA's supplemental columns
//                   are not carried).
// A rollback (whole or to a savepoint) writes, per undone change, newest first, one record: a
// layer-11 change repeating the undo record's KTB, row operation (flags 0x02) and supplemental
// record, then 5.11 when the undone record is the transaction's first, else 5.6, whose element is
// the 28-byte undo header of the undone record. A whole rollback ends with 5.4 (rollback flag).
//
// With a format of compatibility 12c or later (l11_format_for of a 12c+ log) the same records
// come in the 12c+ forms: padded KTB elements, the layer-5 forms of layer5_payloads.h, the
// container id in every change and the container's unique id in every record. What a miner must
// produce does not change. The commit time of a 12c+ commit or rollback is left 0: whoever places
// the record in an LWN sets it from the LWN's timestamp (set_commit_time).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/redo_writer/layer11_payloads.h"

namespace redo_fixture {

struct row_table {
    int32_t obj = 0;      // object id: the undo header's objn, the object a miner names
    int32_t dataobj = 0;  // data object id: the change header's obj, the undo header's objd
    std::string owner, name;
    uint32_t hdba = 0;    // segment header block
    uint16_t afn = 4;
    uint16_t objv = 1;
    uint16_t maxfr = 0x12fa;  // the row operations' maxfr
    std::vector<uint16_t> key_columns;  // 1-based ids logged as supplemental keys with updates
};

// All columns of a row: column id i + 1 at [i]; NULL as none.
using row_image = std::vector<column_value>;

struct expected_column {
    uint16_t colid = 0;
    column_value value;
    bool operator==(const expected_column&) const = default;
};
struct expected_change {
    std::string xid;  // "%04x.%03x.%08x"
    uint64_t commit_scn = 0;
    uint16_t thread = 1;
    std::string operation;  // insert, update, delete
    int32_t obj_id = 0;
    std::string owner, table;
    std::vector<expected_column> old_values, new_values, key;
    bool operator==(const expected_change&) const = default;
};

std::string xid_text(const xid_parts& x);

class row_transaction {
public:
    // `itli`: the ITL slot the transaction holds in every block it changes.
    row_transaction(const xid_parts& x, const l11_format& f, uint8_t itli = 2);

    // Each returns the records of one row change in log order; their SCNs, VLDs and times are
    // left to the caller. All throw std::invalid_argument for changes that cannot be logged so.
    std::vector<record> insert(const row_table& t, row_address at, const row_image& row);
    std::vector<record> insert_multi(const row_table& t, uint32_t block, const std::vector<uint16_t>& slots,
                                     const std::vector<row_image>& rows);
    // `pieces`: the pieces' addresses, head first; `first_columns`: the 0-based index of each
    // piece's first column (first_columns[0] = 0, ascending).
    std::vector<record> insert_chained(const row_table& t, const std::vector<row_address>& pieces,
                                       const std::vector<size_t>& first_columns, const row_image& row);
    // Only columns the row stores may change, and the last stored column may not become NULL.
    std::vector<record> update(const row_table& t, row_address at, const row_image& before, const row_image& after);
    std::vector<record> remove(const row_table& t, row_address at, const row_image& row,
                               uint8_t suplog_flag = suplog_flag_one_piece);
    std::vector<record> migrate(const row_table& t, row_address head, row_address from, row_address to,
                                const row_image& before, const row_image& after);

    // The ITL slot the transaction holds in `block` (by default the constructor's `itli`).
    void itl(uint32_t block, uint8_t itli) { itl_[block] = itli; }

    // A lean transaction (for generated workloads) keeps neither its undo elements nor its
    // expected changes: it cannot be rolled back and changes() stays empty.
    void lean(bool on) { lean_ = on; }

    // Undo records written so far (and not rolled back): a savepoint.
    size_t savepoint() const { return undo_.size(); }
    std::vector<record> rollback_to(size_t savepoint);
    record commit();
    std::vector<record> rollback();  // every change undone, then 5.4 with the rollback flag

    // The changes still in effect, in change order (commit_scn and thread unset).
    const std::vector<expected_change>& changes() const { return expected_; }
    const xid_parts& xid() const { return x_; }
    size_t row_changes() const { return row_changes_; }

private:
    struct undo_entry {
        uint8_t rec = 0, rci = 0;
        bool first = false;
        uint32_t objn = 0, objd = 0;
        uint16_t afn = 4;
        uint32_t bdba = 0;
        uint8_t code = 0;  // of the row operation in the undo
        element_list elements;  // KTB, row operation, columns, supplemental record
        size_t expected_before = 0;
    };
    record row_change(const row_table& t, uint32_t bdba, uint8_t redo_code, element_list redo_op, uint8_t undo_code,
                      element_list undo_op, const suplog_record& sup);
    rowop_header header(const row_table& t, uint32_t bdba, bool undo) const;
    uint8_t itli(uint32_t block) const;
    uint32_t con_id() const;
    record new_record() const;
    change start_change() const;
    expected_change& expect(const row_table& t, const char* operation);

    xid_parts x_;
    l11_format f_;
    uint8_t itli_;
    bool started_ = false;
    bool ended_ = false;
    bool lean_ = false;
    uint32_t undo_dba_;
    uint8_t next_rec_ = 1;
    uint8_t last_rec_ = 0;
    size_t undo_records_ = 0;  // ever written
    size_t row_changes_ = 0;
    size_t change_start_ = 0;  // expected changes before the row change being built
    std::map<uint32_t, uint8_t> itl_;
    std::map<uint32_t, undo_address> blocks_;  // block -> the transaction's latest undo address there
    std::vector<undo_entry> undo_;
    std::vector<expected_change> expected_;
};

}  // namespace redo_fixture
