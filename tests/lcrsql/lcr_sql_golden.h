// What the golden tests of SQL statements share: row and LOB changes built as the miner writes
// them and decoded into LCRs, the bind list as comparable texts, and binds_agree, which every
// golden result goes through: its placeholders and its bind list must match, and its literal
// twin must hold no placeholder and balanced quotes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "lcrsql/lcr.h"
#include "lcrsql/lcr_sql.h"
#include "plog/plog_entry.h"

namespace lcr_sql_golden {

using bytes = std::vector<unsigned char>;

inline bytes text(std::string_view t) { return bytes(t.begin(), t.end()); }

// ---- Placeholders and binds ---------------------------------------------------------------------

// The placeholders of a statement outside its string literals and quoted names.
struct placeholders {
    std::vector<int> numbers;  // ":n" in text order
    int questions = 0;         // "?"
    bool balanced = true;      // every literal and quoted name closed
};

inline placeholders scan(std::string_view sql) {
    placeholders p;
    char open = 0;  // the quote we are in
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (open) {
            if (c == open) {
                if (i + 1 < sql.size() && sql[i + 1] == open)
                    ++i;  // a doubled quote stays inside
                else
                    open = 0;
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            open = c;
        } else if (c == '?') {
            ++p.questions;
        } else if (c == ':' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
            int n = 0;
            while (i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') n = n * 10 + (sql[++i] - '0');
            p.numbers.push_back(n);
        }
    }
    p.balanced = open == 0;
    return p;
}

inline std::vector<std::string_view> statements_of(std::string_view sql) {
    std::vector<std::string_view> parts;
    size_t at = 0;
    for (size_t sep; (sep = sql.find(LOB_OCI_SEPARATOR, at)) != std::string_view::npos; at = sep + 1)
        parts.push_back(sql.substr(at, sep - at));
    parts.push_back(sql.substr(at));
    return parts;
}

// Each statement of the result holds exactly the placeholders of the bind list, ":1".. ":n" in
// order (or n times "?"); the literal twin holds none, and every quote of both is closed.
inline ::testing::AssertionResult binds_agree(const lcr_sql_t& r, bool colon_binding = true) {
    const size_t n = bind_array_count(r.bind_array);
    for (std::string_view part : statements_of(r.SQL)) {
        const placeholders p = scan(part);
        if (!p.balanced) return ::testing::AssertionFailure() << "unclosed quote in:\n" << part;
        std::vector<int> expected;
        if (colon_binding)
            for (size_t i = 1; i <= n; ++i) expected.push_back(static_cast<int>(i));
        if (p.numbers != expected || p.questions != (colon_binding ? 0 : static_cast<int>(n)))
            return ::testing::AssertionFailure() << n << " binds but " << p.numbers.size() << " numbered and "
                                                 << p.questions << " \"?\" placeholders in:\n"
                                                 << part;
    }
    if (!r.nobindSQL.empty()) {
        for (std::string_view part : statements_of(r.nobindSQL)) {
            const placeholders p = scan(part);
            if (!p.balanced || !p.numbers.empty() || p.questions)
                return ::testing::AssertionFailure() << "literal twin with placeholders or an open quote:\n" << part;
        }
    }
    return ::testing::AssertionSuccess();
}

// The bind list as "dtype:length:value" texts (value printable, other bytes as \xhh; NULL for a
// NULL bind).
inline std::vector<std::string> binds(const bind_array_t* b) {
    std::vector<std::string> out;
    for (; b; b = b->next) {
        std::string s = std::to_string(b->apply_datatype) + ":" + std::to_string(b->length) + ":";
        if (!b->data) {
            s += "NULL";
        } else {
            for (uint32_t i = 0; i < b->length; ++i) {
                const unsigned char c = b->data[i];
                if (c >= 0x20 && c < 0x7f) {
                    s.push_back(static_cast<char>(c));
                } else {
                    char hex[8];
                    snprintf(hex, sizeof hex, "\\x%02x", c);
                    s += hex;
                }
            }
        }
        out.push_back(s);
    }
    return out;
}

// ---- LCRs ---------------------------------------------------------------------------------------

// A row or LOB change built as the miner writes it, decoded into an LCR.
class change {
public:
    explicit change(uint32_t subtype, const char* owner = "APP", const char* table = "ORDERS") {
        peh_ = new_plog_entry_header(nullptr);
        peh_->entry_type = ETYPE_LCR_DATA;
        peh_->entry_subtype = subtype;
        new_plog_data_one_string(peh_, TAG_XID, "0001.002.00000003");
        new_plog_data_one_int(peh_, TAG_OBJ_ID, 5001);
        if (owner) new_plog_data_one_string(peh_, TAG_OBJ_OWNER, owner);
        if (table) new_plog_data_one_string(peh_, TAG_OBJ_NAME, table);
        new_plog_data_one_longlong(peh_, TAG_SCN, 0x200);
    }
    ~change() {
        if (LCR_)
            free_one_LCR(&LCR_, nullptr);
        else
            plog_free_entry(peh_, nullptr);
    }
    change(const change&) = delete;
    change& operator=(const change&) = delete;

    // A column group with one value (a null `name` or `type` leaves that tag out).
    change& col(uint32_t id, const char* name, const char* type, uint32_t image, const bytes& value) {
        group(id, name, type);
        new_plog_data_value(peh_, image, value.data(), value.size());
        return *this;
    }
    change& group(uint32_t id, const char* name, const char* type) {
        new_plog_data_one_int(peh_, TAG_COL_ID, id);
        if (name) new_plog_data_one_string(peh_, TAG_COL_NAME, name);
        if (type) new_plog_data_one_string(peh_, TAG_COL_TYPE, type);
        return *this;
    }
    change& tag32(uint32_t tag_id, uint32_t v) {
        new_plog_data_one_int(peh_, tag_id, v);
        return *this;
    }
    change& tag64(uint32_t tag_id, uint64_t v) {
        new_plog_data_one_longlong(peh_, tag_id, v);
        return *this;
    }
    // The LOB column of a LOB change: its piece, position and locator, and for a write its data.
    change& lob(uint32_t id, const char* name, const char* type, uint64_t offset, const bytes* data = nullptr) {
        group(id, name, type);
        new_plog_data_one_int(peh_, TAG_LOB_POSITION, 1);
        new_plog_data_one_longlong(peh_, TAG_LOB_OFFSET, offset);
        const bytes lid = {0, 0, 0, 1, 0, 0, 0, 0, 0x12, 0x34};
        new_plog_data_value(peh_, TAG_LOB_LOCATOR, lid.data(), lid.size());
        if (data) new_plog_data_lob(peh_, TAG_LOB_DATA, data->data(), data->size());
        return *this;
    }
    change& value(uint32_t tag_id, const bytes& v) {
        new_plog_data_value(peh_, tag_id, v.data(), v.size());
        return *this;
    }
    change& lob_data(const bytes& v) {
        new_plog_data_lob(peh_, TAG_LOB_DATA, v.data(), v.size());
        return *this;
    }
    change& ddl(const char* sql) {
        new_plog_data_one_string(peh_, TAG_SQL_TEXT, sql);
        return *this;
    }

    const LCR_t* lcr() {
        if (!LCR_) {
            LCR_ = new_LCR();
            initialize_tag_aux_structs(LCR_, peh_);
            read_all_tags_into_LCR(LCR_, nullptr);
        }
        return LCR_;
    }
    lcr_sql_t sql(const lcr_sql_settings_t& s = {}) { return LCR_SQL(lcr(), s); }

private:
    plog_entry_header_t* peh_;
    LCR_t* LCR_ = nullptr;
};

inline const bytes NUM_123 = {0xc2, 0x02, 0x18};
inline const bytes NUM_7 = {0xc1, 0x08};
inline const bytes DATE_2026 = {0x78, 0x7e, 0x01, 0x01, 0x01, 0x01, 0x01};
inline const bytes NONE = {};

}  // namespace lcr_sql_golden
