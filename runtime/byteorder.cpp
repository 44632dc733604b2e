// Byte order conversion of integers read from redo logs and the alignment rule of redo
// structures.
#include "runtime/byteorder.h"

#include <cstdint>

#include "runtime/diag.h"

int force_align_on = 4;

uint16_t te16(int do_it, uint16_t v) { return do_it ? __builtin_bswap16(v) : v; }

uint32_t te32(int do_it, uint32_t v) { return do_it ? __builtin_bswap32(v) : v; }

uint64_t te64(int do_it, uint64_t v) { return do_it ? __builtin_bswap64(v) : v; }

uint16_t c2i_2(unsigned endian, int pos, const unsigned char* buf) {
    const unsigned char* p = buf + pos;
    if (endian == ORDER_LITTLE_ENDIAN) return static_cast<uint16_t>(p[0] | (p[1] << 8));
    if (endian == ORDER_BIG_ENDIAN) return static_cast<uint16_t>((p[0] << 8) | p[1]);
    dbgprintf(512, "Thread has unknown endianness: %d\n", static_cast<int>(endian));
    assert_c_fun(__FILE__, __LINE__, -6108, "Thread has unknown endianness",
                 "endian == __LITTLE_ENDIAN || endian == __BIG_ENDIAN");
}

// Any order other than little-endian reads big-endian (no check here, unlike c2i_2).
uint32_t c2i_4(unsigned endian, int pos, const unsigned char* buf) {
    const unsigned char* p = buf + pos;
    if (endian == ORDER_LITTLE_ENDIAN) {
        return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
               (static_cast<uint32_t>(p[3]) << 24);
    }
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Redo records sit in buffers whose addresses are multiples of 8, so rounding the address gives
// the same position as rounding the offset within the record.
const unsigned char* align_ptr(const unsigned char* ptr, int /*align_on*/) {
    const auto unit = static_cast<uintptr_t>(force_align_on);
    const auto addr = reinterpret_cast<uintptr_t>(ptr);
    return ptr + (unit * ((addr + unit - 1) / unit) - addr);
}
