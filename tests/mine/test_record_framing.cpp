// Redo records cut into change vectors: offsets and alignment, bounds against the record's end,
// the two passes, the header units, and real records of an 11.2 database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <utility>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/fake_host.h"
#include "mine/record_framing.h"
#include "mine/transactions.h"
#include "plog/plog_reader.h"
#include "reader_driver.h"
#include "runtime/byteorder.h"
#include "runtime/memacc.h"
#include "tests/fatal_number.h"
#include "tools/redo_writer/redo_writer.h"

namespace {

using redo_fixture::change;
using redo_fixture::log_options;
using redo_fixture::log_writer;
using redo_fixture::record;

// Every change gets the same fixed header (class 17, AFN 4, DBA 0x01000123, OBJ 0x00012345, which
// prints as 74565, SCN 0x0001.00000200, sequence 3, type 1), so the frame and trace checks below
// can look for these exact values; only the layer, the code and the element sizes vary.
change make_change(uint8_t layer, uint8_t code, std::vector<size_t> element_sizes) {
    change c;
    c.layer = layer;
    c.code = code;
    c.cls = 17;
    c.afn = 4;
    c.dba = 0x01000123;
    c.obj = 0x00012345;
    c.scn = 0x0000000100000200ULL;
    c.seq = 3;
    c.typ = 1;
    // Each element of n bytes is filled with the byte n, so a 12-byte element is twelve 0x0C
    // bytes.
    for (size_t n : element_sizes) c.elements.emplace_back(n, static_cast<uint8_t>(n));
    return c;
}

// A unit for a record's bytes, decoded as the reader does.
rb_info_t* unit_for(reader_structs_t* rs, const std::vector<uint8_t>& bytes, uint32_t block = 2, uint32_t offset = 0) {
    // The unit and its buffer come from calloc_c and malloc_c and are released by free_rb_info in
    // each test. The buffer is a copy, so the caller's vector can be reused or changed afterwards.
    auto* rb = static_cast<rb_info_t*>(calloc_c(-5041, sizeof(rb_info_t)));
    rb->block_type = BLOCK_TYPE_RECORD;
    rb->bytes_read = static_cast<unsigned>(bytes.size());
    rb->rbbuffer = static_cast<unsigned char*>(malloc_c(-5043, static_cast<long long>(bytes.size())));
    memcpy(rb->rbbuffer, bytes.data(), bytes.size());
    // Sequence 9 and block 2 are what the fatal and trace texts show as the RBA
    // 0x000009.00000002.0010 that the tests search for.
    rb->seq = 9;
    rb->RBA_block = block;
    rb->RBA_offset = offset;
    // The reader decodes the record header into the unit here, filling fields such as VLD and SCN
    // that the tests read back later.
    mine_read_block_info(rs, rb);
    return rb;
}

// The file's byte order is set on both the reader status and the thread state, while the machine
// is always 1234. Passing 4321 therefore gives a file that has to be swapped while it is read.
reader_structs_t* reader_for(unsigned endian = 1234, int dbversion = 10) {
    reader_structs_t* rs = new_reader();
    rs->reader_status->dbversion = dbversion;
    rs->reader_status->endian_file = endian;
    rs->th_state->endian_file = endian;
    rs->th_state->endian_arch = 1234;
    return rs;
}

class Framing : public ::testing::Test {
protected:
    // Tests change the global force_align_on. Putting it back to 4 keeps an 8 from carrying over
    // into later tests.
    void TearDown() override { force_align_on = 4; }
    host::fake_host h;
};

TEST_F(Framing, ChangeLengthFromTheLengthArray) {
    // Three entries: the array's own 6 bytes, then elements of 20 and 3 bytes.
    const uint16_t lens[] = {6, 20, 3};
    // At alignment 4 the length is 24 for the change header, plus 6 rounded up to 8 for the array,
    // plus 20, plus 3 rounded up to 4, which is 56.
    force_align_on = 4;
    EXPECT_EQ(len_by_header_list(reinterpret_cast<const unsigned char*>(lens), 0), 24 + 8 + 20 + 4);
    // At alignment 8 every part rounds up to a multiple of 8: 24 + 8 + 24 + 8 = 64.
    force_align_on = 8;
    EXPECT_EQ(len_by_header_list(reinterpret_cast<const unsigned char*>(lens), 0), 24 + 8 + 24 + 8);
    // The same lengths stored in the other byte order give 56 again when the swap flag is 1.
    const uint16_t swapped[] = {0x0600, 0x1400, 0x0300};
    force_align_on = 4;
    EXPECT_EQ(len_by_header_list(reinterpret_cast<const unsigned char*>(swapped), 1), 56);
}

// The first change starts right after the record header, whose length depends on VLD and the file
// type: 24 for VLD 1 in either byte order, 68 for VLD 5 in a 0x22 log and 72 in a 0x42 log. Each
// later change starts where the one before it ends.
TEST_F(Framing, ChangesSitBackToBackBehindTheHeader) {
    struct {
        uint8_t file_type;
        bool big_endian;
        uint8_t vld;
        uint32_t first;
    } cases[] = {{0x22, false, 1, 24}, {0x22, true, 1, 24}, {0x42, false, 5, 72}, {0x22, false, 5, 68}};
    for (const auto& c : cases) {
        log_options o;
        o.file_type = c.file_type;
        o.big_endian = c.big_endian;
        log_writer w(o);
        record r;
        r.vld = c.vld;
        r.scn = 5000;
        // At alignment 4 the first change is 24 + 4 + 12 = 40 bytes. At alignment 8 (0x42 logs) it
        // is 24 + 8 + 16 = 48.
        r.changes = {make_change(5, 2, {12}), make_change(11, 2, {28})};  // 40 and 56 bytes at alignment 4
        std::vector<uint8_t> bytes = w.encode(r);
        // The reader's alignment has to match the file type, or the offsets would be computed with
        // the wrong rounding.
        force_align_on = c.file_type == 0x42 ? 8 : 4;
        reader_structs_t* rs = reader_for(c.big_endian ? 4321 : 1234);
        rb_info_t* rb = unit_for(rs, bytes);
        byte_view rec(rb->rbbuffer, rb->bytes_read, rs->reader_status->endian_file);
        std::vector<change_frame_t> f = frame_record(rec, record_header_length(rs->reader_status, rb->VLD), rb);
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0].offset, c.first);
        const uint32_t len0 = c.file_type == 0x42 ? 48u : 40u;
        EXPECT_EQ(f[0].length, len0);
        EXPECT_EQ(f[1].offset, c.first + len0);
        // The last change ends exactly at the record's end, so no bytes are left over after
        // framing.
        EXPECT_EQ(f[1].offset + f[1].length, bytes.size());
        EXPECT_EQ(f[1].header.layer, 11);
        EXPECT_EQ(f[1].header.obj, 0x00012345u);
        EXPECT_EQ(f[1].header.dba, 0x01000123u);
        EXPECT_EQ(f[1].header.cls, 17);
        EXPECT_EQ(f[1].element_lengths, std::vector<uint16_t>{28});
        // The first element sits behind the 24-byte change header and the length array of two
        // entries, which is 4 bytes at alignment 4 or 8 at alignment 8.
        EXPECT_EQ(f[1].element_offsets[0], f[1].offset + 24 + (c.file_type == 0x42 ? 8u : 4u));
        free_rb_info(rb);
    }
}

TEST_F(Framing, EveryChangeIsBoundedByTheRecord) {
    log_options o;
    log_writer w(o);
    record r;
    r.scn = 10;
    r.changes = {make_change(5, 2, {12}), make_change(11, 2, {28, 8})};
    const std::vector<uint8_t> good = w.encode(r);
    // The second change starts after the 24-byte record header and the 40-byte first change. Its
    // length array starts 24 bytes further on, and the first element's length is at +26.
    const size_t second = 24 + 40;
    struct {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        int errorno;
    } cases[] = {
        {"element longer than the record", [&](auto& b) { b[second + 24 + 2] = 0xF0; }, -7023},
        {"odd length array", [&](auto& b) { b[second + 24] = 5; }, -7023},
        {"length array past the end", [&](auto& b) { b[second + 24] = 0xFE; b[second + 25] = 0x7F; }, -7023},
        {"header cut by the record's end", [&](auto& b) { b.resize(second + 10); }, -7023},
        {"elements behind a header at the record's end", [&](auto& b) { b.resize(second + 24 + 1); }, 0},
    };
    reader_structs_t* rs = reader_for();
    for (const auto& c : cases) {
        std::vector<uint8_t> b = good;
        c.damage(b);
        // The record's own length in its first four bytes is made to agree with the damaged size.
        // That way only the framing checks can fail, not the outer length.
        uint32_t len = static_cast<uint32_t>(b.size());
        memcpy(b.data(), &len, 4);
        rb_info_t* rb = unit_for(rs, b);
        // The record header length is given as 24 directly, the length for VLD 1 as shown above.
        byte_view rec(rb->rbbuffer, rb->bytes_read, 1234);
        // Clearing the host's log makes calls_to("::ui_fatal") see only this case's report.
        h.clear();
        EXPECT_EQ(fatal_number([&] { frame_record(rec, 24, rb); }), c.errorno) << c.name;
        if (c.errorno != 0) {
            EXPECT_NE(h.calls_to("::ui_fatal").at(0).text(1).find("RBA 0x000009.00000002.0010"), std::string::npos)
                << c.name;
        }
        free_rb_info(rb);
    }
    // More changes than a record can number.
    record many;
    many.scn = 10;
    // 256 changes without elements have to fail with -7024, a different code from the bounds
    // failures above.
    for (int i = 0; i < 256; ++i) many.changes.push_back(make_change(24, 2, {}));
    rb_info_t* rb = unit_for(rs, w.encode(many));
    byte_view rec(rb->rbbuffer, rb->bytes_read, 1234);
    EXPECT_EQ(fatal_number([&] { frame_record(rec, 24, rb); }), -7024);
    free_rb_info(rb);
}

// ---- Through mine_redo_block with the redo trace ----

class RecordParsing : public ::testing::Test {
protected:
    // The compatibility version is below 12c, so change headers carry no container. The trace goes
    // to a per-process temporary file so that its text can be checked.
    void SetUp() override {
        ps = static_cast<parser_structs_t*>(mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0));
        rs = reader_for();
        rs->th_state->compatibility_vsn = 0x0B200000;
        trace = ::testing::TempDir() + std::to_string(getpid()) + "_framing.trc";
        mine_open_oratrace(rs, trace.c_str(), 1);
    }
    // Closing the trace before reading it makes the whole trace readable. After this the trace is
    // closed, so each test calls it at most once.
    std::string trace_text() {
        mine_close_oratrace(rs);
        std::ifstream f(trace);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    host::fake_host h;
    parser_structs_t* ps;
    reader_structs_t* rs;
    std::string trace;
};

TEST_F(RecordParsing, UnmeasurableChangeEndsTheRecordAndSkipsAreTraced) {
    log_options o;
    log_writer w(o);
    record r;
    r.scn = 77;
    r.changes = {make_change(5, 4, {20}), make_change(5, 6, {28}), make_change(0, 0, {}), make_change(5, 2, {32})};
    // With skipping on, changes that are not needed are traced as skipped together with their size
    // instead of being parsed.
    ps->parser_config->mine_skip_unneeded_changes = 1;
    rb_info_t* rb = unit_for(rs, w.encode(r));
    // One entry: the 5.4 (flag byte 0x14) is a rollback.
    EXPECT_EQ(mine_redo_block(ps, rb, rs, 1), 1);
    free_rb_info(rb);
    std::string t = trace_text();
    EXPECT_NE(t.find("REDO RECORD - Thread:0 RBA: 0x000009.00000002.0010 LEN: 0x"), std::string::npos) << t;
    EXPECT_NE(t.find("CHANGE #1 TYP:1 CLS:17 AFN:4 DBA:0x01000123 OBJ:74565 SCN:0x0001.00000200 SEQ:3 OP:5.4 ENC:0 RBL:0\n"),
              std::string::npos)
        << t;
    // The 56 bytes are 24 + 4 + 28, the framed length of the 5.6 change.
    EXPECT_NE(t.find("CHANGE #2 SKIPPED due to mine_skip_unneeded_changes, size: 56, OP: 5.6\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("CHANGE #4"), std::string::npos) << t;  // after the 0.0 change nothing is parsed
    // Even though the record stops at the 0.0 change, the record's SCN still becomes the next SCN.
    EXPECT_EQ(rs->reader_status->mine_next_SCN, 77u);
    // The preparsed opcode arrays are indexed by change number, starting at 1.
    EXPECT_EQ(rs->th_state->preparsed_opc_major[1], 5);
    EXPECT_EQ(rs->th_state->preparsed_opc_minor[2], 6);
    EXPECT_EQ(rs->th_state->preparsed_opc_major[4], 0);  // not reached
}

TEST_F(RecordParsing, PreparsedFactsDoNotLeakIntoTheNextRecord) {
    log_options o;
    log_writer w(o);
    record longer;
    longer.scn = 1;
    for (int i = 0; i < 5; ++i) longer.changes.push_back(make_change(5, 1, {8}));
    record shorter;
    shorter.scn = 2;
    shorter.changes = {make_change(24, 2, {8})};
    for (const record* r : {&longer, &shorter}) {
        rb_info_t* rb = unit_for(rs, w.encode(*r));
        mine_redo_block(ps, rb, rs, 1);
        free_rb_info(rb);
    }
    // Parsing the shorter record has to clear slots 2 to 5 that the five-change record filled.
    // Otherwise later code would read opcodes of a record that is gone.
    EXPECT_EQ(rs->th_state->preparsed_opc_major[1], 24);
    for (int i = 2; i <= 5; ++i) EXPECT_EQ(rs->th_state->preparsed_opc_major[i], 0) << i;
    // Called only to close the trace.
    trace_text();
}

TEST_F(RecordParsing, NewerChangeHeadersCarryTheirContainerAndA16BitClass) {
    rs->th_state->compatibility_vsn = 0x13000000;
    log_options o;
    o.compatibility_vsn = 0x13000000;
    // From this version on, change headers are 32 bytes and carry a container id. A class of 281
    // needs the 16-bit class field.
    o.change_header_size = 32;
    log_writer w(o);
    record r;
    r.scn = 5;
    // Changes of the header of undo segment 133 (a 5.2 of sequence 0 starts nothing).
    r.changes = {make_change(5, 2, {32}), make_change(5, 2, {32})};
    r.changes[0].cls = 281;
    // Every element is replaced with 32 zero bytes.
    for (auto& c : r.changes) c.elements = {std::vector<uint8_t>(32, 0)};
    r.changes[0].con_id = 3;
    r.changes[1].con_id = 3;
    // The log name and thread are set so that the fatal report can name them.
    rs->log_filename = strdup_c(-5009, "/logs/thread2_9.arc");
    rb_info_t* rb = unit_for(rs, w.encode(r));
    rb->thread = 2;
    // Without the container of the dictionary the changes of a pluggable database are refused,
    // and the report says where the record is: the log, the thread and the RBA.
    EXPECT_EQ(fatal_number([&] { mine_redo_block(ps, rb, rs, 1); }), -7046);
    const std::string fatal = h.calls_to("::ui_fatal").back().text(1);
    EXPECT_NE(fatal.find("; in the redo record at RBA 0x000009.00000002.0010 of thread 2 in /logs/thread2_9.arc"),
              std::string::npos)
        << fatal;
    mine_Perl_sets_C_container_id(ps, 3);
    // The same unit is parsed again after the refused call, now with container 3 set on the
    // parser.
    mine_redo_block(ps, rb, rs, 1);
    free_rb_info(rb);
    std::string t = trace_text();
    EXPECT_NE(t.find("CHANGE #1 CON_ID:3 TYP:1 CLS:281 AFN:4 DBA:0x01000123 OBJ:74565 SCN:0x0001.00000200 SEQ:3 OP:5.2"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("CHANGE #2 CON_ID:3 TYP:1 CLS:17 "), std::string::npos) << t;
    EXPECT_EQ(transaction_list_first, nullptr);
}

TEST(Containers, OnlyRecordsOfTheMinedContainerAreParsed) {
    host::fake_host h;
    auto* ps = static_cast<parser_structs_t*>(mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0));
    reader_structs_t* rs = reader_for();
    rs->th_state->compatibility_vsn = 0x13000000;
    rb_info_t rb{};
    // The frames carry only layer, code and container, which are all that
    // record_of_mined_container is given to look at here.
    auto frames = [](std::initializer_list<std::tuple<int, int, int>> ops) {
        std::vector<change_frame_t> out;
        for (auto [layer, code, con] : ops) {
            change_frame_t f{};
            f.header.layer = static_cast<uint8_t>(layer);
            f.header.code = static_cast<uint8_t>(code);
            f.header.con_id = static_cast<uint32_t>(con);
            out.push_back(f);
        }
        return out;
    };
    mine_Perl_sets_C_container_id(ps, 3);
    parser_config_t* pc = ps->parser_config;
    struct step {
        const char* name;
        std::vector<change_frame_t> changes;
        bool mined;
    } steps[] = {
        {"a row change of the container", frames({{5, 2, 3}, {5, 1, 3}, {11, 2, 3}}), true},
        {"a row change of the root", frames({{5, 1, 1}, {11, 2, 1}}), false},
        {"a row change of another pluggable database", frames({{5, 1, 4}, {11, 5, 4}}), false},
        {"a commit in the root while the container's undo is its own", frames({{5, 4, 1}}), false},
        {"the container's row change with its undo in the root", frames({{5, 2, 1}, {5, 1, 1}, {11, 2, 3}}), true},
        {"now a commit in the root may be the container's", frames({{5, 4, 1}}), true},
        {"but not a row change of the root", frames({{5, 1, 1}, {11, 2, 1}}), false},
    };
    // The steps must run in this order. The record with the container's row change and its undo in
    // the root changes what later steps get: after it a 5.4 in the root counts as the container's,
    // while a row change of the root still does not.
    for (const step& s : steps) EXPECT_EQ(record_of_mined_container(pc, &rb, rs->th_state, s.changes), s.mined) << s.name;
    // A change of no container: the log is of a database without containers.
    EXPECT_EQ(fatal_number([&] { record_of_mined_container(pc, &rb, rs->th_state, frames({{11, 2, 0}})); }), -7046);
    // Logs before 12c have no containers.
    rs->th_state->compatibility_vsn = 0x0B200000;
    // Below 12c every record counts as the mined container's, whatever con_id holds.
    EXPECT_TRUE(record_of_mined_container(pc, &rb, rs->th_state, frames({{11, 2, 1}})));
}

// ---- Header units and the PLOG header entry ----

TEST(HeaderUnits, TheFirstRedoHeaderAfterOpeningAPlogWritesItsHeaderEntryOnce) {
    host::fake_host h;
    log_options o;
    // The database id is chosen so that the DBID tag of the PLOG header entry can be checked at
    // the end.
    o.db_id = 0xCAFE0001;
    o.compatibility_vsn = 0x0B200000;
    log_writer w(o);
    w.add(redo_fixture::record{});
    std::string log = ::testing::TempDir() + std::to_string(getpid()) + "_hdr.log";
    {
        std::vector<uint8_t> img = w.image();
        std::ofstream(log, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    }
    auto* ps = static_cast<parser_structs_t*>(mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0));
    std::string plog = ::testing::TempDir() + std::to_string(getpid()) + "_hdr.plog";
    mine_parser_open_plog(ps, plog.c_str(), 4, "miner");
    reader_structs_t* rs = static_cast<reader_structs_t*>(mine_initialize_reader_structs(ps));
    // LWN ordering is set to 2 here. After reading, the check below expects 1.
    mine_Perl_sets_C_lwn_reorder(rs, 2);
    // Opening the same log twice in one PLOG checks that the header entry is written only once per
    // PLOG, not once per log.
    for (int pass = 0; pass < 2; ++pass) {  // the same log twice in one PLOG
        mine_filesystem_open_log(rs, log.c_str(), 512, 65536);
        mine_filereader_open_log(rs, o.sequence, 1);
        long long at = mine_read_fileoffset_needed_C(rs);
        file_read(rs);
        check_blocks_in_buffer(rs, at, 0);
        file_read_publish(rs);
        // LWN ordering holds records until a later LWN (or the end of the log) lets them go.
        for (int flush = 0;;) {
            void* rb = get_redo_block_int(rs, flush);
            int st = rb_info_status(rb);
            if (st == RB_HELD_FOR_LWN) continue;
            if (st == 0) mine_redo_block(ps, rb, rs, 1);
            mine_free_redo_block(rb);
            // The first end of log switches to draining instead of stopping. Any other status that
            // is not 0, or a second end of log, ends the pass.
            if (st == RB_END_OF_LOG && !flush) {
                flush = 1;
                continue;
            }
            if (st != 0) break;
        }
        mine_filesystem_close_log(rs);
    }
    EXPECT_EQ(rs->reader_status->lwn_reorder, 1u);
    EXPECT_EQ(rs->th_state->compatibility_vsn, 0x0B200000u);
    // The block count the reader keeps is one less than the number of blocks the writer produced.
    EXPECT_EQ(rs->reader_status->block_count, w.block_count() - 1);
    mine_parser_close_plog(ps);
    int header_entries = 0;
    uint32_t dbid = 0;
    std::pair<int*, uint32_t*> seen(&header_entries, &dbid);
    // The callback counts entries of type 0 and subtype 0 and keeps the first data word of their
    // DBID tag.
    plog_check_file(plog.c_str(), [](const plog_entry_header_t* e, void* ctx) {
        auto* c = static_cast<std::pair<int*, uint32_t*>*>(ctx);
        if (e->entry_type == 0 && e->entry_subtype == 0) {
            ++*c->first;
            *c->second = plog_find_tag(e, TAG_DBID)->data[0];
        }
    }, &seen);
    // Exactly one header entry after two passes, and it carries the database id from the log.
    EXPECT_EQ(header_entries, 1);
    EXPECT_EQ(dbid, 0xCAFE0001u);
}

// ---- Real records: 11.2 and 19c (32-byte change headers) ----

TEST(RealRecords, EveryRecordIsFramedAsItsDecodingSays) {
    host::fake_host h;
    std::ifstream f(std::string(TSM_SOURCE_DIR) + "/../shared/realdata/redo-records/records.json");
    // Without the data file the test is skipped rather than failed.
    if (!f) GTEST_SKIP() << "real data not present";
    nlohmann::json all = nlohmann::json::parse(f);
    int checked = 0, newer = 0;
    for (const auto& item : all) {
        SCOPED_TRACE(item["id"].get<std::string>());
        const auto& profile = item["log_profile"];
        const unsigned compat = static_cast<unsigned>(std::stoul(profile["compatibility_vsn"].get<std::string>(), nullptr, 16));
        // The header size the code derives from the version must agree with the data's own profile
        // before any frame is compared.
        ASSERT_EQ(change_header_size_for(compat), profile["change_header_length"].get<size_t>());
        std::vector<uint8_t> bytes;
        const std::string hex = item["hex"];
        // Hex pairs become bytes. A trailing odd digit is ignored, because the loop needs two
        // digits.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        const unsigned endian = profile["byte_order"];
        reader_structs_t* rs = reader_for(endian);
        rs->th_state->compatibility_vsn = compat;
        rb_info_t* rb = unit_for(rs, bytes);
        const auto& rules = item["expected"]["rules"];
        byte_view rec(rb->rbbuffer, rb->bytes_read, endian);
        std::vector<change_frame_t> frames =
            frame_record(rec, record_header_length(rs->reader_status, rb->VLD), rb, change_header_size_for(compat));
        ASSERT_EQ(frames.size(), rules["changes"].size());
        for (size_t i = 0; i < frames.size(); ++i) {
            const auto& want = rules["changes"][i];
            const change_frame_t& got = frames[i];
            char op[16];
            snprintf(op, sizeof op, "%u.%u", got.header.layer, got.header.code);
            EXPECT_EQ(op, want["op"].get<std::string>()) << i;
            EXPECT_EQ(got.offset, want["offset"].get<uint32_t>()) << i;
            if (want.contains("error")) {
                // A change header at the record's end without a length array: no elements.
                EXPECT_EQ(got.offset + got.length, rb->bytes_read) << i;
                EXPECT_TRUE(got.element_lengths.empty()) << i;
                continue;
            }
            EXPECT_EQ(got.length, want["length"].get<uint32_t>()) << i;
            // The decoding lists the class's low byte; from 12c on the class is 16 bits (the
            // XIDs 0085.xxx of the records with class 281 show it).
            EXPECT_EQ(got.header.cls & 0xFF, want["cls"].get<uint32_t>()) << i;
            EXPECT_EQ(got.header.afn, want["afn"].get<uint32_t>()) << i;
            EXPECT_EQ(got.header.obj, want["obj"].get<uint32_t>()) << i;
            if (want.contains("con_id")) {
                EXPECT_EQ(got.header.con_id, want["con_id"].get<uint32_t>()) << i;
            }
            // The expected DBA is given as a hex string.
            EXPECT_EQ(std::stoul(want["dba"].get<std::string>(), nullptr, 16), got.header.dba) << i;
            std::vector<uint32_t> parts(got.element_lengths.begin(), got.element_lengths.end());
            EXPECT_EQ(parts, want["part_lengths"].get<std::vector<uint32_t>>()) << i;
        }
        // The SCN checked here is the one mine_read_block_info decoded in unit_for.
        EXPECT_EQ(rb->SCN, std::stoull(rules["record_header"]["scn"].get<std::string>()));
        free_rb_info(rb);
        ++checked;
        if (compat >= COMPAT_12C) ++newer;
    }
    // All 228 records must have been checked, 224 of them with a version of 12c or later.
    EXPECT_EQ(checked, 228);
    EXPECT_EQ(newer, 224);
}

}  // namespace
