// SPDX-License-Identifier: LGPL-2.1-or-later
// read() capture against our frame source: streaming starts at the first
// read, one whole frame per read, blocking and non-blocking waits, the
// receive time-out, a frame source that leaves, __read_chk, and real tools
// (cat, dd) run preloaded.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handshake_fixture.h"
#include "harness.h"

extern "C" ssize_t __read_chk(int fd, void *buf, size_t nbytes, size_t buflen);

using owc_fix::now_s;

namespace {

struct reader {
    explicit reader(int flags = O_RDWR) {
        source.wait_consumers(0);
        fd = open("/dev/video0", flags);
        source.wait_consumers(1);
        buf.resize(source.frame_size() * 2);
    }
    ~reader() {
        source.stop_stream();
        if (fd >= 0)
            close(fd);
    }
    ssize_t read_frame(size_t count = SIZE_MAX) {
        errno = 0;
        return read(fd, buf.data(), count == SIZE_MAX ? buf.size() : count);
    }
    // Publishes one frame from another thread after delay_s.
    std::thread publish_later(double delay_s, uint32_t length = UINT32_MAX) {
        return std::thread([this, delay_s, length] {
            usleep((useconds_t)(delay_s * 1e6));
            source.publish(length);
        });
    }
    owc_test::frame_source source;
    int fd = -1;
    std::vector<uint8_t> buf;
};

}  // namespace

TEST(ReadPath, FirstReadSkipsFramesPublishedBefore) {
    {
        reader r(O_RDWR | O_NONBLOCK);
        ASSERT_GE(r.fd, 0);
        for (int i = 0; i < 3; ++i)
            r.source.publish();
        EXPECT_EQ(r.read_frame(), -1);
        EXPECT_EQ(errno, EAGAIN);
        const uint64_t seq = r.source.publish();
        EXPECT_EQ(r.read_frame(), (ssize_t)r.source.frame_size());
        EXPECT_EQ(owc_test::check_test_frame(r.buf.data(), r.source.frame_size()), seq);
    }
    {
        reader r(O_RDWR);
        ASSERT_GE(r.fd, 0);
        r.source.publish();
        r.source.publish();
        std::thread later = r.publish_later(0.05);
        EXPECT_EQ(r.read_frame(), (ssize_t)r.source.frame_size());
        later.join();
        EXPECT_EQ(owc_test::check_test_frame(r.buf.data(), r.source.frame_size()), 3u);
    }
}

// A short read gets the start of the frame and the rest is dropped; a long
// read gets the payload length; a read of 0 bytes takes the frame too.
TEST(ReadPath, ShortLongAndEmptyReads) {
    reader r(O_RDWR | O_NONBLOCK);
    ASSERT_GE(r.fd, 0);
    EXPECT_EQ(r.read_frame(), -1);

    uint64_t seq = r.source.publish();
    memset(r.buf.data(), 0xEE, r.buf.size());
    EXPECT_EQ(r.read_frame(100), 100);
    EXPECT_EQ(owc_test::check_test_frame(r.buf.data(), 100), seq);
    EXPECT_EQ(r.buf[100], 0xEE);
    EXPECT_EQ(r.read_frame(), -1) << "the rest of a frame is never returned";
    EXPECT_EQ(errno, EAGAIN);

    seq = r.source.publish(1000);
    EXPECT_EQ(r.read_frame(), 1000);
    EXPECT_EQ(owc_test::check_test_frame(r.buf.data(), 1000), seq);

    EXPECT_EQ(r.read_frame(0), -1) << "nothing new, even for 0 bytes";
    EXPECT_EQ(errno, EAGAIN);
    r.source.publish();
    EXPECT_EQ(r.read_frame(0), 0);
    EXPECT_EQ(r.read_frame(), -1) << "a 0-byte read delivers the frame";
    EXPECT_EQ(errno, EAGAIN);
}

// Two reads with no publication between them: the second waits for the
// doorbell (blocking) or fails with EAGAIN (non-blocking).
TEST(ReadPath, SecondReadWaitsOrFails) {
    for (int flags : {O_RDWR, O_RDWR | O_NONBLOCK}) {
        SCOPED_TRACE(flags);
        reader r(flags);
        ASSERT_GE(r.fd, 0);
        std::thread first = r.publish_later(0.02);
        if (flags & O_NONBLOCK) {
            first.join();
            EXPECT_EQ(r.read_frame(), -1);  // starts streaming after that frame
            r.source.publish();
        }
        EXPECT_GT(r.read_frame(), 0);
        if (first.joinable())
            first.join();
        if (flags & O_NONBLOCK) {
            const double t0 = now_s();
            EXPECT_EQ(r.read_frame(), -1);
            EXPECT_EQ(errno, EAGAIN);
            EXPECT_LT(now_s() - t0, 0.05);
        } else {
            std::thread second = r.publish_later(0.1);
            const double t0 = now_s();
            EXPECT_EQ(r.read_frame(), (ssize_t)r.source.frame_size());
            EXPECT_GE(now_s() - t0, 0.09);
            second.join();
        }
    }
}

TEST(ReadPath, BlockingReadTimesOutAfterFiveSeconds) {
    reader r(O_RDWR);
    ASSERT_GE(r.fd, 0);
    const double t0 = now_s();
    EXPECT_EQ(r.read_frame(), -1);
    EXPECT_EQ(errno, EAGAIN);
    const double elapsed = now_s() - t0;
    EXPECT_GE(elapsed, 4.9);
    EXPECT_LT(elapsed, 8.0);
}

// A source that leaves while a read waits gives end-of-file; one already
// gone when the read starts gives ENODEV.
TEST(ReadPath, SourceLeaving) {
    auto source = std::make_unique<owc_test::frame_source>();
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    const int nb = open("/dev/video0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(nb, 0);
    source->wait_consumers(2);
    std::vector<uint8_t> buf(source->frame_size());
    EXPECT_EQ(read(nb, buf.data(), buf.size()), -1);  // streaming, nothing new
    std::thread leave([&] {
        usleep(100000);
        source.reset();
    });
    const double t0 = now_s();
    EXPECT_EQ(read(fd, buf.data(), buf.size()), 0);
    EXPECT_GE(now_s() - t0, 0.09);
    leave.join();
    for (int d : {fd, nb}) {
        errno = 0;
        EXPECT_EQ(read(d, buf.data(), buf.size()), -1);
        EXPECT_EQ(errno, ENODEV);
    }
    close(fd);
    close(nb);
}

// Descriptors made by dup read from the same handle: a frame delivered
// through one is not delivered again through the other.
TEST(ReadPath, DupSharesDeliveredFrames) {
    reader r(O_RDWR | O_NONBLOCK);
    ASSERT_GE(r.fd, 0);
    const int copy = dup(r.fd);
    ASSERT_GE(copy, 0);
    EXPECT_EQ(read(copy, r.buf.data(), r.buf.size()), -1);
    EXPECT_EQ(errno, EAGAIN);
    const uint64_t seq = r.source.publish();
    EXPECT_EQ(read(copy, r.buf.data(), r.buf.size()), (ssize_t)r.source.frame_size());
    EXPECT_EQ(owc_test::check_test_frame(r.buf.data(), r.source.frame_size()), seq);
    EXPECT_EQ(r.read_frame(), -1);
    EXPECT_EQ(errno, EAGAIN);
    r.source.publish();
    EXPECT_GT(r.read_frame(), 0);
    errno = 0;
    EXPECT_EQ(read(copy, r.buf.data(), r.buf.size()), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(copy);
}

// A close from another thread while a read waits: the read looks the
// descriptor up again after the doorbell and fails with EBADF.
TEST(ReadPath, CloseDuringBlockingRead) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer reports a close() of a descriptor another thread waits
    // on as a race, and that close is the very case under test.
    GTEST_SKIP() << "closes a descriptor another thread is blocked on";
#endif
    reader r(O_RDWR);
    ASSERT_GE(r.fd, 0);
    ssize_t result = 0;
    int error = 0;
    std::thread blocked([&] {
        errno = 0;
        result = read(r.fd, r.buf.data(), r.buf.size());
        error = errno;
    });
    usleep(100000);
    close(r.fd);
    r.fd = -1;
    r.source.publish();
    blocked.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EBADF);
}

// __read_chk reads frames like read when the buffer is big enough, and
// leaves an overflowing call to libc's own check, device or not.
TEST(ReadPath, ReadChk) {
    reader r(O_RDWR | O_NONBLOCK);
    ASSERT_GE(r.fd, 0);
    EXPECT_EQ(__read_chk(r.fd, r.buf.data(), r.buf.size(), r.buf.size()), -1);
    EXPECT_EQ(errno, EAGAIN);
    const uint64_t seq = r.source.publish();
    EXPECT_EQ(__read_chk(r.fd, r.buf.data(), 64, r.buf.size()), 64);
    EXPECT_EQ(owc_test::check_test_frame(r.buf.data(), 64), seq);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    char small[8];
    EXPECT_EQ(__read_chk(p[0], small, 3, sizeof small), 3);
    EXPECT_EQ(std::string(small, 3), "abc");
    close(p[0]);
    close(p[1]);

    r.source.publish();
    const pid_t child = fork();
    if (child == 0) {
        __read_chk(r.fd, r.buf.data(), 100, 10);  // libc reports the overflow
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
}

TEST(ReadPath, CatPrintsTheCameraName) {
    owc_test::run_options o;
    o.argv = {"cat", "/sys/class/video4linux/video0/name"};
    const owc_test::run_result r = owc_test::run(o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Ondrave Virtual Camera\n");
}

// dd reads one whole frame per read: three partial records of one frame.
TEST(ReadPath, DdCopiesThreeWholeFrames) {
    owc_test::source_options options;
    options.width = 640;
    options.height = 480;
    owc_test::frame_source source(options);
    const uint32_t frame = source.frame_size();
    source.start_stream(60);
    owc_test::temp_dir dir;
    const std::string out = dir.path() + "/frames.raw";
    owc_test::run_options o;
    o.argv = {"dd", "if=/dev/video0", "of=" + out, "bs=8M", "count=3"};
    o.timeout_s = 20;
    const owc_test::run_result r = owc_test::run(o);
    source.stop_stream();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(owc_test::lines_with(r.err, "0+3 records in").empty()) << r.err;
    EXPECT_FALSE(owc_test::lines_with(r.err, "0+3 records out").empty()) << r.err;
    std::ifstream in(out, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 3u * frame);
    uint64_t last = 0;
    for (int i = 0; i < 3; ++i) {
        const uint64_t seq = owc_test::check_test_frame(bytes.data() + (size_t)i * frame, frame);
        EXPECT_NE(seq, 0u) << "frame " << i << " is not whole";
        EXPECT_GT(seq, last);
        last = seq;
    }
}
