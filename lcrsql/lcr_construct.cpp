/*
 * Builds tags and LCRs that the program makes itself rather than reads. `copy_tag` copies one
 * tag's id, size, data words and byte-swapping class into an entry, and the plain and thread-safe
 * allocator pairs are passed in as callables. `copy_LCR_nodata` pairs a fresh, empty entry with a
 * new LCR. Every add_* helper ends in `add_varchar2_one`, which appends the four tags of one text
 * column group. `add_mine_out_enabled` can also decode the tags it just appended into an LCR.
 */
#include "lcrsql/lcr_construct.h"

#include <cinttypes>
#include <cstring>

#include "runtime/diag.h"

namespace {

template <typename NewTag, typename NewData>
plog_tag_header_t* copy_tag(plog_entry_header_t* dest_peh, const plog_tag_header_t* source_pth, NewTag new_tag,
                            NewData new_data) {
    plog_tag_header_t* pth = new_tag(dest_peh);
    // tag_size counts 32-bit words including a two-word header. A size of 5 gives 3 data words (12
    // bytes), while a size under 2 or a tag without data copies no words.
    const uint32_t words = source_pth->tag_size >= 2 && source_pth->data ? source_pth->tag_size - 2 : 0;
    pth->tag_size = words + 2;
    pth->tag_id = source_pth->tag_id;
    // The copy runs only when the allocator hands back a buffer; the byte-swapping class goes to
    // the allocator here and is also stored on the tag below.
    if (uint32_t* d = new_data(pth, words, source_pth->flip_endian_type))
        memcpy(d, source_pth->data, static_cast<size_t>(words) * 4);
    pth->flip_endian_type = source_pth->flip_endian_type;
    return pth;
}

}  // namespace

plog_tag_header_t* copy_pth(plog_entry_header_t* dest_peh, const plog_tag_header_t* source_pth) {
    return copy_tag(dest_peh, source_pth, new_plog_tag_header, new_plog_data);
}

plog_tag_header_t* ts_copy_pth(plog_entry_header_t* dest_peh, const plog_tag_header_t* source_pth) {
    return copy_tag(dest_peh, source_pth, ts_new_plog_tag_header, ts_new_plog_data);
}

LCR_t* copy_LCR_nodata(const plog_entry_header_t* source_peh) {
    // A null source gives an entry with a null transaction rather than failing.
    plog_entry_header_t* peh = new_plog_entry_header(source_peh ? source_peh->transaction : nullptr);
    LCR_t* LCR = new_LCR();
    initialize_tag_aux_structs(LCR, peh);
    return LCR;
}

void add_varchar2_one(plog_entry_header_t* peh, int col_id, uint32_t image_tag, const char* colname, const char* buf) {
    new_plog_data_one_int(peh, TAG_COL_ID, static_cast<uint32_t>(col_id));
    new_plog_data_one_string(peh, TAG_COL_NAME, colname);
    new_plog_data_one_string(peh, TAG_COL_TYPE, "VARCHAR2");
    // A null text is written as a value of length 0, the same as an empty one.
    const size_t n = buf ? strlen(buf) : 0;
    new_plog_data_value(peh, image_tag, reinterpret_cast<const unsigned char*>(buf), n);
}

void add_llasvarchar2_one(plog_entry_header_t* peh, int col_id, uint32_t image_tag, const char* colname, uint64_t value) {
    dbgprintf(16, "add_llasvarchar2_one: %s=%" PRIu64 "\n", colname, value);
    // 24 bytes hold the 20 digits of UINT64_MAX plus the terminator.
    char text[24];
    snprintf(text, sizeof text, "%" PRIu64, value);
    add_varchar2_one(peh, col_id, image_tag, colname, text);
}

void add_validity(plog_entry_header_t* peh, int col_id, uint32_t image_tag, int64_t valid_from, int64_t valid_to) {
    // col_id is advanced only when VALID_FROM_SCN is written. With col_id 7, both columns take ids
    // 7 and 8; with only valid_to set, VALID_TO_SCN takes 7.
    if (valid_from >= 0) add_llasvarchar2_one(peh, col_id++, image_tag, "VALID_FROM_SCN", static_cast<uint64_t>(valid_from));
    if (valid_to >= 0) add_llasvarchar2_one(peh, col_id, image_tag, "VALID_TO_SCN", static_cast<uint64_t>(valid_to));
}

void add_mine_out_enabled(LCR_t* LCR, plog_entry_header_t* peh, int col_id, uint32_t image_tag, const char* is_enabled,
                          const char* is_out, const char* is_inherit, const char* is_ddl) {
    // Remembering the last tag before the additions lets the loop below decode only the 16 new
    // tags; on an empty entry (no last tag) it starts from the first.
    plog_tag_header_t* before = peh->last;
    add_varchar2_one(peh, col_id, image_tag, "MINE_ENABLED", is_enabled);
    add_varchar2_one(peh, col_id + 1, image_tag, "MINE_OUT", is_out);
    add_varchar2_one(peh, col_id + 2, image_tag, "MINE_INHERIT", is_inherit);
    add_varchar2_one(peh, col_id + 3, image_tag, "MINE_DDL", is_ddl);
    if (!LCR) return;
    for (plog_tag_header_t* t = before ? before->next : peh->first; t; t = t->next) read_tag_into_LCR(peh, t, LCR);
}
