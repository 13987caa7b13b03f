// SPDX-License-Identifier: LGPL-2.1-or-later
// The CLI's test patterns and the frame-number band that tests read back.

#include <gtest/gtest.h>

#include <vector>

#include "ondrave/test_pattern.h"
#include "pattern.h"

using owc::cli::frame_geometry;
using owc::cli::make_geometry;
using owc::cli::pattern_choice;
using owc::cli::pattern_kind;
using owc::cli::pattern_renderer;

TEST(Pattern, CarriesItsFrameNumberAndMovesInEveryFormat) {
    const uint32_t formats[] = {OWC_FOURCC_YUYV, OWC_FOURCC_NV12, OWC_FOURCC_YU12};
    const pattern_choice patterns[] = {
        {pattern_kind::bars}, {pattern_kind::gradient}, {pattern_kind::checker}, {pattern_kind::solid, 255, 128, 0}};
    for (uint32_t fourcc : formats) {
        for (const pattern_choice &choice : patterns) {
            SCOPED_TRACE(testing::Message() << std::hex << fourcc << " pattern " << int(choice.kind));
            frame_geometry g = make_geometry(320, 180, fourcc);
            pattern_renderer r(g, choice);
            std::vector<uint8_t> a(g.sizeimage), b(g.sizeimage);
            r.render(a.data(), 41);
            r.render(b.data(), 42);
            EXPECT_EQ(owc_pattern_frame_number(a.data(), g.width, g.height, fourcc, g.bytesperline), 41u);
            EXPECT_EQ(owc_pattern_frame_number(b.data(), g.width, g.height, fourcc, g.bytesperline), 42u);
            // Below the band and the digits, the picture itself has moved.
            size_t below = size_t(g.bytesperline) * (g.height / 2);
            EXPECT_FALSE(std::equal(a.begin() + below, a.end(), b.begin() + below));
            // Same number, same picture: nothing depends on the wall clock.
            r.render(b.data(), 41);
            EXPECT_EQ(a, b);
        }
    }
}

TEST(Pattern, DecodeRejectsFramesWithoutAValidBand) {
    frame_geometry g = make_geometry(128, 16, OWC_FOURCC_YUYV);
    std::vector<uint8_t> f(g.sizeimage, 16);
    EXPECT_EQ(owc_pattern_frame_number(f.data(), 128, 16, OWC_FOURCC_YUYV, 256), OWC_PATTERN_NO_NUMBER);

    const uint64_t big = (1ull << 48) - 3;
    owc_pattern_stamp_frame_number(f.data(), 128, 16, OWC_FOURCC_YUYV, 256, big);
    EXPECT_EQ(owc_pattern_frame_number(f.data(), 128, 16, OWC_FOURCC_YUYV, 256), big);
    // Luma squeezed the way a range conversion would leave it still decodes.
    std::vector<uint8_t> squeezed = f;
    for (size_t i = 0; i < squeezed.size(); i += 2)
        squeezed[i] = uint8_t(squeezed[i] > 128 ? squeezed[i] - 60 : squeezed[i] + 60);
    EXPECT_EQ(owc_pattern_frame_number(squeezed.data(), 128, 16, OWC_FOURCC_YUYV, 256), big);
    // One flipped bit (cell 8, bit 0 of the number, 2 pixels wide) breaks the check byte.
    f[2 * (8 * 2)] = 16;
    f[2 * (8 * 2 + 1)] = 16;
    EXPECT_EQ(owc_pattern_frame_number(f.data(), 128, 16, OWC_FOURCC_YUYV, 256), OWC_PATTERN_NO_NUMBER);
    EXPECT_EQ(owc_pattern_frame_number(f.data(), 128, 16, OWC_FOURCC('M', 'J', 'P', 'G'), 256), OWC_PATTERN_NO_NUMBER);
    EXPECT_EQ(owc_pattern_frame_number(f.data(), 62, 16, OWC_FOURCC_YUYV, 124), OWC_PATTERN_NO_NUMBER);
}
