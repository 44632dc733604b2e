/*
 * Turns a byte_view read past its end into fatal error -6131 naming the source, file offset and
 * read size.
 */
#include "runtime/checked_bytes.h"

#include <cstdio>

#include "runtime/diag.h"

void byte_view::overrun(size_t pos, size_t len) const {
    char text[600];
    // The offset printed is the read's file position, and an empty source shows as (data).
    snprintf(text, sizeof text, "Read of %zu bytes at offset %lld passes the end of the %zu bytes present in %.400s", len,
             static_cast<long long>(source_offset_ + static_cast<int64_t>(pos)), size_, *source_ ? source_ : "(data)");
    ui_fatal(-6131, text);
}
