// Appliers executing transactions on the private PostgreSQL cluster, serial mode: changes of
// interleaved transactions reach the target in SCN order with the progress row committed with
// them; source rollbacks and rollbacks to savepoint leave exactly the surviving changes; a
// conflict stops the apply with a report that names what failed and commits nothing of it; the
// instantiation SCN is decided by each transaction's commit SCN.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apply/appliers.h"
#include "apply/apply_dictionary.h"
#include "apply/oci_sessions.h"
#include "apply/statement_exec.h"
#include "host/fake_host.h"
#include "plog/plog_catalogue.h"
#include "plog/plog_entry.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "tests/oci/private_cluster.h"

namespace {

using private_cluster::g_tns;

const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new private_cluster::environment);

constexpr int OBJ = 7301;
constexpr uint64_t OPEN_SCN = uint64_t{1} << 49;

// The apply dictionary's record of APP.ORDERS (target app.orders), instantiated at `inst`.
void add_table(uint64_t inst) {
    const std::vector<std::string> row = {std::to_string(OBJ), "_", "_", "1=1", "1=1", "1=1", "1=1",
                                          std::to_string(inst), "1", std::to_string(OPEN_SCN), "*", "*", "*",
                                          " ", " ", " ", " ", " ", " ", " ", " ", " ", " ", " ", " ", " ", " ", " ", " ", " "};
    std::vector<dict_row_value> values(row.begin(), row.end());
    apply_dictionary_load_row_int(1, dict_row(values));
}

class Appliers : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_set_engine(engine_kind::apply);
        set_debug_level(0);
        apply_dict_clear_table(1);
        add_table(50);
        OCI_init(0);
        params.username = "tessmark";
        params.tns = g_tns;
        params.qcf_id = "QA";
        params.mine_process_name = "MINEA";
        params.apply_process_name = "APPLA";
        params.apply_connection_pool_size = 4;
        params.logon_retry_wait = [](int) {};
        rs = static_cast<apply_reader_structs_t*>(apply_initialize_reader_structs());
        as = static_cast<apply_applier_structs_t*>(apply_initialize_applier_structs());
        as->session_params = &params;
        watcher = get_ora_pooled_connection(params, &watcher_applier);
        ok("create schema if not exists app");
        ok("drop table if exists app.orders");
        ok("create table app.orders (ID VARCHAR2(10) primary key, NAME VARCHAR2(20))");
        ok("create table if not exists TSMKAPPLY (QCF_ID VARCHAR2(128) NOT NULL, MINE_PROCESS_NAME VARCHAR2(128) NOT NULL, "
           "APPLY_PROCESS_NAME VARCHAR2(128) NOT NULL, CURRENT_SCN NUMBER, LAST_XID VARCHAR2(64), CREATE_DATE DATE, "
           "LAST_CHANGE_DATE DATE)");
        ok("delete from TSMKAPPLY where QCF_ID = 'QA'");
        ok("insert into TSMKAPPLY (QCF_ID, MINE_PROCESS_NAME, APPLY_PROCESS_NAME, CURRENT_SCN) values ('QA', 'MINEA', 'APPLA', 0)");
        commit();
    }
    void TearDown() override {
        apply_kill_pending_tran_v(rs, as);
        while (ora_session_OCI_t* s = OCI_connection_pool_in_use_first) logoff_force(s, nullptr);
        while (ora_session_OCI_t* s = OCI_connection_pool_available_first) {
            OCI_connection_pool_available_first = s->next;
            logoff(s, nullptr);
            delete s;
        }
        OCI_connection_pool_available_count = 0;
        OCI_deinit();
        apply_dict_clear_table(1);
        runtime_set_engine(engine_kind::mine);
    }

    void ok(const std::string& sql) {
        std::string err;
        ASSERT_EQ(exec_simple_SQL_OCI(watcher, sql, 0, &err), 0) << sql << ": " << err;
    }
    void commit() { OCITransCommit(watcher->svchp, watcher->errhp, OCI_DEFAULT); }

    // A query's first column of every row, joined by ",", on the watcher's session.
    std::string look(const std::string& sql) {
        commit();  // a fresh snapshot
        OCIStmt* st = nullptr;
        OCIHandleAlloc(watcher->envhpp, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr);
        OCIStmtPrepare(st, watcher->errhp, reinterpret_cast<const OraText*>(sql.data()), static_cast<ub4>(sql.size()),
                       OCI_NTV_SYNTAX, OCI_DEFAULT);
        char buf[256] = {};
        sb2 ind = 0;
        OCIDefine* d = nullptr;
        OCIDefineByPos(st, &d, watcher->errhp, 1, buf, sizeof buf, SQLT_STR, &ind, nullptr, nullptr, OCI_DEFAULT);
        std::string out;
        for (sword r = OCIStmtExecute(watcher->svchp, st, watcher->errhp, 1, 0, nullptr, nullptr, OCI_DEFAULT);
             r == OCI_SUCCESS; r = OCIStmtFetch2(st, watcher->errhp, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT))
            out += std::string(out.empty() ? "" : ",") + (ind == -1 ? "<null>" : buf);
        OCIHandleFree(st, OCI_HTYPE_STMT);
        return out;
    }
    std::string rows() { return look("select ID || '=' || NAME from app.orders order by ID"); }

    // Entries as the reader hands them over: transaction `xid`, SCN, LCR id (thread 1).
    static plog_entry_header_t* entry(uint32_t type, uint32_t subtype, const char* xid, uint64_t scn, uint64_t id) {
        plog_entry_header_t* peh = new_plog_entry_header(nullptr);
        peh->entry_type = type;
        peh->entry_subtype = subtype;
        new_plog_data_one_string(peh, TAG_XID, xid);
        new_plog_data_one_longlong(peh, TAG_SCN, scn);
        new_plog_data_one_longlong(peh, TAG_LCR_SEQUENCE_ID, 10000000 + id);
        return peh;
    }
    static void col(plog_entry_header_t* peh, uint32_t id, const char* name, uint32_t image, const char* v) {
        new_plog_data_one_int(peh, TAG_COL_ID, id);
        new_plog_data_one_string(peh, TAG_COL_NAME, name);
        new_plog_data_one_string(peh, TAG_COL_TYPE, "VARCHAR2");
        new_plog_data_value(peh, image, reinterpret_cast<const unsigned char*>(v), std::strlen(v));
    }
    int feed(plog_entry_header_t* peh) {
        LCR_t* LCR = new_LCR();
        initialize_tag_aux_structs(LCR, peh);
        read_all_tags_into_LCR(LCR, nullptr);
        LCR->instantiate_SCN = 50;
        return apply_coordinate(rs, as, LCR, 1);
    }
    plog_entry_header_t* row(uint32_t subtype, const char* xid, uint64_t scn, uint64_t id) {
        plog_entry_header_t* peh = entry(ETYPE_LCR_DATA, subtype, xid, scn, id);
        new_plog_data_one_int(peh, TAG_OBJ_ID, OBJ);
        new_plog_data_one_string(peh, TAG_OBJ_OWNER, "APP");
        new_plog_data_one_string(peh, TAG_OBJ_NAME, "ORDERS");
        return peh;
    }
    void insert(const char* xid, uint64_t scn, uint64_t id, const char* key, const char* name) {
        plog_entry_header_t* p = row(ESTYPE_LCR_INSERT, xid, scn, id);
        col(p, 1, "ID", TAG_COL_NEW_VALUE, key);
        col(p, 2, "NAME", TAG_COL_NEW_VALUE, name);
        feed(p);
    }
    void update(const char* xid, uint64_t scn, uint64_t id, const char* key, const char* from, const char* to) {
        plog_entry_header_t* p = row(ESTYPE_LCR_UPDATE, xid, scn, id);
        col(p, 1, "ID", TAG_COL_SUPLOG_VALUE, key);
        col(p, 2, "NAME", TAG_COL_OLD_VALUE, from);
        col(p, 2, "NAME", TAG_COL_NEW_VALUE, to);
        feed(p);
    }
    int end(uint32_t subtype, const char* xid, uint64_t scn, uint64_t id, uint64_t savepoint = 0) {
        plog_entry_header_t* p = entry(ETYPE_TRANSACTIONS, subtype, xid, scn, id);
        if (subtype == ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT) new_plog_data_one_longlong(p, TAG_SAVEPOINT_ID, savepoint);
        return feed(p);
    }
    int run() { return apply_run_appliers(rs, as); }

    host::fake_host host;
    apply_session_params_t params;
    apply_reader_structs_t* rs = nullptr;
    apply_applier_structs_t* as = nullptr;
    session_applier_t watcher_applier;
    ora_session_OCI_t* watcher = nullptr;
};

TEST_F(Appliers, InterleavedTransactionsCommitInSourceOrderWithTheirProgress) {
    insert("0001.001.00000001", 100, 1, "1", "a");
    insert("0001.002.00000001", 101, 2, "2", "b");
    update("0001.001.00000001", 102, 3, "1", "a", "a2");
    EXPECT_EQ(end(ESTYPE_TRAN_COMMIT, "0001.002.00000001", 103, 4), COORD_TRAN_END);
    EXPECT_EQ(run(), 4) << "everything up to X2's commit at 103, in SCN order";
    EXPECT_EQ(rows(), "2=b") << "only the committed transaction is visible";
    EXPECT_EQ(look("select CURRENT_SCN || ' ' || LAST_XID from TSMKAPPLY where QCF_ID = 'QA'"), "103 0001.002.00000001");
    EXPECT_EQ(rs->apply_reader_config->thread_infos[1].apply_current_SCN, 103u);

    end(ESTYPE_TRAN_COMMIT, "0001.001.00000001", 104, 5);
    run();
    EXPECT_EQ(rows(), "1=a2,2=b");
    EXPECT_EQ(look("select CURRENT_SCN || ' ' || LAST_XID from TSMKAPPLY where QCF_ID = 'QA'"), "104 0001.001.00000001");
    EXPECT_EQ(apply_applier_count(), 0) << "both appliers torn down";
    EXPECT_EQ(OCI_connection_pool_in_use_count, 1) << "their sessions went back to the pool (the watcher stays)";
}

TEST_F(Appliers, RollbacksLeaveExactlyTheSurvivingChanges) {
    struct {
        const char* what;
        uint64_t savepoint;  // key of the first change rolled back
        const char* expected;
    } const cases[] = {
        {"back to the second insert: the first one is run again on the statement savepoint", 10000002, "10=x,12=z"},
        {"back to the first insert: the statement savepoint itself", 10000001, "12=z"},
        {"back before every statement savepoint: the whole transaction", 5, "12=z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ok("delete from app.orders");
        commit();
        const char* x = "0002.001.00000001";
        insert(x, 200, 1, "10", "x");
        insert(x, 201, 2, "11", "y");
        run();  // both inserts have run on the target
        end(ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT, x, 203, 4, c.savepoint);
        insert(x, 204, 5, "12", "z");
        end(ESTYPE_TRAN_COMMIT, x, 205, 6);
        run();
        EXPECT_EQ(rows(), c.expected);
        apply_kill_pending_tran_v(rs, as);
    }
    // A source rollback: nothing of the transaction remains, and the progress stays.
    insert("0002.002.00000001", 300, 7, "20", "r");
    run();
    end(ESTYPE_TRAN_ROLLBACK, "0002.002.00000001", 301, 8);
    run();
    EXPECT_EQ(rows(), "12=z");
    EXPECT_EQ(look("select CURRENT_SCN from TSMKAPPLY where QCF_ID = 'QA'"), "205");
}

TEST_F(Appliers, AConflictStopsTheApplyNamingWhatFailed) {
    ok("insert into app.orders values ('7', 'seven')");
    commit();
    struct {
        const char* what;
        bool duplicate;  // an insert of an existing key, else an update of a missing row
        const char* kind;
        const char* literal;
    } const cases[] = {
        {"a missing row", false, "Conflict NO_DATA on APP.ORDERS, UPDATE, XID 0003.001.00000001", "'99'"},
        {"a key violation is an error, not 'no row'", true, "Conflict ERROR on APP.ORDERS, INSERT, XID 0003.001.00000001",
         "ORA-00001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const char* x = "0003.001.00000001";
        insert(x, 400, 1, "8", "eight");
        if (c.duplicate)
            insert(x, 401, 2, "7", "again");
        else
            update(x, 401, 2, "99", "none", "some");
        end(ESTYPE_TRAN_COMMIT, x, 402, 3);
        try {
            run();
            FAIL() << "the conflict did not stop the apply";
        } catch (const fatal_report& r) {
            EXPECT_EQ(r.errorno(), APPLY_ERR_CONFLICT_STOP);
            const std::string text = r.what();
            EXPECT_NE(text.find(c.kind), std::string::npos) << text;
            EXPECT_NE(text.find(c.literal), std::string::npos) << text;
        }
        EXPECT_EQ(rows(), "7=seven") << "nothing of the failed transaction is committed";
        EXPECT_EQ(look("select CURRENT_SCN from TSMKAPPLY where QCF_ID = 'QA'"), "0");
        EXPECT_EQ(rs->apply_reader_config->thread_infos[1].apply_current_SCN, 0u);
        apply_kill_pending_tran_v(rs, as);
    }
}

TEST_F(Appliers, TheProgressUpdateMustTouchExactlyOneRow) {
    ok("delete from TSMKAPPLY where QCF_ID = 'QA'");
    commit();
    insert("0004.001.00000001", 500, 1, "5", "five");
    end(ESTYPE_TRAN_COMMIT, "0004.001.00000001", 501, 2);
    try {
        run();
        FAIL() << "committed without a progress row";
    } catch (const fatal_report& r) {
        EXPECT_EQ(r.errorno(), APPLY_ERR_PROGRESS_ROW);
    }
    EXPECT_EQ(rows(), "");
}

TEST_F(Appliers, InstantiationIsDecidedByTheCommitScn) {
    apply_dict_clear_table(1);
    add_table(150);
    // Changes at 140: one transaction committed after the instantiation SCN, one at it.
    insert("0005.001.00000001", 140, 1, "1", "after");
    insert("0005.002.00000001", 141, 2, "2", "before");
    end(ESTYPE_TRAN_COMMIT, "0005.002.00000001", 150, 3);
    run();
    EXPECT_EQ(rows(), "") << "the open transaction waits for its commit; the one at 150 is skipped";
    end(ESTYPE_TRAN_COMMIT, "0005.001.00000001", 160, 4);
    run();
    EXPECT_EQ(rows(), "1=after");
    EXPECT_EQ(as->plog_stats->stat_ignored_instSCN_SQL, 1);
}

TEST(AppliersText, TransactionNameAndXidCheck) {
    host::fake_host h;
    EXPECT_EQ(transaction_name_SQL("0001.00a.0000ffff"), "SET TRANSACTION NAME 'TESSMK_DBID_123456789_XID_0001.00a.0000ffff'");
    EXPECT_THROW(transaction_name_SQL("1'; drop table x; --"), fatal_report);
    EXPECT_THROW(transaction_name_SQL(""), fatal_report);
}

}  // namespace
