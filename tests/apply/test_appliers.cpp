// Appliers executing transactions on the private PostgreSQL cluster, serial mode: changes of
// interleaved transactions reach the target in SCN order with the progress row committed with
// them; source rollbacks and rollbacks to savepoint leave exactly the surviving changes; a
// conflict stops the apply with a report that names what failed and commits nothing of it; the
// instantiation SCN is decided by each transaction's commit SCN.
#include <array>
#include <atomic>
#include <thread>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apply/appliers.h"
#include "apply/apply_dictionary.h"
#include "apply/commit_bookkeeping.h"
#include "apply/conflicts.h"
#include "apply/oci_sessions.h"
#include "apply/statement_exec.h"
#include "host/fake_host.h"
#include "plog/plog_catalogue.h"
#include "apply/apply_reader.h"
#include "plog/plog_entry.h"
#include "plog/plog_file_writer.h"
#include "plog/plog_reader.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "runtime/redo_time.h"
#include "tests/oci/private_cluster.h"

namespace {

using private_cluster::g_tns;

// Registering at static initialization makes gtest set the private cluster up before any test here
// and tear it down after all of them; gtest owns the environment, and the pointer is kept only so
// that the call runs.
const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new private_cluster::environment);

// Object id of APP.ORDERS in the dictionary row, in every row change built here and in the
// statistics the tests read back: the OBJECT_ID column, the 7301 in the host journals and
// global_stats' lookup.
constexpr int OBJ = 7301;
// Written into the dictionary row next to the instantiation SCN; no test varies it.
constexpr uint64_t OPEN_SCN = uint64_t{1} << 49;

// The apply dictionary's record of APP.ORDERS (target app.orders), instantiated at `inst`, with
// its row-subset conditions (insert, update old values, update new values, delete).
void add_table(uint64_t inst, const std::array<const char*, 4>& filters = {"1=1", "1=1", "1=1", "1=1"}) {
    // Thirty text fields in the dictionary row's order: the object id, two placeholders, then the
    // four filters in insert, update-old, update-new, delete order, then the instantiation SCN.
    // The remaining fields are blank.
    const std::vector<std::string> row = {std::to_string(OBJ), "_", "_", filters[0], filters[1], filters[2], filters[3],
                                          std::to_string(inst), "1", std::to_string(OPEN_SCN), "*", "*", "*",
                                          " ", " ", " ", " ", " ", " ", " ", " ", " ", " ", " ", " ", " ", " ", " ", " ", " "};
    // Each text becomes a dict_row_value, and the row is loaded under index 1, the same index
    // SetUp and the tests clear with apply_dict_clear_table(1). Calling add_table again without
    // clearing adds a second row for the same object.
    std::vector<dict_row_value> values(row.begin(), row.end());
    apply_dictionary_load_row_int(1, dict_row(values));
}

// Each test gets the apply engine, a dictionary with APP.ORDERS instantiated at 50, an empty
// app.orders, the bookkeeping tables with one progress row for QA/MINEA/APPLA at SCN 0, and a
// watcher session that only sets up and reads the target. Changes are handed to apply_coordinate
// one entry at a time, and run() executes whatever is ready.
class Appliers : public ::testing::Test {
protected:
    // The order matters. The engine kind goes first because allocation and thread ids depend on
    // it. The dictionary must exist before any change is coordinated, OCI_init before any session,
    // and the session parameters before the watcher takes a pooled connection.
    void SetUp() override {
        runtime_set_engine(engine_kind::apply);
        set_debug_level(0);
        apply_dict_clear_table(1);
        add_table(50);
        // Derived fixtures set `threaded` before calling this SetUp, so OCI_init and the session
        // parameters both see the same mode.
        OCI_init(threaded ? 1 : 0);
        params.username = "tessmark";
        params.tns = g_tns;
        params.qcf_id = "QA";
        params.mine_process_name = "MINEA";
        params.apply_process_name = "APPLA";
        params.apply_connection_pool_size = 4;
        params.is_OCI_threaded = threaded;
        // The wait between logon attempts does nothing here, so retries do not sleep. One test
        // swaps in a wait that throws, to make a failed logon final.
        params.logon_retry_wait = [](int) {};
        // Fresh reader and applier state for every test. The applier state keeps a pointer to
        // params, which lives as long as the fixture.
        rs = static_cast<apply_reader_structs_t*>(apply_initialize_reader_structs());
        as = static_cast<apply_applier_structs_t*>(apply_initialize_applier_structs());
        as->session_params = &params;
        as->is_OCI_threaded = threaded;
        // The watcher takes a pooled connection of its own, so it stays one session in use; this
        // is why the pool's in-use count is expected to be 1 once the appliers are done.
        watcher = get_ora_pooled_connection(params, &watcher_applier);
        // The DDL below is PostgreSQL with the target's type names. The `if not exists` forms make
        // it rerunnable on the shared cluster, while app.orders is dropped and created again so
        // every test starts with an empty table.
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
        // Only QA's rows are removed. The in-memory statistics are cleared before the progress row
        // is reset, so counts read later start from zero.
        ok("delete from TSMKAPPLY_STATS where QCF_ID = 'QA'");
        ok("delete from TSMKAPPLY_DDL_HISTORY where QCF_ID = 'QA'");
        clear_OCI_stats();
        ok("delete from TSMKAPPLY where QCF_ID = 'QA'");
        // Exactly one progress row, at SCN 0. Tests expect CURRENT_SCN to move only when a
        // transaction commits, and expect a missing row to stop the apply.
        ok("insert into TSMKAPPLY (QCF_ID, MINE_PROCESS_NAME, APPLY_PROCESS_NAME, CURRENT_SCN) values ('QA', 'MINEA', 'APPLA', 0)");
        commit();
    }
    // Pending transactions are dropped first so that their sessions can return to the pool.
    // Sessions still in use are then forced off, and available ones are logged off and freed. OCI
    // and the dictionary are released last, and the engine is set back to mine for suites that
    // follow.
    void TearDown() override {
        apply_kill_pending_tran_v(rs, as);
        while (ora_session_OCI_t* s = OCI_connection_pool_in_use_first) logoff_force(s, nullptr);
        // The head is advanced before logoff and delete, so the list never points at a freed
        // record.
        while (ora_session_OCI_t* s = OCI_connection_pool_available_first) {
            OCI_connection_pool_available_first = s->next;
            logoff(s, nullptr);
            delete s;
        }
        // The loop above empties the list without touching the count, so the count is reset here.
        OCI_connection_pool_available_count = 0;
        OCI_deinit();
        apply_dict_clear_table(1);
        runtime_set_engine(engine_kind::mine);
    }

    // ASSERT in a void helper ends only the helper on failure, not the calling test; the message
    // carries the SQL and the error text.
    void ok(const std::string& sql) {
        std::string err;
        ASSERT_EQ(exec_simple_SQL_OCI(watcher, sql, 0, &err), 0) << sql << ": " << err;
    }
    // Ends the watcher's transaction so that its next query sees what the appliers committed. The
    // status is not checked.
    void commit() { OCITransCommit(watcher->svchp, watcher->errhp, OCI_DEFAULT); }

    // A query's first column of every row, joined by ",", on the watcher's session.
    std::string look(const std::string& sql) {
        commit();  // a fresh snapshot
        OCIStmt* st = nullptr;
        OCIHandleAlloc(watcher->envhpp, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr);
        OCIStmtPrepare(st, watcher->errhp, reinterpret_cast<const OraText*>(sql.data()), static_cast<ub4>(sql.size()),
                       OCI_NTV_SYNTAX, OCI_DEFAULT);
        // Each value is read as a null-terminated string of at most 255 characters; ind is -1 when
        // the column is NULL.
        char buf[256] = {};
        sb2 ind = 0;
        OCIDefine* d = nullptr;
        OCIDefineByPos(st, &d, watcher->errhp, 1, buf, sizeof buf, SQLT_STR, &ind, nullptr, nullptr, OCI_DEFAULT);
        std::string out;
        // The execute asks for one row, and the loop then fetches one row at a time until the
        // status is anything but OCI_SUCCESS, which also covers no data and errors. No rows gives
        // an empty string, not "<null>".
        for (sword r = OCIStmtExecute(watcher->svchp, st, watcher->errhp, 1, 0, nullptr, nullptr, OCI_DEFAULT);
             r == OCI_SUCCESS; r = OCIStmtFetch2(st, watcher->errhp, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT))
            out += std::string(out.empty() ? "" : ",") + (ind == -1 ? "<null>" : buf);
        OCIHandleFree(st, OCI_HTYPE_STMT);
        return out;
    }
    // Rows as ID=NAME sorted by ID, for example "1=a2,2=b"; an empty table gives "".
    std::string rows() { return look("select ID || '=' || NAME from app.orders order by ID"); }

    // Entries as the reader hands them over: transaction `xid`, SCN, LCR id (thread 1).
    static plog_entry_header_t* entry(uint32_t type, uint32_t subtype, const char* xid, uint64_t scn, uint64_t id) {
        // Built without a PLOG. The LCR id is 10000000 + id, so id 2 becomes 10000002, the value
        // the savepoint tests pass as TAG_SAVEPOINT_ID to name that change.
        plog_entry_header_t* peh = new_plog_entry_header(nullptr);
        peh->entry_type = type;
        peh->entry_subtype = subtype;
        new_plog_data_one_string(peh, TAG_XID, xid);
        new_plog_data_one_longlong(peh, TAG_SCN, scn);
        new_plog_data_one_longlong(peh, TAG_LCR_SEQUENCE_ID, 10000000 + id);
        return peh;
    }
    // Adds one column image: id, name, type VARCHAR2 and the value under `image` (new, old or
    // supplemental-log key), stored without its terminator.
    static void col(plog_entry_header_t* peh, uint32_t id, const char* name, uint32_t image, const char* v) {
        new_plog_data_one_int(peh, TAG_COL_ID, id);
        new_plog_data_one_string(peh, TAG_COL_NAME, name);
        new_plog_data_one_string(peh, TAG_COL_TYPE, "VARCHAR2");
        new_plog_data_value(peh, image, reinterpret_cast<const unsigned char*>(v), std::strlen(v));
    }
    int feed(plog_entry_header_t* peh) {
        // A transaction's first entry is its start, as the miner writes it.
        const plog_tag_header_t *xid = peh->first, *scn = peh->first;
        while (xid && xid->tag_id != TAG_XID) xid = xid->next;
        while (scn && scn->tag_id != TAG_SCN) scn = scn->next;
        // A start entry passes straight through. Any other entry of a transaction that has no
        // applier yet gets a start coordinated first, at the entry's SCN and with LCR id 10000000.
        // This is why the tests never write starts themselves.
        const bool is_start = peh->entry_type == ETYPE_TRANSACTIONS && peh->entry_subtype == ESTYPE_TRAN_START;
        if (xid && scn && !is_start && !find_applier_by_xid(reinterpret_cast<const char*>(xid->data))) {
            // The SCN is rebuilt from the tag's first two data elements, the first as the low 32
            // bits.
            const uint64_t at = scn->data[0] | (uint64_t{scn->data[1]} << 32);
            coordinate(entry(ETYPE_TRANSACTIONS, ESTYPE_TRAN_START, reinterpret_cast<const char*>(xid->data), at, 0));
        }
        // Returns the coordinator's answer for the entry itself, for example COORD_TRAN_END for a
        // commit; the synthetic start's answer is dropped.
        return coordinate(peh);
    }
    // Turns the entry into an LCR and hands it to the coordinator for thread 1. The LCR's
    // instantiation SCN is set to 50, the value add_table uses by default.
    int coordinate(plog_entry_header_t* peh) {
        LCR_t* LCR = new_LCR();
        initialize_tag_aux_structs(LCR, peh);
        read_all_tags_into_LCR(LCR, nullptr);
        LCR->instantiate_SCN = 50;
        return apply_coordinate(rs, as, LCR, 1);
    }
    // A data entry on APP.ORDERS with object id, owner and name; callers add the column images.
    plog_entry_header_t* row(uint32_t subtype, const char* xid, uint64_t scn, uint64_t id) {
        plog_entry_header_t* peh = entry(ETYPE_LCR_DATA, subtype, xid, scn, id);
        new_plog_data_one_int(peh, TAG_OBJ_ID, OBJ);
        new_plog_data_one_string(peh, TAG_OBJ_OWNER, "APP");
        new_plog_data_one_string(peh, TAG_OBJ_NAME, "ORDERS");
        return peh;
    }
    // An insert carries only new values, of ID and NAME.
    void insert(const char* xid, uint64_t scn, uint64_t id, const char* key, const char* name) {
        plog_entry_header_t* p = row(ESTYPE_LCR_INSERT, xid, scn, id);
        col(p, 1, "ID", TAG_COL_NEW_VALUE, key);
        col(p, 2, "NAME", TAG_COL_NEW_VALUE, name);
        feed(p);
    }
    // ID is sent as the supplemental-log key, and NAME as its old and new value. The conflict
    // tests expect a NAME that differs on the target to make the row not found.
    void update(const char* xid, uint64_t scn, uint64_t id, const char* key, const char* from, const char* to) {
        plog_entry_header_t* p = row(ESTYPE_LCR_UPDATE, xid, scn, id);
        col(p, 1, "ID", TAG_COL_SUPLOG_VALUE, key);
        col(p, 2, "NAME", TAG_COL_OLD_VALUE, from);
        col(p, 2, "NAME", TAG_COL_NEW_VALUE, to);
        feed(p);
    }
    // Commit, rollback or rollback to savepoint. Only the last carries TAG_SAVEPOINT_ID, an LCR id
    // as made by entry().
    int end(uint32_t subtype, const char* xid, uint64_t scn, uint64_t id, uint64_t savepoint = 0) {
        plog_entry_header_t* p = entry(ETYPE_TRANSACTIONS, subtype, xid, scn, id);
        if (subtype == ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT) new_plog_data_one_longlong(p, TAG_SAVEPOINT_ID, savepoint);
        return feed(p);
    }
    // Executes what the coordinator has made ready. Its return is the number of entries executed,
    // 6 in the first test.
    int run() { return apply_run_appliers(rs, as); }
    // A delete keyed by ID, with NAME's old value.
    void del(const char* xid, uint64_t scn, uint64_t id, const char* key, const char* name) {
        plog_entry_header_t* p = row(ESTYPE_LCR_DELETE, xid, scn, id);
        col(p, 1, "ID", TAG_COL_SUPLOG_VALUE, key);
        col(p, 2, "NAME", TAG_COL_OLD_VALUE, name);
        feed(p);
    }

    // Read only by SetUp; derived fixtures set it to true before calling Appliers::SetUp.
    bool threaded = false;  // session threads (set before SetUp)

    // The fake host the engine calls into. Derived fixtures give answers to its subroutines and
    // read back the calls it recorded.
    host::fake_host host;
    apply_session_params_t params;
    apply_reader_structs_t* rs = nullptr;
    apply_applier_structs_t* as = nullptr;
    session_applier_t watcher_applier;
    ora_session_OCI_t* watcher = nullptr;
};

// X1 (0001.001) and X2 (0001.002) interleave, and only X2 commits, at 103. run() is expected to
// execute both synthetic starts, both inserts, X1's update and X2's commit (6 entries in SCN
// order), while X1 stays open and invisible to the watcher.
TEST_F(Appliers, InterleavedTransactionsCommitInSourceOrderWithTheirProgress) {
    insert("0001.001.00000001", 100, 1, "1", "a");
    insert("0001.002.00000001", 101, 2, "2", "b");
    update("0001.001.00000001", 102, 3, "1", "a", "a2");
    EXPECT_EQ(end(ESTYPE_TRAN_COMMIT, "0001.002.00000001", 103, 4), COORD_TRAN_END);
    EXPECT_EQ(run(), 6) << "everything up to X2's commit at 103, in SCN order (two starts, four changes)";
    EXPECT_EQ(rows(), "2=b") << "only the committed transaction is visible";
    // Both the progress row and the reader's per-thread SCN move to X2's commit, and no further.
    EXPECT_EQ(look("select CURRENT_SCN || ' ' || LAST_XID from TSMKAPPLY where QCF_ID = 'QA'"), "103 0001.002.00000001");
    EXPECT_EQ(rs->apply_reader_config->thread_infos[1].apply_current_SCN, 103u);

    // X1's changes already ran, so only its commit at 104 is left; the progress row then names X1.
    end(ESTYPE_TRAN_COMMIT, "0001.001.00000001", 104, 5);
    run();
    EXPECT_EQ(rows(), "1=a2,2=b");
    EXPECT_EQ(look("select CURRENT_SCN || ' ' || LAST_XID from TSMKAPPLY where QCF_ID = 'QA'"), "104 0001.001.00000001");
    // After both commits no applier remains, and the only session in use is the watcher's.
    EXPECT_EQ(apply_applier_count(), 0) << "both appliers torn down";
    EXPECT_EQ(OCI_connection_pool_in_use_count, 1) << "their sessions went back to the pool (the watcher stays)";
}

// Each case runs inserts of 10 and 11 on the target, rolls back to a savepoint, inserts 12 and
// commits. The savepoint is the first LCR id undone: 10000002 undoes only 11, 10000001 undoes
// both, and 5 lies below every LCR id, so the whole transaction goes.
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
    // The same XID and SCNs are used for every case. The table is emptied at the top, and
    // apply_kill_pending_tran_v at the bottom clears anything left behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ok("delete from app.orders");
        commit();
        const char* x = "0002.001.00000001";
        insert(x, 200, 1, "10", "x");
        insert(x, 201, 2, "11", "y");
        run();  // both inserts have run on the target
        // Coordinated after run(), so the rollback meets changes that are already on the target
        // and has to undo them there.
        end(ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT, x, 203, 4, c.savepoint);
        insert(x, 204, 5, "12", "z");
        end(ESTYPE_TRAN_COMMIT, x, 205, 6);
        run();
        EXPECT_EQ(rows(), c.expected);
        // Drops the finished applier state before the next case reuses the XID.
        apply_kill_pending_tran_v(rs, as);
    }
    // A source rollback: nothing of the transaction remains, and the progress stays.
    insert("0002.002.00000001", 300, 7, "20", "r");
    // The insert runs before the rollback arrives, so the rollback at 301 must undo work on the
    // target. CURRENT_SCN stays at 205, the last case's commit.
    run();
    end(ESTYPE_TRAN_ROLLBACK, "0002.002.00000001", 301, 8);
    run();
    EXPECT_EQ(rows(), "12=z");
    EXPECT_EQ(look("select CURRENT_SCN from TSMKAPPLY where QCF_ID = 'QA'"), "205");
}

// LOB changes, through locators and through the PL/SQL blocks: pieces written into a column that
// was NULL (through locators, the later pieces through the cached locator); a rollback to a
// savepoint that undoes a piece (dropping the cached locators), and the piece written again
// afterwards lands on the row as it is then.
TEST_F(Appliers, LobPiecesWithASavepointRollbackOnBothPaths) {
    // NOTE exists only for this test and is dropped at its end.
    ok("alter table app.orders add column if not exists NOTE CLOB");
    commit();
    // Locators first (1), then PL/SQL blocks (0). Each pass has its own XID, SCN base, LCR ids and
    // key, so the passes do not touch each other's rows.
    for (const int through_locators : {1, 0}) {
        SCOPED_TRACE(through_locators ? "through locators" : "through PL/SQL blocks");
        as->lob_apply_oci = through_locators;
        const std::string xid = through_locators ? "0003.001.00000001" : "0003.002.00000001";
        const char* x = xid.c_str();
        const uint64_t base = through_locators ? 400 : 500;
        const uint64_t id = through_locators ? 10 : 20;
        const char* key = through_locators ? "L1" : "L2";
        // One LOB write on row `key`, column 3 (NOTE). position orders the pieces, and offset is
        // where the data lands, 1-based: "first " takes six characters, so the next piece starts
        // at 7.
        auto piece = [&](uint64_t scn, uint64_t lcr, int position, uint64_t offset, const std::string& data) {
            plog_entry_header_t* p = row(ESTYPE_LCR_LOB_WRITE, x, scn, lcr);
            col(p, 1, "ID", TAG_COL_SUPLOG_VALUE, key);
            new_plog_data_one_int(p, TAG_COL_ID, 3);
            new_plog_data_one_string(p, TAG_COL_NAME, "NOTE");
            new_plog_data_one_string(p, TAG_COL_TYPE, "CLOB");
            new_plog_data_one_int(p, TAG_LOB_POSITION, static_cast<uint32_t>(position));
            new_plog_data_one_longlong(p, TAG_LOB_OFFSET, offset);
            // The locator's last byte is the pass flag, so the two passes never share a locator.
            const unsigned char lid[10] = {0, 0, 0, 1, 0, 0, 0, 0, 0x33, static_cast<unsigned char>(through_locators)};
            new_plog_data_value(p, TAG_LOB_LOCATOR, lid, sizeof lid);
            new_plog_data_lob(p, TAG_LOB_DATA, reinterpret_cast<const unsigned char*>(data.data()), data.size());
            feed(p);
        };
        // The insert has LCR id id+1, and the pieces have id+2 and id+3. The rollback below names
        // 10000000+id+3, the second piece.
        insert(x, base, id + 1, through_locators ? "L1" : "L2", "lob");
        piece(base + 1, id + 2, 2, 1, "first ");
        piece(base + 2, id + 3, 3, 7, "second ");
        run();
        end(ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT, x, base + 3, id + 4, 10000000 + id + 3);  // undoes the second piece
        // Written at offset 7 again after the rollback, so the expected NOTE is "first " followed
        // by "last".
        piece(base + 4, id + 5, 4, 7, "last");
        end(ESTYPE_TRAN_COMMIT, x, base + 5, id + 6);
        run();
        EXPECT_EQ(look(std::string("select NOTE from app.orders where ID = '") + (through_locators ? "L1" : "L2") + "'"),
                  "first last");
        // A piece for a row the target does not have: no row, the same on both paths.
        const std::string y = through_locators ? "0003.003.00000001" : "0003.004.00000001";
        // x and key are reassigned for the orphan case. The lambda captures them by reference, so
        // its next call uses the new XID and key L9.
        x = y.c_str();
        key = "L9";
        // Key L9 was never inserted, so the write finds no row. Both passes are expected to stop
        // with the same NO_DATA report naming LOB WRITE.
        piece(base + 10, id + 7, 1, 1, "orphan");
        end(ESTYPE_TRAN_COMMIT, x, base + 11, id + 8);
        try {
            run();
            ADD_FAILURE() << "the missing row did not stop the apply";
        } catch (const fatal_report& r) {
            EXPECT_NE(std::string(r.what()).find("Conflict NO_DATA on APP.ORDERS, LOB WRITE"), std::string::npos) << r.what();
        }
        // Clears the failed transaction so that the next pass starts clean.
        apply_kill_pending_tran_v(rs, as);
    }
    ok("alter table app.orders drop column NOTE");
    commit();
}

// The apply package carries each transaction's session audit to the target session, where a
// trigger reads it; what a transaction's audit lacks is NULL there, not the value of the
// transaction the pooled session ran before.
TEST_F(Appliers, TheApplyPackageCarriesEachTransactionsOwnAudit) {
    // A before-insert trigger appends the two tsmkapply_pkg settings to NAME. current_setting(...,
    // true) gives NULL when a setting is unset, and coalesce turns that into an empty text.
    ok("create or replace function app.stamp() returns trigger language plpgsql as $$ begin "
       "new.NAME := new.NAME || '/' || coalesce(current_setting('tsmkapply_pkg.osprog', true), '') || '/' || "
       "coalesce(current_setting('tsmkapply_pkg.cuser', true), ''); return new; end $$");
    ok("create trigger stamp before insert on app.orders for each row execute function app.stamp()");
    commit();
    // Turns on carrying each transaction's session audit through the apply package.
    as->do_apply_pkg_audit = 1;
    // An audit entry for a transaction; a null program or user leaves that tag out of the entry.
    auto audited = [&](const char* xid, uint64_t scn, uint64_t id, const char* program, const char* user) {
        plog_entry_header_t* p = entry(ETYPE_TRANSACTIONS, ESTYPE_TRAN_AUDIT, xid, scn, id);
        if (program) new_plog_data_one_string(p, TAG_OS_PROGRAM_NAME, program);
        if (user) new_plog_data_one_string(p, TAG_CURRENT_USER, user);
        feed(p);
    };
    // The first transaction sets both texts and the second only the user. The expected "2=b//BOB"
    // shows the program of the first did not carry over to the next transaction.
    audited("0004.001.00000001", 600, 1, "prog1", "ALICE");
    insert("0004.001.00000001", 601, 2, "1", "a");
    end(ESTYPE_TRAN_COMMIT, "0004.001.00000001", 602, 3);
    run();
    audited("0004.002.00000001", 603, 4, nullptr, "BOB");
    insert("0004.002.00000001", 604, 5, "2", "b");
    end(ESTYPE_TRAN_COMMIT, "0004.002.00000001", 605, 6);
    run();
    EXPECT_EQ(rows(), "1=a/prog1/ALICE,2=b//BOB");
    ok("drop trigger stamp on app.orders");
    commit();
}

// A transaction whose start entry was not read began in a PLOG before those read: what was read
// of it is not all of it, and it must not be applied in part.
TEST_F(Appliers, ATransactionWithoutItsStartIsNotAppliedInPart) {
    // This entry goes straight to coordinate(), skipping feed's synthetic start, so the
    // coordinator sees a transaction with no start.
    const char* x = "0005.001.00000001";
    plog_entry_header_t* p = row(ESTYPE_LCR_INSERT, x, 700, 2);
    col(p, 1, "ID", TAG_COL_NEW_VALUE, "5");
    col(p, 2, "NAME", TAG_COL_NEW_VALUE, "half");
    coordinate(p);  // no start entry before it
    coordinate(entry(ETYPE_TRANSACTIONS, ESTYPE_TRAN_COMMIT, x, 701, 3));
    // run() is expected to throw APPLY_ERR_NO_START. Nothing is inserted, and CURRENT_SCN stays at
    // SetUp's 0.
    try {
        run();
        ADD_FAILURE() << "the transaction was applied";
    } catch (const fatal_report& r) {
        EXPECT_EQ(r.errorno(), APPLY_ERR_NO_START);
        EXPECT_NE(std::string(r.what()).find("Transaction 0005.001.00000001 began before the PLOGs read"),
                  std::string::npos) << r.what();
    }
    EXPECT_EQ(rows(), "");
    EXPECT_EQ(look("select CURRENT_SCN from TSMKAPPLY where QCF_ID = 'QA'"), "0");
}

// Row 7 is on the target beforehand. Case one updates the missing key 99, a NO_DATA conflict. Case
// two inserts key 7 again, which is expected to be reported as ERROR with ORA-00001 in the text,
// not as a missing row. In this fixture each conflict stops the apply.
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
        // The insert of 8 runs before the failing change, so the later check that only "7=seven"
        // remains shows that its work was rolled back, not just never run.
        insert(x, 400, 1, "8", "eight");
        if (c.duplicate)
            insert(x, 401, 2, "7", "again");
        else
            update(x, 401, 2, "99", "none", "some");
        end(ESTYPE_TRAN_COMMIT, x, 402, 3);
        try {
            run();
            // FAIL() returns from the test, so if the conflict does not stop the apply, the
            // remaining cases are skipped.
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

// The same failing transaction is run twice with a temporary error directory. Each failure is
// expected to write the whole transaction to a new error PLOG named from its first SCN (400) and
// XID, with _2 the second time.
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
        // The update fails; the insert after it is never executed.
        update(x, 401, 2, "99", "none", "some");  // no such row: the transaction fails here
        insert(x, 402, 3, "9", "nine");           // never run, but part of the transaction
        end(ESTYPE_TRAN_COMMIT, x, 403, 4);
        try {
            run();
            FAIL() << "the conflict did not stop the apply";
        } catch (const fatal_report& r) {
            reports.push_back(r.what());
        }
        // Drops the failed transaction so that the second round rebuilds it from scratch with the
        // same XID and SCNs.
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
        // plog_check_file calls back once per entry. The lambda captures nothing, so `seen`
        // travels as the context pointer.
        const plog_file_summary s = plog_check_file(path.c_str(), [](const plog_entry_header_t* e, void* c) {
            static_cast<seen_t*>(c)->kinds.push_back(std::to_string(e->entry_type) + "." + std::to_string(e->entry_subtype));
        }, &seen);
        EXPECT_TRUE(s.has_header_entry);
        EXPECT_EQ(s.stored_crc, s.computed_crc);
        // Entry kinds as type.subtype, in the order header, start, the three changes, commit,
        // footer. The last insert, which never ran, is part of the file.
        const std::vector<std::string> expected = {"0.0", "1.1", "11.2", "11.5", "11.2", "1.4", "0.1"};
        EXPECT_EQ(seen.kinds, expected) << "header, the whole transaction from its start, footer";
    }
    EXPECT_EQ(rows(), "7=seven");
    // Removes the temporary directory and both files.
    std::system(("rm -rf '" + dir + "'").c_str());
}

// With QA's progress row gone, the commit's progress update touches no row. APPLY_ERR_PROGRESS_ROW
// is expected, and the insert of 5 stays uncommitted.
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

// Row subsetting: a change outside the table's subset is not applied and counts as applied; the
// conditions see the change's own values (new ones for inserts, old ones for deletes, both for
// updates).
TEST_F(Appliers, ChangesOutsideTheRowSubsetAreNotApplied) {
    // The default record is replaced by one whose four conditions each shut out one NAME value.
    apply_dict_clear_table(1);
    add_table(50, {"NAME <> 'skip'", "NAME <> 'frozen'", "NAME <> 'hide'", "NAME <> 'keep'"});
    // Key 3 (keep) tests the delete condition, key 4 (frozen) the update-old one, and key 5 (gone)
    // is a delete that is allowed.
    ok("insert into app.orders values ('3', 'keep'), ('4', 'frozen'), ('5', 'gone')");
    commit();
    const char* x = "0007.001.00000001";
    insert(x, 700, 1, "1", "a");          // applied
    insert(x, 701, 2, "2", "skip");       // outside: not inserted
    update(x, 702, 3, "1", "a", "hide");  // its new value is outside: not updated
    update(x, 703, 4, "4", "frozen", "f2");  // its old value is outside: not updated
    del(x, 704, 5, "3", "keep");          // outside: not deleted
    del(x, 705, 6, "5", "gone");          // applied
    // Six changes, of which only the insert of 1 and the delete of 5 reach the target.
    end(ESTYPE_TRAN_COMMIT, x, 706, 7);
    run();
    EXPECT_EQ(rows(), "1=a,3=keep,4=frozen");
    EXPECT_EQ(look("select LCR_COUNT from TSMKAPPLY_STATS where QCF_ID = 'QA'"), "6") << "every change counted as applied";
    EXPECT_EQ(look("select CURRENT_SCN from TSMKAPPLY where QCF_ID = 'QA'"), "706");

    // A condition the target cannot evaluate stops the apply before the change runs.
    apply_dict_clear_table(1);
    // A condition naming an unknown column cannot be evaluated on the target. run() is expected to
    // throw before the insert of 9 runs, and the rows stay as before.
    add_table(50, {"NO_SUCH_COLUMN = 1", "1=1", "1=1", "1=1"});
    insert("0007.002.00000001", 710, 8, "9", "z");
    end(ESTYPE_TRAN_COMMIT, "0007.002.00000001", 711, 9);
    EXPECT_THROW(run(), fatal_report);
    // Drops the stopped transaction so that TearDown finds nothing pending.
    apply_kill_pending_tran_v(rs, as);
    EXPECT_EQ(rows(), "1=a,3=keep,4=frozen");
}

// The table is instantiated at 150 and both transactions change rows at 140 and 141. The one
// committing at 150 (not after 150) is skipped and counted in stat_ignored_instSCN_SQL. The one
// committing at 160 is applied. Since the decision waits for each commit, the first run leaves the
// target empty.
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
    // Searches the in-memory table statistics for OBJ, and gives a zeroed record when there is
    // none.
    for (const stat_TABLES_t& r : get_OCI_stats().tables)
        if (r.source_object_id == OBJ) return r;
    return stat_TABLES_t{};
}

// Two settings of store_curscn_in_stats. With 0, the restart position stays in TSMKAPPLY and the
// statistics row's SCN, XID and sequence stay NULL. With 1, they go into the statistics row and
// TSMKAPPLY stays at 0 with no XID. The count is 3 after two commits: two inserts, then one
// update.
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
        // Each case starts from empty target rows, no statistics row, a progress row at 0 and
        // zeroed in-memory counts.
        ok("delete from app.orders");
        ok("delete from TSMKAPPLY_STATS where QCF_ID = 'QA'");
        ok("update TSMKAPPLY set CURRENT_SCN = 0, LAST_XID = null where QCF_ID = 'QA'");
        commit();
        clear_OCI_stats();
        as->store_curscn_in_stats = c.store_curscn_in_stats;
        as->commit_seq = 0;
        // The one row for QA, APPLA, OBJ and thread 1, printed as "count scn xid seq" with <null>
        // for NULLs.
        const std::string stats_row = "select LCR_COUNT || ' ' || coalesce(to_char(CURRENT_SCN), '<null>') || ' ' || "
                                      "coalesce(LAST_XID, '<null>') || ' ' || coalesce(to_char(COMMIT_SEQ), '<null>') "
                                      "from TSMKAPPLY_STATS where QCF_ID = 'QA' and APPLY_PROCESS_NAME = 'APPLA' and "
                                      "OBJECT_ID = " + std::to_string(OBJ) + " and THREADID = 1";
        // First commit: the table has no row yet, it is inserted.
        insert("0006.001.00000001", 600, 1, "1", "a");
        // The two inserts are counted and the statistics row is created.
        insert("0006.001.00000001", 601, 2, "2", "b");
        end(ESTYPE_TRAN_COMMIT, "0006.001.00000001", 602, 3);
        // commit_seq is set before each run, so the second commit writes 2 into COMMIT_SEQ when
        // the position is kept there.
        as->commit_seq = 1;
        run();
        EXPECT_EQ(look("select LCR_COUNT from TSMKAPPLY_STATS where QCF_ID = 'QA'"), "2");
        // Second commit: the row is updated.
        update("0006.002.00000001", 610, 4, "1", "a", "a2");
        // The second commit updates the existing row: the count goes from 2 to 3 and a single row
        // remains.
        end(ESTYPE_TRAN_COMMIT, "0006.002.00000001", 611, 5);
        as->commit_seq = 2;
        run();
        EXPECT_EQ(look(stats_row), c.stats);
        EXPECT_EQ(look("select count(*) from TSMKAPPLY_STATS where QCF_ID = 'QA'"), "1");
        EXPECT_EQ(look("select CURRENT_SCN || ' ' || coalesce(LAST_XID, '<null>') from TSMKAPPLY where QCF_ID = 'QA'"),
                  c.progress);
        // In-memory totals for OBJ: 3 applied, 2 inserts and 1 update, status text "20", and 2
        // commits.
        const stat_TABLES_t g = global_stats();
        EXPECT_EQ(g.stat_applied_current, 3);
        EXPECT_EQ(g.stat_applied_current_i, 2);
        EXPECT_EQ(g.stat_applied_current_u, 1);
        EXPECT_STREQ(g.stat_apply_status, "20");
        EXPECT_EQ(get_OCI_stats().commit_count, 2);
        // The row deleted on the target meanwhile: the next commit makes it again with its own
        // count, and the one after adds to it (nothing counted twice, nothing lost).
        ok("delete from TSMKAPPLY_STATS where QCF_ID = 'QA'");
        // The row is gone before the next commit.
        commit();
        update("0006.003.00000001", 620, 6, "2", "b", "b2");
        end(ESTYPE_TRAN_COMMIT, "0006.003.00000001", 621, 7);
        run();
        // The row is made again with 1, this commit's own count, not the 3 counted before.
        EXPECT_EQ(look("select LCR_COUNT from TSMKAPPLY_STATS where QCF_ID = 'QA'"), "1");
        update("0006.004.00000001", 630, 8, "2", "b2", "b3");
        end(ESTYPE_TRAN_COMMIT, "0006.004.00000001", 631, 9);
        run();
        // The next commit adds its 1 to the row: 2.
        EXPECT_EQ(look("select LCR_COUNT from TSMKAPPLY_STATS where QCF_ID = 'QA'"), "2");
    }
}

TEST_F(Appliers, RolledBackChangesAreNotCountedApplied) {
    // A rollback to savepoint: the second insert is undone, the first runs again uncounted.
    const char* x = "0007.001.00000001";
    // Counts grow as changes run and shrink when the source takes them back.
    insert(x, 700, 1, "1", "kept");
    insert(x, 701, 2, "2", "undone");
    run();
    EXPECT_EQ(global_stats().stat_applied_current, 2) << "counted as they run";
    // Savepoint 10000002 names the second insert. It is undone, and the first is run again without
    // counting twice: 1 applied, 1 insert.
    end(ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT, x, 702, 3, 10000002);
    end(ESTYPE_TRAN_COMMIT, x, 703, 4);
    run();
    EXPECT_EQ(rows(), "1=kept");
    EXPECT_EQ(global_stats().stat_applied_current, 1);
    EXPECT_EQ(global_stats().stat_applied_current_i, 1);
    EXPECT_EQ(look("select LCR_COUNT from TSMKAPPLY_STATS where QCF_ID = 'QA'"), "1");

    // A source rollback takes back what its transaction counted and writes no statistics.
    insert("0007.002.00000001", 710, 5, "3", "gone");
    // Counted as soon as it runs, before its transaction ends.
    run();
    EXPECT_EQ(global_stats().stat_applied_current, 2);
    // The rollback is expected to bring the count back to 1 and to leave LCR_COUNT untouched.
    end(ESTYPE_TRAN_ROLLBACK, "0007.002.00000001", 711, 6);
    run();
    EXPECT_EQ(global_stats().stat_applied_current, 1);
    EXPECT_EQ(global_stats().stat_applied_current_i, 1);
    EXPECT_EQ(look("select LCR_COUNT from TSMKAPPLY_STATS where QCF_ID = 'QA'"), "1");

    // An abandoned transaction (a run ending before its commit) keeps nothing either.
    insert("0007.003.00000001", 720, 7, "4", "abandoned");
    // The insert runs, then the transaction is dropped without any end entry.
    run();
    // Abandoning it is also expected to take back its count.
    apply_kill_pending_tran_v(rs, as);
    EXPECT_EQ(global_stats().stat_applied_current, 1);

    // Changes in a rolled-back transaction's skip range never run and are never counted.
    insert("0007.004.00000001", 730, 8, "5", "skipped");
    // The start, insert and rollback are all coordinated before run(), so the insert is never
    // executed and never counted.
    end(ESTYPE_TRAN_ROLLBACK, "0007.004.00000001", 731, 9);
    run();
    EXPECT_EQ(global_stats().stat_applied_current, 1);
    // One commit in all. At least one rollback, since the source rollbacks above reached the
    // target.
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
    // The two transactions' changes are at 798 and 799; both commits are at 800.
    insert("0008.002.00000001", 799, 2, "2", "b");
    end(ESTYPE_TRAN_COMMIT, "0008.001.00000001", 800, 3);
    end(ESTYPE_TRAN_COMMIT, "0008.002.00000001", 800, 4);
    run();
    // LAST_XID may hold several XIDs separated by commas. The query sorts them, so the check does
    // not depend on the order in which they were written.
    EXPECT_EQ(look(sorted_xids), "800 0008.001.00000001,0008.002.00000001");

    // A restart after the first of three at 900 was committed: the other two are applied, the
    // first is not applied again.
    ok("delete from app.orders");
    // The rows of the first part are gone, so the expected rows show only what this part applies.
    commit();
    // Pending state is dropped and a new reader state is made, as a restart would do.
    apply_kill_pending_tran_v(rs, as);
    rs = static_cast<apply_reader_structs_t*>(apply_initialize_reader_structs());
    // The restart position: thread 1, SCN 900, with 0009.001 as the XID already committed there.
    apply_Perl_sets_C_current_scn(rs, 1, "900", "0009.001.00000001");
    // 0009.001 is named in the position, so its commit at 900 is expected to be skipped
    // (stat_tran_ignoredSCN 1). The other two, committed at the same SCN, are applied.
    insert("0009.001.00000001", 897, 5, "1", "again");
    insert("0009.002.00000001", 898, 6, "2", "b");
    insert("0009.003.00000001", 899, 7, "3", "c");
    end(ESTYPE_TRAN_COMMIT, "0009.002.00000001", 900, 8);
    end(ESTYPE_TRAN_COMMIT, "0009.001.00000001", 900, 9);
    end(ESTYPE_TRAN_COMMIT, "0009.003.00000001", 900, 10);
    run();
    EXPECT_EQ(rows(), "2=b,3=c");
    // After the restart the progress row names all three XIDs committed at 900.
    EXPECT_EQ(look(sorted_xids), "900 0009.001.00000001,0009.002.00000001,0009.003.00000001");
    EXPECT_EQ(as->plog_stats->stat_tran_ignoredSCN, 1);
}

TEST_F(Appliers, ARestartThrowsAwayEveryTransactionCommittedBeforeItsPosition) {
    // The previous run committed up to 960 (Y, the last). X started after Y's first change but
    // committed before Y: its applier comes after Y's, and must be thrown away all the same.
    // Z commits after the position and is applied.
    ok("insert into app.orders values ('1', 'x-done')");
    // Row 1 already holds X's result, as the previous run left it.
    commit();
    // The position is 960 with Y (00b) as its XID. X (00a) commits at 950, below it, and Y at 960,
    // named in it; both are skipped, which makes stat_tran_ignoredSCN 2.
    apply_Perl_sets_C_current_scn(rs, 1, "960", "0009.00b.00000001");
    insert("0009.00b.00000001", 940, 1, "2", "y");                // Y
    update("0009.00a.00000001", 941, 2, "1", "x-before", "x-done");  // X: applied by the previous run
    insert("0009.00c.00000001", 942, 3, "3", "z");                // Z
    end(ESTYPE_TRAN_COMMIT, "0009.00a.00000001", 950, 4);
    end(ESTYPE_TRAN_COMMIT, "0009.00b.00000001", 960, 5);
    // The first run reaches Y's commit. Z is still open and runs only after its commit at 970.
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
    // app.f exists so that the DDL's SQL text has something to drop.
    commit();
    const char* x = "000a.001.00000001";
    // A DDL entry with owner, name, operation number and SQL text. The expected history row
    // carries the operation's number and a name for it, the XID, the mine process and a positive
    // id.
    plog_entry_header_t* ddl = entry(ETYPE_LCR_DATA, ESTYPE_LCR_DDL, x, 1000, 1);
    new_plog_data_one_string(ddl, TAG_OBJ_OWNER, "APP");
    new_plog_data_one_string(ddl, TAG_OBJ_NAME, "F");
    new_plog_data_one_int(ddl, TAG_DDL_OPERATION, 93);
    new_plog_data_one_string(ddl, TAG_SQL_TEXT, "DROP FUNCTION app.f");
    feed(ddl);
    end(ESTYPE_TRAN_COMMIT, x, 1001, 2);
    run();
    // No app.f left in pg_proc shows that the SQL text ran on the target.
    EXPECT_EQ(look("select count(*) from pg_proc p join pg_namespace n on n.oid = p.pronamespace "
                   "where n.nspname = 'app' and p.proname = 'f'"),
              "0");
    // (ID > 0) prints true when the sequence gave the history row an id.
    EXPECT_EQ(look("select SCHEMA_NAME || ' ' || OBJECT_NAME || ' ' || SQLOP_NUM || ' ' || SQLOP_NAME || ' ' || XID || "
                   "' ' || MINE_PROCESS_NAME || ' ' || (ID > 0) from TSMKAPPLY_DDL_HISTORY where QCF_ID = 'QA'"),
              "APP F 93 DROP FUNCTION 000a.001.00000001 MINEA true");

    // An audit table's commit-time column is filled for the transaction's rows at its commit.
    ok("drop table if exists app.orders_audit");
    // XIDCOL links an audit row to the transaction; COMMIT_TS is the column to be filled at
    // commit.
    ok("create table app.orders_audit (ID VARCHAR2(10), XIDCOL VARCHAR2(64), COMMIT_TS DATE)");
    // "old" already carries y's XID and a date. "other" carries another XID and NULL.
    ok("insert into app.orders_audit values ('old', '000a.002.00000001', to_date('2001.01.01 00:00:00', "
       "'yyyy.mm.dd hh24:mi:ss')), ('other', '000a.003.00000001', null)");
    commit();
    const char* y = "000a.002.00000001";
    // y's insert runs, and then the "new" audit row is added from outside while y is still open.
    insert(y, 1010, 3, "1", "a");
    run();
    ok("insert into app.orders_audit values ('new', '000a.002.00000001', null)");  // as the audit rows were
    commit();
    // y's applier exists only while y is open. The commit-time chain and the final-timestamp flag
    // must be set on it before its commit arrives.
    applier_t* a = find_applier_by_xid(y);
    ASSERT_NE(a, nullptr);
    add_applier_commit_ts_chain(a, "APP", "ORDERS_AUDIT", "COMMIT_TS", "XIDCOL");
    a->cdcaudit_final_commit_timestamp = 1;
    plog_entry_header_t* c = entry(ETYPE_TRANSACTIONS, ESTYPE_TRAN_COMMIT, y, 1011, 4);
    // {2024, 5, 6, 7, 8, 9} is encoded in the redo calendar. The expected COMMIT_TS 2024.05.06
    // 07:08:09 shows it decoded the same way.
    const uint32_t t = encode_ora_dtime({2024, 5, 6, 7, 8, 9});
    new_plog_data_one_int(c, TAG_DATETIME, t);
    feed(c);
    run();
    // Only "new" gets the commit time. "old" keeps its date although its XID matches, and "other"
    // stays NULL.
    EXPECT_EQ(look("select ID || ' ' || coalesce(to_char(COMMIT_TS, 'YYYY.MM.DD HH24:MI:SS'), '<null>') from "
                   "app.orders_audit order by ID"),
              "new 2024.05.06 07:08:09,old 2001.01.01 00:00:00,other <null>");
}

// ---- Conflicts resolved by their handlers ------------------------------------------------------

constexpr const char* APPLY_ENGINE = "Orvane::Tessmark::ApplyEngine::";

// The full subroutine name in the engine's package, as the fake host stores answers and calls.
std::string sub(const char* name) { return std::string(APPLY_ENGINE) + name; }

// A host whose handlers are configured per conflict kind, whose decisions for PAUSE and RETRY
// come from a list (the last one repeats), and whose conflict log hands out ids "C1", "C2"...
class AppliersConflicts : public Appliers {
protected:
    // What get_error_handler_C answers for one conflict kind: the handler name, the logging, and
    // the info the handler uses (a column, a function name or a tag in the tests below).
    struct handler_t {
        handler_t(const char* n, const char* l = "LOG", const char* i = "") : name(n), logging(l), info(i) {}
        std::string name, logging, info;
    };
    // Keyed by conflict kind (NO_DATA, ERROR, TOO_MANY); a kind not in the map is answered with no
    // values.
    std::map<std::string, handler_t> by_kind;
    // The host's answers to set_processing_state_C in order. Once they are used up the last
    // repeats; an empty list answers 0.
    std::vector<int> decisions;
    // How many decisions have been asked, which is also the next index into decisions.
    size_t decided = 0;
    std::function<void()> before_decision;  // what "the user" does on the target meanwhile
    // Every handler's decision on a failing change, one case after the other.
    void check_each_handler();

    // VER is added so that the conflicts can compare versions. The host answers are installed
    // after the base SetUp has made the table.
    void SetUp() override {
        Appliers::SetUp();
        ok("alter table app.orders add column VER NUMBER");
        commit();
        host.answer(sub("get_error_handler_C"), [this](const host::args& a) {
            // Argument 1 is the conflict kind. TheConflictLogNamesTheChange checks argument 0 as
            // the object id and argument 2 as the operation.
            const std::string kind = std::get<std::string>(a[1].v);
            auto h = by_kind.find(kind);
            if (h == by_kind.end()) return host::values{};
            return host::values{host::make_value(h->second.name), host::make_value(h->second.logging),
                                host::make_value(h->second.info)};
        });
        host.answer(sub("log_apply_conflict_C"), [this](const host::args&) {
            // The count includes the call being answered, so the first conflict logged gets C1, as
            // the later checks expect.
            return host::values{host::make_value("C" + std::to_string(host.calls_to(sub("log_apply_conflict_C")).size()))};
        });
        host.answer(sub("set_processing_state_C"), [this](const host::args&) {
            if (before_decision) before_decision();
            // decided indexes the list, capped at its last element, so decisions {A} answers A
            // every time.
            const int d = decisions.empty() ? 0 : decisions[std::min(decided, decisions.size() - 1)];
            ++decided;
            return host::values{host::make_value(int64_t{d})};
        });
    }
    void TearDown() override {
        ok("drop function if exists app.decide");  // it holds on to the table's type
        Appliers::TearDown();
    }
    // Handler names of the conflicts logged, in order.
    std::string logged_handlers() {
        // Argument 10 of log_apply_conflict_C is the handler's name; TheConflictLogNamesTheChange
        // checks DISCARD there.
        std::string out;
        for (const auto& c : host.calls_to(sub("log_apply_conflict_C"))) out += (out.empty() ? "" : ",") + c.text(10);
        return out;
    }
    // "-" stands for a NULL VER, for example "5=five/-".
    std::string versions() { return look("select ID || '=' || NAME || '/' || coalesce(to_char(VER), '-') from app.orders order by ID"); }
    // An update of NAME and VER; the before image has both.
    void update_ver(const char* xid, uint64_t scn, uint64_t id, const char* key, const char* from, const char* to,
                    const char* ver_from, const char* ver_to) {
        // Both NAME and VER are sent with old and new values. The conflicts come from the old
        // values that the target does not match.
        plog_entry_header_t* p = row(ESTYPE_LCR_UPDATE, xid, scn, id);
        col(p, 1, "ID", TAG_COL_SUPLOG_VALUE, key);
        col(p, 2, "NAME", TAG_COL_OLD_VALUE, from);
        col(p, 2, "NAME", TAG_COL_NEW_VALUE, to);
        col(p, 3, "VER", TAG_COL_OLD_VALUE, ver_from);
        col(p, 3, "VER", TAG_COL_NEW_VALUE, ver_to);
        feed(p);
    }
    // One transaction: an insert of 5, the failing change, an insert of 6; committed.
    void transaction(const char* x, uint64_t scn, const std::function<void(uint64_t id)>& failing) {
        // The inserts of 5 and 6 around the failing change show whether the transaction went on
        // (both there) or was rolled back (neither). Their LCR ids are 1 and 3 at SCNs scn and
        // scn+2, with the commit at scn+3.
        insert(x, scn, 1, "5", "five");
        failing(2);
        insert(x, scn + 2, 3, "6", "six");
        end(ESTYPE_TRAN_COMMIT, x, scn + 3, 4);
    }
    // 0 when run() finishes, otherwise the report's number; any other exception escapes to the
    // test.
    int stopped_with() {
        try {
            run();
        } catch (const fatal_report& r) {
            return r.errorno();
        }
        return 0;
    }
};

// Each case starts from 1=one/1 and a transaction whose middle change fails in one of three ways.
// "missing" updates key 9. "changed" updates key 1 with an old NAME the target lacks. "duplicate"
// inserts key 1 again, which is the ERROR kind.
void AppliersConflicts::check_each_handler() {
    struct {
        const char* what;
        const char* failing;   // "missing": update of a row not there; "changed": its NAME differs; "duplicate"
        std::map<std::string, handler_t> handlers;
        std::vector<int> decisions;
        const char* rows;      // the target after the commit
        const char* logged;    // handler names in the conflict log
    } const cases[] = {
        {"discard a missing row, logged", "missing", {{"NO_DATA", {"DISCARD"}}}, {}, "1=one/1,5=five/-,6=six/-", "DISCARD"},
        {"discard without a log entry", "missing", {{"NO_DATA", {"DISCARD", "NOLOG"}}}, {}, "1=one/1,5=five/-,6=six/-", ""},
        {"overwrite a row changed on the target", "changed", {{"NO_DATA", {"OVERWRITE"}}}, {}, "1=new/2,5=five/-,6=six/-",
         "OVERWRITE"},
        {"a duplicate key is an ERROR, discarded", "duplicate", {{"ERROR", {"DISCARD"}}}, {}, "1=one/1,5=five/-,6=six/-",
         "DISCARD"},
        {"ERROR rolls the transaction back, the apply goes on", "changed", {{"NO_DATA", {"ERROR"}}}, {}, "1=one/1", "ERROR"},
        {"FORCE passes the change", "missing", {{"NO_DATA", {"FORCE", "NOLOG"}}}, {}, "1=one/1,5=five/-,6=six/-", ""},
        {"PAUSE, the user ignores the change", "missing", {{"NO_DATA", {"PAUSE"}}}, {DECISION_IGNORE},
         "1=one/1,5=five/-,6=six/-", "PAUSE"},
        {"PAUSE, the user rolls the transaction back", "missing", {{"NO_DATA", {"PAUSE"}}}, {DECISION_ROLLBACK}, "1=one/1",
         "PAUSE"},
        {"PAUSE, the user overwrites", "changed", {{"NO_DATA", {"PAUSE"}}}, {DECISION_OVERWRITE}, "1=new/2,5=five/-,6=six/-",
         "PAUSE"},
        {"RETRY, forced past a retry that fails again", "missing", {{"NO_DATA", {"RETRY"}}}, {DECISION_FORCE},
         "1=one/1,5=five/-,6=six/-", "RETRY"},
        {"RETRY, a failing retry goes to the ERROR handler", "missing", {{"NO_DATA", {"RETRY"}}, {"ERROR", {"DISCARD"}}},
         {DECISION_RETRY}, "1=one/1,5=five/-,6=six/-", "RETRY,DISCARD"},
    };
    // The SCN steps by 10 per case, so every case has new SCNs and a new XID with the SCN in it,
    // for example 00c1.001.00001000.
    uint64_t scn = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ok("delete from app.orders");
        ok("insert into app.orders values ('1', 'one', 1)");
        commit();
        // Forgets the previous case's calls, so the log ids start again at C1.
        host.clear();
        by_kind = c.handlers;
        decisions = c.decisions;
        decided = 0;
        const std::string xid = "00c1.001.0000" + std::to_string(scn);
        transaction(xid.c_str(), scn, [&](uint64_t id) {
            const std::string f = c.failing;
            if (f == "missing") update_ver(xid.c_str(), scn + 1, id, "9", "nine", "new", "1", "2");
            if (f == "changed") update_ver(xid.c_str(), scn + 1, id, "1", "not one", "new", "1", "2");
            if (f == "duplicate") insert(xid.c_str(), scn + 1, id, "1", "again");
        });
        EXPECT_EQ(stopped_with(), 0);
        EXPECT_EQ(versions(), c.rows);
        EXPECT_EQ(logged_handlers(), c.logged);
        // Cases that end at "1=one/1" rolled the transaction back, so the progress row is checked
        // only for the others.
        if (std::string(c.rows) != "1=one/1") {
            EXPECT_EQ(look("select CURRENT_SCN from TSMKAPPLY where QCF_ID = 'QA'"), std::to_string(scn + 3))
                << "the transaction committed with its progress";
        }
        EXPECT_EQ(apply_applier_count(), 0);
        scn += 10;
    }
}

// Runs every handler case with the sessions in the host's own thread.
TEST_F(AppliersConflicts, EachHandlerLeavesTheTargetAsItsDecisionSays) { check_each_handler(); }

// The same with session threads: the thread that meets the conflict leaves its transaction to the
// host's thread, which asks the handlers and goes on with it.
class AppliersConflictsThreaded : public AppliersConflicts {
protected:
    // threaded must be set before the base SetUp reads it for OCI_init and the session parameters.
    void SetUp() override {
        threaded = true;
        AppliersConflicts::SetUp();
    }
};
TEST_F(AppliersConflictsThreaded, EachHandlerLeavesTheTargetAsItsDecisionSays) { check_each_handler(); }

TEST_F(AppliersConflicts, RetriesSucceedOnceTheTargetIsMendedAndAreCapped) {
    ok("insert into app.orders values ('1', 'one', 1)");
    commit();
    // The user adds the missing row while the host asks what to do: the retry updates it.
    by_kind = {{"NO_DATA", {"RETRY"}}};
    // Before the decision is taken, the watcher inserts 9, so the retried update finds it. The row
    // ends as 9=new/2, the retry counts as applied, and one conflict is recorded.
    decisions = {DECISION_RETRY};
    before_decision = [this] {
        ok("insert into app.orders values ('9', 'nine', 1)");
        commit();
    };
    transaction("00c2.001.00000001", 2000, [&](uint64_t id) { update_ver("00c2.001.00000001", 2001, id, "9", "nine", "new", "1", "2"); });
    EXPECT_EQ(stopped_with(), 0);
    EXPECT_EQ(versions(), "1=one/1,5=five/-,6=six/-,9=new/2");
    ASSERT_EQ(host.calls_to(sub("set_processing_state_C")).size(), 1u);
    // The first argument tells the host the state is RETRY; the second is the id the log handed
    // out.
    EXPECT_EQ(host.calls_to(sub("set_processing_state_C"))[0].integer(0), STATE_RETRY);
    EXPECT_EQ(host.calls_to(sub("set_processing_state_C"))[0].text(1), "C1") << "the conflict's id from the log";
    EXPECT_EQ(global_stats().stat_applied_current, 3) << "the retried change counts as applied";
    EXPECT_EQ(global_stats().stat_conflict_current, 1);

    // A retry that fails every time: the retries' failures (kind ERROR) are retried as well, up
    // to the cap; then the apply stops and nothing of the transaction is committed.
    host.clear();
    // In the second part nothing mends the target, and both NO_DATA and its retries' ERROR retry.
    // Expected: MAX_CONFLICT_RETRIES + 1 decisions and four RETRY entries in the log, the first
    // with argument 12 "0", then APPLY_ERR_RETRIES.
    before_decision = nullptr;
    decided = 0;
    by_kind = {{"NO_DATA", {"RETRY"}}, {"ERROR", {"RETRY"}}};
    transaction("00c2.002.00000001", 2010, [&](uint64_t id) { update_ver("00c2.002.00000001", 2011, id, "8", "x", "y", "1", "2"); });
    EXPECT_EQ(stopped_with(), APPLY_ERR_RETRIES);
    EXPECT_EQ(decided, static_cast<size_t>(MAX_CONFLICT_RETRIES + 1)) << "the first failure and one per retry";
    EXPECT_EQ(logged_handlers(), "RETRY,RETRY,RETRY,RETRY");
    const auto logs = host.calls_to(sub("log_apply_conflict_C"));
    EXPECT_EQ(logs[0].text(12), "0") << "the first failure is no retry";
    EXPECT_EQ(logs[1].text(12), "1");
    EXPECT_EQ(versions(), "1=one/1,5=five/-,6=six/-,9=new/2") << "nothing of the failed transaction";
    // 2003 is the first transaction's commit; the failed second moved nothing.
    EXPECT_EQ(look("select CURRENT_SCN from TSMKAPPLY where QCF_ID = 'QA'"), "2003");
}

// Argument positions of log_apply_conflict_C as checked: 0 owner, 1 table, 2 XID, 4 LCR key, 6
// statement with values, 8 result text, 10 handler, 11 error PLOG name. get_error_handler_C gets
// the object id, the kind and the operation.
TEST_F(AppliersConflicts, TheConflictLogNamesTheChange) {
    by_kind = {{"NO_DATA", {"DISCARD"}}};
    update_ver("00c3.001.00000001", 3000, 7, "9", "nine", "new", "1", "2");
    end(ESTYPE_TRAN_COMMIT, "00c3.001.00000001", 3001, 8);
    run();
    const auto logs = host.calls_to(sub("log_apply_conflict_C"));
    ASSERT_EQ(logs.size(), 1u);
    const auto& l = logs[0];
    EXPECT_EQ(l.text(0), "APP");
    EXPECT_EQ(l.text(1), "ORDERS");
    EXPECT_EQ(l.text(2), "00c3.001.00000001");
    EXPECT_EQ(l.text(4), "10000007") << "the LCR key (no PLOG: the LCR id)";
    EXPECT_NE(l.text(6).find("'nine'"), std::string::npos) << "the statement with its values: " << l.text(6);
    EXPECT_EQ(l.text(8), "Command affected 0 row(s).");
    EXPECT_EQ(l.text(10), "DISCARD");
    // 3000 is the transaction's only change's SCN, so it is the lowest SCN in the name.
    EXPECT_EQ(l.text(11), "3000_00c3.001.00000001_error.plog") << "min SCN and XID";
    const auto asks = host.calls_to(sub("get_error_handler_C"));
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].integer(0), OBJ);
    EXPECT_EQ(asks[0].text(1), "NO_DATA");
    EXPECT_EQ(asks[0].integer(2), SQLOP_UPDATE);
    EXPECT_EQ(global_stats().stat_conflict_current, 1);
    // The status text holds the conflict's result text after its prefix.
    EXPECT_EQ(std::string(global_stats().stat_apply_status), "21:Command affected 0 row(s).");
}

TEST_F(AppliersConflicts, AbortTellsTheHostAndStops) {
    by_kind = {{"NO_DATA", {"ABORT"}}};
    // ABORT is expected to tell the host STATE_ABORT once and then stop with
    // APPLY_ERR_UNIMPLEMENTED, with nothing of the transaction committed.
    transaction("00c4.001.00000001", 4000, [&](uint64_t id) { update_ver("00c4.001.00000001", 4001, id, "9", "a", "b", "1", "2"); });
    EXPECT_EQ(stopped_with(), APPLY_ERR_UNIMPLEMENTED);
    const auto told = host.calls_to(sub("set_processing_state_C"));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].integer(0), STATE_ABORT);
    EXPECT_EQ(rows(), "") << "nothing of the transaction committed";
}

// Updates of 8 and 9 are missing and the second insert of 5 is a duplicate, which is the ERROR
// kind. The first failure is decided IGNORE_ALL; the later two are skipped without asking but
// still logged, three PAUSE entries in all. Only 5=five remains.
TEST_F(AppliersConflicts, IgnoreAllSkipsEveryLaterFailureOfTheTransaction) {
    by_kind = {{"NO_DATA", {"PAUSE"}}, {"ERROR", {"PAUSE"}}};
    decisions = {DECISION_IGNORE_ALL};
    const char* x = "00c5.001.00000001";
    update_ver(x, 5000, 1, "8", "a", "b", "1", "2");
    insert(x, 5001, 2, "5", "five");
    update_ver(x, 5002, 3, "9", "a", "b", "1", "2");
    insert(x, 5003, 4, "5", "duplicate");
    end(ESTYPE_TRAN_COMMIT, x, 5004, 5);
    EXPECT_EQ(stopped_with(), 0);
    EXPECT_EQ(versions(), "5=five/-");
    EXPECT_EQ(decided, 1u) << "asked once; the later failures are skipped without asking";
    EXPECT_EQ(logged_handlers(), "PAUSE,PAUSE,PAUSE") << "every failure is logged";
    // The next transaction does not inherit it.
    by_kind = {};
    // With no handlers, the next transaction's failure stops the apply, which shows IGNORE_ALL
    // ended with its own transaction.
    transaction("00c5.002.00000001", 5010, [&](uint64_t id) { update_ver("00c5.002.00000001", 5011, id, "9", "a", "b", "1", "2"); });
    EXPECT_EQ(stopped_with(), APPLY_ERR_CONFLICT_STOP);
}

// The change moves VER from 1 to 2 with an old NAME "one" the target lacks, so it fails with
// NO_DATA. NEWER applies when the target's VER is below the change's 2, OLDER when it is above. An
// equal VER discards under both, through mark_discarded_C.
TEST_F(AppliersConflicts, OlderAndNewerCompareTheChangeWithTheTargetRow) {
    struct {
        const char* handler;
        const char* target_ver;
        const char* rows;
        size_t discarded;
    } const cases[] = {
        {"NEWER", "1", "1=new/2", 0}, {"NEWER", "3", "1=x/3", 1}, {"NEWER", "2", "1=x/2", 1},
        {"OLDER", "3", "1=new/2", 0}, {"OLDER", "1", "1=x/1", 1}, {"OLDER", "2", "1=x/2", 1},
    };
    uint64_t scn = 6000;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.handler) + " against target VER " + c.target_ver);
        ok("delete from app.orders");
        ok(std::string("insert into app.orders values ('1', 'x', ") + c.target_ver + ")");
        commit();
        host.clear();
        by_kind = {{"NO_DATA", {c.handler, "LOG", "ver"}}};
        const std::string x = "00c6.001.0000" + std::to_string(scn);
        update_ver(x.c_str(), scn, 1, "1", "one", "new", "1", "2");  // the target's NAME differs: no row
        end(ESTYPE_TRAN_COMMIT, x.c_str(), scn + 1, 2);
        EXPECT_EQ(stopped_with(), 0);
        EXPECT_EQ(versions(), c.rows);
        // mark_discarded_C is called only for discards. Argument 0 is the conflict id, 7 the
        // table, 8 the owner, and 9 is expected to be 1.
        const auto d = host.calls_to(sub("mark_discarded_C"));
        ASSERT_EQ(d.size(), c.discarded);
        if (!d.empty()) {
            EXPECT_EQ(d[0].text(0), "C1");
            EXPECT_EQ(d[0].text(7), "ORDERS") << "table name, then owner";
            EXPECT_EQ(d[0].text(8), "APP");
            EXPECT_EQ(d[0].integer(9), 1);
        }
        scn += 10;
    }
    // No target row: the query finds only the change, and the change is retried.
    ok("delete from app.orders");
    commit();
    host.clear();
    // With no target row, the NEWER comparison finds only the change, so the change is retried.
    // The retry's failure goes to the ERROR handler, which discards: both are logged and nothing
    // is inserted.
    by_kind = {{"NO_DATA", {"NEWER", "LOG", "VER"}}, {"ERROR", {"DISCARD"}}};
    update_ver("00c6.002.00000001", 6100, 1, "1", "one", "new", "1", "2");
    end(ESTYPE_TRAN_COMMIT, "00c6.002.00000001", 6101, 2);
    EXPECT_EQ(stopped_with(), 0);
    EXPECT_EQ(logged_handlers(), "NEWER,DISCARD");
    EXPECT_EQ(rows(), "");
}

TEST_F(AppliersConflicts, PlsqlHandlerFunctionDecides) {
    ok("drop table if exists app.calls");
    ok("create table app.calls (FOUND boolean, OLD_NAME text, KEY_ID text, NEW_NAME text)");
    // app.decide records its four arguments in app.calls and answers by the change's new NAME. The
    // cases expect "3 " to mark the conflict done with the row untouched, "1 " to apply the change
    // and "0 " to discard it; anything else, like "bad", is fatal.
    ok("create or replace function app.decide(o app.orders, f boolean, k app.orders, n app.orders) returns text "
       "language plpgsql as $$ begin insert into app.calls values (f, o.name, k.id, n.name); "
       "return case n.name when 'done' then '3 ' when 'over' then '1 ' when 'skip' then '0 ' else 'bad' end; end $$");
    struct {
        const char* new_name;
        const char* rows;
        size_t done, discarded;
    } const cases[] = {
        {"done", "1=x/1", 1, 0},
        {"over", "1=over/2", 0, 0},
        {"skip", "1=x/1", 0, 1},
    };
    uint64_t scn = 7000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.new_name);
        ok("delete from app.orders");
        ok("delete from app.calls");
        ok("insert into app.orders values ('1', 'x', 1)");
        commit();
        host.clear();
        clear_OCI_stats();
        by_kind = {{"NO_DATA", {"PLSQL", "LOG", "APP.DECIDE"}}};
        const std::string x = "00c7.001.0000" + std::to_string(scn);
        update_ver(x.c_str(), scn, 1, "1", "one", c.new_name, "1", "2");
        end(ESTYPE_TRAN_COMMIT, x.c_str(), scn + 1, 2);
        EXPECT_EQ(stopped_with(), 0);
        EXPECT_EQ(versions(), c.rows);
        // The function is expected to get the current target row (NAME x), found true, the key row
        // (ID 1) and the change's new values.
        EXPECT_EQ(look("select FOUND || ' ' || OLD_NAME || ' ' || KEY_ID || ' ' || NEW_NAME from app.calls"),
                  std::string("true x 1 ") + c.new_name)
            << "the current row, found, the key and the change's new values";
        EXPECT_EQ(host.calls_to(sub("mark_done_C")).size(), c.done);
        EXPECT_EQ(host.calls_to(sub("mark_discarded_C")).size(), c.discarded);
        // A conflict marked done counts as applied; a discarded one does not.
        EXPECT_EQ(global_stats().stat_applied_current, c.discarded ? 0 : 1) << "done counts as applied";
        scn += 10;
    }
    // A result outside "0".. "4" is fatal.
    ok("delete from app.orders");
    ok("insert into app.orders values ('1', 'x', 1)");
    commit();
    by_kind = {{"NO_DATA", {"PLSQL", "LOG", "APP.DECIDE"}}};
    // "other" makes app.decide answer "bad", which is expected to stop the apply with
    // APPLY_ERR_PLSQL_RESULT.
    update_ver("00c7.002.00000001", 7100, 1, "1", "one", "other", "1", "2");
    end(ESTYPE_TRAN_COMMIT, "00c7.002.00000001", 7101, 2);
    EXPECT_EQ(stopped_with(), APPLY_ERR_PLSQL_RESULT);
}

TEST_F(AppliersConflicts, SqlHandlerStatementRunsWithTheChangesBinds) {
    std::string given;
    // sql_handler_C gets the failing statement and the handler's info, and answers with the
    // statement to run instead. The expected row 9=new/2 shows that :5 gives the key and :1 and :2
    // the new NAME and VER.
    host.answer(sub("sql_handler_C"), [&](const host::args& a) {
        given = std::get<std::string>(a[0].v) + " | " + std::get<std::string>(a[1].v);
        // Key and new values from the change's binds; the before image's binds kept in use.
        return host::values{host::make_value(std::string(
            "insert into APP.\"ORDERS\" (ID, NAME, VER) select :5, :1, :2 from dual where cast(:3 as varchar2(20)) is not null and cast(:4 as varchar2(20)) is not null"))};
    });
    // The handler's info, "upsert", is passed to sql_handler_C as its second argument.
    by_kind = {{"NO_DATA", {"SQL", "LOG", "upsert"}}};
    update_ver("00c8.001.00000001", 8000, 1, "9", "nine", "new", "1", "2");
    end(ESTYPE_TRAN_COMMIT, "00c8.001.00000001", 8001, 2);
    // A report fails the test with its text instead of escaping as an exception.
    try {
        run();
    } catch (const fatal_report& r) {
        FAIL() << r.what();
    }
    EXPECT_NE(given.find("update"), std::string::npos) << given;
    EXPECT_NE(given.find(" | upsert"), std::string::npos) << given;
    EXPECT_EQ(versions(), "9=new/2");
}

TEST_F(AppliersConflicts, MalformedHostAnswersAreFatal) {
    struct {
        const char* what;
        host::values answer;
        int errorno;
    } const cases[] = {
        {"two values", {host::make_value("DISCARD"), host::make_value("LOG")}, APPLY_ERR_HANDLER_RESULT},
        {"an unknown handler", {host::make_value("SKIP"), host::make_value("LOG"), host::make_value("")}, APPLY_ERR_UNKNOWN_HANDLER},
        {"an unknown logging", {host::make_value("DISCARD"), host::make_value("LOUD"), host::make_value("")}, APPLY_ERR_UNKNOWN_LOGGING},
    };
    uint64_t scn = 9000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the handler answer for each case. The lambda captures the case by reference,
        // which stays valid for the loop body.
        host.answer(sub("get_error_handler_C"), [&](const host::args&) { return c.answer; });
        const std::string x = "00c9.001.0000" + std::to_string(scn);
        update_ver(x.c_str(), scn, 1, "9", "a", "b", "1", "2");
        end(ESTYPE_TRAN_COMMIT, x.c_str(), scn + 1, 2);
        EXPECT_EQ(stopped_with(), c.errorno);
        apply_kill_pending_tran_v(rs, as);
        scn += 10;
    }
    // A PAUSE answered with a decision that means nothing.
    by_kind = {{"NO_DATA", {"PAUSE"}}};
    // A well-formed PAUSE answer again, now with decision 3, which the apply is expected to refuse
    // with APPLY_ERR_PAUSE_DECISION.
    host.answer(sub("get_error_handler_C"), [this](const host::args&) {
        return host::values{host::make_value("PAUSE"), host::make_value("NOLOG"), host::make_value("")};
    });
    decisions = {3};
    update_ver("00c9.002.00000001", 9100, 1, "9", "a", "b", "1", "2");
    end(ESTYPE_TRAN_COMMIT, "00c9.002.00000001", 9101, 2);
    EXPECT_EQ(stopped_with(), APPLY_ERR_PAUSE_DECISION);
}

TEST_F(AppliersConflicts, ARestartRunsTheTransactionAgainFromItsFirstChange) {
    by_kind = {{"NO_DATA", {"RETRY"}}};
    // DECISION_RESTART rolls the transaction back and runs it from its first change. The watcher
    // has inserted 9 meanwhile, so the second run succeeds; the insert of 5 ran twice but is
    // counted once, 3 applied.
    decisions = {DECISION_RESTART};
    before_decision = [this] {
        ok("insert into app.orders values ('9', 'nine', 1)");
        commit();
    };
    transaction("00ca.001.00000001", 10000, [&](uint64_t id) { update_ver("00ca.001.00000001", 10001, id, "9", "nine", "new", "1", "2"); });
    EXPECT_EQ(stopped_with(), 0);
    EXPECT_EQ(versions(), "5=five/-,6=six/-,9=new/2") << "the first insert ran again after the rollback, once";
    EXPECT_EQ(global_stats().stat_applied_current, 3) << "the rolled-back first run is not counted";

    // Restarted every time: the apply stops after the last restart allowed.
    before_decision = nullptr;
    // Now nothing mends the target, so every restart fails again. Expected:
    // MAX_TRANSACTION_RESTARTS + 1 decisions, then APPLY_ERR_RETRIES, and the insert of 7 is not
    // committed.
    decided = 0;
    insert("00ca.002.00000001", 10010, 1, "7", "seven");
    update_ver("00ca.002.00000001", 10011, 2, "8", "a", "b", "1", "2");
    end(ESTYPE_TRAN_COMMIT, "00ca.002.00000001", 10012, 3);
    EXPECT_EQ(stopped_with(), APPLY_ERR_RETRIES);
    EXPECT_EQ(versions(), "5=five/-,6=six/-,9=new/2");
    EXPECT_EQ(decided, static_cast<size_t>(MAX_TRANSACTION_RESTARTS + 1));
}

TEST_F(AppliersConflicts, SeveralRowsTouchedAreUndoneBeforeTheirHandlerWhenSoSet) {
    // The update is keyed by NAME "dup", which two target rows share, so it affects both: a
    // TOO_MANY conflict. With statement_rollback_when_too_many set, both rows are back at VER 1
    // before DISCARD; without it, they keep VER 2.
    for (const int rollback : {0, 1}) {
        SCOPED_TRACE(rollback ? "with statement rollback" : "without");
        ok("delete from app.orders");
        ok("insert into app.orders values ('1', 'dup', 1), ('2', 'dup', 1)");
        commit();
        host.clear();
        as->statement_rollback_when_too_many = rollback;
        by_kind = {{"TOO_MANY", {"DISCARD"}}};
        // The XID differs per pass (ending 11000 or 11001) while the SCNs repeat.
        const std::string x = "00cb.001.0000" + std::to_string(11000 + rollback);
        insert(x.c_str(), 11000, 1, "3", "three");
        plog_entry_header_t* p = row(ESTYPE_LCR_UPDATE, x.c_str(), 11001, 2);
        col(p, 2, "NAME", TAG_COL_SUPLOG_VALUE, "dup");  // a key that is none
        col(p, 3, "VER", TAG_COL_OLD_VALUE, "1");
        col(p, 3, "VER", TAG_COL_NEW_VALUE, "2");
        feed(p);
        end(ESTYPE_TRAN_COMMIT, x.c_str(), 11002, 3);
        EXPECT_EQ(stopped_with(), 0);
        EXPECT_EQ(versions(), rollback ? "1=dup/1,2=dup/1,3=three/-" : "1=dup/2,2=dup/2,3=three/-");
        const auto logs = host.calls_to(sub("log_apply_conflict_C"));
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].text(8), "Command affected 2 row(s).");
    }
    // NEWER cannot compare with two target rows: a clear stop, not a retry.
    ok("delete from app.orders");
    ok("insert into app.orders values ('1', 'dup', 1), ('2', 'dup', 1)");
    commit();
    as->statement_rollback_when_too_many = 1;
    // NEWER has one change to compare with two target rows. It is expected to stop with
    // APPLY_ERR_TOO_MANY_TARGET_ROWS without asking the host for a decision, and the rows stay at
    // VER 1.
    by_kind = {{"TOO_MANY", {"NEWER", "LOG", "VER"}}};
    plog_entry_header_t* p = row(ESTYPE_LCR_UPDATE, "00cb.002.00000001", 11010, 1);
    col(p, 2, "NAME", TAG_COL_SUPLOG_VALUE, "dup");
    col(p, 3, "VER", TAG_COL_OLD_VALUE, "1");
    col(p, 3, "VER", TAG_COL_NEW_VALUE, "2");
    feed(p);
    end(ESTYPE_TRAN_COMMIT, "00cb.002.00000001", 11011, 2);
    EXPECT_EQ(stopped_with(), APPLY_ERR_TOO_MANY_TARGET_ROWS);
    EXPECT_EQ(host.calls_to(sub("set_processing_state_C")).size(), 0u);
    EXPECT_EQ(versions(), "1=dup/1,2=dup/1");
}

// A change that fails while the source rolls it back later in the same PLOG: the lookahead finds
// the rollback without moving the reader, and the change is passed.
TEST_F(AppliersConflicts, LookaheadPassesAChangeTheSourceRollsBack) {
    // Answers the lookahead's settings query. The cases switch lookahead and its logging through
    // check_lookahead_conflicts and log_lookahead_conflicts.
    host.answer("Orvane::Tessmark::ApplyEngine::get_plog_check_settings", [](const host::args&) {
        return host::values{host::make_value(int64_t{0}), host::make_value(""), host::make_value(int64_t{1})};
    });
    // The savepoint id for the failing update: its LCR id 10000002 plus 1000000000. One more names
    // a point after the change, which the cases expect not to cover it.
    constexpr uint64_t UPDATE_KEY = 1000000000ULL + 10000002;
    struct {
        const char* what;
        bool check, log;
        uint32_t end;          // how X ends after its failed update
        uint64_t savepoint;
        int stop;              // 0, or the apply stops with this
        const char* rows;
        const char* logged;
    } const cases[] = {
        {"rollback found, logged", true, true, ESTYPE_TRAN_ROLLBACK, 0, 0, "2=y", "ROLLED BACK ON SOURCE"},
        {"rollback found, not logged", true, false, ESTYPE_TRAN_ROLLBACK, 0, 0, "2=y", ""},
        {"a savepoint at the change covers it", true, true, ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT, UPDATE_KEY, 0, "1=x,2=y",
         "ROLLED BACK ON SOURCE"},
        {"a savepoint after the change does not", true, true, ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT, UPDATE_KEY + 1,
         APPLY_ERR_CONFLICT_STOP, "", ""},
        {"the commit found: the conflict stands", true, true, ESTYPE_TRAN_COMMIT, 0, APPLY_ERR_CONFLICT_STOP, "", ""},
        {"no lookahead", false, false, ESTYPE_TRAN_ROLLBACK, 0, APPLY_ERR_CONFLICT_STOP, "", ""},
    };
    char tmpl[] = "/tmp/tsm_lookahead_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ok("delete from app.orders");
        commit();
        host.clear();
        as->check_lookahead_conflicts = c.check;
        as->log_lookahead_conflicts = c.log;
        // Each case writes and reads its own numbered file in the temporary directory.
        const std::string path = std::string(tmpl) + "/" + std::to_string(++n) + ".plog";
        {
            std::string err;
            // A real PLOG per case: the header, starts of X and Y at 100, X's insert and failing
            // update of key 9, Y's insert and commit at 103, X's insert of 3, then X's end,
            // followed by a commit at 106 after a rollback to savepoint.
            auto w = plog_file_writer::create(path, &err);
            ASSERT_TRUE(w) << err;
            plog_file_identity_t id;
            id.sequence = 1;
            ASSERT_TRUE(w->write_header_entry(id, &err)) << err;
            const char *x = "00cc.001.00000001", *y = "00cc.002.00000001";
            std::vector<plog_entry_header_t*> es;
            es.push_back(entry(ETYPE_TRANSACTIONS, ESTYPE_TRAN_START, x, 100, 0));
            es.push_back(entry(ETYPE_TRANSACTIONS, ESTYPE_TRAN_START, y, 100, 0));
            auto ins = [&](const char* xid, uint64_t scn, uint64_t i, const char* k, const char* v) {
                plog_entry_header_t* p = row(ESTYPE_LCR_INSERT, xid, scn, i);
                col(p, 1, "ID", TAG_COL_NEW_VALUE, k);
                col(p, 2, "NAME", TAG_COL_NEW_VALUE, v);
                es.push_back(p);
            };
            ins(x, 100, 1, "1", "x");
            plog_entry_header_t* u = row(ESTYPE_LCR_UPDATE, x, 101, 2);
            col(u, 1, "ID", TAG_COL_SUPLOG_VALUE, "9");
            col(u, 2, "NAME", TAG_COL_NEW_VALUE, "none");
            es.push_back(u);
            ins(y, 102, 3, "2", "y");
            es.push_back(entry(ETYPE_TRANSACTIONS, ESTYPE_TRAN_COMMIT, y, 103, 4));
            ins(x, 104, 5, "3", "z");
            plog_entry_header_t* e = entry(ETYPE_TRANSACTIONS, c.end, x, 105, 6);
            if (c.end == ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT) new_plog_data_one_longlong(e, TAG_SAVEPOINT_ID, c.savepoint);
            es.push_back(e);
            if (c.end == ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT) es.push_back(entry(ETYPE_TRANSACTIONS, ESTYPE_TRAN_COMMIT, x, 106, 7));
            // Each entry is freed once written; the file keeps its own copy.
            for (plog_entry_header_t* p : es) {
                ASSERT_TRUE(w->write_entry(p, &err)) << err;
                plog_free_entry(p, nullptr);
            }
            ASSERT_TRUE(w->close(&err)) << err;
        }
        int stop = 0;
        std::string position_after_conflict;
        try {
            // Entries are read back through the reader and coordinated. At each transaction end
            // the appliers run, and the lookahead must leave the read position where it was;
            // COORD_FOOTER ends the file.
            apply_reader_open_plog(rs, path.c_str(), 1);
            while (LCR_t* LCR = static_cast<LCR_t*>(apply_read_LCR(rs, 0))) {
                const int rc = apply_coordinate(rs, as, LCR, 1);
                if (rc == COORD_FOOTER) break;
                if (rc == COORD_TRAN_END) {
                    const std::string before = apply_current_file_position(rs);
                    run();
                    EXPECT_EQ(apply_current_file_position(rs), before) << "the lookahead left the reader where it was";
                }
            }
            // Runs whatever became ready after the last transaction end.
            run();
        } catch (const fatal_report& r) {
            stop = r.errorno();
        }
        apply_reader_close_plog(rs, 1);
        EXPECT_EQ(stop, c.stop);
        if (!c.stop) {
            EXPECT_EQ(rows(), c.rows);
        }
        EXPECT_EQ(logged_handlers(), c.logged);
        apply_kill_pending_tran_v(rs, as);
        // Applier state is cleared as well as pending transactions, so the next case's file starts
        // from nothing.
        apply_clear_applier_structs(rs, as);
    }
    std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

// The applier's session on the target (the one in use that is not the watcher).
ora_session_OCI_t* applier_session(const ora_session_OCI_t* watcher) {
    // The first in-use session other than the watcher; null once the applier's session is back in
    // the pool.
    for (ora_session_OCI_t* s = OCI_connection_pool_in_use_first; s; s = s->next)
        if (s != watcher) return s;
    return nullptr;
}

TEST_F(AppliersConflicts, AKilledSessionIsLoggedOnAgainAndTheTransactionRestarted) {
    const char* x = "00cd.001.00000001";
    // The first insert runs, and then the applier's backend is terminated from the watcher. The
    // engine is expected to log on again on the same session record, run the transaction from its
    // first change, and log no conflict.
    insert(x, 12000, 1, "1", "one");
    run();
    ora_session_OCI_t* s = applier_session(watcher);
    ASSERT_NE(s, nullptr);
    // Kept to show that the record got a new backend (a new sid) after logging on again.
    const auto sid = s->sid;
    ok("select pg_terminate_backend(" + std::to_string(sid) + ")");
    commit();
    insert(x, 12001, 2, "2", "two");
    end(ESTYPE_TRAN_COMMIT, x, 12002, 3);
    EXPECT_EQ(stopped_with(), 0);
    EXPECT_EQ(rows(), "1=one,2=two") << "the first insert, lost with the old session, ran again";
    EXPECT_EQ(applier_session(watcher), nullptr) << "the applier is done and its session back in the pool";
    EXPECT_NE(OCI_connection_pool_available_first, nullptr);
    EXPECT_EQ(OCI_connection_pool_available_first, s) << "the same session record";
    EXPECT_NE(s->sid, sid) << "logged on afresh";
    EXPECT_EQ(logged_handlers(), "") << "a lost session is no conflict of the data";
    EXPECT_EQ(look("select CURRENT_SCN from TSMKAPPLY where QCF_ID = 'QA'"), "12002");
    EXPECT_EQ(global_stats().stat_applied_current, 2);

    // The host's kill message says the session was killed, whatever the error.
    host.answer(sub("get_active_execute_kill_message"), [this](const host::args&) {
        // The first call answers a kill text and later calls answer an empty one. So the first
        // failure counts as a killed session and is restarted, while the same failure after the
        // restart is a data conflict for DISCARD.
        return host::values{host::make_value(host.calls_to(sub("get_active_execute_kill_message")).size() == 1
                                                 ? "killed by the operator" : "")};
    });
    by_kind = {{"NO_DATA", {"DISCARD"}}};
    insert("00cd.002.00000001", 12010, 1, "3", "three");
    update("00cd.002.00000001", 12011, 2, "9", "a", "b");
    end(ESTYPE_TRAN_COMMIT, "00cd.002.00000001", 12012, 3);
    EXPECT_EQ(stopped_with(), 0);
    EXPECT_EQ(rows(), "1=one,2=two,3=three");
    EXPECT_EQ(logged_handlers(), "DISCARD") << "after the restart the conflict is the data's";

    // Logging on again fails: the lost-session report, nothing of the transaction committed.
    const char* y = "00cd.003.00000001";
    insert(y, 12020, 1, "4", "four");
    run();
    s = applier_session(watcher);
    ASSERT_NE(s, nullptr);
    // An unreachable address and a wait that throws make the next logon fail at its first retry.
    params.tns = "pg:host=127.0.0.1 port=1 dbname=none";
    params.logon_retry_wait = [](int) { throw fatal_report(-9044, "the target cannot be reached"); };
    ok("select pg_terminate_backend(" + std::to_string(s->sid) + ")");
    commit();
    insert(y, 12021, 2, "5", "five");
    end(ESTYPE_TRAN_COMMIT, y, 12022, 3);
    try {
        run();
        FAIL() << "went on without a session";
    } catch (const fatal_report& r) {
        EXPECT_EQ(r.errorno(), APPLY_ERR_TARGET_LOST) << r.what();
        EXPECT_NE(std::string(r.what()).find("logging on again failed"), std::string::npos) << r.what();
    }
    EXPECT_EQ(rows(), "1=one,2=two,3=three");
}

// The host driver (100): the host gives the connection, names the transaction, runs each
// statement, commits with the progress row and rolls back; the engine keeps the savepoints and the
// order. This host records the calls as a journal and answers from a list.
class AppliersHost : public Appliers {
protected:
    // The connection object the host hands out. journal() checks that every later call passes this
    // same object.
    std::shared_ptr<host::host_object> conn = std::make_shared<host::host_object>();
    std::vector<host::values> exec_answers;  // one per execution, in order; then success
    size_t executed = 0;
    // The default commit answer is a single 0, which counts as success; 60 is used below for a
    // commit the host reports failed.
    host::values commit_answer{host::make_value(int64_t{0})};

    // The seven values of execute_SQL_command's answer: the result code first and the error text
    // fifth. The sixth is left undefined and can carry a replacement connection, as the last host
    // test does.
    static host::values exec_answer(int64_t code, const std::string& err = "") {
        return {host::make_value(code), host::make_value(int64_t{0}), host::make_value(int64_t{0}), host::make_value(""),
                host::make_value(err), host::value{}, host::make_value("")};
    }

    void SetUp() override {
        Appliers::SetUp();
        as->apply_driver = APPLY_DRIVER_HOST;
        host.answer(sub("get_new_apply_db_connection"), [this](const host::args&) {
            host::value v;
            v.defined = true;
            v.object = conn;
            return host::values{v};
        });
        host.answer(sub("execute_SQL_command"), [this](const host::args&) {
            // Answers from exec_answers in order, then success for every execution after them.
            return executed < exec_answers.size() ? exec_answers[executed++] : exec_answer(0);
        });
        host.answer(sub("commit_transaction"), [this](const host::args&) { return commit_answer; });
    }

    // The driver's calls in order: connect, name, exec BINDS[ sp], commit SCN XIDS,
    // rollback SCN RESET CALL_COMMIT, rollback_sp ID, close. Every call that takes the connection
    // must be given the host's own.
    std::string journal() {
        std::string out;
        for (const auto& c : host.calls()) {
            // Only the engine's own subroutines are journaled.
            if (c.sub.rfind(APPLY_ENGINE, 0) != 0) continue;
            const std::string name = c.sub.substr(std::string(APPLY_ENGINE).size());
            std::string line;
            if (name == "get_new_apply_db_connection") {
                line = "connect";
            } else if (name == "set_transaction_name") {
                line = "name";
                EXPECT_EQ(c.text(1).rfind("SET TRANSACTION NAME 'TESSMK_DBID_123456789_XID_", 0), 0u) << c.text(1);
            } else if (name == "execute_SQL_command") {
                // The statistics rows of the commit: "stats" and the binds of their update.
                line = c.text(2).rfind("update TSMKAPPLY_STATS", 0) == 0   ? "stats "
                       : c.text(2).rfind("insert into TSMKAPPLY_STATS", 0) == 0 ? "stats insert "
                                                                                 : "exec ";
                // The binds are argument 4, joined with "/", with a non-text value shown as
                // <null>. Argument 14 is the savepoint added when argument 15 is set, for example
                // "sp10000001".
                const auto& binds = std::get<host::arg_array>(c.a[4].v).items;
                for (size_t i = 0; i < binds.size(); ++i) {
                    if (i) line += "/";
                    const auto* t = std::get_if<std::string>(&binds[i].v);
                    line += t ? *t : "<null>";
                }
                if (c.integer(15)) line += " sp" + c.text(14);
            } else if (name == "commit_transaction") {
                // The commit's SCN and XIDs, for example "commit 103 0009.001.00000001".
                line = "commit " + c.text(1) + " " + c.text(2);
            } else if (name == "rollback_transaction") {
                // The rollback's SCN followed by arguments 3 and 4 run together, for example "202
                // 00" or "301 01".
                line = "rollback " + c.text(1) + " " + c.text(3) + c.text(4);
            } else if (name == "rollback_savepoint") {
                line = "rollback_sp " + c.text(1);
            } else if (name == "close_apply_db_connection") {
                line = "close";
            } else if (name == "execute_PLSQL_apply_pkg") {
                // The apply package: the values of its binds that are set, by name.
                line = "pkg";
                const auto& names = std::get<host::arg_array>(c.a[2].v).items;
                const auto& values = std::get<host::arg_array>(c.a[3].v).items;
                for (size_t i = 0; i < names.size() && i < values.size(); ++i)
                    if (const auto* t = std::get_if<std::string>(&values[i].v))
                        line += " " + std::get<std::string>(names[i].v) + "=" + *t;
            } else {
                continue;
            }
            // The connect call is the one that yields the connection, so it is the only call not
            // checked for it.
            if (line != "connect") {
                const auto* o = std::get_if<host::object_ref>(&c.a[0].v);
                EXPECT_TRUE(o && o->get() == conn.get()) << line << ": not on the host's connection";
            }
            out += (out.empty() ? "" : "; ") + line;
        }
        return out;
    }
    int stopped_with(std::string* text = nullptr) {
        try {
            run();
        } catch (const fatal_report& r) {
            if (text) *text = r.what();
            return r.errorno();
        }
        return 0;
    }
};

// Expected: connect and name, then the first insert opening statement savepoint sp10000001, the
// insert with an empty NAME bound as <null>, and the update with new NAME, old NAME and key
// (b/a/1). Then the statistics update, the commit with SCN and XID, and close.
TEST_F(AppliersHost, TheHostRunsEachStatementAndCommitsWithTheProgress) {
    const char* x = "0009.001.00000001";
    insert(x, 100, 1, "1", "a");
    insert(x, 101, 2, "2", "");  // an empty text is NULL
    update(x, 102, 3, "1", "a", "b");
    end(ESTYPE_TRAN_COMMIT, x, 103, 4);
    EXPECT_EQ(run(), 5) << "the start and four changes";
    EXPECT_EQ(journal(), "connect; name; exec 1/a sp10000001; exec 2/<null>; exec b/a/1; stats 3/0/7301/QA/APPLA/1; commit 103 0009.001.00000001; close");
    const auto e = host.calls_to(sub("execute_SQL_command"));
    // Four executions: three changes and the statistics row.
    ASSERT_EQ(e.size(), 4u) << "three changes and the statistics row";
    // Argument 2 is the statement text, 5 and 6 the owner and table, and 10 the XID.
    EXPECT_EQ(e[0].text(2).rfind("insert into APP.\"ORDERS\"", 0), 0u) << e[0].text(2);
    EXPECT_EQ(e[0].text(5) + "." + e[0].text(6), "APP.ORDERS");
    EXPECT_EQ(e[0].text(10), x);
    EXPECT_EQ(rs->apply_reader_config->thread_infos[1].apply_current_SCN, 103u);
    // The watcher sees nothing, because the fake host only records the statements.
    EXPECT_EQ(rows(), "") << "nothing reached the target but through the host";
    EXPECT_EQ(apply_applier_count(), 0);
}

TEST_F(AppliersHost, ResultsOtherThanSuccessStopTheApplyUncommitted) {
    struct {
        const char* what;
        host::values answer;
        int errorno;
        const char* text;
    } const cases[] = {
        {"no row", exec_answer(1), APPLY_ERR_CONFLICT_STOP, "Conflict NO_DATA on APP.ORDERS, UPDATE"},
        {"several rows", exec_answer(2), APPLY_ERR_CONFLICT_STOP, "Conflict TOO_MANY on APP.ORDERS, UPDATE"},
        {"ORA-00001 is an error, never 'no row'", exec_answer(1, "ORA-00001: unique constraint violated"),
         APPLY_ERR_CONFLICT_STOP, "Conflict ERROR on APP.ORDERS, UPDATE, XID 0009.002.00000001: ORA-00001"},
        {"an error number without its text", exec_answer(942), APPLY_ERR_CONFLICT_STOP, "ORA-00942"},
        {"the connection lost", exec_answer(3114, "ORA-03114: not connected"), APPLY_ERR_TARGET_LOST,
         "The target session was lost (ORA-03114"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.clear();
        // The insert succeeds and the update gets the case's answer. Every case is expected to end
        // in a host rollback with no commit, and the position stays 0.
        exec_answers = {exec_answer(0), c.answer};
        executed = 0;
        const char* x = "0009.002.00000001";
        insert(x, 200, 1, "1", "a");
        update(x, 201, 2, "1", "a", "b");
        end(ESTYPE_TRAN_COMMIT, x, 202, 3);
        std::string text;
        EXPECT_EQ(stopped_with(&text), c.errorno);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_EQ(journal(), "connect; name; exec 1/a sp10000001; exec b/a/1; rollback 202 00");
        EXPECT_EQ(rs->apply_reader_config->thread_infos[1].apply_current_SCN, 0u);
        apply_kill_pending_tran_v(rs, as);
    }
}

// execute_SQL_command must answer seven values and commit_transaction one. Six, eight or two
// values are refused with the "Invalid Perl return structure" text.
TEST_F(AppliersHost, MalformedHostAnswersAreFatal) {
    struct {
        const char* what;
        std::function<void()> arrange;
        int errorno;
    } const cases[] = {
        {"six values of execute_SQL_command",
         [this] {
             host::values six = exec_answer(0);
             six.pop_back();
             exec_answers = {six};
         },
         APPLY_ERR_AFTER_END},
        {"eight values of execute_SQL_command",
         [this] {
             host::values eight = exec_answer(0);
             eight.push_back(host::make_value(""));
             exec_answers = {eight};
         },
         APPLY_ERR_AFTER_END},
        {"two values of commit_transaction",
         [this] { commit_answer = {host::make_value(int64_t{0}), host::make_value(int64_t{0})}; }, APPLY_ERR_HOST_COMMIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec_answers.clear();
        executed = 0;
        commit_answer = {host::make_value(int64_t{0})};
        c.arrange();
        const char* x = "0009.003.00000001";
        insert(x, 300, 1, "1", "a");
        end(ESTYPE_TRAN_COMMIT, x, 301, 2);
        std::string text;
        EXPECT_EQ(stopped_with(&text), c.errorno);
        EXPECT_NE(text.find("Invalid Perl return structure"), std::string::npos) << text;
        apply_kill_pending_tran_v(rs, as);
    }
    // A commit the host reports failed: the apply stops and the position stays.
    commit_answer = {host::make_value(int64_t{60})};
    // With the commit answered 60, the report is expected to carry ORA-00060 and the position to
    // stay at 0.
    exec_answers.clear();
    insert("0009.004.00000001", 400, 3, "1", "a");
    end(ESTYPE_TRAN_COMMIT, "0009.004.00000001", 401, 4);
    std::string text;
    EXPECT_EQ(stopped_with(&text), APPLY_ERR_CONFLICT_STOP);
    EXPECT_NE(text.find("ORA-00060"), std::string::npos) << text;
    EXPECT_EQ(rs->apply_reader_config->thread_infos[1].apply_current_SCN, 0u);
}

// Row subsetting through the host: the host answers each condition's query on its connection;
// a change outside the subset is not handed over for execution; an answer of -1 stops the apply.
TEST_F(AppliersHost, TheHostChecksTheRowSubset) {
    // The host is asked the condition's query for each insert. It answers 1 (inside), then 0
    // (outside, so the insert is never handed over), then -1 from then on, which stops the apply
    // with APPLY_ERR_FILTER.
    apply_dict_clear_table(1);
    add_table(50, {"NAME <> 'skip'", "1=1", "1=1", "1=1"});
    std::vector<int64_t> answers = {1, 0, -1};
    size_t asked = 0;
    host.answer(sub("execute_SQL_query_filter"), [&](const host::args& a) {
        EXPECT_NE(std::get<std::string>(a[1].v).find("NAME <> 'skip'"), std::string::npos);
        return host::values{host::make_value(answers[std::min(asked++, answers.size() - 1)])};
    });
    const char* x = "0009.007.00000001";
    insert(x, 700, 1, "1", "a");
    insert(x, 701, 2, "2", "skip");
    end(ESTYPE_TRAN_COMMIT, x, 702, 3);
    run();
    // The skipped insert still counts as applied: the statistics binds start with 2.
    EXPECT_EQ(journal(), "connect; name; exec 1/a sp10000001; stats 2/0/7301/QA/APPLA/1; commit 702 0009.007.00000001; close");
    insert("0009.008.00000001", 710, 4, "3", "c");
    end(ESTYPE_TRAN_COMMIT, "0009.008.00000001", 711, 5);
    EXPECT_EQ(stopped_with(), APPLY_ERR_FILTER);
}

// Conflicts through the host are resolved by their handlers as through the sessions: a row not
// there is discarded, or the change is run again keyed by its key alone, or the host's comparison
// of the change with the target row decides (NEWER); an error the host could not undo alone stops
// the apply (its transaction is no longer usable).
TEST_F(AppliersHost, ConflictHandlersWorkThroughTheHost) {
    // The update is answered 1, a row not found. The cases differ by handler: DISCARD commits with
    // one conflict, OVERWRITE runs the update again keyed by the key alone (b/1), and NEWER
    // decides by the host's answer to the comparison query. An error the host could not undo stops
    // the apply.
    struct {
        const char* what;
        const char* kind;
        const char* handler;
        std::vector<host::values> answers;  // of the executions, in order
        int64_t query_rows, query_first;    // the host's answer to the NEWER comparison
        const char* journal;                // empty: the apply stops
    } const cases[] = {
        {"discard a missing row", "NO_DATA", "DISCARD", {exec_answer(0), exec_answer(1)}, 0, 0,
         "connect; name; exec 1/a sp10000001; exec b/a/1; stats 1/1/7301/QA/APPLA/1; commit 802 0009.00a.00000001; close"},
        {"overwrite: again keyed by the key alone", "NO_DATA", "OVERWRITE", {exec_answer(0), exec_answer(1), exec_answer(0)},
         0, 0,
         "connect; name; exec 1/a sp10000001; exec b/a/1; exec b/1; stats 2/1/7301/QA/APPLA/1; commit 802 0009.00a.00000001; close"},
        {"newer: the host's comparison says the change wins", "NO_DATA", "NEWER",
         {exec_answer(0), exec_answer(1), exec_answer(0)}, 2, 1,
         "connect; name; exec 1/a sp10000001; exec b/a/1; exec b/1; stats 2/1/7301/QA/APPLA/1; commit 802 0009.00a.00000001; close"},
        {"newer: the target row wins", "NO_DATA", "NEWER", {exec_answer(0), exec_answer(1)}, 2, 0,
         "connect; name; exec 1/a sp10000001; exec b/a/1; stats 1/1/7301/QA/APPLA/1; commit 802 0009.00a.00000001; close"},
        {"an error the host did not undo", "ERROR", "DISCARD", {exec_answer(0), exec_answer(1, "ORA-00001: unique constraint")},
         0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.clear();
        // Each case starts with no pending transaction and a fresh journal.
        apply_kill_pending_tran_v(rs, as);
        exec_answers = c.answers;
        executed = 0;
        const std::string kind = c.kind, handler = c.handler;
        // Only the case's kind gets a handler, with logging NOLOG and NAME as its info.
        host.answer(sub("get_error_handler_C"), [&](const host::args& a) {
            if (std::get<std::string>(a[1].v) != kind) return host::values{};
            return host::values{host::make_value(handler), host::make_value("NOLOG"), host::make_value("NAME")};
        });
        host.answer(sub("execute_SQL_query"), [&](const host::args& a) {
            EXPECT_NE(std::get<std::string>(a[1].v).find("select decision from"), std::string::npos);
            return host::values{host::make_value(c.query_rows), host::make_value(c.query_first)};
        });
        const char* x = "0009.00a.00000001";
        insert(x, 800, 1, "1", "a");
        update(x, 801, 2, "1", "a", "b");
        end(ESTYPE_TRAN_COMMIT, x, 802, 3);
        std::string text;
        const int stop = stopped_with(&text);
        // An empty expected journal marks a case that should stop.
        if (*c.journal) {
            EXPECT_EQ(stop, 0) << text;
            EXPECT_EQ(journal(), c.journal);
        } else {
            EXPECT_EQ(stop, APPLY_ERR_CONFLICT_STOP);
            EXPECT_NE(text.find("could not undo"), std::string::npos) << text;
        }
    }
}

// The apply package through the host: at the audit entry with the source session's texts, and
// before every change with its SCN and time when so set; on the host's connection.
TEST_F(AppliersHost, TheApplyPackageGoesThroughTheHost) {
    // With both flags set, one package call is expected at the audit entry (program and XID) and
    // one before the insert (program, SCN, XID and time). The audit entry took LCR id 1, so the
    // insert's savepoint is sp10000002. The change has no TAG_DATETIME, and the time expected is
    // the decoding of 0.
    as->do_apply_pkg_audit = 1;
    as->do_apply_pkg_always = 1;
    const char* x = "0009.00b.00000001";
    plog_entry_header_t* p = entry(ETYPE_TRANSACTIONS, ESTYPE_TRAN_AUDIT, x, 900, 1);
    new_plog_data_one_string(p, TAG_OS_PROGRAM_NAME, "prog1");
    feed(p);
    insert(x, 901, 2, "1", "a");
    end(ESTYPE_TRAN_COMMIT, x, 902, 3);
    run();
    EXPECT_EQ(journal(), "connect; name; pkg audit_osprog=prog1 xid=0009.00b.00000001; "
                         "pkg audit_osprog=prog1 SCN=901 xid=0009.00b.00000001 dtime=1988.01.01 00:00:00; exec 1/a sp10000002; "
                         "stats 1/0/7301/QA/APPLA/1; commit 902 0009.00b.00000001; close");
    const auto calls = host.calls_to(sub("execute_PLSQL_apply_pkg"));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].text(1).rfind("begin tsmkapply_pkg.sid := :audit_sid;", 0), 0u) << calls[0].text(1);
}

TEST_F(AppliersHost, RollbacksGoThroughTheHost) {
    // Back to the second insert: the host rolls back to the statement savepoint and the first
    // insert runs again; back before it: the whole transaction, named again. The statistics row
    // counts only the changes the source kept.
    struct {
        uint64_t savepoint;
        const char* journal;
    } const cases[] = {
        {10000002, "connect; name; exec 10/x sp10000001; exec 11/y; rollback_sp 10000001; exec 10/x; exec 12/z; "
                   "stats 2/0/7301/QA/APPLA/1; commit 205 0002.001.00000001; close"},
        {5, "connect; name; exec 10/x sp10000001; exec 11/y; rollback 205 00; name; exec 12/z sp10000005; "
            "stats 1/0/7301/QA/APPLA/1; commit 205 0002.001.00000001; close"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.savepoint);
        host.clear();
        const char* x = "0002.001.00000001";
        insert(x, 200, 1, "10", "x");
        insert(x, 201, 2, "11", "y");
        run();
        // Savepoint 10000002 gives rollback_sp 10000001 and the first insert again. Savepoint 5
        // gives a full rollback ("rollback 205 00"), a new name, and the insert of 12 opening
        // sp10000005 as the first change afterwards.
        end(ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT, x, 203, 4, c.savepoint);
        insert(x, 204, 5, "12", "z");
        end(ESTYPE_TRAN_COMMIT, x, 205, 6);
        run();
        EXPECT_EQ(journal(), c.journal);
    }
    // A source rollback: the host rolls back and is told to end the transaction; no commit.
    host.clear();
    // The insert runs first; the rollback at 301 then makes the host roll back ("301 01") and
    // close, with no commit.
    insert("0002.002.00000001", 300, 7, "20", "r");
    run();
    end(ESTYPE_TRAN_ROLLBACK, "0002.002.00000001", 301, 8);
    run();
    EXPECT_EQ(journal(), "connect; name; exec 20/r sp10000007; rollback 301 01; close");
    // The position stays at the last commit before, 205.
    EXPECT_EQ(rs->apply_reader_config->thread_infos[1].apply_current_SCN, 205u);
}

TEST_F(AppliersHost, NationalTextReachesTheHostAsUtf8) {
    // "é東" as the PLOG holds national text: UTF-16, big-endian.
    const unsigned char utf16[] = {0x00, 0xe9, 0x67, 0x71};
    // With nchar_handling set, the NVARCHAR2 value's UTF-16 bytes are expected to reach the host
    // as the UTF-8 bytes of the same two characters.
    plog_entry_header_t* p = row(ESTYPE_LCR_INSERT, "0009.006.00000001", 600, 1);
    col(p, 1, "ID", TAG_COL_NEW_VALUE, "1");
    new_plog_data_one_int(p, TAG_COL_ID, 2);
    new_plog_data_one_string(p, TAG_COL_NAME, "NAME");
    new_plog_data_one_string(p, TAG_COL_TYPE, "NVARCHAR2");
    new_plog_data_value(p, TAG_COL_NEW_VALUE, utf16, sizeof utf16);
    feed(p);
    end(ESTYPE_TRAN_COMMIT, "0009.006.00000001", 601, 2);
    as->nchar_handling = 1;
    run();
    EXPECT_EQ(journal(), "connect; name; exec 1/\xc3\xa9\xe6\x9d\xb1 sp10000001; stats 1/0/7301/QA/APPLA/1; commit 601 0009.006.00000001; close");
}

// The first execution's answer carries another connection in its sixth value. The commit and the
// close are expected on that connection, not on conn.
TEST_F(AppliersHost, TheConnectionTheHostHandsBackIsUsedFromThenOn) {
    auto other = std::make_shared<host::host_object>();
    host::values swap = exec_answer(0);
    swap[5].defined = true;
    swap[5].object = other;
    exec_answers = {swap};
    const char* x = "0009.005.00000001";
    insert(x, 500, 1, "1", "a");
    end(ESTYPE_TRAN_COMMIT, x, 501, 2);
    run();
    const auto commits = host.calls_to(sub("commit_transaction"));
    ASSERT_EQ(commits.size(), 1u);
    const auto* o = std::get_if<host::object_ref>(&commits[0].a[0].v);
    EXPECT_TRUE(o && o->get() == other.get());
    const auto closes = host.calls_to(sub("close_apply_db_connection"));
    ASSERT_EQ(closes.size(), 1u);
    o = std::get_if<host::object_ref>(&closes[0].a[0].v);
    EXPECT_TRUE(o && o->get() == other.get()) << "the connection in use is the one given back";
}

// The host driver is expected to refuse options only the session layer has, LOB locators and
// session threads, with APPLY_ERR_DRIVER. The same call with both off returns 0.
TEST(AppliersHostDriver, OptionsOfTheSessionLayerAloneAreRefused) {
    host::fake_host h;
    runtime_set_engine(engine_kind::apply);
    void* as = apply_initialize_applier_structs();
    struct {
        const char* what;
        int lob_apply_oci, threaded, pkg_audit, pkg_always;
    } const cases[] = {
        {"LOB locators", 1, 0, 0, 0},
        {"session threads", 0, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            apply_setparams_applier_structs(as, APPLY_DRIVER_HOST, "u", "", "t", "Q", "M", "A", 1, 0, 1, 1, 0,
                                            c.lob_apply_oci, c.threaded, 1, c.pkg_audit, 0, c.pkg_always, 0, 0);
            ADD_FAILURE() << "accepted";
        } catch (const fatal_report& r) {
            EXPECT_EQ(r.errorno(), APPLY_ERR_DRIVER);
        }
    }
    EXPECT_EQ(apply_setparams_applier_structs(as, APPLY_DRIVER_HOST, "u", "", "t", "Q", "M", "A", 1, 0, 1, 1, 0, 0, 0, 1,
                                              0, 0, 0, 0, 0),
              0)
        << "the host driver without them";
    runtime_set_engine(engine_kind::mine);
}

TEST(AppliersText, TransactionNameAndXidCheck) {
    host::fake_host h;
    // The XID is embedded in a quoted name. An XID with a quote, or an empty one, is expected to
    // throw instead.
    EXPECT_EQ(transaction_name_SQL("0001.00a.0000ffff"), "SET TRANSACTION NAME 'TESSMK_DBID_123456789_XID_0001.00a.0000ffff'");
    EXPECT_THROW(transaction_name_SQL("1'; drop table x; --"), fatal_report);
    EXPECT_THROW(transaction_name_SQL(""), fatal_report);
}


// ---- Threaded mode ---------------------------------------------------------------------------

class AppliersThreaded : public Appliers {
protected:
    // threaded must be set before the base SetUp reads it.
    void SetUp() override {
        threaded = true;
        Appliers::SetUp();
    }
    // Drops what the tests may have added before the base TearDown; `if exists` covers tests that
    // added neither.
    void TearDown() override {
        ok("drop trigger if exists slow on app.orders");
        ok("drop index if exists app.orders_name");
        commit();
        Appliers::TearDown();
    }
    // A trigger that holds the statement changing row `id` for `seconds`, before the change.
    void slow_row(const char* id, const char* seconds) {
        // pg_sleep in a before-row trigger delays only the statement on row `id`; the function is
        // replaced on each call.
        ok(std::string("create or replace function app.slow() returns trigger language plpgsql as $$ begin "
                       "if new.ID = '") + id + "' then perform pg_sleep(" + seconds + "); end if; return new; end $$");
        ok("create trigger slow before insert or update on app.orders for each row execute function app.slow()");
        commit();
    }
    std::string progress() { return look("select CURRENT_SCN || ' ' || LAST_XID from TSMKAPPLY where QCF_ID = 'QA'"); }
};

// Transactions run in parallel, but one that changes a row an earlier one changed starts after
// that one has committed (the earlier one is slowed down on the target: run first, the later
// update would find no row), and the commits reach the target in source order.
TEST_F(AppliersThreaded, RowsChangeInSourceOrderAndCommitsFollowIt) {
    // T1 updates row 1 and is slowed 0.3 s, T2 inserts 2, and T3 updates row 1 from b to c. Had T3
    // started before T1 committed, it would have found NAME a and no row. The expected 1=c and
    // progress at 120 show the order held.
    ok("insert into app.orders values ('1', 'a')");
    commit();
    slow_row("1", "0.3");
    update("0100.001.00000001", 100, 1, "1", "a", "b");
    end(ESTYPE_TRAN_COMMIT, "0100.001.00000001", 110, 2);
    insert("0100.002.00000001", 101, 3, "2", "x");
    end(ESTYPE_TRAN_COMMIT, "0100.002.00000001", 115, 4);
    update("0100.003.00000001", 116, 5, "1", "b", "c");
    end(ESTYPE_TRAN_COMMIT, "0100.003.00000001", 120, 6);
    EXPECT_GT(run(), 0);
    EXPECT_EQ(rows(), "1=c,2=x");
    EXPECT_EQ(progress(), "120 0100.003.00000001");
    EXPECT_EQ(apply_applier_count(), 0);
    // No fatal was shown to the host.
    EXPECT_TRUE(host.calls_to("::ui_fatal").empty());
}

// A target-only unique index makes a later transaction block an earlier one: the later one's
// insert holds the name the earlier one inserts (and deletes again) after a slow trigger. The
// later one gives way and runs again after the earlier one's commit: no hang, both applied.
TEST_F(AppliersThreaded, ALockWaitBetweenTwoAppliersIsResolved) {
    // The index exists only on the target, so the source's order alone cannot foresee the wait.
    ok("create unique index orders_name on app.orders (NAME)");
    ok("insert into app.orders values ('9', 'n')");
    commit();
    // An update first: its key image tells the apply the table's key, so that the inserts below
    // touch rows of their own (an insert of a table whose key is not known yet stands for the
    // whole table, and would make the second transaction wait for the first).
    update("0101.000.00000001", 190, 1, "9", "n", "m");
    // Run first so that the apply learns the table's key from this update's key image.
    end(ESTYPE_TRAN_COMMIT, "0101.000.00000001", 191, 2);
    run();
    // T1's insert of row 1 sleeps a second in the trigger before it takes "Z". T2 can insert "Z"
    // meanwhile, and T1 then waits on T2, which must not commit before T1. T2 is expected to give
    // way, raising apply_lock_wait_yields, and both commit.
    slow_row("1", "1");
    const int before = apply_lock_wait_yields();
    insert("0101.001.00000001", 200, 1, "1", "Z");
    del("0101.001.00000001", 201, 2, "1", "Z");
    end(ESTYPE_TRAN_COMMIT, "0101.001.00000001", 210, 3);
    insert("0101.002.00000001", 211, 4, "2", "Z");
    end(ESTYPE_TRAN_COMMIT, "0101.002.00000001", 220, 5);
    // Meanwhile the watchdog shows the statement that waits, as the host would look at it.
    std::atomic<bool> done{false};
    std::string seen;
    // Polls the watchdog every 20 ms until it sees an insert running with a start time, or the run
    // is over.
    std::thread observer([&] {
        while (!done && seen.empty()) {
            int next = 0, sid = 0, since = 0, id = 0;
            const char* sql = nullptr;
            // The watchdog is walked from index 0, with `next` giving the following index, until
            // the call returns false.
            for (int it = 0; watchdog_callback_int(it, &next, &sid, &since, &sql, &id); it = next)
                if (since > 0 && current_time_sec() - since >= 0 && std::string(sql).find("insert into") != std::string::npos)
                    seen = sql;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    run();
    done = true;
    observer.join();
    EXPECT_NE(seen.find("ORDERS"), std::string::npos) << "the watchdog showed the insert while it ran";
    int next = 0, sid = 0, since = 0, id = 0;
    const char* sql = nullptr;
    // After the run every statement is finished, so since is 0. watchdog_set_locked answers 1 for
    // an id the watchdog knows and 0 for -5.
    for (int it = 0; watchdog_callback_int(it, &next, &sid, &since, &sql, &id); it = next) {
        EXPECT_EQ(since, 0) << "no statement runs after the pass: " << sql;
        EXPECT_EQ(watchdog_set_locked(id), 1);
    }
    EXPECT_EQ(watchdog_set_locked(-5), 0);
    EXPECT_EQ(rows(), "2=Z,9=m");
    EXPECT_EQ(progress(), "220 0101.002.00000001");
    EXPECT_GE(apply_lock_wait_yields(), before + 1) << "the later transaction gave way";
}

// Many small transactions on a few rows, in several passes: each row ends with the value of its
// last update in commit order, whatever the threads' timing (also the ThreadSanitizer's case).
TEST_F(AppliersThreaded, ManyTransactionsOnFewRowsEndAsTheSourceDid) {
    // 300 transactions of one to three updates over 8 rows, driven by a fixed-seed linear
    // congruential generator so every run is the same. value[] tracks each row's expected value in
    // commit order, and each update names the previous value as its old NAME.
    constexpr int ROWS = 8, TRANSACTIONS = 300;
    std::vector<std::string> value(ROWS);
    for (int r = 0; r < ROWS; ++r) {
        value[r] = "v0";
        ok("insert into app.orders values ('" + std::to_string(r) + "', 'v0')");
    }
    commit();
    uint64_t scn = 1000, id = 0;
    uint32_t seed = 12345;
    // The seed takes one step, and bits 16 to 30 of the new seed are returned.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int t = 1; t <= TRANSACTIONS; ++t) {
        char xid[32];
        // For example, t = 1 gives 0200.001.00000001; t % 4096 keeps the middle part to three hex
        // digits.
        std::snprintf(xid, sizeof xid, "0200.%03x.%08x", t % 4096, t);
        const int changes = 1 + next() % 3;
        for (int c = 0; c < changes; ++c) {
            const int r = next() % ROWS;
            const std::string to = "v" + std::to_string(t) + "_" + std::to_string(c);
            update(xid, ++scn, ++id, std::to_string(r).c_str(), value[r].c_str(), to.c_str());
            value[r] = to;
        }
        end(ESTYPE_TRAN_COMMIT, xid, ++scn, ++id);
        // The appliers run every 50 transactions, so the work spreads over several passes.
        if (t % 50 == 0) run();
    }
    run();
    std::string expected;
    for (int r = 0; r < ROWS; ++r) expected += (r ? "," : "") + std::to_string(r) + "=" + value[r];
    EXPECT_EQ(rows(), expected);
    // The last commit took the last SCN handed out.
    EXPECT_EQ(look("select CURRENT_SCN from TSMKAPPLY where QCF_ID = 'QA'"), std::to_string(scn));
    EXPECT_EQ(apply_applier_count(), 0);
}

// A transaction with DDL runs alone on the host's thread at its turn, between the others.
TEST_F(AppliersThreaded, DdlRunsAloneAtItsTurn) {
    // A DDL transaction between two inserting ones. The expected result has the function gone, the
    // history naming the DDL's XID, and the progress at the last commit.
    ok("create or replace function app.f() returns int language sql as 'select 1'");
    commit();
    insert("0102.001.00000001", 300, 1, "1", "a");
    end(ESTYPE_TRAN_COMMIT, "0102.001.00000001", 301, 2);
    const char* x = "0102.002.00000001";
    plog_entry_header_t* ddl = entry(ETYPE_LCR_DATA, ESTYPE_LCR_DDL, x, 302, 3);
    new_plog_data_one_string(ddl, TAG_OBJ_OWNER, "APP");
    new_plog_data_one_string(ddl, TAG_OBJ_NAME, "F");
    new_plog_data_one_int(ddl, TAG_DDL_OPERATION, 93);
    new_plog_data_one_string(ddl, TAG_SQL_TEXT, "DROP FUNCTION app.f");
    feed(ddl);
    end(ESTYPE_TRAN_COMMIT, x, 303, 4);
    insert("0102.003.00000001", 304, 5, "2", "b");
    end(ESTYPE_TRAN_COMMIT, "0102.003.00000001", 305, 6);
    run();
    EXPECT_EQ(rows(), "1=a,2=b");
    EXPECT_EQ(look("select count(*) from pg_proc p join pg_namespace n on n.oid = p.pronamespace "
                   "where n.nspname = 'app' and p.proname = 'f'"),
              "0");
    EXPECT_EQ(look("select XID from TSMKAPPLY_DDL_HISTORY where QCF_ID = 'QA'"), x);
    EXPECT_EQ(progress(), "305 0102.003.00000001");
}

// A fatal report on a session thread (the progress row is missing at the commit) reaches the host
// as the same report, nothing of the failed transaction is committed, and no thread is left
// running.
TEST_F(AppliersThreaded, AReportOnASessionThreadIsRaisedByTheHost) {
    // With the progress row gone, the first commit's report is expected on the host's thread with
    // its XID. Nothing is committed.
    ok("delete from TSMKAPPLY where QCF_ID = 'QA'");
    commit();
    insert("0103.001.00000001", 400, 1, "5", "five");
    end(ESTYPE_TRAN_COMMIT, "0103.001.00000001", 401, 2);
    insert("0103.002.00000001", 402, 3, "6", "six");
    end(ESTYPE_TRAN_COMMIT, "0103.002.00000001", 403, 4);
    try {
        run();
        FAIL() << "committed without a progress row";
    } catch (const fatal_report& r) {
        EXPECT_EQ(r.errorno(), APPLY_ERR_PROGRESS_ROW);
        EXPECT_NE(std::string(r.what()).find("0103.001.00000001"), std::string::npos) << r.what();
    }
    // Drops what the stop left pending before the rows are checked.
    apply_kill_pending_tran_v(rs, as);
    EXPECT_EQ(rows(), "");
}

}  // namespace
