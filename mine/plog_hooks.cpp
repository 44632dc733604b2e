// The mine engine's answers to the PLOG writer's questions about an entry's transaction and
// dictionary object, from the transaction record and the dictionary object, and the marks of
// the PLOG dictionary cache.
//
// A reader of one PLOG file learns an object's owner and name, and a column's name and type,
// from the first entry of that file that carries them; later entries leave them out. Whether a
// name is in the file is known only once an entry carrying it is written: entries are built in
// one order and written in another (a row in pieces waits for its last piece), and some are
// never written. So an entry being built that adds names records marks, and the marks are set
// when the writer writes the entry (and dropped when it does not); a new PLOG file forgets them.
#include "plog/plog_hooks.h"

#include "mine/dictionary.h"
#include "mine/transactions.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

const char* plog_hook_xid_text(const transaction_list_t* transaction) {
    return transaction ? transaction->xid : "<no xid>";
}
bool plog_hook_is_dpump_worker(const transaction_list_t* transaction) {
    return transaction && transaction->is_dpump_worker;
}
int32_t plog_hook_object_id(const dict_OBJ_t* obj) { return obj ? obj->obj_ : 0; }
bool plog_hook_is_mirrored_table(const dict_OBJ_t* obj) { return obj && obj->dict_linked_obj_ != 0; }
void plog_hook_update_mine_dictionary(plog_entry_header_t* /*peh*/, uint64_t /*scn*/) {}
void* plog_hook_take_cache_marks(void* lcr) {
    auto* node = static_cast<open_lcr_list_t*>(lcr);
    if (!node) return nullptr;
    void* marks = node->plog_cache_dict_pending_first;
    node->plog_cache_dict_pending_first = nullptr;
    return marks;
}

namespace {

// Every record whose names the current PLOG file carries, so that a new file (or a dropped
// change) clears exactly those.
struct cached_record_t {
    dict_OBJ_t* object;
    dict_COL_t* column;
    cached_record_t* next;
};
cached_record_t* cached_first = nullptr;

void remember_cached(dict_OBJ_t* object, dict_COL_t* column) {
    auto* c = static_cast<cached_record_t*>(calloc_c(MEMACC_PLOG_CACHED_LIST, sizeof(cached_record_t)));
    c->object = object;
    c->column = column;
    c->next = cached_first;
    cached_first = c;
}

}  // namespace

void plog_hook_apply_cache_marks(void* marks, bool free_only) {
    for (auto* m = static_cast<plog_cache_mark_t*>(marks); m;) {
        plog_cache_mark_t* next = m->next;
        if (!free_only) {
            if (m->object && !m->object->is_cached_in_plog) {
                m->object->is_cached_in_plog = 1;
                remember_cached(m->object, nullptr);
            }
            if (m->column && !m->column->is_cached_in_plog) {
                m->column->is_cached_in_plog = 1;
                remember_cached(nullptr, m->column);
            }
        }
        free_c(m);
        m = next;
    }
}

void add_plog_cache_mark(parser_config_t* pconfig, open_lcr_list_t* lcr, dict_OBJ_t* object, dict_COL_t* column) {
    // Names are left out of later entries only when the file says so (feature bit 0), and never
    // those of the mirrored system tables.
    if (!pconfig || !pconfig->plog_cache_dict || !lcr) return;
    if (object && object->dict_linked_obj_ != 0) object = nullptr;
    if (column && column->dict_linked_col_ != 0) column = nullptr;
    if (!object && !column) return;
    if (object) dbgprintf(16, "marking object %d as cached\n", object->obj_);
    auto* m = static_cast<plog_cache_mark_t*>(
        calloc_c(object ? MEMACC_PLOG_CACHE_MARK_OBJ : MEMACC_PLOG_CACHE_MARK_COL, sizeof(plog_cache_mark_t)));
    m->object = object;
    m->column = column;
    m->next = static_cast<plog_cache_mark_t*>(lcr->plog_cache_dict_pending_first);
    lcr->plog_cache_dict_pending_first = m;
}

void clear_plog_dict_cache(parser_config_t*) {
    while (cached_record_t* c = cached_first) {
        cached_first = c->next;
        if (c->object) c->object->is_cached_in_plog = 0;
        if (c->column) c->column->is_cached_in_plog = 0;
        free_c(c);
    }
}
