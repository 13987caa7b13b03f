// SPDX-License-Identifier: LGPL-2.1-or-later
// A V4L2 capture application for the delivery tests, run with the library
// preloaded. It streams from /dev/video0 the way applications do and
// prints what it saw as "key=value" lines.
//
//   capture_consumer MODE [FRAMES] [HOLD_MS]
//   normal    dequeue FRAMES frames, check each is one whole test frame
//   scribble  the same, but overwrite every buffer after checking it, as
//             in-place filters do, before queueing it again
//   read      FRAMES frames through read()
//   hold      dequeue every buffer, never queue one again, and check for
//             HOLD_MS that no held buffer changes
//   hang      stream without ever dequeueing, for HOLD_MS
//   die       dequeue one frame and get killed with buffers queued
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
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

constexpr uint32_t kBuffers = 4;
constexpr int kPollMs = 5000;

int dequeue(int fd, v4l2_buffer *b) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0)
            return -1;
        memset(b, 0, sizeof *b);
        b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b->memory = V4L2_MEMORY_MMAP;
        if (ioctl(fd, VIDIOC_DQBUF, b) == 0)
            return 0;
        if (errno != EAGAIN)
            return -1;
    }
}

int queue(int fd, uint32_t index) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = index;
    return ioctl(fd, VIDIOC_QBUF, &b);
}

int read_frames(int fd, int frames) {
    std::vector<uint8_t> buf(64 << 20);
    int whole = 0;
    uint64_t last = 0;
    bool increasing = true;
    for (int i = 0; i < frames; ++i) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0)
            break;
        const uint64_t seq = owc_test::check_test_frame(buf.data(), (uint32_t)n);
        whole += seq != 0;
        increasing &= seq > last;
        last = seq;
    }
    printf("frames=%d\nwhole=%d\nincreasing=%d\n", frames, whole, increasing ? 1 : 0);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    const int frames = argc > 2 ? atoi(argv[2]) : 30;
    const int hold_ms = argc > 3 ? atoi(argv[3]) : 1000;
    const int fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        perror("open");
        return 1;
    }
    if (mode == "read") {
        fcntl(fd, F_SETFL, 0);
        return read_frames(fd, frames);
    }
    v4l2_requestbuffers req{};
    req.count = kBuffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (ioctl(fd, VIDIOC_REQBUFS, &req) != 0)
        return 1;
    std::vector<uint8_t *> maps(req.count);
    std::vector<uint32_t> lengths(req.count);
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (ioctl(fd, VIDIOC_QUERYBUF, &b) != 0)
            return 1;
        void *m = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
        if (m == MAP_FAILED)
            return 1;
        maps[i] = static_cast<uint8_t *>(m);
        lengths[i] = b.length;
        if (queue(fd, i) != 0)
            return 1;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(fd, VIDIOC_STREAMON, &type) != 0)
        return 1;
    printf("streaming=1\n");
    fflush(stdout);

    if (mode == "hang") {
        usleep((useconds_t)hold_ms * 1000);
        return 0;
    }
    v4l2_buffer b{};
    if (mode == "die") {
        if (dequeue(fd, &b) != 0)
            return 1;
        kill(getpid(), SIGKILL);
    }
    if (mode == "hold") {
        std::vector<std::vector<uint8_t>> copies;
        std::vector<uint32_t> held;
        for (uint32_t i = 0; i < req.count; ++i) {
            if (dequeue(fd, &b) != 0)
                return 1;
            held.push_back(b.index);
            copies.emplace_back(maps[b.index], maps[b.index] + b.bytesused);
        }
        usleep((useconds_t)hold_ms * 1000);
        bool unchanged = true;
        for (size_t k = 0; k < held.size(); ++k)
            unchanged &= memcmp(maps[held[k]], copies[k].data(), copies[k].size()) == 0;
        printf("held=%zu\nunchanged=%d\n", held.size(), unchanged ? 1 : 0);
        return 0;
    }
    int whole = 0;
    uint64_t last = 0;
    bool increasing = true;
    int got = 0;
    for (; got < frames; ++got) {
        if (dequeue(fd, &b) != 0)
            break;
        const uint64_t seq = owc_test::check_test_frame(maps[b.index], b.bytesused);
        whole += seq != 0;
        increasing &= seq > last;
        last = seq;
        if (mode == "scribble")
            memset(maps[b.index], 0xEE, lengths[b.index]);
        if (queue(fd, b.index) != 0)
            break;
    }
    printf("frames=%d\nwhole=%d\nincreasing=%d\n", got, whole, increasing ? 1 : 0);
    ioctl(fd, VIDIOC_STREAMOFF, &type);
    close(fd);
    return 0;
}
