#include "plog/plog_tag_check.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[200];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string need(uint32_t words, const char* what) { return format("%u data words do not fit %s", words, what); }

// Bytes of data words from word `from` on.
uint64_t room(uint32_t words, uint32_t from) { return words > from ? uint64_t{words - from} * 4 : 0; }

// Words a run of n bytes takes, padding included.
uint64_t words_for(uint64_t n) { return (n + 3) / 4; }

// Byte i of the data as the file holds it (words are little-endian in the file and host-order
// in memory).
unsigned byte_at(const uint32_t* data, uint64_t i) { return (data[i / 4] >> (8 * (i % 4))) & 0xFFu; }

// A byte count at the head of the data must fit the words after it, and the words after it
// must be no more than the count needs.
std::string counted(uint64_t n, uint32_t words, uint32_t head, const char* what) {
    if (n > room(words, head))
        return format("%s %" PRIu64 " exceeds the tag's %" PRIu64 " bytes", what, n, room(words, head));
    if (head + words_for(n) != words)
        return format("%s %" PRIu64 " needs %" PRIu64 " data words, the tag has %u", what, n, head + words_for(n), words);
    return "";
}

std::string check_int32(const uint32_t*, uint32_t words) { return words == 1 ? "" : need(words, "an int"); }

std::string check_int64(const uint32_t*, uint32_t words) { return words == 2 ? "" : need(words, "a 64-bit value"); }

std::string check_rba(const uint32_t*, uint32_t words) { return words == 4 ? "" : need(words, "an RBA"); }

// A text and its terminator; zero bytes after the terminator are padding (a text cut short by a
// zero byte keeps the words of its full length).
std::string check_string(const uint32_t* data, uint32_t words) {
    if (words == 0) return need(words, "a text");
    for (uint64_t i = 0; i < room(words, 0); ++i)
        if (byte_at(data, i) == 0) return "";
    return "no terminator";
}

std::string check_value(const uint32_t* data, uint32_t words) {
    if (words < 1) return need(words, "a value");
    return counted(data[0], words, 1, "byte count");
}

std::string check_lob_data(const uint32_t* data, uint32_t words) {
    if (words < 2) return need(words, "LOB data");
    return counted(data[0] | (uint64_t{data[1]} << 32), words, 2, "byte count");
}

std::string check_signature(const uint32_t* data, uint32_t words) {
    if (words < 1) return need(words, "a signature");
    if (data[0] % 2 != 0) return format("signature byte count %u is odd", data[0]);
    if (std::string why = counted(data[0], words, 1, "signature byte count"); !why.empty()) return why;
    for (uint64_t i = 0; i < data[0] / 2; ++i) {
        const unsigned e = byte_at(data + 1, 2 * i) | (byte_at(data + 1, 2 * i + 1) << 8);
        if ((e & 0xF000u) != SIGNATURE_HAS_VALUE && (e & 0xF000u) != SIGNATURE_IS_NULL)
            return format("signature entry %" PRIu64 " (0x%04x) marks its column neither as a value nor as NULL", i, e);
    }
    return "";
}

std::string no_layout(const uint32_t*, uint32_t) { return ""; }

struct encoding_rule {
    plog_encoding encoding;
    std::string (*check)(const uint32_t* data, uint32_t words);
};

const encoding_rule rules[] = {
    {plog_encoding::unknown, no_layout},   {plog_encoding::reserved, no_layout},
    {plog_encoding::int32, check_int32},   {plog_encoding::int64, check_int64},
    {plog_encoding::string, check_string}, {plog_encoding::rba, check_rba},
    {plog_encoding::value, check_value},   {plog_encoding::lob_data, check_lob_data},
    {plog_encoding::signature, check_signature},
};

}  // namespace

std::string plog_encoding_misfit(plog_encoding encoding, const uint32_t* data, uint32_t words) {
    if (!data) words = 0;
    for (const encoding_rule& r : rules)
        if (r.encoding == encoding) return r.check(data, words);
    return "";
}

std::string plog_tag_misfit(uint32_t tag_id, const uint32_t* data, uint32_t words) {
    const plog_tag_info* info = plog_tag_lookup(tag_id);
    return plog_encoding_misfit(info ? info->encoding : plog_encoding::unknown, data, words);
}
