// Column encoder: value readers, dictionary naming, value tags, signatures, invalid DATE values
// and LOB locators.
#include "mine/column_images.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mine/dictionary.h"
#include "mine/transactions.h"
#include "plog/plog_file_writer.h"
#include "runtime/byteorder.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

uint16_t signature_pre[SIGNATURE_ENTRIES], signature_post[SIGNATURE_ENTRIES], signature_key[SIGNATURE_ENTRIES];
int signature_pre_count, signature_post_count, signature_key_count;

namespace {

[[noreturn]] void value_overrun(const byte_view& data, size_t pos, size_t len, const char* what) {
    char text[200];
    snprintf(text, sizeof text, "%s of %zu bytes at %zu passes the %zu bytes present (%s, offset %lld)", what, len,
             pos, data.size(), data.source(), static_cast<long long>(data.source_offset()));
    ui_fatal(ERR_COLUMN_VALUE_BOUNDS, text);
}

// The name a column without a dictionary name gets: "#$" and its id, "#". Formatted only when
// needed: most columns have names.
struct unnamed_column {
    char text[32];
    explicit unnamed_column(int colid) { snprintf(text, sizeof text, "#$%d#", colid); }
};

// Parts and padded values follow the log's alignment: 4, or 8 on file type 0x42.
size_t align_part(size_t n) { return static_cast<size_t>(align(static_cast<int>(n), 4)); }

// The signature buffer and counter of an image tag.
void signature_of(uint32_t plog_tag, uint16_t** buf, int** count) {
    if (plog_tag == TAG_COL_OLD_VALUE) {
        *buf = signature_pre;
        *count = &signature_pre_count;
    } else if (plog_tag == TAG_COL_NEW_VALUE) {
        *buf = signature_post;
        *count = &signature_post_count;
    } else {
        *buf = signature_key;
        *count = &signature_key_count;
    }
}

void signature_push(uint16_t* buf, int* count, uint16_t entry) {
    if (*count >= SIGNATURE_ENTRIES) ui_fatal(ERR_SIGNATURE_OVERFLOW, "More than 1000 columns in one column image");
    buf[(*count)++] = entry;
}

void signature_append(uint32_t plog_tag, uint16_t entry) {
    uint16_t* buf;
    int* count;
    signature_of(plog_tag, &buf, &count);
    signature_push(buf, count, entry);
}

// Checks a DATE value byte by byte; true when any check failed. Reports each failure when asked.
bool date_is_invalid(const unsigned char* v, bool report, const char* colname) {
    struct check_t {
        bool failed;
        const char* text;
    };
    const check_t checks[] = {
        {v[0] == 100 && v[1] == 100, "Invalid date: YEAR 0 in %s\n"},
        {v[2] == 0, "Invalid date: MONTH 0 in %s\n"},
        {v[3] == 0, "Invalid date: DAY 0 in %s\n"},
        {v[4] == 0, "Invalid date: HOUR -1 in %s\n"},
        {v[5] == 0, "Invalid date: MINUTE -1 in %s\n"},
        {v[6] == 0, "Invalid date: SECOND -1 in %s\n"},
    };
    bool any = false;
    for (const check_t& c : checks) {
        if (!c.failed) continue;
        any = true;
        if (report) dbgprintf(512, c.text, colname);
    }
    return any;
}

}  // namespace

// A dictionary column's id, name and type tags as written, with what they were built from: a
// record whose name, type or id differs from these is built again.
struct column_tag_words_t {
    const char* name;
    int type_;
    int charsetform;
    int colid;
    const char* type_name;  // datatype_by_id's, null when the type has no name
    bool is_long;           // a LONG or LONG RAW column
    bool is_lob;            // a CLOB or BLOB column (islob_by_type)
    bool is_date;           // a DATE column
    uint32_t count;         // words, right after this header in the same block
    const uint32_t* words() const { return reinterpret_cast<const uint32_t*>(this + 1); }
};

namespace {

// The tags a column's value follows unless the PLOG caches the dictionary: its id, its name (or
// "#$id#" without one) and its type name ("RAW" without one). Built by the entry's own tag
// functions in a scratch entry, so the words are those the tags would have been.
__attribute__((noinline)) column_tag_words_t* build_column_tag_words(dict_COL_t* col, int colid) {
    column_tag_words_t* d = col->tag_words;
    const char* type_name = datatype_by_id(col->type_, col->charsetform);
    plog_entry_header_t scratch{};
    new_plog_data_one_int(&scratch, TAG_COL_ID, static_cast<uint32_t>(colid));
    new_plog_data_one_string(&scratch, TAG_COL_NAME, col->name ? col->name : unnamed_column(colid).text);
    new_plog_data_one_string(&scratch, TAG_COL_TYPE, type_name ? type_name : "RAW");
    const std::vector<uint32_t> words = plog_tag_words(&scratch);
    plog_free_entry_tags(&scratch, nullptr);
    const size_t count = words.size();

    free_c(d);
    static_assert(sizeof(column_tag_words_t) % alignof(uint32_t) == 0);
    d = static_cast<column_tag_words_t*>(
        malloc_c(MEMACC_COLUMN_TAG_WORDS, static_cast<long long>(sizeof(column_tag_words_t) + count * 4)));
    d->name = col->name;
    d->type_ = col->type_;
    d->charsetform = col->charsetform;
    d->colid = colid;
    d->type_name = type_name;
    d->is_long = type_name && strncmp(type_name, "LONG", 4) == 0;
    d->is_lob = islob_by_type(col->type_) != 0;
    d->is_date = type_name && strcmp(type_name, "DATE") == 0;
    d->count = static_cast<uint32_t>(count);
    memcpy(d + 1, words.data(), count * 4);
    col->tag_words = d;
    return d;
}

inline column_tag_words_t* column_tag_words(dict_COL_t* col, int colid) {
    column_tag_words_t* d = col->tag_words;
    if (d && d->name == col->name && d->type_ == col->type_ && d->charsetform == col->charsetform && d->colid == colid)
        [[likely]] return d;
    return build_column_tag_words(col, colid);
}

// A column's tags and its value tag as one run of whole tags: `prefix` (the id, name and type
// tags, or the id alone), then the value laid out as new_plog_data_value lays it out (its length
// in bytes, the bytes, zero padding; length 0 for NULL). One piece of the entry instead of two
// to four tags.
plog_tag_header_t* column_run(plog_entry_header_t* peh, const uint32_t* prefix, uint32_t prefix_words,
                              uint32_t value_tag, const unsigned char* value, size_t n) {
    const uint32_t value_words = 1 + static_cast<uint32_t>((n + 3) / 4);  // n < 64 KiB: a column's length
    plog_tag_header_t* run = new_plog_tag_words_room(peh, prefix_words + 2 + value_words);
    uint32_t* w = run->data;
    memcpy(w, prefix, static_cast<size_t>(prefix_words) * 4);
    w += prefix_words;
    w[0] = 2 + value_words;
    w[1] = value_tag;
    w[2] = static_cast<uint32_t>(n);
    if (n) memcpy(w + 3, value, n);
    return run;
}

// A column's value with its tags: the id alone when the PLOG caches the column's names, else
// its id, name and type (`tags`, a known column's; made here for one without); then, when the
// names went with it, what remembers that they did. `n` 0 is NULL.
plog_tag_header_t* column_with_tags(plog_entry_header_t* peh, dict_COL_t* col, const column_tag_words_t* tags,
                                    const char* type_name, int colid, uint32_t plog_tag, const unsigned char* value,
                                    size_t n, parser_config_t* pconfig, open_lcr_list_t* lcr,
                                    tables_in_ctas_t* tictas) {
    if (col->is_cached_in_plog) {
        const uint32_t id_tag[] = {3, TAG_COL_ID, static_cast<uint32_t>(colid)};
        return column_run(peh, id_tag, 3, plog_tag, value, n);
    }
    plog_tag_header_t* t;
    if (tags) {
        t = column_run(peh, tags->words(), tags->count, plog_tag, value, n);
        if (peh->is_out) add_plog_cache_mark(pconfig, lcr, nullptr, col);
    } else {
        new_plog_data_one_int(peh, TAG_COL_ID, static_cast<uint32_t>(colid));
        new_plog_data_one_string(peh, TAG_COL_NAME, col->name ? col->name : unnamed_column(colid).text);
        new_plog_data_one_string(peh, TAG_COL_TYPE, type_name ? type_name : "RAW");
        t = new_plog_data_value(peh, plog_tag, n ? value : nullptr, n);
    }
    if (pconfig && pconfig->plog_cache_dict && tictas && colid >= 0 &&
        colid < static_cast<int>(sizeof tictas->cached_dict_cols))
        tictas->cached_dict_cols[colid] = 1;
    return t;
}

}  // namespace

column_value_t read_prefixed_value(const byte_view& data, size_t pos) {
    if (!data.has(pos, 1)) value_overrun(data, pos, 1, "Column length prefix");
    const uint8_t first = data.u8(pos);
    if (first == PREFIX_NULL) return {nullptr, 0, true, 1};
    size_t prefix = 1;
    size_t len = first;
    if (first == PREFIX_LONG) {
        if (!data.has(pos + 1, 2)) value_overrun(data, pos, 3, "Column length prefix");
        len = data.u16(pos + 1);
        prefix = 3;
    }
    if (!data.has(pos + prefix, len)) value_overrun(data, pos + prefix, len, "Column value");
    return {data.data() + pos + prefix, len, false, prefix};
}

column_value_t read_listed_value(const byte_view& lens, size_t index, const byte_view& data, size_t pos) {
    if (index > (SIZE_MAX - 2) / 2 || !lens.has(index * 2, 2)) value_overrun(lens, index * 2, 2, "Column length");
    const uint16_t len = lens.u16(index * 2);
    if (len == COLLEN_NULL) return {nullptr, 0, true, 0};
    if (!data.has(pos, len)) value_overrun(data, pos, len, "Column value");
    return {data.data() + pos, len, len == 0, 0};
}

bool decode_lob_locator(const unsigned char* v, size_t len, unsigned compatibility_vsn, lob_locator_t* out) {
    *out = lob_locator_t{};
    if (len < 23) return false;
    memcpy(out->lob_id, v + 10, sizeof out->lob_id);
    out->is_securefile = (v[7] & 0x80) != 0;
    out->is_inline = (v[22] & 0x08) != 0;
    if (out->is_securefile) {
        if (len < 30) return false;
        out->inline_offset = 30;
        const unsigned word = (static_cast<unsigned>(v[24]) << 8) | v[25];
        // The word counts 4 bytes of its own: a smaller one announces no data.
        out->inline_length = word >= 4 ? word - 4 : 0;
        if (out->inline_length > len - 30) return false;
        return true;
    }
    if (len < 36) return false;
    out->inline_offset = 36;
    out->inline_length = len - 36;
    if ((compatibility_vsn >> 16) == 0x0902) {
        out->page_count = (v[26] << 8) | v[27];
        out->last_page_size = (v[28] << 8) | v[29];
    }
    return true;
}

int dumpcol(int colord, int colstart, int colno_first_by_suplog, int align_collen, int incl_length_in_rtval,
            const byte_view* collens, const byte_view* colnums, const byte_view& data, size_t pos,
            parser_thread_state_t* th, uint32_t plog_tag, plog_entry_header_t* peh, int insert_emptylob, int /*bdba*/,
            int /*slot*/, open_lcr_list_t* lcr, parser_config_t* pconfig, rb_info_t* /*rb_info*/) {
    // Column number.
    const int base = colno_first_by_suplog != 0 ? colno_first_by_suplog - 1 : 0;
    int colno = colord + base;
    if (colnums) {
        const size_t at = static_cast<size_t>(colord) * 2;
        if (colord < 0 || !colnums->has(at, 2) || !colnums->has(0, 2))
            value_overrun(*colnums, at, 2, "Column number");
        colno = colnums->u16(at) - colnums->u16(0) + base + colstart;
    }
    const int colid = colno + 1 - colstart;

    // The value.
    column_value_t v = collens ? read_listed_value(*collens, static_cast<size_t>(colord), data, pos)
                               : read_prefixed_value(data, pos);
    size_t consumed = v.length + (incl_length_in_rtval ? v.prefix : 0);
    if (align_collen) consumed = align_part(consumed);

    // The column.
    dict_COL_t* col = dict_row_column(static_cast<int>(th->obj_id), colid, th->SCN1, th->SCN2);
    bool is_real = col != nullptr;
    tables_in_ctas_t* tictas = find_table_in_ctas(static_cast<int>(th->obj_id));
    if (!col) {
        col = dict_COL_phony(static_cast<int>(th->obj_id), colid, th->SCN1, th->SCN2);
        if (col) {
            col->name = nullptr;
            col->type_ = 0;
            col->charsetform = 0;
            col->col = colid;
            col->is_cached_in_plog =
                (tictas && colid >= 0 && colid < static_cast<int>(sizeof tictas->cached_dict_cols))
                    ? tictas->cached_dict_cols[colid]
                    : 0;
        }
    }
    // A real column's tags are built once; the phony column of an unknown one changes every time.
    const column_tag_words_t* tags = is_real ? column_tag_words(col, colid) : nullptr;
    const char* type_name = tags ? tags->type_name : col ? datatype_by_id(col->type_, col->charsetform) : nullptr;
    const bool is_lob = col && th->is_lob_enabled && islob_by_type(col->type_);
    const char* colname = col && col->name ? col->name : "<unknown column>";
    trace_printf(th, "col %3d: [%3zu]%s\n", colid, v.length, v.is_null ? " NULL" : "");

    if (col && !col->name)
        dbgprintf(16, "Unknown object/column id (not found in dictionary): %d/%d/%d\n", static_cast<int>(th->obj_id),
                  colid, colno);

    // Invalid DATE values.
    const unsigned char* value = v.bytes;
    size_t value_len = v.length;
    unsigned char fixed[7];
    const bool report = pconfig && (pconfig->report_invalid_data & 1);
    const bool fix = pconfig && (pconfig->fix_invalid_data & 1);
    if ((report || fix) && type_name && strcmp(type_name, "DATE") == 0 && !v.is_null && v.length == 7 &&
        date_is_invalid(v.bytes, report, colname) && fix) {
        if (pconfig->fixed_invalid_date_len == 7 && pconfig->fixed_invalid_date_val) {
            memcpy(fixed, v.bytes, 7);
            for (int i = 0; i < 7; ++i)
                if (pconfig->fixed_invalid_date_val[i] != 0xFF) fixed[i] = pconfig->fixed_invalid_date_val[i];
            value = fixed;
        } else {
            value = nullptr;
            value_len = 0;
        }
    }
    const bool is_null = value == nullptr || value_len == 0;

    // LOB locators.
    if (is_lob && !is_null) {
        trace_printf(th, "#LOB COLUMN follows:\n");
        lob_locator_t loc;
        if (!decode_lob_locator(value, value_len, th->compatibility_vsn, &loc) && !loc.is_securefile &&
            value_len < 36)
            trace_printf(th, "#LOB in IOT is shorter?\n");
        if (insert_emptylob && peh && col->mine_enabled_num) {
            if (tags && !col->is_cached_in_plog) {
                new_plog_tag_words(peh, tags->words(), tags->count);
                return static_cast<int>(consumed);
            }
            new_plog_data_one_int(peh, TAG_COL_ID, static_cast<uint32_t>(colid));
            if (!col->is_cached_in_plog) {
                new_plog_data_one_string(peh, TAG_COL_NAME, col->name ? col->name : unnamed_column(colid).text);
                new_plog_data_one_string(peh, TAG_COL_TYPE, type_name ? type_name : "RAW");
            }
        }
        return static_cast<int>(consumed);
    }

    if (!peh || !col || !col->mine_enabled_num) return static_cast<int>(consumed);

    // LONG columns are assembled from their pieces at flush time.
    if (tags ? tags->is_long : type_name && strncmp(type_name, "LONG", 4) == 0) {
        if (plog_tag == TAG_COL_NEW_VALUE && lcr) {
            lcr->has_long_column = 1;
            lcr->long_column_id = static_cast<uint32_t>(colid);
            lcr->long_column_COL = is_real ? col : nullptr;
        }
        return static_cast<int>(consumed);
    }
    if (is_lob && plog_tag != TAG_COL_NEW_VALUE) return static_cast<int>(consumed);

    // A real column's tags were made (tags); the phony column of an unknown one gets its own.
    plog_tag_header_t* t = column_with_tags(peh, col, tags, type_name, colid, plog_tag, value,
                                            is_null ? 0 : value_len, pconfig, lcr, tictas);
    if (lcr) lcr->last_coldata_added = t;
    signature_append(plog_tag, static_cast<uint16_t>((is_null ? SIGNATURE_IS_NULL : SIGNATURE_HAS_VALUE) + colno));
    return static_cast<int>(consumed);
}

// Entries are appended from the start and only the first *count are read: the buffer itself
// needs no clearing.
void dumpcol_pre(parser_thread_state_t*, uint32_t plog_tag, plog_entry_header_t*) {
    uint16_t* buf;
    int* count;
    signature_of(plog_tag, &buf, &count);
    *count = 0;
}

void dumpcol_post(parser_thread_state_t*, uint32_t plog_tag, plog_entry_header_t* peh) {
    uint16_t* buf;
    int* count;
    signature_of(plog_tag, &buf, &count);
    if (peh) {
        const uint32_t tag = plog_tag == TAG_COL_OLD_VALUE   ? TAG_COL_SIGNATURE_PRE
                             : plog_tag == TAG_COL_NEW_VALUE ? TAG_COL_SIGNATURE_POST
                                                             : TAG_COL_SIGNATURE_KEY;
        new_plog_data_signature(peh, tag, buf, static_cast<size_t>(*count));
    }
    *count = 0;
}

void dumpcol_listed_image(parser_thread_state_t* th, uint32_t plog_tag, plog_entry_header_t* peh,
                          open_lcr_list_t* lcr, parser_config_t* pconfig, int firstcol, const byte_view* colnums,
                          const byte_view& data, const uint16_t* lens, const size_t* offsets, size_t count, int bdba,
                          int slot, rb_info_t* rb_info) {
    const byte_view lenview(reinterpret_cast<const unsigned char*>(lens), count * 2, ORDER_HOST, "column lengths");
    dumpcol_pre(th, plog_tag, peh);
    // What dumpcol works out for every column but is the same for the whole image.
    const int obj_id = static_cast<int>(th->obj_id);
    const int scn1 = th->SCN1, scn2 = th->SCN2;
    tables_in_ctas_t* const tictas = find_table_in_ctas(obj_id);
    const bool checks_dates = pconfig && ((pconfig->report_invalid_data & 1) || (pconfig->fix_invalid_data & 1));
    const int base = firstcol != 0 ? firstcol - 1 : 0;
    uint16_t* signature;
    int* signed_count;
    signature_of(plog_tag, &signature, &signed_count);
    if (colnums && count && !colnums->has(0, 2)) value_overrun(*colnums, 0, 2, "Column number");
    const int first_number = colnums && count ? colnums->u16(0) : 0;

    for (size_t i = 0; i < count; ++i) {
        const int colord = static_cast<int>(i);
        // The common column, a known one written with its value, is encoded here; any other
        // (unknown, not mined, LOB, LONG, a DATE to check, a traced parse) by dumpcol itself.
        dict_COL_t* col = nullptr;
        const column_tag_words_t* tags = nullptr;
        int colno = colord + base;
        if (peh && !th->trace_enabled) {
            if (colnums) {
                if (!colnums->has(i * 2, 2)) value_overrun(*colnums, i * 2, 2, "Column number");
                colno = colnums->u16(i * 2) - first_number + base;
            }
            col = dict_row_column(obj_id, colno + 1, scn1, scn2);
            if (col && col->name && col->mine_enabled_num) {
                tags = column_tag_words(col, colno + 1);
                if (tags->is_long || (tags->is_lob && th->is_lob_enabled) || (checks_dates && tags->is_date))
                    tags = nullptr;
            }
        }
        if (!tags) {
            dumpcol(colord, 0, firstcol, 0, 0, &lenview, colnums, data, offsets[i], th, plog_tag, peh, 0, bdba, slot,
                    lcr, pconfig, rb_info);
            continue;
        }
        const int colid = colno + 1;
        // The length list is this image's own: only the value is checked against the data.
        const size_t n = lens[i] == COLLEN_NULL ? 0 : lens[i];
        if (n && !data.has(offsets[i], n)) value_overrun(data, offsets[i], n, "Column value");
        plog_tag_header_t* t = column_with_tags(peh, col, tags, tags->type_name, colid, plog_tag,
                                                data.data() + offsets[i], n, pconfig, lcr, tictas);
        if (lcr) lcr->last_coldata_added = t;
        signature_push(signature, signed_count,
                       static_cast<uint16_t>((n ? SIGNATURE_HAS_VALUE : SIGNATURE_IS_NULL) + colno));
    }
    dumpcol_post(th, plog_tag, peh);
}
