// SPDX-License-Identifier: LGPL-2.1-or-later
// The frame source of the side-by-side benchmark on our C API: YUYV frames
// at a paced rate, each written and stamped as frame_stamp.h says, exactly
// the per-frame work of the PipeWire producer. It publishes only while a
// consumer is connected, as a PipeWire source runs only while linked.
//
// Usage: stamp_source --socket-dir DIR --size WxH [--fps N] [--slots N] [--pipewire 1]
// --pipewire 1 also publishes the camera as a PipeWire node, and publishes
// all the time, since PipeWire's consumers are not counted.
// Paced on an absolute CLOCK_MONOTONIC schedule (at most 1000 fps); a frame
// that is late by more than a period restarts the schedule from now.
// Stops on SIGINT or SIGTERM and prints "PRODUCER frames=N" on stderr.
#include <errno.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frame_stamp.h"
#include "ondrave/source.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

[[noreturn]] void usage() {
    fprintf(stderr, "usage: stamp_source --socket-dir DIR --size WxH [--fps N] [--slots N] [--pipewire 1]\n");
    exit(2);
}

void sleep_until(uint64_t t_ns) {
    const timespec ts{time_t(t_ns / 1000000000ull), long(t_ns % 1000000000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !g_stop) {
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir;
    unsigned width = 0, height = 0, fps = 30, slots = OWC_SOURCE_DEFAULT_SLOTS, pipewire = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char *v = argv[i + 1];
        if (a == "--socket-dir")
            dir = v;
        else if (a == "--size") {
            if (sscanf(v, "%ux%u", &width, &height) != 2)
                usage();
        } else if (a == "--fps")
            fps = unsigned(atoi(v));
        else if (a == "--slots")
            slots = unsigned(atoi(v));
        else if (a == "--pipewire")
            pipewire = unsigned(atoi(v));
        else
            usage();
    }
    if (argc % 2 == 0 || dir.empty() || width == 0 || height == 0 || fps == 0 || fps > 1000)
        usage();

    owc_source_params p;
    owc_source_params_init(&p);
    p.width = width;
    p.height = height;
    p.pixelformat = V4L2_PIX_FMT_YUYV;
    p.fps_num = fps;
    p.fps_den = 1;
    p.n_slots = slots;
    p.device = 0;
    p.socket_dir = dir.c_str();
    p.pipewire = pipewire;
    char error[OWC_SOURCE_ERROR_MAX] = "";
    owc_source *source = owc_source_create(&p, error, sizeof error);
    if (source == nullptr) {
        fprintf(stderr, "stamp_source: %s\n", error);
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    const size_t size = size_t(width) * height * 2;
    std::vector<uint8_t> pattern(size);
    stamp_fill_pattern(pattern.data(), size);
    fprintf(stderr, "stamp_source: %ux%u YUYV at %u fps on %s\n", width, height, fps, owc_source_socket_path(source));

    const uint64_t period = 1000000000ull / fps;
    uint64_t frames = 0, due = 0;
    while (!g_stop) {
        if (!pipewire && owc_source_consumers(source) == 0) {
            usleep(1000);
            due = 0;
            continue;
        }
        if (due == 0)
            due = stamp_now_ns();
        uint32_t capacity = 0;
        uint64_t seq = 0;
        uint8_t *slot = owc_source_begin(source, &capacity, &seq);
        const size_t n = size < capacity ? size : capacity;
        const uint64_t t = stamp_write_frame(slot, n, pattern.data(), seq);
        owc_source_commit(source, uint32_t(n), t);
        ++frames;
        due += period;
        const uint64_t now = stamp_now_ns();
        if (now > due + period)
            due = now;  // late by more than a period: restart the schedule
        else
            sleep_until(due);
    }
    fprintf(stderr, "PRODUCER frames=%llu\n", (unsigned long long)frames);
    owc_source_destroy(source);
    return 0;
}
