/*
 * Turns one kernel clock reading into whole milliseconds.
 */
#include "update_clock.h"

#include <ctime>

uint64_t UPDATE_MonotonicMs()
{
    struct timespec stNow {};
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    // Fractions are dropped: 2 s and 1999999 ns give 2001.
    return static_cast<uint64_t>(stNow.tv_sec) * 1000U + static_cast<uint64_t>(stNow.tv_nsec / 1000000);
}
