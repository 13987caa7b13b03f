// SPDX-License-Identifier: LGPL-2.1-or-later
// Concurrency stress: many threads open, duplicate, replace, close and
// re-flag device descriptors, dequeue and read frames on up to 16 devices at
// once, while a frame source in another process publishes at 1000 frames per
// second. Bounded in iterations; checks for deadlock (watchdog), torn
// frames, descriptors mistaken for devices, and leaks of descriptors and
// mappings. The source is a separate process so that a thread sanitizer
// build sees only this process's own synchronisation.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device_helpers.h"
#include "harness.h"

using namespace owc_devtest;

namespace {

// Threads of this process hammer the library and record outcomes in one set of atomic counters,
// which the tests compare once the threads are joined. In the first test each worker owns two
// devices and picks random operations on them, while a bystander churns pipes and two more threads
// share a single device. The second test gives sixteen threads a device each and only dequeues.
// Seeds are fixed, so a thread's random choices repeat, but the interleaving does not. Descriptor
// counts are taken once the source is up and again after the devices are closed, so a path that
// forgets a close shows up as a leak.
constexpr uint32_t kWidth = 64, kHeight = 32;
// 64 * 32 * 2 = 4096 bytes, small enough that threads spend their time on descriptor handling and
// not on copying.
constexpr uint32_t kFrameSize = kWidth * kHeight * 2;  // YUYV
constexpr int kWorkers = 7;                            // two devices each
constexpr int kDevicesPerWorker = 2;                   // + 1 shared = 15 of 16
constexpr int kIterations = 1000;
// Duplication is skipped at this count, so a device's list stays between zero and four entries.
constexpr int kMaxDescriptorsPerDevice = 4;
constexpr int kWatchdogSeconds = 90;
constexpr int kMaxDevices = 16;

// Atomic because the threads update them without a lock. Torn, errors and mistaken must end at 0.
// A worker's device adds one to opens once it is fully set up and one to releases when its last
// descriptor goes, so the two must end equal.
struct counters {
    std::atomic<int> frames{0};
    std::atomic<int> torn{0};
    std::atomic<int> errors{0};
    std::atomic<int> mistaken{0};
    std::atomic<int> opens{0};
    std::atomic<int> releases{0};
};

// The error number is passed by value, so it is read before the counter update or fprintf can
// change errno.
void report(counters &c, const char *what, int fd, int err) {
    c.errors.fetch_add(1);
    fprintf(stderr, "stress: %s on fd %d failed: %s\n", what, fd, strerror(err));
}

// One device owned by one thread: its descriptors (any of them may be the
// registry's record descriptor by now) and how it captures.
struct device {
    // An empty list means the device is closed, and the worker then opens it again.
    std::vector<int> fds;
    bool use_read = false;
    mmap_stream stream;
    std::vector<uint8_t> frame = std::vector<uint8_t>(kFrameSize);

    bool open_one(std::mt19937 &rng, counters &c) {
        const int flags = O_RDWR | ((rng() & 1) ? O_NONBLOCK : 0) | ((rng() & 1) ? O_CLOEXEC : 0);
        // One open in four goes through syscall() instead of open(), so both entry points take
        // part.
        const int fd = (rng() % 4 == 0) ? (int)syscall(SYS_openat, AT_FDCWD, kDevice, flags, 0) : open(kDevice, flags);
        if (fd < 0) {
            report(c, "open", fd, errno);
            return false;
        }
        fds = {fd};
        use_read = rng() & 1;
        stream = mmap_stream{};
        // The stream asks for 2 to 4 buffers. On failure the error is reported before unmap and
        // close can disturb errno, and the list is emptied so that a later iteration tries again.
        if (!use_read && !stream.start(fd, 2 + rng() % 3)) {
            report(c, "stream start", fd, errno);
            stream.unmap();
            close(fd);
            fds.clear();
            return false;
        }
        c.opens.fetch_add(1);
        return true;
    }

    // The caller has already closed the descriptor; this only drops it from the list. When the
    // last one goes, the buffers are unmapped after the close, so mappings outlive their
    // descriptors for a moment and the library must cope with that.
    void forget(size_t i, counters &c) {
        fds.erase(fds.begin() + (long)i);
        if (fds.empty()) {
            stream.unmap();
            c.releases.fetch_add(1);
        }
    }

    // Both ways of capturing reduce to one number: above 0 for a whole frame, 0 for a torn one,
    // below 0 for a failed call. EAGAIN is not an error here, because the descriptor may be in
    // non-blocking mode.
    void capture(int fd, counters &c) {
        int64_t seq;
        if (use_read) {
            // Odd descriptor numbers read through syscall() and even ones through read(), which
            // mixes the two without another random draw.
            const ssize_t n = (fd & 1) ? (ssize_t)syscall(SYS_read, fd, frame.data(), frame.size())
                                       : read(fd, frame.data(), frame.size());
            seq = n < 0 ? -1 : (int64_t)owc_test::check_test_frame(frame.data(), (uint32_t)n);
        } else {
            seq = stream.dequeue(fd);
        }
        if (seq > 0)
            c.frames.fetch_add(1);
        else if (seq == 0)
            c.torn.fetch_add(1);
        else if (errno != EAGAIN)
            report(c, use_read ? "read" : "dequeue", fd, errno);
    }
};

void worker(unsigned seed, counters &c) {
    std::mt19937 rng(seed);
    device devices[kDevicesPerWorker];
    for (int it = 0; it < kIterations; ++it) {
        device &d = devices[rng() % kDevicesPerWorker];
        // Opening uses up the iteration, so the operations below can count on at least one
        // descriptor.
        if (d.fds.empty()) {
            d.open_one(rng, c);
            continue;
        }
        const size_t pick = rng() % d.fds.size();
        const int fd = d.fds[pick];
        // Cases 0 to 4 come up once in eight draws each; the remaining three in eight capture
        // frames.
        switch (rng() % 8) {
            case 0: {  // duplicate, four ways
                if ((int)d.fds.size() >= kMaxDescriptorsPerDevice)
                    break;
                int nfd = -1;
                switch (rng() % 4) {
                    case 0:
                        nfd = dup(fd);
                        break;
                    case 1:
                        nfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
                        break;
                    default: {
                        // dup2 and dup3 need a target number that this thread owns, since an
                        // arbitrary one might belong to another thread. The call closes the spare
                        // itself when it succeeds; when it fails, the spare is still open and has
                        // to be closed here.
                        const int spare = open("/dev/null", O_RDONLY);
                        nfd = (rng() & 1) ? dup2(fd, spare) : dup3(fd, spare, O_CLOEXEC);
                        if (nfd < 0)
                            close(spare);
                        break;
                    }
                }
                if (nfd < 0)
                    report(c, "dup", fd, errno);
                else
                    d.fds.push_back(nfd);
                break;
            }
            case 1: {  // close, named or raw
                const int r = (rng() & 1) ? close(fd) : (int)syscall(SYS_close, fd);
                if (r != 0)
                    report(c, "close", fd, errno);
                d.forget(pick, c);
                break;
            }
            case 2: {  // replace by an ordinary descriptor, then close that
                const int null_fd = open("/dev/null", O_RDONLY);
                // dup2 swaps the file behind the number in one step, so no other thread can grab
                // it in between. From then on the number is /dev/null and must answer the V4L2
                // query with ENOTTY; any other answer means the library still takes it for the
                // device.
                if (dup2(null_fd, fd) != fd)
                    report(c, "dup2 over", fd, errno);
                close(null_fd);
                if (querycap_errno(fd) != ENOTTY)
                    c.mistaken.fetch_add(1);
                close(fd);
                d.forget(pick, c);
                break;
            }
            case 3:  // flags through any descriptor
                // Status flags belong to the open file, not to the number, so a change made
                // through one duplicate also governs captures through the others.
                if (fcntl(fd, F_SETFL, (rng() & 1) ? O_NONBLOCK : 0) != 0)
                    report(c, "F_SETFL", fd, errno);
                break;
            case 4:
                if (answers_querycap(fd) != 1)
                    report(c, "QUERYCAP", fd, errno);
                break;
            default:
                for (int k = 0; k < 3; ++k)
                    d.capture(d.fds[rng() % d.fds.size()], c);
                break;
        }
    }
    // Whatever is still open goes now, last entry first; without this the leak checks and the
    // comparison of opens with releases would fail.
    for (device &d : devices) {
        while (!d.fds.empty()) {
            close(d.fds.back());
            d.forget(d.fds.size() - 1, c);
        }
    }
}

// Ordinary descriptors churning next to the devices: whatever number they
// get, often one a device just gave up, the library must leave them alone.
void bystander(unsigned seed, counters &c) {
    std::mt19937 rng(seed);
    for (int it = 0; it < kIterations * 4; ++it) {
        int p[2];
        if (pipe(p) != 0)
            continue;
        const int d = (rng() & 1) ? dup(p[0]) : fcntl(p[1], F_DUPFD, 0);
        // Starting at -1 catches a call that claims success without filling in the value; an empty
        // pipe must report 0 bytes.
        int avail = -1;
        if (ioctl(p[0], FIONREAD, &avail) != 0 || avail != 0)
            c.mistaken.fetch_add(1);
        // The duplicate comes from either end of the pipe, and a pipe must refuse a V4L2 query
        // with ENOTTY.
        if (d >= 0 && querycap_errno(d) != ENOTTY)
            c.mistaken.fetch_add(1);
        if (fstat_type(p[1]) != S_IFIFO)
            c.mistaken.fetch_add(1);
        close(p[0]);
        close(p[1]);
        if (d >= 0)
            close(d);
    }
}

// One device shared by two threads: one dequeues through the opening
// descriptor, the other duplicates, re-flags, queries and closes aliases.
void shared_reader(int fd, mmap_stream &s, std::atomic<bool> &stop, counters &c) {
    // The loop ends after 4000 rounds or when the test sets stop, whichever comes first, so it
    // cannot run on forever.
    for (int it = 0; it < kIterations * 4 && !stop.load(); ++it) {
        const int64_t seq = s.dequeue(fd);
        if (seq > 0)
            c.frames.fetch_add(1);
        else if (seq == 0)
            c.torn.fetch_add(1);
        else if (errno != EAGAIN)
            report(c, "shared dequeue", fd, errno);
    }
}

void shared_meddler(int fd, unsigned seed, counters &c) {
    std::mt19937 rng(seed);
    for (int it = 0; it < kIterations; ++it) {
        const int a = (rng() & 1) ? dup(fd) : fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (a < 0) {
            report(c, "shared dup", fd, errno);
            continue;
        }
        if (answers_querycap(a) != 1)
            report(c, "shared QUERYCAP", a, errno);
        // Setting the flag on the duplicate changes the shared open file, so the reader's dequeues
        // switch between waiting and EAGAIN while it runs.
        fcntl(a, F_SETFL, (rng() % 4 == 0) ? O_NONBLOCK : 0);
        const int b = open("/dev/null", O_RDONLY);
        // The number held /dev/null a moment ago and must answer as the device straight after
        // dup2, the reverse of the replacement in worker.
        if (dup2(a, b) != b || answers_querycap(b) != 1)
            report(c, "shared dup2", b, errno);
        close(b);
        close(a);
    }
    // The last round may have left the device non-blocking; this puts it back to waiting for
    // frames.
    fcntl(fd, F_SETFL, 0);
}

// Frames are numbered from 1 because 0 is the result that stands for a torn frame. The file lies
// in dir, so dir must outlive the source that loops over it.
std::string write_frames(const owc_test::temp_dir &dir, uint32_t frame_size = kFrameSize) {
    const std::string path = dir.path() + "/frames.yuyv";
    FILE *f = fopen(path.c_str(), "wb");
    std::vector<uint8_t> frame(frame_size);
    for (uint64_t k = 1; k <= 16; ++k) {
        owc_test::fill_test_frame(frame.data(), frame_size, k);
        fwrite(frame.data(), 1, frame.size(), f);
    }
    fclose(f);
    return path;
}

TEST(Stress, DescriptorsAndCaptureOnSixteenDevicesAtOnce) {
    owc_test::temp_dir dir;
    const std::string frames = write_frames(dir);
    owc_test::source_process source(
        {"--size", "64x32", "--format", "yuyv", "--fps", "1000", "--input", frames, "--loop"});
    ASSERT_TRUE(owc_test::wait_for_socket(owc_test::socket_path())) << "the frame source did not start";
    // Taken after the source has started, so that descriptors opened for starting it are part of
    // the baseline.
    const int start_fds = owc_test::open_fd_count();

    std::atomic<bool> done{false};
    // Polls every 100 ms, 900 times for 90 s, so it notices done quickly. Threads stuck in a
    // deadlock cannot be joined, which is why it leaves through _exit instead of failing the test.
    std::thread watchdog([&] {
        for (int i = 0; i < kWatchdogSeconds * 10 && !done.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done.load()) {
            fprintf(stderr, "stress: no progress after %d s, deadlock?\n", kWatchdogSeconds);
            fflush(stderr);
            _exit(3);
        }
    });

    counters c;
    const auto t0 = std::chrono::steady_clock::now();
    {
        const int shared = open(kDevice, O_RDWR);
        ASSERT_GE(shared, 0) << strerror(errno);
        mmap_stream s;
        ASSERT_TRUE(s.start(shared, 3));
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int w = 0; w < kWorkers; ++w)
            threads.emplace_back(worker, 1000u + (unsigned)w, std::ref(c));
        threads.emplace_back(bystander, 77u, std::ref(c));
        std::thread reader(shared_reader, shared, std::ref(s), std::ref(stop), std::ref(c));
        std::thread meddler(shared_meddler, shared, 99u, std::ref(c));
        for (std::thread &t : threads)
            t.join();
        // The meddler is joined before stop is set, so the reader keeps dequeuing while aliases
        // come and go. Both must have ended before the unmap and close below, or the reader could
        // touch unmapped buffers or a reused number.
        meddler.join();
        stop = true;
        reader.join();
        s.unmap();
        close(shared);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    watchdog.join();

    printf("stress: %.2f s, %d device opens, %d releases, %d whole frames\n", seconds, c.opens.load(),
           c.releases.load(), c.frames.load());
    EXPECT_EQ(c.torn.load(), 0) << "torn frames";
    EXPECT_EQ(c.errors.load(), 0) << "failed calls (see stderr)";
    EXPECT_EQ(c.mistaken.load(), 0) << "ordinary descriptors taken for devices";
    EXPECT_EQ(c.opens.load(), c.releases.load());
    // More than 70 whole frames must arrive; otherwise a run in which each capture gave EAGAIN
    // would pass the checks above.
    EXPECT_GT(c.frames.load(), kWorkers * 10);
    EXPECT_EQ(owc_test::open_fd_count(), start_fds) << "descriptor leak";
    EXPECT_EQ(settle_fds_named(kPoolName, 0), 0);
    EXPECT_EQ(mappings_named(kPoolName), 0);
    EXPECT_EQ(mappings_named(kStagingName), 0);
    EXPECT_EQ(source.stop(), 0);
}

// Sixteen devices, a capture thread each, every dequeue a 640x480 copy: the
// copies of different devices run side by side, each under its own device's
// lock, while the source rewrites its slots at 1000 frames per second.
TEST(Stress, SixteenDevicesCopyingAtOnce) {
    // 640 * 480 * 2 = 614400 bytes, 150 times the frame of the first test, so copies last long
    // enough to overlap.
    constexpr uint32_t kBigFrame = 640 * 480 * 2;
    constexpr int kDequeues = 150;
    owc_test::temp_dir dir;
    const std::string frames = write_frames(dir, kBigFrame);
    owc_test::source_process source(
        {"--size", "640x480", "--format", "yuyv", "--fps", "1000", "--input", frames, "--loop"});
    ASSERT_TRUE(owc_test::wait_for_socket(owc_test::socket_path())) << "the frame source did not start";
    const int start_fds = owc_test::open_fd_count();
    counters c;
    std::vector<std::thread> threads;
    for (int d = 0; d < kMaxDevices; ++d) {
        threads.emplace_back([&c] {
            const int fd = open(kDevice, O_RDWR);
            if (fd < 0) {
                report(c, "open", fd, errno);
                return;
            }
            mmap_stream s;
            if (!s.start(fd, 3)) {
                report(c, "stream start", fd, errno);
            } else {
                for (int k = 0; k < kDequeues; ++k) {
                    const int64_t seq = s.dequeue();
                    if (seq > 0)
                        c.frames.fetch_add(1);
                    else if (seq == 0)
                        c.torn.fetch_add(1);
                    else
                        report(c, "dequeue", fd, errno);
                }
            }
            // Reached on the failed start as well, so the leak checks hold on that path too.
            s.unmap();
            close(fd);
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(c.torn.load(), 0) << "torn frames";
    EXPECT_EQ(c.errors.load(), 0) << "failed calls (see stderr)";
    // 16 * 150 = 2400 exactly: a single failed or torn dequeue makes the count fall short.
    EXPECT_EQ(c.frames.load(), kMaxDevices * kDequeues);
    EXPECT_EQ(owc_test::open_fd_count(), start_fds) << "descriptor leak";
    EXPECT_EQ(mappings_named(kPoolName), 0);
    EXPECT_EQ(source.stop(), 0);
}

}  // namespace
