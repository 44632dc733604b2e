// The apply engine's statements: the statement of lcrsql/lcr_sql.h for the table the apply
// dictionary maps the change to, or, for change-data-capture (CDC) audit tables, the audit row
// that records it.
//
// For every row and LOB change the table's settings record valid at the LCR's SCN decides:
// - the target: a non-empty rename schema or table name replaces the source's in every form of
//   the statement; the record's instantiation SCN comes back with the statement.
// - the CDC setting of the operation ("I" insert, "U" update, "D" delete): -1 applies the change
//   as it is; 0 does not apply it (not_applied, no statement); 1 records old and new values, 2
//   old values only, 3 new values only, as one INSERT into the target table:
//     new-value columns (new prefix + column name) for every column of the after image, or of
//     the key image when the after image lacks it; then old-value columns (old prefix + name)
//     from the before image, else the key image; then the configured audit columns in this
//     order: operation letter, change time (a DATE), transaction id, SCN, and the ten session
//     audit values of the transaction (session id and serial as numbers; absent ones NULL).
//   A table with a commit-time column is remembered in the applier's chain (applier_audit.h)
//   so that its commit fills the column.
//   Names longer than 30 bytes are, with shorten_cdc_names, cut to 26 bytes (never inside a
//   character) followed by the column id as four digits.
//
// What is refused (is_valid_sql false with the reason; the applier treats it as an error, never
// as applied): a table the apply dictionary does not know at the LCR's SCN (the statement is
// still written, under the source names, for the logs); a LOB change of a table that records
// audit rows (its data belongs to no audit row); a column id beyond what an audit row can name;
// a column given twice in one image; two audit columns of the same name.
//
// Threads: called from applier threads; reads the apply dictionary, writes only the applier's
// own chain, and reports nothing to the host.
#pragma once

#include <cstdint>

#include "apply/apply_engine.h"
#include "apply/coordinator.h"
#include "lcrsql/lcr_sql.h"

// The highest column id an audit row maps (its shortened name carries the id in four digits).
inline constexpr uint32_t CDC_MAX_COLUMN_ID = 9999;
// Longest audit column name before shortening.
inline constexpr size_t CDC_MAX_NAME_LENGTH = 30;

// Audit-row settings of an operation (dict_TABLES_t cdcaudit_*_num).
inline constexpr int CDC_APPLY_NORMALLY = -1;
inline constexpr int CDC_DO_NOT_APPLY = 0;
inline constexpr int CDC_OLD_AND_NEW = 1;
inline constexpr int CDC_OLD_ONLY = 2;
inline constexpr int CDC_NEW_ONLY = 3;

// The statement of one LCR data entry as the applier runs it. `settings` are the applier's
// generator settings; `applier` (may be null: no audit data, no commit-time chain) and
// `astructs` (may be null: names are not shortened) are the applier and its configuration.
// Engine faults as in LCR_SQL.
lcr_sql_t LCR_SQL(const LCR_t* LCR, const lcr_sql_settings_t& settings, applier_t* applier,
                  const apply_applier_structs_t* astructs);

// An audit column name: `prefix` (blanks alone: none) and the column name, shortened as above
// when `shorten` and it is longer than 30 bytes.
std::string cdc_column_name(const char* prefix, const std::string& column, uint32_t col_id, bool shorten);
