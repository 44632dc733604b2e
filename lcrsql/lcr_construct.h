// Tags and LCRs the system makes itself rather than reading them from redo or a PLOG: copies of
// single tags, a fresh LCR for a statement of the system's own, and the text-valued columns of
// such an LCR (the miner's dictionary mirror statements are built from these).
//
// Columns added here are ordinary column groups: TAG_COL_ID, TAG_COL_NAME, TAG_COL_TYPE
// "VARCHAR2" and one value tag of the requested image. Numbers are written as their unsigned
// decimal text.
#pragma once

#include <cstdint>

#include "lcrsql/lcr.h"

// Appends a copy of `source_pth` (id, size, byte-swapping class, data) to `dest_peh`.
plog_tag_header_t* copy_pth(plog_entry_header_t* dest_peh, const plog_tag_header_t* source_pth);
// The same with the thread-safe allocator.
plog_tag_header_t* ts_copy_pth(plog_entry_header_t* dest_peh, const plog_tag_header_t* source_pth);

// A new, empty entry of the source entry's transaction, bound to a new LCR. The caller sets the
// entry's type and subtype and adds the object and the columns.
LCR_t* copy_LCR_nodata(const plog_entry_header_t* source_peh);

// A column group holding the text `buf` (its bytes without the terminator; an empty text is
// NULL).
void add_varchar2_one(plog_entry_header_t* peh, int col_id, uint32_t image_tag, const char* colname, const char* buf);
// The same with `value` as its decimal text.
void add_llasvarchar2_one(plog_entry_header_t* peh, int col_id, uint32_t image_tag, const char* colname, uint64_t value);
// "VALID_FROM_SCN" = valid_from as `col_id` and then "VALID_TO_SCN" = valid_to as the next id;
// a negative value leaves its column out (and does not use up an id).
void add_validity(plog_entry_header_t* peh, int col_id, uint32_t image_tag, int64_t valid_from, int64_t valid_to);
// "MINE_ENABLED", "MINE_OUT", "MINE_INHERIT", "MINE_DDL" with consecutive ids from `col_id`.
// With an LCR, the tags added are decoded into it (its column_info_max must leave room for the
// four slots).
void add_mine_out_enabled(LCR_t* LCR, plog_entry_header_t* peh, int col_id, uint32_t image_tag, const char* is_enabled,
                          const char* is_out, const char* is_inherit, const char* is_ddl);
