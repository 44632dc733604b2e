// The fatal reports with which the PLOG reader refuses a damaged file: what a fuzz target fed
// arbitrary bytes may see without it being a finding.
#pragma once

#include "plog/plog_reader.h"

inline bool is_plog_format_error(int n) {
    switch (n) {
    case PLOG_ERR_SIGNATURE:
    case PLOG_ERR_VERSION:
    case PLOG_ERR_ENTRY_SIZE:
    case PLOG_ERR_TAG_SIZES:
    case PLOG_ERR_FIRST_ENTRY:
    case PLOG_ERR_FEATURES:
    case PLOG_ERR_AFTER_FOOTER:
    case PLOG_ERR_CRC:
    case PLOG_ERR_ALGORITHM:
    case PLOG_ERR_INCOMPLETE:
    case PLOG_ERR_TAG_SIZE:
    case PLOG_ERR_TAG_ENCODING:
    case PLOG_ERR_FOOTER_END:
    case PLOG_ERR_ABORTED:
        return true;
    default:
        return false;
    }
}
