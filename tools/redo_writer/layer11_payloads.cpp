// Row-change elements and column values for fixtures (see layer11_payloads.h for the layouts).
#include "tools/redo_writer/layer11_payloads.h"

#include <stdexcept>
#include <string>

#include "tools/redo_writer/element_bytes.h"

namespace redo_fixture {

using detail::element;

l11_format l11_format_for(const log_options& o) { return payload_format_for(o); }

// ---- KTB ---------------------------------------------------------------------------------------

std::vector<uint8_t> ktb_element(const ktb_redo& k, const l11_format& f) {
    // tail is the size of the part after the header. For Z it is 2 filler bytes only. C adds the
    // undo block address, F adds the transaction id and the undo address, and L adds both plus the
    // flag and the SCN.
    size_t tail = 0;  // bytes of fields at the element's end
    switch (k.op) {
    case ktb_op::Z: tail = 2; break;
    case ktb_op::C: tail = 10; break;
    case ktb_op::F: tail = 18; break;
    case ktb_op::L: tail = 26; break;
    default: throw std::invalid_argument("ktb_element: unknown KTB operation");
    }
    // Padded formats put 4 more bytes between the 2-byte header and the tail. An unpadded F
    // element is 20 bytes, with the transaction id at 4 and the undo address at 12; a padded one
    // is 24 bytes, with both fields 4 bytes further on.
    const size_t size = 2 + (f.padded_ktb ? 4 : 0) + tail;
    element e(size, f.big_endian);
    e.u8(0, uint8_t(k.op)).u8(1, f.padded_ktb ? 0x0d : 0x05);
    // Z carries no fields, only the header and zeroed filler.
    if (k.op == ktb_op::Z) return std::move(e).bytes();
    size_t at = size - tail + 2;  // behind the 2 filler bytes
    if (k.op != ktb_op::C) {
        // Every operation except C starts its fields with the transaction id: usn, slot and
        // sequence.
        e.u16(at, k.xid.usn).u16(at + 2, k.xid.slot).u32(at + 4, k.xid.sqn);
        at += 8;
    }
    e.u32(at, k.uba.dba).u16(at + 4, k.uba.seq).u8(at + 6, k.uba.rec);
    // Only L also carries flg and the SCN, split into wrap and base; in an unpadded L element,
    // base fills the last 4 of its 28 bytes.
    if (k.op == ktb_op::L) e.u16(at + 8, k.flg).u16(at + 10, k.scn_wrap).u32(at + 12, k.scn_base);
    return std::move(e).bytes();
}

// ---- Row operations ----------------------------------------------------------------------------

namespace {

// Writes the 12-byte header that every row operation shares: block and head addresses, maxfr, the
// operation code with kdo_undo_bit added for an undo copy, and the flags. Callers add their own
// fields from byte 12 on.
element rowop(size_t size, const rowop_header& h, uint8_t code, const l11_format& f) {
    element e(size, f.big_endian);
    e.u32(0, h.bdba).u32(4, h.hdba).u16(8, h.maxfr);
    e.u8(10, uint8_t(code | (h.in_undo ? kdo_undo_bit : 0))).u8(11, h.flags);
    return e;
}

// Oracle has no zero-length values: an empty value is written as a NULL.
bool is_null(const column_value& v) { return !v || v->empty(); }

// Column k sets bit k%8 of byte at + k/8, so the tenth column (k = 9) is bit 1 of the second byte.
// Bits of present values stay 0 in the zeroed element.
void null_bitmap(element& e, size_t at, const std::vector<column_value>& cols) {
    for (size_t k = 0; k < cols.size(); ++k)
        if (is_null(cols[k])) e.data()[at + k / 8] |= uint8_t(1u << (k % 8));
}

// A NULL becomes an empty element, the same bytes as an empty value.
std::vector<uint8_t> value_or_empty(const column_value& v) { return v ? *v : std::vector<uint8_t>{}; }

// Writes each entry as 16 bits in the log's byte order, packed with no count.
std::vector<uint8_t> u16_list(const std::vector<uint16_t>& v, bool be) {
    element e(2 * v.size(), be);
    for (size_t i = 0; i < v.size(); ++i) e.u16(2 * i, v[i]);
    return std::move(e).bytes();
}

// Values are limited to 65535 bytes because every length field they go into is 16 bits.
void check_column(const column_value& v) {
    if (v && v->size() > 0xFFFF) throw std::invalid_argument("column value longer than 65535 bytes");
}

}  // namespace

uint16_t stored_row_size(uint8_t fb, const std::vector<column_value>& columns) {
    // The size the piece takes in the block: 3 header bytes, plus 6 for the next piece's address
    // unless this is the last piece, plus 6 for the head address of a migrated first piece, plus
    // per column 1 byte for a NULL or the value with a 1-byte length (3 bytes past 250). A
    // single-piece row of a 2-byte value, a NULL and a 300-byte value gives 3 + 3 + 1 + 303 = 310.
    size_t n = 3;
    if (!(fb & fb_last)) n += 6;  // the next piece's address
    if ((fb & (fb_head | fb_first)) == fb_first) n += 6;  // a migrated piece's head address
    for (const column_value& c : columns) n += is_null(c) ? 1 : c->size() + (c->size() > 250 ? 3 : 1);
    if (n > 0xFFFF) throw std::invalid_argument("row piece larger than 65535 bytes");
    return uint16_t(n);
}

// Empty values count as NULLs too, so trailing empty strings are dropped as well.
std::vector<column_value> trim_trailing_nulls(std::vector<column_value> cols) {
    while (!cols.empty() && is_null(cols.back())) cols.pop_back();
    return cols;
}

// The header element holds the row's flags, its head and next addresses, the size (size_delta when
// given, otherwise stored_row_size) and a null bitmap at byte 45. Each column then follows as its
// own element, with NULLs as empty ones.
element_list irp_elements(const irp_op& r, const l11_format& f, uint8_t code) {
    if (code != kdo_irp && code != kdo_orp) throw std::invalid_argument("irp_elements: code must be IRP or ORP");
    if (r.columns.size() > 255) throw std::invalid_argument("irp_elements: more than 255 columns in a piece");
    const size_t cc = r.columns.size();
    // 48 fixed bytes plus one bitmap byte per 8 columns, so 10 columns give 50 bytes.
    element e = rowop(48 + (cc + 7) / 8, r.h, code, f);
    e.u8(12, r.itli).u8(13, r.ispac);
    e.u8(16, r.fb).u8(17, r.lb).u8(18, uint8_t(cc)).u8(19, r.cki);
    e.u32(20, r.head.dba).u16(24, r.head.slot);
    e.u32(28, r.next.dba).u16(32, r.next.slot);
    e.u16(40, r.size_delta ? *r.size_delta : stored_row_size(r.fb, r.columns));
    e.u16(42, r.slot).u8(44, r.tabn);
    null_bitmap(e, 45, r.columns);
    element_list out;
    out.reserve(cc + 1);
    out.push_back(std::move(e).bytes());
    for (const column_value& c : r.columns) {
        check_column(c);
        out.push_back(value_or_empty(c));
    }
    return out;
}

std::vector<uint8_t> drp_element(const drp_op& r, const l11_format& f) {
    // A delete is 20 bytes: the shared header, the ITL index, the slot and the table number.
    element e = rowop(20, r.h, kdo_drp, f);
    e.u8(12, r.itli).u16(16, r.slot).u8(18, r.tabn);
    return std::move(e).bytes();
}

std::vector<uint8_t> lkr_element(const lkr_op& r, const l11_format& f) {
    // The same 20-byte shape as a delete, with the lock byte added at 19.
    element e = rowop(20, r.h, kdo_lkr, f);
    e.u8(12, r.itli).u16(16, r.slot).u8(18, r.tabn).u8(19, r.to);
    return std::move(e).bytes();
}

// Produces the header with the null bitmap of the changed values at byte 26, then the positions as
// a 16-bit list, then one element per value. Positions and values pair by index, at most 255 of
// them.
element_list urp_elements(const urp_op& r, const l11_format& f) {
    const size_t nnew = r.positions.size();
    if (nnew != r.values.size()) throw std::invalid_argument("urp_elements: one value per position");
    if (nnew > 255) throw std::invalid_argument("urp_elements: more than 255 changed columns");
    element e = rowop(28 + (nnew + 7) / 8, r.h, kdo_urp, f);
    e.u8(12, r.itli).u8(13, r.ispac);
    e.u8(16, r.flag).u8(17, r.lock).u8(18, r.ckix).u8(19, r.tabn);
    e.u16(20, r.slot).u8(22, r.ncol).u8(23, uint8_t(nnew)).u16(24, uint16_t(r.size));
    null_bitmap(e, 26, r.values);
    element_list out;
    out.reserve(nnew + 2);
    out.push_back(std::move(e).bytes());
    out.push_back(u16_list(r.positions, f.big_endian));
    for (const column_value& v : r.values) {
        check_column(v);
        out.push_back(value_or_empty(v));
    }
    return out;
}

std::vector<uint8_t> cfa_element(const cfa_op& r, const l11_format& f) {
    // Carries the new row address nrid at bytes 16 to 21, then the flag, lock and slot.
    element e = rowop(32, r.h, kdo_cfa, f);
    e.u8(12, r.itli).u8(13, r.tabn);
    e.u32(16, r.nrid.dba).u16(20, r.nrid.slot).u8(22, r.flag).u8(23, r.lock).u16(24, r.slot);
    return std::move(e).bytes();
}

// A NULL or empty value becomes the single byte 0xFF. Values of up to 250 bytes take a 1-byte
// length; longer ones take 0xFE and a 16-bit length in the log's byte order. 300 bytes give FE 01
// 2C big-endian and FE 2C 01 little-endian.
void append_length_prefixed(std::vector<uint8_t>& out, const column_value& v, bool be) {
    if (is_null(v)) {
        out.push_back(0xFF);
        return;
    }
    check_column(v);
    const size_t n = v->size();
    if (n <= 250) {
        out.push_back(uint8_t(n));
    } else {
        out.push_back(0xFE);
        out.push_back(uint8_t(be ? n >> 8 : n));
        out.push_back(uint8_t(be ? n : n >> 8));
    }
    out.insert(out.end(), v->begin(), v->end());
}

namespace {

// The 20-byte header shared by QMI and QMD. Byte 16 takes only the low byte of the first slot; the
// full slots go in the list element that follows.
element quick_multi(uint8_t code, const rowop_header& h, uint8_t itli, uint8_t tabn, uint8_t lock,
                    const std::vector<uint16_t>& slots, const l11_format& f) {
    if (slots.empty() || slots.size() > 255) throw std::invalid_argument("quick multi-row operation: 1 to 255 rows");
    element e = rowop(20, h, code, f);
    e.u8(12, itli).u8(13, tabn).u8(16, uint8_t(slots.front())).u8(17, lock).u8(18, uint8_t(slots.size()));
    return e;
}

}  // namespace

// Produces four elements: the header, the slot list, each row's byte length, and all rows back to
// back. A row is fb, lb, the column count and its length-prefixed values, so one 2-byte column
// gives a length of 6.
element_list qmi_elements(const qmi_op& r, const l11_format& f) {
    if (r.rows.size() != r.slots.size()) throw std::invalid_argument("qmi_elements: one row per slot");
    element_list out;
    out.push_back(quick_multi(kdo_qmi, r.h, r.itli, r.tabn, r.lock, r.slots, f).bytes());
    out.push_back(u16_list(r.slots, f.big_endian));
    std::vector<uint16_t> lengths;
    std::vector<uint8_t> rows;
    for (const qm_row& row : r.rows) {
        if (row.columns.size() > 255) throw std::invalid_argument("qmi_elements: more than 255 columns");
        const size_t start = rows.size();
        rows.push_back(row.fb);
        rows.push_back(row.lb);
        rows.push_back(uint8_t(row.columns.size()));
        for (const column_value& c : row.columns) append_length_prefixed(rows, c, f.big_endian);
        if (rows.size() - start > 0xFFFF) throw std::invalid_argument("qmi_elements: row too long");
        lengths.push_back(uint16_t(rows.size() - start));
    }
    out.push_back(u16_list(lengths, f.big_endian));
    out.push_back(std::move(rows));
    return out;
}

// Deletes need only the header and the slot list.
element_list qmd_elements(const qmd_op& r, const l11_format& f) {
    return {quick_multi(kdo_qmd, r.h, r.itli, r.tabn, r.lock, r.slots, f).bytes(), u16_list(r.slots, f.big_endian)};
}

// ---- Supplemental logging ----------------------------------------------------------------------

element_list suplog_elements(const suplog_record& s, const l11_format& f) {
    // The header is 28 bytes when a row address is given (written at 20 to 25) and 20 bytes
    // otherwise.
    element h(s.row ? 28 : 20, f.big_endian);
    h.u8(0, s.op).u8(1, s.flag).u16(2, uint16_t(s.keys.size())).u16(4, s.objv);
    h.u16(6, s.firstcol_old).u16(8, s.firstcol_new);
    // Byte 13 can be set outright; otherwise updates get 0x10 and other operations get 0.
    h.u8(13, s.byte13 ? *s.byte13 : (s.op == suplog_op_update ? 0x10 : 0));
    if (s.row) h.u32(20, s.row->dba).u16(24, s.row->slot);
    element_list out;
    out.push_back(std::move(h).bytes());
    // With no key columns, the record is the header alone.
    if (s.keys.empty()) return out;
    std::vector<uint16_t> numbers, lengths;
    for (const suplog_key& k : s.keys) {
        check_column(k.value);
        // A length of 0xFFFF marks a NULL key, so a value of exactly that length is refused; empty
        // values are written as NULLs.
        if (k.value && k.value->size() == 0xFFFF) throw std::invalid_argument("suplog key of 65535 bytes");
        numbers.push_back(k.colid);
        lengths.push_back(is_null(k.value) ? 0xFFFF : uint16_t(k.value->size()));
    }
    out.push_back(u16_list(numbers, f.big_endian));
    out.push_back(u16_list(lengths, f.big_endian));
    for (const suplog_key& k : s.keys) out.push_back(value_or_empty(k.value));
    return out;
}

// ---- Column values -----------------------------------------------------------------------------

std::vector<uint8_t> number_value(int64_t v) {
    // Through the decimal text: exact for every 64-bit value, INT64_MIN included.
    return number_value(std::to_string(v));
}

std::vector<uint8_t> number_value(std::string_view text) {
    std::string_view s = text;
    bool negative = false;
    // The sign is optional. The rest is digits with at most one dot, and one side of the dot may
    // be empty, as in ".5" or "5.".
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    const size_t dot = s.find('.');
    std::string int_part(s.substr(0, dot));
    std::string frac_part(dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1));
    auto digits_only = [](const std::string& d) {
        for (char c : d)
            if (c < '0' || c > '9') return false;
        return true;
    };
    if ((int_part.empty() && frac_part.empty()) || !digits_only(int_part) || !digits_only(frac_part))
        throw std::invalid_argument("number_value: not a decimal number: '" + std::string(text) + "'");
    // Base-100 digits aligned on the decimal point.
    if (int_part.size() % 2) int_part.insert(int_part.begin(), '0');
    // Padding the integer part on the left and the fraction on the right keeps every pair on one
    // side of the point.
    if (frac_part.size() % 2) frac_part.push_back('0');
    std::vector<int> pairs;
    for (size_t i = 0; i < int_part.size(); i += 2) pairs.push_back((int_part[i] - '0') * 10 + int_part[i + 1] - '0');
    for (size_t i = 0; i < frac_part.size(); i += 2)
        pairs.push_back((frac_part[i] - '0') * 10 + frac_part[i + 1] - '0');
    // int_part has even length here, so a 4-digit integer part makes the exponent 1; each leading
    // zero pair, as in 0.05, lowers it by one.
    int exponent = int(int_part.size() / 2) - 1;  // power of 100 of the first pair
    size_t first = 0;
    while (first < pairs.size() && pairs[first] == 0) {
        ++first;
        --exponent;
    }
    size_t end = pairs.size();
    while (end > first && pairs[end - 1] == 0) --end;
    // 0, -0 and 0.00 all encode as the single byte 0x80.
    if (first == end) return {0x80};  // zero, whatever its sign
    // At most 20 pairs (40 digits) are allowed, with exponents from -64 to 62.
    if (end - first > 20) throw std::invalid_argument("number_value: more than 40 significant digits");
    if (exponent > 62 || exponent < -64) throw std::invalid_argument("number_value: out of range");
    std::vector<uint8_t> out;
    if (!negative) {
        out.push_back(uint8_t(0xC1 + exponent));
        for (size_t i = first; i < end; ++i) out.push_back(uint8_t(pairs[i] + 1));
    } else {
        out.push_back(uint8_t(0x3E - exponent));
        for (size_t i = first; i < end; ++i) out.push_back(uint8_t(101 - pairs[i]));
        // A 20-pair negative mantissa gets no terminator.
        if (end - first < 20) out.push_back(0x66);  // terminator of a short negative mantissa
    }
    return out;
}

// Copies the bytes as given, with no character set conversion.
std::vector<uint8_t> varchar2_value(std::string_view text) { return {text.begin(), text.end()}; }

// Converts UTF-8 to UTF-16 code units, each written high byte first whatever the log's byte order.
// Code points above 0xFFFF become a surrogate pair, so U+1F600 gives D8 3D DE 00.
std::vector<uint8_t> nvarchar2_value(std::string_view s) {
    std::vector<uint8_t> out;
    auto put = [&out](uint32_t unit) {
        out.push_back(uint8_t(unit >> 8));
        out.push_back(uint8_t(unit));
    };
    for (size_t i = 0; i < s.size();) {
        const uint8_t b = uint8_t(s[i]);
        // extra is the number of continuation bytes the lead byte announces. It is -1 for a stray
        // continuation byte or an invalid lead, and the whole sequence must end inside s.
        const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0 || i + size_t(extra) >= s.size())
            throw std::invalid_argument("nvarchar2_value: invalid UTF-8");
        // The lead byte keeps 7, 5, 4 or 3 payload bits for 0 to 3 continuation bytes.
        uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const uint8_t c = uint8_t(s[i + size_t(k)]);
            if ((c & 0xC0) != 0x80) throw std::invalid_argument("nvarchar2_value: invalid UTF-8");
            cp = cp << 6 | (c & 0x3F);
        }
        i += size_t(extra) + 1;
        if (cp > 0x10FFFF) throw std::invalid_argument("nvarchar2_value: invalid UTF-8");
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

// Produces seven bytes: century and year each offset from 100 (downward for years BC), month and
// day as they are, then hour, minute and second plus 1. 2024-03-05 10:20:30 gives 120 124 3 5 11
// 21 31.
std::vector<uint8_t> date_value(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                unsigned second) {
    if (year == 0 || year < -4712 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 59)
        throw std::invalid_argument("date_value: out of range");
    // For example, year -50 gives century 100 and year byte 50.
    const int y = year < 0 ? -year : year;
    const int century = year < 0 ? 100 - y / 100 : 100 + y / 100;
    const int yy = year < 0 ? 100 - y % 100 : 100 + y % 100;
    return {uint8_t(century), uint8_t(yy), uint8_t(month), uint8_t(day), uint8_t(hour + 1), uint8_t(minute + 1),
            uint8_t(second + 1)};
}

// Decodes hex digits in either case; an empty string yields no bytes.
std::vector<uint8_t> raw_value(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2) throw std::invalid_argument("raw_value: odd number of hex digits");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("raw_value: not a hex digit");
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return out;
}

// Writes lower-case hex, two digits per byte, the inverse of raw_value.
std::string hex_text(const std::vector<uint8_t>& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * b.size());
    for (uint8_t x : b) {
        s.push_back(digits[x >> 4]);
        s.push_back(digits[x & 15]);
    }
    return s;
}

}  // namespace redo_fixture
