// SPDX-License-Identifier: LGPL-2.1-or-later
// What ondravewebcamsink costs per 1080p frame: one buffer pushed into the
// sink (GStreamer's base sink, the frame map, the copy into the slot and
// the commit), against a memcpy of the frame's bytes in the same run.
// Nobody reads the device; sync is off, so no clock waits are counted.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gst/video/video.h>

#include "ratio_reporter.h"
#include "webcam_sink.h"

namespace {

std::string g_socket_dir;

// A sink fed through a pad of our own, so that each push is the sink's
// work and nothing else.
class fed_sink {
public:
    fed_sink(const char *format, int width, int height, guint slots) {
        sink_ = gst_element_factory_make(GST_ONDRAVE_WEBCAM_SINK_NAME, nullptr);
        g_object_set(sink_, "socket-dir", g_socket_dir.c_str(), "slots", slots, "sync", FALSE, "qos", FALSE, "async",
                     FALSE, nullptr);
        gst_object_ref_sink(sink_);
        src_ = gst_pad_new("src", GST_PAD_SRC);
        GstPad *sinkpad = gst_element_get_static_pad(sink_, "sink");
        gst_pad_set_active(src_, TRUE);
        gst_pad_link(src_, sinkpad);
        gst_object_unref(sinkpad);
        gst_element_set_state(sink_, GST_STATE_PLAYING);

        GstVideoInfo info;
        gst_video_info_set_format(&info, gst_video_format_from_string(format), width, height);
        GstCaps *caps = gst_video_info_to_caps(&info);
        gst_pad_push_event(src_, gst_event_new_stream_start("bench"));
        gst_pad_push_event(src_, gst_event_new_caps(caps));
        gst_caps_unref(caps);
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        gst_pad_push_event(src_, gst_event_new_segment(&segment));

        bytes_ = GST_VIDEO_INFO_SIZE(&info);
        buffer_ = gst_buffer_new_allocate(nullptr, bytes_, nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer_, &map, GST_MAP_WRITE);
        memset(map.data, 0x80, map.size);
        gst_buffer_unmap(buffer_, &map);
        gst_buffer_add_video_meta_full(buffer_, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(&info), width, height,
                                       GST_VIDEO_INFO_N_PLANES(&info), info.offset, info.stride);
    }
    ~fed_sink() {
        gst_buffer_unref(buffer_);
        gst_element_set_state(sink_, GST_STATE_NULL);
        gst_object_unref(src_);
        gst_object_unref(sink_);
    }
    bool push() {
        GST_BUFFER_PTS(buffer_) = pts_;
        pts_ += GST_SECOND / 60;
        return gst_pad_push(src_, gst_buffer_ref(buffer_)) == GST_FLOW_OK;
    }
    size_t bytes() const { return bytes_; }
    guint64 published() const {
        guint64 n = 0;
        g_object_get(sink_, "frames-published", &n, nullptr);
        return n;
    }

private:
    GstElement *sink_ = nullptr;
    GstPad *src_ = nullptr;
    GstBuffer *buffer_ = nullptr;
    size_t bytes_ = 0;
    GstClockTime pts_ = 0;
};

const char *const kFormats[] = {"YUY2", "NV12", "I420"};

void BM_SinkFrame(benchmark::State &state) {
    fed_sink sink(kFormats[state.range(0)], 1920, 1080, guint(state.range(1)));
    for (auto _ : state)
        if (!sink.push()) {
            state.SkipWithError("the sink refused a frame");
            break;
        }
    if (sink.published() != uint64_t(state.iterations()))
        state.SkipWithError("the sink did not publish every frame");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sink.bytes()));
}

// The baseline: the frame's bytes copied into as many destinations, in
// turn, as the sink has slots, so that both write the same memory.
void BM_MemcpyFrame(benchmark::State &state) {
    GstVideoInfo info;
    gst_video_info_set_format(&info, gst_video_format_from_string(kFormats[state.range(0)]), 1920, 1080);
    std::vector<uint8_t> from(GST_VIDEO_INFO_SIZE(&info), 0x80);
    std::vector<std::vector<uint8_t>> to(size_t(state.range(1)), std::vector<uint8_t>(from.size()));
    size_t next = 0;
    for (auto _ : state) {
        memcpy(to[next].data(), from.data(), from.size());
        benchmark::DoNotOptimize(to[next].data());
        benchmark::ClobberMemory();
        next = (next + 1) % to.size();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from.size()));
}

// Formats 0..2 (kFormats), with one slot and with the default three.
BENCHMARK(BM_MemcpyFrame)->ArgsProduct({{0, 1, 2}, {1, 3}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SinkFrame)->ArgsProduct({{0, 1, 2}, {1, 3}})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    gst_init(&argc, &argv);
    gst_ondrave_webcam_sink_register(nullptr);
    char dir[] = "/tmp/owc-sink-bench.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    g_socket_dir = dir;
    benchmark::Initialize(&argc, argv);
    owc_bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nRatios, same run (1920x1080; memcpy into as many buffers as the sink has slots):\n");
    for (int i = 0; i < 3; ++i)
        for (int slots : {1, 3}) {
            std::string label = std::string("sink frame vs memcpy, ") + kFormats[i] + ", " + std::to_string(slots) +
                                (slots == 1 ? " slot" : " slots");
            std::string args = std::to_string(i) + "/" + std::to_string(slots);
            owc_bench::print_ratio(reporter, label.c_str(), "BM_SinkFrame/" + args, "BM_MemcpyFrame/" + args,
                                   "  target <= 1.2x");
        }
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
