// SPDX-License-Identifier: LGPL-2.1-or-later
// Four consumers of one 1080p60 source, one of which dequeues every buffer
// and never queues one again: frames per second of each of the others,
// as a ratio of the rate the source published in the same run. Run once
// with zero-copy delivery and once on the copy path (ONDRAVE_WEBCAM_ZEROCOPY=0).
//
//   consumers_bench [SECONDS]        (default 5)
//
// The source runs in this (preloaded) process; every consumer is this
// program again, executed as a V4L2 application of its own.
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "consumer_process.h"
#include "ondrave/source.h"
#include "preloaded_self.h"

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080, kFps = 60;
constexpr uint32_t kBuffers = 4;
constexpr int kConsumers = 4;

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// A consumer: streams for `seconds` and writes its frame count (after a
// half-second warm-up) and measured time to `out`. A holder dequeues every
// buffer and keeps them.
int consume(bool holder, double seconds, int out) {
    const int fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
    std::vector<std::pair<void *, size_t>> maps;
    if (fd < 0 || !owc_bench::start_mmap_stream(fd, kBuffers, &maps))
        return 1;
    const double start = now_s(), measure_from = start + 0.5, end = start + seconds;
    long frames = 0, held = 0;
    double first = 0, last = 0;
    while (now_s() < end) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 100);
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if ((holder && held == kBuffers) || ioctl(fd, VIDIOC_DQBUF, &b) != 0)
            continue;
        if (holder) {
            ++held;
            continue;
        }
        const double t = now_s();
        if (t >= measure_from) {
            if (frames == 0)
                first = t;
            last = t;
            ++frames;
        }
        ioctl(fd, VIDIOC_QBUF, &b);
    }
    char line[128];
    snprintf(line, sizeof line, "%ld %.6f %ld\n", frames > 1 ? frames - 1 : 0, last - first, held);
    return owc_bench::answer_parent(out, line);
}

struct result {
    double fps = 0;
    long held = 0;
    bool ok = false;
};

// One run: the source publishing at 60 fps, four consumer processes.
std::vector<result> run(char *self, const char *zero_copy, double seconds, double *published_fps) {
    owc_source_params p;
    owc_source_params_init(&p);
    p.width = kWidth;
    p.height = kHeight;
    p.pixelformat = V4L2_PIX_FMT_YUYV;
    p.fps_num = kFps;
    char err[OWC_SOURCE_ERROR_MAX];
    owc_source *src = owc_source_create(&p, err, sizeof err);
    if (src == nullptr) {
        fprintf(stderr, "consumers_bench: %s\n", err);
        exit(1);
    }
    std::vector<uint8_t> frame((size_t)kWidth * kHeight * 2);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = (uint8_t)(i * 7 + (i >> 11));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    double publish_start = 0, publish_end = 0;
    std::thread producer([&] {
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        publish_start = now_s();
        while (!stop) {
            uint32_t cap = 0;
            uint8_t *slot = owc_source_begin(src, &cap, nullptr);
            memcpy(slot, frame.data(), frame.size() < cap ? frame.size() : cap);
            owc_source_commit(src, (uint32_t)(frame.size() < cap ? frame.size() : cap), 0);
            sent.fetch_add(1);
            next.tv_nsec += 1000000000L / kFps;
            if (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
        publish_end = now_s();
    });

    char secs[32];
    snprintf(secs, sizeof secs, "%.3f", seconds);
    std::vector<owc_bench::consumer_process> started;
    for (int c = 0; c < kConsumers; ++c)
        started.push_back(owc_bench::start_consumer(self, zero_copy[0] == '1', {c == 0 ? "hold" : "normal", secs}));
    std::vector<result> results(kConsumers);
    for (int c = 0; c < kConsumers; ++c) {
        const std::string answer = owc_bench::finish_consumer(started[(size_t)c]);
        long frames = 0, held = 0;
        double span = 0;
        if (sscanf(answer.c_str(), "%ld %lf %ld", &frames, &span, &held) == 3)
            results[c] = {span > 0 ? (double)frames / span : 0, held, true};
    }
    stop = true;
    producer.join();
    *published_fps = (double)sent.load() / (publish_end - publish_start);
    owc_source_destroy(src);
    return results;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], owc_bench::kConsumerFlag) == 0)
        return consume(strcmp(argv[2], "hold") == 0, atof(argv[3]), atoi(argv[4]));
    const std::string dir = owc_bench::run_preloaded(argv, OWC_BENCH_LIBRARY);
    const double seconds = argc > 1 ? atof(argv[1]) : 5;
    printf(
        "Four consumers of one %ux%u YUYV source at %u fps; consumer 1 dequeues its %u buffers and "
        "never queues them again. %.0f s per run.\n",
        kWidth, kHeight, kFps, kBuffers, seconds);
    for (const char *zero_copy : {"1", "0"}) {
        double published = 0;
        const std::vector<result> results = run(argv[0], zero_copy, seconds, &published);
        printf("\n%s (source published %.2f fps)\n",
               zero_copy[0] == '1' ? "zero-copy delivery" : "copy path (ONDRAVE_WEBCAM_ZEROCOPY=0)", published);
        for (int c = 0; c < kConsumers; ++c) {
            if (!results[c].ok)
                printf("  consumer %d: failed\n", c + 1);
            else if (c == 0)
                printf("  consumer 1: holds %ld of %u buffers\n", results[c].held, kBuffers);
            else
                printf("  consumer %d: %6.2f fps = %.3f x the source's rate\n", c + 1, results[c].fps,
                       results[c].fps / published);
        }
    }
    owc_bench::remove_private_dir(dir);
    return 0;
}
