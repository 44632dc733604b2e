// Diagnostics shared by both engines: debug text by category with the omit buffer (a ring of
// the most recent suppressed text, dumped when something goes wrong), hex and value dumps,
// warnings/errors/fatal reports to the host, assertion reporters, the stack trace, and host
// settings lookup.
//
// A fatal report calls the host's ::ui_fatal* and then abandons the engine call by throwing
// fatal_report (or host::host_died when the host's handler died, which is what it should do);
// the exported-function boundary turns either into the host's own error.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

// Thrown by every fatal report; caught only at the exported-function boundary.
class fatal_report : public std::exception {
public:
    fatal_report(int errorno, std::string text) : errorno_(errorno), text_(std::move(text)) {}
    int errorno() const { return errorno_; }
    const char* what() const noexcept override { return text_.c_str(); }
private:
    int errorno_;
    std::string text_;
};

enum class engine_kind { mine, apply };

// Sizes of the fixed buffers.
inline constexpr int BUF_SIZE = 1000000;             // formatting limit of sbuf
inline constexpr int RTVAL_SIZE = 2000;              // settings answer buffer

// The omit buffer keeps suppressed messages unformatted: each is recorded as its format string
// (which must have static storage: a literal or a static table) and a copy of its arguments, and
// is formatted only when the buffer is printed. Two halves: once the current one holds more than
// OMIT_ROTATE_AT bytes of records, the other half is emptied and becomes current, so a dump shows
// between OMIT_ROTATE_AT and twice that of the most recent messages.
inline constexpr size_t OMIT_ROTATE_AT = 22u << 20;
// String arguments of one message are kept up to this many bytes in all; a message that had more
// prints what was kept followed by the truncation marker.
inline constexpr size_t OMIT_TEXT_MAX = 1u << 20;
inline constexpr size_t OMIT_MAX_ARGS = 32;

extern int32_t g_debug_level;

// Must be called before the engine starts its first thread that may write debug text or
// allocate (and from the thread that has done so until then): until then the omit buffer is
// appended to without locking and released memory blocks are recycled by a cache of one thread.
void runtime_threads_begin();

// Set once when the library boots: which engine this copy of the runtime serves.
void runtime_set_engine(engine_kind kind);
engine_kind runtime_engine();

// Debug output.
//
// dbgprintf(level, fmt, ...) prints when `level` is enabled and the caller is the host's thread;
// otherwise the message goes to the omit buffer, unformatted. tdbgprintf always goes to the omit
// buffer. Both are macros so that the compiler checks the format against the arguments as for
// printf (the check is never evaluated) while the arguments are captured with their types.
#define dbgprintf(level, ...) \
    ((void)(0 && (diag_detail::format_check(__VA_ARGS__), 0)), diag_detail::dbg_message((level), __VA_ARGS__))
#define tdbgprintf(level, ...) \
    ((void)(0 && (diag_detail::format_check(__VA_ARGS__), 0)), diag_detail::omit_message((level), __VA_ARGS__))
void dbgprintf_nf(int level, const char* str);
inline int is_debug_level_enabled(int level) { return level & g_debug_level; }
void dump(int level, const char* str, const void* data, int length);
void dumpval(int level, const char* str, uint64_t val);
void pdump(const char* str, const void* data, int length);
void print_string(const char* str, int debug_level);
void print_string_trc(const char* str, int debug_level);

// Sets the debug level and empties the omit buffer.
void set_debug_level(int32_t new_level);
// Prints both omit-buffer halves, oldest first, then the stack trace, then flushes the profiler.
void dump_all_omitbuf();
void set_bt_on_screen();
void bt();

// Reports to the host.
// Where the engine is in its input, for reports: while a context is set (on this thread),
// warnings, errors and fatal reports end with "; in " and the text its function writes. The mine
// engine sets one around each redo record it parses, so that every fault found in a record names
// the log, the redo thread and the record's RBA. Formatted only when something is reported.
using report_context_fn = void (*)(const void* ctx, char* out, size_t size);
class report_context_scope {
public:
    report_context_scope(report_context_fn fn, const void* ctx);
    ~report_context_scope();
    report_context_scope(const report_context_scope&) = delete;
    report_context_scope& operator=(const report_context_scope&) = delete;

private:
    report_context_fn saved_fn_;
    const void* saved_ctx_;
};

// Reports made on a thread the engine started never reach the host (which may only be called
// from its own thread): such a thread installs a sink, which receives its warnings, errors and
// fatal reports (assertions included) with their full texts; a fatal report then abandons the
// thread's work by throwing fatal_report as usual. Kinds: 0 warning, 1 error, 2 fatal.
using thread_report_sink = void (*)(int kind, int errorno, const std::string& text);
void set_thread_report_sink(thread_report_sink sink);  // for the calling thread; null: none
bool has_thread_report_sink();

void ui_warning(int errorno, const char* errtext);
void ui_error(int errorno, const char* errtext);
[[noreturn]] void ui_fatal(int errorno, const char* errtext);
[[noreturn]] void ui_fatal2(int errorno, const char* errtext, const char* param);
[[noreturn]] void ui_fatal3(int errorno, const char* errtext, const char* param1, const char* param2);
[[noreturn]] int assert_c_fun(const char* file, int line, int errorno, const char* text, const char* exp);
[[noreturn]] int assert_fe_fun(const char* file, int line, int errorno, const char* text, const char* fname,
                               const char* exp);

// Consistency check: when `cond` is false, the fatal assertion with the expression as written.
#define ASSERT_C(cond, errorno, text) \
    ((cond) ? 0 : assert_c_fun(__FILE__, __LINE__, (errorno), (text), #cond))

// Host settings: the answer of Settings::show_variable_C for `varname`. The text is kept in one
// buffer that the next call overwrites.
const char* get_set_variable(const char* varname);
long long get_set_variable_int(const char* varname);

// Read access for tests: the text of the older and of the current half, as a dump prints them,
// and the bytes of records in the current half.
std::string omitbuf_older_text();
std::string omitbuf_current_text();
size_t omitbuf_current_bytes();

#include "runtime/omit_ring.h"
