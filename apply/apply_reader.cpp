#include "apply/apply_reader.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "apply/apply_dictionary.h"
#include "apply/coordinator.h"
#include "host/host.h"
#include "lcrsql/lcr_name_cache.h"
#include "plog/plog_catalogue.h"
#include "plog/plog_reader.h"
#include "plog/plog_writer.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

namespace {

constexpr int MEM_PLOG_RECORD = -5301;
constexpr const char* CHECK_SETTINGS_SUB = "Orvane::Tessmark::ApplyEngine::get_plog_check_settings";

// A registered PLOG: the record LCRs point at, and what reading it needs beside. `file` comes
// first, so an LCR's plog_file leads back to its record.
struct plog_record {
    plog_file_t file;
    plog_reader* reader;   // over file.plog_FILE; null while the stream is closed
    bool header_read;      // the 16-byte file header
    int entries;           // entries read in order (header and footer included)
    bool footer_seen;
    int sequence;          // from the header entry; the host's id until then
    // What was coordinated from the file: for the report of a failed footer check.
    uint64_t scn_low, scn_high;
    uint64_t coordinated;
    // After a restart: entries before this offset were coordinated already (0: no restart).
    int64_t restart_mark;
};
static_assert(std::is_standard_layout_v<plog_record>);

plog_record* record_of(plog_file_t* f) { return reinterpret_cast<plog_record*>(f); }
const plog_record* record_of(const plog_file_t* f) { return reinterpret_cast<const plog_record*>(f); }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[1200];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// The stream and the reader of a record go together.
void close_stream(plog_record* r) {
    delete r->reader;
    r->reader = nullptr;
    if (r->file.plog_FILE) std::fclose(r->file.plog_FILE);
    r->file.plog_FILE = nullptr;
}

// A fresh reader over the record's stream: position 0, checksum restarted.
void restart_reader(plog_record* r) {
    delete r->reader;
    r->reader = new plog_reader(r->file.plog_FILE, r->file.filename);
    r->header_read = false;
    r->entries = 0;
    r->footer_seen = false;
    r->file.offset = 0;
}

bool read_header_if_due(plog_record* r) {
    if (r->header_read) return true;
    dbgprintf(4096, "PLOG file header\n");
    if (r->reader->read_file_header() != PLOG_READ_OK) return false;
    r->header_read = true;
    r->file.offset = r->reader->offset();
    return true;
}

void close_all_others(apply_reader_structs_t* rs, const plog_file_t* keep) {
    for (plog_file_t* f = rs->plog_file_first; f; f = f->next)
        if (f != keep && f->plog_FILE) close_stream(record_of(f));
}

// "PLOG NAME (sequence N): changes of SCN a to b (n entries) were coordinated from it" or
// "nothing was coordinated from it".
std::string coordinated_text(const plog_record* r) {
    if (r->coordinated == 0) return format("PLOG %.400s: nothing was coordinated from it", r->file.filename);
    return format("PLOG %.400s: %" PRIu64 " entries of SCN %" PRIu64 " to %" PRIu64
                  " were already coordinated from it",
                  r->file.filename, r->coordinated, r->scn_low, r->scn_high);
}

struct lcr_deleter {
    void operator()(LCR_t* LCR) const { free_one_LCR(&LCR, nullptr); }
};
struct entry_deleter {
    void operator()(plog_entry_header_t* peh) const { plog_free_entry(peh, nullptr); }
};

// Makes an LCR of an entry read at `offset` of `r`: decoded (control entries keep their tags
// only), with the instantiation SCN of a row change's table.
LCR_t* lcr_of_entry(plog_record* r, plog_entry_header_t* raw, int64_t offset) {
    std::unique_ptr<plog_entry_header_t, entry_deleter> peh(raw);
    std::unique_ptr<LCR_t, lcr_deleter> LCR(new_LCR());
    initialize_tag_aux_structs(LCR.get(), peh.release());
    LCR->plog_file = &r->file;
    LCR->plog_file_seek = offset;
    // Control entries keep their tags as read: the PLOG checks read them.
    if (LCR->peh->entry_type != ETYPE_CONTROL) read_all_tags_into_LCR(LCR.get(), &plog_cache_dict());
    if (LCR->peh->entry_type == ETYPE_LCR_DATA) {
        if (LCR->object_info.obj_id) {
            const int obj = static_cast<int>(lcr_tag_int(LCR->object_info.obj_id));
            LCR->instantiate_SCN = dict_table_instantiation_by_id(obj, LCR->transaction_info.scn_num);
            dbgprintf(32768, "instantiate SCN: %" PRIu64 " (inst %" PRIu64 ") at scn = %" PRIu64 "\n",
                      LCR->instantiate_SCN, LCR->instantiate_SCN, LCR->transaction_info.scn_num);
        } else {
            LCR->instantiate_SCN = 0;
            dbgprintf(32768, "instantiate SCN: no object_id in LCR\n");
        }
    }
    dbgprintf(4096, ": %u.%u\n", LCR->peh->entry_type, LCR->peh->entry_subtype);
    return LCR.release();
}

// The order of a file's entries: its header entry first, nothing after the footer; a file whose
// mine run failed is not applied on.
void check_entry_order(plog_record* r, const plog_entry_header_t* peh, int64_t at) {
    const bool is_header = peh->entry_type == ETYPE_CONTROL && peh->entry_subtype == ESTYPE_CONTROL_HEADER;
    const bool is_footer = peh->entry_type == ETYPE_CONTROL && peh->entry_subtype == ESTYPE_CONTROL_FOOTER;
    if (plog_entry_is_abort(peh)) {
        r->reader->fail(APPLY_ERR_ABORTED, at,
                        format("Aborted PLOG: the mine run that wrote it failed (%.200s); %s", r->reader->abort_reason().c_str(),
                               coordinated_text(r).c_str())
                            .c_str());
    }
    if (r->footer_seen) r->reader->fail(APPLY_ERR_ENTRY_ORDER, at, "Entry after the footer");
    if (r->entries == 0 && !is_header && !is_footer)
        r->reader->fail(APPLY_ERR_ENTRY_ORDER, at, "The first entry is not the PLOG header entry");
    if (is_header && r->entries != 0) r->reader->fail(APPLY_ERR_ENTRY_ORDER, at, "A PLOG header entry after the first entry");
    if (is_footer) r->footer_seen = true;
    ++r->entries;
}

}  // namespace

// ---- Registry ------------------------------------------------------------------------------------

int apply_reader_open_plog(void* v_reader, const char* filename, int plog_id) {
    apply_reader_structs_t* rs = apply_reader_from(v_reader);
    apply_reader_config_t* rc = rs->apply_reader_config;
    FILE* f = std::fopen(filename, "rb");
    if (!f) assert_fe_fun(__FILE__, __LINE__, APPLY_ERR_OPEN_PLOG, "Cannot open PLOG", filename, "f != NULL");
    rc->plog_id = plog_id;

    plog_record* r = nullptr;
    for (plog_file_t* p = rs->plog_file_first; p; p = p->next)
        if (p->plog_id == plog_id) r = record_of(p);
    if (r) {
        // The id again (the file re-opened, or written anew): the old stream goes.
        close_stream(r);
        free_c(r->file.filename);
        r->file.filename = strdup_c(MEM_PLOG_RECORD, filename);
    } else {
        r = static_cast<plog_record*>(calloc_c(MEM_PLOG_RECORD, sizeof(plog_record)));
        r->file.plog_id = plog_id;
        r->file.filename = strdup_c(MEM_PLOG_RECORD, filename);
        plog_file_t** tail = &rs->plog_file_first;
        while (*tail) tail = &(*tail)->next;
        *tail = &r->file;
    }
    r->file.plog_FILE = f;
    r->file.plog_cache_dict = 0;
    r->sequence = plog_id;
    r->scn_low = r->scn_high = 0;
    r->coordinated = 0;
    r->restart_mark = 0;
    restart_reader(r);
    rc->plog_file_current = &r->file;
    rs->plog_cache_dict_enabled = 0;
    read_header_if_due(r);

    // A new PLOG ends any reload of the one before.
    for (int t = 1; t <= rc->thread_info_cnt; ++t) {
        apply_thread_info_t& ti = rc->thread_infos[static_cast<size_t>(t)];
        if (ti.RBA1 != 0) {
            ti.reload_mode = 0;
            ti.RBA1 = ti.RBA2 = ti.RBA3 = ti.RBAsubseq = 0;
        }
    }
    rc->reload_mode = 0;
    return 0;
}

int apply_reader_close_plog(void* v_reader, int plog_id) {
    apply_reader_structs_t* rs = apply_reader_from(v_reader);
    apply_reader_config_t* rc = rs->apply_reader_config;
    bool found = false;
    for (plog_file_t* f = rs->plog_file_first; f; f = f->next) {
        if (f->plog_id == plog_id) found = true;
        if (f->plog_FILE) close_stream(record_of(f));
    }
    rc->plog_file_current = nullptr;
    if (!found && !rc->is_query_mode)
        assert_c_fun(__FILE__, __LINE__, APPLY_ERR_CLOSE_UNKNOWN, "Attempt to close plog that was not open, this cannot happen.",
                     "found || apply_reader_structs->apply_reader_config->is_query_mode");
    return 0;
}

int close_all_plogs_v(void* v_reader) {
    apply_reader_structs_t* rs = apply_reader_from(v_reader);
    if (rs->apply_reader_config->plog_file_current) dbgprintf(32768, "Not closing one plog file.\n");
    close_all_others(rs, rs->apply_reader_config->plog_file_current);
    return 0;
}

std::string apply_current_file_position(void* v_reader) {
    apply_reader_structs_t* rs = apply_reader_from(v_reader);
    const plog_file_t* f = rs->apply_reader_config->plog_file_current;
    return std::to_string(f ? f->offset : 0);
}

// ---- Reading ---------------------------------------------------------------------------------------

void* apply_read_LCR(void* v_reader, int /*is_query_mode*/) {
    apply_reader_structs_t* rs = apply_reader_from(v_reader);
    plog_file_t* f = rs->apply_reader_config->plog_file_current;
    if (!f) ui_fatal(APPLY_ERR_NULL_STRUCTS, "No PLOG is open to read from");
    plog_record* r = record_of(f);
    if (!r->reader) ui_fatal2(APPLY_ERR_REOPEN, "The PLOG being read has no open stream", f->filename);
    if (!read_header_if_due(r)) return nullptr;
    plog_entry_header_t* raw = nullptr;
    const int st = r->reader->read_entry(&raw);
    // The writer is not done: the next call reads from the same entry again.
    if (st != PLOG_READ_OK) return nullptr;
    const int64_t at = r->reader->entry_offset();
    try {
        check_entry_order(r, raw, at);
    } catch (...) {
        plog_free_entry(raw, nullptr);
        throw;
    }
    f->offset = r->reader->offset();
    return lcr_of_entry(r, raw, at);
}

LCR_t* apply_reread_entry(apply_reader_structs_t* rs, LCR_t* LCR) {
    plog_record* r = record_of(LCR->plog_file);
    if (!r->file.plog_FILE) {
        dbgprintf(4096, "reopening plog file %s\n", r->file.filename);
        close_all_others(rs, rs->apply_reader_config->plog_file_current);
        r->file.plog_FILE = std::fopen(r->file.filename, "rb");
        if (!r->file.plog_FILE)
            assert_fe_fun(__FILE__, __LINE__, APPLY_ERR_REOPEN,
                          "Attempted to reopen old PLOG to read data that were already cached out failed", r->file.filename,
                          "LCR->plog_file->plog_FILE");
        // Only re-reads use this stream: the reading position of the file is its record's offset.
        r->reader = new plog_reader(r->file.plog_FILE, r->file.filename);
    }
    plog_entry_header_t* raw = nullptr;
    const int64_t at = LCR->plog_file_seek;
    if (r->reader->read_entry_at(at, &raw) != PLOG_READ_OK)
        r->reader->fail(APPLY_ERR_REREAD, at, "LCR failed to re-read: no whole entry at its offset");
    LCR_free_aux_data(LCR, nullptr);
    LCR_free_raw_data(LCR, nullptr);
    plog_free_entry(LCR->peh, nullptr);
    LCR->peh = nullptr;
    LCR_t* fresh = lcr_of_entry(r, raw, at);
    // The record stays the one the queue holds: move the decoded contents over.
    const int16_t first = LCR->is_first_in_plog;
    const int16_t cached_out = LCR->next_block_cached_out;
    uint32_t rba[4];
    std::memcpy(rba, LCR->RBA, sizeof rba);
    *LCR = *fresh;
    LCR->is_first_in_plog = first;
    LCR->next_block_cached_out = cached_out;
    std::memcpy(LCR->RBA, rba, sizeof rba);
    // The column slots, texts and own tags now belong to LCR; release only the shell.
    *fresh = LCR_t{};
    free_one_LCR(&fresh, nullptr);
    return LCR;
}

int apply_peek_entries(apply_reader_structs_t* rs, int max, const std::function<bool(const plog_entry_header_t*)>& visit) {
    plog_file_t* f = rs->apply_reader_config->plog_file_current;
    if (!f) return 0;
    plog_record* r = record_of(f);
    if (!r->reader || !r->header_read) return 0;
    int64_t at = f->offset;
    int count = 0;
    while (count < max) {
        plog_entry_header_t* raw = nullptr;
        if (r->reader->read_entry_at(at, &raw) != PLOG_READ_OK) break;
        std::unique_ptr<plog_entry_header_t, entry_deleter> peh(raw);
        ++count;
        at += static_cast<int64_t>(peh->entry_size) * 4;
        if (!visit(peh.get())) break;
    }
    return count;
}

// ---- Restart -----------------------------------------------------------------------------------------

int apply_Perl_plog_restart(void* v_reader) {
    apply_reader_structs_t* rs = apply_reader_from(v_reader);
    apply_reader_config_t* rc = rs->apply_reader_config;
    plog_file_t* f = rc->plog_file_current;
    if (!f) ui_fatal(APPLY_ERR_NULL_STRUCTS, "No PLOG is open to restart");
    for (int t = 1; t <= rc->thread_info_cnt; ++t) {
        apply_thread_info_t& ti = rc->thread_infos[static_cast<size_t>(t)];
        if (ti.RBA1 != 0) ti.reload_mode = 1;
        dbgprintf(512, "restart log file, setting limits to: thread [%d], RBA limit [%x.%x.%x.%d]\n", t, ti.RBA1, ti.RBA2,
                  ti.RBA3, static_cast<int>(ti.RBAsubseq));
    }
    plog_record* r = record_of(f);
    // Entries without an RBA are skipped by their position: everything before where the file
    // had been read to was coordinated.
    if (f->offset > r->restart_mark) r->restart_mark = f->offset;
    rc->reload_mode = 1;
    const int cache_dict = f->plog_cache_dict;
    restart_reader(r);
    f->plog_cache_dict = cache_dict;
    read_header_if_due(r);
    set_LCR_list_latest_reload_in_appliers(f);
    return 0;
}

bool apply_plog_before_restart_mark(const plog_file_t* f, int64_t offset) {
    return f && offset < record_of(f)->restart_mark;
}

void apply_plog_end_restart_mark(plog_file_t* f) {
    if (f) record_of(f)->restart_mark = 0;
}

int apply_plog_sequence(const plog_file_t* f) { return f ? record_of(f)->sequence : 0; }

void apply_plog_note_coordinated(plog_file_t* f, uint64_t scn) {
    if (!f) return;
    plog_record* r = record_of(f);
    if (r->coordinated == 0 || scn < r->scn_low) r->scn_low = scn;
    if (r->coordinated == 0 || scn > r->scn_high) r->scn_high = scn;
    ++r->coordinated;
}

// ---- Header and footer checks ---------------------------------------------------------------

namespace {

struct check_settings {
    int64_t sequence;
    std::string mine_id;
    bool fatal;
};

check_settings get_check_settings(int errorno) {
    const host::values v = host::call_list(CHECK_SETTINGS_SUB, 3, errorno);
    return {v[0].as_int(), v[1].text, v[2].as_int() != 0};
}

std::string tag_string(const plog_tag_header_t* t) { return lcr_tag_text(t); }

}  // namespace

void apply_plog_check_header(apply_reader_structs_t* rs, LCR_t* LCR) {
    const check_settings s = get_check_settings(APPLY_ERR_CHECKS_HEADER);
    plog_record* r = record_of(LCR->plog_file);
    bool is_ok = true;
    bool features_seen = false;
    for (const plog_tag_header_t* t = LCR->peh->first; t; t = t->next) {
        switch (t->tag_id) {
        case TAG_PLOG_SEQUENCE: {
            const int seq = static_cast<int>(lcr_tag_int(t));
            r->sequence = seq;
            if (rs->apply_reader_config->is_query_mode) {
                if (s.sequence != 0 && s.sequence != seq)
                    dbgprintf(512, "Query mode, setting plog_id to %d\n", seq);
                r->file.plog_id = seq;
                break;
            }
            if (s.sequence != 0 && s.sequence != seq) {
                dbgprintf(512, "PLOG CHECK: Expected PLOG sequence %d, but file is %d.\n", static_cast<int>(s.sequence), seq);
                is_ok = false;
            } else if (seq != r->file.plog_id) {
                // Savepoint ids are keys of the file's own sequence: a file opened under another
                // id would have its rollbacks to savepoints cancel the wrong changes.
                dbgprintf(512, "PLOG CHECK: Opened as PLOG %d, but file is %d.\n", r->file.plog_id, seq);
                is_ok = false;
            }
            break;
        }
        case TAG_MINE_UUID: {
            const std::string id = tag_string(t);
            if (id != s.mine_id) {
                dbgprintf(512, "PLOG CHECK: Expected MINE ID %s, but file is from mine %s.\n", s.mine_id.c_str(), id.c_str());
                is_ok = false;
            }
            break;
        }
        case TAG_PLOG_FEATURES_1: {
            features_seen = true;
            const uint32_t features = lcr_tag_int(t);
            rs->plog_cache_dict_enabled = (features & PLOG_FEATURE_CACHE_DICT) ? 1 : 0;
            r->file.plog_cache_dict = rs->plog_cache_dict_enabled;
            if (features & ~PLOG_KNOWN_FEATURES) {
                // A feature this reader does not know changes what the entries mean: refused.
                dbgprintf(512, "Unknown features enabled at plog (#1): %04x\n", features);
                r->reader->fail(APPLY_ERR_FEATURES, LCR->plog_file_seek,
                                format("Unknown features enabled at plog (#1): %04x", features).c_str());
            }
            break;
        }
        default:
            break;
        }
    }
    if (!features_seen) {
        rs->plog_cache_dict_enabled = 0;
        r->file.plog_cache_dict = 0;
    }
    if (!is_ok && s.fatal)
        assert_fe_fun(__FILE__, __LINE__, APPLY_ERR_HEADER_CHECK,
                      "PLOG failed plog sequence # / mine id checks. Look back for \"PLOG CHECK\" in the log for details.",
                      r->file.filename, "is_ok");
}

void apply_plog_check_footer(apply_reader_structs_t* /*rs*/, LCR_t* LCR) {
    get_check_settings(APPLY_ERR_CHECKS_FOOTER);
    plog_record* r = record_of(LCR->plog_file);
    bool is_ok = true;
    bool checksum_seen = false;
    for (const plog_tag_header_t* t = LCR->peh->first; t; t = t->next) {
        if (t->tag_id == TAG_CHECKSUM_ALGORITHM && lcr_tag_int(t) != 1) {
            dbgprintf(512, "PLOG CHECK: Unsupported CRC algorithm %d.\n", static_cast<int>(lcr_tag_int(t)));
            is_ok = false;
        } else if (t->tag_id == TAG_PLOG_FILE_CHECKSUM) {
            checksum_seen = true;
            const uint64_t stored = lcr_tag_int(t);
            const uint64_t computed = r->reader->crc();
            if (stored != computed) {
                dbgprintf(512, "PLOG CHECK: Expected checksum %" PRIx64 ", but evaluated as %" PRIx64 ".\n", stored, computed);
                is_ok = false;
            }
        }
    }
    if (!checksum_seen) {
        dbgprintf(512, "PLOG CHECK: Footer without a checksum.\n");
        is_ok = false;
    }
    // The entries were coordinated as they were read: whatever the host's setting, a file that
    // turns out damaged stops the engine, and the report says what was taken from it.
    if (!is_ok) {
        const std::string text = format("PLOG failed CRC check. Look back for \"PLOG CHECK\" in the log for details. %s",
                                        coordinated_text(r).c_str());
        assert_fe_fun(__FILE__, __LINE__, APPLY_ERR_CRC_CHECK, text.c_str(), r->file.filename, "is_ok");
    }
}
