// Redo layer 5, the transaction layer: undo records (5.1, 5.24), transaction start (5.2),
// commit and rollback (5.4), the markers of undo being applied (5.6, 5.11), session information
// (5.19, 5.20) and the changes only traced (5.8, 5.23).
//
// The element layouts come first: each reader takes the element as a bounded view and refuses
// (returns false) an element whose length does not hold the structure, so that no field is ever
// read from a neighbour's bytes. Integers are in the log's byte order unless a field says
// otherwise.
//
// What this layer creates is handed to the transaction assembly (mine/transactions.h): the
// transaction-start and audit entries are posted at once, the commit entry becomes the
// transaction's `commit_lcr` and is written by the end-of-record flush.
#pragma once

#include <cstdint>

#include "mine/mine_interface.h"
#include "mine/record_framing.h"
#include "mine/redo_reader.h"
#include "mine/transactions.h"
#include "runtime/checked_bytes.h"

// Allocation purposes.
inline constexpr int MEMACC_TRAN_NAME = -5244;         // transaction name of a 5.20
inline constexpr int MEMACC_CTAS_SQL = -5250;          // SQL text returned by the CTAS hook
inline constexpr int MEMACC_SESSION_TEXT = -5267;      // session texts from a 5.19
inline constexpr int MEMACC_SESSION = -5268;           // preparse_5_19_t
inline constexpr int MEMACC_SESSION_TEXT_HOST = -5296; // session texts restored by the host

// Report numbers.
inline constexpr int ERR_CTAS_HOOK_RESULT = -6345;
inline constexpr int ERR_COMMIT_HOOK_TYPE = -6346;
inline constexpr int ERR_LOOPED_TRAN_WITHOUT_TRAN = -7042;
inline constexpr int WARN_LAYER5_INVALID_DATA = -7043;  // warning: a layer-5 change skipped

// The undo segment header class of segment 0; segment n has class 15 + 2n (header) and 16 + 2n
// (undo blocks).
inline constexpr int UNDO_HEADER_CLASS_BASE = 15;

// Session flags (5.19, 5.20).
inline constexpr uint16_t SESSION_FLAG_DDL = 0x0001;
inline constexpr uint16_t SESSION_FLAG_RECURSIVE = 0x0004;
inline constexpr uint16_t SESSION_FLAG_LSBY_PRESERVE = 0x0100;

// The transaction name that marks the end of the initial load, and the prefix of the names of
// the apply side's own transactions.
inline constexpr char TRAN_NAME_PREFIX[] = "TESSMK_";
inline constexpr char TRAN_NAME_INIT_COMPLETE[] = "TESSMK_INIT_COMPLETE";

// Pseudo transaction of a direct-path load that has no start and commit of its own.
inline constexpr int FAKE_XID1 = 0xaa, FAKE_XID2 = 0xbb, FAKE_XID3 = 0xcc;

// ---- Element layouts -------------------------------------------------------------------------

// Undo block header (element 1 of 5.1/5.24), 20 bytes.
struct chgdata_5_1_p2_ktudb_t {
    uint16_t siz, spc, flg, fill1;
    uint16_t xid1, xid2;
    uint32_t xid3;
    uint16_t seq;
    uint8_t rec, fill10;
};
inline constexpr size_t KTUDB_SIZE = 20;

// Undo record header (element 2 of 5.1/5.24, element 1 of 5.6/5.11). The 24/28-byte form
// (ktubu) holds the first group of fields only; the 48/72/76-byte forms (ktubl) the rest too.
struct undo_record_header_t {
    uint16_t length;  // the element's length: 24, 28, 48, 72 or 76
    uint32_t objn;    // as converted
    uint32_t objn_raw;  // the 4 bytes as stored
    uint32_t objd, tsn, prev_ctl_pre;
    uint8_t opc_major, opc_minor, slt, rci;
    uint16_t tb_undo;
    // ktubl only.
    uint32_t prev_ctl_uba1;
    uint16_t prev_ctl_uba2;
    uint8_t prev_ctl_uba3;
    uint32_t prev_ctl_max_commit_scn2;
    uint16_t prev_ctl_max_commit_scn1;
    uint32_t prev_ctl_prev_commit_scn2;
    uint16_t prev_ctl_prev_commit_scn1;
    uint32_t txn_start_scn2;  // 72/76 bytes only, from here on
    uint16_t txn_start_scn1;
    uint32_t prev_brb, prev_bcl, logon_user;
    bool is_ktubl() const { return length >= 48; }
};
inline constexpr uint8_t TB_UNDO_TABLESPACE = 0x80;
inline constexpr uint8_t TB_UNDO_TEMPORARY = 0x20;

// Transaction start (element 1 of 5.2), 32 bytes.
struct chgdata_ktudh_t {
    uint16_t slt, fill0;
    uint32_t sqn, uba1;
    uint16_t uba2;
    uint8_t uba3, fill3;
    uint16_t flg, siz;
    uint8_t fbi;
    uint32_t pxid3;
    uint16_t pxid2, pxid1;
};
inline constexpr size_t KTUDH_SIZE = 32;

// Commit (5.4): element 1 ktucm (20 bytes), element 2 ktucf (16 bytes, when present).
struct ktucm_t {
    uint16_t slt, fbi;
    uint32_t sqn, srt, sta;
    uint8_t flg;
};
inline constexpr size_t KTUCM_SIZE = 20;
inline constexpr uint8_t KTUCM_FLG_ROLLBACK = 0x04;
struct ktucf_t {
    uint32_t uba1;
    uint16_t uba2;
    uint8_t uba3;
    uint16_t ext, spc;
    uint8_t fbi;
};
inline constexpr size_t KTUCF_SIZE = 16;

// 5.6 element 2.
struct ktuxvoff_t {
    uint16_t ktuxvoff;
    uint32_t ktuxvflg;
};
inline constexpr size_t KTUXVOFF_SIZE = 8;

// 5.23 element 1.
struct chgdata_5_23_t {
    uint16_t xid1, xid2;
    uint32_t xid3;
};
inline constexpr size_t CHGDATA_5_23_SIZE = 8;

// A session element (element 1 of 5.19/5.20): sid and serial.
// The session element of 5.19/5.20: 4 bytes up to 11.2 (sid, serial); from 12c on 8 bytes (two
// zero bytes, the serial at 2, the sid as 32 bits at 4: real 19c records hold sids 60, 232, 5921
// there).
struct session_id_t {
    uint32_t sid;
    uint16_t serial;
};
inline constexpr size_t SESSION_ID_SIZE = 4;

bool read_ktudb(const byte_view& el, chgdata_5_1_p2_ktudb_t* out);
// Only the lengths 24, 28, 48, 72 and 76 are undo record headers.
bool read_undo_record_header(const byte_view& el, undo_record_header_t* out);
bool read_ktudh(const byte_view& el, chgdata_ktudh_t* out);
bool read_ktucm(const byte_view& el, ktucm_t* out);
bool read_ktucf(const byte_view& el, ktucf_t* out);  // exactly 16 bytes
bool read_ktuxvoff(const byte_view& el, ktuxvoff_t* out);
bool read_chgdata_5_23(const byte_view& el, chgdata_5_23_t* out);
bool read_session_id(const byte_view& el, session_id_t* out);

// The undo segment of a change to an undo segment header (5.2, 5.4), from the change's class;
// -1 for a class below 15, which names no segment.
int undo_segment_from_class(uint16_t cls);

// Element `n` (from 1) of a change as a bounded view; an empty view when the change has fewer.
byte_view change_element(const byte_view& rec, const change_frame_t& change, size_t n);

// A layer-5 change that cannot be read: a warning naming the record's RBA and the reason.
void report_layer5_invalid_data(const rb_info_t* rb_info, const change_frame_t& change, const char* what);

// ---- Change handlers -------------------------------------------------------------------------
// Each returns the change's length, or -1 to end the pass over the record.
int pre_parse_change_5_1(int change_seq, parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                         const byte_view& rec, const change_frame_t& change);  // also 5.6, 5.11, 5.24
int pre_parse_change_5_2(int change_seq, parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                         const byte_view& rec, const change_frame_t& change);
int pre_parse_change_5_4(int change_seq, parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                         const byte_view& rec, const change_frame_t& change);
int pre_parse_change_5_19(int change_seq, parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                          const byte_view& rec, const change_frame_t& change);
int parse_change_5_1(int change_seq, parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                     const byte_view& rec, const change_frame_t& change);  // also 5.24
int parse_change_5_2(int change_seq, parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                     const byte_view& rec, const change_frame_t& change);
int parse_change_5_4(int change_seq, parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                     const byte_view& rec, const change_frame_t& change);
int parse_change_5_6(int change_seq, parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                     const byte_view& rec, const change_frame_t& change);
int parse_change_5_8(int change_seq, parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                     const byte_view& rec, const change_frame_t& change);
int parse_change_5_11(int change_seq, parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                      const byte_view& rec, const change_frame_t& change);
int parse_change_5_19(int change_seq, parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                      const byte_view& rec, const change_frame_t& change);
int parse_change_5_20(int change_seq, parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                      const byte_view& rec, const change_frame_t& change);
int parse_change_5_23(int change_seq, parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                      const byte_view& rec, const change_frame_t& change);

// ---- Control entries and transactions --------------------------------------------------------
// Adds TAG_LCR_SEQUENCE_ID (the thread's next id, used up when output is on) and, when RBA
// tagging is on, TAG_RBA with the record's sub-sequence (then advanced).
void stamp_sequence_and_rba(parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                            plog_entry_header_t* peh);
// TAG_SCN (remembered as the entry's SCN_peh) and TAG_DATETIME of the record.
void add_record_scn_tags(rb_info_t* rb_info, parser_thread_state_t* th_state, plog_entry_header_t* peh);
// Both, in that order: the stamp of every transaction-control entry.
void stamp_control_entry(parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                         plog_entry_header_t* peh);

// A transaction without a start (5.2) and commit (5.4) of its own (direct-path loads).
void fake_tran_start(parser_config_t* pconfig, parser_thread_state_t* th_state, int xid1, int xid2, int xid3,
                     rb_info_t* rb_info);
void fake_tran_commit(parser_config_t* pconfig, parser_thread_state_t* th_state, int xid1, int xid2, int xid3,
                      rb_info_t* rb_info);

// ---- Sessions --------------------------------------------------------------------------------
// A session seen in a 5.19 (or restored by the host): who ran the transactions of (sid, serial).
// The texts are owned and zero-terminated; each length is the text's length.
struct preparse_5_19_t {
    preparse_5_19_t* next;
    int valid;
    int sid, serial;
    char* cuser;
    int cuser_len;
    char* luser;
    int luser_len;
    char* cliinfo;
    int cliinfo_len;
    char* osuser;
    int osuser_len;
    char* machine;
    int machine_len;
    char* osterm;
    int osterm_len;
    char* osproc;
    int osproc_len;
    char* osprog;
    int osprog_len;
};
inline constexpr int PREPARSE_5_19_LISTS = 4096;
extern preparse_5_19_t* preparse_5_19_first[PREPARSE_5_19_LISTS];

// The record of (sid, serial); when absent and `create` is set, a new zeroed one at its list's
// end; otherwise null.
preparse_5_19_t* get_preparse_5_19(int create, int sid, int serial);
// Releases every session record (tests and shutdown).
void free_all_preparse_5_19();

// Writes the audit entry of the transaction from the session cache (nothing when the session is
// unknown or not valid).
void put_transaction_audit(parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                           transaction_list_t* transaction);
// What a transaction name means: the end of the initial load, or a transaction of the apply
// side that must not be replicated back.
void filter_looped_LCR_by_tran_name(parser_config_t* pconfig, parser_thread_state_t* th_state, const char* tran_name);
void set_init_completion_flag();
void unprepare_table_Perl(const char* owner, const char* name);

// Called by the host to restore a saved session. Returns 1.
int load_session_audit_C(int sid, int serial, const char* cuser, const char* luser, const char* cliinfo,
                         const char* osuser, const char* machine, const char* osterm, const char* osproc,
                         const char* osprog);

// The PLOG dictionary cache (kept by the dictionary maintenance); a default that has nothing to
// clear until that is present.
void clear_plog_dict_cache(parser_config_t* pconfig);
