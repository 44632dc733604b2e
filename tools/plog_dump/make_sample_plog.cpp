// plog_sample [--empty | --aborted] FILE: writes a small PLOG through the engine's writer, as test
// data for the dump tool and a seed for the reader's fuzz target: the header entry, a transaction
// start, one entry that carries a tag of every encoding, a commit and the footer. With --empty:
// the file header and the footer only, as a PLOG that was closed before any redo was read. With
// --aborted: the same entries, ended by the abort marker of a failed run in place of the footer.
//
// The entry with every encoding is a DDL entry (11.256): the writer drops row entries that have
// no dictionary object, and a DDL entry is written without one. Besides the tags a DDL entry
// has, it carries column, LOB and signature tags, a reserved tag and one of an id outside the
// catalogue, so that every way of decoding a tag is exercised.
#include <cstdio>
#include <cstring>
#include <exception>

#include "mine/mine_interface.h"
#include "plog/plog_entry.h"
#include "plog/plog_writer.h"
#include "runtime/diag.h"
#include "runtime/redo_time.h"
#include "tools/common/console_host.h"

namespace {

// What the sample holds; t/60-plog.t expects these values in the dump.
constexpr const char* MINE_ID = "mine-sample";
constexpr int SEQUENCE = 42;
constexpr uint32_t DBID = 0x12345678;
constexpr uint64_t SCN = (uint64_t{1} << 32) | 0x2a3b;  // wrap 1, base 0x2a3b
constexpr int THREAD = 1;
constexpr const char* XID = "0001.002.00000003";

uint32_t sample_time() { return encode_ora_dtime({2024, 3, 15, 12, 34, 56}); }

plog_entry_header_t* new_entry(uint32_t type, uint32_t subtype) {
    plog_entry_header_t* peh = new_plog_entry_header(nullptr);
    peh->entry_type = type;
    peh->entry_subtype = subtype;
    return peh;
}

// The tags that close every transaction and LCR entry.
void add_scn_and_time(plog_entry_header_t* peh, uint64_t scn) {
    peh->SCN_peh = new_plog_data_one_longlong(peh, TAG_SCN, scn);
    new_plog_data_one_int(peh, TAG_DATETIME, sample_time());
}

plog_entry_header_t* transaction_entry(uint32_t subtype, uint64_t lcr_id, uint64_t scn) {
    plog_entry_header_t* peh = new_entry(ETYPE_TRANSACTIONS, subtype);
    new_plog_data_one_string(peh, TAG_XID, XID);
    new_plog_data_one_longlong(peh, TAG_LCR_SEQUENCE_ID, lcr_id);
    new_plog_data_one_RBA(peh, TAG_RBA, 0x0f, 0x244, 0x168, 0);
    add_scn_and_time(peh, scn);
    return peh;
}

plog_entry_header_t* every_encoding_entry() {
    plog_entry_header_t* peh = new_entry(ETYPE_LCR_DATA, ESTYPE_LCR_DDL);
    new_plog_data_one_string(peh, TAG_XID, XID);
    new_plog_data_one_int(peh, TAG_OBJ_ID, 74565);
    new_plog_data_one_string(peh, TAG_OBJ_OWNER, "SCOTT");
    new_plog_data_one_string(peh, TAG_OBJ_NAME, "EMP");
    new_plog_data_one_longlong(peh, TAG_LCR_SEQUENCE_ID, 10000002);
    new_plog_data_one_RBA(peh, TAG_RBA, 0x0f, 0x244, 0x1a0, 1);

    // Column 1: a NUMBER with the value 1.
    new_plog_data_one_int(peh, TAG_COL_ID, 1);
    new_plog_data_one_string(peh, TAG_COL_NAME, "EMPNO");
    new_plog_data_one_string(peh, TAG_COL_TYPE, "NUMBER");
    const unsigned char one[] = {0xc1, 0x02};
    new_plog_data_value(peh, TAG_COL_NEW_VALUE, one, sizeof one);
    // Column 2: NULL.
    new_plog_data_one_int(peh, TAG_COL_ID, 2);
    new_plog_data_value(peh, TAG_COL_NEW_VALUE, nullptr, 0);
    // Column 3: a LOB with its locator and a 100-byte piece (longer than the text dump shows).
    new_plog_data_one_int(peh, TAG_COL_ID, 3);
    const unsigned char locator[10] = {0, 0, 0, 1, 0, 0, 0, 1, 0x2a, 0x2b};
    new_plog_data_value(peh, TAG_LOB_LOCATOR, locator, sizeof locator);
    unsigned char lob[100];
    for (size_t i = 0; i < sizeof lob; ++i) lob[i] = static_cast<unsigned char>(i);
    new_plog_data_lob(peh, TAG_LOB_DATA, lob, sizeof lob);
    new_plog_data_one_longlong(peh, TAG_LOB_OFFSET, 1);
    new_plog_data_one_int(peh, TAG_LOB_POSITION, 1);
    const uint16_t columns[] = {1 + SIGNATURE_HAS_VALUE, 2 + SIGNATURE_IS_NULL, 3 + SIGNATURE_HAS_VALUE};
    new_plog_data_signature(peh, TAG_COL_SIGNATURE_POST, columns, 3);

    new_plog_data_one_string(peh, TAG_LOGON_SCHEMA, "SCOTT");
    new_plog_data_one_string(peh, TAG_CURRENT_SCHEMA, "SCOTT");
    // A quote, a tab, a line end and a byte outside ASCII, to be escaped by the dumps.
    new_plog_data_one_string(peh, TAG_SQL_TEXT, "comment on table EMP is 'caf\xe9\t\"x\"\n'");
    new_plog_data_one_int(peh, TAG_DDL_OPERATION, 15);

    // A reserved id and an id outside the catalogue: shown as words.
    plog_tag_header_t* reserved = new_plog_tag_header(peh);
    reserved->tag_id = TAG_FIRST_SCN;
    reserved->tag_size = 4;
    uint32_t* w = new_plog_data(reserved, 2, FLIP_WORDS32);
    w[0] = 0x11111111;
    w[1] = 0x22222222;
    plog_tag_header_t* unknown = new_plog_tag_header(peh);
    unknown->tag_id = 0x777777;
    unknown->tag_size = 3;
    new_plog_data(unknown, 1, FLIP_RAW)[0] = 0xdeadbeef;

    add_scn_and_time(peh, SCN);
    return peh;
}

constexpr const char* ABORT_REASON = "fatal -2804: Cannot open redolog: arch_1_8.log";

int write_sample(const char* path, bool empty, bool aborted) {
    parser_config_t pc{};
    pc.is_main_log = 1;
    pc.plog_cache_dict = 1;
    pc.plog = std::fopen(path, "wb");
    if (!pc.plog) assert_fe_fun(__FILE__, __LINE__, -2803, "Cannot open PLOG", path, "plog != NULL");
    plog_write_header(&pc);
    set_plog_header(MINE_ID, SEQUENCE);
    if (!empty) {
        plog_write_header_entry(&pc, plog_make_header_entry(&pc, DBID));
        plog_post4write_entry(nullptr, &pc, transaction_entry(ESTYPE_TRAN_START, 10000001, SCN), 1, SCN, THREAD,
                              nullptr);
        plog_post4write_entry(nullptr, &pc, every_encoding_entry(), 1, SCN, THREAD, nullptr);
        plog_post4write_entry(nullptr, &pc, transaction_entry(ESTYPE_TRAN_COMMIT, 10000003, SCN + 1), 1, SCN + 1,
                              THREAD, nullptr);
    }
    if (aborted) {
        plog_writeflush(&pc);
        if (plog_write_abort_marker(&pc, ABORT_REASON) != 0)
            assert_fe_fun(__FILE__, __LINE__, -2104, "Failed to write the abort marker to plog", path, "marked == 0");
    } else {
        plog_write_footer(&pc);
    }
    if (std::fclose(pc.plog) != 0) assert_fe_fun(__FILE__, __LINE__, -9094, "Close plog", path, "fclose(plog) == 0");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool empty = argc == 3 && std::strcmp(argv[1], "--empty") == 0;
    const bool aborted = argc == 3 && std::strcmp(argv[1], "--aborted") == 0;
    if (argc != 2 && !empty && !aborted) {
        std::fprintf(stderr, "usage: plog_sample [--empty | --aborted] FILE\n");
        return 64;
    }
    console_host h;
    host::install(&h);
    int code = 1;
    try {
        code = write_sample(argv[argc - 1], empty, aborted);
    } catch (const fatal_report& e) {
        if (!h.fatal_reported()) std::fprintf(stderr, "fatal %d: %s\n", e.errorno(), e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plog_sample: %s\n", e.what());
    }
    host::install(nullptr);
    return code;
}
