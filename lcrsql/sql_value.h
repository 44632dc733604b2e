// Column value rendering: one column value, in the internal format Oracle stores in a row (and the
// PLOG carries in its value tags), turned into what the SQL generator needs: a bind value with the
// formatting type that chooses the conversion placed around its placeholder, or a complete SQL
// literal for statements run without binds and for logs.
//
// The input is a plain description of the value (type, charset form, bytes, NULL flag) so that
// every caller can use it: the LCR decoding, the mine engine's dictionary maintenance, tools.
// Nothing here calls the host or touches shared state, so applier threads call it at will; the
// one exception is the mine engine being asked to convert national text to UTF-16, which is an
// engine fault and stops it. The texts live in the caller's sql_value_t, on the plain heap like
// the thread-safe allocator's blocks, and are reused from value to value.
//
// A value that cannot be rendered (a type without a rendering, a byte count its type does not
// allow, bytes that are not a valid encoding) never comes back as an empty text, which would be a
// silent NULL in an INSERT or a false conflict in a WHERE clause: the result carries an error
// message naming the column, and the statement that holds it must be marked invalid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Oracle type codes, as the dictionary holds them (the type names of `datatype_by_id`).
inline constexpr int ORA_TYPE_VARCHAR2 = 1;  // national: NVARCHAR2
inline constexpr int ORA_TYPE_NUMBER = 2;    // also FLOAT
inline constexpr int ORA_TYPE_LONG = 8;
inline constexpr int ORA_TYPE_VARCHAR = 9;  // national: NCHAR VARYING
inline constexpr int ORA_TYPE_DATE = 12;
inline constexpr int ORA_TYPE_RAW = 23;
inline constexpr int ORA_TYPE_LONG_RAW = 24;
inline constexpr int ORA_TYPE_ROWID = 69;
inline constexpr int ORA_TYPE_CHAR = 96;  // national: NCHAR
inline constexpr int ORA_TYPE_BINARY_FLOAT = 100;
inline constexpr int ORA_TYPE_BINARY_DOUBLE = 101;
inline constexpr int ORA_TYPE_CLOB = 112;  // national: NCLOB
inline constexpr int ORA_TYPE_BLOB = 113;
inline constexpr int ORA_TYPE_BFILE = 114;
inline constexpr int ORA_TYPE_TIMESTAMP = 180;
inline constexpr int ORA_TYPE_TIMESTAMP_TZ = 181;
inline constexpr int ORA_TYPE_INTERVAL_YM = 182;
inline constexpr int ORA_TYPE_INTERVAL_DS = 183;
inline constexpr int ORA_TYPE_TIMESTAMP_LTZ = 231;

// Charset forms: the database character set, the national one, and the UTF-16 storage of a CLOB
// in a multi-byte database (the PLOG's "CLOB_UTF16"), whose bytes are those of national text.
inline constexpr int SQL_CHARSETFORM_IMPLICIT = 1;
inline constexpr int SQL_CHARSETFORM_NCHAR = 2;
inline constexpr int SQL_CHARSETFORM_UTF16 = 3;

// Formatting types: which conversion the SQL generator puts around a bind's placeholder. Dates
// and timestamps before the year 1 come with a leading "-" ("-4712.01.01 00:00:00"), which only the
// signed year element reads ('syyyy.mm.dd ...'; our literals use it for such values).
inline constexpr int SQL_FMT_TEXT = 0;           // ":n"
inline constexpr int SQL_FMT_DATE = 1;           // to_date(:n,'yyyy.mm.dd hh24:mi:ss')
inline constexpr int SQL_FMT_NUMBER = 2;         // to_number(:n)
inline constexpr int SQL_FMT_INTERVAL_DS = 3;    // to_dsinterval(:n)
inline constexpr int SQL_FMT_INTERVAL_YM = 4;    // to_yminterval(:n)
inline constexpr int SQL_FMT_TIMESTAMP = 5;      // to_timestamp(:n, 'yyyy.mm.dd hh24:mi:ss.ff')
inline constexpr int SQL_FMT_TIMESTAMP_LTZ = 6;  // to_timestamp_tz(:n, 'yyyy.mm.dd hh24:mi:ss.ff tzr')
inline constexpr int SQL_FMT_BFILE = 7;          // the BFILENAME expression itself; the bind is empty
inline constexpr int SQL_FMT_TIMESTAMP_TZ = 8;   // to_timestamp_tz(:n, '... tzh:tzm') + to_dsinterval(:n+1)
inline constexpr int SQL_FMT_RAW = 9;            // ":n", bytes
inline constexpr int SQL_FMT_INTERNAL = 10;      // ":n", DATE or NUMBER internal bytes

// Bind data types (the OCI external type codes where one exists; 101 and 102 are our own).
inline constexpr int SQL_DTYPE_CHAR = 1;
inline constexpr int SQL_DTYPE_NUMBER = 2;  // NUMBER internal bytes
inline constexpr int SQL_DTYPE_LONG = 8;
inline constexpr int SQL_DTYPE_DATE = 12;  // DATE internal bytes
inline constexpr int SQL_DTYPE_RAW = 23;
inline constexpr int SQL_DTYPE_LONG_RAW = 24;
inline constexpr int SQL_DTYPE_NCHAR = 101;        // national text as stored: UTF-16, big-endian
inline constexpr int SQL_DTYPE_NCHAR_UTF16 = 102;  // UTF-8 converted to UTF-16 in the host's order

// One column value.
struct sql_value_column_t {
    int type_code = 0;  // Oracle type code (ORA_TYPE_*); 0 when the type is not known
    int charsetform = SQL_CHARSETFORM_IMPLICIT;
    std::string_view name;  // the column's name, for messages
    const unsigned char* data = nullptr;
    uint32_t length = 0;  // bytes at `data`; values may hold zero bytes
    // NULL. A value of no bytes is NULL too: the PLOG writes a NULL with byte count 0, and Oracle
    // stores an empty string as NULL.
    bool is_null = false;
};

// How values are rendered: the applier's configuration in the apply engine.
struct sql_value_settings_t {
    // National text (NCHAR, NVARCHAR2, NCHAR VARYING): 1 = bind the stored UTF-16 unchanged;
    // 2 and 4 = as other text; 3 = convert from UTF-8 to UTF-16 (apply engine only).
    int nchar_handling = 2;
    // Bind DATE and NUMBER values as their internal bytes (bind mode only).
    int apply_oci_passthrough_types = 0;
    // The source database's time zone, appended to TIMESTAMP WITH LOCAL TIME ZONE values; empty
    // means "+00:00" (see sql_value_timezone). Not owned: the text must outlive the settings.
    std::string_view timezone = "+00:00";
};

enum class sql_value_mode {
    bind,     // the bind value and its formatting type
    literal,  // a complete SQL literal or expression
};

struct sql_value_t {
    // Bind mode: the bind's bytes (text, or raw bytes for the binary bind types). Literal mode:
    // the SQL text. "NULL" for a NULL value.
    std::string data;
    // TIMESTAMP WITH TIME ZONE in bind mode: the second bind, the zone offset as a day-to-second
    // interval that moves the UTC time to the zone's local time. Empty otherwise.
    std::string sqlval2;
    // Why the value cannot be rendered, naming the column; empty when it was rendered.
    std::string error;
    int formatting_type = SQL_FMT_TEXT;
    int dtype = SQL_DTYPE_CHAR;
    bool is_null = false;
    // A statement holding this value must not be cached: its text depends on the value (BFILE).
    bool can_cache = true;

    bool is_valid() const { return error.empty(); }
    // The bind length in bytes.
    uint32_t length() const { return static_cast<uint32_t>(data.size()); }
};

// Renders `column` into `out` (whose buffers are reused); returns out.is_valid().
bool sql_value(const sql_value_column_t& column, const sql_value_settings_t& settings, sql_value_mode mode,
               sql_value_t& out);

// Appends the bind text of a value rendered in bind mode, as traces and error logs show binds:
// text as it is, RAW, LONG RAW, BLOB and internal bytes as "\xhh" per byte, national UTF-16 as
// "\hhhh" per character unit, a NULL as "NULL"; a TIMESTAMP WITH TIME ZONE shows both binds
// separated by ",".
void sql_value_bind_text(const sql_value_t& value, std::string& out);

// The type code and charset form of a type name as the PLOG's column type tag carries it
// ("VARCHAR2", "NVARCHAR2", "TIMESTAMP WITH TIME ZONE", "CLOB_UTF16", ...). An unknown name gives
// type code 0, which renders as an error naming the column.
void sql_value_type_by_name(std::string_view name, int* type_code, int* charsetform);

// The time zone text for TIMESTAMP WITH LOCAL TIME ZONE from the SOURCE_TIMEZONE setting: the
// setting itself, or "+00:00" when it is unset (null) or empty. The caller keeps the text for as
// long as settings point to it.
std::string sql_value_timezone(const char* setting);
