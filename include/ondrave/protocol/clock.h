// SPDX-License-Identifier: LGPL-2.1-or-later
/* The one clock of the project: CLOCK_MONOTONIC in nanoseconds, the clock of
 * frame timestamps, of waits and of pacing. libc only. */
#ifndef ONDRAVE_CLOCK_H
#define ONDRAVE_CLOCK_H

#include <stdint.h>
#include <time.h>

static inline uint64_t owc_monotonic_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

#endif
