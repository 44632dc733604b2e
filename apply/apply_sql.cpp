// The apply engine's statements: mapping by the apply dictionary, and audit rows for CDC tables.
// The table record is looked up once; what it decides reaches the statement generator as its
// target names or as the row to insert, so that every form of the statement (bound, literal,
// bind text) follows the same decision.
#include "apply/apply_sql.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "apply/apply_dictionary.h"
#include "lcrsql/column_translate.h"
#include "runtime/diag.h"
#include "runtime/redo_time.h"

namespace {

// A configured column name: the settings table gives a single blank for one not used.
bool is_set(const char* name) {
    // A null name is unset, and so is an empty one or one of blanks alone: " " gives false and "
    // X" gives true. Only a space counts as a blank, so a tab makes the name set.
    if (!name) return false;
    for (const char* p = name; *p; ++p)
        if (*p != ' ') return true;
    return false;
}

// A refused statement cannot also count as an ignored no-op, so ignored_noop is cleared. Reasons
// build up one per line, so a later refusal never hides an earlier one.
void add_reason(lcr_sql_t& r, const std::string& reason) {
    r.is_valid_sql = false;
    r.ignored_noop = false;
    if (!r.invalid_reason.empty()) r.invalid_reason.push_back('\n');
    r.invalid_reason += reason;
}

// The operation letter and the table's audit setting for it; 0 letter for a LOB change, whose
// setting is the update's (a LOB change is a change of an existing row).
int cdc_setting(const dict_TABLES_t* t, uint32_t subtype, char* letter) {
    // Any subtype other than the three row operations lands in the default case. LCR_SQL tests the
    // 0 letter to refuse such a change when its update setting asks for audit rows.
    switch (subtype) {
        case ESTYPE_LCR_INSERT: *letter = 'I'; return t->cdcaudit_insert_num;
        case ESTYPE_LCR_UPDATE: *letter = 'U'; return t->cdcaudit_update_num;
        case ESTYPE_LCR_DELETE: *letter = 'D'; return t->cdcaudit_delete_num;
        default: *letter = 0; return t->cdcaudit_update_num;
    }
}

// Which of the LCR's column groups give each column's old and new value, by column id.
struct cdc_column_maps {
    // Indexed by column id. Each entry is the index into LCR->column_info of that column's value
    // in the after, before or key image.
    std::vector<int> old_slot, new_slot, key_slot;  // -1: none
    // Indexed by column_info slot. True where that slot's value becomes a new-value or old-value
    // column of the audit row.
    std::vector<bool> marked_old, marked_new;       // by slot
};

// Works in three passes. The first rejects ids above CDC_MAX_COLUMN_ID and finds the highest id,
// so each map has at most 10000 entries. The second files each slot under the image its tag names;
// any tag other than new or old counts as key. The third marks slots by the setting. On false,
// `why` holds the reason and the maps may be partly filled.
bool build_column_maps(const LCR_t* LCR, int setting, cdc_column_maps& m, std::string& why) {
    uint32_t highest = 0;
    for (int i = 0; i <= LCR->column_info_last; ++i) {
        const column_info_t& c = LCR->column_info[i];
        // Columns without a value are skipped in both passes, so they never reach a map or a mark.
        if (!c.col_value) continue;
        const uint32_t id = lcr_tag_int(c.col_id);
        if (id > CDC_MAX_COLUMN_ID) {
            why = "column id " + std::to_string(id) + " is beyond the " + std::to_string(CDC_MAX_COLUMN_ID) +
                  " an audit row can map";
            return false;
        }
        highest = std::max(highest, id);
    }
    // The size is highest + 1, so every id seen in the first pass indexes in range. With no valued
    // column, highest stays 0 and each map has one entry.
    m.old_slot.assign(highest + 1, -1);
    m.new_slot.assign(highest + 1, -1);
    m.key_slot.assign(highest + 1, -1);
    for (int i = 0; i <= LCR->column_info_last; ++i) {
        const column_info_t& c = LCR->column_info[i];
        if (!c.col_value) continue;
        const uint32_t id = lcr_tag_int(c.col_id);
        std::vector<int>& map = c.col_value->tag_id == TAG_COL_NEW_VALUE   ? m.new_slot
                                : c.col_value->tag_id == TAG_COL_OLD_VALUE ? m.old_slot
                                                                           : m.key_slot;
        // Only a repeat within one image is refused. The same id in the old and the new image is
        // the usual case.
        if (map[id] >= 0) {
            why = "column id " + std::to_string(id) + " twice in one image";
            return false;
        }
        map[id] = i;
    }
    // These are sized by slot count, not by column id.
    m.marked_old.assign(LCR->column_info_last + 1, false);
    m.marked_new.assign(LCR->column_info_last + 1, false);
    // Example: setting CDC_OLD_ONLY, and column 3 has its before value in slot 5, its key value in
    // slot 7 and no after value. Slot 5 is marked old. The new side falls back to slot 7, but it
    // is not marked. With CDC_OLD_AND_NEW, slot 7 would be marked new, so one key slot can feed
    // both an old and a new column.
    for (uint32_t id = 0; id <= highest; ++id) {
        // The before (after) image, else the key value.
        const int old_value = m.old_slot[id] >= 0 ? m.old_slot[id] : m.key_slot[id];
        const int new_value = m.new_slot[id] >= 0 ? m.new_slot[id] : m.key_slot[id];
        if (old_value >= 0 && setting != CDC_NEW_ONLY) m.marked_old[old_value] = true;
        if (new_value >= 0 && setting != CDC_OLD_ONLY) m.marked_new[new_value] = true;
    }
    return true;
}

// Builds a row value that comes from no LCR slot. A null `value` gives an SQL NULL, and then
// `value` is left unset.
lcr_sql_row_value_t caller_value(const char* name, const char* value, int formatting_type = SQL_FMT_TEXT) {
    lcr_sql_row_value_t v;
    v.name = name;
    v.is_null = !value;
    if (value) v.value = value;
    v.formatting_type = formatting_type;
    return v;
}

}  // namespace

// The prefix is added only when is_set accepts it. Example: a 35-byte ASCII name with col_id 7
// keeps 26 bytes and then gets "0007", which makes 30 bytes. If byte 26 is a UTF-8 continuation
// byte (10xxxxxx), keep steps back to that character's lead byte, so the result is shorter than
// 30.
std::string cdc_column_name(const char* prefix, const std::string& column, uint32_t col_id, bool shorten) {
    std::string name = is_set(prefix) ? std::string(prefix) + column : column;
    if (!shorten || name.size() <= CDC_MAX_NAME_LENGTH) return name;
    // 26 bytes, less the start of a character the cut would split.
    size_t keep = CDC_MAX_NAME_LENGTH - 4;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
    // Sixteen bytes hold any 32-bit id. %04u pads ids below 1000 to four digits.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04u", col_id);
    name.resize(keep);
    return name + digits;
}

lcr_sql_t LCR_SQL(const LCR_t* LCR, const lcr_sql_settings_t& settings, applier_t* applier,
                  const apply_applier_structs_t* astructs) {
    // What is no row change is the generator's own business (and its engine faults).
    if (!LCR || !LCR->peh || LCR->peh->entry_type != ETYPE_LCR_DATA || LCR->peh->entry_subtype == ESTYPE_LCR_DDL)
        return LCR_SQL(LCR, settings);
    const uint32_t subtype = LCR->peh->entry_subtype;
    const int obj = static_cast<int>(lcr_tag_int(LCR->object_info.obj_id));
    const uint64_t scn = LCR->transaction_info.scn_num;

    // The table record valid at the LCR's SCN. Every later decision in this call comes from this
    // one lookup.
    const dict_TABLES_t* t = dict_TABLES_by_id(obj, scn);
    dbgprintf(65536, "LCR_SQL dict_search: %p\n", static_cast<const void*>(t));
    if (!t) {
        // Written for the logs under the source names; never run.
        lcr_sql_t r = LCR_SQL(LCR, settings);
        char reason[128];
        std::snprintf(reason, sizeof reason, "Table id=%d not found in apply dictionary at SCN=%" PRIu64, obj, scn);
        add_reason(r, reason);
        return r;
    }
    dbgprintf(65536, "LCR_SQL instantiate SCN: obj %d (inst %" PRIu64 ") at scn = %" PRIu64 "\n", obj,
              t->instantiation_scn, scn);

    // A local copy, so renames reach only this statement. An empty or null rename name keeps the
    // source name.
    lcr_sql_settings_t s = settings;
    if (t->rename_schema_name && *t->rename_schema_name) s.target_owner = t->rename_schema_name;
    if (t->rename_table_name && *t->rename_table_name) s.target_table = t->rename_table_name;

    char letter = 0;
    const int setting = cdc_setting(t, subtype, &letter);
    if (setting == CDC_APPLY_NORMALLY) {
        lcr_sql_t r = LCR_SQL(LCR, s);
        r.instantiate_SCN = t->instantiation_scn;
        return r;
    }
    // No statement is generated. The reason is set directly, not through add_reason, so
    // is_valid_sql keeps its default.
    if (setting == CDC_DO_NOT_APPLY) {
        lcr_sql_t r;
        r.instantiate_SCN = t->instantiation_scn;
        r.not_applied = true;
        r.invalid_reason = std::string("not applied: the table's CDC setting for ") +
                           (letter ? std::string("operation ") + letter : std::string("updates (a LOB change)"));
        return r;
    }
    // A letter of 0 reaching here means a LOB change whose update setting records audit rows. The
    // target statement is still generated, and then it is refused.
    if (!letter) {
        lcr_sql_t r = LCR_SQL(LCR, s);
        r.instantiate_SCN = t->instantiation_scn;
        add_reason(r, "a LOB change of a table that records audit rows: its data belongs to no audit row");
        return r;
    }

    // The audit row.
    std::string why;
    cdc_column_maps maps;
    // When mapping fails, the lambda adds no slot columns, because `mapped` is in its loop
    // condition. The audit columns still follow, and the result is refused at the end.
    const bool mapped = build_column_maps(LCR, setting, maps, why);
    lcr_sql_row_t row;
    const bool shorten = astructs && astructs->shorten_cdc_names;
    // The order of row.columns is the column order of the INSERT: new-value columns first, then
    // old-value ones, then the audit columns. A column with no LCR name is still pushed, with an
    // empty name.
    auto add_columns = [&](const std::vector<bool>& marked, const char* prefix) {
        for (int i = 0; mapped && i <= LCR->column_info_last; ++i) {
            if (!marked[i]) continue;
            const column_info_t& c = LCR->column_info[i];
            lcr_sql_row_value_t v;
            v.slot = i;
            const std::string raw = lcr_tag_text(c.col_name);
            if (!raw.empty())  // without a name the generator refuses the column
                v.name = cdc_column_name(prefix, translate_col_name(raw.c_str()), lcr_tag_int(c.col_id), shorten);
            row.columns.push_back(std::move(v));
        }
    };
    add_columns(maps.marked_new, t->cdcaudit_newcol_prefix);
    add_columns(maps.marked_old, t->cdcaudit_oldcol_prefix);

    // A one-character C string for the operation column.
    const char op[2] = {letter, 0};
    if (is_set(t->cdcaudit_opcol)) row.columns.push_back(caller_value(t->cdcaudit_opcol, op));
    // A change with no time structure leaves the time column out of the row, rather than giving it
    // a NULL value.
    if (is_set(t->cdcaudit_timestamp_change) && LCR->transaction_info.dtime_struct) {
        const ora_date_parts d = decode_ora_dtime(LCR->transaction_info.dtime_num);
        char when[32];
        std::snprintf(when, sizeof when, "%04u.%02u.%02u %02u:%02u:%02u", d.year, d.month, d.day, d.hour, d.minute,
                      d.second);
        row.columns.push_back(caller_value(t->cdcaudit_timestamp_change, when, SQL_FMT_DATE));
    }
    // Remembered because the commit-time chain is only registered when the row carries the
    // transaction id.
    const bool has_xid_column = is_set(t->cdcaudit_xidcol);
    if (has_xid_column) row.columns.push_back(caller_value(t->cdcaudit_xidcol, LCR->transaction_info.xid));
    if (is_set(t->cdcaudit_scn)) {
        char scn_text[24];
        std::snprintf(scn_text, sizeof scn_text, "%" PRIu64, scn);
        row.columns.push_back(caller_value(t->cdcaudit_scn, scn_text));
    }
    // Without an applier, every configured session column is still added, as NULL.
    const whole_transaction_info_t* audit = applier ? applier->whole_transaction_info : nullptr;
    // Each entry holds a configured column name, a pointer-to-member into whole_transaction_info_t
    // and its format. The loop appends them in this order.
    const struct {
        const char* column;
        char* whole_transaction_info_t::*value;
        int formatting_type;
    } audit_columns[] = {
        {t->cdcaudit_sid, &whole_transaction_info_t::audit_sid, SQL_FMT_NUMBER},
        {t->cdcaudit_serial, &whole_transaction_info_t::audit_serial, SQL_FMT_NUMBER},
        {t->cdcaudit_cuser, &whole_transaction_info_t::audit_cuser, SQL_FMT_TEXT},
        {t->cdcaudit_luser, &whole_transaction_info_t::audit_luser, SQL_FMT_TEXT},
        {t->cdcaudit_cliinfo, &whole_transaction_info_t::audit_cliinfo, SQL_FMT_TEXT},
        {t->cdcaudit_osuser, &whole_transaction_info_t::audit_osuser, SQL_FMT_TEXT},
        {t->cdcaudit_machine, &whole_transaction_info_t::audit_machine, SQL_FMT_TEXT},
        {t->cdcaudit_osterm, &whole_transaction_info_t::audit_osterm, SQL_FMT_TEXT},
        {t->cdcaudit_osproc, &whole_transaction_info_t::audit_osproc, SQL_FMT_TEXT},
        {t->cdcaudit_osprog, &whole_transaction_info_t::audit_osprog, SQL_FMT_TEXT},
    };
    for (const auto& a : audit_columns)
        if (is_set(a.column)) row.columns.push_back(caller_value(a.column, audit ? audit->*a.value : nullptr,
                                                                 a.formatting_type));

    // `row` is a local that outlives the generator call, which builds the INSERT from it.
    s.insert_row = &row;
    lcr_sql_t r = LCR_SQL(LCR, s);
    r.instantiate_SCN = t->instantiation_scn;
    if (!mapped) add_reason(r, why);
    // A pairwise check of the names; empty names are skipped. Setting both i and j to the size
    // ends both loops, so only the first duplicate is reported. Example: with both prefixes blank,
    // column A in the old and new images gives two columns named A.
    for (size_t i = 0; i < row.columns.size(); ++i)
        for (size_t j = i + 1; j < row.columns.size(); ++j)
            if (!row.columns[i].name.empty() && row.columns[i].name == row.columns[j].name) {
                add_reason(r, "audit column " + row.columns[i].name + " twice in the row");
                i = j = row.columns.size();
            }
    // The commit fills the commit-time column of the rows this transaction wrote.
    if (r.is_valid_sql && applier && has_xid_column && is_set(t->cdcaudit_timestamp_commit)) {
        const std::string owner = s.target_owner.empty() ? lcr_tag_text(LCR->object_info.obj_owner)
                                                         : std::string(s.target_owner);
        const std::string table = s.target_table.empty() ? lcr_tag_text(LCR->object_info.obj_name)
                                                         : std::string(s.target_table);
        add_applier_commit_ts_chain(applier, owner.c_str(), table.c_str(), t->cdcaudit_timestamp_commit,
                                    t->cdcaudit_xidcol);
        applier->cdcaudit_final_commit_timestamp = 1;
    }
    return r;
}
