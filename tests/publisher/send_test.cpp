// SPDX-License-Identifier: LGPL-2.1-or-later
// owc_source_send seen from a consumer that knows only the wire format. The
// Python package's tests run every input layout into every native format
// through real clients; these cover what C producers meet: the colour
// values, strides, and refusals that must publish nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "ondrave/protocol/frame_layout.h"
#include "ondrave/source.h"
#include "source_fixture.h"
#include "support.h"

using namespace owc_test;

namespace {

source_ptr source_of(const std::string &dir, uint32_t w, uint32_t h, uint32_t fourcc, uint32_t slots = 3) {
    return make_source(params_for(dir, w, h, fourcc, slots));
}

int send_packed(owc_source *s, uint32_t format, const uint8_t *data, int32_t stride) {
    const uint8_t *planes[3] = {data, nullptr, nullptr};
    const int32_t strides[3] = {stride, 0, 0};
    return owc_source_send(s, format, planes, strides, 0);
}

struct yuv {
    int y, cb, cr;
};

// BT.601, limited range, in floating point.
yuv bt601(double r, double g, double b) {
    double y = 0.299 * r + 0.587 * g + 0.114 * b;
    return {int(std::lround(16 + 219 * y / 255)), int(std::lround(128 + 224 * (b - y) / (1.772 * 255))),
            int(std::lround(128 + 224 * (r - y) / (1.402 * 255)))};
}

// Sample of pixel (x, y) of a published frame in the native layout.
yuv sample(const std::vector<uint8_t> &f, uint32_t fourcc, uint32_t w, uint32_t h, uint32_t x, uint32_t y) {
    switch (fourcc) {
        case OWC_FOURCC_YUYV: {
            const uint8_t *pair = &f[y * w * 2 + x / 2 * 4];
            return {pair[x % 2 * 2], pair[1], pair[3]};
        }
        case OWC_FOURCC_NV12: {
            const uint8_t *uv = &f[w * h + y / 2 * w + x / 2 * 2];
            return {f[y * w + x], uv[0], uv[1]};
        }
        default: {
            size_t c = y / 2 * (w / 2) + x / 2;
            return {f[y * w + x], f[w * h + c], f[w * h + w * h / 4 + c]};
        }
    }
}

}  // namespace

// Every pixel, in a small frame and in one large enough to be converted in
// bands on several threads: a band that missed its rows would leave the
// previous colour there.
TEST(Send, SolidColoursBecomeBt601LimitedRangeInEveryNativeFormat) {
    struct colour {
        const char *name;
        uint8_t r, g, b;
    };
    const colour colours[] = {{"black", 0, 0, 0},      {"white", 255, 255, 255}, {"red", 255, 0, 0},
                              {"green", 0, 255, 0},    {"blue", 0, 0, 255},      {"grey", 128, 128, 128},
                              {"orange", 250, 140, 20}};
    struct size {
        uint32_t w, h;
    };
    for (size sz : {size{16, 8}, size{800, 600}}) {
        const uint32_t w = sz.w, h = sz.h;
        for (uint32_t native : {OWC_FOURCC_YUYV, OWC_FOURCC_NV12, OWC_FOURCC_YU12}) {
            temp_dir dir;
            source_ptr src = source_of(dir.path(), w, h, native);
            ASSERT_TRUE(src);
            consumer c;
            ASSERT_TRUE(c.open(owc_source_socket_path(src.get())));
            for (const colour &k : colours) {
                SCOPED_TRACE(std::string(k.name) + " into " + std::string(reinterpret_cast<const char *>(&native), 4) +
                             " at " + std::to_string(w));
                std::vector<uint8_t> rgb;
                for (uint32_t i = 0; i < w * h; ++i)
                    rgb.insert(rgb.end(), {k.r, k.g, k.b});
                ASSERT_EQ(send_packed(src.get(), OWC_SOURCE_RGB, rgb.data(), int32_t(w * 3)), 0);
                consumer::frame f;
                ASSERT_TRUE(c.read_latest(f));
                yuv want = bt601(k.r, k.g, k.b);
                int worst = 0;
                for (uint32_t y = 0; y < h; ++y)
                    for (uint32_t x = 0; x < w; ++x) {
                        yuv got = sample(f.data, native, w, h, x, y);
                        worst = std::max(
                            {worst, std::abs(got.y - want.y), std::abs(got.cb - want.cb), std::abs(got.cr - want.cr)});
                    }
                EXPECT_LE(worst, 1);
            }
        }
    }
}

// Rows padded to a longer stride, and a picture stored bottom row first
// handed over with a negative stride from its last row.
TEST(Send, FollowsRowStridesInBothDirections) {
    const uint32_t w = 8, h = 4, row = w * 2, padded = row + 12;
    temp_dir dir;
    source_ptr src = source_of(dir.path(), w, h, OWC_FOURCC_YUYV);
    ASSERT_TRUE(src);
    consumer c;
    ASSERT_TRUE(c.open(owc_source_socket_path(src.get())));
    std::vector<uint8_t> want(row * h);
    for (size_t i = 0; i < want.size(); ++i)
        want[i] = uint8_t(i * 7 + 3);

    std::vector<uint8_t> spaced(padded * h, 0xEE), upside_down(row * h);
    for (uint32_t y = 0; y < h; ++y) {
        memcpy(&spaced[y * padded], &want[y * row], row);
        memcpy(&upside_down[(h - 1 - y) * row], &want[y * row], row);
    }
    ASSERT_EQ(send_packed(src.get(), OWC_SOURCE_YUYV, spaced.data(), int32_t(padded)), 0);
    consumer::frame f;
    ASSERT_TRUE(c.read_latest(f));
    EXPECT_EQ(f.data, want);

    ASSERT_EQ(send_packed(src.get(), OWC_SOURCE_YUYV, &upside_down[(h - 1) * row], -int32_t(row)), 0);
    ASSERT_TRUE(c.read_latest(f));
    EXPECT_EQ(f.seq, 2u);
    EXPECT_EQ(f.data, want);
}

// A refused call publishes nothing and leaves even a single slot whole;
// the next good call works.
TEST(Send, RefusalsPublishNothing) {
    struct row {
        const char *what;
        uint32_t w, h, native, format;
        int plane_count;  // planes given; the rest are NULL
        int32_t stride;
        int expect;
        uint32_t bytesperline = 0;  // 0: the format's own layout
    };
    const uint8_t zeros[64 * 64 * 4] = {};
    const row rows[] = {
        {"unknown layout", 16, 8, OWC_FOURCC_YUYV, OWC_FOURCC('M', 'J', 'P', 'G'), 3, 64, -EINVAL},
        {"missing plane", 16, 8, OWC_FOURCC_YUYV, OWC_SOURCE_I420, 2, 16, -EINVAL},
        {"stride shorter than a row", 16, 8, OWC_FOURCC_YUYV, OWC_SOURCE_RGB, 1, 47, -EINVAL},
        {"negative stride shorter than a row", 16, 8, OWC_FOURCC_NV12, OWC_SOURCE_RGBA, 1, -63, -EINVAL},
        {"odd width", 15, 8, OWC_FOURCC_YUYV, OWC_SOURCE_RGB, 1, 64, -ENOTSUP},
        {"odd height into 4:2:0", 16, 7, OWC_FOURCC_NV12, OWC_SOURCE_RGB, 1, 64, -ENOTSUP},
        {"native format without conversions", 16, 8, OWC_FOURCC('R', 'G', 'B', '3'), OWC_SOURCE_RGB, 1, 64, -ENOTSUP,
         48},
        {"slots with rows of their own length", 16, 8, OWC_FOURCC_YUYV, OWC_SOURCE_RGB, 1, 64, -ENOTSUP, 48},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        owc_source_params p = params_for(dir.path(), r.w, r.h, r.native, 1);
        if (r.bytesperline) {
            p.bytesperline = r.bytesperline;
            p.sizeimage = r.bytesperline * r.h;
        }
        source_ptr src = make_source(p);
        ASSERT_TRUE(src);
        consumer c;
        ASSERT_TRUE(c.open(owc_source_socket_path(src.get())));
        uint32_t capacity;
        uint8_t *slot = owc_source_begin(src.get(), &capacity, nullptr);
        memset(slot, 0x5A, capacity);
        ASSERT_EQ(owc_source_commit(src.get(), capacity, 0), 0);

        const uint8_t *planes[3] = {zeros, zeros, zeros};
        for (int i = r.plane_count; i < 3; ++i)
            planes[i] = nullptr;
        const int32_t strides[3] = {r.stride, r.stride / 2, r.stride / 2};
        EXPECT_EQ(owc_source_send(src.get(), r.format, planes, strides, 0), r.expect);
        EXPECT_EQ(owc_source_send(src.get(), OWC_SOURCE_RGB, nullptr, strides, 0), -EINVAL);

        consumer::frame f;
        ASSERT_TRUE(c.read_latest(f));  // not torn: the slot was never opened
        EXPECT_EQ(f.seq, 1u);
        EXPECT_EQ(owc_source_frames(src.get()), 1u);
        EXPECT_EQ(f.data, std::vector<uint8_t>(capacity, 0x5A));
    }

    temp_dir dir;
    source_ptr src = source_of(dir.path(), 16, 8, OWC_FOURCC_YUYV, 1);
    ASSERT_TRUE(src);
    EXPECT_EQ(send_packed(src.get(), OWC_SOURCE_RGB, zeros, 47), -EINVAL);
    EXPECT_EQ(send_packed(src.get(), OWC_SOURCE_RGB, zeros, 48), 0);
    EXPECT_EQ(owc_source_frames(src.get()), 1u);
}

// A child forked after the parent's frames were converted in bands gets
// helpers of its own: the parent's do not exist in it.
TEST(Send, LargeFramesConvertInAForkedChild) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from several";
#endif
    const uint32_t w = 800, h = 600;
    std::vector<uint8_t> rgb(size_t(w) * h * 3, 200);
    temp_dir dir;
    {
        source_ptr src = source_of(dir.path(), w, h, OWC_FOURCC_NV12);
        ASSERT_TRUE(src);
        ASSERT_EQ(send_packed(src.get(), OWC_SOURCE_RGB, rgb.data(), int32_t(w * 3)), 0);
    }
    pid_t pid = fork();
    if (pid == 0) {
        source_ptr src = source_of(dir.path(), w, h, OWC_FOURCC_YUYV);
        int rc = src ? send_packed(src.get(), OWC_SOURCE_RGB, rgb.data(), int32_t(w * 3)) : 1;
        _exit(rc == 0 && src && owc_source_frames(src.get()) == 1 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20))) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the child hangs";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
