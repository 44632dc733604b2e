// The running CRC-32 of the PLOG files.
//
// crc_stored is the state of the classic byte-table algorithm: 0xFFFFFFFF at the start, the
// result is its complement. crc32_fast computes the same CRC (reflected polynomial 0xEDB88320)
// but takes and returns the finished value, i.e. the complement of our state, so the state is
// complemented on the way in and out.
#include "runtime/crc.h"

#include "runtime/crc32_fast.h"

namespace {
uint32_t crc_stored = 0xFFFFFFFFu;
}

void init_crc() { crc_stored = 0xFFFFFFFFu; }

uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t count) {
    if (count == 0 || data == nullptr) return crc;
    return crc32_fast(crc, data, count);
}

void add_crc_to_data(size_t count, const unsigned char* cc) {
    crc_stored = ~crc32_update(~crc_stored, cc, count);
}

uint32_t get_crc_result() { return ~crc_stored; }
