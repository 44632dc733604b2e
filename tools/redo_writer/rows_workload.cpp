// The row-change workload (see rows_workload.h).
//
// Three random streams, so that what the options of layout change cannot move the content:
//  - rng_: everything about the transactions and their rows, and the LWN grouping (it must
//    draw exactly as it always did: the default log is compared byte for byte with older ones);
//  - thread_rng_: the thread of each transaction (drawn only with several threads);
//  - disorder_rng_: the order of records within an LWN (drawn only with lwn_disorder).
#include "tools/redo_writer/rows_workload.h"

#include <algorithm>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/redo_writer/row_changes.h"
#include "tools/redo_writer/rows_scenario.h"

namespace redo_fixture {

namespace {

constexpr unsigned pool_values = 64;  // pre-encoded values per column
constexpr size_t rows_kept = 2048;    // rows a table keeps for later updates and deletes
constexpr unsigned rows_per_block = 64;
constexpr unsigned max_threads = 8;
// Transaction slots: 48 in each of 10 undo segments. With more transactions open at a time than
// that holds, enough segments for twice as many, up to the 119 whose classes (16 + 2n) an 11.2
// change header's class byte can hold (the same XIDs in every log version); and tables keep 8 rows
// per open transaction, since the rows open transactions hold are out of reach for updates and
// deletes (with 2048 the mix would drift to inserts). Up to 480 the workload is what it always was.
constexpr unsigned slots_per_segment = 48;
constexpr unsigned default_segments = 10;
constexpr unsigned max_segments = 119;
constexpr size_t rows_kept_per_open = 8;

struct column_gen {
    bool nullable = true;
    bool key = false;
    std::vector<std::vector<uint8_t>> pool;  // values to pick from
};

struct live_row {
    row_address at;
    row_image image;
    int owner = -1;  // the open transaction holding the row, or -1
    bool dead = false;
};

struct table_gen {
    row_table t;
    std::vector<column_gen> cols;
    unsigned weight = 1;
    uint64_t inserted = 0;  // also the source of key values
    std::vector<live_row> rows;
    std::vector<size_t> free;  // dead entries to reuse
};

// What a row change did to the pool, to be undone when the change is rolled back.
struct pool_step {
    enum kind_t : uint8_t { inserted, updated, deleted };
    kind_t kind = inserted;
    size_t table = 0, entry = 0;
    row_image before;  // updated: the image before the change
};

struct open_txn {
    explicit open_txn(row_transaction r) : rt(std::move(r)) {}
    row_transaction rt;
    // 12c+ logs: the same transaction in the 11.2 forms, whose records only measure the redo
    // (so that the size asked for gives the same transactions in every log version).
    std::optional<row_transaction> shadow;
    unsigned left = 0;
    std::vector<std::pair<size_t, size_t>> held;  // (table, row entry)
    uint64_t id = 0;   // tells its records apart from other transactions' in an LWN
    size_t lane = 0;   // index of its thread
    enum plan_t : uint8_t { commits, rolls_back, savepoint } plan = commits;
    unsigned done = 0;          // row changes made
    unsigned savepoint_at = 0;  // plan savepoint: changes made when the savepoint is taken,
    unsigned rollback_at = 0;   // and when the transaction rolls back to it
    size_t savepoint_mark = 0, steps_at_savepoint = 0;
    unsigned undone = 0;        // row changes rolled back to the savepoint
    std::vector<pool_step> steps;  // kept when plan != commits
};

// One redo thread: its open log, if any, and where the next one starts.
struct lane {
    uint16_t thread = 1;
    uint32_t next_sequence = 1;
    uint64_t next_low_scn = 0;
    uint32_t next_low_time = 0;
    log_writer* w = nullptr;
    uint64_t measured_blocks = 0;  // 12c+ logs: the blocks of the open log in its 11.2 forms
    rows_log_info info;
};

struct pending_from {
    size_t lane = 0;
    uint64_t txn = 0;
};

// The options of the log that measures the redo: the 11.2 layout of the log's block size, byte
// order and file type.
log_options measured_as(log_options o) {
    if (layout_12c(o.compatibility_vsn)) {
        o.compatibility_vsn = 0x0B200000;
        o.change_header_size = 24;
    }
    return o;
}

class generator {
public:
    generator(const log_options& first, rows_log_sink& sink, const rows_workload& wl)
        : first_(first),
          sink_(sink),
          wl_(wl),
          rng_(wl.seed),
          thread_rng_(wl.seed ^ 0x9E3779B97F4A7C15ull),
          disorder_rng_(wl.seed ^ 0xD1B54A32D192ED03ull),
          f_(l11_format_for(first)),
          measure_format_{first.big_endian, false, 0, 0, 0},
          measure_(measured_as(first)) {
        if (first.version9) throw std::invalid_argument("rows workload: no version-9 logs");
        if (first.change_header_size != (f_.v12() ? 32u : 24u))
            throw std::invalid_argument(f_.v12() ? "rows workload: a 12c+ log has 32-byte change headers"
                                                 : "rows workload: an 11.2 log has 24-byte change headers");
        if (wl.concurrent == 0 || wl.max_changes == 0) throw std::invalid_argument("rows workload: nothing to do");
        if (wl.concurrent > max_segments * slots_per_segment)
            throw std::invalid_argument("rows workload: at most " + std::to_string(max_segments * slots_per_segment) +
                                        " transactions open at a time (" + std::to_string(max_segments) +
                                        " undo segments of " + std::to_string(slots_per_segment) + " slots)");
        if (wl.concurrent > default_segments * slots_per_segment) {
            segments_ = std::min(max_segments, (2 * wl.concurrent + slots_per_segment - 1) / slots_per_segment);
            rows_kept_ = rows_kept_per_open * wl.concurrent;
        }
        slot_open_.assign(size_t(segments_) * slots_per_segment, false);
        if (wl.threads == 0 || wl.threads > max_threads)
            throw std::invalid_argument("rows workload: 1 to " + std::to_string(max_threads) + " threads");
        if (uint32_t(first.thread) + wl.threads - 1 > 0xFFFF)
            throw std::invalid_argument("rows workload: thread numbers above 65535");
        const dictionary_model m = rows_dictionary();
        const std::vector<row_table> tables = rows_tables(m);
        const unsigned weights[] = {30, 30, 15, 20, 5};
        for (size_t k = 0; k < tables.size(); ++k) {
            table_gen g;
            g.t = tables[k];
            g.t.afn = uint16_t(8 + k);
            g.weight = weights[k];
            for (const dict_column& c : m.columns)
                if (c.obj == g.t.obj) g.cols.push_back(make_column(c, g.t));
            tables_.push_back(std::move(g));
        }
        for (const table_gen& g : tables_) total_weight_ += g.weight;
        scn_ = first.low_scn;
        time_ = wl.start_time ? wl.start_time : redo_time(2024, 1, 1);
        for (unsigned t = 0; t < wl.threads; ++t) {
            lane l;
            l.thread = uint16_t(first.thread + t);
            l.next_sequence = first.sequence;
            l.next_low_scn = first.low_scn;
            // Logs that follow one another carry the times of their switches; the first then
            // starts at the workload's start rather than at 0.
            l.next_low_time = wl.log_size_bytes && !first.low_scn_time ? time_ : first.low_scn_time;
            lanes_.push_back(l);
        }
        for (lane& l : lanes_) open(l);
        meter_ = lanes_[0].w->block_count();
    }

    rows_workload_result run() {
        const uint64_t bs = first_.block_size;
        while (meter_ * bs < wl_.size_bytes) {
            while (open_.size() < wl_.concurrent) start();
            const size_t i = pick(open_.size());
            open_txn& t = open_[i];
            if (t.left == 0) {
                finish(i);
            } else {
                --t.left;
                next_change(t, int(i));
            }
        }
        while (!open_.empty()) finish(open_.size() - 1);
        flush();
        for (lane& l : lanes_)
            if (l.w) close(l);
        std::stable_sort(out_.logs.begin(), out_.logs.end(), [](const rows_log_info& a, const rows_log_info& b) {
            return a.thread != b.thread ? a.thread < b.thread : a.sequence < b.sequence;
        });
        std::stable_sort(out_.changes.begin(), out_.changes.end(),
                         [](const expected_change& a, const expected_change& b) {
                             return a.commit_scn != b.commit_scn ? a.commit_scn < b.commit_scn : a.thread < b.thread;
                         });
        return std::move(out_);
    }

private:
    uint64_t pick(uint64_t n) { return rng_() % n; }
    static uint64_t pow10(int n) {
        uint64_t v = 1;
        while (n-- > 0) v *= 10;
        return v;
    }

    column_gen make_column(const dict_column& c, const row_table& t) {
        column_gen g;
        g.nullable = c.nullable;
        g.key = std::find(t.key_columns.begin(), t.key_columns.end(), uint16_t(c.col)) != t.key_columns.end();
        static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                      "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"};
        static const char* nwords[] = {"Straße", "café", "naïve", "Ærø", "Łódź", "Ελλάδα", "Москва", "東京"};
        for (unsigned i = 0; i < pool_values; ++i) {
            if (c.type == 2) {
                // Fitted: at most the digits the column's precision allows before the point.
                const int whole = c.precision ? *c.precision - (c.scale && *c.scale > 0 ? *c.scale : 0) : 7;
                const uint64_t cap = wl_.fit_types && whole < 7 ? pow10(whole > 0 ? whole : 0) : 0;
                if (c.scale && *c.scale > 0)
                    g.pool.push_back(number_value(std::to_string(pick(cap ? cap : 1000000)) + "." +
                                                  std::to_string(pick(c.scale == 1 ? 10 : 100))));
                else if (cap)
                    g.pool.push_back(number_value(int64_t(pick(2 * cap - 1)) - int64_t(cap - 1)));
                else
                    g.pool.push_back(number_value(int64_t(pick(2000000)) - 1000));
            } else if (c.type == 12) {
                g.pool.push_back(date_value(int(2000 + pick(25)), unsigned(1 + pick(12)), unsigned(1 + pick(28)),
                                            unsigned(pick(24)), unsigned(pick(60)), unsigned(pick(60))));
            } else {
                const bool national = c.charsetform == 2;
                size_t max_chars = std::min<size_t>(size_t(c.spare3.value_or(30)), c.length > 1000 ? 200 : 40);
                if (wl_.fit_types) max_chars = std::min(max_chars, size_t(national ? c.length / 2 : c.length));
                std::string s;
                const size_t want = 1 + pick(max_chars);
                while (s.size() < want) {
                    if (!s.empty()) s.push_back(' ');
                    s += national ? nwords[pick(8)] : words[pick(16)];
                }
                if (national) {
                    // Whole characters only: cut at a character boundary.
                    size_t cut = 0, chars = 0;
                    while (cut < s.size() && chars < max_chars) {
                        const uint8_t b = uint8_t(s[cut]);
                        cut += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
                        ++chars;
                    }
                    s.resize(std::min(cut, s.size()));
                    g.pool.push_back(nvarchar2_value(s));
                } else {
                    s.resize(std::min(s.size(), max_chars));
                    g.pool.push_back(varchar2_value(s));
                }
            }
        }
        return g;
    }

    column_value value(const column_gen& c) {
        if (c.nullable && pick(10) == 0) return std::nullopt;
        return c.pool[pick(c.pool.size())];
    }

    size_t pick_table() {
        uint64_t x = pick(total_weight_);
        for (size_t k = 0; k < tables_.size(); ++k) {
            if (x < tables_[k].weight) return k;
            x -= tables_[k].weight;
        }
        return 0;
    }

    // Transaction n takes the slots round robin over the undo segments; each round of all slots
    // raises the sequence.
    xid_parts xid_for(uint64_t n) const {
        return {uint16_t(1 + n % segments_), uint16_t(n / segments_ % slots_per_segment),
                uint32_t(n / (uint64_t(segments_) * slots_per_segment) + 1)};
    }
    size_t slot_index(const xid_parts& x) const { return size_t(x.usn - 1) * slots_per_segment + x.slot; }

    void start() {
        // A slot is not given to a new transaction while the one holding it is open (a long
        // transaction can outlive a round of all slots).
        uint64_t n = ++xid_counter_;
        while (slot_open_[slot_index(xid_for(n))]) n = ++xid_counter_;
        slot_open_[slot_index(xid_for(n))] = true;
        open_txn t(row_transaction(xid_for(n), f_, uint8_t(1 + n % 4)));
        if (f_.v12()) t.shadow.emplace(xid_for(n), measure_format_, uint8_t(1 + n % 4));
        t.left = unsigned(1 + pick(wl_.max_changes));
        if (wl_.long_changes && pick(10) == 0) t.left = unsigned(1 + pick(wl_.long_changes));
        if (wl_.rollbacks) {
            const uint64_t r = pick(8);
            if (r == 0) {
                t.plan = open_txn::rolls_back;
            } else if (r == 1 && t.left >= 2) {
                // At least one change after the rollback, so that the savepoint is part way.
                t.plan = open_txn::savepoint;
                t.savepoint_at = unsigned(pick(t.left - 1));
                t.rollback_at = unsigned(t.savepoint_at + 1 + pick(t.left - 1 - t.savepoint_at));
            }
        }
        t.rt.lean(!wl_.keep_expected && t.plan == open_txn::commits);
        if (t.shadow) t.shadow->lean(t.plan == open_txn::commits);
        t.id = n;
        t.lane = lanes_.size() > 1 ? size_t(thread_rng_() % lanes_.size()) : 0;
        open_.push_back(std::move(t));
    }

    // One row change, with the savepoint and the rollback to it where the plan puts them.
    void next_change(open_txn& t, int owner) {
        if (t.plan == open_txn::savepoint && t.done == t.savepoint_at) {
            t.savepoint_mark = t.rt.savepoint();
            t.steps_at_savepoint = t.steps.size();
        }
        step(t, owner);
        ++t.done;
        if (t.plan == open_txn::savepoint && t.done == t.rollback_at) {
            emit(t, [&](row_transaction& rt) { return rt.rollback_to(t.savepoint_mark); });
            revert(t, t.steps_at_savepoint);
            t.undone += t.rollback_at - t.savepoint_at;
            ++out_.stats.savepoint_rollbacks;
        }
    }

    void step(open_txn& t, int owner) {
        table_gen& g = tables_[pick_table()];
        const size_t table_no = size_t(&g - tables_.data());
        const uint64_t op = pick(10);
        // Fitted: a table without supplemental key columns gets no updates (the changed columns'
        // old values alone would not name the row on a target).
        if (op < 5 || g.rows.size() < 16 || (wl_.fit_types && op < 9 && g.t.key_columns.empty())) {
            insert(t, g, table_no, owner);
            return;
        }
        const bool track = t.plan != open_txn::commits;
        // A row no open transaction holds; give up after a few tries (and insert instead).
        for (int tries = 0; tries < 8; ++tries) {
            const size_t e = pick(g.rows.size());
            live_row& r = g.rows[e];
            if (r.dead || r.owner >= 0) continue;
            if (op < 9) {
                row_image before = track ? r.image : row_image{};
                if (!update(t, g, r)) continue;
                if (track) t.steps.push_back({pool_step::updated, table_no, e, std::move(before)});
            } else {
                emit(t, [&](row_transaction& rt) { return rt.remove(g.t, r.at, r.image); });
                r.dead = true;
                if (track) t.steps.push_back({pool_step::deleted, table_no, e, {}});
            }
            r.owner = owner;
            t.held.push_back({table_no, e});
            return;
        }
        insert(t, g, table_no, owner);
    }

    void insert(open_txn& t, table_gen& g, size_t table_no, int owner) {
        const uint64_t n = g.inserted++;
        row_image row;
        row.reserve(g.cols.size());
        for (size_t c = 0; c < g.cols.size(); ++c) {
            if (g.cols[c].key) {
                // ORDER_LINES: (order, line); the others: an ascending id.
                const bool line = g.t.key_columns.size() == 2 && c == 1;
                const uint64_t v = g.t.key_columns.size() == 2 ? (line ? n % 4 + 1 : 100000 + n / 4) : 1000000 + n;
                row.push_back(number_value(int64_t(v)));
            } else {
                row.push_back(value(g.cols[c]));
            }
        }
        const row_address at{g.t.afn * (1u << 22) + uint32_t(1 + n / rows_per_block), uint16_t(n % rows_per_block)};
        emit(t, [&](row_transaction& rt) { return rt.insert(g.t, at, row); });
        size_t e;
        if (!g.free.empty()) {
            e = g.free.back();
            g.free.pop_back();
        } else if (g.rows.size() < rows_kept_) {
            e = g.rows.size();
            g.rows.emplace_back();
        } else {
            e = pick(g.rows.size());  // forget a row no transaction holds, or keep this one out
            if (g.rows[e].owner >= 0) return;
        }
        g.rows[e] = {at, std::move(row), owner, false};
        t.held.push_back({table_no, e});
        if (t.plan != open_txn::commits) t.steps.push_back({pool_step::inserted, table_no, e, {}});
    }

    // Changes 1 to 3 columns the row stores, never a key column, never the last stored column
    // to NULL. False when no column can change.
    bool update(open_txn& t, table_gen& g, live_row& r) {
        size_t stored = r.image.size();
        while (stored > 0 && !r.image[stored - 1]) --stored;
        if (stored == 0) return false;
        row_image after = r.image;
        const unsigned n = unsigned(1 + pick(3));
        for (unsigned i = 0; i < n; ++i) {
            const size_t c = pick(stored);
            if (g.cols[c].key) continue;
            column_value v = value(g.cols[c]);
            if (!v && c + 1 == stored) continue;
            after[c] = std::move(v);
        }
        if (after == r.image) return false;
        // A NULL set earlier may have become the last stored column after all: keep it stored.
        size_t now = after.size();
        while (now > 0 && !after[now - 1]) --now;
        if (now != stored) return false;
        emit(t, [&](row_transaction& rt) { return rt.update(g.t, r.at, r.image, after); });
        r.image = std::move(after);
        return true;
    }

    // Puts the rows back as they were before the steps from `keep` on. The rows stay held by the
    // transaction until it ends (an inserted row, now dead, is then freed).
    void revert(open_txn& t, size_t keep) {
        while (t.steps.size() > keep) {
            pool_step s = std::move(t.steps.back());
            t.steps.pop_back();
            live_row& r = tables_[s.table].rows[s.entry];
            if (s.kind == pool_step::inserted) r.dead = true;
            if (s.kind == pool_step::deleted) r.dead = false;
            if (s.kind == pool_step::updated) r.image = std::move(s.before);
        }
    }

    void finish(size_t i) {
        open_txn& t = open_[i];
        if (t.plan == open_txn::rolls_back) {
            emit(t, [](row_transaction& rt) { return rt.rollback(); });
            revert(t, 0);
            ++out_.stats.rolled_back;
            out_.stats.undone_changes += t.rt.row_changes();
            out_.rolled_back_xids.push_back(xid_text(t.rt.xid()));
        } else {
            emit(t, [](row_transaction& rt) { return std::vector<record>{rt.commit()}; });
            ++out_.stats.transactions;
            out_.stats.row_changes += t.rt.row_changes() - t.undone;
            out_.stats.undone_changes += t.undone;
            if (wl_.keep_expected)
                for (expected_change c : t.rt.changes()) {
                    c.commit_scn = scn_;  // the commit record's
                    c.thread = lanes_[t.lane].thread;
                    out_.changes.push_back(std::move(c));
                }
        }
        for (const auto& [table_no, e] : t.held) {
            live_row& r = tables_[table_no].rows[e];
            if (r.owner < 0) continue;
            r.owner = -1;
            if (r.dead) tables_[table_no].free.push_back(e);
        }
        slot_open_[slot_index(t.rt.xid())] = false;
        // Owners are indexes into open_: the last transaction takes this one's place.
        const int from = int(open_.size() - 1);
        if (int(i) != from) {
            for (const auto& [table_no, e] : open_.back().held) {
                live_row& r = tables_[table_no].rows[e];
                if (r.owner == from) r.owner = int(i);
            }
            open_[i] = std::move(open_.back());
        }
        open_.pop_back();
    }

    // The records `make` writes for the transaction, emitted (with a shadow, the shadow's
    // records of the same change beside them, to measure them).
    template <class Make>
    void emit(open_txn& t, Make&& make) {
        std::vector<record> recs = make(t.rt);
        std::vector<record> as_11_2;
        if (t.shadow) {
            as_11_2 = make(*t.shadow);
            if (as_11_2.size() != recs.size()) throw std::logic_error("rows workload: shadow records differ");
        }
        emit(t, std::move(recs), std::move(as_11_2));
    }

    // Gives each record the next SCN and adds it to the LWN being gathered; the LWN is written
    // once it has its 2 to 6 records.
    void emit(const open_txn& t, std::vector<record> recs, std::vector<record> as_11_2) {
        for (size_t k = 0; k < recs.size(); ++k) {
            record& r = recs[k];
            if (lwn_.empty()) lwn_target_ = size_t(2 + pick(5));
            r.scn = ++scn_;
            r.vld = lwn_.empty() ? 5 : 1;
            if (r.vld == 5) r.timestamp = time_;
            for (change& c : r.changes) c.scn = r.scn;
            set_commit_time(r, time_, first_.big_endian);
            if (!as_11_2.empty()) {
                as_11_2[k].vld = r.vld;
                measured_.push_back(std::move(as_11_2[k]));
            }
            lwn_.push_back(std::move(r));
            from_.push_back({t.lane, t.id});
            if (lwn_.size() >= lwn_target_) flush();
        }
    }

    void flush() {
        if (lwn_.empty()) return;
        out_.stats.records += lwn_.size();
        // The size is measured on the records in SCN order as one log takes them.
        meter_ += measure_.lwn_blocks(f_.v12() ? measured_ : lwn_);
        if (lanes_.size() == 1 && !wl_.lwn_disorder) {
            write_lwn(lanes_[0], std::move(lwn_), std::move(measured_));
        } else {
            for (size_t l = 0; l < lanes_.size(); ++l) {
                std::vector<record> part, part_11_2;
                std::vector<uint64_t> txns;
                for (size_t k = 0; k < lwn_.size(); ++k)
                    if (from_[k].lane == l) {
                        part.push_back(std::move(lwn_[k]));
                        if (f_.v12()) part_11_2.push_back(std::move(measured_[k]));
                        txns.push_back(from_[k].txn);
                    }
                if (part.empty()) continue;
                uint64_t top = 0;
                for (const record& r : part) top = std::max(top, r.scn);
                if (wl_.lwn_disorder) {
                    const std::vector<size_t> order = disorder(txns);
                    part = reordered(std::move(part), order);
                    if (f_.v12()) part_11_2 = reordered(std::move(part_11_2), order);
                }
                for (size_t k = 0; k < part.size(); ++k) {
                    part[k].vld = k == 0 ? 5 : 1;
                    part[k].timestamp = k == 0 ? time_ : 0;
                    if (f_.v12()) part_11_2[k].vld = part[k].vld;
                }
                if (wl_.lwn_disorder) part[0].lwn_scn = top;
                write_lwn(lanes_[l], std::move(part), std::move(part_11_2));
            }
        }
        lwn_.clear();
        measured_.clear();
        from_.clear();
        if (pick(50) == 0) ++time_;
    }

    // The log order of an LWN's records (in SCN order, `txns` their transactions): first the
    // record with the highest SCN that is its transaction's first here, then the others taken
    // from the transactions in random turns, each transaction's records in their own order.
    std::vector<size_t> disorder(const std::vector<uint64_t>& txns) {
        std::vector<std::vector<size_t>> chains;
        std::vector<uint64_t> chain_txn;
        for (size_t k = 0; k < txns.size(); ++k) {
            const auto at = std::find(chain_txn.begin(), chain_txn.end(), txns[k]);
            if (at == chain_txn.end()) {
                chain_txn.push_back(txns[k]);
                chains.push_back({k});
            } else {
                chains[size_t(at - chain_txn.begin())].push_back(k);
            }
        }
        std::vector<size_t> next(chains.size(), 0);
        std::vector<size_t> order;
        size_t first = 0;
        for (size_t c = 1; c < chains.size(); ++c)
            if (chains[c][0] > chains[first][0]) first = c;
        order.push_back(chains[first][next[first]++]);
        std::vector<size_t> live;
        while (order.size() < txns.size()) {
            live.clear();
            for (size_t c = 0; c < chains.size(); ++c)
                if (next[c] < chains[c].size()) live.push_back(c);
            const size_t c = live[disorder_rng_() % live.size()];
            order.push_back(chains[c][next[c]++]);
        }
        return order;
    }

    static std::vector<record> reordered(std::vector<record> recs, const std::vector<size_t>& order) {
        std::vector<record> out;
        out.reserve(recs.size());
        for (size_t k : order) out.push_back(std::move(recs[k]));
        return out;
    }

    // `as_11_2`: 12c+ logs, the same LWN in its 11.2 forms, which measures the log's size.
    void write_lwn(lane& l, std::vector<record> recs, const std::vector<record>& as_11_2) {
        if (!l.w) open(l);
        const size_t n = recs.size();
        for (const placed& p : l.w->add_lwn(std::move(recs))) sink_.placed_record(*l.w, p);
        l.info.records += n;
        uint64_t blocks = l.w->block_count();
        if (f_.v12()) blocks = l.measured_blocks += measure_.lwn_blocks(as_11_2);
        if (wl_.log_size_bytes && blocks * first_.block_size >= wl_.log_size_bytes) close(l);
    }

    void open(lane& l) {
        log_options o = first_;
        o.thread = l.thread;
        o.sequence = l.next_sequence++;
        o.low_scn = l.next_low_scn;
        o.low_scn_time = l.next_low_time;
        o.next_scn = 0;
        o.next_scn_time = 0;
        l.w = &sink_.open_log(o);
        l.measured_blocks = 2;  // blocks 0 and 1
        l.info = {};
        l.info.thread = o.thread;
        l.info.sequence = o.sequence;
        l.info.low_scn = o.low_scn;
    }

    // Every record given an SCN so far is written (LWNs are written whole, for all threads at
    // once), so the log ends one above the last SCN and the thread's next log starts there.
    void close(lane& l) {
        l.info.next_scn = scn_ + 1;
        l.w->set_next_scn(l.info.next_scn, wl_.log_size_bytes ? time_ : 0);
        l.info.blocks = l.w->block_count();
        log_writer& w = *l.w;
        l.w = nullptr;
        l.next_low_scn = l.info.next_scn;
        l.next_low_time = time_;
        ++out_.stats.logs;
        out_.logs.push_back(l.info);
        sink_.close_log(w, l.info);
    }

    log_options first_;
    rows_log_sink& sink_;
    const rows_workload& wl_;
    std::mt19937_64 rng_, thread_rng_, disorder_rng_;
    l11_format f_;
    payload_format measure_format_;  // 12c+ logs: the 11.2 forms of the shadow transactions
    log_writer measure_;  // writes nothing: measures LWNs (always as an 11.2 log)
    std::vector<record> measured_;  // 12c+ logs: the LWN being gathered in its 11.2 forms
    std::vector<table_gen> tables_;
    uint64_t total_weight_ = 0;
    std::vector<open_txn> open_;
    std::vector<lane> lanes_;
    unsigned segments_ = default_segments;
    std::vector<bool> slot_open_;  // by slot_index: held by an open transaction
    size_t rows_kept_ = rows_kept;
    uint64_t xid_counter_ = 0;
    uint64_t scn_ = 0;
    uint32_t time_ = 0;
    uint64_t meter_ = 0;  // blocks of the redo as one log
    std::vector<record> lwn_;
    std::vector<pending_from> from_;
    size_t lwn_target_ = 4;
    rows_workload_result out_;
};

// One writer given by the caller, who finishes it.
class single_log_sink : public rows_log_sink {
public:
    single_log_sink(log_writer& w, const std::function<void(const placed&)>& on_record)
        : w_(w), on_record_(on_record) {}
    log_writer& open_log(const log_options&) override {
        if (opened_) throw std::invalid_argument("rows workload: one log writer takes one log of one thread");
        opened_ = true;
        return w_;
    }
    void placed_record(const log_writer&, const placed& p) override {
        if (on_record_) on_record_(p);
    }
    void close_log(log_writer&, const rows_log_info&) override {}

private:
    log_writer& w_;
    const std::function<void(const placed&)>& on_record_;
    bool opened_ = false;
};

}  // namespace

log_writer& rows_memory_sink::open_log(const log_options& o) {
    open_.push_back(std::make_unique<log_writer>(o));
    return *open_.back();
}

void rows_memory_sink::close_log(log_writer& w, const rows_log_info& info) {
    const auto at = std::find_if(open_.begin(), open_.end(), [&](const auto& p) { return p.get() == &w; });
    if (at == open_.end()) throw std::logic_error("rows_memory_sink: a log it did not open");
    w.finish();
    logs.push_back({info, w.records(), w.image(), w.options()});
    open_.erase(at);
}

rows_workload_result write_rows_workload(const log_options& first, rows_log_sink& sink, const rows_workload& wl) {
    generator g(first, sink, wl);
    return g.run();
}

rows_workload_stats write_rows_workload(log_writer& w, const rows_workload& wl,
                                        const std::function<void(const placed&)>& on_record) {
    if (wl.threads != 1 || wl.log_size_bytes)
        throw std::invalid_argument("rows workload: one log writer takes one log of one thread");
    single_log_sink sink(w, on_record);
    return write_rows_workload(w.options(), sink, wl).stats;
}

std::string rows_workload_json(const rows_workload_result& r, uint32_t dbid, const std::vector<std::string>& files) {
    std::vector<expected_log> logs;
    for (size_t i = 0; i < r.logs.size(); ++i)
        logs.push_back({r.logs[i].thread, r.logs[i].sequence, i < files.size() ? files[i] : std::string()});
    return rows_changes_json("rows-workload", dbid, logs, r.changes, r.rolled_back_xids);
}

}  // namespace redo_fixture
