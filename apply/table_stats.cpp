// Statistics records per source table, global and per applier.
#include "apply/table_stats.h"

#include <cstring>
#include <mutex>

#include "runtime/memacc.h"

namespace {

// Guards global_stats; OCI_lock_stats and OCI_release_stats take it by hand for callers that read
// the global counters.
std::mutex stats_lock;
stat_TABLES_list_t global_stats;

stat_TABLES_t* new_record(stat_TABLES_list_t& table, int purpose, int source_object_id, int thread) {
    auto* r = static_cast<stat_TABLES_t*>(ts_malloc_c(purpose, sizeof(stat_TABLES_t)));
    memset(r, 0, sizeof *r);
    // Walks to the end of the record's bucket chain so that new records are appended and chain
    // order is creation order.
    stat_TABLES_t** link = &table.stat_TABLES_first[dict_bucket(source_object_id)];
    while (*link) link = &(*link)->next;
    *link = r;
    // Clears the counters and status again after the memset.
    clear_stat_TABLES(r);
    r->source_object_id = source_object_id;
    r->thread = thread;
    return r;
}

// The record of the table (and thread) in `table`: the cached one when it matches, else the
// first match of the chain, which becomes the cached one. A record made here is not cached.
template <typename Match>
stat_TABLES_t* find_or_make(stat_TABLES_list_t& table, int purpose, int source_object_id, int thread, Match match) {
    stat_TABLES_t* chain = table.stat_TABLES_first[dict_bucket(source_object_id)];
    if (chain) {
        // The cached record is checked with the same match, so a cached record from another bucket
        // or thread is simply passed over.
        if (table.stat_TABLES_cache && match(table.stat_TABLES_cache)) return table.stat_TABLES_cache;
        for (stat_TABLES_t* r = chain; r; r = r->next) {
            if (match(r)) {
                table.stat_TABLES_cache = r;
                return r;
            }
        }
    }
    // Reached when the bucket is empty or nothing in it matched; the new record is not made the
    // cached one.
    return new_record(table, purpose, source_object_id, thread);
}

}  // namespace

// std::mutex is not recursive, so stat_TABLES_by_id, stat_TABLES_count and the other global calls
// must not be made while this lock is held.
void OCI_lock_stats() { stats_lock.lock(); }
void OCI_release_stats() { stats_lock.unlock(); }

stat_TABLES_t* stat_TABLES_by_id(int source_object_id) {
    std::lock_guard guard(stats_lock);
    return find_or_make(global_stats, MEMACC_STAT_TABLES_GLOBAL, source_object_id, 0,
                        [&](const stat_TABLES_t* r) { return r->source_object_id == source_object_id; });
}

stat_TABLES_t* stat_TABLES_by_id_in_tran(int source_object_id, stat_TABLES_list_t* applier, int thread) {
    // Matches on both the table and the redo thread, so one table applied from two threads gets
    // two records.
    return find_or_make(*applier, MEMACC_STAT_TABLES_APPLIER, source_object_id, thread, [&](const stat_TABLES_t* r) {
        return r->source_object_id == source_object_id && r->thread == thread;
    });
}

void stat_TABLES_release(stat_TABLES_list_t* applier) {
    for (stat_TABLES_t*& first : applier->stat_TABLES_first) {
        for (stat_TABLES_t* r = first; r;) {
            stat_TABLES_t* next = r->next;
            ts_free_c(r);
            r = next;
        }
        first = nullptr;
    }
    // The cache is cleared as well, since it would otherwise point at a freed record.
    applier->stat_TABLES_cache = nullptr;
}

void clear_stat_TABLES(stat_TABLES_t* dict) {
    dict->stat_applied_at_start = 0;
    dict->stat_applied_current = 0;
    dict->stat_apply_time = timeval{};
    dict->stat_conflict_at_start = 0;
    dict->stat_conflict_current = 0;
    dict->stat_apply_status[0] = '\0';
}

int stat_TABLES_count() {
    std::lock_guard guard(stats_lock);
    int n = 0;
    // Counts by walking every chain; nothing keeps a running total.
    for (const stat_TABLES_t* first : global_stats.stat_TABLES_first)
        for (const stat_TABLES_t* r = first; r; r = r->next) ++n;
    return n;
}

void stat_TABLES_for_each_global(const std::function<void(stat_TABLES_t&)>& f) {
    std::lock_guard guard(stats_lock);
    for (stat_TABLES_t* first : global_stats.stat_TABLES_first)
        for (stat_TABLES_t* r = first; r; r = r->next) f(*r);
}

void stat_TABLES_clear_global() {
    std::lock_guard guard(stats_lock);
    // Pointers handed out earlier by stat_TABLES_by_id refer to freed records after this call.
    stat_TABLES_release(&global_stats);
}
