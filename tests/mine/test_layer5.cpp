// Redo layer 5 through mine_redo_block into a PLOG: transaction starts, commits and rollbacks,
// session audits, transaction names, changes that cannot be read; and the layer-5 changes of real
// 11.2 records through the element readers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/fake_host.h"
#include "mine/end_of_record.h"
#include "mine/layer5.h"
#include "plog/plog_reader.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "tests/fatal_number.h"
#include "tools/redo_writer/layer5_payloads.h"
#include "tools/redo_writer/redo_writer.h"

namespace {

using redo_fixture::change;
using redo_fixture::record;
using redo_fixture::session_info;
using redo_fixture::undo_options;
using redo_fixture::xid_parts;

// Holds what one transaction entry of the PLOG carries, as decoded by entries(). Each text is
// empty when its tag is missing.
struct entry_seen {
    uint32_t type = 0, subtype = 0;
    std::string xid;
    uint64_t scn = 0;
    std::string sid, serial, cuser, osprog;
};

// The data length is taken as (tag_size − 2) × 4 bytes, and the text stops at the first zero byte
// inside it, so padding is dropped. A tag_size of 2 or less yields an empty text.
std::string tag_text(const plog_entry_header_t* e, uint32_t id) {
    const plog_tag_header_t* t = plog_find_tag(e, id);
    if (!t || t->tag_size <= 2) return "";
    const char* p = reinterpret_cast<const char*>(t->data);
    return std::string(p, strnlen(p, (t->tag_size - 2) * 4));
}

class Layer5 : public ::testing::Test {
protected:
    // Every test starts from new parser and reader state, with file and machine byte order both
    // 1234, a known database id and a PLOG open in the temporary directory. Debug level 512 holds
    // for the whole test and is reset in TearDown.
    void SetUp() override {
        set_debug_level(512);
        ps = static_cast<parser_structs_t*>(mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0));
        pc = ps->parser_config;
        rs = static_cast<reader_structs_t*>(mine_initialize_reader_structs(ps));
        rs->reader_status->dbversion = 10;
        rs->reader_status->endian_file = 1234;
        th = rs->th_state;
        th->endian_file = th->endian_arch = 1234;
        th->compatibility_vsn = 0x0B200000;
        pc->dbid_known = 1;
        pc->dbid_raw = 0x1234;
        // The process id keeps parallel test processes from writing to one another's PLOG.
        plog = ::testing::TempDir() + std::to_string(getpid()) + "_layer5.plog";
        mine_parser_open_plog(ps, plog.c_str(), 1, "miner");
    }
    void TearDown() override {
        // entries() may already have closed the PLOG, so it is closed only if still open.
        if (pc->plog) mine_parser_close_plog(ps);
        while (transaction_list_first) close_transaction(transaction_list_first->xid);
        // The session lists filled by load_session_audit_C are global too, and they are emptied
        // here.
        free_all_preparse_5_19();
        set_debug_level(0);
    }

    // Parses one record of these changes at this SCN (RBA block = its number).
    void run(uint64_t scn, std::vector<change> changes) {
        redo_fixture::log_writer w{redo_fixture::log_options{}};
        record r;
        r.scn = scn;
        r.changes = std::move(changes);
        const std::vector<uint8_t> bytes = w.encode(r);
        // calloc_c zeroes the block info, so every field not set below starts at 0.
        auto* rb = static_cast<rb_info_t*>(calloc_c(-5041, sizeof(rb_info_t)));
        rb->block_type = BLOCK_TYPE_RECORD;
        rb->bytes_read = static_cast<unsigned>(bytes.size());
        rb->rbbuffer = static_cast<unsigned char*>(malloc_c(-5043, static_cast<long long>(bytes.size())));
        memcpy(rb->rbbuffer, bytes.data(), bytes.size());
        rb->seq = 9;
        // block starts at 1, so the first record sits in block 2 and each later one in the next
        // block.
        rb->RBA_block = ++block;
        // The block info is read before the block is parsed.
        mine_read_block_info(rs, rb);
        // A fatal report leaves as an exception. The block is freed before the exception passes
        // on, so tests that expect a fatal report do not leak it.
        try {
            mine_redo_block(ps, rb, rs, 1);
        } catch (...) {
            free_rb_info(rb);
            throw;
        }
        free_rb_info(rb);
    }

    // The transaction entries of the PLOG, in file order.
    std::vector<entry_seen> entries() {
        // Closing flushes the PLOG before it is read, so call entries() only after the last run.
        mine_parser_close_plog(ps);
        std::vector<entry_seen> out;
        plog_check_file(plog.c_str(), [](const plog_entry_header_t* e, void* ctx) {
            if (e->entry_type != ETYPE_TRANSACTIONS) return;
            entry_seen s;
            s.type = e->entry_type;
            s.subtype = e->entry_subtype;
            s.xid = tag_text(e, TAG_XID);
            if (const plog_tag_header_t* t = plog_find_tag(e, TAG_SCN))
                s.scn = t->data[0] | (static_cast<uint64_t>(t->data[1]) << 32);
            s.sid = tag_text(e, TAG_SID);
            s.serial = tag_text(e, TAG_SERIAL);
            s.cuser = tag_text(e, TAG_CURRENT_USER);
            s.osprog = tag_text(e, TAG_OS_PROGRAM_NAME);
            static_cast<std::vector<entry_seen>*>(ctx)->push_back(s);
        }, &out);
        return out;
    }

    static change start(xid_parts x) { return redo_fixture::txn_start_change(x); }
    // Every undo change names object 77001; first and rci are passed through as the undo options.
    static change undo(xid_parts x, bool first, uint8_t rci = 0) {
        undo_options o;
        o.objn = 77001;
        o.first = first;
        o.rci = rci;
        return redo_fixture::undo_change(x, o);
    }
    static change end(xid_parts x, bool rollback) { return redo_fixture::txn_end_change(x, rollback); }

    host::fake_host h;
    parser_structs_t* ps;
    parser_config_t* pc;
    reader_structs_t* rs;
    parser_thread_state_t* th;
    std::string plog;
    uint32_t block = 1;
};

// Each XID is written as usn, slot and sequence in 4, 3 and 8 hex digits, so T1 shows as
// 0001.002.00000010.
const xid_parts T1{1, 2, 0x10}, T2{3, 4, 0x20}, T3{5, 6, 0x30};

TEST_F(Layer5, InterleavedTransactionsWriteStartAuditAndEndInRecordOrder) {
    session_info s;
    s.sid = 7;
    s.serial = 9;
    s.cuser = "SCOTT";
    s.luser = "SCOTT";
    s.osprog = std::string("sqlplus\0junk", 12);  // a text ends at its first zero byte
    // T1 and T2 overlap, and T3 starts while T2 is still open, so the entries must follow record
    // order, not transaction order.
    run(1000, {start(T1), undo(T1, true)});
    run(1001, {start(T2), undo(T2, true), redo_fixture::session_5_19_change(s)});
    run(1002, {undo(T1, false, 1), end(T1, false)});
    run(1003, {start(T3)});
    run(1004, {end(T2, true)});
    s.tran_name = "nightly";
    run(1005, {undo(T3, true), redo_fixture::session_5_20_change(s)});  // no 5.2 in this record
    run(1006, {end(T3, false)});

    const std::vector<entry_seen> e = entries();
    struct {
        uint32_t subtype;
        const char* xid;
        uint64_t scn;
    } want[] = {
        {ESTYPE_TRAN_START, "0001.002.00000010", 1000},    {ESTYPE_TRAN_START, "0003.004.00000020", 1001},
        {ESTYPE_TRAN_AUDIT, "0003.004.00000020", 1001},    {ESTYPE_TRAN_COMMIT, "0001.002.00000010", 1002},
        {ESTYPE_TRAN_START, "0005.006.00000030", 1003},    {ESTYPE_TRAN_ROLLBACK, "0003.004.00000020", 1004},
        {ESTYPE_TRAN_AUDIT, "0005.006.00000030", 1005},    {ESTYPE_TRAN_COMMIT, "0005.006.00000030", 1006},
    };
    // The size is ASSERTed first, so the loop below never indexes past either array.
    ASSERT_EQ(e.size(), std::size(want));
    for (size_t i = 0; i < e.size(); ++i) {
        EXPECT_EQ(e[i].subtype, want[i].subtype) << i;
        EXPECT_EQ(e[i].xid, want[i].xid) << i;
        EXPECT_EQ(e[i].scn, want[i].scn) << i;
    }
    // Entry 2 is T2's audit, built from the 5.19 session change in T2's start record.
    EXPECT_EQ(e[2].sid, "7");
    EXPECT_EQ(e[2].serial, "9");
    EXPECT_EQ(e[2].cuser, "SCOTT");
    EXPECT_EQ(e[2].osprog, "sqlplus");
    // T1 and T3 commit, while T2 rolls back.
    EXPECT_EQ(h.calls_to("Orvane::Tessmark::MineEngine::inc_commit_count").size(), 2u);
    EXPECT_EQ(h.calls_to("Orvane::Tessmark::MineEngine::inc_rollback_count").size(), 1u);
    auto saved = h.calls_to("Orvane::Tessmark::MineEngine::save_persistent_audit_from_C");
    // Only the 5.19 change saves a persistent audit. T3's 5.20 change gives an audit entry but no
    // save.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].integer(0), 7);
    EXPECT_EQ(saved[0].text(2), "SCOTT");
    EXPECT_EQ(saved[0].text(9), "sqlplus");
    EXPECT_EQ(transaction_list_first, nullptr);  // every ended transaction was flushed and closed
}

TEST_F(Layer5, CommitOfAnUnknownTransactionOpensAndWritesIt) {
    // 0x12, 0x3 and 0x456 print as 0012.003.00000456. The PLOG gets the commit alone, with no
    // start entry.
    run(2000, {end({0x12, 0x3, 0x456}, false)});
    const std::vector<entry_seen> e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].subtype, ESTYPE_TRAN_COMMIT);
    EXPECT_EQ(e[0].xid, "0012.003.00000456");
    EXPECT_NE(h.logged().find("[0x0012.003.00000456] Commit on unknown transaction."), std::string::npos);
}

TEST_F(Layer5, StartWithSequenceZeroOpensNothingAndClassesNameSegments) {
    run(2100, {start({0, 1, 0})});
    EXPECT_EQ(transaction_list_first, nullptr);
    // Classes 17 and 18 give segment 1 and class 15 gives segment 0, while class 14 gives -1.
    EXPECT_EQ(undo_segment_from_class(15), 0);
    EXPECT_EQ(undo_segment_from_class(17), 1);
    EXPECT_EQ(undo_segment_from_class(18), 1);
    EXPECT_EQ(undo_segment_from_class(14), -1);
}

TEST_F(Layer5, TransactionNamesAndLoopPrevention) {
    struct {
        int loop_prevention;
        const char* name;
        int skipped;
        bool init_complete;
    } cases[] = {
        {1, "TESSMK_APPLY_7", 1, false},  // the apply side's own transaction
        {0, "TESSMK_APPLY_7", 0, false},  // loop prevention off: no name marks a transaction
        {0, "", 0, false},
        {1, "PAYROLL", 0, false},
        {0, "TESSMK_INIT_COMPLETE", 0, true},
        {1, "TESSMK_INIT_COMPLETE", 0, true},
    };
    uint32_t sqn = 0x100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.clear();
        // The init-complete name sets saw_init_complete, so it is cleared before each case.
        th->saw_init_complete = 0;
        pc->do_apply_loop_prevention = static_cast<uint8_t>(c.loop_prevention);
        // Each case takes a new sequence, from 0x101 on, so find_transaction finds this case's
        // transaction and not an earlier one.
        const xid_parts x{2, 1, ++sqn};
        session_info s;
        s.tran_name = c.name;
        run(3000 + sqn, {start(x), undo(x, true), redo_fixture::session_5_20_change(s)});
        transaction_list_t* t = find_transaction(x.usn, x.slot, static_cast<int>(x.sqn));
        ASSERT_NE(t, nullptr);
        // Only the apply-side name with loop prevention on marks the transaction to be skipped.
        // The init-complete name sets the flag and calls the host once, whether or not loop
        // prevention is on.
        EXPECT_EQ(t->skip_by_originating_dbid, c.skipped);
        EXPECT_EQ(th->saw_init_complete, c.init_complete ? 1 : 0);
        EXPECT_EQ(h.calls_to("Orvane::Tessmark::MineEngine::set_init_completion_flag_from_C").size(),
                  c.init_complete ? 1u : 0u);
    }
}

TEST_F(Layer5, ApplySideNameInALaterRecordMarksTheRecordsTransaction) {
    pc->do_apply_loop_prevention = 1;
    session_info s;
    s.tran_name = "TESSMK_APPLY_1";
    run(4000, {start(T1)});
    // The start came in an earlier record, yet the undo change in this one still ties the name to
    // T1.
    run(4001, {undo(T1, true), redo_fixture::session_5_20_change(s)});  // not fatal any more
    EXPECT_EQ(find_transaction(T1.usn, T1.slot, static_cast<int>(T1.sqn))->skip_by_originating_dbid, 1);
    // A record that names no transaction at all cannot be told apart from a replicated one.
    EXPECT_EQ(fatal_number([&] { run(4002, {redo_fixture::session_5_20_change(s)}); }), ERR_LOOPED_TRAN_WITHOUT_TRAN);
}

TEST_F(Layer5, UnreadableChangesAreReportedWithTheirRecordAndSkipped) {
    // Moves a change to another block class.
    auto with_class = [](change c, uint16_t cls) {
        c.cls = cls;
        return c;
    };
    // Shortens one element of a change to the given size.
    auto cut = [](change c, size_t element, size_t size) {
        c.elements.at(element).resize(size);
        return c;
    };
    struct {
        const char* name;
        change c;
        const char* warning;  // null: traced as an unknown undo header instead
    } cases[] = {
        {"start in class 13", with_class(start(T1), 13), "class 13 is not an undo segment header"},
        {"commit in class 1", with_class(end(T1, false), 1), "class 1 is not an undo segment header"},
        {"short start", cut(start(T1), 0, 28), "shorter than 32 bytes"},
        {"short commit", cut(end(T1, false), 0, 16), "shorter than 20 bytes"},
        {"short undo block header", cut(undo(T1, true), 0, 12), "shorter than 20 bytes"},
        {"short session", cut(redo_fixture::session_5_20_change({}), 0, 2), "shorter than 4 bytes"},
        {"undo header of 30 bytes", cut(undo(T1, true), 1, 30), nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.clear();
        // Every case runs at SCN 5000, but the block number still grows by one with each run.
        run(5000, {c.c});
        EXPECT_EQ(transaction_list_first, nullptr);  // no transaction opened, no negative xid
        if (c.warning) {
            auto w = h.calls_to("::ui_warning");
            ASSERT_EQ(w.size(), 1u);
            EXPECT_EQ(w[0].integer(0), WARN_LAYER5_INVALID_DATA);
            EXPECT_NE(w[0].text(1).find(c.warning), std::string::npos) << w[0].text(1);
            // The RBA shows the log sequence 9 set in run. The block digits are not checked, since
            // the block number grows with each case.
            EXPECT_NE(w[0].text(1).find("RBA 0x000009.0000000"), std::string::npos) << w[0].text(1);
        } else {
            // An undo header cut to 30 bytes (0x1e) is traced as an unknown kt operation rather
            // than warned about.
            EXPECT_NE(h.logged().find("Unknown 5.1 kt operation (0x1e)"), std::string::npos);
        }
        EXPECT_TRUE(h.calls_to("Orvane::Tessmark::MineEngine::inc_commit_count").empty());
    }
    // No case writes any transaction entry.
    EXPECT_TRUE(entries().empty());
}

TEST_F(Layer5, SessionsFromTheHostAndSharedListsAreToldApart) {
    load_session_audit_C(1, 2, "HOSTUSER", "L", "", "", "", "", "", "app");
    load_session_audit_C(1, 4098, "OTHER", "L", "", "", "", "", "", "x");  // same list: |1+4098| mod 4096 = 3
    // Both sessions share one list, and the one loaded second is reached through the first one's
    // next.
    EXPECT_EQ(get_preparse_5_19(0, 1, 2)->next, get_preparse_5_19(0, 1, 4098));
    // With sid and serial swapped, nothing is found, so the lookup matches both values and not
    // just the list.
    EXPECT_EQ(get_preparse_5_19(0, 2, 1), nullptr);
    session_info s;
    s.sid = 1;
    s.serial = 2;
    // The 5.20 change names only sid 1 and serial 2; the user and program come from the session
    // loaded above.
    run(6000, {start(T1), undo(T1, true), redo_fixture::session_5_20_change(s)});
    const std::vector<entry_seen> e = entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].subtype, ESTYPE_TRAN_AUDIT);
    EXPECT_EQ(e[1].cuser, "HOSTUSER");
    EXPECT_EQ(e[1].osprog, "app");
}

TEST_F(Layer5, FakeTransactionsStartAndCommitWithoutTheirChanges) {
    // Only the SCN of the block info is set, since the fake transaction uses no record bytes.
    rb_info_t rb{};
    rb.SCN = 7000;
    th->is_output = 1;
    fake_tran_start(pc, th, FAKE_XID1, FAKE_XID2, FAKE_XID3, &rb);
    fake_tran_commit(pc, th, FAKE_XID1, FAKE_XID2, FAKE_XID3, &rb);
    // The flush writes the fake transaction's start and commit, as the two entries below show.
    check_and_flush_all_trans(pc, &rb, th, 1);
    const std::vector<entry_seen> e = entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].subtype, ESTYPE_TRAN_START);
    EXPECT_EQ(e[1].subtype, ESTYPE_TRAN_COMMIT);
    // The FAKE_XID parts print as 00aa.0bb.000000cc.
    EXPECT_EQ(e[1].xid, "00aa.0bb.000000cc");
}

// ---- Real records: 11.2 and 19c ----

TEST(Layer5Real, ElementsOfRealRecordsGiveTheirTransactions) {
    host::fake_host h;
    std::ifstream f(std::string(TSM_SOURCE_DIR) + "/../shared/realdata/redo-records/records.json");
    // Without the data file, the test is skipped rather than failed.
    if (!f) GTEST_SKIP() << "real data not present";
    nlohmann::json all = nlohmann::json::parse(f);
    int checked = 0;
    for (const auto& item : all) {
        const unsigned compat =
            static_cast<unsigned>(std::stoul(item["log_profile"]["compatibility_vsn"].get<std::string>(), nullptr, 16));
        SCOPED_TRACE(item["id"].get<std::string>());
        std::vector<uint8_t> bytes;
        const std::string hex = item["hex"];
        // Each byte takes two hex digits, and a lone last digit is dropped by the i + 1 < size
        // test.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        byte_view rec(bytes.data(), bytes.size(), item["log_profile"]["byte_order"].get<unsigned>());
        const auto& rules = item["expected"]["rules"];
        rb_info_t rb{};
        rb.bytes_read = static_cast<unsigned>(bytes.size());
        const std::vector<change_frame_t> frames =
            frame_record(rec, rules.contains("record_header") ? rules["record_header"]["header_length"].get<uint32_t>() : 24, &rb,
                         change_header_size_for(compat));
        for (size_t i = 0; i < frames.size(); ++i) {
            const change_frame_t& c = frames[i];
            const auto& want = rules["changes"][i];
            // Only layer 5 changes are checked; other changes' rules are passed over by index.
            if (c.header.layer != 5) continue;
            char xid[32];
            if (c.header.code == 2) {
                chgdata_ktudh_t d;
                // Element 1 of a 5.2 change gives the slot and sequence, while the undo segment
                // comes from the change's class.
                ASSERT_TRUE(read_ktudh(change_element(rec, c, 1), &d));
                snprintf(xid, sizeof xid, "%04x.%03x.%08x", undo_segment_from_class(c.header.cls), d.slt, d.sqn);
                // The change's own decoding reads an 8-bit class: for classes above 255 the undo
                // segment is the one of the record's XID (from its undo records).
                std::string expected = want["xid"].get<std::string>();
                // Only the first four characters, the undo segment, are taken from the record's
                // xid; the slot and sequence stay as the rule gives them.
                if (c.header.cls > 255) expected = rules["xid"].get<std::string>().substr(0, 4) + expected.substr(4);
                EXPECT_EQ(xid, expected);
                ++checked;
            } else if (c.header.code == 1) {
                chgdata_5_1_p2_ktudb_t d;
                // A 5.1 change carries the xid in element 1 and the undo record header in element
                // 2.
                ASSERT_TRUE(read_ktudb(change_element(rec, c, 1), &d));
                snprintf(xid, sizeof xid, "%04x.%03x.%08x", d.xid1, d.xid2, d.xid3);
                EXPECT_EQ(xid, want["xid"].get<std::string>());
                undo_record_header_t u;
                ASSERT_TRUE(read_undo_record_header(change_element(rec, c, 2), &u));
                EXPECT_EQ(u.length, want["undo_hdr_len"].get<int>());
                EXPECT_EQ(u.objn, want["objn"].get<uint32_t>());
                EXPECT_EQ(u.rci, want["rci"].get<int>());
                EXPECT_EQ(std::to_string(u.opc_major) + "." + std::to_string(u.opc_minor), want["undo_opc"].get<std::string>());
                if (u.length == 76 && compat < COMPAT_12C) {
                    EXPECT_EQ(u.prev_ctl_uba1, 0x0d475e7eu);  // the fields after the extra 4 bytes
                }
                ++checked;
            } else if (c.header.code == 20) {
                session_id_t s;
                ASSERT_TRUE(read_session_id(change_element(rec, c, 1), &s));
                if (want.contains("sid")) {
                    // The serial is checked on every version, while the sid check depends on the
                    // version.
                    EXPECT_EQ(s.serial, want["serial"].get<int>());
                    // The decoding reads the sid at 0 in the 8-byte form of 12c on, where two zero
                    // bytes stand; the sid is the 32 bits at 4.
                    if (compat < COMPAT_12C) {
                        EXPECT_EQ(s.sid, static_cast<uint32_t>(want["sid"].get<int>()));
                    } else {
                        EXPECT_EQ(want["sid"].get<int>(), 0);
                        EXPECT_GT(s.sid, 0u);
                    }
                }
                // A 5.20 change is counted even when its rules give no sid.
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 33 + 162 + 6);  // every 5.2, 5.1 and 5.20
}

}  // namespace
