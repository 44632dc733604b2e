// CRC-32, reflected polynomial 0xEDB88320: a slicing-by-8 table loop for any machine, and on
// x86-64 the folding of 128-bit blocks by carry-less multiplication (PCLMULQDQ).
//
// Folding. A CRC is the remainder of the message polynomial (times x^32) modulo P(x), so any
// block may be replaced by something congruent to it modulo P at the same position. A 128-bit
// block A at distance d bits before block B is, from B's point of view, A * x^d; splitting A into
// its two 64-bit halves and multiplying each by x^(d +/- 32) mod P (a 32-bit constant) gives two
// products of at most 96 bits whose sum is congruent to A * x^d and can be xored into B. Four
// blocks are carried side by side (d = 512) so that the multiplies overlap, then folded into one
// (d = 128); a last partial block is folded in after a byte shuffle. The last 128 bits are
// reduced to 64, then to the 32-bit remainder by a Barrett reduction (a multiply by
// floor(x^64 / P) gives the quotient, a multiply by P the remainder).
//
// All registers hold bit-reflected data, as the CRC does: bit 0 of a byte is its highest power.
// Loads are unaligned (movdqu); the start of the data needs no particular alignment.
#include "runtime/crc32_fast.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TSM_CRC32_CLMUL 1
#include <immintrin.h>
#endif

namespace {

using table_set = std::array<std::array<uint32_t, 256>, 8>;

// t[0] is the classic byte table; t[s][b] is the CRC state change of byte b followed by s zero
// bytes, so that eight bytes are processed with eight independent look-ups.
constexpr table_set make_tables() {
    table_set t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (size_t s = 1; s < 8; ++s)
        for (size_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}
alignas(64) constexpr table_set tables = make_tables();

inline uint32_t load_le32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

}  // namespace

namespace crc32_detail {

uint32_t crc32_portable(uint32_t crc, const unsigned char* data, size_t count) {
    const auto& t = tables;
    uint32_t c = ~crc;
    for (; count >= 8; count -= 8, data += 8) {
        const uint32_t lo = load_le32(data) ^ c;
        const uint32_t hi = load_le32(data + 4);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; count > 0; --count, ++data) c = (c >> 8) ^ t[0][(c ^ *data) & 0xFF];
    return ~c;
}

#ifdef TSM_CRC32_CLMUL

#define TSM_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

namespace {

TSM_CLMUL_TARGET inline __m128i load128(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x moved forward over the distance whose constants k holds (low half times k's low, high half
// times k's high), to be xored into the block there.
TSM_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

TSM_CLMUL_TARGET inline __m128i pair(uint64_t lo, uint64_t hi) {
    return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

}  // namespace

bool clmul_supported() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return yes;
}

TSM_CLMUL_TARGET uint32_t crc32_clmul(uint32_t crc, const unsigned char* data, size_t count) {
    if (count < 16) return crc32_portable(crc, data, count);
    const clmul_constants& k = clmul_k;
    const __m128i k128 = pair(k.fold1_lo, k.fold1_hi);

    // The CRC state enters as the first 32 bits of the message.
    __m128i x0 = _mm_xor_si128(load128(data), _mm_cvtsi32_si128(static_cast<int>(~crc)));
    if (count >= 64) {
        const __m128i k512 = pair(k.fold4_lo, k.fold4_hi);
        __m128i x1 = load128(data + 16);
        __m128i x2 = load128(data + 32);
        __m128i x3 = load128(data + 48);
        data += 64;
        count -= 64;
        for (; count >= 64; count -= 64, data += 64) {
            x0 = _mm_xor_si128(fold(x0, k512), load128(data));
            x1 = _mm_xor_si128(fold(x1, k512), load128(data + 16));
            x2 = _mm_xor_si128(fold(x2, k512), load128(data + 32));
            x3 = _mm_xor_si128(fold(x3, k512), load128(data + 48));
        }
        x0 = _mm_xor_si128(fold(x0, k128), x1);
        x0 = _mm_xor_si128(fold(x0, k128), x2);
        x0 = _mm_xor_si128(fold(x0, k128), x3);
    } else {
        data += 16;
        count -= 16;
    }
    for (; count >= 16; count -= 16, data += 16) x0 = _mm_xor_si128(fold(x0, k128), load128(data));

    if (count > 0) {
        // The last `count` bytes make x0 and them 16 + count bytes: the first `count` of x0 are
        // folded onto the 16 bytes after them, which are the rest of x0 and the last bytes of
        // the data (loaded as the last 16 bytes of the input, whose first ones x0 already holds).
        // shift_bytes + n as a shuffle moves byte i to i + 16 - n; shift_bytes + n + 16 moves it
        // to i - n; the other bytes become zero.
        alignas(16) static constexpr unsigned char shift_bytes[48] = {
            0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
            0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
            0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
        };
        const __m128i to_end = load128(shift_bytes + count);
        const __m128i to_start = load128(shift_bytes + count + 16);
        const __m128i last16 = load128(data - (16 - count));
        const __m128i head = _mm_shuffle_epi8(x0, to_end);
        // Where to_end zeroes a byte (high bit set), the byte comes from x0, else from the data.
        const __m128i rest = _mm_blendv_epi8(last16, _mm_shuffle_epi8(x0, to_start), to_end);
        x0 = _mm_xor_si128(fold(head, k128), rest);
    }

    // 128 -> 96 bits, the 32 zero bits of the CRC's definition appended: the low half times
    // x^96 mod P, plus the high half.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    x0 = _mm_xor_si128(_mm_clmulepi64_si128(x0, k128, 0x10), _mm_srli_si128(x0, 8));
    // 96 -> 64 bits: the first 32 times x^64 mod P, plus the other 64.
    x0 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, low32), _mm_cvtsi64_si128(static_cast<long long>(k.fold64)), 0x00),
                       _mm_srli_si128(x0, 4));
    // Barrett: quotient q = (first 32 bits * mu) / x^32, remainder = x0 - q * P in bits 32..63.
    const __m128i pmu = pair(k.poly, k.mu);
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), pmu, 0x10);
    q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), pmu, 0x00);
    x0 = _mm_xor_si128(x0, q);
    return ~static_cast<uint32_t>(_mm_extract_epi32(x0, 1));
}

#else

bool clmul_supported() { return false; }

uint32_t crc32_clmul(uint32_t crc, const unsigned char* data, size_t count) {
    return crc32_portable(crc, data, count);
}

#endif

}  // namespace crc32_detail

uint32_t crc32_fast(uint32_t crc, const unsigned char* data, size_t count) {
    if (count >= 16 && crc32_detail::clmul_supported()) return crc32_detail::crc32_clmul(crc, data, count);
    return crc32_detail::crc32_portable(crc, data, count);
}
