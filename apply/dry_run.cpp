// What the appliers would apply of a transaction, as text, for a host that reads PLOGs without a
// target (`tessmark apply --dry-run`). The queue is walked as an applier executes it: a row change
// is pending until its transaction commits; a rollback to a savepoint cancels the pending changes
// from the savepoint on (keys of the LCR's own PLOG); a rollback cancels all of them.
//
// The lines are those of `tessmark-plog-dump --lcr`: "@OFFSET OPERATION OWNER.TABLE (object N)
// xid X scn S lcr L", then one line per column group ("    IMAGE ID NAME TYPE = VALUE", the value
// as it would be bound).
#include <cinttypes>
#include <cstdarg>
#include <string>
#include <vector>

#include "apply/coordinator.h"
#include "plog/plog_catalogue.h"
#include "lcrsql/sql_value.h"

extern applier_t* apply_dry_run_last_ended();

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[1200];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c > 0x7e) {
            out += format("\\x%02x", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool is_character_type(const std::string& type) {
    static const char* const names[] = {"VARCHAR2", "NVARCHAR2", "VARCHAR", "NCHAR VARYING", "CHAR", "NCHAR", "LONG",
                                        "CLOB", "NCLOB"};
    for (const char* n : names)
        if (type == n) return true;
    return false;
}

std::string value_text(const std::string& type, const plog_tag_header_t* value) {
    uint32_t n = 0;
    const unsigned char* bytes = lcr_value_bytes(value, &n);
    sql_value_column_t column;
    sql_value_type_by_name(type, &column.type_code, &column.charsetform);
    column.data = bytes;
    column.length = bytes ? n : 0;
    column.is_null = bytes == nullptr;
    sql_value_t rendered;
    if (!sql_value(column, sql_value_settings_t{}, sql_value_mode::bind, rendered)) return "<" + rendered.error + ">";
    std::string text;
    sql_value_bind_text(rendered, text);
    if (rendered.is_null || !is_character_type(type)) return text;
    return quoted(text);
}

const char* image_of(const plog_tag_header_t* value) {
    if (!value) return "none";
    switch (value->tag_id) {
    case TAG_COL_OLD_VALUE: return "old";
    case TAG_COL_NEW_VALUE: return "new";
    default: return "key";
    }
}

std::string lcr_lines(const LCR_t* LCR) {
    const plog_entry_header_t* peh = LCR->peh;
    const transaction_info_t& t = LCR->transaction_info;
    const char* op = plog_entry_subtype_text(peh->entry_type, peh->entry_subtype);
    std::string out = format("@%" PRId64 " %s", LCR->plog_file_seek,
                             op ? op : format("%u.%u", peh->entry_type, peh->entry_subtype).c_str());
    const object_info_t& oi = LCR->object_info;
    if (oi.obj_id) {
        out += " " + (oi.obj_owner ? lcr_tag_text(oi.obj_owner) : "?") + "." + (oi.obj_name ? lcr_tag_text(oi.obj_name) : "?");
        out += format(" (object %u)", lcr_tag_int(oi.obj_id));
    }
    out += format(" xid %s scn %" PRIu64, t.xid ? t.xid : "?", t.scn_num);
    if (LCR->LCR_id) out += format(" lcr %" PRIu64, LCR->LCR_id);
    out += "\n";
    if (LCR->SQL_text) out += "    sql " + quoted(lcr_tag_text(LCR->SQL_text)) + "\n";
    for (int i = 0; i <= LCR->column_info_last; ++i) {
        const column_info_t& c = LCR->column_info[i];
        const std::string type = c.col_type ? lcr_tag_text(c.col_type) : "?";
        out += format("    %-4s %u %s %s", image_of(c.col_value), lcr_tag_int(c.col_id),
                      c.col_name ? lcr_tag_text(c.col_name).c_str() : "?", type.c_str());
        if (c.col_value) out += " = " + value_text(type, c.col_value);
        out += "\n";
    }
    return out;
}

}  // namespace

std::string apply_dry_run_ended_transaction() {
    applier_t* a = apply_dry_run_last_ended();
    if (!a || !a->LCR_list_last) return {};
    const LCR_t* end = a->LCR_list_last->LCR;
    if (end->peh->entry_type != ETYPE_TRANSACTIONS || end->peh->entry_subtype == ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT)
        return {};
    std::string out;
    if (end->peh->entry_subtype == ESTYPE_TRAN_COMMIT) {
        std::vector<const LCR_t*> pending;
        for (const LCR_list_t* q = a->LCR_list_first; q; q = q->next) {
            const LCR_t* LCR = q->LCR;
            if (LCR->peh->entry_type == ETYPE_LCR_DATA) {
                pending.push_back(LCR);
            } else if (LCR->peh->entry_type == ETYPE_TRANSACTIONS &&
                       LCR->peh->entry_subtype == ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT) {
                std::erase_if(pending, [&](const LCR_t* p) { return apply_LCR_key(p) >= LCR->savepoint_id; });
            }
        }
        // A transaction with nothing left to apply shows nothing.
        for (const LCR_t* LCR : pending) out += lcr_lines(LCR);
        if (!pending.empty()) out += lcr_lines(end);
    }
    apply_release_applier(a);
    return out;
}
