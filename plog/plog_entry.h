// PLOG entries in memory: a typed record with an ordered list of tags, each tag an identified
// run of 32-bit words. The mine engine builds them while parsing redo and hands them to the
// writer; the apply engine rebuilds them from files. Sizes are always counted in words.
//
// An entry owns its tags and their data. The tags of an entry, with their data, are carved from
// the entry's own arena: a short chain of blocks that grows by doubling and is released with the
// entry (the first block, of nearly 2 KiB, is allocated with the entry itself), so that building
// an entry of many tags costs one allocation or a few, not two per tag. A tag's data follows its
// size and id words as the file has them, and the words of tags made one after the other lie back
// to back: an entry whose tags all lie so is written with a single copy. Data given to a tag by
// new_plog_data (the reader's path) is a block of its own, owned by the tag. All blocks come from
// the accounting allocator (entry and its first arena block -5101, further arena blocks -5102,
// data -5103, trace nodes -5108/-5109); the ts_ variants use the thread-safe allocator, one block
// per tag and per data, and are never traced.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plog/plog_catalogue.h"

struct dict_OBJ_t;
struct transaction_list_t;
struct trace_peh_list_t;

struct plog_tag_header_t {
    uint32_t tag_size;  // words, the two header words included
    uint32_t tag_id;
    uint32_t* data;     // tag_size - 2 words
    plog_tag_header_t* next;
    int8_t is_enabled;
    int8_t is_out;      // only tags with is_out set are written and counted
    int8_t flip_endian_type;
    int8_t data_on_heap;  // data is a block of its own (else it lives in the entry's arena)
    // The data is a run of whole tags as written (their size and id words included), tag_size
    // words in all; tag_id is 0. Only the mine engine builds such runs (new_plog_tag_words).
    int8_t is_words;
    // The data lives in the entry's arena right after the tag's size and id words, as the file
    // has them (a run: the words themselves), so that the writer can copy tag and data at once.
    int8_t is_laid;
};

struct plog_arena_block_t;

struct plog_entry_header_t {
    uint32_t entry_size;  // words, the three header words included (set when written or read)
    uint32_t entry_type;
    uint32_t entry_subtype;
    plog_tag_header_t* first;
    plog_tag_header_t* last;
    int is_enabled;
    int is_out;           // 0: not written
    dict_OBJ_t* obj;
    transaction_list_t* transaction;
    plog_tag_header_t* long_column;
    trace_peh_list_t* trace_peh_list;
    plog_tag_header_t* SCN_peh;
    plog_arena_block_t* arena;  // newest block first
    // While every tag appended was laid out in the arena right after the one before (is_laid):
    // the words of all of them, which the writer then copies at once. Null once one was not.
    uint32_t* laid_begin;
    uint32_t* laid_end;
};

struct trace_peh_list_t {
    trace_peh_list_t* next;
    trace_peh_list_t* prev;
    plog_entry_header_t* peh;  // null in the head node
};

// Module state.
extern int trace_peh;
extern trace_peh_list_t* trace_peh_list_first;
extern trace_peh_list_t* trace_peh_list_last;
inline constexpr size_t MINE_UUID_SIZE = 1000;
extern char mine_uuid[MINE_UUID_SIZE];
extern int plog_seq;
extern uint64_t LCRs_done;

plog_entry_header_t* new_plog_entry_header(transaction_list_t* transaction);
plog_entry_header_t* ts_new_plog_entry_header(transaction_list_t* transaction);
plog_tag_header_t* new_plog_tag_header(plog_entry_header_t* peh);
plog_tag_header_t* ts_new_plog_tag_header(plog_entry_header_t* peh);
// `count` words of data for the tag, all zero (a tag of 0 words gets no data block).
uint32_t* new_plog_data(plog_tag_header_t* pth, uint32_t count, int8_t flip_endian_type);
uint32_t* ts_new_plog_data(plog_tag_header_t* pth, uint32_t count, int8_t flip_endian_type);

// Tags of each encoding, appended to the entry.
plog_tag_header_t* new_plog_data_one_int(plog_entry_header_t* peh, uint32_t tag_id, uint32_t value);
plog_tag_header_t* new_plog_data_one_longlong(plog_entry_header_t* peh, uint32_t tag_id, uint64_t value);
plog_tag_header_t* new_plog_data_one_string(plog_entry_header_t* peh, uint32_t tag_id, const char* value);
// The first `length` characters of `value` (fewer when a zero byte comes first), terminated.
plog_tag_header_t* new_plog_data_one_string_len(plog_entry_header_t* peh, uint32_t tag_id, const char* value,
                                                size_t length);
plog_tag_header_t* new_plog_data_one_RBA(plog_entry_header_t* peh, uint32_t tag_id, uint32_t seq, uint32_t block,
                                         uint32_t offset, uint32_t subseq);
// A column value in Oracle's internal format; a null pointer or n = 0 is NULL.
plog_tag_header_t* new_plog_data_value(plog_entry_header_t* peh, uint32_t tag_id, const unsigned char* bytes,
                                       size_t n);
plog_tag_header_t* new_plog_data_lob(plog_entry_header_t* peh, uint32_t tag_id, const unsigned char* bytes,
                                     uint64_t n);
// Whole tags laid out as written (each tag's size and id words, then its data: `count` words in
// all), appended as one piece: the writer copies them as they are. For runs of tags that many
// entries repeat (a column's id, name and type), built once and copied.
plog_tag_header_t* new_plog_tag_words(plog_entry_header_t* peh, const uint32_t* words, uint32_t count);
// The same, with `count` words of room for the caller to fill with whole tags (its last word is
// cleared, as the padding of a text or a value at the end must be).
plog_tag_header_t* new_plog_tag_words_room(plog_entry_header_t* peh, uint32_t count);
// One 16-bit entry per column: the column number plus SIGNATURE_HAS_VALUE or SIGNATURE_IS_NULL.
plog_tag_header_t* new_plog_data_signature(plog_entry_header_t* peh, uint32_t tag_id, const uint16_t* entries,
                                           size_t k);

void plog_free_entry(plog_entry_header_t* peh, void* applier);
void ts_plog_free_entry(plog_entry_header_t* peh);
void plog_free_entry_tags(plog_entry_header_t* peh, void* applier);
void ts_plog_free_entry_tags(plog_entry_header_t* peh);

// The identity and sequence of the PLOG being opened (an identity over 999 characters is fatal).
void set_plog_header(const char* uuid, int seq);
struct parser_config_t;
// Appends the header tags to a header entry: the mine identity (when not empty), the sequence
// and, with a parser configuration, the feature word.
void add_plog_header(const parser_config_t* pc, plog_entry_header_t* peh);

// The entry-leak trace, oldest first, through print_string_trc at level 512.
void dump_peh_trace();

// Words written for an entry: 3 plus the sizes of the tags to be written.
uint64_t plog_entry_words(const plog_entry_header_t* peh);
