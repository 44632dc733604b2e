// Oracle redo timestamps: seconds in a calendar of 31-day months and 12-month years from 1988.
#pragma once

#include <cstdint>

struct ora_date_parts {
    unsigned year, month, day, hour, minute, second;
};
ora_date_parts decode_ora_dtime(uint32_t ora_dtime);
uint32_t encode_ora_dtime(const ora_date_parts& p);

// "MM/DD/YYYY HH:MI:SS" in a new 100-byte block (purpose -5259); release with free_c.
char* dtime(uint32_t ora_dtime);
// "YYYY.MM.DD HH:MI:SS" in a new 100-byte block (purpose -5260). In the apply engine a non-zero
// use_threaded_malloc takes the block from ts_malloc_c (release with ts_free_c).
char* dtime_SQL_format(uint32_t ora_dtime, int use_threaded_malloc);
