// The mine dictionary's storage and lookups: hash tables of versioned records, the one-record
// caches in front of them, the SCN rules, container resolution for partitions, and the attribute
// getters the row parser and the DDL handling ask. Loading the records from the host is in
// dict_load.cpp.
//
// Every lookup answers for one SCN; nothing here fails: a missing record is null or 0 and the
// caller decides what that means.
#include "mine/dictionary.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <iterator>

#include "mine/mine_interface.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

// Per-kind hash tables: each slot heads a singly linked chain through the records' next fields, so
// every version of one key lands in the same chain. The database records have no key and form one
// plain list.
dict_OBJ_t* dict_OBJ_first[DICT_HASH_SIZE];
dict_TAB_t* dict_TAB_first[DICT_HASH_SIZE];
dict_COL_t* dict_COL_first[DICT_HASH_SIZE];
dict_USER_t* dict_USER_first[DICT_HASH_SIZE];
dict_IND_t* dict_IND_first[DICT_HASH_SIZE];
dict_DATABASE_t* dict_DATABASE_first;

// One-record caches filled by the lookups below. Each may point at a record of any key, because
// every hit is tested again before it is returned.
dict_OBJ_t* dict_OBJ_cache;
dict_TAB_t* dict_TAB_cache;
dict_COL_t* dict_COL_cache;
dict_USER_t* dict_USER_cache;
dict_IND_t* dict_IND_cache;
dict_TAB_t* dict_TAB_cache_objd;
dict_OBJ_t* dict_OBJ_container_cache_part;
dict_OBJ_t* dict_OBJ_container_result;

// A zero-initialized global, so it is 0 until update_dict_SCN raises it; that function keeps the
// highest value it has been given.
uint64_t dictionary_SCN;

// ---- Types -----------------------------------------------------------------------------------
const char VARCHAR2[] = "VARCHAR2";
const char NVARCHAR2[] = "NVARCHAR2";
const char NUMBER[] = "NUMBER";
const char sLONG[] = "LONG";
const char VARCHAR[] = "VARCHAR";
const char NCHAR_VARYING[] = "NCHAR VARYING";
const char DATE[] = "DATE";
const char sRAW[] = "RAW";
const char LONG_RAW[] = "LONG RAW";
const char ROWID[] = "ROWID";
const char sCHAR[] = "CHAR";
const char NCHAR[] = "NCHAR";
const char BINARY_FLOAT[] = "BINARY FLOAT";
const char BINARY_DOUBLE[] = "BINARY DOUBLE";
const char MLSLABEL[] = "MLSLABEL";
const char NTY[] = "NTY";
const char CLOB[] = "CLOB";
const char NCLOB[] = "NCLOB";
const char sBLOB[] = "BLOB";
const char BFILE[] = "BFILE";
const char CFILE[] = "CFILE";
const char TIMESTAMP[] = "TIMESTAMP";
const char TIMESTAMP_WITH_TIME_ZONE[] = "TIMESTAMP WITH TIME ZONE";
const char INTERVAL_YEAR_TO_MONTH[] = "INTERVAL YEAR TO MONTH";
const char INTERVAL_DAY_TO_SECOND[] = "INTERVAL DAY TO SECOND";
const char UROWID[] = "UROWID";
const char TIMESTAMP_WITH_LOCAL_TIME_ZONE[] = "TIMESTAMP WITH LOCAL TIME ZONE";
const char sTBD[] = "TO_BE_DEFINED_45678901234567890123456789";

// Maps a type code to one of the shared name arrays above, so callers may compare the returned
// pointer itself. Charsetform 2 changes only codes 1, 9, 96 and 112 to their national names. Code
// -1 is the placeholder column's type and gives sTBD; 105 and 106 both give MLSLABEL.
const char* datatype_by_id(int type, int charsetform) {
    const bool national = charsetform == 2;
    switch (type) {
        case 1: return national ? NVARCHAR2 : VARCHAR2;
        case 2: return NUMBER;
        case 8: return sLONG;
        case 9: return national ? NCHAR_VARYING : VARCHAR;
        case 12: return DATE;
        case 23: return sRAW;
        case 24: return LONG_RAW;
        case 69: return ROWID;
        case 96: return national ? NCHAR : sCHAR;
        case 100: return BINARY_FLOAT;
        case 101: return BINARY_DOUBLE;
        case 105:
        case 106: return MLSLABEL;
        case 108: return NTY;
        case 112: return national ? NCLOB : CLOB;
        case 113: return sBLOB;
        case 114: return BFILE;
        case 115: return CFILE;
        case 180: return TIMESTAMP;
        case 181: return TIMESTAMP_WITH_TIME_ZONE;
        case 182: return INTERVAL_YEAR_TO_MONTH;
        case 183: return INTERVAL_DAY_TO_SECOND;
        case 208: return UROWID;
        case 231: return TIMESTAMP_WITH_LOCAL_TIME_ZONE;
        case -1: return sTBD;
        default: return nullptr;
    }
}

// Only codes 112 (CLOB, or NCLOB under charsetform 2) and 113 (BLOB) count as LOBs here; BFILE
// (114) does not.
int islob_by_type(int type) { return type == 112 || type == 113; }

// ---- The placeholder column ------------------------------------------------------------------
namespace {
// A writable array because dict_COL_t::name is a char*; it holds the same text as sTBD.
char phony_name[] = "TO_BE_DEFINED_45678901234567890123456789";
}  // namespace

// Built once at static initialization by an immediately called lambda. It is valid from 0 to the
// open bound, so it passes any validity test. It has type -1 (sTBD), length 4000 and every flag N
// until dict_COL_phony copies a container's values in.
dict_COL_t phony_COL_t = [] {
    dict_COL_t c{};
    c.segcollength = 4000;
    c.name = phony_name;
    c.type_ = -1;
    c.charsetform = 1;
    c.valid_from_scn = 0;
    c.valid_to_scn = DICT_VALID_TO_OPEN;
    c.mine_enabled = c.mine_out = c.mine_inherit = c.mine_ddl = const_N;
    return c;
}();

// ---- SCNs and flags --------------------------------------------------------------------------
int check_scn_ll(int64_t valid_from_scn, int64_t valid_to_scn, int64_t scn) {
    // Both bounds are inclusive and compared as signed numbers: a version from 100 to 199 answers
    // at 100 and at 199, but not at 200.
    return valid_from_scn <= scn && scn <= valid_to_scn;
}

// The halves go through dict_scn first: scn1 1 and scn2 5 give 4294967301, which then takes the
// inclusive test.
int check_scn(int64_t valid_from_scn, int64_t valid_to_scn, int scn1, int scn2) {
    return check_scn_ll(valid_from_scn, valid_to_scn, dict_scn(scn1, scn2));
}

// Keeps the maximum: with dictionary_SCN at 500, a bound of 300 changes nothing and 700 raises it.
// The value 2^49 itself is skipped because it marks a version that is still open.
void update_dict_SCN(int64_t scn) {
    // A negative bound is no SCN (a value that was missing in the mirror): it must not become the
    // dictionary's SCN.
    if (scn < 0 || scn == DICT_VALID_TO_OPEN) return;
    // The comparison is unsigned only after negatives were rejected above, so a bound of -1 cannot
    // wrap to a huge value and win.
    if (static_cast<uint64_t>(scn) > dictionary_SCN) dictionary_SCN = static_cast<uint64_t>(scn);
}

// ---- Storage ---------------------------------------------------------------------------------
namespace {

// Every table chooses its chain through this one function, so a record added by append_record is
// searched for again in the same bucket by find_in_chain.
size_t bucket_of(int64_t key) { return dict_bucket(key); }

// Bumped whenever a record is added or a table emptied: what the row lookups remember is then
// looked up again.
uint64_t dict_generation = 1;

// Links a fresh zero-filled record at the tail of its key's chain and returns it for the caller to
// fill. Walking to the tail costs the chain's length but keeps load order, and load order decides
// which match the first-match lookups return. Bumping dict_generation first makes every memo of
// dict_table_view and dict_row_column stale, since the new record may be the one a later lookup
// should find.
template <typename R>
R* append_record(R** table, int64_t key, int purpose) {
    ++dict_generation;
    auto* r = static_cast<R*>(calloc_c(purpose, sizeof(R)));
    R** link = &table[bucket_of(key)];
    while (*link) link = &(*link)->next;
    *link = r;
    return r;
}

// Counts every version in every chain, for the per-query record counts.
template <typename R>
int count_chains(R* const* table) {
    int n = 0;
    for (int b = 0; b < DICT_HASH_SIZE; ++b)
        for (const R* r = table[b]; r; r = r->next) ++n;
    return n;
}

// Validity test for any record kind that carries the two bound fields.
template <typename R>
bool valid_at(const R* r, int64_t scn) {
    return check_scn_ll(r->valid_from_scn, r->valid_to_scn, scn);
}

// Lookup by key: an empty bucket gives null; the cache is used when it holds a record with the
// key that is valid; else the chain's first valid match is cached and returned.
template <typename R, typename Match>
R* find_in_chain(R* const* table, R*& cache, size_t bucket, Match match, int64_t scn) {
    // An empty bucket means no version of the key exists, so null is returned without touching the
    // cache.
    if (!table[bucket]) return nullptr;
    // The cache holds whatever was found last, possibly another key or another SCN's version, so
    // both the key and the validity are tested before it is reused. On a miss it stays in place
    // unless the chain yields a match.
    if (cache && match(cache) && valid_at(cache, scn)) return cache;
    for (R* r = table[bucket]; r; r = r->next) {
        if (match(r) && valid_at(r, scn)) {
            cache = r;
            return r;
        }
    }
    return nullptr;
}

// The valid record, else the version of the key that began last (compared unsigned, a later
// record wins only when strictly higher) with is_dropped telling whether it began at or before
// the SCN.
template <typename R, typename Match>
R* find_including_dropped(R* const* table, R*& cache, size_t bucket, Match match, uint64_t scn, int* is_dropped) {
    // A valid version wins with is_dropped 0, and this search also refreshes the cache. Otherwise
    // every version of the key is scanned. With versions 100..199 and 300..open at SCN 250, none
    // is valid and the 300 one is latest; since 300 > 250, is_dropped is 0. With only 100..199 at
    // SCN 250, is_dropped is 1.
    if (R* hit = find_in_chain(table, cache, bucket, match, static_cast<int64_t>(scn))) {
        *is_dropped = 0;
        return hit;
    }
    R* latest = nullptr;
    for (R* r = table[bucket]; r; r = r->next) {
        if (match(r) &&
            (!latest || static_cast<uint64_t>(r->valid_from_scn) > static_cast<uint64_t>(latest->valid_from_scn)))
            latest = r;
    }
    // When no version matches at all, is_dropped keeps the caller's value and null is returned.
    if (latest) *is_dropped = static_cast<uint64_t>(latest->valid_from_scn) <= scn ? 1 : 0;
    return latest;
}

// The first valid match over all chains in bucket order.
template <typename R, typename Match>
R* scan_tables(R* const* table, Match match, int64_t scn) {
    // Walks every bucket because the match is not on the hash key. No cache is read or filled
    // here, so each call costs a full pass.
    for (int b = 0; b < DICT_HASH_SIZE; ++b)
        for (R* r = table[b]; r; r = r->next)
            if (match(r) && valid_at(r, scn)) return r;
    return nullptr;
}

// A null on either side never matches, so asking for a null name finds nothing.
bool same_text(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

// An object with a subname is a partition, except when the subname is the text "?", which counts
// as none.
bool is_partition(const dict_OBJ_t* o) { return o->subname && strcmp(o->subname, "?") != 0; }

// The two halves of a 64-bit SCN as ints, for the debug line that prints an SCN as wrap.base.
int high_half(int64_t scn) { return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(scn) >> 32)); }
int low_half(int64_t scn) { return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(scn))); }

// ---- Lookups at a 64-bit SCN -----------------------------------------------------------------
dict_OBJ_t* obj_by_id(int object_id, int64_t scn) {
    // Objects, tables, users and indexes hash by their id, so one bucket holds every version of
    // that id.
    return find_in_chain(dict_OBJ_first, dict_OBJ_cache, bucket_of(object_id),
                         [&](const dict_OBJ_t* r) { return r->obj_ == object_id; }, scn);
}

dict_TAB_t* tab_by_id(int object_id, int64_t scn) {
    return find_in_chain(dict_TAB_first, dict_TAB_cache, bucket_of(object_id),
                         [&](const dict_TAB_t* r) { return r->obj_ == object_id; }, scn);
}

dict_USER_t* user_by_id(int user_id, int64_t scn) {
    return find_in_chain(dict_USER_first, dict_USER_cache, bucket_of(user_id),
                         [&](const dict_USER_t* r) { return r->user_ == user_id; }, scn);
}

dict_COL_t* col_by_id(int object_id, int segcol, int64_t scn) {
    // Columns are keyed by object id plus segment column, widened to 64 bits so the sum cannot
    // overflow int. The match still tests both fields, because different pairs such as 10+5 and
    // 12+3 share a key.
    return find_in_chain(dict_COL_first, dict_COL_cache, bucket_of(int64_t{object_id} + segcol),
                         [&](const dict_COL_t* r) { return r->obj_ == object_id && r->segcol == segcol; }, scn);
}

// Partitions are excluded, so a partition's owner and name resolve to the table object that
// carries the same owner and name; container_at relies on this.
dict_OBJ_t* obj_by_name(int schema, const char* name, int64_t scn) {
    return scan_tables(
        dict_OBJ_first,
        [&](const dict_OBJ_t* r) { return r->owner_ == schema && same_text(r->name, name) && !is_partition(r); },
        scn);
}

dict_USER_t* user_by_name(const char* name, int64_t scn) {
    return scan_tables(dict_USER_first, [&](const dict_USER_t* r) { return same_text(r->name, name); }, scn);
}

dict_OBJ_t* container_at(dict_OBJ_t* o_part, int64_t scn) {
    // The remembered pair is reused only when the same partition pointer is asked, a non-null
    // result was stored, and both records are valid at this SCN. A null result is therefore always
    // looked up again.
    if (o_part == dict_OBJ_container_cache_part && dict_OBJ_container_result && valid_at(o_part, scn) &&
        valid_at(dict_OBJ_container_result, scn))
        return dict_OBJ_container_result;
    // Otherwise the table is found by name over every chain, which is why the last answer is
    // remembered.
    dict_OBJ_t* r = obj_by_name(o_part->owner_, o_part->name, scn);
    dbgprintf(4, "dict_OBJ_container on %d %d.%s => %d %d.%s at %d.%d\n", o_part->obj_, o_part->owner_, o_part->name,
              r ? r->obj_ : 0, r ? r->owner_ : 0, r ? r->name : "(null)", high_half(scn), low_half(scn));
    // The pair is stored even when r is null, but the test above then refuses it.
    dict_OBJ_container_cache_part = o_part;
    dict_OBJ_container_result = r;
    return r;
}

// The object that answers table-level questions: a partition's table, else the object itself.
dict_OBJ_t* table_object(dict_OBJ_t* o, int64_t scn) {
    // A null object gives null, so the result of a lookup can be passed straight in.
    if (!o) return nullptr;
    return is_partition(o) ? container_at(o, scn) : o;
}

dict_OBJ_t* table_object_by_id(int object_id, int64_t scn) { return table_object(obj_by_id(object_id, scn), scn); }

// The first SCN from `scn` down to `scn` - 20 (never below 0) at which `found` holds; -1 when
// there is none. Computed on the whole 64-bit SCN, so that a look-back may cross a wrap.
template <typename Found>
int64_t look_back(int64_t scn, Found found) {
    // DICT_LOOKBACK_SCNS is 21, so SCN 100 tries 100 down to 80. SCN 10 tries 10 down to 0 and
    // stops when the next SCN would be negative.
    for (int k = 0; k < DICT_LOOKBACK_SCNS; ++k) {
        const int64_t s = scn - k;
        if (s < 0) break;
        if (found(s)) return s;
    }
    return -1;
}

// The column is looked up on the container, so a partition's column, by segment column, comes from
// its table's records.
dict_COL_t* column_of_table(int object_id, int column_id, int64_t scn, dict_OBJ_t** container) {
    dict_OBJ_t* c = table_object_by_id(object_id, scn);
    // The container is reported even when the column is missing; it is null only when the object
    // or its table is unknown. A found column therefore always comes with a non-null container.
    if (container) *container = c;
    return c ? col_by_id(c->obj_, column_id, scn) : nullptr;
}

// Sets the text form and the numeric form of the four flags from the same input, so the two forms
// agree on each record.
template <typename R>
void set_four_flags(R* r, const char* enabled, const char* out, const char* inherit, const char* ddl) {
    r->mine_enabled = YNconst(enabled);
    r->mine_out = YNconst(out);
    r->mine_inherit = YNconst(inherit);
    r->mine_ddl = YNconst(ddl);
    r->mine_enabled_num = YNconvert(enabled);
    r->mine_out_num = YNconvert(out);
    r->mine_inherit_num = YNconvert(inherit);
    r->mine_ddl_num = YNconvert(ddl);
}

}  // namespace

dict_OBJ_t* dict_new_OBJ(int obj_) { return append_record(dict_OBJ_first, obj_, MEMACC_DICT_RECORD); }
dict_TAB_t* dict_new_TAB(int obj_) { return append_record(dict_TAB_first, obj_, MEMACC_DICT_RECORD); }
// The chain key is obj_ + segcol, the same sum col_by_id uses: obj_ 7 with segcol 2 goes to the
// chain of key 9.
dict_COL_t* dict_new_COL(int obj_, int segcol) {
    return append_record(dict_COL_first, int64_t{obj_} + segcol, MEMACC_DICT_RECORD);
}
dict_USER_t* dict_new_USER(int user_) { return append_record(dict_USER_first, user_, MEMACC_DICT_RECORD); }
dict_IND_t* dict_new_IND(int obj_) { return append_record(dict_IND_first, obj_, MEMACC_DICT_RECORD); }

// Database records form a single keyless list, appended like the others; dict_DATABASE_by_id
// returns the first one valid at the SCN.
dict_DATABASE_t* dict_new_DATABASE() {
    auto* r = static_cast<dict_DATABASE_t*>(calloc_c(MEMACC_DICT_DATABASE, sizeof(dict_DATABASE_t)));
    dict_DATABASE_t** link = &dict_DATABASE_first;
    while (*link) link = &(*link)->next;
    *link = r;
    return r;
}

// Bumping dict_generation here also invalidates the row memos, which hold records the one-record
// caches do not cover.
void dict_clear_caches() {
    ++dict_generation;
    dict_OBJ_cache = nullptr;
    dict_TAB_cache = nullptr;
    dict_COL_cache = nullptr;
    dict_USER_cache = nullptr;
    dict_IND_cache = nullptr;
    dict_TAB_cache_objd = nullptr;
    dict_OBJ_container_cache_part = nullptr;
    dict_OBJ_container_result = nullptr;
}

// Query index to table: 1 TAB, 2 COL, 3 USER, 4 OBJ, 5 DATABASE, 6 IND. Only the chain heads are
// reset.
void dict_clear_table(int index) {
    switch (index) {
        case 1: std::fill(std::begin(dict_TAB_first), std::end(dict_TAB_first), nullptr); break;
        case 2: std::fill(std::begin(dict_COL_first), std::end(dict_COL_first), nullptr); break;
        case 3: std::fill(std::begin(dict_USER_first), std::end(dict_USER_first), nullptr); break;
        case 4: std::fill(std::begin(dict_OBJ_first), std::end(dict_OBJ_first), nullptr); break;
        case 5: dict_DATABASE_first = nullptr; break;
        case 6: std::fill(std::begin(dict_IND_first), std::end(dict_IND_first), nullptr); break;
        // An unknown index changes nothing and leaves the caches as they are.
        default: return;
    }
    // A cache may hold a record of the emptied table (the container pair also one of another
    // table's partitions): a later lookup must never see a record of the earlier load.
    dict_clear_caches();
}

// Same index mapping as dict_clear_table; an unknown index counts 0.
int dict_record_count(int index) {
    switch (index) {
        case 1: return count_chains(dict_TAB_first);
        case 2: return count_chains(dict_COL_first);
        case 3: return count_chains(dict_USER_first);
        case 4: return count_chains(dict_OBJ_first);
        case 5: {
            int n = 0;
            for (const dict_DATABASE_t* r = dict_DATABASE_first; r; r = r->next) ++n;
            return n;
        }
        case 6: return count_chains(dict_IND_first);
        default: return 0;
    }
}

// ---- Lookups ---------------------------------------------------------------------------------
dict_OBJ_t* dict_OBJ_by_id(int object_id, int scn1, int scn2) { return obj_by_id(object_id, dict_scn(scn1, scn2)); }

// tabn plays no part: tables are found by object id alone.
dict_TAB_t* dict_TAB_by_id(int object_id, int /*tabn*/, int scn1, int scn2) {
    return tab_by_id(object_id, dict_scn(scn1, scn2));
}

// Indexes have no 64-bit helper, so this goes straight to find_in_chain with the index cache.
dict_IND_t* dict_IND_by_id(int object_id, int scn1, int scn2) {
    return find_in_chain(dict_IND_first, dict_IND_cache, bucket_of(object_id),
                         [&](const dict_IND_t* r) { return r->obj_ == object_id; }, dict_scn(scn1, scn2));
}

dict_USER_t* dict_USER_by_id(int user_id, int scn1, int scn2) { return user_by_id(user_id, dict_scn(scn1, scn2)); }

dict_COL_t* dict_COL_by_id(int object_id, int column_id, int scn1, int scn2) {
    return col_by_id(object_id, column_id, dict_scn(scn1, scn2));
}

dict_OBJ_t* dict_OBJ_by_id_including_dropped(int object_id, uint64_t scn, int* is_dropped) {
    return find_including_dropped(dict_OBJ_first, dict_OBJ_cache, bucket_of(object_id),
                                  [&](const dict_OBJ_t* r) { return r->obj_ == object_id; }, scn, is_dropped);
}

dict_USER_t* dict_USER_by_id_including_dropped(int user_id, uint64_t scn, int* is_dropped) {
    return find_including_dropped(dict_USER_first, dict_USER_cache, bucket_of(user_id),
                                  [&](const dict_USER_t* r) { return r->user_ == user_id; }, scn, is_dropped);
}

// A linear walk of the list: the first version valid at the SCN answers.
dict_DATABASE_t* dict_DATABASE_by_id(int scn1, int scn2) {
    const int64_t scn = dict_scn(scn1, scn2);
    for (dict_DATABASE_t* r = dict_DATABASE_first; r; r = r->next)
        if (valid_at(r, scn)) return r;
    return nullptr;
}

dict_OBJ_t* dict_OBJ_by_name(int schema, const char* name, int scn1, int scn2) {
    return obj_by_name(schema, name, dict_scn(scn1, scn2));
}

// Scans every column chain, since columns hash by object and segment column, not by name.
dict_COL_t* dict_COL_by_name(int obj_, const char* name, int scn1, int scn2) {
    return scan_tables(dict_COL_first, [&](const dict_COL_t* r) { return r->obj_ == obj_ && same_text(r->name, name); },
                       dict_scn(scn1, scn2));
}

// Matches the internal column number rather than segcol, so it scans every chain instead of
// hashing.
dict_COL_t* dict_COL_by_intcolid(int obj_, int column_id, int scn1, int scn2) {
    return scan_tables(dict_COL_first, [&](const dict_COL_t* r) { return r->obj_ == obj_ && r->intcol == column_id; },
                       dict_scn(scn1, scn2));
}

dict_USER_t* dict_USER_by_name(const char* name, int scn1, int scn2) {
    return user_by_name(name, dict_scn(scn1, scn2));
}

// Tables hash by object id, so a lookup by data object id scans every chain. The dedicated cache
// spares that pass when consecutive calls ask for the same segment.
dict_TAB_t* dict_TAB_by_objd_tabn(int objd, int tabn, int scn1, int scn2) {
    const int64_t scn = dict_scn(scn1, scn2);
    // A stored tab_ of -1 matches any asked tabn. Asking for 3 finds a record with tab_ 3 or -1,
    // whichever comes first in bucket order.
    auto match = [&](const dict_TAB_t* r) { return r->dataobj_ == objd && (r->tab_ == tabn || r->tab_ == -1); };
    if (dict_TAB_cache_objd && match(dict_TAB_cache_objd) && valid_at(dict_TAB_cache_objd, scn))
        return dict_TAB_cache_objd;
    dict_TAB_t* r = scan_tables(dict_TAB_first, match, scn);
    // Only a hit replaces the cache, so a miss keeps the previous table for the next call.
    if (r) dict_TAB_cache_objd = r;
    return r;
}

int dict_table_enabled_by_objd(int data_object_id, int tabn, int scn1, int scn2) {
    dict_TAB_t* t = dict_TAB_by_objd_tabn(data_object_id, tabn, scn1, scn2);
    if (!t) return 0;
    // The flag comes from the table's own object, found by t->obj_, with no container resolution.
    dict_OBJ_t* o = obj_by_id(t->obj_, dict_scn(scn1, scn2));
    return o ? o->mine_enabled_num : 0;
}

dict_OBJ_t* dict_OBJ_container(dict_OBJ_t* o_part, int scn1, int scn2) {
    if (!o_part) return nullptr;
    return container_at(o_part, dict_scn(scn1, scn2));
}

// ---- Attribute getters -----------------------------------------------------------------------
const char* dict_table_owner_by_id(int object_id, int /*tabn*/, int scn1, int scn2) {
    // The owner is looked up at the same SCN as the object; if either is missing the result is
    // null.
    const int64_t scn = dict_scn(scn1, scn2);
    dict_OBJ_t* o = obj_by_id(object_id, scn);
    if (!o) return nullptr;
    dict_USER_t* u = user_by_id(o->owner_, scn);
    return u ? u->name : nullptr;
}

// The object is used as found, without container resolution.
const char* dict_table_name_by_id(int object_id, int /*tabn*/, int scn1, int scn2) {
    dict_OBJ_t* o = obj_by_id(object_id, dict_scn(scn1, scn2));
    return o ? o->name : nullptr;
}

int dict_table_id_by_name(int schema, const char* name, int scn1, int scn2) {
    dict_OBJ_t* o = dict_OBJ_by_name(schema, name, scn1, scn2);
    return o ? o->obj_ : 0;
}

// Enabled and out are read from the container, so a partition answers with its table's flags.
int dict_table_enabled_by_id(int object_id, int /*tabn*/, int scn1, int scn2) {
    dict_OBJ_t* c = table_object_by_id(object_id, dict_scn(scn1, scn2));
    return c ? c->mine_enabled_num : 0;
}

int dict_table_out_by_id(int object_id, int /*tabn*/, int scn1, int scn2) {
    dict_OBJ_t* c = table_object_by_id(object_id, dict_scn(scn1, scn2));
    return c ? c->mine_out_num : 0;
}

namespace {

// The container object and its table record at the first SCN of the look-back where the object
// is known; false when it is not known within the window.
bool table_with_lookback(int object_id, int64_t scn, dict_OBJ_t** container, dict_TAB_t** table) {
    // Each try of the lambda overwrites o, so once look_back returns s, o holds the object valid
    // at s.
    dict_OBJ_t* o = nullptr;
    const int64_t s = look_back(scn, [&](int64_t at) { return (o = obj_by_id(object_id, at)) != nullptr; });
    if (s < 0) return false;
    *container = table_object(o, s);
    if (!*container) return false;
    *table = tab_by_id((*container)->obj_, s);
    return true;
}

// Each try overwrites u, so when no SCN in the window finds the user, the last try leaves it null.
dict_USER_t* user_with_lookback(int user_id, int64_t scn) {
    dict_USER_t* u = nullptr;
    look_back(scn, [&](int64_t at) { return (u = user_by_id(user_id, at)) != nullptr; });
    return u;
}

}  // namespace

// Gives 1 only when the container object's DDL flag and its TAB$ record's DDL flag are both set; a
// missing TAB$ record gives 0.
int dict_table_ddl_by_id(int object_id, int /*tabn*/, int scn1, int scn2) {
    dict_OBJ_t* c = nullptr;
    dict_TAB_t* t = nullptr;
    if (!table_with_lookback(object_id, dict_scn(scn1, scn2), &c, &t)) return 0;
    return c->mine_ddl_num && t && t->mine_ddl_num ? 1 : 0;
}

int dict_table_property_by_id(int object_id, int /*tabn*/, int scn1, int scn2) {
    dict_OBJ_t* c = nullptr;
    dict_TAB_t* t = nullptr;
    if (!table_with_lookback(object_id, dict_scn(scn1, scn2), &c, &t)) return 0;
    // The property bits of the TAB$ record found at the look-back SCN, or 0 when there is none.
    return t ? t->property : 0;
}

int dict_user_ddl_by_id(int user_id, int scn1, int scn2) {
    dict_USER_t* u = user_with_lookback(user_id, dict_scn(scn1, scn2));
    return u ? u->mine_ddl_num : 0;
}

int dict_user_plsql_by_id(int user_id, int scn1, int scn2) {
    dict_USER_t* u = user_with_lookback(user_id, dict_scn(scn1, scn2));
    return u ? u->mine_plsql_num : 0;
}

int dict_user_ddl_by_name(const char* name, int scn1, int scn2) {
    dict_USER_t* u = dict_USER_by_name(name, scn1, scn2);
    return u ? u->mine_ddl_num : 0;
}

int dict_user_id_by_name(const char* name, int scn1, int scn2) {
    dict_USER_t* u = dict_USER_by_name(name, scn1, scn2);
    return u ? u->user_ : 0;
}

dict_COL_t* dict_COL_all_by_id(int object_id, int column_id, int scn1, int scn2) {
    return column_of_table(object_id, column_id, dict_scn(scn1, scn2), nullptr);
}

namespace {

// One remembered dict_table_view answer, tagged with the generation it was made in.
struct table_memo_t {
    uint64_t generation;
    int object_id;
    dict_table_view_t view;
};
// Holds 64 slots chosen by object id modulo 64, zero-initialized. Generation 0 never equals
// dict_generation, which starts at 1 and is only incremented. An unused slot therefore never
// matches, and its null pointers are never read.
table_memo_t table_memo[64];

struct column_memo_t {
    uint64_t generation;
    int object_id;
    int column_id;
    dict_OBJ_t* obj;
    dict_OBJ_t* table;
    dict_COL_t* col;
};
// Holds 512 slots for object and column pairs; a new pair evicts whatever shared its slot.
column_memo_t column_memo[512];

}  // namespace

dict_table_view_t dict_table_view(int object_id, int scn1, int scn2) {
    const int64_t scn = dict_scn(scn1, scn2);
    // The id is taken as unsigned so a negative id still lands in range: 130 goes to slot 2 and -1
    // to slot 63.
    table_memo_t& m = table_memo[static_cast<uint32_t>(object_id) % std::size(table_memo)];
    // The generation and id are tested first, so the validity tests, which dereference the
    // records, run only on a filled slot. Every record must still be valid at this SCN, because
    // the slot may have been filled at another one.
    if (m.generation == dict_generation && m.object_id == object_id && valid_at(m.view.obj, scn) &&
        valid_at(m.view.table, scn) && valid_at(m.view.owner, scn) && valid_at(m.view.tab, scn))
        return m.view;
    dict_table_view_t v{};
    v.obj = obj_by_id(object_id, scn);
    if (v.obj) {
        v.table = table_object(v.obj, scn);
        v.owner = user_by_id(v.obj->owner_, scn);
        if (v.table) v.tab = tab_by_id(v.table->obj_, scn);
    }
    // Remembered when every record was found: a missing one may begin at a later SCN.
    if (v.obj && v.table && v.owner && v.tab) m = table_memo_t{dict_generation, object_id, v};
    return v;
}

dict_COL_t* dict_row_column(int object_id, int column_id, int scn1, int scn2) {
    const int64_t scn = dict_scn(scn1, scn2);
    // Object 100 with column 3 gives 3103, which is slot 31. The product is computed unsigned, so
    // it wraps instead of overflowing.
    const uint32_t slot = (static_cast<uint32_t>(object_id) * 31u + static_cast<uint32_t>(column_id)) %
                          static_cast<uint32_t>(std::size(column_memo));
    column_memo_t& m = column_memo[slot];
    if (m.generation == dict_generation && m.object_id == object_id && m.column_id == column_id &&
        valid_at(m.obj, scn) && valid_at(m.table, scn) && valid_at(m.col, scn))
        return m.col;
    dict_OBJ_t* o = obj_by_id(object_id, scn);
    dict_OBJ_t* t = table_object(o, scn);
    dict_COL_t* c = t ? col_by_id(t->obj_, column_id, scn) : nullptr;
    // Only found columns are remembered; a miss is looked up again, since the column may exist at
    // another SCN.
    if (c) m = column_memo_t{dict_generation, object_id, column_id, o, t, c};
    return c;
}

const char* dict_column_name_by_id(int object_id, int column_id, int scn1, int scn2) {
    dict_COL_t* c = dict_COL_all_by_id(object_id, column_id, scn1, scn2);
    return c ? c->name : nullptr;
}

// The type name is one of the shared arrays, or null for an unknown code.
const char* dict_column_datatype_by_id(int object_id, int column_id, int scn1, int scn2) {
    dict_COL_t* c = dict_COL_all_by_id(object_id, column_id, scn1, scn2);
    return c ? datatype_by_id(c->type_, c->charsetform) : nullptr;
}

int dict_column_islob_by_id(int object_id, int column_id, int scn1, int scn2) {
    dict_COL_t* c = dict_COL_all_by_id(object_id, column_id, scn1, scn2);
    return c ? islob_by_type(c->type_) : 0;
}

// The length given is spare3, the character length, which is -1 when it was null.
int dict_column_length_by_id(int object_id, int column_id, int scn1, int scn2) {
    dict_COL_t* c = dict_COL_all_by_id(object_id, column_id, scn1, scn2);
    return c ? c->spare3 : 0;
}

int dict_column_precision_by_id(int object_id, int column_id, int scn1, int scn2) {
    dict_COL_t* c = dict_COL_all_by_id(object_id, column_id, scn1, scn2);
    return c ? c->precision_ : 0;
}

int dict_column_scale_by_id(int object_id, int column_id, int scn1, int scn2) {
    dict_COL_t* c = dict_COL_all_by_id(object_id, column_id, scn1, scn2);
    return c ? c->scale : 0;
}

// column_of_table returns a column only together with a container, so t is non-null whenever c is.
// Both the column's flag and the container's flag must be set.
int dict_column_enabled_by_id(int object_id, int column_id, int scn1, int scn2) {
    dict_OBJ_t* t = nullptr;
    dict_COL_t* c = column_of_table(object_id, column_id, dict_scn(scn1, scn2), &t);
    return c && c->mine_enabled_num && t->mine_enabled_num ? 1 : 0;
}

int dict_column_out_by_id(int object_id, int column_id, int scn1, int scn2) {
    dict_OBJ_t* t = nullptr;
    dict_COL_t* c = column_of_table(object_id, column_id, dict_scn(scn1, scn2), &t);
    return c && c->mine_out_num && t->mine_out_num ? 1 : 0;
}

// The object id, validity and flag copies come from the container, so the placeholder passes
// validity tests at the same SCNs as the table. Its name, type -1 and length 4000 stay as
// initialized.
dict_COL_t* dict_COL_phony(int object_id, int /*column_id*/, int scn1, int scn2) {
    dict_OBJ_t* c = table_object_by_id(object_id, dict_scn(scn1, scn2));
    if (!c) return nullptr;
    phony_COL_t.obj_ = c->obj_;
    phony_COL_t.valid_from_scn = c->valid_from_scn;
    phony_COL_t.valid_to_scn = c->valid_to_scn;
    phony_COL_t.mine_enabled = c->mine_enabled;
    phony_COL_t.mine_out = c->mine_out;
    phony_COL_t.mine_inherit = c->mine_inherit;
    phony_COL_t.mine_ddl = c->mine_ddl;
    phony_COL_t.mine_enabled_num = c->mine_enabled_num;
    phony_COL_t.mine_out_num = c->mine_out_num;
    phony_COL_t.mine_inherit_num = c->mine_inherit_num;
    phony_COL_t.mine_ddl_num = c->mine_ddl_num;
    return &phony_COL_t;
}

int find_table_for_list_progress(int object_id, const char* scn_str, const char** schema_name, int* is_dropped_schema,
                                 const char** table_name, int* is_dropped_table, int* is_out) {
    uint64_t scn = 0;
    // A text that does not parse is fatal -6150 before any output is touched; a null text is
    // reported as empty.
    if (!parse_scn_text(scn_str, &scn)) ui_fatal2(-6150, "Invalid SCN", scn_str ? scn_str : "");
    // The names are cleared first, so both stay null when 0 is returned. The dropped and out
    // outputs are written only on success.
    if (schema_name) *schema_name = nullptr;
    if (table_name) *table_name = nullptr;
    int dropped_table = 0;
    int dropped_schema = 0;
    // The owner is then sought by the object's owner id at the same SCN, also including dropped
    // versions. A dropped table in a dropped schema therefore still gets both names.
    dict_OBJ_t* o = dict_OBJ_by_id_including_dropped(object_id, scn, &dropped_table);
    if (!o) return 0;
    dict_USER_t* u = dict_USER_by_id_including_dropped(o->owner_, scn, &dropped_schema);
    if (!u) return 0;
    if (schema_name) *schema_name = u->name;
    if (table_name) *table_name = o->name;
    if (is_dropped_schema) *is_dropped_schema = dropped_schema;
    if (is_dropped_table) *is_dropped_table = dropped_table;
    if (is_out) *is_out = o->mine_out_num;
    return 1;
}

// Users hash by id, not name, so every chain is scanned and each version with the name is changed,
// whatever its SCN range. The caches need no reset, since they point at these same records.
int update_schema_dict(const char* schema, const char* mine_enabled, const char* mine_out, const char* mine_inherit,
                       const char* mine_ddl, const char* mine_plsql) {
    int n = 0;
    for (dict_USER_t* first : dict_USER_first) {
        for (dict_USER_t* u = first; u; u = u->next) {
            if (!same_text(u->name, schema)) continue;
            set_four_flags(u, mine_enabled, mine_out, mine_inherit, mine_ddl);
            u->mine_plsql = YNconst(mine_plsql);
            u->mine_plsql_num = YNconvert(mine_plsql);
            ++n;
        }
    }
    return n;
}

// Objects and tables hash by object id, so a single bucket holds all their versions.
// is_cached_in_plog is cleared on every changed record.
int update_table_dict(int object_id, const char* mine_enabled, const char* mine_out, const char* mine_inherit,
                      const char* mine_ddl) {
    int n = 0;
    for (dict_OBJ_t* o = dict_OBJ_first[bucket_of(object_id)]; o; o = o->next) {
        if (o->obj_ != object_id) continue;
        set_four_flags(o, mine_enabled, mine_out, mine_inherit, mine_ddl);
        o->is_cached_in_plog = 0;
        ++n;
    }
    for (dict_TAB_t* t = dict_TAB_first[bucket_of(object_id)]; t; t = t->next) {
        if (t->obj_ != object_id) continue;
        set_four_flags(t, mine_enabled, mine_out, mine_inherit, mine_ddl);
        t->is_cached_in_plog = 0;
        ++n;
    }
    // Columns hash by object and segment column: every chain may hold one of the object's.
    for (dict_COL_t* first : dict_COL_first) {
        for (dict_COL_t* c = first; c; c = c->next) {
            if (c->obj_ != object_id) continue;
            set_four_flags(c, mine_enabled, mine_out, mine_inherit, mine_ddl);
            c->is_cached_in_plog = 0;
            ++n;
        }
    }
    return n;
}
