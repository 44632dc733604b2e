// Change-vector element bytes in a log's byte order: the one place where the fixture payloads
// put 16- and 32-bit fields. Writes outside the element throw std::out_of_range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace redo_fixture::detail {

class element {
public:
    element(size_t size, bool big_endian) : b_(size, 0), be_(big_endian) {}
    element& u8(size_t at, uint8_t v) {
        b_.at(at) = v;
        return *this;
    }
    element& u16(size_t at, uint16_t v) {
        put(at, v, 2);
        return *this;
    }
    element& u32(size_t at, uint32_t v) {
        put(at, v, 4);
        return *this;
    }
    uint8_t* data() { return b_.data(); }
    size_t size() const { return b_.size(); }
    std::vector<uint8_t> bytes() const& { return b_; }
    std::vector<uint8_t> bytes() && { return std::move(b_); }

private:
    void put(size_t at, uint32_t v, size_t n) {
        if (at + n > b_.size()) b_.at(b_.size());  // throws: the field does not fit
        for (size_t i = 0; i < n; ++i) {
            const size_t shift = be_ ? 8 * (n - 1 - i) : 8 * i;
            b_[at + i] = uint8_t(v >> shift);
        }
    }
    std::vector<uint8_t> b_;
    bool be_;
};

}  // namespace redo_fixture::detail
