// Appliers executing transactions on the private PostgreSQL cluster, serial mode: changes of
// interleaved transactions reach the target in SCN order with the progress row committed with
// them; source rollbacks and rollbacks to savepoint leave exactly the surviving changes; a
// conflict stops the apply with a report that names what failed and commits nothing of it; the
// instantiation SCN is decided by each transaction's commit SCN.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "apply/appliers.h"
#include "apply/apply_dictionary.h"
#include "apply/commit_bookkeeping.h"
#include "apply/oci_sessions.h"
#include "apply/statement_exec.h"
#include "host/fake_host.h"
#include "plog/plog_catalogue.h"
#include "plog/plog_entry.h"
#include "plog/plog_reader.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "runtime/redo_time.h"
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
        ok("create table if not exists TSMKAPPLY_STATS (QCF_ID VARCHAR2(128) NOT NULL, APPLY_PROCESS_NAME VARCHAR2(128) "
           "NOT NULL, OBJECT_ID NUMBER NOT NULL, THREADID NUMBER NOT NULL, LCR_COUNT NUMBER DEFAULT 0 NOT NULL, "
           "CONFLICT_COUNT NUMBER DEFAULT 0 NOT NULL, CREATE_DATE DATE, LAST_CHANGE_DATE DATE, CURRENT_SCN NUMBER, "
           "LAST_XID VARCHAR2(4000), COMMIT_SEQ NUMBER)");
        ok("create sequence if not exists TSMKSEQ_APPLY_DDL_HISTORY");
        ok("create table if not exists TSMKAPPLY_DDL_HISTORY (QCF_ID VARCHAR2(128) NOT NULL, MINE_PROCESS_NAME "
           "VARCHAR2(128) NOT NULL, APPLY_PROCESS_NAME VARCHAR2(128) NOT NULL, ID NUMBER NOT NULL, SCHEMA_NAME "
           "VARCHAR2(128), OBJECT_NAME VARCHAR2(128), SQLOP_NUM NUMBER, SQLOP_NAME VARCHAR2(64), XID VARCHAR2(64), "
           "CREATE_DATE DATE, LAST_CHANGE_DATE DATE)");
        ok("delete from TSMKAPPLY_STATS where QCF_ID = 'QA'");
        ok("delete from TSMKAPPLY_DDL_HISTORY where QCF_ID = 'QA'");
        clear_OCI_stats();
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

TEST_F(Appliers, AFailedTransactionIsWrittenWholeToANewErrorPlog) {
    char tmpl[] = "/tmp/tsm_error_plog_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    as->error_plog_dir = dir;
    ok("insert into app.orders values ('7', 'seven')");
    commit();
    const char* x = "0003.002.00000001";
    std::vector<std::string> reports;
    for (int run_no = 0; run_no < 2; ++run_no) {
        insert(x, 400, 1, "8", "eight");
        update(x, 401, 2, "99", "none", "some");  // no such row: the transaction fails here
        insert(x, 402, 3, "9", "nine");           // never run, but part of the transaction
        end(ESTYPE_TRAN_COMMIT, x, 403, 4);
        try {
            run();
            FAIL() << "the conflict did not stop the apply";
        } catch (const fatal_report& r) {
            reports.push_back(r.what());
        }
        apply_kill_pending_tran_v(rs, as);
    }
    // A second failure of the same transaction gets a file of its own.
    const std::string first = dir + "/400_0003.002.00000001_error.plog", second = dir + "/400_0003.002.00000001_error_2.plog";
    EXPECT_NE(reports[0].find("error PLOG " + first), std::string::npos) << reports[0];
    EXPECT_NE(reports[1].find("error PLOG " + second), std::string::npos) << reports[1];
    for (const std::string& path : {first, second}) {
        SCOPED_TRACE(path);
        struct seen_t {
            std::vector<std::string> kinds;
        } seen;
        const plog_file_summary s = plog_check_file(path.c_str(), [](const plog_entry_header_t* e, void* c) {
            static_cast<seen_t*>(c)->kinds.push_back(std::to_string(e->entry_type) + "." + std::to_string(e->entry_subtype));
        }, &seen);
        EXPECT_TRUE(s.has_header_entry);
        EXPECT_EQ(s.stored_crc, s.computed_crc);
        const std::vector<std::string> expected = {"0.0", "11.2", "11.5", "11.2", "1.4", "0.1"};
        EXPECT_EQ(seen.kinds, expected) << "header, the whole transaction, footer";
    }
    EXPECT_EQ(rows(), "7=seven");
    std::system(("rm -rf '" + dir + "'").c_str());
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

// The global record of the test table, as the host would read it.
stat_TABLES_t global_stats() {
    for (const stat_TABLES_t& r : get_OCI_stats().tables)
        if (r.source_object_id == OBJ) return r;
    return stat_TABLES_t{};
}

TEST_F(Appliers, StatisticsRowsAreInsertedThenUpdatedWithTheCommit) {
    struct {
        const char* what;
        int store_curscn_in_stats;
        const char* progress;  // TSMKAPPLY after both commits
        const char* stats;     // the statistics row after both commits
    } const cases[] = {
        {"restart position in TSMKAPPLY", 0, "611 0006.002.00000001", "3 <null> <null> <null>"},
        {"restart position in the statistics rows", 1, "0 <null>", "3 611 0006.002.00000001 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ok("delete from app.orders");
        ok("delete from TSMKAPPLY_STATS where QCF_ID = 'QA'");
        ok("update TSMKAPPLY set CURRENT_SCN = 0, LAST_XID = null where QCF_ID = 'QA'");
        commit();
        clear_OCI_stats();
        as->store_curscn_in_stats = c.store_curscn_in_stats;
        as->commit_seq = 0;
        const std::string stats_row = "select LCR_COUNT || ' ' || coalesce(to_char(CURRENT_SCN), '<null>') || ' ' || "
                                      "coalesce(LAST_XID, '<null>') || ' ' || coalesce(to_char(COMMIT_SEQ), '<null>') "
                                      "from TSMKAPPLY_STATS where QCF_ID = 'QA' and APPLY_PROCESS_NAME = 'APPLA' and "
                                      "OBJECT_ID = " + std::to_string(OBJ) + " and THREADID = 1";
        // First commit: the table has no row yet, it is inserted.
        insert("0006.001.00000001", 600, 1, "1", "a");
        insert("0006.001.00000001", 601, 2, "2", "b");
        end(ESTYPE_TRAN_COMMIT, "0006.001.00000001", 602, 3);
        as->commit_seq = 1;
        run();
        EXPECT_EQ(look("select LCR_COUNT from TSMKAPPLY_STATS where QCF_ID = 'QA'"), "2");
        // Second commit: the row is updated.
        update("0006.002.00000001", 610, 4, "1", "a", "a2");
        end(ESTYPE_TRAN_COMMIT, "0006.002.00000001", 611, 5);
        as->commit_seq = 2;
        run();
        EXPECT_EQ(look(stats_row), c.stats);
        EXPECT_EQ(look("select count(*) from TSMKAPPLY_STATS where QCF_ID = 'QA'"), "1");
        EXPECT_EQ(look("select CURRENT_SCN || ' ' || coalesce(LAST_XID, '<null>') from TSMKAPPLY where QCF_ID = 'QA'"),
                  c.progress);
        const stat_TABLES_t g = global_stats();
        EXPECT_EQ(g.stat_applied_current, 3);
        EXPECT_EQ(g.stat_applied_current_i, 2);
        EXPECT_EQ(g.stat_applied_current_u, 1);
        EXPECT_STREQ(g.stat_apply_status, "20");
        EXPECT_EQ(get_OCI_stats().commit_count, 2);
    }
}

TEST_F(Appliers, RolledBackChangesAreNotCountedApplied) {
    // A rollback to savepoint: the second insert is undone, the first runs again uncounted.
    const char* x = "0007.001.00000001";
    insert(x, 700, 1, "1", "kept");
    insert(x, 701, 2, "2", "undone");
    run();
    EXPECT_EQ(global_stats().stat_applied_current, 2) << "counted as they run";
    end(ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT, x, 702, 3, 10000002);
    end(ESTYPE_TRAN_COMMIT, x, 703, 4);
    run();
    EXPECT_EQ(rows(), "1=kept");
    EXPECT_EQ(global_stats().stat_applied_current, 1);
    EXPECT_EQ(global_stats().stat_applied_current_i, 1);
    EXPECT_EQ(look("select LCR_COUNT from TSMKAPPLY_STATS where QCF_ID = 'QA'"), "1");

    // A source rollback takes back what its transaction counted and writes no statistics.
    insert("0007.002.00000001", 710, 5, "3", "gone");
    run();
    EXPECT_EQ(global_stats().stat_applied_current, 2);
    end(ESTYPE_TRAN_ROLLBACK, "0007.002.00000001", 711, 6);
    run();
    EXPECT_EQ(global_stats().stat_applied_current, 1);
    EXPECT_EQ(global_stats().stat_applied_current_i, 1);
    EXPECT_EQ(look("select LCR_COUNT from TSMKAPPLY_STATS where QCF_ID = 'QA'"), "1");

    // An abandoned transaction (a run ending before its commit) keeps nothing either.
    insert("0007.003.00000001", 720, 7, "4", "abandoned");
    run();
    apply_kill_pending_tran_v(rs, as);
    EXPECT_EQ(global_stats().stat_applied_current, 1);

    // Changes in a rolled-back transaction's skip range never run and are never counted.
    insert("0007.004.00000001", 730, 8, "5", "skipped");
    end(ESTYPE_TRAN_ROLLBACK, "0007.004.00000001", 731, 9);
    run();
    EXPECT_EQ(global_stats().stat_applied_current, 1);
    const OCI_stats_t st = get_OCI_stats();
    EXPECT_EQ(st.commit_count, 1);
    EXPECT_GE(st.rollback_count, 1);
}

TEST_F(Appliers, TransactionsCommittedAtOneScnAreAllRemembered) {
    const std::string sorted_xids = "select CURRENT_SCN || ' ' || array_to_string(array(select x from "
                                    "unnest(string_to_array(LAST_XID, ',')) x order by x), ',') from TSMKAPPLY where "
                                    "QCF_ID = 'QA'";
    // Two transactions commit at 800: the progress row names both (in their commit order).
    insert("0008.001.00000001", 798, 1, "1", "a");
    insert("0008.002.00000001", 799, 2, "2", "b");
    end(ESTYPE_TRAN_COMMIT, "0008.001.00000001", 800, 3);
    end(ESTYPE_TRAN_COMMIT, "0008.002.00000001", 800, 4);
    run();
    EXPECT_EQ(look(sorted_xids), "800 0008.001.00000001,0008.002.00000001");

    // A restart after the first of three at 900 was committed: the other two are applied, the
    // first is not applied again.
    ok("delete from app.orders");
    commit();
    apply_kill_pending_tran_v(rs, as);
    rs = static_cast<apply_reader_structs_t*>(apply_initialize_reader_structs());
    apply_Perl_sets_C_current_scn(rs, 1, "900", "0009.001.00000001");
    insert("0009.001.00000001", 897, 5, "1", "again");
    insert("0009.002.00000001", 898, 6, "2", "b");
    insert("0009.003.00000001", 899, 7, "3", "c");
    end(ESTYPE_TRAN_COMMIT, "0009.002.00000001", 900, 8);
    end(ESTYPE_TRAN_COMMIT, "0009.001.00000001", 900, 9);
    end(ESTYPE_TRAN_COMMIT, "0009.003.00000001", 900, 10);
    run();
    EXPECT_EQ(rows(), "2=b,3=c");
    EXPECT_EQ(look(sorted_xids), "900 0009.001.00000001,0009.002.00000001,0009.003.00000001");
    EXPECT_EQ(as->plog_stats->stat_tran_ignoredSCN, 1);
}

TEST_F(Appliers, ARestartThrowsAwayEveryTransactionCommittedBeforeItsPosition) {
    // The previous run committed up to 960 (Y, the last). X started after Y's first change but
    // committed before Y: its applier comes after Y's, and must be thrown away all the same.
    // Z commits after the position and is applied.
    ok("insert into app.orders values ('1', 'x-done')");
    commit();
    apply_Perl_sets_C_current_scn(rs, 1, "960", "0009.00b.00000001");
    insert("0009.00b.00000001", 940, 1, "2", "y");                // Y
    update("0009.00a.00000001", 941, 2, "1", "x-before", "x-done");  // X: applied by the previous run
    insert("0009.00c.00000001", 942, 3, "3", "z");                // Z
    end(ESTYPE_TRAN_COMMIT, "0009.00a.00000001", 950, 4);
    end(ESTYPE_TRAN_COMMIT, "0009.00b.00000001", 960, 5);
    run();
    end(ESTYPE_TRAN_COMMIT, "0009.00c.00000001", 970, 6);
    run();
    EXPECT_EQ(rows(), "1=x-done,3=z") << "neither X nor Y ran again (Y's row 2 was deleted on the target: untouched)";
    EXPECT_EQ(as->plog_stats->stat_tran_ignoredSCN, 2);
    EXPECT_EQ(look("select CURRENT_SCN || ' ' || LAST_XID from TSMKAPPLY where QCF_ID = 'QA'"), "970 0009.00c.00000001");
}

TEST_F(Appliers, DdlHistoryAndCommitTimeColumns) {
    // A logged DDL: executed, then its history row in a transaction of its own.
    ok("create or replace function app.f() returns int language sql as 'select 1'");
    commit();
    const char* x = "000a.001.00000001";
    plog_entry_header_t* ddl = entry(ETYPE_LCR_DATA, ESTYPE_LCR_DDL, x, 1000, 1);
    new_plog_data_one_string(ddl, TAG_OBJ_OWNER, "APP");
    new_plog_data_one_string(ddl, TAG_OBJ_NAME, "F");
    new_plog_data_one_int(ddl, TAG_DDL_OPERATION, 93);
    new_plog_data_one_string(ddl, TAG_SQL_TEXT, "DROP FUNCTION app.f");
    feed(ddl);
    end(ESTYPE_TRAN_COMMIT, x, 1001, 2);
    run();
    EXPECT_EQ(look("select count(*) from pg_proc p join pg_namespace n on n.oid = p.pronamespace "
                   "where n.nspname = 'app' and p.proname = 'f'"),
              "0");
    EXPECT_EQ(look("select SCHEMA_NAME || ' ' || OBJECT_NAME || ' ' || SQLOP_NUM || ' ' || SQLOP_NAME || ' ' || XID || "
                   "' ' || MINE_PROCESS_NAME || ' ' || (ID > 0) from TSMKAPPLY_DDL_HISTORY where QCF_ID = 'QA'"),
              "APP F 93 DROP FUNCTION 000a.001.00000001 MINEA true");

    // An audit table's commit-time column is filled for the transaction's rows at its commit.
    ok("drop table if exists app.orders_audit");
    ok("create table app.orders_audit (ID VARCHAR2(10), XIDCOL VARCHAR2(64), COMMIT_TS DATE)");
    ok("insert into app.orders_audit values ('old', '000a.002.00000001', to_date('2001.01.01 00:00:00', "
       "'yyyy.mm.dd hh24:mi:ss')), ('other', '000a.003.00000001', null)");
    commit();
    const char* y = "000a.002.00000001";
    insert(y, 1010, 3, "1", "a");
    run();
    ok("insert into app.orders_audit values ('new', '000a.002.00000001', null)");  // as the audit rows were
    commit();
    applier_t* a = find_applier_by_xid(y);
    ASSERT_NE(a, nullptr);
    add_applier_commit_ts_chain(a, "APP", "ORDERS_AUDIT", "COMMIT_TS", "XIDCOL");
    a->cdcaudit_final_commit_timestamp = 1;
    plog_entry_header_t* c = entry(ETYPE_TRANSACTIONS, ESTYPE_TRAN_COMMIT, y, 1011, 4);
    const uint32_t t = encode_ora_dtime({2024, 5, 6, 7, 8, 9});
    new_plog_data_one_int(c, TAG_DATETIME, t);
    feed(c);
    run();
    EXPECT_EQ(look("select ID || ' ' || coalesce(to_char(COMMIT_TS, 'YYYY.MM.DD HH24:MI:SS'), '<null>') from "
                   "app.orders_audit order by ID"),
              "new 2024.05.06 07:08:09,old 2001.01.01 00:00:00,other <null>");
}

TEST(AppliersText, TransactionNameAndXidCheck) {
    host::fake_host h;
    EXPECT_EQ(transaction_name_SQL("0001.00a.0000ffff"), "SET TRANSACTION NAME 'TESSMK_DBID_123456789_XID_0001.00a.0000ffff'");
    EXPECT_THROW(transaction_name_SQL("1'; drop table x; --"), fatal_report);
    EXPECT_THROW(transaction_name_SQL(""), fatal_report);
}

}  // namespace
