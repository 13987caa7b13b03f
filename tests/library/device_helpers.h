// SPDX-License-Identifier: LGPL-2.1-or-later
// Small V4L2 and /proc helpers shared by the descriptor-lifetime, raw
// system-call and stress tests. Everything goes through the preloaded entry
// points, exactly as an application's calls would.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "raw_source.h"

namespace owc_devtest {

inline constexpr const char *kDevice = "/dev/video0";
inline constexpr const char *kCard = "Ondrave Virtual Camera";
inline constexpr const char *kPoolName = "ondrave-webcam-buffers";
inline constexpr const char *kStagingName = "ondrave-webcam-staging";

// 1: the emulated device answered; 0: the request went to the kernel (which
// answers ENOTTY on a socket or an ordinary file); errno is kept.
inline int answers_querycap(int fd) {
    v4l2_capability cap{};
    if (ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0)
        return 0;
    return strcmp(reinterpret_cast<const char *>(cap.card), kCard) == 0 ? 1 : 0;
}

inline int querycap_errno(int fd) {
    v4l2_capability cap{};
    errno = 0;
    ioctl(fd, VIDIOC_QUERYCAP, &cap);
    return errno;
}

inline std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Descriptors of this process whose /proc link mentions needle.
inline int fds_named(const std::string &needle) {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        char link[64], target[512];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t len = readlink(link, target, sizeof target - 1);
        if (len <= 0)
            continue;
        target[len] = 0;
        if (strstr(target, needle.c_str()) != nullptr)
            ++n;
    }
    return n;
}

// Mappings of this process whose line mentions needle and, when perms is not
// empty, carries exactly these permission bits ("r--s", "rw-s").
inline int mappings_named(const std::string &needle, const std::string &perms = "") {
    std::istringstream maps(read_text("/proc/self/maps"));
    std::string line;
    int n = 0;
    while (std::getline(maps, line)) {
        if (line.find(needle) == std::string::npos)
            continue;
        std::istringstream fields(line);
        std::string range, p;
        fields >> range >> p;
        if (perms.empty() || p == perms)
            ++n;
    }
    return n;
}

// Waits (bounded, 2 s) until `expected` mappings mention needle, for the
// frame source's own mapping of the pool, which its thread makes and drops
// on its own; returns the count.
inline int settle_mappings(const std::string &needle, int expected) {
    int n = mappings_named(needle);
    for (int i = 0; i < 200 && n != expected; ++i) {
        usleep(10000);
        n = mappings_named(needle);
    }
    return n;
}

// The same for descriptors: with zero-copy delivery the frame source in this
// process holds the pool's descriptor for a moment while it maps the pool.
inline int settle_fds_named(const std::string &needle, int expected) {
    int n = fds_named(needle);
    for (int i = 0; i < 200 && n != expected; ++i) {
        usleep(10000);
        n = fds_named(needle);
    }
    return n;
}

// What the library holds of the staging object of the frame source in this
// process: its read-only mapping of our publisher's object, or the
// descriptor it keeps (to read frames with pread) of the contract-only
// source's object, which cannot be sealed; that source holds one of its own.
inline int staging_held() {
    const int kept = fds_named(owc_test::kRawStagingName) - (owc_test::contract_source_on() ? 1 : 0);
    return mappings_named(kStagingName, "r--s") + (kept > 0 ? kept : 0);
}

// Our frame source runs in the test process, so with zero-copy delivery its
// mapping of a streaming pool shows up next to the library's.
inline int source_pool_mappings() {
    return owc_test::zero_copy_on() ? 1 : 0;
}

inline mode_t fstat_type(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return 0;
    return st.st_mode & S_IFMT;
}

// A device set up for streaming: a pool of `count` buffers, all mapped by
// the application and queued, streaming on.
struct mmap_stream {
    int fd = -1;
    uint32_t length = 0;
    std::vector<uint8_t *> maps;

    bool start(int device_fd, uint32_t count) {
        fd = device_fd;
        v4l2_requestbuffers req{};
        req.count = count;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (ioctl(fd, VIDIOC_REQBUFS, &req) != 0)
            return false;
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.index = i;
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (ioctl(fd, VIDIOC_QUERYBUF, &b) != 0)
                return false;
            void *p = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
            if (p == MAP_FAILED)
                return false;
            length = b.length;
            maps.push_back(static_cast<uint8_t *>(p));
            if (!queue(i))
                return false;
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return ioctl(fd, VIDIOC_STREAMON, &type) == 0;
    }

    bool queue(uint32_t index, int via = -1) {
        v4l2_buffer b{};
        b.index = index;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        return ioctl(via >= 0 ? via : fd, VIDIOC_QBUF, &b) == 0;
    }

    // Dequeues through `via` (default: the opening descriptor); returns the
    // frame number of a whole test frame, 0 for a torn frame, -1 with errno
    // set when the dequeue failed. The buffer is queued again.
    int64_t dequeue(int via = -1) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        const int use = via >= 0 ? via : fd;
        if (ioctl(use, VIDIOC_DQBUF, &b) != 0)
            return -1;
        const uint64_t seq = owc_test::check_test_frame(maps[b.index], b.bytesused);
        if (!queue(b.index, use))
            return -1;
        return (int64_t)seq;
    }

    void unmap() {
        for (uint8_t *p : maps)
            munmap(p, length);
        maps.clear();
    }
};

}  // namespace owc_devtest
