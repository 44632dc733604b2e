// Debug text, the omit buffer, dumps, reports to the host and settings lookup.
//
// Nothing on a logging path allocates: printed text is formatted into a fixed buffer, suppressed
// text is recorded unformatted into the omit buffer. The apply engine logs from several threads:
// printing is serialised by one lock (recursive, because printing calls the host, which may call
// back into the engine), recording by the omit buffer's own spin lock. Only printing the omit
// buffer (after a failure, or for tests) allocates, to format its text.
#include "runtime/diag.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>

#include "host/host.h"
#include "runtime/memacc.h"
#include "runtime/stack.h"

int32_t g_debug_level = 0;

namespace {
// The sink of the calling thread's reports (a thread the engine started); none on the host's.
thread_local thread_report_sink tl_report_sink = nullptr;
// Whether the calling thread may call the host.
bool host_callable() { return tl_report_sink == nullptr && host::current().on_host_thread(); }
}  // namespace

namespace {

engine_kind g_engine = engine_kind::mine;

char sbuf[BUF_SIZE + 10];
int bt_on_screen = 0;
char rtval_s[RTVAL_SIZE];

constexpr char TRUNCATED[] = "<truncated>\n";
constexpr char PLAIN_STRING[] = "%s";

std::recursive_mutex& diag_lock() {
    static std::recursive_mutex m;
    return m;
}

// ---- The omit buffer ------------------------------------------------------------------------
//
// Records (laid out as omit_ring.h says) are appended under a spin lock of their own: a record is
// a few dozen bytes copied, far cheaper than a mutex, and the lock is never held while anything
// else is called. Printing formats a copy of a half's text under it, then prints without it.
// Until a second thread is announced (runtime_threads_begin) the process has one thread writing
// records, and appending skips the lock: its atomic exchange costs more than the record itself.
using namespace diag_detail;

constexpr uint8_t FLAG_TEXT_CUT = 1;

std::atomic_flag omit_spin = ATOMIC_FLAG_INIT;
std::atomic<bool> omit_threaded{false};
bool omit_held = false; // omit_begin took the lock (written only by its holder)

struct omit_guard {
    omit_guard() {
        while (omit_spin.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~omit_guard() { omit_spin.clear(std::memory_order_release); }
    omit_guard(const omit_guard&) = delete;
    omit_guard& operator=(const omit_guard&) = delete;
};
// A record always fits behind the rotation mark: its strings are bounded by OMIT_TEXT_MAX and the
// rest by the argument count.
constexpr size_t RECORD_MAX = RECORD_FIXED + OMIT_MAX_ARGS * (1 + 4 + 8) + OMIT_TEXT_MAX;
constexpr size_t OMIT_HALF = OMIT_ROTATE_AT + RECORD_MAX;

unsigned char omit1[OMIT_HALF];
unsigned char omit2[OMIT_HALF];
unsigned char* omit_cur = omit1;
size_t omit_used = 0;     // bytes of records in the current half
size_t omit_old_used = 0; // bytes of records in the other half

size_t value_size(arg_kind k) {
    switch (k) {
    case ARG_I32:
    case ARG_U32:
        return 4;
    case ARG_I64:
    case ARG_U64:
    case ARG_F64:
    case ARG_PTR:
        return 8;
    default:
        return 0;
    }
}

// When the current half holds more than the rotation mark, the other half becomes current and
// its old records are dropped.
void rotate_if_needed() {
    if (omit_used > OMIT_ROTATE_AT) {
        omit_cur = (omit_cur == omit1) ? omit2 : omit1;
        omit_old_used = omit_used;
        omit_used = 0;
    }
}

void omit_clear() {
    omit_guard g;
    omit_cur = omit1;
    omit_used = 0;
    omit_old_used = 0;
}

void omit_string(const char* str) { omit_message(0, PLAIN_STRING, str); }

// ---- Formatting a record --------------------------------------------------------------------
//
// The format is walked conversion by conversion; each conversion is printed with its own flags,
// width and precision from the value as it was captured, converted first the way printf converts
// its argument for that length modifier, so that the text is what printf would have made of the
// original call.

struct record_reader {
    const unsigned char* p;
    const unsigned char* end;
    const uint8_t* kinds;
    size_t count;
    size_t next = 0;

    bool take(arg_kind* kind, int64_t* i, double* d, const void** ptr, const char** s) {
        if (next >= count) return false;
        *kind = static_cast<arg_kind>(kinds[next++]);
        const size_t n = value_size(*kind);
        if (*kind == ARG_STR) {
            uint32_t len;
            if (end - p < 4) return false;
            memcpy(&len, p, 4);
            if (static_cast<size_t>(end - p - 4) < static_cast<size_t>(len) + 1) return false;
            *s = reinterpret_cast<const char*>(p + 4);
            p += 4 + len + 1;
            return true;
        }
        if (static_cast<size_t>(end - p) < n) return false;
        switch (*kind) {
        case ARG_I32: {
            int32_t v;
            memcpy(&v, p, 4);
            *i = v;
            break;
        }
        case ARG_U32: {
            uint32_t v;
            memcpy(&v, p, 4);
            *i = static_cast<int64_t>(v);
            break;
        }
        case ARG_I64:
        case ARG_U64:
            memcpy(i, p, 8);
            break;
        case ARG_F64:
            memcpy(d, p, 8);
            break;
        case ARG_PTR:
            memcpy(ptr, p, 8);
            break;
        case ARG_NULL_STR:
            *s = nullptr;
            break;
        default:
            return false;
        }
        p += n;
        return true;
    }
};

template <typename... V>
void append_printf(std::string& out, const char* spec, V... v) {
    char small[256];
    int n = snprintf(small, sizeof small, spec, v...);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(n) + 1);
    snprintf(out.data() + at, static_cast<size_t>(n) + 1, spec, v...);
    out.resize(at + static_cast<size_t>(n));
}

void append_bad_argument(std::string& out) { out.append("<?>"); }

// Appends the text of one record; an argument that is missing or of the wrong kind prints as "<?>".
void format_record(std::string& out, const char* fmt, record_reader& r) {
    for (const char* f = fmt; *f;) {
        if (*f != '%') {
            const char* lit = f;
            while (*f && *f != '%') ++f;
            out.append(lit, static_cast<size_t>(f - lit));
            continue;
        }
        if (f[1] == '%') {
            out.push_back('%');
            f += 2;
            continue;
        }
        // %[flags][width][.precision][length]conversion
        const char* start = f++;
        std::string spec = "%";
        while (*f && strchr("-+ #0'", *f)) spec.push_back(*f++);
        int stars[2];
        int nstars = 0;
        bool precision_given = false;
        int precision = -1;
        auto star_or_digits = [&](int* value) {
            if (*f == '*') {
                arg_kind k;
                int64_t i = 0;
                double d;
                const void* p;
                const char* s;
                if (!r.take(&k, &i, &d, &p, &s)) i = 0;
                stars[nstars++] = static_cast<int>(i);
                if (value) *value = static_cast<int>(i);
                spec.push_back(*f++);
                return;
            }
            int v = 0;
            while (*f >= '0' && *f <= '9') {
                v = v * 10 + (*f - '0');
                spec.push_back(*f++);
            }
            if (value) *value = v;
        };
        star_or_digits(nullptr);
        if (*f == '.') {
            spec.push_back(*f++);
            precision_given = true;
            star_or_digits(&precision);
            if (precision < 0) precision_given = false;
        }
        std::string length;
        while (*f && strchr("hlLqjzt", *f)) length.push_back(*f++);
        const char conv = *f;
        if (!conv) {
            out.append(start);
            return;
        }
        ++f;
        arg_kind k = ARG_I32;
        int64_t i = 0;
        double d = 0;
        const void* p = nullptr;
        const char* s = nullptr;
        if (conv == 'n') continue;  // never used for debug text; nothing to print
        if (!r.take(&k, &i, &d, &p, &s)) {
            append_bad_argument(out);
            continue;
        }
        const bool is_int = k == ARG_I32 || k == ARG_U32 || k == ARG_I64 || k == ARG_U64;
        auto with_stars = [&](const std::string& sp, auto value) {
            if (nstars == 2) {
                append_printf(out, sp.c_str(), stars[0], stars[1], value);
            } else if (nstars == 1) {
                append_printf(out, sp.c_str(), stars[0], value);
            } else {
                append_printf(out, sp.c_str(), value);
            }
        };
        switch (conv) {
        case 'd':
        case 'i': {
            if (!is_int) {
                append_bad_argument(out);
                break;
            }
            long long v = length == "hh" ? static_cast<signed char>(i)
                          : length == "h" ? static_cast<short>(i)
                          : length.empty() ? static_cast<int>(i)
                                           : static_cast<long long>(i);
            with_stars(spec + "ll" + conv, v);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            if (!is_int) {
                append_bad_argument(out);
                break;
            }
            const auto u = static_cast<uint64_t>(i);
            unsigned long long v = length == "hh" ? static_cast<unsigned char>(u)
                                   : length == "h" ? static_cast<unsigned short>(u)
                                   : length.empty() ? static_cast<unsigned int>(u)
                                                    : static_cast<unsigned long long>(u);
            with_stars(spec + "ll" + conv, v);
            break;
        }
        case 'c':
            if (!is_int) {
                append_bad_argument(out);
                break;
            }
            with_stars(spec + conv, static_cast<int>(i));
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (k != ARG_F64) {
                append_bad_argument(out);
                break;
            }
            with_stars(spec + conv, d);
            break;
        case 's': {
            if (k != ARG_STR && k != ARG_NULL_STR) {
                append_bad_argument(out);
                break;
            }
            // What the C library prints for a null string.
            if (!s) s = (!precision_given || precision >= 6) ? "(null)" : "";
            if (spec == "%") {
                out.append(s);
            } else {
                with_stars(spec + 's', s);
            }
            break;
        }
        case 'p':
            if (k != ARG_PTR) {
                append_bad_argument(out);
                break;
            }
            with_stars(spec + 'p', p);
            break;
        default:
            append_bad_argument(out);
            break;
        }
    }
}

// The text of the records in [data, data + used), oldest first.
void format_half(std::string& out, const unsigned char* data, size_t used) {
    const unsigned char* p = data;
    const unsigned char* end = data + used;
    while (end - p >= static_cast<ptrdiff_t>(RECORD_FIXED)) {
        uint32_t size;
        memcpy(&size, p, 4);
        if (size < RECORD_FIXED || size > static_cast<size_t>(end - p)) break;
        const uint8_t count = p[4];
        const uint8_t flags = p[5];
        const unsigned char* rec_end = p + size;
        if (RECORD_FIXED + count > size) break;
        const char* fmt;
        memcpy(&fmt, p + 6 + count, sizeof fmt);
        record_reader r{p + RECORD_FIXED + count, rec_end, p + 6, count};
        format_record(out, fmt, r);
        if (flags & FLAG_TEXT_CUT) out.append(TRUNCATED);
        p = rec_end;
    }
}

void vdbg_print(int level, const char* fmt, va_list ap) {
    int n = vsnprintf(sbuf, BUF_SIZE, fmt, ap);
    if (n < 0) return;
    print_string(sbuf, level);
    if (n >= BUF_SIZE) print_string(TRUNCATED, level);
}

void report(const char* sub, const host::args& a) { host::call_void(sub, a); }

}  // namespace

void runtime_set_engine(engine_kind kind) { g_engine = kind; }

void runtime_threads_begin() {
    memacc_threads_begin();
    // Taken once so that a record being appended without the lock has ended before any other
    // thread can start; from here on every append locks.
    omit_guard g;
    omit_threaded.store(true, std::memory_order_seq_cst);
}
engine_kind runtime_engine() { return g_engine; }

namespace diag_detail {

unsigned char* omit_begin(size_t /*size*/) {
    if (omit_threaded.load(std::memory_order_relaxed)) {
        while (omit_spin.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
        omit_held = true;
    }
    return omit_cur + omit_used;
}

void omit_end(size_t size) {
    omit_used += size;
    rotate_if_needed();
    if (omit_held) {
        omit_held = false;
        omit_spin.clear(std::memory_order_release);
    }
}

bool print_now(int level) { return (level & g_debug_level) && host_callable(); }

void print_formatted(int level, const char* fmt, ...) {
    std::lock_guard<std::recursive_mutex> g(diag_lock());
    va_list ap;
    va_start(ap, fmt);
    vdbg_print(level, fmt, ap);
    va_end(ap);
}

}  // namespace diag_detail

void dbgprintf_nf(int level, const char* str) {
    if (print_now(level)) {
        std::lock_guard<std::recursive_mutex> g(diag_lock());
        print_string(str, level);
        return;
    }
    omit_string(str);
}

void print_string(const char* str, int debug_level) {
    // Threads the engine created never call the host: their text is kept in the omit buffer.
    if (!host_callable()) {
        omit_string(str);
        return;
    }
    host::call_void("log_from_C", {str, debug_level});
}

void print_string_trc(const char* str, int debug_level) {
    if (!host_callable()) {
        omit_string(str);
        return;
    }
    host::call_void("log_from_C_trc", {str, debug_level});
}

void dump(int level, const char* str, const void* data, int length) {
    if (!(level & g_debug_level)) return;
    std::lock_guard<std::recursive_mutex> g(diag_lock());
    const auto* p = static_cast<const unsigned char*>(data);
    // Room for one more "\n%02x " step (4 bytes) and the final newline is kept below sbuf's end.
    int j = snprintf(sbuf, BUF_SIZE, "%s: ", str ? str : "");
    if (j < 0) j = 0;
    if (j >= BUF_SIZE) {
        sbuf[BUF_SIZE - 1] = '\0';
        print_string(sbuf, level);
        print_string("@@@Truncating output@@@\n", level);
        return;
    }
    for (int i = 0; i < length; ++i) {
        if (i % 16 == 0 && i != length - 1) sbuf[j++] = '\n';
        j += snprintf(sbuf + j, 4, "%02x ", p[i]);
        if (j >= BUF_SIZE) {
            sbuf[j] = '\0';
            print_string(sbuf, level);
            print_string("@@@Truncating output@@@\n", level);
            return;
        }
    }
    sbuf[j++] = '\n';
    sbuf[j] = '\0';
    print_string(sbuf, level);
}

void dumpval(int level, const char* str, uint64_t val) {
    if (!(level & g_debug_level)) return;
    std::lock_guard<std::recursive_mutex> g(diag_lock());
    int n = snprintf(sbuf, BUF_SIZE, "%s: 0x%llx\n", str ? str : "", static_cast<unsigned long long>(val));
    if (n >= BUF_SIZE) {
        // A label longer than the buffer: print the cut text with the marker line.
        print_string(sbuf, level);
        print_string(TRUNCATED, level);
        return;
    }
    print_string(sbuf, level);
}

void pdump(const char* str, const void* data, int length) {
    const auto* p = static_cast<const unsigned char*>(data);
    printf("%s: ", str ? str : "");
    for (int i = 0; i < length; ++i) {
        if (i % 16 == 0 && i != length - 1) putchar('\n');
        printf("%02x ", p[i]);
    }
    putchar('\n');
    fflush(stdout);
}

void set_debug_level(int32_t new_level) {
    std::lock_guard<std::recursive_mutex> g(diag_lock());
    g_debug_level = new_level;
    omit_clear();
}

void set_bt_on_screen() { bt_on_screen = 1; }

void dump_all_omitbuf() {
    {
        std::lock_guard<std::recursive_mutex> g(diag_lock());
        for (bool older : {true, false}) {
            std::string text;
            try {
                text = older ? omitbuf_older_text() : omitbuf_current_text();
            } catch (const std::bad_alloc&) {
                text = "<the omit buffer could not be formatted: out of memory>\n";
            }
            if (text.empty()) continue;
            if (bt_on_screen) {
                puts(text.c_str());
            } else {
                print_string_trc(text.c_str(), 512);
            }
        }
    }
    bt();
    flush_instrument();
}

void bt() {
    long thread_id = stack_current_thread_id();
    const stack_t_* st = stack_find(thread_id);
    char line[2048];
    auto out = [&](const char* text) {
        if (bt_on_screen) {
            puts(text);
        } else {
            print_string_trc(text, 512);
        }
    };
    if (!st) {
        snprintf(line, sizeof line, "Error (our_entry): could not find stack for thread %ld.\n", thread_id);
        out(line);
        return;
    }
    int depth = std::clamp(st->stack_size, 0, STACK_DEPTH - 1);
    snprintf(line, sizeof line, "Stack trace for thread %ld [depth: %d].\n", thread_id, st->stack_size);
    out(line);
    for (int i = depth; i >= 0; --i) {
        unsigned offset = 0;
        if (i > 0 && i < depth) {
            offset = static_cast<unsigned>(reinterpret_cast<uintptr_t>(st->caller_ptr[i + 1]) -
                                           reinterpret_cast<uintptr_t>(st->fn_ptr[i]));
        }
        snprintf(line, sizeof line, "%d: %p %.100s+0x%x (%.100s:%d) [%p]\n", i, st->fn_ptr[i], st->fn_name[i], offset,
                 st->file_name[i], st->line[i], st->caller_ptr[i]);
        out(line);
    }
}

namespace {

thread_local report_context_fn context_fn = nullptr;
thread_local const void* context_ctx = nullptr;

// The report's text with the current context after it, when one is set.
std::string in_context(const char* errtext) {
    std::string text = errtext ? errtext : "";
    if (!context_fn) return text;
    char where[800];
    where[0] = '\0';
    context_fn(context_ctx, where, sizeof where);
    if (where[0]) text.append("; in ").append(where);
    return text;
}

}  // namespace

report_context_scope::report_context_scope(report_context_fn fn, const void* ctx)
    : saved_fn_(context_fn), saved_ctx_(context_ctx) {
    context_fn = fn;
    context_ctx = ctx;
}

report_context_scope::~report_context_scope() {
    context_fn = saved_fn_;
    context_ctx = saved_ctx_;
}

void set_thread_report_sink(thread_report_sink sink) { tl_report_sink = sink; }
bool has_thread_report_sink() { return tl_report_sink != nullptr; }

void ui_warning(int errorno, const char* errtext) {
    if (tl_report_sink) return tl_report_sink(0, errorno, in_context(errtext));
    report("::ui_warning", {errorno, in_context(errtext)});
}

void ui_error(int errorno, const char* errtext) {
    if (tl_report_sink) return tl_report_sink(1, errorno, in_context(errtext));
    report("::ui_error", {errorno, in_context(errtext)});
}

// The host's handler is expected to die (host::host_died propagates from the call); when it
// returns instead, the engine call is abandoned all the same.
void ui_fatal(int errorno, const char* errtext) {
    const std::string text = in_context(errtext);
    if (tl_report_sink) tl_report_sink(2, errorno, text);
    else report("::ui_fatal", {errorno, text});
    throw fatal_report(errorno, text);
}

void ui_fatal2(int errorno, const char* errtext, const char* param) {
    const std::string text = std::string(errtext ? errtext : "") + ": " + in_context(param);
    if (tl_report_sink) tl_report_sink(2, errorno, text);
    else report("::ui_fatal", {errorno, errtext, in_context(param)});
    throw fatal_report(errorno, text);
}

void ui_fatal3(int errorno, const char* errtext, const char* param1, const char* param2) {
    const std::string text =
        std::string(errtext ? errtext : "") + ": " + (param1 ? param1 : "") + " " + in_context(param2);
    if (tl_report_sink) tl_report_sink(2, errorno, text);
    else report("::ui_fatal", {errorno, errtext, param1, in_context(param2)});
    throw fatal_report(errorno, text);
}

int assert_c_fun(const char* file, int line, int errorno, const char* text, const char* exp) {
    const char* oserr = strerror(errno);
    const std::string t = in_context(text);
    if (tl_report_sink) tl_report_sink(2, errorno, t + " (failed: " + (exp ? exp : "") + ")");
    else report("::ui_fatal_assert_c", {errorno, t, oserr, exp, file, line});
    throw fatal_report(errorno, t + " (" + (exp ? exp : "") + ")");
}

int assert_fe_fun(const char* file, int line, int errorno, const char* text, const char* fname, const char* exp) {
    const char* oserr = strerror(errno);
    const std::string t = in_context(text);
    if (tl_report_sink) tl_report_sink(2, errorno, t + ": " + (fname ? fname : ""));
    else report("::ui_fatal_assert_fe", {errorno, t, oserr, fname, exp, file, line});
    throw fatal_report(errorno, t + ": " + (fname ? fname : ""));
}

const char* get_set_variable(const char* varname) {
    host::value v = host::call_scalar("Settings::show_variable_C", {varname});
    // The answer is bounded by the buffer: at most RTVAL_SIZE - 1 bytes, always terminated.
    size_t n = std::min(v.text.size(), static_cast<size_t>(RTVAL_SIZE - 1));
    memcpy(rtval_s, v.text.data(), n);
    rtval_s[n] = '\0';
    return rtval_s;
}

long long get_set_variable_int(const char* varname) {
    return host::call_scalar("Settings::show_variable_C", {varname}).as_int();
}

std::string omitbuf_older_text() {
    omit_guard g;
    std::string out;
    format_half(out, omit_cur == omit1 ? omit2 : omit1, omit_old_used);
    return out;
}

std::string omitbuf_current_text() {
    omit_guard g;
    std::string out;
    format_half(out, omit_cur, omit_used);
    return out;
}

size_t omitbuf_current_bytes() {
    omit_guard g;
    return omit_used;
}
