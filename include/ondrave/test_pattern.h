// SPDX-License-Identifier: LGPL-2.1-or-later
/* The frame number that ondrave-webcam's test patterns carry in machine
 * readable form, so that a captured frame tells which published frame it
 * is. Header only, plain C; the CLI stamps with it and tests decode with it.
 *
 * Where: the top band of the picture, rows 0 .. min(8, height) - 1, split
 * into 64 cells of width / 64 pixels each (no band when width < 64; the
 * rest of the row right of cell 63 is left to the picture). Each cell is one
 * bit, LSB first from the left: luma 235 for 1, 16 for 0, chroma 128.
 *   cells  0..7   marker 0xB2
 *   cells  8..55  frame number, 48 bits (the frame_seq the frame was
 *                 published with: 1 for the first frame)
 *   cells 56..63  check byte: XOR of the six number bytes, XOR 0xA5
 * Decoding samples the middle of each cell in row 0 and thresholds at 128,
 * so it survives mild processing (scaling the luma, RGB round trips), not
 * only a byte-exact copy.
 *
 * Layouts: YUYV (packed Y0 U Y1 V, luma at byte 2x of a row), NV12 and YU12
 * (luma plane first, bytesperline per row, then interleaved CbCr or the Cb
 * and Cr planes at half resolution with bytesperline and bytesperline / 2). */
#ifndef ONDRAVE_TEST_PATTERN_H
#define ONDRAVE_TEST_PATTERN_H

#include <stdint.h>
#include <string.h>

#include "ondrave/protocol/frame_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OWC_PATTERN_NO_NUMBER UINT64_MAX
#define OWC_PATTERN_BAND_ROWS 8u
#define OWC_PATTERN_CELLS 64u
#define OWC_PATTERN_MARKER 0xB2u
#define OWC_PATTERN_NUMBER_BITS 48u

static inline uint32_t owc_pattern_check_byte(uint64_t number) {
    uint32_t c = 0xA5u;
    for (int i = 0; i < 6; ++i)
        c ^= (uint32_t)(number >> (8 * i)) & 0xFFu;
    return c;
}

/* Byte offset of the luma sample of pixel x in row y; the luma step is 2
 * for YUYV, 1 for the planar formats. Returns 0 for other formats. */
static inline int owc_pattern_luma_step(uint32_t fourcc) {
    if (fourcc == OWC_FOURCC_YUYV)
        return 2;
    if (fourcc == OWC_FOURCC_NV12 || fourcc == OWC_FOURCC_YU12)
        return 1;
    return 0;
}

/* Writes the band for number (taken modulo 2^48) into a frame. */
static inline void owc_pattern_stamp_frame_number(uint8_t *frame, uint32_t width, uint32_t height, uint32_t fourcc,
                                                  uint32_t bytesperline, uint64_t number) {
    int step = owc_pattern_luma_step(fourcc);
    if (step == 0 || width < OWC_PATTERN_CELLS || height == 0)
        return;
    uint32_t cw = width / OWC_PATTERN_CELLS;
    uint32_t rows = height < OWC_PATTERN_BAND_ROWS ? height : OWC_PATTERN_BAND_ROWS;
    number &= (1ull << OWC_PATTERN_NUMBER_BITS) - 1;
    uint64_t lo = OWC_PATTERN_MARKER | (number << 8);
    uint32_t hi = owc_pattern_check_byte(number);
    uint32_t band = cw * OWC_PATTERN_CELLS; /* pixels covered, even when cw is */
    for (uint32_t y = 0; y < rows; ++y) {
        uint8_t *row = frame + (uint64_t)y * bytesperline;
        for (uint32_t k = 0; k < OWC_PATTERN_CELLS; ++k) {
            int bit = k < 56 ? (int)((lo >> k) & 1) : (int)((hi >> (k - 56)) & 1);
            uint8_t luma = bit ? 235 : 16;
            for (uint32_t x = k * cw; x < (k + 1) * cw; ++x) {
                row[(uint64_t)x * (uint32_t)step] = luma;
                if (step == 2)
                    row[(uint64_t)x * 2 + 1] = 128;
            }
        }
    }
    if (step == 2)
        return;
    uint32_t crow = (rows + 1) / 2;
    uint8_t *chroma = frame + (uint64_t)bytesperline * height;
    if (fourcc == OWC_FOURCC_NV12) {
        for (uint32_t y = 0; y < crow; ++y)
            memset(chroma + (uint64_t)y * bytesperline, 128, band);
    } else {
        uint32_t cbpl = bytesperline / 2;
        uint8_t *cr = chroma + (uint64_t)cbpl * (height / 2);
        for (uint32_t y = 0; y < crow; ++y) {
            memset(chroma + (uint64_t)y * cbpl, 128, band / 2);
            memset(cr + (uint64_t)y * cbpl, 128, band / 2);
        }
    }
}

/* The frame number stamped into a frame, or OWC_PATTERN_NO_NUMBER when the
 * frame carries no valid band (wrong marker or check byte, unknown format,
 * width below 64). */
static inline uint64_t owc_pattern_frame_number(const uint8_t *frame, uint32_t width, uint32_t height, uint32_t fourcc,
                                                uint32_t bytesperline) {
    int step = owc_pattern_luma_step(fourcc);
    if (frame == NULL || step == 0 || width < OWC_PATTERN_CELLS || height == 0)
        return OWC_PATTERN_NO_NUMBER;
    (void)bytesperline; /* row 0 is enough */
    uint32_t cw = width / OWC_PATTERN_CELLS;
    uint64_t lo = 0;
    uint32_t hi = 0;
    for (uint32_t k = 0; k < OWC_PATTERN_CELLS; ++k) {
        uint64_t x = (uint64_t)k * cw + cw / 2;
        int bit = frame[x * (uint32_t)step] >= 128;
        if (k < 56)
            lo |= (uint64_t)bit << k;
        else
            hi |= (uint32_t)bit << (k - 56);
    }
    uint64_t number = lo >> 8;
    if ((lo & 0xFFu) != OWC_PATTERN_MARKER || hi != owc_pattern_check_byte(number))
        return OWC_PATTERN_NO_NUMBER;
    return number;
}

#ifdef __cplusplus
}
#endif

#endif
