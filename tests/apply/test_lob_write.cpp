// LOB changes written through locators on the private cluster: a CLOB written in three pieces
// into a column that was NULL (the locator made by the update, then taken from the cache), an
// NCLOB piece of UTF-16 with a character outside the basic plane written twice from the same
// LCR, a BLOB written, trimmed and erased, a piece without a position, and a change whose row
// is missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apply/lob_write.h"
#include "apply/oci_sessions.h"
#include "host/fake_host.h"
#include "runtime/diag.h"
#include "tests/apply/session_text.h"
#include "tests/lcrsql/lcr_sql_golden.h"
#include "tests/oci/private_cluster.h"

namespace {

using lcr_sql_golden::bytes;
using lcr_sql_golden::change;

const bytes KEY_1 = {0xc1, 0x02};
const bytes KEY_2 = {0xc1, 0x03};
const bytes LID_A = {0, 0, 0, 1, 0, 0, 0, 0, 0x0a, 0x01};
const bytes LID_B = {0, 0, 0, 1, 0, 0, 0, 0, 0x0a, 0x02};
const bytes LID_C = {0, 0, 0, 1, 0, 0, 0, 0, 0x0a, 0x03};

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// A LOB change of APP.LOBS row `key`: its key column, then the LOB column with its piece
// (0: no position tag), byte position from 1, LOB id and data.
struct lob_change {
    change c;
    lob_change(uint32_t subtype, const bytes& key, const char* column, const char* type, int piece, uint64_t offset,
               const bytes& lid, const bytes* data)
        : c(subtype, "APP", "LOBS") {
        c.col(1, "K", "NUMBER", TAG_COL_SUPLOG_VALUE, key);
        c.group(2, column, type);
        if (piece) c.tag32(TAG_LOB_POSITION, static_cast<uint32_t>(piece));
        c.tag64(TAG_LOB_OFFSET, offset);
        c.value(TAG_LOB_LOCATOR, lid);
        if (data) c.lob_data(*data);
    }
};

class LobWrite : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_set_engine(engine_kind::apply);
        OCI_init(0);
        params.username = "tessmark";
        params.tns = private_cluster::g_tns;
        params.logon_retry_wait = [](int) {};
        s = get_ora_pooled_connection(params, &applier);
        ok("create schema if not exists app");
        ok("drop table if exists app.lobs");
        ok("create table app.lobs (K NUMBER primary key, C CLOB, N NCLOB, B BLOB)");
        ok("insert into app.lobs (K) values (1)");
        OCITransCommit(s->svchp, s->errhp, OCI_DEFAULT);
        settings.lob_apply_oci = true;
    }
    void TearDown() override {
        lob_locator_cache_release(cache);
        OCITransRollback(s->svchp, s->errhp, OCI_DEFAULT);
        logoff_force(s, nullptr);
        OCI_deinit();
        runtime_set_engine(engine_kind::mine);
    }
    void ok(const std::string& sql) {
        std::string err;
        ASSERT_EQ(exec_simple_SQL_OCI(s, sql, 0, &err), 0) << sql << ": " << err;
    }
    std::string look(const std::string& sql) { return text_on(s, sql); }
    exec_result_t run(lob_change& l) {
        lcr_sql_t st = l.c.sql(settings);
        EXPECT_TRUE(st.is_valid_sql) << st.invalid_reason;
        return execute_LOB_OCI(s, &applier, cache, l.c.lcr(), st.SQL, st.bind_array);
    }

    host::fake_host host;
    apply_session_params_t params;
    session_applier_t applier;
    ora_session_OCI_t* s = nullptr;
    lob_locator_cache_t cache;
    lcr_sql_settings_t settings;
};

TEST_F(LobWrite, PiecesOfAClobIntoANullColumn) {
    const bytes p1 = text("Hello, "), p2 = text("wide "), p3 = text("world");
    lob_change first(ESTYPE_LCR_LOB_WRITE, KEY_1, "C", "CLOB", 2, 1, LID_A, &p1);
    lob_change next(ESTYPE_LCR_LOB_WRITE, KEY_1, "C", "CLOB", 3, 8, LID_A, &p2);
    lob_change last(ESTYPE_LCR_LOB_WRITE, KEY_1, "C", "CLOB", 4, 13, LID_A, &p3);
    EXPECT_EQ(run(first).outcome, exec_outcome::ok);
    EXPECT_EQ(applier.cache_cnt_miss, 2) << "the select found NULL, the update made the empty LOB";
    ASSERT_EQ(cache.entries.size(), 1u);
    EXPECT_TRUE(cache.entries[0].is_open) << "open for the pieces to come";
    EXPECT_EQ(run(next).outcome, exec_outcome::ok);
    EXPECT_EQ(run(last).outcome, exec_outcome::ok);
    EXPECT_EQ(applier.cache_cnt_miss, 2) << "later pieces need no statement";
    EXPECT_FALSE(cache.entries[0].is_open) << "closed after the last piece";
    EXPECT_EQ(look("select C from app.lobs where K = 1"), "Hello, wide world");
}

TEST_F(LobWrite, Utf16PiecesAreWrittenInCharactersFromACopy) {
    // "a", U+1F600 (a surrogate pair) and "é" in big-endian UTF-16, as the redo holds them.
    const bytes utf16 = {0x00, 0x61, 0xd8, 0x3d, 0xde, 0x00, 0x00, 0xe9};
    lob_change w(ESTYPE_LCR_LOB_WRITE, KEY_1, "N", "NCLOB", 1, 1, LID_B, &utf16);
    EXPECT_EQ(run(w).outcome, exec_outcome::ok);
    EXPECT_EQ(look("select N from app.lobs where K = 1"), "a\xf0\x9f\x98\x80\xc3\xa9");
    // The same LCR again (a retry): the same characters, not swapped twice.
    EXPECT_EQ(run(w).outcome, exec_outcome::ok);
    EXPECT_EQ(look("select N from app.lobs where K = 1"), "a\xf0\x9f\x98\x80\xc3\xa9");
}

TEST_F(LobWrite, BlobWrittenTrimmedAndErased) {
    const bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    lob_change w(ESTYPE_LCR_LOB_WRITE, KEY_1, "B", "BLOB", 1, 1, LID_C, &data);
    lob_change erase(ESTYPE_LCR_LOB_ERASE, KEY_1, "B", "BLOB", 0, 2, LID_C, nullptr);
    erase.c.tag64(TAG_LOB_LENGTH, 2);
    lob_change trim(ESTYPE_LCR_LOB_TRIM, KEY_1, "B", "BLOB", 0, 6, LID_C, nullptr);
    EXPECT_EQ(run(w).outcome, exec_outcome::ok);
    EXPECT_EQ(run(erase).outcome, exec_outcome::ok);
    EXPECT_EQ(run(trim).outcome, exec_outcome::ok);
    EXPECT_EQ(look("select encode(B, 'hex') from app.lobs where K = 1"), "010000040506");
}

TEST_F(LobWrite, APieceWithoutPositionIsOpenedAndClosed) {
    const bytes data = text("whole");
    lob_change w(ESTYPE_LCR_LOB_WRITE, KEY_1, "C", "CLOB", 0, 1, LID_A, &data);
    EXPECT_EQ(run(w).outcome, exec_outcome::ok);
    ASSERT_EQ(cache.entries.size(), 1u);
    EXPECT_FALSE(cache.entries[0].is_open);
    EXPECT_EQ(look("select C from app.lobs where K = 1"), "whole");
}

TEST_F(LobWrite, AMissingRowIsNoData) {
    const bytes data = text("x");
    lob_change w(ESTYPE_LCR_LOB_WRITE, KEY_2, "C", "CLOB", 1, 1, LID_A, &data);
    const exec_result_t r = run(w);
    EXPECT_EQ(r.outcome, exec_outcome::no_data);
    EXPECT_EQ(r.err, "Command affected 0 row(s).");
    EXPECT_TRUE(cache.entries.empty());
}

}  // namespace
