// What the PLOG code needs to know about an entry's transaction and dictionary object. Each
// engine library provides these functions (the mine engine from its transactions and
// dictionary, the apply engine with the answers that hold for its error PLOGs).
#pragma once

#include <cstdint>

struct dict_OBJ_t;
struct transaction_list_t;
struct plog_entry_header_t;

// The transaction id text ("%04x.%03x.%08x"), or "<no xid>" for none.
const char* plog_hook_xid_text(const transaction_list_t* transaction);
// The transaction belongs to a Data Pump worker session.
bool plog_hook_is_dpump_worker(const transaction_list_t* transaction);
// The object id of a dictionary object.
int32_t plog_hook_object_id(const dict_OBJ_t* obj);
// The object is a mirrored system dictionary table: its changes maintain the mine dictionary.
bool plog_hook_is_mirrored_table(const dict_OBJ_t* obj);
void plog_hook_update_mine_dictionary(plog_entry_header_t* peh, uint64_t scn);
// Dictionary names an entry carries for the first time in the file travel with it as marks:
// taken over from the LCR record when the entry is queued, applied when it is written, released
// (free_only) when it is not.
void* plog_hook_take_cache_marks(void* lcr);
void plog_hook_apply_cache_marks(void* marks, bool free_only);
