// The end-of-record flush into a PLOG: complete entries in order, incomplete ones held, forced
// and dropped entries at the commit, the commit entry last; spilling long transactions and
// reading blocks back for rollbacks; the oldest SCN still needed and retirement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/fake_host.h"
#include "mine/dictionary.h"
#include "mine/flush.h"
#include "plog/plog_reader.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "tests/fatal_number.h"

namespace {

// One decoded PLOG entry reduced to what the tests compare. The reader callback keeps only
// transaction and row-data entries, and a tag missing from an entry leaves its field at zero or
// empty.
struct entry_seen {
    uint32_t type = 0, subtype = 0;
    std::string xid;
    uint64_t id = 0;  // TAG_LCR_SEQUENCE_ID: the row number a test gave it
    uint64_t scn = 0;
};

// Rebuilds a 64-bit tag value stored as two 32-bit words, low word first. It yields 0 when the tag
// is absent or its tag_size is not 4. For example, data[0] = 5 and data[1] = 1 give 5 + 2^32 =
// 4294967301.
uint64_t tag_u64(const plog_entry_header_t* e, uint32_t id) {
    const plog_tag_header_t* t = plog_find_tag(e, id);
    return t && t->tag_size == 4 ? t->data[0] | (static_cast<uint64_t>(t->data[1]) << 32) : 0;
}

// SetUp records the current allocation total for each of these purposes and TearDown requires the
// same totals again. So every transaction, node, address array and spill name a test creates must
// be freed by the end. The table is indexed by the negated purpose.
constexpr int kWatched[] = {MEMACC_TRANSACTION, MEMACC_LCR_NODE, MEMACC_LCR_ADDRESSES, MEMACC_SPILL_FILENAME,
                            -5101, -5102, -5103};
constexpr const char kSpillName[] = "Orvane::Tessmark::MineEngine::get_spill_log_name";
// Serves three roles: the thread's current SCN, the SCN that end() writes on commits and
// rollbacks, and the limit passed to every flush. Rows carry SCN 500 instead, so the output shows
// which of the two an entry received.
constexpr uint64_t kSCN = 9000;

class Flush : public ::testing::Test {
protected:
    // Builds parser and reader structures and makes thread 1 an output thread at kSCN. It then
    // opens a fresh PLOG and has the fake host answer the spill-name request with the spill path
    // and 1. Clearing spill_settings_loaded makes each test read the spill settings it set itself.
    void SetUp() override {
        set_debug_level(4 | 32 | 512);
        for (int p : kWatched) baseline.push_back(memory_acc_current_alloc[-p]);
        ps = static_cast<parser_structs_t*>(mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0));
        pc = ps->parser_config;
        rs = static_cast<reader_structs_t*>(mine_initialize_reader_structs(ps));
        th = rs->th_state;
        th->thread = 1;
        th->is_output = 1;
        th->SCN = kSCN;
        pc->dbid_known = 1;
        pc->dbid_raw = 0x1234;
        // The process id in both names keeps separate test processes from sharing files.
        plog = ::testing::TempDir() + std::to_string(getpid()) + "_flush.plog";
        spill = ::testing::TempDir() + std::to_string(getpid()) + "_flush.spill";
        mine_parser_open_plog(ps, plog.c_str(), 1, "miner");
        obj.obj_ = 77001;
        spill_settings_loaded = 0;
        h.answer(kSpillName, [this](const host::args&) {
            return host::values{host::make_value(spill), host::make_value(int64_t{1})};
        });
    }
    // The PLOG is closed only if a test left it open, because entries() closes it itself. Every
    // transaction still listed loses its spill file and is closed before the allocation totals are
    // compared.
    void TearDown() override {
        if (pc->plog) mine_parser_close_plog(ps);
        while (transaction_list_first) {
            spill_disk_unlink(transaction_list_first);
            close_transaction(transaction_list_first->xid);
        }
        spill_settings_loaded = 0;
        spill_enabled = 0;
        unlink(plog.c_str());
        unlink(spill.c_str());
        for (size_t i = 0; i < std::size(kWatched); ++i)
            EXPECT_EQ(memory_acc_current_alloc[-kWatched[i]], baseline[i]) << "purpose " << kWatched[i];
        set_debug_level(0);
    }

    // Opens transaction 1.2.xid3, which entries render as 0001.002.00000001 for xid3 = 1. Setting
    // opened_by_5_2 marks its start as seen, so flushes write its complete rows normally instead
    // of forcing them.
    transaction_list_t* tran(int xid3, uint64_t start_SCN = 500) {
        transaction_list_t* t = open_transaction(1, 2, xid3, start_SCN, 1);
        t->opened_by_5_2 = 1;
        return t;
    }

    // A row entry as the row parser leaves it; `complete`: all parts and both assembly bits.
    open_lcr_list_t* row(transaction_list_t* t, int id, bool complete = true) {
        // The row's block address is 0x1000 + id with slot 1, so later lookups by address find the
        // same node; row 2, for example, sits at 0x1002. The sequence-id tag carries id so the
        // output order can be checked, and the SCN tag is 500.
        open_lcr_list_t* n = find_by_xid_rowid(th, t->xid1, t->xid2, t->xid3, 0x1000 + id, 1, 500);
        lcr_add_rp_info(th, n, 0x1000 + id, 1);
        n->entry_type = static_cast<int>(ETYPE_LCR_DATA);
        n->entry_subtype = static_cast<int>(ESTYPE_LCR_INSERT);
        n->peh->entry_type = ETYPE_LCR_DATA;
        n->peh->entry_subtype = ESTYPE_LCR_INSERT;
        n->peh->obj = &obj;
        new_plog_data_one_longlong(n->peh, TAG_LCR_SEQUENCE_ID, static_cast<uint64_t>(id));
        n->peh->SCN_peh = new_plog_data_one_longlong(n->peh, TAG_SCN, 500);
        n->LCR_id = id;
        n->plog_id = 1;
        if (complete) complete_row(n);
        return n;
    }
    // Undo, redo and object info plus both first-piece and last-piece bits are what the flush
    // accepts as a finished row. Leaving any of them out keeps the row waiting.
    static void complete_row(open_lcr_list_t* n) {
        n->has_undo = n->has_redo = n->has_obj_info = 1;
        n->assembly_status = ASSEMBLY_FIRST_PIECE | ASSEMBLY_LAST_PIECE;
    }
    // Only builds the commit or rollback entry with the xid and kSCN and marks the transaction
    // committed. Nothing reaches the file until the next flush.
    void end(transaction_list_t* t, bool rollback = false) {
        plog_entry_header_t* peh = new_plog_entry_header(t);
        peh->entry_type = ETYPE_TRANSACTIONS;
        peh->entry_subtype = rollback ? ESTYPE_TRAN_ROLLBACK : ESTYPE_TRAN_COMMIT;
        new_plog_data_one_string(peh, TAG_XID, t->xid);
        peh->SCN_peh = new_plog_data_one_longlong(peh, TAG_SCN, kSCN);
        t->commit_lcr = peh;
        t->commited = 1;
    }
    void flush() { check_and_flush_all_trans(th, pc, 1, kSCN); }

    // Closes the PLOG so the reader sees a finished file. Later flushes have nowhere to write, so
    // this is called only after a test's last flush.
    std::vector<entry_seen> entries() {
        mine_parser_close_plog(ps);
        std::vector<entry_seen> out;
        plog_check_file(plog.c_str(), [](const plog_entry_header_t* e, void* ctx) {
            if (e->entry_type != ETYPE_TRANSACTIONS && e->entry_type != ETYPE_LCR_DATA) return;
            entry_seen s;
            s.type = e->entry_type;
            s.subtype = e->entry_subtype;
            if (const plog_tag_header_t* t = plog_find_tag(e, TAG_XID)) s.xid = reinterpret_cast<const char*>(t->data);
            s.id = tag_u64(e, TAG_LCR_SEQUENCE_ID);
            s.scn = tag_u64(e, TAG_SCN);
            static_cast<std::vector<entry_seen>*>(ctx)->push_back(s);
        }, &out);
        return out;
    }
    // Row numbers of the entries, 0 for a commit, -1 for a rollback.
    std::vector<long> ids() {
        std::vector<long> out;
        for (const entry_seen& e : entries()) {
            if (e.type == ETYPE_LCR_DATA) out.push_back(static_cast<long>(e.id));
            else if (e.subtype == ESTYPE_TRAN_COMMIT) out.push_back(0);
            else if (e.subtype == ESTYPE_TRAN_ROLLBACK) out.push_back(-1);
        }
        return out;
    }

    // Values go to the fake host and are read at the next flush that needs them while
    // spill_settings_loaded is 0. A test that changes them midway must also clear that flag, as
    // the block-boundary test does.
    void spill_settings(const char* enabled, int start, int block, int keep) {
        h.setting("_MINE_LCRLIST_SPILL_ENABLED", enabled);
        h.setting("_MINE_LCRLIST_SPILL_SIZE_TO_START", std::to_string(start));
        h.setting("_MINE_LCRLIST_SPILL_BLOCK_SIZE", std::to_string(block));
        h.setting("_MINE_LCRLIST_SPILL_KEEP_IN_MEMORY", std::to_string(keep));
    }
    // Counts nodes still linked in memory. Spilled nodes are unlinked, so the count falls as
    // blocks go to disk.
    static int nodes(const transaction_list_t* t) {
        int n = 0;
        for (const open_lcr_list_t* l = t->open_lcr_list_first; l; l = l->next) ++n;
        return n;
    }
    // Returns null both for a row whose node is spilled and for one never created.
    static open_lcr_list_t* node_of(transaction_list_t* t, uint64_t id) {
        for (open_lcr_list_t* l = t->open_lcr_list_first; l; l = l->next)
            if (l->LCR_id == id) return l;
        return nullptr;
    }
    // A transaction of `count` rows, each written by a flush as it comes (spilling as it goes).
    transaction_list_t* long_transaction(int xid3, int count) {
        transaction_list_t* t = tran(xid3);
        for (int i = 1; i <= count; ++i) {
            row(t, i);
            flush();
        }
        return t;
    }

    host::fake_host h;
    parser_structs_t* ps = nullptr;
    parser_config_t* pc = nullptr;
    reader_structs_t* rs = nullptr;
    parser_thread_state_t* th = nullptr;
    dict_OBJ_t obj{};
    std::string plog, spill;
    std::vector<int> baseline;
};

// ---- Flush ----

TEST_F(Flush, CompleteEntriesGoOutInOrderAndTheCommitLast) {
    transaction_list_t* t = tran(1);
    row(t, 1);
    // Row 2 lacks its pieces, so the first flush writes rows 1 and 3 and holds row 2 as the first
    // unwritten node.
    open_lcr_list_t* second = row(t, 2, false);
    row(t, 3);
    flush();
    EXPECT_EQ(t->open_lcr_list_first_ne, second) << "the incomplete entry waits";
    EXPECT_EQ(second->next_ne, nullptr);
    EXPECT_NE(second->peh, nullptr);
    // The flush clears is_modified, so the test must set it again after completing row 2.
    // Otherwise the next flush would not look at the transaction, as the following test shows.
    EXPECT_EQ(t->is_modified, 0);
    complete_row(second);
    t->is_modified = 1;
    flush();
    EXPECT_EQ(t->open_lcr_list_first_ne, nullptr);
    EXPECT_EQ(nodes(t), 3) << "written nodes stay for rollbacks";
    end(t);
    flush();
    EXPECT_EQ(transaction_list_first, nullptr);
    const std::vector<entry_seen> e = entries();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].id, 1u);
    EXPECT_EQ(e[1].id, 3u);
    EXPECT_EQ(e[2].id, 2u);
    // Row 2 is written after row 3 and takes the SCN of the flush that completed it, kSCN, not its
    // own 500.
    EXPECT_EQ(e[2].scn, kSCN) << "the SCN of the record that completed it";
    EXPECT_EQ(e[3].subtype, ESTYPE_TRAN_COMMIT);
    EXPECT_EQ(e[3].xid, "0001.002.00000001");
}

TEST_F(Flush, UnmodifiedOpenTransactionsAreNotLookedAt) {
    transaction_list_t* t = tran(1);
    row(t, 1);
    // With is_modified cleared the flush skips the transaction and its complete row stays
    // unwritten.
    t->is_modified = 0;
    flush();
    EXPECT_NE(t->open_lcr_list_first_ne, nullptr);
}

TEST_F(Flush, EntriesThatCannotCompleteAreForcedOrDroppedAtTheCommit) {
    struct rule_case {
        const char* name;
        void (*setup)(open_lcr_list_t*);
        int opened_by_5_2;
        bool written;
        const char* message;
    } cases[] = {
        {"discard", [](open_lcr_list_t* n) { complete_row(n); n->discard = 1; }, 1, false, "marked for discard"},
        {"cluster row without key", [](open_lcr_list_t* n) { complete_row(n); n->assembly_status |= ASSEMBLY_CLUSTER_ROW; },
         1, false, "no cluster Key is in the row"},
        {"lock only", [](open_lcr_list_t* n) { n->has_non_undo_redo = 1; }, 1, false, "LKR or similar"},
        {"no data at all", [](open_lcr_list_t*) {}, 1, false, "LCR had to be DISCARDED"},
        {"redo missing", [](open_lcr_list_t* n) { n->has_undo = n->has_obj_info = 1; n->assembly_status = 0x0004; }, 1,
         true, "Commit, but LCR not yet assembled"},
        {"start not seen", complete_row, 0, true, "FORCE flushed"},
        {"forced, not a row", [](open_lcr_list_t* n) { n->has_undo = 1; n->peh->entry_type = ETYPE_CONTROL; }, 1, false,
         "FORCE flushed"},
        {"control record", [](open_lcr_list_t* n) { n->assembly_status = ASSEMBLY_CONTROL_RECORD; }, 1, true,
         "flushed"},
    };
    std::vector<std::pair<std::string, bool>> expect;
    int xid3 = 0;
    // Each case commits one unfinished row in its own transaction, so xid3 doubles as the row id.
    // h.clear() keeps earlier cases' messages out of the search.
    for (const rule_case& c : cases) {
        SCOPED_TRACE(c.name);
        h.clear();
        transaction_list_t* t = tran(++xid3);
        t->opened_by_5_2 = c.opened_by_5_2;
        c.setup(row(t, xid3, false));
        end(t);
        flush();
        EXPECT_NE(h.logged().find(c.message), std::string::npos) << h.logged();
        expect.emplace_back(c.name, c.written);
    }
    EXPECT_EQ(transaction_list_first, nullptr);
    // Indexed by row id, which starts at 1, so slot 0 is never set.
    std::vector<bool> row_seen(expect.size() + 1, false);
    int commits = 0;
    for (const entry_seen& e : entries()) {
        if (e.type == ETYPE_LCR_DATA && e.id <= expect.size()) row_seen[e.id] = true;
        if (e.subtype == ESTYPE_TRAN_COMMIT) ++commits;
    }
    EXPECT_EQ(commits, static_cast<int>(expect.size()));
    for (size_t i = 0; i < expect.size(); ++i) {
        // The control-record case is a row-typed entry written as it stands.
        EXPECT_EQ(row_seen[i + 1], expect[i].second) << expect[i].first;
    }
}

// The first flush forces the row out and sets opened_by_5_2. Row 2 is then written as an ordinary
// complete row without another forced-flush message.
TEST_F(Flush, AStartNotSeenIsForcedOnceAndThenCountsAsStarted) {
    transaction_list_t* t = tran(1);
    t->opened_by_5_2 = 0;
    row(t, 1);
    flush();
    EXPECT_EQ(t->opened_by_5_2, 1);
    EXPECT_NE(h.logged().find("FORCE flushed"), std::string::npos);
    h.clear();
    row(t, 2);
    flush();
    EXPECT_EQ(h.logged().find("FORCE flushed"), std::string::npos);
    EXPECT_EQ(t->open_lcr_list_first_ne, nullptr);
}

TEST_F(Flush, RollbackEndsTheTransactionAndTheApplySidesOwnAreNotWritten) {
    transaction_list_t* rolled = tran(1);
    row(rolled, 1);
    flush();
    end(rolled, true);
    transaction_list_t* own = tran(2);
    // The skip flag drops the row but still writes the commit. The expected output {1, -1, 0} is
    // row 1, the rollback of transaction 1 and the commit of transaction 2.
    own->skip_by_originating_dbid = 1;
    row(own, 2);
    end(own);
    flush();
    EXPECT_EQ(transaction_list_first, nullptr);
    EXPECT_EQ(ids(), (std::vector<long>{1, -1, 0})) << "row 2 is not written, its commit is";
}

// ---- Spill ----

TEST_F(Flush, WithSpillingOffEveryNodeStaysInMemory) {
    // "n" disables spilling even with thresholds of 1, and the host is never asked for a spill
    // name.
    spill_settings("n", 1, 2, 1);
    transaction_list_t* t = long_transaction(1, 40);
    EXPECT_EQ(nodes(t), 40);
    EXPECT_TRUE(h.calls_to(kSpillName).empty());
}

TEST_F(Flush, LongTransactionsSpillOldBlocksAndTheFileGoesAtTheCommit) {
    // Spilling starts at 10 nodes with blocks of 5 and keeps 5. Of 40 rows, at least rows 31 to 40
    // stay linked, and fewer than 20 nodes remain in memory.
    spill_settings("Yes", 10, 5, 5);
    transaction_list_t* t = long_transaction(1, 40);
    EXPECT_LT(nodes(t), 20);
    ASSERT_EQ(h.calls_to(kSpillName).size(), 1u);
    EXPECT_EQ(h.calls_to(kSpillName)[0].text(0), "0001.002.00000001");
    EXPECT_EQ(access(spill.c_str(), F_OK), 0);
    // The newest keep + block sequence numbers are never spilled.
    for (int i = 31; i <= 40; ++i) EXPECT_NE(node_of(t, i), nullptr) << i;
    // Each spilled block's start node stays linked and is followed by a node marked after-spilled.
    // Equal counts show that the starts and their followers pair up.
    int starts = 0, afters = 0;
    for (const open_lcr_list_t* n = t->open_lcr_list_first; n; n = n->next) {
        if (n->spill_status & SPILL_BLOCK_SPILLED) {
            ++starts;
            EXPECT_LT(n->spill_offset_in_file, n->spill_offset_in_file_end);
            ASSERT_NE(n->next, nullptr);
            EXPECT_TRUE(n->next->spill_status & SPILL_AFTER_SPILLED);
        }
        if (n->spill_status & SPILL_AFTER_SPILLED) ++afters;
    }
    EXPECT_GT(starts, 2);
    EXPECT_EQ(starts, afters);
    end(t);
    flush();
    EXPECT_EQ(access(spill.c_str(), F_OK), -1) << "deleted as the host asked";
    const std::vector<long> written = ids();
    // 40 rows in their original order plus the commit, so spilled rows are read back for writing.
    ASSERT_EQ(written.size(), 41u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(written[static_cast<size_t>(i)], i + 1);
}

TEST_F(Flush, ARollbackIntoASpilledBlockReloadsItOnceWithItsRolledBackPieces) {
    spill_settings("y", 1, 4, 2);
    transaction_list_t* t = tran(1);
    for (int i = 1; i <= 3; ++i) {
        row(t, i);
        flush();
    }
    // Row 3's piece was rolled back (and the rollback written) before its node is spilled.
    lcr_mark_rp_rolled_back(th, node_of(t, 3), 0);
    t->rollback_in_progress = 0;
    th->rollback_in_progress = 0;
    for (int i = 4; i <= 12; ++i) {
        row(t, i);
        flush();
    }
    ASSERT_EQ(node_of(t, 2), nullptr) << "spilled";
    ASSERT_EQ(node_of(t, 3), nullptr);

    // Walk back from the newest node: rows 12 down to 4 are rolled back one by one, then the
    // walk must step into the spilled block, pass over row 3 and match row 2.
    rb_info_t rb{};
    // Rows 12 to 4 are looked up by their addresses and marked one by one. A row can be missing
    // because reloading and releasing blocks moves nodes between memory and disk.
    rb.SCN = kSCN;
    for (int i = 12; i >= 4; --i) {
        int rp = -1;
        open_lcr_list_t* n = find_lcr_by_bdba(pc, &rb, th, 0x1000 + i, 1, &rp);
        if (!n) continue;  // a row already back on disk after its block was released
        lcr_mark_rp_rolled_back(th, n, rp);
    }
    int rp = -1;
    // Row 2 is found only by reading its block back, and row 3 is passed over because its only
    // piece is already rolled back.
    open_lcr_list_t* found = find_lcr_by_bdba(pc, &rb, th, 0x1000 + 2, 1, &rp);
    ASSERT_NE(found, nullptr) << "the reloaded node is matched";
    EXPECT_EQ(found->LCR_id, 2);
    EXPECT_EQ(found->spill_status, SPILL_RELOADED_NODE);
    EXPECT_EQ(found->rp_dba[0], 0x1002u);
    open_lcr_list_t* three = node_of(t, 3);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->rp_rolled_back_count, 1) << "the rolled-back flag came back from the file";
    EXPECT_TRUE(lcr_rp_rolled_back(three, 0));
    // Walks back from the reloaded node to its block's start, which stays linked and is now marked
    // reloaded.
    open_lcr_list_t* start = found->prev;
    while (start && !(start->spill_status & SPILL_BLOCK_SPILLED)) start = start->prev;
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(start->spill_status & SPILL_BLOCK_RELOADED);

    // Once released the block is not read again.
    const int before = nodes(t);
    // Releasing returns a positive value, unlinks the reloaded nodes and marks the start released.
    // It also clears the follower's reloaded mark.
    EXPECT_GT(spill_no_longer_needed(th, t, start), 0);
    EXPECT_LT(nodes(t), before);
    EXPECT_TRUE(start->spill_status & SPILL_BLOCK_RELEASED);
    EXPECT_TRUE(start->next->spill_status & SPILL_AFTER_RELEASED);
    EXPECT_FALSE(start->next->spill_status & SPILL_AFTER_RELOADED);
    const int after_release = nodes(t);
    // Resetting the walk's position makes the lookup start from the newest node again. An
    // unchanged node count then shows the released block was not read a second time.
    t->open_lcr_list_last_rollback = nullptr;
    find_lcr_by_bdba(pc, &rb, th, 0x1000 + 2, 1, &rp);
    EXPECT_EQ(nodes(t), after_release);
    end(t);
    flush();
}

// A block used to take whatever followed its start up to the stop sequence number: an entry
// still being assembled (lost), or the node the flush or the rollback walk resumes from (used
// after being freed). A block now holds written nodes only and ends before any such node.
TEST_F(Flush, ASpilledBlockStopsBeforeNodesThatMustStayInMemory) {
    // Spilling stays off at first so the first two flushes only write rows.
    spill_settings("n", 1, 10, 1);
    transaction_list_t* t = tran(1);
    for (int i = 1; i <= 30; ++i) row(t, i, i != 8);
    open_lcr_list_t* pending = node_of(t, 8);
    open_lcr_list_t* resume = node_of(t, 7);
    open_lcr_list_t* rollback = node_of(t, 4);
    // After this flush the write cursor rests at row 7, the last node before the waiting row 8.
    flush();  // rows 1-7 and 9-30 written; row 8 waits
    t->is_modified = 1;
    flush();  // the flush now resumes after row 7
    EXPECT_EQ(t->open_lcr_list_first_all_written, resume);

    // Turning spilling on requires clearing the loaded flag so the next flush reads the new
    // settings.
    spill_settings("y", 1, 10, 1);
    spill_settings_loaded = 0;
    // Pins row 4 as the position a rollback walk would resume from. No block may swallow it.
    t->open_lcr_list_last_rollback = rollback;
    t->is_modified = 1;
    flush();
    EXPECT_EQ(node_of(t, 8), pending);
    EXPECT_NE(pending->peh, nullptr);
    EXPECT_EQ(node_of(t, 7), resume);
    EXPECT_EQ(node_of(t, 4), rollback);
    EXPECT_EQ(t->open_lcr_list_first_all_written, resume);
    EXPECT_EQ(t->open_lcr_list_last_rollback, rollback);
    // Rows 2, 3, 5 and 6 go to disk, while blocks end before rows 4, 7 and 8. Rows 4 and 7 each
    // follow a spilled block and carry the after-spilled mark.
    for (int i : {2, 3, 5, 6}) EXPECT_EQ(node_of(t, i), nullptr) << "row " << i << " spilled";
    EXPECT_TRUE(rollback->spill_status & SPILL_AFTER_SPILLED);
    EXPECT_TRUE(resume->spill_status & SPILL_AFTER_SPILLED);

    complete_row(pending);
    t->is_modified = 1;
    t->open_lcr_list_last_rollback = nullptr;
    flush();
    end(t);
    flush();
    // Row 8 is written after rows 9 to 30, so only the row ids are sorted before checking that
    // none are lost. The commit stays last.
    std::vector<long> written = ids();
    ASSERT_EQ(written.size(), 31u);
    EXPECT_EQ(written.back(), 0);
    std::sort(written.begin(), written.end() - 1);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(written[static_cast<size_t>(i)], i + 1) << "nothing lost";
}

TEST_F(Flush, ASpillBlockThatDoesNotFitItsFileIsAFatalReport) {
    spill_settings("y", 1, 5, 2);
    transaction_list_t* t = long_transaction(1, 12);
    // Finds the first spilled block's start node, whose offsets bound its record in the spill
    // file.
    open_lcr_list_t* start = t->open_lcr_list_first;
    while (start && !(start->spill_status & SPILL_BLOCK_SPILLED)) start = start->next;
    ASSERT_NE(start, nullptr);
    const int before = nodes(t);
    const int64_t saved_end = start->spill_offset_in_file_end;
    // The block's range reaches beyond the file.
    start->spill_offset_in_file_end = saved_end + 4096;
    EXPECT_EQ(fatal_number([&] { reload_spill_block(th, t, start); }), ERR_SPILL_BAD_RECORD);
    start->spill_offset_in_file_end = saved_end;
    // A record's counts claim more than its block holds (chain_count, then rp_count).
    for (long field : {16L, 24L}) {
        SCOPED_TRACE(field);
        // The transaction's own stream may still hold buffered data, so it is flushed before the
        // file is patched through a second handle.
        fflush(t->open_lcr_list_spill_FILE);
        FILE* f = fopen(spill.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        const int32_t huge[2] = {1000, 1000};  // count and its maximum
        // Overwrites a count and its maximum with 1000 at 16 or 24 bytes past the block's start.
        // Either way the reload must fail before linking any node.
        fseek(f, static_cast<long>(start->spill_offset_in_file) + field, SEEK_SET);
        fwrite(huge, sizeof huge, 1, f);
        fclose(f);
        EXPECT_EQ(fatal_number([&] { reload_spill_block(th, t, start); }), ERR_SPILL_BAD_RECORD);
        EXPECT_EQ(nodes(t), before) << "nothing is linked from a record that failed its checks";
    }
}

// ---- SCN limits and retirement ----

TEST_F(Flush, TheOldestActiveSCNIsTheOldestOpenTransaction) {
    // With no open transaction the argument comes back unchanged. Otherwise the result is the
    // smaller of the argument and the oldest start: 1000 gives 500 here, and 400 stays 400.
    EXPECT_EQ(oldest_active_SCN(1000), 1000u);
    tran(1, 700);
    tran(2, 500);
    EXPECT_EQ(oldest_active_SCN(1000), 500u);
    EXPECT_EQ(oldest_active_SCN(400), 400u);

    reader_status_t* st = rs->reader_status;
    st->mine_last_SCN = 450;
    st->mine_next_SCN = 900;
    // While initial_done is 0 the restart point stays at 450. Once it is set, the point moves to
    // the oldest start, 500, and the log shows that value in both decimal and hex.
    st->initial_done = 0;
    EXPECT_EQ(mine_update_SCNs_in_status(rs), 0);
    EXPECT_EQ(st->mine_last_SCN, 450u) << "before anything was written the restart point stays";
    st->initial_done = 1;
    mine_update_SCNs_in_status(rs);
    EXPECT_EQ(st->mine_last_SCN, 500u);
    EXPECT_NE(h.logged().find("OLDEST_ACTIVE_SCN=500=0x1f4"), std::string::npos);
}

TEST_F(Flush, RetiredTransactionsAreCommittedAtTheLimit) {
    transaction_list_t* old = tran(1, 300);
    row(old, 1);
    tran(2, 500);
    // The limit "500" retires only transactions that start before it, so the one at 300 goes and
    // the count is 1. The next flush writes its row and a commit carrying SCN 500.
    EXPECT_EQ(retire_obsolete_transactions("500"), 1) << "a transaction starting at the limit stays";
    EXPECT_NE(h.logged().find("found obsolete transaction 0001.002.00000001"), std::string::npos);
    flush();
    ASSERT_NE(transaction_list_first, nullptr);
    EXPECT_EQ(transaction_list_first->xid3, 2);
    EXPECT_EQ(transaction_list_first->next, nullptr);
    const std::vector<entry_seen> e = entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].id, 1u);
    EXPECT_EQ(e[1].subtype, ESTYPE_TRAN_COMMIT);
    EXPECT_EQ(e[1].scn, 500u);
    EXPECT_EQ(e[1].xid, "0001.002.00000001");
}

}  // namespace
