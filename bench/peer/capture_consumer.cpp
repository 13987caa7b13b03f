// SPDX-License-Identifier: LGPL-2.1-or-later
// The V4L2 application of the side-by-side benchmark: the same program runs
// under pw-v4l2 and under our library, so that every figure compares like
// with like. It does what capture applications do: S_FMT, REQBUFS (MMAP),
// QUERYBUF + mmap, QBUF all, STREAMON, then poll + DQBUF + QBUF.
//
// Latency is the producer's CLOCK_MONOTONIC stamp in bytes 0..7 of the frame
// (taken after the frame is written, just before it is published) to the
// return of VIDIOC_DQBUF; bytes 8..15 carry the producer's sequence number,
// whose gaps count frames nobody dequeued. Both stamping producers of the
// benchmark write them the same way.
//
// CPU is on-CPU time from /proc/PID/task/*/schedstat over the measured
// window (after the warm-up frames), for this process (all threads: a
// preload layer's helper threads count) and for every --cpu-of NAME:PID
// (the producer, the daemon), divided by the frames dequeued in the window.
//
// dqbuf_med_us is the median time inside VIDIOC_DQBUF of the measured frames.
//
// Prints one line "RESULT key=value ..." on standard output.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

struct options {
    std::string device = "/dev/video0";
    uint32_t width = 640, height = 480;
    uint32_t buffers = 4;
    int warmup = 10;
    int frames = 150;    // measured frames, unless seconds > 0
    double seconds = 0;  // measured wall time instead of a frame count
    int idle_timeout_s = 5;
    std::map<std::string, std::vector<int>> watched;  // name -> PIDs
};

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

[[noreturn]] void die(const char *what) {
    fprintf(stderr, "capture_consumer: %s: %s\n", what, strerror(errno));
    exit(1);
}

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: capture_consumer [--device PATH] [--size WxH] [--buffers N] [--warmup N]\n"
            "                        [--frames N | --seconds S] [--idle-timeout S]\n"
            "                        [--cpu-of NAME:PID]...\n");
    exit(2);
}

int xioctl(int fd, unsigned long request, void *arg) {
    int r;
    do
        r = ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

// Sum of on-CPU nanoseconds of every thread of a process; 0 when it is gone.
uint64_t cpu_ns(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR *dir = opendir(path);
    if (dir == nullptr)
        return 0;
    uint64_t sum = 0;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        char stat_path[352];
        snprintf(stat_path, sizeof stat_path, "%s/%s/schedstat", path, e->d_name);
        if (FILE *f = fopen(stat_path, "re")) {
            unsigned long long on_cpu = 0;
            if (fscanf(f, "%llu", &on_cpu) == 1)
                sum += on_cpu;
            fclose(f);
        }
    }
    closedir(dir);
    return sum;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const double at = p * double(v.size() - 1);
    const size_t lo = size_t(at), hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - double(lo));
}

options parse(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            usage();
        const char *v = argv[++i];
        if (a == "--device") {
            o.device = v;
        } else if (a == "--size") {
            if (sscanf(v, "%ux%u", &o.width, &o.height) != 2 || o.width == 0 || o.height == 0)
                usage();
        } else if (a == "--buffers") {
            o.buffers = uint32_t(atoi(v));
        } else if (a == "--warmup") {
            o.warmup = std::max(0, atoi(v));
        } else if (a == "--frames") {
            o.frames = atoi(v);
        } else if (a == "--seconds") {
            o.seconds = atof(v);
        } else if (a == "--idle-timeout") {
            o.idle_timeout_s = std::max(1, atoi(v));
        } else if (a == "--cpu-of") {
            const char *colon = strchr(v, ':');
            const int pid = colon ? atoi(colon + 1) : 0;
            if (colon == nullptr || colon == v || pid <= 0)
                usage();
            o.watched[std::string(v, colon)].push_back(pid);
        } else {
            usage();
        }
    }
    if (o.buffers == 0 || (o.frames <= 0 && o.seconds <= 0))
        usage();
    return o;
}

struct cpu_snapshot {
    uint64_t self = 0;
    std::map<std::string, uint64_t> watched;
};

cpu_snapshot snapshot(const options &o) {
    cpu_snapshot s;
    s.self = cpu_ns(getpid());
    for (const auto &[name, pids] : o.watched)
        for (int pid : pids)
            s.watched[name] += cpu_ns(pid);
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    const options o = parse(argc, argv);

    const uint64_t t_open0 = now_ns();
    const int fd = open(o.device.c_str(), O_RDWR);
    if (fd < 0)
        die("open");
    const uint64_t t_open1 = now_ns();

    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = o.width;
    fmt.fmt.pix.height = o.height;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    if (xioctl(fd, VIDIOC_S_FMT, &fmt) < 0)
        die("VIDIOC_S_FMT");
    if (fmt.fmt.pix.width != o.width || fmt.fmt.pix.height != o.height) {
        fprintf(stderr, "capture_consumer: asked for %ux%u, the device gives %ux%u\n", o.width, o.height,
                fmt.fmt.pix.width, fmt.fmt.pix.height);
        return 1;
    }

    v4l2_requestbuffers req{};
    req.count = o.buffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    const uint64_t t_req0 = now_ns();
    if (xioctl(fd, VIDIOC_REQBUFS, &req) < 0)
        die("VIDIOC_REQBUFS");
    const uint64_t t_req1 = now_ns();
    if (req.count == 0) {
        fprintf(stderr, "capture_consumer: no buffers\n");
        return 1;
    }

    std::vector<const uint8_t *> maps(req.count);
    std::vector<size_t> lengths(req.count);
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (xioctl(fd, VIDIOC_QUERYBUF, &b) < 0)
            die("VIDIOC_QUERYBUF");
        void *p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
        if (p == MAP_FAILED)  // a layer may hand out read-only buffers
            p = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
        if (p == MAP_FAILED)
            die("mmap");
        maps[i] = static_cast<const uint8_t *>(p);
        lengths[i] = b.length;
        if (xioctl(fd, VIDIOC_QBUF, &b) < 0)
            die("VIDIOC_QBUF");
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_STREAMON, &type) < 0)
        die("VIDIOC_STREAMON");
    const uint64_t t_on = now_ns();

    std::vector<double> latency_us, dqbuf_us;
    latency_us.reserve(size_t(o.frames > 0 ? o.frames : 1000) + 16);
    dqbuf_us.reserve(latency_us.capacity());
    uint64_t t_first = 0, t_window0 = 0, t_last = 0, prev_seq = 0, missed = 0;
    unsigned eagain = 0, eio = 0;
    int dequeued = 0, counted = 0, idle_polls = 0;
    cpu_snapshot cpu0;
    const int poll_ms = 1000;
    for (;;) {
        if (o.seconds > 0 ? (t_window0 && double(now_ns() - t_window0) / 1e9 >= o.seconds) : counted >= o.frames)
            break;
        pollfd p{fd, POLLIN, 0};
        const int pr = poll(&p, 1, poll_ms);
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr < 0)
            die("poll");
        if (pr == 0) {
            if (++idle_polls * poll_ms >= o.idle_timeout_s * 1000) {
                fprintf(stderr, "capture_consumer: no frame for %d s\n", o.idle_timeout_s);
                break;
            }
            continue;
        }
        idle_polls = 0;
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        const uint64_t t_dqbuf = now_ns();
        if (xioctl(fd, VIDIOC_DQBUF, &b) < 0) {
            if (errno == EAGAIN) {
                ++eagain;
                continue;
            }
            if (errno == EIO && ++eio < 1000)
                continue;  // a frame lost in the layer; applications retry
            die("VIDIOC_DQBUF");
        }
        const uint64_t t = now_ns();
        if (b.index >= req.count)
            die("VIDIOC_DQBUF index");
        const uint8_t *frame = maps[b.index];
        uint64_t stamp = 0, seq = 0;
        if (b.bytesused >= 16) {
            memcpy(&stamp, frame, 8);
            memcpy(&seq, frame + 8, 8);
        }
        if (!t_first)
            t_first = t;
        ++dequeued;
        if (dequeued == o.warmup + 1) {
            t_window0 = t;
            cpu0 = snapshot(o);
        } else if (dequeued > o.warmup + 1) {
            ++counted;
            t_last = t;
            if (stamp && stamp <= t)
                latency_us.push_back(double(t - stamp) / 1000.0);
            dqbuf_us.push_back(double(t - t_dqbuf) / 1000.0);
            if (prev_seq && seq > prev_seq + 1)
                missed += seq - prev_seq - 1;
        }
        if (seq)
            prev_seq = seq;
        if (xioctl(fd, VIDIOC_QBUF, &b) < 0)
            die("VIDIOC_QBUF");
    }
    const cpu_snapshot cpu1 = snapshot(o);
    xioctl(fd, VIDIOC_STREAMOFF, &type);
    for (uint32_t i = 0; i < req.count; ++i)
        munmap(const_cast<uint8_t *>(maps[i]), lengths[i]);
    close(fd);

    // The window starts at the frame after the warm-up: counted frames
    // arrived in it, one interval each.
    const double span = t_last > t_window0 ? double(t_last - t_window0) / 1e9 : 0;
    const auto per_frame_ms = [&](uint64_t ns) { return counted ? double(ns) / 1e6 / counted : 0; };
    printf(
        "RESULT frames=%d seconds=%.3f fps=%.2f lat_med_us=%.1f lat_p99_us=%.1f"
        " lat_max_us=%.1f missed=%llu open_ms=%.3f reqbufs_ms=%.3f first_frame_ms=%.2f"
        " dqbuf_med_us=%.1f eagain=%u eio=%u cpu_consumer_ms=%.4f",
        counted, span, span > 0 ? counted / span : 0, percentile(latency_us, 0.5), percentile(latency_us, 0.99),
        percentile(latency_us, 1.0), (unsigned long long)missed, double(t_open1 - t_open0) / 1e6,
        double(t_req1 - t_req0) / 1e6, t_first ? double(t_first - t_on) / 1e6 : -1.0, percentile(dqbuf_us, 0.5), eagain,
        eio, per_frame_ms(cpu1.self - cpu0.self));
    for (const auto &[name, ns] : cpu1.watched) {
        const auto before = cpu0.watched.find(name);
        const uint64_t start = before == cpu0.watched.end() ? ns : before->second;
        printf(" cpu_%s_ms=%.4f", name.c_str(), per_frame_ms(ns >= start ? ns - start : 0));
    }
    printf("\n");
    return counted > 0 ? 0 : 1;
}
