// The mine engine's states, settings and log access as the host drives them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "host/fake_host.h"
#include "mine/mine_interface.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "tests/fatal_number.h"

namespace {

class MineInterface : public ::testing::Test {
protected:
    host::fake_host h;

    // Only the second flag is set and the pattern is empty. Tests that need other arguments call
    // mine_initialize_parser_structs themselves.
    parser_structs_t* make_parser() {
        return static_cast<parser_structs_t*>(mine_initialize_parser_structs(0, 1, 0, 1, 0, 0, 0, 0, "", 0, 0));
    }
    // Several readers may be built on one parser state, as the thread numbering test does.
    reader_structs_t* make_reader(parser_structs_t* ps) {
        return static_cast<reader_structs_t*>(mine_initialize_reader_structs(ps));
    }
    // Test programs run in parallel: each process uses its own files.
    std::string temp_path(const char* name) { return ::testing::TempDir() + std::to_string(getpid()) + "_" + name; }
};

TEST_F(MineInterface, ParserStateTakesFlagsAndSettings) {
    h.setting("_MINE_REPORT_INVALID_DATA", "1");
    h.setting("_MINE_FIX_INVALID_DATA", "2");
    // The setting enables parsing, so "no" is expected to show as disable_5_19 = 1, and "Y" below
    // as 0.
    h.setting("_ENABLE_5_19_PARSE", "no");
    auto* ps = static_cast<parser_structs_t*>(
        mine_initialize_parser_structs(1, 1, 1, 0, 1, 4096, 1, 0, "SYS_EXPORT%", 1, 1));
    parser_config_t* c = ps->parser_config;
    EXPECT_EQ(c->is_query_mode, 1);
    EXPECT_EQ(c->is_main_log, 1);
    EXPECT_EQ(c->lob_assembly_size, 4096u);
    EXPECT_STREQ(c->dpump_skip_mode_pattern, "SYS_EXPORT%");
    EXPECT_EQ(c->plog_cache_dict, 1);
    EXPECT_EQ(c->disable_iot, 1);
    EXPECT_EQ(c->report_invalid_data, 1);
    EXPECT_EQ(c->fix_invalid_data, 2);
    EXPECT_EQ(c->disable_5_19, 1);
    // A new parser starts with an empty PLOG write queue.
    EXPECT_EQ(c->plog_write_queue_first, nullptr);

    h.setting("_ENABLE_5_19_PARSE", "Y");
    // The setting changes after the first parser exists, so a second parser is built to see it:
    // settings are read when a parser is made.
    EXPECT_EQ(make_parser()->parser_config->disable_5_19, 0);
}

TEST_F(MineInterface, InvalidDateReplacementIsReadAsHex) {
    struct {
        const char* text;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"7877", {0x78, 0x77}},
        {"787", {0x78}},        // an odd-length text drops its last digit
        {"zz", {0x00}},         // characters that are not hex digits count 0
        {"aFf0", {0xaf, 0xf0}},
        {"", {}},               // no value
    };
    // The value is read while a parser is made, so each case builds a new one.
    for (const auto& c : cases) {
        h.setting("_MINE_FIX_INVALID_DATE_NEW_VALUE", c.text);
        parser_config_t* cfg = make_parser()->parser_config;
        // ASSERT stops the case on a length mismatch, so the byte copy below never reads past the
        // stored value. For example, "aFf0" gives length 2 and bytes 0xaf, 0xf0, with upper and
        // lower case digits read alike.
        ASSERT_EQ(cfg->fixed_invalid_date_len, static_cast<int>(c.bytes.size())) << c.text;
        if (c.bytes.empty()) {
            // An empty text stores no buffer at all, only length 0.
            EXPECT_EQ(cfg->fixed_invalid_date_val, nullptr);
        } else {
            EXPECT_EQ(std::vector<unsigned char>(cfg->fixed_invalid_date_val, cfg->fixed_invalid_date_val + c.bytes.size()),
                      c.bytes)
                << c.text;
        }
    }
}

TEST_F(MineInterface, ReaderStateIsLinkedAndThreadsNumberTheirLcrs) {
    parser_structs_t* ps = make_parser();
    reader_structs_t* rs = make_reader(ps);
    // The thread state points back to the reader that owns it.
    EXPECT_EQ(rs->th_state->reader_structs, rs);
    // A new reader allocates its block buffer at RBBUFFER_SIZE bytes.
    EXPECT_EQ(rs->reader_status->bytes_allocated, RBBUFFER_SIZE);
    EXPECT_NE(rs->reader_status->rbbuffer, nullptr);
    EXPECT_EQ(rs->th_state->is_lob_enabled, 1);
    EXPECT_EQ(rs->th_state->is_unicode_db, 1);
    // first_thread_state is global and is taken from the first reader made in the process.
    EXPECT_NE(first_thread_state, nullptr);
    parser_thread_state_t* first = first_thread_state;
    make_reader(ps);
    EXPECT_EQ(first_thread_state, first);  // set once only

    // Opening a log for a thread and then clearing for a new PLOG resets the LCR id to the thread
    // number times 10,000,000, whatever it held. Thread 7 goes from 12345 to 70,000,000.
    for (unsigned thread : {1u, 2u, 7u}) {
        mine_filereader_open_log(rs, 100, thread);
        rs->th_state->current_LCR_id = 12345;
        mine_Perl_clear_mine_structs_new_plog_per_thread(rs, 99);
        EXPECT_EQ(rs->th_state->current_LCR_id, thread * 10000000ULL);
    }
    // Numbered before the reader knows its thread: the first log of thread 3 moves the ids into
    // thread 3's range, keeping the count.
    reader_structs_t* fresh = make_reader(ps);
    mine_Perl_clear_mine_structs_new_plog_per_thread(fresh, 1);
    fresh->th_state->current_LCR_id += 5;
    mine_filereader_open_log(fresh, 1, 3);
    // 30,000,005 is 3 × 10,000,000 plus the 5 added while the thread was still unknown.
    EXPECT_EQ(fresh->th_state->current_LCR_id, 30000005u);
    // The PLOG-wide clear stores the PLOG id, and the test expects it to take add_tag_rba from its
    // last argument.
    mine_Perl_clear_mine_structs_new_plog(ps, 17, 1);
    EXPECT_EQ(ps->parser_config->plog_id, 17);
    EXPECT_EQ(ps->parser_config->add_tag_rba, 1);
}

TEST_F(MineInterface, NextScnAtStartAlsoSetsTheReadAndStartPositions) {
    reader_structs_t* rs = make_reader(make_parser());
    reader_status_t* st = rs->reader_status;
    // With the last argument 1, the value is also the start position, so mine_next_SCN_read and
    // mine_next_SCN_at_start follow it.
    mine_Perl_sets_C_next_scn(rs, "1000", 1);
    st->mine_next_dtime = 5;
    rs->th_state->saw_init_complete = 1;
    // With 0, only mine_next_SCN moves, here to the largest unsigned 64-bit value. The read and
    // start positions stay at 1000, and dtime and saw_init_complete are left alone.
    mine_Perl_sets_C_next_scn(rs, "18446744073709551615", 0);
    EXPECT_EQ(st->mine_next_SCN, UINT64_MAX);
    EXPECT_EQ(st->mine_next_SCN_read, 1000u);
    EXPECT_EQ(st->mine_next_SCN_at_start, 1000u);
    EXPECT_EQ(st->mine_next_dtime, 5u);
    EXPECT_EQ(rs->th_state->saw_init_complete, 1);

    // A new start position also clears mine_next_dtime and saw_init_complete.
    mine_Perl_sets_C_next_scn(rs, "2000", 1);
    EXPECT_EQ(st->mine_next_SCN_read, 2000u);
    EXPECT_EQ(st->mine_next_SCN_at_start, 2000u);
    EXPECT_EQ(st->mine_next_dtime, 0u);
    EXPECT_EQ(rs->th_state->saw_init_complete, 0);

    // The last SCN sets its at-start copy in the same call, with no flag to choose.
    mine_Perl_sets_C_last_scn(rs, "999");
    EXPECT_EQ(st->mine_last_SCN, 999u);
    EXPECT_EQ(st->mine_last_SCN_at_start, 999u);

    // These are refused: a sign, 2^64 (one above the largest value), trailing letters and an empty
    // text, each with -7032.
    for (const char* bad : {"-1", "18446744073709551616", "12x", ""})
        EXPECT_EQ(fatal_number([&] { mine_Perl_sets_C_next_scn(rs, bad, 0); }), -7032) << bad;
    EXPECT_EQ(st->mine_next_SCN, 2000u);  // unchanged by refused texts
}

TEST_F(MineInterface, StopScnTextsAreCheckedAsUnsignedNumbers) {
    // The largest unsigned 64-bit value is accepted. Text that is not a number gives -7010, while
    // a sign or a value past 2^64 − 1 gives -7009.
    EXPECT_EQ(set_stop_SCN("18446744073709551615", "0"), 0);
    EXPECT_EQ(fatal_number([] { set_stop_SCN("abc", "0"); }), -7010);
    EXPECT_EQ(fatal_number([] { set_stop_SCN("-5", "0"); }), -7009);
    EXPECT_EQ(fatal_number([] { set_stop_SCN("18446744073709551616", "0"); }), -7009);
    // An empty second text is refused too, with -7010 and its own message.
    EXPECT_EQ(fatal_number([] { set_stop_SCN("10", ""); }), -7010);
    EXPECT_EQ(h.calls_to("::ui_fatal_assert_c").back().text(1), "No check_first_SCN passed");
}

TEST_F(MineInterface, LogStorageAndSizesAreChecked) {
    reader_structs_t* rs = make_reader(make_parser());
    // Before any log is opened, reading and publishing are refused, each with its own number.
    EXPECT_EQ(fatal_number([&] { file_read(rs); }), -6124);
    EXPECT_EQ(fatal_number([&] { file_read_publish(rs); }), -6125);

    std::string path = temp_path("tsm_log.bin");
    {
        // A one-byte file exists, so the refusals below come from the sizes alone.
        std::ofstream f(path, std::ios::binary);
        f << "x";
    }
    struct {
        int io_size, chunk_size;
    } bad[] = {{65536, 1000000}, {0, 65536}, {-512, 1024}, {512, 0}, {512, -1024}};
    for (const auto& b : bad) {
        EXPECT_EQ(fatal_number([&] { mine_filesystem_open_log(rs, path.c_str(), b.io_size, b.chunk_size); }), -6122)
            << b.io_size << "/" << b.chunk_size;
        EXPECT_EQ(h.calls_to("::ui_fatal_assert_c").back().text(3), "chunk_size%io_size == 0");
    }
    // A refused open leaves no file type behind.
    EXPECT_EQ(rs->file_type, FILE_TYPE_NONE);

    // A path that cannot be opened gives -2804, and the report carries the path as its fourth
    // text.
    EXPECT_EQ(fatal_number([&] { mine_filesystem_open_log(rs, "/nonexistent/redo.log", 512, 1024); }), -2804);
    auto fe = h.calls_to("::ui_fatal_assert_fe").back();
    EXPECT_EQ(fe.text(1), "Cannot open redolog");
    EXPECT_EQ(fe.text(3), "/nonexistent/redo.log");
}

TEST_F(MineInterface, ChunksAreReadAtTheNeededOffsetAndPublished) {
    std::string path = temp_path("tsm_chunks.bin");
    std::string content;
    // The bytes repeat every 251, which does not divide 2048. So the second chunk differs from the
    // first, and a read at the wrong offset would fail the comparison.
    for (int i = 0; i < 3000; ++i) content.push_back(static_cast<char>(i % 251));
    {
        std::ofstream f(path, std::ios::binary);
        f << content;
    }
    reader_structs_t* rs = make_reader(make_parser());
    // The I/O size is 512 and the chunk size 2048, a multiple of it, as the checks above need.
    mine_filesystem_open_log(rs, path.c_str(), 512, 2048);
    mine_filereader_open_log(rs, 42, 1);
    EXPECT_EQ(rs->reader_status->seq, 42u);
    EXPECT_EQ(rs->th_state->thread, 1);

    // The first read returns a whole 2048-byte chunk; after publishing, raw_data holds it.
    EXPECT_EQ(file_read(rs), 2048);
    EXPECT_EQ(file_read_publish(rs), 2048);
    EXPECT_EQ(memcmp(rs->reader_status->raw_data, content.data(), 2048), 0);

    // Asking for offset 2048 moves the next read there, and the call returns that offset.
    rs->reader_status->fileoffset_needed = 2048;
    EXPECT_EQ(mine_read_fileoffset_needed_C(rs), 2048);
    // Only 3000 − 2048 = 952 bytes remain.
    EXPECT_EQ(file_read(rs), 3000 - 2048);  // the end of the file: a short chunk
    EXPECT_EQ(file_read_publish(rs), 3000 - 2048);
    // fileoffset gives where the published chunk starts.
    EXPECT_EQ(rs->reader_status->fileoffset, 2048);
    EXPECT_EQ(memcmp(rs->reader_status->raw_data, content.data() + 2048, 3000 - 2048), 0);

    // Closing drops the buffer and the file type, so reading is refused again just as before
    // opening.
    mine_filesystem_close_log(rs);
    EXPECT_EQ(rs->file_type, FILE_TYPE_NONE);
    EXPECT_EQ(rs->filesystem_reader_config->read_buffer, nullptr);
    EXPECT_EQ(fatal_number([&] { file_read(rs); }), -6124);
}

TEST_F(MineInterface, PlogFileOpenAndClose) {
    parser_structs_t* ps = make_parser();
    // A null parser state is refused with -6123, and a path in a missing directory with -2803.
    EXPECT_EQ(fatal_number([&] { mine_parser_open_plog(nullptr, "x", 1, "u"); }), -6123);
    EXPECT_EQ(fatal_number([&] { mine_parser_open_plog(ps, "/nonexistent/dir/a.plog", 1, "u"); }), -2803);
    std::string path = temp_path("tsm_a.plog");
    mine_parser_open_plog(ps, path.c_str(), 5, "uuid");
    EXPECT_NE(ps->parser_config->plog, nullptr);
    // A freshly opened PLOG has no header written yet.
    EXPECT_EQ(ps->parser_config->plog_has_written_header, 0);
    mine_parser_close_plog(ps);
    // Closing clears the handle, and the layer 5 fixture tests that handle to see whether a PLOG
    // is still open.
    EXPECT_EQ(ps->parser_config->plog, nullptr);
}

TEST_F(MineInterface, RedoTraceWritesEachLineAndMirrorsIt) {
    reader_structs_t* rs = make_reader(make_parser());
    std::string path = temp_path("tsm_redo.trc");
    mine_open_oratrace(rs, path.c_str(), 1);
    EXPECT_EQ(rs->reader_status->trace_enabled, 1);
    // Trace output is written at debug level 256 here. set_debug_level takes no state, so the
    // level is put back to 0 for the tests that follow.
    set_debug_level(256);
    trace_printf(rs->th_state, "record %d\n", 7);
    set_debug_level(0);
    mine_close_oratrace(rs);
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Closing appends the END OF REDO DUMP line after the traced ones.
    EXPECT_EQ(text, "record 7\nEND OF REDO DUMP\n");
    // Each traced line also goes to log_from_C.
    EXPECT_EQ(h.calls_to("log_from_C").at(0).text(0), "record 7\n");

    // A line that cannot fit the trace buffer is a fatal report, not an overrun.
    reader_structs_t* rs2 = make_reader(make_parser());
    mine_open_oratrace(rs2, temp_path("tsm_redo2.trc").c_str(), 1);
    // 1,200,000 characters, more than the trace buffer takes.
    std::string huge(1200000, 'q');
    EXPECT_EQ(fatal_number([&] { trace_printf(rs2->th_state, "%s", huge.c_str()); }), -6241);
    mine_close_oratrace(rs2);

    // A trace path that cannot be opened gives -2801.
    EXPECT_EQ(fatal_number([&] { mine_open_oratrace(rs2, "/nonexistent/t.trc", 1); }), -2801);
}

TEST_F(MineInterface, ProfilerMarksTimeSinceThePreviousMark) {
    reader_structs_t* rs = make_reader(make_parser());
    std::string path = temp_path("tsm_prof.txt");
    // The last argument enables the profiler; with 0, as below, nothing is opened.
    mine_open_profiler(rs, path.c_str(), 1);
    perl_instrument(rs, "file_read", 10, "file read start");  // the very first mark has nothing to measure
    perl_instrument(rs, "file_read", 11, "file read end");
    mine_close_profiler(rs);
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Only the second mark is written: the first has no previous time to measure from.
    EXPECT_EQ(text.find("file read start"), std::string::npos) << text;
    // The written line starts with the place and number given to perl_instrument, "file_read:11:
    // ", and ends with the mark's text in brackets after a tab.
    EXPECT_EQ(text.rfind("file_read:11: ", 0), 0u) << text;
    EXPECT_NE(text.find("\t[file read end]\n"), std::string::npos) << text;
    // Closing clears the thread's profiler handle.
    EXPECT_EQ(rs->th_state->profiler, nullptr);

    mine_open_profiler(rs, "/nonexistent/p.txt", 0);  // disabled: no file is created
    // When enabled, the same missing path gives -2802.
    EXPECT_EQ(fatal_number([&] { mine_open_profiler(rs, "/nonexistent/p.txt", 1); }), -2802);
}

}  // namespace
