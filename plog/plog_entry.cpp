#include "plog/plog_entry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "plog/plog_hooks.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"

// parser_config_t (the feature word comes from its plog_cache_dict).
#include "mine/mine_interface.h"

int trace_peh = 0;
trace_peh_list_t* trace_peh_list_first = nullptr;
trace_peh_list_t* trace_peh_list_last = nullptr;
char mine_uuid[MINE_UUID_SIZE];
int plog_seq = 0;
uint64_t LCRs_done = 0;

namespace {

void* ts_calloc(int errorno, size_t size) {
    void* p = ts_malloc_c(errorno, static_cast<long long>(size));
    memset(p, 0, size);
    return p;
}

void trace_link(plog_entry_header_t* peh) {
    if (!trace_peh_list_first) {
        trace_peh_list_first = static_cast<trace_peh_list_t*>(calloc_c(-5108, sizeof(trace_peh_list_t)));
        trace_peh_list_last = trace_peh_list_first;
    }
    auto* node = static_cast<trace_peh_list_t*>(calloc_c(-5109, sizeof(trace_peh_list_t)));
    node->prev = trace_peh_list_last;
    node->peh = peh;
    trace_peh_list_last->next = node;
    trace_peh_list_last = node;
    peh->trace_peh_list = node;
}

void trace_unlink(plog_entry_header_t* peh) {
    trace_peh_list_t* node = peh->trace_peh_list;
    if (!node) return;
    if (node->prev) node->prev->next = node->next;
    if (node->next) node->next->prev = node->prev;
    if (trace_peh_list_last == node) trace_peh_list_last = node->prev;
    if (trace_peh_list_first == node) trace_peh_list_first = node->next;
    free_c(node);
    peh->trace_peh_list = nullptr;
}

}  // namespace

// A block of an entry's arena; its bytes follow the header. Tag words are taken from the front,
// tag headers from the back: the words of tags made one after the other lie back to back, so
// that the writer copies them in one piece.
struct plog_arena_block_t {
    plog_arena_block_t* next;
    size_t size;  // bytes after the header
    size_t used;  // from the front (words)
    size_t used_back;  // from the back (headers)
    bool in_entry;  // the first block, allocated with the entry itself: released with it
};

namespace {

constexpr size_t ARENA_FIRST = 1024 - sizeof(plog_arena_block_t) - 8;  // with the accounting header: 1 KiB
constexpr size_t ARENA_LARGEST = 64 * 1024;

constexpr size_t TAG_HEADER_BYTES = (sizeof(plog_tag_header_t) + 7) & ~size_t{7};

// A tag header from the back of the entry's newest block and `words` words from its front (none
// cleared), a new block when the newest has no room for both.
plog_tag_header_t* arena_tag(plog_entry_header_t* peh, size_t words, uint32_t** words_out) {
    const size_t bytes = words * 4;
    plog_arena_block_t* b = peh->arena;
    if (__builtin_expect(!b || b->size - b->used - b->used_back < bytes + TAG_HEADER_BYTES, 0)) {
        size_t size = b ? std::min(b->size * 2, ARENA_LARGEST) : ARENA_FIRST;
        size = std::max(size & ~size_t{7}, ((bytes + 7) & ~size_t{7}) + TAG_HEADER_BYTES);
        auto* nb = static_cast<plog_arena_block_t*>(
            malloc_c(-5102, static_cast<long long>(sizeof(plog_arena_block_t) + size)));
        *nb = plog_arena_block_t{b, size, 0, 0, false};
        peh->arena = nb;
        b = nb;
    }
    auto* base = reinterpret_cast<unsigned char*>(b + 1);
    *words_out = reinterpret_cast<uint32_t*>(base + b->used);
    b->used += bytes;
    b->used_back += TAG_HEADER_BYTES;
    return reinterpret_cast<plog_tag_header_t*>(base + b->size - b->used_back);
}

// Releases the blocks the arena grew by; the entry's own block stays, empty.
void arena_release(plog_entry_header_t* peh) {
    plog_arena_block_t* own = nullptr;
    for (plog_arena_block_t* b = peh->arena; b;) {
        plog_arena_block_t* next = b->next;
        if (b->in_entry) {
            own = b;
        } else {
            free_c(b);
        }
        b = next;
    }
    if (own) {
        own->next = nullptr;
        own->used = 0;
        own->used_back = 0;
    }
    peh->arena = own;
}

// An entry and the first block of its arena in one allocation of 2 KiB (with the accounting
// header): most entries need no other.
constexpr size_t ENTRY_HEADER_BYTES = (sizeof(plog_entry_header_t) + 7) & ~size_t{7};
constexpr size_t ENTRY_ARENA_BYTES = (2048 - 8 - ENTRY_HEADER_BYTES - sizeof(plog_arena_block_t)) & ~size_t{7};

plog_entry_header_t* new_entry_with_arena() {
    auto* mem = static_cast<unsigned char*>(
        malloc_c(-5101, static_cast<long long>(ENTRY_HEADER_BYTES + sizeof(plog_arena_block_t) + ENTRY_ARENA_BYTES)));
    auto* peh = new (mem) plog_entry_header_t{};
    auto* own = new (mem + ENTRY_HEADER_BYTES) plog_arena_block_t{nullptr, ENTRY_ARENA_BYTES, 0, 0, true};
    peh->arena = own;
    return peh;
}

void init_entry(plog_entry_header_t* peh, transaction_list_t* transaction) {
    peh->is_enabled = 1;
    peh->is_out = 1;
    peh->transaction = transaction;
}

// Appends a tag whose data is not laid out in the arena (the reader's path): the entry's tags
// no longer lie back to back.
void append_tag(plog_entry_header_t* peh, plog_tag_header_t* pth) {
    pth->is_enabled = 1;
    pth->is_out = 1;
    pth->flip_endian_type = FLIP_RAW;
    peh->laid_begin = peh->laid_end = nullptr;
    if (peh->last) {
        peh->last->next = pth;
    } else {
        peh->first = pth;
    }
    peh->last = pth;
}

// A tag and its data in one piece of the entry's arena. The data's last word is cleared (the
// padding after a text or a value); the caller fills every word before it.
[[gnu::always_inline]] inline plog_tag_header_t* tag_in_arena(plog_entry_header_t* peh, uint32_t tag_id,
                                                              uint32_t count, bool is_words, int8_t flip) {
    if (!peh) assert_c_fun(__FILE__, __LINE__, -6261, "Invalid call", "peh!=NULL");
    uint32_t* w;
    plog_tag_header_t* pth = arena_tag(peh, count, &w);
    pth->tag_size = count;
    pth->tag_id = tag_id;
    pth->next = nullptr;
    pth->is_enabled = 1;
    pth->is_out = 1;
    pth->flip_endian_type = flip;
    pth->data_on_heap = 0;
    pth->is_words = is_words;
    if (is_words) {
        // Whole tags: their own size and id words are among the words.
        pth->data = w;
        pth->is_laid = 1;
    } else {
        // The tag's size and id words go in front of its data, as the file has them.
        w[0] = count;
        w[1] = tag_id;
        pth->data = count > 2 ? w + 2 : nullptr;
        pth->is_laid = count > 2;
    }
    if (is_words || count > 2) w[count - 1] = 0;
    // The entry's laid words run on while each tag lies right after the one before.
    if (!peh->first) {
        peh->first = pth;
        peh->laid_begin = pth->is_laid ? w : nullptr;
        peh->laid_end = pth->is_laid ? w + count : nullptr;
    } else {
        peh->last->next = pth;
        if (pth->is_laid && w == peh->laid_end) {
            peh->laid_end += count;
        } else {
            peh->laid_begin = peh->laid_end = nullptr;
        }
    }
    peh->last = pth;
    return pth;
}

inline plog_tag_header_t* tag_with_words(plog_entry_header_t* peh, uint32_t tag_id, uint32_t words, int8_t flip) {
    return tag_in_arena(peh, tag_id, words + 2, false, flip);
}

uint32_t words_for_bytes(uint64_t n) {
    uint64_t w = (n + 3) / 4;
    if (w > UINT32_MAX - 8) ui_fatal(-6262, "PLOG tag data too large");
    return static_cast<uint32_t>(w);
}

}  // namespace

plog_entry_header_t* new_plog_entry_header(transaction_list_t* transaction) {
    plog_entry_header_t* peh = new_entry_with_arena();
    init_entry(peh, transaction);
    ++LCRs_done;
    if (trace_peh) trace_link(peh);
    return peh;
}

plog_entry_header_t* ts_new_plog_entry_header(transaction_list_t* transaction) {
    auto* peh = static_cast<plog_entry_header_t*>(ts_calloc(-5101, sizeof(plog_entry_header_t)));
    init_entry(peh, transaction);
    ++LCRs_done;
    return peh;
}

plog_tag_header_t* new_plog_tag_header(plog_entry_header_t* peh) {
    if (!peh) assert_c_fun(__FILE__, __LINE__, -6261, "Invalid call", "peh!=NULL");
    uint32_t* unused;
    auto* pth = arena_tag(peh, 0, &unused);
    memset(pth, 0, sizeof *pth);
    append_tag(peh, pth);
    return pth;
}

plog_tag_header_t* ts_new_plog_tag_header(plog_entry_header_t* peh) {
    if (!peh) assert_c_fun(__FILE__, __LINE__, -6261, "Invalid call", "peh!=NULL");
    auto* pth = static_cast<plog_tag_header_t*>(ts_calloc(-5102, sizeof(plog_tag_header_t)));
    append_tag(peh, pth);
    return pth;
}

// The whole data area is cleared: bytes after a text's terminator and padding after values are
// part of the file, and must never be whatever the heap held before.
uint32_t* new_plog_data(plog_tag_header_t* pth, uint32_t count, int8_t flip_endian_type) {
    // A tag laid out in its entry's arena keeps its data there: its entry counts on it.
    if (pth->is_laid) assert_c_fun(__FILE__, __LINE__, -6261, "Invalid call", "!pth->is_laid");
    pth->flip_endian_type = flip_endian_type;
    if (pth->data_on_heap) free_c(pth->data);
    pth->data = count ? static_cast<uint32_t*>(calloc_c(-5103, static_cast<long long>(count) * 4)) : nullptr;
    pth->data_on_heap = pth->data != nullptr;
    return pth->data;
}

uint32_t* ts_new_plog_data(plog_tag_header_t* pth, uint32_t count, int8_t flip_endian_type) {
    if (pth->is_laid) assert_c_fun(__FILE__, __LINE__, -6261, "Invalid call", "!pth->is_laid");
    pth->flip_endian_type = flip_endian_type;
    pth->data = count ? static_cast<uint32_t*>(ts_calloc(-5103, static_cast<size_t>(count) * 4)) : nullptr;
    return pth->data;
}

plog_tag_header_t* new_plog_data_one_int(plog_entry_header_t* peh, uint32_t tag_id, uint32_t value) {
    plog_tag_header_t* pth = tag_with_words(peh, tag_id, 1, FLIP_WORDS32);
    pth->data[0] = value;
    return pth;
}

plog_tag_header_t* new_plog_data_one_longlong(plog_entry_header_t* peh, uint32_t tag_id, uint64_t value) {
    plog_tag_header_t* pth = tag_with_words(peh, tag_id, 2, FLIP_WORDS64);
    pth->data[0] = static_cast<uint32_t>(value);
    pth->data[1] = static_cast<uint32_t>(value >> 32);
    return pth;
}

plog_tag_header_t* new_plog_data_one_string(plog_entry_header_t* peh, uint32_t tag_id, const char* value) {
    const size_t length = value ? strlen(value) : 0;
    const uint32_t words = words_for_bytes(static_cast<uint64_t>(length) + 1);
    plog_tag_header_t* pth = tag_with_words(peh, tag_id, words, FLIP_BYTES);
    // The terminator and the padding are in the cleared last word.
    if (length) memcpy(pth->data, value, length);
    return pth;
}

plog_tag_header_t* new_plog_data_one_string_len(plog_entry_header_t* peh, uint32_t tag_id, const char* value,
                                                size_t length) {
    // floor((n + 4) / 4) words: the text, its terminator and zero padding.
    const uint32_t words = words_for_bytes(static_cast<uint64_t>(length) + 1);
    plog_tag_header_t* pth = tag_with_words(peh, tag_id, words, FLIP_BYTES);
    const size_t n = value && length ? strnlen(value, length) : 0;
    auto* bytes = reinterpret_cast<unsigned char*>(pth->data);
    if (n) memcpy(bytes, value, n);
    memset(bytes + n, 0, static_cast<size_t>(words) * 4 - n);
    return pth;
}

plog_tag_header_t* new_plog_data_one_RBA(plog_entry_header_t* peh, uint32_t tag_id, uint32_t seq, uint32_t block,
                                         uint32_t offset, uint32_t subseq) {
    plog_tag_header_t* pth = tag_with_words(peh, tag_id, 4, FLIP_WORDS32);
    pth->data[0] = seq;
    pth->data[1] = block;
    pth->data[2] = offset;
    pth->data[3] = subseq;
    return pth;
}

plog_tag_header_t* new_plog_data_value(plog_entry_header_t* peh, uint32_t tag_id, const unsigned char* bytes,
                                       size_t n) {
    if (!bytes) n = 0;
    if (n > UINT32_MAX) ui_fatal(-6262, "PLOG tag data too large");
    plog_tag_header_t* pth = tag_with_words(peh, tag_id, 1 + words_for_bytes(n), FLIP_BYTES);
    pth->data[0] = static_cast<uint32_t>(n);
    if (n) memcpy(pth->data + 1, bytes, n);
    return pth;
}

plog_tag_header_t* new_plog_data_lob(plog_entry_header_t* peh, uint32_t tag_id, const unsigned char* bytes,
                                     uint64_t n) {
    if (!bytes) n = 0;
    plog_tag_header_t* pth = tag_with_words(peh, tag_id, 2 + words_for_bytes(n), FLIP_BYTES);
    pth->data[0] = static_cast<uint32_t>(n);
    pth->data[1] = static_cast<uint32_t>(n >> 32);
    if (n) memcpy(pth->data + 2, bytes, static_cast<size_t>(n));
    return pth;
}

plog_tag_header_t* new_plog_tag_words_room(plog_entry_header_t* peh, uint32_t count) {
    if (count < 2) assert_c_fun(__FILE__, __LINE__, -6261, "Invalid call", "count >= 2");
    return tag_in_arena(peh, 0, count, true, FLIP_WORDS32);
}

plog_tag_header_t* new_plog_tag_words(plog_entry_header_t* peh, const uint32_t* words, uint32_t count) {
    plog_tag_header_t* pth = new_plog_tag_words_room(peh, count);
    memcpy(pth->data, words, static_cast<size_t>(count) * 4);
    return pth;
}

plog_tag_header_t* new_plog_data_signature(plog_entry_header_t* peh, uint32_t tag_id, const uint16_t* entries,
                                           size_t k) {
    plog_tag_header_t* pth = tag_with_words(peh, tag_id, 1 + words_for_bytes(2 * static_cast<uint64_t>(k)), FLIP_WORDS32);
    pth->data[0] = static_cast<uint32_t>(2 * k);
    // Little-endian 16-bit entries, as every word of the file.
    auto* out = reinterpret_cast<unsigned char*>(pth->data + 1);
    for (size_t i = 0; i < k; ++i) {
        out[2 * i] = static_cast<unsigned char>(entries[i] & 0xFF);
        out[2 * i + 1] = static_cast<unsigned char>(entries[i] >> 8);
    }
    return pth;
}

void plog_free_entry_tags(plog_entry_header_t* peh, void* /*applier*/) {
    if (!peh) return;
    // Tags laid out one after the other in the arena have no data of their own.
    if (!peh->laid_begin)
        for (plog_tag_header_t* t = peh->first; t; t = t->next)
            if (t->data_on_heap) free_c(t->data);
    arena_release(peh);
    peh->first = peh->last = nullptr;
    peh->laid_begin = peh->laid_end = nullptr;
    peh->long_column = nullptr;
    peh->SCN_peh = nullptr;
}

void ts_plog_free_entry_tags(plog_entry_header_t* peh) {
    if (!peh) return;
    for (plog_tag_header_t* t = peh->first; t;) {
        plog_tag_header_t* next = t->next;
        ts_free_c(t->data);
        ts_free_c(t);
        t = next;
    }
    peh->first = peh->last = nullptr;
    peh->laid_begin = peh->laid_end = nullptr;
    peh->long_column = nullptr;
    peh->SCN_peh = nullptr;
}

void plog_free_entry(plog_entry_header_t* peh, void* applier) {
    if (!peh) return;
    plog_free_entry_tags(peh, applier);
    trace_unlink(peh);
    free_c(peh);
}

void ts_plog_free_entry(plog_entry_header_t* peh) {
    if (!peh) return;
    ts_plog_free_entry_tags(peh);
    ts_free_c(peh);
}

void set_plog_header(const char* uuid, int seq) {
    const char* id = uuid ? uuid : "";
    if (strlen(id) >= MINE_UUID_SIZE) ui_fatal(-6263, "Mine identity longer than 999 characters");
    strcpy(mine_uuid, id);
    plog_seq = seq;
}

void add_plog_header(const parser_config_t* pc, plog_entry_header_t* peh) {
    if (mine_uuid[0]) new_plog_data_one_string(peh, TAG_MINE_UUID, mine_uuid);
    new_plog_data_one_int(peh, TAG_PLOG_SEQUENCE, static_cast<uint32_t>(plog_seq));
    if (pc) new_plog_data_one_int(peh, TAG_PLOG_FEATURES_1, pc->plog_cache_dict ? 1u : 0u);
}

void dump_peh_trace() {
    if (!trace_peh) {
        print_string_trc("PEH tracing disabled.\n", 512);
        return;
    }
    print_string_trc("PEH tracing:\n", 512);
    char line[250];
    for (const trace_peh_list_t* n = trace_peh_list_first; n; n = n->next) {
        if (!n->peh) {
            print_string_trc("<no data>\n", 512);
            continue;
        }
        snprintf(line, sizeof line, "[%s] %d.%d\n",
                 n->peh->transaction ? plog_hook_xid_text(n->peh->transaction) : "<no xid>",
                 static_cast<int>(n->peh->entry_type), static_cast<int>(n->peh->entry_subtype));
        print_string_trc(line, 512);
    }
}

uint64_t plog_entry_words(const plog_entry_header_t* peh) {
    uint64_t words = 3;
    for (const plog_tag_header_t* t = peh->first; t; t = t->next)
        if (t->is_out) words += t->tag_size;
    return words;
}
