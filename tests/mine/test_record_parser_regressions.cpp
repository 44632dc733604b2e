// Faults the record parser's fuzz target found (tests/fuzz/fuzz_redo_record.cpp), each shown on a
// small fixture of the redo writer and parsed through mine_redo_block into a PLOG, the way the
// host drives the engine.
//
// Names in the PLOG: a reader of one PLOG file restores an object's owner and name, and a
// column's name and type, from the first entry of that file that carries them. So the first entry
// written to a file for a table must name it, and the first column group of each column must
// name the column, whatever was written to an earlier file and whatever entries were built but
// not written yet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/fake_host.h"
#include "mine/dictionary.h"
#include "mine/layer5.h"
#include "mine/record_framing.h"
#include "mine/transactions.h"
#include "plog/plog_reader.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "tools/redo_writer/row_changes.h"

namespace {

namespace rf = redo_fixture;

constexpr int32_t OBJ = 88701;
const std::string OPEN = std::to_string(DICT_VALID_TO_OPEN);

void load(int index, std::vector<std::string> row) {
    std::vector<dict_row_value> values(row.begin(), row.end());
    mine_dictionary_load_row_int(index, dict_row(values));
}

// APP.ORDERS (ID NUMBER, CUSTOMER VARCHAR2, NOTE VARCHAR2), replicated.
void load_table() {
    if (dict_OBJ_by_id(OBJ, 0, 5000)) return;
    const std::string o = std::to_string(OBJ);
    if (!dict_USER_by_id(7, 0, 5000)) load(3, {"7", "APP", "1", "0", OPEN, "Y", "Y", "N", "Y", "N"});
    load(4, {o, o, "7", "ORDERS", "1", "?", "0", OPEN, "Y", "Y", "N", "Y"});
    load(1, {o, o, "4", "4", "100", "0", "0", "0", "0", OPEN, "Y", "Y", "N", "Y"});
    const char* names[] = {"ID", "CUSTOMER", "NOTE"};
    const char* types[] = {"2", "1", "1"};
    for (int c = 1; c <= 3; ++c) {
        const std::string n = std::to_string(c);
        load(2, {o, n, n, "22", "0", names[c - 1], types[c - 1], "0", "0", "0", "0", "1", n, "0", OPEN, "Y", "Y", "N",
                 "Y", "0"});
    }
}

// What a written row entry says about names.
struct entry_names {
    int obj = 0;
    bool owner = false, name = false;
    std::vector<int> columns;          // column ids, in tag order
    std::set<int> named_columns;       // those followed by their name
};

class RecordParserRegressions : public ::testing::Test {
protected:
    void SetUp() override {
        load_table();
        // Nothing of this table is written to a PLOG yet (a flag update forgets it).
        update_table_dict(OBJ, "Y", "Y", "N", "Y");
        ps = static_cast<parser_structs_t*>(mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 1, 0));
        pc = ps->parser_config;
        rs = static_cast<reader_structs_t*>(mine_initialize_reader_structs(ps));
        rs->reader_status->dbversion = 10;
        rs->reader_status->endian_file = ORDER_LITTLE_ENDIAN;
        rs->th_state->endian_file = rs->th_state->endian_arch = ORDER_LITTLE_ENDIAN;
        rs->th_state->compatibility_vsn = 0x0B200000;
        rs->th_state->thread = 1;
        pc->dbid_known = 1;
        pc->dbid_raw = 0x1234;
        table.obj = table.dataobj = OBJ;
        table.owner = "APP";
        table.name = "ORDERS";
        table.hdba = 0x01000100;
    }
    void TearDown() override {
        if (pc->plog) mine_parser_close_plog(ps);
        while (transaction_list_first) close_transaction(transaction_list_first->xid);
        free_all_preparse_5_19();
        for (const std::string& f : files) unlink(f.c_str());
    }

    std::string open_plog(int seq) {
        files.push_back(::testing::TempDir() + std::to_string(getpid()) + "_names_" + std::to_string(seq) + ".plog");
        mine_parser_open_plog(ps, files.back().c_str(), seq, "miner");
        return files.back();
    }

    void run(std::vector<rf::record> records) {
        for (rf::record& r : records) {
            r.scn = ++scn;
            const std::vector<uint8_t> bytes = writer.encode(r);
            auto* rb = static_cast<rb_info_t*>(calloc_c(-5041, sizeof(rb_info_t)));
            rb->block_type = BLOCK_TYPE_RECORD;
            rb->bytes_read = static_cast<unsigned>(bytes.size());
            rb->rbbuffer = static_cast<unsigned char*>(malloc_c(-5043, static_cast<long long>(bytes.size())));
            memcpy(rb->rbbuffer, bytes.data(), bytes.size());
            rb->seq = 9;
            rb->RBA_block = ++block;
            mine_read_block_info(rs, rb);
            try {
                mine_redo_block(ps, rb, rs, 1);
            } catch (...) {
                free_rb_info(rb);
                throw;
            }
            free_rb_info(rb);
        }
    }

    // The row entries of a closed PLOG, in file order.
    static std::vector<entry_names> row_entries(const std::string& path) {
        std::vector<entry_names> out;
        plog_check_file(path.c_str(), [](const plog_entry_header_t* e, void* ctx) {
            if (e->entry_type != ETYPE_LCR_DATA) return;
            entry_names n;
            for (const plog_tag_header_t* t = e->first; t; t = t->next) {
                if (t->tag_id == TAG_OBJ_ID) n.obj = static_cast<int>(t->data[0]);
                n.owner |= t->tag_id == TAG_OBJ_OWNER;
                n.name |= t->tag_id == TAG_OBJ_NAME;
                if (t->tag_id == TAG_COL_ID) {
                    n.columns.push_back(static_cast<int>(t->data[0]));
                    if (t->next && t->next->tag_id == TAG_COL_NAME) n.named_columns.insert(n.columns.back());
                }
            }
            static_cast<std::vector<entry_names>*>(ctx)->push_back(n);
        }, &out);
        return out;
    }

    // Checks the rule of the file comment on one PLOG; `rows` row entries expected.
    static void expect_names_restorable(const std::string& path, size_t rows) {
        const std::vector<entry_names> entries = row_entries(path);
        ASSERT_EQ(entries.size(), rows);
        std::set<int> objects_named, columns_named;
        for (size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE("row entry " + std::to_string(i + 1) + " of " + path);
            const entry_names& e = entries[i];
            ASSERT_EQ(e.obj, OBJ);
            if (!objects_named.count(e.obj)) {
                EXPECT_TRUE(e.owner && e.name) << "the file's first entry of the table does not name it";
                objects_named.insert(e.obj);
            }
            for (int c : e.columns) {
                if (e.named_columns.count(c)) columns_named.insert(c);
                EXPECT_TRUE(columns_named.count(c)) << "column " << c << " is used before the file names it";
            }
        }
    }

    host::fake_host h;
    parser_structs_t* ps = nullptr;
    parser_config_t* pc = nullptr;
    reader_structs_t* rs = nullptr;
    rf::log_writer writer{rf::log_options{}};
    rf::row_table table;
    std::vector<std::string> files;
    uint64_t scn = 5000;
    uint32_t block = 1;
};

const rf::row_image ROW1 = {rf::number_value(1), rf::varchar2_value("ACME"), rf::varchar2_value("first")};
const rf::row_image ROW2 = {rf::number_value(2), rf::varchar2_value("BOLT"), rf::varchar2_value("second")};

// The table's names went to the first PLOG; the second PLOG is read on its own and must carry
// them again. (Found as two runs of one input writing different PLOGs.)
TEST_F(RecordParserRegressions, EachPlogNamesTheTablesAndColumnsItsEntriesUse) {
    const rf::l11_format f{};
    const std::string first = open_plog(1);
    rf::row_transaction t1({1, 2, 0x10}, f);
    run(t1.insert(table, {0x01000200, 1}, ROW1));
    run({t1.commit()});
    mine_parser_close_plog(ps);

    const std::string second = open_plog(2);
    rf::row_transaction t2({3, 4, 0x20}, f);
    run(t2.insert(table, {0x01000200, 2}, ROW2));
    run({t2.commit()});
    mine_parser_close_plog(ps);

    expect_names_restorable(first, 1);
    expect_names_restorable(second, 1);
}

// A row in two pieces is written once its head arrives; another transaction's row of the same
// table, logged between the pieces, is written first. The names went with the entry built first
// (the chained row's), so the entry written first must carry them itself. (Found as a PLOG whose
// only row entry lacked the table's names: the entry built first was dropped.)
TEST_F(RecordParserRegressions, TheFirstEntryWrittenNamesTheTableWhateverWasBuiltBefore) {
    const rf::l11_format f{};
    const std::string plog = open_plog(1);
    rf::row_transaction chained({1, 2, 0x10}, f);
    rf::row_transaction single({3, 4, 0x20}, f);
    const std::vector<rf::record> pieces =
        chained.insert_chained(table, {{0x01000200, 1}, {0x01000201, 1}}, {0, 2}, ROW1);
    ASSERT_EQ(pieces.size(), 2u);
    run({pieces[0]});  // the tail piece (NOTE): the entry waits for the head
    run(single.insert(table, {0x01000300, 5}, ROW2));
    run({single.commit()});
    run({pieces[1]});  // the head piece (ID, CUSTOMER)
    run({chained.commit()});
    mine_parser_close_plog(ps);

    expect_names_restorable(plog, 2);
}

}  // namespace
