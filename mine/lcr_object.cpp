/*
 * Tags a PLOG entry with its object: the id always, then owner and name from the miner's
 * dictionary at the given SCN, with the entry's out, enabled and object fields set from the same
 * lookups.
 */
#include "mine/lcr_object.h"

#include "mine/dictionary.h"
#include "runtime/diag.h"

int add_LCR_object(plog_entry_header_t* plog_entry_header, int obj_id, int tabn, int scn1, int scn2) {
    new_plog_data_one_int(plog_entry_header, TAG_OBJ_ID, static_cast<uint32_t>(obj_id));
    const int out = dict_table_out_by_id(obj_id, tabn, scn1, scn2);
    const int enabled = dict_table_enabled_by_id(obj_id, tabn, scn1, scn2);
    plog_entry_header->is_out = out;
    plog_entry_header->is_enabled = enabled;
    plog_entry_header->obj = dict_OBJ_by_id(obj_id, scn1, scn2);
    const char* owner = dict_table_owner_by_id(obj_id, tabn, scn1, scn2);
    const char* name = dict_table_name_by_id(obj_id, tabn, scn1, scn2);
    // A missing owner or name only logs a debug line; the entry goes on without that tag and the
    // function still returns 0.
    if (owner) {
        new_plog_data_one_string(plog_entry_header, TAG_OBJ_OWNER, owner);
    } else {
        dbgprintf(16, "(Transform) Unknown object (not found in dictionary): %d/%d\n", obj_id, tabn);
    }
    if (name) {
        new_plog_data_one_string(plog_entry_header, TAG_OBJ_NAME, name);
    } else {
        dbgprintf(16, "Unknown object (not found in dictionary): %d/%d\n", obj_id, tabn);
    }
    // "(null)" is printed for a missing owner or name because %s needs a real string.
    dbgprintf(32, "filter_transform: add_LCR_object: object_name=%s.%s, obj_id=%d, tabn=%d, table_out=%d, table_enabled=%d\n",
              owner ? owner : "(null)", name ? name : "(null)", obj_id, tabn, out, enabled);
    return 0;
}
