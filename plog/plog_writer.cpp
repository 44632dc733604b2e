// The PLOG writer. Every entry reaches a file through plog_post4write_entry: its words are
// copied into the write queue, which holds the entries of one SCN; when the SCN changes the queue
// is taken grouped by redo thread (ascending, posting order kept within a thread). A thread held
// at its RBA limit keeps its entries in the queue until the host opens the next PLOG.
//
// Entries taken from the queue go into the writer's output buffer, whole, and reach the file with
// write(2) on the PLOG's descriptor (the FILE only opens and closes it: stdio never holds a byte of
// an entry). Every write() carries whole entries only, so a reader following a growing PLOG never
// meets a half-written entry of ours. The buffer is written out
//   - when the next entry does not fit (an entry larger than the buffer is written by itself),
//   - after a flush of the queue once entries have waited MINE_PLOG_WRITE_MS (0: at every flush),
//   - when the reader hands control back to the host (plog_write_out_pending),
//   - at the file header and its header entry, before the footer's checksum is taken, after the
//     footer, before the abort marker, and by plog_writeflush.
// The running CRC-32 of a main PLOG covers the file header and every entry up to the footer; it is
// updated over the bytes of each write-out, after they reached the file.
#include "plog/plog_writer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "mine/mine_statistics.h"
#include "plog/plog_file_writer.h"
#include "plog/plog_hooks.h"
#include "runtime/crc.h"
#include "runtime/diag.h"
#include "runtime/reusable.h"
#include "runtime/memacc.h"

plog_written_counts_t plog_written_counts{};

// One writer's output: complete entries waiting for their write-out.
struct plog_output_t {
    unsigned char* data;    // `capacity` bytes (-5304)
    size_t capacity;
    size_t used;            // bytes of whole entries waiting
    uint64_t written;       // bytes of the file written out: always a whole number of entries
    int64_t last_write_ms;  // when the buffer was last written out (plog_clock)
};

namespace {

uint64_t plog_SCN_min = 0;
uint64_t plog_SCN_max = 0;

// An auxiliary log is read back at its table's commit and written out at every flush: it gets a
// smaller buffer.
constexpr size_t AUX_LOG_OUTPUT_BYTES = 64 * 1024;

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t (*plog_clock)() = monotonic_ms;

// The main PLOG being written (between its header and its footer or abort marker): the reader
// writes its buffer out when it returns to the host.
parser_config_t* open_main_plog = nullptr;

const char* const PKG = "Orvane::Tessmark::MineEngine::";

// Words go to the file little-endian whatever this machine is.
void to_le_words(uint32_t* words, uint32_t count) {
    if constexpr (std::endian::native == std::endian::big) {
        for (uint32_t i = 0; i < count; ++i) words[i] = __builtin_bswap32(words[i]);
    } else {
        (void)words;
        (void)count;
    }
}

void check_purpose(const void* ptr, int purpose, const char* text) {
    if (ptr && memacc_purpose(ptr) != purpose) assert_c_fun(__FILE__, __LINE__, -9999, text, text);
}

void free_element(plog_write_queue_t* e) {
    for (plog_write_queue_entry_t* r = e->entry; r;) {
        plog_write_queue_entry_t* next = r->next;
        check_purpose(r->data, -5266, "Memory consistency check 5266");
        free_c(r->data);
        plog_free_entry(r->peh, nullptr);
        if (r != &e->first_run) {
            check_purpose(r, -5303, "Memory consistency check 5303");
            free_c(r);
        }
        r = next;
    }
    check_purpose(e, -5302, "Memory consistency check 5302");
    if (e->plog_cache_dict_pending_first) plog_hook_apply_cache_marks(e->plog_cache_dict_pending_first, true);
    free_c(e);
}

// ---- Output ----

constexpr uint64_t KEEP_UNKNOWN = UINT64_MAX;

// Writes the byte ranges to the file with one write(2) (writev when an entry comes in several
// runs): a short write goes on with the rest, an interrupted one is tried again. On an error the
// file is cut back to `keep` bytes (the whole entries written before; not with KEEP_UNKNOWN), so
// that no part of these ranges stays in it, and false is returned with errno as the write left it.
bool write_whole(FILE* f, iovec* iov, int count, uint64_t keep) {
    if (!f) {
        errno = EBADF;
        return false;
    }
    const int fd = fileno(f);
    for (;;) {
        while (count > 0 && iov->iov_len == 0) {
            ++iov;
            --count;
        }
        if (count == 0) return true;
        const ssize_t n =
            count == 1 ? write(fd, iov->iov_base, iov->iov_len) : writev(fd, iov, std::min(count, IOV_MAX));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            if (keep != KEEP_UNKNOWN && ftruncate(fd, static_cast<off_t>(keep)) == 0)
                lseek(fd, static_cast<off_t>(keep), SEEK_SET);
            errno = error;
            return false;
        }
        for (size_t left = static_cast<size_t>(n); left > 0;) {
            const size_t step = std::min(left, iov->iov_len);
            iov->iov_base = static_cast<char*>(iov->iov_base) + step;
            iov->iov_len -= step;
            left -= step;
            if (iov->iov_len == 0) {
                ++iov;
                --count;
            }
        }
    }
}

// Writes the buffer out; the checksum of a main PLOG then covers its bytes. On an error the
// buffer keeps its entries and false is returned.
bool try_write_out(parser_config_t* pc) {
    plog_output_t* out = pc->plog_out;
    if (!out || out->used == 0) return true;
    iovec v{out->data, out->used};
    if (!write_whole(pc->plog, &v, 1, out->written)) return false;
    if (pc->is_main_log) add_crc_to_data(out->used, out->data);
    out->written += out->used;
    out->used = 0;
    out->last_write_ms = plog_clock();
    return true;
}

void write_out(parser_config_t* pc, int errorno, const char* text, const char* exp) {
    if (!try_write_out(pc)) assert_c_fun(__FILE__, __LINE__, errorno, text, exp);
}

// Takes one complete entry (its runs of bytes, in file order) after everything taken before it.
// The buffer is written out first when the entry does not fit; an entry larger than the buffer
// is then written by itself, and so is every entry of a writer without a buffer.
void append_entry(parser_config_t* pc, iovec* runs, int count, int errorno) {
    plog_output_t* out = pc->plog_out;
    size_t bytes = 0;
    for (int i = 0; i < count; ++i) bytes += runs[i].iov_len;
    if (out && bytes > out->capacity - out->used)
        write_out(pc, errorno, "Failed to write to plog", "written == pwqe->count");
    if (out && bytes <= out->capacity) {
        for (int i = 0; i < count; ++i) {
            memcpy(out->data + out->used, runs[i].iov_base, runs[i].iov_len);
            out->used += runs[i].iov_len;
        }
        return;
    }
    std::vector<iovec> left(runs, runs + count);  // write_whole moves through its ranges
    if (!write_whole(pc->plog, left.data(), count, out ? out->written : KEEP_UNKNOWN))
        assert_c_fun(__FILE__, __LINE__, errorno, "Failed to write to plog", "written == pwqe->count");
    if (pc->is_main_log) {
        for (int i = 0; i < count; ++i)
            add_crc_to_data(runs[i].iov_len, static_cast<const unsigned char*>(runs[i].iov_base));
    }
    if (out) {
        out->written += bytes;
        out->last_write_ms = plog_clock();
    }
}

// After a flush of the queue: the buffer is written out once its entries may wait no longer.
void write_out_if_due(parser_config_t* pc) {
    plog_output_t* out = pc->plog_out;
    if (!out || out->used == 0) return;
    if (pc->plog_write_ms != 0 && plog_clock() - out->last_write_ms < static_cast<int64_t>(pc->plog_write_ms)) return;
    write_out(pc, -9097, "Flush data to disk", "fflush(pc->plog) == 0");
}

// A run that keeps its entry gets its words: the queue then holds them as any other run (a
// thread held at its RBA limit keeps the words, not the larger entry).
void materialize_run(plog_write_queue_entry_t* r) {
    if (!r->peh) return;
    auto* words = static_cast<uint32_t*>(malloc_c(-5266, static_cast<long long>(r->count) * 4));
    plog_fill_entry_words(r->peh, words);
    to_le_words(words, r->count);
    r->data = words;
    plog_free_entry(r->peh, nullptr);
    r->peh = nullptr;
}

// An entry's words filled straight into the output buffer, written out first when they do not
// fit; false when the buffer cannot hold them at all (the caller takes the copying path).
bool fill_into_output(parser_config_t* pc, const plog_write_queue_entry_t* r) {
    plog_output_t* out = pc->plog_out;
    const size_t bytes = static_cast<size_t>(r->count) * 4;
    if (!out || bytes > out->capacity) return false;
    if (bytes > out->capacity - out->used) write_out(pc, -2103, "Failed to write to plog", "written == pwqe->count");
    // Whole entries only, 4 bytes each word, after a 16-byte file header: the place is aligned.
    auto* words = reinterpret_cast<uint32_t*>(out->data + out->used);
    plog_fill_entry_words(r->peh, words);
    to_le_words(words, r->count);
    out->used += bytes;
    return true;
}

// Takes one element's words (one entry) for the file, and counts it for a main PLOG.
void write_element(parser_config_t* pc, plog_write_queue_t* e) {
    if (e->entry && !e->entry->next && e->entry->peh && fill_into_output(pc, e->entry)) {
        // done
    } else if (e->entry && !e->entry->next) {
        materialize_run(e->entry);
        iovec run{e->entry->data, static_cast<size_t>(e->entry->count) * 4};
        append_entry(pc, &run, 1, -2103);
    } else {
        std::vector<iovec> runs;
        for (plog_write_queue_entry_t* r = e->entry; r; r = r->next) {
            materialize_run(r);
            runs.push_back(iovec{r->data, static_cast<size_t>(r->count) * 4});
        }
        append_entry(pc, runs.data(), static_cast<int>(runs.size()), -2103);
    }
    if (pc->is_main_log) plog_written_counts.add(e->entry_type, e->entry_subtype);
}

bool same_rba(const plog_write_queue_t* e, const parser_thread_state_t* th) {
    return e->RBA1 == th->check_max_RBA1 && e->RBA2 == th->check_max_RBA2 && e->RBA3 == th->check_max_RBA3 &&
           e->RBAsubseq == th->check_max_RBAsubseq;
}

// After an element of a thread reached the file: the parsed RBA range widens, and the window's
// maximum, when reached exactly, holds the thread.
void track_rba(const parser_config_t* pc, const plog_write_queue_t* e) {
    parser_thread_state_t* th = e->th_state;
    if (!pc->add_tag_rba || !e->has_RBA_info || !th || th->held_on_RBA_limit) return;
    if (th->parsed_min_RBA1 == 0 && th->parsed_min_RBA2 == 0 && th->parsed_min_RBA3 == 0) {
        th->parsed_min_RBA1 = e->RBA1;
        th->parsed_min_RBA2 = e->RBA2;
        th->parsed_min_RBA3 = e->RBA3;
        th->parsed_min_RBAsubseq = e->RBAsubseq;
    }
    th->parsed_max_RBA1 = e->RBA1;
    th->parsed_max_RBA2 = e->RBA2;
    th->parsed_max_RBA3 = e->RBA3;
    th->parsed_max_RBAsubseq = e->RBAsubseq;
    if (th->check_max_RBA_present && same_rba(e, th)) {
        th->held_on_RBA_limit = 1;
        dbgprintf(512, "Thread [%d] hit RBA limit (%x.%x.%x.%d).\n", e->thread, e->RBA1, e->RBA2, e->RBA3,
                  static_cast<int>(e->RBAsubseq));
    }
}

const char* operation_letter(uint32_t subtype) {
    switch (subtype) {
    case ESTYPE_LCR_INSERT:
        return "I";
    case ESTYPE_LCR_UPDATE:
        return "U";
    case ESTYPE_LCR_DELETE:
        return "D";
    default:
        return "O";
    }
}

const plog_tag_header_t* find_tag(const plog_entry_header_t* peh, uint32_t tag_id) {
    for (const plog_tag_header_t* t = peh->first; t; t = t->next)
        if (t->tag_id == tag_id && t->is_out) return t;
    return nullptr;
}

// The entry's size and words: the format's own (plog_file_writer.h).
uint32_t entry_size_words(plog_entry_header_t* peh) { return plog_entry_size_words(peh); }
void fill_entry_words(const plog_entry_header_t* peh, uint32_t* out) { plog_fill_entry_words(peh, out); }

std::vector<uint32_t> entry_words(plog_entry_header_t* peh) {
    std::vector<uint32_t> w(entry_size_words(peh));
    fill_entry_words(peh, w.data());
    return w;
}

// Appends a run of `count` words to the last queue element and returns where to write them:
// an entry's words are built in place, copied once.
plog_write_queue_entry_t* new_run(parser_config_t* pc, uint32_t count, uint64_t SCN) {
    auto* e = static_cast<plog_write_queue_t*>(pc->plog_write_queue_last);
    if (!e) assert_c_fun(__FILE__, __LINE__, -6638, "plog write queue not properly initialized", "pwq");
    if (pc->plog_write_queue_SCN != SCN)
        assert_c_fun(__FILE__, __LINE__, -6639, "wrong SCN added to plog write queue", "pc->plog_write_queue_SCN == SCN");
    auto* r = e->entry ? static_cast<plog_write_queue_entry_t*>(calloc_c(-5303, sizeof(plog_write_queue_entry_t)))
                       : &e->first_run;
    r->count = count;
    if (e->last_entry) {
        e->last_entry->next = r;
    } else {
        e->entry = r;
    }
    e->last_entry = r;
    return r;
}

uint32_t* queue_run(parser_config_t* pc, uint32_t count, uint64_t SCN) {
    plog_write_queue_entry_t* r = new_run(pc, count, SCN);
    r->data = static_cast<uint32_t*>(malloc_c(-5266, static_cast<long long>(count) * 4 + (count == 0 ? 4 : 0)));
    return r->data;
}

}  // namespace

int plog_write_header_FILE(FILE* plog) {
    unsigned char h[16];
    plog_file_header_bytes(h);
    if (fwrite(h, sizeof h, 1, plog) != 1)
        assert_c_fun(__FILE__, __LINE__, -2102, "Failed to write to plog", "written == 1");
    if (fflush(plog) != 0) assert_c_fun(__FILE__, __LINE__, -9096, "Flush data to disk", "fflush(plog) == 0");
    return 1;
}

int plog_write_header(parser_config_t* pc) {
    unsigned char h[16];
    plog_file_header_bytes(h);
    if (!pc->plog) assert_c_fun(__FILE__, __LINE__, -2101, "Failed to write to plog", "written == 1");
    // A new file starts empty: what a file closed without its end still held is not carried over.
    if (plog_output_t* out = pc->plog_out) {
        out->used = 0;
        out->written = 0;
    }
    init_crc();
    iovec run{h, sizeof h};
    append_entry(pc, &run, 1, -2101);
    write_out(pc, -9095, "Flush data to disk", "fflush(pc->plog) == 0");
    if (pc->is_main_log) open_main_plog = pc;
    plog_SCN_min = 0;
    plog_SCN_max = 0;
    return 1;
}

plog_write_queue_t* new_plog_queue_entry(parser_config_t* pc, uint64_t SCN, int thread, parser_thread_state_t* p) {
    auto* e = static_cast<plog_write_queue_t*>(calloc_c(-5302, sizeof(plog_write_queue_t)));
    e->th_state = p;
    e->thread = thread;
    auto* last = static_cast<plog_write_queue_t*>(pc->plog_write_queue_last);
    if (pc->plog_write_queue_first && !last)
        assert_c_fun(__FILE__, __LINE__, -6642, "incorrect handling of plog write queue", "pc->plog_write_queue_last");
    if (last) {
        last->next = e;
    } else {
        pc->plog_write_queue_first = e;
    }
    pc->plog_write_queue_last = e;
    pc->plog_write_queue_SCN = SCN;
    // Any thread number a database can have is accepted; 0 marks an unset bound.
    if (pc->plog_write_queue_min_thread == 0 || thread < pc->plog_write_queue_min_thread)
        pc->plog_write_queue_min_thread = thread;
    if (pc->plog_write_queue_max_thread == 0 || thread > pc->plog_write_queue_max_thread)
        pc->plog_write_queue_max_thread = thread;
    if (SCN != 0 && (plog_SCN_min == 0 || SCN < plog_SCN_min)) plog_SCN_min = SCN;
    if (SCN > plog_SCN_max) plog_SCN_max = SCN;
    return e;
}

uint32_t plog_write_data(parser_config_t* pc, const uint32_t* data, uint32_t count, int /*flip_endian*/, uint64_t SCN,
                         int /*thread*/) {
    if (!data) {
        dbgprintf(512, "NULL passed as data to plog_write_data, ignoring this error!, count=%d\n", static_cast<int>(count));
        return 0;
    }
    uint32_t* run = queue_run(pc, count, SCN);
    memcpy(run, data, static_cast<size_t>(count) * 4);
    to_le_words(run, count);
    return count;
}

void finish_plog_queue_entry(uint64_t /*SCN*/, int /*thread*/) {}

void flush_plog_entries(parser_config_t* pc) {
    if (!pc) assert_c_fun(__FILE__, __LINE__, -6640, "pc is null", "pc");
    dbgprintf(32, "flush called, thread limits: %d/%d\n", pc->plog_write_queue_min_thread, pc->plog_write_queue_max_thread);
    // Elements in queue order, then grouped by thread: a stable sort keeps the posting order
    // within a thread.
    // The list is kept from call to call (a flush per SCN): no allocation once it has grown.
    struct elements_tag;
    thread_reusable<std::vector<plog_write_queue_t*>, elements_tag> reused;
    std::vector<plog_write_queue_t*>& elements = reused.get();
    elements.clear();
    for (auto* e = static_cast<plog_write_queue_t*>(pc->plog_write_queue_first); e; e = e->next) elements.push_back(e);
    // Elements of one thread only are in queue order already.
    bool one_thread = true;
    for (const plog_write_queue_t* e : elements) one_thread = one_thread && e->thread == elements.front()->thread;
    std::vector<plog_write_queue_t*> queue_order;
    if (!one_thread) {
        queue_order = elements;
        std::stable_sort(elements.begin(), elements.end(),
                         [](const plog_write_queue_t* a, const plog_write_queue_t* b) { return a->thread < b->thread; });
    }
    std::vector<plog_write_queue_t*> kept;
    size_t next = 0;  // the first element not taken yet
    // The elements not taken (held at an RBA limit, or not reached because a write failed) form
    // the queue again, in their queue order (a held thread may keep many).
    auto requeue = [&] {
        if (kept.empty() && next == elements.size()) {
            // Everything was taken: the queue is empty.
            pc->plog_write_queue_first = nullptr;
            pc->plog_write_queue_last = nullptr;
            pc->plog_write_queue_min_thread = 0;
            pc->plog_write_queue_max_thread = 0;
            pc->plog_write_queue_SCN = 0;
            return;
        }
        std::vector<plog_write_queue_t*> keep = kept;
        keep.insert(keep.end(), elements.begin() + static_cast<std::ptrdiff_t>(next), elements.end());
        std::sort(keep.begin(), keep.end(), std::less<>());
        std::vector<plog_write_queue_t*> in_order;
        in_order.reserve(keep.size());
        if (!keep.empty()) {
            for (plog_write_queue_t* e : one_thread ? elements : queue_order)
                if (std::binary_search(keep.begin(), keep.end(), e, std::less<>())) in_order.push_back(e);
        }
        pc->plog_write_queue_first = nullptr;
        pc->plog_write_queue_last = nullptr;
        pc->plog_write_queue_min_thread = 0;
        pc->plog_write_queue_max_thread = 0;
        plog_write_queue_t* prev = nullptr;
        for (plog_write_queue_t* e : in_order) {
            dbgprintf(32, "[%d] kept in pwq queue: %d.%d\n", e->thread, static_cast<int>(e->entry_type),
                      static_cast<int>(e->entry_subtype));
            e->next = nullptr;
            if (prev) {
                prev->next = e;
            } else {
                pc->plog_write_queue_first = e;
            }
            prev = e;
            if (pc->plog_write_queue_min_thread == 0 || e->thread < pc->plog_write_queue_min_thread)
                pc->plog_write_queue_min_thread = e->thread;
            if (pc->plog_write_queue_max_thread == 0 || e->thread > pc->plog_write_queue_max_thread)
                pc->plog_write_queue_max_thread = e->thread;
        }
        pc->plog_write_queue_last = prev;
        pc->plog_write_queue_SCN = 0;
    };
    try {
        for (; next < elements.size(); ++next) {
            plog_write_queue_t* e = elements[next];
            if (e->thread != PLOG_NO_THREAD && e->th_state && e->th_state->held_on_RBA_limit) {
                dbgprintf(512, "Thread [%d] skips on RBA limit.\n", e->thread);
                for (plog_write_queue_entry_t* r = e->entry; r; r = r->next) materialize_run(r);
                kept.push_back(e);
                continue;
            }
            if (e->plog_cache_dict_pending_first) {
                plog_hook_apply_cache_marks(e->plog_cache_dict_pending_first, false);
                e->plog_cache_dict_pending_first = nullptr;
            }
            dbgprintf(32, "[%d] write LCR: %d.%d\n", e->thread, static_cast<int>(e->entry_type),
                      static_cast<int>(e->entry_subtype));
            if (!pc->plog) assert_c_fun(__FILE__, __LINE__, -2103, "Failed to write to plog", "pc->plog != NULL");
            write_element(pc, e);
            track_rba(pc, e);
            free_element(e);
        }
    } catch (...) {
        requeue();  // the queue never points at an element freed above
        throw;
    }
    dbgprintf(32, "flush called, thread limits: %d/%d, skiplimit=%d\n", pc->plog_write_queue_min_thread,
              pc->plog_write_queue_max_thread, kept.empty() ? 0 : 1);
    requeue();
    if (pc->plog) write_out_if_due(pc);
}

void plog_writeflush(parser_config_t* pc) {
    flush_plog_entries(pc);
    if (pc->plog) write_out(pc, -9097, "Flush data to disk", "fflush(pc->plog) == 0");
}

void plog_append_entry_words(parser_config_t* pc, const uint32_t* words, size_t count, int errorno) {
    if (!pc || !pc->plog) assert_c_fun(__FILE__, __LINE__, errorno, "Failed to write to plog", "pc->plog != NULL");
    iovec run{const_cast<uint32_t*>(words), count * 4};
    append_entry(pc, &run, 1, errorno);
}

void plog_write_out(parser_config_t* pc, int errorno) {
    if (!pc || !pc->plog) assert_c_fun(__FILE__, __LINE__, errorno, "Flush data to disk", "pc->plog != NULL");
    write_out(pc, errorno, "Flush data to disk", "fflush(plog) == 0");
}

void plog_write_out_pending() {
    if (open_main_plog && open_main_plog->plog)
        write_out(open_main_plog, -9097, "Flush data to disk", "fflush(pc->plog) == 0");
}

uint64_t plog_bytes(const parser_config_t* pc) {
    if (!pc || !pc->plog) return 0;
    if (pc->plog_out) return pc->plog_out->written + pc->plog_out->used;
    const off_t at = lseek(fileno(pc->plog), 0, SEEK_CUR);  // everything is written at once
    return at > 0 ? static_cast<uint64_t>(at) : 0;
}

void plog_make_output(parser_config_t* pc) {
    if (pc->plog_out) return;
    size_t capacity = pc->is_main_log ? PLOG_OUTPUT_BYTES : AUX_LOG_OUTPUT_BYTES;
    if (pc->is_main_log && memory_limit != 0 && memory_limit / 64 < capacity)
        capacity = std::max(PLOG_OUTPUT_BYTES_MIN, static_cast<size_t>(memory_limit / 64) & ~size_t{4095});
    std::unique_ptr<unsigned char, free_c_deleter> data(
        static_cast<unsigned char*>(malloc_c(-5304, static_cast<long long>(capacity))));
    auto* out = static_cast<plog_output_t*>(calloc_c(-5304, sizeof(plog_output_t)));
    out->data = data.release();
    out->capacity = capacity;
    out->last_write_ms = plog_clock();
    pc->plog_out = out;
}

void plog_release_output(parser_config_t* pc) {
    if (!pc->plog_out) return;
    free_c(pc->plog_out->data);
    free_c(pc->plog_out);
    pc->plog_out = nullptr;
}

void plog_set_clock(int64_t (*now_ms)()) { plog_clock = now_ms ? now_ms : monotonic_ms; }

void plog_post4write_entry(parser_thread_state_t* th_state, parser_config_t* pc, plog_entry_header_t* peh,
                           int is_output, uint64_t SCN, int thread, void* lcr) {
    // The writer owns the entry from here on, also when posting it fails (a write error, a host
    // callback that dies): it is released on every way out.
    struct entry_owner {
        plog_entry_header_t* p;
        ~entry_owner() { plog_free_entry(p, nullptr); }
    } owner{peh};
    dbgprintf(32, "plog_post4write_entry: %p, %d, %d, type %d.%d, SCN=%llu, thread=%d\n", static_cast<void*>(peh),
              peh->is_out, is_output, static_cast<int>(peh->entry_type), static_cast<int>(peh->entry_subtype),
              static_cast<unsigned long long>(SCN), thread);

    // Changes of Data Pump worker sessions are left out, but for their transaction ends.
    if (pc->dpump_skip_mode_enabled && pc->dpump_skip_mode_in_effect && peh->transaction &&
        plog_hook_is_dpump_worker(peh->transaction) &&
        !(peh->entry_type == ETYPE_TRANSACTIONS &&
          (peh->entry_subtype == ESTYPE_TRAN_COMMIT || peh->entry_subtype == ESTYPE_TRAN_ROLLBACK))) {
        dbgprintf(32, "[%s] Discarded due to dpump skip mode in effect.\n", plog_hook_xid_text(peh->transaction));
        is_output = 0;
    }
    if (pc->is_query_mode) {
        peh->is_out = 1;
        is_output = 1;
    }
    if (!pc->is_query_mode && peh->obj && peh->is_enabled && plog_hook_is_mirrored_table(peh->obj))
        plog_hook_update_mine_dictionary(peh, SCN);
    if (peh->entry_type == ETYPE_LCR_DATA && peh->entry_subtype != ESTYPE_LCR_DDL && peh->is_out && is_output &&
        !peh->obj) {
        dbgprintf(512, "LCR does not contain object information, skipped [%d,%d]\n", static_cast<int>(peh->entry_type),
                  static_cast<int>(peh->entry_subtype));
        peh->is_out = 0;
    }

    if (peh->is_out && is_output) {
        if (peh->entry_type != ETYPE_CONTROL && SCN < pc->plog_write_queue_SCN) {
            dbgprintf(512, "Tried to write SCNs in wrong order, %llu<%llu, thread %d.\n", static_cast<unsigned long long>(SCN),
                      static_cast<unsigned long long>(pc->plog_write_queue_SCN), thread);
        }
        if (SCN != pc->plog_write_queue_SCN) flush_plog_entries(pc);
        plog_write_queue_t* e = new_plog_queue_entry(pc, SCN, thread, th_state);
        e->entry_type = peh->entry_type;
        e->entry_subtype = peh->entry_subtype;
        if (lcr) e->plog_cache_dict_pending_first = plog_hook_take_cache_marks(lcr);
        if (peh->entry_type == ETYPE_LCR_DATA &&
            (peh->entry_subtype == ESTYPE_LCR_ORP_UNDECIDED_1 || peh->entry_subtype == ESTYPE_LCR_ORP_UNDECIDED_2)) {
            dbgprintf(512, "ORP did not guess the actual row operation: %d, falling back to insert\n",
                      static_cast<int>(peh->entry_subtype));
            peh->entry_subtype = ESTYPE_LCR_INSERT;
            e->entry_subtype = ESTYPE_LCR_INSERT;
        }
        // The queue keeps the entry itself: its words go straight into the output when taken. Its
        // transaction may be closed before that: the entry no longer names it.
        new_run(pc, entry_size_words(peh), SCN)->peh = peh;
        owner.p = nullptr;
        peh->transaction = nullptr;
        finish_plog_queue_entry(SCN, thread);

        if (const plog_tag_header_t* t = find_tag(peh, TAG_SCN); t && t->tag_size == 4 && t->data) {
            uint64_t tag_scn = t->data[0] | (static_cast<uint64_t>(t->data[1]) << 32);
            if (tag_scn != SCN) {
                char text[160];
                snprintf(text, sizeof text, "SCN in LCR (%llu) is different than posted SCN (%llu).",
                         static_cast<unsigned long long>(tag_scn), static_cast<unsigned long long>(SCN));
                dbgprintf(512, "%s\n", text);
                if (th_state) trace_printf(th_state, "%s\n", text);
            }
        }
        if (const plog_tag_header_t* t = find_tag(peh, TAG_RBA); t && t->tag_size == 6 && t->data) {
            e->has_RBA_info = 1;
            e->RBA1 = t->data[0];
            e->RBA2 = t->data[1];
            e->RBA3 = t->data[2];
            e->RBAsubseq = t->data[3];
        }
        if (peh->entry_type == ETYPE_LCR_DATA && peh->entry_subtype != ESTYPE_LCR_DDL) {
            static const std::string inc_name = std::string(PKG) + "inc_LCRs_mined_from_C";
            // One call per row change: the argument list is reused (a one-letter text needs no
            // allocation either).
            thread_local host::args inc_args(2);
            inc_args[0].v = int64_t{peh->obj ? plog_hook_object_id(peh->obj) : 0};
            inc_args[1].v = std::string(operation_letter(peh->entry_subtype));
            host::call_void(inc_name, inc_args);
        }
    } else {
        dbgprintf(32, "plog_post4write_entry skipping LCR write: peh->is_out=%d, is_output=%d\n", peh->is_out, is_output);
        if (lcr) {
            if (void* marks = plog_hook_take_cache_marks(lcr)) plog_hook_apply_cache_marks(marks, true);
        }
    }
}

void plog_post4write_entry_aux_log(parser_thread_state_t* th_state, aux_log_target_t* tictas, parser_config_t* pc,
                                   plog_entry_header_t* peh, int is_output, uint64_t SCN, int thread, void* lcr) {
    if (!tictas || !tictas->enabled) {
        plog_post4write_entry(th_state, pc, peh, is_output, SCN, thread, lcr);
        return;
    }
    if (!tictas->aux_pc) {
        dbgprintf(4, "Opening aux log.\n");
        // Ask the host and create the file before anything is allocated, so that a failure
        // leaves nothing behind.
        host::values r = host::call_list(std::string(PKG) + "get_aux_log_name", 2, -6603,
                                         {tictas->xid_text ? tictas->xid_text : ""});
        const std::string name = r[0].text;
        dbgprintf(4, "Opening aux log = %s.\n", name.c_str());
        FILE* f = fopen(name.c_str(), "wb+");
        if (!f)
            assert_fe_fun(__FILE__, __LINE__, -2803, "Cannot open PLOG", name.c_str(),
                          "parser_structs->parser_config->plog != NULL");
        auto* aux = static_cast<parser_config_t*>(calloc_c(-5002, sizeof(parser_config_t)));
        aux->is_query_mode = pc->is_query_mode;
        aux->is_lob_enabled = pc->is_lob_enabled;
        aux->do_apply_loop_prevention = pc->do_apply_loop_prevention;
        aux->is_unicode_db = pc->is_unicode_db;
        aux->plog_id = pc->plog_id;
        aux->is_main_log = 0;
        aux->plog = f;
        try {
            plog_make_output(aux);
        } catch (...) {
            free_c(aux);
            fclose(f);
            throw;
        }
        tictas->delete_after_repost = static_cast<int>(r[1].as_int());
        tictas->aux_log_name = strdup_c(-5301, name.c_str());
        tictas->aux_pc = aux;
    }
    plog_post4write_entry(th_state, tictas->aux_pc, peh, is_output, SCN, thread, lcr);
}

void plog_aux_log_release(aux_log_target_t* tictas) {
    if (!tictas || !tictas->aux_pc) return;
    parser_config_t* aux = tictas->aux_pc;
    flush_plog_entries(aux);
    if (aux->plog) {
        write_out(aux, -9097, "Flush data to disk", "fflush(pc->plog) == 0");
        fclose(aux->plog);
    }
    plog_release_output(aux);
    free_c(aux);
    tictas->aux_pc = nullptr;
    free_c(tictas->aux_log_name);
    tictas->aux_log_name = nullptr;
}

void plog_write_header_entry(parser_config_t* pc, plog_entry_header_t* peh) {
    std::vector<uint32_t> words = entry_words(peh);
    to_le_words(words.data(), static_cast<uint32_t>(words.size()));
    if (!pc->plog) assert_c_fun(__FILE__, __LINE__, -2103, "Failed to write to plog", "written == pwqe->count");
    iovec run{words.data(), words.size() * 4};
    append_entry(pc, &run, 1, -2103);
    write_out(pc, -9097, "Flush data to disk", "fflush(pc->plog) == 0");
    pc->plog_has_written_header = 1;
    plog_free_entry(peh, nullptr);
}

void plog_write_footer(parser_config_t* pc) {
    flush_plog_entries(pc);
    // The checksum is taken over what reached the file.
    if (pc->plog) write_out(pc, -9097, "Flush data to disk", "fflush(pc->plog) == 0");
    plog_entry_header_t* peh = new_plog_entry_header(nullptr);
    peh->entry_type = ETYPE_CONTROL;
    peh->entry_subtype = ESTYPE_CONTROL_FOOTER;
    new_plog_data_one_int(peh, TAG_CHECKSUM_ALGORITHM, 1);
    new_plog_data_one_int(peh, TAG_PLOG_FILE_CHECKSUM, get_crc_result());
    new_plog_data_one_string(peh, TAG_PLOG_END, "PLOG END");
    plog_post4write_entry(first_thread_state, pc, peh, 1, 0, PLOG_NO_THREAD, nullptr);
    flush_plog_entries(pc);
    if (pc->plog) write_out(pc, -9097, "Flush data to disk", "fflush(pc->plog) == 0");
    if (open_main_plog == pc) open_main_plog = nullptr;
}

int plog_write_abort_marker(parser_config_t* pc, const char* reason) {
    if (!pc->plog) return -1;
    if (open_main_plog == pc) open_main_plog = nullptr;
    // Every complete entry taken goes before the marker, and its checksum covers them.
    if (!try_write_out(pc)) return -1;
    std::string text = reason ? reason : "";
    if (text.size() > PLOG_ABORT_REASON_MAX) text.resize(PLOG_ABORT_REASON_MAX);
    // The string tag: the text, its terminator, zero padding to whole words.
    const uint32_t text_words = static_cast<uint32_t>(text.size() / 4 + 1);
    std::vector<uint32_t> words = {0, ETYPE_CONTROL, ESTYPE_CONTROL_ABORT,
                                   3, TAG_CHECKSUM_ALGORITHM, 1,
                                   3, TAG_PLOG_FILE_CHECKSUM, static_cast<uint32_t>(get_crc_result()),
                                   text_words + 2, TAG_PLOG_ABORT_REASON};
    const size_t text_at = words.size();
    words.resize(text_at + text_words, 0);
    for (size_t i = 0; i < text.size(); ++i)
        words[text_at + i / 4] |= static_cast<uint32_t>(static_cast<unsigned char>(text[i])) << (8 * (i % 4));
    words[0] = static_cast<uint32_t>(words.size());
    to_le_words(words.data(), static_cast<uint32_t>(words.size()));
    iovec run{words.data(), words.size() * 4};
    const uint64_t before = pc->plog_out ? pc->plog_out->written : KEEP_UNKNOWN;
    if (!write_whole(pc->plog, &run, 1, before)) return -1;
    if (pc->plog_out) pc->plog_out->written += words.size() * 4;
    return 0;
}

plog_entry_header_t* plog_make_header_entry(const parser_config_t* pc, uint32_t dbid_raw) {
    plog_entry_header_t* peh = new_plog_entry_header(nullptr);
    peh->entry_type = ETYPE_CONTROL;
    peh->entry_subtype = ESTYPE_CONTROL_HEADER;
    new_plog_data_one_int(peh, TAG_DBID, dbid_raw);
    add_plog_header(pc, peh);
    return peh;
}

uint64_t plog_get_SCN_min() { return plog_SCN_min; }
uint64_t plog_get_SCN_max() { return plog_SCN_max; }

int dec_mine_stat(int32_t object_id) {
    host::call_void(std::string(PKG) + "dec_LCRs_mined_from_C", {static_cast<long long>(object_id)});
    return 0;
}

int plog_queue_length(const parser_config_t* pc) {
    int n = 0;
    for (auto* e = static_cast<const plog_write_queue_t*>(pc->plog_write_queue_first); e; e = e->next) ++n;
    return n;
}
