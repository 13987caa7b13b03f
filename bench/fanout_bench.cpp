// SPDX-License-Identifier: LGPL-2.1-or-later
// One source, several consumers: publish-to-dequeue latency of 1, 2, 4 and
// 8 consumer processes at 1920x1080 and 3840x2160, 30 fps, with zero-copy
// delivery against the copy path (ONDRAVE_WEBCAM_ZEROCOPY=0) in the same
// run, and the producer's CPU time per frame against a memcpy of one frame.
//
//   fanout_bench [--quick]
//
// Latency is taken from each frame's own timestamp (the source stamps it at
// commit) to the return of VIDIOC_DQBUF; every consumer is this program
// again, a V4L2 application of its own.
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "consumer_process.h"
#include "ondrave/source.h"
#include "preloaded_self.h"

namespace {

// Each run creates one source, starts its consumer processes and waits for them to connect, then
// has a producer thread publish the same prepared frame at a fixed rate. The consumers stop by
// their own clock and answer with one line of text each, and the producer keeps going until the
// last answer is in. The program sweeps frame sizes and consumer counts, doing a zero-copy and a
// copy-path run for each pair and joining the two into one table row.
constexpr uint32_t kBuffers = 4, kFps = 30;

// With CLOCK_THREAD_CPUTIME_ID the value counts the calling thread's CPU time, so two readings can
// be subtracted only if the same thread took both.
uint64_t now_ns(clockid_t clock = CLOCK_MONOTONIC) {
    timespec ts;
    clock_gettime(clock, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Sorts its own copy, so the caller's order is kept. An even count gives the upper of the two
// middle values: {1, 2, 3, 4} yields 3.
double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A consumer: streams for `seconds`, writes its median latency in
// microseconds (after a half-second warm-up) and its frame count to `out`.
int consume(double seconds, int out) {
    const int fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
    std::vector<std::pair<void *, size_t>> maps;
    if (fd < 0 || !owc_bench::start_mmap_stream(fd, kBuffers, &maps))
        return 1;
    // The warm-up is part of the running time: 1.5 s leaves 1 s of measured frames.
    const uint64_t start = now_ns(), measure_from = start + 500000000ull, end = start + (uint64_t)(seconds * 1e9);
    std::vector<double> latency;
    while (now_ns() < end) {
        pollfd p{fd, POLLIN, 0};
        // The 100 ms limit lets the loop look at the end time again even when no frames arrive.
        // The result can be ignored because the descriptor is non-blocking and the dequeue below
        // fails if nothing is ready.
        poll(&p, 1, 100);
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (ioctl(fd, VIDIOC_DQBUF, &b) != 0)
            continue;
        const uint64_t t = now_ns();
        const uint64_t stamp = (uint64_t)b.timestamp.tv_sec * 1000000000ull + (uint64_t)b.timestamp.tv_usec * 1000ull;
        // The second test keeps the unsigned subtraction from wrapping around.
        if (t >= measure_from && t > stamp)
            latency.push_back((double)(t - stamp) / 1e3);
        // Warm-up frames are requeued as well; without this the few buffers would soon run out.
        ioctl(fd, VIDIOC_QBUF, &b);
    }
    char line[96];
    snprintf(line, sizeof line, "%.3f %zu\n", median(latency), latency.size());
    return owc_bench::answer_parent(out, line);
}

struct run_result {
    std::vector<double> latency_us;  // per consumer, median
    double producer_cpu_us = 0;      // producer thread CPU per frame
    bool ok = true;
};

run_result run(char *self, uint32_t w, uint32_t h, int consumers, bool zero_copy, double seconds) {
    owc_source_params p;
    owc_source_params_init(&p);
    p.width = w;
    p.height = h;
    p.pixelformat = V4L2_PIX_FMT_YUYV;
    p.fps_num = kFps;
    p.device = 0;
    char err[OWC_SOURCE_ERROR_MAX];
    owc_source *src = owc_source_create(&p, err, sizeof err);
    if (src == nullptr) {
        fprintf(stderr, "fanout_bench: %s\n", err);
        exit(1);
    }
    // YUYV takes two bytes per pixel, so 1920x1080 gives 4147200 bytes.
    std::vector<uint8_t> frame((size_t)w * h * 2);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = (uint8_t)(i * 7 + (i >> 11));

    std::vector<owc_bench::consumer_process> started;
    for (int c = 0; c < consumers; ++c)
        started.push_back(owc_bench::start_consumer(self, zero_copy, {std::to_string(seconds)}));
    // Frames start once every consumer is connected; the CPU count starts
    // with the measured half of the run.
    for (int i = 0; i < 5000 && owc_source_consumers(src) < (uint32_t)consumers; ++i)
        usleep(1000);
    std::atomic<bool> stop{false};
    // Needs no atomic: the producer writes it once before ending, and it is read only after the
    // join.
    double cpu_us = 0;
    std::thread producer([&] {
        const uint64_t period = 1000000000ull / kFps, start = now_ns(), measure_from = start + 700000000ull;
        uint64_t next = start, cpu_from = 0, frames = 0;
        while (!stop) {
            uint32_t cap = 0;
            uint8_t *slot = owc_source_begin(src, &cap, nullptr);
            const uint32_t len = (uint32_t)std::min<size_t>(frame.size(), cap);
            memcpy(slot, frame.data(), len);
            owc_source_commit(src, len, 0);
            if (now_ns() >= measure_from) {
                // The first frame past the mark only sets the starting reading and is not counted,
                // so the CPU time and the frame count cover the same span.
                if (cpu_from == 0)
                    cpu_from = now_ns(CLOCK_THREAD_CPUTIME_ID);
                else
                    ++frames;
            }
            // Advances from the schedule, not from the current time, so one late frame does not
            // delay those after it. When behind, the loop skips the sleep and catches up.
            next += period;
            const uint64_t t = now_ns();
            if (next > t)
                usleep((useconds_t)((next - t) / 1000));
        }
        if (frames > 0)
            cpu_us = (double)(now_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_from) / 1e3 / (double)frames;
    });
    run_result r;
    for (const owc_bench::consumer_process &c : started) {
        const std::string answer = owc_bench::finish_consumer(c);
        double lat = 0;
        size_t frames = 0;
        // A consumer that measured nothing sends "0.000 0", which parses but still counts as a
        // failure.
        if (sscanf(answer.c_str(), "%lf %zu", &lat, &frames) == 2 && frames > 0)
            r.latency_us.push_back(lat);
        else
            r.ok = false;
    }
    stop = true;
    // The join must come before the source is destroyed, since the thread publishes through it.
    producer.join();
    owc_source_destroy(src);
    r.producer_cpu_us = cpu_us;
    return r;
}

// Uses the same kind of clock as the producer's figure, so the two can be divided. Both buffers
// are filled beforehand, which keeps first-touch page faults out of the timing.
double memcpy_us(size_t bytes) {
    std::vector<uint8_t> a(bytes, 1), b(bytes, 2);
    std::vector<double> t;
    for (int i = 0; i < 15; ++i) {
        const uint64_t t0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
        memcpy(b.data(), a.data(), bytes);
        __asm__ volatile("" ::: "memory");
        t.push_back((double)(now_ns(CLOCK_THREAD_CPUTIME_ID) - t0) / 1e3);
    }
    return median(t);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], owc_bench::kConsumerFlag) == 0)
        return consume(atof(argv[2]), atoi(argv[3]));
    // Line buffering shows each row as it is finished, even when the output goes to a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string dir = owc_bench::run_preloaded(argv, OWC_BENCH_LIBRARY);
    const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    const double seconds = quick ? 1.5 : 4;
    printf(
        "Consumer processes of one %u fps source, publish-to-dequeue latency (median per consumer, us),\n"
        "zero-copy delivery against the copy path in the same run; %.1f s per run.\n",
        kFps, seconds);
    struct size {
        uint32_t w, h;
    } const sizes[] = {{1920, 1080}, {3840, 2160}};
    for (const size &z : sizes) {
        const double copy_one = memcpy_us((size_t)z.w * z.h * 2);
        printf("\n%ux%u YUYV (memcpy of a frame: %.0f us)\n", z.w, z.h, copy_one);
        printf(
            "  consumers  zero-copy best / worst   copy path worst   best/zero-copy(1)  worst/copy path  "
            "producer cpu/frame zero-copy, copy path (x memcpy)\n");
        // Stays 0 if the one-consumer runs fail, and the later rows then print 0 for that ratio.
        double single = 0;
        for (int n : {1, 2, 4, 8}) {
            const run_result zc = run(argv[0], z.w, z.h, n, true, seconds);
            const run_result cp = run(argv[0], z.w, z.h, n, false, seconds);
            if (!zc.ok || !cp.ok || zc.latency_us.empty() || cp.latency_us.empty()) {
                printf("  %9d  a consumer failed\n", n);
                continue;
            }
            const double best = *std::min_element(zc.latency_us.begin(), zc.latency_us.end());
            const double worst = *std::max_element(zc.latency_us.begin(), zc.latency_us.end());
            const double copy_worst = *std::max_element(cp.latency_us.begin(), cp.latency_us.end());
            // The one-consumer row therefore shows 1.000x; a later best of 60 us against 50 us
            // shows 1.200x.
            if (n == 1)
                single = best;
            printf("  %9d  %9.0f / %-9.0f   %15.0f   %15.3fx  %15.3fx  %8.2fx, %.2fx\n", n, best, worst, copy_worst,
                   single > 0 ? best / single : 0, worst / copy_worst, zc.producer_cpu_us / copy_one,
                   cp.producer_cpu_us / copy_one);
        }
        printf("  targets: best/zero-copy(1) <= 1.20x, worst/copy path <= 1.00x, producer cpu no worse than before\n");
    }
    owc_bench::remove_private_dir(dir);
    return 0;
}
