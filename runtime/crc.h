// The running CRC-32 (IEEE 802.3 / zlib polynomial) of the PLOG files, one per library.
#pragma once

#include <cstddef>
#include <cstdint>

void init_crc();
void add_crc_to_data(size_t count, const unsigned char* cc);
uint32_t get_crc_result();
