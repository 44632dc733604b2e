// Wall-clock time at microsecond resolution: anchored once to the start of a wall-clock second,
// then advanced by the monotonic clock (later changes of the system time are not followed).
#pragma once

#include <sys/time.h>

int win_gettimeofday(struct timeval* tv, void* tz_unused);
void gettimeofday_init();
void printError(const char* tag);
