// Transaction assembly: the registry, LCR nodes found by head and chained addresses, row pieces,
// partial rollbacks folded into rollback-to-savepoint records, commit hooks, and the CTAS tables
// whose auxiliary log is reposted at commit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/fake_host.h"
#include "mine/mine_interface.h"
#include "mine/redo_reader.h"
#include "mine/transactions.h"
#include "plog/plog_entry.h"
#include "plog/plog_file_writer.h"
#include "plog/plog_hooks.h"
#include "plog/plog_reader.h"
#include "plog/plog_writer.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "tests/fatal_number.h"
#include "tests/mine/entry_tags.h"

namespace {

using words = std::vector<uint32_t>;

const plog_tag_header_t* tag_of(const plog_entry_header_t* peh, uint32_t id) {
    for (const plog_tag_header_t* t = peh->first; t; t = t->next)
        if (t->tag_id == id) return t;
    return nullptr;
}

uint64_t tag_u64(const plog_entry_header_t* peh, uint32_t id) {
    const plog_tag_header_t* t = tag_of(peh, id);
    if (!t || t->tag_size != 4) return ~0ULL;
    return t->data[0] | (static_cast<uint64_t>(t->data[1]) << 32);
}

// Texts and ids as the file has them: a run of whole tags (the cached XID tag) one tag at a time.
std::string tag_text(const plog_entry_header_t* peh, uint32_t id) {
    const entry_tags tags(peh);
    for (const plog_tag_header_t* t = tags.first(); t; t = t->next)
        if (t->tag_id == id) return std::string(reinterpret_cast<const char*>(t->data));
    return "<none>";
}

std::vector<uint32_t> tag_ids(const plog_entry_header_t* peh) {
    std::vector<uint32_t> ids;
    const entry_tags tags(peh);
    for (const plog_tag_header_t* t = tags.first(); t; t = t->next) ids.push_back(t->tag_id);
    return ids;
}

std::string temp_path(const char* name) { return ::testing::TempDir() + std::to_string(getpid()) + "_" + name; }

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Allocation purposes whose blocks must all be returned by the end of each test.
constexpr int kWatched[] = {MEMACC_TRANSACTION, MEMACC_LCR_NODE, MEMACC_LCR_ADDRESSES, MEMACC_CTAS_REPOST,
                            -5101, -5102, -5103, -5297, -5298, -5299};

// One parser thread, a parser configuration and a redo record, over the recording host. Every
// test leaves the process-wide registries empty and every watched allocation returned.
class TransactionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        set_debug_level(32 | 512);
        th = std::make_unique<parser_thread_state_t>();
        th->thread = 1;
        th->is_output = 1;
        th->current_LCR_id = 100;
        pc = std::make_unique<parser_config_t>();
        pc->plog_id = 3;
        rb = std::make_unique<rb_info_t>();
        rb->SCN = 0x0001000200000003ULL;  // above 32 bits
        rb->RBA1 = 0x21;
        rb->RBA2 = 0x400;
        rb->RBA3 = 0x10;
        for (int p : kWatched) baseline.push_back(memory_acc_current_alloc[-p]);
    }
    void TearDown() override {
        while (transaction_list_first) close_transaction(transaction_list_first->xid);
        while (tables_in_ctas_first) remove_table_in_ctas(tables_in_ctas_first);
        for (size_t i = 0; i < std::size(kWatched); ++i)
            EXPECT_EQ(memory_acc_current_alloc[-kWatched[i]], baseline[i]) << "purpose " << kWatched[i];
        EXPECT_EQ(find_lcr_by_bdba_tran, nullptr);
        set_debug_level(0);
    }

    open_lcr_list_t* row(int xid3, int dba, int slot) { return find_by_xid_rowid(th.get(), 1, 2, xid3, dba, slot, 500); }

    // A row entry as the row parser leaves it: its piece recorded, object information with its
    // LCR number, and, when `written`, already posted by the flush.
    open_lcr_list_t* row_entry(int xid3, int dba, int slot, int lcr_id, bool written) {
        open_lcr_list_t* n = row(xid3, dba, slot);
        lcr_add_rp_info(th.get(), n, dba, slot);
        n->entry_type = ETYPE_LCR_DATA;
        n->entry_subtype = ESTYPE_LCR_UPDATE;
        n->peh->entry_type = ETYPE_LCR_DATA;
        n->LCR_id = lcr_id;
        n->plog_id = pc->plog_id;
        if (written) {
            n->in_write_queue = 1;
            plog_free_entry(n->peh, nullptr);
            n->peh = nullptr;
        }
        return n;
    }

    // Rolls back one row piece the way the row parser does; returns the piece index or -1.
    int roll_back(int dba, int slot, open_lcr_list_t* expected) {
        int rp = -1;
        open_lcr_list_t* n = find_lcr_by_bdba(pc.get(), rb.get(), th.get(), dba, slot, &rp);
        EXPECT_EQ(n, expected) << std::hex << dba << "." << slot;
        if (!n) return -1;
        lcr_mark_rp_rolled_back(th.get(), n, rp);
        return rp;
    }

    host::fake_host h;
    std::unique_ptr<parser_thread_state_t> th;
    std::unique_ptr<parser_config_t> pc;
    std::unique_ptr<rb_info_t> rb;
    std::vector<int> baseline;
};

// ---- Registry ----

using TransactionRegistry = TransactionFixture;

// The transaction's text is the TAG_XID of every entry: it must be exactly what "%04x.%03x.%08x"
// prints, narrow and wide numbers alike.
TEST(TransactionText, IsThePrintfTextOfItsNumbers) {
    const int cases[][3] = {{0, 0, 0},          {1, 2, 3},           {0xa, 0x1f, 0xbeef},     {0xffff, 0xfff, 0x7fffffff},
                            {0x12345, 0x1234, 0x123456789 & 0xfffffff}, {-1, -1, -1}, {0x10000, 0x1000, 0x10000000}};
    for (const auto& c : cases) {
        char want[64], got[XID_TEXT_SIZE];
        snprintf(want, sizeof want, "%04x.%03x.%08x", static_cast<unsigned>(c[0]), static_cast<unsigned>(c[1]),
                 static_cast<unsigned>(c[2]));
        format_xid(got, c[0], c[1], c[2]);
        EXPECT_STREQ(got, want);
    }
}

// The XID tag a transaction's entries carry, laid out once when it opens, is the text tag of
// its XID, narrow and wide numbers alike.
TEST_F(TransactionRegistry, TheXidTagIsTheTextTagOfItsXid) {
    // Texts of 17 to 26 characters: 20 and 24 fill their last word, the terminator takes one more.
    const int cases[][3] = {{0, 0, 0},         {1, 2, 3},         {0xffff, 0xfff, 0x7fffffff}, {0x12345, 0x1234, 0x1234567},
                            {0x123456, 0x1234, 0x1234567}, {0x12345678, 0x123456, 0x1234567}, {-1, -1, -1}};
    for (const auto& c : cases) {
        transaction_list_t* t = open_transaction(c[0], c[1], c[2], 1, 0);
        plog_entry_header_t* cached = new_plog_entry_header(nullptr);
        plog_entry_header_t* text = new_plog_entry_header(nullptr);
        add_xid_tag(cached, t);
        new_plog_data_one_string(text, TAG_XID, t->xid);
        EXPECT_EQ(plog_tag_words(cached), plog_tag_words(text)) << t->xid;
        plog_free_entry(cached, nullptr);
        plog_free_entry(text, nullptr);
    }
}

TEST_F(TransactionRegistry, OpenTwiceReturnsTheSameRecordUnchanged) {
    transaction_list_t* t = open_transaction(0x12, 0x3, 0x456, 0x100000005ULL, 1);
    EXPECT_STREQ(t->xid, "0012.003.00000456");
    EXPECT_STREQ(plog_hook_xid_text(t), "0012.003.00000456");
    EXPECT_EQ(t->start_SCN, 0x100000005LL);
    EXPECT_EQ(t->opened_by_transaction_start, 1);

    EXPECT_EQ(open_transaction(0x12, 0x3, 0x456, 7, 0), t);
    EXPECT_EQ(t->start_SCN, 0x100000005LL);
    EXPECT_EQ(t->opened_by_transaction_start, 1);
    EXPECT_EQ(transaction_list_first, t);
    EXPECT_EQ(transaction_list_last, t);
    EXPECT_NE(h.logged().find("[0012.003.00000456] Transaction ALREADY opened (TBI).\n"), std::string::npos);

    transaction_list_t* u = open_transaction(0x12, 0x3, 0x457, 9, 0);
    EXPECT_EQ(u->opened_by_transaction_start, 0);
    EXPECT_NE(h.logged().find("[0012.003.00000457] Transaction opened (not by 5.2).\n"), std::string::npos);
    EXPECT_EQ(find_transaction(0x12, 0x3, 0x457), u);
    EXPECT_EQ(find_transaction(0x12, 0x4, 0x456), nullptr);
}

TEST_F(TransactionRegistry, CloseUnlinksHeadMiddleAndTailAndIgnoresUnknownXids) {
    transaction_list_t* a = open_transaction(1, 1, 1, 10, 1);
    transaction_list_t* b = open_transaction(1, 1, 2, 10, 1);
    transaction_list_t* c = open_transaction(1, 1, 3, 10, 1);
    find_lcr_by_bdba_tran = c;

    close_transaction(c->xid);  // the tail
    EXPECT_EQ(transaction_list_last, b);
    EXPECT_EQ(find_lcr_by_bdba_tran, nullptr);
    transaction_list_t* d = open_transaction(1, 1, 4, 10, 1);
    EXPECT_EQ(b->next, d);  // appended after the real tail

    close_transaction(b->xid);  // the middle
    EXPECT_EQ(a->next, d);
    close_transaction(a->xid);  // the head
    EXPECT_EQ(transaction_list_first, d);
    EXPECT_EQ(find_transaction(1, 1, 1), nullptr);

    h.clear();
    close_transaction("0009.009.00000009");
    EXPECT_EQ(h.logged(), "[0009.009.00000009] Transaction NOT closed, not found in the list!\n");
    EXPECT_EQ(transaction_list_first, d);
    EXPECT_EQ(transaction_list_last, d);
}

// Many transactions open at once are found by their numbers, also numbers that differ only in
// sign extension, and a closed one is no longer found.
TEST_F(TransactionRegistry, ManyOpenTransactionsAreFoundByNumber) {
    for (int i = 0; i < 2000; ++i) open_transaction(i % 7, i % 31, i, 10, 1);
    transaction_list_t* minus = open_transaction(-1, -1, -1, 10, 0);
    transaction_list_t* ffff = open_transaction(0xffff, 0xffff, -1, 10, 1);
    EXPECT_NE(minus, ffff);
    EXPECT_EQ(find_transaction(-1, -1, -1), minus);
    EXPECT_EQ(find_transaction(0xffff, 0xffff, -1), ffff);
    for (int i = 0; i < 2000; i += 97) {
        transaction_list_t* t = find_transaction(i % 7, i % 31, i);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->xid3, i);
    }
    close_transaction(find_transaction(871 % 7, 871 % 31, 871)->xid);
    EXPECT_EQ(find_transaction(871 % 7, 871 % 31, 871), nullptr);
    EXPECT_EQ(find_transaction(4, 4, 4), transaction_list_first->next->next->next->next);

    // Closing about two in three, in a scattered order, then opening some again: every number
    // still open is found, every closed one is not.
    auto closed = [](int i) { return i != 871 && (i * 7919) % 3 != 0; };
    for (int i = 0; i < 2000; ++i)
        if (closed(i)) close_transaction(find_transaction(i % 7, i % 31, i));
    for (int i = 0; i < 2000; i += 5) {
        if (!closed(i)) continue;
        open_transaction(i % 7, i % 31, i, 10, 1);
    }
    for (int i = 0; i < 2000; ++i) {
        const bool open = i != 871 && (!closed(i) || i % 5 == 0);
        transaction_list_t* t = find_transaction(i % 7, i % 31, i);
        ASSERT_EQ(t != nullptr, open) << i;
        if (t) {
            EXPECT_EQ(t->xid3, i);
        }
    }
    EXPECT_EQ(find_transaction(-1, -1, -1), minus);
}

TEST_F(TransactionRegistry, CloseReleasesNodesStillPendingButKeepsARecordTrackedEntriesName) {
    // Pending nodes and their entries go with the record (checked by the fixture's accounting).
    row_entry(1, 0x100, 1, 0, false);
    row(1, 0x200, 2);
    close_transaction(find_transaction(1, 2, 1)->xid);

    // With entry tracking on, an entry that outlives its transaction keeps the record alive.
    trace_peh = 1;
    transaction_list_t* t = open_transaction(1, 2, 7, 10, 1);
    row(7, 0x300, 1);  // released with the record: not an orphan
    plog_entry_header_t* orphan = new_plog_entry_header(t);
    orphan->entry_type = ETYPE_TRANSACTIONS;
    orphan->entry_subtype = ESTYPE_TRAN_COMMIT;
    h.clear();
    close_transaction(t->xid);
    EXPECT_NE(h.logged().find("Orphan PEH: [0001.002.00000007] 1.4\n"), std::string::npos);
    EXPECT_EQ(h.logged().find("] 0.0\n"), std::string::npos);
    EXPECT_EQ(transaction_list_first, nullptr);
    EXPECT_STREQ(t->xid, "@001.002.00000007");
    plog_free_entry(orphan, nullptr);
    free_c(t);

    // Without orphans the record is released even while tracking.
    t = open_transaction(1, 2, 8, 10, 1);
    close_transaction(t->xid);
    trace_peh = 0;
}

// ---- Nodes ----

using LcrNodes = TransactionFixture;

TEST_F(LcrNodes, FindOrCreateByHeadAndByChainedAddress) {
    const int A = 0x01000010, B = 0x01000020, D = 0x01000040, E = 0x01000050;
    open_lcr_list_t* n1 = row(5, A, 3);
    ASSERT_NE(n1, nullptr);
    transaction_list_t* t = find_transaction(1, 2, 5);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->opened_by_transaction_start, 0);
    EXPECT_EQ(t->start_SCN, 500);
    EXPECT_EQ(t->is_modified, 1);
    EXPECT_EQ(n1->transaction, t);
    EXPECT_EQ(n1->LCR_seq_in_tran, 1u);
    EXPECT_EQ(tag_text(n1->peh, TAG_XID), "0001.002.00000005");
    EXPECT_EQ(n1->peh->transaction, t);

    t->is_modified = 0;
    EXPECT_EQ(row(5, A, 3), n1);
    EXPECT_EQ(t->is_modified, 1);
    EXPECT_NE(h.logged().find("[0001.002.00000005] LCR exists (DBA=0x1000010, slot=0x3), transaction marked as modified."),
              std::string::npos);
    EXPECT_EQ(row(5, A, 4), n1->next) << "another slot is another row";
    open_lcr_list_t* other_slot = n1->next;

    // (B, A): the pending node headed by A takes B into its chain; B then finds it.
    EXPECT_EQ(find_by_xid_rowid_chain(th.get(), 1, 2, 5, B, 3, 500, A, 3), n1);
    ASSERT_EQ(n1->chain_count, 1);
    EXPECT_EQ(n1->chain_dba[0], static_cast<uint32_t>(B));
    EXPECT_EQ(row(5, B, 3), n1);
    // (A, B) once more adds nothing.
    EXPECT_EQ(find_by_xid_rowid_chain(th.get(), 1, 2, 5, A, 3, 500, B, 3), n1);
    EXPECT_EQ(n1->chain_count, 1);

    // Neither address known: a new node headed by the first, chained to the second.
    open_lcr_list_t* n2 = find_by_xid_rowid_chain(th.get(), 1, 2, 5, D, 1, 500, E, 1);
    EXPECT_NE(n2, n1);
    EXPECT_EQ(n2->dba, D);
    EXPECT_EQ(row(5, E, 1), n2);

    // A written node is never matched again: the row gets a new node, numbered without gaps.
    n1->in_write_queue = 1;
    plog_free_entry(n1->peh, nullptr);
    n1->peh = nullptr;
    open_lcr_list_t* n3 = row(5, A, 3);
    EXPECT_NE(n3, n1);
    open_lcr_list_t* n4 = row(5, B, 3);
    EXPECT_NE(n4, n1) << "the chain of a written node is not searched either";
    EXPECT_NE(n4, n3);
    std::vector<uint64_t> seqs;
    for (const open_lcr_list_t* n = t->open_lcr_list_first; n; n = n->next) seqs.push_back(n->LCR_seq_in_tran);
    EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(t->open_lcr_list_last, n4);
    EXPECT_EQ(n3->prev, n2);
    EXPECT_EQ(other_slot->next, n2);

    // No block address: no node.
    EXPECT_EQ(row(5, 0, 1), nullptr);
    EXPECT_NE(h.logged().find("find_by_xid_rowid_i Call on bdba=0"), std::string::npos);
}

TEST_F(LcrNodes, PostedNodesLeaveTheNotWrittenListAndAreNotReused) {
    open_lcr_list_t* start = row(6, LCR_DBA_TRAN_START, 0);
    start->assembly_status = ASSEMBLY_CONTROL_RECORD;
    start->peh->entry_type = start->entry_type = ETYPE_TRANSACTIONS;
    start->peh->entry_subtype = start->entry_subtype = ESTYPE_TRAN_START;
    open_lcr_list_t* r1 = row(6, 0x500, 1);
    open_lcr_list_t* r2 = row(6, 0x600, 1);
    transaction_list_t* t = r1->transaction;

    plog_post4write_lcr_entry(th.get(), pc.get(), start, 0, 500);  // output off: nothing to write
    EXPECT_EQ(start->in_write_queue, 1);
    EXPECT_EQ(start->peh, nullptr);
    EXPECT_NE(h.logged().find("[0001.002.00000006] LCR posted for write (DBA=0xffffffff, slot=0x0"), std::string::npos);
    // The transaction named as its text, from its numbers.
    EXPECT_NE(h.logged().find("[0001.002.00000006] LCR added (DBA=0x600, slot=0x1), transaction marked as modified."),
              std::string::npos);
    plog_post4write_lcr_entry(th.get(), pc.get(), r2, 0, 500);  // the tail of the list
    EXPECT_EQ(t->open_lcr_list_first, start) << "the full list keeps them";
    EXPECT_EQ(t->open_lcr_list_last, r2);

    // Appending finds the real tail of the not-yet-written list, not the posted node.
    open_lcr_list_t* r3 = row(6, 0x700, 1);
    open_lcr_list_t* start2 = row(6, LCR_DBA_TRAN_START, 0);
    EXPECT_NE(start2, start);
    std::vector<open_lcr_list_t*> ne;
    for (open_lcr_list_t* n = t->open_lcr_list_first_ne; n; n = n->next_ne) ne.push_back(n);
    EXPECT_EQ(ne, (std::vector<open_lcr_list_t*>{r1, r3, start2}));
    EXPECT_EQ(r3->prev_ne, r1);
    EXPECT_EQ(t->open_lcr_list_last_ne, start2);
    EXPECT_EQ(find_in_lcr_list(t, 1, 2, 6, 0x500, 1), r1);
    EXPECT_EQ(find_in_lcr_list(t, 1, 2, 6, 0x600, 1), nullptr);
    EXPECT_EQ(find_in_lcr_list(t, 1, 2, 6, 0x500, 2), nullptr);
}

TEST_F(LcrNodes, ZombieTransactionIsFatal) {
    open_lcr_list_t* n = row(8, 0x700, 1);
    n->transaction->checked_and_flushed = 1;
    EXPECT_EQ(fatal_number([&] { row(8, 0x700, 1); }), ERR_ZOMBIE_TRANSACTION);
    EXPECT_EQ(fatal_number([&] { find_by_xid_rowid_chain(th.get(), 1, 2, 8, 0x800, 1, 500, 0x700, 1); }),
              ERR_ZOMBIE_TRANSACTION);
    EXPECT_NE(h.calls_to("::ui_fatal_assert_c").at(0).text(1).find("Request for zombie transaction"), std::string::npos);
}

TEST_F(LcrNodes, ChainAddressesSkipZeroTheHeadAndRepeatsAndGrowByTen) {
    open_lcr_list_t* n = row(9, 0x900, 1);
    EXPECT_EQ(put_new_dbaslot(nullptr, 0x901, 1), nullptr);
    put_new_dbaslot(n, 0, 5);
    put_new_dbaslot(n, 0x900, 1);
    EXPECT_EQ(n->chain_count, 0);
    for (int i = 0; i < 12; ++i) {
        link_rowid_chain_and_suplog(th.get(), n, 0x1000 + i, i, 500);
        put_new_dbaslot(n, 0x1000 + i, i);  // a repeat
    }
    ASSERT_EQ(n->chain_count, 12);
    EXPECT_EQ(n->chain_count_MAX, 20);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(n->chain_dba[i], 0x1000u + i);
        EXPECT_EQ(n->chain_slot[i], static_cast<uint32_t>(i));
    }
    EXPECT_EQ(row(9, 0x100b, 11), n);
}

TEST_F(LcrNodes, RowPiecesRecordRepeatsOnlyWhenNotAdjacent) {
    const int A = 0xA00, B = 0xB00;
    struct {
        const char* name;
        std::vector<std::pair<int, int>> changes;
        std::vector<std::pair<uint32_t, uint32_t>> recorded;
    } cases[] = {
        {"A,A", {{A, 1}, {A, 1}}, {{A, 1}}},
        {"A,B,A", {{A, 1}, {B, 1}, {A, 1}}, {{A, 1}, {B, 1}, {A, 1}}},
        {"same block, other slot", {{A, 1}, {A, 2}}, {{A, 1}, {A, 2}}},
        {"A,A,B,B,A", {{A, 1}, {A, 1}, {B, 1}, {B, 1}, {A, 1}}, {{A, 1}, {B, 1}, {A, 1}}},
    };
    int xid3 = 20;
    for (const auto& c : cases) {
        open_lcr_list_t* n = row(++xid3, A, 1);
        for (auto [dba, slot] : c.changes) lcr_add_rp_info(th.get(), n, dba, slot);
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (int i = 0; i < n->rp_count; ++i) got.emplace_back(n->rp_dba[i], n->rp_slot[i]);
        EXPECT_EQ(got, c.recorded) << c.name;
    }

    // 25 pieces: three growth steps of 10, nothing lost, no piece marked rolled back.
    open_lcr_list_t* n = row(++xid3, A, 1);
    for (int i = 0; i < 25; ++i) lcr_add_rp_info(th.get(), n, 0x2000 + i, i);
    ASSERT_EQ(n->rp_count, 25);
    EXPECT_EQ(n->rp_count_MAX, 30);
    for (int i = 0; i < 25; ++i) {
        EXPECT_EQ(n->rp_dba[i], 0x2000u + i);
        EXPECT_FALSE(lcr_rp_rolled_back(n, i));
    }
}

// ---- Partial rollback ----

using RollbackToSavepoint = TransactionFixture;

TEST_F(RollbackToSavepoint, LastRowsRolledBackGiveOneRecordNamingTheOldestOfThem) {
    pc->add_tag_rba = 1;
    rb->RBA_subseq = 4;
    open_transaction(1, 2, 29, 400, 1);  // another transaction, searched first and not matching
    row_entry(29, 0x7000, 1, 1, true);
    open_lcr_list_t* a = row_entry(30, 0x100, 1, 5, true);
    open_lcr_list_t* b = row_entry(30, 0x200, 1, 6, true);
    open_lcr_list_t* c = row_entry(30, 0x300, 1, 7, false);
    transaction_list_t* t = a->transaction;

    // Undone newest first.
    EXPECT_EQ(roll_back(0x300, 1, c), 0);
    EXPECT_EQ(find_lcr_by_bdba_tran, t);
    EXPECT_EQ(roll_back(0x200, 1, b), 0);
    EXPECT_EQ(t->open_lcr_list_last_rollback, b);
    EXPECT_EQ(t->rollback_in_progress, 1);
    EXPECT_EQ(th->rollback_in_progress, 1);
    EXPECT_EQ(b->rp_dba[0], 0x200u) << "the address itself stays as recorded";

    EXPECT_EQ(rollback_to_plog(pc.get(), th.get(), rb.get()), 1);
    EXPECT_EQ(t->rollback_in_progress, 0);
    open_lcr_list_t* rts = t->open_lcr_list_last;
    ASSERT_NE(rts, c);
    EXPECT_EQ(rts->dba, LCR_DBA_CONTROL);
    EXPECT_EQ(rts->in_write_queue, 0) << "written by the next flush, like any complete entry";
    EXPECT_EQ(rts->assembly_status, ASSEMBLY_CONTROL_RECORD);
    EXPECT_EQ(rts->entry_type, static_cast<int>(ETYPE_TRANSACTIONS));
    EXPECT_EQ(rts->entry_subtype, static_cast<int>(ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT));
    ASSERT_NE(rts->peh, nullptr);
    EXPECT_EQ(rts->peh->entry_type, ETYPE_TRANSACTIONS);
    EXPECT_EQ(rts->peh->entry_subtype, ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT);
    EXPECT_EQ(tag_ids(rts->peh),
              (std::vector<uint32_t>{TAG_XID, TAG_SAVEPOINT_ID, TAG_LCR_SEQUENCE_ID, TAG_RBA, TAG_SCN, TAG_DATETIME}));
    EXPECT_EQ(tag_text(rts->peh, TAG_XID), "0001.002.0000001e");
    EXPECT_EQ(tag_u64(rts->peh, TAG_SAVEPOINT_ID), 3ULL * 1000000000ULL + 6);
    EXPECT_EQ(tag_u64(rts->peh, TAG_LCR_SEQUENCE_ID), 100u);
    EXPECT_EQ(th->current_LCR_id, 101u);
    EXPECT_EQ(tag_u64(rts->peh, TAG_SCN), 0x0001000200000003ULL);
    EXPECT_EQ(rts->peh->SCN_peh, tag_of(rts->peh, TAG_SCN));
    const plog_tag_header_t* rba = tag_of(rts->peh, TAG_RBA);
    EXPECT_EQ(words(rba->data, rba->data + 4), (words{0x21, 0x400, 0x10, 4}));
    EXPECT_EQ(rb->RBA_subseq, 5u);
    EXPECT_EQ(tag_of(rts->peh, TAG_DATETIME)->data[0], 0u);
    EXPECT_NE(h.logged().find("[0001.002.0000001e] Writing ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT to plog, plog_id = 3, "
                              "LCR_id = 6, seq_in_tran=2\n"),
              std::string::npos);

    // Nothing left in progress: a second call writes nothing more.
    EXPECT_EQ(rollback_to_plog(pc.get(), th.get(), rb.get()), 0);
    EXPECT_EQ(t->open_lcr_list_last, rts);
}

TEST_F(RollbackToSavepoint, RollbackOfTheWholeTransactionNamesItsFirstRow) {
    open_lcr_list_t* start = row(31, LCR_DBA_TRAN_START, 0);
    start->entry_type = ETYPE_TRANSACTIONS;
    start->in_write_queue = 1;
    plog_free_entry(start->peh, nullptr);
    start->peh = nullptr;
    open_lcr_list_t* a = row_entry(31, 0x100, 1, 8, true);
    lcr_add_rp_info(th.get(), a, 0x180, 2);  // a second piece of the same row
    open_lcr_list_t* lock_only = row(31, 0x400, 1);  // no pieces: passed over and ignored
    lock_only->entry_type = ETYPE_LCR_DATA;
    open_lcr_list_t* b = row_entry(31, 0x200, 1, 9, false);

    EXPECT_EQ(roll_back(0x200, 1, b), 0);
    EXPECT_EQ(roll_back(0x180, 2, a), 1);
    EXPECT_EQ(lock_only->ignore_rp_count, 1);
    EXPECT_EQ(roll_back(0x100, 1, a), 0);
    EXPECT_EQ(roll_back(0x100, 1, nullptr), -1) << "nothing left to match";
    EXPECT_EQ(rollback_to_plog_one(pc.get(), th.get(), a->transaction, rb.get()), 1);
    EXPECT_EQ(tag_u64(a->transaction->open_lcr_list_last->peh, TAG_SAVEPOINT_ID), 3000000008ULL);
}

TEST_F(RollbackToSavepoint, SavepointWithoutLcrNumberWritesNothing) {
    row_entry(32, 0x100, 1, 4, true);
    open_lcr_list_t* b = row_entry(32, 0x200, 1, 0, false);  // no object information yet
    transaction_list_t* t = b->transaction;
    roll_back(0x200, 1, b);
    EXPECT_EQ(rollback_to_plog(pc.get(), th.get(), rb.get()), 1);
    EXPECT_EQ(t->open_lcr_list_last, b);
    EXPECT_EQ(t->rollback_in_progress, 0);
    EXPECT_EQ(th->current_LCR_id, 100u);
    EXPECT_NE(h.logged().find("[0001.002.00000020] Not writing ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT to plog, plog_id = 3, "
                              "LCR_id = 0\n"),
              std::string::npos);
}

// A transaction lives on one redo thread: another thread's flush of pending rollbacks leaves its
// rollback to its own thread, which numbers the entry in its own range (readers take an entry's
// thread from its number).
TEST_F(RollbackToSavepoint, EachThreadWritesTheRollbacksOfItsOwnTransactions) {
    th->thread = 2;
    th->current_LCR_id = 20000100;
    open_lcr_list_t* a = row_entry(33, 0x100, 1, 10000005, true);  // numbered on thread 1
    open_lcr_list_t* b = row_entry(33, 0x200, 1, 10000006, false);
    transaction_list_t* t = a->transaction;
    roll_back(0x200, 1, b);
    EXPECT_EQ(rollback_to_plog(pc.get(), th.get(), rb.get()), 0) << "thread 2 leaves thread 1's rollback alone";
    EXPECT_EQ(t->rollback_in_progress, 1);
    EXPECT_EQ(t->open_lcr_list_last, b);
    EXPECT_EQ(th->current_LCR_id, 20000100u);

    th->thread = 1;
    th->current_LCR_id = 10000100;
    EXPECT_EQ(rollback_to_plog(pc.get(), th.get(), rb.get()), 1);
    EXPECT_EQ(t->rollback_in_progress, 0);
    ASSERT_NE(t->open_lcr_list_last, b);
    EXPECT_EQ(tag_u64(t->open_lcr_list_last->peh, TAG_LCR_SEQUENCE_ID), 10000100u);
    EXPECT_EQ(tag_u64(t->open_lcr_list_last->peh, TAG_SAVEPOINT_ID), 3ULL * 1000000000ULL + 10000006);
}

// Block addresses use all 32 bits: a rolled-back piece at 0x80000010 must not turn into another
// address (0x7ffffff0 is its two's complement) nor keep matching.
TEST_F(RollbackToSavepoint, HighBlockAddressesAreMatchedByTheirFlagNotTheirSign) {
    const int high = static_cast<int>(0x80000010u);
    const int low = 0x7ffffff0;
    const int min = static_cast<int>(0x80000000u);
    open_lcr_list_t* n = row_entry(33, high, 3, 11, true);
    lcr_add_rp_info(th.get(), n, low, 3);
    lcr_add_rp_info(th.get(), n, min, 3);
    lcr_add_rp_info(th.get(), n, low, 3);
    lcr_add_rp_info(th.get(), n, min, 3);
    ASSERT_EQ(n->rp_count, 5);

    EXPECT_EQ(roll_back(high, 3, n), 0);
    EXPECT_EQ(roll_back(low, 3, n), 1);
    EXPECT_EQ(roll_back(min, 3, n), 2);
    EXPECT_EQ(roll_back(min, 3, n), 4) << "the piece already undone is not matched twice";
    EXPECT_EQ(roll_back(low, 3, n), 3);
    EXPECT_EQ(n->rp_rolled_back_count, 5);
    EXPECT_EQ(n->rp_dba[0], 0x80000010u);
    EXPECT_EQ(n->rp_dba[2], 0x80000000u);
    // The same piece changed again after its rollback is a new piece.
    lcr_add_rp_info(th.get(), n, min, 3);
    EXPECT_EQ(n->rp_count, 6);
    EXPECT_FALSE(lcr_rp_rolled_back(n, 5));

    // The rollback sequence ends; a new change to the high piece is recorded again.
    th->rollback_in_progress = 0;
    open_lcr_list_t* m = row_entry(33, high, 4, 12, false);
    lcr_add_rp_info(th.get(), m, high, 4);
    EXPECT_EQ(m->rp_count, 1);
    int rp = -1;
    EXPECT_EQ(find_lcr_by_bdba(pc.get(), rb.get(), th.get(), high, 4, &rp), m);
    EXPECT_EQ(rp, 0);
}

TEST_F(RollbackToSavepoint, IndexNodesMatchByTheirUndoAddressForAnySlot) {
    open_lcr_list_t* n = row_entry(34, 0x100, 1, 3, false);
    th->undo_uba1 = 0x00c0ffee;
    th->undo_uba2 = 0x12;
    th->undo_uba3 = 0x5;
    lcr_add_uba_info(th.get(), n);
    th->rb_uba1 = 0x00c0ffee;
    th->rb_uba2 = 0x12;
    th->rb_uba3 = 0x5;
    // A leaf block the node never recorded, any slot: matched by the undo record.
    EXPECT_EQ(roll_back(0x999, RP_SLOT_ANY, n), 0);

    // A row node records no undo address: zeros never match an unset rollback address.
    th->rollback_in_progress = 0;
    open_lcr_list_t* m = row_entry(34, 0x200, 1, 4, false);
    th->rb_uba1 = th->rb_uba2 = th->rb_uba3 = 0;
    EXPECT_EQ(roll_back(0x999, RP_SLOT_ANY, nullptr), -1);
    EXPECT_EQ(m->rp_rolled_back_count, 0);
}

TEST_F(RollbackToSavepoint, OverrunIsFatal) {
    transaction_list_t* t = open_transaction(1, 2, 35, 10, 1);
    t->rollback_in_progress = 1;
    EXPECT_EQ(fatal_number([&] { rollback_to_plog_one(pc.get(), th.get(), t, rb.get()); }), ERR_ROLLBACK_LIST_OVERRUN);
}

// ---- Commit hooks ----

using TransactionCommitHooks = TransactionFixture;

TEST_F(TransactionCommitHooks, RunInRegistrationOrderAndLeftoversAreReleased) {
    transaction_list_t* t = open_transaction(1, 2, 40, 10, 1);
    for (int i = 1; i <= 3; ++i) {
        auto* ch = static_cast<commit_hook_t*>(calloc_c(-5297, sizeof(commit_hook_t)));
        ch->hook_op = i == 2 ? COMMIT_HOOK_EXCLUDE : COMMIT_HOOK_CTAS;
        ch->ctas_object_id = 100 + i;
        ch->ctas_object_name = strdup_c(-5298, "T");
        ch->next = reinterpret_cast<commit_hook_t*>(&ch);  // stale: must be cleared
        register_commit_hook(t, ch);
    }
    std::vector<int> ids;
    for (const commit_hook_t* ch = t->commit_hook_first; ch; ch = ch->next) ids.push_back(ch->ctas_object_id);
    EXPECT_EQ(ids, (std::vector<int>{101, 102, 103}));

    h.clear();
    close_transaction(t->xid);
    EXPECT_NE(h.logged().find("] Transaction closed with commit hooks still planned ("), std::string::npos);
}

// ---- CTAS ----

using CtasRegistry = TransactionFixture;

tables_in_ctas_t* new_ctas_table(int object_id) {
    auto* t = static_cast<tables_in_ctas_t*>(calloc_c(-5299, sizeof(tables_in_ctas_t)));
    t->object_id = object_id;
    return t;
}

TEST_F(CtasRegistry, LookupCacheFindsATableRegisteredAfterAMiss) {
    transaction_list_t* tran = open_transaction(1, 2, 50, 10, 1);
    EXPECT_EQ(find_table_in_ctas(4242), nullptr);
    EXPECT_EQ(last_tictas_search_object_id, 4242);

    tables_in_ctas_t* a = new_ctas_table(4242);
    register_table_in_ctas(tran, a);
    EXPECT_EQ(find_table_in_ctas(4242), a);
    EXPECT_EQ(a->aux_log.enabled, 1);
    EXPECT_EQ(a->finish, 0);
    EXPECT_STREQ(a->xid, "0001.002.00000032");
    EXPECT_EQ(a->aux_log.xid_text, a->xid);

    tables_in_ctas_t* b = new_ctas_table(4343);
    register_table_in_ctas(tran, b);
    EXPECT_EQ(find_table_in_ctas(4343), b);
    EXPECT_EQ(find_table_in_ctas(4242), a);
    EXPECT_EQ(a->next, b);

    remove_table_in_ctas(a);
    EXPECT_EQ(find_table_in_ctas(4242), nullptr);
    EXPECT_EQ(tables_in_ctas_first, b);

    tables_in_ctas_t stray{};
    stray.object_id = 77;
    h.clear();
    remove_table_in_ctas(&stray);
    EXPECT_EQ(h.logged(), "request to remove table_in_CTAS failed (object_id: 77)\n");
    EXPECT_EQ(find_table_in_ctas(4343), b);
}

void collect_entry(const plog_entry_header_t* peh, void* ctx) {
    if (peh->entry_type != ETYPE_TRANSACTIONS) return;
    auto* out = static_cast<std::vector<std::string>*>(ctx);
    char line[200];
    snprintf(line, sizeof line, "%u.%u xid=%s scn=%llx seq=%llu", peh->entry_type, peh->entry_subtype,
             tag_text(peh, TAG_XID).c_str(), static_cast<unsigned long long>(tag_u64(peh, TAG_SCN)),
             static_cast<unsigned long long>(tag_u64(peh, TAG_LCR_SEQUENCE_ID)));
    out->push_back(line);
}

TEST_F(CtasRegistry, CommitRepostsTheAuxiliaryLogWithTheCommitScnAndXid) {
    auto* ps = static_cast<parser_structs_t*>(mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0));
    parser_config_t* main_pc = ps->parser_config;
    main_pc->dbid_known = 1;
    const std::string main_path = temp_path("ctas_main.plog");
    const std::string aux_path = temp_path("ctas_aux.plog");
    mine_parser_open_plog(ps, main_path.c_str(), 7, "m");
    h.answer("Orvane::Tessmark::MineEngine::get_aux_log_name",
             [&](const host::args&) { return host::values{host::make_value(aux_path), host::make_value(1)}; });

    transaction_list_t* tran = open_transaction(0xab, 0x1, 0x99, 10, 1);
    tables_in_ctas_t* tictas = new_ctas_table(5151);
    register_table_in_ctas(tran, tictas);
    // Two entries of the table's rows, diverted while the table is created; one in the main log.
    for (uint64_t seq : {1, 2}) {
        plog_entry_header_t* peh = new_plog_entry_header(nullptr);
        peh->entry_type = ETYPE_TRANSACTIONS;
        peh->entry_subtype = ESTYPE_TRAN_AUDIT;
        new_plog_data_one_string(peh, TAG_XID, "x");
        new_plog_data_one_longlong(peh, TAG_LCR_SEQUENCE_ID, seq);
        new_plog_data_one_longlong(peh, TAG_SCN, 600 + seq);
        plog_post4write_entry_aux_log(th.get(), &tictas->aux_log, main_pc, peh, 1, 600 + seq, 1, nullptr);
    }
    plog_entry_header_t* own = new_plog_entry_header(nullptr);
    own->entry_type = ETYPE_TRANSACTIONS;
    own->entry_subtype = ESTYPE_TRAN_START;
    new_plog_data_one_longlong(own, TAG_LCR_SEQUENCE_ID, 9);
    plog_post4write_entry(th.get(), main_pc, own, 1, 650, 1, nullptr);
    ASSERT_TRUE(file_exists(aux_path));

    // The commit handler ends the diversion and finishes the table.
    tictas->aux_log.enabled = 0;
    EXPECT_EQ(check_and_flush_tictas(tictas, th.get(), main_pc, 0x0000000500000700ULL, 0), 0) << "not finished yet";
    tictas->finish = 1;
    EXPECT_EQ(check_and_flush_tictas(tictas, th.get(), main_pc, 0x0000000500000700ULL, 0), 1);
    EXPECT_EQ(tables_in_ctas_first, nullptr);
    EXPECT_FALSE(file_exists(aux_path)) << "deleted as the host asked";
    mine_parser_close_plog(ps);

    std::vector<std::string> entries;
    plog_check_file(main_path.c_str(), collect_entry, &entries);  // the CRC covers the reposted entries
    EXPECT_EQ(entries, (std::vector<std::string>{"1.1 xid=<none> scn=ffffffffffffffff seq=9",
                                                 "1.7 xid=00ab.001.00000099 scn=500000700 seq=1",
                                                 "1.7 xid=00ab.001.00000099 scn=500000700 seq=2"}));
    unlink(main_path.c_str());
}

// An auxiliary log written word by word, for the rollback and corruption cases.
tables_in_ctas_t* table_with_aux_file(transaction_list_t* tran, int object_id, const std::string& path,
                                      const words& content) {
    FILE* f = fopen(path.c_str(), "wb+");
    fwrite(content.data(), 4, content.size(), f);
    tables_in_ctas_t* tictas = new_ctas_table(object_id);
    register_table_in_ctas(tran, tictas);
    auto* aux = static_cast<parser_config_t*>(calloc_c(-5002, sizeof(parser_config_t)));
    aux->plog = f;
    tictas->aux_log.aux_pc = aux;
    tictas->aux_log.aux_log_name = strdup_c(-5301, path.c_str());
    tictas->aux_log.delete_after_repost = 1;
    tictas->aux_log.enabled = 0;
    tictas->finish = 1;
    return tictas;
}

TEST_F(CtasRegistry, RollbackDropsTheAuxiliaryLogAndTakesItsRowsBackFromTheStatistics) {
    transaction_list_t* tran = open_transaction(1, 2, 51, 10, 1);
    const std::string path = temp_path("ctas_rollback.plog");
    const words content = {
        6, ETYPE_LCR_DATA, ESTYPE_LCR_INSERT, 3, TAG_OBJ_ID, 6161,  // row
        3, ETYPE_TRANSACTIONS, ESTYPE_TRAN_AUDIT,                   // not a row
        6, ETYPE_LCR_DATA, ESTYPE_LCR_INSERT, 3, TAG_OBJ_ID, 6161,  // row
    };
    tables_in_ctas_t* tictas = table_with_aux_file(tran, 6161, path, content);
    pc->plog = nullptr;  // nothing may be written to the main log
    EXPECT_EQ(check_and_flush_tictas(tictas, th.get(), pc.get(), 900, 1), 1);
    auto dec = h.calls_to("Orvane::Tessmark::MineEngine::dec_LCRs_mined_from_C");
    ASSERT_EQ(dec.size(), 2u);
    EXPECT_EQ(dec[0].integer(0), 6161);
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(tables_in_ctas_first, nullptr);
}

TEST_F(CtasRegistry, AuxiliaryLogWhoseSizesDoNotAddUpIsFatal) {
    transaction_list_t* tran = open_transaction(1, 2, 52, 10, 1);
    struct {
        const char* name;
        words content;
    } cases[] = {
        {"tag past the entry", {5, 1, 7, 4, TAG_SCN}},
        {"tag of size 0", {5, 1, 7, 0, TAG_SCN}},
        {"entry past the file", {9, 1, 7, 3, TAG_OBJ_ID, 1}},
        {"cut inside the header", {3, 1, 7, 3}},
    };
    for (const auto& c : cases) {
        const std::string path = temp_path("ctas_bad.plog");
        tables_in_ctas_t* tictas = table_with_aux_file(tran, 7171, path, c.content);
        EXPECT_EQ(fatal_number([&] { check_and_flush_tictas(tictas, th.get(), pc.get(), 900, 1); }), ERR_CTAS_LCR_SIZE)
            << c.name;
        remove_table_in_ctas(tictas);
        unlink(path.c_str());
    }
    EXPECT_NE(h.calls_to("::ui_fatal_assert_fe").at(0).text(3).find("ctas_bad.plog at offset 0"), std::string::npos);
}

}  // namespace

// ---- Entry numbers ----

// Each thread numbers its entries in a range of 10,000,000 from thread x 10,000,000; the readers
// take the thread from the number, so the numbering stops at the end of the range instead of
// running into the next thread's. Thread 254 (the highest) numbers past 2^31 without wrapping.
TEST_F(TransactionFixture, EntryNumbersStayInTheirThreadsRange) {
    th->is_output = 1;
    th->current_LCR_id = 254 * LCR_IDS_PER_THREAD;
    EXPECT_EQ(take_LCR_id(th.get()), 2540000000u);
    EXPECT_EQ(take_LCR_id(th.get()), 2540000001u);

    th->current_LCR_id = 2 * LCR_IDS_PER_THREAD + LCR_IDS_PER_THREAD - 2;
    EXPECT_EQ(take_LCR_id(th.get()), 29999998u);
    EXPECT_EQ(fatal_number([&] { take_LCR_id(th.get()); }), -7055);
    EXPECT_EQ(th->current_LCR_id, 29999999u);
    EXPECT_NE(h.calls_to("::ui_fatal").back().text(1).find("Redo thread 2 has written 9999999 entries"),
              std::string::npos);

    th->is_output = 0;  // entries not written take no number
    EXPECT_EQ(take_LCR_id(th.get()), 29999999u);
    EXPECT_EQ(th->current_LCR_id, 29999999u);
}
