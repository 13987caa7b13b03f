// SPDX-License-Identifier: LGPL-2.1-or-later
// ondravewebcamsink in real pipelines: gst-launch-1.0 with the plugin from
// the build tree, pipelines built in this (preloaded) process, and real
// V4L2 clients reading what the element publishes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gst/video/video.h>

#include "harness.h"
#include "ondrave/protocol/frame_layout.h"
#include "webcam_sink.h"

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string device_socket(int device) {
    return owc_test::socket_dir() + "/ondrave_webcam" + std::to_string(device) + ".sock";
}

bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// gst-launch-1.0 with our plugin found in the build tree, and a registry
// of its own.
owc_test::run_result gst_launch(const std::string &pipeline, const std::string &cwd, double timeout_s = 60) {
    owc_test::run_options o;
    o.argv = {"/bin/sh", "-c", "exec gst-launch-1.0 -q " + pipeline};
    o.env = {{"GST_PLUGIN_PATH", OWC_GST_PLUGIN_DIR}, {"GST_REGISTRY", OWC_GST_REGISTRY}};
    o.cwd = cwd;
    o.timeout_s = timeout_s;
    return owc_test::run(o);
}

owc_test::run_result v4l2_ctl(int device, std::vector<std::string> args, const std::string &cwd) {
    owc_test::run_options o;
    o.argv = {"v4l2-ctl", "-d", "/dev/video" + std::to_string(device)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"ONDRAVE_WEBCAM_DEVICE", std::to_string(device)}};
    o.cwd = cwd;
    o.timeout_s = 30;
    return owc_test::run(o);
}

// One GStreamer frame (GStreamer's strides and offsets) in our layout.
std::string to_our_layout(const GstVideoInfo &info, const owc_frame_layout &layout, const uint8_t *frame) {
    std::string out(layout.sizeimage, '\0');
    for (uint32_t p = 0; p < layout.n_planes; ++p) {
        const owc_plane &plane = layout.planes[p];
        for (uint32_t r = 0; r < plane.rows; ++r)
            memcpy(&out[plane.offset + size_t(r) * plane.stride],
                   frame + GST_VIDEO_INFO_PLANE_OFFSET(&info, p) + size_t(r) * GST_VIDEO_INFO_PLANE_STRIDE(&info, p),
                   plane.row_bytes);
    }
    return out;
}

// The named elements that this process's GStreamer lacks, or "".
std::string missing_elements(std::initializer_list<const char *> names) {
    std::string missing;
    for (const char *name : names) {
        GstElementFactory *factory = gst_element_factory_find(name);
        if (factory == nullptr)
            missing += std::string(missing.empty() ? "" : ", ") + name;
        else
            gst_object_unref(factory);
    }
    return missing;
}

// Elements of GStreamer's plugin packages (scripts/install-deps tests).
#define OWC_REQUIRE_ELEMENTS(...)                                                 \
    {                                                                             \
        const std::string missing = missing_elements({__VA_ARGS__});              \
        OWC_REQUIRE_INSTALLED(missing.empty(), "GStreamer's element " + missing); \
    }

class Sink : public testing::Test {
protected:
    static void SetUpTestSuite() {
        gst_init(nullptr, nullptr);
        gst_ondrave_webcam_sink_register(nullptr);
    }
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // GStreamer's threads and locks are not instrumented, so
        // ThreadSanitizer cannot see their synchronisation and reports races
        // inside GStreamer and on the element's state that its locks order.
        GTEST_SKIP() << "uninstrumented multithreaded GStreamer";
#endif
    }
    owc_test::temp_dir dir_;
};

// Frames reach a V4L2 client byte for byte as the same pipeline writes them
// to a file, at widths where GStreamer pads its planar rows and we do not. The
// served pipeline runs until v4l2-ctl has its frames; videotestsrc makes
// the same frames in both runs.
TEST_F(Sink, V4l2CtlCapturesTheFramesThePipelineProduced) {
    OWC_REQUIRE_PROGRAM(v4l2, "v4l2-ctl");
    OWC_REQUIRE_PROGRAM(launch, "gst-launch-1.0");
    OWC_REQUIRE_ELEMENTS("videotestsrc");
    struct row {
        const char *format;
        GstVideoFormat gst_format;
        uint32_t fourcc;
        uint32_t width, height;
        int device;
        bool padded;  // GStreamer's rows are longer than ours
    };
    const row rows[] = {
        {"YUY2", GST_VIDEO_FORMAT_YUY2, OWC_FOURCC_YUYV, 322, 63, 1, false},
        {"NV12", GST_VIDEO_FORMAT_NV12, OWC_FOURCC_NV12, 322, 64, 2, true},
        {"I420", GST_VIDEO_FORMAT_I420, OWC_FOURCC_YU12, 642, 64, 3, true},
    };
    constexpr int kFrames = 300, kCaptured = 5;
    std::vector<std::future<void>> runs;
    for (const row &r : rows) {
        runs.push_back(std::async(std::launch::async, [&, r] {
            SCOPED_TRACE(r.format);
            const std::string caps = std::string("video/x-raw,format=") + r.format +
                                     ",width=" + std::to_string(r.width) + ",height=" + std::to_string(r.height) +
                                     ",framerate=30/1";
            const std::string src = "videotestsrc pattern=ball num-buffers=" + std::to_string(kFrames) + " ! " + caps;
            const std::string ref = std::string("ref-") + r.format + ".raw";
            const std::string cap = std::string("cap-") + r.format + ".raw";
            const std::string device = std::to_string(r.device);
            ASSERT_EQ(gst_launch(src + " ! filesink location=" + ref, dir_.path()).status, 0);

            owc_test::run_options o;
            o.argv = {"/bin/sh", "-c",
                      "gst-launch-1.0 -q " + src + " ! ondravewebcamsink device=" + device +
                          " & pipeline=$!\n"
                          "i=0; while [ ! -S " +
                          device_socket(r.device) +
                          " ] && [ $i -lt 1500 ]; do\n"
                          "  sleep 0.02; i=$((i+1)); done\n"
                          "v4l2-ctl -d /dev/video" +
                          device + " --stream-mmap --stream-count=" + std::to_string(kCaptured) +
                          " --stream-to=" + cap +
                          "; captured=$?\n"
                          "kill -INT $pipeline; wait $pipeline; echo \"pipeline $?\"; exit $captured"};
            o.env = {{"GST_PLUGIN_PATH", OWC_GST_PLUGIN_DIR},
                     {"GST_REGISTRY", OWC_GST_REGISTRY},
                     {"ONDRAVE_WEBCAM_DEVICE", device}};
            o.cwd = dir_.path();
            o.timeout_s = 60;
            owc_test::run_result served = owc_test::run(o);
            EXPECT_EQ(served.status, 0) << served.out << served.err;
            EXPECT_EQ(served.out, "pipeline 0\n") << served.err;
            EXPECT_FALSE(exists(device_socket(r.device)));

            GstVideoInfo info;
            gst_video_info_set_format(&info, r.gst_format, r.width, r.height);
            owc_frame_layout layout;
            ASSERT_TRUE(owc_frame_layout_of(r.fourcc, r.width, r.height, &layout));
            ASSERT_EQ(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) != int(layout.planes[0].stride), r.padded);
            const std::string reference = read_file(dir_.path() + "/" + ref);
            const std::string captured = read_file(dir_.path() + "/" + cap);
            ASSERT_EQ(reference.size(), kFrames * GST_VIDEO_INFO_SIZE(&info));
            ASSERT_EQ(captured.size(), kCaptured * layout.sizeimage);
            // Each captured frame is one of the pipeline's, in order. For one
            // that is none, the nearest frame and where it differs.
            std::vector<std::string> frames;
            for (int f = 0; f < kFrames; ++f)
                frames.push_back(to_our_layout(
                    info, layout,
                    reinterpret_cast<const uint8_t *>(reference.data()) + size_t(f) * GST_VIDEO_INFO_SIZE(&info)));
            std::string order;
            int last = -1;
            bool whole_and_in_order = true;
            for (int c = 0; c < kCaptured; ++c) {
                const std::string frame = captured.substr(c * layout.sizeimage, layout.sizeimage);
                int found = -1;
                for (int f = 0; f < kFrames && found < 0; ++f)
                    if (frames[f] == frame)
                        found = f;
                order += " " + std::to_string(found);
                if (found < 0) {
                    size_t best = SIZE_MAX, best_first = 0;
                    int nearest = 0;
                    for (int f = 0; f < kFrames; ++f) {
                        size_t differing = 0, first = SIZE_MAX;
                        for (size_t b = 0; b < frame.size(); ++b)
                            if (frame[b] != frames[f][b]) {
                                ++differing;
                                first = std::min(first, b);
                            }
                        if (differing < best) {
                            best = differing;
                            nearest = f;
                            best_first = first;
                        }
                    }
                    order += "(nearest " + std::to_string(nearest) + ": " + std::to_string(best) +
                             " bytes differ from offset " + std::to_string(best_first) + ")";
                }
                whole_and_in_order &= found > last;
                last = std::max(last, found);
            }
            EXPECT_TRUE(whole_and_in_order) << "captured frames as the pipeline's frame numbers:" << order;
        }));
    }
    for (auto &r : runs)
        r.get();
}

// A pipeline in this process, stopped and freed at the end of the scope.
class pipeline {
public:
    explicit pipeline(const std::string &description) {
        GError *err = nullptr;
        p_ = gst_parse_launch(description.c_str(), &err);
        if (err) {
            ADD_FAILURE() << description << ": " << err->message;
            g_error_free(err);
        }
    }
    ~pipeline() {
        if (p_) {
            gst_element_set_state(p_, GST_STATE_NULL);
            gst_object_unref(p_);
        }
    }
    GstElement *by_name(const char *name) {
        GstElement *e = gst_bin_get_by_name(GST_BIN(p_), name);
        gst_object_unref(e);  // the pipeline keeps it
        return e;
    }
    GstElement *element() { return p_; }
    bool play() { return p_ && gst_element_set_state(p_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE; }
    // The text of the first error within timeout_s, or "".
    std::string error(double timeout_s = 10) {
        GstBus *bus = gst_element_get_bus(p_);
        GstMessage *m = gst_bus_timed_pop_filtered(bus, GstClockTime(timeout_s * GST_SECOND), GST_MESSAGE_ERROR);
        gst_object_unref(bus);
        if (m == nullptr)
            return "";
        GError *err = nullptr;
        gst_message_parse_error(m, &err, nullptr);
        std::string text = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(m))) + ": " + err->message;
        g_error_free(err);
        gst_message_unref(m);
        return text;
    }
    guint64 frames(const char *sink) {
        guint64 n = 0;
        g_object_get(by_name(sink), "frames-published", &n, nullptr);
        return n;
    }

private:
    GstElement *p_ = nullptr;
};

bool eventually(const std::function<bool()> &cond, double timeout_s = 10) {
    for (int i = 0; i < int(timeout_s * 100); ++i) {
        if (cond())
            return true;
        usleep(10000);
    }
    return cond();
}

v4l2_pix_format format_of(int fd) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(ioctl(fd, VIDIOC_G_FMT, &f), 0) << strerror(errno);
    return f.fmt.pix;
}

// New caps mid-stream: the reader's connection ends, and the next open
// finds the new geometry. This process reads /dev/video0 through the
// preloaded library.
TEST_F(Sink, NewCapsRestartTheCameraWithTheNewSize) {
    OWC_REQUIRE_ELEMENTS("videotestsrc");
    pipeline p(
        "videotestsrc is-live=true pattern=ball ! capsfilter name=f "
        "caps=video/x-raw,format=YUY2,width=320,height=240,framerate=30/1 ! ondravewebcamsink name=s");
    ASSERT_TRUE(p.play());
    ASSERT_TRUE(eventually([&] { return p.frames("s") > 0; })) << p.error(0);
    int old_fd = open("/dev/video0", O_RDWR | O_NONBLOCK);  // reads never wait past the bounds below
    ASSERT_GE(old_fd, 0) << strerror(errno);
    EXPECT_EQ(format_of(old_fd).width, 320u);
    std::vector<uint8_t> frame(320 * 240 * 2);
    EXPECT_TRUE(eventually([&] { return read(old_fd, frame.data(), frame.size()) == ssize_t(frame.size()); }));

    GstCaps *caps = gst_caps_from_string("video/x-raw,format=NV12,width=160,height=120,framerate=30/1");
    g_object_set(p.by_name("f"), "caps", caps, nullptr);
    gst_caps_unref(caps);
    // The old connection ends: end of file or ENODEV once its frames are read.
    ssize_t n = 0;
    ASSERT_TRUE(eventually([&] {
        n = read(old_fd, frame.data(), frame.size());
        return n == 0 || (n < 0 && errno == ENODEV);
    }));
    close(old_fd);

    int fd = -1;
    ASSERT_TRUE(eventually([&] { return (fd = open("/dev/video0", O_RDWR | O_NONBLOCK)) >= 0; }));
    v4l2_pix_format f = format_of(fd);
    EXPECT_EQ(f.width, 160u);
    EXPECT_EQ(f.height, 120u);
    EXPECT_EQ(f.pixelformat, uint32_t(OWC_FOURCC_NV12));
    EXPECT_TRUE(eventually([&] { return read(fd, frame.data(), frame.size()) == ssize_t(160 * 120 * 3 / 2); }));
    close(fd);
    EXPECT_EQ(p.error(0), "");
}

// A paused pipeline already shows its first frame; playing on publishes
// each frame once, the first included.
TEST_F(Sink, PrerollShowsTheFirstFrameOnce) {
    OWC_REQUIRE_ELEMENTS("videotestsrc");
    pipeline p("videotestsrc num-buffers=5 ! video/x-raw,width=64,height=48 ! ondravewebcamsink name=s device=6");
    ASSERT_NE(gst_element_set_state(p.element(), GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    ASSERT_EQ(gst_element_get_state(p.element(), nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(p.frames("s"), 1u);
    ASSERT_TRUE(p.play());
    GstBus *bus = gst_element_get_bus(p.element());
    GstMessage *end =
        gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    EXPECT_EQ(p.frames("s"), 5u);
}

// The size rule of ondrave-webcam and the Python package: an even width,
// and an even height for NV12 and I420 (YU12). A refused size is an element
// error that names it, and nothing is served; an odd height of YUY2 is
// served with the layout's bytesperline, as the command serves it.
TEST_F(Sink, SizesFollowTheRuleOfTheOtherProducers) {
    OWC_REQUIRE_ELEMENTS("videotestsrc");
    struct row {
        const char *caps;
        const char *error;  // "": served
    };
    const row rows[] = {
        {"format=YUY2,width=321,height=240", "s: Cannot publish size 321x240: the width must be even."},
        {"format=I420,width=321,height=240", "s: Cannot publish size 321x240: the width must be even."},
        {"format=NV12,width=320,height=241",
         "s: Cannot publish size 320x241: the height must be even for NV12 and YU12."},
        {"format=YUY2,width=320,height=241", ""},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.caps);
        pipeline p(std::string("videotestsrc is-live=true ! video/x-raw,") + c.caps +
                   ",framerate=30/1 ! ondravewebcamsink name=s");
        p.play();
        if (*c.error != '\0') {
            EXPECT_EQ(p.error(), c.error);
            EXPECT_EQ(p.frames("s"), 0u);
            EXPECT_FALSE(exists(device_socket(0)));
            continue;
        }
        ASSERT_TRUE(eventually([&] { return p.frames("s") > 0; })) << p.error(0);
        int fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd, 0) << strerror(errno);
        v4l2_pix_format f = format_of(fd);
        close(fd);
        EXPECT_EQ(f.height, 241u);
        EXPECT_EQ(f.bytesperline, 640u);
        EXPECT_EQ(f.sizeimage, 640u * 241);
    }
}

// Two sinks in one pipeline serve two devices; a third on a device that is
// taken, with a directory that cannot hold the socket or with values out of
// range, is an element error that stops its pipeline and leaves no socket
// behind.
TEST_F(Sink, TwoDevicesInOnePipelineAndSettingsThatCannotWork) {
    OWC_REQUIRE_PROGRAM(v4l2, "v4l2-ctl");
    OWC_REQUIRE_ELEMENTS("videotestsrc", "videoconvert", "videoscale");
    pipeline both(
        "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! tee name=t "
        "t. ! queue ! videoconvert ! video/x-raw,format=YUY2 ! ondravewebcamsink name=a device=1 "
        "t. ! queue ! videoscale ! videoconvert ! video/x-raw,format=I420,width=160,height=120 ! "
        "ondravewebcamsink name=b device=2");
    ASSERT_TRUE(both.play());
    ASSERT_TRUE(eventually([&] { return both.frames("a") > 0 && both.frames("b") > 0; })) << both.error(0);
    struct served {
        int device;
        const char *size, *format;
    };
    for (const served &d : {served{1, "320/240", "'YUYV'"}, served{2, "160/120", "'YU12'"}}) {
        owc_test::run_result r = v4l2_ctl(d.device, {"--all"}, dir_.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("Width/Height      : ") + d.size), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("Pixel Format      : ") + d.format), std::string::npos) << r.out;
    }

    const std::string long_dir = dir_.path() + "/" + std::string(120, 'd');
    struct bad {
        const char *what;
        std::string properties;
        std::string socket;  // where no socket of the failed sink may be
        std::string message;
    };
    const bad cases[] = {
        {"device taken", "device=1", "", "another frame source is already listening on " + device_socket(1)},
        {"missing directory", "device=5 socket-dir=" + dir_.path() + "/missing", dir_.path() + "/missing",
         "cannot hold the socket of /dev/video5"},
        {"path too long", "device=5 socket-dir=" + long_dir, long_dir, "would be longer than 107 bytes"},
        {"device out of range", "device=300", "", "Device 300 with 3 slots"},
        {"slots out of range", "device=5 slots=9", owc_test::socket_dir(), "Device 5 with 9 slots"},
    };
    for (const bad &c : cases) {
        SCOPED_TRACE(c.what);
        pipeline p("videotestsrc ! video/x-raw,width=64,height=48 ! ondravewebcamsink name=third " + c.properties);
        p.play();
        std::string error = p.error();
        EXPECT_EQ(error.rfind("third: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(p.frames("third"), 0u);
        if (!c.socket.empty()) {
            EXPECT_FALSE(exists(c.socket + "/ondrave_webcam5.sock"));
        }
    }
    // The sink that holds the device still serves it.
    EXPECT_TRUE(owc_test::wait_for_socket(device_socket(1)));
    EXPECT_EQ(both.error(0), "");
}

}  // namespace
