// The running CRC-32 (IEEE 802.3 / zlib polynomial) of the PLOG files, one per library.
#pragma once

#include <cstddef>
#include <cstdint>

void init_crc();
void add_crc_to_data(size_t count, const unsigned char* cc);
uint32_t get_crc_result();

// A CRC-32 of the same polynomial kept by the caller: `crc` is a finished value (0 to start),
// the result the finished value after `count` more bytes. For readers that check a file's CRC
// without touching the writer's running one.
uint32_t crc32_update(uint32_t crc, const unsigned char* data, size_t count);
