// SPDX-License-Identifier: LGPL-2.1-or-later
/* Where the bytes of a frame lie: the single-planar layouts that V4L2
 * applications expect of the formats the frame source sizes by itself. The
 * frame source, ondrave-webcam and the GStreamer element all take
 * bytesperline, sizeimage and the planes from here, so that they agree.
 * Header only, plain C.
 *
 *   YUYV  one plane, Y0 U Y1 V, 2 bytes per pixel.
 *   NV12  luma, then CbCr interleaved at half height with the luma stride.
 *   YU12  luma, then Cb and Cr at half width and height, half the stride.
 * For the planar formats bytesperline is the width rounded up to even, so
 * that the chroma of an odd last column has its place, and chroma rows are
 * the height halved, rounded up. */
#ifndef ONDRAVE_FRAME_LAYOUT_H
#define ONDRAVE_FRAME_LAYOUT_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OWC_FOURCC(a, b, c, d) ((uint32_t)(a) | ((uint32_t)(b) << 8) | ((uint32_t)(c) << 16) | ((uint32_t)(d) << 24))
#define OWC_FOURCC_YUYV OWC_FOURCC('Y', 'U', 'Y', 'V')
#define OWC_FOURCC_NV12 OWC_FOURCC('N', 'V', '1', '2')
#define OWC_FOURCC_YU12 OWC_FOURCC('Y', 'U', '1', '2')

#define OWC_FRAME_MAX_PLANES 3

typedef struct owc_plane {
    uint64_t offset;    /* from the start of the frame */
    uint32_t stride;    /* bytes from one row to the next */
    uint32_t row_bytes; /* bytes of picture in a row */
    uint32_t rows;
} owc_plane;

typedef struct owc_frame_layout {
    uint32_t bytesperline;
    uint64_t sizeimage;
    uint32_t n_planes;
    owc_plane planes[OWC_FRAME_MAX_PLANES];
} owc_frame_layout;

static inline owc_plane owc_plane_make(uint64_t offset, uint32_t stride, uint32_t row_bytes, uint32_t rows) {
    owc_plane p;
    p.offset = offset;
    p.stride = stride;
    p.row_bytes = row_bytes;
    p.rows = rows;
    return p;
}

/* Fills layout for a width x height frame of fourcc. Returns 1, or 0 (and
 * a zeroed layout) for another fourcc, a zero size, or a row longer than
 * 32 bits can count. */
static inline int owc_frame_layout_of(uint32_t fourcc, uint32_t width, uint32_t height, owc_frame_layout *layout) {
    owc_frame_layout l;
    memset(&l, 0, sizeof l);
    *layout = l;
    if (width == 0 || height == 0 || width > UINT32_MAX / 2)
        return 0;
    uint32_t chroma_rows = height / 2 + height % 2;
    switch (fourcc) {
        case OWC_FOURCC_YUYV:
            l.bytesperline = 2 * width;
            l.n_planes = 1;
            l.planes[0] = owc_plane_make(0, l.bytesperline, l.bytesperline, height);
            break;
        case OWC_FOURCC_NV12:
            l.bytesperline = width + width % 2;
            l.n_planes = 2;
            l.planes[0] = owc_plane_make(0, l.bytesperline, width, height);
            l.planes[1] =
                owc_plane_make((uint64_t)l.bytesperline * height, l.bytesperline, l.bytesperline, chroma_rows);
            break;
        case OWC_FOURCC_YU12: {
            l.bytesperline = width + width % 2;
            uint32_t half = l.bytesperline / 2;
            uint64_t luma = (uint64_t)l.bytesperline * height;
            l.n_planes = 3;
            l.planes[0] = owc_plane_make(0, l.bytesperline, width, height);
            l.planes[1] = owc_plane_make(luma, half, half, chroma_rows);
            l.planes[2] = owc_plane_make(luma + (uint64_t)half * chroma_rows, half, half, chroma_rows);
            break;
        }
        default:
            return 0;
    }
    const owc_plane *last = &l.planes[l.n_planes - 1];
    l.sizeimage = last->offset + (uint64_t)last->stride * last->rows;
    *layout = l;
    return 1;
}

/* The one size rule of ondrave-webcam, the GStreamer element and the
 * Python package for these formats: an even width (two YUYV pixels share
 * their chroma, and V4L2 drivers align these widths to two), and for NV12
 * and YU12 an even height. NULL, or the reason a size is refused, which
 * each of them shows after the size. (The layout above also covers odd
 * sizes, for producers that ask for them through the C API.) */
static inline const char *owc_frame_size_refusal(uint32_t fourcc, uint32_t width, uint32_t height) {
    if (fourcc != OWC_FOURCC_YUYV && fourcc != OWC_FOURCC_NV12 && fourcc != OWC_FOURCC_YU12)
        return NULL;
    if (width % 2)
        return "the width must be even";
    if (fourcc != OWC_FOURCC_YUYV && height % 2)
        return "the height must be even for NV12 and YU12";
    return NULL;
}

#ifdef __cplusplus
}
#endif

#endif
