// SPDX-License-Identifier: LGPL-2.1-or-later
// Real V4L2 clients against our frame source, with the library preloaded:
// v4l2-ctl and ffmpeg see a camera, stream from it with mmap buffers, and
// write frames whose stamped numbers show they are whole published frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"
#include "ondrave/test_pattern.h"

namespace {

constexpr uint32_t kWidth = 320, kHeight = 240;
constexpr uint32_t kFrameBytes = kWidth * kHeight * 2;  // YUYV

// The CLI source, serving a numbered pattern until the test ends.
class Clients : public testing::Test {
protected:
    void SetUp() override {
        source_ = std::make_unique<owc_test::source_process>(
            std::vector<std::string>{"--size", "320x240", "--fps", "60", "--format", "yuyv"});
        ASSERT_TRUE(owc_test::wait_for_socket(owc_test::socket_path())) << "the CLI source did not start";
    }

    owc_test::run_result run(std::vector<std::string> argv, double timeout_s = 30) {
        owc_test::run_options o;
        o.argv = std::move(argv);
        o.timeout_s = timeout_s;
        o.cwd = dir_.path();
        return owc_test::run(o);
    }

    std::string read_file(const std::string &name) {
        std::ifstream in(dir_.path() + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The stamped number of every whole frame in a raw capture.
    std::vector<uint64_t> frame_numbers(const std::string &raw) {
        std::vector<uint64_t> numbers;
        for (size_t off = 0; off + kFrameBytes <= raw.size(); off += kFrameBytes)
            numbers.push_back(owc_pattern_frame_number(reinterpret_cast<const uint8_t *>(raw.data()) + off, kWidth,
                                                       kHeight, OWC_FOURCC_YUYV, kWidth * 2));
        return numbers;
    }

    owc_test::temp_dir dir_;
    std::unique_ptr<owc_test::source_process> source_;
};

TEST_F(Clients, V4l2CtlAllShowsTheCamera) {
    OWC_REQUIRE_PROGRAM(v4l2_ctl, "v4l2-ctl");
    const owc_test::run_result r = run({v4l2_ctl, "-d", "/dev/video0", "--all"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto has = [&](const std::string &needle) { return !owc_test::lines_with(r.out, needle).empty(); };
    EXPECT_TRUE(has("Driver name      : ondrave")) << r.out;
    EXPECT_TRUE(has("Card type        : Ondrave Virtual Camera")) << r.out;
    EXPECT_TRUE(has("Bus info         : platform:ondrave-webcam")) << r.out;
    EXPECT_TRUE(has("Width/Height      : 320/240")) << r.out;
    EXPECT_TRUE(has("Pixel Format      : 'YUYV'")) << r.out;
    EXPECT_TRUE(has("Size Image        : 153600")) << r.out;
    EXPECT_TRUE(has("Frames per second: 60.000 (60/1)")) << r.out;
    EXPECT_TRUE(has("Video input : 0 (Camera: ok)")) << r.out;
}

TEST_F(Clients, V4l2CtlStreamMmapWritesWholePublishedFrames) {
    OWC_REQUIRE_PROGRAM(v4l2_ctl, "v4l2-ctl");
    const owc_test::run_result r =
        run({v4l2_ctl, "-d", "/dev/video0", "--stream-mmap", "--stream-count=30", "--stream-to=frames.raw"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string raw = read_file("frames.raw");
    ASSERT_EQ(raw.size(), (size_t)30 * kFrameBytes);
    const std::vector<uint64_t> numbers = frame_numbers(raw);
    for (size_t i = 0; i < numbers.size(); ++i) {
        ASSERT_NE(numbers[i], OWC_PATTERN_NO_NUMBER) << "frame " << i << " carries no whole number band";
        if (i > 0) {
            EXPECT_GT(numbers[i], numbers[i - 1]) << "frame " << i << ": each dequeue is a newer frame";
        }
    }
}

TEST_F(Clients, FfmpegCapturesThirtyFramesOfTheRightSize) {
    OWC_REQUIRE_PROGRAM(ffmpeg, "ffmpeg");
    const owc_test::run_result r = run({ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "v4l2", "-i",
                                        "/dev/video0", "-frames:v", "30", "-f", "rawvideo", "-y", "frames.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string raw = read_file("frames.raw");
    ASSERT_EQ(raw.size(), (size_t)30 * kFrameBytes);
    // ffmpeg may repeat a frame to keep its rate, but never goes back.
    const std::vector<uint64_t> numbers = frame_numbers(raw);
    for (size_t i = 0; i < numbers.size(); ++i) {
        ASSERT_NE(numbers[i], OWC_PATTERN_NO_NUMBER) << "frame " << i;
        if (i > 0) {
            EXPECT_GE(numbers[i], numbers[i - 1]) << "frame " << i;
        }
    }
}

TEST_F(Clients, FfmpegListsTheOneFormatAndSize) {
    OWC_REQUIRE_PROGRAM(ffmpeg, "ffmpeg");
    const owc_test::run_result r =
        run({ffmpeg, "-hide_banner", "-nostdin", "-f", "v4l2", "-list_formats", "all", "-i", "/dev/video0"});
    // ffmpeg exits non-zero after listing: there is no output file.
    const std::vector<std::string> formats = owc_test::lines_with(r.err, "yuyv422");
    ASSERT_EQ(formats.size(), 1u) << r.err;
    EXPECT_NE(formats[0].find("Raw"), std::string::npos) << formats[0];
    EXPECT_NE(formats[0].find("YUYV 4:2:2"), std::string::npos) << formats[0];
    EXPECT_NE(formats[0].find(": 320x240"), std::string::npos) << formats[0];
    EXPECT_TRUE(owc_test::lines_with(r.err, "Compressed").empty()) << r.err;
}

// qv4l2 opens the device it is given and then looks it up among the video
// devices its helper finds by resolving each class entry; a device missing
// from that list crashed it. Under Xvfb it must open the camera and still be
// running when the inner time limit ends it.
TEST_F(Clients, Qv4l2OpensTheCameraAndStaysUpUnderXvfb) {
    OWC_REQUIRE_PROGRAM(qv4l2, "qv4l2");
    OWC_REQUIRE_PROGRAM(xvfb_run, "xvfb-run");
#if defined(__SANITIZE_THREAD__)
    // Qt's own threads are not instrumented.
    GTEST_SKIP() << "uninstrumented multithreaded client";
#endif
    constexpr int kSeconds = 15;  // ample for Qt to start on a loaded machine
    owc_test::run_options o;
    // The inner time limit ends qv4l2 first, so that xvfb-run still stops
    // its X server; timeout's status 124 says qv4l2 was running then.
    o.argv = {xvfb_run,       "-a",
              "timeout",      std::to_string(kSeconds),
              "env",          "LD_PRELOAD=" + owc_test::preload_value(),
              "WEBCAM_LOG=1", "HOME=" + dir_.path(),
              qv4l2,          "-d",
              "/dev/video0"};
    o.preload = false;
    o.timeout_s = kSeconds + 30;
    const owc_test::run_result r = owc_test::run(o);
    if (r.status != 124 && r.err.find("Xvfb failed to start") != std::string::npos)
        GTEST_SKIP() << "no X server can run here: " << r.err;
    EXPECT_EQ(r.status, 124) << "qv4l2 ended before its time (128 + signal for a crash)\n" << r.out << r.err;
    EXPECT_FALSE(owc_test::lines_with(r.err, "opened /dev/video0 -> fd").empty()) << r.err;
}

}  // namespace

namespace {

TEST_F(Clients, GStreamerV4l2srcCapturesWholeFrames) {
#if defined(__SANITIZE_THREAD__)
    // GStreamer's own threads are not instrumented, so ThreadSanitizer cannot
    // see their synchronisation and reports races inside libgstreamer.
    GTEST_SKIP() << "uninstrumented multithreaded client";
#endif
    OWC_REQUIRE_PROGRAM(gst_launch, "gst-launch-1.0");
    const owc_test::run_result r =
        run({gst_launch, "-q", "v4l2src", "device=/dev/video0", "num-buffers=10", "!",
             "video/x-raw,format=YUY2,width=320,height=240", "!", "filesink", "location=frames.raw"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string raw = read_file("frames.raw");
    ASSERT_EQ(raw.size(), (size_t)10 * kFrameBytes);
    const std::vector<uint64_t> numbers = frame_numbers(raw);
    for (size_t i = 0; i < numbers.size(); ++i) {
        ASSERT_NE(numbers[i], OWC_PATTERN_NO_NUMBER) << "frame " << i;
        if (i > 0) {
            EXPECT_GT(numbers[i], numbers[i - 1]) << "frame " << i;
        }
    }
}

}  // namespace
