// Session information: 5.19 says who runs a session (user names, machine, program), 5.20 names
// the session of a transaction and its transaction name. Sessions are cached for the life of the
// process (and persisted by the host), so that a transaction can be given its audit entry even
// when its 5.19 came long before.
//
// Transaction names carry two marks of this system: the end of the initial load, and, when loop
// prevention is on, the transactions the apply side writes itself, which must not be mined
// again.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "host/host.h"
#include "mine/layer5.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

preparse_5_19_t* preparse_5_19_first[PREPARSE_5_19_LISTS] = {};

namespace {

constexpr const char PKG[] = "Orvane::Tessmark::MineEngine::";
constexpr size_t TRACE_TEXT_LIMIT = 1023;

int change_length(const change_frame_t& change) { return static_cast<int>(change.length); }

int list_of(int sid, int serial) {
    long long sum = static_cast<long long>(sid) + serial;
    if (sum < 0) sum = -sum;
    return static_cast<int>(sum % PREPARSE_5_19_LISTS);
}

// An owned, terminated copy of the first `len` bytes (fewer when a zero byte comes first).
char* copy_text(int purpose, const unsigned char* p, size_t len) {
    const void* zero = len ? memchr(p, 0, len) : nullptr;
    if (zero) len = static_cast<size_t>(static_cast<const unsigned char*>(zero) - p);
    char* s = static_cast<char*>(malloc_c(purpose, static_cast<long long>(len) + 1));
    if (len) memcpy(s, p, len);
    s[len] = '\0';
    return s;
}

// The text of element `n` as an owned copy (an absent element is an empty text).
char* element_text(int purpose, const byte_view& rec, const change_frame_t& change, size_t n) {
    const byte_view el = change_element(rec, change, n);
    return copy_text(purpose, el.data(), el.size());
}

struct session_texts {
    char* cuser;
    char* luser;
    char* cliinfo;
    char* osuser;
    char* machine;
    char* osterm;
    char* osproc;
    char* osprog;
};

void set_text(char** field, int* len, char* value) {
    free_c(*field);
    *field = value;
    *len = static_cast<int>(strlen(value));
}

void store_texts(preparse_5_19_t* s, const session_texts& t) {
    set_text(&s->cuser, &s->cuser_len, t.cuser);
    set_text(&s->luser, &s->luser_len, t.luser);
    set_text(&s->cliinfo, &s->cliinfo_len, t.cliinfo);
    set_text(&s->osuser, &s->osuser_len, t.osuser);
    set_text(&s->machine, &s->machine_len, t.machine);
    set_text(&s->osterm, &s->osterm_len, t.osterm);
    set_text(&s->osproc, &s->osproc_len, t.osproc);
    set_text(&s->osprog, &s->osprog_len, t.osprog);
}

void free_texts(preparse_5_19_t* s) {
    for (char* p : {s->cuser, s->luser, s->cliinfo, s->osuser, s->machine, s->osterm, s->osproc, s->osprog}) free_c(p);
}

// The trace shows at most 1,023 characters of a text.
void trace_text(parser_thread_state_t* th, const char* fmt, const char* text) {
    std::string t(text, strnlen(text, TRACE_TEXT_LIMIT));
    trace_printf(th, fmt, t.c_str());
}

void trace_flags(parser_thread_state_t* th, const byte_view& el) {
    if (el.size() < 2) return;
    const uint16_t flags = el.u16(0);
    if (flags & SESSION_FLAG_DDL) trace_printf(th, "DDL transaction\n");
    if (flags & SESSION_FLAG_RECURSIVE) trace_printf(th, "Recursive transaction\n");
    if (flags & SESSION_FLAG_LSBY_PRESERVE) trace_printf(th, "LSBY preserve\n");
}

void trace_version_and_audit(parser_thread_state_t* th, const byte_view& rec, const change_frame_t& change,
                             size_t first) {
    const byte_view version = change_element(rec, change, first);
    const byte_view audit = change_element(rec, change, first + 1);
    if (version.size() >= 4) trace_printf(th, "version %d\n", static_cast<int>(version.u32(0)));
    if (audit.size() >= 4) trace_printf(th, "audit sessionid %u\n", audit.u32(0));
}

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// The transaction a transaction name speaks for: the one started in this record, else the one
// the record's undo names (opened when not registered yet); null when the record names none.
transaction_list_t* named_transaction(parser_thread_state_t* th) {
    if (th->tran_opened_in_this_block_by_5_2) return th->tran_opened_in_this_block_by_5_2;
    if (th->xid1 < 0) return nullptr;
    return open_transaction(th->xid1, th->xid2, th->xid3, th->SCN, 0);
}

}  // namespace

bool read_session_id(const byte_view& el, session_id_t* out) {
    if (el.size() < SESSION_ID_SIZE) return false;
    out->serial = el.u16(2);
    out->sid = el.size() >= 8 ? el.u32(4) : el.u16(0);
    return true;
}

// ---- Session cache ---------------------------------------------------------------------------

preparse_5_19_t* get_preparse_5_19(int create, int sid, int serial) {
    preparse_5_19_t** at = &preparse_5_19_first[list_of(sid, serial)];
    for (; *at; at = &(*at)->next)
        if ((*at)->sid == sid && (*at)->serial == serial) return *at;
    if (!create) return nullptr;
    auto* s = static_cast<preparse_5_19_t*>(calloc_c(MEMACC_SESSION, sizeof(preparse_5_19_t)));
    s->sid = sid;
    s->serial = serial;
    *at = s;
    return s;
}

void free_all_preparse_5_19() {
    for (preparse_5_19_t*& head : preparse_5_19_first) {
        while (preparse_5_19_t* s = head) {
            head = s->next;
            free_texts(s);
            free_c(s);
        }
    }
}

int load_session_audit_C(int sid, int serial, const char* cuser, const char* luser, const char* cliinfo,
                         const char* osuser, const char* machine, const char* osterm, const char* osproc,
                         const char* osprog) {
    preparse_5_19_t* s = get_preparse_5_19(1, sid, serial);
    s->valid = 1;
    auto own = [](const char* t) { return strdup_c(MEMACC_SESSION_TEXT_HOST, t ? t : ""); };
    store_texts(s, {own(cuser), own(luser), own(cliinfo), own(osuser), own(machine), own(osterm), own(osproc),
                    own(osprog)});
    return 1;
}

// ---- Handlers --------------------------------------------------------------------------------

int pre_parse_change_5_19(int, parser_config_t* pc, rb_info_t*, parser_thread_state_t*, const byte_view& rec,
                          const change_frame_t& change) {
    if (pc->disable_5_19) return change_length(change);
    session_id_t id;
    // An unreadable session element is reported once, by the parse pass.
    if (!read_session_id(change_element(rec, change, 1), &id)) return change_length(change);
    preparse_5_19_t* s = get_preparse_5_19(1, id.sid, id.serial);
    s->valid = 1;
    dbgprintf(32, "pre_parse_change_5_19: sid/serial=%d/%d\n", s->sid, s->serial);
    session_texts t{};
    char** fields[] = {&t.cuser, &t.luser, &t.cliinfo, &t.osuser, &t.machine, &t.osterm, &t.osproc, &t.osprog};
    for (size_t i = 0; i < 8; ++i) *fields[i] = element_text(MEMACC_SESSION_TEXT, rec, change, i + 2);
    store_texts(s, t);
    host::call_void(std::string(PKG) + "save_persistent_audit_from_C",
                    {s->sid, s->serial, s->cuser, s->luser, s->cliinfo, s->osuser, s->machine, s->osterm, s->osproc,
                     s->osprog});
    return change_length(change);
}

namespace {

// The session element both session records open with, traced with the change header. False
// (reported as invalid data) when the element is too short.
bool read_traced_session(int change_seq, rb_info_t* rb, parser_thread_state_t* th, const byte_view& rec,
                         const change_frame_t& change, session_id_t* id) {
    trace_chgheader_undo_redo(change_seq, change.header, th);
    if (!read_session_id(change_element(rec, change, 1), id)) {
        report_layer5_invalid_data(rb, change, "session element shorter than 4 bytes");
        return false;
    }
    // (The sid is 32 bits wide in the 8-byte session element of 12c and later.)
    trace_printf(th, "session number   = %u\n", static_cast<unsigned>(id->sid));
    trace_printf(th, "serial  number   = %hu\n", id->serial);
    return true;
}

}  // namespace

int parse_change_5_19(int change_seq, parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th,
                      const byte_view& rec, const change_frame_t& change) {
    if (pc->disable_5_19) return change_length(change);
    session_id_t id;
    if (!read_traced_session(change_seq, rb, th, rec, change, &id)) return change_length(change);
    static const char* const labels[] = {"current username = %s\n", "login   username = %s\n", "client info      = %s\n",
                                         "OS username      = %s\n", "Machine name     = %s\n", "OS terminal      = %s\n",
                                         "OS process id    = %s\n", "OS program name  = %s\n"};
    if (th->trace_enabled) {
        for (size_t i = 0; i < 8; ++i) {
            char* t = element_text(MEMACC_SESSION_TEXT, rec, change, i + 2);
            trace_text(th, labels[i], t);
            free_c(t);
        }
    }
    // Released also when the name's handling ends the call with a fatal report.
    std::unique_ptr<char, free_c_deleter> name(element_text(MEMACC_TRAN_NAME, rec, change, 10));
    trace_text(th, "transaction name = %s\n", name.get());
    filter_looped_LCR_by_tran_name(pc, th, name.get());
    trace_flags(th, change_element(rec, change, 11));
    if (th->compatibility_vsn >= 0x0A100000) trace_version_and_audit(th, rec, change, 12);
    if (th->compatibility_vsn >= 0x0B200000) trace_printf(th, "Client Id  = \n");

    preparse_5_19_t* s = get_preparse_5_19(0, id.sid, id.serial);
    dbgprintf(32, "parse_change_5_19: sid/serial=%d/%d: %p\n", id.sid, id.serial, static_cast<void*>(s));
    transaction_list_t* tran = find_transaction(th->xid1, th->xid2, th->xid3);
    if (s && tran) {
        tran->session_sid = id.sid;
        tran->session_serial = id.serial;
        put_transaction_audit(pc, rb, th, tran);
    }
    return change_length(change);
}

int parse_change_5_20(int change_seq, parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th,
                      const byte_view& rec, const change_frame_t& change) {
    if (pc->disable_5_19) return change_length(change);
    session_id_t id;
    if (!read_traced_session(change_seq, rb, th, rec, change, &id)) return change_length(change);
    if (transaction_list_t* tran = find_transaction(th->xid1, th->xid2, th->xid3)) {
        tran->session_sid = id.sid;
        tran->session_serial = id.serial;
        put_transaction_audit(pc, rb, th, tran);
    }
    // Released also when the name's handling ends the call with a fatal report.
    std::unique_ptr<char, free_c_deleter> name(element_text(MEMACC_TRAN_NAME, rec, change, 2));
    trace_text(th, "transaction name = %s\n", name.get());
    filter_looped_LCR_by_tran_name(pc, th, name.get());
    trace_flags(th, change_element(rec, change, 3));
    if (th->compatibility_vsn >= 0x0B100000) trace_version_and_audit(th, rec, change, 4);
    if (th->compatibility_vsn >= 0x0B200000) trace_printf(th, "Client Id = \n");
    return change_length(change);
}

// ---- Audit entry and transaction names -------------------------------------------------------

void put_transaction_audit(parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, transaction_list_t* tran) {
    preparse_5_19_t* s = get_preparse_5_19(0, tran->session_sid, tran->session_serial);
    dbgprintf(32, "put_transaction_audit: sid/serial=%d/%d found:%p\n", tran->session_sid, tran->session_serial,
              static_cast<void*>(s));
    if (!s || !s->valid) return;
    open_lcr_list_t* node = find_by_xid_rowid(th, tran->xid1, tran->xid2, tran->xid3, LCR_DBA_CONTROL, 0, rb->SCN);
    node->assembly_status = ASSEMBLY_CONTROL_RECORD;
    node->entry_type = static_cast<int>(ETYPE_TRANSACTIONS);
    node->entry_subtype = static_cast<int>(ESTYPE_TRAN_AUDIT);
    plog_entry_header_t* peh = node->peh;
    peh->entry_type = ETYPE_TRANSACTIONS;
    peh->entry_subtype = ESTYPE_TRAN_AUDIT;
    stamp_sequence_and_rba(pc, rb, th, peh);
    new_plog_data_one_string(peh, TAG_SID, std::to_string(s->sid).c_str());
    new_plog_data_one_string(peh, TAG_SERIAL, std::to_string(s->serial).c_str());
    new_plog_data_one_string_len(peh, TAG_CURRENT_USER, s->cuser ? s->cuser : "", static_cast<size_t>(s->cuser_len));
    new_plog_data_one_string_len(peh, TAG_LOGON_USER, s->luser ? s->luser : "", static_cast<size_t>(s->luser_len));
    new_plog_data_one_string_len(peh, TAG_CLIENT_INFO, s->cliinfo ? s->cliinfo : "", static_cast<size_t>(s->cliinfo_len));
    new_plog_data_one_string_len(peh, TAG_OS_USER, s->osuser ? s->osuser : "", static_cast<size_t>(s->osuser_len));
    new_plog_data_one_string_len(peh, TAG_MACHINE_NAME, s->machine ? s->machine : "", static_cast<size_t>(s->machine_len));
    new_plog_data_one_string_len(peh, TAG_OS_TERMINAL, s->osterm ? s->osterm : "", static_cast<size_t>(s->osterm_len));
    new_plog_data_one_string_len(peh, TAG_OS_PROCESS_ID, s->osproc ? s->osproc : "", static_cast<size_t>(s->osproc_len));
    new_plog_data_one_string_len(peh, TAG_OS_PROGRAM_NAME, s->osprog ? s->osprog : "",
                                 static_cast<size_t>(s->osprog_len));
    add_record_scn_tags(rb, th, peh);
    plog_post4write_lcr_entry(th, pc, node, th->is_output, rb->SCN);
    node->in_write_queue = 1;

    if (pc->dpump_skip_mode_enabled && s->osprog && s->osprog[0]) {
        const char* p = s->osprog;
        const bool dpump = ((starts_with(p, "oracle") || starts_with(p, "ORACLE")) && strstr(p, "(DW")) ||
                           starts_with(p, "udi");
        if (dpump) {
            tran->is_dpump_worker = 1;
            dbgprintf(32, "[%s] Detected as UDI or DataPump worker (%s).\n", tran->xid, p);
        }
    }
}

void filter_looped_LCR_by_tran_name(parser_config_t* pc, parser_thread_state_t* th, const char* tran_name) {
    if (!tran_name) return;
    // The end of the initial load is marked the same way whatever the loop prevention says;
    // the transaction itself is written normally.
    if (strcmp(tran_name, TRAN_NAME_INIT_COMPLETE) == 0) {
        set_init_completion_flag();
        th->saw_init_complete = 1;
        return;
    }
    // Only with loop prevention on do names mean anything more, and then only the apply side's
    // own names (with the prefix).
    if (!pc->do_apply_loop_prevention || !starts_with(tran_name, TRAN_NAME_PREFIX)) return;
    transaction_list_t* tran = named_transaction(th);
    if (!tran)
        assert_c_fun(__FILE__, __LINE__, ERR_LOOPED_TRAN_WITHOUT_TRAN,
                     "Transaction audit not in block with 5.2 (open transaction)",
                     "th_state->tran_opened_in_this_block_by_5_2");
    dbgprintf(32, "[%s] Transaction %s is the apply side's own: not replicated.\n", tran->xid, tran_name);
    tran->skip_by_originating_dbid = 1;
    for (open_lcr_list_t* n = tran->open_lcr_list_first_ne; n; n = n->next_ne)
        if (n->peh) n->peh->is_out = 0;
    clear_plog_dict_cache(pc);
}

void set_init_completion_flag() { host::call_void(std::string(PKG) + "set_init_completion_flag_from_C"); }

void unprepare_table_Perl(const char* owner, const char* name) {
    host::call_void(std::string(PKG) + "unprepare_table_C", {owner ? owner : "", name ? name : ""});
}

