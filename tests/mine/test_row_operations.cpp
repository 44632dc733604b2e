// Row operations on real redo records: every record of the real-data set that changes rows is
// framed and parsed pass by pass (pre-parse, then parse) as the record parser does, and the
// column images gathered in the transaction's LCR nodes are compared with the independent
// decoding of the same bytes (column ids and values of the before, after and supplemental
// images). Then the element bounds, rollback marking and the object/SCN tags on small
// hand-made changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/fake_host.h"
#include "mine/column_images.h"
#include "mine/dictionary.h"
#include "mine/flush.h"
#include "mine/layer5.h"
#include "mine/mine_statistics.h"
#include "mine/record_framing.h"
#include "mine/row_operations.h"
#include "mine/transactions.h"
#include "plog/plog_writer.h"
#include "runtime/diag.h"
#include "tests/fatal_number.h"
#include "tests/mine/entry_tags.h"

namespace {

using bytes_t = std::vector<unsigned char>;
using row_t = std::vector<std::optional<std::string>>;
using image_t = std::map<int, std::optional<std::string>>;  // column id -> hex (null: NULL)
const std::string OPEN = std::to_string(DICT_VALID_TO_OPEN);

bytes_t hex_bytes(const std::string& hex) {
    bytes_t b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

std::string to_hex(const unsigned char* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

void load(int index, const std::vector<row_t>& rows) {
    for (const row_t& row : rows) {
        std::vector<dict_row_value> values;
        for (const auto& v : row) values.push_back(v ? dict_row_value(*v) : std::nullopt);
        mine_dictionary_load_row_int(index, dict_row(values));
    }
}

// A replicated table of `columns` RAW columns named C1.., owned by APP.
void add_table(int obj, int columns) {
    const std::string o = std::to_string(obj);
    load(1, {{o, o, "4", "4", "100", "0", "0", "0", "0", OPEN, "Y", "Y", "N", "Y"}});
    load(4, {{o, o, "7", "T" + o, "1", "?", "0", OPEN, "Y", "Y", "N", "Y"}});
    std::vector<row_t> cols;
    for (int c = 1; c <= columns; ++c)
        cols.push_back({o, std::to_string(c), std::to_string(c), "2000", "0", "C" + std::to_string(c), "23", "0", "0",
                        "0", "0", "1", std::to_string(c), "0", OPEN, "Y", "Y", "N", "Y", "2000"});
    load(2, cols);
}

// What the parser left in the nodes of every open transaction.
struct mined_t {
    image_t old_, new_, key;
    int nodes_with_columns = 0, nodes_with_one_object_id = 0;
    std::set<int> subtypes;
    std::set<int> objects;
};

mined_t collect() {
    mined_t m;
    for (transaction_list_t* t = transaction_list_first; t; t = t->next) {
        for (open_lcr_list_t* n = t->open_lcr_list_first; n; n = n->next) {
            if (!n->peh || n->entry_type != static_cast<int>(ETYPE_LCR_DATA)) continue;
            m.subtypes.insert(n->entry_subtype);
            int colid = -1, object_ids = 0, columns = 0;
            const entry_tags tags(n->peh);
            for (const plog_tag_header_t* tag = tags.first(); tag; tag = tag->next) {
                if (tag->tag_id == TAG_OBJ_ID) ++object_ids;
                if (tag->tag_id == TAG_COL_ID) ++columns;
                const auto* bytes = reinterpret_cast<const unsigned char*>(tag->data);
                switch (tag->tag_id) {
                case TAG_OBJ_ID: m.objects.insert(static_cast<int>(tag->data[0])); break;
                case TAG_COL_ID: colid = static_cast<int>(tag->data[0]); break;
                case TAG_COL_OLD_VALUE:
                case TAG_COL_NEW_VALUE:
                case TAG_COL_SUPLOG_VALUE: {
                    image_t& img = tag->tag_id == TAG_COL_OLD_VALUE ? m.old_ : tag->tag_id == TAG_COL_NEW_VALUE ? m.new_ : m.key;
                    std::optional<std::string> v;
                    if (tag->data[0]) v = to_hex(bytes + 4, tag->data[0]);
                    img[colid] = v;
                    break;
                }
                default: break;
                }
            }
            if (columns) {
                ++m.nodes_with_columns;
                if (object_ids == 1) ++m.nodes_with_one_object_id;
            }
        }
    }
    return m;
}

image_t image_of(const nlohmann::json& list) {
    image_t img;
    if (list.is_null()) return img;
    for (const auto& c : list) {
        std::optional<std::string> v;
        if (!c["hex"].is_null()) v = c["hex"].get<std::string>();
        img[c["id"].get<int>()] = v;
    }
    return img;
}

std::string show(const image_t& img) {
    std::string s;
    for (const auto& [id, v] : img) s += std::to_string(id) + "=" + (v ? *v : "NULL") + " ";
    return s;
}

// Writes what the parser posted (transaction starts, audits) to nowhere, releasing the queue.
void drain_queue(parser_config_t* pc) {
    if (!pc->plog_write_queue_first) return;
    pc->plog = fopen("/dev/null", "wb");
    flush_plog_entries(pc);
    fclose(pc->plog);
    pc->plog = nullptr;
}

void forget_transactions() {
    while (transaction_list_first) {
        transaction_list_t* t = transaction_list_first;
        t->checked_and_flushed = 0;
        close_transaction(t->xid);
    }
    find_lcr_by_bdba_tran = nullptr;
}

// Parses one whole record the way the record parser does after framing.
void parse_record(parser_config_t* pc, parser_thread_state_t* th, rb_info_t* rb, const byte_view& rec,
                  uint32_t header_length, size_t change_header) {
    parse_record_changes(pc, rb, th, rec, frame_record(rec, header_length, rb, change_header), header_length, 1);
}

class RowOperationsReal : public ::testing::Test {
protected:
    static nlohmann::json records;
    static void SetUpTestSuite() {
        std::ifstream f(std::string(TSM_SOURCE_DIR) + "/../shared/realdata/redo-records/records.json");
        if (!f) return;
        records = nlohmann::json::parse(f);
        // One table per object the records change, as wide as the widest image.
        std::map<int, int> widths;
        for (const auto& item : records)
            for (const auto& row : item["expected"]["rules"].value("rows", nlohmann::json::array())) {
                int& w = widths[row["objn"].get<int>()];
                for (const char* k : {"new_image", "old_image", "supplemental"})
                    if (row.contains(k) && !row[k].is_null())
                        for (const auto& c : row[k]) w = std::max(w, c["id"].get<int>());
            }
        for (int i = 1; i <= DICT_QUERY_COUNT; ++i) mine_dictionary_SQL_text_int(i, 0);
        load(3, {{"7", "APP", "1", "0", OPEN, "Y", "Y", "N", "Y", "N"}});
        for (const auto& [obj, width] : widths) add_table(obj, std::max(width, 1));
    }
};
nlohmann::json RowOperationsReal::records;

// Where the independent decoding and this parser are known to differ, and why.
const std::map<std::string, std::string> KNOWN_DIFFERENCES = {
    {"oracdc/Op11_2_Test/advancedCompressionSingle/rrInsert1",
     "compressed row image (flags 0x09): refused with a warning, the entry is dropped"},
    {"oracdc/Ops_IRP_ORP_BindingTest/advCompIssue122/rrInsert1",
     "compressed row image (flags 0x09): refused with a warning, the entry is dropped"},
    {"oracdc/Ops_IRP_DRP_BindingTest/test_IRP_DRP_CFA_Binding/rrCfa1",
     "a forwarding-address change passes its supplemental columns without data; the row's own change carries them"},
    {"oracdc/Ops_URP_IRP_DRP_CFA_BindingTest/oeOrderLinesAll/rrCfa1",
     "a forwarding-address change passes its supplemental columns without data; the row's own change carries them"},
};

TEST_F(RowOperationsReal, EveryRealRowChangeGivesTheDecodedImages) {
    if (records.is_null()) GTEST_SKIP() << "real data not present";
    host::fake_host h;
    int checked = 0;
    std::vector<std::string> differing;
    for (const auto& item : records) {
        const auto& rules = item["expected"]["rules"];
        if (!rules.contains("rows") || rules["rows"].empty()) continue;
        const std::string id = item["id"];
        SCOPED_TRACE(id);
        const bytes_t bytes = hex_bytes(item["hex"]);
        const bool big = item["log_profile"]["endianness"] == "big";
        byte_view rec(bytes.data(), bytes.size(), big ? ORDER_BIG_ENDIAN : ORDER_LITTLE_ENDIAN);
        parser_config_t pc{};
        parser_thread_state_t th{};
        th.endian_file = big ? ORDER_BIG_ENDIAN : ORDER_LITTLE_ENDIAN;
        th.compatibility_vsn = std::stoul(item["log_profile"]["compatibility_vsn"].get<std::string>(), nullptr, 16);
        th.is_output = 1;
        rb_info_t rb{};
        rb.SCN = std::stoull(item["scn"].get<std::string>());
        rb.SCN1 = static_cast<uint32_t>(rb.SCN >> 32);
        rb.SCN2 = static_cast<uint32_t>(rb.SCN);
        try {
            parse_record(&pc, &th, &rb, rec, rules["record_header"]["header_length"],
                         item["log_profile"]["change_header_length"]);
        } catch (const std::exception& e) {
            ADD_FAILURE() << id << ": " << e.what();
            drain_queue(&pc);
            free_suplog_records(&th);
            forget_transactions();
            continue;
        }
        const mined_t m = collect();
        image_t want_old, want_new, want_key;
        std::set<int> want_subtypes;
        for (const auto& row : rules["rows"]) {
            // The entry's operation: by the redo operation, and for an overwrite by whether the
            // undo carries the old piece too.
            const std::string kdo = row["kdo"], undo = row.value("undo_kdo", nlohmann::json()).is_null() ? "" : row["undo_kdo"];
            if (kdo == "IRP") want_subtypes.insert(ESTYPE_LCR_INSERT);
            if (kdo == "DRP") want_subtypes.insert(ESTYPE_LCR_DELETE);
            if (kdo == "URP" || kdo == "LKR" || kdo == "LMN" || kdo == "CFA") want_subtypes.insert(ESTYPE_LCR_UPDATE);
            if (kdo == "ORP" && undo != "ORP") want_subtypes.insert(ESTYPE_ORP_ONCE);
            if (kdo == "ORP" && undo == "ORP") {
                // Decided by the images: both an update, only the old one a delete.
                const bool has_new = !row["new_image"].empty();
                const bool has_old = !row["old_image"].is_null() && !row["old_image"].empty();
                want_subtypes.insert(has_new && has_old ? ESTYPE_LCR_UPDATE : has_old ? ESTYPE_LCR_DELETE : ESTYPE_LCR_INSERT);
            }
            // A compensating change (undo applied, the next change is 5.6 or 5.11) only marks
            // the row piece rolled back: it adds nothing.
            const int next = row["change_no"].get<int>() + 1;
            bool compensating = false;
            for (const auto& c : rules["changes"])
                if (c["no"] == next && (c["op"] == "5.6" || c["op"] == "5.11")) compensating = true;
            if (compensating) {
                want_subtypes.clear();
                continue;
            }
            for (const auto& [k, v] : image_of(row["new_image"])) want_new[k] = v;
            if (row.contains("old_image")) for (const auto& [k, v] : image_of(row["old_image"])) want_old[k] = v;
            if (row.contains("supplemental")) for (const auto& [k, v] : image_of(row["supplemental"])) want_key[k] = v;
        }
        // Where the source's LogMiner SQL says more than the independent decoding.
        if (id == "oracdc/Op11_5_SL_Unique_Test/poRequisitionLinesAll/rrUpdate1")
            for (int c = 180; c <= 185; ++c) want_new[c] = std::nullopt;  // "set COL 180 ... COL 185 = NULL"
        // Every row entry carries its object exactly once, though undo and redo both add to it.
        EXPECT_EQ(m.nodes_with_one_object_id, m.nodes_with_columns);
        if (!KNOWN_DIFFERENCES.count(id)) {
            EXPECT_EQ(m.subtypes, want_subtypes);
        }
        const bool same = m.old_ == want_old && m.new_ == want_new && m.key == want_key;
        if (!same) {
            differing.push_back(id);
            if (!KNOWN_DIFFERENCES.count(id)) {
                ADD_FAILURE() << "old: " << show(m.old_) << "\n want " << show(want_old) << "\nnew: " << show(m.new_)
                              << "\n want " << show(want_new) << "\nkey: " << show(m.key) << "\n want " << show(want_key);
            }
        }
        drain_queue(&pc);
        free_suplog_records(&th);
        forget_transactions();
        ++checked;
    }
    EXPECT_GT(checked, 150);
    for (const auto& [id, why] : KNOWN_DIFFERENCES)
        EXPECT_NE(std::find(differing.begin(), differing.end(), id), differing.end()) << id << " now agrees: " << why;
}

// The records of one statement group of the real set (an update of a row in several pieces
// spans several records), parsed in their order by one parser state, then committed: the entries
// written are the statements the source's own tests expect (operation by operation; exactly
// those when the source says no more follow).
TEST_F(RowOperationsReal, StatementGroupsWriteTheirStatements) {
    if (records.is_null()) GTEST_SKIP() << "real data not present";
    // Groups whose statements are refused on purpose.
    const std::map<std::string, std::string> refused = {
        {"Op11_2_Test#advancedCompressionSingle", "compressed row image"},
        {"Ops_IRP_ORP_BindingTest#advCompIssue122", "compressed row image"},
        {"Op10_30_Test#test", "a row of an index-organized table: index operations are not mined yet"},
        {"Op10_35_Test#test", "a row of an index-organized table: index operations are not mined yet"},
    };
    std::map<std::string, std::vector<const nlohmann::json*>> groups;
    std::vector<std::string> order;
    for (const auto& item : records) {
        const auto& source = item["expected"]["source"];
        if (!source.contains("group")) continue;
        const std::string gid = source["group"]["id"];
        if (!groups.count(gid)) order.push_back(gid);
        groups[gid].push_back(&item);
    }
    host::fake_host h;
    int checked = 0;
    for (const std::string& gid : order) {
        SCOPED_TRACE(gid);
        const auto& first = *groups[gid].front();
        const auto& g = first["expected"]["source"]["group"];
        std::vector<std::string> want;
        for (const auto* item : groups[gid])
            for (const auto& st : (*item)["expected"]["source"].value("statements_starting_at_this_record",
                                                                      nlohmann::json::array()))
                want.push_back(st["operation"]);
        parser_config_t pc{};
        pc.is_main_log = 1;
        pc.plog = fopen("/dev/null", "wb");  // counted as written, kept nowhere
        parser_thread_state_t th{};
        const bool big = first["log_profile"]["endianness"] == "big";
        th.endian_file = big ? ORDER_BIG_ENDIAN : ORDER_LITTLE_ENDIAN;
        th.compatibility_vsn = std::stoul(first["log_profile"]["compatibility_vsn"].get<std::string>(), nullptr, 16);
        th.is_output = 1;
        th.current_LCR_id = LCR_IDS_PER_THREAD;  // thread 1's numbers
        const plog_written_counts_t before = plog_written_counts;
        uint64_t scn = 0;
        try {
            for (const auto* item : groups[gid]) {
                const bytes_t bytes = hex_bytes((*item)["hex"]);
                byte_view rec(bytes.data(), bytes.size(), th.endian_file);
                rb_info_t rb{};
                rb.SCN = scn = std::stoull((*item)["scn"].get<std::string>());
                rb.SCN1 = static_cast<uint32_t>(rb.SCN >> 32);
                rb.SCN2 = static_cast<uint32_t>(rb.SCN);
                parse_record(&pc, &th, &rb, rec, (*item)["expected"]["rules"]["record_header"]["header_length"],
                             (*item)["log_profile"]["change_header_length"]);
                free_suplog_records(&th);
                check_and_flush_all_trans(&th, &pc, 1, rb.SCN);
            }
            // The transactions end here, as at a commit: a rollback still pending is written,
            // then what they built.
            rb_info_t rb{};
            rb.SCN = scn;
            if (th.rollback_in_progress) rollback_to_plog(&pc, &th, &rb);
            th.rollback_in_progress = 0;
            for (transaction_list_t* t = transaction_list_first; t; t = t->next) t->commited = 1;
            check_and_flush_all_trans(&th, &pc, 1, scn);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        if (pc.plog_write_queue_first) flush_plog_entries(&pc);
        fclose(pc.plog);
        pc.plog = nullptr;
        forget_transactions();
        std::vector<std::string> got;
        const struct {
            uint32_t subtype;
            const char* name;
        } kinds[] = {{ESTYPE_LCR_INSERT, "INSERT"}, {ESTYPE_LCR_UPDATE, "UPDATE"}, {ESTYPE_LCR_DELETE, "DELETE"}};
        for (const auto& k : kinds)
            for (uint64_t n = before.of(ETYPE_LCR_DATA, k.subtype); n < plog_written_counts.of(ETYPE_LCR_DATA, k.subtype); ++n)
                got.push_back(k.name);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        ASSERT_EQ(want.size(), g["statements_expected"].get<size_t>());
        // A group the source expects nothing of is rolled back: what was written before the
        // rollback is cancelled by a rollback to a savepoint.
        if (want.empty() && !got.empty()) {
            EXPECT_GT(plog_written_counts.of(ETYPE_TRANSACTIONS, ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT),
                      before.of(ETYPE_TRANSACTIONS, ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT));
            continue;
        }
        if (refused.count(gid)) {
            EXPECT_TRUE(got.empty()) << refused.at(gid) << ": " << ::testing::PrintToString(got);
            continue;
        }
        if (g["ends_with_no_more_statements"].get<bool>()) {
            EXPECT_EQ(got, want);
        } else {
            // The source checks the first statements only: each of them is written.
            EXPECT_TRUE(std::includes(got.begin(), got.end(), want.begin(), want.end()))
                << "written " << got.size() << ", expected at least " << want.size();
        }
        ++checked;
    }
    EXPECT_GE(checked, 30);
}

// A record of the real set, to be changed byte by byte.
struct real_record {
    bytes_t bytes;
    uint32_t header_length = 0;
    size_t change_header = 24;
};
std::optional<real_record> find_record(const nlohmann::json& records, const std::string& id) {
    for (const auto& item : records)
        if (item["id"] == id)
            return real_record{hex_bytes(item["hex"]), item["expected"]["rules"]["record_header"]["header_length"],
                               item["log_profile"]["change_header_length"]};
    return std::nullopt;
}

// Counts and lengths in row operations that the elements present cannot hold end in a fatal
// report naming the record; an unknown KTB form skips the change.
TEST_F(RowOperationsReal, CorruptRowOperationsAreReportedNotOverread) {
    if (records.is_null()) GTEST_SKIP() << "real data not present";
    struct case_t {
        const char* name;
        const char* id;
        size_t offset;
        unsigned char value;
        int fatal;
    };
    const char* insert = "oracdc/Op11_2_Test/singleRedoRecord/rrInsert1";
    const char* update = "oracdc/Op11_5_Test/singleRedoRecord/rrUpdate1";
    const case_t cases[] = {
        {"IRP column count beyond its elements", insert, 430, 200, ERR_ROW_OPERATION_BOUNDS},
        {"IRP column count beyond its null bitmap", insert, 430, 40, ERR_ROW_OPERATION_BOUNDS},
        {"redo URP changed columns beyond the column list", update, 503, 50, ERR_ROW_OPERATION_BOUNDS},
        {"undo URP changed columns beyond the column list", update, 323, 9, ERR_ROW_OPERATION_BOUNDS},
        {"unknown KTB form: the change is skipped", update, 408, 0x07, 0},
        {"unknown KDO operation: the change is skipped", update, 490, 0x1e, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<real_record> r = find_record(records, c.id);
        ASSERT_TRUE(r);
        ASSERT_LT(c.offset, r->bytes.size());
        r->bytes[c.offset] = c.value;
        host::fake_host h;
        parser_config_t pc{};
        parser_thread_state_t th{};
        th.endian_file = ORDER_LITTLE_ENDIAN;
        th.is_output = 1;
        rb_info_t rb{};
        rb.SCN = rb.SCN2 = 1000;
        rb.RBA1 = 0x42;
        rb.RBA2 = 0x1234;
        byte_view rec(r->bytes.data(), r->bytes.size(), ORDER_LITTLE_ENDIAN, "corrupt record");
        try {
            parse_record(&pc, &th, &rb, rec, r->header_length, r->change_header);
            EXPECT_EQ(0, c.fatal);
        } catch (const fatal_report& e) {
            EXPECT_EQ(e.errorno(), c.fatal);
            EXPECT_NE(std::string(e.what()).find("RBA 0x000042.00001234"), std::string::npos) << e.what();
        }
        drain_queue(&pc);
        free_suplog_records(&th);
        forget_transactions();
    }
}

// A table not enabled for mining, with unneeded changes skipped: the entry keeps its object and
// SCN tags, but no column is decoded into it.
TEST_F(RowOperationsReal, TablesNotMinedGetNoColumnsWhenSkipping) {
    if (records.is_null()) GTEST_SKIP() << "real data not present";
    std::optional<real_record> r = find_record(records, "oracdc/Op11_2_Test/singleRedoRecord/rrInsert1");
    ASSERT_TRUE(r);
    host::fake_host h;
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "not enabled");
        update_table_dict(75585, enabled ? "Y" : "N", enabled ? "Y" : "N", "N", "Y");
        parser_config_t pc{};
        pc.mine_skip_unneeded_changes = 1;
        parser_thread_state_t th{};
        th.endian_file = ORDER_LITTLE_ENDIAN;
        th.is_output = 1;
        rb_info_t rb{};
        rb.SCN = rb.SCN2 = 64807577;
        byte_view rec(r->bytes.data(), r->bytes.size(), ORDER_LITTLE_ENDIAN);
        parse_record(&pc, &th, &rb, rec, r->header_length, r->change_header);
        int object_ids = 0, scns = 0, columns = 0;
        for (transaction_list_t* t = transaction_list_first; t; t = t->next)
            for (open_lcr_list_t* n = t->open_lcr_list_first; n; n = n->next)
                if (n->peh && n->entry_type == static_cast<int>(ETYPE_LCR_DATA)) {
                    const entry_tags tags(n->peh);
                    for (const plog_tag_header_t* tag = tags.first(); tag; tag = tag->next) {
                        object_ids += tag->tag_id == TAG_OBJ_ID;
                        scns += tag->tag_id == TAG_SCN;
                        columns += tag->tag_id == TAG_COL_ID;
                    }
                }
        EXPECT_EQ(object_ids, 1);
        EXPECT_EQ(scns, 1);
        EXPECT_EQ(columns, enabled ? 8 : 0);
        drain_queue(&pc);
        free_suplog_records(&th);
        forget_transactions();
    }
    update_table_dict(75585, "Y", "Y", "N", "Y");
}

TEST(RowOperationTags, ScnIsComposedUnsignedAcrossTheBaseSignBit) {
    plog_entry_header_t* peh = new_plog_entry_header(nullptr);
    add_scn_to_plog(peh, 0x0001, 0x80000001u, 0);
    ASSERT_NE(peh->SCN_peh, nullptr);
    const uint64_t v = peh->SCN_peh->data[0] | (static_cast<uint64_t>(peh->SCN_peh->data[1]) << 32);
    EXPECT_EQ(v, 0x180000001ULL);
    reset_SCN_in_LCR(peh, 0xFFFF00000000ULL);
    EXPECT_EQ(peh->SCN_peh->data[1], 0xFFFFu);
    EXPECT_EQ(peh->SCN_peh->data[0], 0u);
    plog_free_entry(peh, nullptr);
}

}  // namespace
