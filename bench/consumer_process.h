// SPDX-License-Identifier: LGPL-2.1-or-later
// For benchmarks whose consumers are V4L2 applications of their own: this
// program executed again with "--consumer ARGS..." and the zero-copy switch
// set, answering one line on a pipe; and the memory-mapped stream set-up
// every such consumer makes.
#pragma once

#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ondrave/protocol/paths.h"

namespace owc_bench {

inline constexpr const char *kConsumerFlag = "--consumer";

// A started consumer: its process and the read end of its pipe. The
// consumer finds the write end's number as its last argument.
struct consumer_process {
    pid_t pid = -1;
    int answer = -1;
};

inline consumer_process start_consumer(char *self, bool zero_copy, std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) {
        perror("pipe");
        exit(1);
    }
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setenv(OWC_ENV_ZERO_COPY, zero_copy ? "1" : "0", 1);
        args.insert(args.begin(), kConsumerFlag);
        args.push_back(std::to_string(fds[1]));
        std::vector<char *> argv{self};
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(fds[1]);
    return {pid, fds[0]};
}

// The consumer's answer (empty when it failed), once it has exited.
inline std::string finish_consumer(const consumer_process &c) {
    std::string answer;
    char buf[512];
    ssize_t n;
    while ((n = read(c.answer, buf, sizeof buf)) > 0)
        answer.append(buf, (size_t)n);
    close(c.answer);
    int status = 0;
    waitpid(c.pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? answer : std::string();
}

// In the consumer: its answer, written whole to the descriptor it was given.
inline int answer_parent(int fd, const std::string &line) {
    return write(fd, line.data(), line.size()) == (ssize_t)line.size() ? 0 : 1;
}

// VIDIOC_QUERYBUF, a read-only mapping and VIDIOC_QBUF of each of `count`
// buffers; false when a step failed. The mappings are appended to maps.
inline bool map_and_queue(int fd, uint32_t count, std::vector<std::pair<void *, size_t>> *maps) {
    for (uint32_t i = 0; i < count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (ioctl(fd, VIDIOC_QUERYBUF, &b) != 0)
            return false;
        void *m = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
        if (m == MAP_FAILED)
            return false;
        maps->emplace_back(m, b.length);
        if (ioctl(fd, VIDIOC_QBUF, &b) != 0)
            return false;
    }
    return true;
}

inline bool request_buffers(int fd, uint32_t count) {
    v4l2_requestbuffers req{};
    req.count = count;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    return ioctl(fd, VIDIOC_REQBUFS, &req) == 0 && req.count == count;
}

inline bool stream_on(int fd) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return ioctl(fd, VIDIOC_STREAMON, &type) == 0;
}

// The whole set-up at once: buffers requested, mapped, queued, streaming.
inline bool start_mmap_stream(int fd, uint32_t count, std::vector<std::pair<void *, size_t>> *maps) {
    return request_buffers(fd, count) && map_and_queue(fd, count, maps) && stream_on(fd);
}

}  // namespace owc_bench
