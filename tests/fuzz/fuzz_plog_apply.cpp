// Fuzz target: a PLOG file read and coordinated by the apply engine as a host's apply run drives
// it. The PLOG is registered (apply_reader_open_plog), read entry by entry (apply_read_LCR), every
// entry handed to the coordinator (apply_coordinate_v); each transaction end is taken as the dry
// run takes it (apply_dry_run_ended_transaction: rendered, then torn down). Once the reading is
// over the file is read again from its start (apply_Perl_plog_restart), which must coordinate
// nothing twice, and then closed, the open transactions discarded.
//
// Each input runs twice: in query mode (nothing is dropped for instantiation, so that every
// row change reaches an applier's queue) and in normal mode (no apply dictionary: row changes are
// dropped and their tables reported once). The host answers the PLOG checks with "no sequence,
// no mine id, not fatal", so that a damaged header does not hide the entries behind it.
//
// It must end without a crash, over-read, undefined behaviour or accounted memory left behind
// once the file is closed and the transactions discarded. Fatal reports are allowed when they
// are the refusals of damaged input (the PLOG reading rules, the reader's header, footer and
// order checks, the coordinator's thread and XID checks, LCR decoding); any other report (an
// assertion of the engine, a missing structure) is a finding. After a restart nothing may be
// queued again: the appliers and the LCRs queued must be what they were before it.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apply/apply_engine.h"
#include "apply/apply_reader.h"
#include "apply/coordinator.h"
#include "host/host.h"
#include "lcrsql/lcr.h"
#include "plog/plog_reader.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "tests/fuzz/plog_format_errors.h"

namespace {

// Silent; answers the PLOG checks; dies in ui_fatal* as the Perl host does.
class apply_fuzz_host : public host::host_interface {
public:
    host::values call(std::string_view sub, host::context ctx, const host::args& a) override {
        if (sub.substr(0, 10) == "::ui_fatal") {
            fatal_number = 0;
            if (!a.empty())
                if (const auto* n = std::get_if<int64_t>(&a[0].v)) fatal_number = static_cast<int>(*n);
            fatal_text.clear();
            if (a.size() > 1)
                if (const auto* s = std::get_if<std::string>(&a[1].v)) fatal_text = *s;
            throw host::host_died(fatal_text);
        }
        if (sub.ends_with("::get_plog_check_settings")) {
            host::value zero;
            zero.defined = zero.numeric = true;
            zero.text = "0";
            host::value empty;
            empty.defined = true;
            return {zero, empty, zero};
        }
        return ctx == host::context::scalar_ctx ? host::values{host::value{}} : host::values{};
    }
    bool on_host_thread() const override { return true; }

    int fatal_number = 0;
    std::string fatal_text;
};

apply_fuzz_host the_host;
std::string memfd_path;
apply_reader_structs_t* rs = nullptr;
apply_applier_structs_t* as = nullptr;
constexpr int PLOG_ID = 7;

[[noreturn]] void finding(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "fuzz_plog_apply: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

// The refusals of damaged input.
bool is_input_error(int n) {
    switch (n) {
    case APPLY_ERR_FEATURES:
    case APPLY_ERR_CRC_CHECK:
    case APPLY_ERR_ENTRY_ORDER:
    case APPLY_ERR_ABORTED:
    case APPLY_ERR_THREAD:
    case APPLY_ERR_NO_XID:
    case APPLY_ERR_XID_TEXT:
    case APPLY_ERR_MIXED_THREADS:
    case LCR_ERR_TOO_MANY_COLUMNS:
    case LCR_ERR_NO_COLUMN_GROUP:
    case LCR_ERR_REPEATED_TAG:
    case LCR_ERR_MISSING_TAG:
    case LCR_ERR_TAG_ENCODING:
    case LCR_ERR_UNKNOWN_TYPE:
    case LCR_ERR_VALUE_TOO_LONG:
    case LCR_ERR_COLUMN_COUNT:
        return true;
    default:
        return is_plog_format_error(n);
    }
}

// The engine's state as a new run has it (the states themselves live for the process).
void fresh_states(bool query_mode) {
    *rs->apply_reader_config = apply_reader_config_t{};
    rs->apply_reader_config->thread_info_cnt = -1;
    rs->plog_cache_dict_enabled = 0;
    rs->unknown_entry_types_reported.clear();
    *as->plog_stats = apply_applier_plog_stats_t{};
    as->commit_seq = 0;
    as->unknown_tables_reported.clear();
    prev_SCN = 0;
    apply_Perl_sets_C_query_mode(rs, query_mode ? 1 : 0);
}

// LCRs queued on all appliers.
size_t queued() {
    size_t n = 0;
    for (const applier_t* a = applier_list_first; a; a = a->next)
        for (const LCR_list_t* l = a->LCR_list_first; l; l = l->next) ++n;
    return n;
}

// Reads and coordinates until no whole entry is left or the footer was checked; the number of
// entries read.
size_t read_and_coordinate() {
    size_t entries = 0;
    for (;;) {
        void* LCR = apply_read_LCR(rs, 0);
        if (!LCR) return entries;
        ++entries;
        const int r = apply_coordinate_v(rs, as, LCR, PLOG_ID);
        if (r == COORD_TRAN_END) (void)apply_dry_run_ended_transaction();
        if (r == COORD_FOOTER) return entries;
    }
}

void run_once(bool query_mode) {
    fresh_states(query_mode);
    try {
        apply_reader_open_plog(rs, memfd_path.c_str(), PLOG_ID);
        const size_t first = read_and_coordinate();
        // Everything the first reading left on the queues must be there after a restart, and
        // nothing more: entries already coordinated are skipped.
        const int appliers = apply_applier_count();
        const size_t lcrs = queued();
        apply_Perl_plog_restart(rs);
        const size_t again = read_and_coordinate();
        if (again > first) finding("the restart read more entries than the first reading");
        if (apply_applier_count() != appliers || queued() != lcrs)
            finding("the restart queued again", std::to_string(appliers) + " appliers, " + std::to_string(lcrs) +
                                                    " LCRs before; " + std::to_string(apply_applier_count()) + ", " +
                                                    std::to_string(queued()) + " after");
    } catch (const host::host_died&) {
        if (!is_input_error(the_host.fatal_number))
            finding(query_mode ? "query mode" : "normal mode",
                    "fatal report " + std::to_string(the_host.fatal_number) + " " + the_host.fatal_text);
    } catch (const fatal_report& e) {
        finding("fatal report the host did not see", e.what());
    }
    try {
        apply_reader_close_plog(rs, PLOG_ID);
        apply_kill_pending_tran_v(rs, as);
    } catch (const host::host_died&) {
        finding("closing", "fatal report " + std::to_string(the_host.fatal_number) + " " + the_host.fatal_text);
    }
    // The registry keeps one record per PLOG id for the whole run; query mode files a PLOG under
    // the sequence its header gives. The one record is put back under the id every input uses.
    int records = 0;
    for (plog_file_t* f = rs->plog_file_first; f; f = f->next) {
        ++records;
        f->plog_id = PLOG_ID;
    }
    if (records != 1) finding("registry", std::to_string(records) + " records of one PLOG id");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    host::install(&the_host);
    set_debug_level(0);
    const int fd = memfd_create("fuzz.plog", 0);
    if (fd < 0) finding("memfd_create failed");
    memfd_path = "/proc/self/fd/" + std::to_string(fd);
    rs = static_cast<apply_reader_structs_t*>(apply_initialize_reader_structs());
    as = static_cast<apply_applier_structs_t*>(apply_initialize_applier_structs());
    // The registry record of the one PLOG id used is made once and kept for the process.
    FILE* f = std::fopen(memfd_path.c_str(), "wb");
    if (!f) finding("cannot open the in-memory file");
    std::fclose(f);
    apply_reader_open_plog(rs, memfd_path.c_str(), PLOG_ID);
    apply_reader_close_plog(rs, PLOG_ID);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(memfd_path.c_str(), "wb");
    if (!f) finding("cannot open the in-memory file");
    if (size && std::fwrite(data, 1, size, f) != size) finding("cannot write the in-memory file");
    std::fclose(f);
    uint64_t before[MEMACC_PURPOSES];
    std::copy(memory_acc_size, memory_acc_size + MEMACC_PURPOSES, before);
    // What is left behind, by allocation purpose.
    auto left = [&](const char* mode) {
        std::string which;
        for (int i = 0; i < MEMACC_PURPOSES; ++i)
            if (memory_acc_size[i] != before[i])
                which += " purpose " + std::to_string(i) + ": " + std::to_string(before[i]) + " -> " +
                         std::to_string(memory_acc_size[i]) + ";";
        if (!which.empty()) finding(mode, "accounted memory left behind:" + which);
    };
    run_once(true);
    left("query mode");
    run_once(false);
    left("normal mode");
    return 0;
}
