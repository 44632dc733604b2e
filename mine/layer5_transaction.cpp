// Transaction start (5.2) and end (5.4), and the control entries they write.
//
// A 5.2 opens the transaction and posts its start entry at once. A 5.4 builds the commit (or
// rollback) entry, runs the transaction's commit hooks and leaves the entry as the transaction's
// `commit_lcr`: the end-of-record flush posts it after the transaction's own entries and closes
// the transaction. Both changes are made to an undo segment header, whose segment number is
// carried by the change's class.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "host/host.h"
#include "mine/dictionary.h"
#include "mine/layer5.h"
#include "mine/record_framing.h"
#include "mine/row_operations.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

namespace {

constexpr const char PKG[] = "Orvane::Tessmark::MineEngine::";

int change_length(const change_frame_t& change) { return static_cast<int>(change.length); }

// The segment number of a 5.2/5.4, or -1 after reporting a class that names none.
int segment_or_report(rb_info_t* rb, const change_frame_t& change) {
    const int seg = undo_segment_from_class(change.header.cls);
    if (seg < 0) {
        char what[120];
        snprintf(what, sizeof what, "class %u is not an undo segment header", change.header.cls);
        report_layer5_invalid_data(rb, change, what);
    }
    return seg;
}

// The start node of a transaction: a control record at the pseudo address of transaction starts,
// stamped and posted at once.
void post_start_entry(parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, transaction_list_t* tran) {
    open_lcr_list_t* node = find_by_xid_rowid(th, tran->xid1, tran->xid2, tran->xid3, LCR_DBA_TRAN_START, 0, rb->SCN);
    node->assembly_status = ASSEMBLY_CONTROL_RECORD;
    node->entry_type = static_cast<int>(ETYPE_TRANSACTIONS);
    node->entry_subtype = static_cast<int>(ESTYPE_TRAN_START);
    node->peh->entry_type = ETYPE_TRANSACTIONS;
    node->peh->entry_subtype = ESTYPE_TRAN_START;
    stamp_control_entry(pc, rb, th, node->peh);
    tran->opened_by_5_2 = 1;
    plog_post4write_lcr_entry(th, pc, node, th->is_output, rb->SCN);
    node->in_write_queue = 1;
}

// A commit or rollback entry for the transaction (opened when unknown); it becomes the
// transaction's `commit_lcr`.
transaction_list_t* make_commit_entry(parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, int xid1, int xid2,
                                      int xid3, bool rollback, bool log_known) {
    transaction_list_t* tran = find_transaction(xid1, xid2, xid3);
    char xid[XID_TEXT_SIZE];
    format_xid(xid, xid1, xid2, xid3);
    if (tran) {
        if (log_known) dbgprintf(32, "[0x%s] Commit on KNOWN transaction.\n", xid);
    } else {
        dbgprintf(512, "[0x%s] Commit on unknown transaction.\n", xid);
        tran = open_transaction(xid1, xid2, xid3, rb->SCN, 1);
    }
    plog_entry_header_t* peh = new_plog_entry_header(tran);
    peh->entry_type = ETYPE_TRANSACTIONS;
    peh->entry_subtype = rollback ? ESTYPE_TRAN_ROLLBACK : ESTYPE_TRAN_COMMIT;
    add_xid_tag(peh, tran);
    stamp_control_entry(pc, rb, th, peh);
    if (tran->commit_lcr) {
        // A second end of the same transaction (its slot reused without a flush in between):
        // the newer one stands.
        dbgprintf(512, "[%s] Transaction ended twice; the earlier end entry is dropped.\n", tran->xid);
        plog_free_entry(tran->commit_lcr, nullptr);
    }
    tran->commit_lcr = peh;
    return tran;
}

// CREATE TABLE ... AS SELECT ended: on commit the statement is written as its own one-entry DDL
// transaction and the table's diverted entries are reposted; on rollback they are dropped.
void run_ctas_hook(parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, const commit_hook_t* ch,
                   bool rollback) {
    tables_in_ctas_t* tictas = find_table_in_ctas(ch->ctas_object_id);
    if (rollback) {
        if (tictas) {
            tictas->aux_log.enabled = 0;
            tictas->finish = 1;
            check_and_flush_tictas(tictas, th, pc, rb->SCN, 1);
        }
        return;
    }
    if (tictas) tictas->aux_log.enabled = 0;
    char scn_text[32];
    snprintf(scn_text, sizeof scn_text, "%llu", static_cast<unsigned long long>(rb->SCN));
    host::values r = host::call_list(std::string(PKG) + "check_and_parse_DDL_from_C_CTAS_hook", 1, ERR_CTAS_HOOK_RESULT,
                                     {ch->ctas_op, ch->ctas_logon_schema, ch->ctas_object_id,
                                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(th->reader_structs)),
                                      scn_text});
    char* sql = strdup_c(MEMACC_CTAS_SQL, r[0].text.c_str());
    trace_printf(th, "#CTAS commit hook: %s\n", sql);

    char ddl_xid[XID_TEXT_SIZE];
    snprintf(ddl_xid, sizeof ddl_xid, "DDL at %04x.%08x", rb->SCN1, rb->SCN2);
    plog_entry_header_t* ddl = new_plog_entry_header(nullptr);
    ddl->entry_type = ETYPE_LCR_DATA;
    ddl->entry_subtype = ESTYPE_LCR_DDL;
    add_record_scn_tags(rb, th, ddl);
    new_plog_data_one_string(ddl, TAG_XID, ddl_xid);
    new_plog_data_one_string(ddl, TAG_LOGON_SCHEMA, ch->ctas_logon_schema ? ch->ctas_logon_schema : "");
    new_plog_data_one_string(ddl, TAG_CURRENT_SCHEMA, ch->ctas_user_schema ? ch->ctas_user_schema : "");
    new_plog_data_one_string(ddl, TAG_OBJ_OWNER, ch->ctas_object_owner ? ch->ctas_object_owner : "");
    new_plog_data_one_string(ddl, TAG_OBJ_NAME, ch->ctas_object_name ? ch->ctas_object_name : "");
    new_plog_data_one_int(ddl, TAG_OBJ_ID, static_cast<uint32_t>(ch->ctas_object_id));
    new_plog_data_one_int(ddl, TAG_DDL_OPERATION, static_cast<uint32_t>(ch->ctas_op));
    new_plog_data_one_string(ddl, TAG_SQL_TEXT, sql);
    free_c(sql);
    stamp_sequence_and_rba(pc, rb, th, ddl);
    plog_post4write_entry(th, pc, ddl, th->is_output, th->SCN, th->thread, nullptr);

    plog_entry_header_t* commit = new_plog_entry_header(nullptr);
    commit->entry_type = ETYPE_TRANSACTIONS;
    commit->entry_subtype = ESTYPE_TRAN_COMMIT;
    new_plog_data_one_string(commit, TAG_XID, ddl_xid);
    stamp_control_entry(pc, rb, th, commit);
    plog_post4write_entry(th, pc, commit, th->is_output, th->SCN, th->thread, nullptr);

    if (tictas) {
        tictas->finish = 1;
        check_and_flush_tictas(tictas, th, pc, rb->SCN, 0);
    }
}

// Runs the transaction's commit hooks in registration order, unlinking and freeing each.
void run_commit_hooks(parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, transaction_list_t* tran,
                      bool rollback) {
    while (commit_hook_t* ch = tran->commit_hook_first) {
        tran->commit_hook_first = ch->next;
        ch->next = nullptr;
        switch (ch->hook_op) {
        case COMMIT_HOOK_CTAS:
            run_ctas_hook(pc, rb, th, ch, rollback);
            break;
        case COMMIT_HOOK_EXCLUDE:
            unprepare_table_Perl(ch->ctas_object_owner, ch->ctas_object_name);
            update_table_dict(ch->ctas_object_id, "N", "N", "N", "N");
            break;
        default:
            free_commit_hook(ch);
            assert_c_fun(__FILE__, __LINE__, ERR_COMMIT_HOOK_TYPE, "Unknown commit hook type.", "0");
        }
        free_commit_hook(ch);
    }
}

}  // namespace

// ---- Element readers -------------------------------------------------------------------------

bool read_ktudh(const byte_view& el, chgdata_ktudh_t* out) {
    if (el.size() < KTUDH_SIZE) return false;
    *out = {};
    out->slt = el.u16(0);
    out->fill0 = el.u16(2);
    out->sqn = el.u32(4);
    out->uba1 = el.u32(8);
    out->uba2 = el.u16(12);
    out->uba3 = el.u8(14);
    out->fill3 = el.u8(15);
    out->flg = el.u16(16);
    out->siz = el.u16(18);
    out->fbi = el.u8(20);
    out->pxid3 = el.u32(24);
    out->pxid2 = el.u16(28);
    out->pxid1 = el.u16(30);
    return true;
}

bool read_ktucm(const byte_view& el, ktucm_t* out) {
    if (el.size() < KTUCM_SIZE) return false;
    *out = {};
    out->slt = el.u16(0);
    out->fbi = el.u16(2);
    out->sqn = el.u32(4);
    out->srt = el.u32(8);
    out->sta = el.u32(12);
    out->flg = el.u8(16);
    return true;
}

bool read_ktucf(const byte_view& el, ktucf_t* out) {
    if (el.size() != KTUCF_SIZE) return false;
    *out = {};
    out->uba1 = el.u32(0);
    out->uba2 = el.u16(4);
    out->uba3 = el.u8(6);
    out->ext = el.u16(8);
    out->spc = el.u16(10);
    out->fbi = el.u8(12);
    return true;
}

// ---- Stamping --------------------------------------------------------------------------------

void stamp_sequence_and_rba(parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, plog_entry_header_t* peh) {
    new_plog_data_one_longlong(peh, TAG_LCR_SEQUENCE_ID, take_LCR_id(th));
    if (pc->add_tag_rba) {
        new_plog_data_one_RBA(peh, TAG_RBA, rb->RBA1, rb->RBA2, rb->RBA3, rb->RBA_subseq);
        ++rb->RBA_subseq;
    }
}

void add_record_scn_tags(rb_info_t* rb, parser_thread_state_t* th, plog_entry_header_t* peh) {
    peh->SCN_peh = new_plog_data_one_longlong(peh, TAG_SCN, rb->SCN);
    new_plog_data_one_int(peh, TAG_DATETIME, static_cast<uint32_t>(th->ora_dtime));
}

void stamp_control_entry(parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, plog_entry_header_t* peh) {
    stamp_sequence_and_rba(pc, rb, th, peh);
    add_record_scn_tags(rb, th, peh);
}

// ---- Handlers --------------------------------------------------------------------------------

int pre_parse_change_5_2(int, parser_config_t*, rb_info_t*, parser_thread_state_t* th, const byte_view&,
                         const change_frame_t& change) {
    th->undo_ktubu_dba = change.header.dba;
    return change_length(change);
}

int parse_change_5_2(int change_seq, parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, const byte_view& rec,
                     const change_frame_t& change) {
    trace_chgheader_undo_redo(change_seq, change.header, th);
    chgdata_ktudh_t d;
    if (!read_ktudh(change_element(rec, change, 1), &d)) {
        report_layer5_invalid_data(rb, change, "transaction start element shorter than 32 bytes");
        return change_length(change);
    }
    if (th->trace_enabled) {
        trace_printf(th, "ktudh redo: slt: 0x%04hx sqn: 0x%08x flg: 0x%04hx siz: %hd fbi: %hhu\n", d.slt, d.sqn, d.flg,
                     static_cast<short>(d.siz), d.fbi);
        trace_printf(th, "            uba: 0x%08x.%04hx.%02hhx    pxid:  0x%04x.%03hx.%08x\n", d.uba1, d.uba2, d.uba3,
                     static_cast<unsigned>(d.pxid1), d.pxid2, d.pxid3);
    }
    if (d.sqn == 0) return change_length(change);  // no transaction is started by it
    const int seg = segment_or_report(rb, change);
    if (seg < 0) return change_length(change);
    dbgprintf(32, "xid start: 0x%04x.%03x.%08x\n", static_cast<unsigned>(seg), static_cast<unsigned>(d.slt), d.sqn);
    transaction_list_t* tran = open_transaction(seg, d.slt, static_cast<int>(d.sqn), rb->SCN, 1);
    th->tran_opened_in_this_block_by_5_2 = tran;
    post_start_entry(pc, rb, th, tran);
    return change_length(change);
}

int pre_parse_change_5_4(int, parser_config_t*, rb_info_t*, parser_thread_state_t* th, const byte_view& rec,
                         const change_frame_t& change) {
    // With many transactions open, the committing transaction's lookup slot is asked for now,
    // the transaction after the pre-parse pass (parse_record_changes): a commit record has no
    // undo change that would.
    if (th->has_prefetch_xid || !many_open_transactions()) return static_cast<int>(change.length);
    const int seg = undo_segment_from_class(change.header.cls);
    ktucm_t cm;
    if (seg >= 0 && read_ktucm(change_element(rec, change, 1), &cm))
        note_record_xid(th, seg, cm.slt, static_cast<int>(cm.sqn));
    return static_cast<int>(change.length);
}

int parse_change_5_4(int change_seq, parser_config_t* pc, rb_info_t* rb, parser_thread_state_t* th, const byte_view& rec,
                     const change_frame_t& change) {
    trace_chgheader_undo_redo(change_seq, change.header, th);
    ktucm_t cm;
    if (!read_ktucm(change_element(rec, change, 1), &cm)) {
        report_layer5_invalid_data(rb, change, "commit element shorter than 20 bytes");
        return change_length(change);
    }
    const bool rollback = (cm.flg & KTUCM_FLG_ROLLBACK) != 0;
    if (th->trace_enabled) {
        trace_printf(th, "ktucm redo: slt: 0x%04hx sqn: 0x%08x srt: %d sta: %d flg: 0x%x ", cm.slt, cm.sqn,
                     static_cast<int>(cm.srt), static_cast<int>(cm.sta), cm.flg);
        ktucf_t cf;
        if (change.element_lengths.size() > 1 && read_ktucf(change_element(rec, change, 2), &cf)) {
            if (th->compatibility_vsn <= 0x0B0FFFFF) trace_printf(th, "\n");
            trace_printf(th, "ktucf redo: uba: 0x%08x.%04hx.%02hhx ext: %hd spc: %hd fbi: %hhu ", cf.uba1, cf.uba2, cf.uba3,
                         static_cast<short>(cf.ext), static_cast<short>(cf.spc), cf.fbi);
        }
        trace_printf(th, "\n");
        if (rollback) trace_printf(th, "rolled back transaction\n");
    }
    const int seg = segment_or_report(rb, change);
    if (seg < 0) return change_length(change);

    if (!rollback) {
        // Partial rollbacks still pending anywhere are written before the commit.
        if (th->rollback_in_progress) rollback_to_plog(pc, th, rb);
        th->rollback_in_progress = 0;
    }
    static const std::string commit_name = std::string(PKG) + "inc_commit_count";
    static const std::string rollback_name = std::string(PKG) + "inc_rollback_count";
    host::call_void(rollback ? rollback_name : commit_name);

    transaction_list_t* tran = make_commit_entry(pc, rb, th, seg, cm.slt, static_cast<int>(cm.sqn), rollback, true);
    // From 12c on the record of a commit can carry a later SCN than the commit: the commit SCN
    // is the one the 5.4 sets in the undo segment header, its change header's SCN, which is the
    // SCN the database reports for the transaction's commit. (A 23ai commit record of SCN
    // 2267708 holds a 5.4 of SCN 2267707, the commit SCN the database names.)
    if (th->compatibility_vsn >= COMPAT_12C) {
        const uint64_t commit_scn = (static_cast<uint64_t>(change.header.scn_wrap) << 32) | change.header.scn_base;
        if (commit_scn != 0 && commit_scn < rb->SCN) reset_SCN_in_LCR(tran->commit_lcr, commit_scn);
    }
    run_commit_hooks(pc, rb, th, tran, rollback);
    tran->commited = 1;
    // The end of the record releases the transaction's nodes, one after the other and long
    // unused: the first is fetched from memory now.
    if (const open_lcr_list_t* first = tran->open_lcr_list_first) prefetch_node_release(first);
    return change_length(change);
}

// ---- Transactions without a start and commit of their own -----------------------------------

void fake_tran_start(parser_config_t* pc, parser_thread_state_t* th, int xid1, int xid2, int xid3, rb_info_t* rb) {
    transaction_list_t* tran = open_transaction(xid1, xid2, xid3, rb->SCN, 1);
    th->tran_opened_in_this_block_by_5_2 = tran;
    post_start_entry(pc, rb, th, tran);
}

void fake_tran_commit(parser_config_t* pc, parser_thread_state_t* th, int xid1, int xid2, int xid3, rb_info_t* rb) {
    transaction_list_t* tran = make_commit_entry(pc, rb, th, xid1, xid2, xid3, false, false);
    tran->commited = 1;
}
