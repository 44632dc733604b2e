// Debug text, the omit buffer, dumps, reports to the host and settings lookup.
//
// Nothing on a logging path allocates: text is formatted into fixed buffers. The apply engine
// logs from several threads, so formatting and appending are serialised by one lock (recursive,
// because printing calls the host, which may call back into the engine).
#include "runtime/diag.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/host.h"
#include "runtime/stack.h"

int32_t g_debug_level = 0;

namespace {

engine_kind g_engine = engine_kind::mine;

char sbuf[BUF_SIZE + 10];
char omitbuf1[OMITBUF_LIMIT + OMITBUF_SPARE];
char omitbuf2[OMITBUF_LIMIT + OMITBUF_SPARE];
char* omitbuf = omitbuf1;
int32_t omitbufoffset = 0;
int bt_on_screen = 0;
char rtval_s[RTVAL_SIZE];

constexpr char TRUNCATED[] = "<truncated>\n";

std::recursive_mutex& diag_lock() {
    static std::recursive_mutex m;
    return m;
}

// When the current half holds more than the rotation mark, the other half becomes current and
// its old contents are dropped.
void trash_omitbuf_if_needed() {
    if (omitbufoffset > OMITBUF_ROTATE_AT) {
        omitbuf = (omitbuf == omitbuf1) ? omitbuf2 : omitbuf1;
        omitbuf[0] = '\0';
        omitbufoffset = 0;
    }
}

void omit_vappend(const char* fmt, va_list ap) {
    size_t room = static_cast<size_t>(OMITBUF_LIMIT - omitbufoffset);
    char* at = omitbuf + omitbufoffset;
    int n = vsnprintf(at, room, fmt, ap);
    if (n < 0) return;
    size_t written = static_cast<size_t>(n);
    if (written >= room) {
        // Cut at the limit; the marker goes into the spare bytes after it. The offset advances
        // by what was really written, so it never passes the half's end.
        written = room > 0 ? room - 1 : 0;
        memcpy(at + written, TRUNCATED, sizeof TRUNCATED);
        written += sizeof TRUNCATED - 1;
    }
    omitbufoffset += static_cast<int32_t>(written);
    trash_omitbuf_if_needed();
}

void omit_append(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void omit_append(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    omit_vappend(fmt, ap);
    va_end(ap);
}

void vdbg(int level, const char* fmt, va_list ap) {
    std::lock_guard<std::recursive_mutex> g(diag_lock());
    if ((level & g_debug_level) && host::current().on_host_thread()) {
        int n = vsnprintf(sbuf, BUF_SIZE, fmt, ap);
        if (n < 0) return;
        print_string(sbuf, level);
        if (n >= BUF_SIZE) print_string(TRUNCATED, level);
        return;
    }
    omit_vappend(fmt, ap);
}

void report(const char* sub, const host::args& a) { host::call_void(sub, a); }

}  // namespace

void runtime_set_engine(engine_kind kind) { g_engine = kind; }
engine_kind runtime_engine() { return g_engine; }

void dbgprintf(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdbg(level, fmt, ap);
    va_end(ap);
}

void tdbgprintf(int /*level*/, const char* fmt, ...) {
    std::lock_guard<std::recursive_mutex> g(diag_lock());
    va_list ap;
    va_start(ap, fmt);
    omit_vappend(fmt, ap);
    va_end(ap);
}

void dbgprintf_nf(int level, const char* str) {
    std::lock_guard<std::recursive_mutex> g(diag_lock());
    if ((level & g_debug_level) && host::current().on_host_thread()) {
        print_string(str, level);
        return;
    }
    omit_append("%s", str);
}

void print_string(const char* str, int debug_level) {
    // Threads the engine created never call the host: their text is kept in the omit buffer.
    if (!host::current().on_host_thread()) {
        std::lock_guard<std::recursive_mutex> g(diag_lock());
        omit_append("%s", str);
        return;
    }
    host::call_void("log_from_C", {str, debug_level});
}

void print_string_trc(const char* str, int debug_level) {
    if (!host::current().on_host_thread()) {
        std::lock_guard<std::recursive_mutex> g(diag_lock());
        omit_append("%s", str);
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
    omitbuf = omitbuf1;
    omitbufoffset = 0;
    omitbuf1[0] = '\0';
    omitbuf2[0] = '\0';
}

void set_bt_on_screen() { bt_on_screen = 1; }

void dump_all_omitbuf() {
    {
        std::lock_guard<std::recursive_mutex> g(diag_lock());
        const char* older = (omitbuf == omitbuf1) ? omitbuf2 : omitbuf1;
        const char* newer = omitbuf;
        for (const char* half : {older, newer}) {
            if (half[0] == '\0') continue;
            if (bt_on_screen) {
                puts(half);
            } else {
                print_string_trc(half, 512);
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

void ui_warning(int errorno, const char* errtext) { report("::ui_warning", {errorno, in_context(errtext)}); }

void ui_error(int errorno, const char* errtext) { report("::ui_error", {errorno, in_context(errtext)}); }

// The host's handler is expected to die (host::host_died propagates from the call); when it
// returns instead, the engine call is abandoned all the same.
void ui_fatal(int errorno, const char* errtext) {
    const std::string text = in_context(errtext);
    report("::ui_fatal", {errorno, text});
    throw fatal_report(errorno, text);
}

void ui_fatal2(int errorno, const char* errtext, const char* param) {
    report("::ui_fatal", {errorno, errtext, in_context(param)});
    throw fatal_report(errorno, std::string(errtext ? errtext : "") + ": " + in_context(param));
}

void ui_fatal3(int errorno, const char* errtext, const char* param1, const char* param2) {
    report("::ui_fatal", {errorno, errtext, param1, in_context(param2)});
    throw fatal_report(errorno,
                       std::string(errtext ? errtext : "") + ": " + (param1 ? param1 : "") + " " + in_context(param2));
}

int assert_c_fun(const char* file, int line, int errorno, const char* text, const char* exp) {
    const char* oserr = strerror(errno);
    const std::string t = in_context(text);
    report("::ui_fatal_assert_c", {errorno, t, oserr, exp, file, line});
    throw fatal_report(errorno, t + " (" + (exp ? exp : "") + ")");
}

int assert_fe_fun(const char* file, int line, int errorno, const char* text, const char* fname, const char* exp) {
    const char* oserr = strerror(errno);
    const std::string t = in_context(text);
    report("::ui_fatal_assert_fe", {errorno, t, oserr, fname, exp, file, line});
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

const char* omitbuf_first_half() { return omitbuf1; }
const char* omitbuf_second_half() { return omitbuf2; }
const char* omitbuf_current() { return omitbuf; }
int32_t omitbuf_offset() { return omitbufoffset; }
