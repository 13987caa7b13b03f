// SPDX-License-Identifier: LGPL-2.1-or-later
// Soak: eight devices at 640x480@60 for a bounded time, every frame checked.
// This process runs eight frame sources; each device is consumed by its own
// preloaded process (memory-mapped streaming, poll and DQBUF), half of them
// with zero-copy delivery and half on the copy path. Each consumer reports
// frames received, frames lost (gaps in the frame numbers), torn frames (a
// frame whose words are not all its own number), and its descriptor count
// and resident memory (all, and private) after setting up and at the end.
// The sources' own resident memory is sampled through the run and split as
// the kernel counts it: shared pages (the staging areas and the consumers'
// pools, resident once first written, and bounded by their sizes) apart
// from private memory (heap and stacks), whose growth after the warm-up
// would be a leak.
//
//   soak_bench [--seconds N]      (make soak SOAK_SECONDS=N; default 180)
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
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ondrave/protocol/paths.h"
#include "ondrave/source.h"

namespace {

// Runs a timed streaming test in two roles of one program. Without --consumer, main creates the
// frame sources, then forks and re-executes itself once per device with the preload library set,
// and publishes numbered frames from one thread per source. Each child runs consume, which checks
// every dequeued frame against the fill pattern and prints one line of nine numbers to a pipe. The
// parent reads those lines in device order, then stops its threads, compares its own descriptor
// counts and prints the totals. Torn frames, a changed descriptor count or a failed consumer make
// the exit status 1; lost frames and memory growth are only reported.
constexpr int kDevices = 8;
constexpr uint32_t kWidth = 640, kHeight = 480, kFps = 60;
// YUYV takes two bytes per pixel: 640 * 480 * 2 = 614400 bytes, which is exactly 76800 64-bit
// words, so the fill pattern covers the frame with no remainder.
constexpr uint32_t kFrameBytes = kWidth * kHeight * 2;
constexpr uint32_t kBuffers = 4;

// The monotonic clock keeps deadlines and pacing unaffected by changes to the wall clock.
double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

int open_fds() {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    // The directory being iterated is open itself and shows up in its own listing, hence the
    // subtraction. If it cannot be opened the result is -1.
    return n - 1;  // the iterator's own
}

// The resident memory of this process, from /proc/self/status.
struct resident {
    // Fields stay 0 when the status file cannot be opened or lacks their line.
    long total = 0, anon = 0, shmem = 0, file = 0;  // kB
};

resident resident_now() {
    resident r;
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return r;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        // Each sscanf stores only if its literal prefix matches, so all four can be tried on every
        // line and a non-matching one leaves its field alone.
        sscanf(line, "VmRSS: %ld", &r.total);
        sscanf(line, "RssAnon: %ld", &r.anon);
        sscanf(line, "RssShmem: %ld", &r.shmem);
        sscanf(line, "RssFile: %ld", &r.file);
    }
    fclose(f);
    return r;
}

long rss_kb() {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    // statm counts pages, so this scales to kB: with 4096-byte pages, 100 resident pages give 400.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Every 64-bit word of frame n holds n.
void fill_frame(uint8_t *p, uint64_t n) {
    uint64_t *w = reinterpret_cast<uint64_t *>(p);
    for (uint32_t i = 0; i < kFrameBytes / 8; ++i)
        w[i] = n;
}

// The frame's number, or 0 when its words disagree.
uint64_t frame_number(const uint8_t *p, uint32_t len) {
    // A frame of the wrong length counts as torn too. Because 0 is the failure value, a frame made
    // up entirely of zero words is also reported as torn.
    if (len != kFrameBytes)
        return 0;
    const uint64_t *w = reinterpret_cast<const uint64_t *>(p);
    for (uint32_t i = 1; i < kFrameBytes / 8; ++i)
        if (w[i] != w[0])
            return 0;
    return w[0];
}

// Reads errno, so call it straight after the failing call. In a consumer the exit status 1 is what
// makes the parent count that device as failed.
[[noreturn]] void die(const char *what) {
    fprintf(stderr, "soak_bench: %s: %s\n", what, strerror(errno));
    exit(1);
}

// One preloaded consumer of /dev/video<device>.
int consume(int device, double seconds) {
    const std::string path = "/dev/video" + std::to_string(device);
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0)
        die(path.c_str());
    // The driver may change the count it was asked for, so everything below uses req.count and not
    // kBuffers.
    v4l2_requestbuffers req{};
    req.count = kBuffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (ioctl(fd, VIDIOC_REQBUFS, &req) != 0)
        die("VIDIOC_REQBUFS");
    std::vector<uint8_t *> maps(req.count);
    uint32_t length = 0;
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer b{};
        b.index = i;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (ioctl(fd, VIDIOC_QUERYBUF, &b) != 0)
            die("VIDIOC_QUERYBUF");
        // Mappings are stored by buffer index, which is how the dequeue loop finds the data again
        // from b.index.
        void *m = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
        if (m == MAP_FAILED)
            die("mmap");
        maps[i] = static_cast<uint8_t *>(m);
        length = b.length;
        if (ioctl(fd, VIDIOC_QBUF, &b) != 0)
            die("VIDIOC_QBUF");
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(fd, VIDIOC_STREAMON, &type) != 0)
        die("VIDIOC_STREAMON");
    // Taken once buffers are mapped and streaming is on, so that the cost of setting up does not
    // look like growth during the run.
    const int fds_start = open_fds();
    const resident rss_start = resident_now();

    uint64_t frames = 0, lost = 0, torn = 0, last = 0;
    const double deadline = now_s() + seconds;
    while (now_s() < deadline) {
        // The one-second timeout lets the loop look at its deadline even when no frames come.
        // After a timeout or an interrupted poll, the non-blocking DQBUF fails with EAGAIN and the
        // loop goes round again.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) < 0 && errno != EINTR)
            die("poll");
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (ioctl(fd, VIDIOC_DQBUF, &b) != 0) {
            if (errno == EAGAIN)
                continue;
            die("VIDIOC_DQBUF");
        }
        const uint64_t n = frame_number(maps[b.index], b.bytesused);
        if (n == 0) {
            ++torn;
        } else {
            // With last 10 and n 13, frames 11 and 12 are missing and lost grows by 2. The test
            // for 0 keeps frames published before this consumer's first one from counting. A torn
            // frame does not move last, so its number is also counted as lost when the next whole
            // frame arrives.
            if (last != 0 && n > last + 1)
                lost += n - last - 1;
            last = n;
        }
        ++frames;
        // The buffer goes back only after its words have been checked; once queued, it may be
        // filled again.
        if (ioctl(fd, VIDIOC_QBUF, &b) != 0)
            die("VIDIOC_QBUF");
    }
    // Measured before STREAMOFF and the unmapping, so that start and end describe the same
    // streaming state.
    const int fds_end = open_fds();
    const resident rss_end = resident_now();
    ioctl(fd, VIDIOC_STREAMOFF, &type);
    for (uint8_t *m : maps)
        munmap(m, length);
    close(fd);
    // The order and number of these fields must match the sscanf in main, which rejects a line
    // that does not yield all nine.
    printf("%llu %llu %llu %d %d %ld %ld %ld %ld\n", (unsigned long long)frames, (unsigned long long)lost,
           (unsigned long long)torn, fds_start, fds_end, rss_start.total, rss_end.total, rss_start.anon, rss_end.anon);
    return 0;
}

// The parent's handle on one child: out is the read end of the pipe that carries the child's
// standard output.
struct consumer {
    pid_t pid = -1;
    int out = -1;
    bool zero_copy = true;
};

consumer spawn(const char *self, int device, double seconds, const std::string &dir) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        die("pipe");
    consumer c;
    // With eight devices, 0 to 3 use zero-copy and 4 to 7 the copy path.
    c.zero_copy = device < kDevices / 2;
    c.pid = fork();
    if (c.pid == 0) {
        // The duplicate on descriptor 1 does not inherit close-on-exec, so it survives execl while
        // both original pipe ends are closed.
        dup2(pipe_fds[1], 1);
        // Set only in the child, so the parent's sources run without the preload library.
        setenv("LD_PRELOAD", OWC_BENCH_LIBRARY, 1);
        setenv(OWC_ENV_SOCKET_DIR, dir.c_str(), 1);
        setenv(OWC_ENV_DEVICE, std::to_string(device).c_str(), 1);
        setenv("ONDRAVE_WEBCAM_ZEROCOPY", c.zero_copy ? "1" : "0", 1);
        const std::string dev = std::to_string(device), secs = std::to_string(seconds);
        execl(self, self, "--consumer", dev.c_str(), "--seconds", secs.c_str(), (char *)nullptr);
        // Reached only if execl fails. The parent then finds an empty pipe and status 127 and
        // reports the consumer as failed.
        _exit(127);
    }
    // While the parent held the write end, a child that died without printing would never produce
    // end of file, and the read in main would block.
    close(pipe_fds[1]);
    c.out = pipe_fds[0];
    return c;
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 180;
    int consumer_of = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seconds") == 0)
            seconds = atof(argv[i + 1]);
        else if (strcmp(argv[i], "--consumer") == 0)
            consumer_of = atoi(argv[i + 1]);
    }
    if (seconds <= 0 || seconds > 3600) {
        fprintf(stderr, "soak_bench: --seconds must be in (0, 3600]\n");
        return 2;
    }
    // Must come before any source is created: a re-executed child takes this branch and never
    // starts sources or children of its own.
    if (consumer_of >= 0)
        return consume(consumer_of, seconds);

    char dir[] = "/tmp/owc-soak-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        die("mkdtemp");
    std::vector<owc_source *> sources;
    for (int d = 0; d < kDevices; ++d) {
        owc_source_params p;
        owc_source_params_init(&p);
        p.width = kWidth;
        p.height = kHeight;
        p.pixelformat = v4l2_fourcc('Y', 'U', 'Y', 'V');
        p.fps_num = kFps;
        p.device = d;
        p.socket_dir = dir;
        char error[OWC_SOURCE_ERROR_MAX] = "";
        owc_source *s = owc_source_create(&p, error, sizeof error);
        if (s == nullptr) {
            fprintf(stderr, "soak_bench: frame source %d: %s\n", d, error);
            return 1;
        }
        sources.push_back(s);
    }
    // The baseline includes the sources but not yet the pipes, so the count at the end is taken
    // with the pipes closed and the sources still alive.
    const int fds_start = open_fds();
    const long rss_start = rss_kb();
    printf("soak: %d devices, %ux%u YUYV @ %u fps, %.0f s; devices 0-%d zero-copy, %d-%d copy path\n", kDevices, kWidth,
           kHeight, kFps, seconds, kDevices / 2 - 1, kDevices / 2, kDevices - 1);
    fflush(stdout);

    std::vector<consumer> consumers;
    for (int d = 0; d < kDevices; ++d)
        consumers.push_back(spawn(argv[0], d, seconds, dir));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> published{0};
    std::vector<std::thread> producers;
    for (owc_source *s : sources) {
        // The source pointer is captured by value because the loop variable changes; the two
        // atomics are shared by all producers and outlive them, since main joins the threads.
        producers.emplace_back([s, &stop, &published] {
            const double period = 1.0 / kFps;
            double next = now_s();
            while (!stop.load(std::memory_order_relaxed)) {
                uint64_t seq = 0;
                uint32_t capacity = 0;
                uint8_t *slot = owc_source_begin(s, &capacity, &seq);
                // Writing the slot's own sequence number into every word is what lets the consumer
                // detect both gaps and torn frames.
                fill_frame(slot, seq);
                owc_source_commit(s, kFrameBytes, 0);
                published.fetch_add(1, std::memory_order_relaxed);
                // Advancing the due time by a fixed period, not from the current time, keeps
                // delays from adding up. At 60 fps the period is about 16.7 ms: after 2 ms of work
                // the thread sleeps about 14.7 ms, and when late it does not sleep until it has
                // caught up.
                next += period;
                const double wait = next - now_s();
                if (wait > 0)
                    usleep((useconds_t)(wait * 1e6));
            }
        });
    }

    // The sources' memory at tenths of the run, from a thread of its own
    // while this one waits for the consumers.
    struct sample {
        double at_s;
        resident r;
    };
    // Once the sampler starts, only it touches this vector until main has joined it, so no lock is
    // needed.
    std::vector<sample> samples{{0, resident_now()}};
    std::thread sampler([&] {
        const double start = now_s();
        for (int tenth = 1; tenth <= 10; ++tenth) {
            // Short sleeps let the thread notice stop within about 20 ms instead of waiting out a
            // whole tenth, which is 18 s in a 180 s run. Stopping early leaves fewer samples.
            while (!stop.load() && now_s() < start + seconds * tenth / 10)
                usleep(20 * 1000);
            if (stop.load())
                return;
            samples.push_back({now_s() - start, resident_now()});
        }
    });

    int failures = 0;
    unsigned long long total_frames = 0, total_lost = 0, total_torn = 0;
    printf("%-7s %-9s %9s %7s %6s %11s %15s %15s\n", "device", "delivery", "frames", "lost", "torn", "fds start/end",
           "RSS kB start/end", "private kB");
    // Consumers run at the same time but are collected in order, so the first read waits for most
    // of the run. The others' single short lines wait in their pipes meanwhile.
    for (int d = 0; d < kDevices; ++d) {
        consumer &c = consumers[d];
        char line[256] = "";
        FILE *f = fdopen(c.out, "r");
        const bool got = f != nullptr && fgets(line, sizeof line, f) != nullptr;
        if (f != nullptr)
            fclose(f);
        int status = 0;
        waitpid(c.pid, &status, 0);
        unsigned long long frames = 0, lost = 0, torn = 0;
        int fs = 0, fe = 0;
        long rs = 0, re = 0, ps = 0, pe = 0;
        if (!got ||
            sscanf(line, "%llu %llu %llu %d %d %ld %ld %ld %ld", &frames, &lost, &torn, &fs, &fe, &rs, &re, &ps, &pe) !=
                9 ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            printf("/dev/video%d: consumer failed (status %d)\n", d, status);
            ++failures;
            continue;
        }
        printf("video%-2d %-9s %9llu %7llu %6llu %5d/%-5d %7ld/%-7ld %7ld/%-7ld\n", d,
               c.zero_copy ? "zero-copy" : "copy", frames, lost, torn, fs, fe, rs, re, ps, pe);
        total_frames += frames;
        total_lost += lost;
        total_torn += torn;
        // Adds at most 1 per device, even when frames were torn and the descriptor count changed
        // as well.
        failures += torn != 0 || fe != fs;
    }
    // The producers keep publishing until the last consumer is done, and must be joined before
    // their sources are destroyed.
    stop = true;
    sampler.join();
    for (std::thread &t : producers)
        t.join();
    usleep(200 * 1000);  // the sources' threads reap the closed connections
    const int fds_end = open_fds();
    const long rss_end = rss_kb();
    for (owc_source *s : sources)
        owc_source_destroy(s);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    printf("all     %-9s %9llu %7llu %6llu   (%.2f%% of %llu published frames delivered)\n", "", total_frames,
           total_lost, total_torn, 100.0 * (double)total_frames / (double)published.load(),
           (unsigned long long)published.load());
    printf("sources: fds %d/%d, RSS %ld/%ld kB (start/end, %d sources in this process)\n", fds_start, fds_end,
           rss_start, rss_end, kDevices);
    printf("sources' resident memory, kB (shared: staging areas and pools first touched; private: heap, stacks)\n");
    printf("%8s %9s %9s %9s %9s\n", "at s", "total", "shared", "private", "file");
    for (const sample &m : samples)
        printf("%8.1f %9ld %9ld %9ld %9ld\n", m.at_s, m.r.total, m.r.shmem, m.r.anon, m.r.file);
    // From the first tenth, when every consumer streams, to the last sample.
    if (samples.size() > 2) {
        // Having more than two samples ensures that the warm-up sample and the last one are
        // different.
        const resident &warm = samples[1].r, &last = samples.back().r;
        printf("after the first tenth: private %+ld kB, shared %+ld kB over %.0f s\n", last.anon - warm.anon,
               last.shmem - warm.shmem, samples.back().at_s - samples[1].at_s);
    }
    failures += fds_end != fds_start;
    return failures == 0 ? 0 : 1;
}
