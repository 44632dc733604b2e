// The object of an LCR the miner builds itself (its dictionary mirror statements), named
// through the miner's dictionary.
#pragma once

#include "plog/plog_entry.h"

// Adds TAG_OBJ_ID and, when the dictionary knows them at the SCN (wrap, base), TAG_OBJ_OWNER and
// TAG_OBJ_NAME; sets the entry's out and enabled flags and its dictionary object. Returns 0.
int add_LCR_object(plog_entry_header_t* plog_entry_header, int obj_id, int tabn, int scn1, int scn2);
