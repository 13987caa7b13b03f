// SPDX-License-Identifier: LGPL-2.1-or-later
// Test patterns for ondrave-webcam: a background rendered once at start-up,
// scrolled by copying each row turned by a moving offset, with a moving box,
// the frame number in digits and the machine-readable band of
// ondrave/test_pattern.h drawn on top. A frame costs one copy of the image
// plus a few small rectangles.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "ondrave/protocol/frame_layout.h"

namespace owc::cli {

enum class pattern_kind { bars, gradient, checker, solid };

struct pattern_choice {
    pattern_kind kind = pattern_kind::bars;
    uint8_t r = 0, g = 0, b = 0;  // solid only
};

struct frame_geometry {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fourcc = 0;  // YUYV, NV12 or YU12
    uint32_t bytesperline = 0;
    uint32_t sizeimage = 0;
    owc_frame_layout layout{};
};

// The frame source's own layout of such a frame.
frame_geometry make_geometry(uint32_t width, uint32_t height, uint32_t fourcc);

class pattern_renderer {
public:
    pattern_renderer(const frame_geometry &geometry, const pattern_choice &choice);

    // Draws frame `number` into dst (geometry.sizeimage bytes).
    void render(uint8_t *dst, uint64_t number) const;

private:
    struct yuv {
        uint8_t y, u, v;
    };
    // One plane of the image: its background is exactly the frame's size;
    // a horizontal offset turns each row, which is two contiguous copies.
    struct plane {
        std::vector<uint8_t> background;
        uint32_t background_stride;
        uint64_t offset;  // in the frame
        uint32_t stride;  // in the frame
        uint32_t row_bytes;
        uint32_t rows;
        uint32_t bytes_per_pair;  // bytes per two pixels of a row
    };

    yuv color_at(uint32_t x, uint32_t y) const;
    void build_background();
    void fill_rect(uint8_t *dst, uint32_t x, uint32_t y, uint32_t w, uint32_t h, yuv c) const;
    void set_luma(uint8_t *dst, uint32_t x, uint32_t y, uint8_t value) const;
    void draw_number(uint8_t *dst, uint64_t number) const;

    frame_geometry geo_;
    pattern_choice choice_;
    std::vector<plane> planes_;
    uint32_t step_;  // horizontal movement per frame, even
};

}  // namespace owc::cli
