/*
 * Remembers the object owner/name and column name/type texts that PLOG entries carry, each record
 * stamped with the position where it was seen. Records live in two arrays of 4096 singly linked
 * chains, chosen by a hash of the object id or of object id plus column id, with new records
 * pushed at the head. handle_obj and handle_col either store an LCR's texts or, for an LCR without
 * them, copy back the newest texts stored at or before the LCR's own position. gc drops records by
 * the PLOG that made them, and the squeeze functions merge consecutive equal records of one id's
 * history. Every chain access holds the one mutex, and restored texts are copied out before it is
 * released.
 */
#include "lcrsql/lcr_name_cache.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "lcrsql/lcr.h"
#include "runtime/diag.h"

namespace {

struct position {
    int plog_seq;
    int64_t offset;
    // Positions order by PLOG sequence first and offset second, so {3, 900} <= {4, 0}.
    bool operator<=(const position& o) const {
        return plog_seq < o.plog_seq || (plog_seq == o.plog_seq && offset <= o.offset);
    }
    bool operator==(const position& o) const = default;
};

// The position of an LCR in its own PLOG (the PLOG it was read from, whatever the reader reads
// now).
position lcr_position(const LCR_t* LCR) {
    // An LCR without a PLOG file is placed at sequence 0.
    return {LCR->plog_file ? LCR->plog_file->plog_id : 0, LCR->plog_file_seek};
}

template <typename R>
position record_position(const R* r) {
    return {r->plog_seq, r->plog_offset};
}

// llabs keeps a negative id from giving a negative index: obj_id -5 lands in chain 5, and 4100 in
// chain 4.
int obj_chain(int obj_id) { return static_cast<int>(std::llabs(static_cast<long long>(obj_id)) % plog_name_cache::CHAINS); }

int col_chain(int obj_id, int col_id) {
    // The chain comes from the sum of both ids, so object 10 column 3 and object 11 column 2 share
    // chain 13; match() still compares both ids.
    return static_cast<int>(std::llabs(static_cast<long long>(obj_id) + col_id) % plog_name_cache::CHAINS);
}

bool same_ids(const plog_caching_dict_obj_apply_t* a, const plog_caching_dict_obj_apply_t* b) {
    return a->obj_id == b->obj_id;
}
bool same_ids(const plog_caching_dict_col_apply_t* a, const plog_caching_dict_col_apply_t* b) {
    return a->obj_id == b->obj_id && a->col_id == b->col_id;
}
bool same_texts(const plog_caching_dict_obj_apply_t* a, const plog_caching_dict_obj_apply_t* b) {
    // The has_ flags are compared too, so an absent name never equals an empty one.
    return a->has_owner == b->has_owner && a->has_name == b->has_name && a->obj_owner == b->obj_owner &&
           a->obj_name == b->obj_name;
}
bool same_texts(const plog_caching_dict_col_apply_t* a, const plog_caching_dict_col_apply_t* b) {
    return a->has_name == b->has_name && a->has_type == b->has_type && a->col_name == b->col_name &&
           a->col_type == b->col_type;
}

// Of the records of one chain that `match`, the one seen last at or before `at`.
template <typename R, typename Match>
R* newest_at_or_before(R* chain, position at, Match match) {
    // At equal positions, the record further down the chain (inserted earlier) wins, because the
    // comparison accepts equality.
    R* best = nullptr;
    for (R* r = chain; r; r = r->next)
        if (match(r) && record_position(r) <= at && (!best || record_position(best) <= record_position(r))) best = r;
    return best;
}

// Merges, within each group of records of the same ids, a record into the next newer one of the
// group when both hold the same texts: the newer one then covers the older position too. A
// record is never merged across one of other texts in between (the names changed there and back:
// an LCR between them needs the other texts). Returns how many were merged away.
template <typename R>
int squeeze_chain(R** head) {
    std::vector<R*> all;
    // A snapshot of the chain, so grouping and merging can work on indexes while the list itself
    // is untouched until the unlinking pass.
    for (R* r = *head; r; r = r->next) all.push_back(r);
    std::vector<R*> gone;
    std::vector<bool> done(all.size(), false);
    for (size_t i = 0; i < all.size(); ++i) {
        if (done[i]) continue;
        std::vector<R*> group;
        // Gathers every record with the ids of record i; the done flags keep each record in
        // exactly one group, at quadratic cost in the chain length.
        for (size_t j = i; j < all.size(); ++j)
            if (!done[j] && same_ids(all[i], all[j])) {
                group.push_back(all[j]);
                done[j] = true;
            }
        // stable_sort keeps chain order among records of equal position.
        std::stable_sort(group.begin(), group.end(), [](const R* a, const R* b) {
            return !(record_position(a) <= record_position(b));  // newest first
        });
        for (size_t k = 0; k + 1 < group.size();) {
            R* newer = group[k];
            R* older = group[k + 1];
            if (!same_texts(newer, older)) {
                ++k;
                continue;
            }
            // The newer record takes over the older position, so an LCR lying between them, which
            // found the older one, now finds the newer one with the same texts. Records "A" at
            // (5,100) and (7,20) become one "A" at (5,100). The obsolescence sequence keeps the
            // later PLOG, so gc holds the record as long as either one was needed.
            newer->plog_seq = older->plog_seq;
            newer->plog_offset = older->plog_offset;
            newer->plog_seq_for_obsolescence = std::max(newer->plog_seq_for_obsolescence, older->plog_seq_for_obsolescence);
            gone.push_back(older);
            // k stays put after the erase, so the survivor is compared with the next older record
            // next; three equal records in a row collapse into one.
            group.erase(group.begin() + static_cast<std::ptrdiff_t>(k) + 1);
        }
    }
    if (gone.empty()) return 0;
    // Unlinks through a pointer to the previous link, so removing the head needs no special case.
    R** link = head;
    for (R* r = *head; r;) {
        R* next = r->next;
        if (std::find(gone.begin(), gone.end(), r) != gone.end()) {
            *link = next;
            delete r;
        } else {
            link = &r->next;
        }
        r = next;
    }
    return static_cast<int>(gone.size());
}

template <typename R>
int gc_chain(R** head, int first_keep_plog_seq) {
    int removed = 0;
    R** link = head;
    for (R* r = *head; r;) {
        R* next = r->next;
        // Uses the sequence of the PLOG that made the record, not plog_seq, which a squeeze may
        // have moved to an older PLOG.
        if (r->plog_seq_for_obsolescence < first_keep_plog_seq) {
            *link = next;
            delete r;
            ++removed;
        } else {
            link = &r->next;
        }
        r = next;
    }
    return removed;
}

template <typename R>
void free_chain(R** head) {
    for (R* r = *head; r;) {
        R* next = r->next;
        delete r;
        r = next;
    }
    *head = nullptr;
}

}  // namespace

plog_name_cache::plog_name_cache() {
    // Every chain starts empty.
    std::fill(std::begin(obj_), std::end(obj_), nullptr);
    std::fill(std::begin(col_), std::end(col_), nullptr);
}

// The destructor takes the lock through clear().
plog_name_cache::~plog_name_cache() { clear(); }

void plog_name_cache::clear() {
    std::lock_guard<std::mutex> g(lock_);
    for (auto*& h : obj_) free_chain(&h);
    for (auto*& h : col_) free_chain(&h);
}

size_t plog_name_cache::records() const {
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    for (auto* h : obj_)
        for (auto* r = h; r; r = r->next) ++n;
    for (auto* h : col_)
        for (auto* r = h; r; r = r->next) ++n;
    return n;
}

int plog_name_cache::handle_col(LCR_t* LCR, int slot) {
    // A slot outside 0..column_info_last gives -1.
    if (slot < 0 || slot > LCR->column_info_last) return -1;
    column_info_t* c = &LCR->column_info[slot];
    // Without both ids there is no key to store or look up under, so the call reports 0.
    if (!LCR->object_info.obj_id || !c->col_id) {
        dbgprintf(512, "Failed to get column name and type from cache, no object_id/column_id present)\n");
        return 0;
    }
    const int obj_id = static_cast<int>(lcr_tag_int(LCR->object_info.obj_id));
    const int col_id = static_cast<int>(lcr_tag_int(c->col_id));
    const position at = lcr_position(LCR);
    const int chain = col_chain(obj_id, col_id);
    auto match = [&](const plog_caching_dict_col_apply_t* r) { return r->obj_id == obj_id && r->col_id == col_id; };

    // An LCR carrying either text is a source: its texts are stored, including the absent state of
    // the other.
    if (c->col_name || c->col_type) {
        std::lock_guard<std::mutex> g(lock_);
        // An LCR read again (cached out and back) was remembered the first time.
        for (auto* r = col_[chain]; r; r = r->next)
            if (match(r) && record_position(r) == at) return 0;
        // A new record, stamped with the LCR's position and with that PLOG as its obsolescence
        // sequence, is pushed at the head of its chain.
        auto* r = new plog_caching_dict_col_apply_t{obj_id,  col_id, lcr_tag_text(c->col_name), lcr_tag_text(c->col_type),
                                                    c->col_name != nullptr, c->col_type != nullptr,
                                                    at.plog_seq, at.offset, at.plog_seq, col_[chain]};
        col_[chain] = r;
        return 0;
    }
    // Copies taken under the lock, so the LCR's tags are built after releasing it and never point
    // into a record.
    std::string name, type;
    bool has_name = false, has_type = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        const plog_caching_dict_col_apply_t* r = newest_at_or_before(col_[chain], at, match);
        if (!r) {
            dbgprintf(512, "Failed to get column name and type from cache (%d.%d)\n", obj_id, col_id);
            return 0;
        }
        name = r->col_name;
        type = r->col_type;
        has_name = r->has_name;
        has_type = r->has_type;
    }
    // Only texts the record had are restored; an absent one leaves the slot's tag null.
    if (has_name) c->col_name = lcr_own_string_tag(LCR, TAG_COL_NAME, name);
    if (has_type) c->col_type = lcr_own_string_tag(LCR, TAG_COL_TYPE, type);
    dbgprintf(4096, "Using column name and type from cache...\n");
    return 1;
}

int plog_name_cache::handle_obj(LCR_t* LCR) {
    object_info_t* oi = &LCR->object_info;
    // Without an object id there is nothing to do: -1.
    if (!oi->obj_id) return -1;
    const int obj_id = static_cast<int>(lcr_tag_int(oi->obj_id));
    const position at = lcr_position(LCR);
    const int chain = obj_chain(obj_id);
    auto match = [&](const plog_caching_dict_obj_apply_t* r) { return r->obj_id == obj_id; };

    // As for columns: owner or name present means store, and an exact position match means the LCR
    // was seen before.
    if (oi->obj_owner || oi->obj_name) {
        std::lock_guard<std::mutex> g(lock_);
        for (auto* r = obj_[chain]; r; r = r->next)
            if (match(r) && record_position(r) == at) return 0;
        auto* r = new plog_caching_dict_obj_apply_t{obj_id, lcr_tag_text(oi->obj_owner), lcr_tag_text(oi->obj_name),
                                                    oi->obj_owner != nullptr, oi->obj_name != nullptr,
                                                    at.plog_seq, at.offset, at.plog_seq, obj_[chain]};
        obj_[chain] = r;
        return 0;
    }
    std::string owner, name;
    bool has_owner = false, has_name = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The newest owner and name for this object at or before the LCR's place in its own PLOG
        // order.
        const plog_caching_dict_obj_apply_t* r = newest_at_or_before(obj_[chain], at, match);
        if (!r) {
            dbgprintf(512, "Failed to get object name and owner from cache (%d)\n", obj_id);
            return 0;
        }
        owner = r->obj_owner;
        name = r->obj_name;
        has_owner = r->has_owner;
        has_name = r->has_name;
    }
    // An absent owner or name in the record stays absent in the LCR.
    if (has_owner) oi->obj_owner = lcr_own_string_tag(LCR, TAG_OBJ_OWNER, owner);
    if (has_name) oi->obj_name = lcr_own_string_tag(LCR, TAG_OBJ_NAME, name);
    dbgprintf(4096, "Using object owner and name from cache...\n");
    return 1;
}

int plog_name_cache::gc(int first_keep_plog_seq) {
    std::lock_guard<std::mutex> g(lock_);
    int removed = 0;
    // Each chain is trimmed under the same lock that lookups take, so no handle_* call sees a
    // half-unlinked chain.
    for (auto*& h : obj_) removed += gc_chain(&h, first_keep_plog_seq);
    for (auto*& h : col_) removed += gc_chain(&h, first_keep_plog_seq);
    return removed;
}

int plog_name_cache::squeeze_obj() {
    int merged = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Only the object chains; the lock is released before logging.
        for (auto*& h : obj_) merged += squeeze_chain(&h);
    }
    dbgprintf(512, "Plog cache dict squeezed %d records (object names).\n", merged);
    return merged;
}

int plog_name_cache::squeeze_col() {
    int merged = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto*& h : col_) merged += squeeze_chain(&h);
    }
    dbgprintf(512, "Plog cache dict squeezed %d records (column names).\n", merged);
    return merged;
}

plog_name_cache& plog_cache_dict() {
    // A function-local static, constructed on first use; C++ makes that construction thread-safe.
    static plog_name_cache cache;
    return cache;
}

int handle_plog_caching_col(LCR_t* LCR, int slot) { return plog_cache_dict().handle_col(LCR, slot); }
int handle_plog_caching_obj(LCR_t* LCR) { return plog_cache_dict().handle_obj(LCR); }
int plog_cache_dict_gc(int first_keep_plog_seq) { return plog_cache_dict().gc(first_keep_plog_seq); }
void plog_cache_dict_squeeze_obj() { plog_cache_dict().squeeze_obj(); }
void plog_cache_dict_squeeze_col() { plog_cache_dict().squeeze_col(); }
// Objects first, then columns, each under its own lock hold, so other threads may store or look up
// between the two.
void plog_cache_dict_squeeze() {
    plog_cache_dict_squeeze_obj();
    plog_cache_dict_squeeze_col();
}
