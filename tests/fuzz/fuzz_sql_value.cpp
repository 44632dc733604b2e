// libFuzzer target for column value rendering. The first two bytes choose the type, the charset
// form, the national handling, pass-through and the mode; the rest is the value, as a PLOG value
// tag would carry it. Any bytes must render without a crash, an over-read or undefined behaviour,
// and the result must keep its promises:
// - a value that cannot be rendered has an error naming the column and no text;
// - a rendered value that is not NULL has a text (an empty one would bind as NULL);
// - a literal is SQL whose quotes pair up, and it holds no zero byte;
// - binary binds keep the value's bytes, and a NULL is "NULL" in both modes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lcrsql/sql_value.h"
#include "runtime/diag.h"
#include "tests/fuzz/dying_host.h"

namespace {

dying_host the_host;

constexpr int TYPES[] = {ORA_TYPE_VARCHAR2,    ORA_TYPE_NUMBER,       ORA_TYPE_LONG,          ORA_TYPE_VARCHAR,
                         ORA_TYPE_DATE,        ORA_TYPE_RAW,          ORA_TYPE_LONG_RAW,      ORA_TYPE_ROWID,
                         ORA_TYPE_CHAR,        ORA_TYPE_BINARY_FLOAT, ORA_TYPE_BINARY_DOUBLE, ORA_TYPE_CLOB,
                         ORA_TYPE_BLOB,        ORA_TYPE_BFILE,        ORA_TYPE_TIMESTAMP,     ORA_TYPE_TIMESTAMP_TZ,
                         ORA_TYPE_INTERVAL_YM, ORA_TYPE_INTERVAL_DS,  ORA_TYPE_TIMESTAMP_LTZ, 0};

[[noreturn]] void broken(const char* what, const sql_value_t& v) {
    fprintf(stderr, "fuzz_sql_value: %s (error \"%s\", %zu bytes of text)\n", what, v.error.c_str(), v.data.size());
    abort();
}

bool quotes_pair_up(const std::string& sql) {
    size_t quotes = 0;
    for (char c : sql) quotes += c == '\'';
    return quotes % 2 == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool init = [] {
        runtime_set_engine(engine_kind::apply);
        host::install(&the_host);
        return true;
    }();
    (void)init;
    if (size < 2) return 0;
    sql_value_column_t c;
    c.type_code = TYPES[data[0] % std::size(TYPES)];
    c.charsetform = 1 + (data[0] / std::size(TYPES)) % 3;
    c.name = "C";
    c.data = data + 2;
    c.length = static_cast<uint32_t>(size - 2);
    sql_value_settings_t s;
    s.nchar_handling = data[1] & 7;  // 0 and 5 to 7 are invalid settings
    s.apply_oci_passthrough_types = (data[1] >> 3) & 1;
    s.timezone = (data[1] & 0x20) ? "Europe/Berlin" : "";
    const sql_value_mode mode = (data[1] & 0x40) ? sql_value_mode::literal : sql_value_mode::bind;

    sql_value_t v;
    const bool ok = sql_value(c, s, mode, v);
    if (ok != v.is_valid()) broken("the result and the error disagree", v);
    std::string bind_text;
    sql_value_bind_text(v, bind_text);
    if (!ok) {
        if (v.error.rfind("column C: ", 0) != 0) broken("an error that does not name the column", v);
        if (!v.data.empty() || !v.sqlval2.empty()) broken("an invalid value with a text", v);
        return 0;
    }
    if (v.is_null) {
        if (v.data != "NULL") broken("a NULL that is not NULL", v);
        return 0;
    }
    if (v.data.empty()) broken("an empty text for a value", v);
    if (bind_text.empty()) broken("an empty bind text for a value", v);
    if (mode == sql_value_mode::literal) {
        if (!quotes_pair_up(v.data)) broken("a literal whose quotes do not pair up", v);
        if (v.data.find('\0') != std::string::npos) broken("a literal holding a zero byte", v);
    } else if (v.dtype == SQL_DTYPE_RAW || v.dtype == SQL_DTYPE_LONG_RAW || v.dtype == SQL_DTYPE_NCHAR ||
               v.formatting_type == SQL_FMT_INTERNAL) {
        if (v.data != std::string(reinterpret_cast<const char*>(c.data), c.length))
            broken("binary bind bytes that differ from the value", v);
    }
    if ((v.formatting_type == SQL_FMT_TIMESTAMP_TZ && mode == sql_value_mode::bind) != !v.sqlval2.empty())
        broken("a zone interval where there is no time zone, or none where there is", v);
    return 0;
}
