/*
 * Maps PLOG tag ids and entry type/subtype pairs to their constant names, dump labels and data
 * encodings. Tag records sit in a constant table sorted by id, which plog_tag_lookup searches by
 * binary search and plog_tag_catalogue hands out whole. Subtypes sit in a second table keyed by
 * the type and subtype together and scanned in order, because subtype numbers repeat across types
 * (ESTYPE_TRAN_ROLLBACK and ESTYPE_LCR_UPDATE are both 5). Each lookup by id or type returns null
 * for an unknown value rather than failing, so callers must check before printing; all returned
 * strings are static.
 */
#include "plog/plog_catalogue.h"

#include <algorithm>
#include <iterator>

namespace {

using E = plog_encoding;

// In id order (searched by binary search).
const plog_tag_info catalogue[] = {
    {TAG_ENTRY_CHECKSUM, "TAG_ENTRY_CHECKSUM", "entry checksum", E::reserved, -1},
    {TAG_PLOG_FILE_SIZE, "TAG_PLOG_FILE_SIZE", "plog file size", E::reserved, -1},
    {TAG_PLOG_FILE_CHECKSUM, "TAG_PLOG_FILE_CHECKSUM", "plog file checksum", E::int32, -1},
    {TAG_FOOTER_ENTRY_START, "TAG_FOOTER_ENTRY_START", "footer entry start", E::reserved, -1},
    {TAG_CHECKSUM_ALGORITHM, "TAG_CHECKSUM_ALGORITHM", "checksum algorithm", E::int32, -1},
    {TAG_PLOG_END, "TAG_PLOG_END", nullptr, E::string, -1},
    {TAG_MINE_UUID, "TAG_MINE_UUID", "mine UUID", E::string, 0},
    {TAG_PLOG_SEQUENCE, "TAG_PLOG_SEQUENCE", "plog sequence", E::int32, -1},
    {TAG_PLOG_FEATURES_1, "TAG_PLOG_FEATURES_1", "plog features #1", E::int32, -1},
    {TAG_PLOG_ABORT_REASON, "TAG_PLOG_ABORT_REASON", "abort reason", E::string, 0},
    {TAG_DBID, "TAG_DBID", "DBID", E::int32, -1},
    {TAG_THREAD_AND_SEQ, "TAG_THREAD_AND_SEQ", "thread and seq#", E::reserved, -1},
    {TAG_FIRST_SCN, "TAG_FIRST_SCN", "first SCN", E::reserved, -1},
    {TAG_LAST_SCN, "TAG_LAST_SCN", "last SCN", E::reserved, -1},
    {TAG_COL_OLD_VALUE, "TAG_COL_OLD_VALUE", "column old value", E::value, 1},
    {TAG_COL_NEW_VALUE, "TAG_COL_NEW_VALUE", "column new value", E::value, 1},
    {TAG_COL_SUPLOG_VALUE, "TAG_COL_SUPLOG_VALUE", "column supplemental logging value", E::value, 1},
    {TAG_LOB_DATA, "TAG_LOB_DATA", "LOB data", E::lob_data, 2},
    {TAG_LOB_OFFSET, "TAG_LOB_OFFSET", "LOB offset", E::int64, -1},
    {TAG_LOB_POSITION, "TAG_LOB_POSITION", "LOB position one/first/next/last", E::int32, -1},
    {TAG_LOB_LENGTH, "TAG_LOB_LENGTH", "LOB length", E::int64, -1},
    {TAG_LOB_LOCATOR, "TAG_LOB_LOCATOR", "LOB locator", E::value, -1},
    {TAG_COL_ID, "TAG_COL_ID", "column id", E::int32, -1},
    {TAG_COL_NAME, "TAG_COL_NAME", "column name", E::string, 0},
    {TAG_COL_TYPE, "TAG_COL_TYPE", "column type", E::string, 0},
    {TAG_OBJ_ID, "TAG_OBJ_ID", "object id", E::int32, -1},
    {TAG_OBJ_NAME, "TAG_OBJ_NAME", "object name", E::string, 0},
    {TAG_OBJ_OWNER, "TAG_OBJ_OWNER", "object owner", E::string, 0},
    {TAG_LCR_SEQUENCE_ID, "TAG_LCR_SEQUENCE_ID", "LCR sequence id", E::int64, 0},
    {TAG_SAVEPOINT_ID, "TAG_SAVEPOINT_ID", "savepoint id", E::int64, 0},
    {TAG_RBA, "TAG_RBA", "RBA", E::rba, 0},
    {TAG_XID, "TAG_XID", "transaction id", E::string, 0},
    {TAG_SCN, "TAG_SCN", "SCN", E::int64, 0},
    {TAG_DATETIME, "TAG_DATETIME", "datetime", E::int32, -1},
    {TAG_SID, "TAG_SID", "SID", E::string, 0},
    {TAG_SERIAL, "TAG_SERIAL", "serial#", E::string, 0},
    {TAG_CURRENT_USER, "TAG_CURRENT_USER", "current user", E::string, 0},
    {TAG_LOGON_USER, "TAG_LOGON_USER", "logon user", E::string, 0},
    {TAG_CLIENT_INFO, "TAG_CLIENT_INFO", "client info", E::string, 0},
    {TAG_OS_USER, "TAG_OS_USER", "OS user", E::string, 0},
    {TAG_MACHINE_NAME, "TAG_MACHINE_NAME", "machine name", E::string, 0},
    {TAG_OS_TERMINAL, "TAG_OS_TERMINAL", "OS terminal", E::string, 0},
    {TAG_OS_PROCESS_ID, "TAG_OS_PROCESS_ID", "OS process id", E::string, 0},
    {TAG_OS_PROGRAM_NAME, "TAG_OS_PROGRAM_NAME", "OS program name", E::string, 0},
    {TAG_LOGON_SCHEMA, "TAG_LOGON_SCHEMA", "logon schema", E::string, 0},
    {TAG_CURRENT_SCHEMA, "TAG_CURRENT_SCHEMA", "current schema", E::string, 0},
    {TAG_SQL_TEXT, "TAG_SQL_TEXT", "SQL text", E::string, 0},
    {TAG_DDL_OPERATION, "TAG_DDL_OPERATION", "DDL operation", E::int32, -1},
    {TAG_DEBUG_VALUE_1, "TAG_DEBUG_VALUE_1", "debug value #1", E::int32, -1},
    {TAG_DEBUG_VALUE_2, "TAG_DEBUG_VALUE_2", "debug value #2", E::int32, -1},
    {TAG_DEBUG_VALUE_3, "TAG_DEBUG_VALUE_3", "debug value #3", E::string, 0},
    {TAG_DEBUG_VALUE_4, "TAG_DEBUG_VALUE_4", "debug value #4", E::string, 0},
    {TAG_DEBUG_VALUE_5, "TAG_DEBUG_VALUE_5", "debug value #5", E::int32, -1},
    {TAG_COL_SIGNATURE_PRE, "TAG_COL_SIGNATURE_PRE", "column signature pre", E::signature, -1},
    {TAG_COL_SIGNATURE_POST, "TAG_COL_SIGNATURE_POST", "column signature post", E::signature, -1},
    {TAG_COL_SIGNATURE_KEY, "TAG_COL_SIGNATURE_KEY", "column signature key", E::signature, -1},
};

// A subtype number means something only under its type, so both fields form the key; name is the
// constant's spelling, text the short word a dump appends after the type's text.
struct subtype_text {
    uint32_t type, subtype;
    const char* name;
    const char* text;
};

// Order does not matter here since find_subtype scans every row, but the first matching pair wins,
// so a repeated pair would hide the later row.
const subtype_text subtypes[] = {
    {ETYPE_CONTROL, ESTYPE_CONTROL_HEADER, "ESTYPE_CONTROL_HEADER", "header"},
    {ETYPE_CONTROL, ESTYPE_CONTROL_FOOTER, "ESTYPE_CONTROL_FOOTER", "footer"},
    {ETYPE_CONTROL, ESTYPE_CONTROL_ABORT, "ESTYPE_CONTROL_ABORT", "abort"},
    {ETYPE_TRANSACTIONS, ESTYPE_TRAN_START, "ESTYPE_TRAN_START", "start"},
    {ETYPE_TRANSACTIONS, ESTYPE_TRAN_COMMIT, "ESTYPE_TRAN_COMMIT", "commit"},
    {ETYPE_TRANSACTIONS, ESTYPE_TRAN_ROLLBACK, "ESTYPE_TRAN_ROLLBACK", "rollback"},
    {ETYPE_TRANSACTIONS, ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT, "ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT", "rollback_to_savepoint"},
    {ETYPE_TRANSACTIONS, ESTYPE_TRAN_AUDIT, "ESTYPE_TRAN_AUDIT", "audit"},
    {ETYPE_LCR_DATA, ESTYPE_LCR_INSERT, "ESTYPE_LCR_INSERT", "insert"},
    {ETYPE_LCR_DATA, ESTYPE_LCR_DELETE, "ESTYPE_LCR_DELETE", "delete"},
    {ETYPE_LCR_DATA, ESTYPE_LCR_UPDATE, "ESTYPE_LCR_UPDATE", "update"},
    {ETYPE_LCR_DATA, ESTYPE_LCR_LOB_WRITE, "ESTYPE_LCR_LOB_WRITE", "LOB write"},
    {ETYPE_LCR_DATA, ESTYPE_LCR_LOB_TRIM, "ESTYPE_LCR_LOB_TRIM", "LOB trim"},
    {ETYPE_LCR_DATA, ESTYPE_LCR_LOB_ERASE, "ESTYPE_LCR_LOB_ERASE", "LOB erase"},
    {ETYPE_LCR_DATA, ESTYPE_LCR_DDL, "ESTYPE_LCR_DDL", "DDL"},
};

// Returns a pointer into the static table, valid for the program's lifetime, or null when no row
// has both values.
const subtype_text* find_subtype(uint32_t type, uint32_t subtype) {
    for (const auto& s : subtypes)
        if (s.type == type && s.subtype == subtype) return &s;
    return nullptr;
}

}  // namespace

// The catalogue must stay in ascending id order for this search: a tag added out of order would
// make some present ids come back as null.
const plog_tag_info* plog_tag_lookup(uint32_t tag_id) {
    // The comparator takes the element first and the searched id second, as lower_bound passes
    // them, and finds the first entry whose id is not below tag_id.
    auto it = std::lower_bound(std::begin(catalogue), std::end(catalogue), tag_id,
                               [](const plog_tag_info& t, uint32_t id) { return t.id < id; });
    // lower_bound only finds where the id would go, so the id is compared again; for 0x20009 it
    // lands on TAG_COL_ID (0x20010), the ids differ and null is returned, and for an id above
    // 0x200103 it reaches the end, which is checked before dereferencing.
    return (it != std::end(catalogue) && it->id == tag_id) ? &*it : nullptr;
}

// count is written without a check, so it must point at an int; the entries come back in the same
// id order that plog_tag_lookup relies on.
const plog_tag_info* plog_tag_catalogue(int* count) {
    *count = static_cast<int>(std::size(catalogue));
    return catalogue;
}

// The leading space and trailing slash let a dump join this with the subtype text, as in "
// transaction/" followed by "commit"; ETYPE_INVALID has a name below but no text here.
const char* plog_entry_type_text(uint32_t entry_type) {
    switch (entry_type) {
    case ETYPE_CONTROL:
        return " control/";
    case ETYPE_TRANSACTIONS:
        return " transaction/";
    case ETYPE_LCR_DATA:
        return " LCR data/";
    default:
        return nullptr;
    }
}

// Unlike the dump text, this also names ETYPE_INVALID (255), which no row of the subtype table
// uses.
const char* plog_entry_type_name(uint32_t entry_type) {
    switch (entry_type) {
    case ETYPE_CONTROL:
        return "ETYPE_CONTROL";
    case ETYPE_TRANSACTIONS:
        return "ETYPE_TRANSACTIONS";
    case ETYPE_LCR_DATA:
        return "ETYPE_LCR_DATA";
    case ETYPE_INVALID:
        return "ETYPE_INVALID";
    default:
        return nullptr;
    }
}

// A known subtype under the wrong type is also unknown: (ETYPE_CONTROL, 5) gives null although 5
// is a valid subtype under the other two types.
const char* plog_entry_subtype_text(uint32_t entry_type, uint32_t entry_subtype) {
    const subtype_text* s = find_subtype(entry_type, entry_subtype);
    return s ? s->text : nullptr;
}

// ESTYPE_LCR_ORP_UNDECIDED_1 and _2 have no row in the table, so they get null here like any other
// unknown pair.
const char* plog_entry_subtype_name(uint32_t entry_type, uint32_t entry_subtype) {
    const subtype_text* s = find_subtype(entry_type, entry_subtype);
    return s ? s->name : nullptr;
}
