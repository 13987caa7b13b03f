// SPDX-License-Identifier: LGPL-2.1-or-later
#include "pattern.h"

#include <algorithm>
#include <cstring>

#include "ondrave/test_pattern.h"

namespace owc::cli {
namespace {

// Draws numbered test pictures in packed or planar YUV. The constructor sizes one buffer per plane
// and fills them through color_at, which picks an RGB colour and converts it. render then copies
// those buffers into the caller's frame, turned by an amount derived from the frame number, and
// paints the box, the digits and the stamp over them in that order. Drawing changes nothing in the
// object, so a picture depends on its number alone and frames may be skipped or repeated.
struct rgb {
    int r, g, b;
};

// 5x7 digits, one byte per row, bit 4 is the leftmost pixel.
constexpr uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};

// For components in 0..255 the conversion in color_at already stays within 16..240; the clamp
// keeps the narrowing cast from wrapping if the coefficients change.
uint8_t clamp8(int v) {
    return uint8_t(std::clamp(v, 0, 255));
}

// Rounds down to even, because two neighbouring pixels share one chroma sample and an edge between
// them would colour both.
uint32_t even(uint32_t v) {
    return v & ~1u;
}

// Needs x < w, which keeps pos in 0..1535 and the ramp index in 0..5. With w = 1280, x = 640 gives
// pos 768, ramp 3 with f = 0, which is cyan {0, 255, 255}.
rgb hue(uint32_t x, uint32_t w) {
    // Six linear ramps around the colour wheel.
    uint32_t pos = uint32_t(uint64_t(x) * 1536 / w);
    int f = int(pos % 256);
    switch (pos / 256) {
        case 0:
            return {255, f, 0};
        case 1:
            return {255 - f, 255, 0};
        case 2:
            return {0, 255, f};
        case 3:
            return {0, 255 - f, 255};
        case 4:
            return {f, 0, 255};
        default:
            return {255, 0, 255 - f};
    }
}

}  // namespace

// Line length and total size are copied out of the layout, so they agree with the plane offsets
// the renderer draws at.
frame_geometry make_geometry(uint32_t width, uint32_t height, uint32_t fourcc) {
    frame_geometry g;
    g.width = width;
    g.height = height;
    g.fourcc = fourcc;
    owc_frame_layout_of(fourcc, width, height, &g.layout);
    g.bytesperline = g.layout.bytesperline;
    g.sizeimage = uint32_t(g.layout.sizeimage);
    return g;
}

// The step grows with the width, so the scroll looks about equally fast at each size: 2 pixels a
// frame at 320, 8 at 1280. Width must not be zero, as it divides below.
pattern_renderer::pattern_renderer(const frame_geometry &geometry, const pattern_choice &choice)
    : geo_(geometry), choice_(choice), step_(2 * std::max(1u, geometry.width / 320)) {
    for (uint32_t i = 0; i < geo_.layout.n_planes; ++i) {
        const owc_plane &in_frame = geo_.layout.planes[i];
        plane p;
        p.row_bytes = in_frame.row_bytes;
        // The background is packed without padding; p.stride keeps the frame's own line length,
        // which may be larger.
        p.background_stride = p.row_bytes;
        p.background.resize(uint64_t(p.background_stride) * in_frame.rows);
        p.offset = in_frame.offset;
        p.stride = in_frame.stride;
        p.rows = in_frame.rows;
        // At width 1280 a row of 2560 bytes gives 4, one of 1280 gives 2 and one of 640 gives 1,
        // so a shift counted in pairs moves each plane by the same picture distance.
        p.bytes_per_pair = uint32_t(uint64_t(p.row_bytes) * 2 / geo_.width);
        planes_.push_back(std::move(p));
    }
    // Must follow the loop, since it writes into the buffers sized there.
    build_background();
}

// Expects x below the width; a larger x would index past the eight bars.
pattern_renderer::yuv pattern_renderer::color_at(uint32_t x, uint32_t y) const {
    uint32_t w = geo_.width, h = geo_.height;
    rgb c{0, 0, 0};
    switch (choice_.kind) {
        case pattern_kind::bars: {
            // 75% colour bars over a grey staircase.
            static constexpr rgb bars[8] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                            {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
            uint32_t i = uint32_t(uint64_t(x) * 8 / w);
            if (y < h * 2 / 3) {
                c = bars[i];
            } else {
                // Steps 0 to 7 give 0, 36, 72, 109, 145, 182, 218 and 255.
                int v = int(i * 255 / 7);
                c = {v, v, v};
            }
            break;
        }
        case pattern_kind::gradient: {
            rgb hc = hue(x, w);
            // Falls from 255 in the top row to 56 in the last, so the subtraction cannot go below
            // zero.
            int k = int(255 - uint64_t(y) * 200 / h);  // darker towards the bottom
            c = {hc.r * k / 255, hc.g * k / 255, hc.b * k / 255};
            break;
        }
        case pattern_kind::checker: {
            // An even side puts square edges on chroma sample borders, and the minimum of 2 avoids
            // dividing by zero on narrow frames. Width 1280 gives squares of 80.
            uint32_t s = std::max(2u, even(w / 16));
            bool white = ((x / s) + (y / s)) % 2 == 0;
            c = white ? rgb{235, 235, 235} : rgb{20, 20, 20};
            break;
        }
        case pattern_kind::solid:
            c = {choice_.r, choice_.g, choice_.b};
            break;
    }
    // BT.601, limited range.
    return {clamp8(((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16),
            clamp8(((-38 * c.r - 74 * c.g + 112 * c.b + 128) >> 8) + 128),
            clamp8(((112 * c.r - 94 * c.g - 18 * c.b + 128) >> 8) + 128)};
}

// Each chroma sample takes the colour of the first pixel it covers, without averaging its
// neighbours.
void pattern_renderer::build_background() {
    uint32_t w = geo_.width;
    auto at = [&](uint32_t x, uint32_t y) { return color_at(x % w, y); };
    if (geo_.fourcc == OWC_FOURCC_YUYV) {
        plane &p = planes_[0];
        for (uint32_t y = 0; y < p.rows; ++y) {
            uint8_t *row = p.background.data() + uint64_t(y) * p.background_stride;
            for (uint32_t x = 0; x + 1 < w; x += 2) {
                yuv a = at(x, y), b = at(x + 1, y);
                uint8_t *px = row + uint64_t(x) * 2;
                px[0] = a.y;
                px[1] = a.u;
                px[2] = b.y;
                px[3] = a.v;
            }
        }
        return;
    }
    plane &luma = planes_[0];
    for (uint32_t y = 0; y < luma.rows; ++y)
        for (uint32_t x = 0; x < luma.row_bytes; ++x)
            luma.background[uint64_t(y) * luma.background_stride + x] = at(x, y).y;
    for (uint32_t y = 0; y < geo_.height / 2; ++y) {
        for (uint32_t x = 0; x < w / 2; ++x) {  // x counts chroma samples of a row
            yuv c = at(2 * x, 2 * y);
            if (geo_.fourcc == OWC_FOURCC_NV12) {
                // U and V alternate in this plane, so sample x starts at byte 2 * x.
                uint8_t *px = planes_[1].background.data() + uint64_t(y) * planes_[1].background_stride + 2 * x;
                px[0] = c.u;
                px[1] = c.v;
            } else {
                planes_[1].background[uint64_t(y) * planes_[1].background_stride + x] = c.u;
                planes_[2].background[uint64_t(y) * planes_[2].background_stride + x] = c.v;
            }
        }
    }
}

// Leaves chroma alone, so the pixel keeps the tint beneath it; draw_number paints a neutral box
// first for that reason. Pixels outside the frame are dropped.
void pattern_renderer::set_luma(uint8_t *dst, uint32_t x, uint32_t y, uint8_t value) const {
    if (x >= geo_.width || y >= geo_.height)
        return;
    uint32_t step = geo_.fourcc == OWC_FOURCC_YUYV ? 2 : 1;
    dst[uint64_t(y) * geo_.bytesperline + uint64_t(x) * step] = value;
}

// x, y, w and h even, clipped to the frame.
void pattern_renderer::fill_rect(uint8_t *dst, uint32_t x, uint32_t y, uint32_t w, uint32_t h, yuv c) const {
    // Has to come before the clipping, where width - x would wrap around for an x beyond the edge.
    if (x >= geo_.width || y >= geo_.height)
        return;
    w = std::min(w, geo_.width - x);
    h = std::min(h, geo_.height - y);
    uint32_t bpl = geo_.bytesperline;
    if (geo_.fourcc == OWC_FOURCC_YUYV) {
        for (uint32_t r = y; r < y + h; ++r) {
            uint8_t *px = dst + uint64_t(r) * bpl + uint64_t(x) * 2;
            for (uint32_t i = 0; i < w / 2; ++i, px += 4) {
                px[0] = c.y;
                px[1] = c.u;
                px[2] = c.y;
                px[3] = c.v;
            }
        }
        return;
    }
    for (uint32_t r = y; r < y + h; ++r)
        memset(dst + uint64_t(r) * bpl + x, c.y, w);
    // Even y and h make the halves exact: y = 40 and h = 20 cover chroma rows 20 to 29.
    for (uint32_t r = y / 2; r < (y + h) / 2; ++r) {
        if (geo_.fourcc == OWC_FOURCC_NV12) {
            uint8_t *px = dst + planes_[1].offset + uint64_t(r) * planes_[1].stride + x;
            for (uint32_t i = 0; i < w / 2; ++i, px += 2) {
                px[0] = c.u;
                px[1] = c.v;
            }
        } else {
            memset(dst + planes_[1].offset + uint64_t(r) * planes_[1].stride + x / 2, c.u, w / 2);
            memset(dst + planes_[2].offset + uint64_t(r) * planes_[2].stride + x / 2, c.v, w / 2);
        }
    }
}

// A 64-bit number has at most 20 digits, so it fits in text with its terminator.
void pattern_renderer::draw_number(uint8_t *dst, uint64_t number) const {
    char text[24];
    int n = snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(number));
    uint32_t scale = std::max(1u, geo_.height / 144);
    uint32_t cell = 6 * scale;  // 5 pixels and a gap
    // The box starts pad rows above the digits, which leaves it just below the band.
    uint32_t x0 = 8, y0 = OWC_PATTERN_BAND_ROWS + 2 * scale + 2;
    uint32_t pad = even(2 * scale);
    // The min stops x0 - pad from wrapping: at height 720 pad is 10 while x0 is 8, so the box
    // starts at 0. Adding 1 before even() rounds the size up: 55 rows become 56.
    fill_rect(dst, even(x0 - std::min(x0, pad)), even(y0 - pad), even(cell * n + 2 * pad + 1),
              even(7 * scale + 2 * pad + 1), {16, 128, 128});
    for (int i = 0; i < n; ++i) {
        const uint8_t *glyph = kDigits[text[i] - '0'];
        // Each set glyph bit becomes a square of scale by scale pixels. A number too long for a
        // narrow frame is cut off by set_luma.
        for (uint32_t gy = 0; gy < 7; ++gy)
            for (uint32_t gx = 0; gx < 5; ++gx)
                if (glyph[gy] & (0x10 >> gx))
                    for (uint32_t sy = 0; sy < scale; ++sy)
                        for (uint32_t sx = 0; sx < scale; ++sx)
                            set_luma(dst, x0 + i * cell + gx * scale + sx, y0 + gy * scale + sy, 235);
    }
}

void pattern_renderer::render(uint8_t *dst, uint64_t number) const {
    uint32_t w = geo_.width, h = geo_.height;
    // With width 1280 and step 8, frame 161 gives 1288 % 1280 = 8 pixels, or 4 pairs; the picture
    // repeats after 160 frames.
    uint32_t shift = uint32_t(number * step_ % w) / 2;  // in pixel pairs
    // Each row is the background row turned left by the shift: two copies
    // from a background no larger than the frame, so a frame costs about
    // one memcpy of its own size.
    for (const plane &p : planes_) {
        // Four pairs are 16 bytes in a YUYV row. The min keeps row_bytes - head from wrapping.
        const uint32_t head = std::min(p.row_bytes, shift * p.bytes_per_pair);
        uint8_t *out = dst + p.offset;
        for (uint32_t r = 0; r < p.rows; ++r) {
            const uint8_t *row = p.background.data() + uint64_t(r) * p.background_stride;
            uint8_t *o = out + uint64_t(r) * p.stride;
            memcpy(o, row + head, p.row_bytes - head);
            memcpy(o + (p.row_bytes - head), row, head);
        }
    }
    // A box that runs back and forth along the lower third.
    uint32_t box = std::max(4u, even(h / 6));
    // Frames too small for the box go without it, which also keeps w - box from wrapping.
    if (box < w && box < h) {
        uint32_t travel = even(w - box);
        // A position past travel is mirrored. At 1280x720 the box is 120 and travel 1160, so frame
        // 150 at step 8 has pos 1200 and x = 2320 - 1200 = 1120, on its way back.
        uint32_t pos = travel ? uint32_t(number * step_ % (2 * travel)) : 0;
        uint32_t x = even(pos < travel ? pos : 2 * travel - pos);
        uint32_t y = even(h - box - h / 12);
        uint32_t border = std::max(2u, even(box / 8));
        fill_rect(dst, x, y, box, box, {16, 128, 128});
        fill_rect(dst, x + border, y + border, box - 2 * border, box - 2 * border, {235, 128, 128});
    }
    draw_number(dst, number);
    // Stamped last, so that no other drawing can overwrite the band.
    owc_pattern_stamp_frame_number(dst, w, h, geo_.fourcc, geo_.bytesperline, number);
}

}  // namespace owc::cli
