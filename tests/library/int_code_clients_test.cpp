// SPDX-License-Identifier: LGPL-2.1-or-later
// Real clients that keep their request codes in an int, so that every code
// with the read bit reaches ioctl() sign-extended (0xffffffff80685600 for
// VIDIOC_QUERYCAP): Chromium, and guvcview without libv4l2 (-b). Each runs
// preloaded against a frame source serving one solid colour (our command;
// for Chromium also a GStreamer pipeline ending in our sink), and shows that
// colour at the configured size.
#include <gtest/gtest.h>
#include <stdint.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

constexpr const char *kPage = R"html(<!doctype html>
<html><body><script>
function report(text) {
  console.log('OWC-RESULT ' + text);
  setTimeout(() => window.close(), 100);
}
async function run() {
  try {
    const cameras = async () =>
        (await navigator.mediaDevices.enumerateDevices()).filter(d => d.kind === 'videoinput');
    const before = (await cameras()).length;
    const stream = await navigator.mediaDevices.getUserMedia({video: {width: 640, height: 480}});
    const labels = (await cameras()).map(d => d.label).join('|');
    const video = document.createElement('video');
    video.muted = true;
    video.srcObject = stream;
    await video.play();
    await new Promise(done => video.requestVideoFrameCallback(() => done()));
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const context = canvas.getContext('2d');
    context.drawImage(video, 0, 0);
    const p = context.getImageData(canvas.width >> 1, canvas.height >> 1, 1, 1).data;
    report('before=' + before + ' labels=' + labels + ' size=' + video.videoWidth + 'x' + video.videoHeight +
           ' pixel=' + p[0] + ',' + p[1] + ',' + p[2]);
  } catch (e) {
    report('error=' + e.name + ': ' + e.message);
  }
}
run();
</script></body></html>
)html";

// The colour the source serves, as RGB, and how far a round trip through
// YUYV and the client's conversions may move each component.
constexpr int kColour[] = {0x33, 0x66, 0xcc};
constexpr int kColourTolerance = 12;

void expect_colour(const int rgb[3], const std::string &what) {
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(rgb[i], kColour[i], kColourTolerance) << what;
}

// Our command serving the colour until the test ends.
std::unique_ptr<owc_test::source_process> command_source() {
    auto source = std::make_unique<owc_test::source_process>(
        std::vector<std::string>{"--size", "640x480", "--fps", "30", "--pattern", "solid:3366cc"});
    EXPECT_TRUE(owc_test::wait_for_socket(owc_test::socket_path())) << "the CLI source did not start";
    return source;
}

// Which frame source serves Chromium: our command, or a GStreamer pipeline
// ending in our sink, started by the shell that then runs Chromium.
class ChromiumCamera : public testing::TestWithParam<const char *> {};

TEST_P(ChromiumCamera, ListsTheCameraAndDrawsItsFrames) {
    OWC_REQUIRE_PROGRAM(chromium, "chromium");
    if (owc_test::preload_value() != owc_test::library_path())
        GTEST_SKIP() << "Chromium's own allocator and sandbox do not run under a preloaded sanitizer runtime";
    const bool through_sink = std::string(GetParam()) == "sink";
    owc_test::temp_dir dir;
    const std::string page = dir.path() + "/camera.html";
    std::ofstream(page) << kPage;

    owc_test::run_options o;
    std::unique_ptr<owc_test::source_process> source;
    if (through_sink) {
#ifndef OWC_GST_PLUGIN_DIR
        GTEST_SKIP() << "built without the GStreamer element (GStreamer's development files are missing)";
#else
        OWC_REQUIRE_PROGRAM(gst_launch, "gst-launch-1.0");
        OWC_REQUIRE_PROGRAM(gst_inspect, "gst-inspect-1.0");
        owc_test::run_options inspect;
        inspect.argv = {gst_inspect, "--exists", "videotestsrc"};
        inspect.preload = false;
        OWC_REQUIRE_INSTALLED(owc_test::run(inspect).status == 0, "GStreamer's element videotestsrc");
        o.argv = {"/bin/sh", "-c",
                  gst_launch +
                      " -q videotestsrc pattern=solid-color foreground-color=0xff3366cc is-live=true ! "
                      "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1 ! ondravewebcamsink & pipeline=$!\n"
                      "i=0; while [ ! -S " +
                      owc_test::socket_path() +
                      " ] && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done\n"
                      "\"$@\"; status=$?; kill -INT $pipeline; wait $pipeline; exit $status",
                  "sh"};
        o.env = {{"GST_PLUGIN_PATH", OWC_GST_PLUGIN_DIR}, {"GST_REGISTRY", OWC_GST_REGISTRY}};
#endif
    } else {
        source = command_source();
    }
    // The preload reaches every process Chromium starts through the
    // environment; the video capture service (a utility process) opens the
    // camera.
    for (const std::string &a :
         {chromium, std::string("--headless"), std::string("--disable-gpu"), std::string("--no-first-run"),
          std::string("--disable-background-networking"), std::string("--disable-component-update"),
          std::string("--disable-sync"), std::string("--use-fake-ui-for-media-stream"),
          "--user-data-dir=" + dir.path() + "/profile", std::string("--enable-logging=stderr"), "file://" + page})
        o.argv.push_back(a);
    if (geteuid() == 0)
        o.argv.push_back("--no-sandbox");  // Chromium refuses to run as root with it
    o.env.push_back({"HOME", dir.path()});
    o.timeout_s = 90;
    const owc_test::run_result r = owc_test::run(o);
    if (geteuid() != 0 && r.err.find("No usable sandbox") != std::string::npos)
        GTEST_SKIP() << "Chromium finds no usable sandbox for this user (no unprivileged user namespaces here)";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("OWC-RESULT ([^\"]*)"))) << r.status << "\n" << r.err;
    const std::string result = m[1];
    const std::regex expected(R"(before=(\d+) labels=([^ ]*(?: [^ =]*)*) size=(\d+)x(\d+) pixel=(\d+),(\d+),(\d+))");
    ASSERT_TRUE(std::regex_match(result, m, expected)) << result;
    EXPECT_GE(std::stoi(m[1]), 1) << "enumerateDevices before permission: " << result;
    EXPECT_NE(m[2].str().find("Ondrave Virtual Camera"), std::string::npos) << result;
    EXPECT_EQ(m[3], "640");
    EXPECT_EQ(m[4], "480");
    const int rgb[] = {std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[7])};
    expect_colour(rgb, result);
    EXPECT_EQ(r.status, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Sources, ChromiumCamera, testing::Values("command", "sink"),
                         [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// The middle pixel of an uncompressed 24-bit BMP file as RGB, with its
// size; false when the file is not one.
bool bmp_middle_pixel(const std::string &path, int *width, int *height, int rgb[3]) {
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = v << 8 | (uint8_t)data[at + i];
        return v;
    };
    if (data.size() < 54 || data.compare(0, 2, "BM") != 0 || (uint8_t)data[28] != 24)
        return false;
    const uint32_t pixels = u32(10);
    *width = (int)u32(18);
    *height = (int)u32(22);  // positive: rows bottom-up
    const size_t stride = ((size_t)*width * 3 + 3) / 4 * 4;
    const size_t at = pixels + (size_t)(*height / 2) * stride + (size_t)(*width / 2) * 3;
    if (*width <= 0 || *height <= 0 || at + 3 > data.size())
        return false;
    rgb[0] = (uint8_t)data[at + 2];
    rgb[1] = (uint8_t)data[at + 1];
    rgb[2] = (uint8_t)data[at];
    return true;
}

// guvcview -b makes its own ioctl calls (no libv4l2): it sets the format,
// requests and maps buffers, streams, and saves a picture.
TEST(Guvcview, WithoutLibv4l2StreamsAndSavesAPicture) {
    OWC_REQUIRE_PROGRAM(guvcview, "guvcview");
    if (owc_test::preload_value() != owc_test::library_path())
        GTEST_SKIP() << "guvcview hangs in its gettext set-up with a sanitizer runtime preloaded, library or not";
    const auto source = command_source();
    owc_test::temp_dir dir;
    owc_test::run_options o;
    // No window and no renderer: no X server needed. The inner time limit
    // ends guvcview before the harness would.
    o.argv = {"timeout", "45",   guvcview, "-b",   "-w", "1",    "-d", "/dev/video0", "-x", "640x480",
              "-f",      "YUYV", "-g",     "none", "-r", "none", "-a", "none",        "-i", dir.path() + "/picture.bmp",
              "-n",      "1",    "-t",     "1",    "-e"};
    o.env = {{"HOME", dir.path()}};
    o.timeout_s = 60;
    const owc_test::run_result r = owc_test::run(o);
    const std::string output = r.out + r.err;
    EXPECT_EQ(r.status, 0) << output;
    int width = 0, height = 0, rgb[3] = {0, 0, 0};
    ASSERT_TRUE(bmp_middle_pixel(dir.path() + "/picture-1.bmp", &width, &height, rgb)) << output;
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    expect_colour(rgb, output);
}

}  // namespace
