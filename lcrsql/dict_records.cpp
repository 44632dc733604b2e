// Shared dictionary helpers: flag texts, decimal parsing, and the reader of the host's rows.
#include "lcrsql/dict_records.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "runtime/diag.h"
#include "runtime/memacc.h"

// flag() and YNconst() return these very addresses, so every flag text the dictionaries hold is
// one of two shared constants.
const char const_Y[] = "Y";
const char const_N[] = "N";

int YNconvert(const char* text) { return text && (text[0] == 'Y' || text[0] == 'y') ? 1 : 0; }

const char* YNconst(const char* text) { return YNconvert(text) ? const_Y : const_N; }

bool dict_parse_int64(std::string_view s, int64_t* out) {
    size_t i = 0;
    bool negative = false;
    // A leading sign is consumed and remembered; only '-' makes the value negative.
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    // An empty text or a bare sign such as "-" has no digits and is refused.
    if (i == s.size()) return false;
    uint64_t v = 0;
    // The magnitude may reach 2^63 only when negative, so "-9223372036854775808" parses while
    // "9223372036854775808" does not.
    const uint64_t limit = negative ? uint64_t{INT64_MAX} + 1 : uint64_t{INT64_MAX};
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        const auto d = static_cast<unsigned>(s[i] - '0');
        // This refuses before multiplying, since v*10 + d stays within limit exactly when v <=
        // (limit - d) / 10. With v = 922337203685477580 and d = 8, a positive limit gives
        // 922337203685477579 and refuses, while a negative limit gives 922337203685477580 and
        // accepts. *out is written only on success.
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
}

bool dict_parse_uint64(std::string_view s, uint64_t* out) {
    // Only '+' is stripped; a '-' then fails the digit test, so negative texts are refused.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        const auto d = static_cast<unsigned>(ch - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

char* dict_copy_text(int purpose, std::string_view v) {
    // One byte more than the view for the terminator, so an empty view yields a one-byte empty
    // string.
    auto* s = static_cast<char*>(malloc_c(purpose, static_cast<long long>(v.size()) + 1));
    if (!v.empty()) memcpy(s, v.data(), v.size());  // an empty view may have no data at all
    s[v.size()] = '\0';
    return s;
}

namespace {

// A value as it can be shown in a report: at most 60 bytes, unprintable bytes as '?'.
void printable(std::string_view v, char (&out)[80]) {
    size_t n = 0;
    // At most 60 bytes are shown; with "..." and the terminator that makes 64, within the 80-byte
    // buffer.
    for (; n < v.size() && n < 60; ++n) {
        const auto c = static_cast<unsigned char>(v[n]);
        out[n] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    out[n] = '\0';
    if (v.size() > 60) strcat(out, "...");
}

}  // namespace

int dict_row_reader::integer(int i) {
    int64_t v = 0;
    if (!number(i, &v)) return -1;
    // Accepts values from INT32_MIN to UINT32_MAX and keeps the low 32 bits, so 3000000000 comes
    // back as -1294967296.
    if (v < INT32_MIN || v > int64_t{UINT32_MAX}) bad_value(i, "a number outside 32 bits");
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

int dict_row_reader::bits(int i) {
    int64_t v = 0;
    if (const auto text = present(i)) {
        uint64_t u = 0;
        // Tries signed first, then unsigned, so both "-1" and "18446744073709551615" are accepted.
        // Only the low 32 bits stay, so 4294967301 gives 5.
        if (dict_parse_int64(*text, &v)) return static_cast<int32_t>(static_cast<uint32_t>(v));
        if (dict_parse_uint64(*text, &u)) return static_cast<int32_t>(static_cast<uint32_t>(u));
        bad_value(i, "not a number");
    }
    return -1;
}

int64_t dict_row_reader::scn(int i) {
    int64_t v = 0;
    return number(i, &v) ? v : -1;
}

uint64_t dict_row_reader::unsigned64(int i) {
    uint64_t v = 0;
    if (const auto text = present(i)) {
        // A value that fails to parse stops in bad_value, so the 0 is returned only for a missing
        // value.
        if (!dict_parse_uint64(*text, &v)) bad_value(i, "not an unsigned number");
    }
    return v;
}

std::string_view dict_row_reader::text(int i, std::string_view if_missing) {
    const dict_row_value v = value(i);
    if (!v) return if_missing;
    // A NUL byte inside would cut the text short wherever it is later read as a C string.
    if (v->find('\0') != std::string_view::npos) bad_value(i, "a text with a NUL byte");
    return *v;
}

const char* dict_row_reader::flag(int i) {
    const dict_row_value v = value(i);
    return v && !v->empty() && (v->front() == 'Y' || v->front() == 'y') ? const_Y : const_N;
}

dict_row_value dict_row_reader::value(int i) {
    // The cast turns a negative index into a huge one, so it too counts as past the end.
    if (static_cast<size_t>(i) < row_.size() && row_[static_cast<size_t>(i)]) return row_[static_cast<size_t>(i)];
    dbgprintf(512, "No value fetched at index %d\n", i);
    return std::nullopt;
}

// A numeric value; an empty text counts as missing (it is how a NULL reads as text).
dict_row_value dict_row_reader::present(int i) {
    const dict_row_value v = value(i);
    if (v && v->empty()) {
        dbgprintf(512, "No value fetched at index %d\n", i);
        return std::nullopt;
    }
    return v;
}

bool dict_row_reader::number(int i, int64_t* out) {
    const dict_row_value v = present(i);
    if (!v) return false;
    if (!dict_parse_int64(*v, out)) bad_value(i, "not a number");
    return true;
}

void dict_row_reader::bad_value(int i, const char* what) {
    char shown[80];
    // Callers reach this only after value(i) has found a value, so the dereference always has one
    // to show.
    printable(*row_[static_cast<size_t>(i)], shown);
    char detail[200];
    snprintf(detail, sizeof detail, "query %d (%s), column %d: %s: '%s'", query_, kind_, i, what, shown);
    ui_fatal2(errorno_, "Invalid value in dictionary row", detail);
}
