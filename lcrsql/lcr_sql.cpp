// SQL statements from LCRs. The column groups are visited in three passes by value image (after,
// before, supplemental key); each value is rendered once in bind mode and, for the literal twin,
// once as a literal, and goes to the sections of the statement its kind uses (INSERT column and
// value lists, UPDATE SET list, WHERE list, re-insert assignments, subset select list). The
// statement is then assembled from its sections.
//
// A section is a text whose placeholders are not numbered yet, together with its binds and its
// literal twin. Numbers are given when the statement is assembled, in the order of the text, so
// the bind list is always the binds of the sections in the order they appear: placeholders and
// binds cannot drift apart, whatever order the passes fill the sections in.
#include "lcrsql/lcr_sql.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <utility>
#include <vector>

#include "lcrsql/column_translate.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

namespace {

// Purpose codes passed to the allocator for a bind node and for its data buffer.
constexpr int MEM_BIND = -5238;
constexpr int MEM_BIND_DATA = -5239;

// The apply engine builds statements on its session threads.
bool thread_safe_allocation() { return runtime_engine() == engine_kind::apply; }

// The thread-safe allocator is used under the apply engine, the plain one otherwise; bind_free
// makes the same choice from the same engine test.
void* bind_alloc(int purpose, size_t n) {
    return thread_safe_allocation() ? ts_malloc_c(purpose, static_cast<long long>(n))
                                    : malloc_c(purpose, static_cast<long long>(n));
}

void bind_free(void* p) {
    if (!p) return;
    if (thread_safe_allocation())
        ts_free_c(p);
    else
        free_c(p);
}

// Words Oracle refuses as unquoted identifiers (its SQL reserved words). A column named LEVEL or
// DATE exists only because it was created quoted, and only a quoted name reaches it.
constexpr std::string_view RESERVED_WORDS[] = {
    "ACCESS", "ADD", "ALL", "ALTER", "AND", "ANY", "AS", "ASC", "AUDIT", "BETWEEN", "BY", "CHAR", "CHECK", "CLUSTER",
    "COLUMN", "COLUMN_VALUE", "COMMENT", "COMPRESS", "CONNECT", "CREATE", "CURRENT", "DATE", "DECIMAL", "DEFAULT",
    "DELETE", "DESC", "DISTINCT", "DROP", "ELSE", "EXCLUSIVE", "EXISTS", "FILE", "FLOAT", "FOR", "FROM", "GRANT",
    "GROUP", "HAVING", "IDENTIFIED", "IMMEDIATE", "IN", "INCREMENT", "INDEX", "INITIAL", "INSERT", "INTEGER",
    "INTERSECT", "INTO", "IS", "LEVEL", "LIKE", "LOCK", "LONG", "MAXEXTENTS", "MINUS", "MLSLABEL", "MODE", "MODIFY",
    "NESTED_TABLE_ID", "NOAUDIT", "NOCOMPRESS", "NOT", "NOWAIT", "NULL", "NUMBER", "OF", "OFFLINE", "ON", "ONLINE",
    "OPTION", "OR", "ORDER", "PCTFREE", "PRIOR", "PUBLIC", "RAW", "RENAME", "RESOURCE", "REVOKE", "ROW", "ROWID",
    "ROWNUM", "ROWS", "SELECT", "SESSION", "SET", "SHARE", "SIZE", "SMALLINT", "START", "SUCCESSFUL", "SYNONYM",
    "SYSDATE", "TABLE", "THEN", "TO", "TRIGGER", "UID", "UNION", "UNIQUE", "UPDATE", "USER", "VALIDATE", "VALUES",
    "VARCHAR", "VARCHAR2", "VIEW", "WHENEVER", "WHERE", "WITH",
};

// A linear, case-sensitive search; sql_is_plain_identifier calls it only for names already made of
// upper-case letters, digits, _, $ and #.
bool is_reserved_word(std::string_view name) {
    return std::find(std::begin(RESERVED_WORDS), std::end(RESERVED_WORDS), name) != std::end(RESERVED_WORDS);
}

std::string fmt_u64(uint64_t v) {
    // 24 bytes hold the 20 digits of UINT64_MAX plus the terminator.
    char buf[24];
    snprintf(buf, sizeof buf, "%" PRIu64, v);
    return buf;
}

bool is_lob_type(std::string_view t) { return t == "BLOB" || t == "CLOB" || t == "NCLOB" || t == "CLOB_UTF16"; }
bool is_long_type(std::string_view t) { return t == "LONG" || t == "LONG RAW"; }

// Adds a reason to a list of reasons, one per line, each once.
void add_reason(std::string& reasons, const std::string& reason) {
    // Walks the list line by line, including the empty tail after the last newline. With "a\nb",
    // adding "b" changes nothing and adding "c" gives "a\nb\nc". The empty-list check keeps an
    // empty reason from matching an empty list.
    for (size_t at = 0; at <= reasons.size();) {
        const size_t end = std::min(reasons.find('\n', at), reasons.size());
        if (reasons.compare(at, end - at, reason) == 0 && !reasons.empty()) return;
        at = end + 1;
    }
    if (!reasons.empty()) reasons.push_back('\n');
    reasons += reason;
}

// `name` is an item of a comma-separated list (blanks around items ignored).
bool in_name_list(std::string_view list, std::string_view name) {
    // Items are trimmed of blanks and compared case-sensitively; empty items are skipped. "A, B
    // ,C" contains "B" but not "b".
    while (!list.empty()) {
        const size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty() && item == name) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// ---- Sections ---------------------------------------------------------------------------------

struct pending_bind {
    // A default bind is a NULL of the CHAR data type with no data.
    std::string data;
    bool is_null = true;
    int dtype = SQL_DTYPE_CHAR;
    std::string text;  // as the bind text shows it
};

// A part of a statement: its text with the places of its placeholders, one bind per placeholder,
// and its literal twin.
struct section {
    std::string text;
    // Byte offsets into text where numbered() inserts a placeholder, one per entry of binds and in
    // the same order.
    std::vector<size_t> holes;
    std::vector<pending_bind> binds;
    std::string literal;

    // The same text in both forms.
    void put(std::string_view s) {
        text += s;
        literal += s;
    }
    // put_bound writes only the bound text and put_literal only the literal twin; callers keep
    // both forms in step by hand.
    void put_bound(std::string_view s) { text += s; }
    void put_literal(std::string_view s) { literal += s; }
    void hole(pending_bind b) {
        // A hole adds nothing to the literal; the caller writes the value's literal separately.
        holes.push_back(text.size());
        binds.push_back(std::move(b));
    }
    void append(const section& o) {
        // The other section's hole offsets are shifted by this text's current length: with 10
        // bytes here, a hole at 3 there lands at 13.
        for (size_t h : o.holes) holes.push_back(text.size() + h);
        text += o.text;
        binds.insert(binds.end(), o.binds.begin(), o.binds.end());
        literal += o.literal;
    }
    bool empty() const { return text.empty(); }
};

// The text with its placeholders numbered from `first` (or "?").
std::string numbered(const section& s, bool colon_binding, int first = 1) {
    // A rough reserve of four characters per placeholder, such as ":123".
    std::string out;
    out.reserve(s.text.size() + 4 * s.holes.size());
    size_t at = 0;
    // Starting one below first makes the first placeholder carry first: with first 4 and two
    // holes, the text gets :4 and :5.
    int n = first - 1;
    for (size_t h : s.holes) {
        out.append(s.text, at, h - at);
        at = h;
        if (colon_binding) {
            out.push_back(':');
            out += std::to_string(++n);
        } else {
            // Positional binding has no numbers, only "?".
            out.push_back('?');
        }
    }
    // The text after the last placeholder, or all of it when there are none.
    out.append(s.text, at, std::string::npos);
    return out;
}

// ---- Values -----------------------------------------------------------------------------------

struct rendered {
    sql_value_t bind;
    std::string literal;
    bool valid = true;
    std::string error;
};

// One column value in bind mode and, when `with_literal`, as the literal of the twin.
rendered render_column(const column_info_t& c, std::string_view type_name, std::string_view name,
                       const sql_value_settings_t& values, int conversion_formats, bool with_literal) {
    rendered r;
    sql_value_column_t col;
    sql_value_type_by_name(type_name, &col.type_code, &col.charsetform);
    col.name = name;
    col.data = lcr_value_bytes(c.col_value, &col.length);
    // A zero-length value is NULL, so an empty text binds and prints as NULL.
    col.is_null = col.length == 0;
    if (!sql_value(col, values, sql_value_mode::bind, r.bind)) {
        r.valid = false;
        r.error = r.bind.error;
    }
    // Without the literal twin, the bind rendering is all that is needed.
    if (!with_literal) return r;
    // The error was already recorded from the bind rendering; the literal becomes NULL so the twin
    // stays well-formed.
    if (!r.valid) {
        r.literal = "NULL";
        return r;
    }
    // A DATE outside the Oracle conversion format is quoted as the text its bind would carry,
    // rather than rendered in literal mode.
    const bool date = col.type_code == ORA_TYPE_DATE && !r.bind.is_null;
    if (date && conversion_formats != CONVERSION_FORMATS_ORACLE) {
        // The text the bind would carry, between quotes (a date's text holds no quote).
        sql_value_settings_t text_settings = values;
        // Passthrough of OCI types is switched off for this rendering so the value comes back as
        // text.
        text_settings.apply_oci_passthrough_types = 0;
        sql_value_t t;
        sql_value(col, text_settings, sql_value_mode::bind, t);
        // SQL Server reads the text through convert with style 120; the other formats take the
        // quoted text as it is.
        r.literal = conversion_formats == CONVERSION_FORMATS_SQLSERVER ? "convert(datetime, '" + t.data + "',120)"
                                                                       : "'" + t.data + "'";
        return r;
    }
    sql_value_t lit;
    // All other values, and DATEs in the Oracle format, go through the literal mode of sql_value.
    if (!sql_value(col, values, sql_value_mode::literal, lit)) {
        r.valid = false;
        r.error = lit.error;
        r.literal = "NULL";
    } else {
        r.literal = std::move(lit.data);
    }
    return r;
}

pending_bind bind_of(const sql_value_t& v) {
    pending_bind b;
    b.dtype = v.dtype;
    // A value that failed to render is bound as NULL, so its placeholder still has a bind.
    b.is_null = v.is_null || !v.is_valid();
    if (!b.is_null) b.data = v.data;
    // A TIMESTAMP WITH TIME ZONE bind text shows only the first part of the value, since the zone
    // goes into a second bind.
    if (v.formatting_type == SQL_FMT_TIMESTAMP_TZ && v.is_valid() && !v.is_null)
        b.text = v.data;  // the zone interval is a bind of its own
    else
        sql_value_bind_text(v, b.text);
    return b;
}

pending_bind text_bind(std::string_view text) {
    pending_bind b;
    // An empty text binds as NULL and shows as NULL in the bind text.
    b.is_null = text.empty();
    b.data = text;
    b.text = b.is_null ? "NULL" : std::string(text);
    return b;
}

// A NULL bind of the given data type, with no data; it keeps a placeholder count right when the
// placeholder is never read.
pending_bind null_bind(int dtype) {
    pending_bind b;
    b.dtype = dtype;
    b.text = "NULL";
    return b;
}

// The placeholder expression of a value (with its binds) and its literal.
void put_value(section& s, const rendered& r, int conversion_formats) {
    const sql_value_t& v = r.bind;
    // Each formatting type wraps its placeholder in the conversion its text form needs. Every case
    // opens at least one hole, and TIMESTAMP WITH TIME ZONE opens two.
    switch (v.formatting_type) {
        case SQL_FMT_DATE:
            if (conversion_formats == CONVERSION_FORMATS_SQLSERVER) {
                s.put_bound("convert(datetime, ");
                s.hole(bind_of(v));
                s.put_bound(", 120)");
            } else if (conversion_formats == CONVERSION_FORMATS_PLAIN) {
                // The plain format binds the date text bare.
                s.hole(bind_of(v));
            } else {
                s.put_bound("to_date(");
                s.hole(bind_of(v));
                s.put_bound(",'yyyy.mm.dd hh24:mi:ss')");
            }
            break;
        case SQL_FMT_NUMBER:
            s.put_bound("to_number(");
            s.hole(bind_of(v));
            s.put_bound(")");
            break;
        case SQL_FMT_INTERVAL_DS:
            s.put_bound("to_dsinterval(");
            s.hole(bind_of(v));
            s.put_bound(")");
            break;
        case SQL_FMT_INTERVAL_YM:
            s.put_bound("to_yminterval(");
            s.hole(bind_of(v));
            s.put_bound(")");
            break;
        case SQL_FMT_TIMESTAMP:
            s.put_bound("to_timestamp(");
            s.hole(bind_of(v));
            s.put_bound(", 'yyyy.mm.dd hh24:mi:ss.ff')");
            break;
        case SQL_FMT_TIMESTAMP_LTZ:
            s.put_bound("to_timestamp_tz(");
            s.hole(bind_of(v));
            s.put_bound(", 'yyyy.mm.dd hh24:mi:ss.ff tzr')");
            break;
        case SQL_FMT_TIMESTAMP_TZ: {
            s.put_bound("to_timestamp_tz(");
            s.hole(bind_of(v));
            // The second hole carries the zone offset as a day-to-second interval added to the
            // timestamp. A NULL or failed value binds NULL there, so the statement still has two
            // placeholders.
            s.put_bound(", 'yyyy.mm.dd hh24:mi:ss.ff tzh:tzm') + to_dsinterval(");
            const bool has_zone = v.is_valid() && !v.is_null;
            s.hole(has_zone ? text_bind(v.sqlval2) : null_bind(SQL_DTYPE_CHAR));
            s.put_bound(")");
            break;
        }
        case SQL_FMT_BFILE:
            // The file is named in the text; the bind only keeps the placeholder count.
            s.put_bound("case when 1=1 or ");
            s.hole(null_bind(SQL_DTYPE_CHAR));
            s.put_bound(" is null then ");
            s.put_bound(v.is_valid() ? std::string_view(v.data) : std::string_view("NULL"));
            s.put_bound(" end");
            break;
        default:
            s.hole(bind_of(v));
    }
    // The literal twin gets the whole literal, without the wrapping the bound text uses.
    s.put_literal(r.literal);
}

// The bytes of a LOB write's data, from `at`, that one dbms_lob.write takes: the buffer of a
// PL/SQL call holds 32767 bytes and a PL/SQL string literal 32767 characters, so the literal's
// form counts (two hexadecimal digits per BLOB byte, a doubled quote, "\hhhh" per UTF-16 unit),
// and a UTF-16 part never ends between the two halves of a surrogate pair.
uint64_t lob_write_part(const lcr_lob_change_t& lob, uint64_t at) {
    // LIMIT is the PL/SQL buffer size and string literal length limit described above.
    constexpr uint64_t LIMIT = 32767;
    const uint64_t left = lob.data_length - at;
    // A BLOB part is at most 16383 bytes, whose 32766 hexadecimal digits fit in a literal.
    if (lob.type_name == "BLOB") return std::min(left, LIMIT / 2);
    if (!lob.is_utf16) {
        // A quote takes two characters in the literal; a zero byte takes 12 ("'||CHR(0)||'").
        uint64_t n = 0, chars = 0;
        while (n < left) {
            const unsigned char c = lob.data[at + n];
            // The bytes a, quote, b, zero, c take 1+2+1+12+1 = 17 characters. Because the first
            // byte always fits within 32767, each part holds at least one byte while data remains,
            // so the write loop in build_lob always advances.
            const uint64_t w = c == '\'' ? 2 : c == 0 ? 12 : 1;
            if (chars + w > LIMIT) break;
            chars += w;
            ++n;
        }
        return n;
    }
    // 32767 / 5 = 6553 units, or 13106 bytes.
    uint64_t n = std::min(left, LIMIT / 5 * 2);  // five characters per unit in UNISTR('...')
    // When more data follows and the first byte of the part's last two-byte unit is in 0xD8..0xDB,
    // the part ends before that unit. 13106 bytes then become 13104, and the pair starts the next
    // part.
    if (n < left && n >= 2) {
        const unsigned char high = lob.data[at + n - 2];
        if (high >= 0xd8 && high <= 0xdb) n -= 2;  // a high surrogate waits for its pair
    }
    return n;
}

// ---- The builder ------------------------------------------------------------------------------

enum class kind { insert, update, reinsert, del, subset, lob };

// Builds one statement for one LCR into out_. run() picks the kind, the passes fill the sections,
// and a build_* function assembles them and calls finish(). invalid() may be called at any point;
// it records a reason and leaves the result non-runnable, but building goes on.
class builder {
public:
    builder(const LCR_t* LCR, const lcr_sql_settings_t& s, lcr_sql_t& out) : L_(LCR), s_(s), out_(out) {}
    void run();

private:
    void invalid(const std::string& reason) {
        add_reason(out_.invalid_reason, reason);
        valid_ = false;
    }
    void pass(uint32_t image_tag);
    void one_value(const column_info_t& c, uint32_t image_tag);
    void select_value(const column_info_t& c, const std::string& type_name, const std::string& raw_name);
    rendered render(const column_info_t& c, std::string_view type_name, std::string_view name);
    bool skipped_in_where(std::string_view name) const;
    void finish(section& stmt);
    void build_dml();
    void build_lob();
    void build_insert_row();
    std::string column_name(const column_info_t& c);
    std::string owner() const { return sql_identifier(owner_, false); }
    std::string table(bool quoted) const { return sql_identifier(table_, quoted); }
    void qcf_condition(section& s);

    const LCR_t* L_;
    const lcr_sql_settings_t& s_;
    lcr_sql_t& out_;
    bool valid_ = true;
    kind kind_ = kind::insert;
    std::string owner_, table_;
    // cols_ and vals_ are the INSERT column and value lists, set_ the UPDATE SET list, where_ the
    // row conditions used by UPDATE, DELETE, reinsert and LOB statements, lrec_ the reinsert
    // record assignments, and select_ the subset select list.
    section cols_, vals_, set_, where_, lrec_, select_;
    // Raw column names already in the subset select list.
    std::vector<std::string> selected_;  // names in the subset select list
};

std::string builder::column_name(const column_info_t& c) {
    // A missing or empty name marks the statement invalid; the returned marker only keeps the text
    // readable in logs.
    if (!c.col_name || lcr_tag_text(c.col_name).empty()) {
        invalid("column " + std::to_string(lcr_tag_int(c.col_id)) + " has no name");
        return "#NAME_NOT_IN_PLOG#";  // our marker; the statement never runs
    }
    const std::string name = lcr_tag_text(c.col_name);
    // The name is translated first, then quoted only when it is not a plain identifier.
    return sql_identifier(translate_col_name(name.c_str()), false);
}

// The skip list is matched against the raw PLOG name, before translation.
bool builder::skipped_in_where(std::string_view name) const { return in_name_list(s_.skip_columns_where, name); }

rendered builder::render(const column_info_t& c, std::string_view type_name, std::string_view name) {
    // The literal is rendered only when the literal twin is asked for. A render failure marks the
    // statement invalid, and any value that cannot be cached makes the whole result uncacheable.
    rendered r = render_column(c, type_name, name, s_.values, s_.conversion_formats, s_.make_nobindSQL);
    if (!r.valid) invalid(r.error);
    if (!r.bind.can_cache) out_.can_cache = false;
    return r;
}

void builder::one_value(const column_info_t& c, uint32_t image_tag) {
    const uint32_t col_id = lcr_tag_int(c.col_id);
    std::string type_name;
    if (c.col_type) {
        type_name = lcr_tag_text(c.col_type);
    } else {
        dbgprintf(512, "Missing data type\n");
        invalid("column " + std::to_string(col_id) + " has no type");
        // RAW stands in so that the value can still be rendered and the text stays complete.
        type_name = "RAW";
    }
    const std::string raw_name = lcr_tag_text(c.col_name);
    // Any other image is a before value or a supplemental key value.
    const bool is_after = image_tag == TAG_COL_NEW_VALUE;

    if (!is_after) {
        // Before and key values identify the row; INSERTs have none to identify.
        if (kind_ == kind::insert) return;
        // For a subset check, before and key values go to the select list, like after values.
        if (kind_ == kind::subset) return select_value(c, type_name, raw_name);
        if (skipped_in_where(raw_name)) return;
        if (type_name == "BFILE" || is_lob_type(type_name) || is_long_type(type_name)) {
            // Oracle compares none of these; a row is found by its other columns.
            dbgprintf(512, "%s column %s skipped as %s value.\n", type_name.c_str(), raw_name.c_str(),
                      image_tag == TAG_COL_OLD_VALUE ? "PRE" : "KEY");
            return;
        }
        const std::string name = column_name(c);
        // In the reinsert block the condition sits inside the PL/SQL select, hence the deeper
        // indent.
        where_.put(kind_ == kind::reinsert ? "\n    and " : "\nand ");
        where_.put(name);
        rendered r = render(c, type_name, raw_name);
        // A NULL is matched with IS NULL, since "= NULL" never holds; a failed value gets "=" with
        // a NULL bind under a statement already marked invalid.
        if (r.valid && r.bind.is_null) {
            where_.put(" IS NULL ");
        } else {
            where_.put(" = ");
            put_value(where_, r, s_.conversion_formats);
        }
        return;
    }

    switch (kind_) {
        case kind::insert: {
            const std::string name = column_name(c);
            // Separators only between items, in both lists at once.
            if (!cols_.empty()) {
                cols_.put(",");
                vals_.put(",\n");
            }
            cols_.put(name);
            // lcr_value_bytes is called only for the length of the value.
            uint32_t n = 0;
            lcr_value_bytes(c.col_value, &n);
            // An INSERT gives an empty LOB column EMPTY_BLOB() or EMPTY_CLOB() instead of a NULL,
            // so the LOB writes that follow have a LOB to write into.
            if (n == 0 && is_lob_type(type_name)) {
                // An empty LOB, which the LOB writes that follow fill.
                vals_.put(type_name == "BLOB" ? "EMPTY_BLOB()" : "EMPTY_CLOB()");
            } else {
                put_value(vals_, render(c, type_name, raw_name), s_.conversion_formats);
            }
            return;
        }
        case kind::update: {
            const std::string name = column_name(c);
            if (!set_.empty()) set_.put(",\n");
            set_.put(name);
            set_.put(" = ");
            put_value(set_, render(c, type_name, raw_name), s_.conversion_formats);
            return;
        }
        case kind::reinsert: {
            const std::string name = column_name(c);
            lrec_.put("  lrec.");
            lrec_.put(name);
            lrec_.put(" := ");
            put_value(lrec_, render(c, type_name, raw_name), s_.conversion_formats);
            lrec_.put(";\n");
            return;
        }
        case kind::subset:
            return select_value(c, type_name, raw_name);
        // No after-image work for these kinds; a delete or a LOB change uses before and key values
        // only.
        case kind::del:
        case kind::lob:
            // A delete has nothing to set; a LOB change's keys come as key values.
            return;
    }
}

void builder::select_value(const column_info_t& c, const std::string& type_name, const std::string& raw_name) {
    // A column in two images is selected once (a name twice would make the check ambiguous).
    if (std::find(selected_.begin(), selected_.end(), raw_name) != selected_.end()) return;
    selected_.push_back(raw_name);
    const std::string name = column_name(c);
    if (!select_.empty()) select_.put(",");
    // The value is selected under the column's name, which the caller's condition refers to.
    put_value(select_, render(c, type_name, raw_name), s_.conversion_formats);
    select_.put(" as ");
    select_.put(name);
}

void builder::pass(uint32_t image_tag) {
    // Slots run from 0 to column_info_last inclusive; only groups whose value tag is of this image
    // are handled, and a group without a value is skipped.
    for (int i = 0; i <= L_->column_info_last; ++i) {
        const column_info_t& c = L_->column_info[i];
        if (c.col_value && c.col_value->tag_id == image_tag) one_value(c, image_tag);
    }
}

void builder::qcf_condition(section& s) {
    // QCF_ID and MINE_PROCESS_NAME are bound as texts, with their quoted forms in the literal
    // twin; an empty setting binds NULL.
    if (!s_.add_qcf_id_cols) return;
    s.put("\nAND QCF_ID = ");
    pending_bind q = text_bind(s_.qcf_id);
    s.hole(q);
    s.put_literal(sql_string_literal(s_.qcf_id));
    s.put(" AND MINE_PROCESS_NAME = ");
    s.hole(text_bind(s_.mine_process_name));
    s.put_literal(sql_string_literal(s_.mine_process_name));
}

// The bound statement, its bind list and bind text, its literal twin.
void builder::finish(section& stmt) {
    // Placeholders are numbered from 1 in the order of the text, which is also the order of
    // stmt.binds.
    out_.SQL = numbered(stmt, s_.colon_binding);
    if (s_.make_nobindSQL) out_.nobindSQL = std::move(stmt.literal);
    bind_array_t* last = nullptr;
    // A NULL bind passes no data, so its node gets no buffer. Each bind text is followed by a
    // comma, the last one included.
    for (const pending_bind& b : stmt.binds) {
        last = bind_array_push_binlen(&out_.bind_array, last, b.is_null ? nullptr : b.data.data(),
                                      static_cast<uint32_t>(b.data.size()), b.dtype);
        if (s_.make_textbind) {
            out_.bindtext += b.text;
            out_.bindtext.push_back(',');
        }
    }
}

void builder::build_dml() {
    // A subset check on the before image skips after values, and one on the after image skips
    // before values; key values are always read.
    const bool subset_before = kind_ == kind::subset && s_.create_subset_select == SUBSET_SELECT_BEFORE;
    const bool subset_after = kind_ == kind::subset && s_.create_subset_select == SUBSET_SELECT_AFTER;
    // The pass order fixes the order of each section's items; since binds are numbered at
    // assembly, it does not affect bind numbering.
    if (!subset_before) pass(TAG_COL_NEW_VALUE);
    if (s_.want_preimage && !subset_after) pass(TAG_COL_OLD_VALUE);
    pass(TAG_COL_SUPLOG_VALUE);

    const std::string O = owner();
    section stmt;
    switch (kind_) {
        case kind::subset: {
            const bool sqlserver = s_.conversion_formats == CONVERSION_FORMATS_SQLSERVER;
            // The subset check counts the rows of a one-row select of the values that meet the
            // caller's condition: 1 when the row meets it, 0 when not.
            stmt.put("select count(*) from (\nselect ");
            stmt.append(select_);
            if (sqlserver) {
                stmt.put("\n) subq where ");
            } else {
                // Outside SQL Server the values are selected from dual; the literal twin adds a
                // space before "from".
                stmt.put_bound("\nfrom dual) subq where ");
                stmt.put_literal("\n from dual) subq where ");
            }
            stmt.put(s_.where_clause);
            stmt.put("\n");
            if (s_.where_clause.empty()) invalid("a subset check without a condition");
            if (select_.empty()) invalid("a subset check without columns");
            break;
        }
        case kind::insert:
            stmt.put("insert into " + O + "." + table(s_.quote_identifiers) + "\n(");
            stmt.append(cols_);
            // The QCF columns are added to the column list here and get their bound values at the
            // end of the values list.
            if (s_.add_qcf_id_cols) stmt.put(", QCF_ID, MINE_PROCESS_NAME");
            stmt.put(")\nvalues\n(");
            stmt.append(vals_);
            if (s_.add_qcf_id_cols) {
                stmt.put(",\n");
                stmt.hole(text_bind(s_.qcf_id));
                stmt.put_literal(sql_string_literal(s_.qcf_id));
                stmt.put(", ");
                stmt.hole(text_bind(s_.mine_process_name));
                stmt.put_literal(sql_string_literal(s_.mine_process_name));
            }
            stmt.put(")\n");
            // An INSERT with no after-image columns changes nothing and is reported as a no-op.
            if (cols_.empty()) out_.ignored_noop = true;
            break;
        case kind::update:
            stmt.put_bound("update " + O + "." + table(s_.quote_identifiers));
            // Without quoted table names, the literal form still quotes both names.
            stmt.put_literal(s_.quote_identifiers ? "update " + O + "." + table(true)
                                                  : "update " + sql_identifier(owner_, true) + "." + table(true));
            stmt.put("\nset ");
            stmt.append(set_);
            // "(1=1)" lets every condition of the WHERE list begin with "and".
            stmt.put("\nwhere (1=1)");
            stmt.append(where_);
            qcf_condition(stmt);
            stmt.put("\n");
            break;
        case kind::reinsert: {
            // The reinsert block always quotes the table name.
            const std::string T = O + "." + table(true);
            stmt.put("declare\n lrec " + T + " %ROWTYPE;\n");
            // With mode 2 the block finds the row's rowid, reads the row into lrec and deletes it,
            // then inserts the changed record. Other modes read the row into lrec and insert the
            // changed record with no delete.
            if (s_.convert_update_to_insert == 2) {
                stmt.put("  r rowid;\nbegin\n  select rowid\n  into r\n  from " + T + "\n  where (1=1)");
            } else {
                stmt.put("begin\n  select *\n  into lrec\n  from " + T + "\n  where (1=1)");
            }
            stmt.append(where_);
            qcf_condition(stmt);
            stmt.put(";\n");
            if (s_.convert_update_to_insert == 2)
                stmt.put("select * into lrec from " + T + " where rowid = r;\ndelete from " + T +
                         " where rowid = r;\n");
            stmt.put("\n");
            stmt.append(lrec_);
            stmt.put("\n  insert into " + T + " values lrec;\nend;\n");
            break;
        }
        case kind::del:
            stmt.put("delete from " + O + "." + table(s_.quote_identifiers) + "\nwhere (1=1)");
            stmt.append(where_);
            qcf_condition(stmt);
            stmt.put("\n");
            break;
        case kind::lob:
            break;
    }
    // An UPDATE or reinsert with nothing to set is a no-op whatever its key. With changes but no
    // condition it is invalid, as is a DELETE without a condition, since it would hit every row.
    if (kind_ == kind::update || kind_ == kind::reinsert) {
        const section& changes = kind_ == kind::update ? set_ : lrec_;
        if (changes.empty())
            out_.ignored_noop = true;  // nothing to change, whichever row it is
        else if (where_.empty())
            invalid("no usable key: no key or before-image column identifies the row");
    } else if (kind_ == kind::del && where_.empty()) {
        invalid("no usable key: no key or before-image column identifies the row");
    }
    finish(stmt);
}

void builder::build_lob() {
    const uint32_t subtype = L_->peh->entry_subtype;
    // ui_fatal is reached when a LOB change arrives under the mine engine.
    if (runtime_engine() == engine_kind::mine)
        ui_fatal(LCR_SQL_ERR_MINE_LOB, "Mine should not execute LOB operations on mine dictionary");
    // LOB statements are never cached.
    out_.can_cache = false;
    if (s_.lob_apply_oci) dbgprintf(512, "ESTYPE_LCR_LOB_* with apply OCI\n");
    // The key values make the WHERE list; the LOB column itself has no value.
    if (s_.want_preimage) pass(TAG_COL_OLD_VALUE);
    pass(TAG_COL_SUPLOG_VALUE);

    lcr_lob_change_t lob;
    std::string why;
    // A failed LOB description marks the result invalid, but building goes on while a LOB column
    // is known.
    if (!lcr_lob_change(L_, lob, why)) invalid(why);
    if (lob.slot < 0 || !is_lob_type(lob.type_name)) {
        // Without a LOB column only the key binds reach the result, for the log, and the statement
        // texts are left empty.
        finish(where_);  // the key binds, for the log; there is no statement without the column
        out_.SQL.clear();
        out_.nobindSQL.clear();
        return;
    }
    if (where_.empty()) invalid("No key columns defined for a LOB change");

    const std::string col = column_name(L_->column_info[lob.slot]);
    const std::string empty = lob.type_name == "BLOB" ? "empty_blob()" : "empty_clob()";
    const std::string O = owner();

    // Data of a write, rendered as the column's values are.
    const std::string lob_name = lcr_tag_text(L_->column_info[lob.slot].col_name);
    // A write's data rendered as a value of the LOB's type. No bytes, or more than fit in 32 bits,
    // give a NULL bind. A BLOB's literal is wrapped in hextoraw.
    auto render_data = [&](const unsigned char* p, uint64_t n) {
        rendered data;
        data.bind.is_null = true;
        if (n == 0 || n > UINT32_MAX) return data;
        sql_value_column_t c;
        sql_value_type_by_name(lob.type_name, &c.type_code, &c.charsetform);
        c.name = lob_name;
        c.data = p;
        c.length = static_cast<uint32_t>(n);
        if (!sql_value(c, s_.values, sql_value_mode::bind, data.bind)) {
            data.valid = false;
            invalid(data.bind.error);
        }
        if (s_.make_nobindSQL) {
            sql_value_t lit;
            if (data.valid && sql_value(c, s_.values, sql_value_mode::literal, lit))
                data.literal = lob.type_name == "BLOB" ? "hextoraw(" + lit.data + ")" : lit.data;
            else
                data.literal = "NULL";
        }
        return data;
    };

    // For locator-based apply, SQL holds the select ... for update, LOB_OCI_SEPARATOR, then the
    // update ... returning the locator.
    if (s_.lob_apply_oci) {
        // The session layer runs the select, and the update when the column is NULL, to get a
        // locator; the data goes through the locator, not through a bind.
        const std::string T = O + "." + table(s_.quote_identifiers);
        section sel, upd;
        sel.put("select " + col + " from " + T + "\nwhere (1=1)");
        sel.append(where_);
        sel.put("\nfor update");
        upd.put("update " + T + " set " + col + "=" + empty + " where (1=1)");
        upd.append(where_);
        upd.put(" returning " + col + " into :locator");
        // finish() adds the select's WHERE binds. The update is numbered from 1 again and adds no
        // binds: it has the same conditions as the select, so the same bind list, in the same
        // order, serves both.
        finish(sel);
        out_.SQL += LOB_OCI_SEPARATOR;
        out_.SQL += numbered(upd, s_.colon_binding);
        if (s_.make_nobindSQL) {
            out_.nobindSQL += LOB_OCI_SEPARATOR;
            out_.nobindSQL += upd.literal;
        }
        if (s_.make_textbind) {
            // The bind text begins with a marker of the operation. For a write with data,
            // sql_value_bind_text renders the data's bind into the marker.
            std::string marker = subtype == ESTYPE_LCR_LOB_WRITE ? "LobWRITE:"
                                 : subtype == ESTYPE_LCR_LOB_TRIM ? "LobTRIM"
                                                                  : "LobERASE";
            if (subtype == ESTYPE_LCR_LOB_WRITE && lob.data_length > 0)
                sql_value_bind_text(render_data(lob.data, lob.data_length).bind, marker);
            out_.bindtext = marker + "," + out_.bindtext;
        }
        return;
    }

    // A CLOB_UTF16 column is declared as a CLOB variable.
    const std::string declared = lob.type_name == "CLOB_UTF16" ? "CLOB" : lob.type_name;
    section stmt;
    stmt.put("declare lobval " + declared + "; r rowid;");
    // dbms_lob.erase takes its amount as an IN OUT parameter, so the block declares a variable for
    // it.
    if (subtype == ESTYPE_LCR_LOB_ERASE) stmt.put(" l number;");
    stmt.put("\nbegin\nselect " + col + ", rowid into lobval, r\n from " + O + "." + table(s_.quote_identifiers) +
             "\nwhere (1=1)");
    stmt.append(where_);
    // A NULL LOB is first replaced by an empty one, and its locator is taken from the update, so
    // the operation below always has a LOB to work on.
    stmt.put("\nfor update;\nif lobval is null then\nupdate " + O + "." + table(true) + " set " + col + "=" + empty +
             " where rowid = r returning " + col + " into lobval;\nend if;\n");
    switch (subtype) {
        case ESTYPE_LCR_LOB_WRITE:
            // A piece of no bytes only makes sure the LOB exists. A larger piece is written in
            // parts that a PL/SQL buffer, and the literal of the literal twin, can hold.
            for (uint64_t at = 0, position = lob.position; at < lob.data_length;) {
                const uint64_t n = lob_write_part(lob, at);
                const uint64_t amount = lob.is_utf16 ? n / 2 : n;
                stmt.put("dbms_lob.write(lobval, " + fmt_u64(amount) + ", " + fmt_u64(position) + ", ");
                put_value(stmt, render_data(lob.data + at, n), s_.conversion_formats);
                stmt.put(");\n");
                at += n;
                position += amount;
            }
            break;
        case ESTYPE_LCR_LOB_TRIM:
            // The new length, already in characters for UTF-16 LOBs.
            stmt.put("dbms_lob.trim(lobval, " + fmt_u64(lob.amount) + ");\n");
            break;
        default:
            // l holds the amount to erase from lob.position.
            stmt.put(" l := " + fmt_u64(lob.amount) + ";\n dbms_lob.erase(lobval, l, " + fmt_u64(lob.position) +
                     ");\n");
    }
    stmt.put("end;\n");
    finish(stmt);
}

// A value of the caller's, rendered as sql_value would render a value of its kind.
rendered caller_value(const lcr_sql_row_value_t& v, int conversion_formats) {
    // A value supplied by the caller as text, with its formatting type, for a column the caller
    // adds to the insert-row statement.
    rendered r;
    r.bind.formatting_type = v.formatting_type;
    r.bind.is_null = v.is_null;
    // A NULL value carries the text "NULL" as its data, with is_null set.
    r.bind.data = v.is_null ? "NULL" : v.value;
    if (v.is_null) {
        r.literal = "NULL";
        return r;
    }
    const std::string quoted = sql_string_literal(v.value);
    switch (v.formatting_type) {
        case SQL_FMT_DATE:
            r.literal = conversion_formats == CONVERSION_FORMATS_SQLSERVER ? "convert(datetime, " + quoted + ",120)"
                        : conversion_formats == CONVERSION_FORMATS_PLAIN   ? quoted
                                                                           : "to_date(" + quoted + ",'yyyy.mm.dd hh24:mi:ss')";
            break;
        case SQL_FMT_NUMBER: {
            // Bare only when it is a number; anything else stays a quoted text.
            const std::string_view t = v.value;
            // "-12" is written bare, while "1.5", "-" and "12a" go through to_number with a quoted
            // text.
            const size_t digits_from = !t.empty() && t[0] == '-' ? 1 : 0;
            const bool plain = t.size() > digits_from &&
                               t.find_first_not_of("0123456789", digits_from) == std::string_view::npos;
            r.literal = plain ? v.value : "to_number(" + quoted + ")";
            break;
        }
        default:
            r.literal = quoted;
    }
    return r;
}

void builder::build_insert_row() {
    // For each caller column: a negative slot takes the caller's own value, a slot beyond the
    // LCR's groups makes the statement invalid with a NULL value, and any other slot takes the
    // value of that column group under the caller's name.
    for (const lcr_sql_row_value_t& v : s_.insert_row->columns) {
        if (!cols_.empty()) {
            cols_.put(",");
            vals_.put(",\n");
        }
        if (v.slot < 0) {
            cols_.put(sql_identifier(v.name, false));
            put_value(vals_, caller_value(v, s_.conversion_formats), s_.conversion_formats);
            continue;
        }
        if (v.slot > L_->column_info_last) {
            invalid("no column group " + std::to_string(v.slot) + " for column " + v.name);
            cols_.put(sql_identifier(v.name, false));
            vals_.put("NULL");
            continue;
        }
        const column_info_t& c = L_->column_info[v.slot];
        const uint32_t col_id = lcr_tag_int(c.col_id);
        if (v.name.empty()) {
            invalid("column " + std::to_string(col_id) + " has no name");
            cols_.put("#NAME_NOT_IN_PLOG#");
        } else {
            cols_.put(sql_identifier(v.name, false));
        }
        std::string type_name = lcr_tag_text(c.col_type);
        if (!c.col_type) {
            invalid("column " + std::to_string(col_id) + " has no type");
            type_name = "RAW";
        }
        uint32_t n = 0;
        lcr_value_bytes(c.col_value, &n);
        if (n == 0 && is_lob_type(type_name))
            vals_.put(type_name == "BLOB" ? "EMPTY_BLOB()" : "EMPTY_CLOB()");
        else
            put_value(vals_, render(c, type_name, lcr_tag_text(c.col_name)), s_.conversion_formats);
    }
    // Unlike the INSERT built by build_dml, this one adds no QCF columns.
    section stmt;
    stmt.put("insert into " + owner() + "." + table(s_.quote_identifiers) + "\n(");
    stmt.append(cols_);
    stmt.put(")\nvalues\n(");
    stmt.append(vals_);
    stmt.put(")\n");
    if (cols_.empty()) out_.ignored_noop = true;
    finish(stmt);
}

void builder::run() {
    const plog_entry_header_t* peh = L_->peh;
    const uint32_t subtype = peh->entry_subtype;

    // A DDL LCR's statement is its own text, passed on unchanged with no binds and not cached.
    if (subtype == ESTYPE_LCR_DDL) {
        const std::string text = lcr_tag_text(L_->SQL_text);
        out_.can_cache = false;
        out_.instantiate_SCN = L_->instantiate_SCN;
        if (text.empty()) {
            out_.SQL = "No DDL text available!\n";
            invalid("No DDL text available!");
            return;
        }
        out_.SQL = text + "\n";
        if (s_.make_nobindSQL) out_.nobindSQL = out_.SQL;
        out_.sqlop = SQLOP_DDL;
        out_.is_valid_sql = true;
        return;
    }

    switch (subtype) {
        case ESTYPE_LCR_INSERT: kind_ = kind::insert; break;
        case ESTYPE_LCR_DELETE: kind_ = kind::del; break;
        // An UPDATE becomes the delete-and-insert block when convert_update_to_insert is nonzero.
        case ESTYPE_LCR_UPDATE: kind_ = s_.convert_update_to_insert ? kind::reinsert : kind::update; break;
        case ESTYPE_LCR_LOB_WRITE:
        case ESTYPE_LCR_LOB_TRIM:
        case ESTYPE_LCR_LOB_ERASE: kind_ = kind::lob; break;
        default:
            invalid("an LCR of subtype " + std::to_string(subtype) + " has no statement");
            return;
    }

    owner_ = lcr_tag_text(L_->object_info.obj_owner);
    table_ = lcr_tag_text(L_->object_info.obj_name);
    // The LCR must name its object even when target names replace it below.
    if (owner_.empty() || table_.empty()) {
        out_.SQL = "MISSING OBJECT INFORMATION in NON-DDL\n";
        invalid("MISSING OBJECT INFORMATION in NON-DDL");
        return;
    }
    if (!s_.target_owner.empty()) owner_ = s_.target_owner;
    if (!s_.target_table.empty()) table_ = s_.target_table;
    out_.sqlop = static_cast<int>(subtype);
    // With an insert row, any non-LOB LCR becomes an INSERT of the caller's columns, reported as
    // SQLOP_INSERT.
    if (kind_ == kind::lob) {
        build_lob();
    } else if (s_.insert_row) {
        kind_ = kind::insert;
        out_.sqlop = SQLOP_INSERT;
        build_insert_row();
    } else {
        if (s_.create_subset_select == SUBSET_SELECT_BEFORE || s_.create_subset_select == SUBSET_SELECT_AFTER)
            kind_ = kind::subset;
        build_dml();
    }
    out_.is_valid_sql = valid_;
    // A statement that cannot run is never reported as a no-op.
    if (!valid_) out_.ignored_noop = false;  // what cannot be run is not a no-op
}

}  // namespace

// ---- Bind lists -------------------------------------------------------------------------------

bind_array_t* bind_array_push_binlen(bind_array_t** bind_array_ref, bind_array_t* bind_array_last, const void* data,
                                     uint32_t length, int apply_datatype) {
    // The node is value-initialized after allocation, so its next link, data and length start
    // empty.
    auto* b = static_cast<bind_array_t*>(bind_alloc(MEM_BIND, sizeof(bind_array_t)));
    *b = bind_array_t{};
    b->apply_datatype = apply_datatype;
    // A null data pointer gives a node with no buffer (a NULL bind). Otherwise length 3 gets a
    // 4-byte buffer ending in a zero.
    if (data) {
        // One byte more, so that a text bind is also a terminated string.
        b->data = static_cast<unsigned char*>(bind_alloc(MEM_BIND_DATA, size_t{length} + 1));
        if (length) memcpy(b->data, data, length);
        b->data[length] = 0;
        b->length = length;
    }
    // The node is linked after bind_array_last, or becomes the head when there is no last. Callers
    // keep the returned node as the next last, so each push costs the same.
    if (bind_array_last)
        bind_array_last->next = b;
    else if (bind_array_ref)
        *bind_array_ref = b;
    return b;
}

// Each node and its buffer go through bind_free, which picks the allocator by the engine kind at
// the time of the call.
void free_bind_array(bind_array_t* bind_array) {
    while (bind_array) {
        bind_array_t* next = bind_array->next;
        bind_free(bind_array->data);
        bind_free(bind_array);
        bind_array = next;
    }
}

size_t bind_array_count(const bind_array_t* bind_array) {
    size_t n = 0;
    for (; bind_array; bind_array = bind_array->next) ++n;
    return n;
}

// The bind list moves over and the source's pointer is cleared, so only one object frees it.
lcr_sql_t::lcr_sql_t(lcr_sql_t&& o) noexcept
    : SQL(std::move(o.SQL)),
      nobindSQL(std::move(o.nobindSQL)),
      bindtext(std::move(o.bindtext)),
      bind_array(std::exchange(o.bind_array, nullptr)),
      sqlop(o.sqlop),
      is_valid_sql(o.is_valid_sql),
      ignored_noop(o.ignored_noop),
      can_cache(o.can_cache),
      instantiate_SCN(o.instantiate_SCN),
      invalid_reason(std::move(o.invalid_reason)),
      not_applied(o.not_applied) {}

lcr_sql_t& lcr_sql_t::operator=(lcr_sql_t&& o) noexcept {
    if (this != &o) {
        // The target's own bind list is freed before it takes the source's.
        free_bind_array(bind_array);
        SQL = std::move(o.SQL);
        nobindSQL = std::move(o.nobindSQL);
        bindtext = std::move(o.bindtext);
        bind_array = std::exchange(o.bind_array, nullptr);
        sqlop = o.sqlop;
        is_valid_sql = o.is_valid_sql;
        ignored_noop = o.ignored_noop;
        can_cache = o.can_cache;
        instantiate_SCN = o.instantiate_SCN;
        invalid_reason = std::move(o.invalid_reason);
        not_applied = o.not_applied;
    }
    return *this;
}

// ---- Names ------------------------------------------------------------------------------------

bool sql_is_plain_identifier(std::string_view name) {
    // A plain identifier begins with an upper-case letter, holds only upper-case letters, digits,
    // _, $ and #, and is not reserved. "ORDER_ID" passes; "Order", "1A" and "LEVEL" do not.
    if (name.empty() || name.front() < 'A' || name.front() > 'Z') return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '#')) return false;
    return !is_reserved_word(name);
}

std::string sql_identifier(std::string_view name, bool quoted) {
    if (!quoted && sql_is_plain_identifier(name)) return std::string(name);
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back('"');
    for (char c : name) {
        // Inner quotes are doubled: a"b becomes "a""b".
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string sql_string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (char c : text) {
        // Quotes are doubled: O'Brien becomes 'O''Brien'.
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// ---- LOB changes ------------------------------------------------------------------------------

bool lcr_lob_change(const LCR_t* LCR, lcr_lob_change_t& out, std::string& why) {
    out = lcr_lob_change_t{};
    // The first group carrying any LOB tag is the LOB column. Failing that, the first group
    // without a value whose type is a LOB type is.
    for (int i = 0; i <= LCR->column_info_last && out.slot < 0; ++i) {
        const column_info_t& c = LCR->column_info[i];
        if (c.lob_locator || c.lob_data || c.lob_offset || c.lob_length || c.lob_position) out.slot = i;
    }
    for (int i = 0; i <= LCR->column_info_last && out.slot < 0; ++i) {
        const column_info_t& c = LCR->column_info[i];
        if (!c.col_value && is_lob_type(lcr_tag_text(c.col_type))) out.slot = i;
    }
    if (out.slot < 0) {
        why = "no LOB column in the LOB change";
        return false;
    }
    const column_info_t& c = LCR->column_info[out.slot];
    const std::string col = "LOB column " + std::to_string(lcr_tag_int(c.col_id));
    out.type_name = lcr_tag_text(c.col_type);
    if (!is_lob_type(out.type_name)) {
        why = c.col_type ? col + " has the type \"" + out.type_name + "\", not a LOB type" : col + " has no type";
        return false;
    }
    out.is_utf16 = out.type_name == "NCLOB" || out.type_name == "CLOB_UTF16";
    if (c.lob_position) out.piece = static_cast<int>(lcr_tag_int(c.lob_position));
    uint32_t n = 0;
    const unsigned char* lid = lcr_value_bytes(c.lob_locator, &n);
    // A locator is kept only when it is exactly 10 bytes long.
    if (n == 10) out.lid = lid;
    if (c.lob_data && c.lob_data->tag_size >= 4 && c.lob_data->data) {
        // Data words 0 and 1 hold the 64-bit byte length, low word first, and the bytes start at
        // word 2. Two header words plus these two leave (tag_size - 4) * 4 bytes: tag_size 10
        // leaves room for 24.
        const uint64_t len = c.lob_data->data[0] | (uint64_t{c.lob_data->data[1]} << 32);
        const uint64_t room = uint64_t{c.lob_data->tag_size - 4} * 4;
        if (len > room) {
            why = col + ": LOB data longer than its tag";
            return false;
        }
        out.data_length = len;
        if (len) out.data = reinterpret_cast<const unsigned char*>(c.lob_data->data + 2);
    }

    const uint32_t subtype = LCR->peh->entry_subtype;
    const bool has_offset = c.lob_offset != nullptr;
    const uint64_t b = parse_SCN_struct(c.lob_offset);
    // UTF-16 LOBs count bytes in the PLOG and characters in the target's calls.
    auto position = [&](uint64_t bytes_from_1) { return out.is_utf16 ? (bytes_from_1 - 1) / 2 + 1 : bytes_from_1; };
    auto amount = [&](uint64_t bytes) { return out.is_utf16 ? bytes / 2 : bytes; };
    auto misaligned = [&](uint64_t v, bool is_position) { return out.is_utf16 && (v % 2 == (is_position ? 0u : 1u)); };
    switch (subtype) {
        case ESTYPE_LCR_LOB_WRITE:
            // A write needs a position of at least 1.
            if (!has_offset || b == 0) {
                why = col + ": a LOB write without its position";
                return false;
            }
            if (out.data_length >= (uint64_t{1} << 32)) {
                why = "length of lob chunk must be <4GB";
                return false;
            }
            if (misaligned(b, true) || misaligned(out.data_length, false)) {
                why = col + ": UTF-16 LOB write not on a character boundary (byte position " + fmt_u64(b) + ", " +
                      fmt_u64(out.data_length) + " bytes)";
                return false;
            }
            out.position = position(b);
            out.amount = amount(out.data_length);
            return true;
        case ESTYPE_LCR_LOB_TRIM:
            // A trim carries its new length, which may be 0.
            if (!has_offset) {
                why = col + ": a LOB trim without its new length";
                return false;
            }
            if (misaligned(b, false)) {
                why = col + ": UTF-16 LOB trim not on a character boundary (" + fmt_u64(b) + " bytes)";
                return false;
            }
            out.amount = amount(b);
            return true;
        case ESTYPE_LCR_LOB_ERASE: {
            // An erase needs a position of at least 1 and a length.
            if (!has_offset || b == 0 || !c.lob_length) {
                why = col + ": a LOB erase without its position or length";
                return false;
            }
            const uint64_t len = parse_SCN_struct(c.lob_length);
            if (misaligned(b, true) || misaligned(len, false)) {
                why = col + ": UTF-16 LOB erase not on a character boundary (byte position " + fmt_u64(b) + ", " +
                      fmt_u64(len) + " bytes)";
                return false;
            }
            out.position = position(b);
            out.amount = amount(len);
            return true;
        }
        default:
            why = "not a LOB change";
            return false;
    }
}

// ---- Fragments ------------------------------------------------------------------------------

lcr_subsql_t::lcr_subsql_t(lcr_subsql_t&& o) noexcept
    : column_list1(std::move(o.column_list1)),
      value_list1(std::move(o.value_list1)),
      into_list1(std::move(o.into_list1)),
      column_list2(std::move(o.column_list2)),
      value_list2(std::move(o.value_list2)),
      into_list2(std::move(o.into_list2)),
      where_clause(std::move(o.where_clause)),
      resultbind(std::move(o.resultbind)),
      bind_array(std::exchange(o.bind_array, nullptr)),
      bindtext(std::move(o.bindtext)),
      is_valid(o.is_valid),
      invalid_reason(std::move(o.invalid_reason)) {}

lcr_subsql_t LCR_subSQL(const LCR_t* LCR, const lcr_subsql_settings_t& s) {
    if (!LCR) ui_fatal(LCR_SQL_ERR_NULL_LCR, "NULL LCR");
    if (!LCR->peh) ui_fatal(LCR_SQL_ERR_NO_ENTRY, "LCR invalid");
    lcr_subsql_t out;
    auto invalid = [&out](const std::string& reason) {
        add_reason(out.invalid_reason, reason);
        out.is_valid = false;
    };
    // A column's name and type, or why the fragments cannot be built.
    auto described = [&](const column_info_t& c, std::string& name, std::string& type) {
        const std::string raw = lcr_tag_text(c.col_name);
        if (raw.empty() || !c.col_type) {
            invalid("failed to build newer/older query: column " + std::to_string(lcr_tag_int(c.col_id)) +
                    (raw.empty() ? " has no name" : " has no type"));
            name = "#NAME_NOT_IN_PLOG#";
            type = "RAW";
            return false;
        }
        name = sql_identifier(translate_col_name(raw.c_str()), false);
        type = lcr_tag_text(c.col_type);
        return true;
    };

    section values1, values2, where;
    auto part = [&](bool post, bool pre, bool key, std::string& names, section& values, std::string_view prefix,
                    std::string& into) {
        // Up to three images per fragment, in the order after, before, key; images not asked for
        // are 0 and skipped.
        const uint32_t images[] = {post ? TAG_COL_NEW_VALUE : 0u, pre ? TAG_COL_OLD_VALUE : 0u,
                                   key ? TAG_COL_SUPLOG_VALUE : 0u};
        for (uint32_t image : images) {
            if (!image) continue;
            for (int i = 0; i <= LCR->column_info_last; ++i) {
                const column_info_t& c = LCR->column_info[i];
                if (!c.col_value || c.col_value->tag_id != image) continue;
                // A non-empty column list keeps only the columns it names, by raw PLOG name.
                if (!s.column_list.empty() && !in_name_list(s.column_list, lcr_tag_text(c.col_name))) continue;
                std::string name, type;
                // A column without a name or type still takes its place, under a marker name, so
                // the lists stay aligned; the result is marked invalid.
                described(c, name, type);
                if (!names.empty()) {
                    names.push_back(',');
                    values.put(",\n");
                }
                names += name;
                rendered r = render_column(c, type, lcr_tag_text(c.col_name), s.values, s.conversion_formats, false);
                if (!r.valid) invalid(r.error);
                put_value(values, r, s.conversion_formats);
                // With a prefix, each column also adds prefix plus name to the INTO list, in the
                // same order as the column list.
                if (!prefix.empty()) {
                    if (!into.empty()) into.push_back(',');
                    into.append(prefix);
                    into += name;
                }
            }
        }
    };
    part(s.want_postimage1, s.want_preimage1, s.want_keyimage1, out.column_list1, values1, s.into_prefix1,
         out.into_list1);
    part(s.want_postimage2, s.want_preimage2, s.want_keyimage2, out.column_list2, values2, s.into_prefix2,
         out.into_list2);
    // The WHERE fragment uses key values only, over all columns whatever the column list says;
    // BFILE, LOB and LONG columns are left out.
    for (int i = 0; i <= LCR->column_info_last; ++i) {
        const column_info_t& c = LCR->column_info[i];
        if (!c.col_value || c.col_value->tag_id != TAG_COL_SUPLOG_VALUE) continue;
        std::string name, type;
        described(c, name, type);
        if (type == "BFILE" || is_lob_type(type) || is_long_type(type)) continue;  // never compared
        rendered r = render_column(c, type, lcr_tag_text(c.col_name), s.values, s.conversion_formats, false);
        if (!r.valid) invalid(r.error);
        where.put("\nand " + name);
        if (r.valid && r.bind.is_null) {
            where.put(" IS NULL ");
        } else {
            where.put(" = ");
            put_value(where, r, s.conversion_formats);
        }
    }

    // Numbering runs on across the three fragments: with 3 holes in the first and 2 in the second,
    // the WHERE fragment starts at :6, and a result bind takes the number after the last.
    int next = 1;
    out.value_list1 = numbered(values1, s.colon_binding, next);
    next += static_cast<int>(values1.holes.size());
    out.value_list2 = numbered(values2, s.colon_binding, next);
    next += static_cast<int>(values2.holes.size());
    out.where_clause = numbered(where, s.colon_binding, next);
    next += static_cast<int>(where.holes.size());
    if (s.want_resultbind) out.resultbind = s.colon_binding ? ":" + std::to_string(next) : "?";
    bind_array_t* last = nullptr;
    // The bind list follows the same order as the numbering, so placeholder n is the n-th bind.
    for (const section* sec : {&values1, &values2, &where}) {
        for (const pending_bind& b : sec->binds) {
            last = bind_array_push_binlen(&out.bind_array, last, b.is_null ? nullptr : b.data.data(),
                                          static_cast<uint32_t>(b.data.size()), b.dtype);
            out.bindtext += b.text;
            out.bindtext.push_back(',');
        }
    }
    return out;
}

// ---- Entry points -----------------------------------------------------------------------------

lcr_sql_t LCR_SQL(const LCR_t* LCR, const lcr_sql_settings_t& settings) {
    if (!LCR) ui_fatal(LCR_SQL_ERR_NULL_LCR, "NULL LCR");
    if (!LCR->peh) ui_fatal(LCR_SQL_ERR_NO_ENTRY, "LCR invalid");
    // Only data LCRs are turned into statements.
    if (LCR->peh->entry_type != ETYPE_LCR_DATA) ui_fatal(LCR_SQL_ERR_NOT_DATA, "LCR inconsistency");
    lcr_sql_t out;
    builder(LCR, settings, out).run();
    return out;
}

int LCR_SQL_lite_C(const LCR_t* LCR, int trace_bind_mode, std::string* SQL, std::string* nobindSQL,
                   std::string* bindtext, int* free_SQL, int lob_apply_oci, const lcr_sql_settings_t* applier) {
    // The caller's settings are copied, and then the forms this entry point needs are forced.
    lcr_sql_settings_t s = applier ? *applier : lcr_sql_settings_t{};
    s.want_preimage = true;
    s.quote_identifiers = true;
    s.colon_binding = true;
    s.lob_apply_oci = lob_apply_oci != 0;
    s.convert_update_to_insert = 0;
    s.create_subset_select = 0;
    // Bit 1 of trace_bind_mode asks for the bind text and the bound SQL, bit 2 for the literal
    // twin.
    s.make_textbind = (trace_bind_mode & 1) != 0;
    s.make_nobindSQL = (trace_bind_mode & 2) != 0;
    lcr_sql_t r = LCR_SQL(LCR, s);
    // Without bit 1 the SQL and bind text come back empty and free_SQL is 0.
    const bool keep = (trace_bind_mode & 1) != 0;
    if (SQL) *SQL = keep ? std::move(r.SQL) : std::string();
    if (bindtext) *bindtext = keep ? std::move(r.bindtext) : std::string();
    if (nobindSQL) *nobindSQL = (trace_bind_mode & 2) ? std::move(r.nobindSQL) : std::string();
    if (free_SQL) *free_SQL = keep ? 1 : 0;
    return r.is_valid_sql ? 1 : 0;
}

lcr_sql_lite_t LCR_SQL_lite(const LCR_t* LCR, int trace_bind_mode, const lcr_sql_settings_t* applier) {
    lcr_sql_lite_t out;
    // A null LCR gives an empty, invalid result here instead of the fatal error LCR_SQL raises.
    if (!LCR) return out;
    out.is_valid_sql = LCR_SQL_lite_C(LCR, trace_bind_mode, &out.SQL, &out.nobindSQL, &out.bindtext, &out.free_SQL,
                                      applier ? applier->lob_apply_oci : 0, applier);
    return out;
}
