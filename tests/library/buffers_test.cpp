// SPDX-License-Identifier: LGPL-2.1-or-later
// The capture buffer pool and memory-mapped streaming, driven the way a V4L2
// application drives it: REQBUFS, QUERYBUF, mmap, QBUF, STREAMON, poll and
// DQBUF on /dev/video0 in this (preloaded) process.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "raw_source.h"

namespace {

constexpr uint32_t kCapture = V4L2_BUF_TYPE_VIDEO_CAPTURE;

long page_size() {
    return sysconf(_SC_PAGESIZE);
}

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// errno after a failed call, or 0 after a successful one.
int err_of(int r) {
    return r == 0 ? 0 : errno;
}

int reqbufs(int fd, uint32_t count, uint32_t *got = nullptr, uint32_t memory = V4L2_MEMORY_MMAP,
            uint32_t type = kCapture) {
    v4l2_requestbuffers req{};
    req.count = count;
    req.type = type;
    req.memory = memory;
    const int r = ioctl(fd, VIDIOC_REQBUFS, &req);
    if (got != nullptr)
        *got = req.count;
    return err_of(r);
}

int querybuf(int fd, uint32_t index, v4l2_buffer *out) {
    memset(out, 0x5A, sizeof *out);
    out->index = index;
    out->type = kCapture;
    return err_of(ioctl(fd, VIDIOC_QUERYBUF, out));
}

int qbuf(int fd, uint32_t index) {
    v4l2_buffer b{};
    b.index = index;
    b.type = kCapture;
    b.memory = V4L2_MEMORY_MMAP;
    return err_of(ioctl(fd, VIDIOC_QBUF, &b));
}

int streamon(int fd) {
    int type = kCapture;
    return err_of(ioctl(fd, VIDIOC_STREAMON, &type));
}

int streamoff(int fd) {
    int type = kCapture;
    return err_of(ioctl(fd, VIDIOC_STREAMOFF, &type));
}

int dqbuf(int fd, v4l2_buffer *b, uint32_t memory = V4L2_MEMORY_MMAP, uint32_t type = kCapture) {
    memset(b, 0, sizeof *b);
    b->type = type;
    b->memory = memory;
    return err_of(ioctl(fd, VIDIOC_DQBUF, b));
}

int open_named(int flags) {
    return open("/dev/video0", flags);
}

// One device from our in-process publisher.
class Pool : public testing::Test {
protected:
    void SetUp() override { open_device(O_RDWR); }
    void TearDown() override {
        if (fd_ >= 0)
            close(fd_);
    }
    void open_device(int flags, int (*open_with)(int flags) = open_named) {
        fd_ = open_with(flags);
        ASSERT_GE(fd_, 0) << strerror(errno);
        // Doorbells go to connections the source has taken on.
        ASSERT_EQ(source_->wait_consumers(1), 1u);
    }
    // The queued buffers' flags as QUERYBUF reports them.
    bool queued(uint32_t index) {
        v4l2_buffer b;
        EXPECT_EQ(querybuf(fd_, index, &b), 0);
        return (b.flags & V4L2_BUF_FLAG_QUEUED) != 0;
    }

    std::unique_ptr<owc_test::frame_source> source_ = std::make_unique<owc_test::frame_source>();
    int fd_ = -1;
};

// ---- the pool ----------------------------------------------------------------

TEST_F(Pool, ReqbufsCountIsClampedAndZeroReleases) {
    struct {
        uint32_t asked, given;
    } const rows[] = {{1, 2}, {100, 8}, {3, 3}, {0, 0}, {8, 8}, {2, 2}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.asked);
        v4l2_requestbuffers req{};
        req.count = row.asked;
        req.type = kCapture;
        req.memory = V4L2_MEMORY_MMAP;
        req.flags = 0x77;
        ASSERT_EQ(ioctl(fd_, VIDIOC_REQBUFS, &req), 0) << strerror(errno);
        EXPECT_EQ(req.count, row.given);
        EXPECT_EQ(req.capabilities, (uint32_t)V4L2_BUF_CAP_SUPPORTS_MMAP);
        EXPECT_EQ(req.flags, 0x77) << "flags are not touched";
        v4l2_buffer b;
        if (row.given > 0) {
            EXPECT_EQ(querybuf(fd_, row.given - 1, &b), 0);
        }
        EXPECT_EQ(querybuf(fd_, row.given, &b), EINVAL) << "exactly the pool's buffers exist";
    }
}

TEST_F(Pool, ReqbufsRefusalsLeaveThePoolAlone) {
    ASSERT_EQ(reqbufs(fd_, 4), 0);
    ASSERT_EQ(qbuf(fd_, 1), 0);
    uint32_t count = 0;
    EXPECT_EQ(reqbufs(fd_, 2, &count, V4L2_MEMORY_USERPTR), EINVAL);
    EXPECT_EQ(count, 2u) << "nothing written";
    EXPECT_EQ(reqbufs(fd_, 2, &count, V4L2_MEMORY_MMAP, V4L2_BUF_TYPE_VIDEO_OUTPUT), EINVAL);
    EXPECT_EQ(reqbufs(fd_, 2, &count, V4L2_MEMORY_DMABUF), EINVAL);
    EXPECT_EQ(ioctl(fd_, VIDIOC_REQBUFS, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    v4l2_buffer b;
    EXPECT_EQ(querybuf(fd_, 3, &b), 0) << "still four buffers";
    EXPECT_TRUE(queued(1)) << "and buffer 1 still queued";
}

// With the page size p: 100 bytes give one page; p + 1 give two, and buffer
// 2 starts at 4 pages; exactly 3p stays 3p, and buffer 3 starts at 9 pages.
TEST(PageRounding, QuerybufLengthAndOffset) {
    const uint64_t p = (uint64_t)page_size();
    struct {
        const char *name;
        uint32_t slot_size;
        uint32_t index;
        uint64_t length, offset;
    } const rows[] = {
        {"100 bytes", 100, 1, p, p},
        {"one page and one byte", (uint32_t)p + 1, 2, 2 * p, 4 * p},
        {"three pages exactly", 3 * (uint32_t)p, 3, 3 * p, 9 * p},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        owc_test::raw_config rc;
        rc.slot_size = row.slot_size;
        owc_test::raw_source source(rc);
        const int fd = open("/dev/video0", O_RDWR);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(reqbufs(fd, 4), 0);
        v4l2_buffer b;
        ASSERT_EQ(querybuf(fd, row.index, &b), 0);
        EXPECT_EQ(b.length, row.length);
        EXPECT_EQ(b.m.offset, row.offset);
        EXPECT_EQ(b.index, row.index);
        EXPECT_EQ(b.type, kCapture);
        EXPECT_EQ(b.memory, (uint32_t)V4L2_MEMORY_MMAP);
        EXPECT_EQ(b.field, (uint32_t)V4L2_FIELD_NONE);
        EXPECT_EQ(b.flags, 0u);
        EXPECT_EQ(b.bytesused, 0u);
        EXPECT_EQ(b.sequence, 0u);
        EXPECT_EQ(b.timestamp.tv_sec, 0);
        EXPECT_EQ(b.reserved, 0u) << "the whole record is cleared";
        // The last buffer ends exactly at the end of the pool's file.
        void *m = mmap(nullptr, row.length, PROT_READ, MAP_SHARED, fd, 3 * row.length);
        EXPECT_NE(m, MAP_FAILED) << strerror(errno);
        if (m != MAP_FAILED)
            munmap(m, row.length);
        close(fd);
    }
}

TEST_F(Pool, QuerybufFlagsAndRefusals) {
    v4l2_buffer b;
    EXPECT_EQ(querybuf(fd_, 0, &b), EINVAL) << "no pool, no buffer";
    ASSERT_EQ(reqbufs(fd_, 3), 0);
    EXPECT_EQ(querybuf(fd_, 3, &b), EINVAL);
    b.index = 0;
    b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    EXPECT_EQ(err_of(ioctl(fd_, VIDIOC_QUERYBUF, &b)), EINVAL);
    EXPECT_EQ(err_of(ioctl(fd_, VIDIOC_QUERYBUF, nullptr)), EFAULT);
    // The memory field is not examined.
    memset(&b, 0, sizeof b);
    b.type = kCapture;
    b.memory = V4L2_MEMORY_USERPTR;
    EXPECT_EQ(err_of(ioctl(fd_, VIDIOC_QUERYBUF, &b)), 0);

    ASSERT_EQ(qbuf(fd_, 2), 0);
    void *m = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd_, 0);
    ASSERT_NE(m, MAP_FAILED);
    ASSERT_EQ(querybuf(fd_, 2, &b), 0);
    EXPECT_EQ(b.flags, (uint32_t)V4L2_BUF_FLAG_QUEUED);
    ASSERT_EQ(querybuf(fd_, 0, &b), 0);
    EXPECT_EQ(b.flags, 0u) << "never MAPPED, even when mapped";
    munmap(m, 4096);
}

TEST_F(Pool, QbufRefusals) {
    EXPECT_EQ(qbuf(fd_, 0), EINVAL) << "no pool";
    ASSERT_EQ(reqbufs(fd_, 2), 0);
    EXPECT_EQ(qbuf(fd_, 2), EINVAL);
    EXPECT_EQ(err_of(ioctl(fd_, VIDIOC_QBUF, nullptr)), EFAULT);
    v4l2_buffer b{};
    b.type = kCapture;
    b.memory = V4L2_MEMORY_USERPTR;
    EXPECT_EQ(err_of(ioctl(fd_, VIDIOC_QBUF, &b)), EINVAL);
    b.memory = V4L2_MEMORY_MMAP;
    b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    EXPECT_EQ(err_of(ioctl(fd_, VIDIOC_QBUF, &b)), EINVAL);
    // Success sets QUEUED in the caller's flags and leaves the rest.
    b.type = kCapture;
    b.flags = V4L2_BUF_FLAG_TIMECODE;
    b.bytesused = 99;
    ASSERT_EQ(err_of(ioctl(fd_, VIDIOC_QBUF, &b)), 0);
    EXPECT_EQ(b.flags, (uint32_t)(V4L2_BUF_FLAG_TIMECODE | V4L2_BUF_FLAG_QUEUED));
    EXPECT_EQ(b.bytesused, 99u);
}

// The second QBUF of a queued buffer is refused, and the ring holds it once:
// after one dequeue nothing is left to dequeue.
TEST_F(Pool, QbufTwiceQueuesOnce) {
    ASSERT_EQ(reqbufs(fd_, 2), 0);
    ASSERT_EQ(qbuf(fd_, 1), 0);
    EXPECT_EQ(qbuf(fd_, 1), EINVAL);
    ASSERT_EQ(streamon(fd_), 0);
    source_->publish();
    v4l2_buffer b;
    ASSERT_EQ(dqbuf(fd_, &b), 0);
    EXPECT_EQ(b.index, 1u);
    source_->publish();
    EXPECT_EQ(dqbuf(fd_, &b), EINVAL);
}

TEST_F(Pool, StreamonNeedsAPoolButNoQueuedBuffer) {
    EXPECT_EQ(streamon(fd_), EINVAL);
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    ASSERT_EQ(reqbufs(fd_, 2), 0);
    EXPECT_EQ(err_of(ioctl(fd_, VIDIOC_STREAMON, &type)), EINVAL);
    EXPECT_EQ(err_of(ioctl(fd_, VIDIOC_STREAMOFF, &type)), EINVAL);
    EXPECT_EQ(streamon(fd_), 0);
    EXPECT_EQ(streamon(fd_), 0) << "again while streaming";
    EXPECT_EQ(streamoff(fd_), 0);
    EXPECT_EQ(streamoff(fd_), 0) << "when not streaming";
    ASSERT_EQ(reqbufs(fd_, 0), 0);
    EXPECT_EQ(streamoff(fd_), 0) << "without a pool";
}

// Neither a dequeue before STREAMON nor one with nothing queued waits, even
// on a blocking descriptor.
TEST_F(Pool, DqbufRefusedAtOnce) {
    v4l2_buffer b;
    source_->publish();
    const double t0 = now_s();
    EXPECT_EQ(dqbuf(fd_, &b), EINVAL) << "no pool, not streaming";
    ASSERT_EQ(reqbufs(fd_, 2), 0);
    ASSERT_EQ(qbuf(fd_, 0), 0);
    EXPECT_EQ(dqbuf(fd_, &b), EINVAL) << "queued but not streaming";
    EXPECT_EQ(err_of(ioctl(fd_, VIDIOC_DQBUF, nullptr)), EINVAL) << "the streaming test comes first";
    ASSERT_EQ(streamoff(fd_), 0);
    ASSERT_EQ(streamon(fd_), 0);
    EXPECT_EQ(dqbuf(fd_, &b), EINVAL) << "streaming, nothing queued";
    EXPECT_LT(now_s() - t0, 2.0) << "none of them waited for the source";
    ASSERT_EQ(qbuf(fd_, 0), 0);
    EXPECT_EQ(err_of(ioctl(fd_, VIDIOC_DQBUF, nullptr)), EFAULT);
    EXPECT_EQ(dqbuf(fd_, &b, V4L2_MEMORY_USERPTR), EINVAL);
    EXPECT_TRUE(queued(0)) << "refusals leave the buffer queued";
}

// ---- order, sequence numbers, which frame ------------------------------------

TEST_F(Pool, QueueOrderAndSequenceAcrossStreamoff) {
    ASSERT_EQ(reqbufs(fd_, 3), 0);
    for (uint32_t i : {2u, 0u, 1u})
        ASSERT_EQ(qbuf(fd_, i), 0);
    ASSERT_EQ(streamon(fd_), 0);
    uint32_t expect_seq = 0;
    for (uint32_t i : {2u, 0u, 1u}) {
        source_->publish();
        v4l2_buffer b;
        ASSERT_EQ(dqbuf(fd_, &b), 0) << strerror(errno);
        EXPECT_EQ(b.index, i);
        EXPECT_EQ(b.sequence, expect_seq++);
        EXPECT_EQ(b.m.offset, i * b.length);
    }
    ASSERT_EQ(streamoff(fd_), 0);
    ASSERT_EQ(qbuf(fd_, 1), 0);
    ASSERT_EQ(qbuf(fd_, 2), 0);
    ASSERT_EQ(streamon(fd_), 0);
    source_->publish();
    v4l2_buffer b;
    ASSERT_EQ(dqbuf(fd_, &b), 0);
    EXPECT_EQ(b.index, 1u);
    EXPECT_EQ(b.sequence, 3u) << "the count carries across STREAMOFF/STREAMON";
    // ... and across a new pool.
    ASSERT_EQ(reqbufs(fd_, 2), 0);
    ASSERT_EQ(qbuf(fd_, 0), 0);
    ASSERT_EQ(streamon(fd_), 0);
    source_->publish();
    ASSERT_EQ(dqbuf(fd_, &b), 0);
    EXPECT_EQ(b.sequence, 4u);
}

TEST_F(Pool, StreamoffEmptiesTheQueue) {
    ASSERT_EQ(reqbufs(fd_, 3), 0);
    ASSERT_EQ(qbuf(fd_, 0), 0);
    ASSERT_EQ(qbuf(fd_, 1), 0);
    ASSERT_EQ(streamoff(fd_), 0);
    EXPECT_FALSE(queued(0));
    EXPECT_FALSE(queued(1));
    EXPECT_EQ(qbuf(fd_, 0), 0) << "re-queuing is allowed again";
}

// A frame published before STREAMON is never delivered: the first dequeue
// waits for the next publication, and gets that one.
TEST_F(Pool, FramePublishedBeforeStreamonIsSkipped) {
    ASSERT_EQ(reqbufs(fd_, 2), 0);
    ASSERT_EQ(qbuf(fd_, 0), 0);
    const uint64_t early = source_->publish();
    ASSERT_EQ(streamon(fd_), 0);
    std::atomic<bool> done{false};
    v4l2_buffer b;
    int result = -1;
    std::thread waiter([&] {
        result = dqbuf(fd_, &b);
        done = true;
    });
    usleep(100 * 1000);
    EXPECT_FALSE(done) << "the early frame was delivered";
    const uint64_t later = source_->publish();
    waiter.join();
    ASSERT_EQ(result, 0) << strerror(result);
    void *m = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd_, b.m.offset);
    ASSERT_NE(m, MAP_FAILED);
    EXPECT_EQ(owc_test::check_test_frame(static_cast<uint8_t *>(m), b.bytesused), later);
    EXPECT_NE(later, early);
    munmap(m, b.length);
}

// Non-blocking at open or through fcntl: nothing new gives EAGAIN, and the
// same frame is never delivered twice.
TEST(NonBlocking, NothingNewGivesEagainNeverTheSameFrameTwice) {
    owc_test::frame_source source;
    for (bool via_fcntl : {false, true}) {
        SCOPED_TRACE(via_fcntl ? "O_NONBLOCK through fcntl" : "O_NONBLOCK at open");
        int fd = open("/dev/video0", via_fcntl ? O_RDWR : O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        if (via_fcntl) {
            ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
        }
        ASSERT_EQ(reqbufs(fd, 4), 0);
        for (uint32_t i = 0; i < 4; ++i)
            ASSERT_EQ(qbuf(fd, i), 0);
        ASSERT_EQ(streamon(fd), 0);
        v4l2_buffer b;
        EXPECT_EQ(dqbuf(fd, &b), EAGAIN) << "nothing published since STREAMON";
        source.publish();
        ASSERT_EQ(dqbuf(fd, &b), 0);
        EXPECT_EQ(dqbuf(fd, &b), EAGAIN) << "the same frame again";
        EXPECT_EQ(dqbuf(fd, &b), EAGAIN);
        source.publish();
        source.publish();
        ASSERT_EQ(dqbuf(fd, &b), 0) << "the newest of two";
        EXPECT_EQ(dqbuf(fd, &b), EAGAIN) << "the older of the two is never delivered";
        close(fd);
    }
}

// The one slow test: a blocking dequeue with a silent source ends with the
// socket's 5-second receive time-out.
TEST_F(Pool, BlockingDequeueTimesOutWithEagain) {
    ASSERT_EQ(reqbufs(fd_, 2), 0);
    ASSERT_EQ(qbuf(fd_, 0), 0);
    ASSERT_EQ(streamon(fd_), 0);
    v4l2_buffer b;
    const double t0 = now_s();
    EXPECT_EQ(dqbuf(fd_, &b), EAGAIN);
    const double waited = now_s() - t0;
    EXPECT_GT(waited, 4.0);
    EXPECT_LT(waited, 8.0);
    EXPECT_TRUE(queued(0));
}

TEST_F(Pool, DequeuedRecordFields) {
    ASSERT_EQ(reqbufs(fd_, 2), 0);
    ASSERT_EQ(qbuf(fd_, 1), 0);
    ASSERT_EQ(qbuf(fd_, 0), 0);
    ASSERT_EQ(streamon(fd_), 0);
    source_->publish(1000, 7000123456ull);
    v4l2_buffer b;
    memset(&b, 0x5A, sizeof b);
    b.memory = V4L2_MEMORY_MMAP;
    b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;  // the type is not examined
    b.index = 7;                          // nor the index
    ASSERT_EQ(err_of(ioctl(fd_, VIDIOC_DQBUF, &b)), 0);
    EXPECT_EQ(b.index, 1u);
    EXPECT_EQ(b.type, kCapture);
    EXPECT_EQ(b.memory, (uint32_t)V4L2_MEMORY_MMAP);
    EXPECT_EQ(b.bytesused, 1000u);
    EXPECT_EQ(b.length, (uint32_t)page_size() * ((source_->frame_size() + page_size() - 1) / page_size()));
    EXPECT_EQ(b.flags, 0x2001u);
    EXPECT_EQ(b.field, (uint32_t)V4L2_FIELD_NONE);
    EXPECT_EQ(b.timestamp.tv_sec, 7);
    EXPECT_EQ(b.timestamp.tv_usec, 123);
    EXPECT_EQ(b.sequence, 0u);
    EXPECT_EQ(b.m.offset, b.length);
    EXPECT_EQ(b.timecode.frames, 0);
    EXPECT_EQ(b.reserved2, 0u);
    EXPECT_EQ(b.reserved, 0u);
    EXPECT_FALSE(queued(1));
    EXPECT_TRUE(queued(0));
}

// A staging area that names a slot beyond its last gives EIO and leaves the
// buffer queued.
TEST(StagingUnreadable, DequeueGivesEioBufferStaysQueued) {
    owc_test::raw_source source;
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(reqbufs(fd, 2), 0);
    ASSERT_EQ(qbuf(fd, 0), 0);
    ASSERT_EQ(streamon(fd), 0);
    source.set_latest(source.config().n_slots, 99);
    source.ring();
    v4l2_buffer b;
    EXPECT_EQ(dqbuf(fd, &b), EIO);
    ASSERT_EQ(querybuf(fd, 0, &b), 0);
    EXPECT_EQ(b.flags, (uint32_t)V4L2_BUF_FLAG_QUEUED);
    // A good frame afterwards is delivered into that buffer.
    const uint64_t seq = source.publish_test_frame();
    ASSERT_EQ(dqbuf(fd, &b), 0);
    EXPECT_EQ(b.index, 0u);
    void *m = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    EXPECT_EQ(owc_test::check_test_frame(static_cast<uint8_t *>(m), b.bytesused), seq);
    munmap(m, b.length);
    close(fd);
}

// A producer that commits its whole slot: an uncompressed frame is never
// reported longer than the format's image size (clients drop such frames),
// through DQBUF and read alike; a compressed frame may use the whole slot.
TEST(OversizedFrame, BytesusedNeverExceedsSizeimage) {
    struct row {
        const char *name;
        uint32_t pixelformat;
        uint32_t reported;
    } const rows[] = {{"YUYV", V4L2_PIX_FMT_YUYV, 1000}, {"MJPG", V4L2_PIX_FMT_MJPEG, 4096}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        owc_test::raw_config rc;
        rc.pixelformat = r.pixelformat;
        rc.slot_size = 4096;
        rc.sizeimage = 1000;
        owc_test::raw_source source(rc);
        const int fd = open("/dev/video0", O_RDWR);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(reqbufs(fd, 2), 0);
        ASSERT_EQ(qbuf(fd, 0), 0);
        ASSERT_EQ(streamon(fd), 0);
        std::vector<uint8_t> whole(4096, 0x11);
        source.publish(whole.data(), (uint32_t)whole.size());
        v4l2_buffer b;
        ASSERT_EQ(dqbuf(fd, &b), 0);
        EXPECT_EQ(b.bytesused, r.reported);
        source.publish(whole.data(), (uint32_t)whole.size());
        std::vector<uint8_t> out(8192);
        EXPECT_EQ(read(fd, out.data(), out.size()), (ssize_t)r.reported);
        close(fd);
    }
}

// The ways a program opens the device, each of which must prepare the
// device for fork(). Each row is a process of its own: the first open
// decides.
struct open_route {
    const char *name;
    int (*open_with)(int flags);
};

const open_route kOpenRoutes[] = {
    {"open", open_named},
    {"syscall_open", [](int flags) { return (int)syscall(SYS_open, "/dev/video0", flags, 0); }},
    {"syscall_openat", [](int flags) { return (int)syscall(SYS_openat, AT_FDCWD, "/dev/video0", flags, 0); }},
};

// Test names show the row's name, not its bytes.
void PrintTo(const open_route &route, std::ostream *out) {
    *out << route.name;
}

class PoolOpenedBy : public Pool, public testing::WithParamInterface<open_route> {
protected:
    void SetUp() override { open_device(O_RDWR, GetParam().open_with); }
};

INSTANTIATE_TEST_SUITE_P(Routes, PoolOpenedBy, testing::ValuesIn(kOpenRoutes),
                         [](const testing::TestParamInfo<open_route> &info) { return std::string(info.param.name); });

// After fork() parent and child would fill the same pool: a frame the child
// dequeues would overwrite a buffer the parent holds. The child has no pool
// until it requests buffers again; the parent carries on untouched.
TEST_P(PoolOpenedBy, ForkedChildNeverWritesTheParentsPool) {
    ASSERT_EQ(reqbufs(fd_, 2), 0);
    v4l2_buffer b;
    ASSERT_EQ(querybuf(fd_, 0, &b), 0);
    const size_t len = b.length;
    auto *held = static_cast<uint8_t *>(mmap(nullptr, len, PROT_READ, MAP_SHARED, fd_, 0));
    ASSERT_NE(held, MAP_FAILED);
    ASSERT_EQ(qbuf(fd_, 0), 0);
    ASSERT_EQ(qbuf(fd_, 1), 0);
    ASSERT_EQ(streamon(fd_), 0);
    const uint64_t first = source_->publish();
    ASSERT_EQ(dqbuf(fd_, &b), 0);
    ASSERT_EQ(b.index, 0u);
    source_->publish();
    ASSERT_EQ(dqbuf(fd_, &b), 0);
    ASSERT_EQ(b.index, 1u);
    const uint64_t unseen = source_->publish();  // the child could take this one

    const pid_t pid = fork();
    if (pid == 0) {
        // Queue the buffer the parent holds and dequeue into it.
        const int queued = qbuf(fd_, 0);
        v4l2_buffer c;
        const int dequeued = dqbuf(fd_, &c);
        _exit(queued == EINVAL && dequeued == EINVAL ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child still had the pool";
    EXPECT_EQ(owc_test::check_test_frame(held, source_->frame_size()), first) << "the held buffer was rewritten";

    ASSERT_EQ(qbuf(fd_, 0), 0);
    ASSERT_EQ(dqbuf(fd_, &b), 0);
    EXPECT_EQ(b.index, 0u);
    EXPECT_EQ(owc_test::check_test_frame(held, b.bytesused), unseen);
    munmap(held, len);
}

// A fork while another thread is inside a request on the device: the
// child's copy of the device's lock is free, so its own requests are
// answered (a held copy would block them for ever; the alarm ends that).
TEST_P(PoolOpenedBy, ForkWhileAnotherThreadIsInARequest) {
#if defined(__SANITIZE_THREAD__)
    // A child forked while the other thread is inside the sanitizer's own
    // locks can hang in the sanitizer.
    GTEST_SKIP() << "forks while another thread runs instrumented code";
#endif
    // Making and dropping a pool holds the device's lock longest.
    std::atomic<bool> stop{false};
    std::thread asking([&] {
        for (uint32_t n = 2; !stop; n = n == 2 ? 0 : 2)
            reqbufs(fd_, n);
    });
    const int stuck = owc_test::failing_forked_children(100, [this] {
        v4l2_format f{};
        f.type = kCapture;
        return ioctl(fd_, VIDIOC_G_FMT, &f) == 0;
    });
    stop = true;
    asking.join();
    EXPECT_EQ(stuck, 0) << "children whose request never returned";
}

// A source that stops in the middle of writing a buffer (killed, or hung)
// leaves it marked as being filled. STREAMOFF waits for that write at most
// 20 ms, however long each of its pauses lasts, and never returns before
// the write had those 20 ms. The shortest of three rounds is taken, so that
// a loaded machine delaying one round cannot fail the bound.
TEST_F(Pool, StreamoffWaitsAtMost20MsForAWriteThatNeverEnds) {
    if (!owc_test::zero_copy_on())
        GTEST_SKIP() << "frames are copied: the source never writes a capture buffer";
    ASSERT_EQ(reqbufs(fd_, 2), 0);
    v4l2_buffer b;
    ASSERT_EQ(querybuf(fd_, 0, &b), 0);
    // The pool's state words, as the source sees them.
    int pool = -1;
    for (int fd = 0; fd < 1024 && pool < 0; ++fd) {
        char link[64], target[256] = {};
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof target - 1) > 0 && strstr(target, "ondrave-webcam-buffers") != nullptr)
            pool = fd;
    }
    ASSERT_GE(pool, 0);
    const size_t control_at = 2 * (size_t)b.length;
    const size_t mapped = control_at + sizeof(owc_pool_control);
    auto *base = static_cast<uint8_t *>(mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, pool, 0));
    ASSERT_NE(base, MAP_FAILED);
    auto *control = reinterpret_cast<owc_pool_control *>(base + control_at);
    ASSERT_EQ(control->magic, OWC_POOL_CONTROL_MAGIC);

    double shortest = 1e9;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(qbuf(fd_, 0), 0);
        ASSERT_EQ(qbuf(fd_, 1), 0);
        ASSERT_EQ(streamon(fd_), 0);
        uint32_t queued_state = OWC_BUFFER_QUEUED;
        ASSERT_TRUE(__atomic_compare_exchange_n(&control->buffers[0].state, &queued_state, (uint32_t)OWC_BUFFER_FILLING,
                                                false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
        const double t0 = now_s();
        ASSERT_EQ(streamoff(fd_), 0);
        const double took = now_s() - t0;
        EXPECT_GE(took, 0.020) << "the write in progress was not waited for";
        shortest = std::min(shortest, took);
        EXPECT_EQ(__atomic_load_n(&control->buffers[0].state, __ATOMIC_ACQUIRE), (uint32_t)OWC_BUFFER_IDLE);
        EXPECT_FALSE(queued(0));
    }
    EXPECT_LT(shortest, 0.030) << "STREAMOFF waited far beyond 20 ms";
    munmap(base, mapped);
}

// Waits (boundedly) for the device to become readable, as a client's poll
// loop does.
void poll_device(int fd) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
}

// Frames that a poll and dequeue loop on the non-blocking fd gets in
// `seconds`, each buffer queued again at once; the pool is made here (a
// forked child has none).
int frames_streamed(int fd, double seconds) {
    if (reqbufs(fd, 4) != 0)
        return -1;
    for (uint32_t i = 0; i < 4; ++i)
        if (qbuf(fd, i) != 0)
            return -1;
    if (streamon(fd) != 0)
        return -1;
    int frames = 0;
    const double end = now_s() + seconds;
    while (now_s() < end) {
        poll_device(fd);
        v4l2_buffer b;
        const int e = dqbuf(fd, &b);
        if (e == EAGAIN)
            continue;
        if (e != 0 || qbuf(fd, b.index) != 0)
            return -1;
        ++frames;
    }
    return frames;
}

// The same with read() on the device, which streams by itself.
int frames_read(int fd, double seconds) {
    std::vector<uint8_t> frame(64 * 32 * 2);
    int frames = 0;
    const double end = now_s() + seconds;
    while (now_s() < end) {
        poll_device(fd);
        const ssize_t n = read(fd, frame.data(), frame.size());
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n <= 0)
            return -1;
        ++frames;
    }
    return frames;
}

// After fork() parent and child both stream from the descriptor they share,
// by dequeues or by read(). Each sees every frame as new for itself, so each
// gets its share of the frames: neither takes the other's doorbell or its
// zero-copy pool.
TEST_F(Pool, ParentAndChildStreamingFromOneDescriptorBothGetFrames) {
    constexpr double kFps = 100, kSeconds = 2;
    struct row {
        const char *name;
        int (*stream)(int fd, double seconds);
    } const rows[] = {{"dequeues", frames_streamed}, {"read()", frames_read}};
    ASSERT_EQ(fcntl(fd_, F_SETFL, O_NONBLOCK), 0);
    source_->start_stream(kFps);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            const int frames = r.stream(fd_, kSeconds);
            _exit(write(report[1], &frames, sizeof frames) == sizeof frames ? 0 : 1);
        }
        close(report[1]);
        const int parent_frames = r.stream(fd_, kSeconds);
        int child_frames = -2;
        EXPECT_EQ(read(report[0], &child_frames, sizeof child_frames), (ssize_t)sizeof child_frames);
        close(report[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A fair share: a quarter of what the source published, far above
        // what a starved reader gets, and far below what a loaded machine
        // allows.
        const int fair = (int)(kFps * kSeconds / 4);
        EXPECT_GE(parent_frames, fair) << "the child got " << child_frames;
        EXPECT_GE(child_frames, fair) << "the parent got " << parent_frames;
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
        if (reqbufs(fd_, 0) != 0 || streamoff(fd_) != 0)
            ADD_FAILURE() << "the parent's device no longer answers";
    }
    source_->stop_stream();
}

bool answers_querycap(int fd) {
    v4l2_capability cap{};
    return ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
}

std::string fd_link(int fd) {
    char link[64], target[128] = {};
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return readlink(link, target, sizeof target - 1) > 0 ? target : "";
}

// A forked child that streams from a device it inherited gets a connection
// of its own; the device's duplicates move with it, so that its doorbell
// wakes a poll on any of them. The parent's descriptors stay as they were.
TEST_F(Pool, AForkedChildsDuplicatesFollowItsOwnConnection) {
    const int duplicate = dup(fd_);
    ASSERT_GE(duplicate, 0);
    const std::string parents = fd_link(fd_);
    ASSERT_EQ(fd_link(duplicate), parents);
    const pid_t pid = fork();
    if (pid == 0) {
        if (reqbufs(fd_, 2) != 0)
            _exit(1);
        const std::string own = fd_link(fd_);
        _exit(own == parents ? 2 : fd_link(duplicate) != own ? 3 : answers_querycap(duplicate) ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0)
        << "1: REQBUFS, 2: still the parent's connection, 3: the duplicate stayed behind, 4: not a device";
    EXPECT_EQ(fd_link(fd_), parents);
    EXPECT_EQ(fd_link(duplicate), parents);
    close(duplicate);
}

// ---- the frame source goes away ------------------------------------------------

TEST_F(Pool, PeerCloseDeliversTheLastFrameThenEnodev) {
    ASSERT_EQ(reqbufs(fd_, 2), 0);
    ASSERT_EQ(qbuf(fd_, 0), 0);
    ASSERT_EQ(qbuf(fd_, 1), 0);
    ASSERT_EQ(streamon(fd_), 0);
    source_->publish();
    source_.reset();
    v4l2_buffer b;
    EXPECT_EQ(dqbuf(fd_, &b), 0) << "the unseen frame is still delivered";
    EXPECT_EQ(dqbuf(fd_, &b), ENODEV);
    EXPECT_EQ(dqbuf(fd_, &b), ENODEV);
    EXPECT_TRUE(queued(1)) << "the buffer stays queued";
}

TEST_F(Pool, PeerCloseWakesAWaitingDequeueWithEnodev) {
    ASSERT_EQ(reqbufs(fd_, 2), 0);
    ASSERT_EQ(qbuf(fd_, 0), 0);
    ASSERT_EQ(streamon(fd_), 0);
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        v4l2_buffer b;
        result = dqbuf(fd_, &b);
    });
    usleep(100 * 1000);
    EXPECT_EQ(result, -1) << "still waiting";
    const double t0 = now_s();
    source_.reset();
    waiter.join();
    EXPECT_EQ(result, ENODEV);
    EXPECT_LT(now_s() - t0, 2.0) << "woken by the close, not by the time-out";
}

// A descriptor closed by another thread while a dequeue waits on it: the
// next doorbell wakes the wait, and the new lookup finds no device.
TEST_F(Pool, DescriptorClosedDuringTheWaitGivesEbadf) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer reports a close() of a descriptor another thread waits
    // on as a race, and that close is the very case under test.
    GTEST_SKIP() << "closes a descriptor another thread is blocked on";
#endif
    ASSERT_EQ(reqbufs(fd_, 2), 0);
    ASSERT_EQ(qbuf(fd_, 0), 0);
    ASSERT_EQ(streamon(fd_), 0);
    const int fd = fd_;
    fd_ = -1;
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        v4l2_buffer b;
        result = dqbuf(fd, &b);
    });
    usleep(100 * 1000);
    ASSERT_EQ(close(fd), 0);
    source_->publish();
    waiter.join();
    EXPECT_EQ(result, EBADF) << strerror(result);
}

// ---- mappings ------------------------------------------------------------

// A range that runs past the pool would map pages beyond its file, and the
// first touch would raise SIGBUS: refused with EINVAL, as a driver does,
// through mmap, mmap64 and the raw system call alike.
TEST_F(Pool, MappingPastThePoolIsRefused) {
    ASSERT_EQ(reqbufs(fd_, 2), 0);
    v4l2_buffer b;
    ASSERT_EQ(querybuf(fd_, 0, &b), 0);
    const off_t len = b.length;
    struct row {
        const char *name;
        size_t length;
        off_t offset;
        int error;  // 0: mapped, and every page readable
    } const rows[] = {
        {"the whole pool", (size_t)(2 * len), 0, 0},
        {"the last buffer", (size_t)len, len, 0},
        {"offset at the end of the pool", (size_t)len, 2 * len, EINVAL},
        {"offset far beyond", (size_t)len, 64 * len, EINVAL},
        {"length running past the end", (size_t)(2 * len), len, EINVAL},
        {"length that wraps", SIZE_MAX - (size_t)len + 1, len, EINVAL},
        {"negative offset", (size_t)len, -len, EINVAL},
    };
    using map_fn = void *(*)(size_t, off_t, int);
    const std::pair<const char *, map_fn> ways[] = {
        {"mmap", [](size_t l, off_t o, int fd) { return mmap(nullptr, l, PROT_READ, MAP_SHARED, fd, o); }},
        {"mmap64", [](size_t l, off_t o, int fd) { return mmap64(nullptr, l, PROT_READ, MAP_SHARED, fd, o); }},
        {"syscall",
         [](size_t l, off_t o, int fd) {
             const long r = syscall(SYS_mmap, 0L, (long)l, (long)PROT_READ, (long)MAP_SHARED, (long)fd, (long)o);
             return r == -1 ? MAP_FAILED : reinterpret_cast<void *>(r);
         }},
    };
    for (const auto &way : ways) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(way.first) + ": " + r.name);
            errno = 0;
            void *m = way.second(r.length, r.offset, fd_);
            if (r.error != 0) {
                EXPECT_EQ(m, MAP_FAILED);
                EXPECT_EQ(errno, r.error);
                continue;
            }
            ASSERT_NE(m, MAP_FAILED) << strerror(errno);
            volatile const uint8_t *p = static_cast<const uint8_t *>(m);
            for (size_t at = 0; at < r.length; at += 4096)
                (void)p[at];
            munmap(m, r.length);
        }
    }
}

TEST_F(Pool, MappingAtBufferOffsetShowsTheDequeuedFrame) {
    v4l2_buffer b;
    EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd_, 0), MAP_FAILED) << "no pool yet";
    ASSERT_EQ(reqbufs(fd_, 4), 0);
    ASSERT_EQ(querybuf(fd_, 0, &b), 0);
    const size_t len = b.length;
    uint8_t *maps[4];
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(querybuf(fd_, i, &b), 0);
        // Half through mmap, half through mmap64: both are redirected.
        void *m = i % 2 ? mmap64(nullptr, len, PROT_READ, MAP_SHARED, fd_, b.m.offset)
                        : mmap(nullptr, len, PROT_READ, MAP_SHARED, fd_, b.m.offset);
        ASSERT_NE(m, MAP_FAILED) << strerror(errno);
        maps[i] = static_cast<uint8_t *>(m);
    }
    for (uint32_t i : {3u, 1u, 0u, 2u})
        ASSERT_EQ(qbuf(fd_, i), 0);
    ASSERT_EQ(streamon(fd_), 0);
    for (int round = 0; round < 3; ++round) {
        for (uint32_t expect : {3u, 1u, 0u, 2u}) {
            const uint64_t seq = source_->publish();
            ASSERT_EQ(dqbuf(fd_, &b), 0);
            ASSERT_EQ(b.index, expect);
            EXPECT_EQ(owc_test::check_test_frame(maps[b.index], b.bytesused), seq);
            ASSERT_EQ(qbuf(fd_, b.index), 0);
        }
    }
    for (uint8_t *m : maps)
        munmap(m, len);
}

TEST_F(Pool, ReqbufsWhileStreamingStopsIt) {
    ASSERT_EQ(reqbufs(fd_, 2), 0);
    ASSERT_EQ(qbuf(fd_, 0), 0);
    ASSERT_EQ(qbuf(fd_, 1), 0);
    ASSERT_EQ(streamon(fd_), 0);
    ASSERT_EQ(reqbufs(fd_, 3), 0) << "no guard against streaming";
    v4l2_buffer b;
    source_->publish();
    EXPECT_EQ(dqbuf(fd_, &b), EINVAL) << "streaming stopped";
    EXPECT_FALSE(queued(0)) << "the new pool starts unqueued";
    ASSERT_EQ(qbuf(fd_, 2), 0);
    EXPECT_EQ(dqbuf(fd_, &b), EINVAL) << "queued, but not streaming";
    ASSERT_EQ(streamon(fd_), 0);
    source_->publish();
    ASSERT_EQ(dqbuf(fd_, &b), 0);
    EXPECT_EQ(b.index, 2u);
}

// The application's mapping holds the memory file itself: it stays readable
// after REQBUFS 0 and after close, and closing the last descriptor gives
// back every descriptor the device used.
TEST(Mapping, StaysReadableAfterReleaseAndClose) {
    owc_test::frame_source source;
    const int before = owc_test::open_fd_count();
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(reqbufs(fd, 2), 0);
    v4l2_buffer b;
    ASSERT_EQ(querybuf(fd, 0, &b), 0);
    const size_t len = b.length;
    uint8_t *m = static_cast<uint8_t *>(mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0));
    ASSERT_NE(m, MAP_FAILED);
    ASSERT_EQ(qbuf(fd, 0), 0);
    ASSERT_EQ(streamon(fd), 0);
    const uint64_t seq = source.publish();
    ASSERT_EQ(dqbuf(fd, &b), 0);
    ASSERT_EQ(reqbufs(fd, 0), 0);
    EXPECT_EQ(owc_test::check_test_frame(m, b.bytesused), seq) << "after REQBUFS 0";
    ASSERT_EQ(reqbufs(fd, 2), 0);
    ASSERT_EQ(close(fd), 0);
    // The in-process source closes its end once it sees ours go.
    EXPECT_EQ(source.wait_consumers(0), 0u);
    for (int i = 0; i < 500 && owc_test::open_fd_count() != before; ++i)
        usleep(1000);
    EXPECT_EQ(owc_test::open_fd_count(), before) << "socket and pool file closed with the device";
    EXPECT_EQ(owc_test::check_test_frame(m, b.bytesused), seq) << "after close";
    munmap(m, len);
}

TEST(Mapping, OtherDescriptorsPassThrough) {
    owc_test::frame_source source;
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(reqbufs(fd, 2), 0);
    void *anon = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(anon, MAP_FAILED);
    static_cast<uint8_t *>(anon)[8191] = 1;
    munmap(anon, 8192);
    const int file = open("/proc/self/exe", O_RDONLY);
    void *f = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, file, 0);
    ASSERT_NE(f, MAP_FAILED);
    EXPECT_EQ(memcmp(f,
                     "\x7f"
                     "ELF",
                     4),
              0);
    munmap(f, 4096);
    close(file);
    // Through an alias of the device the pool is mapped too.
    const int alias = dup(fd);
    void *m = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, alias, 0);
    EXPECT_NE(m, MAP_FAILED) << strerror(errno);
    if (m != MAP_FAILED)
        munmap(m, 4096);
    close(alias);
    close(fd);
}

// ---- several threads on one handle -----------------------------------------------

// Threads dequeue and re-queue concurrently while the source streams: no
// buffer is ever held by two threads at once and no frame comes out twice.
TEST(Threads, ConcurrentDequeuesNeverShareABufferOrAFrame) {
    owc_test::frame_source source;
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(reqbufs(fd, 8), 0);
    v4l2_buffer qb;
    ASSERT_EQ(querybuf(fd, 0, &qb), 0);
    const size_t len = qb.length;
    uint8_t *pool = static_cast<uint8_t *>(mmap(nullptr, 8 * len, PROT_READ, MAP_SHARED, fd, 0));
    ASSERT_NE(pool, MAP_FAILED);
    for (uint32_t i = 0; i < 8; ++i)
        ASSERT_EQ(qbuf(fd, i), 0);
    ASSERT_EQ(streamon(fd), 0);
    source.start_stream(2000);

    std::mutex mutex;
    bool held[8] = {};
    std::set<uint64_t> frames;
    std::set<uint32_t> sequences;
    std::atomic<int> shared_buffer{0}, repeated_frame{0}, bad_frame{0}, failures{0};
    constexpr int kThreads = 4, kPerThread = 60;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int n = 0; n < kPerThread; ++n) {
                v4l2_buffer b;
                if (dqbuf(fd, &b) != 0) {
                    ++failures;
                    continue;
                }
                const uint64_t seq = owc_test::check_test_frame(pool + b.index * len, b.bytesused);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (held[b.index])
                        ++shared_buffer;
                    held[b.index] = true;
                    if (seq == 0)
                        ++bad_frame;
                    else if (!frames.insert(seq).second)
                        ++repeated_frame;
                    sequences.insert(b.sequence);
                }
                usleep(200);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    held[b.index] = false;
                }
                qbuf(fd, b.index);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    source.stop_stream();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(shared_buffer, 0);
    EXPECT_EQ(repeated_frame, 0);
    EXPECT_EQ(bad_frame, 0);
    EXPECT_EQ(sequences.size(), (size_t)(kThreads * kPerThread - failures)) << "every dequeue its own number";
    munmap(pool, 8 * len);
    close(fd);
}

// poll() on the device descriptor wakes on the doorbell, with no help from
// the library, and the dequeue after it does not wait.
TEST_F(Pool, PollWakesOnPublication) {
    ASSERT_EQ(reqbufs(fd_, 2), 0);
    ASSERT_EQ(qbuf(fd_, 0), 0);
    ASSERT_EQ(streamon(fd_), 0);
    pollfd p{fd_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing pending after STREAMON";
    source_->publish();
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    v4l2_buffer b;
    ASSERT_EQ(dqbuf(fd_, &b), 0);
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the dequeue drained the doorbell";
}

}  // namespace
