// Redo records cut into change vectors. A record is its header (laid out by its VLD) followed by
// change vectors back to back up to the record's end; each change is a 24-byte header and a
// length array whose first entry is the array's own size, followed by the elements, each aligned
// to the log's alignment (4, or 8 on file type 0x42).
//
// This file frames and dispatches; what a change means is decided by the handlers of each layer.
// Every change and every element is bounded by the record's end before anything reads it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mine/mine_interface.h"
#include "mine/redo_reader.h"
#include "runtime/checked_bytes.h"

inline constexpr int CHANGE_HEADER_SIZE = 24;
inline constexpr int MAX_CHANGES_PER_RECORD = PREPARSED_CHANGES - 1;  // changes are numbered from 1
inline constexpr uint32_t COMPAT_12C = 0x0C000000;

// The fields of a change vector header. From 12c on the header is 32 bytes: the class takes all
// 16 bits at +2 (undo segments above 127 have classes above 255), and the container id (+24) and
// flags (+28), 4 bytes each, follow the 24 bytes of the older form.
struct change_header_t {
    uint8_t layer, code;
    uint16_t cls;
    uint8_t enc;
    uint32_t con_id;
    uint32_t flags;
    uint16_t afn;
    uint32_t obj;  // high half from +6, low half from +22
    uint32_t dba;
    uint32_t scn_base;
    uint16_t scn_wrap;
    uint8_t seq, typ;
};

// One change of a record: where it is and what its elements are.
struct change_frame_t {
    uint32_t offset;  // from the record's first byte
    uint32_t length;  // header, length array and elements, aligned
    change_header_t header;
    std::vector<uint32_t> element_offsets;  // from the record's first byte
    std::vector<uint16_t> element_lengths;
};

inline constexpr int CHANGE_HEADER_SIZE_12C = 32;
// The change header size of a log of this compatibility version.
inline size_t change_header_size_for(uint32_t compatibility_vsn) {
    return compatibility_vsn >= COMPAT_12C ? CHANGE_HEADER_SIZE_12C : CHANGE_HEADER_SIZE;
}

change_header_t decode_change_header(const byte_view& rec, size_t at, size_t change_header_size = CHANGE_HEADER_SIZE);

// Length of a change from its length array (the array's size first, then one entry per
// element), each entry aligned: 24 plus the sum. `swap` when the log's byte order is not this
// machine's. The array is trusted here; frame_record checks it against the record first.
int len_by_header_list(const unsigned char* v_lens, int swap);

// Cuts a record into its changes, checking each against the record's end. A change that cannot be
// measured (operation 0.0) ends the list. A change or element passing the record's end, or more
// than 255 changes, is a fatal report naming the record's RBA.
// `change_header_size` is 24 up to 11.2 and 32 from 12c on (container id and flags added).
std::vector<change_frame_t> frame_record(const byte_view& rec, uint32_t header_length, const rb_info_t* rb,
                                         size_t change_header_size = CHANGE_HEADER_SIZE);
// The same into the first frames of `changes`, whose frames and element lists are reused: frames
// past the record's are kept with their room, so framing allocates nothing once the lists have
// grown. Returns the record's number of changes.
size_t frame_record_into(std::vector<change_frame_t>& changes, const byte_view& rec, uint32_t header_length,
                       const rb_info_t* rb, size_t change_header_size = CHANGE_HEADER_SIZE);

// The record header's aligned length for this log (0 for a void record).
uint32_t record_header_length(const reader_status_t* st, unsigned vld);

// Entry points for the host (through mine_redo_block) and the record's steps.
int mine_redo_block_int(parser_config_t* pconfig, reader_status_t* reader_status, rb_info_t* rb_info,
                        parser_thread_state_t* th_state, int is_output);
void redo_block_start(parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state);
void redo_block_end(parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state, int is_output);
int pre_parse_change(int change_seq, parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                     const byte_view& rec, const change_frame_t& change, int is_output);
int parse_change(int change_seq, parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                 const byte_view& rec, const change_frame_t& change, int is_output, int offset);

// Whether a record of a multitenant database's log is mined. The log holds the changes of every
// container: the root (1) and each pluggable database (2 and up). A dictionary is one
// container's, and object numbers repeat across containers, so only the records with a change
// of the container mined (pc->container_id) are parsed; where that container's undo is kept in
// the root (its records carry layer-5 changes of container 1), records of nothing but layer-5
// changes of the root are parsed too, since its transactions start and end there. Without a
// container set, a change of a pluggable database is refused (-7046): its names could be read in
// the wrong dictionary; with a container set, a change of no container (the log of a database
// without containers) is refused too. Logs before 12c have no containers.
bool record_of_mined_container(parser_config_t* pconfig, const rb_info_t* rb_info, parser_thread_state_t* th_state,
                               std::span<const change_frame_t> changes);

// The record's steps after framing: the record's state is reset (transaction numbers, SCN,
// every per-change fact), all changes are pre-parsed, then parsed in order. The end-of-record
// work (redo_block_end) is the caller's.
void parse_record_changes(parser_config_t* pconfig, rb_info_t* rb_info, parser_thread_state_t* th_state,
                          const byte_view& rec, std::span<const change_frame_t> changes, uint32_t header_length,
                          int is_output);

// The header units: the file header (block size and count) and the redo header (the PLOG's
// header entry, compatibility version, LWN ordering mode, checks).
void parse_file_header_unit(parser_config_t* pconfig, reader_status_t* st, rb_info_t* rb, parser_thread_state_t* th);
void parse_redo_header_unit(parser_config_t* pconfig, reader_status_t* st, rb_info_t* rb, parser_thread_state_t* th);

// The change header line of the redo trace (also sets change_obj_id, cur_chg_major/minor).
void trace_chgheader_undo_redo(int chg_seq, const change_header_t& h, parser_thread_state_t* th_state);
