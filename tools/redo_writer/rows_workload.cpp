// The row-change workload (see rows_workload.h).
#include "tools/redo_writer/rows_workload.h"

#include <algorithm>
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

struct open_txn {
    row_transaction rt;
    unsigned left = 0;
    std::vector<std::pair<size_t, size_t>> held;  // (table, row entry)
};

class generator {
public:
    generator(log_writer& w, const rows_workload& wl, const std::function<void(const placed&)>& on_record)
        : w_(w), wl_(wl), on_record_(on_record), rng_(wl.seed), f_(l11_format_for(w.options())) {
        if (w.options().change_header_size != 24 || w.options().version9)
            throw std::invalid_argument("rows workload: an 11.2 log (24-byte change headers) is needed");
        if (wl.concurrent == 0 || wl.max_changes == 0) throw std::invalid_argument("rows workload: nothing to do");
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
        scn_ = w.options().low_scn;
        time_ = wl.start_time ? wl.start_time : redo_time(2024, 1, 1);
    }

    rows_workload_stats run() {
        const uint64_t bs = w_.options().block_size;
        while (uint64_t(w_.block_count()) * bs < wl_.size_bytes) {
            while (open_.size() < wl_.concurrent) start();
            const size_t i = pick(open_.size());
            open_txn& t = open_[i];
            if (t.left == 0) {
                finish(i);
            } else {
                --t.left;
                step(t, int(i));
            }
        }
        while (!open_.empty()) finish(open_.size() - 1);
        flush();
        return stats_;
    }

private:
    uint64_t pick(uint64_t n) { return rng_() % n; }

    column_gen make_column(const dict_column& c, const row_table& t) {
        column_gen g;
        g.nullable = c.nullable;
        g.key = std::find(t.key_columns.begin(), t.key_columns.end(), uint16_t(c.col)) != t.key_columns.end();
        static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                      "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"};
        static const char* nwords[] = {"Straße", "café", "naïve", "Ærø", "Łódź", "Ελλάδα", "Москва", "東京"};
        for (unsigned i = 0; i < pool_values; ++i) {
            if (c.type == 2) {
                if (c.scale && *c.scale > 0)
                    g.pool.push_back(number_value(std::to_string(pick(1000000)) + "." + std::to_string(pick(100))));
                else
                    g.pool.push_back(number_value(int64_t(pick(2000000)) - 1000));
            } else if (c.type == 12) {
                g.pool.push_back(date_value(int(2000 + pick(25)), unsigned(1 + pick(12)), unsigned(1 + pick(28)),
                                            unsigned(pick(24)), unsigned(pick(60)), unsigned(pick(60))));
            } else {
                const bool national = c.charsetform == 2;
                const size_t max_chars = std::min<size_t>(size_t(c.spare3.value_or(30)), c.length > 1000 ? 200 : 40);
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

    void start() {
        const uint64_t n = ++xid_counter_;
        const xid_parts x{uint16_t(1 + n % 10), uint16_t(n / 10 % 48), uint32_t(n / 480 + 1)};
        open_txn t{row_transaction(x, f_, uint8_t(1 + n % 4)), unsigned(1 + pick(wl_.max_changes)), {}};
        t.rt.lean(true);
        open_.push_back(std::move(t));
    }

    void step(open_txn& t, int owner) {
        table_gen& g = tables_[pick_table()];
        const size_t table_no = size_t(&g - tables_.data());
        const uint64_t op = pick(10);
        if (op < 5 || g.rows.size() < 16) {
            insert(t, g, table_no, owner);
            return;
        }
        // A row no open transaction holds; give up after a few tries (and insert instead).
        for (int tries = 0; tries < 8; ++tries) {
            const size_t e = pick(g.rows.size());
            live_row& r = g.rows[e];
            if (r.dead || r.owner >= 0) continue;
            if (op < 9) {
                if (!update(t, g, r)) continue;
            } else {
                emit(t.rt.remove(g.t, r.at, r.image));
                r.dead = true;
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
        emit(t.rt.insert(g.t, at, row));
        size_t e;
        if (!g.free.empty()) {
            e = g.free.back();
            g.free.pop_back();
        } else if (g.rows.size() < rows_kept) {
            e = g.rows.size();
            g.rows.emplace_back();
        } else {
            e = pick(g.rows.size());  // forget a row no transaction holds, or keep this one out
            if (g.rows[e].owner >= 0) return;
        }
        g.rows[e] = {at, std::move(row), owner, false};
        t.held.push_back({table_no, e});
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
        emit(t.rt.update(g.t, r.at, r.image, after));
        r.image = std::move(after);
        return true;
    }

    void finish(size_t i) {
        open_txn& t = open_[i];
        emit({t.rt.commit()});
        for (const auto& [table_no, e] : t.held) {
            live_row& r = tables_[table_no].rows[e];
            if (r.owner < 0) continue;
            r.owner = -1;
            if (r.dead) tables_[table_no].free.push_back(e);
        }
        ++stats_.transactions;
        stats_.row_changes += t.rt.row_changes();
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

    void emit(std::vector<record> recs) {
        for (record& r : recs) {
            if (lwn_.empty()) lwn_target_ = size_t(2 + pick(5));
            r.scn = ++scn_;
            r.vld = lwn_.empty() ? 5 : 1;
            if (r.vld == 5) r.timestamp = time_;
            for (change& c : r.changes) c.scn = r.scn;
            lwn_.push_back(std::move(r));
            if (lwn_.size() >= lwn_target_) flush();
        }
    }

    void flush() {
        if (lwn_.empty()) return;
        stats_.records += lwn_.size();
        for (const placed& p : w_.add_lwn(std::move(lwn_)))
            if (on_record_) on_record_(p);
        lwn_.clear();
        if (pick(50) == 0) ++time_;
    }

    log_writer& w_;
    const rows_workload& wl_;
    const std::function<void(const placed&)>& on_record_;
    std::mt19937_64 rng_;
    l11_format f_;
    std::vector<table_gen> tables_;
    uint64_t total_weight_ = 0;
    std::vector<open_txn> open_;
    uint64_t xid_counter_ = 0;
    uint64_t scn_ = 0;
    uint32_t time_ = 0;
    std::vector<record> lwn_;
    size_t lwn_target_ = 4;
    rows_workload_stats stats_;
};

}  // namespace

rows_workload_stats write_rows_workload(log_writer& w, const rows_workload& wl,
                                        const std::function<void(const placed&)>& on_record) {
    generator g(w, wl, on_record);
    return g.run();
}

}  // namespace redo_fixture
