// Byte order of integers read from redo logs, and the alignment rule of redo structures.
#pragma once

#include <cstdint>

inline constexpr unsigned ORDER_LITTLE_ENDIAN = 1234;
inline constexpr unsigned ORDER_BIG_ENDIAN = 4321;
inline constexpr unsigned ORDER_HOST = ORDER_LITTLE_ENDIAN;  // the machines we build for

// `v` with its bytes reversed when `do_it` is non-zero, else unchanged.
uint16_t te16(int do_it, uint16_t v);
uint32_t te32(int do_it, uint32_t v);
uint64_t te64(int do_it, uint64_t v);

// The 16-bit value at buf+pos in byte order `endian` (1234 or 4321; anything else is fatal -6108).
uint16_t c2i_2(unsigned endian, int pos, const unsigned char* buf);
// The 32-bit value at buf+pos: little-endian for 1234, big-endian for any other order.
uint32_t c2i_4(unsigned endian, int pos, const unsigned char* buf);

// Alignment unit of the redo structures of the log being read: 8 for file type 0x42, else 4.
extern int force_align_on;

// `bytes` rounded up to a multiple of force_align_on (the align_on argument is not consulted:
// on a 0x42 log every alignment is to 8).
inline int align(int bytes, int /*align_on*/) {
    return force_align_on * ((bytes + force_align_on - 1) / force_align_on);
}
const unsigned char* align_ptr(const unsigned char* ptr, int align_on);
