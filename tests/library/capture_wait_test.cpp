// SPDX-License-Identifier: LGPL-2.1-or-later
// Blocking capture calls under a hostile world: a timer signal every
// millisecond while the source stays silent must not stretch the wait past
// its one deadline, and a doorbell flood on one device must not hold up the
// calls of another.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "device_helpers.h"
#include "handshake_fixture.h"
#include "harness.h"

// These cases wait out the bound on the frame source: the short-bound build.
bool owc_test::short_source_timeout() {
    return true;
}

using owc_fix::now_s;

namespace {

std::atomic<int> signals_seen{0};
void count_signal(int) {
    signals_seen.fetch_add(1, std::memory_order_relaxed);
}

// A 1 kHz SIGALRM aimed at the calling thread, without SA_RESTART, so that
// every tick interrupts a blocking wait with EINTR.
class millisecond_ticks {
public:
    millisecond_ticks() {
        struct sigaction sa {};
        sa.sa_handler = count_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_);
        sigevent ev{};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = SIGALRM;
        ev._sigev_un._tid = (pid_t)syscall(SYS_gettid);
        timer_create(CLOCK_MONOTONIC, &ev, &timer_);
        itimerspec every{{0, 1000000}, {0, 1000000}};
        timer_settime(timer_, 0, &every, nullptr);
    }
    ~millisecond_ticks() {
        timer_delete(timer_);
        sigaction(SIGALRM, &old_, nullptr);
    }

private:
    timer_t timer_{};
    struct sigaction old_ {};
};

enum class call { read_frame, dequeue };

// With a source that never publishes, a blocking read and a blocking
// VIDIOC_DQBUF give EAGAIN once the bound on the source has passed, not
// later, however many signals interrupt it.
TEST(CaptureWait, OneDeadlineUnderAThousandSignalsPerSecond) {
    owc_test::frame_source source;
    for (call c : {call::read_frame, call::dequeue}) {
        SCOPED_TRACE(c == call::read_frame ? "read" : "VIDIOC_DQBUF");
        const int fd = open(owc_devtest::kDevice, O_RDWR);
        ASSERT_GE(fd, 0);
        owc_devtest::mmap_stream stream;
        if (c == call::dequeue) {
            ASSERT_TRUE(stream.start(fd, 2));
        }
        std::vector<uint8_t> buf(source.frame_size());
        signals_seen = 0;
        const double t0 = now_s();
        long r;
        int error;
        {
            millisecond_ticks ticks;
            r = c == call::read_frame ? (long)read(fd, buf.data(), buf.size()) : (long)stream.dequeue();
            error = errno;
        }
        const double elapsed = now_s() - t0;
        EXPECT_EQ(r, -1);
        EXPECT_EQ(error, EAGAIN);
        EXPECT_GT(signals_seen.load(), 1000 * owc_test::source_timeout_s() / 5);
        EXPECT_GE(elapsed, owc_test::source_timeout_s() - 0.1);
        EXPECT_LE(elapsed, owc_test::source_timeout_s() + 3.0);
        stream.unmap();
        close(fd);
    }
}

// One source, two devices: the first one's socket is kept full of doorbell
// bytes and another thread keeps capturing on it, while the second one's
// non-blocking reads are timed. None may wait for the flooded device.
TEST(CaptureWait, DoorbellFloodOnOneDeviceDoesNotStallAnother) {
    owc_fix::staging_area area(3, 4096);
    std::atomic<bool> stop{false};
    std::atomic<int> connection{0};
    owc_fix::fake_source source([&](int conn) {
        owc_fix::fake_source::serving(area)(conn);
        if (connection.fetch_add(1) != 0)
            return;
        static const char flood[4096] = {1};
        while (!stop.load())
            if (send(conn, flood, sizeof flood, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
                std::this_thread::yield();
    });
    const int flooded = open(owc_devtest::kDevice, O_RDWR | O_NONBLOCK);
    ASSERT_GE(flooded, 0);
    while (connection.load() < 1)
        usleep(1000);
    const int quiet = open(owc_devtest::kDevice, O_RDWR | O_NONBLOCK);
    ASSERT_GE(quiet, 0);

    std::thread flood_reader([&] {
        std::vector<uint8_t> buf(4096);
        while (!stop.load())
            read(flooded, buf.data(), buf.size());
    });
    std::vector<uint8_t> buf(4096);
    double worst = 0;
    int frames = 0;
    for (uint64_t k = 1; k <= 400; ++k) {
        if (k % 4 == 0)
            area.write_slot((uint32_t)(k % 3), k, 64);
        const double t0 = now_s();
        const ssize_t n = read(quiet, buf.data(), buf.size());
        worst = std::max(worst, now_s() - t0);
        if (n > 0)
            ++frames;
        else
            EXPECT_EQ(errno, EAGAIN);
        usleep(500);
    }
    stop = true;
    flood_reader.join();
    close(quiet);
    close(flooded);
    RecordProperty("worst_ms", (int)(worst * 1000));
    EXPECT_LT(worst, 0.25) << "a call on the quiet device waited for the flooded one";
    EXPECT_GT(frames, 50);
}

}  // namespace
