/*
 * Converts values between Oracle's internal byte layouts and the text PostgreSQL reads and prints.
 * NUMBER is an exponent byte followed by base-100 digits, and DATE is seven offset-coded bytes. It
 * also converts UTF-16 in host byte order to and from UTF-8, and raw bytes to and from hex bytea
 * text. The functions share no state and may be called in any order; every decoder returns nullopt
 * for malformed input. For example, text_to_number("12.5") yields bytes 193, 13, 51, and
 * number_to_text turns those back into "12.5".
 */
#include "oci/oracle_bytes.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace oci_bytes {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// A positive NUMBER: exponent byte 193 + e, digits d+1; the value is the sum of d_i * 100^(e-i).
// A negative one: exponent byte 62 - e, digits 101 - d, and a closing byte 102 when it has fewer
// than 20 digits. Zero is the byte 0x80; minus infinity 0x00, plus infinity 0xFF 0x65.
std::optional<std::string> number_to_text(std::string_view b) {
    // The limit of 22 bytes is one exponent byte, at most 20 digit bytes, and the 102 terminator a
    // negative may carry.
    if (b.empty() || b.size() > 22) return std::nullopt;
    const auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
    // These special values are tested before the sign, because the lone byte 0x00 would otherwise
    // decode as a negative number with no digits.
    if (b.size() == 1 && u(0) == 0x80) return std::string("0");
    if (b.size() == 1 && u(0) == 0x00) return std::string("-Infinity");
    if (b.size() == 2 && u(0) == 0xFF && u(1) == 0x65) return std::string("Infinity");
    // The high bit of the exponent byte is set for positives and clear for negatives; 0x80 alone
    // was already taken as zero.
    const bool negative = (u(0) & 0x80) == 0;
    int exponent;
    size_t end = b.size();
    std::vector<int> digits;
    if (negative) {
        exponent = 62 - u(0);
        // Drops the terminator. A stray 102 anywhere else decodes to digit -1 and is refused by
        // the range check below.
        if (end > 1 && u(end - 1) == 102) --end;
        for (size_t i = 1; i < end; ++i) {
            const int d = 101 - u(i);
            if (d < 0 || d > 99) return std::nullopt;
            digits.push_back(d);
        }
    } else {
        exponent = u(0) - 193;
        for (size_t i = 1; i < end; ++i) {
            const int d = u(i) - 1;
            if (d < 0 || d > 99) return std::nullopt;
            digits.push_back(d);
        }
    }
    // An exponent byte with no digits, such as 0xC1 alone, holds no value.
    if (digits.empty()) return std::nullopt;
    // Base-100 digit i has weight 100^(exponent - i): write two decimal digits per base-100 digit
    // around the decimal point.
    std::string integer_part, fraction;
    const int count = static_cast<int>(digits.size());
    const int last = std::max(exponent, 0);
    // Runs to the later of the units position and the last digit, so places between them become
    // zeros. For example, 100 is digits [1] with exponent 1: i=0 gives "01", i=1 gives "00", so
    // the integer part is "0100".
    for (int i = 0; i <= std::max(last, count - 1); ++i) {
        const int weight = exponent - i;
        const int d = i < count ? digits[static_cast<size_t>(i)] : 0;
        char two[3] = {static_cast<char>('0' + d / 10), static_cast<char>('0' + d % 10), 0};
        if (weight >= 0) {
            integer_part += two;
        } else if (i < count) {
            fraction += two;
        }
    }
    // The loop starts at weight exponent, so places between the point and the first digit are
    // missing. For 0.0005 (digits [5], exponent -2) the loop gives "05", and 2*(2-1)=2 zeros make
    // "0005".
    if (exponent < -1) fraction.insert(0, static_cast<size_t>(2 * (-exponent - 1)), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    size_t nz = integer_part.find_first_not_of('0');
    // An empty or all-zero integer part prints as "0", so digits [5] with exponent -1 print as
    // "0.05".
    integer_part = nz == std::string::npos ? "0" : integer_part.substr(nz);
    std::string out = negative ? "-" : "";
    out += integer_part;
    if (!fraction.empty()) out += "." + fraction;
    return out;
}

std::optional<std::string> text_to_number(std::string_view t) {
    // Only these exact spellings map to the infinity encodings.
    if (t == "Infinity") return std::string("\xFF\x65", 2);
    if (t == "-Infinity") return std::string(1, '\0');
    bool negative = false;
    size_t i = 0;
    // At most one sign. "-0" loses its sign, because any zero value becomes the single byte 0x80.
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
    std::string integer_part, fraction;
    while (i < t.size() && is_digit(t[i])) integer_part += t[i++];
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) fraction += t[i++];
    }
    // Refuses anything left over or an empty number: "1e5", surrounding spaces, a lone "." or
    // empty text.
    if (i != t.size() || (integer_part.empty() && fraction.empty())) return std::nullopt;
    // Pad to whole base-100 digits: the integer part on the left, the fraction on the right.
    if (integer_part.size() % 2) integer_part.insert(0, 1, '0');
    if (fraction.size() % 2) fraction += '0';
    std::string all = integer_part + fraction;
    std::vector<int> digits;
    for (size_t k = 0; k < all.size(); k += 2) digits.push_back((all[k] - '0') * 10 + (all[k + 1] - '0'));
    // This is the power of 100 of the first pair: "12.5" gives [12, 50] with exponent 0, and "123"
    // gives [1, 23] with exponent 1.
    int exponent = static_cast<int>(integer_part.size() / 2) - 1;
    size_t first = 0;
    // Leading zero pairs lower the exponent. "0.05" pads to "00" and "05", giving [0, 5] with
    // exponent 0, which becomes [5] with exponent -1.
    while (first < digits.size() && digits[first] == 0) {
        ++first;
        --exponent;
    }
    digits.erase(digits.begin(), digits.begin() + static_cast<long>(first));
    if (digits.size() > 20) {
        // Round half up at the 20th base-100 digit, carrying as far as needed.
        const bool up = digits[20] >= 50;
        digits.resize(20);
        // k walks down from 19. A carry out of the first digit, as when all 20 digits are 99,
        // prepends a 1, drops the last digit to stay at 20 digits, and raises the exponent by one.
        for (size_t k = 20; up && k-- > 0;) {
            if (++digits[k] < 100) break;
            digits[k] = 0;
            if (k == 0) {
                digits.insert(digits.begin(), 1);
                digits.pop_back();
                ++exponent;
            }
        }
    }
    while (!digits.empty() && digits.back() == 0) digits.pop_back();
    // Any all-zero text, such as "0.000" or "-0", becomes the zero byte.
    if (digits.empty()) return std::string(1, '\x80');
    // Values outside this exponent range are refused, whether too large or too small; they are not
    // turned into infinity or zero.
    if (exponent > 62 || exponent < -65) return std::nullopt;
    std::string out;
    if (negative) {
        // For example, "-12.5" becomes 62, 89, 51, 102, and "12.5" becomes 193, 13, 51.
        out += static_cast<char>(62 - exponent);
        for (int d : digits) out += static_cast<char>(101 - d);
        if (digits.size() < 20) out += static_cast<char>(102);
    } else {
        out += static_cast<char>(193 + exponent);
        for (int d : digits) out += static_cast<char>(d + 1);
    }
    return out;
}

std::optional<std::string> date_to_text(std::string_view b) {
    // A DATE is exactly seven bytes.
    if (b.size() != 7) return std::nullopt;
    const auto u = [&](size_t i) { return static_cast<int>(static_cast<unsigned char>(b[i])); };
    // For example, 2020 is stored as 120, 120, giving 20*100 + 20. 1 BC is 100, 99, giving 0*100 -
    // 1 = -1.
    const int year = (u(0) - 100) * 100 + (u(1) - 100);
    const int month = u(2), day = u(3), hour = u(4) - 1, minute = u(5) - 1, second = u(6) - 1;
    // Year 0 does not exist in this numbering. The day is checked only against 31, not against the
    // month's length.
    if (year == 0 || year < -4712 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    char buf[48];
    // The year prints as its absolute value with " BC" appended, so a negative year never prints
    // with a minus sign.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d%s", year < 0 ? -year : year, month, day, hour,
                  minute, second, year < 0 ? " BC" : "");
    return std::string(buf);
}

std::optional<std::string> text_to_date(std::string_view t) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::string s(t);
    int used = 0;
    // %d skips leading white space and accepts a sign. %n records how many characters were used,
    // so rest starts right after the day.
    if (std::sscanf(s.c_str(), "%d-%d-%d%n", &year, &month, &day, &used) != 3) return std::nullopt;
    std::string_view rest = t.substr(static_cast<size_t>(used));
    // A time is read only when a space is followed by a digit, so " BC" after a bare date is not
    // taken for a time.
    if (!rest.empty() && rest[0] == ' ' && rest.size() > 1 && is_digit(rest[1])) {
        std::string r(rest);
        int used2 = 0;
        // All three time fields are required; "10:11" alone is refused.
        if (std::sscanf(r.c_str(), " %d:%d:%d%n", &hour, &minute, &second, &used2) != 3) return std::nullopt;
        rest = rest.substr(static_cast<size_t>(used2));
        // Fraction digits are skipped, not rounded: 10:11:12.999999 keeps 12 seconds.
        if (!rest.empty() && rest[0] == '.') {
            size_t k = 1;
            while (k < rest.size() && is_digit(rest[k])) ++k;
            rest = rest.substr(k);
        }
    }
    // Only this exact suffix, with one space and upper case, marks a year before 1.
    if (rest == " BC") {
        year = -year;
    } else if (!rest.empty()) {
        return std::nullopt;
    }
    if (year == 0 || year < -4712 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 59 || hour < 0 || minute < 0 || second < 0)
        return std::nullopt;
    // Century and year of century in excess-100; for years before 1 both parts are negative.
    const int century = year / 100, year_of_century = year % 100;
    std::string out(7, '\0');
    // C++ division truncates toward zero. For 1 BC (year -1), -1/100 = 0 and -1%100 = -1, giving
    // bytes 100 and 99. For -4712 the bytes are 53 and 88.
    out[0] = static_cast<char>(century + 100);
    out[1] = static_cast<char>(year_of_century + 100);
    out[2] = static_cast<char>(month);
    out[3] = static_cast<char>(day);
    // Hour, minute and second are stored plus one, which date_to_text subtracts again.
    out[4] = static_cast<char>(hour + 1);
    out[5] = static_cast<char>(minute + 1);
    out[6] = static_cast<char>(second + 1);
    return out;
}

std::optional<std::string> utf16_to_utf8(std::string_view in) {
    // An odd length cannot hold whole 16-bit units.
    if (in.size() % 2) return std::nullopt;
    std::string out;
    out.reserve(in.size());
    const size_t n = in.size() / 2;
    // memcpy reads a unit in host byte order without needing the data to be aligned.
    auto unit = [&](size_t i) {
        uint16_t u;
        std::memcpy(&u, in.data() + 2 * i, 2);
        return static_cast<uint32_t>(u);
    };
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = unit(i);
        // A high surrogate needs a low one after it. For example, D83D DE00 gives 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= n) return std::nullopt;
            const uint32_t lo = unit(i + 1);
            if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        // The UTF-8 length follows from the range: 1 byte below 0x80, 2 below 0x800, 3 below
        // 0x10000, else 4.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::optional<std::string> utf8_to_utf16(std::string_view in) {
    std::string out;
    out.reserve(in.size() * 2);
    auto put = [&](uint32_t u) {
        const uint16_t v = static_cast<uint16_t>(u);
        char two[2];
        std::memcpy(two, &v, 2);
        out.append(two, 2);
    };
    for (size_t i = 0; i < in.size();) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        uint32_t cp;
        size_t len;
        // The lead byte sets the sequence length and supplies its payload bits. A stray
        // continuation byte (10xxxxxx) or a 5-byte or longer lead falls through to refusal.
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            return std::nullopt;
        }
        // A sequence cut off by the end of the input is refused.
        if (i + len > in.size()) return std::nullopt;
        for (size_t k = 1; k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) return std::nullopt;
            cp = cp << 6 | (cc & 0x3F);
        }
        // Indexed by length, this is the smallest code point that needs that many bytes. Anything
        // below it is overlong: C0 80 decodes to 0, below 0x80, and is refused.
        static constexpr uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        // Code points beyond U+10FFFF and encoded surrogates are refused as well.
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        // For example, U+1F600 minus 0x10000 is 0xF600, which gives 0xD83D and then 0xDE00.
        if (cp >= 0x10000) {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
        i += len;
    }
    return out;
}

std::string bytes_to_bytea_text(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    // Empty input yields the prefix alone, which is PostgreSQL's empty bytea.
    std::string out = "\\x";
    out.reserve(2 + 2 * bytes.size());
    for (unsigned char c : bytes) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::optional<std::string> bytea_text_to_bytes(std::string_view t) {
    // The prefix is required, and an even total length means the hex digits come in pairs.
    if (t.size() < 2 || t[0] != '\\' || t[1] != 'x' || t.size() % 2) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    // One output byte for each two hex digits after the two-character prefix.
    out.reserve(t.size() / 2 - 1);
    for (size_t i = 2; i < t.size(); i += 2) {
        const int hi = nibble(t[i]), lo = nibble(t[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

}  // namespace oci_bytes
