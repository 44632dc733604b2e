// The OCI stand-in executing on a real PostgreSQL: a private cluster (tools/pg_cluster.sh) that
// ctest's fixture starts and stops; run by hand, the program starts its own and stops it at exit.
// Every test uses tables of its own name, so that tests may run side by side on one cluster.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "oci/fault_injection.h"
#include "oci/oci.h"
#include "oci/oracle_bytes.h"
#include "tests/oci/private_cluster.h"

namespace {

using private_cluster::g_tns;

// Registering the environment during static initialization makes Google Test run its SetUp before
// the first test, so g_tns holds the cluster's connection string before any session logs on. Its
// TearDown runs after the last test. Google Test takes ownership of the object, so it is never
// deleted here.
const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new private_cluster::environment);

// One bind: its Oracle external type and bytes.
struct bind_value {
    // The placeholder as it appears in the SQL, colon included (":1", ":x"); OCIBindByName matches
    // on it, so the order of a bind list need not follow the statement.
    std::string name;
    // The external type the bytes are in; SQLT_CHR unless a row says otherwise.
    ub2 dty = SQLT_CHR;
    // The raw bytes handed to the bind; an empty string is zero-length data, which the tests
    // expect to store as NULL.
    std::string bytes;
    // When set, exec gives the bind an indicator of -1, so the value is NULL whatever the bytes
    // hold.
    bool is_null = false;
    // Charset id set on the bind handle only when nonzero; OCI_UTF16ID marks the bytes as UTF-16.
    ub2 csid = 0;
};

// The outcome of one call: the OCI status, the error number and text from the error handle, and
// the row count read after a success.
struct result {
    // OCI_SUCCESS, OCI_ERROR or OCI_NO_DATA as the tests compare them; last_error also stores a
    // status passed in from a failed bind.
    sword status = 0;
    // The bare error number without the "ORA-" prefix, e.g. 1 for a duplicate key; stays 0 when no
    // error record was read.
    sb4 code = 0;
    std::string message;
    // Only filled for OCI_SUCCESS; a query that finds no row returns OCI_NO_DATA and leaves this
    // at 0.
    ub4 rows = 0;
};

// One logged-on session with the calls the engine makes, in the order it makes them.
class session {
public:
    // Allocates the environment and error handles and then logs on. Each step uses EXPECT rather
    // than ASSERT, so a failure is reported and construction goes on, leaving later calls to fail
    // visibly.
    session() {
        // OCI_THREADED is required because RowLockBlocksUntilCommit runs one session's exec on a
        // std::async thread while others are used on the main thread.
        EXPECT_EQ(OCIEnvNlsCreate(&env_, OCI_THREADED, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0), OCI_SUCCESS);
        EXPECT_EQ(OCIHandleAlloc(env_, reinterpret_cast<void**>(&err_), OCI_HTYPE_ERROR, 0, nullptr), OCI_SUCCESS);
        // Logs on as user tessmark with no password and uses g_tns, set by the global environment,
        // as the connect string.
        const std::string user = "tessmark";
        const sword s = OCILogon(env_, err_, &svc_, reinterpret_cast<const OraText*>(user.data()), static_cast<ub4>(user.size()),
                                 nullptr, 0, reinterpret_cast<const OraText*>(g_tns.data()), static_cast<ub4>(g_tns.size()));
        // The logon error text is streamed into the failure message, so a cluster that is not
        // reachable shows its reason.
        EXPECT_EQ(s, OCI_SUCCESS) << last_error().message;
    }
    // Releases in reverse order of allocation. Logoff and the service context are skipped when
    // logon left svc_ null, but the error and environment handles are always freed.
    ~session() {
        if (svc_) {
            OCILogoff(svc_, err_);
            OCIHandleFree(svc_, OCI_HTYPE_SVCCTX);
        }
        OCIHandleFree(err_, OCI_HTYPE_ERROR);
        OCIHandleFree(env_, OCI_HTYPE_ENV);
    }
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    OCIEnv* env() { return env_; }
    OCISvcCtx* svc() { return svc_; }
    OCIError* err() { return err_; }

    // Reads error record 1 from the session's error handle into a result with the given status.
    // Callers that failed with something other than OCI_ERROR, such as a bind, pass their own
    // status. If OCIErrorGet fails, the message stays empty.
    result last_error(sword status = OCI_ERROR) {
        result r;
        r.status = status;
        // 512 bytes, zero-filled so the message is terminated even when truncated.
        text buf[512] = {};
        if (OCIErrorGet(err_, 1, nullptr, &r.code, buf, sizeof buf, OCI_HTYPE_ERROR) == OCI_SUCCESS)
            r.message = reinterpret_cast<const char*>(buf);
        return r;
    }

    // Prepares, binds by name, executes once; the row count of a success.
    result exec(const std::string& sql, const std::vector<bind_value>& binds = {}) {
        // The statement handle belongs to this method and is freed on every path below, including
        // the early return after a failed bind.
        OCIStmt* st = prepare(sql);
        // Sized once, before any bind, so the addresses &ind[i] handed to OCI stay valid until
        // execute; growing the vector would move them.
        std::vector<sb2> ind(binds.size());
        for (size_t i = 0; i < binds.size(); ++i) {
            const bind_value& b = binds[i];
            // -1 marks NULL and 0 marks a present value; the bound bytes are still passed for a
            // NULL bind but are not meant to be read.
            ind[i] = b.is_null ? -1 : 0;
            OCIBind* bh = nullptr;
            // The data pointer goes into the caller's bind_value, so those strings must outlive
            // the execute below; they do, because binds is a reference held for the whole call.
            const sword s = OCIBindByName(st, &bh, err_, reinterpret_cast<const OraText*>(b.name.data()),
                                          static_cast<sb4>(b.name.size()), const_cast<char*>(b.bytes.data()),
                                          static_cast<sb4>(b.bytes.size()), b.dty, &ind[i], nullptr, nullptr, 0, nullptr, OCI_DEFAULT);
            if (s != OCI_SUCCESS) {
                OCIHandleFree(st, OCI_HTYPE_STMT);
                return last_error(s);
            }
            // The charset id is set after the bind exists, since the attribute lives on the bind
            // handle; OCIAttrSet's status is not checked.
            if (b.csid) OCIAttrSet(bh, OCI_HTYPE_BIND, const_cast<ub2*>(&b.csid), 0, OCI_ATTR_CHARSET_ID, err_);
        }
        result r;
        // One iteration with no offset. For a query this fetches the first row, so a query without
        // rows returns OCI_NO_DATA, which RowCountsAndNoData relies on.
        r.status = OCIStmtExecute(svc_, st, err_, 1, 0, nullptr, nullptr, OCI_DEFAULT);
        // Only OCI_ERROR is turned into an error result; OCI_NO_DATA and OCI_SUCCESS_WITH_INFO
        // keep their status and an empty message.
        if (r.status == OCI_ERROR) r = last_error();
        // The row count is read only on OCI_SUCCESS, so an update matching no row gives status
        // success with rows 0, distinct from a failure.
        if (r.status == OCI_SUCCESS) OCIAttrGet(st, OCI_HTYPE_STMT, &r.rows, nullptr, OCI_ATTR_ROW_COUNT, err_);
        OCIHandleFree(st, OCI_HTYPE_STMT);
        return r;
    }

    // A wrapper for statements that must succeed. The ASSERT only returns from this helper, so the
    // calling test goes on after a failure, but the statement and error text are reported.
    void ok(const std::string& sql, const std::vector<bind_value>& binds = {}) {
        const result r = exec(sql, binds);
        ASSERT_EQ(r.status, OCI_SUCCESS) << sql << ": " << r.message;
    }

    // The first column of every row, defined with the given external type; nullopt for NULL.
    std::vector<std::optional<std::string>> column(const std::string& sql, ub2 dty = SQLT_CHR, ub2 csid = 0,
                                                   sb4 size = 200000) {
        // Collects one entry per fetched row; the single buffer below is overwritten by each
        // fetch, so every row is copied out before the next fetch.
        std::vector<std::optional<std::string>> rows;
        OCIStmt* st = prepare(sql);
        // The define buffer holds size bytes, 200000 by default. EveryBindTypeRoundTrips passes 6
        // for a CHAR(6) column so blank padding is measured against the column width.
        std::string buf(static_cast<size_t>(size), '\0');
        sb2 ind = 0;
        ub2 len = 0;
        OCIDefine* d = nullptr;
        // Column 1 only. ind and len receive the NULL indicator and returned length of the current
        // row on every fetch.
        EXPECT_EQ(OCIDefineByPos(st, &d, err_, 1, buf.data(), size, dty, &ind, &len, nullptr, OCI_DEFAULT), OCI_SUCCESS);
        // A nonzero csid asks for the column in that charset; the tests use it to read NVARCHAR2
        // back as UTF-16.
        if (csid) OCIAttrSet(d, OCI_HTYPE_DEFINE, &csid, 0, OCI_ATTR_CHARSET_ID, err_);
        // The first row arrives with the execute itself; OCIStmtFetch2 is called only for the rows
        // after it.
        sword s = OCIStmtExecute(svc_, st, err_, 1, 0, nullptr, nullptr, OCI_DEFAULT);
        // SUCCESS_WITH_INFO still carries a row, for example a value cut to the buffer, so it is
        // collected too.
        while (s == OCI_SUCCESS || s == OCI_SUCCESS_WITH_INFO) {
            // Lengths past 65535 bytes do not fit the length word; the tests keep values below.
            rows.push_back(ind == -1 ? std::nullopt : std::optional<std::string>(buf.substr(0, len)));
            s = OCIStmtFetch2(st, err_, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT);
        }
        // Anything but OCI_NO_DATA at the end, such as an execute error, fails the calling test
        // with the statement and the last error text.
        EXPECT_EQ(s, OCI_NO_DATA) << sql << ": " << last_error().message;
        // The handle is freed here, so the returned strings are copies that do not depend on it.
        OCIHandleFree(st, OCI_HTYPE_STMT);
        return rows;
    }

    // Returns the single value of a one-row, one-column query. Anything else becomes a marker,
    // e.g. "<0 rows>" for no row or "<1 rows>" for one NULL row. The comparisons therefore fail
    // with a readable value instead of crashing on an empty optional.
    std::string text_of(const std::string& sql) {
        auto rows = column(sql);
        return rows.size() == 1 && rows[0] ? *rows[0] : "<" + std::to_string(rows.size()) + " rows>";
    }

    // Defines column 1 as a native int and drains the cursor. Because no row leaves v at 0,
    // callers check the result is above 0. KilledSessionReports28Then3114 uses the value as a
    // backend pid for pg_terminate_backend and pg_stat_activity.
    int sid() {
        int v = 0;
        OCIStmt* st = prepare("select sid from v$mystat where rownum = 1");
        OCIDefine* d = nullptr;
        // No indicator or length is passed, so a NULL sid is not told apart from 0; the define's
        // status is not checked.
        OCIDefineByPos(st, &d, err_, 1, &v, sizeof v, SQLT_INT, nullptr, nullptr, nullptr, OCI_DEFAULT);
        sword s = OCIStmtExecute(svc_, st, err_, 1, 0, nullptr, nullptr, OCI_DEFAULT);
        while (s == OCI_SUCCESS) s = OCIStmtFetch2(st, err_, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT);
        OCIHandleFree(st, OCI_HTYPE_STMT);
        return v;
    }

    // Allocates and prepares a statement handle. The caller owns it and must free it with
    // OCIHandleFree, as the tests that bind their own variables do.
    OCIStmt* prepare(const std::string& sql) {
        OCIStmt* st = nullptr;
        EXPECT_EQ(OCIHandleAlloc(env_, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr), OCI_SUCCESS);
        // OCI_NTV_SYNTAX with the byte length of the text, so the SQL need not be NUL-terminated.
        EXPECT_EQ(OCIStmtPrepare(st, err_, reinterpret_cast<const OraText*>(sql.data()), static_cast<ub4>(sql.size()),
                                 OCI_NTV_SYNTAX, OCI_DEFAULT),
                  OCI_SUCCESS);
        return st;
    }

    // The mode goes through unchanged; SavepointsAndTransactionName commits with
    // OCI_TRANS_WRITENOWAIT | OCI_TRANS_WRITEBATCH to show those flags are accepted.
    sword commit(ub4 mode = OCI_DEFAULT) { return OCITransCommit(svc_, err_, mode); }
    // Rolls back the session's whole open transaction; savepoints are reached with SQL statements
    // instead.
    sword rollback() { return OCITransRollback(svc_, err_, OCI_DEFAULT); }

private:
    OCIEnv* env_ = nullptr;
    OCIError* err_ = nullptr;
    OCISvcCtx* svc_ = nullptr;
};

// Builds a byte string from small integers. Each value is cast to char, so only 0 to 255 give the
// intended byte; the tests write NUMBER and DATE bytes this way.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

// Converts UTF-8 to UTF-16 bytes through the library helper and unwraps the result with value(),
// so a failed conversion throws instead of returning an empty string.
std::string utf16(const std::string& utf8) { return oci_bytes::utf8_to_utf16(utf8).value(); }

// The four bytes of v in the machine's own byte order, the form an SQLT_INT bind of length 4
// reads.
std::string int4(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Oracle bytes in through each bind type, the same bytes back through a define of that type.
TEST(OciPg, EveryBindTypeRoundTrips) {
    // One session does every insert and read, and nothing is committed until the end, so the reads
    // see this session's uncommitted rows.
    session s;
    s.ok("drop table if exists rt_types");
    // One column per bind type under test; each row of the loop fills only its own column, with id
    // as the key.
    s.ok("create table rt_types (id number primary key, c char(6), v varchar2(40), nv nvarchar2(20), n number, "
         "d date, r raw(16), l long, lr long raw)");
    // 60000 bytes, below the 65535 that the ub2 length word in column can report. Every seventh
    // byte is varied so a shifted or truncated value differs from the original.
    std::string long_text(60000, 'x');
    for (size_t i = 0; i < long_text.size(); i += 7) long_text[i] = static_cast<char>('a' + i % 26);
    // 50000 bytes where byte i is i*31 mod 256, so every byte value including zero occurs; e.g. i
    // = 9 gives 279 mod 256 = 23.
    std::string long_raw(50000, '\0');
    for (size_t i = 0; i < long_raw.size(); ++i) long_raw[i] = static_cast<char>(i * 31 % 256);
    struct row {
        const char* column;
        bind_value in;
        std::string back;  // what a define of the same type reads
        sb4 define_size = 200000;
    } rows[] = {
        // Fixed character: blank-padded to the column on the way back.
        {"c", {":1", SQLT_AFC, "ab"}, "ab    ", 6},
        {"v", {":1", SQLT_CHR, "h\xC3\xA9llo w\xC3\xB6rld"}, "h\xC3\xA9llo w\xC3\xB6rld"},
        // National text in UTF-16 (charset id 1000), read back as UTF-16.
        {"nv", {":1", SQLT_CHR, utf16("\xCE\xA9mega \xE2\x82\xAC"), false, OCI_UTF16ID}, utf16("\xCE\xA9mega \xE2\x82\xAC")},
        {"n", {":1", SQLT_NUM, bytes({0xC2, 0x02, 0x18, 0x2E})}, bytes({0xC2, 0x02, 0x18, 0x2E})},           // 123.45
        {"n", {":1", SQLT_NUM, bytes({0x3D, 0x64, 0x4E, 0x38, 0x66})}, bytes({0x3D, 0x64, 0x4E, 0x38, 0x66})},  // -123.45
        {"n", {":1", SQLT_NUM, bytes({0x80})}, bytes({0x80})},
        {"n", {":1", SQLT_INT, int4(-70000)}, bytes({0x3C, 0x5E, 0x66})},  // -70000 as NUMBER bytes
        {"d", {":1", SQLT_DAT, bytes({120, 120, 1, 2, 11, 12, 13})}, bytes({120, 120, 1, 2, 11, 12, 13})},
        {"d", {":1", SQLT_DAT, bytes({53, 88, 1, 1, 1, 1, 1})}, bytes({53, 88, 1, 1, 1, 1, 1})},  // 4712 BC
        {"r", {":1", SQLT_BIN, bytes({0x00, 0xFF, 0x10, 0x7F})}, bytes({0x00, 0xFF, 0x10, 0x7F})},
        {"l", {":1", SQLT_LNG, long_text}, long_text},
        {"lr", {":1", SQLT_LBI, long_raw}, long_raw},
    };
    // One define type per entry of rows, in the same order, indexed by id - 1. It must grow with
    // rows: the 12 entries here match the 12 rows above.
    const ub2 define_types[] = {SQLT_AFC, SQLT_CHR, SQLT_CHR, SQLT_NUM, SQLT_NUM, SQLT_NUM, SQLT_NUM,
                                SQLT_DAT, SQLT_DAT, SQLT_BIN, SQLT_LNG, SQLT_LBI};
    // Counts from 1 so each row gets its own key, and the checks after the loop name rows by this
    // number.
    int id = 0;
    for (const row& r : rows) {
        ++id;
        // Labels any failure inside the loop with the column and row number, e.g. "n #7" for the
        // SQLT_INT row.
        SCOPED_TRACE(std::string(r.column) + " #" + std::to_string(id));
        const std::string col = r.column;
        // The bind list names :1 before :2 although the SQL has :2 first, which relies on binding
        // by name.
        s.ok("insert into rt_types (id, " + col + ") values (:2, :1)", {r.in, {":2", SQLT_INT, int4(id)}});
        // The define type can differ from the bind type: row 7 binds SQLT_INT but reads back with
        // SQLT_NUM.
        const ub2 dty = define_types[id - 1];
        const auto got = s.column("select " + col + " from rt_types where id = " + std::to_string(id), dty,
                                  r.in.csid, r.define_size);
        // Exactly one non-NULL row is required before comparing bytes, since the id is unique.
        ASSERT_EQ(got.size(), 1u);
        ASSERT_TRUE(got[0].has_value());
        EXPECT_EQ(*got[0], r.back);
    }
    // The values arrived as the values they are, not as bytes that merely come back unchanged.
    EXPECT_EQ(s.text_of("select to_char(n) from rt_types where id = 4"), "123.45");
    // Id 8 is the first SQLT_DAT row and id 4 the first SQLT_NUM row. Reading them through to_char
    // checks the stored value and not only the bytes.
    EXPECT_EQ(s.text_of("select to_char(d, 'YYYY-MM-DD HH24:MI:SS') from rt_types where id = 8"), "2020-01-02 10:11:12");
    // Id 10 is the RAW row; rawtohex shows its stored bytes in uppercase hex.
    EXPECT_EQ(s.text_of("select rawtohex(r) from rt_types where id = 10"), "00FF107F");
    // Id 3 was bound as UTF-16 with a charset id, but this default define reads it as UTF-8, so
    // the text was converted and not stored as raw UTF-16.
    EXPECT_EQ(s.text_of("select nv from rt_types where id = 3"), "\xCE\xA9mega \xE2\x82\xAC");
    // A zero-length text or RAW is NULL, as in Oracle; so is the indicator -1.
    s.ok("insert into rt_types (id, v, r, n) values (100, :1, :2, :3)",
         {{":1", SQLT_CHR, ""}, {":2", SQLT_BIN, ""}, {":3", SQLT_NUM, bytes({0xC1, 0x02}), true}});
    // The NUMBER is bound with is_null set, so its indicator of -1 makes it NULL although the
    // bytes are valid.
    EXPECT_EQ(s.text_of("select count(*) from rt_types where id = 100 and v is null and r is null and n is null"), "1");
    // Bytes that are no NUMBER or DATE are refused, not stored as something else.
    EXPECT_EQ(s.exec("insert into rt_types (id, n) values (101, :1)", {{":1", SQLT_NUM, bytes({0xC1, 0x00})}}).code, 1722);
    // The third DATE byte is 13, and the insert must fail with 1858 instead of storing a value.
    EXPECT_EQ(s.exec("insert into rt_types (id, d) values (101, :1)", {{":1", SQLT_DAT, bytes({120, 120, 13, 1, 1, 1, 1})}}).code, 1858);
    // Committed so the table's rows are not left in an open transaction when the session logs off.
    ASSERT_EQ(s.commit(), OCI_SUCCESS);
}

// Three rows with k values 1, 2 and 2 give updates whose counts are 0, 1 and 2 for keys "0", "1"
// and "2".
TEST(OciPg, RowCountsAndNoData) {
    session s;
    s.ok("drop table if exists rc_t");
    s.ok("create table rc_t (k number, v varchar2(10))");
    s.ok("insert into rc_t values (1, 'a')");
    s.ok("insert into rc_t values (2, 'b')");
    s.ok("insert into rc_t values (2, 'c')");
    // The key is bound as text (SQLT_CHR) against a NUMBER column, so the comparison also tests
    // that conversion.
    for (auto [key, rows] : {std::pair{"0", 0u}, {"1", 1u}, {"2", 2u}}) {
        const result r = s.exec("update rc_t set v = 'z' where k = :1", {{":1", SQLT_CHR, key}});
        EXPECT_EQ(r.status, OCI_SUCCESS);
        EXPECT_EQ(r.rows, rows) << "key " << key;
    }
    // Both k = 2 rows go, so 2; the updates above did not change k.
    EXPECT_EQ(s.exec("delete from rc_t where k = 2").rows, 2u);
    // A one-iteration query without a row is OCI_NO_DATA.
    EXPECT_EQ(s.exec("select v from rc_t where k = 99").status, OCI_NO_DATA);
    // Only checks that a positive session id comes back; its value is not compared.
    EXPECT_GT(s.sid(), 0);
    ASSERT_EQ(s.commit(), OCI_SUCCESS);
}

// Each statement must fail with the Oracle number in the code and a message starting "ORA-" plus
// the number in five digits.
TEST(OciPg, ErrorsCarryOracleNumbers) {
    session s;
    s.ok("drop table if exists err_t");
    // The primary key, NOT NULL and the length of 3 give the unique, NULL and too-long errors in
    // the table below.
    s.ok("create table err_t (k number primary key, v varchar2(3) not null)");
    s.ok("insert into err_t values (1, 'a')");
    struct row {
        const char* sql;
        sb4 code;
    } rows[] = {
        {"insert into err_t values (1, 'b')", 1},
        {"insert into err_t (k) values (2)", 1400},
        {"insert into err_t values (3, '')", 1400},  // the empty string is NULL
        {"select * from no_such_table", 942},
        {"update err_t set nope = 1", 904},
        {"insert into err_t values (4, 'abcd')", 12899},
        {"begin null; end;", 6550},
    };
    for (const row& r : rows) {
        // Runs on the same session after each failure, so this also shows a failed statement
        // leaves the session able to run the next one.
        const result x = s.exec(r.sql);
        EXPECT_EQ(x.status, OCI_ERROR) << r.sql;
        EXPECT_EQ(x.code, r.code) << r.sql << ": " << x.message;
        // 16 bytes fit the longest prefix, "ORA-12899: ", at 11 characters plus the terminator.
        char head[16];
        // %05d pads the number, so code 1 gives "ORA-00001: ".
        std::snprintf(head, sizeof head, "ORA-%05d: ", r.code);
        // rfind(head, 0) == 0 tests that the message starts with the prefix.
        EXPECT_EQ(x.message.rfind(head, 0), 0u) << x.message;
    }
    // Beyond the Oracle number, the message keeps text from the server's own error.
    EXPECT_NE(s.exec("insert into err_t values (1, 'b')").message.find("duplicate key"), std::string::npos);
    // Commits the one good insert; the failed statements left nothing to commit.
    ASSERT_EQ(s.commit(), OCI_SUCCESS);
}

// Oracle rolls back the failed statement only; PostgreSQL would abort the whole transaction.
TEST(OciPg, FailedStatementUndoesOnlyItself) {
    // b is a second connection used only to look at what a has committed.
    session a, b;
    a.ok("drop table if exists slr_t");
    a.ok("create table slr_t (k number primary key)");
    // First statement of a transaction fails: nothing is left open, the next one starts afresh.
    EXPECT_EQ(a.exec("insert into slr_t values (:1)", {{":1", SQLT_CHR, "x"}}).code, 1722);
    // Runs directly after the failed first statement, showing the transaction did not stay in an
    // error state.
    a.ok("insert into slr_t values (1)");
    a.ok("update slr_t set k = 2 where k = 1");
    // Duplicates the row just moved to k = 2, so the update counts as done before this failure.
    EXPECT_EQ(a.exec("insert into slr_t values (2)").code, 1);
    EXPECT_EQ(a.exec("select * from missing_table").code, 942);
    a.ok("insert into slr_t values (3)");
    // b sees no rows, so a's work is still uncommitted after three failures.
    EXPECT_EQ(b.text_of("select count(*) from slr_t"), "0");  // not committed yet
    ASSERT_EQ(a.commit(), OCI_SUCCESS);
    // Only k 2 and 3 remain: the update moved 1 to 2, and the failed inserts added nothing.
    const auto rows = b.column("select k from slr_t order by k");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[0], "2");
    EXPECT_EQ(*rows[1], "3");
}

// A failed statement rebuilds the transaction from its log (rolled back, run again): what the
// transaction did before, in every form, must be there afterwards exactly once and unchanged.
TEST(OciPg, FailedStatementKeepsEveryKindOfEarlierWork) {
    // a does all the work and b checks, at the end, what a commit of a made visible.
    session a, b;
    a.ok("drop table if exists rb_t");
    a.ok("drop sequence if exists rb_s");
    a.ok("create sequence rb_s");
    a.ok("create table rb_t (k number primary key, v varchar2(40))");
    // Names the transaction so that the name can be checked after later failures.
    a.ok("SET TRANSACTION NAME 'TESSMK_DBID_1_XID_0002.003.00000004'");
    a.ok("insert into rb_t values (1, 'plain')");
    // This failure comes before the sequence is used, so any replay of the earlier work does not
    // yet involve nextval.
    EXPECT_EQ(a.exec("insert into rb_t values (1, 'again')").code, 1);  // rebuilt from the transaction's start
    // Not to be run twice: a second nextval would give another key.
    a.ok("insert into rb_t values (rb_s.nextval + 100, 'from the sequence')");
    a.ok("SAVEPOINT SPLCR_1");
    a.ok("insert into rb_t values (10, 'after savepoint')");
    a.ok("update rb_t set v = 'updated' where k = 1");
    // Undoes the insert of 10 and the update of k = 1, so row 1 keeps 'plain'.
    a.ok("ROLLBACK TO SAVEPOINT SPLCR_1");
    a.ok("insert into rb_t values (11, 'x')");
    a.ok("SAVEPOINT SPLCR_2");
    // A session setting between the savepoint and the failures; the later statements must still
    // find rb_t.
    a.ok("alter session set current_schema=\"TESSMARK\"");
    EXPECT_EQ(a.exec("insert into rb_t values (11, 'dup')").code, 1);
    // A second failure right after the first, from a different error.
    EXPECT_EQ(a.exec("insert into rb_t values (12, 'this value is far too long for the column v')").code, 12899);
    // The transaction name and both savepoints survive.
    EXPECT_EQ(a.text_of("select current_setting('tsm.transaction_name')"), "TESSMK_DBID_1_XID_0002.003.00000004");
    a.ok("insert into rb_t values (12, 'y')");
    a.ok("ROLLBACK TO SAVEPOINT SPLCR_2");
    // Rolling back to SPLCR_2 removed 12, while 11 from before that savepoint stays.
    EXPECT_EQ(a.text_of("select count(*) from rb_t where k = 12"), "0");
    EXPECT_EQ(a.text_of("select count(*) from rb_t where k = 11"), "1");
    // Back to the first savepoint: 11 is gone as well, but the rows from before it, 1 and 101,
    // remain.
    a.ok("ROLLBACK TO SAVEPOINT SPLCR_1");
    // A failure after two savepoint rollbacks; the checks that follow show it undid only itself.
    EXPECT_EQ(a.exec("insert into rb_t values (1, 'dup')").code, 1);
    a.ok("insert into rb_t values (13, 'z')");
    EXPECT_EQ(b.text_of("select count(*) from rb_t"), "0");  // still not committed
    ASSERT_EQ(a.commit(), OCI_SUCCESS);
    const auto rows = b.column("select k || ':' || v from rb_t order by k");
    // Rows 1, 13 and 101: 10, 11 and 12 were rolled back and every failed insert left nothing.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(*rows[0], "1:plain");
    EXPECT_EQ(*rows[1], "13:z");
    EXPECT_EQ(*rows[2], "101:from the sequence");  // the sequence's first value, taken once
}

// A long transaction: the log is cut by savepoints, and a failure late in it keeps it all.
// A savepoint taken before the transaction changed anything: returning to it undoes everything
// after it, keeps the transaction's name, works after the log was cut by base savepoints, and
// a failed statement after it undoes only itself.
TEST(OciPg, SavepointAtTheTransactionStart) {
    // One session: savepoint, failures and a long insert loop all run in one transaction until the
    // commit near the end.
    session s;
    s.ok("drop table if exists sp_start");
    s.ok("create table sp_start (k number primary key)");
    s.ok("SET TRANSACTION NAME 'TESSMK_DBID_1_XID_0001.002.00000009'");
    // Taken before any row change, only after the transaction name.
    s.ok("SAVEPOINT SPLCR_1");
    s.ok("insert into sp_start values (1)");
    EXPECT_EQ(s.exec("insert into sp_start values (1)").code, 1);  // undoes only itself
    s.ok("SAVEPOINT SPLCR_2");
    s.ok("insert into sp_start values (2)");
    s.ok("ROLLBACK TO SAVEPOINT SPLCR_2");
    // Rolling back to SPLCR_2 removed row 2, leaving row 1.
    EXPECT_EQ(s.text_of("select count(*) from sp_start"), "1");
    s.ok("ROLLBACK TO SAVEPOINT SPLCR_1");
    // Back to SPLCR_1 removes row 1 as well, so nothing the transaction changed is left.
    EXPECT_EQ(s.text_of("select count(*) from sp_start"), "0");
    EXPECT_EQ(s.text_of("select current_setting('tsm.transaction_name')"), "TESSMK_DBID_1_XID_0001.002.00000009");
    // SPLCR_2 was taken after SPLCR_1, so the rollback to SPLCR_1 removed it and the name is now
    // unknown.
    EXPECT_EQ(s.exec("ROLLBACK TO SAVEPOINT SPLCR_2").code, 1086) << "the later savepoint went with it";
    // Past the length at which the log is cut by a base savepoint, and back to the start again.
    OCIStmt* st = s.prepare("insert into sp_start values (:1)");
    int32_t k = 0;
    OCIBind* bh = nullptr;
    // ":1" with length 2, a 4-byte native int; no indicator, so it is never NULL.
    ASSERT_EQ(OCIBindByName(st, &bh, s.err(), reinterpret_cast<const OraText*>(":1"), 2, &k, 4, SQLT_INT, nullptr, nullptr,
                            nullptr, 0, nullptr, OCI_DEFAULT), OCI_SUCCESS);
    // Inserts keys 10 to 2599, which is 2590 rows in one transaction after the savepoint.
    for (k = 10; k < 2600; ++k) ASSERT_EQ(OCIStmtExecute(s.svc(), st, s.err(), 1, 0, nullptr, nullptr, OCI_DEFAULT), OCI_SUCCESS);
    OCIHandleFree(st, OCI_HTYPE_STMT);
    // Removes all 2590 rows at once.
    s.ok("ROLLBACK TO SAVEPOINT SPLCR_1");
    s.ok("insert into sp_start values (3)");
    ASSERT_EQ(s.commit(), OCI_SUCCESS);
    // Only row 3, inserted after the rollback, is committed, so count 1 and sum 3.
    EXPECT_EQ(s.text_of("select count(*) || ' ' || sum(k) from sp_start"), "1 3");
}

TEST(OciPg, FailedStatementLateInALongTransaction) {
    // A single session with one prepared insert executed 4500 times, with a duplicate insert every
    // 1500 rows.
    session a;
    a.ok("drop table if exists rb_long");
    a.ok("create table rb_long (k number primary key)");
    // Prepared once; its handle stays open while the exec calls below use their own statements.
    OCIStmt* st = a.prepare("insert into rb_long values (:1)");
    int32_t k = 0;
    OCIBind* bh = nullptr;
    ASSERT_EQ(OCIBindByName(st, &bh, a.err(), reinterpret_cast<const OraText*>(":1"), 2, &k, 4, SQLT_INT, nullptr, nullptr,
                            nullptr, 0, nullptr, OCI_DEFAULT), OCI_SUCCESS);
    // k is read by address at each execute, so it runs 1 to 4500 as the inserted keys.
    for (k = 1; k <= 4500; ++k) {
        ASSERT_EQ(OCIStmtExecute(a.svc(), st, a.err(), 1, 0, nullptr, nullptr, OCI_DEFAULT), OCI_SUCCESS) << k;
        // At k = 1500, 3000 and 4500 the transaction is long, and a failing duplicate of key 1
        // must undo only itself.
        if (k % 1500 == 0) {
            EXPECT_EQ(a.exec("insert into rb_long values (1)").code, 1) << k;
        }
    }
    OCIHandleFree(st, OCI_HTYPE_STMT);
    ASSERT_EQ(a.commit(), OCI_SUCCESS);
    // All 4500 rows, and 1 + 2 + ... + 4500 = 4500 * 4501 / 2 = 10127250, so no row was lost or
    // inserted twice.
    EXPECT_EQ(a.text_of("select count(*) || ' ' || sum(k) from rb_long"), "4500 10127250");
}

// When the statements do not run again as they first did (here a failed insert consumed a
// sequence value that an earlier update's condition reads), the transaction cannot be rebuilt:
// the session ends with ORA-03114, as a lost connection, and nothing of the transaction stays.
TEST(OciPg, TransactionThatCannotBeRebuiltEndsTheSession) {
    // b checks at the end that none of a's uncommitted update survives.
    session a, b;
    a.ok("drop table if exists rb_nr");
    a.ok("drop sequence if exists rb_nr_s");
    a.ok("create sequence rb_nr_s");
    a.ok("create table rb_nr (k number primary key, v number not null)");
    // Five rows k = 1 to 5 with v = 0, committed below with the first nextval.
    for (int i = 1; i <= 5; ++i) a.ok("insert into rb_nr values (" + std::to_string(i) + ", 0)");
    // The sequence's first value, 1, is taken and committed, so last_value starts at 1.
    EXPECT_EQ(a.text_of("select rb_nr_s.nextval from dual"), "1");
    ASSERT_EQ(a.commit(), OCI_SUCCESS);
    // With last_value 1 this updates k = 2 to 5, four rows, in a new uncommitted transaction.
    const result upd = a.exec("update rb_nr set v = 1 where k > (select last_value from rb_nr_s)");
    ASSERT_EQ(upd.rows, 4u);
    // The NOT NULL on v makes this insert fail, but it has already taken a sequence value, so
    // last_value is no longer 1 for the update's condition.
    const result failed = a.exec("insert into rb_nr values (rb_nr_s.nextval + 10, null)");
    // The error seen is 3114, the lost connection. The NOT NULL error it came from is checked in
    // the message below.
    EXPECT_EQ(failed.code, 3114) << failed.message;
    EXPECT_NE(failed.message.find("ORA-01400"), std::string::npos) << failed.message;
    // The session stays unusable: any later statement gets 3114 too.
    EXPECT_EQ(a.exec("select 1 from dual").code, 3114);
    // Sum 0: the four updated rows went with the session and were never committed.
    EXPECT_EQ(b.text_of("select sum(v) from rb_nr"), "0");
}

// Uses the fault-injection test hook: errors PostgreSQL does not raise on demand, at a chosen
// statement and at a commit.
TEST(OciPg, InjectedFaultsFailOneStatementOrTheCommit) {
    // b reads the committed state, while a runs the statements the fault is aimed at.
    session a, b;
    a.ok("drop table if exists fi_t");
    a.ok("create table fi_t (k number primary key, v number)");
    a.ok("insert into fi_t values (1, 0)");
    ASSERT_EQ(a.commit(), OCI_SUCCESS);
    a.ok("update fi_t set v = 1 where k = 1");
    // Arms a fault with Oracle error 8177 for a statement text; only the update setting v = 2
    // below matches it.
    oci_test_inject_fault(8177, "UPDATE FI_T SET V = 2");
    a.ok("update fi_t set v = 5 where k = 1");  // does not match: runs
    const result failed = a.exec("update fi_t set v = 2 where k = 1");
    EXPECT_EQ(failed.code, 8177);
    EXPECT_EQ(failed.message.rfind("ORA-08177: injected by the test hook", 0), 0u) << failed.message;
    // The fault fired once, so clearing finds nothing armed and returns false.
    EXPECT_FALSE(oci_test_clear_fault());  // it fired once and disarmed
    // The same statement now runs, since the fault is spent.
    a.ok("update fi_t set v = 2 where k = 1");
    EXPECT_EQ(a.text_of("select v from fi_t"), "2");
    ASSERT_EQ(a.commit(), OCI_SUCCESS);
    // A failed commit rolls the transaction back.
    a.ok("update fi_t set v = 3 where k = 1");
    // Arms a failing commit; the third argument becomes part of the error.
    oci_test_inject_fault(2091, "commit", "transaction rolled back");
    // The commit reports failure and, per the checks below, the update to v = 3 is undone.
    EXPECT_EQ(a.commit(), OCI_ERROR);
    EXPECT_EQ(a.last_error().code, 2091);
    EXPECT_EQ(b.text_of("select v from fi_t"), "2");
    // a's own view is 2 as well, so the failed commit rolled back, not only kept the change
    // unpublished.
    EXPECT_EQ(a.text_of("select v from fi_t"), "2");
    a.ok("update fi_t set v = 4 where k = 1");
    ASSERT_EQ(a.commit(), OCI_SUCCESS);
    EXPECT_EQ(b.text_of("select v from fi_t"), "4");
    // Armed with a text no statement matches, so it never fires; clearing returns true, which
    // shows a fault still armed.
    oci_test_inject_fault(60, "no statement has this text");
    EXPECT_TRUE(oci_test_clear_fault());
}

TEST(OciPg, SavepointsAndTransactionName) {
    session s;
    s.ok("drop table if exists sp_t");
    s.ok("create table sp_t (k number)");
    s.ok("SET TRANSACTION NAME 'TESSMK_DBID_1_XID_0001.002.00000003'");
    EXPECT_EQ(s.text_of("select current_setting('tsm.transaction_name')"), "TESSMK_DBID_1_XID_0001.002.00000003");
    // A second name in the same transaction is refused with 1453, and the first name stays.
    EXPECT_EQ(s.exec("SET TRANSACTION NAME 'again'").code, 1453);
    s.ok("insert into sp_t values (1)");
    s.ok("SAVEPOINT SPLCR_1000000001");
    s.ok("insert into sp_t values (2)");
    s.ok("SAVEPOINT SPLCR_1000000002");
    s.ok("insert into sp_t values (3)");
    // Undoes the inserts of 2 and 3 and the later savepoint SPLCR_1000000002.
    s.ok("ROLLBACK TO SAVEPOINT SPLCR_1000000001");
    // The later savepoint went with the rollback; an unknown one leaves the transaction usable.
    EXPECT_EQ(s.exec("ROLLBACK TO SAVEPOINT SPLCR_1000000002").code, 1086);
    s.ok("insert into sp_t values (4)");
    ASSERT_EQ(s.commit(OCI_TRANS_WRITENOWAIT | OCI_TRANS_WRITEBATCH), OCI_SUCCESS);
    const auto rows = s.column("select k from sp_t order by k");
    // 1 from before the first savepoint and 4 from after the rollback.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[0], "1");
    EXPECT_EQ(*rows[1], "4");
    // The name belonged to the committed transaction only.
    EXPECT_EQ(s.text_of("select coalesce(current_setting('tsm.transaction_name', true), '')"), "");
    s.ok("SET TRANSACTION NAME 'next'");
    // Ends the transaction that has only a name, leaving no open transaction for logoff.
    ASSERT_EQ(s.rollback(), OCI_SUCCESS);
}

TEST(OciPg, DdlCommitsTheOpenTransaction) {
    // b checks which of a's changes are committed after each DDL.
    session a, b;
    a.ok("drop table if exists ddl_t");
    a.ok("drop table if exists ddl_t2");
    a.ok("create table ddl_t (k number)");
    a.ok("insert into ddl_t values (1)");
    // Before the DDL, b does not see a's insert.
    EXPECT_EQ(b.text_of("select count(*) from ddl_t"), "0");
    // The DDL also covers many Oracle column types, which must be accepted for the table to be
    // created.
    a.ok("create table ddl_t2 (a NUMBER(10,2), b VARCHAR2(10 CHAR), c DATE, d TIMESTAMP(6) WITH TIME ZONE, e RAW(8), "
         "f CLOB, g BLOB, h NCLOB, i NVARCHAR2(4), j CHAR(2), k TIMESTAMP)");
    EXPECT_EQ(b.text_of("select count(*) from ddl_t"), "1");
    // The rollback finds nothing left to undo, since the DDL committed the insert.
    ASSERT_EQ(a.rollback(), OCI_SUCCESS);
    EXPECT_EQ(b.text_of("select count(*) from ddl_t"), "1");
    // A failed DDL commits what came before it too.
    a.ok("insert into ddl_t values (2)");
    // ddl_t already exists, so 955, and the insert of 2 before it is still committed.
    EXPECT_EQ(a.exec("create table ddl_t (k number)").code, 955);
    EXPECT_EQ(b.text_of("select count(*) from ddl_t"), "2");
}

TEST(OciPg, RowLockBlocksUntilCommit) {
    // a holds the row lock, b waits on it from a second thread, and a third session, watch, looks
    // at the server's activity.
    session a, b;
    a.ok("drop table if exists lock_t");
    a.ok("create table lock_t (k number primary key, v number)");
    a.ok("insert into lock_t values (1, 0)");
    ASSERT_EQ(a.commit(), OCI_SUCCESS);
    a.ok("update lock_t set v = 1 where k = 1");
    // std::launch::async runs b.exec on its own thread at once; it blocks on a's lock until a
    // commits. b is not used on the main thread until get().
    auto waiting = std::async(std::launch::async, [&] { return b.exec("update lock_t set v = v + 10 where k = 1"); });
    // b waits on a's row lock: visible as a blocked backend.
    session watch;
    // Counts backends that are blocked by another and are running this update; 1 means b is
    // waiting.
    const std::string blocked = "select count(*) from pg_stat_activity where cardinality(pg_blocking_pids(pid)) > 0 "
                                "and query like 'update lock_t%'";
    bool seen = false;
    // Polls up to 100 times with a 20 ms pause, about two seconds, for b to appear as blocked.
    for (int i = 0; i < 100 && !seen; ++i) {
        seen = watch.text_of(blocked) == "1";
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen);
    // A zero wait that times out shows b's call has not returned while a still holds the lock.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_EQ(a.commit(), OCI_SUCCESS);
    // After a commits, b's update goes ahead; get() waits for it and returns its result.
    const result r = waiting.get();
    EXPECT_EQ(r.status, OCI_SUCCESS) << r.message;
    EXPECT_EQ(r.rows, 1u);
    ASSERT_EQ(b.commit(), OCI_SUCCESS);
    // a set v to 1, and b's v + 10 saw that committed value, so 11.
    EXPECT_EQ(a.text_of("select v from lock_t"), "11");
}

TEST(OciPg, KilledSessionReports28Then3114) {
    // a is the session to be ended; killer ends it and watches for its backend to go.
    session a, killer;
    // The value serves as the backend pid for pg_terminate_backend and pg_stat_activity.
    const int sid = a.sid();
    ASSERT_GT(sid, 0);
    killer.ok("select pg_terminate_backend(" + std::to_string(sid) + ")");
    // Give the server a moment to end the backend.
    for (int i = 0; i < 100; ++i) {
        if (killer.text_of("select count(*) from pg_stat_activity where pid = " + std::to_string(sid)) == "0") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const result first = a.exec("select 1 from dual");
    // The first call after the kill reports 28; the next reports 3114 for a lost connection.
    EXPECT_EQ(first.code, 28) << first.message;
    const result second = a.exec("select 1 from dual");
    EXPECT_EQ(second.code, 3114) << second.message;
    // A commit on the lost session fails as well.
    EXPECT_EQ(a.commit(), OCI_ERROR);
}

TEST(OciPg, SequencesSysdateAndReturningInto) {
    session s;
    s.ok("drop table if exists seq_t");
    s.ok("drop sequence if exists seq_s");
    // A new sequence, so the two nextvals below give 1 and 2.
    s.ok("create sequence seq_s");
    s.ok("create table seq_t (id number, name varchar2(10), created date)");
    s.ok("insert into seq_t values (seq_s.nextval, 'a', sysdate)");
    s.ok("insert into seq_t values (seq_s.nextval, 'b', sysdate)");
    EXPECT_EQ(s.text_of("select max(id) from seq_t"), "2");
    // Both rows were stored with sysdate, so created lies within the last day and is not later
    // than now.
    EXPECT_EQ(s.text_of("select count(*) from seq_t where created <= sysdate and created > sysdate - 1"), "2");
    // "returning ... into" fills the output bind from the changed row.
    OCIStmt* st = s.prepare("update seq_t set name = 'c' where id = :1 returning id * 10 into :x");
    // key 2 selects the second row, so id * 10 returns 20.
    int32_t key = 2, out = 0;
    // An indicator of 0 after execute means a non-NULL value was returned.
    sb2 ind = 0;
    OCIBind* b1 = nullptr;
    OCIBind* b2 = nullptr;
    ASSERT_EQ(OCIBindByName(st, &b1, s.err(), reinterpret_cast<const OraText*>(":1"), 2, &key, 4, SQLT_INT, nullptr,
                            nullptr, nullptr, 0, nullptr, OCI_DEFAULT), OCI_SUCCESS);
    ASSERT_EQ(OCIBindByName(st, &b2, s.err(), reinterpret_cast<const OraText*>(":x"), 2, &out, 4, SQLT_INT, &ind,
                            nullptr, nullptr, 0, nullptr, OCI_DEFAULT), OCI_SUCCESS);
    ASSERT_EQ(OCIStmtExecute(s.svc(), st, s.err(), 1, 0, nullptr, nullptr, OCI_DEFAULT), OCI_SUCCESS);
    EXPECT_EQ(out, 20);
    EXPECT_EQ(ind, 0);
    // Binding a name the statement does not have is Oracle's ORA-01036.
    OCIBind* b3 = nullptr;
    // :nope has five characters; the statement has no such placeholder, so the bind fails with
    // 1036.
    EXPECT_EQ(OCIBindByName(st, &b3, s.err(), reinterpret_cast<const OraText*>(":nope"), 5, &out, 4, SQLT_INT, nullptr,
                            nullptr, nullptr, 0, nullptr, OCI_DEFAULT), OCI_ERROR);
    EXPECT_EQ(s.last_error().code, 1036);
    // Freed after the failed bind, which leaves the statement handle in place.
    OCIHandleFree(st, OCI_HTYPE_STMT);
    ASSERT_EQ(s.commit(), OCI_SUCCESS);
}

TEST(OciPg, CurrentSchemaSwitch) {
    session s;
    // cascade drops an earlier "OTHER" and its table, so the test can run again on the same
    // cluster.
    s.ok("drop schema if exists \"OTHER\" cascade");
    s.ok("create schema \"OTHER\"");
    s.ok("create table \"OTHER\".\"T\" (k number)");
    s.ok("alter session set current_schema=\"OTHER\"");
    // The unqualified "T" resolves to "OTHER"."T" because of the current_schema setting.
    s.ok("insert into \"T\" values (7)");
    s.ok("alter session set current_schema=\"TESSMARK\"");
    // Back in TESSMARK, "T" no longer resolves, so 942.
    EXPECT_EQ(s.exec("insert into \"T\" values (8)").code, 942);
    // The row reached "OTHER"."T", which confirms where the insert went.
    EXPECT_EQ(s.text_of("select k from \"OTHER\".\"T\""), "7");
    ASSERT_EQ(s.commit(), OCI_SUCCESS);
}

// LOB changes as the engine makes them: a locator from "select ... for update" (define) or, for a
// NULL column, from "update ... set col = empty_...() returning col into :locator" (bind); then
// open, write at offsets, trim, erase and close through the locator.
TEST(OciPg, LobWriteTrimEraseThroughLocators) {
    // Each column is handled in turn on one session, and each column's changes are committed
    // before the next.
    session s;
    s.ok("drop table if exists lob_t");
    // The quoted uppercase names are the ones the later quoted statements use.
    s.ok("create table \"LOB_T\" (\"K\" number primary key, \"B\" BLOB, \"C\" CLOB, \"N\" NCLOB)");
    // Only B gets an empty LOB; C and N stay NULL, so those two take the update path below.
    s.ok("insert into \"LOB_T\" (\"K\", \"B\") values (1, empty_blob())");
    // Committed so that the select ... for update below starts a transaction of its own.
    ASSERT_EQ(s.commit(), OCI_SUCCESS);
    struct row {
        const char* column;
        ub2 dty;
        ub2 csid;
        ub1 csfrm;
        const char* empty;
        std::string expected_hex;  // after the changes below
    } rows[] = {
        {"B", SQLT_BLOB, 0, SQLCS_IMPLICIT, "empty_blob()", "6800006C6F000058"},
        {"C", SQLT_CLOB, 0, SQLCS_IMPLICIT, "empty_clob()", "6820206C6F202058"},
        {"N", SQLT_CLOB, OCI_UTF16ID, SQLCS_NCHAR, "empty_clob()", "6820206C6F202058"},
    };
    // One pass per column: get a locator, then open, write, trim, erase and close it, commit, and
    // compare the stored bytes.
    for (const row& r : rows) {
        SCOPED_TRACE(r.column);
        OCILobLocator* loc = nullptr;
        // The locator descriptor is freed at the end of each pass.
        ASSERT_EQ(OCIDescriptorAlloc(s.env(), reinterpret_cast<void**>(&loc), OCI_DTYPE_LOB, 0, nullptr), OCI_SUCCESS);
        int32_t key = 1;
        sb2 ind = 0;
        const std::string col = std::string("\"") + r.column + "\"";
        OCIBind* b = nullptr;
        OCIDefine* d = nullptr;
        ub1 form = r.csfrm;
        // Built with the line breaks and "(1=1)" of the form the comment above the test describes.
        OCIStmt* st = s.prepare("select " + col + " from \"LOB_T\"\nwhere (1=1) and \"K\" = :1\nfor update");
        ASSERT_EQ(OCIBindByName(st, &b, s.err(), reinterpret_cast<const OraText*>(":1"), 2, &key, 4, SQLT_INT, nullptr,
                                nullptr, nullptr, 0, nullptr, OCI_DEFAULT), OCI_SUCCESS);
        // Defines a locator: the buffer is the address of loc, so execute fills loc; ind shows
        // whether the column is NULL.
        ASSERT_EQ(OCIDefineByPos(st, &d, s.err(), 1, &loc, sizeof loc, r.dty, &ind, nullptr, nullptr, OCI_DEFAULT), OCI_SUCCESS);
        // The charset form, for N SQLCS_NCHAR, goes on the define so the locator knows the
        // national form.
        OCIAttrSet(d, OCI_HTYPE_DEFINE, &form, 0, OCI_ATTR_CHARSET_FORM, s.err());
        ASSERT_EQ(OCIStmtExecute(s.svc(), st, s.err(), 1, 0, nullptr, nullptr, OCI_DEFAULT), OCI_SUCCESS) << s.last_error().message;
        OCIHandleFree(st, OCI_HTYPE_STMT);
        // The locator from a NULL column cannot be written, so a fresh locator is taken from the
        // update's returning clause.
        if (ind == -1) {
            // NULL on the target: the update creates the empty LOB and hands back its locator.
            st = s.prepare("update \"LOB_T\" set " + col + "=" + r.empty + " where (1=1) and \"K\" = :1 returning " + col +
                           " into :locator");
            ASSERT_EQ(OCIBindByName(st, &b, s.err(), reinterpret_cast<const OraText*>(":1"), 2, &key, 4, SQLT_INT,
                                    nullptr, nullptr, nullptr, 0, nullptr, OCI_DEFAULT), OCI_SUCCESS);
            OCIBind* lb = nullptr;
            // ":locator" has eight characters; the locator is bound like the define, by address of
            // loc, and filled on execute.
            ASSERT_EQ(OCIBindByName(st, &lb, s.err(), reinterpret_cast<const OraText*>(":locator"), 8, &loc, sizeof loc,
                                    r.dty, &ind, nullptr, nullptr, 0, nullptr, OCI_DEFAULT), OCI_SUCCESS);
            OCIAttrSet(lb, OCI_HTYPE_BIND, &form, 0, OCI_ATTR_CHARSET_FORM, s.err());
            ASSERT_EQ(OCIStmtExecute(s.svc(), st, s.err(), 1, 0, nullptr, nullptr, OCI_DEFAULT), OCI_SUCCESS) << s.last_error().message;
            ub4 rows_changed = 0;
            OCIAttrGet(st, OCI_HTYPE_STMT, &rows_changed, nullptr, OCI_ATTR_ROW_COUNT, s.err());
            EXPECT_EQ(rows_changed, 1u);
            // The returned locator is not NULL after the update.
            EXPECT_EQ(ind, 0);
            OCIHandleFree(st, OCI_HTYPE_STMT);
        } else {
            // B was set to empty_blob() at the start, so only it skips the update.
            EXPECT_STREQ(r.column, "B");  // only B was not NULL
        }
        // Starts at 9 so that writing 0 below is visible as a change.
        ub1 lob_form = 9;
        ASSERT_EQ(OCILobCharSetForm(s.env(), s.err(), loc, &lob_form), OCI_SUCCESS);
        // BLOB has no charset form, so 0; CLOB and NCLOB report the form they were selected with.
        EXPECT_EQ(lob_form, r.dty == SQLT_BLOB ? 0 : r.csfrm);
        // Writes data at a 1-based offset in one piece. For N the text is sent as UTF-16, whose
        // char amount is half the byte count, e.g. "hello" is 10 bytes and 5 characters.
        auto write = [&](const std::string& data, ub8 offset) {
            std::string bytes = r.csid == OCI_UTF16ID ? utf16(data) : data;
            ub8 byte_amount = bytes.size(), char_amount = r.csid == OCI_UTF16ID ? bytes.size() / 2 : bytes.size();
            return OCILobWrite2(s.svc(), s.err(), loc, &byte_amount, &char_amount, offset, bytes.data(), bytes.size(),
                                OCI_ONE_PIECE, nullptr, nullptr, r.csid, r.csfrm);
        };
        ASSERT_EQ(OCILobOpen(s.svc(), s.err(), loc, OCI_LOB_READWRITE), OCI_SUCCESS);
        // Characters 1 to 5 become "hello".
        ASSERT_EQ(write("hello", 1), OCI_SUCCESS) << s.last_error().message;
        // A failed statement in between leaves the written LOB and its locator as they were.
        EXPECT_EQ(s.exec("insert into \"LOB_T\" (\"K\") values (1)").code, 1);
        // Past the end: the gap is padded (zero bytes, or spaces in character LOBs).
        ASSERT_EQ(write("XY", 8), OCI_SUCCESS) << s.last_error().message;
        // Closes the LOB after two writes; trim and erase below work through the closed locator.
        ASSERT_EQ(OCILobClose(s.svc(), s.err(), loc), OCI_SUCCESS);
        // The content was 9 characters, "hello", two padding, "XY"; trimming to 8 drops the "Y".
        ASSERT_EQ(OCILobTrim2(s.svc(), s.err(), loc, 8), OCI_SUCCESS) << s.last_error().message;
        ub8 amount = 2;
        // Erases two characters from offset 2, "el", which become zero bytes or spaces as padding,
        // and reports 2 erased.
        ASSERT_EQ(OCILobErase2(s.svc(), s.err(), loc, &amount, 2), OCI_SUCCESS) << s.last_error().message;
        EXPECT_EQ(amount, 2u);
        amount = 50;  // past the end: only up to the end is erased
        // Offset 9 is past the eight characters, so nothing is erased and the amount reports 0.
        ASSERT_EQ(OCILobErase2(s.svc(), s.err(), loc, &amount, 9), OCI_SUCCESS);
        EXPECT_EQ(amount, 0u);
        EXPECT_EQ(OCILobClose(s.svc(), s.err(), loc), OCI_ERROR);  // not open
        ASSERT_EQ(s.commit(), OCI_SUCCESS);
        // BLOB shows its bytes with rawtohex. CLOB and NCLOB are converted to UTF-8 first, so N,
        // stored from UTF-16, compares to the same hex as C.
        const std::string hex = r.dty == SQLT_BLOB ? "rawtohex(" + col + ")" : "upper(encode(convert_to(" + col + ", 'UTF8'), 'hex'))";
        // Expected eight characters: "h", two erased, "lo", two padding, "X".
        EXPECT_EQ(s.text_of("select " + hex + " from \"LOB_T\" where \"K\" = 1"), r.expected_hex);
        OCIDescriptorFree(loc, OCI_DTYPE_LOB);
    }
}

// The engine's LOB blocks (used when LOBs are not written through locators), as it renders them.
std::string lob_block(const std::string& type, const std::string& column, const std::string& where,
                      const std::string& change) {
    // Every block targets this table; PlsqlLobBlocksWriteTrimErase creates it.
    const std::string table = "\"PLSQL_T\".\"LOBS\"";
    // NCLOB uses empty_CLOB(), so only BLOB has its own empty function.
    const std::string empty = type == "BLOB" ? "BLOB" : "CLOB";
    // A change starting with " l :=" (the erase case) gets a variable l declared, since
    // dbms_lob.erase takes its amount in a variable.
    return "declare lobval " + type + "; r rowid;" + (change.rfind(" l :=", 0) == 0 ? " l number;" : "") +
           "\nbegin\nselect " + column + ", rowid into lobval, r\n from " + table + "\nwhere (1=1)" + where +
           "\nfor update;\nif lobval is null then\nupdate " + table + " set " + column + "=empty_" + empty +
           "() where rowid = r returning " + column + " into lobval;\nend if;\n" + change + "\nend;\n";
}

TEST(OciPg, PlsqlLobBlocksWriteTrimErase) {
    session s;
    // The cascade drop clears what an earlier run left, including any rows.
    s.ok("drop schema if exists \"PLSQL_T\" cascade");
    s.ok("create schema \"PLSQL_T\"");
    s.ok("create table \"PLSQL_T\".\"LOBS\" (\"K\" number primary key, \"B\" BLOB, \"C\" CLOB, \"N\" NCLOB)");
    // Both rows start with every LOB NULL, so each block below takes the "lobval is null" branch
    // on first use.
    s.ok("insert into \"PLSQL_T\".\"LOBS\" (\"K\") values (1)");
    s.ok("insert into \"PLSQL_T\".\"LOBS\" (\"K\") values (2)");
    // Appended after "(1=1)" in each block, so the select matches key :1.
    const std::string key = " AND \"K\" = :1";
    struct row {
        const char* type;
        const char* column;
        ub2 dty;
        ub2 csid;
        int unit;  // bytes per character of the bound data
        const char* expected_hex;
    } const rows[] = {
        {"BLOB", "\"B\"", SQLT_BIN, 0, 1, "6800006C6F000058"},
        {"CLOB", "\"C\"", SQLT_CHR, 0, 1, "6820206C6F202058"},
        {"NCLOB", "\"N\"", SQLT_CHR, OCI_UTF16ID, 2, "6820206C6F202058"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.type);
        auto data = [&](const std::string& t) {
            // Data goes in as :2, in UTF-16 with its charset id for NCLOB, else unchanged.
            return bind_value{":2", r.dty, r.csid ? utf16(t) : t, false, r.csid};
        };
        // The key is bound as text, "1".
        const bind_value k1{":1", SQLT_CHR, "1"};
        // Written into a NULL column, then past its end (the gap padded), trimmed, erased in place.
        s.ok(lob_block(r.type, r.column, key, "dbms_lob.write(lobval, 5, 1, :2);"), {k1, data("hello")});
        // Binds "XYZ" but writes 2 characters at 8, so only "XY" lands, with padding at 6 and 7.
        s.ok(lob_block(r.type, r.column, key, "dbms_lob.write(lobval, 2, 8, :2);"), {k1, data("XYZ")});
        s.ok(lob_block(r.type, r.column, key, "dbms_lob.trim(lobval, 8);"), {k1});
        // The erase variant declares l; rows reports 1 for the block as a whole.
        const result erased = s.exec(lob_block(r.type, r.column, key, " l := 2;\n dbms_lob.erase(lobval, l, 2);"), {k1});
        ASSERT_EQ(erased.status, OCI_SUCCESS) << erased.message;
        EXPECT_EQ(erased.rows, 1u);
        const std::string hex = r.dty == SQLT_BIN ? std::string("rawtohex(") + r.column + ")"
                                                  : std::string("upper(encode(convert_to(") + r.column + ", 'UTF8'), 'hex'))";
        // The same eight characters as the locator test: h, two erased, lo, two padding, X.
        EXPECT_EQ(s.text_of("select " + hex + " from \"PLSQL_T\".\"LOBS\" where \"K\" = 1"), r.expected_hex);
        (void)r.unit;
        // No row, or more than one: what SELECT ... INTO raises, and nothing changed.
        EXPECT_EQ(s.exec(lob_block(r.type, r.column, key, "dbms_lob.trim(lobval, 1);"), {{":1", SQLT_CHR, "99"}}).code, 1403);
        // K > 0 matches both rows, so the select ... into raises 1422.
        EXPECT_EQ(s.exec(lob_block(r.type, r.column, " AND \"K\" > :1", "dbms_lob.trim(lobval, 1);"), {{":1", SQLT_CHR, "0"}}).code,
                  1422);
        // The failed blocks left K = 1 unchanged.
        EXPECT_EQ(s.text_of("select " + hex + " from \"PLSQL_T\".\"LOBS\" where \"K\" = 1"), r.expected_hex);
    }
    // Commits all three columns' changes to both tables.
    ASSERT_EQ(s.commit(), OCI_SUCCESS);
    // Not the engine's blocks: refused as PL/SQL the target cannot run.
    const std::string other_column = lob_block("BLOB", "\"B\"", key, "dbms_lob.trim(lobval, 1);");
    // Each is refused with 6550. The first differs from the engine's form only in the column of
    // its update, by replacing the seven characters set "B".
    const std::string not_ours[] = {
        std::string(other_column).replace(other_column.find("set \"B\""), 7, "set \"C\""),
        "begin other_pkg.sid := :1; end;",
        "begin tsmkapply_pkg.sid := upper(:1); end;",
        "begin sys.dbms_xstream_gg.SET_FOO_TRIGGER_SESSION_CONTXT (fire=>false); end;",
        "declare x number; begin x := 1; end;",
    };
    // :1 is bound for every text, including ones without it; each is expected to fail with 6550.
    for (const std::string& sql : not_ours) EXPECT_EQ(s.exec(sql, {{":1", SQLT_CHR, "1"}}).code, 6550) << sql;
}

// The PL/SQL conflict handler block: the handler function gets the current row (or the key values
// when there is none), whether it was found, an empty key record and the change's new values; its
// result comes back in the output bind.
TEST(OciPg, PlsqlConflictHandlerAndFireOnce) {
    // One session; the handler is a SQL function so its output shows each argument it was passed.
    session s;
    s.ok("drop schema if exists \"PLSQL_C\" cascade");
    s.ok("create schema \"PLSQL_C\"");
    s.ok("create table \"PLSQL_C\".\"CH\" (\"K\" number primary key, \"V\" varchar2(20), \"D\" date)");
    s.ok("insert into \"PLSQL_C\".\"CH\" values (1, 'current', sysdate)");
    // Joins with '|' whether a row was found, the old key and value ('-' for NULL), the new key,
    // value and date, and rec_key's key, which stays NULL and so shows '-'.
    s.ok("create function plsql_c.handler(o plsql_c.ch, f boolean, k plsql_c.ch, n plsql_c.ch) returns text language sql as "
         "'select concat_ws(''|'', f, coalesce(cast(o.k as text), ''-''), coalesce(o.v, ''-''), n.k, n.v, "
         "to_char(n.d, ''YYYY-MM-DD HH24:MI:SS''), coalesce(cast(k.k as text), ''-''))'");
    const std::string table = "\"PLSQL_C\".\"CH\"";
    // fetch chooses whether the block looks up the current row. Without it rec_old_found is false
    // and only the key from :4 is in rec_old.
    auto block = [&](bool fetch) {
        return "declare\nrec_old " + table + "%rowtype;\nrec_old_found boolean;\nrec_new " + table +
               "%rowtype;\nrec_key " + table + "%rowtype;\nbegin\n"
               "select :1, to_date(:2,'yyyy.mm.dd hh24:mi:ss'), :3\ninto rec_new.\"V\", rec_new.\"D\", rec_new.\"K\"\nfrom dual;\n"
               "select :4\ninto rec_old.\"K\"\nfrom dual;\n" +
               (fetch ? "begin\nselect *\ninto rec_old\nfrom " + table +
                            "\nwhere (1=1)  AND \"K\" = :5;\nrec_old_found := true;\nexception when no_data_found then "
                            "rec_old_found:=false;\nend;\n"
                      : std::string("rec_old_found:=false;\n")) +
               ":6 := PLSQL_C.HANDLER(rec_old, rec_old_found, rec_key, rec_new);\nend;\n";
    };
    // Binds :1 to :5 from values and :6 as the output, then runs the block; returns the handler's
    // text, or the error on failure.
    auto run = [&](bool fetch, const std::string& k) {
        OCIStmt* st = s.prepare(block(fetch));
        // :3, :4 and :5 all get the key k; :4 puts it into rec_old.K before any lookup.
        const std::string values[] = {"new, value", "2024.01.02 03:04:05", k, k, k};
        OCIBind* b = nullptr;
        for (int i = 0; i < 5; ++i) {
            const std::string name = ":" + std::to_string(i + 1);
            // Without fetch the block has no :5, so binding it is skipped; the engine binds only
            // names a statement has.
            if (i == 4 && !fetch) break;
            EXPECT_EQ(OCIBindByName(st, &b, s.err(), reinterpret_cast<const OraText*>(name.data()), 2,
                                    const_cast<char*>(values[i].data()), static_cast<sb4>(values[i].size()), SQLT_CHR,
                                    nullptr, nullptr, nullptr, 0, nullptr, OCI_DEFAULT),
                      OCI_SUCCESS);
        }
        // A 200-byte buffer starting as "(?)", so an output that never arrived shows up.
        char out[200] = "(?)";
        sb2 ind = 0;
        // SQLT_STR returns a NUL-terminated string, so out can be read as a C string.
        EXPECT_EQ(OCIBindByName(st, &b, s.err(), reinterpret_cast<const OraText*>(":6"), 2, out, sizeof out, SQLT_STR,
                                &ind, nullptr, nullptr, 0, nullptr, OCI_DEFAULT),
                  OCI_SUCCESS);
        const sword r = OCIStmtExecute(s.svc(), st, s.err(), 1, 0, nullptr, nullptr, OCI_DEFAULT);
        OCIHandleFree(st, OCI_HTYPE_STMT);
        return r == OCI_SUCCESS ? std::string(out) : "error " + s.last_error().message;
    };
    // Key 1 exists, so found is t and the old key and value come from the table.
    EXPECT_EQ(run(true, "1"), "t|1|current|1|new, value|2024-01-02 03:04:05|-");
    // Key 7 is missing: found is f, value is '-', and the old key is still 7 from :4, since the
    // failed select did not replace it.
    EXPECT_EQ(run(true, "7"), "f|7|-|7|new, value|2024-01-02 03:04:05|-");
    // Without the lookup, key 1 looks like a missing row: f, old key 1, value '-'.
    EXPECT_EQ(run(false, "1"), "f|1|-|1|new, value|2024-01-02 03:04:05|-");
    // Trigger fire-once through the replication packages: a setting the target's triggers read.
    EXPECT_EQ(s.text_of("select cast(tsm.fire_once() as text)"), "false");
    s.ok("begin sys.dbms_xstream_gg.SET_FOO_TRIGGER_SESSION_CONTXT (fire=>true); end;");
    EXPECT_EQ(s.text_of("select cast(tsm.fire_once() as text)"), "true");
    // The call through the other package is accepted as well.
    s.ok("begin sys.dbms_streams_adm_utl_invok.SET_FOO_TRIGGER_SESSION_CONTXT (fire=>true); end;");
    ASSERT_EQ(s.commit(), OCI_SUCCESS);
}

// The engine's own objects, created from the shipped Oracle text through the stand-in, then used
// by the engine's bookkeeping statements as it words them.
TEST(OciPg, TargetObjectsTakeTheBookkeepingStatements) {
    // The table and sequence are dropped first so the script's creates succeed and the sequence
    // starts again.
    session s;
    for (const char* t : {"tsmkapply", "tsmkapply_stats", "tsmkapply_ddl_history", "tsmkapply_dict_tables"})
        s.ok(std::string("drop table if exists ") + t);
    s.ok("drop sequence if exists tsmkseq_apply_ddl_history");
    // TSM_TARGET_OBJECTS_SQL names the file of target objects; ASSERT stops the test if it cannot
    // be read.
    std::ifstream in(TSM_TARGET_OBJECTS_SQL);
    ASSERT_TRUE(in) << TSM_TARGET_OBJECTS_SQL;
    std::string line, statement;
    int count = 0;
    bool in_plsql = false;
    while (std::getline(in, line)) {
        // Comment lines are skipped and never join a statement.
        if (line.rfind("--", 0) == 0) continue;
        // At the start of a statement, one with only blanks so far, a line containing "PACKAGE"
        // makes it PL/SQL ending at a line "/".
        if (statement.find_first_not_of(" \n") == std::string::npos) in_plsql = line.find("PACKAGE") != std::string::npos;
        // The "/" line ends the PL/SQL and is not part of it.
        if (in_plsql && line == "/") {
            s.ok(statement);  // PL/SQL keeps its final ";"
            statement.clear();
            ++count;
            continue;
        }
        statement += line + "\n";
        // A plain statement ends at a line ending in ';'; the ';' is removed before running.
        if (!in_plsql && !line.empty() && line.back() == ';') {
            statement.erase(statement.find_last_of(';'));
            s.ok(statement);
            statement.clear();
            ++count;
        }
    }
    // Six statements, PL/SQL units and plain statements together.
    EXPECT_EQ(count, 6);
    // The three identity names that a TSMKAPPLY row is keyed on.
    const std::vector<bind_value> ids = {{":d", SQLT_CHR, "Q1"}, {":m", SQLT_CHR, "MINE1"}, {":a", SQLT_CHR, "APPLY1"}};
    s.ok("insert into TSMKAPPLY (QCF_ID, MINE_PROCESS_NAME, APPLY_PROCESS_NAME) values (:d, :m, :a)", ids);
    // The engine binds only the identity names a statement has (Oracle refuses others, ORA-01036).
    auto with = [&](std::vector<bind_value> more, bool with_mine = true) {
        for (const bind_value& b : ids)
            if (with_mine || b.name != ":m") more.push_back(b);
        return more;
    };
    const result progress = s.exec("update TSMKAPPLY set CURRENT_SCN=:c, LAST_CHANGE_DATE = sysdate, LAST_XID = :x "
                                   "WHERE QCF_ID = :d AND MINE_PROCESS_NAME = :m AND APPLY_PROCESS_NAME = :a",
                                   with({{":c", SQLT_CHR, "123456789012"}, {":x", SQLT_CHR, "0001.002.00000003"}}));
    EXPECT_EQ(progress.status, OCI_SUCCESS) << progress.message;
    // Exactly the row inserted above matched all three identity values.
    EXPECT_EQ(progress.rows, 1u);
    const std::vector<bind_value> counters = {{":l", SQLT_INT, int4(5)}, {":c", SQLT_INT, int4(1)}, {":o", SQLT_INT, int4(4711)},
                                              {":t", SQLT_INT, int4(1)}};
    const result upd = s.exec("update TSMKAPPLY_STATS set lcr_count = lcr_count + :l, conflict_count = conflict_count + :c, "
                              "LAST_CHANGE_DATE = sysdate where object_id = :o AND QCF_ID = :d AND APPLY_PROCESS_NAME = :a "
                              "AND THREADID = :t", with(counters, false));
    // No stats row yet, so 0, and the insert below adds it.
    EXPECT_EQ(upd.rows, 0u);
    s.ok("insert into TSMKAPPLY_STATS (QCF_ID, APPLY_PROCESS_NAME, object_id, lcr_count, conflict_count, threadid, "
         "CREATE_DATE, LAST_CHANGE_DATE) values (:d,:a,:o,:l,:c,:t,sysdate, sysdate)", with(counters, false));
    // The sequence was just created, so ID is 1.
    s.ok("INSERT INTO TSMKAPPLY_DDL_HISTORY (QCF_ID, MINE_PROCESS_NAME, APPLY_PROCESS_NAME, ID, SCHEMA_NAME, OBJECT_NAME, "
         "SQLOP_NUM, SQLOP_NAME, XID, CREATE_DATE, LAST_CHANGE_DATE) VALUES (:d, :m, :a, TSMKSEQ_APPLY_DDL_HISTORY.nextval, "
         ":s, :o, :su, :sa, :x, sysdate, sysdate)",
         with({{":s", SQLT_CHR, "SCOTT"}, {":o", SQLT_CHR, "EMP"}, {":su", SQLT_INT, int4(1)}, {":sa", SQLT_CHR, "CREATE TABLE"},
               {":x", SQLT_CHR, "0001.002.00000003"}}));
    ASSERT_EQ(s.commit(), OCI_SUCCESS);
    EXPECT_EQ(s.text_of("select CURRENT_SCN || ' ' || LAST_XID from TSMKAPPLY"), "123456789012 0001.002.00000003");
    EXPECT_EQ(s.text_of("select lcr_count from TSMKAPPLY_STATS where object_id = 4711"), "5");
    EXPECT_EQ(s.text_of("select ID from TSMKAPPLY_DDL_HISTORY"), "1");
    // TSMKAPPLY_DICT_TABLES has no rows, so the one-iteration query ends in OCI_NO_DATA.
    EXPECT_EQ(s.exec("select source_object_id, coalesce(rename_schema_name,'_') from TSMKAPPLY_DICT_TABLES").status, OCI_NO_DATA);

    // The apply package: its block as the engine prepares it (once per session), with its 14 binds.
    EXPECT_EQ(s.text_of("select cast(tsmkapply_pkg.is_tessmark_session() as text)"), "false");
    // Fourteen binds: ten audit values, then SCN, xid, dtime and conflict_sqlerrm.
    const std::string pkg_block =
        "begin tsmkapply_pkg.sid := :audit_sid;tsmkapply_pkg.serial := :audit_serial;tsmkapply_pkg.cuser := :audit_cuser;"
        "tsmkapply_pkg.luser := :audit_luser;tsmkapply_pkg.cliinfo := :audit_cliinfo;tsmkapply_pkg.osuser := :audit_osuser;"
        "tsmkapply_pkg.machine := :audit_machine;tsmkapply_pkg.osterm := :audit_osterm;tsmkapply_pkg.osproc := :audit_osproc;"
        "tsmkapply_pkg.osprog := :audit_osprog;tsmkapply_pkg.SCN := :SCN;tsmkapply_pkg.xid := :xid;"
        "tsmkapply_pkg.datetime := to_date(:dtime, 'yyyy.mm.dd hh24:mi:ss');"
        "tsmkapply_pkg.conflict_sqlerrm := :conflict_sqlerrm;end;";
    std::vector<bind_value> audit;
    // Each audit bind ":audit_x" gets the value "v_x", so the check below can tell them apart.
    for (const char* n : {"sid", "serial", "cuser", "luser", "cliinfo", "osuser", "machine", "osterm", "osproc", "osprog"})
        audit.push_back({std::string(":audit_") + n, SQLT_CHR, std::string("v_") + n});
    audit.push_back({":SCN", SQLT_CHR, "123456789"});
    audit.push_back({":xid", SQLT_CHR, "0001.002.00000003"});
    audit.push_back({":dtime", SQLT_CHR, "2024.02.29 23:59:58"});
    // An empty bind is NULL, so the check shows 'null' through coalesce.
    audit.push_back({":conflict_sqlerrm", SQLT_CHR, ""});  // empty: NULL
    const result set = s.exec(pkg_block, audit);
    ASSERT_EQ(set.status, OCI_SUCCESS) << set.message;
    // Reads the stored variables through the package's functions; the date comes back as
    // 2024-02-29 from the 'yyyy.mm.dd' text.
    EXPECT_EQ(s.text_of("select tsmkapply_pkg.sid() || ' ' || tsmkapply_pkg.osprog() || ' ' || tsmkapply_pkg.scn() || ' ' || "
                        "tsmkapply_pkg.xid() || ' ' || to_char(tsmkapply_pkg.datetime(), 'YYYY-MM-DD HH24:MI:SS') || ' ' || "
                        "coalesce(tsmkapply_pkg.conflict_sqlerrm(), 'null')"),
              "v_sid v_osprog 123456789 0001.002.00000003 2024-02-29 23:59:58 null");
    // Trigger fire-once through the package, as a session sets it after logon.
    s.ok("begin TSMKAPPLY_PKG.is_tessmark_session := true; end;");
    EXPECT_EQ(s.text_of("select cast(tsmkapply_pkg.is_tessmark_session() as text)"), "true");
    ASSERT_EQ(s.commit(), OCI_SUCCESS);
    // The variables belong to the session.
    session other;
    EXPECT_EQ(other.text_of("select cast(tsmkapply_pkg.is_tessmark_session() as text)"), "false");
    // In the new session, sid() is NULL; the values set above do not show here.
    EXPECT_EQ(other.text_of("select coalesce(tsmkapply_pkg.sid(), 'null')"), "null");
}

}  // namespace

// InitGoogleTest reads the Google Test flags. RUN_ALL_TESTS runs the environment's SetUp first,
// then the tests, then its TearDown, which removes a cluster this program started itself.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
