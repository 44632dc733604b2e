// The coordinator's decisions on LCRs built in memory: which redo thread an LCR id names, what the
// instantiation and start filters drop, what each kind of entry returns, and the faults refused
// before anything is misplaced.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "apply/apply_engine.h"
#include "apply/coordinator.h"
#include "host/fake_host.h"
#include "lcrsql/lcr.h"
#include "plog/plog_catalogue.h"
#include "plog/plog_entry.h"
#include "runtime/diag.h"

namespace {

struct coord : ::testing::Test {
    host::fake_host h;
    apply_reader_structs_t* rs = nullptr;
    apply_applier_structs_t* as = nullptr;

    void SetUp() override {
        set_debug_level(0);
        rs = static_cast<apply_reader_structs_t*>(apply_initialize_reader_structs());
        as = static_cast<apply_applier_structs_t*>(apply_initialize_applier_structs());
    }
    void TearDown() override { apply_kill_pending_tran_v(rs, as); }

    // An entry of `type`.`subtype` of transaction `xid` at `scn` with LCR id `id`, decoded.
    LCR_t* lcr(uint32_t type, uint32_t subtype, const char* xid, uint64_t scn, uint64_t id, uint64_t inst = 1,
               int ddl_op = -1) {
        plog_entry_header_t* peh = new_plog_entry_header(nullptr);
        peh->entry_type = type;
        peh->entry_subtype = subtype;
        if (xid) new_plog_data_one_string(peh, TAG_XID, xid);
        new_plog_data_one_longlong(peh, TAG_SCN, scn);
        new_plog_data_one_longlong(peh, TAG_LCR_SEQUENCE_ID, id);
        if (ddl_op >= 0) new_plog_data_one_int(peh, TAG_DDL_OPERATION, static_cast<uint32_t>(ddl_op));
        LCR_t* LCR = new_LCR();
        initialize_tag_aux_structs(LCR, peh);
        read_all_tags_into_LCR(LCR, nullptr);
        LCR->instantiate_SCN = inst;
        return LCR;
    }
    int coordinate(LCR_t* LCR) { return apply_coordinate(rs, as, LCR, 1); }
};

TEST_F(coord, LcrIdsNameTheirRedoThread) {
    struct {
        uint64_t id;
        int thread;
    } cases[] = {{25000123, 2}, {10000000, 1}, {9999998, 0}, {2549999998, 254}};
    for (const auto& c : cases) {
        const std::string xid = "0001.001.0000" + std::to_string(c.thread + 1000);
        EXPECT_EQ(coordinate(lcr(ETYPE_TRANSACTIONS, ESTYPE_TRAN_START, xid.c_str(), 100, c.id)), COORD_QUEUED);
        applier_t* a = find_applier_by_xid(xid.c_str());
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->thread, c.thread) << c.id;
    }
    EXPECT_EQ(rs->apply_reader_config->thread_info_cnt, 254);
}

TEST_F(coord, IdsOutsideEveryThreadsRangeAreRefusedBeforeAnythingGrows) {
    // Above thread 254, and the one id of a range a writer never gives (it stops before).
    for (uint64_t id : {uint64_t{2550000000}, uint64_t{4000000000000}, uint64_t{29999999}}) {
        EXPECT_THROW(coordinate(lcr(ETYPE_LCR_DATA, ESTYPE_LCR_INSERT, "0001.001.00000001", 100, id)), fatal_report) << id;
    }
    EXPECT_EQ(rs->apply_reader_config->thread_info_cnt, -1);
    EXPECT_EQ(apply_applier_count(), 0);
}

TEST_F(coord, OneTransactionOnTwoThreadsIsRefused) {
    EXPECT_EQ(coordinate(lcr(ETYPE_TRANSACTIONS, ESTYPE_TRAN_START, "0002.001.00000001", 100, 0)), COORD_QUEUED);
    EXPECT_EQ(coordinate(lcr(ETYPE_LCR_DATA, ESTYPE_LCR_INSERT, "0002.001.00000001", 101, 30000005)), COORD_QUEUED);
    EXPECT_EQ(find_applier_by_xid("0002.001.00000001")->thread, 3) << "thread 0 first, then thread 3";
    EXPECT_THROW(coordinate(lcr(ETYPE_LCR_DATA, ESTYPE_LCR_INSERT, "0002.001.00000001", 102, 40000001)), fatal_report);
}

TEST_F(coord, ResultsByEntryKind) {
    const char* x = "0003.001.00000001";
    EXPECT_EQ(coordinate(lcr(ETYPE_TRANSACTIONS, ESTYPE_TRAN_START, x, 100, 10000001)), COORD_QUEUED);
    EXPECT_EQ(coordinate(lcr(ETYPE_TRANSACTIONS, ESTYPE_TRAN_AUDIT, x, 100, 10000002)), COORD_QUEUED);
    EXPECT_EQ(coordinate(lcr(ETYPE_LCR_DATA, ESTYPE_LCR_INSERT, x, 101, 10000003)), COORD_QUEUED);
    EXPECT_EQ(coordinate(lcr(ETYPE_TRANSACTIONS, ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT, x, 102, 10000004)), COORD_TRAN_END);
    EXPECT_EQ(coordinate(lcr(ETYPE_TRANSACTIONS, ESTYPE_TRAN_ROLLBACK, x, 103, 10000005)), COORD_TRAN_END);
    applier_t* a = find_applier_by_xid(x);
    EXPECT_TRUE(a->is_transaction_completed);
    EXPECT_TRUE(a->LCR_skip_enabled);
    EXPECT_EQ(a->LCR_to_skip_first, 0u) << "a rollback skips everything queued before it";
    EXPECT_EQ(as->commit_seq, 2);
    EXPECT_THROW(coordinate(lcr(ETYPE_LCR_DATA, ESTYPE_LCR_INSERT, nullptr, 104, 10000006)), fatal_report)
        << "an LCR without XID";
}

// A control entry that is neither the header nor the footer (a damaged PLOG can hold one) is
// released once and said once per kind; before, it was released twice (found by the fuzz target).
TEST_F(coord, OtherControlEntriesAreReleasedOnceAndReportedOnce) {
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(coordinate(lcr(ETYPE_CONTROL, 5, nullptr, 100, 0)), COORD_CONSUMED);
    auto warnings = h.calls_to("::ui_warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].integer(0), APPLY_WARN_UNKNOWN_ENTRY);
}

TEST_F(coord, InstantiationAndStartFilters) {
    const char* x = "0004.001.00000001";
    // Not instantiated: dropped and counted; a CREATE INDEX passes anyway, a CREATE TABLE AS
    // SELECT's insert does not.
    EXPECT_EQ(coordinate(lcr(ETYPE_LCR_DATA, ESTYPE_LCR_INSERT, x, 200, 10000001, 0)), COORD_CONSUMED);
    EXPECT_EQ(coordinate(lcr(ETYPE_LCR_DATA, ESTYPE_LCR_DDL, x, 200, 10000002, 0, 9)), COORD_QUEUED);
    EXPECT_EQ(coordinate(lcr(ETYPE_LCR_DATA, ESTYPE_LCR_DDL, x, 200, 10000003, 0, 3)), COORD_CONSUMED);
    EXPECT_EQ(as->plog_stats->stat_ignored_inst_SQL, 2);

    // Thread 0 is filed under thread 1's start position; thread 2 starts as a copy of entry 0.
    apply_Perl_sets_C_start_scn(rs, 0, "300");
    apply_Perl_sets_C_start_scn(rs, 1, "500");
    EXPECT_EQ(coordinate(lcr(ETYPE_TRANSACTIONS, ESTYPE_TRAN_START, "0004.002.00000001", 400, 0)), COORD_CONSUMED);
    EXPECT_EQ(coordinate(lcr(ETYPE_TRANSACTIONS, ESTYPE_TRAN_START, "0004.003.00000001", 400, 20000001)), COORD_QUEUED);
    EXPECT_EQ(coordinate(lcr(ETYPE_TRANSACTIONS, ESTYPE_TRAN_START, "0004.004.00000001", 299, 20000002)), COORD_CONSUMED);
    EXPECT_EQ(as->plog_stats->stat_ignored_lastSCN_SQL, 2);

    // Query mode drops nothing.
    apply_Perl_sets_C_query_mode(rs, 1);
    EXPECT_EQ(coordinate(lcr(ETYPE_LCR_DATA, ESTYPE_LCR_INSERT, "0004.005.00000001", 100, 10000009, 0)), COORD_QUEUED);
}

TEST_F(coord, TheRestartPointKeepsTransactionsWithOnlyAStart) {
    apply_Perl_sets_C_start_scn(rs, 1, "100");
    EXPECT_EQ(coordinate(lcr(ETYPE_TRANSACTIONS, ESTYPE_TRAN_START, "0005.001.00000001", 150, 10000001)), COORD_QUEUED);
    EXPECT_EQ(coordinate(lcr(ETYPE_LCR_DATA, ESTYPE_LCR_INSERT, "0005.002.00000001", 170, 10000002)), COORD_QUEUED);
    apply_update_SCNs_in_status(rs);
    EXPECT_EQ(rs->apply_reader_config->thread_infos[1].apply_start_SCN, 150u);
    EXPECT_EQ(rs->apply_reader_config->Perl_apply_start_SCN, 150u);
}

TEST(coord_ddl, Table) {
    EXPECT_TRUE(is_nocheck_ddl(9));
    EXPECT_FALSE(is_noinc_ddl(9));
    EXPECT_FALSE(is_log_ddl(1));
    EXPECT_TRUE(is_log_ddl(97) && is_noinc_ddl(97));
    EXPECT_STREQ(get_ddlop(97), "CREATE PACKAGE BODY");
    EXPECT_STREQ(get_ddlop(1), "SQL operation not found");
    EXPECT_FALSE(is_nocheck_ddl(3));
}

}  // namespace
