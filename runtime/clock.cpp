// Microsecond wall-clock time for the profiler and for timing.
//
// The monotonic clock is anchored once to the start of a wall-clock second: set-up waits for the
// realtime second to change and reads the monotonic clock at that moment. Later readings are
// that second plus the monotonic time elapsed since, so they never go backwards when the system
// time is adjusted (and do not follow such adjustments either).
#include "runtime/clock.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr int64_t NS_PER_SEC = 1000000000;
// The monotonic clock counts nanoseconds: these are the "counter frequency" terms of the
// conversion.
constexpr int64_t frequency = NS_PER_SEC;
constexpr int64_t rounding = (frequency + 1) / 2000000;  // half a microsecond

int64_t ticks_per_usec = 0;  // 0 until set up
int64_t start_counter = 0;
time_t start_second = 0;

bool read_counter(int64_t& ns) {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
    ns = static_cast<int64_t>(ts.tv_sec) * NS_PER_SEC + ts.tv_nsec;
    return true;
}

}  // namespace

void gettimeofday_init() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        printError("clock_gettime(CLOCK_REALTIME) failed");
        start_second = time(nullptr);
        if (!read_counter(start_counter)) printError("clock_gettime(CLOCK_MONOTONIC) failed");
        ticks_per_usec = frequency / 1000000;
        return;
    }
    const time_t second = now.tv_sec;
    // Sleep until shortly before the next second so that only the last stretch is spent spinning.
    const long spin_ns = 2000000;
    if (now.tv_nsec < NS_PER_SEC - spin_ns) {
        timespec nap{0, static_cast<long>(NS_PER_SEC - spin_ns - now.tv_nsec)};
        nanosleep(&nap, nullptr);
    }
    do {
        if (clock_gettime(CLOCK_REALTIME, &now) != 0) break;
    } while (now.tv_sec == second);
    start_second = now.tv_sec;
    if (!read_counter(start_counter)) printError("clock_gettime(CLOCK_MONOTONIC) failed");
    ticks_per_usec = frequency / 1000000;
}

int win_gettimeofday(struct timeval* tv, void* /*tz_unused*/) {
    if (ticks_per_usec == 0) gettimeofday_init();
    int64_t counter = 0;
    if (!read_counter(counter)) return 1;
    const int64_t elapsed = counter - start_counter;
    int64_t sec = elapsed / frequency + static_cast<int64_t>(start_second);
    int64_t usec = (elapsed % frequency + rounding) / ticks_per_usec;
    if (usec >= 1000000) {
        sec += 1;
        usec = 0;
    }
    tv->tv_sec = static_cast<time_t>(sec);
    tv->tv_usec = static_cast<suseconds_t>(usec);
    return 0;
}

void printError(const char* tag) {
    const int err = errno;
    printf("%s, error=%d: %s\n", tag, err, strerror(err));
}
