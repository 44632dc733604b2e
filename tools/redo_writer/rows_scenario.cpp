// The "rows" scenario (see rows_scenario.h).
#include "tools/redo_writer/rows_scenario.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>

namespace redo_fixture {

namespace {

// ---- Values ------------------------------------------------------------------------------------
column_value N(int64_t v) { return number_value(v); }
// Passes the number as text to number_value, so a fraction such as "1520.75" is given exactly as
// written instead of going through a binary floating value.
column_value DEC(const char* v) { return number_value(v); }
column_value V(std::string_view s) { return varchar2_value(s); }
column_value NV(std::string_view s) { return nvarchar2_value(s); }
column_value D(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
    return date_value(y, mo, d, h, mi, s);
}
// The NULL column: a column_value holding nothing, which json_columns writes as null.
const column_value null;

// A long text of exactly `n` bytes.
column_value text_of(const std::string& start, size_t n) {
    // Example: start "Body one of 7:" (14 bytes) and n = 400 append 386 filler bytes. A start
    // longer than n is cut to n by the resize below.
    std::string s = start;
    static const char filler[] = " lorem ipsum dolor sit amet, consectetur adipiscing elit";
    // The bound skips the filler's terminating NUL, so only its printable characters cycle into
    // the text.
    for (size_t i = 0; s.size() < n; ++i) s.push_back(filler[i % (sizeof filler - 1)]);
    s.resize(n);
    return V(s);
}

// Both rows_dictionary and rows_tables depend on this lookup, so the base dictionary must hold a
// user named APP; if it does not, both throw.
int32_t app_user(const dictionary_model& m) {
    for (const dict_user& u : m.users)
        if (u.name == "APP") return u.id;
    throw std::invalid_argument("rows: no user APP");
}

// Data object id of PRODUCTS: a table truncated once has a new segment.
constexpr int32_t products_dataobj = 71234;

}  // namespace

// Extends the sample dictionary with five replicated APP tables. Column order here fixes the
// 1-based column ids used by the script's row images and update maps.
dictionary_model rows_dictionary() {
    dictionary_model m = sample_dictionary();
    const int32_t app = app_user(m);
    using c = column_def;
    m.add_table(app, "CUSTOMERS",
                {c::number("ID", 10, 0).not_null(), c::varchar2("NAME", 60), c::nvarchar2("NAME_NAT", 30),
                 c::varchar2("CITY", 40), c::date("BORN"), c::number("BALANCE", 12, 2), c::varchar2("STATUS", 1)},
                dict_replicated);
    m.add_table(app, "ORDER_LINES",
                {c::number("ORDER_ID", 10, 0).not_null(), c::number("LINE_NO", 4, 0).not_null(),
                 c::varchar2("PRODUCT", 30), c::number("QTY", 8, 0), c::number("PRICE", 10, 2)},
                dict_replicated);
    // PRODUCTS alone gets a data object id that differs from its object id. Its redo therefore
    // names 71234 while a miner must report the object id.
    const int32_t products =
        m.add_table(app, "PRODUCTS",
                    {c::number("ID", 10, 0).not_null(), c::varchar2("CODE", 20), c::varchar2("NAME", 80),
                     c::nvarchar2("NAME_NAT", 40), c::varchar2("CATEGORY", 20), c::number("PRICE", 10, 2),
                     c::number("WEIGHT"), c::date("CREATED"), c::date("UPDATED"), c::number("STOCK", 8, 0),
                     c::varchar2("DESCRIPTION", 400), c::varchar2("ACTIVE", 1)},
                    dict_replicated);
    // The new data object id goes into both the object list and the table list so that the two
    // agree.
    for (dict_object& o : m.objects)
        if (o.id == products) o.dataobj = products_dataobj;
    for (dict_table& t : m.tables)
        if (t.obj == products) t.dataobj = products_dataobj;
    m.add_table(app, "EVENTS",
                {c::number("EVENT_ID"), c::varchar2("KIND", 20), c::date("HAPPENED"), c::varchar2("PAYLOAD", 200),
                 c::number("SEVERITY", 2, 0), c::varchar2("SOURCE", 30), c::nvarchar2("NOTE", 50), c::date("HANDLED"),
                 c::number("REF")},
                dict_replicated);
    // DOCUMENTS has 5 + 6 + 4 + 5 = 20 columns. Its long BODY columns let a row span several
    // blocks, which the chained insert and the migrated update depend on.
    std::vector<column_def> doc = {c::number("ID", 10, 0).not_null(), c::varchar2("TITLE", 200),
                                   c::nvarchar2("AUTHOR", 60), c::date("CREATED"), c::number("VERSION", 5, 0)};
    for (int i = 1; i <= 6; ++i) doc.push_back(c::varchar2("BODY" + std::to_string(i), 2000));
    for (int i = 1; i <= 4; ++i) doc.push_back(c::varchar2("TAG" + std::to_string(i), 30));
    for (const c& d : {c::number("SIZE_BYTES"), c::varchar2("CHECKSUM", 64), c::date("UPDATED"),
                       c::varchar2("STATUS", 10), c::nvarchar2("NOTES", 200)})
        doc.push_back(d);
    m.add_table(app, "DOCUMENTS", doc, dict_replicated);
    return m;
}

// Turns the dictionary's tables into row_table entries, in the order of table_no. Each entry gets
// the key columns that updates log as supplemental keys. ORDER_LINES has a two-column key and
// EVENTS has none.
std::vector<row_table> rows_tables(const dictionary_model& m) {
    const int32_t app = app_user(m);
    std::vector<row_table> out;
    const std::pair<const char*, std::vector<uint16_t>> defs[] = {
        {"CUSTOMERS", {1}}, {"ORDER_LINES", {1, 2}}, {"PRODUCTS", {1}}, {"EVENTS", {}}, {"DOCUMENTS", {1}}};
    for (const auto& [name, keys] : defs) {
        const int32_t id = m.object_id(app, name);
        const dict_table* t = nullptr;
        for (const dict_table& x : m.tables)
            if (x.obj == id) t = &x;
        // A table absent from the dictionary, or one without a segment, cannot be logged against.
        if (!t || !t->dataobj) throw std::invalid_argument(std::string("rows: no segment for ") + name);
        row_table r;
        r.obj = id;
        r.dataobj = *t->dataobj;
        r.owner = "APP";
        r.name = name;
        r.afn = uint16_t(t->file);
        // Packs the file number above 22 bits of block number. Example: file 4, block 100 gives
        // 0x01000064; addr() adds block offsets to this value.
        r.hdba = uint32_t(t->file) << 22 | uint32_t(t->block);
        r.key_columns = keys;
        out.push_back(r);
    }
    return out;
}

namespace {

// Places records thread by thread at consecutive SCNs, opening and closing LWNs.
class placer {
public:
    // Lane 0 is the scenario's own log and lane i is other_threads[i-1]. All lanes share one SCN
    // counter, so SCNs rise across threads in the order records are put.
    placer(scenario& s, uint64_t low_scn) : s_(s), scn_(low_scn), t0_(redo_time(2024, 3, 15, 12)) {
        lanes_.push_back({&s.lwns});
        for (scenario_log& l : s.other_threads) lanes_.push_back({&l.lwns});
    }

    // Returns the SCN of the last record placed.
    uint64_t put(size_t lane_no, std::vector<record> recs, bool ends_transaction) {
        // Throws std::out_of_range for a lane the scenario has no log for.
        lane& l = lanes_.at(lane_no);
        for (record& r : recs) {
            // A record finding no open LWN starts a new one. An LWN closes after four records or
            // at the end of a transaction's last put.
            if (!l.open) {
                l.lwns->emplace_back();
                l.open = true;
                l.count = 0;
            }
            r.scn = ++scn_;
            // VLD 5 marks an LWN's first record and 1 every later one. Only the first record
            // carries a timestamp, and that timestamp is kept as the lane's time.
            r.vld = l.count == 0 ? 5 : 1;
            // Time advances one second per four SCNs above low_scn. Example: SCN low_scn + 9 gives
            // t0 + 2.
            if (r.vld == 5) l.time = r.timestamp = t0_ + uint32_t((scn_ - s_.options.low_scn) / 4);
            for (change& c : r.changes) c.scn = r.scn;
            // Every record in the LWN gets its commit time from the LWN's timestamp, which 12c+
            // commits and rollbacks leave at 0.
            set_commit_time(r, l.time, s_.options.big_endian);
            l.lwns->back().push_back(std::move(r));
            // The pre-increment counts this record, so the fourth record closes the LWN.
            if (++l.count == 4) l.open = false;
        }
        // Closing the lane's LWN here starts the next put on that lane in a fresh LWN.
        if (ends_transaction) l.open = false;
        return scn_;
    }

private:
    struct lane {
        std::vector<std::vector<record>>* lwns;
        bool open = false;
        size_t count = 0;
        uint32_t time = 0;  // the open LWN's timestamp
    };
    scenario& s_;
    uint64_t scn_;
    uint32_t t0_;
    std::vector<lane> lanes_;
};

// Indexes into the vector from rows_tables, whose entries follow this same order.
enum table_no { CUSTOMERS, ORDER_LINES, PRODUCTS, EVENTS, DOCUMENTS };

// A row's current address and image. The script updates or removes from this, so each change logs
// the image the row really has.
struct stored_row {
    row_address at;
    row_image image;
};

// The script of the scenario: the rows as they stand, the transactions and where their records go.
class rows_script {
public:
    rows_script(scenario& s, const std::vector<row_table>& tables, unsigned threads, const l11_format& f)
        : s_(s), tables_(tables), threads_(threads), f_(f), place_(s, s.options.low_scn) {}

    // The row's address: block `block` after the table's segment header, slot `slot`.
    row_address addr(table_no t, uint32_t block, uint16_t slot) const { return {tables_[t].hdba + block, slot}; }
    // Rows that exist before the log are reported as inserts listing every column, NULLs included,
    // in initial_rows rather than changes. `id` is only the script's handle for the row:
    // ORDER_LINES row 10001 has ORDER_ID 1000.
    void exists(table_no t, int64_t id, row_address at, row_image image) {
        expected_change row;
        row.operation = "insert";
        row.obj_id = tables_[t].obj;
        row.owner = tables_[t].owner;
        row.table = tables_[t].name;
        for (size_t i = 0; i < image.size(); ++i) row.new_values.push_back({uint16_t(i + 1), image[i]});
        s_.initial_rows.push_back(std::move(row));
        rows_[{t, id}] = {at, std::move(image)};
    }
    // Throws std::out_of_range for a handle never stored or already removed.
    stored_row& row(table_no t, int64_t id) { return rows_.at({t, id}); }

    struct txn {
        row_transaction rt;
        unsigned n;
    };
    // The ITL slot cycles 1..4 by transaction number, e.g. n = 6 gets slot 2. emplace leaves an
    // existing transaction with the same number in place.
    txn& begin(unsigned n, const xid_parts& x) {
        txns_.emplace(n, txn{row_transaction(x, f_, uint8_t(1 + (n - 1) % 4)), n});
        return txns_.at(n);
    }
    // With two threads, odd-numbered transactions go to lane 0 and even ones to lane 1. With any
    // other thread count every transaction goes to lane 0.
    size_t lane(unsigned n) const { return threads_ == 2 ? (n - 1) % 2 : 0; }
    uint16_t thread_of(unsigned n) const {
        return lane(n) == 0 ? s_.options.thread : s_.other_threads.at(lane(n) - 1).options.thread;
    }
    // A row change never closes the LWN, so the next record on the lane, from any transaction, may
    // join it.
    void put(unsigned n, std::vector<record> recs) { place_.put(lane(n), std::move(recs), false); }

    void insert(unsigned n, table_no t, int64_t id, row_address at, row_image image) {
        put(n, txns_.at(n).rt.insert(tables_[t], at, image));
        rows_[{t, id}] = {at, std::move(image)};
    }
    // Keys of `set` are 1-based column ids. after.at throws for an id past the row's image. The
    // stored image becomes `after` only once the change is logged.
    void update(unsigned n, table_no t, int64_t id, const std::map<size_t, column_value>& set) {
        stored_row& r = row(t, id);
        row_image after = r.image;
        for (const auto& [colid, v] : set) after.at(colid - 1) = v;
        put(n, txns_.at(n).rt.update(tables_[t], r.at, r.image, after));
        r.image = std::move(after);
    }
    // `flag` is passed to row_transaction::remove as the supplemental-logging flag. The row is
    // forgotten after the record is built.
    void remove(unsigned n, table_no t, int64_t id, uint8_t flag = suplog_flag_one_piece) {
        stored_row& r = row(t, id);
        put(n, txns_.at(n).rt.remove(tables_[t], r.at, r.image, flag));
        rows_.erase({t, id});
    }
    void commit(unsigned n) {
        txn& x = txns_.at(n);
        // The commit record's SCN becomes the commit SCN of every change the transaction still
        // holds. Each change also gets the thread of the transaction's lane.
        const uint64_t scn = place_.put(lane(n), {x.rt.commit()}, true);
        for (expected_change c : x.rt.changes()) {
            c.commit_scn = scn;
            c.thread = thread_of(n);
            s_.changes.push_back(std::move(c));
        }
    }
    void rollback(unsigned n) {
        txn& x = txns_.at(n);
        // A rolled-back transaction adds no changes, only its XID in text form.
        place_.put(lane(n), x.rt.rollback(), true);
        s_.rolled_back_xids.push_back(xid_text(x.rt.xid()));
    }
    row_transaction& rt(unsigned n) { return txns_.at(n).rt; }
    const row_table& table(table_no t) const { return tables_[t]; }

private:
    scenario& s_;
    const std::vector<row_table>& tables_;
    unsigned threads_;
    l11_format f_;
    placer place_;
    // Keyed by (table_no, script handle).
    std::map<std::pair<int, int64_t>, stored_row> rows_;
    std::map<unsigned, txn> txns_;
};

}  // namespace

scenario rows_scenario(const scenario_params& p) {
    scenario s;
    s.name = "rows";
    s.options = scenario_log_options(p);
    const log_options& o = s.options;
    // Each further thread copies the main log's options with thread numbers p.thread + 1, p.thread
    // + 2, and so on.
    for (unsigned t = 1; t < p.threads; ++t) {
        scenario_log l;
        l.options = o;
        l.options.thread = uint16_t(p.thread + t);
        s.other_threads.push_back(l);
    }
    s.dictionary = rows_dictionary();
    const std::vector<row_table> tables = rows_tables(s.dictionary);
    rows_script w(s, tables, p.threads, l11_format_for(o));

    // ---- Rows that exist before the log starts --------------------------------------------------
    w.exists(CUSTOMERS, 1, w.addr(CUSTOMERS, 1, 0),
             {N(1), V("Alice Martin"), NV("Алиса"), V("Lyon"), D(1980, 4, 12), DEC("1520.75"), V("A")});
    w.exists(CUSTOMERS, 2, w.addr(CUSTOMERS, 1, 1),
             {N(2), V("Bob Stone"), NV("Bob"), V("Oslo"), D(1975, 11, 30, 8, 15), N(0), V("A")});
    w.exists(CUSTOMERS, 3, w.addr(CUSTOMERS, 1, 2),
             {N(3), V("Chen Wei"), NV("陈伟"), V("Taipei"), D(1990, 1, 1), DEC("-42.5"), V("B")});
    // NULLs in the middle of a row, with a non-NULL last column.
    w.exists(CUSTOMERS, 4, w.addr(CUSTOMERS, 1, 3), {N(4), V("Dora Ruiz"), null, V("Quito"), null, N(310), V("A")});
    w.exists(CUSTOMERS, 5, w.addr(CUSTOMERS, 1, 4),
             {N(5), V("Emil Novak"), NV("Emil"), null, D(1968, 7, 4, 23, 59, 59), DEC("99999.99"), V("C")});
    w.exists(ORDER_LINES, 10001, w.addr(ORDER_LINES, 1, 0), {N(1000), N(1), V("WIDGET"), N(3), DEC("19.99")});
    w.exists(ORDER_LINES, 10002, w.addr(ORDER_LINES, 1, 1), {N(1000), N(2), V("GADGET"), N(1), N(250)});
    w.exists(PRODUCTS, 1, w.addr(PRODUCTS, 1, 0),
             {N(1), V("P-001"), V("Widget"), NV("Widżet"), V("TOOLS"), DEC("19.99"), DEC("0.25"), D(2020, 1, 15),
              D(2023, 6, 1, 10), N(120), V("A small widget for everything"), V("Y")});
    w.exists(PRODUCTS, 2, w.addr(PRODUCTS, 1, 1),
             {N(2), V("P-002"), V("Gadget"), null, V("TOOLS"), N(250), DEC("1.5"), D(2021, 3, 3), null, N(7),
              V("A gadget"), V("Y")});
    w.exists(PRODUCTS, 3, w.addr(PRODUCTS, 1, 2),
             {N(3), V("P-003"), V("Gizmo"), NV("Gizmo"), V("TOYS"), DEC("5.5"), null, D(2022, 12, 24), null,
              N(1000), null, V("N")});
    w.exists(EVENTS, 1, w.addr(EVENTS, 1, 0),
             {N(1), V("LOGIN"), D(2024, 3, 15, 11, 59), V("user=alice"), N(1), V("web"), null, null, N(77)});
    w.exists(EVENTS, 2, w.addr(EVENTS, 1, 1),
             {N(2), V("ALERT"), D(2024, 3, 15, 12, 0, 30), V("disk 91%"), N(4), V("mon"), null, null, N(78)});
    // DOCUMENTS 7 is already migrated: its head stays in block 1 and its data lives in block 2,
    // which is the address the script tracks.
    const row_address doc7_head = w.addr(DOCUMENTS, 1, 0), doc7_data = w.addr(DOCUMENTS, 2, 0);
    w.exists(DOCUMENTS, 7, doc7_data,
             {N(7), V("Annual report"), NV("Ann Lee"), D(2023, 1, 2), N(3), text_of("Body one of 7:", 400),
              text_of("Body two of 7:", 400), null, null, null, null, V("fin"), V("2023"), null, null, N(4096),
              V("ab12cd34"), D(2023, 2, 1), V("DRAFT"), null});

    // ---- The transactions, record by record -----------------------------------------------------
    w.begin(1, {1, 0x0a, 0x1001});
    w.begin(2, {2, 0x11, 0x2002});
    w.begin(3, {3, 0x05, 0x3003});
    // Transactions 1 to 3 interleave their row changes.
    w.insert(1, CUSTOMERS, 101, w.addr(CUSTOMERS, 1, 5),
             {N(101), V("Fiona Gallagher"), NV("Fíona"), null, D(1999, 9, 9), DEC("0.01"), null});
    w.insert(2, ORDER_LINES, 20001, w.addr(ORDER_LINES, 1, 2), {N(2000), N(1), V("SPROCKET"), N(12), DEC("3.75")});
    // EVENTS has no key columns, so this update logs no supplemental key values.
    w.update(3, EVENTS, 1, {{4, V("user=alice;mfa=ok")}, {5, N(2)}});
    w.commit(1);
    w.insert(2, ORDER_LINES, 20002, w.addr(ORDER_LINES, 1, 3), {N(2000), N(2), V("CHAIN"), N(1), DEC("12.5")});
    w.update(2, CUSTOMERS, 1, {{4, V("Paris")}, {6, N(1600)}});
    // The redo for this update names data object id 71234, while the expected change names the
    // PRODUCTS object id. DESCRIPTION (column 11) becomes NULL.
    w.update(3, PRODUCTS, 1, {{10, N(119)}, {11, null}});
    w.remove(2, CUSTOMERS, 2);
    // Transaction 3 commits before 2, so its changes come first by commit SCN even though 2 began
    // changing rows earlier.
    w.commit(3);
    w.commit(2);

    w.begin(4, {4, 0x1f, 0x4004});
    w.begin(5, {5, 0x02, 0x5005});
    w.begin(6, {6, 0x0c, 0x6006});
    {
        // Rows written by insert_multi are not tracked in the row map, so later steps cannot
        // update or remove them.
        const std::vector<row_image> lines = {{N(3000), N(1), V("BOLT"), N(100), DEC("0.1")},
                                              {N(3000), N(2), V("NUT"), null, DEC("0.05")},
                                              {N(3000), N(3), V("WASHER"), N(500), null}};
        w.put(4, w.rt(4).insert_multi(w.table(ORDER_LINES), w.addr(ORDER_LINES, 2, 0).dba, {0, 1, 2}, lines));
    }
    w.insert(5, EVENTS, 3, w.addr(EVENTS, 1, 2),
             {N(3), V("REPORT"), D(2024, 3, 15, 12, 10), V("annual"), null, V("batch"), NV("Jahresbericht"), null,
              null});
    w.update(6, CUSTOMERS, 3, {{3, NV("陳偉")}});
    {
        row_image doc20 = {N(20), V("Design notes"), NV("Zoë Brandt"), D(2024, 3, 1, 9, 30), N(1)};
        // The BODY lengths are 1570 to 1920 bytes (1500 + 70·i), too large together for one block,
        // hence three pieces.
        for (int i = 1; i <= 6; ++i)
            doc20.push_back(text_of("Body " + std::to_string(i) + " of 20:", 1500 + 70 * size_t(i)));
        for (const char* tag : {"design", "draft", "internal", "q1"}) doc20.push_back(V(tag));
        for (const column_value& v : {N(10245), V("0f1e2d3c4b5a6978"), D(2024, 3, 15, 12, 11), V("OPEN"),
                                      NV("Bitte prüfen")})
            doc20.push_back(v);
        // Head: ID..BODY2; middle: BODY3..TAG1; tail: TAG2..NOTES.
        w.put(5, w.rt(5).insert_chained(w.table(DOCUMENTS),
                                        {w.addr(DOCUMENTS, 3, 0), w.addr(DOCUMENTS, 4, 0), w.addr(DOCUMENTS, 5, 0)},
                                        {0, 7, 12}, doc20));
    }
    w.commit(4);
    {
        // Column indexes are 0-based: VERSION [4], BODY3 [7] (NULL before), UPDATED [17] and
        // STATUS [18].
        stored_row& d = w.row(DOCUMENTS, 7);
        row_image after = d.image;
        after[4] = N(4);
        after[7] = text_of("Body three of 7, added:", 600);
        after[17] = D(2024, 3, 15, 12, 30);
        after[18] = V("FINAL");
        const row_address to = w.addr(DOCUMENTS, 6, 0);
        // The head stays at doc7_head while the data moves from block 2 to block 6. The tracked
        // address and image then follow the new data.
        w.put(6, w.rt(6).migrate(w.table(DOCUMENTS), doc7_head, d.at, to, d.image, after));
        d.at = to;
        d.image = after;
    }
    w.commit(5);
    w.commit(6);

    w.begin(7, {7, 0x03, 0x7007});
    w.begin(8, {8, 0x14, 0x8008});
    w.begin(9, {9, 0x09, 0x9009});
    w.insert(7, CUSTOMERS, 201, w.addr(CUSTOMERS, 1, 6),
             {N(201), V("Gus Rollback"), null, V("Nowhere"), null, N(0), V("X")});
    w.insert(8, CUSTOMERS, 301, w.addr(CUSTOMERS, 1, 7),
             {N(301), V("Hana Sato"), NV("佐藤花"), V("Kyoto"), D(2001, 2, 3), N(5), V("A")});
    // Transaction 7's changes are all undone by its rollback below, so none of them reach the
    // expected changes.
    w.update(7, CUSTOMERS, 4, {{6, N(0)}});
    w.update(8, CUSTOMERS, 5, {{4, V("Brno")}});
    // Marks the undo records written so far by transaction 8. Everything after this point up to
    // rollback_to is undone, and the changes before it survive.
    const size_t savepoint = w.rt(8).savepoint();
    w.insert(8, CUSTOMERS, 302, w.addr(CUSTOMERS, 1, 8),
             {N(302), V("Ivan Undone"), null, V("Tver"), null, N(1), V("A")});
    w.remove(7, PRODUCTS, 2);
    w.update(8, PRODUCTS, 3, {{6, N(6)}});
    w.remove(8, ORDER_LINES, 10002);
    w.rollback(7);
    // The partial rollback's records do not end the transaction, and transaction 8 goes on logging
    // changes afterwards.
    w.put(8, w.rt(8).rollback_to(savepoint));
    w.insert(8, CUSTOMERS, 303, w.addr(CUSTOMERS, 1, 9),
             {N(303), V("Jon Kept"), NV("Jón"), V("Reykjavik"), D(1985, 5, 5), DEC("-7.25"), V("B")});
    // Removes the row with 0x18 as the supplemental-logging flag in place of
    // suplog_flag_one_piece.
    w.remove(9, ORDER_LINES, 10001, 0x18);
    w.commit(8);
    w.update(9, EVENTS, 2, {{7, NV("geprüft")}, {8, D(2024, 3, 15, 12, 40)}});
    w.commit(9);

    // Changes of one transaction share a commit SCN and thread, so the stable sort keeps them in
    // change order.
    std::stable_sort(s.changes.begin(), s.changes.end(), [](const expected_change& a, const expected_change& b) {
        return a.commit_scn != b.commit_scn ? a.commit_scn < b.commit_scn : a.thread < b.thread;
    });
    return s;
}

namespace {

// Escapes only quotes and backslashes.
void json_text(std::ostringstream& o, const std::string& t) {
    o << '"';
    for (char c : t) {
        if (c == '"' || c == '\\') o << '\\';
        o << c;  // names and XIDs hold no control characters
    }
    o << '"';
}

// Columns are written sorted by id, as [id, "hex"] or [id, null]. The stable sort keeps entries
// with equal ids in their given order.
void json_columns(std::ostringstream& o, const std::vector<expected_column>& cols) {
    std::vector<expected_column> sorted = cols;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.colid < b.colid; });
    o << '[';
    for (size_t i = 0; i < sorted.size(); ++i) {
        o << (i ? ", [" : "[") << sorted[i].colid << ", ";
        if (sorted[i].value)
            o << '"' << hex_text(*sorted[i].value) << '"';
        else
            o << "null";
        o << ']';
    }
    o << ']';
}

}  // namespace

// A log without a file name at its index is written with an empty file name.
std::string rows_expected_json(const scenario& s, const std::vector<std::string>& log_files) {
    std::vector<expected_log> logs;
    for (size_t i = 0; i < scenario_log_count(s); ++i) {
        const log_options& lo = scenario_log_options(s, i);
        logs.push_back({lo.thread, lo.sequence, i < log_files.size() ? log_files[i] : std::string()});
    }
    return rows_changes_json(s.name, s.options.db_id, logs, s.changes, s.rolled_back_xids);
}

// Writes each change's commit SCN but not its thread.
std::string rows_changes_json(const std::string& name, uint32_t dbid, const std::vector<expected_log>& logs,
                              const std::vector<expected_change>& changes,
                              const std::vector<std::string>& rolled_back_xids) {
    std::ostringstream o;
    o << "{\"scenario\": ";
    json_text(o, name);
    o << ", \"dbid\": " << dbid << ",\n \"logs\": [";
    for (size_t i = 0; i < logs.size(); ++i) {
        o << (i ? ", " : "") << "{\"thread\": " << logs[i].thread << ", \"sequence\": " << logs[i].sequence
          << ", \"file\": ";
        json_text(o, logs[i].file);
        o << '}';
    }
    o << "],\n \"changes\": [";
    for (size_t i = 0; i < changes.size(); ++i) {
        const expected_change& c = changes[i];
        o << (i ? ",\n  " : "\n  ") << "{\"xid\": ";
        json_text(o, c.xid);
        o << ", \"commit_scn\": " << c.commit_scn << ", \"operation\": ";
        json_text(o, c.operation);
        o << ", \"obj_id\": " << c.obj_id << ", \"owner\": ";
        json_text(o, c.owner);
        o << ", \"table\": ";
        json_text(o, c.table);
        o << ",\n   \"old\": ";
        json_columns(o, c.old_values);
        o << ",\n   \"new\": ";
        json_columns(o, c.new_values);
        o << ",\n   \"key\": ";
        json_columns(o, c.key);
        o << '}';
    }
    o << "\n ],\n \"rolled_back_xids\": [";
    for (size_t i = 0; i < rolled_back_xids.size(); ++i) {
        o << (i ? ", " : "");
        json_text(o, rolled_back_xids[i]);
    }
    o << "]}\n";
    return o.str();
}

std::string rows_initial_json(const std::string& name, const std::vector<expected_change>& rows) {
    std::ostringstream o;
    o << "{\"scenario\": ";
    json_text(o, name);
    o << ",\n \"rows\": [";
    for (size_t i = 0; i < rows.size(); ++i) {
        const expected_change& r = rows[i];
        o << (i ? ",\n  " : "\n  ") << "{\"owner\": ";
        json_text(o, r.owner);
        o << ", \"table\": ";
        json_text(o, r.table);
        o << ", \"obj_id\": " << r.obj_id << ",\n   \"columns\": ";
        json_columns(o, r.new_values);
        o << '}';
    }
    // An empty row list closes as "rows": []} with no extra line break.
    o << (rows.empty() ? "]}\n" : "\n ]}\n");
    return o.str();
}

}  // namespace redo_fixture
