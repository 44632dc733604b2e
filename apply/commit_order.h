// Commit order and row dependencies of appliers running in parallel (threaded mode).
//
// Every transaction given to the session threads in one scheduling pass gets a ticket: its place
// in source commit order. Its statements run in parallel with those of the others, but
//  - it starts only when every earlier transaction that touched one of its rows (or, for a row
//    the apply cannot identify, its table) has ended on the target: the target then sees the
//    changes of each row in their source order;
//  - it commits only when every earlier transaction has ended (its turn): commits reach the
//    target in source commit order, so the progress row each commit writes is a true low-water
//    mark (every transaction at or below it is committed) and a restart after a crash repeats
//    nothing and loses nothing;
//  - a barrier (a transaction with DDL) starts only at its turn, and every later one waits for it.
// A transaction "ends" when its commit or rollback on the target has returned. Waits end early
// when the pass is abandoned (abort): the waiting thread then stops its work.
//
// Rows are identified by a hash of the table's key column values: the columns of the first key
// image the apply met for the table, taken from the change's key or before image (the row as it
// was) and from its after image (the row as it becomes); a change whose images lack one of those
// columns, or a table without a key image, stands for the whole table. Hash collisions only add
// waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

struct LCR_t;

// A row (or a whole table, `whole_table`) a change touches.
struct row_key_t {
    int obj = 0;
    uint64_t hash = 0;
    bool whole_table = false;
};

// The rows a change touches, appended to `out`. `key_columns` is the apply's memory of each
// table's key columns (filled from the first key image of a table).
void change_row_keys(const LCR_t* LCR, int obj, std::map<int, std::vector<uint32_t>>& key_columns,
                     std::vector<row_key_t>& out);

class commit_order_t {
public:
    // Host thread, with no transaction of an earlier pass still running: a new pass.
    void reset();
    // Host thread: the next ticket (1, 2, ...) for a transaction touching `rows`; `waits` gets the
    // tickets it must see ended before it starts (for a barrier: none, it waits for its turn).
    uint64_t assign(const std::vector<row_key_t>& rows, bool barrier, std::vector<uint64_t>& waits);

    // Any thread: waits until the tickets have ended (or it is `ticket`'s turn). A wait also ends
    // when the pass is abandoned, or when `yield` (the waiting transaction's request to give way
    // to an earlier one, set by the host) is not 0.
    enum class wait_result { go, aborted, yield };
    wait_result wait_ended(const std::vector<uint64_t>& tickets, const std::atomic<uint64_t>* yield = nullptr);
    wait_result wait_turn(uint64_t ticket, const std::atomic<uint64_t>* yield = nullptr);
    void mark_ended(uint64_t ticket);
    bool is_turn(uint64_t ticket);
    void abort();
    bool aborted();
    // Host thread: waits until something ends, a thread pokes it, or `timeout` passes.
    void wait_change(std::chrono::milliseconds timeout);
    void poke();

private:
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t next_ = 1;          // the next ticket to assign
    uint64_t low_water_ = 1;     // every ticket below has ended
    std::set<uint64_t> ended_;   // ended tickets at or above low_water_
    uint64_t changes_ = 0;       // bumped by every end
    bool aborted_ = false;
    // Host thread only: the last ticket that touched a row, any row of a table, a whole table.
    struct key_hash {
        size_t operator()(const std::pair<int, uint64_t>& k) const { return k.second ^ (static_cast<uint64_t>(k.first) << 1); }
    };
    std::unordered_map<std::pair<int, uint64_t>, uint64_t, key_hash> last_row_;
    std::unordered_map<int, uint64_t> last_any_, last_whole_;
    uint64_t last_barrier_ = 0;
};
