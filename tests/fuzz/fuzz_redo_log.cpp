// libFuzzer target for the redo reader over whole logs. The input is a redo log file (file header
// block, redo header block, record blocks); it is read through the engine's reader the way the
// host's reading loop reads it (perl/lib/Orvane/Tessmark/RedoReader.pm: a chunk read at the offset
// the engine names, validated with check_blocks_in_buffer and published, then units taken with
// get_redo_block_int until the chunk is used up; the end of the log drained; a block that fails
// its checksum looked at once more; a chunk that yields nothing three times in a row given up), and
// every unit is parsed into a PLOG as the mine command parses it. Each input is read three times:
// with the host's chunk of 2 MiB in reads of 64 KiB; with a chunk of eight blocks read a block at
// a time, so that records span chunks; and with every block's checksum made right first, so that
// a change reaches the checks behind the checksum.
//
// Any bytes must end either in the log read to an end status, or in a fatal report (counted by
// number and printed at exit), or in the host refusing the file from its first two blocks: never
// in a crash, an over-read, undefined behaviour, accounted memory left behind, a PLOG that breaks
// the PLOG rules, a delivered record that does not lie within the file, or a loop that does not
// advance (more chunk reads or units than the file's size allows).
//
// The dictionary holds the replicated tables of the dictionary JSON named by TSM_FUZZ_DICTIONARY
// (build_and_run.sh has the fixture writer write that of its rows scenario) and the table the
// real 23ai logs change, so that their row changes are parsed to the end; container 3 is mined
// (the fixture writer's default for 12c and later, and the real logs' pluggable database).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host.h"
#include "mine/dictionary.h"
#include "mine/flush.h"
#include "mine/layer5.h"
#include "mine/lwn_queue.h"
#include "mine/mine_interface.h"
#include "mine/redo_reader.h"
#include "mine/column_images.h"
#include "mine/transactions.h"
#include "plog/plog_reader.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "tests/fuzz/dying_host.h"
#include "tests/fuzz/parser_reset.h"

namespace {

dying_host the_host;
parser_structs_t* ps = nullptr;
reader_structs_t* rs = nullptr;
parser_config_t pc_initial;
reader_status_t st_initial;
parser_thread_state_t th_initial;
int log_fd = -1, plog_fd = -1;
std::string log_path, plog_path;
uint64_t baseline = 0;
std::vector<int> baseline_blocks;

// The host's limit on chunks that yield nothing (RedoReader.pm).
constexpr int STALL_LIMIT = 3;
constexpr unsigned CONTAINER = 3;

[[noreturn]] void finding(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "fuzz_redo_log: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

// Fatal numbers seen and how the readings ended, printed at exit.
std::vector<std::pair<int, uint64_t>> fatal_counts;
uint64_t refused = 0, ended[16], records_delivered = 0, stalled = 0;
void count_fatal(int n) {
    for (auto& [number, count] : fatal_counts)
        if (number == n) {
            ++count;
            return;
        }
    fatal_counts.emplace_back(n, 1);
}
void print_counts() {
    std::string s;
    for (const auto& [number, count] : fatal_counts) s += " " + std::to_string(number) + "x" + std::to_string(count);
    std::fprintf(stderr, "fuzz_redo_log: fatal reports:%s\n", s.empty() ? " none" : s.c_str());
    std::fprintf(stderr,
                 "fuzz_redo_log: refused by the host %llu; ended at the end of the log %llu, not valid yet %llu, "
                 "log reused %llu; given up without progress %llu; records delivered %llu\n",
                 static_cast<unsigned long long>(refused), static_cast<unsigned long long>(ended[2]),
                 static_cast<unsigned long long>(ended[3]), static_cast<unsigned long long>(ended[4]),
                 static_cast<unsigned long long>(stalled), static_cast<unsigned long long>(records_delivered));
}

// ---- Dictionary ------------------------------------------------------------------------------

void load(int index, std::initializer_list<std::string> row) {
    std::vector<dict_row_value> values(row.begin(), row.end());
    mine_dictionary_load_row_int(index, dict_row(values));
}

const std::string open_scn = std::to_string(DICT_VALID_TO_OPEN);

void add_user(int id, const std::string& name) {
    load(3, {std::to_string(id), name, "1", "0", open_scn, "Y", "Y", "N", "Y", "N"});
}

void add_table(int obj, int dataobj, int owner, const std::string& name, const std::vector<std::pair<std::string, int>>& cols) {
    const std::string o = std::to_string(obj), d = std::to_string(dataobj);
    load(4, {o, d, std::to_string(owner), name, "1", "?", "0", open_scn, "Y", "Y", "N", "Y"});
    load(1, {o, d, "4", "4", "100", "0", "0", "0", "0", open_scn, "Y", "Y", "N", "Y"});
    int c = 0;
    for (const auto& [column, type] : cols) {
        const std::string n = std::to_string(++c);
        load(2, {o, n, n, "2000", "0", column, std::to_string(type), "0", "0", "0", "0", "1", n, "0", open_scn, "Y",
                 "Y", "N", "Y", "2000"});
    }
}

// The replicated users' tables of a dictionary JSON as the fixture writer writes it (mirror tables
// by name, rows of columns; only the current versions), and OLR_TEST.TEST_CDC of the real logs.
void load_dictionary() {
    for (int i = 1; i <= DICT_QUERY_COUNT; ++i) mine_dictionary_SQL_text_int(i, 0);
    add_user(111, "OLR_TEST");
    add_table(72726, 72726, 111, "TEST_CDC", {{"ID", 2}, {"NAME", 1}});
    const char* path = std::getenv("TSM_FUZZ_DICTIONARY");
    if (!path) return;
    std::ifstream in(path);
    if (!in) finding("cannot read TSM_FUZZ_DICTIONARY", path);
    const nlohmann::json j = nlohmann::json::parse(in);
    const auto current = [](const nlohmann::json& row) {
        return !row["VALID_TO_SCN"].is_number() || row["VALID_TO_SCN"].get<uint64_t>() >= (uint64_t{1} << 49);
    };
    std::vector<int> users;
    for (const auto& u : j.at("TSMKUSER$"))
        if (current(u) && u["MINE_ENABLED"] == "Y") {
            users.push_back(u["USER_"].get<int>());
            add_user(users.back(), u["NAME"].get<std::string>());
        }
    for (const auto& o : j.at("TSMKOBJ$")) {
        const int owner = o["OWNER_"].get<int>();
        if (!current(o) || o["TYPE_"] != 2 || std::find(users.begin(), users.end(), owner) == users.end()) continue;
        const int obj = o["OBJ_"].get<int>();
        std::vector<std::pair<std::string, int>> cols;
        for (const auto& c : j.at("TSMKCOL$"))
            if (current(c) && c["OBJ_"] == obj) cols.emplace_back(c["NAME"].get<std::string>(), c["TYPE_"].get<int>());
        add_table(obj, o["DATAOBJ_"].is_number() ? o["DATAOBJ_"].get<int>() : obj, owner, o["NAME"].get<std::string>(),
                  cols);
    }
}

// ---- The host's look at the first two blocks (RedoReader::log_header) ------------------------

struct log_header {
    unsigned block_size = 0, sequence = 0, thread = 0;
};

unsigned get(const uint8_t* p, unsigned bytes, bool big) {
    unsigned v = 0;
    for (unsigned i = 0; i < bytes; ++i) v |= static_cast<unsigned>(p[big ? bytes - 1 - i : i]) << (8 * i);
    return v;
}

// False when the host refuses the file before the engine sees it.
bool read_log_header(const uint8_t* data, size_t size, log_header* h) {
    if (size < 32) return false;
    bool big;
    const uint8_t type = data[1];
    if (type == 0x02) {
        big = false;  // a version-9 file of this machine's byte order
        h->block_size = 512;
    } else if (type == 0x22 || type == 0x42 || type == 0x82) {
        big = get(data + 4, 4, false) == 0x0000C0FF;
        h->block_size = get(data + 20, 4, big);
        if (h->block_size != 512 && h->block_size != 1024 && h->block_size != 4096) return false;
    } else {
        return false;
    }
    if (size < h->block_size + 204) return false;
    const uint8_t* b = data + h->block_size;
    h->sequence = type == 0x02 ? get(b, 2, big) : get(b + 8, 4, big);
    h->thread = get(b + 176, 2, big);
    return true;
}

// ---- One reading -----------------------------------------------------------------------------

struct chunking {
    int io_size, chunk_size;
};

// A delivered record must lie within the file: its first block, and the blocks its payload runs on
// into, all before the file's end.
void check_within_file(const rb_info_t* rb, size_t size) {
    if (rb->block_type != BLOCK_TYPE_RECORD) return;
    const unsigned bs = rs->reader_status->block_size;
    if (bs <= 16) finding("a record delivered before the block size is known");
    const uint64_t payload = bs - 16;
    const uint64_t end = uint64_t{rb->RBA_offset} + rb->bytes_read;
    const uint64_t last_block = rb->RBA_block + (end + payload - 1) / payload - (end ? 1 : 0);
    if (rb->RBA_offset >= payload || (last_block + 1) * bs > size)
        finding("a record delivered beyond the file",
                "block " + std::to_string(rb->RBA_block) + " offset " + std::to_string(rb->RBA_offset) + " length " +
                    std::to_string(rb->bytes_read) + ", file of " + std::to_string(size) + " bytes");
}

// Frees whatever the reader and the parser hold after a reading, so that the next one starts
// from the state after set-up.
void forget_everything() {
    parser_thread_state_t* th = rs->th_state;
    free_LWN_queue(th);
    forget_parser_state(th);
    free_c(rs->log_filename);
    rs->log_filename = nullptr;
}

// The host's loop over one log (RedoReader::next_unit with the mine command's parsing).
void read_once(const log_header& h, size_t size, const chunking& c) {
    *ps->parser_config = pc_initial;
    *rs->reader_status = st_initial;
    *rs->th_state = th_initial;
    void* vps = ps;
    void* vrs = rs;
    mine_parser_open_plog(vps, plog_path.c_str(), 1, "fuzz");
    mine_Perl_clear_mine_structs_new_plog(vps, 1, 0);
    mine_Perl_clear_mine_structs_new_plog_per_thread(vrs, 1);
    mine_Perl_mine_structs_new_plog_RBA_per_thread(vrs, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    mine_Perl_sets_C_container_id(vps, CONTAINER);
    mine_Perl_sets_C_last_scn(vrs, "0");
    mine_Perl_sets_C_next_scn(vrs, "0", 1);

    // What the file's size allows: every unit takes at least 8 bytes of a block; every chunk read
    // either moves on by a block, or is one of the few looks again the loop allows.
    const uint64_t blocks = size / 512 + 2;
    const uint64_t max_units = size / 8 + 8, max_reads = 8 * blocks + 16;
    uint64_t units = 0, reads = 0, last_scn = 0;
    bool fatal = false;
    bool open = false;
    try {
        mine_filesystem_open_log(vrs, log_path.c_str(), c.io_size, c.chunk_size);
        open = true;
        mine_filereader_open_log(vrs, h.sequence, h.thread);
        bool need_read = true, draining = false;
        int produced = 0, stalls = 0, waits_in_row = 0;
        long long offset = 0, last_offset = -1;
        int count = 0, last_count = -1, check = 0;
        for (;;) {
            if (need_read && !draining) {
                if (++reads > max_reads)
                    finding("no progress", std::to_string(reads) + " chunk reads of a file of " + std::to_string(size) +
                                               " bytes");
                offset = mine_read_fileoffset_needed_C(vrs);
                count = file_read(vrs);
                check = check_blocks_in_buffer(vrs, offset, 0);
                file_read_publish(vrs);
                need_read = false;
                produced = 0;
            }
            auto* unit = static_cast<rb_info_t*>(get_redo_block_int(vrs, draining));
            int status = rb_info_status(unit);
            if (status == RB_DELIVERED || status == RB_HELD_FOR_LWN) {
                if (++units > max_units)
                    finding("no progress", std::to_string(units) + " units from a file of " + std::to_string(size) +
                                               " bytes");
                ++produced;
                if (status == RB_HELD_FOR_LWN) continue;
                struct guard {
                    void* u;
                    ~guard() { mine_free_redo_block(u); }
                } g{unit};
                check_within_file(unit, size);
                if (unit->block_type == BLOCK_TYPE_RECORD) {
                    ++records_delivered;
                    last_scn = std::max<uint64_t>(last_scn, unit->SCN);
                }
                if (rb_info_is_parse(unit))
                    mine_redo_block(vps, unit, vrs, rb_info_is_output(unit));
                else
                    mine_redo_block_nonparse(vps, unit, vrs, rb_info_is_output(unit));
                continue;
            }
            mine_free_redo_block(unit);
            if (status == RB_END_OF_LOG) {
                if (draining) {
                    ++ended[2];
                    break;
                }
                draining = true;
                continue;
            }
            // The chunk is used up.
            if (produced) waits_in_row = 0;
            need_read = true;
            if (status == RB_NEED_CHUNK && check < 0) status = check;
            if (status == RB_NEED_CHUNK) {
                stalls = !produced && offset == last_offset && count == last_count ? stalls + 1 : 0;
                last_offset = offset;
                last_count = count;
                if (stalls >= STALL_LIMIT) {  // the host gives up with an error naming the offset
                    ++stalled;
                    break;
                }
                continue;
            }
            if (status == RB_NOT_YET_VALID) {  // one look again, then the end
                if (++waits_in_row <= 1) continue;
                ++ended[3];
                break;
            }
            if (status == RB_LOG_REUSED || status == RB_PAST_STOP_SCN) {
                if (status == RB_LOG_REUSED) ++ended[4];
                break;
            }
            finding("unexpected unit status", std::to_string(status));
        }
    } catch (const host::host_died&) {
        fatal = true;
        count_fatal(the_host.fatal_number);
    } catch (const fatal_report& e) {
        finding("fatal report the host did not see", e.what());
    }
    if (open) mine_filesystem_close_log(vrs);

    // The transactions still open end as the host retires them.
    if (!fatal) {
        try {
            const uint64_t end = last_scn + 1;
            retire_obsolete_transactions(std::to_string(end).c_str());
            check_and_flush_all_trans(rs->th_state, ps->parser_config, 1, end);
        } catch (const host::host_died&) {
            finding("retiring the open transactions",
                    std::to_string(the_host.fatal_number) + " " + the_host.fatal_text);
        }
    }
    try {
        mine_parser_close_plog(vps);
    } catch (const host::host_died&) {
        finding("closing the PLOG", std::to_string(the_host.fatal_number) + " " + the_host.fatal_text);
    }
    try {
        plog_check_file(plog_path.c_str(), nullptr, nullptr);
    } catch (const host::host_died&) {
        finding("the PLOG written breaks a PLOG rule",
                std::to_string(the_host.fatal_number) + " " + the_host.fatal_text);
    }
    forget_everything();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    host::install(&the_host);
    set_checksum_retry_pause_ms(0);
    log_fd = memfd_create("fuzz.log", 0);
    plog_fd = memfd_create("fuzz.plog", 0);
    if (log_fd < 0 || plog_fd < 0) finding("memfd_create failed");
    log_path = "/proc/self/fd/" + std::to_string(log_fd);
    plog_path = "/proc/self/fd/" + std::to_string(plog_fd);
    ps = static_cast<parser_structs_t*>(mine_initialize_parser_structs(0, 0, 0, 0, 0, 0, 0, 0, "", 0, 0));
    rs = static_cast<reader_structs_t*>(mine_initialize_reader_structs(ps));
    mine_Perl_sets_C_lwn_reorder(rs, 2);
    set_stop_SCN("18446744073709551615", "0");
    load_dictionary();
    pc_initial = *ps->parser_config;
    st_initial = *rs->reader_status;
    th_initial = *rs->th_state;
    std::atexit(print_counts);
    return 0;
}

namespace {

// The input with every whole block's checksum made right (the 16-bit field at 14 set so that the
// XOR of the block's 16-bit halves is 0), so that a change gets past the checksum to the checks
// behind it.
std::vector<uint8_t> with_checksums_repaired(const uint8_t* data, size_t size, unsigned block_size) {
    std::vector<uint8_t> out(data, data + size);
    for (size_t at = 0; at + block_size <= size; at += block_size) {
        uint8_t* b = out.data() + at;
        b[14] = b[15] = 0;
        uint8_t x0 = 0, x1 = 0;
        for (unsigned i = 0; i < block_size; i += 2) {
            x0 ^= b[i];
            x1 ^= b[i + 1];
        }
        b[14] = x0;
        b[15] = x1;
    }
    return out;
}

void write_log(const uint8_t* data, size_t size) {
    if (ftruncate(log_fd, 0) != 0 || pwrite(log_fd, data, size, 0) != static_cast<ssize_t>(size))
        finding("cannot write the log");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    log_header h;
    if (!read_log_header(data, size, &h)) {
        ++refused;
        return -1;
    }
    if (baseline == 0) {
        baseline = memory_allocated;
        baseline_blocks.assign(memory_acc_current_alloc, memory_acc_current_alloc + MEMACC_PURPOSES);
    }
    const chunking host_chunks{65536, 2 * 1048576};
    const chunking small_chunks{static_cast<int>(h.block_size), static_cast<int>(8 * h.block_size)};
    const std::vector<uint8_t> repaired = with_checksums_repaired(data, size, h.block_size);
    const struct {
        const uint8_t* bytes;
        chunking c;
    } readings[] = {{data, host_chunks}, {data, small_chunks}, {repaired.data(), host_chunks}};
    for (const auto& r : readings) {
        write_log(r.bytes, size);
        read_once(h, size, r.c);
        if (memory_allocated != baseline) {
            std::string detail = std::to_string(static_cast<long long>(memory_allocated) -
                                                static_cast<long long>(baseline)) +
                                 " bytes; blocks by purpose:";
            for (int i = 1; i < MEMACC_PURPOSES; ++i)
                if (memory_acc_current_alloc[i] != baseline_blocks[i])
                    detail += " " + std::to_string(-i) + ":" +
                              std::to_string(memory_acc_current_alloc[i] - baseline_blocks[i]);
            finding("accounted memory changed by a reading", detail);
        }
    }
    return 0;
}
