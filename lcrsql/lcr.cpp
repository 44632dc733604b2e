/*
 * Decodes one PLOG entry's tag list into an LCR_t. read_all_tags_into_LCR counts the TAG_COL_ID
 * groups to size the column slots, then passes each tag in order to read_tag_into_LCR, which
 * checks the tag's encoding and files its pointer by role (column slot, object or transaction
 * field) or copies its text. A tag that may come only once is refused on a repeat, either because
 * its field is already set or through a short list of ids already seen. After that pass, the
 * optional name cache restores names, entries read from a PLOG are checked for the tags their kind
 * needs, and every column value is checked against its type's size bound. Slots, copied texts and
 * the LCR's own tags (merged signatures, restored names) all come from one allocator pair, chosen
 * by engine, and the release functions free them in a fixed order.
 */
#include "lcrsql/lcr.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "lcrsql/lcr_name_cache.h"
#include "plog/plog_reader.h"
#include "plog/plog_tag_check.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

namespace {

// Allocation purposes.
constexpr int MEM_LCR = -5232;
constexpr int MEM_COLUMN_INFO = -5242;
constexpr int MEM_XID = -5243;
constexpr int MEM_AUDIT = -5257;
constexpr int MEM_OWN_ENTRY = -5101;
constexpr int MEM_OWN_TAG = -5102;
constexpr int MEM_SIGNATURE = -5272;

// The apply engine decodes on several threads (see lcr.h).
bool thread_safe_allocation() { return runtime_engine() == engine_kind::apply; }

// The allocator is chosen on each call. The block is zeroed, so every tag pointer of a new record
// or slot array starts null, which is what set_once relies on to spot a repeat.
void* lcr_calloc(int purpose, size_t size) {
    void* p = thread_safe_allocation() ? ts_malloc_c(purpose, static_cast<long long>(size))
                                       : malloc_c(purpose, static_cast<long long>(size));
    memset(p, 0, size);
    return p;
}

// Accepts null, so the release functions can free fields that were never set. It must pair with
// lcr_calloc under the same engine.
void lcr_free(void* p) {
    if (!p) return;
    if (thread_safe_allocation()) {
        ts_free_c(p);
    } else {
        free_c(p);
    }
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // Output longer than 599 characters is cut by vsnprintf; lcr_position_text caps the file name
    // at 400 characters to leave room.
    char buf[600];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// A text from the file for a report: bytes outside printable ASCII become '?', cut at 80.
std::string printable(std::string s) {
    // The cut comes first, so the appended "..." survives the replacement pass.
    if (s.size() > 80) s = s.substr(0, 80) + "...";
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    return s;
}

std::string tag_name(uint32_t tag_id) {
    const plog_tag_info* info = plog_tag_lookup(tag_id);
    // An id missing from the tag table still prints, for example "unknown tag (0x00abc)".
    return format("%s (0x%05x)", info ? info->constant : "unknown tag", tag_id);
}

// Refuses the entry: what was wrong, where, and with which tag.
[[noreturn]] void refuse(const LCR_t* LCR, int errorno, const plog_tag_header_t* pth, const std::string& what) {
    // Builds "<position>: tag <name>: <what>", dropping the tag part when pth is null.
    std::string text = lcr_position_text(LCR) + ": ";
    if (pth) text += "tag " + tag_name(pth->tag_id) + ": ";
    text += what;
    ui_fatal(errorno, text.c_str());
}

// A tag whose data break the layout of its encoding is never decoded (the reader checks every
// tag it reads; entries built in memory, or read with the checks off, are checked here).
void check_encoding(const LCR_t* LCR, const plog_tag_header_t* pth) {
    // tag_size counts 32-bit words including the two header words. For example, tag_size 5 leaves
    // 3 payload words (12 bytes). A size of 0 or 1, or payload words with no data, is refused
    // before plog_tag_misfit can read them.
    const uint32_t words = pth->tag_size >= 2 ? pth->tag_size - 2 : 0;
    if (pth->tag_size < 2 || (words && !pth->data))
        refuse(LCR, LCR_ERR_TAG_ENCODING, pth, format("tag size %u is below its 2 header words", pth->tag_size));
    // plog_tag_misfit returns an empty string when the payload fits the layout of the tag's id.
    if (std::string why = plog_tag_misfit(pth->tag_id, pth->data, words); !why.empty())
        refuse(LCR, LCR_ERR_TAG_ENCODING, pth, "breaks its encoding (" + why + ")");
}

// A tag that is once per entry or per column group.
void set_once(const LCR_t* LCR, plog_tag_header_t** field, plog_tag_header_t* pth, const char* where) {
    // A non-null field means the slot or struct already took a tag of this role; a first one is
    // stored by pointer, not copied.
    if (*field) refuse(LCR, LCR_ERR_REPEATED_TAG, pth, std::string("a second one in ") + where);
    *field = pth;
}

// An owned copy of a string tag's text, bounded by the tag.
char* copy_text(int purpose, const plog_tag_header_t* pth) {
    const std::string text = lcr_tag_text(pth);
    // The block is zeroed and one byte longer than the text, so the copy is NUL-terminated without
    // an explicit write.
    auto* out = static_cast<char*>(lcr_calloc(purpose, text.size() + 1));
    memcpy(out, text.data(), text.size());
    return out;
}

void replace_text(char** field, int purpose, const plog_tag_header_t* pth) {
    // Any earlier copy is freed first, so a repeated XID or audit tag given straight to
    // read_tag_into_LCR keeps the last text without leaking the first.
    lcr_free(*field);
    *field = copy_text(purpose, pth);
}

// Returns null for any other id, which read_tag_into_LCR uses to tell audit tags apart.
char** audit_field(transaction_info_t* ti, uint32_t tag_id) {
    switch (tag_id) {
    case TAG_SID: return &ti->audit_sid;
    case TAG_SERIAL: return &ti->audit_serial;
    case TAG_CURRENT_USER: return &ti->audit_cuser;
    case TAG_LOGON_USER: return &ti->audit_luser;
    case TAG_CLIENT_INFO: return &ti->audit_cliinfo;
    case TAG_OS_USER: return &ti->audit_osuser;
    case TAG_MACHINE_NAME: return &ti->audit_machine;
    case TAG_OS_TERMINAL: return &ti->audit_osterm;
    case TAG_OS_PROCESS_ID: return &ti->audit_osproc;
    case TAG_OS_PROGRAM_NAME: return &ti->audit_osprog;
    default: return nullptr;
    }
}

// The slot field a column tag goes to; null for a tag that is not a column tag.
plog_tag_header_t** column_field(column_info_t* slot, uint32_t tag_id) {
    // The three value images share col_value, so a group holds one value, and a second value tag
    // of any image counts as a repeat.
    switch (tag_id) {
    case TAG_COL_NAME: return &slot->col_name;
    case TAG_COL_TYPE: return &slot->col_type;
    case TAG_COL_OLD_VALUE:
    case TAG_COL_NEW_VALUE:
    case TAG_COL_SUPLOG_VALUE: return &slot->col_value;
    case TAG_LOB_DATA: return &slot->lob_data;
    case TAG_LOB_OFFSET: return &slot->lob_offset;
    case TAG_LOB_LENGTH: return &slot->lob_length;
    case TAG_LOB_POSITION: return &slot->lob_position;
    case TAG_LOB_LOCATOR: return &slot->lob_locator;
    default: return nullptr;
    }
}

plog_tag_header_t** object_field(object_info_t* oi, uint32_t tag_id) {
    switch (tag_id) {
    case TAG_OBJ_ID: return &oi->obj_id;
    case TAG_OBJ_OWNER: return &oi->obj_owner;
    case TAG_OBJ_NAME: return &oi->obj_name;
    case TAG_LOGON_SCHEMA: return &oi->logon_schema;
    case TAG_CURRENT_SCHEMA: return &oi->current_schema;
    case TAG_DDL_OPERATION: return &oi->ddl_sqlop;
    default: return nullptr;
    }
}

plog_tag_header_t** signature_field(object_info_t* oi, uint32_t tag_id) {
    switch (tag_id) {
    case TAG_COL_SIGNATURE_PRE: return &oi->column_signature_pre;
    case TAG_COL_SIGNATURE_POST: return &oi->column_signature_post;
    case TAG_COL_SIGNATURE_KEY: return &oi->column_signature_key;
    default: return nullptr;
    }
}

// Tags of which an entry holds at most one that have no field of their own to tell a repeat.
bool once_per_entry_without_field(uint32_t tag_id) {
    // XID and audit texts are replaced and the sequence and savepoint ids are overwritten, so
    // their fields cannot show a repeat; read_all_tags_into_LCR checks these ids against a
    // seen-list instead.
    switch (tag_id) {
    case TAG_LCR_SEQUENCE_ID:
    case TAG_SAVEPOINT_ID:
    case TAG_XID:
    case TAG_SID:
    case TAG_SERIAL:
    case TAG_CURRENT_USER:
    case TAG_LOGON_USER:
    case TAG_CLIENT_INFO:
    case TAG_OS_USER:
    case TAG_MACHINE_NAME:
    case TAG_OS_TERMINAL:
    case TAG_OS_PROCESS_ID:
    case TAG_OS_PROGRAM_NAME:
        return true;
    default:
        return false;
    }
}

plog_entry_header_t* own_tags_entry(LCR_t* LCR) {
    // The own entry is created on the first tag the LCR makes, and it is kept until free_own_tags.
    if (!LCR->own_tags) {
        // Not through ts_new_plog_entry_header: that counts the miner's entries, a global that
        // session threads must not write.
        auto* peh = static_cast<plog_entry_header_t*>(lcr_calloc(MEM_OWN_ENTRY, sizeof(plog_entry_header_t)));
        peh->is_enabled = 1;
        peh->is_out = 1;
        LCR->own_tags = peh;
    }
    return LCR->own_tags;
}

void free_own_tags(LCR_t* LCR) {
    plog_entry_header_t* peh = LCR->own_tags;
    if (!peh) return;
    // Every own tag and its data came from lcr_calloc, so each is released with lcr_free before
    // the header.
    for (plog_tag_header_t* t = peh->first; t;) {
        plog_tag_header_t* next = t->next;
        lcr_free(t->data);
        lcr_free(t);
        t = next;
    }
    lcr_free(peh);
    LCR->own_tags = nullptr;
}

void append_own_tag(LCR_t* LCR, plog_tag_header_t* pth) {
    plog_entry_header_t* own = own_tags_entry(LCR);
    // Appends at the tail, so own tags keep the order they were made in.
    if (own->last) {
        own->last->next = pth;
    } else {
        own->first = pth;
    }
    own->last = pth;
}

bool is_row_change(const plog_entry_header_t* peh) {
    return peh->entry_type == ETYPE_LCR_DATA &&
           (peh->entry_subtype == ESTYPE_LCR_INSERT || peh->entry_subtype == ESTYPE_LCR_DELETE ||
            peh->entry_subtype == ESTYPE_LCR_UPDATE);
}

bool is_lob_change(const plog_entry_header_t* peh) {
    return peh->entry_type == ETYPE_LCR_DATA &&
           (peh->entry_subtype == ESTYPE_LCR_LOB_WRITE || peh->entry_subtype == ESTYPE_LCR_LOB_TRIM ||
            peh->entry_subtype == ESTYPE_LCR_LOB_ERASE);
}

// Entries read from a PLOG must carry what their kind is applied by; entries built in memory
// are the builder's to complete.
void check_required_tags(const LCR_t* LCR) {
    const plog_entry_header_t* peh = LCR->peh;
    // Other entry types pass with no requirement.
    if (peh->entry_type != ETYPE_TRANSACTIONS && peh->entry_type != ETYPE_LCR_DATA) return;
    auto need = [&](bool present, uint32_t tag_id) {
        if (!present) refuse(LCR, LCR_ERR_MISSING_TAG, nullptr, "the entry has no " + tag_name(tag_id));
    };
    need(LCR->transaction_info.scn_struct != nullptr, TAG_SCN);
    // The XID is looked up in the entry's tag list itself.
    need(plog_find_tag(peh, TAG_XID) != nullptr, TAG_XID);
    if (peh->entry_type == ETYPE_TRANSACTIONS && peh->entry_subtype == ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT)
        need(plog_find_tag(peh, TAG_SAVEPOINT_ID) != nullptr, TAG_SAVEPOINT_ID);
    // Row and LOB changes both need the object id that names their table.
    if (is_row_change(peh) || is_lob_change(peh)) need(LCR->object_info.obj_id != nullptr, TAG_OBJ_ID);
    if (peh->entry_type == ETYPE_LCR_DATA && peh->entry_subtype == ESTYPE_LCR_DDL)
        need(LCR->SQL_text != nullptr, TAG_SQL_TEXT);
    // Only row changes need a value in every group; LOB changes carry their data in the LOB tags.
    if (is_row_change(peh)) {
        for (int i = 0; i <= LCR->column_info_last; ++i) {
            const column_info_t& c = LCR->column_info[i];
            if (!c.col_value)
                refuse(LCR, LCR_ERR_MISSING_TAG, c.col_id,
                       format("column %u has no value tag in a row change", lcr_tag_int(c.col_id)));
        }
    }
}

// Every column's type must be one this system writes, and its value must fit that type.
void check_column_values(const LCR_t* LCR) {
    for (int i = 0; i <= LCR->column_info_last; ++i) {
        const column_info_t& c = LCR->column_info[i];
        if (!c.col_type) continue;  // the name cache did not know it: rendering says so
        const std::string type = lcr_tag_text(c.col_type);
        // -2 means an unknown type, -1 means no bound of the type's own, and 0 or more is a byte
        // limit.
        const int64_t max = lcr_column_type_max_bytes(type);
        if (max == -2)
            refuse(LCR, LCR_ERR_UNKNOWN_TYPE, c.col_type,
                   format("column %u has the unknown type \"%s\"", lcr_tag_int(c.col_id), printable(type).c_str()));
        uint32_t n = 0;
        // The comma expression fills n through lcr_value_bytes and then compares it. A NULL value
        // gives n = 0 and passes. For example, an 8-byte value in a DATE column (limit 7) is
        // refused.
        if (max >= 0 && c.col_value && (lcr_value_bytes(c.col_value, &n), n > static_cast<uint64_t>(max)))
            refuse(LCR, LCR_ERR_VALUE_TOO_LONG, c.col_value,
                   format("column %u: a value of %u bytes is longer than a %s column holds (%" PRId64 " bytes)",
                          lcr_tag_int(c.col_id), n, type.c_str(), max));
    }
}

}  // namespace

// ---- Reading the parts ------------------------------------------------------------------------

uint32_t lcr_tag_int(const plog_tag_header_t* pth) {
    // tag_size 3 or more means at least one payload word.
    return pth && pth->tag_size >= 3 && pth->data ? pth->data[0] : 0;
}

std::string lcr_tag_text(const plog_tag_header_t* pth) {
    if (!pth || pth->tag_size < 3 || !pth->data) return {};
    const auto* p = reinterpret_cast<const char*>(pth->data);
    // strnlen is bounded by the payload bytes, so a text with no terminator ends at the tag's end.
    // For example, tag_size 4 gives at most 8 characters.
    return std::string(p, strnlen(p, static_cast<size_t>(pth->tag_size - 2) * 4));
}

const unsigned char* lcr_value_bytes(const plog_tag_header_t* pth, uint32_t* n) {
    *n = 0;
    if (!pth || pth->tag_size < 3 || !pth->data) return nullptr;
    // The count never reaches past the tag: the encoding check made sure of it.
    const uint64_t room = static_cast<uint64_t>(pth->tag_size - 3) * 4;
    if (pth->data[0] == 0 || pth->data[0] > room) return nullptr;
    *n = pth->data[0];
    return reinterpret_cast<const unsigned char*>(pth->data + 1);
}

uint64_t parse_SCN_struct(const plog_tag_header_t* pth) {
    if (!pth || pth->tag_size != 4 || !pth->data) return 0;
    // The low word comes first. For example, data {5, 1} gives 4294967301. Any size other than 4
    // gives 0.
    return pth->data[0] | (static_cast<uint64_t>(pth->data[1]) << 32);
}

int64_t lcr_column_type_max_bytes(const std::string& type_name) {
    // The type names of the miner's dictionary, with the longest value Oracle stores for each
    // (character and RAW types with extended string sizes). -1: no bound of the type's own (long
    // and large-object types; their values are bounded by the tag).
    struct type_bound {
        std::string_view name;
        int64_t max;
    };
    static constexpr type_bound bounds[] = {
        {"VARCHAR2", 32767},
        {"NVARCHAR2", 32767},
        {"VARCHAR", 32767},
        {"NCHAR VARYING", 32767},
        {"CHAR", 2000},
        {"NCHAR", 2000},
        {"NUMBER", 22},
        {"DATE", 7},
        {"RAW", 32767},
        {"ROWID", 10},
        {"UROWID", 4000},
        {"BINARY FLOAT", 4},
        {"BINARY DOUBLE", 8},
        {"TIMESTAMP", 11},
        {"TIMESTAMP WITH TIME ZONE", 13},
        {"TIMESTAMP WITH LOCAL TIME ZONE", 11},
        {"INTERVAL YEAR TO MONTH", 5},
        {"INTERVAL DAY TO SECOND", 11},
        {"MLSLABEL", 255},
        {"LONG", -1},
        {"LONG RAW", -1},
        {"CLOB", -1},
        {"NCLOB", -1},
        {"CLOB_UTF16", -1},  // a CLOB of a multi-byte database, stored as UTF-16
        {"BLOB", -1},
        {"BFILE", -1},
        {"CFILE", -1},
        {"NTY", -1},
        // The dictionary's placeholder column.
        {"TO_BE_DEFINED_45678901234567890123456789", -1},
    };
    // An exact, case-sensitive match; a name not in the table gets -2.
    for (const type_bound& b : bounds)
        if (b.name == type_name) return b.max;
    return -2;
}

std::string lcr_position_text(const LCR_t* LCR) {
    if (!LCR || !LCR->plog_file) return "an entry built in memory";
    const plog_file_t* f = LCR->plog_file;
    // %.400s caps a long file name so that the 600-byte format buffer still holds the offset.
    return format("PLOG %.400s (sequence %d), entry at offset %" PRId64, f->filename ? f->filename : "?", f->plog_id,
                  LCR->plog_file_seek);
}

// ---- Decoding ---------------------------------------------------------------------------------

LCR_t* new_LCR() { return static_cast<LCR_t*>(lcr_calloc(MEM_LCR, sizeof(LCR_t))); }

void initialize_tag_aux_structs(LCR_t* LCR, plog_entry_header_t* peh) {
    // Assigns empty structs without freeing copied texts, so this is for a new LCR or one whose
    // aux data LCR_free_aux_data has already released.
    LCR->object_info = object_info_t{};
    LCR->transaction_info = transaction_info_t{};
    LCR->column_info_last = -1;
    LCR->peh = peh;
}

int read_count_coltags_in_LCR(LCR_t* LCR) {
    int count = 0;
    // Only data entries have column groups; for any other entry the count stays 0.
    if (LCR->peh && LCR->peh->entry_type == ETYPE_LCR_DATA)
        for (const plog_tag_header_t* t = LCR->peh->first; t; t = t->next)
            if (t->tag_id == TAG_COL_ID) ++count;
    // The slots are counted in 16 bits; an entry of more groups than that is no Oracle row
    // (at most 4096 columns), and must not wrap the count.
    if (count > INT16_MAX - 1)
        refuse(LCR, LCR_ERR_COLUMN_COUNT, nullptr, format("%d column groups, more than an LCR holds", count));
    LCR->column_info_max = static_cast<int16_t>(count);
    return 0;
}

void merge_signatures(LCR_t* LCR, plog_tag_header_t** dest, plog_tag_header_t* pth) {
    // The first tag of an image is kept as a pointer into the entry, with no copy.
    if (!*dest) {
        *dest = pth;
        return;
    }
    // Word 0 of a signature tag is its byte count. A later tag with count 0 adds nothing and is
    // skipped.
    const uint32_t add = pth->data[0];
    if (add == 0) return;
    const uint32_t have = (*dest)->data[0];
    const uint64_t n = uint64_t{have} + add;
    // One count word plus the bytes rounded up to words. For example, have 6 and add 5 give n =
    // 11, so words = 1 + 3 = 4 and tag_size = 6.
    const uint64_t words = 1 + (n + 3) / 4;
    if (words + 2 > UINT32_MAX) refuse(LCR, LCR_ERR_TAG_ENCODING, pth, "signatures too long to merge");
    // The merged list is a tag of the LCR's own: the entry stays as read.
    auto* merged = static_cast<plog_tag_header_t*>(lcr_calloc(MEM_OWN_TAG, sizeof(plog_tag_header_t)));
    merged->tag_size = static_cast<uint32_t>(words + 2);
    merged->tag_id = pth->tag_id;
    merged->flip_endian_type = FLIP_WORDS32;
    merged->data = static_cast<uint32_t*>(lcr_calloc(MEM_SIGNATURE, static_cast<size_t>(words) * 4));
    merged->data[0] = static_cast<uint32_t>(n);
    auto* out = reinterpret_cast<unsigned char*>(merged->data + 1);
    // The earlier list may itself be a merged own tag; it stays in own_tags until free_own_tags.
    memcpy(out, (*dest)->data + 1, have);
    memcpy(out + have, pth->data + 1, add);
    append_own_tag(LCR, merged);
    *dest = merged;
}

plog_tag_header_t* lcr_own_string_tag(LCR_t* LCR, uint32_t tag_id, const std::string& text) {
    // size/4 + 1 words always leave at least one zero byte. For example, 8 characters take 3 words
    // (12 bytes), and 7 characters take 2 words with the last byte zero.
    const size_t words = text.size() / 4 + 1;  // the text, its terminator, zero padding
    auto* pth = static_cast<plog_tag_header_t*>(lcr_calloc(MEM_OWN_TAG, sizeof(plog_tag_header_t)));
    pth->tag_size = static_cast<uint32_t>(words + 2);
    pth->tag_id = tag_id;
    pth->flip_endian_type = FLIP_BYTES;
    pth->data = static_cast<uint32_t*>(lcr_calloc(MEM_OWN_TAG, words * 4));
    memcpy(pth->data, text.data(), text.size());
    append_own_tag(LCR, pth);
    return pth;
}

int read_tag_into_LCR(plog_entry_header_t* peh, plog_tag_header_t* pth, LCR_t* LCR) {
    // Slots are allocated on the first tag. Without an earlier count, column_info_max is 0 and a
    // single slot is made.
    if (!LCR->column_info) {
        const int slots = (LCR->column_info_max > 0 ? LCR->column_info_max : 0) + 1;
        LCR->column_info = static_cast<column_info_t*>(lcr_calloc(MEM_COLUMN_INFO, sizeof(column_info_t) * slots));
    }
    const uint32_t id = pth->tag_id;
    const bool data_entry = peh->entry_type == ETYPE_LCR_DATA;

    if (id == TAG_COL_ID) {
        // Column tags of non-data entries are skipped without any check.
        if (!data_entry) return 0;
        check_encoding(LCR, pth);
        // Groups may fill indices 0 to column_info_max - 1. For example, 3 TAG_COL_IDs give max 3,
        // 4 slots and indices 0 to 2; the last slot is spare.
        if (LCR->column_info_last + 1 > LCR->column_info_max)
            refuse(LCR, LCR_ERR_TOO_MANY_COLUMNS, pth, "Too many columns in LCR");
        ++LCR->column_info_last;
        LCR->column_info[LCR->column_info_last].col_id = pth;
        return 0;
    }
    // A throwaway slot, used only to ask whether the id is a column tag.
    column_info_t probe{};
    if (column_field(&probe, id)) {
        if (!data_entry) return 0;
        // Producers open a group before its tags; a column tag without one belongs to no column.
        if (LCR->column_info_last < 0)
            refuse(LCR, LCR_ERR_NO_COLUMN_GROUP, pth, "a column tag before any TAG_COL_ID");
        check_encoding(LCR, pth);
        column_info_t* slot = &LCR->column_info[LCR->column_info_last];
        // The repeat report names the group by the int of its TAG_COL_ID.
        set_once(LCR, column_field(slot, id), pth, format("column group %u", lcr_tag_int(slot->col_id)).c_str());
        return 0;
    }
    if (plog_tag_header_t** f = object_field(&LCR->object_info, id)) {
        check_encoding(LCR, pth);
        set_once(LCR, f, pth, "the entry");
        return 0;
    }
    if (plog_tag_header_t** f = signature_field(&LCR->object_info, id)) {
        check_encoding(LCR, pth);
        merge_signatures(LCR, f, pth);
        return 0;
    }
    transaction_info_t* ti = &LCR->transaction_info;
    switch (id) {
    case TAG_SCN:
        check_encoding(LCR, pth);
        set_once(LCR, &ti->scn_struct, pth, "the entry");
        // The SCN is also kept as a number, so that readers need not decode the tag again.
        ti->scn_num = parse_SCN_struct(pth);
        return 0;
    case TAG_DATETIME:
        check_encoding(LCR, pth);
        set_once(LCR, &ti->dtime_struct, pth, "the entry");
        // The time is the first payload word.
        ti->dtime_num = pth->data[0];
        return 0;
    case TAG_RBA:
        check_encoding(LCR, pth);
        set_once(LCR, &ti->RBA_struct, pth, "the entry");
        return 0;
    case TAG_SQL_TEXT:
        check_encoding(LCR, pth);
        set_once(LCR, &LCR->SQL_text, pth, "the entry");
        return 0;
    case TAG_LCR_SEQUENCE_ID:
        check_encoding(LCR, pth);
        // Overwritten on each tag; read_all_tags_into_LCR refuses a second one before it gets
        // here.
        LCR->LCR_id = parse_SCN_struct(pth);
        return 0;
    case TAG_SAVEPOINT_ID:
        check_encoding(LCR, pth);
        LCR->savepoint_id = parse_SCN_struct(pth);
        return 0;
    case TAG_XID:
        check_encoding(LCR, pth);
        replace_text(&ti->xid, MEM_XID, pth);
        return 0;
    default:
        break;
    }
    if (char** f = audit_field(ti, id)) {
        check_encoding(LCR, pth);
        replace_text(f, MEM_AUDIT, pth);
    }
    // Anything else (file control, debugging values, ids this version does not know) has no
    // role in an LCR.
    return 0;
}

int read_all_tags_into_LCR(LCR_t* LCR, plog_name_cache* names) {
    // Both are reset, so re-decoding a cleared LCR starts from zero.
    LCR->ucs_flipped = 0;
    LCR->LCR_id = 0;
    plog_entry_header_t* peh = LCR->peh;
    if (!peh) refuse(LCR, LCR_ERR_MISSING_TAG, nullptr, "no entry to decode");
    // Counting happens only when slots are not yet allocated. A builder's larger reservation is
    // kept over the count.
    if (!LCR->column_info) {
        // Room a builder reserved stays.
        const int16_t reserved = LCR->column_info_max;
        read_count_coltags_in_LCR(LCR);
        if (reserved > LCR->column_info_max) LCR->column_info_max = reserved;
    }

    // Once-per-entry tags with no field to tell a repeat by.
    uint32_t seen_ids[16] = {};
    int seen_count = 0;
    for (plog_tag_header_t* t = peh->first; t; t = t->next) {
        if (once_per_entry_without_field(t->tag_id)) {
            for (int i = 0; i < seen_count; ++i)
                if (seen_ids[i] == t->tag_id) refuse(LCR, LCR_ERR_REPEATED_TAG, t, "a second one in the entry");
            if (seen_count < 16) seen_ids[seen_count++] = t->tag_id;
        }
        // The return value is always 0; every failure ends in refuse instead.
        read_tag_into_LCR(peh, t, LCR);
    }

    // Names are restored before the checks, so types and names the cache supplies are the ones
    // that get checked.
    if (names && peh->entry_type == ETYPE_LCR_DATA && LCR->plog_file && LCR->plog_file->plog_cache_dict) {
        for (int i = 0; i <= LCR->column_info_last; ++i) names->handle_col(LCR, i);
        names->handle_obj(LCR);
    }
    // Only entries read from a PLOG must carry their required tags; an entry built in memory is
    // left to its builder, but its column values are still checked.
    if (LCR->plog_file) check_required_tags(LCR);
    check_column_values(LCR);
    return 0;
}

int cmp_pth(const plog_tag_header_t* p1, const plog_tag_header_t* p2) {
    // Returns 0 or 1 only, not an ordering. A single absent tag is unequal.
    if (!p1 && !p2) return 0;
    if (!p1 || !p2) return 1;
    if (p1->tag_size != p2->tag_size) return 1;
    const uint32_t words = p1->tag_size >= 2 ? p1->tag_size - 2 : 0;
    if (words == 0) return 0;
    // With payload words but null data, the two tags are equal only when both data pointers are
    // null.
    if (!p1->data || !p2->data) return p1->data == p2->data ? 0 : 1;
    return memcmp(p1->data, p2->data, static_cast<size_t>(words) * 4) == 0 ? 0 : 1;
}

// ---- Releasing --------------------------------------------------------------------------------

void LCR_free_raw_data(LCR_t* LCR, void* /*applier*/) {
    lcr_free(LCR->raw_data);
    LCR->raw_data = nullptr;
    LCR->raw_data_size = 0;
}

void LCR_free_aux_data(LCR_t* LCR, void* /*applier*/) {
    // Only the slot array is freed; the tags it pointed to belong to the entry.
    lcr_free(LCR->column_info);
    LCR->column_info = nullptr;
    LCR->column_info_last = -1;
    transaction_info_t* ti = &LCR->transaction_info;
    for (char** f : {&ti->xid, &ti->audit_sid, &ti->audit_serial, &ti->audit_cuser, &ti->audit_luser,
                     &ti->audit_cliinfo, &ti->audit_osuser, &ti->audit_machine, &ti->audit_osterm,
                     &ti->audit_osproc, &ti->audit_osprog})
        lcr_free(*f);
    // Object fields may point at merged own tags freed here; the reset below clears those
    // pointers.
    free_own_tags(LCR);
    LCR->object_info = object_info_t{};
    LCR->transaction_info = transaction_info_t{};
    LCR->SQL_text = nullptr;
}

void free_one_LCR(LCR_t** LCR_ptr, void* applier) {
    LCR_t* LCR = *LCR_ptr;
    if (!LCR) return;
    // The order is aux data, then raw data, then the entry, then the record itself.
    LCR_free_aux_data(LCR, applier);
    LCR_free_raw_data(LCR, applier);
    plog_free_entry(LCR->peh, applier);
    lcr_free(LCR);
    *LCR_ptr = nullptr;
}

int garbage_clear_one_LCR(LCR_t** LCR_ptr) {
    LCR_t* LCR = *LCR_ptr;
    if (!LCR) return 0;
    LCR_free_raw_data(LCR, nullptr);
    LCR_free_aux_data(LCR, nullptr);
    // The entry's tags are freed but its header stays, and plog_file and plog_file_seek are
    // untouched, so the entry can be read again. column_info is null, so the next decode recounts
    // the slots.
    plog_free_entry_tags(LCR->peh, nullptr);
    return 0;
}
