// Bounds-checked reading of integers from untrusted bytes (redo logs, PLOG files, spill files).
//
// Every parser reads through a byte_view: a span of the bytes actually present, the byte order
// they were written in, and where they came from (a file name and the file offset of the first
// byte). A read that would pass the end is a fatal report naming the source, the offset and the
// size of the read, never an over-read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "runtime/byteorder.h"

class byte_view {
public:
    byte_view() = default;
    byte_view(const unsigned char* data, size_t size, unsigned endian, const char* source = "",
              int64_t source_offset = 0)
        : data_(data), size_(size), swap_(endian != ORDER_HOST), source_(source ? source : ""),
          source_offset_(source_offset) {}

    size_t size() const { return size_; }
    const unsigned char* data() const { return data_; }
    bool has(size_t pos, size_t len) const { return pos <= size_ && len <= size_ - pos; }

    uint8_t u8(size_t pos) const {
        need(pos, 1);
        return data_[pos];
    }
    uint16_t u16(size_t pos) const {
        need(pos, 2);
        uint16_t v;
        memcpy(&v, data_ + pos, 2);
        return swap_ ? __builtin_bswap16(v) : v;
    }
    uint32_t u32(size_t pos) const {
        need(pos, 4);
        uint32_t v;
        memcpy(&v, data_ + pos, 4);
        return swap_ ? __builtin_bswap32(v) : v;
    }
    uint64_t u64(size_t pos) const {
        need(pos, 8);
        uint64_t v;
        memcpy(&v, data_ + pos, 8);
        return swap_ ? __builtin_bswap64(v) : v;
    }
    // The `len` bytes at `pos`, checked.
    std::span<const unsigned char> bytes(size_t pos, size_t len) const {
        need(pos, len);
        return {data_ + pos, len};
    }
    // The view of `len` bytes at `pos`, with the same order and source.
    byte_view sub(size_t pos, size_t len) const {
        need(pos, len);
        return byte_view(data_ + pos, len, swap_ ? ORDER_BIG_ENDIAN : ORDER_HOST, source_,
                         source_offset_ + static_cast<int64_t>(pos));
    }
    // Whether multi-byte values are stored in the other byte order than this machine's.
    bool swapped() const { return swap_; }
    const char* source() const { return source_; }
    int64_t source_offset() const { return source_offset_; }

private:
    void need(size_t pos, size_t len) const {
        if (!has(pos, len)) overrun(pos, len);
    }
    [[noreturn]] void overrun(size_t pos, size_t len) const;

    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
    bool swap_ = false;
    const char* source_ = "";
    int64_t source_offset_ = 0;
};
