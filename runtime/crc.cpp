// The running CRC-32 of the PLOG files.
//
// crc_stored is the state of the classic byte-table algorithm: 0xFFFFFFFF at the start, the
// result is its complement. zlib computes the same CRC (reflected polynomial 0xEDB88320) much
// faster, but its crc32() takes and returns the finished value, i.e. the complement of our state,
// so the state is complemented on the way in and out.
#include "runtime/crc.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace {
uint32_t crc_stored = 0xFFFFFFFFu;
}

void init_crc() { crc_stored = 0xFFFFFFFFu; }

uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t count) {
    // crc32() with a null buffer returns its initial value rather than the running one.
    if (count == 0 || data == nullptr) return crc;
    uLong c = crc;
    // zlib takes a uInt length: feed longer ranges in pieces.
    constexpr size_t chunk = std::numeric_limits<uInt>::max();
    while (count > 0) {
        const size_t n = std::min(count, chunk);
        c = crc32(c, data, static_cast<uInt>(n));
        data += n;
        count -= n;
    }
    return static_cast<uint32_t>(c);
}

void add_crc_to_data(size_t count, const unsigned char* cc) {
    crc_stored = ~crc32_update(~crc_stored, cc, count);
}

uint32_t get_crc_result() { return ~crc_stored; }
