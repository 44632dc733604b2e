/*
 * Builds the named test scenarios and serves their logs, file names and expected-entries JSON;
 * "transactions" is built here and "rows" is handed to rows_scenario. scenario_builder gives out
 * consecutive SCNs from the first log's low SCN and groups records into LWNs. It notes each
 * expected entry at the SCN of the record that produces it, so the expectations follow the order
 * of placement. A scenario only stores its LWNs; write_scenario_log later feeds them to a
 * log_writer with one add_lwn call per LWN.
 */
#include "tools/redo_writer/scenario.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "tools/redo_writer/layer5_payloads.h"
#include "tools/redo_writer/rows_scenario.h"

namespace redo_fixture {

namespace {

// Builds a scenario record by record: each record gets the next SCN; the expected entries are
// noted as the changes that produce them are placed.
class scenario_builder {
public:
    scenario_builder(scenario& s, uint64_t first_scn, uint32_t objn)
        : s_(s), scn_(first_scn), objn_(objn), f_(payload_format_for(s.options)) {}

    const payload_format& format() const { return f_; }

    // A new record at the next SCN (an LWN opens with the long header); add() places it.
    record next_record() const {
        // The SCN advances only in add, so each record from next_record must be added before the
        // next one is asked for, or two records share an SCN. Only an LWN's first record (vld 5)
        // gets a timestamp, and its seconds count the LWNs already built: 12:00:00, 12:00:01 and
        // 12:00:02 for the three LWNs of "transactions".
        record r;
        r.vld = lwn_open_ ? 1 : 5;
        r.scn = scn_ + 1;
        if (r.vld == 5) r.timestamp = redo_time(2024, 3, 15, 12, 0, unsigned(s_.lwns.size()));
        if (f_.v12()) r.con_uid = f_.con_uid;
        return r;
    }
    void add(record r) {
        // Opening an LWN keeps its first record's timestamp, and every record of that LWN is
        // passed that time through set_commit_time.
        if (!lwn_open_) {
            s_.lwns.emplace_back();
            lwn_time_ = r.timestamp;
        }
        lwn_open_ = true;
        scn_ = r.scn;
        set_commit_time(r, lwn_time_, f_.big_endian);
        s_.lwns.back().push_back(std::move(r));
    }
    // The next record starts a new LWN.
    void end_lwn() { lwn_open_ = false; }

    void start(record& r, const xid_parts& x, bool apply_side = false) {
        // The note reads r.scn as set by next_record, so start and end must be called on a record
        // before add moves it into the LWN.
        r.changes.push_back(txn_start_change(x, f_));
        note("start", x, r.scn, apply_side);
    }
    void undo(record& r, const xid_parts& x, bool first, uint8_t rci = 0) {
        // `first` marks a transaction's first undo record; "transactions" passes rci 1 on the
        // second undo records of T1 and T3.
        undo_options o;
        o.objn = o.objd = objn_;
        o.first = first;
        o.rci = rci;
        r.changes.push_back(undo_change(x, o, f_));
    }
    void end(record& r, const xid_parts& x, bool rollback, bool apply_side = false) {
        r.changes.push_back(txn_end_change(x, rollback, f_));
        note(rollback ? "rollback" : "commit", x, r.scn, apply_side);
    }
    void note(const char* subtype, const xid_parts& x, uint64_t scn, bool apply_side) {
        s_.expected.push_back({subtype, xid_text(x), scn, apply_side});
    }

private:
    scenario& s_;
    uint64_t scn_;
    uint32_t objn_;
    payload_format f_;
    bool lwn_open_ = false;
    uint32_t lwn_time_ = 0;
};

// With low SCN 5000 the eleven entries come out as: start T1 5001, start T2 5002, start T3 and its
// audit 5003; commit T1 5004, start T4 5005 (apply side), rollback T2 5006; start T5 5007, commit
// T4 5008 (apply side), commit T3 5009, commit T5 5010.
scenario transactions(const scenario_params& p) {
    if (p.threads != 1) throw std::invalid_argument("scenario 'transactions' has one thread");
    scenario s;
    s.name = "transactions";
    s.options = scenario_log_options(p);
    s.dictionary = sample_dictionary();
    // app stays -1 when the dictionary has no user APP, and the ORDERS lookup is then made with
    // -1.
    int32_t app = -1;
    for (const dict_user& u : s.dictionary.users)
        if (u.name == "APP") app = u.id;
    const int32_t orders = s.dictionary.object_id(app, "ORDERS");

    const xid_parts T1{1, 0x0a, 0x1234}, T2{2, 0x1b, 0x2345}, T3{3, 0x05, 0x345}, T4{4, 0x11, 0x4567},
        T5{5, 0x02, 0x99};
    // The name holds T4's XID text, which is why T4's start and commit are the entries noted with
    // apply_side true.
    s.apply_side_name = "TESSMK_DBID_1_XID_" + xid_text(T4);

    scenario_builder b(s, s.options.low_scn, uint32_t(orders));
    // LWN 1: three transactions start; T3's session comes in the record of its 5.2.
    record r = b.next_record();
    b.start(r, T1);
    b.undo(r, T1, true);
    b.add(std::move(r));
    r = b.next_record();
    b.start(r, T2);
    b.undo(r, T2, true);
    b.add(std::move(r));
    r = b.next_record();
    b.start(r, T3);
    b.undo(r, T3, true);
    session_info who;
    who.sid = 31;
    who.serial = 4711;
    who.cuser = who.luser = "APP";
    who.osuser = "oper";
    who.machine = "db-client-1";
    who.osprog = "sqlplus@db-client-1";
    r.changes.push_back(session_5_19_change(who, b.format()));
    b.note("audit", T3, r.scn, false);
    b.add(std::move(r));
    b.end_lwn();

    // LWN 2: T1 commits after a second undo record; the apply side's transaction starts with
    // its name in the record of its 5.2; T2 rolls back.
    r = b.next_record();
    b.undo(r, T1, false, 1);
    b.end(r, T1, false);
    b.add(std::move(r));
    r = b.next_record();
    b.start(r, T4, true);
    b.undo(r, T4, true);
    session_info apply;
    apply.sid = 77;
    apply.serial = 3;
    apply.tran_name = s.apply_side_name;
    r.changes.push_back(session_5_20_change(apply, b.format()));
    b.add(std::move(r));
    r = b.next_record();
    b.end(r, T2, true);
    b.add(std::move(r));
    b.end_lwn();

    // LWN 3: the end of the initial load is named, then every open transaction commits.
    r = b.next_record();
    b.start(r, T5);
    b.undo(r, T5, true);
    session_info init;
    init.sid = 12;
    init.serial = 1;
    init.tran_name = "TESSMK_INIT_COMPLETE";
    r.changes.push_back(session_5_20_change(init, b.format()));
    b.add(std::move(r));
    r = b.next_record();
    b.end(r, T4, false, true);
    b.add(std::move(r));
    r = b.next_record();
    b.undo(r, T3, false, 1);
    b.end(r, T3, false);
    b.add(std::move(r));
    r = b.next_record();
    b.end(r, T5, false);
    b.add(std::move(r));
    b.end_lwn();
    return s;
}

// Only the quote and the backslash are escaped; every other character is written as it is.
void put_json_text(std::ostringstream& o, const std::string& t) {
    o << '"';
    for (char c : t) {
        if (c == '"' || c == '\\') o << '\\';
        o << c;  // scenario texts hold no control characters
    }
    o << '"';
}

}  // namespace

std::vector<std::string> scenario_names() { return {"transactions", "rows"}; }

log_options scenario_log_options(const scenario_params& p) {
    const uint32_t v = p.compatibility_vsn;
    // 0x0B000000 is the lowest value accepted, and the error text shows the rejected value in hex.
    if (v < 0x0B000000) {
        char text[96];
        std::snprintf(text, sizeof text, "scenarios write logs of compatibility 11.2 or later, not 0x%08X",
                      unsigned(v));
        throw std::invalid_argument(text);
    }
    log_options o;
    o.block_size = p.block_size;
    o.big_endian = p.big_endian;
    o.file_type = p.file_type;
    o.compatibility_vsn = v;
    // A 12c+ layout gets 32-byte change headers and every older one gets 24, the two sizes the
    // writer's options take.
    o.change_header_size = layout_12c(v) ? 32 : 24;
    o.con_id = p.con_id;
    o.sequence = p.sequence;
    o.thread = p.thread;
    o.low_scn = 5000;
    o.low_scn_time = redo_time(2024, 3, 15, 12);
    return o;
}

scenario build_scenario(const std::string& name, const scenario_params& p) {
    // Thread counts are checked here for every scenario, and a scenario may narrow them further:
    // transactions throws for anything but one thread.
    if (p.threads < 1 || p.threads > 2) throw std::invalid_argument("scenarios have one or two threads");
    if (name == "transactions") return transactions(p);
    if (name == "rows") return rows_scenario(p);
    throw std::invalid_argument("unknown scenario '" + name + "'");
}

scenario build_scenario(const std::string& name, uint32_t sequence, uint16_t thread) {
    scenario_params p;
    p.sequence = sequence;
    p.thread = thread;
    return build_scenario(name, p);
}

size_t scenario_log_count(const scenario& s) { return 1 + s.other_threads.size(); }

const log_options& scenario_log_options(const scenario& s, size_t index) {
    if (index == 0) return s.options;
    // Index 0 is the first log; for an index past other_threads, at() throws std::out_of_range.
    return s.other_threads.at(index - 1).options;
}

void write_scenario_log(log_writer& w, const scenario& s, size_t index) {
    const auto& lwns = index == 0 ? s.lwns : s.other_threads.at(index - 1).lwns;
    for (const std::vector<record>& lwn : lwns) w.add_lwn(lwn);
}

void write_scenario(log_writer& w, const scenario& s) { write_scenario_log(w, s, 0); }

std::string log_file_name(const std::string& pattern, uint16_t thread, uint32_t sequence, bool several_logs) {
    std::string out;
    bool has_thread = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // "%t" and "%s" are replaced by the thread and sequence numbers, while any other '%' and a
        // trailing '%' are copied as they are.
        if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 't' || pattern[i + 1] == 's')) {
            has_thread |= pattern[i + 1] == 't';
            out += std::to_string(pattern[i + 1] == 't' ? uint32_t(thread) : sequence);
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    // Several logs need distinct names, so without "%t" the suffix "_<thread>" goes before the
    // last dot of the file name, or at the end when that dot lies in a directory. For thread 2,
    // "dir.d/arch" becomes "dir.d/arch_2", and "log_%s.arc" with sequence 7 becomes "log_7_2.arc".
    if (several_logs && !has_thread) {
        const size_t slash = out.find_last_of('/');
        const size_t dot = out.find_last_of('.');
        const size_t at = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot : out.size();
        std::string suffix = "_";  // (a literal plus a temporary string makes GCC 12 warn wrongly)
        suffix += std::to_string(thread);
        out.insert(at, suffix);
    }
    return out;
}

std::string expected_json(const scenario& s, const std::vector<std::string>& log_files) {
    // "rows" has its own format; every other name gets the "transactions" format, with one entry
    // per line in the order the entries were noted.
    if (s.name == "rows") return rows_expected_json(s, log_files);
    std::ostringstream o;
    o << "{\"scenario\": ";
    put_json_text(o, s.name);
    o << ", \"sequence\": " << s.options.sequence << ", \"thread\": " << s.options.thread
      << ", \"dbid\": " << s.options.db_id << ", \"apply_side_name\": ";
    put_json_text(o, s.apply_side_name);
    o << ",\n \"entries\": [";
    for (size_t i = 0; i < s.expected.size(); ++i) {
        const scenario_entry& e = s.expected[i];
        o << (i ? ",\n  " : "\n  ") << "{\"subtype\": ";
        put_json_text(o, e.subtype);
        o << ", \"xid\": ";
        put_json_text(o, e.xid);
        o << ", \"scn\": " << e.scn << ", \"apply_side\": " << (e.apply_side ? "true" : "false") << '}';
    }
    o << "\n]}\n";
    return o.str();
}

}  // namespace redo_fixture
