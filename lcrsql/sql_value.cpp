// Column value rendering: Oracle's internal value formats decoded into bind values and SQL
// literals. Every decoder checks the byte count its type allows before it reads, and checks that
// the fields it reads are within their ranges; anything else becomes an error naming the column,
// never an empty or guessed text.
//
// The texts use the formats the conversions around the placeholders read ('yyyy.mm.dd
// hh24:mi:ss', '... ss.ff', 'tzh:tzm', Oracle's interval texts). Literals are valid SQL: text
// between single quotes with quotes doubled, so a statement rendered without binds can be run.
#include "lcrsql/sql_value.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/diag.h"

namespace {

// Largest values the types allow, in bytes.
constexpr uint32_t MAX_VARCHAR2 = 32767;  // extended strings
constexpr uint32_t MAX_CHAR = 2000;
constexpr uint32_t MAX_RAW = 32767;
constexpr uint32_t MAX_NUMBER = 22;  // exponent, 20 digit bytes, the negative terminator

constexpr char HEX[] = "0123456789abcdef";

struct type_name_t {
    const char* name;
    int type_code;
    int charsetform;
};

// The names the PLOG's column type tag carries; the first name of a (code, form) pair is the one
// messages use.
constexpr type_name_t TYPE_NAMES[] = {
    {"VARCHAR2", ORA_TYPE_VARCHAR2, SQL_CHARSETFORM_IMPLICIT},
    {"NVARCHAR2", ORA_TYPE_VARCHAR2, SQL_CHARSETFORM_NCHAR},
    {"NVARCHAR", ORA_TYPE_VARCHAR2, SQL_CHARSETFORM_NCHAR},
    {"NUMBER", ORA_TYPE_NUMBER, SQL_CHARSETFORM_IMPLICIT},
    {"FLOAT", ORA_TYPE_NUMBER, SQL_CHARSETFORM_IMPLICIT},
    {"LONG", ORA_TYPE_LONG, SQL_CHARSETFORM_IMPLICIT},
    {"VARCHAR", ORA_TYPE_VARCHAR, SQL_CHARSETFORM_IMPLICIT},
    {"NCHAR VARYING", ORA_TYPE_VARCHAR, SQL_CHARSETFORM_NCHAR},
    {"DATE", ORA_TYPE_DATE, SQL_CHARSETFORM_IMPLICIT},
    {"RAW", ORA_TYPE_RAW, SQL_CHARSETFORM_IMPLICIT},
    {"LONG RAW", ORA_TYPE_LONG_RAW, SQL_CHARSETFORM_IMPLICIT},
    {"ROWID", ORA_TYPE_ROWID, SQL_CHARSETFORM_IMPLICIT},
    {"CHAR", ORA_TYPE_CHAR, SQL_CHARSETFORM_IMPLICIT},
    {"NCHAR", ORA_TYPE_CHAR, SQL_CHARSETFORM_NCHAR},
    {"BINARY FLOAT", ORA_TYPE_BINARY_FLOAT, SQL_CHARSETFORM_IMPLICIT},
    {"BINARY DOUBLE", ORA_TYPE_BINARY_DOUBLE, SQL_CHARSETFORM_IMPLICIT},
    {"MLSLABEL", 105, SQL_CHARSETFORM_IMPLICIT},
    {"NTY", 108, SQL_CHARSETFORM_IMPLICIT},
    {"CLOB", ORA_TYPE_CLOB, SQL_CHARSETFORM_IMPLICIT},
    {"NCLOB", ORA_TYPE_CLOB, SQL_CHARSETFORM_NCHAR},
    {"CLOB_UTF16", ORA_TYPE_CLOB, SQL_CHARSETFORM_UTF16},
    {"BLOB", ORA_TYPE_BLOB, SQL_CHARSETFORM_IMPLICIT},
    {"BFILE", ORA_TYPE_BFILE, SQL_CHARSETFORM_IMPLICIT},
    {"CFILE", 115, SQL_CHARSETFORM_IMPLICIT},
    {"TIMESTAMP", ORA_TYPE_TIMESTAMP, SQL_CHARSETFORM_IMPLICIT},
    {"TIMESTAMP WITH TIME ZONE", ORA_TYPE_TIMESTAMP_TZ, SQL_CHARSETFORM_IMPLICIT},
    {"INTERVAL YEAR TO MONTH", ORA_TYPE_INTERVAL_YM, SQL_CHARSETFORM_IMPLICIT},
    {"INTERVAL DAY TO SECOND", ORA_TYPE_INTERVAL_DS, SQL_CHARSETFORM_IMPLICIT},
    {"UROWID", 208, SQL_CHARSETFORM_IMPLICIT},
    {"TIMESTAMP WITH LOCAL TIME ZONE", ORA_TYPE_TIMESTAMP_LTZ, SQL_CHARSETFORM_IMPLICIT},
};

bool is_national(int charsetform) {
    return charsetform == SQL_CHARSETFORM_NCHAR || charsetform == SQL_CHARSETFORM_UTF16;
}

// The type's name for messages.
std::string type_label(int type_code, int charsetform) {
    const int form = is_national(charsetform) ? charsetform : SQL_CHARSETFORM_IMPLICIT;
    for (const type_name_t& t : TYPE_NAMES)
        if (t.type_code == type_code && t.charsetform == form) return t.name;
    for (const type_name_t& t : TYPE_NAMES)
        if (t.type_code == type_code) return t.name;
    return "type " + std::to_string(type_code);
}

void append_vfmt(std::string& s, const char* fmt, va_list ap) {
    char buf[160];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
        s.append(buf, static_cast<size_t>(n));
    } else if (n > 0) {
        // Longer than any text here is: formatted again at its full size, never cut.
        const size_t at = s.size();
        s.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(s.data() + at, static_cast<size_t>(n) + 1, fmt, again);
        s.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

void append_fmt(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append_fmt(std::string& s, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    append_vfmt(s, fmt, ap);
    va_end(ap);
}

// Two decimal digits.
void append_pair(std::string& s, unsigned v) {
    s.push_back(static_cast<char>('0' + v / 10));
    s.push_back(static_cast<char>('0' + v % 10));
}

uint32_t be32(const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Text as a SQL string literal: quotes doubled; a zero byte, which a literal cannot hold, joined
// in as CHR(0).
void append_quoted(std::string& s, const unsigned char* p, size_t n) {
    s.push_back('\'');
    for (size_t i = 0; i < n; ++i) {
        const char c = static_cast<char>(p[i]);
        if (c == '\'') {
            s += "''";
        } else if (c == '\0') {
            s += "'||CHR(0)||'";
        } else {
            s.push_back(c);
        }
    }
    s.push_back('\'');
}
void append_quoted(std::string& s, std::string_view t) {
    append_quoted(s, reinterpret_cast<const unsigned char*>(t.data()), t.size());
}

void append_hex_byte(std::string& s, unsigned char b) {
    s.push_back(HEX[b >> 4]);
    s.push_back(HEX[b & 0xF]);
}

// UTF-16 code units, big-endian or in the host's order.
uint16_t utf16_unit(const unsigned char* p, bool big_endian) {
    if (big_endian) return be16(p);
    uint16_t u;
    memcpy(&u, p, 2);
    return u;
}

void append_unit_escape(std::string& s, uint16_t u) {
    s.push_back('\\');
    append_hex_byte(s, static_cast<unsigned char>(u >> 8));
    append_hex_byte(s, static_cast<unsigned char>(u & 0xFF));
}

// UTF-16 text as UNISTR('\hhhh...'): exact for every character, whatever the client's character set.
void append_unistr(std::string& s, const std::string& utf16, bool big_endian) {
    s += "UNISTR('";
    const auto* p = reinterpret_cast<const unsigned char*>(utf16.data());
    for (size_t i = 0; i + 1 < utf16.size(); i += 2) append_unit_escape(s, utf16_unit(p + i, big_endian));
    s += "')";
}

// Strict UTF-8 to UTF-16 in the host's order; false at the first byte that is not valid UTF-8
// (overlong forms, surrogates and code points above U+10FFFF included), with its offset.
bool utf8_to_utf16(const unsigned char* p, size_t n, std::string& out, size_t* bad_at) {
    out.clear();
    out.reserve(2 * n);
    auto put = [&out](uint16_t u) { out.append(reinterpret_cast<const char*>(&u), 2); };
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        uint32_t cp;
        size_t len;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            cp = b & 0x1Fu;
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            cp = b & 0x0Fu;
            len = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            cp = b & 0x07u;
            len = 4;
        } else {
            *bad_at = i;
            return false;
        }
        if (len > n - i) {
            *bad_at = i;
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                *bad_at = i;
                return false;
            }
            cp = cp << 6 | (p[i + k] & 0x3Fu);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
            *bad_at = i;
            return false;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(static_cast<uint16_t>(0xD800 + (cp >> 10)));
            put(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            put(static_cast<uint16_t>(cp));
        }
        i += len;
    }
    return true;
}

// ---- Date and time fields ---------------------------------------------------------------------

struct date_fields {
    int year;  // negative before the year 1 (there is no year 0)
    unsigned month, day, hour, minute, second;
};

// The seven bytes of a DATE (and of the first part of every TIMESTAMP): century and year of the
// century in excess 100 (both below 100 before the year 1), month, day, then hour, minute and
// second in excess 1.
const char* decode_date(const unsigned char* b, date_fields& d) {
    const int century = b[0] - 100, year = b[1] - 100;
    if (b[0] == 0 || b[1] == 0 || (century > 0 && year < 0) || (century < 0 && year > 0) || (century == 0 && year == 0))
        return "year";
    d.year = century * 100 + year;
    d.month = b[2];
    d.day = b[3];
    if (d.month < 1 || d.month > 12) return "month";
    if (d.day < 1 || d.day > 31) return "day";
    if (b[4] < 1 || b[4] > 24) return "hour";
    if (b[5] < 1 || b[5] > 60) return "minute";
    if (b[6] < 1 || b[6] > 60) return "second";
    d.hour = b[4] - 1u;
    d.minute = b[5] - 1u;
    d.second = b[6] - 1u;
    return nullptr;
}

// "yyyy.mm.dd hh24:mi:ss"; a year before 1 as "-yyyy".
void append_date(std::string& s, const date_fields& d) {
    const int year = d.year < 0 ? -d.year : d.year;
    if (d.year < 0) s.push_back('-');
    append_fmt(s, "%04d.%02u.%02u %02u:%02u:%02u", year, d.month, d.day, d.hour, d.minute, d.second);
}

// The date format of a literal: a year before 1 needs the signed year element to be read back.
const char* year_format(const date_fields& d) { return d.year < 0 ? "syyyy" : "yyyy"; }

// ---- Rendering ------------------------------------------------------------------------------

class renderer {
public:
    renderer(const sql_value_column_t& c, const sql_value_settings_t& s, sql_value_mode mode, sql_value_t& out)
        : c_(c), s_(s), literal_(mode == sql_value_mode::literal), out_(out) {}

    bool run();

private:
    bool fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    bool fail_length(const char* what);
    bool null_value() {
        out_.is_null = true;
        out_.data = "NULL";
        return true;
    }
    const unsigned char* p() const { return c_.data; }
    uint32_t n() const { return c_.length; }

    bool text(int dtype, uint32_t max_bytes);
    bool national_text(uint32_t max_bytes);
    bool utf16_text();
    bool bytes(int dtype, uint32_t max_bytes);
    bool number();
    bool binary_float(bool is_double);
    bool date();
    bool timestamp(bool local_time_zone);
    bool timestamp_tz();
    bool interval_ds();
    bool interval_ym();
    bool bfile();
    const char* number_text(std::string& t) const;

    const sql_value_column_t& c_;
    const sql_value_settings_t& s_;
    bool literal_;
    sql_value_t& out_;
    bool is_null_ = false;
};

bool renderer::fail(const char* fmt, ...) {
    out_.data.clear();
    out_.sqlval2.clear();
    out_.error = "column ";
    out_.error.append(c_.name.empty() ? std::string_view("(no name)") : c_.name);
    out_.error += ": ";
    va_list ap;
    va_start(ap, fmt);
    append_vfmt(out_.error, fmt, ap);
    va_end(ap);
    return false;
}

bool renderer::fail_length(const char* what) {
    return fail("%s value of %u bytes: %s", type_label(c_.type_code, c_.charsetform).c_str(), n(), what);
}

bool renderer::run() {
    if (n() > 0 && !p()) return fail("%u bytes without data", n());
    is_null_ = c_.is_null || n() == 0;
    // The formatting and bind types are those of the column also for a NULL, so that a statement's
    // placeholders do not depend on which of its values are NULL.
    const bool internal = !literal_ && s_.apply_oci_passthrough_types;
    switch (c_.type_code) {
        case ORA_TYPE_VARCHAR2:
        case ORA_TYPE_VARCHAR:
            return is_national(c_.charsetform) ? national_text(MAX_VARCHAR2) : text(SQL_DTYPE_CHAR, MAX_VARCHAR2);
        case ORA_TYPE_CHAR:
            return is_national(c_.charsetform) ? national_text(MAX_CHAR) : text(SQL_DTYPE_CHAR, MAX_CHAR);
        case ORA_TYPE_LONG:
            return text(SQL_DTYPE_LONG, UINT32_MAX);
        case ORA_TYPE_CLOB:
            // LOB data: a CLOB in the database's character set, or UTF-16 (NCLOB, and a CLOB of a
            // multi-byte database).
            if (!is_national(c_.charsetform)) return text(SQL_DTYPE_CHAR, UINT32_MAX);
            out_.dtype = SQL_DTYPE_NCHAR;
            return is_null_ ? null_value() : utf16_text();
        case ORA_TYPE_RAW:
            return bytes(SQL_DTYPE_RAW, MAX_RAW);
        case ORA_TYPE_LONG_RAW:
            return bytes(SQL_DTYPE_LONG_RAW, UINT32_MAX);
        case ORA_TYPE_BLOB:
            return bytes(SQL_DTYPE_RAW, UINT32_MAX);
        case ORA_TYPE_NUMBER:
            out_.formatting_type = internal ? SQL_FMT_INTERNAL : SQL_FMT_NUMBER;
            if (internal) out_.dtype = SQL_DTYPE_NUMBER;
            return is_null_ ? null_value() : number();
        case ORA_TYPE_BINARY_FLOAT:
        case ORA_TYPE_BINARY_DOUBLE:
            return is_null_ ? null_value() : binary_float(c_.type_code == ORA_TYPE_BINARY_DOUBLE);
        case ORA_TYPE_DATE:
            out_.formatting_type = internal ? SQL_FMT_INTERNAL : SQL_FMT_DATE;
            if (internal) out_.dtype = SQL_DTYPE_DATE;
            return is_null_ ? null_value() : date();
        case ORA_TYPE_TIMESTAMP:
            out_.formatting_type = SQL_FMT_TIMESTAMP;
            return is_null_ ? null_value() : timestamp(false);
        case ORA_TYPE_TIMESTAMP_LTZ:
            out_.formatting_type = SQL_FMT_TIMESTAMP_LTZ;
            return is_null_ ? null_value() : timestamp(true);
        case ORA_TYPE_TIMESTAMP_TZ:
            // A NULL binds NULL twice.
            out_.formatting_type = SQL_FMT_TIMESTAMP_TZ;
            return is_null_ ? null_value() : timestamp_tz();
        case ORA_TYPE_INTERVAL_DS:
            out_.formatting_type = SQL_FMT_INTERVAL_DS;
            return is_null_ ? null_value() : interval_ds();
        case ORA_TYPE_INTERVAL_YM:
            out_.formatting_type = SQL_FMT_INTERVAL_YM;
            return is_null_ ? null_value() : interval_ym();
        case ORA_TYPE_BFILE:
            out_.formatting_type = SQL_FMT_BFILE;
            return is_null_ ? null_value() : bfile();
        default:
            // A NULL is NULL whatever its type; a value needs a rendering of its own.
            if (is_null_) return null_value();
            return fail("values of type %s cannot be rendered", type_label(c_.type_code, c_.charsetform).c_str());
    }
}

bool renderer::text(int dtype, uint32_t max_bytes) {
    out_.dtype = dtype;
    if (is_null_) return null_value();
    if (n() > max_bytes) return fail_length("longer than the type allows");
    if (literal_)
        append_quoted(out_.data, p(), n());
    else
        out_.data.assign(reinterpret_cast<const char*>(p()), n());
    return true;
}

bool renderer::national_text(uint32_t max_bytes) {
    if (s_.nchar_handling < 1 || s_.nchar_handling > 4)
        return fail("Invalid NCHAR handling configured: %d.", s_.nchar_handling);
    if (s_.nchar_handling == 3 && runtime_engine() == engine_kind::mine)
        ui_fatal(-6197, "Cannot convert to UTF-8 on mine - this should never been attempted.\n");
    out_.dtype = s_.nchar_handling == 1   ? SQL_DTYPE_NCHAR
                 : s_.nchar_handling == 3 ? SQL_DTYPE_NCHAR_UTF16
                                          : SQL_DTYPE_CHAR;
    if (is_null_) return null_value();
    if (n() > max_bytes) return fail_length("longer than the type allows");
    switch (s_.nchar_handling) {
        case 1:
            return utf16_text();
        case 3: {
            std::string utf16;
            size_t bad_at = 0;
            if (!utf8_to_utf16(p(), n(), utf16, &bad_at))
                return fail("%s value is not valid UTF-8 at byte %zu", type_label(c_.type_code, c_.charsetform).c_str(),
                            bad_at);
            if (literal_)
                append_unistr(out_.data, utf16, false);
            else
                out_.data = std::move(utf16);
            return true;
        }
        default:
            // Text in the client's character set like any other; a literal marks it national so
            // that it is not squeezed through the database character set.
            if (literal_) {
                out_.data.push_back('N');
                append_quoted(out_.data, p(), n());
            } else {
                out_.data.assign(reinterpret_cast<const char*>(p()), n());
            }
            return true;
    }
}

// National text as stored: UTF-16, big-endian, bound unchanged (the session layer puts it in the
// order its binds want).
bool renderer::utf16_text() {
    if (n() % 2 != 0) return fail_length("UTF-16 text needs an even number of bytes");
    if (literal_)
        append_unistr(out_.data, std::string(reinterpret_cast<const char*>(p()), n()), true);
    else
        out_.data.assign(reinterpret_cast<const char*>(p()), n());
    return true;
}

bool renderer::bytes(int dtype, uint32_t max_bytes) {
    out_.formatting_type = SQL_FMT_RAW;
    out_.dtype = dtype;
    if (is_null_) return null_value();
    if (n() > max_bytes) return fail_length("longer than the type allows");
    if (literal_) {
        out_.data.reserve(2 * size_t{n()} + 2);
        out_.data.push_back('\'');
        for (uint32_t i = 0; i < n(); ++i) append_hex_byte(out_.data, p()[i]);
        out_.data.push_back('\'');
    } else {
        out_.data.assign(reinterpret_cast<const char*>(p()), n());
    }
    return true;
}

// NUMBER: an exponent byte and up to 20 base-100 digits, most significant first. A positive
// number has the exponent byte 0xC1 + e (value = sum of digit_i * 100^(e - i)) and digit bytes
// digit + 1; a negative one has 0x3E - e, digit bytes 101 - digit and, when it has fewer than 20
// digits, the terminator byte 102. Zero is the single byte 0x80. The text keeps every digit pair
// written (1.50 stays 1.50) and has no leading zero (.5, -.1828). Returns what is wrong, or null.
const char* renderer::number_text(std::string& t) const {
    const unsigned char* b = p();
    if (n() > MAX_NUMBER) return "longer than 22 bytes";
    if (n() == 1 && b[0] == 0x80) {
        t = "0";
        return nullptr;
    }
    const bool negative = b[0] < 0x80;
    size_t digits = n() - 1;
    if (negative && digits > 0 && b[digits] == 102) --digits;
    if (digits == 0) return "no digits (an infinity, or a cut value)";
    if (digits > 20) return "more than 20 digit bytes";
    const int e = negative ? 0x3E - b[0] : b[0] - 0xC1;
    unsigned pair[20];
    for (size_t i = 0; i < digits; ++i) {
        const unsigned v = b[1 + i];
        if (negative ? (v < 2 || v > 101) : (v < 1 || v > 100)) return "a digit byte out of range";
        pair[i] = negative ? 101 - v : v - 1;
    }
    if (pair[0] == 0) return "a leading zero digit";
    if (negative) t.push_back('-');
    if (e >= 0) {
        for (int i = 0; i <= e; ++i) {
            const unsigned v = static_cast<size_t>(i) < digits ? pair[i] : 0;
            if (i == 0 && v < 10)
                t.push_back(static_cast<char>('0' + v));
            else
                append_pair(t, v);
        }
        if (digits > static_cast<size_t>(e) + 1) {
            t.push_back('.');
            for (size_t i = static_cast<size_t>(e) + 1; i < digits; ++i) append_pair(t, pair[i]);
        }
    } else {
        t.push_back('.');
        for (int i = 0; i < -e - 1; ++i) t += "00";
        for (size_t i = 0; i < digits; ++i) append_pair(t, pair[i]);
    }
    return nullptr;
}

bool renderer::number() {
    std::string t;
    if (const char* why = number_text(t)) return fail("NUMBER value %s", why);
    if (out_.formatting_type == SQL_FMT_INTERNAL)
        out_.data.assign(reinterpret_cast<const char*>(p()), n());
    else
        out_.data = std::move(t);
    return true;
}

// BINARY_FLOAT and BINARY_DOUBLE: IEEE 754, big-endian, with the sign bit inverted for positive
// numbers and all bits inverted for negative ones, so that the bytes sort as the numbers do. The
// text is the shortest that reads back to the same number; it binds as text, which the target
// converts to the column's type. Literals carry the f/d suffix that makes them binary numbers
// (a NUMBER literal cannot hold the double's range) and the named constants for NaN and infinity.
bool renderer::binary_float(bool is_double) {
    if (n() != (is_double ? 8u : 4u)) return fail_length(is_double ? "8 bytes expected" : "4 bytes expected");
    uint64_t bits = 0;
    for (uint32_t i = 0; i < n(); ++i) bits = bits << 8 | p()[i];
    const uint64_t sign = is_double ? uint64_t{1} << 63 : uint64_t{1} << 31;
    bits = (bits & sign) ? bits ^ sign : ~bits & (is_double ? ~uint64_t{0} : 0xFFFFFFFFu);
    char buf[40];
    std::to_chars_result r;
    double v;
    if (is_double) {
        v = std::bit_cast<double>(bits);
        r = std::to_chars(buf, buf + sizeof buf, v);
    } else {
        const float f = std::bit_cast<float>(static_cast<uint32_t>(bits));
        v = f;
        r = std::to_chars(buf, buf + sizeof buf, f);
    }
    const char* prefix = is_double ? "BINARY_DOUBLE_" : "BINARY_FLOAT_";
    if (std::isnan(v)) {
        out_.data = literal_ ? std::string(prefix) + "NAN" : "NaN";
    } else if (std::isinf(v)) {
        if (literal_)
            out_.data = std::string(v < 0 ? "-" : "") + prefix + "INFINITY";
        else
            out_.data = v < 0 ? "-Inf" : "Inf";
    } else {
        out_.data.assign(buf, r.ptr);
        if (literal_) out_.data.push_back(is_double ? 'd' : 'f');
    }
    return true;
}

bool renderer::date() {
    if (n() != 7) return fail_length("7 bytes expected");
    date_fields d;
    if (const char* field = decode_date(p(), d)) return fail("DATE value with an invalid %s", field);
    if (out_.formatting_type == SQL_FMT_INTERNAL) {
        out_.data.assign(reinterpret_cast<const char*>(p()), n());
        return true;
    }
    if (literal_) out_.data = "to_date('";
    append_date(out_.data, d);
    if (literal_) append_fmt(out_.data, "','%s.mm.dd hh24:mi:ss')", year_format(d));
    return true;
}

// TIMESTAMP: the seven bytes of a DATE, then (11 bytes) the nanoseconds as a big-endian 32-bit
// number; a value without fraction is stored in 7 bytes. WITH LOCAL TIME ZONE is stored alike, in
// the source database's time zone.
bool renderer::timestamp(bool local_time_zone) {
    if (n() != 7 && n() != 11) return fail_length("7 or 11 bytes expected");
    date_fields d;
    if (const char* field = decode_date(p(), d))
        return fail("%s value with an invalid %s", type_label(c_.type_code, c_.charsetform).c_str(), field);
    const uint32_t nanos = n() == 11 ? be32(p() + 7) : 0;
    if (nanos > 999999999)
        return fail("%s value with an invalid fraction", type_label(c_.type_code, c_.charsetform).c_str());
    std::string& s = out_.data;
    if (literal_) s = local_time_zone ? "to_timestamp_tz('" : "to_timestamp('";
    append_date(s, d);
    append_fmt(s, ".%09u", nanos);
    if (local_time_zone) {
        s.push_back(' ');
        const std::string_view zone = s_.timezone.empty() ? std::string_view("+00:00") : s_.timezone;
        if (literal_) {
            // The zone comes from a setting: quoted like any text (the opening quote is ours).
            std::string quoted;
            append_quoted(quoted, zone);
            s.append(quoted, 1, quoted.size() - 2);
        } else {
            s.append(zone);
        }
    }
    if (literal_) append_fmt(s, "','%s.mm.dd hh24:mi:ss.ff%s')", year_format(d), local_time_zone ? " tzr" : "");
    return true;
}

// TIMESTAMP WITH TIME ZONE: the UTC time as a TIMESTAMP (7 bytes, or 11 with nanoseconds), then
// the zone: hours + 20 and minutes + 60, both carrying the offset's sign. A zone stored as a region
// (first zone byte with its high bit set) has no offset in the value.
//
// The UTC time goes out with the zone's offset, which names the wrong instant, so a second bind,
// the offset as an interval, moves it back: to_timestamp_tz(utc ' +05:30') + '+0 5:30:00' is the
// original instant in the original zone.
bool renderer::timestamp_tz() {
    if (n() != 9 && n() != 13) return fail_length("9 or 13 bytes expected");
    date_fields d;
    if (const char* field = decode_date(p(), d))
        return fail("TIMESTAMP WITH TIME ZONE value with an invalid %s", field);
    const uint32_t nanos = n() == 13 ? be32(p() + 7) : 0;
    if (nanos > 999999999) return fail("TIMESTAMP WITH TIME ZONE value with an invalid fraction");
    const unsigned char zh = p()[n() - 2], zm = p()[n() - 1];
    if (zh & 0x80) return fail("TIMESTAMP WITH TIME ZONE value with a time zone region: only offsets can be rendered");
    const int offset = (zh - 20) * 60 + (zm - 60);
    if (zm < 1 || zm > 119 || offset < -14 * 60 || offset > 14 * 60)
        return fail("TIMESTAMP WITH TIME ZONE value with an invalid zone offset");
    const char sign = offset < 0 ? '-' : '+';
    const int hours = (offset < 0 ? -offset : offset) / 60, minutes = (offset < 0 ? -offset : offset) % 60;

    std::string utc;
    append_date(utc, d);
    append_fmt(utc, ".%09u %c%02d:%02d", nanos, sign, hours, minutes);
    std::string interval;
    append_fmt(interval, "%c0 %d:%02d:00", sign, hours, minutes);
    if (literal_) {
        out_.data = "to_timestamp_tz('";
        out_.data += utc;
        append_fmt(out_.data, "','%s.mm.dd hh24:mi:ss.ff tzh:tzm') + to_dsinterval('%s')", year_format(d),
                   interval.c_str());
    } else {
        out_.data = std::move(utc);
        out_.sqlval2 = std::move(interval);
    }
    return true;
}

// INTERVAL DAY TO SECOND: days as a big-endian 32-bit number + 2^31, hours, minutes and seconds
// + 60, nanoseconds as a big-endian 32-bit number + 2^31. All fields carry the interval's sign;
// the text carries it once, in front: "-0 12:0:0.000000000".
bool renderer::interval_ds() {
    if (n() != 11) return fail_length("11 bytes expected");
    const int64_t days = int64_t{be32(p())} - (int64_t{1} << 31);
    const int hours = p()[4] - 60, minutes = p()[5] - 60, seconds = p()[6] - 60;
    const int64_t nanos = int64_t{be32(p() + 7)} - (int64_t{1} << 31);
    const bool negative = days < 0 || hours < 0 || minutes < 0 || seconds < 0 || nanos < 0;
    const bool positive = days > 0 || hours > 0 || minutes > 0 || seconds > 0 || nanos > 0;
    if ((negative && positive) || days > 999999999 || days < -999999999 || hours > 23 || hours < -23 || minutes > 59 ||
        minutes < -59 || seconds > 59 || seconds < -59 || nanos > 999999999 || nanos < -999999999)
        return fail("INTERVAL DAY TO SECOND value with a field out of range or of the other sign");
    auto abs64 = [](int64_t v) { return v < 0 ? -v : v; };
    if (literal_) out_.data = "to_dsinterval('";
    append_fmt(out_.data, "%c%lld %d:%d:%d.%09lld", negative ? '-' : '+', static_cast<long long>(abs64(days)),
               hours < 0 ? -hours : hours, minutes < 0 ? -minutes : minutes, seconds < 0 ? -seconds : seconds,
               static_cast<long long>(abs64(nanos)));
    if (literal_) out_.data += "')";
    return true;
}

// INTERVAL YEAR TO MONTH: years as a big-endian 32-bit number + 2^31, months + 60; "+1-2".
bool renderer::interval_ym() {
    if (n() != 5) return fail_length("5 bytes expected");
    const int64_t years = int64_t{be32(p())} - (int64_t{1} << 31);
    const int months = p()[4] - 60;
    if ((years < 0 && months > 0) || (years > 0 && months < 0) || years > 999999999 || years < -999999999 ||
        months > 11 || months < -11)
        return fail("INTERVAL YEAR TO MONTH value with a field out of range or of the other sign");
    const bool negative = years < 0 || months < 0;
    if (literal_) out_.data = "to_yminterval('";
    append_fmt(out_.data, "%c%lld-%d", negative ? '-' : '+', static_cast<long long>(years < 0 ? -years : years),
               months < 0 ? -months : months);
    if (literal_) out_.data += "')";
    return true;
}

// BFILE: a locator whose directory name's length is the big-endian 16-bit number at byte 16, the
// name following it; then the file name's length (16 bits, big-endian) and the file name. The
// value is the BFILENAME expression itself (a statement holding it cannot be cached).
bool renderer::bfile() {
    const unsigned char* b = p();
    if (n() < 20) return fail_length("shorter than a BFILE locator");
    const uint32_t dir_len = be16(b + 16);
    if (dir_len > n() - 20) return fail_length("the directory name does not fit");
    const uint32_t file_at = 18 + dir_len + 2;
    const uint32_t file_len = be16(b + file_at - 2);
    if (file_len > n() - file_at) return fail_length("the file name does not fit");
    out_.can_cache = false;
    out_.data = "BFILENAME(";
    append_quoted(out_.data, b + 18, dir_len);
    out_.data.push_back(',');
    append_quoted(out_.data, b + file_at, file_len);
    out_.data.push_back(')');
    return true;
}

}  // namespace

bool sql_value(const sql_value_column_t& column, const sql_value_settings_t& settings, sql_value_mode mode,
               sql_value_t& out) {
    out.data.clear();
    out.sqlval2.clear();
    out.error.clear();
    out.formatting_type = SQL_FMT_TEXT;
    out.dtype = SQL_DTYPE_CHAR;
    out.is_null = false;
    out.can_cache = true;
    return renderer(column, settings, mode, out).run();
}

void sql_value_bind_text(const sql_value_t& value, std::string& out) {
    if (!value.is_valid()) {
        out += "<invalid>";
        return;
    }
    if (value.is_null) {
        out += "NULL";
        return;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(value.data.data());
    const size_t n = value.data.size();
    switch (value.dtype) {
        case SQL_DTYPE_RAW:
        case SQL_DTYPE_LONG_RAW:
        case SQL_DTYPE_NUMBER:
        case SQL_DTYPE_DATE:
            out.reserve(out.size() + 4 * n);
            for (size_t i = 0; i < n; ++i) {
                out += "\\x";
                append_hex_byte(out, b[i]);
            }
            break;
        case SQL_DTYPE_NCHAR:
        case SQL_DTYPE_NCHAR_UTF16:
            for (size_t i = 0; i + 1 < n; i += 2)
                append_unit_escape(out, utf16_unit(b + i, value.dtype == SQL_DTYPE_NCHAR));
            break;
        default:
            out += value.data;
    }
    if (value.formatting_type == SQL_FMT_TIMESTAMP_TZ) {
        out.push_back(',');
        out += value.sqlval2;
    }
}

void sql_value_type_by_name(std::string_view name, int* type_code, int* charsetform) {
    for (const type_name_t& t : TYPE_NAMES) {
        if (name == t.name) {
            *type_code = t.type_code;
            *charsetform = t.charsetform;
            return;
        }
    }
    *type_code = 0;
    *charsetform = SQL_CHARSETFORM_IMPLICIT;
}

std::string sql_value_timezone(const char* setting) {
    return setting && *setting ? std::string(setting) : std::string("+00:00");
}
