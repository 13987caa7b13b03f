// SPDX-License-Identifier: LGPL-2.1-or-later
// What a capture session's set-up costs an application with zero-copy
// delivery, against the copy path (ONDRAVE_WEBCAM_ZEROCOPY=0) in the same
// run, the two taking turns: open (the first of the process, again after a
// close, and a second handle's right after the first's VIDIOC_REQBUFS, while
// the source takes its buffers in), VIDIOC_REQBUFS,
// the mappings, VIDIOC_STREAMON, the first frame after it and the first
// round of buffers (each of the four dequeued once), at 1920x1080 and
// 3840x2160 from a source publishing flat out.
//
//   session_bench [--quick]
//
// The source runs in this (preloaded) process; every consumer is this
// program again, executed as a V4L2 application of its own that runs
// several sessions one after the other.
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

constexpr uint32_t kBuffers = 4;

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The figures of one session, in milliseconds.
enum figure { kOpen, kReopen, kSecondOpen, kReqbufs, kMmap, kStreamon, kFirstFrame, kFirstRound, kFigures };
const char *const kNames[kFigures] = {
    "open (first in the process)", "open after close", "second handle's open",    "VIDIOC_REQBUFS(4)",
    "mmap and QBUF of 4 buffers",  "VIDIOC_STREAMON",  "STREAMON -> first frame", "STREAMON -> first round"};

bool dequeue(int fd, v4l2_buffer *b) {
    for (int tries = 0; tries < 500; ++tries) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 20);
        memset(b, 0, sizeof *b);
        b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b->memory = V4L2_MEMORY_MMAP;
        if (ioctl(fd, VIDIOC_DQBUF, b) == 0)
            return true;
        if (errno != EAGAIN)
            return false;
    }
    return false;
}

// One session; false when a step failed. A session that is not the first
// opens right after the previous one closed. With second_handle, the
// session ends after a second handle's open that follows VIDIOC_REQBUFS.
bool session(double *f, bool second_handle) {
    double t = now_ms();
    const int fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
    f[kOpen] = f[kReopen] = now_ms() - t;
    if (fd < 0)
        return false;
    t = now_ms();
    if (!owc_bench::request_buffers(fd, kBuffers))
        return false;
    f[kReqbufs] = now_ms() - t;
    if (second_handle) {
        // A second handle while the source takes the first one's buffers
        // in; the session ends there.
        t = now_ms();
        const int second = open("/dev/video0", O_RDWR | O_NONBLOCK);
        f[kSecondOpen] = now_ms() - t;
        if (second < 0)
            return false;
        close(second);
        close(fd);
        return true;
    }
    std::vector<std::pair<void *, size_t>> maps;
    t = now_ms();
    if (!owc_bench::map_and_queue(fd, kBuffers, &maps))
        return false;
    f[kMmap] = now_ms() - t;
    t = now_ms();
    if (!owc_bench::stream_on(fd))
        return false;
    const double streaming = now_ms();
    f[kStreamon] = streaming - t;
    bool seen[kBuffers] = {};
    uint32_t distinct = 0;
    for (int n = 0; distinct < kBuffers && n < 64; ++n) {
        v4l2_buffer b;
        if (!dequeue(fd, &b) || b.index >= kBuffers)
            return false;
        // The application reads the frame, as it would.
        volatile uint8_t sink = 0;
        const uint8_t *frame = static_cast<const uint8_t *>(maps[b.index].first);
        for (uint32_t off = 0; off < b.bytesused; off += 4096)
            sink = sink + frame[off];
        if (n == 0)
            f[kFirstFrame] = now_ms() - streaming;
        if (!seen[b.index]) {
            seen[b.index] = true;
            ++distinct;
        }
        if (distinct == kBuffers)
            f[kFirstRound] = now_ms() - streaming;
        if (ioctl(fd, VIDIOC_QBUF, &b) != 0)
            return false;
    }
    if (distinct != kBuffers)
        return false;
    for (auto &[m, len] : maps)
        munmap(m, len);
    close(fd);
    return true;
}

// The consumer process: `sessions` sessions, the medians written to `out`
// (the first open from the first session, the re-open from the others).
int consume(int sessions, int out) {
    std::vector<std::vector<double>> all(kFigures);
    double first_open = 0;
    for (int s = 0; s < sessions; ++s) {
        double f[kFigures] = {};
        if (!session(f, false))
            return 1;
        if (s == 0)
            first_open = f[kOpen];
        for (int k = kReopen; k < kFigures; ++k)
            if (k != kSecondOpen && (k != kReopen || s > 0))
                all[(size_t)k].push_back(f[k]);
    }
    for (int s = 0; s < sessions; ++s) {
        double f[kFigures] = {};
        if (!session(f, true))
            return 1;
        all[kSecondOpen].push_back(f[kSecondOpen]);
    }
    std::string line = std::to_string(first_open);
    for (int k = kReopen; k < kFigures; ++k)
        line += " " + std::to_string(median(all[(size_t)k]));
    line += "\n";
    return owc_bench::answer_parent(out, line);
}

// One consumer process with zero-copy on or off; its figures, or empty.
std::vector<double> run_consumer(char *self, bool zero_copy, int sessions) {
    const std::string answer =
        owc_bench::finish_consumer(owc_bench::start_consumer(self, zero_copy, {std::to_string(sessions)}));
    std::vector<double> f;
    const char *at = answer.c_str();
    for (int k = 0; k < kFigures; ++k) {
        char *end;
        const double v = strtod(at, &end);
        if (end == at)
            return {};
        f.push_back(v);
        at = end;
    }
    return f;
}

// A producer publishing flat out: each frame a copy of a prepared image.
class flat_out_source {
public:
    flat_out_source(uint32_t w, uint32_t h) : frame_((size_t)w * h * 2) {
        owc_source_params p;
        owc_source_params_init(&p);
        p.width = w;
        p.height = h;
        p.pixelformat = V4L2_PIX_FMT_YUYV;
        p.fps_num = 1000;
        p.device = 0;
        char err[OWC_SOURCE_ERROR_MAX];
        source_ = owc_source_create(&p, err, sizeof err);
        if (source_ == nullptr) {
            fprintf(stderr, "session_bench: %s\n", err);
            exit(1);
        }
        for (size_t i = 0; i < frame_.size(); ++i)
            frame_[i] = (uint8_t)(i * 7 + (i >> 11));
        thread_ = std::thread([this] {
            while (!stop_) {
                uint32_t cap = 0;
                uint8_t *slot = owc_source_begin(source_, &cap, nullptr);
                const uint32_t len = (uint32_t)std::min<size_t>(frame_.size(), cap);
                memcpy(slot, frame_.data(), len);
                owc_source_commit(source_, len, 0);
            }
        });
    }
    ~flat_out_source() {
        stop_ = true;
        thread_.join();
        owc_source_destroy(source_);
    }

private:
    std::vector<uint8_t> frame_;
    owc_source *source_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], owc_bench::kConsumerFlag) == 0)
        return consume(atoi(argv[2]), atoi(argv[3]));
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string dir = owc_bench::run_preloaded(argv, OWC_BENCH_LIBRARY);
    const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    const int sessions = quick ? 3 : 6, turns = quick ? 1 : 3;
    printf(
        "A capture session's set-up, zero-copy against the copy path (medians of %d sessions in a process,\n"
        "%d processes each, taking turns); source publishing flat out.\n",
        sessions, turns);
    struct size {
        uint32_t w, h;
    } const sizes[] = {{1920, 1080}, {3840, 2160}};
    for (const size &z : sizes) {
        std::vector<std::vector<double>> zero(kFigures), copy(kFigures);
        {
            flat_out_source source(z.w, z.h);
            for (int t = 0; t < turns; ++t) {
                for (bool zero_copy : {true, false}) {
                    const std::vector<double> f = run_consumer(argv[0], zero_copy, sessions);
                    if (f.empty()) {
                        printf("  %ux%u: a %s consumer failed\n", z.w, z.h, zero_copy ? "zero-copy" : "copy-path");
                        continue;
                    }
                    for (int k = 0; k < kFigures; ++k)
                        (zero_copy ? zero : copy)[(size_t)k].push_back(f[(size_t)k]);
                }
            }
        }
        printf("\n%ux%u YUYV           zero-copy ms   copy path ms   ratio   target\n", z.w, z.h);
        for (int k = 0; k < kFigures; ++k) {
            const double a = median(zero[(size_t)k]), b = median(copy[(size_t)k]);
            const char *target =
                k == kReopen || k == kSecondOpen || k == kFirstFrame || k == kFirstRound ? "<= 1.50x" : "";
            printf("  %-28s %10.3f   %12.3f   %6.3fx  %s\n", kNames[k], a, b, b > 0 ? a / b : 0, target);
        }
        double zero_total = 0, copy_total = 0;
        for (int k : {kReqbufs, kMmap, kStreamon, kFirstRound}) {
            zero_total += median(zero[(size_t)k]);
            copy_total += median(copy[(size_t)k]);
        }
        printf("  %-28s %10.3f   %12.3f   %6.3fx\n", "REQBUFS -> first round", zero_total, copy_total,
               copy_total > 0 ? zero_total / copy_total : 0);
    }
    owc_bench::remove_private_dir(dir);
    return 0;
}
