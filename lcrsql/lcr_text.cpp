/*
 * Renders LCR entries as readable text: one head line per entry and one line per column group.
 * Column values pass through the same sql_value rendering the binds use, with default value
 * settings, and values of character types are then quoted with escapes. lcr_text_column relies on
 * lcr_image_of and lcr_value_text; the other functions stand alone and keep no state.
 */
#include "lcrsql/lcr_text.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "lcrsql/sql_value.h"
#include "plog/plog_catalogue.h"

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes into a 256-byte stack buffer first. When vsnprintf reports n bytes or more, the va_list
// is started again, because the first call used it up, and the text is written into a string of
// n+1 bytes, then cut to n. An encoding error gives an empty string.
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[256];
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    va_end(ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

// An exact, case-sensitive match. Only these types get their values quoted in lcr_value_text.
bool is_character_type(const std::string& type) {
    static const char* const names[] = {"VARCHAR2", "NVARCHAR2", "VARCHAR", "NCHAR VARYING", "CHAR", "NCHAR", "LONG",
                                        "CLOB", "NCLOB"};
    for (const char* n : names)
        if (type == n) return true;
    return false;
}

}  // namespace

// Every byte outside 0x20..0x7e other than newline, tab and carriage return becomes a \xNN escape;
// for example, byte 0xC3 is written as \xc3. UTF-8 text therefore shows its multibyte characters
// as escapes.
std::string lcr_text_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c > 0x7e) {
            out += format("\\x%02x", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// No bytes from lcr_value_bytes means a NULL value of length 0. A value that cannot be rendered
// comes back as its error between angle brackets, unquoted. NULLs and values of non-character
// types are returned as bind text without quotes.
std::string lcr_value_text(const std::string& type, const plog_tag_header_t* value) {
    uint32_t n = 0;
    const unsigned char* bytes = lcr_value_bytes(value, &n);
    sql_value_column_t column;
    sql_value_type_by_name(type, &column.type_code, &column.charsetform);
    column.data = bytes;
    column.length = bytes ? n : 0;
    column.is_null = bytes == nullptr;
    sql_value_t rendered;
    if (!sql_value(column, sql_value_settings_t{}, sql_value_mode::bind, rendered)) return "<" + rendered.error + ">";
    std::string text;
    sql_value_bind_text(rendered, text);
    if (rendered.is_null || !is_character_type(type)) return text;
    return lcr_text_quoted(text);
}

const char* lcr_image_of(const plog_tag_header_t* value) {
    if (!value) return "none";
    switch (value->tag_id) {
    case TAG_COL_OLD_VALUE: return "old";
    case TAG_COL_NEW_VALUE: return "new";
    // Any tag other than the old and new value tags counts as the key image.
    default: return "key";
    }
}

std::string lcr_operation_of(const plog_entry_header_t* peh) {
    const char* text = plog_entry_subtype_text(peh->entry_type, peh->entry_subtype);
    // An unknown type and subtype pair falls back to its two numbers.
    return text ? text : format("%u.%u", peh->entry_type, peh->entry_subtype);
}

std::string lcr_text_head(const LCR_t* LCR) {
    const plog_entry_header_t* peh = LCR->peh;
    const transaction_info_t& t = LCR->transaction_info;
    std::string line = format("@%" PRId64 " ", LCR->plog_file_seek) + lcr_operation_of(peh);
    const object_info_t& oi = LCR->object_info;
    // The owner and name are shown only when the entry has an object id; a missing owner or name
    // prints "?".
    if (oi.obj_id) {
        // Appended piece by piece: a literal plus a temporary string makes GCC 12 warn wrongly.
        line += ' ';
        line += oi.obj_owner ? lcr_tag_text(oi.obj_owner) : "?";
        line += '.';
        line += oi.obj_name ? lcr_tag_text(oi.obj_name) : "?";
        line += format(" (object %u)", lcr_tag_int(oi.obj_id));
    }
    line += " xid " + std::string(t.xid ? t.xid : "?") + format(" scn %" PRIu64, t.scn_num);
    if (LCR->LCR_id) line += format(" lcr %" PRIu64, LCR->LCR_id);
    // The savepoint id is shown only for rollback-to-savepoint entries.
    if (peh->entry_type == ETYPE_TRANSACTIONS && peh->entry_subtype == ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT)
        line += format(" savepoint %" PRIu64, LCR->savepoint_id);
    return line;
}

std::string lcr_text_column(const column_info_t& c) {
    const std::string type = c.col_type ? lcr_tag_text(c.col_type) : "?";
    // "%-4s" pads the image name to four characters, so "old", "new" and "key" line up with
    // "none".
    std::string line = format("    %-4s %u ", lcr_image_of(c.col_value), lcr_tag_int(c.col_id)) +
                       (c.col_name ? lcr_tag_text(c.col_name) : "?") + " " + type;
    if (c.col_value) line += " = " + lcr_value_text(type, c.col_value);
    return line;
}
