// The apply dictionary's storage and lookups: hash tables of versioned records, the one-record
// caches in front of them, lookups by SCN with and without dropped versions, and naming a
// table for the host's progress lists. Loading is in apply_dict_load.cpp.
//
// Nothing here fails on a missing record: the answer is null or 0 and the caller decides.
#include "apply/apply_dictionary.h"

#include <algorithm>
#include <iterator>

#include "runtime/diag.h"
#include "runtime/memacc.h"

dict_TABLES_t* dict_TABLES_first[DICT_HASH_SIZE];
dict_OBJ_t* dict_OBJ_first[DICT_HASH_SIZE];
dict_USER_t* dict_USER_first[DICT_HASH_SIZE];

std::atomic<dict_TABLES_t*> dict_TABLES_cache;
std::atomic<dict_OBJ_t*> dict_OBJ_cache;
std::atomic<dict_USER_t*> dict_USER_cache;

namespace {

constexpr int ERR_BAD_SCN_TEXT = -6204;

template <typename R>
R* append_record(R** table, int id) {
    auto* r = static_cast<R*>(calloc_c(MEMACC_APPLY_DICT_RECORD, sizeof(R)));
    R** link = &table[dict_bucket(id)];
    while (*link) link = &(*link)->next;
    *link = r;
    return r;
}

template <typename R>
int count_chains(R* const* table) {
    int n = 0;
    for (int b = 0; b < DICT_HASH_SIZE; ++b)
        for (const R* r = table[b]; r; r = r->next) ++n;
    return n;
}

// The id of a record of each kind.
int id_of(const dict_TABLES_t* r) { return r->source_object_id; }
int id_of(const dict_OBJ_t* r) { return r->obj_; }
int id_of(const dict_USER_t* r) { return r->user_; }

// The object and user records share the mine engine's layout, whose bounds are signed; here
// every SCN is unsigned.
uint64_t from_of(const dict_TABLES_t* r) { return r->valid_from_scn; }
uint64_t to_of(const dict_TABLES_t* r) { return r->valid_to_scn; }
template <typename R>
uint64_t from_of(const R* r) { return static_cast<uint64_t>(r->valid_from_scn); }
template <typename R>
uint64_t to_of(const R* r) { return static_cast<uint64_t>(r->valid_to_scn); }

template <typename R>
bool valid_at(const R* r, uint64_t scn) {
    return check_scn(from_of(r), to_of(r), scn);
}

// An empty chain gives null; the cache answers when it holds a valid record of the id; else the
// chain's first valid record of the id is cached and returned.
template <typename R>
R* find_valid(R* const* table, std::atomic<R*>& cache, int id, uint64_t scn) {
    R* const* chain = &table[dict_bucket(id)];
    if (!*chain) return nullptr;
    if (R* c = cache.load(std::memory_order_relaxed); c && id_of(c) == id && valid_at(c, scn)) return c;
    for (R* r = *chain; r; r = r->next) {
        if (id_of(r) == id && valid_at(r, scn)) {
            cache.store(r, std::memory_order_relaxed);
            return r;
        }
    }
    return nullptr;
}

// The valid record (is_dropped 0); else the version of the id that began last. A later record
// replaces the one kept only when it began strictly later, so the answer does not depend on
// the order the host's query returned the rows in.
template <typename R>
R* find_including_dropped(R* const* table, std::atomic<R*>& cache, int id, uint64_t scn, int* is_dropped) {
    if (R* hit = find_valid(table, cache, id, scn)) {
        *is_dropped = 0;
        return hit;
    }
    R* latest = nullptr;
    for (R* r = table[dict_bucket(id)]; r; r = r->next) {
        if (id_of(r) == id && (!latest || from_of(r) > from_of(latest))) latest = r;
    }
    if (latest) *is_dropped = from_of(latest) <= scn ? 1 : 0;
    return latest;
}

bool parse_scn_text(const char* text, uint64_t* scn) {
    if (!text || !*text) return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return dict_parse_uint64(text, scn);
}

}  // namespace

dict_TABLES_t* apply_dict_new_TABLES(int source_object_id) { return append_record(dict_TABLES_first, source_object_id); }
dict_OBJ_t* apply_dict_new_OBJ(int obj_) { return append_record(dict_OBJ_first, obj_); }
dict_USER_t* apply_dict_new_USER(int user_) { return append_record(dict_USER_first, user_); }

void apply_dict_clear_table(int index) {
    switch (index) {
        case 1: std::fill(std::begin(dict_TABLES_first), std::end(dict_TABLES_first), nullptr); break;
        case 2: std::fill(std::begin(dict_USER_first), std::end(dict_USER_first), nullptr); break;
        case 3: std::fill(std::begin(dict_OBJ_first), std::end(dict_OBJ_first), nullptr); break;
        default: return;
    }
    // A cache still pointing at a record of the earlier load would answer for it after the
    // reload, even when the new rows changed or ended that version.
    dict_TABLES_cache.store(nullptr, std::memory_order_relaxed);
    dict_OBJ_cache.store(nullptr, std::memory_order_relaxed);
    dict_USER_cache.store(nullptr, std::memory_order_relaxed);
}

int apply_dict_record_count(int index) {
    switch (index) {
        case 1: return count_chains(dict_TABLES_first);
        case 2: return count_chains(dict_USER_first);
        case 3: return count_chains(dict_OBJ_first);
        default: return 0;
    }
}

int check_scn(uint64_t valid_from_scn, uint64_t valid_to_scn, uint64_t scn) {
    return valid_from_scn <= scn && scn <= valid_to_scn ? 1 : 0;
}

int YNOconvert(const char* text) {
    switch (text ? text[0] : '\0') {
        case 'Y': case 'y': return 1;
        case '*': case ' ': return -1;
        case 'R': case 'r': return 2;
        case 'O': case 'o': return 3;
        default: return 0;
    }
}

char* alloc_and_copy(const char* src) { return strdup_c(MEMACC_APPLY_DICT_TEXT, src); }

dict_TABLES_t* dict_TABLES_by_id(int source_object_id, uint64_t scn) {
    return find_valid(dict_TABLES_first, dict_TABLES_cache, source_object_id, scn);
}

uint64_t dict_table_instantiation_by_id(int source_object_id, uint64_t scn) {
    const dict_TABLES_t* t = dict_TABLES_by_id(source_object_id, scn);
    return t ? t->instantiation_scn : 0;
}

dict_TABLES_t* dict_TABLES_by_id_including_dropped(int source_object_id, uint64_t scn, int* is_dropped) {
    return find_including_dropped(dict_TABLES_first, dict_TABLES_cache, source_object_id, scn, is_dropped);
}

dict_OBJ_t* dict_OBJ_by_id_including_dropped(int object_id, uint64_t scn, int* is_dropped) {
    return find_including_dropped(dict_OBJ_first, dict_OBJ_cache, object_id, scn, is_dropped);
}

dict_USER_t* dict_USER_by_id_including_dropped(int user_id, uint64_t scn, int* is_dropped) {
    return find_including_dropped(dict_USER_first, dict_USER_cache, user_id, scn, is_dropped);
}

int find_table_for_list_progress(int object_id, const char* scn_str, const char** schema_name, int* is_dropped_schema,
                                 const char** table_name, int* is_dropped_table) {
    uint64_t scn = 0;
    if (!parse_scn_text(scn_str, &scn)) ui_fatal2(ERR_BAD_SCN_TEXT, "Invalid SCN", scn_str ? scn_str : "");
    *schema_name = nullptr;
    *table_name = nullptr;
    int table_dropped = 0;
    const dict_TABLES_t* t = dict_TABLES_by_id_including_dropped(object_id, scn, &table_dropped);
    if (!t) return 0;
    int object_dropped = 0, owner_dropped = 0;
    const dict_OBJ_t* o = dict_OBJ_by_id_including_dropped(object_id, scn, &object_dropped);
    if (!o) return 0;
    const dict_USER_t* u = dict_USER_by_id_including_dropped(o->owner_, scn, &owner_dropped);
    if (!u) return 0;
    *is_dropped_table = object_dropped;
    *is_dropped_schema = owner_dropped;
    *schema_name = t->rename_schema_name[0] ? t->rename_schema_name : u->name;
    *table_name = t->rename_table_name[0] ? t->rename_table_name : o->name;
    return 1;
}
