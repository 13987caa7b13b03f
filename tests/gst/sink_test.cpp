// ondravewebcamsink in real pipelines: gst-launch-1.0 with the plugin from
// the build tree, pipelines built in this (preloaded) process, and real
// V4L2 clients reading what the element publishes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gst/video/video.h>

#include "harness.h"
#include "ondrave/frame_layout.h"
#include "webcam_sink.h"

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string device_socket(int device) { return owc_test::socket_dir() + "/ondrave_webcam" + std::to_string(device) + ".sock"; }

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// gst-launch-1.0 with our plugin found in the build tree, and a registry
// of its own.
owc_test::run_result gst_launch(const std::string &pipeline, const std::string &cwd, double timeout_s = 60)
{
    owc_test::run_options o;
    o.argv = {"/bin/sh", "-c", "exec gst-launch-1.0 -q " + pipeline};
    o.env = {{"GST_PLUGIN_PATH", OWC_GST_PLUGIN_DIR}, {"GST_REGISTRY", OWC_GST_REGISTRY}};
    o.cwd = cwd;
    o.timeout_s = timeout_s;
    return owc_test::run(o);
}

owc_test::run_result v4l2_ctl(int device, std::vector<std::string> args, const std::string &cwd)
{
    owc_test::run_options o;
    o.argv = {"v4l2-ctl", "-d", "/dev/video" + std::to_string(device)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"ONDRAVE_WEBCAM_DEVICE", std::to_string(device)}};
    o.cwd = cwd;
    o.timeout_s = 30;
    return owc_test::run(o);
}

// One GStreamer frame (GStreamer's strides and offsets) in our layout.
std::string to_our_layout(const GstVideoInfo &info, const owc_frame_layout &layout, const uint8_t *frame)
{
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

class Sink : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gst_init(nullptr, nullptr);
        gst_ondrave_webcam_sink_register(nullptr);
    }
    owc_test::temp_dir dir_;
};

// Frames reach a V4L2 client byte for byte as the same pipeline writes them
// to a file, at widths where GStreamer pads its rows and we do not.
TEST_F(Sink, V4l2CtlCapturesTheFramesThePipelineProduced)
{
    OWC_REQUIRE_PROGRAM(v4l2, "v4l2-ctl");
    struct row {
        const char *format;
        GstVideoFormat gst_format;
        uint32_t fourcc;
        uint32_t width, height;
        int device;
    };
    const row rows[] = {
        {"YUY2", GST_VIDEO_FORMAT_YUY2, OWC_FOURCC_YUYV, 321, 240, 1},
        {"NV12", GST_VIDEO_FORMAT_NV12, OWC_FOURCC_NV12, 322, 240, 2},
        {"I420", GST_VIDEO_FORMAT_I420, OWC_FOURCC_YU12, 642, 480, 3},
    };
    constexpr int kFrames = 45, kCaptured = 5;
    std::vector<std::future<void>> runs;
    for (const row &r : rows) {
        runs.push_back(std::async(std::launch::async, [&, r] {
            SCOPED_TRACE(r.format);
            const std::string caps = std::string("video/x-raw,format=") + r.format + ",width=" +
                                     std::to_string(r.width) + ",height=" + std::to_string(r.height) +
                                     ",framerate=30/1";
            const std::string src = "videotestsrc pattern=ball num-buffers=" + std::to_string(kFrames) + " ! " + caps;
            const std::string ref = std::string("ref-") + r.format + ".raw";
            const std::string cap = std::string("cap-") + r.format + ".raw";
            ASSERT_EQ(gst_launch(src + " ! filesink location=" + ref, dir_.path()).status, 0);

            auto served = std::async(std::launch::async, [&] {
                return gst_launch(src + " ! ondravewebcamsink device=" + std::to_string(r.device), dir_.path());
            });
            ASSERT_TRUE(owc_test::wait_for_socket(device_socket(r.device)));
            owc_test::run_result got = v4l2_ctl(r.device,
                                                {"--stream-mmap", "--stream-count=" + std::to_string(kCaptured),
                                                 "--stream-to=" + cap},
                                                dir_.path());
            EXPECT_EQ(got.status, 0) << got.err;
            owc_test::run_result pipeline = served.get();
            EXPECT_EQ(pipeline.status, 0) << pipeline.err;
            EXPECT_FALSE(exists(device_socket(r.device)));

            GstVideoInfo info;
            gst_video_info_set_format(&info, r.gst_format, r.width, r.height);
            owc_frame_layout layout;
            ASSERT_TRUE(owc_frame_layout_of(r.fourcc, r.width, r.height, &layout));
            ASSERT_NE(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0), int(layout.planes[0].stride));
            const std::string reference = read_file(dir_.path() + "/" + ref);
            const std::string captured = read_file(dir_.path() + "/" + cap);
            ASSERT_EQ(reference.size(), kFrames * GST_VIDEO_INFO_SIZE(&info));
            ASSERT_EQ(captured.size(), kCaptured * layout.sizeimage);
            // Each captured frame is one of the pipeline's, in order.
            int next = 0;
            for (int c = 0; c < kCaptured; ++c) {
                const std::string frame = captured.substr(c * layout.sizeimage, layout.sizeimage);
                while (next < kFrames &&
                       to_our_layout(info, layout,
                                     reinterpret_cast<const uint8_t *>(reference.data()) +
                                         size_t(next) * GST_VIDEO_INFO_SIZE(&info)) != frame)
                    ++next;
                EXPECT_LT(next, kFrames) << "captured frame " << c << " is none of the pipeline's frames";
                ++next;
            }
        }));
    }
    for (auto &r : runs)
        r.get();
}

}  // namespace
