/*
 * Takes each entry read from the PLOG files and either releases it or queues it on the applier of
 * its transaction. Header and footer entries are checked and released, entries of other unknown
 * kinds are released with a warning given once per kind, and data or transaction entries are
 * filtered by restart reload, instantiation SCN and start SCN before being queued. Appliers sit in
 * a list kept in the order transactions were first seen, with a map by XID beside it, and both
 * change together in new_applier_by_xid and apply_release_applier. An LCR handed to
 * apply_coordinate is either released there or owned by the applier queue, and it is released even
 * when an exception passes through.
 */
#include "apply/coordinator.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <string>
#include <unordered_map>

#include "apply/apply_dictionary.h"
#include "apply/apply_reader.h"
#include "plog/plog_catalogue.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

// Head and tail of the applier list; new appliers go at the tail, and apply_release_applier
// unlinks them and fixes the tail.
applier_t* applier_list_first = nullptr;
applier_t* applier_list_last = nullptr;
// SCN of the last queued entry, used only to log when SCNs go backwards between consecutive
// entries.
uint64_t prev_SCN = 0;
// Called by apply_release_applier before the applier's entries are freed; null means no hook.
void (*applier_exec_release_hook)(applier_t* applier) = nullptr;

namespace {

// Memory tags passed to calloc_c for appliers and queue nodes.
constexpr int MEM_APPLIER = -5311;
constexpr int MEM_LCR_LIST = -5312;

// The appliers by XID, beside the list (which keeps the order transactions were first seen in).
std::unordered_map<std::string, applier_t*>& appliers_by_xid() {
    // Function-local static, so the map is built on first use rather than during static
    // initialisation.
    static std::unordered_map<std::string, applier_t*> map;
    return map;
}

// The applier whose end the coordinator queued last (for the host's dry run).
applier_t* last_ended_applier = nullptr;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 1199 characters is cut by vsnprintf, which still ends the buffer with a NUL.
std::string format(const char* fmt, ...) {
    char buf[1200];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Adds the LCR's position to the message; ui_fatal does not return here.
[[noreturn]] void refuse(const LCR_t* LCR, int errorno, const std::string& what) {
    ui_fatal(errorno, (what + "; " + lcr_position_text(LCR)).c_str());
}

// Compares the four RBA words; a null tag or one whose size is below 6 never matches.
bool same_rba(const uint32_t* a, const plog_tag_header_t* rba) {
    return rba && rba->tag_size >= 6 && a[0] == rba->data[0] && a[1] == rba->data[1] && a[2] == rba->data[2] &&
           a[3] == rba->data[3];
}

bool has_rba(const LCR_t* LCR) {
    const plog_tag_header_t* t = LCR->transaction_info.RBA_struct;
    return t && t->tag_size >= 6;
}

// Thread slots are numbered from 1 to thread_info_cnt inclusive; slot 0 is not looked at.
bool any_thread_in_reload(const apply_reader_config_t* rc) {
    for (int t = 1; t <= rc->thread_info_cnt; ++t)
        if (rc->thread_infos[static_cast<size_t>(t)].reload_mode) return true;
    return false;
}

// An entry read again after a PLOG restart that was coordinated before it: skipped, its position
// given to the queued LCR that stands for it. True when skipped.
bool skip_reloaded_entry(apply_reader_structs_t* rs, LCR_t* LCR, int thread) {
    apply_reader_config_t* rc = rs->apply_reader_config;
    if (!rc->reload_mode) return false;
    const plog_tag_header_t* rba = LCR->transaction_info.RBA_struct;
    bool skip = false;
    if (thread > 0) {
        apply_thread_info_t& T = rc->thread_infos[static_cast<size_t>(thread)];
        // A thread whose saved limit is all zeros had no RBA recorded before the restart, so it
        // leaves reload mode at once.
        if (T.reload_mode && T.RBA1 == 0 && T.RBA2 == 0 && T.RBA3 == 0 && T.RBAsubseq == 0) {
            dbgprintf(32768, "0.0.0 Setting [%d]->reload_mode = 0\n", thread);
            T.reload_mode = 0;
        }
        // While the thread is reloading, every entry with an RBA is skipped, the one equal to the
        // limit included; reaching the limit ends reload so the next entry of the thread is
        // coordinated.
        if (T.reload_mode && has_rba(LCR)) {
            skip = true;
            const uint32_t limit[4] = {T.RBA1, T.RBA2, T.RBA3, T.RBAsubseq};
            if (same_rba(limit, rba)) {
                dbgprintf(32768, "[%x.%x.%x.%d] Setting [%d]->reload_mode = 0\n", T.RBA1, T.RBA2, T.RBA3,
                          static_cast<int>(T.RBAsubseq), thread);
                T.reload_mode = 0;
            }
        }
    }
    // Entries without an RBA, and those of threads without a limit, are told by their position.
    if (!skip && apply_plog_before_restart_mark(LCR->plog_file, LCR->plog_file_seek)) skip = true;
    // Reload as a whole ends only when no thread is still reloading and the next offset is no
    // longer before the restart mark; the mark is then closed for this file.
    if (!any_thread_in_reload(rc) && !apply_plog_before_restart_mark(LCR->plog_file, LCR->plog_file_seek + 1)) {
        dbgprintf(32768, "Setting rstructs->apply_reader_config->reload_mode = 0\n");
        rc->reload_mode = 0;
        apply_plog_end_restart_mark(LCR->plog_file);
    }
    if (!skip) return false;

    dbgprintf(32768, "Skipping LCR on thread [%d] at offset %" PRId64 "\n", thread, LCR->plog_file_seek);
    // The queued LCR this entry stands for takes its position in the file read now.
    for (applier_t* a = applier_list_first; a; a = a->next) {
        LCR_list_t* q = a->LCR_list_latest_reload;
        if (!q || q->LCR->LCR_id / APPLY_LCR_IDS_PER_THREAD != LCR->LCR_id / APPLY_LCR_IDS_PER_THREAD) continue;
        const bool same = has_rba(LCR) ? same_rba(q->LCR->RBA, rba) : q->LCR->LCR_id == LCR->LCR_id;
        if (!same) continue;
        q->LCR->plog_file = LCR->plog_file;
        q->LCR->plog_file_seek = LCR->plog_file_seek;
        a->LCR_list_latest_reload = q->next;
        break;
    }
    return true;
}

// The XID of a transaction as text: what the miner writes ("%04x.%03x.%08x") fits easily; a
// longer text is no XID.
void check_xid(const LCR_t* LCR) {
    // A null XID, an empty one, or one longer than APPLIER_XID_MAX is fatal.
    const char* xid = LCR->transaction_info.xid;
    if (!xid) refuse(LCR, APPLY_ERR_NO_XID, "LCR is missing transaction XID");
    if (std::strlen(xid) > APPLIER_XID_MAX || *xid == '\0')
        refuse(LCR, APPLY_ERR_XID_TEXT, format("XID text of %zu characters", std::strlen(xid)));
}

// The LCR id numbers entries of thread T from T x 10,000,000; a thread's writer never numbers past
// its range (it stops with an error first), so an id at the very end of a range, or one transaction
// on two threads, says that numbers ran over into the next thread's range.
void check_thread(const LCR_t* LCR, uint64_t thread) {
    // Thread is LCR id divided by APPLY_LCR_IDS_PER_THREAD; with 10,000,000 per thread as above,
    // id 29,999,999 is refused because it is the last id of thread 2's range.
    if (thread > static_cast<uint64_t>(APPLY_MAX_THREAD))
        refuse(LCR, APPLY_ERR_THREAD, format("thread invalid: LCR id %" PRIu64 " is of thread %" PRIu64 ", above %d",
                                             LCR->LCR_id, thread, APPLY_MAX_THREAD));
    if (LCR->LCR_id % APPLY_LCR_IDS_PER_THREAD == APPLY_LCR_IDS_PER_THREAD - 1)
        refuse(LCR, APPLY_ERR_THREAD,
               format("LCR id %" PRIu64 " is past the last a writer numbers on thread %" PRIu64, LCR->LCR_id, thread));
}

// Rollback to savepoint also ends a queued unit here, although pass_LCR_to_applier marks the
// transaction completed only for commit and rollback.
bool is_transaction_end(const LCR_t* LCR) {
    const uint32_t st = LCR->peh->entry_subtype;
    return LCR->peh->entry_type == ETYPE_TRANSACTIONS &&
           (st == ESTYPE_TRAN_COMMIT || st == ESTYPE_TRAN_ROLLBACK || st == ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT);
}

// Frees an LCR that belongs to no applier.
void release(LCR_t* LCR) { free_one_LCR(&LCR, nullptr); }

}  // namespace

// The PLOG sequence is cut to 32 bits before scaling; for sequence 7 the key is 7 ×
// APPLY_LCR_KEY_PLOG_FACTOR + LCR id.
uint64_t apply_LCR_key(const LCR_t* LCR) {
    const uint64_t seq = static_cast<uint64_t>(static_cast<uint32_t>(apply_plog_sequence(LCR->plog_file)));
    return seq * APPLY_LCR_KEY_PLOG_FACTOR + LCR->LCR_id;
}

// ---- DDL table -------------------------------------------------------------------------------------

namespace {
struct ddl_kind {
    uint32_t sqlop;
    const char* name;  // quoted in the table for the logged ones
    bool noinc;
};
// Listed sqlops are exempt from the instantiation-SCN check in apply_coordinate; each named entry
// is also a logged and noinc one, and each unnamed entry is neither.
constexpr ddl_kind DDL_KINDS[] = {
    {1, nullptr, false},  {4, nullptr, false},  {8, nullptr, false},  {9, nullptr, false},
    {10, nullptr, false}, {21, nullptr, false}, {22, nullptr, false},
    {24, "CREATE PROCEDURE", true},    {25, "ALTER PROCEDURE", true},    {68, "DROP PROCEDURE", true},
    {91, "CREATE FUNCTION", true},     {92, "ALTER FUNCTION", true},     {93, "DROP FUNCTION", true},
    {94, "CREATE PACKAGE", true},      {95, "ALTER PACKAGE", true},      {96, "DROP PACKAGE", true},
    {97, "CREATE PACKAGE BODY", true}, {98, "ALTER PACKAGE BODY", true}, {99, "DROP PACKAGE BODY", true},
};
const ddl_kind* ddl_kind_of(uint32_t sqlop) {
    for (const ddl_kind& k : DDL_KINDS)
        if (k.sqlop == sqlop) return &k;
    return nullptr;
}
}  // namespace

bool is_nocheck_ddl(uint32_t sqlop) { return ddl_kind_of(sqlop) != nullptr; }
bool is_noinc_ddl(uint32_t sqlop) {
    const ddl_kind* k = ddl_kind_of(sqlop);
    return k && k->noinc;
}
bool is_log_ddl(uint32_t sqlop) {
    const ddl_kind* k = ddl_kind_of(sqlop);
    return k && k->name;
}
// A listed sqlop without a name gets the same fallback text as an unlisted one.
const char* get_ddlop(uint32_t sqlop) {
    const ddl_kind* k = ddl_kind_of(sqlop);
    return k && k->name ? k->name : "SQL operation not found";
}

// ---- Appliers ----------------------------------------------------------------------------------------

applier_t* find_applier_by_xid(const char* xid) {
    auto& map = appliers_by_xid();
    // The const char* is turned into a std::string key for the lookup.
    auto it = map.find(xid);
    return it == map.end() ? nullptr : it->second;
}

applier_t* new_applier_by_xid(apply_reader_structs_t* rs, apply_applier_structs_t* as, const char* xid,
                              int first_plog_id) {
    dbgprintf(32768, "Allocating new applier for XID %s\n", xid);
    // calloc_c zeroes the applier, so its SCNs, thread, flags and queues start at 0 or empty; the
    // XID is copied with snprintf, which truncates to the buffer.
    auto* a = static_cast<applier_t*>(calloc_c(MEM_APPLIER, sizeof(applier_t)));
    std::snprintf(a->xid, sizeof a->xid, "%s", xid);
    a->rstructs = rs;
    a->astructs = as;
    a->first_plog_id = first_plog_id;
    a->set_tran_name_possible = 1;
    if (applier_list_last) {
        applier_list_last->next = a;
    } else {
        applier_list_first = a;
    }
    applier_list_last = a;
    // The map key is the applier's own copy of the XID, the same text apply_release_applier
    // erases.
    appliers_by_xid()[a->xid] = a;
    return a;
}

void applier_mark_LCR_to_skip(applier_t* applier, uint64_t plog_id, uint64_t LCR_id) {
    // First limit is the raw id given (0 for a rollback, the savepoint id for a rollback to
    // savepoint); the last is the key of the highest LCR id seen in the current PLOG.
    applier->LCR_to_skip_first = LCR_id;
    applier->LCR_to_skip_last = plog_id * APPLY_LCR_KEY_PLOG_FACTOR + applier->current_LCR_id;
    applier->LCR_skip_enabled = 1;
    dbgprintf(65536, "setting LCR to skip, limits are %" PRIu64 "<%" PRIu64 " (%d,%" PRIu64 ")\n",
              applier->LCR_to_skip_first, applier->LCR_to_skip_last, static_cast<int>(plog_id), applier->current_LCR_id);
}

void pass_LCR_to_applier(applier_t* applier, LCR_t* LCR) {
    if (LCR->peh && LCR->peh->entry_type == ETYPE_TRANSACTIONS && LCR->peh->entry_subtype == ESTYPE_TRAN_START)
        applier->start_seen = 1;
    auto* q = static_cast<LCR_list_t*>(calloc_c(MEM_LCR_LIST, sizeof(LCR_list_t)));
    q->LCR = LCR;
    // True when the queue is empty or the previous queued entry came from another PLOG file.
    LCR->is_first_in_plog = !applier->LCR_list_last || applier->LCR_list_last->LCR->plog_file != LCR->plog_file;
    if (applier->LCR_list_last) {
        applier->LCR_list_last->next = q;
    } else {
        applier->LCR_list_first = q;
    }
    applier->LCR_list_last = q;

    const uint64_t scn = LCR->transaction_info.scn_num;
    if (scn < prev_SCN) dbgprintf(512, "Decrementing SCN, new=%" PRIu64 ", old=%" PRIu64 "\n", scn, prev_SCN);
    prev_SCN = scn;
    // Zero SCNs are left out of min_SCN, and a min_SCN of 0 means none has been seen yet.
    if (scn != 0 && (applier->min_SCN == 0 || scn < applier->min_SCN)) applier->min_SCN = scn;
    if (scn > applier->max_SCN) applier->max_SCN = scn;
    const int32_t dtime = static_cast<int32_t>(LCR->transaction_info.dtime_num);
    if (dtime > applier->max_dtime) applier->max_dtime = dtime;
    // Highest LCR id since apply_signal_new_plog_appliers last reset it.
    if (LCR->LCR_id > applier->current_LCR_id) applier->current_LCR_id = LCR->LCR_id;

    const uint32_t type = LCR->peh->entry_type, subtype = LCR->peh->entry_subtype;
    if (type == ETYPE_LCR_DATA) applier->has_data = 1;
    if (type == ETYPE_TRANSACTIONS && (subtype == ESTYPE_TRAN_COMMIT || subtype == ESTYPE_TRAN_ROLLBACK))
        applier->is_transaction_completed = 1;
    const uint64_t plog_seq = static_cast<uint32_t>(apply_plog_sequence(LCR->plog_file));
    dbgprintf(32768,
              "[%s] Coordinate LCR: SCN=%" PRIu64 ", ac->min_SCN=%" PRIu64 ", ac->max_SCN=%" PRIu64
              " ac->has_data=%d, LCR->peh->entry_type=%d, LCR->peh_entry_subtype=%d, LCR_id=%" PRIu64 "\n",
              applier->xid, scn, applier->min_SCN, applier->max_SCN, applier->has_data, static_cast<int>(type),
              static_cast<int>(subtype), apply_LCR_key(LCR));
    if (type == ETYPE_TRANSACTIONS && subtype == ESTYPE_TRAN_ROLLBACK) applier_mark_LCR_to_skip(applier, plog_seq, 0);
    if (type == ETYPE_TRANSACTIONS && subtype == ESTYPE_TRAN_ROLLBACK_TO_SAVEPOINT)
        applier_mark_LCR_to_skip(applier, plog_seq, LCR->savepoint_id);
    // Keeps the RBA words in the LCR itself, where skip_reloaded_entry compares them after a
    // restart.
    if (has_rba(LCR)) std::memcpy(LCR->RBA, LCR->transaction_info.RBA_struct->data, sizeof LCR->RBA);
}

// Points each applier at its first queued entry read from file f, or null if none;
// skip_reloaded_entry moves the pointer forward from there.
void set_LCR_list_latest_reload_in_appliers(const plog_file_t* f) {
    for (applier_t* a = applier_list_first; a; a = a->next) {
        a->LCR_list_latest_reload = nullptr;
        for (LCR_list_t* q = a->LCR_list_first; q; q = q->next) {
            if (q->LCR->plog_file == f) {
                a->LCR_list_latest_reload = q;
                break;
            }
        }
    }
}

void apply_signal_new_plog_appliers() {
    // Resets at a new PLOG, so current_LCR_id tracks ids of the current file only, which
    // applier_mark_LCR_to_skip combines with that file's sequence.
    for (applier_t* a = applier_list_first; a; a = a->next) a->current_LCR_id = 0;
}

void apply_release_applier(applier_t* applier) {
    // Walks the links of the list, keeping the predecessor so the tail can be moved back; an
    // applier not found in the list is still freed.
    applier_t** link = &applier_list_first;
    applier_t* before = nullptr;
    while (*link && *link != applier) {
        before = *link;
        link = &(*link)->next;
    }
    if (*link) {
        *link = applier->next;
        if (applier_list_last == applier) applier_list_last = before;
    }
    if (applier_exec_release_hook) applier_exec_release_hook(applier);
    appliers_by_xid().erase(applier->xid);
    if (last_ended_applier == applier) last_ended_applier = nullptr;
    // Each queued LCR is freed with its applier passed, then its list node.
    for (LCR_list_t* q = applier->LCR_list_first; q;) {
        LCR_list_t* next = q->next;
        free_one_LCR(&q->LCR, applier);
        free_c(q);
        q = next;
    }
    applier_free_commit_ts_chain(applier);
    free_c(applier);
}

// ---- Coordinating -------------------------------------------------------------------------------------

int apply_coordinate(apply_reader_structs_t* rs, apply_applier_structs_t* as, LCR_t* LCR, int first_plog_id) {
    apply_reader_config_t* rc = rs->apply_reader_config;
    const uint32_t type = LCR->peh->entry_type, subtype = LCR->peh->entry_subtype;
    // The header and the footer are checked and released here; any other control entry is one this
    // engine has no use for, released once below.
    if (type == ETYPE_CONTROL && (subtype == ESTYPE_CONTROL_HEADER || subtype == ESTYPE_CONTROL_FOOTER)) {
        // The guard releases the header or footer on each way out of this branch, including when a
        // check throws.
        struct releaser {
            LCR_t* LCR;
            ~releaser() { release(LCR); }
        } guard{LCR};
        if (subtype == ESTYPE_CONTROL_HEADER) {
            apply_plog_check_header(rs, LCR);
            return COORD_CONSUMED;
        }
        if (subtype == ESTYPE_CONTROL_FOOTER) {
            apply_plog_check_footer(rs, LCR);
            return COORD_FOOTER;
        }
    }
    if (type != ETYPE_TRANSACTIONS && type != ETYPE_LCR_DATA) {
        // Nothing this engine applies; said once per kind rather than passed over in silence.
        const uint64_t kind = (uint64_t{type} << 32) | subtype;
        if (rs->unknown_entry_types_reported.insert(kind).second)
            ui_warning(APPLY_WARN_UNKNOWN_ENTRY,
                       format("Entry of type %u.%u is not applied; %s", type, subtype, lcr_position_text(LCR).c_str()).c_str());
        release(LCR);
        return COORD_CONSUMED;
    }
    try {
        // An entry that carries no column info but has a file is read again before it is used.
        if (!LCR->column_info && LCR->plog_file) apply_reread_entry(rs, LCR);

        const uint64_t thread64 = LCR->LCR_id / APPLY_LCR_IDS_PER_THREAD;
        if (LCR->transaction_info.xid) {
            dbgprintf(32768, "Coordinate XID: %s LCR_id: %" PRIu64 " thread: %d\n", LCR->transaction_info.xid,
                      LCR->LCR_id, static_cast<int>(thread64 & 0xffff));
        } else {
            dbgprintf(32768, "Coordinate XID: NULL\n");
        }
        // The thread is checked before it is narrowed to int.
        check_thread(LCR, thread64);
        const int thread = static_cast<int>(thread64);
        realloc_thread_infos(rs, thread);
        dbgprintf(32768, "Coordinate SCN: %" PRIu64 "\n", LCR->transaction_info.scn_num);

        // Reload skipping comes before the RBA is recorded below, so a skipped entry never
        // overwrites the thread's limit.
        if (skip_reloaded_entry(rs, LCR, thread)) {
            release(LCR);
            return COORD_CONSUMED;
        }
        if (thread > 0 && has_rba(LCR)) {
            apply_thread_info_t& T = rc->thread_infos[static_cast<size_t>(thread)];
            const uint32_t* w = LCR->transaction_info.RBA_struct->data;
            T.RBA1 = w[0];
            T.RBA2 = w[1];
            T.RBA3 = w[2];
            T.RBAsubseq = w[3];
        }
        check_xid(LCR);

        const uint64_t scn = LCR->transaction_info.scn_num;
        // The instantiation check applies only to data entries outside query mode, and DDL with a
        // listed sqlop is exempt.
        if (type == ETYPE_LCR_DATA && !rc->is_query_mode) {
            const bool nocheck = subtype == ESTYPE_LCR_DDL && LCR->object_info.ddl_sqlop &&
                                 is_nocheck_ddl(lcr_tag_int(LCR->object_info.ddl_sqlop));
            if (!nocheck && LCR->instantiate_SCN == 0) {
                as->plog_stats->stat_ignored_inst_SQL++;
                // A table the apply dictionary does not know at all is said once; one it knows
                // without an instantiation SCN is the user's choice and only counted.
                const int obj = LCR->object_info.obj_id ? static_cast<int>(lcr_tag_int(LCR->object_info.obj_id)) : 0;
                // The warning is given once per object id, with 0 standing for an entry without an
                // object id.
                if (!dict_TABLES_by_id(obj, scn) && as->unknown_tables_reported.insert(obj).second) {
                    ui_warning(APPLY_WARN_UNKNOWN_TABLE,
                               format("Changes of object %d are not applied: the apply dictionary does not know the "
                                      "table; %s",
                                      obj, lcr_position_text(LCR).c_str())
                                   .c_str());
                }
                release(LCR);
                return COORD_CONSUMED;
            }
        }

        apply_thread_info_t& S = apply_positions_of_thread(rs, thread);
        dbgprintf(32768,
                  "LCR->transaction_info.scn_num >= rstructs->apply_reader_config->apply_start_SCN: %" PRIu64
                  ">=%" PRIu64 " (atstart: %" PRIu64 "\n",
                  scn, S.apply_start_SCN, S.apply_start_SCN_at_start);
        // Outside query mode, entries below the start SCN the thread had at start are dropped and
        // counted.
        if (scn < S.apply_start_SCN_at_start && !rc->is_query_mode) {
            as->plog_stats->stat_ignored_lastSCN_SQL++;
            release(LCR);
            return COORD_CONSUMED;
        }
        // The working start SCN moves back to the lowest nonzero SCN coordinated.
        if (scn != 0 && (S.apply_start_SCN == 0 || scn < S.apply_start_SCN)) {
            dbgprintf(512, "New transaction pushed apply start SCN back %" PRIu64 "=>%" PRIu64 "\n", S.apply_start_SCN, scn);
            S.apply_start_SCN = scn;
        }

        applier_t* a = find_applier_by_xid(LCR->transaction_info.xid);
        if (!a) a = new_applier_by_xid(rs, as, LCR->transaction_info.xid, first_plog_id);
        // Thread 0 on an applier means not yet set; an entry of thread 0 never conflicts with a
        // set thread.
        if (a->thread == 0) {
            a->thread = thread;
        } else if (thread != 0 && thread != a->thread) {
            refuse(LCR, APPLY_ERR_MIXED_THREADS,
                   format("Transaction %s has entries of redo threads %d and %d: LCR ids ran over into another "
                          "thread's range",
                          a->xid, a->thread, thread));
        }
        dbgprintf(32768, "applier thread=%d, scn_min=%" PRIu64 "\n", a->thread, a->min_SCN);
        apply_plog_note_coordinated(LCR->plog_file, scn);
        pass_LCR_to_applier(a, LCR);
        // From here the queue owns the LCR, so the handler below must not free it.
        LCR = nullptr;  // the queue owns it
        // An ending entry raises commit_seq and is remembered for apply_dry_run_last_ended.
        if (is_transaction_end(a->LCR_list_last->LCR)) {
            as->commit_seq++;
            last_ended_applier = a;
            return COORD_TRAN_END;
        }
        return COORD_QUEUED;
    } catch (...) {
        // Only an LCR not yet queued is released before rethrowing.
        if (LCR) release(LCR);
        throw;
    }
}

int apply_coordinate_v(void* v_reader, void* v_applier, void* v_LCR, int first_plog_id) {
    apply_reader_structs_t* rs = apply_reader_from(v_reader);
    apply_applier_structs_t* as = apply_applier_from(v_applier);
    // A null LCR is fatal; the reader and applier pointers are converted first.
    if (!v_LCR) ui_fatal(APPLY_ERR_NULL_STRUCTS, "NULL structs passed: no LCR to coordinate");
    return apply_coordinate(rs, as, static_cast<LCR_t*>(v_LCR), first_plog_id);
}

applier_t* apply_dry_run_last_ended() { return last_ended_applier; }

int apply_applier_count() {
    int n = 0;
    // Counts by walking the list, so the cost grows with the number of open transactions.
    for (const applier_t* a = applier_list_first; a; a = a->next) ++n;
    return n;
}

int apply_kill_pending_tran_v(void* v_reader, void* v_applier) {
    apply_reader_from(v_reader);
    apply_applier_from(v_applier);
    while (applier_list_first) apply_release_applier(applier_list_first);
    return 0;
}
