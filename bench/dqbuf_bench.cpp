// SPDX-License-Identifier: LGPL-2.1-or-later
// What one VIDIOC_DQBUF costs an application, against the floor it cannot
// beat: a memcpy of the same bytes between two shared mappings, measured in
// the same run; what a frame source costs whose staging object is not
// sealed (frames read with pread) against the same source with the object
// sealed (frames read through the mapping); and how long a thread blocked in poll() takes to get a
// frame after the source commits it, against a bare one-byte Unix-socket
// wake-up. Runs with the library preloaded: the first start re-executes
// itself with LD_PRELOAD and a private socket directory.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ondrave/source.h"
#include "preloaded_self.h"
#include "ratio_reporter.h"
#if OWC_BENCH_CONTRACT_SOURCE
#include "raw_source.h"
#endif

namespace {

constexpr uint32_t kBuffers = 2;
constexpr uint32_t kSlots = 3;

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void die(const char *what) {
    fprintf(stderr, "dqbuf_bench: %s: %s\n", what, strerror(errno));
    exit(1);
}

// A streaming device on our own in-process source (or on a contract-only
// one, which has no zero-copy delivery, with its staging object sealed or
// not): pool mapped, every buffer queued, STREAMON done.
struct device {
    owc_source *source = nullptr;
#if OWC_BENCH_CONTRACT_SOURCE
    std::unique_ptr<owc_test::raw_source> contract;
    std::vector<uint8_t> content;
#endif
    int fd = -1;
    uint32_t frame = 0;

    device(uint32_t width, uint32_t height) {
        make_our_source(width, height);
        start();
    }
#if OWC_BENCH_CONTRACT_SOURCE
    device(uint32_t width, uint32_t height, owc_test::staging_seal seal) {
        owc_test::raw_config rc;
        rc.width = width;
        rc.height = height;
        rc.n_slots = kSlots;
        frame = rc.slot_size = rc.sizeimage = width * height * 2;
        rc.bytesperline = width * 2;
        rc.seal = seal;
        contract = std::make_unique<owc_test::raw_source>(rc);
        content.assign(frame, 0x80);
        for (uint32_t i = 0; i < kSlots; ++i)
            publish();
        start();
    }
#endif

    void make_our_source(uint32_t width, uint32_t height) {
        owc_source_params p;
        owc_source_params_init(&p);
        p.width = width;
        p.height = height;
        p.pixelformat = V4L2_PIX_FMT_YUYV;
        p.n_slots = kSlots;
        p.device = 0;
        char error[OWC_SOURCE_ERROR_MAX] = "";
        source = owc_source_create(&p, error, sizeof error);
        if (source == nullptr) {
            fprintf(stderr, "dqbuf_bench: frame source: %s\n", error);
            exit(1);
        }
        // Fill every slot once so that later frames cost the source nothing.
        frame = width * height * 2;
        for (uint32_t i = 0; i < kSlots; ++i) {
            uint32_t capacity = 0;
            uint8_t *slot = owc_source_begin(source, &capacity, nullptr);
            memset(slot, 0x80 + i, capacity);
            owc_source_commit(source, frame, 0);
        }
    }

    size_t consumers() {
#if OWC_BENCH_CONTRACT_SOURCE
        if (contract)
            return contract->consumers();
#endif
        return owc_source_consumers(source);
    }

    void start() {
        fd = open("/dev/video0", O_RDWR);
        if (fd < 0)
            die("open /dev/video0 (is the library preloaded?)");
        for (int i = 0; i < 5000 && consumers() < 1; ++i)
            usleep(1000);
        v4l2_requestbuffers req{};
        req.count = kBuffers;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (ioctl(fd, VIDIOC_REQBUFS, &req) != 0)
            die("VIDIOC_REQBUFS");
        for (uint32_t i = 0; i < kBuffers; ++i)
            qbuf(i);
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (ioctl(fd, VIDIOC_STREAMON, &type) != 0)
            die("VIDIOC_STREAMON");
    }
    ~device() {
        close(fd);
        owc_source_destroy(source);
    }

    // For the contract-only source this writes the whole frame; it is never
    // inside the measured time.
    void publish() {
#if OWC_BENCH_CONTRACT_SOURCE
        if (contract) {
            contract->publish(content.data(), frame);
            return;
        }
#endif
        uint32_t capacity = 0;
        owc_source_begin(source, &capacity, nullptr);
        owc_source_commit(source, frame, 0);
    }
    void qbuf(uint32_t index) {
        v4l2_buffer b{};
        b.index = index;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (ioctl(fd, VIDIOC_QBUF, &b) != 0)
            die("VIDIOC_QBUF");
    }
    uint32_t dqbuf() {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (ioctl(fd, VIDIOC_DQBUF, &b) != 0)
            die("VIDIOC_DQBUF");
        if (b.bytesused != frame) {
            fprintf(stderr, "dqbuf_bench: dequeued %u bytes, want %u\n", b.bytesused, frame);
            exit(1);
        }
        return b.index;
    }
};

// One DQBUF of a freshly committed frame; the commit and the re-queue are
// outside the measured time.
void dequeue_loop(benchmark::State &state, device &dev) {
    for (int i = 0; i < 4; ++i) {  // fault in the pool and the staging area
        dev.publish();
        dev.qbuf(dev.dqbuf());
    }
    for (auto _ : state) {
        state.PauseTiming();
        dev.publish();
        state.ResumeTiming();
        const uint32_t index = dev.dqbuf();
        state.PauseTiming();
        dev.qbuf(index);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * dev.frame);
}

void BM_Dqbuf(benchmark::State &state) {
    device dev((uint32_t)state.range(0), (uint32_t)state.range(1));
    dequeue_loop(state, dev);
}

#if OWC_BENCH_CONTRACT_SOURCE
// The same on the contract-only source: range(2) 1 seals its staging
// object against shrinking, 0 leaves it unsealable.
void BM_DqbufContractSource(benchmark::State &state) {
    device dev((uint32_t)state.range(0), (uint32_t)state.range(1),
               state.range(2) != 0 ? owc_test::staging_seal::shrink : owc_test::staging_seal::none);
    dequeue_loop(state, dev);
}
#endif

// A non-blocking DQBUF with nothing new (the call an application that polls
// by dequeueing makes most), against the one system call it cannot avoid:
// a non-blocking receive on an empty Unix socket.
void BM_DqbufNothingNew(benchmark::State &state) {
    device dev(640, 480);
    dev.publish();
    dev.qbuf(dev.dqbuf());
    if (fcntl(dev.fd, F_SETFL, fcntl(dev.fd, F_GETFL) | O_NONBLOCK) != 0)
        die("fcntl O_NONBLOCK");
    for (auto _ : state) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (ioctl(dev.fd, VIDIOC_DQBUF, &b) == 0 || errno != EAGAIN)
            die("VIDIOC_DQBUF with nothing new");
    }
}

void BM_RecvEmptySocket(benchmark::State &state) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        die("socketpair");
    for (auto _ : state) {
        unsigned char bytes[64];
        if (recv(pair[1], bytes, sizeof bytes, MSG_DONTWAIT) != -1 || errno != EAGAIN)
            die("recv on an empty socket");
    }
    close(pair[0]);
    close(pair[1]);
}

// The same bytes from one shared mapping into another, rotating over as
// many source slots and destination buffers as the device does.
void BM_Memcpy(benchmark::State &state) {
    const size_t frame = (size_t)state.range(0) * (size_t)state.range(1) * 2;
    const auto shared = [](size_t len) {
        const int fd = memfd_create("dqbuf-bench", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, (off_t)len) != 0)
            die("memfd");
        void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED)
            die("mmap");
        close(fd);
        memset(p, 0x80, len);
        return static_cast<uint8_t *>(p);
    };
    uint8_t *src = shared(frame * kSlots);
    uint8_t *dst = shared(frame * kBuffers);
    uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++n;
        state.ResumeTiming();
        memcpy(dst + (n % kBuffers) * frame, src + (n % kSlots) * frame, frame);
        benchmark::ClobberMemory();
        // The same timer stops and starts as around DQBUF.
        state.PauseTiming();
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)frame);
    munmap(src, frame * kSlots);
    munmap(dst, frame * kBuffers);
}

// A waiter thread and the main thread take turns: the waiter blocks, the
// main thread lets it settle, stamps t0 and fires; the waiter stamps t1
// when its call returns. Iteration time = t1 - t0.
template <typename Wait, typename Fire>
void wakeup_loop(benchmark::State &state, Wait wait, Fire fire) {
    std::atomic<uint64_t> woke_at{0};
    std::atomic<bool> stop{false};
    std::atomic<int> round{0};
    std::thread waiter([&] {
        int seen = 0;
        while (!stop) {
            while (round.load() == seen && !stop)
                ;  // wait for the main thread to arm the next round
            if (stop)
                break;
            seen = round.load();
            wait();
            woke_at = now_ns();
        }
    });
    for (auto _ : state) {
        woke_at = 0;
        round.fetch_add(1);
        usleep(200);  // the waiter is now asleep in poll()
        const uint64_t t0 = now_ns();
        fire();
        uint64_t t1;
        while ((t1 = woke_at.load()) == 0)
            ;
        state.SetIterationTime((double)(t1 - t0) / 1e9);
    }
    stop = true;
    round.fetch_add(1);
    waiter.join();
}

void BM_WakeupPublishToDqbuf(benchmark::State &state) {
    device dev(64, 32);
    int64_t dequeued = -1;
    wakeup_loop(
        state,
        [&] {
            if (dequeued >= 0)  // re-queue the last one before blocking
                dev.qbuf((uint32_t)dequeued);
            pollfd p{dev.fd, POLLIN, 0};
            poll(&p, 1, 5000);
            dequeued = dev.dqbuf();
        },
        [&] { dev.publish(); });
}

void BM_WakeupUnixSocketByte(benchmark::State &state) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        die("socketpair");
    wakeup_loop(
        state,
        [&] {
            pollfd p{pair[1], POLLIN, 0};
            poll(&p, 1, 5000);
            unsigned char b;
            if (recv(pair[1], &b, 1, 0) != 1)
                die("recv");
        },
        [&] {
            const unsigned char b = 1;
            if (send(pair[0], &b, 1, MSG_NOSIGNAL) != 1)
                die("send");
        });
    close(pair[0]);
    close(pair[1]);
}

BENCHMARK(BM_Memcpy)->Args({640, 480})->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dqbuf)->Args({640, 480})->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecvEmptySocket)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DqbufNothingNew)->Unit(benchmark::kMicrosecond);
#if OWC_BENCH_CONTRACT_SOURCE
BENCHMARK(BM_DqbufContractSource)
    ->ArgsProduct({{640}, {480}, {1, 0}})
    ->ArgsProduct({{1920}, {1080}, {1, 0}})
    ->ArgsProduct({{3840}, {2160}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(BM_WakeupUnixSocketByte)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WakeupPublishToDqbuf)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    const std::string dir = owc_bench::run_preloaded(argv, OWC_BENCH_LIBRARY);
    benchmark::Initialize(&argc, argv);
    owc_bench::ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nRatios, same run:\n");
    owc_bench::print_ratio(reporter, "DQBUF 640x480 YUYV vs memcpy", "BM_Dqbuf/640/480", "BM_Memcpy/640/480",
                           "  target <= 1.05x");
    owc_bench::print_ratio(reporter, "DQBUF 1920x1080 YUYV vs memcpy", "BM_Dqbuf/1920/1080", "BM_Memcpy/1920/1080",
                           "  target <= 1.15x");
    owc_bench::print_ratio(reporter, "DQBUF 3840x2160 YUYV vs memcpy", "BM_Dqbuf/3840/2160", "BM_Memcpy/3840/2160",
                           "  target <= 1.15x");
    owc_bench::print_ratio(reporter, "DQBUF, nothing new, vs recv on empty socket", "BM_DqbufNothingNew",
                           "BM_RecvEmptySocket", "  target <= 4x (1.5 us where the receive takes 0.35 us)");
#if OWC_BENCH_CONTRACT_SOURCE
    for (const char *size : {"640/480", "1920/1080", "3840/2160"}) {
        const std::string label = std::string("DQBUF ") + size + " unsealed staging (pread) vs sealed (mapping)";
        owc_bench::print_ratio(reporter, label.c_str(), std::string("BM_DqbufContractSource/") + size + "/0",
                               std::string("BM_DqbufContractSource/") + size + "/1", "  aim <= 1.5x");
    }
#endif
    owc_bench::print_ratio(reporter, "publish -> poll+DQBUF vs socket-byte wake-up",
                           "BM_WakeupPublishToDqbuf/iterations:2000/manual_time",
                           "BM_WakeupUnixSocketByte/iterations:2000/manual_time", "");
    owc_bench::remove_private_dir(dir);
    return 0;
}
