// SPDX-License-Identifier: LGPL-2.1-or-later
// The seqlock read of the newest frame and the doorbell drain, seen through
// read() on a device whose staging area the test writes directly: nothing
// published, repeats, bad slot index, length clamps, a writer stuck inside a
// slot, a writer that never stops, and pending doorbell bytes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "handshake_fixture.h"
#include "handshake_hooks.h"
#include "harness.h"

using owc_fix::fake_source;
using owc_fix::staging_area;

namespace {

// A device on a fixture staging area, non-blocking, already streaming.
struct device {
    explicit device(uint32_t n_slots = 2, uint32_t slot_size = 4096)
        : area(n_slots, slot_size), source(fake_source::serving(area)) {
        fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
        buf.resize(slot_size * 2);
    }
    ~device() {
        if (fd >= 0)
            close(fd);
    }
    ssize_t read_frame(size_t count = SIZE_MAX) {
        errno = 0;
        return read(fd, buf.data(), count == SIZE_MAX ? buf.size() : count);
    }
    staging_area area;
    fake_source source;
    int fd = -1;
    std::vector<uint8_t> buf;
};

}  // namespace

TEST(Staging, NothingPublishedGivesNothing) {
    device d;
    ASSERT_GE(d.fd, 0);
    // Slot contents without a published sequence are never delivered.
    d.area.write_slot(0, 7, 100, false);
    d.area.write_slot(1, 8, 100, false);
    EXPECT_EQ(d.read_frame(), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(d.read_frame(), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// Each published frame is delivered once; newness compares latest_seq with
// the handle's last frame, which then takes the slot's own frame_seq.
TEST(Staging, NewestFrameIsDeliveredOnce) {
    device d;
    ASSERT_GE(d.fd, 0);
    EXPECT_EQ(d.read_frame(), -1);  // starts streaming at latest_seq 0
    d.area.write_slot(1, 5, 300);
    EXPECT_EQ(d.read_frame(), 300);
    EXPECT_EQ(owc_test::check_test_frame(d.buf.data(), 300), 5u);
    EXPECT_EQ(d.read_frame(), -1) << "a repeat of the same frame";
    EXPECT_EQ(errno, EAGAIN);

    // latest_seq 8 names slot 0, which holds frame 9: frame 9 is delivered
    // and 9 becomes the last frame, so latest_seq 9 is then nothing new.
    d.area.write_slot(0, 9, 200, false);
    d.area.publish(0, 8);
    EXPECT_EQ(d.read_frame(), 200);
    EXPECT_EQ(owc_test::check_test_frame(d.buf.data(), 200), 9u);
    d.area.publish(0, 9);
    EXPECT_EQ(d.read_frame(), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// The copied length is the smallest of payload_len, slot_size and count.
TEST(Staging, CopiedLengthIsClamped) {
    device d(2, 4096);
    ASSERT_GE(d.fd, 0);
    EXPECT_EQ(d.read_frame(), -1);
    struct row {
        uint32_t payload_len;
        size_t count;
        ssize_t expected;
    };
    uint64_t seq = 10;
    for (const row &r : {row{4097, 8192, 4096}, row{0xFFFFFFFFu, 8192, 4096}, row{3000, 1000, 1000},
                         row{3000, 8192, 3000}, row{0, 8192, 0}, row{4096, 4096, 4096}}) {
        SCOPED_TRACE(r.payload_len);
        ++seq;
        memset(d.buf.data(), 0xEE, d.buf.size());
        d.area.write_slot((uint32_t)(seq % 2), seq, r.payload_len);
        EXPECT_EQ(d.read_frame(r.count), r.expected);
        if (r.expected >= 8) {
            EXPECT_EQ(owc_test::check_test_frame(d.buf.data(), (uint32_t)r.expected), seq);
        }
        EXPECT_EQ(d.buf[(size_t)r.expected], 0xEE) << "written beyond the copied length";
        EXPECT_EQ(d.read_frame(), -1) << "the frame counts as delivered";
    }
}

// A slot index at or above n_slots is an unreadable staging area: EIO at
// once, without a pause or a log line; the frame stays undelivered.
TEST(Staging, SlotIndexOutOfRange) {
    OWC_RUN_WITH_LOG();
    device d(2, 4096);
    ASSERT_GE(d.fd, 0);
    EXPECT_EQ(d.read_frame(), -1);
    for (uint32_t slot : {2u, 3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(slot);
        d.area.write_slot(0, 20 + slot % 8, 100, false);
        d.area.publish(slot, 20 + slot % 8);
        owc_hooks::reset();
        owc_fix::stderr_capture capture;
        EXPECT_EQ(d.read_frame(), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(owc_hooks::usleep_calls.load(), 0);
        EXPECT_EQ(capture.text(), "");
    }
    d.area.publish(0, 20 + 0xFFFFFFFFu % 8);
    EXPECT_EQ(d.read_frame(), 100);
}

// A writer that stays inside the slot: 8 pauses of 200 us, one warning,
// EIO; once the slot is stable the same frame is delivered.
TEST(Staging, StuckOddSeqlockGivesUpAfterEightPauses) {
    OWC_RUN_WITH_LOG();
    device d(2, 4096);
    ASSERT_GE(d.fd, 0);
    EXPECT_EQ(d.read_frame(), -1);
    d.area.write_slot(1, 31, 500, false);
    __atomic_fetch_add(&d.area.slot(1)->seqlock, 1u, __ATOMIC_SEQ_CST);  // odd: writer inside
    d.area.publish(1, 31);
    owc_hooks::reset();
    owc_fix::stderr_capture capture;
    const double t0 = owc_fix::now_s();
    EXPECT_EQ(d.read_frame(), -1);
    const double elapsed = owc_fix::now_s() - t0;
    EXPECT_EQ(errno, EIO);
    const std::string log = capture.text();
    EXPECT_EQ(owc_hooks::usleep_calls.load(), 8);
    EXPECT_EQ(owc_hooks::usleep_total_us.load(), 1600);
    EXPECT_GE(elapsed, 0.0016);
    const std::vector<std::string> warnings = owc_test::lines_with(log, "[OWC][WARN]");
    ASSERT_EQ(warnings.size(), 1u) << log;
    EXPECT_NE(warnings[0].find("] staging read torn after retries (slot churn)"), std::string::npos);
    EXPECT_EQ(owc_test::lines_with(log, "[OWC]").size(), 1u) << log;

    __atomic_fetch_add(&d.area.slot(1)->seqlock, 1u, __ATOMIC_SEQ_CST);
    EXPECT_EQ(d.read_frame(), 500);
    EXPECT_EQ(owc_test::check_test_frame(d.buf.data(), 500), 31u);
}

// A writer rewriting the one slot without end while several readers read:
// a torn copy may cost an attempt (or EIO), but no reader ever receives a
// frame that is not whole, and each reader's frames only move forward.
TEST(Staging, ContinuousRewriterNeverYieldsATornFrame) {
#if defined(__SANITIZE_THREAD__)
    // The writer here shares the process with the readers, and a seqlock reader
    // copies while the writer writes by design; ThreadSanitizer reports that.
    GTEST_SKIP() << "seqlock copy races an in-process writer by design";
#endif
    constexpr uint32_t kSize = 64 * 1024;
    staging_area area(1, kSize, 256, 128);  // sizeimage = kSize
    fake_source source(fake_source::serving(area));
    constexpr int kReaders = 4;
    int fds[kReaders];
    for (int &fd : fds) {
        fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd, 0) << strerror(errno);
    }
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        uint64_t seq = 1;
        while (!stop) {
            area.write_slot(0, seq, kSize);
            // Every other frame is left alone for a moment so that readers
            // also get consistent copies; the rest are back to back.
            if (seq % 2 == 0) {
                const double until = owc_fix::now_s() + 50e-6;
                while (owc_fix::now_s() < until) {
                }
            }
            ++seq;
        }
    });
    std::atomic<long> whole{0}, torn{0}, unreadable{0}, backwards{0};
    std::vector<std::thread> readers;
    for (int fd : fds) {
        readers.emplace_back([&, fd] {
            std::vector<uint8_t> buf(kSize);
            uint64_t last = 0;
            const double until = owc_fix::now_s() + 0.3;
            while (owc_fix::now_s() < until) {
                const ssize_t n = read(fd, buf.data(), buf.size());
                if (n > 0) {
                    const uint64_t seq = owc_test::check_test_frame(buf.data(), (uint32_t)n);
                    if (n != (ssize_t)kSize || seq == 0)
                        ++torn;
                    else
                        ++whole;
                    if (seq != 0 && seq <= last)
                        ++backwards;
                    last = seq;
                } else if (errno == EIO) {
                    ++unreadable;
                }
            }
        });
    }
    for (std::thread &t : readers)
        t.join();
    stop = true;
    writer.join();
    for (int fd : fds)
        close(fd);
    RecordProperty("whole", (int)whole);
    RecordProperty("unreadable", (int)unreadable);
    EXPECT_EQ(torn.load(), 0) << whole << " whole frames, " << unreadable << " EIO";
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_GT(whole.load(), 0);
}

// A source that cuts its unsealed staging object while four readers copy
// frames out of it, and then names a frame in the part it cut. Reads in
// flight and the readers' next reads never raise SIGBUS: every reader gets
// whole frames, then EIO once, then ENODEV, as for a source that has gone.
TEST(Staging, ObjectCutUnderReadersInFlight) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "seqlock copy races an in-process writer by design";
#endif
    constexpr uint32_t kSize = 64 * 1024;
    staging_area area(owc_fix::valid_config(2, kSize, 256, 128), 4096 + 2 * kSize, owc_test::staging_seal::none);
    fake_source source(fake_source::serving(area));
    constexpr int kReaders = 4;
    int fds[kReaders];
    for (int &fd : fds) {
        fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd, 0) << strerror(errno);
    }
    std::atomic<bool> cutting{false};
    std::thread writer([&] {
        uint64_t seq = 1;
        const double until = owc_fix::now_s() + 0.1;
        while (owc_fix::now_s() < until)
            area.write_slot(seq % 2, seq, kSize), ++seq;
        // Reads that met the writer inside a slot (EIO while it races) end
        // before cutting is set, and reads begun before it end before the
        // cut: an EIO of a read begun after it is the cut's.
        usleep(50 * 1000);
        cutting = true;
        usleep(20 * 1000);
        ASSERT_EQ(ftruncate(area.fd(), 4096 + kSize + 100), 0);  // slot 1 keeps 100 bytes
        area.publish(1, seq);                                    // the header is still inside the object
    });
    std::atomic<long> whole{0}, torn{0};
    std::vector<std::vector<int>> endings(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            std::vector<uint8_t> buf(kSize);
            const double until = owc_fix::now_s() + 5;
            // An EIO of a read begun before the cut is a writer stuck in a
            // slot while it races, unless the cut came during that read (a
            // loaded machine can hold a read that long): then ENODEV follows.
            bool racing_eio = false;
            while (owc_fix::now_s() < until) {
                const bool cut_before = cutting;
                const ssize_t n = read(fds[r], buf.data(), buf.size());
                if (n > 0) {
                    ++(n == (ssize_t)kSize && owc_test::check_test_frame(buf.data(), kSize) != 0 ? whole : torn);
                    racing_eio = false;
                    continue;
                }
                if (errno == EAGAIN)
                    continue;
                if (errno == EIO && !cut_before) {
                    racing_eio = true;
                    continue;
                }
                if (errno == ENODEV && racing_eio && endings[r].empty())
                    endings[r].push_back(EIO);
                endings[r].push_back(errno);
                if (errno == ENODEV)
                    break;
            }
        });
    }
    writer.join();
    for (std::thread &t : readers)
        t.join();
    for (int fd : fds)
        close(fd);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(whole.load(), 0);
    for (int r = 0; r < kReaders; ++r)
        EXPECT_EQ(endings[r], (std::vector<int>{EIO, ENODEV})) << "reader " << r;
}

// Doorbell bytes are drained in 64-byte receives without blocking before
// every attempt, until a short receive shows the socket empty; a closed peer
// is seen once what it left is read.
TEST(Staging, DoorbellDrain) {
    device d(2, 4096);
    ASSERT_GE(d.fd, 0);
    EXPECT_EQ(d.read_frame(), -1);
    auto pending = [&] {
        char buf[512];
        const ssize_t n = recv(d.fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        return n;
    };
    auto wait_pending = [&](ssize_t n) {
        const double deadline = owc_fix::now_s() + 5;
        while (pending() != n && owc_fix::now_s() < deadline)
            usleep(1000);
        return pending() == n;
    };

    // Nothing pending: one receive.
    d.area.write_slot(0, 1, 64);
    owc_hooks::record_recv(d.fd);
    EXPECT_EQ(d.read_frame(), 64);
    EXPECT_EQ(owc_hooks::recorded_recv(), std::vector<ssize_t>{-1});

    // 100 bytes: 64, then 36, which empties the socket.
    d.source.ring(100);
    ASSERT_TRUE(wait_pending(100));
    d.area.write_slot(1, 2, 64);
    owc_hooks::record_recv(d.fd);
    EXPECT_EQ(d.read_frame(), 64);
    EXPECT_EQ(owc_hooks::recorded_recv(), (std::vector<ssize_t>{64, 36}));
    EXPECT_EQ(pending(), -1);

    // Closed peer with 10 bytes left: they are read, and the frame is still
    // delivered; the next call meets end-of-file and gives ENODEV.
    d.area.write_slot(0, 3, 64);
    d.source.ring(10);
    ASSERT_TRUE(wait_pending(10));
    d.source.hang_up();
    ASSERT_TRUE(d.source.wait_closed(1));
    owc_hooks::record_recv(d.fd);
    EXPECT_EQ(d.read_frame(), 64);
    EXPECT_EQ(owc_hooks::recorded_recv(), (std::vector<ssize_t>{10}));
    owc_hooks::record_recv(d.fd);
    EXPECT_EQ(d.read_frame(), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(owc_hooks::recorded_recv(), std::vector<ssize_t>{0});
    owc_hooks::record_recv(-1);
}
