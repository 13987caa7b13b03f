// SPDX-License-Identifier: LGPL-2.1-or-later
// What a frame source costs: 1920x1080 YUYV at 60 fps served to 8
// consumers, with the source's CPU share (process CPU time over wall time)
// next to a same-run baseline that only memcpy's the same bytes per frame at
// the same pace. The consumers live in a child process, so the share counts
// the producer and the server thread only. Figures, not verdicts.

#include <benchmark/benchmark.h>
#include <poll.h>

#include <cstring>
#include <thread>
#include <vector>

#include "ondrave/source.h"
#include "ondrave/test_pattern.h"
#include "pattern.h"
#include "support.h"

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080, kFps = 60, kConsumers = 8;
constexpr double kSeconds = 2.0;

uint64_t clock_ns(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

struct share {
    double cpu_s = 0, wall_s = 0;
    double ratio() const { return wall_s > 0 ? cpu_s / wall_s : 0; }
};

// Runs step() kFps times a second for kSeconds and measures this process.
template <typename F>
share paced(F step) {
    const uint64_t period = 1000000000u / kFps;
    const uint64_t frames = uint64_t(kSeconds * kFps);
    uint64_t cpu0 = clock_ns(CLOCK_PROCESS_CPUTIME_ID), wall0 = clock_ns(CLOCK_MONOTONIC);
    for (uint64_t k = 1; k <= frames; ++k) {
        step(k);
        uint64_t due = wall0 + k * period;
        timespec ts{time_t(due / 1000000000u), long(due % 1000000000u)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
    share s;
    s.cpu_s = double(clock_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / 1e9;
    s.wall_s = double(clock_ns(CLOCK_MONOTONIC) - wall0) / 1e9;
    return s;
}

// Child process: kConsumers threads, each doing what the preload library
// does per frame: wait for the doorbell, drain it, copy the newest frame
// out with the seqlock read. Writes the total frames copied to report_fd.
[[noreturn]] void run_consumers(const std::string &path, int report_fd) {
    std::vector<std::thread> threads;
    std::atomic<uint64_t> copied{0};
    for (uint32_t i = 0; i < kConsumers; ++i) {
        threads.emplace_back([&] {
            owc_test::consumer c;
            if (!owc_test::eventually([&] { return c.open(path); }))
                return;
            owc_test::consumer::frame f;
            f.data.reserve(c.config.slot_size);
            uint64_t last = 0;
            pollfd p{c.fd, POLLIN, 0};
            for (;;) {
                if (poll(&p, 1, 5000) <= 0)
                    break;
                char buf[64];
                ssize_t n;
                while ((n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
                }
                if (n == 0)
                    break;  // the source went away
                if (c.latest_seq() != last && c.read_latest(f)) {
                    last = f.seq;
                    ++copied;
                }
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    uint64_t total = copied.load();
    ssize_t ignored = write(report_fd, &total, sizeof total);
    (void)ignored;
    _exit(0);
}

// arg 0: the CLI's test pattern; arg 1: a ready frame copied into the slot,
// as an application feeding its own frames would.
void BM_Serve1080p60To8Consumers(benchmark::State &state) {
    const bool pattern = state.range(0) == 0;
    owc::cli::frame_geometry geo = owc::cli::make_geometry(kWidth, kHeight, OWC_FOURCC_YUYV);
    owc::cli::pattern_renderer renderer(geo, {});
    std::vector<uint8_t> ready(geo.sizeimage), sink(geo.sizeimage);
    renderer.render(ready.data(), 1);

    for (auto _ : state) {
        owc_test::temp_dir dir;
        int report[2];
        if (pipe(report) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        std::string path = dir / "ondrave_webcam0.sock";
        pid_t pid = fork();
        if (pid == 0) {
            close(report[0]);
            run_consumers(path, report[1]);
        }
        close(report[1]);

        owc_source_params p;
        owc_source_params_init(&p);
        p.width = kWidth;
        p.height = kHeight;
        p.pixelformat = OWC_FOURCC_YUYV;
        p.fps_num = kFps;
        p.device = 0;
        p.socket_dir = dir.path().c_str();
        char err[OWC_SOURCE_ERROR_MAX];
        owc_source *src = owc_source_create(&p, err, sizeof err);
        if (!src) {
            state.SkipWithError(err);
            return;
        }
        owc_test::eventually([&] { return owc_source_consumers(src) == kConsumers; });
        uint32_t consumers = owc_source_consumers(src);

        share source = paced([&](uint64_t) {
            uint32_t cap;
            uint64_t seq;
            uint8_t *slot = owc_source_begin(src, &cap, &seq);
            if (pattern)
                renderer.render(slot, seq);
            else
                memcpy(slot, ready.data(), geo.sizeimage);
            owc_source_commit(src, geo.sizeimage, 0);
        });
        owc_source_destroy(src);
        uint64_t copied = 0;
        if (read(report[0], &copied, sizeof copied) != sizeof copied)
            copied = 0;
        close(report[0]);
        waitpid(pid, nullptr, 0);

        // Baseline in the same run: the bare copy of one frame per period.
        share baseline = paced([&](uint64_t k) {
            memcpy(sink.data(), ready.data(), geo.sizeimage);
            sink[k % sink.size()] ^= 1;
            benchmark::DoNotOptimize(sink.data());
        });

        state.counters["consumers"] = consumers;
        state.counters["source_cpu_%"] = 100.0 * source.ratio();
        state.counters["memcpy_cpu_%"] = 100.0 * baseline.ratio();
        state.counters["source/memcpy"] = baseline.ratio() > 0 ? source.ratio() / baseline.ratio() : 0;
        state.counters["fps_published"] = kSeconds * kFps / source.wall_s;
        state.counters["fps_per_consumer"] = double(copied) / kConsumers / source.wall_s;
    }
    state.SetLabel(pattern ? "bars pattern" : "copy-in frames");
}
BENCHMARK(BM_Serve1080p60To8Consumers)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The unpaced cost of one frame: a 1080p YUYV memcpy, and one pattern frame.
void BM_MemcpyFrame(benchmark::State &state) {
    std::vector<uint8_t> a(kWidth * kHeight * 2, 7), b(a.size());
    for (auto _ : state) {
        memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

void BM_RenderPatternFrame(benchmark::State &state) {
    owc::cli::frame_geometry geo = owc::cli::make_geometry(kWidth, kHeight, OWC_FOURCC_YUYV);
    owc::cli::pattern_renderer renderer(geo, {});
    std::vector<uint8_t> frame(geo.sizeimage);
    uint64_t n = 0;
    for (auto _ : state) {
        renderer.render(frame.data(), ++n);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
BENCHMARK(BM_RenderPatternFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
