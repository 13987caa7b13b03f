// SPDX-License-Identifier: LGPL-2.1-or-later
// The raw system-call entry: read, open, openat, close, mmap and ioctl
// issued through syscall() reach the emulated device as the named functions
// do, and everything else (other descriptors, other paths, other numbers)
// reaches the kernel unchanged.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "device_helpers.h"
#include "harness.h"

using namespace owc_devtest;
using owc_test::frame_source;

namespace {

class RawSyscall : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = std::make_unique<frame_source>();
        start_fds_ = owc_test::open_fd_count();
    }
    void TearDown() override {
        EXPECT_EQ(source_->wait_consumers(0), 0u);
        EXPECT_EQ(owc_test::settle_fd_count(start_fds_), start_fds_);
        EXPECT_EQ(settle_fds_named(kPoolName, 0), 0);
    }
    std::unique_ptr<frame_source> source_;
    int start_fds_ = 0;
};

// Each way of opening the device through syscall() gives a device
// descriptor that answers V4L2 requests and counts as one connection.
TEST_F(RawSyscall, OpenAndOpenatReachTheDevice) {
    const int dev_dir = open("/dev", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dev_dir, 0);
    struct row {
        const char *name;
        long number, a0, a1, a2;
    };
    const row rows[] = {
        {"open(/dev/video0)", SYS_open, (long)kDevice, O_RDWR, 0},
        {"openat(AT_FDCWD, /dev/video0)", SYS_openat, AT_FDCWD, (long)kDevice, O_RDWR},
        {"openat(/dev, video0)", SYS_openat, dev_dir, (long)"video0", O_RDWR},
        {"openat(-5, /dev/video0)", SYS_openat, -5, (long)kDevice, O_RDWR | O_CLOEXEC},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const long fd = syscall(r.number, r.a0, r.a1, r.a2, 0L);
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(answers_querycap((int)fd), 1);
        EXPECT_EQ(fstat_type((int)fd), S_IFCHR);
        EXPECT_EQ(source_->wait_consumers(1), 1u);
        EXPECT_EQ(syscall(SYS_close, fd), 0);
        EXPECT_EQ(source_->wait_consumers(0), 0u);
    }
    close(dev_dir);
}

// Paths that are not the device reach the kernel as they were given: the
// virtual sysfs files are not served through the raw entry, a relative path
// is not resolved for the kernel.
TEST_F(RawSyscall, OtherPathsReachTheKernel) {
    const int dev_dir = open("/dev", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dev_dir, 0);
    const char *sysfs = "/sys/class/video4linux/video0/name";
    // The named function serves the virtual file ...
    const int virt = open(sysfs, O_RDONLY);
    ASSERT_GE(virt, 0);
    close(virt);
    // ... the raw one asks the kernel, exactly as if the library were absent.
    struct stat real_st {};
    const bool real_exists = syscall(SYS_stat, sysfs, &real_st) == 0;
    const long raw = syscall(SYS_open, sysfs, O_RDONLY, 0);
    if (real_exists) {
        EXPECT_GE(raw, 0);
    } else {
        EXPECT_EQ(raw, -1);
        EXPECT_EQ(errno, ENOENT);
    }
    if (raw >= 0)
        close((int)raw);
    long fd = syscall(SYS_openat, dev_dir, "null", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat((int)fd, &st), 0);
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    close((int)fd);
    // The mode word of a creating open arrives.
    owc_test::temp_dir dir;
    const std::string file = dir.path() + "/made";
    fd = syscall(SYS_openat, AT_FDCWD, file.c_str(), O_CREAT | O_WRONLY, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
    close((int)fd);
    // Not the device byte for byte: the kernel answers (no frame source
    // connection is made).
    fd = syscall(SYS_open, "/dev//video0", O_RDWR, 0);
    if (fd >= 0)
        close((int)fd);
    EXPECT_EQ(source_->wait_consumers(0, 0.1), 0u);
    close(dev_dir);
}

TEST(RawSyscallNoSource, OpenWithoutAFrameSourceFailsWithEio) {
    EXPECT_EQ(syscall(SYS_open, kDevice, O_RDWR, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(syscall(SYS_openat, AT_FDCWD, kDevice, O_RDWR, 0), -1);
    EXPECT_EQ(errno, EIO);
}

TEST_F(RawSyscall, ReadDeliversAFrameAndOtherReadsReachTheKernel) {
    const int f = open(kDevice, O_RDWR);
    ASSERT_GE(f, 0);
    source_->start_stream(200);
    std::vector<uint8_t> buf(source_->frame_size());
    const long n = syscall(SYS_read, f, buf.data(), buf.size());
    ASSERT_EQ(n, (long)buf.size()) << strerror(errno);
    EXPECT_NE(owc_test::check_test_frame(buf.data(), (uint32_t)n), 0u);
    source_->stop_stream();

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    char text[8] = {};
    EXPECT_EQ(syscall(SYS_read, p[0], text, sizeof text), 3);
    EXPECT_STREQ(text, "abc");
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(syscall(SYS_read, -1, text, 1L), -1);
    EXPECT_EQ(errno, EBADF);
    close(f);
}

TEST_F(RawSyscall, IoctlGetsTheEmulatedAnswerOnlyOnTheDevice) {
    const int f = open(kDevice, O_RDWR);
    ASSERT_GE(f, 0);
    v4l2_capability cap{};
    ASSERT_EQ(syscall(SYS_ioctl, f, (long)VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(cap.card), kCard);
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(syscall(SYS_ioctl, f, (long)VIDIOC_G_FMT, &fmt), 0);
    EXPECT_EQ(fmt.fmt.pix.width, 64u);
    const int null_fd = open("/dev/null", O_RDONLY);
    EXPECT_EQ(syscall(SYS_ioctl, null_fd, (long)VIDIOC_QUERYCAP, &cap), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(null_fd);
    close(f);
}

// A raw close untracks like close(): an alias is promoted, the last
// descriptor releases the device, and the kernel closes the number.
TEST_F(RawSyscall, CloseUntracksAndTheKernelCloses) {
    const int f = open(kDevice, O_RDWR);
    ASSERT_GE(f, 0);
    mmap_stream s;
    ASSERT_TRUE(s.start(f, 2));
    s.unmap();
    const int a = dup(f);
    ASSERT_EQ(syscall(SYS_close, f), 0);
    EXPECT_EQ(fcntl(f, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(answers_querycap(a), 1);
    EXPECT_EQ(settle_fds_named(kPoolName, 1), 1);
    ASSERT_EQ(syscall(SYS_close, a), 0);
    EXPECT_EQ(settle_fds_named(kPoolName, 0), 0);
    EXPECT_EQ(staging_held(), 0);
    EXPECT_EQ(source_->wait_consumers(0), 0u);
    EXPECT_EQ(syscall(SYS_close, -1L), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(RawSyscall, MmapMapsThePoolAndOtherwiseReachesTheKernel) {
    const int f = open(kDevice, O_RDWR);
    ASSERT_GE(f, 0);
    // Without a pool the kernel is asked to map a socket, and refuses.
    EXPECT_EQ(syscall(SYS_mmap, 0L, 4096L, (long)PROT_READ, (long)MAP_SHARED, (long)f, 0L), -1);
    EXPECT_EQ(errno, ENODEV);

    v4l2_requestbuffers req{};
    req.count = 2;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(ioctl(f, VIDIOC_REQBUFS, &req), 0);
    std::vector<uint8_t *> maps;
    uint32_t length = 0;
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer b{};
        b.index = i;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(ioctl(f, VIDIOC_QUERYBUF, &b), 0);
        length = b.length;
        const long p =
            syscall(SYS_mmap, 0L, (long)b.length, (long)PROT_READ, (long)MAP_SHARED, (long)f, (long)b.m.offset);
        ASSERT_NE(p, -1L) << strerror(errno);
        maps.push_back(reinterpret_cast<uint8_t *>(p));
        ASSERT_EQ(ioctl(f, VIDIOC_QBUF, &b), 0);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(f, VIDIOC_STREAMON, &type), 0);
    source_->start_stream(200);
    for (int i = 0; i < 3; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(ioctl(f, VIDIOC_DQBUF, &b), 0) << strerror(errno);
        // The frame is visible through the raw mapping of its offset.
        EXPECT_NE(owc_test::check_test_frame(maps[b.index], b.bytesused), 0u);
        ASSERT_EQ(ioctl(f, VIDIOC_QBUF, &b), 0);
    }
    source_->stop_stream();
    for (uint8_t *p : maps)
        EXPECT_EQ(syscall(SYS_munmap, p, (long)length), 0);
    // Ordinary mappings are the kernel's.
    const long anon =
        syscall(SYS_mmap, 0L, 4096L, (long)(PROT_READ | PROT_WRITE), (long)(MAP_PRIVATE | MAP_ANONYMOUS), -1L, 0L);
    ASSERT_NE(anon, -1L);
    reinterpret_cast<char *>(anon)[0] = 1;
    munmap(reinterpret_cast<void *>(anon), 4096);
    close(f);
}

// Only the six numbers are looked at: a raw dup is the kernel's alone.
TEST_F(RawSyscall, RawDupIsNotTracked) {
    const int f = open(kDevice, O_RDWR);
    ASSERT_GE(f, 0);
    const long d = syscall(SYS_dup, f);
    ASSERT_GE(d, 0);
    EXPECT_EQ(fstat_type((int)d), S_IFSOCK);
    EXPECT_EQ(querycap_errno((int)d), ENOTTY);
    close((int)d);
    EXPECT_EQ(answers_querycap(f), 1);
    // A number the library never handles, even a negative one, is the
    // kernel's.
    EXPECT_EQ(syscall(-1L), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(syscall(SYS_getpid), (long)getpid());
    close(f);
}

// The library creates the buffer pool with memfd_create through syscall()
// while it holds its registry lock; that request must pass straight through.
// Requests run on a worker so that a deadlock fails the test in bounded time.
TEST_F(RawSyscall, MemfdCreateUnderTheLockDoesNotDeadlock) {
    const int f = open(kDevice, O_RDWR);
    ASSERT_GE(f, 0);
    auto work = std::async(std::launch::async, [f] {
        for (uint32_t count : {2u, 8u, 0u, 4u}) {
            v4l2_requestbuffers req{};
            req.count = count;
            req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            req.memory = V4L2_MEMORY_MMAP;
            if (ioctl(f, VIDIOC_REQBUFS, &req) != 0)
                return false;
            if (settle_fds_named(kPoolName, count ? 1 : 0) != (count ? 1 : 0))
                return false;
        }
        return true;
    });
    ASSERT_EQ(work.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "REQBUFS deadlocked";
    EXPECT_TRUE(work.get());
    // The application's own memfd_create through syscall() is forwarded too.
    const long m = syscall(SYS_memfd_create, "raw-test", 0L);
    ASSERT_GE(m, 0);
    close((int)m);
    close(f);
}

}  // namespace
