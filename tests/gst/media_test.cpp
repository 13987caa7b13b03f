// SPDX-License-Identifier: LGPL-2.1-or-later
// ondrave-webcam --media: a clip made here with GStreamer, played as the
// camera of ffmpeg run through the -- COMMAND mode.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"
#include "ondrave/test_pattern.h"

namespace {

constexpr size_t kFrameBytes = 320 * 240 * 2;  // YUYV at --size 320x240

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

owc_test::run_result shell(const std::string &script, const std::string &cwd,
                           std::vector<std::pair<std::string, std::string>> env = {}) {
    owc_test::run_options o;
    o.argv = {"/bin/sh", "-c", script};
    o.cwd = cwd;
    o.timeout_s = 60;
    o.env = std::move(env);
    o.env.push_back({"GST_REGISTRY", OWC_GST_REGISTRY});
    return owc_test::run(o);
}

// The command as a user runs it: not preloaded itself, with the sanitizer
// runtime (in such builds) ahead of the library it puts in front of COMMAND.
owc_test::run_result webcam(const std::string &args, const std::string &cwd, const std::string &wrapper = "") {
    owc_test::run_options o;
    o.argv = {"/bin/sh", "-c", wrapper + std::string(OWC_CLI_PATH) + " " + args};
    o.cwd = cwd;
    o.timeout_s = 60;
    o.preload = false;
    std::string runtime = owc_test::preload_value();
    runtime.resize(runtime.size() - std::string(owc_test::library_path()).size());
    if (!runtime.empty()) {
        runtime.pop_back();  // the ':' before the library
        o.env = {{"LD_PRELOAD", runtime}, {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    }
    o.env.push_back({"GST_REGISTRY", OWC_GST_REGISTRY});
    return owc_test::run(o);
}

class Media : public testing::Test {
protected:
    // A one-second clip of a moving ball, and what GStreamer makes of it at
    // 320x240 and 15 frames per second: the frames the camera must show.
    static void SetUpTestSuite() {
        dir_ = new owc_test::temp_dir;
#if defined(__SANITIZE_THREAD__)
        return;  // see SetUp
#endif
        clip_made_ = shell(
            "gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=30 ! "
            "video/x-raw,width=480,height=360,framerate=30/1 ! jpegenc ! avimux ! "
            "filesink location=clip.avi && "
            "gst-launch-1.0 -q uridecodebin uri=file://$PWD/clip.avi ! videorate ! videoscale ! "
            "videoconvert ! video/x-raw,format=YUY2,width=320,height=240,framerate=15/1 ! "
            "filesink location=expected.yuv",
            dir_->path());
    }
    static void TearDownTestSuite() {
        delete dir_;
    }
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // GStreamer runs in the command and in gst-launch-1.0; its threads
        // and locks are not instrumented, so ThreadSanitizer reports races
        // it cannot see ordered.
        GTEST_SKIP() << "uninstrumented multithreaded GStreamer";
#endif
        OWC_REQUIRE_PROGRAM(gst_launch, "gst-launch-1.0");  // made the clip
        ASSERT_EQ(clip_made_.status, 0) << clip_made_.err;
        expected_ = read_file(dir_->path() + "/expected.yuv");
        ASSERT_EQ(expected_.size() % kFrameBytes, 0u);
        ASSERT_GT(expected_.size(), 10 * kFrameBytes);
    }
    static owc_test::temp_dir *dir_;
    static owc_test::run_result clip_made_;
    std::string expected_;
};

owc_test::temp_dir *Media::dir_;
owc_test::run_result Media::clip_made_;

// The clip starts when ffmpeg opens the camera and the camera closes at its
// end: ffmpeg gets every frame to the last, at the chosen size, as GStreamer
// decoded it. Only the first may be gone by ffmpeg's first dequeue, when it
// takes longer than a frame's time from open to streaming (a loaded machine).
TEST_F(Media, FfmpegRecordsTheWholeClip) {
    OWC_REQUIRE_PROGRAM(ffmpeg, "ffmpeg");
    owc_test::run_result r = webcam("--media clip.avi --size 320x240 --fps 15 -- " + ffmpeg +
                                        " -hide_banner -loglevel error -f v4l2 -i /dev/video0 -fps_mode passthrough"
                                        " -f rawvideo -y got.yuv",
                                    dir_->path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string got = read_file(dir_->path() + "/got.yuv");
    ASSERT_EQ(got.size() % kFrameBytes, 0u);
    const size_t frames = expected_.size() / kFrameBytes, skipped = frames - got.size() / kFrameBytes;
    ASSERT_LE(skipped, 1u) << got.size() / kFrameBytes << " frames of " << frames;
    EXPECT_TRUE(got == expected_.substr(skipped * kFrameBytes)) << "not the clip's frames in order";
    EXPECT_NE(got.substr(0, kFrameBytes), got.substr(got.size() - kFrameBytes));  // the ball moved
}

TEST_F(Media, LoopPlaysOnPastTheEnd) {
    OWC_REQUIRE_PROGRAM(ffmpeg, "ffmpeg");
    const size_t frames = expected_.size() / kFrameBytes + 10;
    owc_test::run_result r =
        webcam("--media clip.avi --loop --size 320x240 --fps 15 -- " + ffmpeg +
                   " -hide_banner -loglevel error -f v4l2 -i /dev/video0 -fps_mode passthrough -frames:v " +
                   std::to_string(frames) + " -f rawvideo -y looped.yuv",
               dir_->path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string got = read_file(dir_->path() + "/looped.yuv");
    ASSERT_EQ(got.size(), frames * kFrameBytes);
    // After the last frame of the clip comes its first again.
    const std::string last = expected_.substr(expected_.size() - kFrameBytes), first = expected_.substr(0, kFrameBytes);
    size_t at = 0;
    while (at + 2 * kFrameBytes <= got.size() && got.compare(at, kFrameBytes, last) != 0)
        at += kFrameBytes;
    ASSERT_LE(at + 2 * kFrameBytes, got.size()) << "the clip's last frame is not followed by another";
    EXPECT_EQ(got.substr(at + kFrameBytes, kFrameBytes), first);
}

// Without --size the clip keeps its own (480x360); --format and --frames
// apply as with a pattern. The clip starts when ffmpeg opens the device, and
// frames published before its STREAMON are not its own: on a loaded machine
// it can miss the first ones, so it asks for fewer than the limit.
TEST_F(Media, OwnSizeOtherFormatAndAFrameLimit) {
    OWC_REQUIRE_PROGRAM(ffmpeg, "ffmpeg");
    owc_test::run_result r = webcam("--media clip.avi --format nv12 --frames 8 -- " + ffmpeg +
                                        " -hide_banner -loglevel error -f v4l2 -i /dev/video0 -fps_mode passthrough"
                                        " -frames:v 2 -f rawvideo -y own.yuv",
                                    dir_->path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir_->path() + "/own.yuv").size(), 2u * 480 * 360 * 3 / 2);
}

// A clip of an odd size is scaled to the nearest size the camera serves:
// an even width, and for NV12 an even height too.
TEST_F(Media, AnOddSizedClipIsScaledToAServedSize) {
    OWC_REQUIRE_PROGRAM(ffmpeg, "ffmpeg");
    ASSERT_EQ(shell("gst-launch-1.0 -q videotestsrc num-buffers=10 ! video/x-raw,width=321,height=241 ! jpegenc ! "
                    "avimux ! filesink location=odd.avi",
                    dir_->path())
                  .status,
              0);
    struct row {
        const char *format;
        size_t frame_bytes;
    };
    for (const row &c : {row{"yuyv", 320 * 241 * 2}, row{"nv12", 320 * 240 * 3 / 2}}) {
        SCOPED_TRACE(c.format);
        const std::string out = std::string("odd-") + c.format + ".yuv";
        owc_test::run_result r =
            webcam(std::string("--media odd.avi --format ") + c.format + " --frames 3 -- " + ffmpeg +
                       " -hide_banner -loglevel error -f v4l2 -i /dev/video0"
                       " -frames:v 3 -f rawvideo -y " +
                       out,
                   dir_->path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir_->path() + "/" + out).size(), 3 * c.frame_bytes);
    }
}

// The screen of an X server as the camera.
TEST_F(Media, TheScreenUnderXvfbIsACamera) {
    OWC_REQUIRE_PROGRAM(ffmpeg, "ffmpeg");
    OWC_REQUIRE_PROGRAM(xvfb_run, "xvfb-run");
    owc_test::run_result r = webcam("--media screen --size 320x240 --fps 10 -- " + ffmpeg +
                                        " -hide_banner -loglevel error -f v4l2 -i /dev/video0 -frames:v 5"
                                        " -f rawvideo -y screen.yuv",
                                    dir_->path(), xvfb_run + " -a -s '-screen 0 640x480x24' ");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir_->path() + "/screen.yuv").size(), 5 * kFrameBytes);
}

// A camera through v4l2src: here our own virtual camera on /dev/video3,
// which the command sees through the library, its numbered pattern frames
// passed on whole and in order to ffmpeg on /dev/video0.
TEST_F(Media, ACameraIsPassedOn) {
    OWC_REQUIRE_PROGRAM(ffmpeg, "ffmpeg");
    owc_test::source_process camera({"--device", "3", "--size", "320x240", "--fps", "30"});
    ASSERT_TRUE(owc_test::wait_for_socket(owc_test::socket_dir() + "/ondrave_webcam3.sock"));
    owc_test::run_options o;
    o.argv = {OWC_CLI_PATH, "--device", "0",  "--media",  "/dev/video3", "--",          ffmpeg,      "-hide_banner",
              "-loglevel",  "error",    "-f", "v4l2",     "-i",          "/dev/video0", "-fps_mode", "passthrough",
              "-frames:v",  "5",        "-f", "rawvideo", "-y",          "camera.yuv"};
    o.env = {{"ONDRAVE_WEBCAM_DEVICE", "3"},
             {"GST_REGISTRY", OWC_GST_REGISTRY},
             {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    o.cwd = dir_->path();
    o.timeout_s = 60;
    owc_test::run_result r = owc_test::run(o);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string got = read_file(dir_->path() + "/camera.yuv");
    ASSERT_EQ(got.size(), 5 * kFrameBytes);
    // videorate keeps the camera's rate: where a loaded machine made the
    // camera skip a frame, it repeats the one before.
    uint64_t first = 0, last = 0;
    for (size_t f = 0; f < 5; ++f) {
        uint64_t n = owc_pattern_frame_number(reinterpret_cast<const uint8_t *>(got.data()) + f * kFrameBytes, 320, 240,
                                              OWC_FOURCC_YUYV, 640);
        ASSERT_NE(n, OWC_PATTERN_NO_NUMBER) << "frame " << f;
        EXPECT_GE(n, last) << "frame " << f;
        first = f == 0 ? n : first;
        last = n;
    }
    EXPECT_GT(last, first);
}

// An ordinary H.264 file in MP4, as ffmpeg's libx264 writes it, plays as
// GStreamer decodes it. Where its decoder or its demuxer is missing (ranked
// out of decodebin's reach), one line names it and the package to install.
TEST_F(Media, AnH264FilePlaysOrNamesThePluginItNeeds) {
    OWC_REQUIRE_PROGRAM(ffmpeg, "ffmpeg");
    OWC_REQUIRE_INSTALLED(shell("gst-inspect-1.0 --exists avdec_h264", dir_->path()).status == 0,
                          "GStreamer's H.264 decoder (gstreamer1.0-libav)");
    owc_test::run_result made =
        shell(ffmpeg +
                  " -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=15 -frames:v 15"
                  " -c:v libx264 -profile:v high -pix_fmt yuv420p -y h264.mp4 && "
                  "gst-launch-1.0 -q uridecodebin uri=file://$PWD/h264.mp4 ! videoconvert ! "
                  "video/x-raw,format=YUY2 ! filesink location=h264-expected.yuv",
              dir_->path());
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string expected = read_file(dir_->path() + "/h264-expected.yuv");
    ASSERT_EQ(expected.size(), 15 * kFrameBytes);

    // Frames published before ffmpeg's STREAMON are not its own, so it asks
    // for fewer than the file holds and may start a few frames in.
    owc_test::run_result played =
        webcam("--media h264.mp4 -- " + ffmpeg +
                   " -hide_banner -loglevel error -f v4l2 -i /dev/video0 -fps_mode passthrough"
                   " -frames:v 5 -f rawvideo -y h264.yuv",
               dir_->path());
    EXPECT_EQ(played.status, 0) << played.err;
    const std::string got = read_file(dir_->path() + "/h264.yuv");
    ASSERT_EQ(got.size(), 5 * kFrameBytes);
    const size_t skipped = expected.find(got.substr(0, kFrameBytes)) / kFrameBytes;
    ASSERT_LE(skipped, 10u) << "the first frame is not one of the file's";
    EXPECT_TRUE(got == expected.substr(skipped * kFrameBytes, got.size())) << "not the file's frames in order";

    struct row {
        const char *hidden;  // GST_PLUGIN_FEATURE_RANK
        const char *message;
    };
    const row rows[] = {
        {"avdec_h264:NONE,openh264dec:NONE,vah264dec:NONE,vaapih264dec:NONE,nvh264dec:NONE,v4l2h264dec:NONE,"
         "v4l2slh264dec:NONE",
         "ondrave-webcam: h264.mp4: GStreamer has no H.264 (High Profile) decoder "
         "(as root: apt-get install gstreamer1.0-libav)\n"},
        {"qtdemux:NONE",
         "ondrave-webcam: h264.mp4: GStreamer has no Quicktime demuxer "
         "(as root: apt-get install gstreamer1.0-plugins-good)\n"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.hidden);
        owc_test::run_result r = webcam("--media h264.mp4 --quiet", dir_->path(),
                                        std::string("env GST_PLUGIN_FEATURE_RANK=") + c.hidden + " ");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
    }
}

TEST_F(Media, SourcesThatCannotPlayAreOneLineErrors) {
    struct row {
        std::string args;
        int status;
        const char *message;
    };
    const row rows[] = {
        {"--media missing.avi --quiet", 1, "missing.avi: "},
        {"--media screen --loop", 2, "--loop cannot repeat screen"},
        {"--media clip.avi --pattern bars", 2, "--pattern and --media exclude each other"},
        {"--media expected.yuv --quiet", 1, "expected.yuv: "},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.args);
        owc_test::run_result r = webcam(c.args, dir_->path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.rfind("ondrave-webcam: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

}  // namespace
