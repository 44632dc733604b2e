/*
 * Turns each change into the row keys it touches and hands out tickets that order transactions by
 * source commit. change_row_keys learns a table's key columns from its first change with
 * supplemental-log values, then hashes the before and after key values with an FNV-1a style byte
 * hash. On the host thread, assign maps those keys to the latest earlier tickets a transaction
 * must wait for. Session threads block in wait_ended and wait_turn on one condition variable that
 * mark_ended, abort and poke wake; mark_ended moves low_water_ over runs of ended tickets, so a
 * ticket's turn comes once every earlier ticket has ended.
 */
#include "apply/commit_order.h"

#include <algorithm>

#include "lcrsql/lcr.h"
#include "plog/plog_catalogue.h"

namespace {

// Every row hash starts from this value, so equal key values give equal hashes across changes and
// calls.
constexpr uint64_t FNV_OFFSET = 1469598103934665603ull;
constexpr uint64_t FNV_PRIME = 1099511628211ull;

// Each byte is xored in and the result multiplied by FNV_PRIME, so the same bytes in another order
// give a different hash.
void mix(uint64_t& h, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= FNV_PRIME;
    }
}

// A column's value in one image: found (the tag is there) and its bytes (null for NULL).
struct image_value {
    bool found = false;
    const unsigned char* bytes = nullptr;
    uint32_t n = 0;
};

// Scans the change's columns and returns the first entry with this column id and image tag;
// entries without a value are skipped. found stays false when nothing matches, so the caller can
// try the next image.
image_value value_in(const LCR_t* LCR, uint32_t col, uint32_t image) {
    image_value v;
    for (int i = 0; i <= LCR->column_info_last; ++i) {
        const column_info_t& c = LCR->column_info[i];
        if (!c.col_value || c.col_value->tag_id != image || lcr_tag_int(c.col_id) != col) continue;
        v.found = true;
        v.bytes = lcr_value_bytes(c.col_value, &v.n);
        return v;
    }
    return v;
}

// The hash of the row identified by `cols`, each value taken from the first image in `images`
// that has it; false when one of the columns is in none of them.
bool row_hash(const LCR_t* LCR, const std::vector<uint32_t>& cols, std::initializer_list<uint32_t> images, uint64_t* out) {
    uint64_t h = FNV_OFFSET;
    for (uint32_t col : cols) {
        image_value v;
        // Images are tried in the order given: for an update's after key, a new value wins, and
        // key columns the update did not change come from the key or old image.
        for (uint32_t image : images) {
            v = value_in(LCR, col, image);
            if (v.found) break;
        }
        if (!v.found) return false;
        // The column id and the length go in before the bytes, so values that are split
        // differently across columns do not run together into the same byte stream.
        mix(h, &col, sizeof col);
        const uint32_t n = v.bytes ? v.n : UINT32_MAX;  // NULL differs from every value
        mix(h, &n, sizeof n);
        if (v.bytes) mix(h, v.bytes, v.n);
    }
    *out = h;
    return true;
}

}  // namespace

// obj 0 adds no key. Key columns are the sorted, deduplicated ids of a change's supplemental-log
// values; when a change has none, nothing is remembered, so the table's next change tries again
// and this one stands for the whole table.
void change_row_keys(const LCR_t* LCR, int obj, std::map<int, std::vector<uint32_t>>& key_columns,
                     std::vector<row_key_t>& out) {
    if (obj == 0) return;
    auto known = key_columns.find(obj);
    if (known == key_columns.end()) {
        std::vector<uint32_t> cols;
        for (int i = 0; i <= LCR->column_info_last; ++i) {
            const column_info_t& c = LCR->column_info[i];
            if (c.col_value && c.col_value->tag_id == TAG_COL_SUPLOG_VALUE) cols.push_back(lcr_tag_int(c.col_id));
        }
        std::sort(cols.begin(), cols.end());
        cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
        if (!cols.empty()) known = key_columns.emplace(obj, std::move(cols)).first;
    }
    if (known == key_columns.end()) {
        out.push_back({obj, 0, true});
        return;
    }
    // Without an entry header op is 0, which is neither insert nor update: only a before key is
    // hashed, as for a delete.
    const uint32_t op = LCR->peh ? LCR->peh->entry_subtype : 0;
    const bool has_before = op != ESTYPE_LCR_INSERT;
    const bool has_after = op == ESTYPE_LCR_INSERT || op == ESTYPE_LCR_UPDATE;
    uint64_t h = 0;
    bool any = false;
    if (has_before) {
        // A key column missing from both the key and the old image turns the change into a
        // whole-table key.
        if (!row_hash(LCR, known->second, {TAG_COL_SUPLOG_VALUE, TAG_COL_OLD_VALUE}, &h)) {
            out.push_back({obj, 0, true});
            return;
        }
        out.push_back({obj, h, false});
        any = true;
    }
    if (has_after) {
        // If the after key fails, the row key already pushed for the before image stays and a
        // whole-table key is added as well.
        const bool ok = op == ESTYPE_LCR_INSERT
                            ? row_hash(LCR, known->second, {TAG_COL_NEW_VALUE}, &h)
                            : row_hash(LCR, known->second, {TAG_COL_NEW_VALUE, TAG_COL_SUPLOG_VALUE, TAG_COL_OLD_VALUE}, &h);
        if (!ok) {
            out.push_back({obj, 0, true});
            return;
        }
        // An update that keeps its key gives one key; one that changes the key gives two, the old
        // row and the new row.
        if (!any || out.back().hash != h) out.push_back({obj, h, false});
    }
}

// Ticket numbering restarts at 1 and the remembered rows, tables and barrier are cleared, so a new
// pass waits on nothing from the last one. changes_ keeps counting.
void commit_order_t::reset() {
    std::lock_guard<std::mutex> g(m_);
    next_ = low_water_ = 1;
    ended_.clear();
    aborted_ = false;
    last_row_.clear();
    last_any_.clear();
    last_whole_.clear();
    last_barrier_ = 0;
}

// Only the ticket counter is taken under m_; the last_* maps are used without the lock, which
// limits assign to the host thread.
uint64_t commit_order_t::assign(const std::vector<row_key_t>& rows, bool barrier, std::vector<uint64_t>& waits) {
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> g(m_);
        ticket = next_++;
    }
    waits.clear();
    // Example: ticket 1 updates a row of table 7 and ticket 2 stands for the whole of table 7.
    // last_any_ holds 1 for table 7, so ticket 2 gets waits {1}.
    if (!barrier) {
        if (last_barrier_) waits.push_back(last_barrier_);
        for (const row_key_t& r : rows) {
            if (r.whole_table) {
                if (auto i = last_any_.find(r.obj); i != last_any_.end()) waits.push_back(i->second);
            } else {
                if (auto i = last_row_.find({r.obj, r.hash}); i != last_row_.end()) waits.push_back(i->second);
                if (auto i = last_whole_.find(r.obj); i != last_whole_.end()) waits.push_back(i->second);
            }
        }
        std::sort(waits.begin(), waits.end());
        waits.erase(std::unique(waits.begin(), waits.end()), waits.end());
    } else {
        last_barrier_ = ticket;
    }
    // Keys are recorded after the waits are collected, so a transaction never waits on its own
    // ticket.
    for (const row_key_t& r : rows) {
        last_any_[r.obj] = ticket;
        if (r.whole_table)
            last_whole_[r.obj] = ticket;
        else
            last_row_[{r.obj, r.hash}] = ticket;
    }
    return ticket;
}

// A ticket counts as ended when it is below low_water_ or is still in ended_. Abort is reported
// before yield when both hold.
commit_order_t::wait_result commit_order_t::wait_ended(const std::vector<uint64_t>& tickets,
                                                       const std::atomic<uint64_t>* yield) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] {
        return aborted_ || (yield && yield->load() != 0) ||
               std::all_of(tickets.begin(), tickets.end(), [&](uint64_t t) { return t < low_water_ || ended_.count(t) != 0; });
    });
    return aborted_ ? wait_result::aborted : yield && yield->load() != 0 ? wait_result::yield : wait_result::go;
}

commit_order_t::wait_result commit_order_t::wait_turn(uint64_t ticket, const std::atomic<uint64_t>* yield) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return aborted_ || (yield && yield->load() != 0) || low_water_ >= ticket; });
    if (aborted_) return wait_result::aborted;
    // At its turn nothing earlier is left to give way to.
    return low_water_ >= ticket ? wait_result::go : wait_result::yield;
}

bool commit_order_t::is_turn(uint64_t ticket) {
    std::lock_guard<std::mutex> g(m_);
    return low_water_ >= ticket;
}

// Example: low_water_ 3, ended_ {4,5}. Ending 3 removes 3, 4 and 5 and leaves low_water_ at 6.
// Waiters are woken after the lock is released.
void commit_order_t::mark_ended(uint64_t ticket) {
    {
        std::lock_guard<std::mutex> g(m_);
        ended_.insert(ticket);
        while (!ended_.empty() && *ended_.begin() == low_water_) {
            ended_.erase(ended_.begin());
            ++low_water_;
        }
        ++changes_;
    }
    cv_.notify_all();
}

void commit_order_t::abort() {
    {
        std::lock_guard<std::mutex> g(m_);
        aborted_ = true;
        ++changes_;
    }
    cv_.notify_all();
}

bool commit_order_t::aborted() {
    std::lock_guard<std::mutex> g(m_);
    return aborted_;
}

// Only bumps made after entry count. A timeout returns the same way, with nothing to tell the two
// apart.
void commit_order_t::wait_change(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(m_);
    const uint64_t seen = changes_;
    cv_.wait_for(lk, timeout, [&] { return changes_ != seen; });
}

// Bumps changes_ without ending anything, to wake a host waiting in wait_change.
void commit_order_t::poke() {
    {
        std::lock_guard<std::mutex> g(m_);
        ++changes_;
    }
    cv_.notify_all();
}
