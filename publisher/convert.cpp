// SPDX-License-Identifier: LGPL-2.1-or-later
// owc_source_send: a frame in any input layout, converted by libyuv
// straight into the slot that begin opens, then committed. Routes that
// libyuv has no single function for go through a few rows at a time of an
// intermediate layout (BGRA, or split chroma), small enough to stay in the
// cache, so the frame still crosses memory once. Large frames from RGB or
// gray are cut into bands of rows converted side by side (band_pool.h).

#include <errno.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <stddef.h>

#include <algorithm>
#include <new>
#include <vector>

#include "band_pool.h"
#include "ondrave/protocol/frame_layout.h"
#include "ondrave/source.h"
#include "source_layout.h"

static_assert(OWC_SOURCE_RGB == OWC_FOURCC('R', 'G', 'B', '3') && OWC_SOURCE_BGR == OWC_FOURCC('B', 'G', 'R', '3') &&
                  OWC_SOURCE_RGBA == OWC_FOURCC('A', 'B', '2', '4') &&
                  OWC_SOURCE_BGRA == OWC_FOURCC('A', 'R', '2', '4') &&
                  OWC_SOURCE_GRAY == OWC_FOURCC('G', 'R', 'E', 'Y') && OWC_SOURCE_YUYV == OWC_FOURCC_YUYV &&
                  OWC_SOURCE_UYVY == OWC_FOURCC('U', 'Y', 'V', 'Y') && OWC_SOURCE_NV12 == OWC_FOURCC_NV12 &&
                  OWC_SOURCE_I420 == OWC_FOURCC_YU12,
              "input layouts are the V4L2 fourccs of the same layouts");

namespace {

constexpr size_t kScratchBytes = 64 * 1024;
// Frames from RGB or gray this large are cut into bands converted on
// several threads; below it waking the helpers would cost more than it
// saves. YUV input is a copy or a shuffle, bound by memory, not by the
// arithmetic.
constexpr uint64_t kBandedPixels = 640 * 480;

struct plane {
    const uint8_t *data;
    ptrdiff_t stride;
    const uint8_t *row(int y) const { return data + ptrdiff_t(y) * stride; }
};

struct input {
    uint32_t format;
    plane p[3];
};

// The slot, cut into the native format's planes (YUYV: y only; NV12: y and
// interleaved chroma in u).
struct output {
    uint32_t fourcc;
    uint8_t *y, *u, *v;
    int sy, su, sv;
};

// Bytes in one row of each plane of an input layout, 0 for planes it does
// not use; false for a layout we do not know.
bool input_row_bytes(uint32_t format, uint32_t w, uint64_t bytes[3]) {
    bytes[0] = bytes[1] = bytes[2] = 0;
    switch (format) {
        case OWC_SOURCE_RGB:
        case OWC_SOURCE_BGR:
            bytes[0] = 3ull * w;
            return true;
        case OWC_SOURCE_RGBA:
        case OWC_SOURCE_BGRA:
            bytes[0] = 4ull * w;
            return true;
        case OWC_SOURCE_GRAY:
            bytes[0] = w;
            return true;
        case OWC_SOURCE_YUYV:
        case OWC_SOURCE_UYVY:
            bytes[0] = 2ull * w;
            return true;
        case OWC_SOURCE_NV12:
            bytes[0] = bytes[1] = w;
            return true;
        case OWC_SOURCE_I420:
            bytes[0] = w;
            bytes[1] = bytes[2] = w / 2;
            return true;
        default:
            return false;
    }
}

bool is_420(uint32_t format) {
    return format == OWC_SOURCE_NV12 || format == OWC_SOURCE_I420;
}

// The native format's planes in a slot, from the one frame layout; false
// for a source whose slots are laid out otherwise.
bool plan_slot(const owc_slot_layout &l, owc_frame_layout &layout) {
    return owc_frame_layout_of(l.pixelformat, l.width, l.height, &layout) && layout.bytesperline == l.bytesperline &&
           layout.sizeimage == l.sizeimage && layout.bytesperline <= INT32_MAX;
}

enum class route { whole, through_bgra, split_chroma };

route route_for(uint32_t format, uint32_t native) {
    switch (format) {
        case OWC_SOURCE_GRAY:
            return route::through_bgra;
        case OWC_SOURCE_RGB:
        case OWC_SOURCE_BGR:
            return native == OWC_FOURCC_YU12 ? route::whole : route::through_bgra;
        case OWC_SOURCE_RGBA:
            return native == OWC_FOURCC_YUYV ? route::through_bgra : route::whole;
        case OWC_SOURCE_NV12:
            return native == OWC_FOURCC_YUYV ? route::split_chroma : route::whole;
        default:
            return route::whole;
    }
}

// The routes with a libyuv function of their own.
void convert_whole(const input &in, const output &o, int w, int h) {
    const plane &a = in.p[0], &b = in.p[1], &c = in.p[2];
    int sa = int(a.stride), sb = int(b.stride), sc = int(c.stride);
    switch (o.fourcc) {
        case OWC_FOURCC_YUYV:
            switch (in.format) {
                case OWC_SOURCE_BGRA:
                    libyuv::ARGBToYUY2(a.data, sa, o.y, o.sy, w, h);
                    return;
                case OWC_SOURCE_YUYV:
                    libyuv::CopyPlane(a.data, sa, o.y, o.sy, 2 * w, h);
                    return;
                case OWC_SOURCE_UYVY: {
                    // Cb Y0 Cr Y1 -> Y0 Cb Y1 Cr, four bytes (two pixels) at a time.
                    static const uint8_t swap_pairs[16] = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14};
                    libyuv::ARGBShuffle(a.data, sa, o.y, o.sy, swap_pairs, w / 2, h);
                    return;
                }
                case OWC_SOURCE_I420:
                    libyuv::I420ToYUY2(a.data, sa, b.data, sb, c.data, sc, o.y, o.sy, w, h);
                    return;
            }
            return;
        case OWC_FOURCC_NV12:
            switch (in.format) {
                case OWC_SOURCE_RGBA:
                    libyuv::ABGRToNV12(a.data, sa, o.y, o.sy, o.u, o.su, w, h);
                    return;
                case OWC_SOURCE_BGRA:
                    libyuv::ARGBToNV12(a.data, sa, o.y, o.sy, o.u, o.su, w, h);
                    return;
                case OWC_SOURCE_YUYV:
                    libyuv::YUY2ToNV12(a.data, sa, o.y, o.sy, o.u, o.su, w, h);
                    return;
                case OWC_SOURCE_UYVY:
                    libyuv::UYVYToNV12(a.data, sa, o.y, o.sy, o.u, o.su, w, h);
                    return;
                case OWC_SOURCE_NV12:
                    libyuv::NV12Copy(a.data, sa, b.data, sb, o.y, o.sy, o.u, o.su, w, h);
                    return;
                case OWC_SOURCE_I420:
                    libyuv::I420ToNV12(a.data, sa, b.data, sb, c.data, sc, o.y, o.sy, o.u, o.su, w, h);
                    return;
            }
            return;
        case OWC_FOURCC_YU12:
            switch (in.format) {
                case OWC_SOURCE_RGB:
                    libyuv::RAWToI420(a.data, sa, o.y, o.sy, o.u, o.su, o.v, o.sv, w, h);
                    return;
                case OWC_SOURCE_BGR:
                    libyuv::RGB24ToI420(a.data, sa, o.y, o.sy, o.u, o.su, o.v, o.sv, w, h);
                    return;
                case OWC_SOURCE_RGBA:
                    libyuv::ABGRToI420(a.data, sa, o.y, o.sy, o.u, o.su, o.v, o.sv, w, h);
                    return;
                case OWC_SOURCE_BGRA:
                    libyuv::ARGBToI420(a.data, sa, o.y, o.sy, o.u, o.su, o.v, o.sv, w, h);
                    return;
                case OWC_SOURCE_YUYV:
                    libyuv::YUY2ToI420(a.data, sa, o.y, o.sy, o.u, o.su, o.v, o.sv, w, h);
                    return;
                case OWC_SOURCE_UYVY:
                    libyuv::UYVYToI420(a.data, sa, o.y, o.sy, o.u, o.su, o.v, o.sv, w, h);
                    return;
                case OWC_SOURCE_NV12:
                    libyuv::NV12ToI420(a.data, sa, b.data, sb, o.y, o.sy, o.u, o.su, o.v, o.sv, w, h);
                    return;
                case OWC_SOURCE_I420:
                    libyuv::I420Copy(a.data, sa, b.data, sb, c.data, sc, o.y, o.sy, o.u, o.su, o.v, o.sv, w, h);
                    return;
            }
            return;
    }
}

// Rows converted at a time through scratch, small enough to stay in the
// cache; even, so that 4:2:0 chroma rows never straddle two chunks.
int chunk_rows(int w, int h, size_t bytes_per_pixel) {
    int rows = int(kScratchBytes / (bytes_per_pixel * size_t(w))) & ~1;
    return std::clamp(rows, 2, std::max(h, 2));
}

// RGB-family and gray input: a chunk of rows to BGRA, the chunk to the slot.
void convert_through_bgra(const input &in, const output &o, int w, int h, uint8_t *bgra) {
    int rows = chunk_rows(w, h, 4), s = int(in.p[0].stride), bs = 4 * w;
    for (int y = 0; y < h; y += rows) {
        int n = std::min(rows, h - y);
        const uint8_t *src = in.p[0].row(y);
        switch (in.format) {
            case OWC_SOURCE_RGB:
                libyuv::RAWToARGB(src, s, bgra, bs, w, n);
                break;
            case OWC_SOURCE_BGR:
                libyuv::RGB24ToARGB(src, s, bgra, bs, w, n);
                break;
            case OWC_SOURCE_RGBA:
                libyuv::ABGRToARGB(src, s, bgra, bs, w, n);
                break;
            case OWC_SOURCE_GRAY:
                libyuv::J400ToARGB(src, s, bgra, bs, w, n);
                break;
        }
        uint8_t *y_row = o.y + ptrdiff_t(y) * o.sy;
        switch (o.fourcc) {
            case OWC_FOURCC_YUYV:
                libyuv::ARGBToYUY2(bgra, bs, y_row, o.sy, w, n);
                break;
            case OWC_FOURCC_NV12:
                libyuv::ARGBToNV12(bgra, bs, y_row, o.sy, o.u + ptrdiff_t(y / 2) * o.su, o.su, w, n);
                break;
            case OWC_FOURCC_YU12:
                libyuv::ARGBToI420(bgra, bs, y_row, o.sy, o.u + ptrdiff_t(y / 2) * o.su, o.su,
                                   o.v + ptrdiff_t(y / 2) * o.sv, o.sv, w, n);
                break;
        }
    }
}

// NV12 to YUYV: a chunk's chroma split into Cb and Cr rows, then the
// chunk as I420.
void convert_nv12_to_yuyv(const input &in, const output &o, int w, int h, uint8_t *scratch) {
    int rows = chunk_rows(w, h, 1), half = w / 2;
    uint8_t *cb = scratch, *cr = scratch + size_t(half) * size_t(rows / 2);
    for (int y = 0; y < h; y += rows) {
        int n = std::min(rows, h - y);
        libyuv::SplitUVPlane(in.p[1].row(y / 2), int(in.p[1].stride), cb, half, cr, half, half, n / 2);
        libyuv::I420ToYUY2(in.p[0].row(y), int(in.p[0].stride), cb, half, cr, half, o.y + ptrdiff_t(y) * o.sy, o.sy, w,
                           n);
    }
}

size_t scratch_bytes(route r, int w, int h) {
    if (r == route::through_bgra)
        return size_t(chunk_rows(w, h, 4)) * 4u * size_t(w);
    if (r == route::split_chroma)
        return size_t(chunk_rows(w, h, 1)) * size_t(w);
    return 0;
}

// One frame's conversion, cut into bands of whole row pairs.
struct job {
    route r;
    input in;
    output out;
    int w, h, bands;
    band_pool *pool;
    uint8_t *own_scratch;
};

// Bands per converting thread.
constexpr int kBandsPerThread = 4;

void convert_band(int band, int thread, void *context) {
    const job &j = *static_cast<const job *>(context);
    int rows = (j.h / j.bands + 1) & ~1;
    int y0 = std::min(j.h, band * rows), y1 = band + 1 == j.bands ? j.h : std::min(j.h, y0 + rows);
    if (y0 >= y1)
        return;
    input in = j.in;
    output o = j.out;
    bool planar_in = j.in.format == OWC_SOURCE_NV12 || j.in.format == OWC_SOURCE_I420;
    for (int i = 0; i < 3; ++i)
        if (in.p[i].data)
            in.p[i].data = in.p[i].row(i > 0 && planar_in ? y0 / 2 : y0);
    o.y += ptrdiff_t(y0) * o.sy;
    if (o.u)
        o.u += ptrdiff_t(y0 / 2) * o.su;
    if (o.v)
        o.v += ptrdiff_t(y0 / 2) * o.sv;
    uint8_t *scratch = j.pool ? j.pool->scratch(thread).data() : j.own_scratch;
    switch (j.r) {
        case route::whole:
            convert_whole(in, o, j.w, y1 - y0);
            break;
        case route::through_bgra:
            convert_through_bgra(in, o, j.w, y1 - y0, scratch);
            break;
        case route::split_chroma:
            convert_nv12_to_yuyv(in, o, j.w, y1 - y0, scratch);
            break;
    }
}

}  // namespace

extern "C" int owc_source_send(owc_source *source, uint32_t format, const uint8_t *const planes[3],
                               const int32_t strides[3], uint64_t timestamp_ns) {
    const owc_slot_layout l = owc_source_slot_layout(source);
    uint64_t row_bytes[3];
    if (planes == nullptr || strides == nullptr || !input_row_bytes(format, l.width, row_bytes))
        return -EINVAL;
    input in{format, {}};
    for (int i = 0; i < 3; ++i) {
        if (row_bytes[i] == 0)
            continue;
        int64_t stride = strides[i];
        if (planes[i] == nullptr || uint64_t(stride < 0 ? -stride : stride) < row_bytes[i])
            return -EINVAL;
        in.p[i] = {planes[i], ptrdiff_t(stride)};
    }
    bool any_420 = is_420(format) || l.pixelformat != OWC_FOURCC_YUYV;
    if (l.width % 2 || (any_420 && l.height % 2) || l.width > INT32_MAX / 4 || l.height > INT32_MAX)
        return -ENOTSUP;

    owc_frame_layout layout;
    if (!plan_slot(l, layout))
        return -ENOTSUP;

    // Helpers and scratch before the slot opens: a failure must leave
    // nothing half written. One producer thread per source, so a buffer
    // per thread when converting alone.
    thread_local std::vector<uint8_t> own_scratch;
    int w = int(l.width), h = int(l.height);
    route r = route_for(format, l.pixelformat);
    band_lease lease;
    bool colour_math = !(is_420(format) || format == OWC_SOURCE_YUYV || format == OWC_SOURCE_UYVY);
    if (colour_math && uint64_t(l.width) * l.height >= kBandedPixels)
        lease = lease_band_pool();
    job j{r, in, {}, w, h, lease.pool ? lease.pool->threads() * kBandsPerThread : 1, lease.pool, nullptr};
    try {
        size_t bytes = scratch_bytes(r, w, h);
        if (lease.pool) {
            for (int t = 0; t < lease.pool->threads(); ++t)
                lease.pool->scratch(t).resize(bytes);
        } else {
            own_scratch.resize(bytes);
            j.own_scratch = own_scratch.data();
        }
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }

    uint32_t capacity;
    uint8_t *slot = owc_source_begin(source, &capacity, nullptr);
    j.out = {l.pixelformat, slot, nullptr, nullptr, int(layout.planes[0].stride), 0, 0};
    if (layout.n_planes > 1) {
        j.out.u = slot + layout.planes[1].offset;
        j.out.su = int(layout.planes[1].stride);
    }
    if (layout.n_planes > 2) {
        j.out.v = slot + layout.planes[2].offset;
        j.out.sv = int(layout.planes[2].stride);
    }
    if (lease.pool)
        lease.pool->run(j.bands, convert_band, &j);
    else
        convert_band(0, 0, &j);
    return owc_source_commit(source, l.sizeimage, timestamp_ns);
}
