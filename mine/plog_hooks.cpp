// The mine engine's answers to the PLOG writer's questions about an entry's transaction and
// dictionary object, from the transaction record and the dictionary object. Dictionary
// maintenance from redo and the dictionary cache of PLOG files come later: until then no entry
// changes the dictionary and no entry carries cache marks.
#include "plog/plog_hooks.h"

#include "mine/dictionary.h"
#include "mine/transactions.h"

const char* plog_hook_xid_text(const transaction_list_t* transaction) {
    return transaction ? transaction->xid : "<no xid>";
}
bool plog_hook_is_dpump_worker(const transaction_list_t* transaction) {
    return transaction && transaction->is_dpump_worker;
}
int32_t plog_hook_object_id(const dict_OBJ_t* obj) { return obj ? obj->obj_ : 0; }
bool plog_hook_is_mirrored_table(const dict_OBJ_t* obj) { return obj && obj->dict_linked_obj_ != 0; }
void plog_hook_update_mine_dictionary(plog_entry_header_t* /*peh*/, uint64_t /*scn*/) {}
void* plog_hook_take_cache_marks(void* /*lcr*/) { return nullptr; }
void plog_hook_apply_cache_marks(void* /*marks*/, bool /*free_only*/) {}
