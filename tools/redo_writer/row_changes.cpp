// Row changes of one transaction (see row_changes.h).
#include "tools/redo_writer/row_changes.h"

#include <cstdio>
#include <stdexcept>

namespace redo_fixture {

// Joins the three XID fields as zero-padded hex of 4, 3 and 8 digits; e.g. usn 5, slot 2, sqn 0x1a
// gives "0005.002.0000001a". Even three full 32-bit fields need 26 characters, so the 32-byte
// buffer always fits.
std::string xid_text(const xid_parts& x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04x.%03x.%08x", unsigned(x.usn), unsigned(x.slot), unsigned(x.sqn));
    return buf;
}

namespace {

// The columns a row stores, as expected entries (ids from `first_id`).
std::vector<expected_column> columns_of(const std::vector<column_value>& stored, uint16_t first_id = 1) {
    std::vector<expected_column> out;
    out.reserve(stored.size());
    for (size_t i = 0; i < stored.size(); ++i) out.push_back({uint16_t(first_id + i), stored[i]});
    return out;
}

// Throws invalid_argument, prefixed with the caller's name in `what`, for a row of over 1000
// columns, a table with a zero obj or dataobj id, or a value that is present but empty. A NULL
// must be an absent optional instead.
void check_row(const row_table& t, const row_image& row, const char* what) {
    if (row.size() > 1000) throw std::invalid_argument(std::string(what) + ": more than 1000 columns");
    if (t.obj == 0 || t.dataobj == 0) throw std::invalid_argument(std::string(what) + ": table without object ids");
    for (const column_value& v : row)
        if (v && v->empty()) throw std::invalid_argument(std::string(what) + ": a zero-length value (a NULL is none)");
}

}  // namespace

// The first undo block is derived from the segment and slot; e.g. usn 2, slot 3 gives 0x00c00000 +
// 0x2000 + 0x30 = 0x00c02030. Slots of one segment therefore start 16 blocks apart.
row_transaction::row_transaction(const xid_parts& x, const l11_format& f, uint8_t itli)
    : x_(x), f_(f), itli_(itli), undo_dba_(0x00c00000u + (uint32_t(x.usn) << 12) + (uint32_t(x.slot) << 4)) {
    if (x.sqn == 0) throw std::invalid_argument("row_transaction: an XID sequence of 0 starts nothing");
    check_undo_segment(x.usn, f);
}

// Only v12 formats carry a container id; older formats get 0.
uint32_t row_transaction::con_id() const { return f_.v12() ? f_.con_id : 0; }

// The start change names the first undo block, so it points at where this transaction's undo
// begins.
change row_transaction::start_change() const {
    txn_start_fields s;
    s.uba_dba = undo_dba_;
    return txn_start_change(x_, f_, s);
}

// Every record of this transaction starts here, so in v12 formats each one carries the container
// uid.
record row_transaction::new_record() const {
    record r;
    if (f_.v12()) r.con_uid = f_.con_uid;
    return r;
}

// Redo and undo halves of one operation share this header and differ only in in_undo.
rowop_header row_transaction::header(const row_table& t, uint32_t bdba, bool undo) const {
    rowop_header h;
    h.bdba = bdba;
    h.hdba = t.hdba;
    h.maxfr = t.maxfr;
    h.in_undo = undo;
    return h;
}

// A block listed in itl_ uses its own ITL slot; any other block falls back to the slot given to
// the constructor.
uint8_t row_transaction::itli(uint32_t block) const {
    const auto i = itl_.find(block);
    return i == itl_.end() ? itli_ : i->second;
}

// Returns a reference into expected_, which the next push_back may move, so callers fill it at
// once.
expected_change& row_transaction::expect(const row_table& t, const char* operation) {
    expected_change e;
    e.xid = xid_text(x_);
    e.operation = operation;
    e.obj_id = t.obj;
    e.owner = t.owner;
    e.table = t.name;
    expected_.push_back(std::move(e));
    return expected_.back();
}

// Core of every row operation: it takes the next undo record number, links both KTB parts to the
// block's previous change, keeps an undo_entry for rollback_to, and returns one record holding an
// optional start change, the undo change and the layer 11 redo change, in that order.
record row_transaction::row_change(const row_table& t, uint32_t bdba, uint8_t redo_code, element_list redo_op,
                                   uint8_t undo_code, element_list undo_op, const suplog_record& sup) {
    if (ended_) throw std::logic_error("row_transaction: the transaction has ended");
    // With record numbers starting at 1 per block, 0xFF means 254 records have been written; e.g.
    // the 255th goes to undo_dba_ + 1 as record 1.
    if (next_rec_ == 0xFF) {  // the undo block is full: go on in the next one, where the chain
        ++undo_dba_;          // of records starts again (rci 0), as real 11.2 records show
        next_rec_ = 1;
        last_rec_ = 0;
    }
    const uint8_t rec = next_rec_++;
    const undo_address here{undo_dba_, uint16_t(x_.sqn), rec};

    ktb_redo undo_ktb, redo_ktb;
    // blocks_ maps each data block to the undo address of this transaction's latest change to it.
    const auto seen = blocks_.find(bdba);
    // The first change to a block logs KTB op Z in undo and F with the XID in redo; later ones log
    // C, and the undo side carries the previous undo address so undo of one block forms a chain.
    if (seen == blocks_.end()) {
        undo_ktb.op = ktb_op::Z;
        redo_ktb.op = ktb_op::F;
        redo_ktb.xid = x_;
    } else {
        undo_ktb.op = ktb_op::C;
        undo_ktb.uba = seen->second;
        redo_ktb.op = ktb_op::C;
    }
    redo_ktb.uba = here;
    // Updated after both KTB parts are built, so the next change to bdba links back to this
    // record.
    blocks_[bdba] = here;

    undo_entry u;
    u.rec = rec;
    // rci is the previous record in the same undo block, 0 for the first there.
    u.rci = last_rec_;
    // Marks the transaction's very first undo record; rollback_to later picks its marker kind from
    // this.
    u.first = undo_records_ == 0;
    u.objn = uint32_t(t.obj);
    u.objd = uint32_t(t.dataobj);
    u.afn = t.afn;
    u.bdba = bdba;
    u.code = undo_code;
    // Stores how many expected entries existed before this operation began, so rollback_to can
    // trim them away.
    u.expected_before = change_start_;
    u.elements.reserve(undo_op.size() + 5);
    u.elements.push_back(ktb_element(undo_ktb, f_));
    for (auto& e : undo_op) u.elements.push_back(std::move(e));
    for (auto& e : suplog_elements(sup, f_)) u.elements.push_back(std::move(e));

    record r = new_record();
    // Only the first record that carries a row change also carries the start change; commit and
    // rollback add it themselves when no row change came before.
    if (!started_) r.changes.push_back(start_change());
    started_ = true;

    undo_options o;
    o.objn = u.objn;
    o.objd = u.objd;
    o.first = u.first;
    o.rci = u.rci;
    o.rec = rec;
    o.undo_dba = undo_dba_;
    // Lean mode moves the elements into the undo change and keeps none, so the entry cannot be
    // replayed; rollback_to therefore refuses lean transactions that have undo to apply.
    if (!lean_) {
        o.rest = u.elements;
    } else {
        o.rest = std::move(u.elements);
        u.elements.clear();
    }
    r.changes.push_back(undo_change(x_, std::move(o), f_));

    // The redo change follows the undo change in the same record, hence seq 2. It names the data
    // object id, while the undo side also carries obj.
    change c;
    c.con_id = con_id();
    c.layer = 11;
    c.code = redo_code;
    c.cls = 1;
    c.afn = t.afn;
    c.dba = bdba;
    c.obj = uint32_t(t.dataobj);
    c.seq = 2;
    c.elements.reserve(redo_op.size() + 1);
    c.elements.push_back(ktb_element(redo_ktb, f_));
    for (auto& e : redo_op) c.elements.push_back(std::move(e));
    r.changes.push_back(std::move(c));

    // Set last, so the next record's rci points at this one.
    last_rec_ = rec;
    ++undo_records_;
    undo_.push_back(std::move(u));
    return r;
}

// Redo inserts the stored columns at the slot; undo deletes that slot. change_start_ is captured
// before any expected entry is added.
std::vector<record> row_transaction::insert(const row_table& t, row_address at, const row_image& row) {
    change_start_ = expected_.size();
    check_row(t, row, "insert");
    const std::vector<column_value> stored = trim_trailing_nulls(row);
    if (!lean_) expect(t, "insert").new_values = columns_of(stored);

    irp_op irp;
    irp.h = header(t, at.dba, false);
    irp.itli = itli(at.dba);
    irp.fb = fb_single_piece;
    // The lock byte takes the same ITL slot as the change.
    irp.lb = itli(at.dba);
    irp.slot = at.slot;
    irp.columns = stored;
    drp_op drp;
    drp.h = header(t, at.dba, true);
    drp.itli = itli(at.dba);
    drp.slot = at.slot;
    suplog_record sup;
    sup.op = suplog_op_insert;
    sup.objv = t.objv;
    // No old columns; new values begin at column 1.
    sup.firstcol_old = 0;
    sup.firstcol_new = 1;
    ++row_changes_;
    return {row_change(t, at.dba, kdo_irp, irp_elements(irp, f_), kdo_drp, {drp_element(drp, f_)}, sup)};
}

// Logs all rows of one block as a single record with one undo entry, while each row still gets its
// own expected insert and counts in row_changes_. Throws unless there is exactly one row per slot
// and at least one row.
std::vector<record> row_transaction::insert_multi(const row_table& t, uint32_t block,
                                                  const std::vector<uint16_t>& slots,
                                                  const std::vector<row_image>& rows) {
    change_start_ = expected_.size();
    if (slots.size() != rows.size() || slots.empty()) throw std::invalid_argument("insert_multi: one row per slot");
    qmi_op qmi;
    qmi.h = header(t, block, false);
    qmi.itli = itli(block);
    qmi.lock = itli(block);
    qmi.slots = slots;
    for (const row_image& row : rows) {
        check_row(t, row, "insert_multi");
        qm_row q;
        q.fb = fb_single_piece;
        q.lb = itli(block);
        q.columns = trim_trailing_nulls(row);
        if (!lean_) expect(t, "insert").new_values = columns_of(q.columns);
        qmi.rows.push_back(std::move(q));
    }
    qmd_op qmd;
    qmd.h = header(t, block, true);
    qmd.itli = itli(block);
    qmd.slots = slots;
    suplog_record sup;
    sup.op = suplog_op_insert;
    sup.objv = t.objv;
    sup.firstcol_new = 1;
    row_changes_ += rows.size();
    return {row_change(t, block, kdo_qmi, qmi_elements(qmi, f_), kdo_qmd, qmd_elements(qmd, f_), sup)};
}

// Splits one row over pieces at first_columns; e.g. 5 stored columns, pieces A, B, C and
// first_columns {0, 2, 4} give A columns 0-1, B 2-3 and C 4. Each piece needs at least one stored
// column of its own, the checks below enforce this.
std::vector<record> row_transaction::insert_chained(const row_table& t, const std::vector<row_address>& pieces,
                                                    const std::vector<size_t>& first_columns, const row_image& row) {
    change_start_ = expected_.size();
    check_row(t, row, "insert_chained");
    const std::vector<column_value> stored = trim_trailing_nulls(row);
    const size_t n = pieces.size();
    if (n < 2 || first_columns.size() != n || first_columns[0] != 0)
        throw std::invalid_argument("insert_chained: at least two pieces, the first from column 0");
    for (size_t i = 1; i < n; ++i)
        if (first_columns[i] <= first_columns[i - 1] || first_columns[i] >= stored.size())
            throw std::invalid_argument("insert_chained: every piece needs stored columns of its own");
    if (!lean_) expect(t, "insert").new_values = columns_of(stored);

    std::vector<record> out;
    const row_address named = pieces[n - 1];  // the piece logged first
    // Pieces are logged tail first (C, B, A) so every piece's next pointer names a piece already
    // written; each piece gets its own record and undo entry, but the row counts once.
    for (size_t k = 0; k < n; ++k) {
        const size_t i = n - 1 - k;  // the tail first
        const size_t from = first_columns[i], to = i + 1 < n ? first_columns[i + 1] : stored.size();
        irp_op irp;
        irp.h = header(t, pieces[i].dba, false);
        irp.itli = itli(pieces[i].dba);
        // Flags describe the piece's place in the row: the head piece is head and first, the tail
        // piece is last.
        irp.fb = uint8_t((i == 0 ? fb_head | fb_first : 0) | (i + 1 == n ? fb_last : 0));
        irp.lb = itli(pieces[i].dba);
        if (i + 1 < n) irp.next = pieces[i + 1];
        irp.slot = pieces[i].slot;
        irp.columns.assign(stored.begin() + long(from), stored.begin() + long(to));
        drp_op drp;
        drp.h = header(t, pieces[i].dba, true);
        drp.itli = itli(pieces[i].dba);
        drp.slot = pieces[i].slot;
        suplog_record sup;
        sup.op = suplog_op_insert;
        // Unlike irp.fb, this flag follows logging order: the tail, logged first, is marked first
        // and the head, logged last, is marked last. Every record names the tail piece in sup.row.
        sup.flag = uint8_t(k == 0 ? fb_first : k + 1 == n ? fb_last : 0);
        sup.objv = t.objv;
        sup.firstcol_new = uint16_t(from + 1);
        sup.row = named;
        out.push_back(
            row_change(t, pieces[i].dba, kdo_irp, irp_elements(irp, f_), kdo_drp, {drp_element(drp, f_)}, sup));
    }
    ++row_changes_;
    return out;
}

// Positions are 0-based indices of stored columns that differ; e.g. before (a, b, c) and after (a,
// x, c) give positions {1} and firstcol 2. The stored count must match and fit ncol's 8 bits.
std::vector<record> row_transaction::update(const row_table& t, row_address at, const row_image& before,
                                            const row_image& after) {
    change_start_ = expected_.size();
    check_row(t, before, "update");
    check_row(t, after, "update");
    const std::vector<column_value> old_stored = trim_trailing_nulls(before);
    const std::vector<column_value> new_stored = trim_trailing_nulls(after);
    if (old_stored.size() != new_stored.size())
        throw std::invalid_argument("update: the row's stored column count may not change");
    std::vector<uint16_t> positions;
    for (size_t i = 0; i < new_stored.size(); ++i)
        if (old_stored[i] != new_stored[i]) positions.push_back(uint16_t(i));
    if (positions.empty()) throw std::invalid_argument("update: nothing changes");
    if (new_stored.size() > 255) throw std::invalid_argument("update: more than 255 columns in the piece");

    expected_change* e = lean_ ? nullptr : &expect(t, "update");
    suplog_record sup;
    sup.op = suplog_op_update;
    sup.objv = t.objv;
    sup.firstcol_old = sup.firstcol_new = uint16_t(positions.front() + 1);
    // Key columns are 1-based and checked against the untrimmed row. Unchanged keys go to the
    // supplemental keys with their before value, and changed ones are skipped because their values
    // are already logged.
    for (uint16_t k : t.key_columns) {
        if (k == 0 || k > before.size()) throw std::invalid_argument("update: key column outside the row");
        bool changed = false;
        for (uint16_t p : positions) changed |= p + 1 == k;
        if (changed) continue;
        sup.keys.push_back({k, before[k - 1]});
        if (e) e->key.push_back({k, before[k - 1]});
    }

    // The size fields are opposite deltas; e.g. old 20 bytes and new 25 give redo +5 and undo -5.
    const int old_size = stored_row_size(fb_single_piece, old_stored);
    const int new_size = stored_row_size(fb_single_piece, new_stored);
    urp_op redo, undo;
    for (urp_op* u : {&redo, &undo}) {
        const bool is_undo = u == &undo;
        u->h = header(t, at.dba, is_undo);
        u->itli = itli(at.dba);
        u->flag = fb_single_piece;
        // Only the redo side takes the row lock; undo leaves it 0.
        u->lock = is_undo ? 0 : itli(at.dba);
        u->slot = at.slot;
        u->ncol = uint8_t(old_stored.size());
        u->size = int16_t(is_undo ? old_size - new_size : new_size - old_size);
        u->positions = positions;
        for (uint16_t p : positions) {
            u->values.push_back(is_undo ? old_stored[p] : new_stored[p]);
            // Expected values use 1-based column ids, matching columns_of.
            if (e) (is_undo ? e->old_values : e->new_values).push_back({uint16_t(p + 1), u->values.back()});
        }
    }
    ++row_changes_;
    return {row_change(t, at.dba, kdo_urp, urp_elements(redo, f_), kdo_urp, urp_elements(undo, f_), sup)};
}

// The mirror of insert: redo deletes the slot and undo reinserts the stored columns unlocked. The
// supplemental flag is whatever the caller passes.
std::vector<record> row_transaction::remove(const row_table& t, row_address at, const row_image& row,
                                            uint8_t suplog_flag) {
    change_start_ = expected_.size();
    check_row(t, row, "remove");
    const std::vector<column_value> stored = trim_trailing_nulls(row);
    if (!lean_) expect(t, "delete").old_values = columns_of(stored);
    drp_op drp;
    drp.h = header(t, at.dba, false);
    drp.itli = itli(at.dba);
    drp.slot = at.slot;
    irp_op irp;
    irp.h = header(t, at.dba, true);
    irp.itli = itli(at.dba);
    irp.fb = fb_single_piece;
    irp.lb = 0;
    irp.slot = at.slot;
    irp.columns = stored;
    suplog_record sup;
    sup.op = suplog_op_delete;
    sup.flag = suplog_flag;
    sup.objv = t.objv;
    sup.firstcol_old = 1;
    sup.firstcol_new = 0;
    ++row_changes_;
    return {row_change(t, at.dba, kdo_drp, {drp_element(drp, f_)}, kdo_irp, irp_elements(irp, f_), sup)};
}

// Moves a migrated row's data from `from` to `to` in three records: insert at the new place,
// delete at the old place, then the head's forward address changes. The head itself stays put, so
// all three addresses must differ.
std::vector<record> row_transaction::migrate(const row_table& t, row_address head, row_address from, row_address to,
                                             const row_image& before, const row_image& after) {
    change_start_ = expected_.size();
    check_row(t, before, "migrate");
    check_row(t, after, "migrate");
    const std::vector<column_value> old_stored = trim_trailing_nulls(before);
    const std::vector<column_value> new_stored = trim_trailing_nulls(after);
    if (head == from || head == to || from == to) throw std::invalid_argument("migrate: three distinct addresses");
    if (!lean_) {
        expected_change& e = expect(t, "update");
        e.old_values = columns_of(old_stored);
        e.new_values = columns_of(new_stored);
    }

    // A migrated piece is both first and last but not a head; irp.head points it back to the head
    // row.
    const uint8_t fb_migrated = fb_first | fb_last;
    auto header28 = [&](uint8_t flag, uint16_t first_old, uint16_t first_new) {
        suplog_record s;
        s.op = suplog_op_update;
        s.flag = flag;
        s.objv = t.objv;
        s.firstcol_old = first_old;
        s.firstcol_new = first_new;
        s.row = head;
        return s;
    };
    std::vector<record> out;

    // The data written at its new place.
    irp_op irp;
    irp.h = header(t, to.dba, false);
    irp.itli = itli(to.dba);
    irp.fb = fb_migrated;
    irp.lb = itli(to.dba);
    irp.head = head;
    irp.slot = to.slot;
    irp.columns = new_stored;
    drp_op undo_drp;
    undo_drp.h = header(t, to.dba, true);
    undo_drp.itli = itli(to.dba);
    undo_drp.slot = to.slot;
    out.push_back(row_change(t, to.dba, kdo_irp, irp_elements(irp, f_), kdo_drp, {drp_element(undo_drp, f_)},
                             header28(fb_first, 0, 1)));

    // The old place emptied.
    drp_op drp;
    drp.h = header(t, from.dba, false);
    drp.itli = itli(from.dba);
    drp.slot = from.slot;
    irp_op undo_irp;
    undo_irp.h = header(t, from.dba, true);
    undo_irp.itli = itli(from.dba);
    undo_irp.fb = fb_migrated;
    undo_irp.lb = 0;
    undo_irp.head = head;
    undo_irp.slot = from.slot;
    undo_irp.columns = old_stored;
    out.push_back(row_change(t, from.dba, kdo_drp, {drp_element(drp, f_)}, kdo_irp, irp_elements(undo_irp, f_),
                             header28(0, 1, 0)));

    // The head points to the new place.
    cfa_op cfa, undo_cfa;
    cfa.h = header(t, head.dba, false);
    cfa.itli = itli(head.dba);
    cfa.nrid = to;
    cfa.slot = head.slot;
    // The undo copy differs only in in_undo and in pointing the head back at `from`.
    undo_cfa = cfa;
    undo_cfa.h.in_undo = true;
    undo_cfa.nrid = from;
    // Unlike update, the closing record logs every key column with its before value, whether
    // changed or not.
    suplog_record last = header28(0x40 | fb_last, 0, 0);
    for (uint16_t k : t.key_columns) {
        if (k == 0 || k > before.size()) throw std::invalid_argument("migrate: key column outside the row");
        last.keys.push_back({k, before[k - 1]});
    }
    out.push_back(row_change(t, head.dba, kdo_cfa, {cfa_element(cfa, f_)}, kdo_cfa, {cfa_element(undo_cfa, f_)}, last));
    ++row_changes_;
    return out;
}

// savepoint counts the undo entries to keep; entries above it are undone newest first, each as its
// saved undo elements replayed with seq 1 plus a rollback marker. Asking for the current size
// returns nothing, even for a lean transaction.
std::vector<record> row_transaction::rollback_to(size_t savepoint) {
    if (ended_) throw std::logic_error("row_transaction: the transaction has ended");
    if (savepoint > undo_.size()) throw std::invalid_argument("rollback_to: no such savepoint");
    std::vector<record> out;
    if (savepoint == undo_.size()) return out;
    const size_t keep_expected = undo_[savepoint].expected_before;
    if (lean_) throw std::logic_error("rollback_to: a lean transaction cannot be rolled back");
    while (undo_.size() > savepoint) {
        undo_entry u = std::move(undo_.back());
        undo_.pop_back();
        change c;
        c.con_id = con_id();
        c.layer = 11;
        c.code = u.code;
        c.cls = 1;
        c.afn = u.afn;
        c.dba = u.bdba;
        c.obj = u.objd;
        c.seq = 1;
        c.elements = std::move(u.elements);
        // Byte 11 of the operation element, after the KTB element, takes the compensating flag;
        // at() throws if either is shorter.
        c.elements.at(1).at(11) = kdo_flags_compensating;
        marker_fields m;
        m.objn = u.objn;
        m.objd = u.objd;
        m.rci = u.rci;
        m.ktb_op = c.elements.at(0).at(0);
        m.ktb_flag = c.elements.at(0).at(1);
        record r = new_record();
        r.changes.push_back(std::move(c));
        // The marker kind is 11 for the transaction's first undo record and 6 for any other.
        r.changes.push_back(rollback_marker_change(u.first ? 11 : 6, x_, m, f_));
        out.push_back(std::move(r));
    }
    // blocks_, next_rec_ and undo_records_ keep their values; only the expected entries and the
    // rci chain go back to the savepoint.
    expected_.resize(keep_expected);
    last_rec_ = undo_.empty() ? 0 : undo_.back().rec;
    return out;
}

// Once ended, every later change or rollback throws. A transaction with no row change gets its
// start and end in this one record.
record row_transaction::commit() {
    if (ended_) throw std::logic_error("row_transaction: the transaction has ended");
    ended_ = true;
    record r = new_record();
    if (!started_) r.changes.push_back(start_change());
    r.changes.push_back(txn_end_change(x_, false, f_));
    return r;
}

// Undoes every undo entry, then ends the transaction with a rollback end change; like rollback_to,
// it throws if the transaction has ended or is lean with undo to apply.
std::vector<record> row_transaction::rollback() {
    std::vector<record> out = rollback_to(0);
    ended_ = true;
    record r = new_record();
    if (!started_) r.changes.push_back(start_change());
    r.changes.push_back(txn_end_change(x_, true, f_));
    out.push_back(std::move(r));
    return out;
}

}  // namespace redo_fixture
