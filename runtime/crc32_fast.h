// CRC-32 of the IEEE 802.3 / zlib polynomial (reflected 0xEDB88320), the CRC of the PLOG files.
//
// Same values as zlib's crc32(): `crc` is a finished value (0 to start), the result the finished
// value after `count` more bytes, so crc32_fast(crc32_fast(0, a, n), b, m) is the CRC of a then b.
// `data` may be null when `count` is 0. On x86-64 processors with PCLMULQDQ inputs of 16 bytes or
// more are folded with carry-less multiplies; shorter ones go through a table-driven loop.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t crc32_fast(uint32_t crc, const unsigned char* data, size_t count);

// The two implementations behind crc32_fast, for the tests. Same interface as crc32_fast.
namespace crc32_detail {

// Slicing-by-8 over a byte table; any machine, any length.
uint32_t crc32_portable(uint32_t crc, const unsigned char* data, size_t count);

// Whether this processor can run crc32_clmul (decided once); crc32_fast uses it when it can.
bool clmul_supported();
// Carry-less multiply folding for inputs of 16 bytes or more, shorter ones by crc32_portable.
// Only to be called when clmul_supported(); always false on other architectures.
uint32_t crc32_clmul(uint32_t crc, const unsigned char* data, size_t count);

// Folding and reduction constants of crc32_clmul. k(n) is x^n mod P bit-reflected in 32 bits and
// shifted left by one (a carry-less product of two reflected operands comes out one bit short).
struct clmul_constants {
    uint64_t fold4_lo;   // k(4*128 + 32): folds the low (higher-degree) half 512 bits forward
    uint64_t fold4_hi;   // k(4*128 - 32): the high half
    uint64_t fold1_lo;   // k(128 + 32): 128 bits forward
    uint64_t fold1_hi;   // k(128 - 32)
    uint64_t fold64;     // k(64): the last step before the Barrett reduction
    uint64_t poly;       // P(x) with its x^32 term, bit-reflected in 33 bits
    uint64_t mu;         // floor(x^64 / P(x)), bit-reflected in 33 bits
};
inline constexpr clmul_constants clmul_k{
    0x154442bd4u, 0x1c6e41596u, 0x1751997d0u, 0x0ccaa009eu, 0x163cd6124u, 0x1db710641u, 0x1f7011641u,
};

}  // namespace crc32_detail
