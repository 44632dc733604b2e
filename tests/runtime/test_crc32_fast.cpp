// crc32_fast and the two paths behind it, against zlib's crc32().
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "runtime/crc32_fast.h"

namespace {

// ---- The folding constants, derived from the polynomial bit by bit.

// x^n mod P bit-reflected in 32 bits (bit 31 is x^0): multiplying by x moves every coefficient
// one bit down, and an x^32 falling out is replaced by its remainder, the reflected polynomial.
uint32_t reflected_xpow_mod(unsigned n) {
    uint32_t v = 0x80000000u;
    while (n-- > 0) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
    return v;
}

uint64_t reflect(uint64_t v, int bits) {
    uint64_t r = 0;
    for (int i = 0; i < bits; ++i, v >>= 1) r = (r << 1) | (v & 1);
    return r;
}

constexpr uint64_t P = 0x104C11DB7u;  // the polynomial in the ordinary bit order, x^32 included

// floor(x^64 / P) by long division in the ordinary bit order.
uint64_t quotient_x64() {
    uint64_t rem = 0, q = 0;
    for (int degree = 64; degree >= 0; --degree) {
        rem = (rem << 1) | (degree == 64 ? 1 : 0);
        q <<= 1;
        if (rem >> 32) {
            rem ^= P;
            q |= 1;
        }
    }
    return q;
}

TEST(CrcFastConstants, MatchTheirDefinitions) {
    const auto& k = crc32_detail::clmul_k;
    auto fold = [](unsigned n) { return uint64_t{reflected_xpow_mod(n)} << 1; };
    EXPECT_EQ(k.fold4_lo, fold(4 * 128 + 32));
    EXPECT_EQ(k.fold4_hi, fold(4 * 128 - 32));
    EXPECT_EQ(k.fold1_lo, fold(128 + 32));
    EXPECT_EQ(k.fold1_hi, fold(128 - 32));
    EXPECT_EQ(k.fold64, fold(64));
    EXPECT_EQ(k.poly, reflect(P, 33));
    EXPECT_EQ(k.mu, reflect(quotient_x64(), 33));
    // The routines above, checked where the answer is known without them.
    EXPECT_EQ(reflected_xpow_mod(32), 0xEDB88320u);
    EXPECT_EQ(reflect(quotient_x64(), 33) >> 32, 1u);  // degree 32
}

// ---- Every implementation against zlib.

using crc_fn = uint32_t (*)(uint32_t, const unsigned char*, size_t);

struct impl {
    const char* name;
    crc_fn fn;
    bool needs_clmul;
};
void PrintTo(const impl& i, std::ostream* os) { *os << i.name; }

const impl impls[] = {
    {"dispatched", crc32_fast, false},
    {"portable", crc32_detail::crc32_portable, false},
    {"clmul", crc32_detail::crc32_clmul, true},
};

uint32_t zlib_crc(uint32_t crc, const unsigned char* p, size_t n) {
    return static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
}

std::vector<unsigned char> random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
}

class CrcFast : public testing::TestWithParam<impl> {
protected:
    void SetUp() override {
        if (GetParam().needs_clmul && !crc32_detail::clmul_supported())
            GTEST_SKIP() << "no PCLMULQDQ on this machine";
    }
    uint32_t crc(uint32_t c, const unsigned char* p, size_t n) const { return GetParam().fn(c, p, n); }
};

TEST_P(CrcFast, CheckValueAndEmptyInput) {
    const auto* check = reinterpret_cast<const unsigned char*>("123456789");
    EXPECT_EQ(crc(0, check, 9), 0xCBF43926u);
    EXPECT_EQ(crc(0, nullptr, 0), 0u);
    EXPECT_EQ(crc(0xCBF43926u, nullptr, 0), 0xCBF43926u);
    EXPECT_EQ(crc(0xCBF43926u, check, 0), 0xCBF43926u);
}

// Every length up to 300 (the 16- and 64-byte thresholds, every partial last block and the
// 64/128/256-byte fold boundaries), some longer ones, each at every start offset within 16 bytes, from two starting
// values. Each case is copied into a buffer of exactly its size so that AddressSanitizer sees
// any read past the end.
TEST_P(CrcFast, MatchesZlibAtEveryLengthAndAlignment) {
    const auto data = random_bytes(70000, 1);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (size_t n : {511, 512, 513, 1023, 1024, 1025, 4095, 4096, 4097, 65536 + 77}) lengths.push_back(n);
    for (size_t n : lengths) {
        for (size_t offset = 0; offset < 16; ++offset) {
            std::vector<unsigned char> buf(offset + n);
            std::copy_n(data.data(), n, buf.data() + offset);
            const unsigned char* p = buf.data() + offset;  // null when both are 0
            for (uint32_t start : {0u, 0x9E3779B9u})
                ASSERT_EQ(crc(start, p, n), zlib_crc(start, data.data(), n))
                    << "length " << n << " offset " << offset << " start " << start;
        }
    }
}

TEST_P(CrcFast, MatchesZlibOnMegabytes) {
    const auto data = random_bytes((4u << 20) + 13, 2);
    for (size_t offset : {0, 5})
        EXPECT_EQ(crc(0, data.data() + offset, data.size() - offset), zlib_crc(0, data.data() + offset, data.size() - offset))
            << "offset " << offset;
    // Constant bytes: long runs of the same value through every fold.
    for (unsigned char fill : {0x00, 0xFF}) {
        const std::vector<unsigned char> same(1u << 20, fill);
        EXPECT_EQ(crc(0, same.data(), same.size()), zlib_crc(0, same.data(), same.size())) << int{fill};
    }
}

// The CRC of A then B is the CRC of A+B: split at every point of a buffer, and a long buffer fed
// in pieces of uneven sizes around the thresholds.
TEST_P(CrcFast, ChainedCallsEqualOneCall) {
    const auto data = random_bytes(1200, 3);
    const uint32_t whole = zlib_crc(0, data.data(), data.size());
    for (size_t split = 0; split <= data.size(); ++split)
        ASSERT_EQ(crc(crc(0, data.data(), split), data.data() + split, data.size() - split), whole) << "split " << split;

    const auto big = random_bytes(1u << 20, 4);
    const size_t pieces[] = {1, 63, 64, 65, 15, 16, 17, 200, 4096, 127, 129, 7, 3000};
    uint32_t running = 0;
    size_t at = 0;
    for (size_t i = 0; at < big.size(); ++i) {
        const size_t n = std::min(pieces[i % std::size(pieces)], big.size() - at);
        running = crc(running, big.data() + at, n);
        at += n;
    }
    EXPECT_EQ(running, zlib_crc(0, big.data(), big.size()));
}

INSTANTIATE_TEST_SUITE_P(Impl, CrcFast, testing::ValuesIn(impls),
                         [](const testing::TestParamInfo<impl>& info) { return std::string(info.param.name); });

}  // namespace
