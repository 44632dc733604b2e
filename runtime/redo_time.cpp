// Decoding and formatting of redo timestamps.
#include "runtime/redo_time.h"

#include <cstdio>

#include "runtime/diag.h"
#include "runtime/memacc.h"

namespace {
// Room for either text: each is 19 characters plus the terminator, and decode_ora_dtime cannot
// yield a year past 2121 from a 32-bit value, so the fields never outgrow it.
constexpr int DTIME_BUF = 100;
}

// Each remainder is one field, taken smallest first, and day and month are made 1-based. Example:
// 86400 gives second 0, minute 0, hour 24 % 24 = 0, then day 1 + 1 = 2, so 1988.01.02 00:00:00.
ora_date_parts decode_ora_dtime(uint32_t v) {
    ora_date_parts p{};
    p.second = v % 60;
    v /= 60;
    p.minute = v % 60;
    v /= 60;
    p.hour = v % 24;
    v /= 24;
    p.day = v % 31 + 1;
    v /= 31;
    p.month = v % 12 + 1;
    p.year = v / 12 + 1988;
    return p;
}

// Inverse of decode_ora_dtime for parts in range, rebuilt from the most significant field down.
uint32_t encode_ora_dtime(const ora_date_parts& p) {
    uint32_t v = (p.year - 1988) * 12 + (p.month - 1);
    v = v * 31 + (p.day - 1);
    v = v * 24 + p.hour;
    v = v * 60 + p.minute;
    v = v * 60 + p.second;
    return v;
}

char* dtime(uint32_t ora_dtime) {
    ora_date_parts p = decode_ora_dtime(ora_dtime);
    auto* s = static_cast<char*>(malloc_c(-5259, DTIME_BUF));
    snprintf(s, DTIME_BUF, "%.2u/%.2u/%.4u %.2u:%.2u:%.2u", p.month, p.day, p.year, p.hour, p.minute, p.second);
    return s;
}

// Year first with dots and zero padding; for example, 0 gives 1988.01.01 00:00:00.
char* dtime_SQL_format(uint32_t ora_dtime, int use_threaded_malloc) {
    ora_date_parts p = decode_ora_dtime(ora_dtime);
    // Applier threads must not touch the accounted allocator.
    const bool threaded = runtime_engine() == engine_kind::apply && use_threaded_malloc != 0;
    auto* s = static_cast<char*>(threaded ? ts_malloc_c(-5260, DTIME_BUF) : malloc_c(-5260, DTIME_BUF));
    snprintf(s, DTIME_BUF, "%04u.%02u.%02u %02u:%02u:%02u", p.year, p.month, p.day, p.hour, p.minute, p.second);
    return s;
}
