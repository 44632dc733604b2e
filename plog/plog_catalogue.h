// The vocabulary shared by both engines: PLOG entry types and subtypes, tag ids, and how each
// tag's data is encoded. The numbers are part of the file format.
#pragma once

#include <cstdint>

// Entry types and subtypes.
inline constexpr uint32_t ETYPE_CONTROL = 0;
inline constexpr uint32_t ESTYPE_CONTROL_HEADER = 0;
inline constexpr uint32_t ESTYPE_CONTROL_FOOTER = 1;
// The last entry of a PLOG whose mine run failed: in place of the footer, so that the file never
// reads as complete, while what was written before it stays readable (and checksummed). An entry
// of its own rather than a flag in the footer: a reader that knows only the footer finds none in
// such a file and takes it for one still being written, never for a finished one.
inline constexpr uint32_t ESTYPE_CONTROL_ABORT = 2;
inline constexpr uint32_t ETYPE_TRANSACTIONS = 1;
inline constexpr uint32_t ESTYPE_TRAN_START = 1;
inline constexpr uint32_t ESTYPE_TRAN_COMMIT = 4;
inline constexpr uint32_t ESTYPE_TRAN_ROLLBACK = 5;
inline constexpr uint32_t ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT = 6;
inline constexpr uint32_t ESTYPE_TRAN_AUDIT = 7;
inline constexpr uint32_t ETYPE_LCR_DATA = 11;
inline constexpr uint32_t ESTYPE_LCR_INSERT = 2;
inline constexpr uint32_t ESTYPE_LCR_DELETE = 3;
inline constexpr uint32_t ESTYPE_LCR_UPDATE = 5;
inline constexpr uint32_t ESTYPE_LCR_LOB_WRITE = 16;
inline constexpr uint32_t ESTYPE_LCR_LOB_TRIM = 17;
inline constexpr uint32_t ESTYPE_LCR_LOB_ERASE = 18;
inline constexpr uint32_t ESTYPE_LCR_DDL = 256;
inline constexpr uint32_t ETYPE_INVALID = 255;  // apply engine only, never in a file
// Row entries whose operation is not decided yet (an overwrite row operation); never written
// with these values: the writer turns them into inserts.
inline constexpr uint32_t ESTYPE_LCR_ORP_UNDECIDED_1 = 0xfffe;
inline constexpr uint32_t ESTYPE_LCR_ORP_UNDECIDED_2 = 0xffff;

// Tag ids: upper half 0 file control, 1 redo source, 2 object/column/LOB, 3 transaction, 4 DDL,
// 5 debugging, 0x20 column signatures.
inline constexpr uint32_t TAG_ENTRY_CHECKSUM = 0x00000;
inline constexpr uint32_t TAG_PLOG_FILE_SIZE = 0x00001;
inline constexpr uint32_t TAG_PLOG_FILE_CHECKSUM = 0x00002;
inline constexpr uint32_t TAG_FOOTER_ENTRY_START = 0x00003;
inline constexpr uint32_t TAG_CHECKSUM_ALGORITHM = 0x00004;
inline constexpr uint32_t TAG_PLOG_END = 0x00005;
inline constexpr uint32_t TAG_MINE_UUID = 0x00006;
inline constexpr uint32_t TAG_PLOG_SEQUENCE = 0x00007;
inline constexpr uint32_t TAG_PLOG_FEATURES_1 = 0x00008;
inline constexpr uint32_t TAG_PLOG_ABORT_REASON = 0x00009;  // the abort marker: why the run failed
inline constexpr uint32_t TAG_DBID = 0x10001;
inline constexpr uint32_t TAG_THREAD_AND_SEQ = 0x10002;
inline constexpr uint32_t TAG_FIRST_SCN = 0x10003;
inline constexpr uint32_t TAG_LAST_SCN = 0x10004;
inline constexpr uint32_t TAG_COL_OLD_VALUE = 0x20001;
inline constexpr uint32_t TAG_COL_NEW_VALUE = 0x20002;
inline constexpr uint32_t TAG_COL_SUPLOG_VALUE = 0x20003;
inline constexpr uint32_t TAG_LOB_DATA = 0x20004;
inline constexpr uint32_t TAG_LOB_OFFSET = 0x20005;
inline constexpr uint32_t TAG_LOB_POSITION = 0x20006;
inline constexpr uint32_t TAG_LOB_LENGTH = 0x20007;
inline constexpr uint32_t TAG_LOB_LOCATOR = 0x20008;
inline constexpr uint32_t TAG_COL_ID = 0x20010;
inline constexpr uint32_t TAG_COL_NAME = 0x20011;
inline constexpr uint32_t TAG_COL_TYPE = 0x20012;
inline constexpr uint32_t TAG_OBJ_ID = 0x20020;
inline constexpr uint32_t TAG_OBJ_NAME = 0x20021;
inline constexpr uint32_t TAG_OBJ_OWNER = 0x20022;
inline constexpr uint32_t TAG_LCR_SEQUENCE_ID = 0x20030;
inline constexpr uint32_t TAG_SAVEPOINT_ID = 0x20031;
inline constexpr uint32_t TAG_RBA = 0x20032;
inline constexpr uint32_t TAG_XID = 0x30001;
inline constexpr uint32_t TAG_SCN = 0x30002;
inline constexpr uint32_t TAG_DATETIME = 0x30003;
inline constexpr uint32_t TAG_SID = 0x30010;
inline constexpr uint32_t TAG_SERIAL = 0x30011;
inline constexpr uint32_t TAG_CURRENT_USER = 0x30012;
inline constexpr uint32_t TAG_LOGON_USER = 0x30013;
inline constexpr uint32_t TAG_CLIENT_INFO = 0x30014;
inline constexpr uint32_t TAG_OS_USER = 0x30015;
inline constexpr uint32_t TAG_MACHINE_NAME = 0x30016;
inline constexpr uint32_t TAG_OS_TERMINAL = 0x30017;
inline constexpr uint32_t TAG_OS_PROCESS_ID = 0x30018;
inline constexpr uint32_t TAG_OS_PROGRAM_NAME = 0x30019;
inline constexpr uint32_t TAG_LOGON_SCHEMA = 0x40001;
inline constexpr uint32_t TAG_CURRENT_SCHEMA = 0x40002;
inline constexpr uint32_t TAG_SQL_TEXT = 0x40003;
inline constexpr uint32_t TAG_DDL_OPERATION = 0x40004;
inline constexpr uint32_t TAG_DEBUG_VALUE_1 = 0x50001;
inline constexpr uint32_t TAG_DEBUG_VALUE_2 = 0x50002;
inline constexpr uint32_t TAG_DEBUG_VALUE_3 = 0x50003;
inline constexpr uint32_t TAG_DEBUG_VALUE_4 = 0x50004;
inline constexpr uint32_t TAG_DEBUG_VALUE_5 = 0x50005;
inline constexpr uint32_t TAG_COL_SIGNATURE_PRE = 0x200101;
inline constexpr uint32_t TAG_COL_SIGNATURE_POST = 0x200102;
inline constexpr uint32_t TAG_COL_SIGNATURE_KEY = 0x200103;

// How a tag's data words are laid out.
enum class plog_encoding {
    unknown,    // an id outside the catalogue: words only
    reserved,   // in the catalogue but never written
    int32,      // one 32-bit value
    int64,      // one 64-bit value, low word first
    string,     // text, a zero byte, zero padding
    rba,        // sequence, block, offset, subsequence
    value,      // word 0 the byte count n (0: NULL), then n bytes
    lob_data,   // words 0-1 the byte count as 64 bits, then the bytes
    signature,  // word 0 twice the column count, then 16-bit column entries
};

// Signature entries: column number plus one of these flags.
inline constexpr uint16_t SIGNATURE_HAS_VALUE = 0x1000;
inline constexpr uint16_t SIGNATURE_IS_NULL = 0x2000;

// Byte-swapping class of a tag's data (memory only, never written).
inline constexpr int8_t FLIP_RAW = 0;
inline constexpr int8_t FLIP_BYTES = 1;
inline constexpr int8_t FLIP_WORDS32 = 2;
inline constexpr int8_t FLIP_WORDS64 = 3;

struct plog_tag_info {
    uint32_t id;
    const char* constant;  // the constant's name
    const char* label;     // the entry dump's label (null: none)
    plog_encoding encoding;
    int text_from;         // data word from which a dump also shows characters; -1: never
};

// The catalogue entry of a tag id, or null for an unknown id.
const plog_tag_info* plog_tag_lookup(uint32_t tag_id);
// All catalogue entries, in id order.
const plog_tag_info* plog_tag_catalogue(int* count);

// Dump texts of entry types and subtypes: " control/" + "header" and so on; null when unknown.
const char* plog_entry_type_text(uint32_t entry_type);
const char* plog_entry_subtype_text(uint32_t entry_type, uint32_t entry_subtype);
// Constant names ("ESTYPE_TRAN_COMMIT"), null when unknown.
const char* plog_entry_type_name(uint32_t entry_type);
const char* plog_entry_subtype_name(uint32_t entry_type, uint32_t entry_subtype);
