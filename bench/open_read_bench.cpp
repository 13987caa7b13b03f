// SPDX-License-Identifier: LGPL-2.1-or-later
// Device open latency against a running frame source, and the cost of one
// read() of a 1920x1080 YUYV frame, with the library preloaded. Baselines
// from the same run: open+close of a regular file and a bare connect+close
// to the same socket for the open; memcpy of the same bytes for the read.
// The program re-executes itself with LD_PRELOAD and a private socket
// directory, so it is run as plain `open_read_bench`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ondrave/protocol/paths.h"
#include "ondrave/source.h"
#include "preloaded_self.h"

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kFrameBytes = kWidth * kHeight * 2;

owc_source *g_source = nullptr;
std::string g_socket;
std::string g_regular_file;

void BM_OpenCloseDevice(benchmark::State &state) {
    for (auto _ : state) {
        const int fd = open("/dev/video0", O_RDWR);
        if (fd < 0) {
            state.SkipWithError("device open failed");
            break;
        }
        close(fd);
    }
}

void BM_OpenCloseRegularFile(benchmark::State &state) {
    for (auto _ : state) {
        const int fd = open(g_regular_file.c_str(), O_RDONLY);
        benchmark::DoNotOptimize(fd);
        close(fd);
    }
}

void BM_ConnectCloseSameSocket(benchmark::State &state) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, g_socket.c_str(), g_socket.size());
    for (auto _ : state) {
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            state.SkipWithError("connect failed");
            close(s);
            break;
        }
        close(s);
    }
}

double seconds_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Only the read() is timed; publishing the next frame is not.
void BM_ReadFrame1080p(benchmark::State &state) {
    const int fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        state.SkipWithError("device open failed");
        return;
    }
    std::vector<uint8_t> dst(kFrameBytes, 1);
    (void)!read(fd, dst.data(), dst.size());  // starts streaming
    for (auto _ : state) {
        uint32_t capacity = 0;
        owc_source_begin(g_source, &capacity, nullptr);
        owc_source_commit(g_source, kFrameBytes, 0);
        const double t0 = seconds_now();
        const ssize_t n = read(fd, dst.data(), dst.size());
        const double t1 = seconds_now();
        if (n != (ssize_t)kFrameBytes) {
            state.SkipWithError("short read");
            break;
        }
        benchmark::DoNotOptimize(dst.data());
        state.SetIterationTime(t1 - t0);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kFrameBytes);
    close(fd);
}

void BM_Memcpy1080p(benchmark::State &state) {
    std::vector<uint8_t> src(kFrameBytes, 2), dst(kFrameBytes, 1);
    for (auto _ : state) {
        const double t0 = seconds_now();
        memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
        const double t1 = seconds_now();
        state.SetIterationTime(t1 - t0);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kFrameBytes);
}

// What reading frames with pread from the staging object would cost, the
// way an object that is not sealed against shrinking could be read without
// risking SIGBUS; the library maps sealed objects and refuses others.
void BM_PreadFrame1080p(benchmark::State &state) {
    const int fd = memfd_create("pread-bench", MFD_CLOEXEC);
    std::vector<uint8_t> dst(kFrameBytes, 1);
    if (fd < 0 || ftruncate(fd, kFrameBytes) != 0 || pwrite(fd, dst.data(), dst.size(), 0) != (ssize_t)kFrameBytes) {
        state.SkipWithError("memfd");
        return;
    }
    for (auto _ : state) {
        const double t0 = seconds_now();
        const ssize_t n = pread(fd, dst.data(), dst.size(), 0);
        benchmark::ClobberMemory();
        const double t1 = seconds_now();
        if (n != (ssize_t)kFrameBytes) {
            state.SkipWithError("short pread");
            break;
        }
        state.SetIterationTime(t1 - t0);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kFrameBytes);
    close(fd);
}

BENCHMARK(BM_OpenCloseDevice)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCloseRegularFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectCloseSameSocket)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFrame1080p)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy1080p)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreadFrame1080p)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Prints the ratios against the baselines after the usual table.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ratio = [&](const char *a, const char *b) {
            if (times_.count(a) && times_.count(b) && times_[b] > 0)
                printf("  %-28s / %-28s = %8.2f\n", a, b, times_[a] / times_[b]);
        };
        printf("\nRatios (same run):\n");
        ratio("BM_OpenCloseDevice", "BM_OpenCloseRegularFile");
        ratio("BM_OpenCloseDevice", "BM_ConnectCloseSameSocket");
        ratio("BM_ReadFrame1080p", "BM_Memcpy1080p");
        ratio("BM_PreadFrame1080p", "BM_Memcpy1080p");
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
    const std::string dir = owc_bench::run_preloaded(argv, OWC_BENCH_LIBRARY);
    benchmark::Initialize(&argc, argv);

    owc_source_params p;
    owc_source_params_init(&p);
    p.width = kWidth;
    p.height = kHeight;
    p.pixelformat = 0x56595559;  // YUYV
    p.n_slots = 1;               // every read copies the same slot, like the memcpy baseline
    p.device = 0;
    p.socket_dir = dir.c_str();
    char error[OWC_SOURCE_ERROR_MAX] = "";
    g_source = owc_source_create(&p, error, sizeof error);
    if (g_source == nullptr) {
        fprintf(stderr, "frame source: %s\n", error);
        return 1;
    }
    g_socket = owc_source_socket_path(g_source);
    g_regular_file = dir + "/regular";
    close(open(g_regular_file.c_str(), O_CREAT | O_WRONLY, 0600));

    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    owc_source_destroy(g_source);
    owc_bench::remove_private_dir(dir);
    return 0;
}
