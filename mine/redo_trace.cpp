// The redo trace (a text dump of what the parser saw, one file per redo thread) and the profiler
// marks of the mine engine.
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mine/mine_interface.h"
#include "runtime/clock.h"
#include "runtime/diag.h"
#include "runtime/memacc.h"
#include "runtime/stack.h"

namespace {

// The trace text for every parser thread state collects in this one buffer; the ten spare bytes
// sit past the size that formatting is limited to.
constexpr int TRACE_BUFSIZE = 1100000;
constexpr int TRACE_FLUSH_AT = 1000000;
char sbuf_trace[TRACE_BUFSIZE + 10];
// Bytes in use in sbuf_trace; the text always ends with a terminator at this offset.
int bufoffset = 0;

constexpr int64_t PROFILER_FILE_LIMIT = 1000000000;
// Time of the previous profiler mark; 0 means no mark yet, so the first call to instrument prints
// no interval.
long last_sec = 0;
long last_usec = 0;

// Sends the buffer to the thread's trace file when one is open, and to the debug log in every
// case, then empties it.
void trace_write_out(parser_thread_state_t* th_state) {
    if (th_state->trace) fputs(sbuf_trace, th_state->trace);
    dbgprintf_nf(256, sbuf_trace);
    bufoffset = 0;
    sbuf_trace[0] = '\0';
}

}  // namespace

void trace_printf_on(parser_thread_state_t* th_state, const char* fmt, ...) {
    if (!th_state->trace_enabled) return;
    va_list ap;
    va_start(ap, fmt);
    // Space left for this call. For example, with 999,990 bytes in use a 200-byte line fits in the
    // 100,010 left.
    int room = TRACE_BUFSIZE - bufoffset;
    int i = vsnprintf(sbuf_trace + bufoffset, static_cast<size_t>(room), fmt, ap);
    va_end(ap);
    // A negative result is a formatting error, and a result of at least room means the text was
    // cut off.
    if (i < 0 || i >= room) {
        // Keep the buffer consistent for the dump that follows the fatal report.
        sbuf_trace[bufoffset] = '\0';
        assert_c_fun(__FILE__, __LINE__, -6241, "Trace buffer overrun", "i<BUFSIZE - bufoffset");
    }
    bufoffset += i;
    if (bufoffset > TRACE_FLUSH_AT) trace_write_out(th_state);
    // Writes out whatever is buffered, so each call's text leaves the buffer before the call
    // returns.
    trace_printf_clear(th_state);
}

void trace_printf_clear(parser_thread_state_t* th_state) {
    if (th_state->trace_enabled && bufoffset > 0) trace_write_out(th_state);
}

int mine_open_oratrace(void* v_reader_structs, const char* filename, int is_enabled) {
    reader_structs_t* rs = reader_structs_from(v_reader_structs);
    parser_thread_state_t* th = rs->th_state;
    th->trace_enabled = is_enabled;
    // ORed in, so the reader status stays enabled once any thread has turned tracing on.
    rs->reader_status->trace_enabled |= is_enabled;
    if (is_enabled) {
        // Reopening replaces an open trace file, and "w" empties the named file.
        if (th->trace) fclose(th->trace);
        th->trace = fopen(filename, "w");
        if (!th->trace) assert_fe_fun(__FILE__, __LINE__, -2801, "Cannot open trace file", filename, "th_state->trace != NULL");
    }
    return 0;
}

int mine_close_oratrace(void* v_reader_structs) {
    parser_thread_state_t* th = reader_structs_from(v_reader_structs)->th_state;
    trace_printf(th, "END OF REDO DUMP\n");
    if (th->trace_enabled) {
        trace_printf_clear(th);
        if (th->trace) fclose(th->trace);
        th->trace = nullptr;
    }
    return 0;
}

int mine_open_profiler(void* v_reader_structs, const char* filename, int is_enabled) {
    parser_thread_state_t* th = reader_structs_from(v_reader_structs)->th_state;
    free_c(th->profiler_filename);
    // Kept so that the rollover in instrument can name the continuation files.
    th->profiler_filename = strdup_c(-5013, filename);
    th->profiler_enabled = is_enabled;
    th->profiler_fileid = 0;
    th->profiler_file_written = 0;
    if (is_enabled) {
        if (th->profiler) fclose(th->profiler);
        th->profiler = fopen(filename, "w");
        if (!th->profiler)
            assert_fe_fun(__FILE__, __LINE__, -2802, "Cannot open profiler file", filename, "th_state->profiler != NULL");
    }
    return 0;
}

int mine_close_profiler(void* v_reader_structs) {
    parser_thread_state_t* th = reader_structs_from(v_reader_structs)->th_state;
    if (th->profiler_enabled) {
        if (th->profiler) {
            // Clears the shared pointer when it names this stream, so that it does not refer to a
            // closed file.
            if (gprofiler == th->profiler) gprofiler = nullptr;
            fclose(th->profiler);
        }
        th->profiler = nullptr;
        free_c(th->profiler_filename);
        th->profiler_filename = nullptr;
    }
    return 0;
}

void instrument(parser_thread_state_t* th, const char* func, int line, const char* comment) {
    if (!th->profiler_enabled || !th->profiler) return;
    struct timeval now {};
    win_gettimeofday(&now, nullptr);
    if (last_sec > 0) {
        // Microseconds since the last mark. For example, a mark at 10 s 900000 us followed by one
        // at 11 s 100000 us gives 1000000 - 800000 = 200000.
        long long usec = (static_cast<long long>(now.tv_sec) - last_sec) * 1000000LL + (now.tv_usec - last_usec);
        int n = fprintf(th->profiler, "%s:%i: %u\t[%s]\n", func, line, static_cast<unsigned>(usec), comment);
        if (n > 0) th->profiler_file_written += n;
    }
    // Past about 1,000,000,000 bytes written, output moves on to a new numbered file.
    if (th->profiler_file_written > PROFILER_FILE_LIMIT) {
        // Continue in the next file: the name followed by ".<id>", the suffix at most 3 characters.
        fclose(th->profiler);
        if (gprofiler == th->profiler) gprofiler = nullptr;
        th->profiler_fileid++;
        char suffix[16];
        snprintf(suffix, sizeof suffix, ".%d", th->profiler_fileid);
        // Keeps at most two digits of the id: 7 gives ".7" and 12 gives ".12".
        suffix[3] = '\0';
        // Sixteen bytes over the name's length leaves room for the suffix and the terminator.
        size_t len = strlen(th->profiler_filename) + sizeof suffix;
        auto* name = static_cast<char*>(malloc_c(-5261, static_cast<long long>(len)));
        snprintf(name, len, "%s%s", th->profiler_filename, suffix);
        th->profiler = fopen(name, "w");
        if (!th->profiler) {
            // Report with the name on the stack: the block is released before the call is abandoned.
            char shown[4096];
            snprintf(shown, sizeof shown, "%s", name);
            free_c(name);
            assert_fe_fun(__FILE__, __LINE__, -2813, "Cannot open profiler file", shown, "th_state->profiler != NULL");
        }
        free_c(name);
        th->profiler_file_written = 0;
    }
    last_sec = now.tv_sec;
    last_usec = now.tv_usec;
    // Points the shared profiler pointer at the current stream, which is the new file after a
    // rollover.
    gprofiler = th->profiler;
}

// Entry point taking the opaque reader handle; it always returns 0.
int perl_instrument(void* v_reader_structs, const char* func, int line, const char* comment) {
    instrument(reader_structs_from(v_reader_structs)->th_state, func, line, comment);
    return 0;
}
