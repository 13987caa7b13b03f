// SPDX-License-Identifier: LGPL-2.1-or-later
// The capture path under the conditions of a real dequeue, on the copy path
// (ONDRAVE_WEBCAM_ZEROCOPY=0), every figure a ratio against a baseline from
// the same run:
// - one VIDIOC_DQBUF of a frame that the source has just written on another
//   core, against a memcpy of the same bytes out of a slot just written on
//   another core;
// - the first dequeue into each buffer of a new pool against a warm one,
//   and what populating the pool costs VIDIOC_REQBUFS;
// - 10 000 dequeues at 4K while the source publishes as fast as it can: how
//   many fail with EIO;
// - 16 devices at 640x480@60, a capture thread each: publish-to-dequeue
//   latency against one device alone.
//
//   capture_bench [--quick]
//
// The source runs in this (preloaded) process, on its own thread.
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

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ondrave/protocol/paths.h"
#include "ondrave/source.h"
#include "preloaded_self.h"

namespace {

constexpr uint32_t kCapture = V4L2_BUF_TYPE_VIDEO_CAPTURE;

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

[[noreturn]] void die(const char *what) {
    fprintf(stderr, "capture_bench: %s: %s\n", what, strerror(errno));
    exit(1);
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

owc_source *make_source(uint32_t width, uint32_t height, uint32_t fps) {
    owc_source_params p;
    owc_source_params_init(&p);
    p.width = width;
    p.height = height;
    p.pixelformat = V4L2_PIX_FMT_YUYV;
    p.fps_num = fps;
    p.n_slots = 3;
    p.device = 0;
    char error[OWC_SOURCE_ERROR_MAX] = "";
    owc_source *s = owc_source_create(&p, error, sizeof error);
    if (s == nullptr) {
        fprintf(stderr, "capture_bench: frame source: %s\n", error);
        exit(1);
    }
    return s;
}

// Writes a whole frame into the next slot (as a producer does) and commits.
void publish(owc_source *s, uint32_t frame, uint8_t value) {
    uint32_t capacity = 0;
    uint8_t *slot = owc_source_begin(s, &capacity, nullptr);
    memset(slot, value, frame);
    owc_source_commit(s, frame, 0);
}

// One device streaming from the source: pool mapped by the application,
// every buffer queued.
struct stream {
    int fd = -1;
    uint32_t length = 0;
    std::vector<uint8_t *> maps;

    // reqbufs_ms and streamon_ms, when given, receive what those two took.
    explicit stream(uint32_t buffers, double *reqbufs_ms = nullptr, double *streamon_ms = nullptr) {
        fd = open("/dev/video0", O_RDWR);
        if (fd < 0)
            die("open /dev/video0 (is the library preloaded?)");
        v4l2_requestbuffers req{};
        req.count = buffers;
        req.type = kCapture;
        req.memory = V4L2_MEMORY_MMAP;
        const uint64_t t0 = now_ns();
        if (ioctl(fd, VIDIOC_REQBUFS, &req) != 0)
            die("VIDIOC_REQBUFS");
        if (reqbufs_ms != nullptr)
            *reqbufs_ms = (double)(now_ns() - t0) / 1e6;
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.index = i;
            b.type = kCapture;
            b.memory = V4L2_MEMORY_MMAP;
            if (ioctl(fd, VIDIOC_QUERYBUF, &b) != 0)
                die("VIDIOC_QUERYBUF");
            void *p = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
            if (p == MAP_FAILED)
                die("mmap");
            length = b.length;
            maps.push_back(static_cast<uint8_t *>(p));
            queue(i);
        }
        int type = kCapture;
        const uint64_t t1 = now_ns();
        if (ioctl(fd, VIDIOC_STREAMON, &type) != 0)
            die("VIDIOC_STREAMON");
        if (streamon_ms != nullptr)
            *streamon_ms = (double)(now_ns() - t1) / 1e6;
    }
    ~stream() {
        for (uint8_t *p : maps)
            munmap(p, length);
        close(fd);
    }
    void queue(uint32_t i) {
        v4l2_buffer b{};
        b.index = i;
        b.type = kCapture;
        b.memory = V4L2_MEMORY_MMAP;
        if (ioctl(fd, VIDIOC_QBUF, &b) != 0)
            die("VIDIOC_QBUF");
    }
    // 0 and the buffer, or the errno of a failed dequeue.
    int dequeue(v4l2_buffer *b) {
        memset(b, 0, sizeof *b);
        b->type = kCapture;
        b->memory = V4L2_MEMORY_MMAP;
        return ioctl(fd, VIDIOC_DQBUF, b) == 0 ? 0 : errno;
    }
    void wait_readable() {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 5000);
    }
};

// A producer thread that publishes one frame each time it is asked to.
class producer {
public:
    producer(owc_source *s, uint32_t frame) : source_(s), frame_(frame), thread_([this] { run(); }) {}
    ~producer() {
        stop_ = true;
        thread_.join();
    }
    void publish_and_wait() {
        const int n = asked_.fetch_add(1) + 1;
        while (done_.load() < n)
            ;
    }

private:
    void run() {
        int seen = 0;
        while (!stop_) {
            if (asked_.load() == seen)
                continue;
            ++seen;
            publish(source_, frame_, (uint8_t)seen);
            done_.store(seen);
        }
    }
    owc_source *source_;
    uint32_t frame_;
    std::atomic<int> asked_{0}, done_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- DQBUF against memcpy, slot just written on another core ----------------

double dqbuf_us(uint32_t w, uint32_t h, int rounds) {
    owc_source *s = make_source(w, h, 30);
    const uint32_t frame = w * h * 2;
    std::vector<double> times;
    {
        stream st(2);
        producer p(s, frame);
        for (int i = 0; i < rounds + 8; ++i) {
            p.publish_and_wait();
            st.wait_readable();
            v4l2_buffer b;
            const uint64_t t0 = now_ns();
            const int e = st.dequeue(&b);
            const uint64_t t1 = now_ns();
            if (e != 0) {
                errno = e;
                die("VIDIOC_DQBUF");
            }
            if (i >= 8)
                times.push_back((double)(t1 - t0) / 1e3);
            st.queue(b.index);
        }
    }
    owc_source_destroy(s);
    return median(times);
}

uint8_t *shared_map(size_t len) {
    const int fd = memfd_create("capture-bench", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)len) != 0)
        die("memfd");
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        die("mmap");
    return static_cast<uint8_t *>(p);
}

// The copy a dequeue makes, woken the way a dequeue is woken: the writer
// fills a slot on its own core, then sends one byte on a socket that this
// thread polls.
double memcpy_us(uint32_t w, uint32_t h, int rounds) {
    const size_t frame = (size_t)w * h * 2;
    uint8_t *slots = shared_map(frame * 3), *pool = shared_map(frame * 2);
    int bell[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, bell) != 0)
        die("socketpair");
    std::atomic<int> asked{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int seen = 0;
        while (!stop) {
            if (asked.load() == seen)
                continue;
            ++seen;
            memset(slots + (size_t)(seen % 3) * frame, seen, frame);
            const unsigned char b = 1;
            if (send(bell[0], &b, 1, MSG_NOSIGNAL) != 1)
                die("send");
        }
    });
    std::vector<double> times;
    for (int i = 1; i <= rounds + 8; ++i) {
        asked.store(i);
        pollfd p{bell[1], POLLIN, 0};
        poll(&p, 1, 5000);
        unsigned char b;
        if (recv(bell[1], &b, 1, 0) != 1)
            die("recv");
        const uint64_t t0 = now_ns();
        memcpy(pool + (size_t)(i % 2) * frame, slots + (size_t)(i % 3) * frame, frame);
        __asm__ volatile("" ::: "memory");
        const uint64_t t1 = now_ns();
        if (i > 8)
            times.push_back((double)(t1 - t0) / 1e3);
    }
    stop = true;
    writer.join();
    close(bell[0]);
    close(bell[1]);
    munmap(slots, frame * 3);
    munmap(pool, frame * 2);
    return median(times);
}

// ---- first dequeue into a new pool against a warm one -----------------------

struct first_warm {
    double first_us, warm_us, reqbufs_ms, streamon_ms;
};

first_warm first_and_warm(uint32_t w, uint32_t h, int pools) {
    constexpr uint32_t kBuffers = 4;
    owc_source *s = make_source(w, h, 30);
    const uint32_t frame = w * h * 2;
    std::vector<double> first, warm, reqbufs, streamon;
    {
        producer p(s, frame);
        for (int k = 0; k < pools; ++k) {
            double req_ms = 0, on_ms = 0;
            stream st(kBuffers, &req_ms, &on_ms);
            reqbufs.push_back(req_ms);
            streamon.push_back(on_ms);
            for (uint32_t i = 0; i < kBuffers * 3; ++i) {
                p.publish_and_wait();
                st.wait_readable();
                v4l2_buffer b;
                const uint64_t t0 = now_ns();
                if (st.dequeue(&b) != 0)
                    die("VIDIOC_DQBUF");
                const double us = (double)(now_ns() - t0) / 1e3;
                // The application reads the frame, as it would.
                volatile uint8_t sink = 0;
                for (uint32_t off = 0; off < b.bytesused; off += 4096)
                    sink = sink + st.maps[b.index][off];
                (i < kBuffers ? first : warm).push_back(us);
                st.queue(b.index);
            }
        }
    }
    owc_source_destroy(s);
    return {median(first), median(warm), median(reqbufs), median(streamon)};
}

// What making the same pool costs without populating it: the baseline the
// REQBUFS figure is set against.
double unpopulated_pool_ms(uint32_t w, uint32_t h, int rounds) {
    const size_t size = ((size_t)w * h * 2 + 4095) & ~(size_t)4095;
    std::vector<double> times;
    for (int k = 0; k < rounds; ++k) {
        const uint64_t t0 = now_ns();
        const int fd = memfd_create("capture-bench-pool", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, (off_t)(size * 4)) != 0)
            die("memfd");
        void *p = mmap(nullptr, size * 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        times.push_back((double)(now_ns() - t0) / 1e6);
        munmap(p, size * 4);
        close(fd);
    }
    return median(times);
}

// ---- a source publishing flat out ------------------------------------------

int eio_under_flat_out_source(uint32_t w, uint32_t h, int dequeues, int *other_errors) {
    owc_source *s = make_source(w, h, 1000);
    const uint32_t frame = w * h * 2;
    std::atomic<bool> stop{false};
    int eio = 0;
    *other_errors = 0;
    {
        stream st(4);
        std::thread flat_out([&] {
            uint8_t v = 0;
            while (!stop)
                publish(s, frame, ++v);
        });
        for (int i = 0; i < dequeues; ++i) {
            v4l2_buffer b;
            const int e = st.dequeue(&b);
            if (e == 0)
                st.queue(b.index);
            else if (e == EIO)
                ++eio;
            else
                ++*other_errors;
        }
        stop = true;
        flat_out.join();
    }
    owc_source_destroy(s);
    return eio;
}

// ---- many devices, a thread each -------------------------------------------

// Median publish-to-dequeue latency over every frame of every device. With
// dequeue false the threads only take the doorbell byte off the socket
// (recv, which the library does not see): the wake-up alone.
double latency_us(int devices, double seconds, bool dequeue = true) {
    constexpr uint32_t kW = 640, kH = 480, kFps = 60;
    owc_source *s = make_source(kW, kH, kFps);
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> lat((size_t)devices);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<uint64_t> published_at{0};
    for (int d = 0; d < devices; ++d) {
        threads.emplace_back([&, d] {
            stream st(4);
            ready.fetch_add(1);
            while (!stop) {
                st.wait_readable();
                if (!dequeue) {
                    unsigned char bytes[64];
                    if (recv(st.fd, bytes, sizeof bytes, MSG_DONTWAIT) > 0)
                        lat[(size_t)d].push_back((double)(now_ns() - published_at.load()) / 1e3);
                    continue;
                }
                v4l2_buffer b;
                if (st.dequeue(&b) != 0)
                    continue;
                const uint64_t stamp =
                    (uint64_t)b.timestamp.tv_sec * 1000000000ull + (uint64_t)b.timestamp.tv_usec * 1000ull;
                lat[(size_t)d].push_back((double)(now_ns() - stamp) / 1e3);
                st.queue(b.index);
            }
        });
    }
    while (ready.load() < devices)
        usleep(1000);
    const uint32_t frame = kW * kH * 2;
    const uint64_t period = 1000000000ull / kFps, end = now_ns() + (uint64_t)(seconds * 1e9);
    uint64_t next = now_ns();
    uint8_t v = 0;
    while (now_ns() < end) {
        uint32_t capacity = 0;
        uint8_t *slot = owc_source_begin(s, &capacity, nullptr);
        memset(slot, ++v, frame);
        published_at.store(now_ns());
        owc_source_commit(s, frame, published_at.load());
        next += period;
        const uint64_t t = now_ns();
        if (next > t)
            usleep((useconds_t)((next - t) / 1000));
    }
    stop = true;
    publish(s, frame, ++v);  // wakes every waiting thread
    for (std::thread &t : threads)
        t.join();
    owc_source_destroy(s);
    std::vector<double> all;
    for (const auto &v : lat)
        all.insert(all.end(), v.begin(), v.end());
    return median(all);
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setenv(OWC_ENV_ZERO_COPY, "0", 1);  // the copy path: the frame copy is what is measured
    const std::string dir = owc_bench::run_preloaded(argv, OWC_BENCH_LIBRARY);
    const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 30 : 200;

    printf("Capture path on the copy path, against baselines from this run.\n\n");
    struct size {
        uint32_t w, h;
        double target;
    } sizes[] = {{640, 480, 1.3}, {1920, 1080, 1.05}, {3840, 2160, 1.05}};
    printf(
        "DQBUF of a frame just written on another core / memcpy of the same bytes just written on another core,\n"
        "both woken by a byte on a socket:\n");
    for (const size &z : sizes) {
        const double d = dqbuf_us(z.w, z.h, rounds), m = memcpy_us(z.w, z.h, rounds);
        printf("  %4ux%-4u  DQBUF %8.1f us  memcpy %8.1f us  ratio %5.3fx  target <= %.2fx\n", z.w, z.h, d, m, d / m,
               z.target);
    }

    printf("\nFirst dequeue into each buffer of a new 4-buffer pool / a warm dequeue (median):\n");
    for (const size &z : {sizes[1], sizes[2]}) {
        const first_warm f = first_and_warm(z.w, z.h, quick ? 2 : 6);
        printf("  %4ux%-4u  first %8.1f us  warm %8.1f us  ratio %5.3fx  target <= 1.10x\n", z.w, z.h, f.first_us,
               f.warm_us, f.first_us / f.warm_us);
        const double bare = unpopulated_pool_ms(z.w, z.h, 5);
        printf(
            "            REQBUFS(4) %6.2f ms, STREAMON %6.2f ms (pages mapped in for the copy path), against an"
            " unpopulated pool %6.2f ms: they add %6.2f ms  (pw-v4l2 REQBUFS: 26-37 ms at 1080p)\n",
            f.reqbufs_ms, f.streamon_ms, bare, f.reqbufs_ms + f.streamon_ms - bare);
    }

    const int dequeues = quick ? 1000 : 10000;
    int others = 0;
    const int eio = eio_under_flat_out_source(3840, 2160, dequeues, &others);
    printf("\n%d dequeues at 3840x2160, source publishing flat out: %d EIO, %d other errors  target 0 EIO\n", dequeues,
           eio, others);

    const double seconds = quick ? 1.0 : 3.0;
    const double one = latency_us(1, seconds), sixteen = latency_us(16, seconds);
    printf(
        "\nPublish-to-dequeue latency, 640x480@60, median: 16 devices with a thread each %.1f us, one device"
        " %.1f us, ratio %5.3fx  target <= 1.20x\n",
        sixteen, one, sixteen / one);
    const double wake_one = latency_us(1, seconds, false), wake_sixteen = latency_us(16, seconds, false);
    printf("  the doorbell wake-up alone (recv, no DQBUF): 16 threads %.1f us, one %.1f us, ratio %5.3fx\n",
           wake_sixteen, wake_one, wake_sixteen / wake_one);
    owc_bench::remove_private_dir(dir);
    return 0;
}
