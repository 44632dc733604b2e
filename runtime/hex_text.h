// Lower-case hexadecimal text written by hand, for texts made for every record or transaction
// (record addresses, transaction ids), where a general formatter would cost as much as the work.
#pragma once

#include <cstdint>

// `v` in at least `min_digits` hexadecimal digits, as "%0*x" prints it; returns the end.
inline char* put_hex(char* p, uint32_t v, int min_digits) {
    static constexpr char digits[] = "0123456789abcdef";
    int n = 1;
    while (n < 8 && (v >> (4 * n)) != 0) ++n;
    if (n < min_digits) n = min_digits;
    for (int i = n - 1; i >= 0; --i) *p++ = digits[i < 8 ? (v >> (4 * i)) & 0xF : 0];
    return p;
}
