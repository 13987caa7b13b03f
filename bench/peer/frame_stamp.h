// SPDX-License-Identifier: LGPL-2.1-or-later
/* What both producers of the side-by-side benchmark do per frame, written
 * once: copy a prepared pattern into the buffer (the work of a source that
 * renders or receives its frames), then stamp it:
 *   bytes 0..7   CLOCK_MONOTONIC time of publication in ns, little-endian,
 *                taken after the copy, just before the frame is published
 *   bytes 8..15  sequence number, from 1
 * capture_consumer reads both. */
#ifndef ONDRAVE_BENCH_FRAME_STAMP_H
#define ONDRAVE_BENCH_FRAME_STAMP_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

static inline uint64_t stamp_now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static inline void stamp_fill_pattern(uint8_t *pattern, size_t size) {
    for (size_t i = 0; i < size; i++)
        pattern[i] = (uint8_t)(i * 7 + (i >> 11));
}

/* Writes the frame and returns its publication time. */
static inline uint64_t stamp_write_frame(uint8_t *dst, size_t size, const uint8_t *pattern, uint64_t seq) {
    memcpy(dst, pattern, size);
    const uint64_t t = stamp_now_ns();
    if (size >= 16) {
        memcpy(dst + 8, &seq, 8);
        memcpy(dst, &t, 8);
    }
    return t;
}

#endif
