// SPDX-License-Identifier: LGPL-2.1-or-later
// Descriptor lifetime: close, the dup family and fcntl on device
// descriptors, seen from the application: which descriptors reach the
// emulated device, when the device's resources go, what the frame source
// sees, and that no descriptor or mapping is left behind.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_helpers.h"
#include "harness.h"
#include "ondrave/protocol/paths.h"

using namespace owc_devtest;
using owc_test::frame_source;

namespace {

constexpr const char *kChildEnv = "OWC_LIFETIME_CHILD";

bool in_child() {
    return getenv(kChildEnv) != nullptr;
}

// Runs one test case of this program again in a child process whose library
// was loaded with WEBCAM_LOG set (the log switch is read once, at load), with
// a socket directory of its own. The child prints "key=value" lines on
// standard output; its diagnostic lines arrive on standard error.
owc_test::run_result run_logged_child(const std::string &test) {
    owc_test::temp_dir dir;
    owc_test::run_options o;
    o.argv = {"/proc/self/exe", "--gtest_filter=" + test};
    o.env = {
        {OWC_ENV_LOG, "1"}, {kChildEnv, "1"}, {"OWC_TEST_PRELOADED", dir.path()}, {OWC_ENV_SOCKET_DIR, dir.path()}};
    o.timeout_s = 30;
    return owc_test::run(o);
}

std::string child_value(const std::string &out, const std::string &key) {
    for (const std::string &line : owc_test::lines_with(out, key + "="))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

std::string dup_line(int oldfd, int newfd, int record) {
    return "dup fd " + std::to_string(oldfd) + " -> " + std::to_string(newfd) + " aliases handle fd " +
           std::to_string(record);
}

class Lifetime : public ::testing::Test {
protected:
    void SetUp() override {
        if (in_child())
            return;
        source_ = std::make_unique<frame_source>();
        start_fds_ = owc_test::open_fd_count();
    }

    void TearDown() override {
        if (!source_)
            return;
        EXPECT_EQ(source_->wait_consumers(0), 0u) << "a device connection outlived its descriptors";
        EXPECT_EQ(owc_test::settle_fd_count(start_fds_), start_fds_) << "descriptor count differs from the start";
        EXPECT_EQ(mappings_named(kPoolName), 0);
        EXPECT_EQ(staging_held(), 0) << "the library still holds the staging object";
        EXPECT_EQ(settle_fds_named(kPoolName, 0), 0);
    }

    int open_device(int flags = O_RDWR) {
        const int fd = open(kDevice, flags);
        EXPECT_GE(fd, 0) << strerror(errno);
        return fd;
    }

    // Publishes frames from a thread at a steady rate for streaming cases.
    void stream(double fps) { source_->start_stream(fps); }

    std::unique_ptr<frame_source> source_;
    int start_fds_ = 0;
};

// ---- dup and the alias chain (logged) -----------------------------------

TEST_F(Lifetime, DupAliasesReachTheRecordAndAreLogged) {
    if (in_child()) {
        frame_source source;
        const int f = open(kDevice, O_RDWR);
        ASSERT_GE(f, 0);
        const int a = dup(f);
        ASSERT_GE(a, 0);
        const int b = dup(a);  // a dup of an alias
        ASSERT_GE(b, 0);
        // A change made through one descriptor is seen through the others.
        EXPECT_EQ(answers_querycap(a), 1);
        EXPECT_EQ(answers_querycap(b), 1);
        v4l2_priority prio = V4L2_PRIORITY_RECORD;
        EXPECT_EQ(ioctl(b, VIDIOC_S_PRIORITY, &prio), 0);
        prio = V4L2_PRIORITY_UNSET;
        EXPECT_EQ(ioctl(f, VIDIOC_G_PRIORITY, &prio), 0);
        EXPECT_EQ(prio, V4L2_PRIORITY_RECORD);
        // dup2(F, F) leaves the registry alone: no line, F still the device.
        EXPECT_EQ(dup2(f, f), f);
        EXPECT_EQ(answers_querycap(f), 1);
        // A failing F_DUPFD registers nothing.
        EXPECT_EQ(fcntl(f, F_DUPFD, 1 << 30), -1);
        EXPECT_EQ(errno, EINVAL);
        const int c = fcntl(b, F_DUPFD_CLOEXEC, 10);
        ASSERT_GE(c, 10);
        printf("f=%d\na=%d\nb=%d\nc=%d\n", f, a, b, c);
        // F with aliases A, B (A first): closing F promotes A and retargets
        // B and C, so a dup of B now names A as the record.
        close(f);
        const int d = dup(b);
        ASSERT_GE(d, 0);
        printf("d=%d\n", d);
        fflush(stdout);
        for (int fd : {a, b, c, d})
            close(fd);
        return;
    }
    const owc_test::run_result r = run_logged_child("Lifetime.DupAliasesReachTheRecordAndAreLogged");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const int f = std::stoi(child_value(r.out, "f")), a = std::stoi(child_value(r.out, "a"));
    const int b = std::stoi(child_value(r.out, "b")), c = std::stoi(child_value(r.out, "c"));
    const int d = std::stoi(child_value(r.out, "d"));
    const std::vector<std::string> dups = owc_test::lines_with(r.err, "dup fd ");
    ASSERT_EQ(dups.size(), 4u) << r.err;
    EXPECT_NE(dups[0].find("[INFO]"), std::string::npos) << dups[0];
    EXPECT_NE(dups[0].find(dup_line(f, a, f)), std::string::npos) << dups[0];
    EXPECT_NE(dups[1].find(dup_line(a, b, f)), std::string::npos) << dups[1];
    EXPECT_NE(dups[2].find(dup_line(b, c, f)), std::string::npos) << dups[2];
    EXPECT_NE(dups[3].find(dup_line(b, d, a)), std::string::npos) << "after promotion: " << dups[3];
    EXPECT_TRUE(owc_test::lines_with(r.err, "[WARN]").empty()) << r.err;
}

// ---- the alias table's capacity (logged) ---------------------------------

TEST_F(Lifetime, SixtyFifthAliasIsAWorkingDuplicateTheLibraryIgnores) {
    if (in_child()) {
        frame_source source;
        const int start = owc_test::open_fd_count();
        const int f = open(kDevice, O_RDWR);
        ASSERT_GE(f, 0);
        std::vector<int> aliases;
        for (int i = 0; i < 64; ++i) {
            aliases.push_back(dup(f));
            ASSERT_GE(aliases.back(), 0);
        }
        const int extra = dup(aliases.back());
        ASSERT_GE(extra, 0);
        // Every request on it is forwarded: the kernel sees a socket.
        EXPECT_EQ(fstat_type(extra), S_IFSOCK);
        EXPECT_EQ(fstat_type(f), S_IFCHR);
        EXPECT_EQ(fstat_type(aliases[63]), S_IFCHR);
        EXPECT_EQ(querycap_errno(extra), ENOTTY);
        EXPECT_EQ(answers_querycap(aliases[63]), 1);
        // Untracked, so closing it releases nothing.
        EXPECT_EQ(close(extra), 0);
        EXPECT_EQ(answers_querycap(f), 1);
        // A free entry is used again.
        close(aliases[0]);
        aliases[0] = dup(f);
        EXPECT_EQ(answers_querycap(aliases[0]), 1);
        printf("extra=%d\n", extra);
        fflush(stdout);
        close(f);
        for (int fd : aliases)
            close(fd);
        EXPECT_EQ(source.wait_consumers(0), 0u);
        EXPECT_EQ(owc_test::settle_fd_count(start), start);
        return;
    }
    const owc_test::run_result r = run_logged_child("Lifetime.SixtyFifthAliasIsAWorkingDuplicateTheLibraryIgnores");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> warns = owc_test::lines_with(r.err, "[WARN]");
    ASSERT_EQ(warns.size(), 1u) << r.err;
    EXPECT_NE(warns[0].find("alias table full; fd " + child_value(r.out, "extra") + " not tracked"), std::string::npos)
        << warns[0];
    EXPECT_EQ(owc_test::lines_with(r.err, "aliases handle fd").size(), 65u);
}

// ---- close -----------------------------------------------------------------

TEST_F(Lifetime, ClosingTheOpenerWhileADuplicateRemainsKeepsStreaming) {
    const int f = open_device();
    ASSERT_GE(f, 0);
    ASSERT_EQ(source_->wait_consumers(1), 1u);
    mmap_stream s;
    ASSERT_TRUE(s.start(f, 3));
    stream(200);
    EXPECT_GT(s.dequeue(), 0);
    const int a = dup(f);
    ASSERT_GE(a, 0);
    ASSERT_EQ(close(f), 0);
    // Same connection, same pool, same queue: the source notices nothing.
    EXPECT_EQ(source_->wait_consumers(1, 0.2), 1u);
    EXPECT_EQ(settle_fds_named(kPoolName, 1), 1);
    int64_t last = 0;
    for (int i = 0; i < 5; ++i) {
        const int64_t seq = s.dequeue(a);
        ASSERT_GT(seq, 0) << strerror(errno);
        EXPECT_GT(seq, last);
        last = seq;
    }
    // The number F may now name something else; it is no device.
    const int reuse = open("/dev/null", O_RDONLY);
    EXPECT_EQ(reuse, f);
    EXPECT_EQ(querycap_errno(reuse), ENOTTY);
    close(reuse);
    source_->stop_stream();
    s.unmap();
    close(a);
    EXPECT_EQ(source_->wait_consumers(0), 0u);
}

TEST_F(Lifetime, ClosingTheRecordDescriptorPromotesTheFirstAlias) {
    const int f = open_device();
    ASSERT_GE(f, 0);
    const int a = dup(f), b = dup(f);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    close(f);
    // Closing the promoted alias must not take B with it: B was retargeted.
    close(a);
    EXPECT_EQ(answers_querycap(b), 1);
    EXPECT_EQ(fstat_type(b), S_IFCHR);
    EXPECT_EQ(source_->wait_consumers(1, 0.2), 1u);
    close(b);
}

TEST_F(Lifetime, LastCloseReleasesPoolStagingAndConnection) {
    const int f = open_device();
    ASSERT_GE(f, 0);
    ASSERT_EQ(source_->wait_consumers(1), 1u);
    mmap_stream s;
    ASSERT_TRUE(s.start(f, 4));
    const int a = dup(f);
    // Resources held: the pool's memory file and the library's mapping of it
    // next to the application's four, and the staging object.
    EXPECT_EQ(settle_fds_named(kPoolName, 1), 1);
    EXPECT_EQ(settle_mappings(kPoolName, 5 + source_pool_mappings()), 5 + source_pool_mappings());
    EXPECT_EQ(staging_held(), 1);
    s.unmap();
    close(a);
    EXPECT_EQ(settle_fds_named(kPoolName, 1), 1) << "an alias close released the pool";
    close(f);
    EXPECT_EQ(settle_fds_named(kPoolName, 0), 0);
    EXPECT_EQ(staging_held(), 0);
    EXPECT_EQ(source_->wait_consumers(0), 0u) << "the frame source did not see the end of the connection";
    EXPECT_EQ(mappings_named(kPoolName), 0);
    // A new open starts from scratch.
    const int g = open_device();
    EXPECT_EQ(answers_querycap(g), 1);
    close(g);
}

// ---- range closes ------------------------------------------------------------

// The ways a program closes a range of descriptors: Python's os.closerange()
// and "close everything above 2" daemon code. Run in a child whose frame
// source is another process, so that the range can really be everything
// from the device's numbers up.
struct range_close {
    const char *name;
    void (*close_from)(int first);
};
const range_close kRangeCloses[] = {
    {"close_range", [](int first) { close_range((unsigned)first, ~0u, 0); }},
    {"closefrom", [](int first) { closefrom(first); }},
    {"raw close_range", [](int first) { syscall(SYS_close_range, (long)first, (long)~0u, 0L); }},
};

#define OWC_IN_CHILD_WITH_SOURCE_PROCESS()                                                                    \
    if (!in_child()) {                                                                                        \
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();                           \
        owc_test::run_result r = run_logged_child(std::string(info->test_suite_name()) + "." + info->name()); \
        EXPECT_EQ(r.status, 0) << r.out << "\n--- stderr ---\n" << r.err;                                     \
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;                             \
        return;                                                                                               \
    }                                                                                                         \
    owc_test::source_process source_process({"--size", "64x32", "--fps", "200"});                             \
    ASSERT_TRUE(owc_test::wait_for_socket(owc_test::socket_path()))

// Afterwards no number of the range is the camera any more, and what the
// device held is released without closing a file the application has
// opened on a reused number.
TEST_F(Lifetime, RangeClosesUntrackTheDevicesInTheRange) {
    OWC_IN_CHILD_WITH_SOURCE_PROCESS();
    for (const range_close &c : kRangeCloses) {
        SCOPED_TRACE(c.name);
        const int f = open_device();
        ASSERT_GE(f, 0);
        mmap_stream s;
        ASSERT_TRUE(s.start(f, 2));
        s.unmap();
        const int alias = dup(f);
        ASSERT_EQ(fds_named(kPoolName), 1);
        c.close_from(f);
        EXPECT_EQ(fcntl(f, F_GETFD), -1) << "the range was not closed";
        EXPECT_EQ(fcntl(alias, F_GETFD), -1);
        EXPECT_EQ(fds_named(kPoolName), 0);
        EXPECT_EQ(mappings_named(kPoolName), 0) << "the pool was not released";
        EXPECT_EQ(staging_held(), 0) << "the staging area was not released";
        // The application's next files reuse the numbers.
        std::vector<int> files;
        for (int i = 0; i < 4; ++i) {
            files.push_back(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
            EXPECT_EQ(fstat_type(files.back()), (mode_t)S_IFREG) << "number " << files.back() << " is still the camera";
            EXPECT_EQ(answers_querycap(files.back()), 0);
        }
        close(files[0]);
        for (size_t i = 1; i < files.size(); ++i)
            EXPECT_EQ(fcntl(files[i], F_GETFD), FD_CLOEXEC) << "file " << files[i] << " was closed by the library";
        for (size_t i = 1; i < files.size(); ++i)
            close(files[i]);
    }
}

// CLOSE_RANGE_CLOEXEC closes nothing and untracks nothing. A device whose
// pool descriptor alone lies in a closed range keeps working without its
// pool, and its last close never closes that number again.
TEST_F(Lifetime, RangeCloseAroundADeviceKeepsItsNumbersStraight) {
    OWC_IN_CHILD_WITH_SOURCE_PROCESS();
    const int f = open_device();
    ASSERT_GE(f, 0);
    mmap_stream s;
    ASSERT_TRUE(s.start(f, 2));
    s.unmap();
    ASSERT_EQ(close_range((unsigned)f, ~0u, CLOSE_RANGE_CLOEXEC), 0);
    EXPECT_EQ(answers_querycap(f), 1);
    ASSERT_EQ(fds_named(kPoolName), 1);

    ASSERT_EQ(close_range((unsigned)f + 1, ~0u, 0), 0);  // the pool, opened after the socket
    EXPECT_EQ(fds_named(kPoolName), 0);
    EXPECT_EQ(answers_querycap(f), 1) << "the device itself stays open";
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(ioctl(f, VIDIOC_DQBUF, &b), -1);
    EXPECT_EQ(errno, EINVAL) << "dequeue without a pool";
    std::vector<int> files;
    for (int i = 0; i < 4; ++i)
        files.push_back(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    close(f);
    for (int file : files) {
        EXPECT_EQ(fcntl(file, F_GETFD), FD_CLOEXEC) << "the device's release closed the application's file " << file;
        close(file);
    }
}

// ---- dup2 and dup3 ---------------------------------------------------------

TEST_F(Lifetime, Dup2OntoItselfChangesNothing) {
    const int f = open_device();
    ASSERT_GE(f, 0);
    EXPECT_EQ(dup2(f, f), f);
    EXPECT_EQ(answers_querycap(f), 1);
    EXPECT_EQ(source_->wait_consumers(1, 0.2), 1u);
    // dup3 refuses equal descriptors and must not untrack either.
    EXPECT_EQ(dup3(f, f, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(answers_querycap(f), 1);
    close(f);
}

TEST_F(Lifetime, Dup2OfAnOrdinaryDescriptorOverTheOnlyOneReleasesTheDevice) {
    const int f = open_device();
    ASSERT_GE(f, 0);
    mmap_stream s;
    ASSERT_TRUE(s.start(f, 2));
    s.unmap();
    ASSERT_EQ(source_->wait_consumers(1), 1u);
    const int x = open("/dev/null", O_RDONLY);
    ASSERT_EQ(dup2(x, f), f);
    EXPECT_EQ(source_->wait_consumers(0), 0u);
    EXPECT_EQ(settle_fds_named(kPoolName, 0), 0);
    EXPECT_EQ(staging_held(), 0);
    // F is /dev/null now, in the library's eyes too.
    struct stat st {};
    ASSERT_EQ(fstat(f, &st), 0);
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    EXPECT_EQ(querycap_errno(f), ENOTTY);
    close(x);
    close(f);
}

// dup2 and dup3 across one device's descriptors: afterwards the same set of
// descriptors reaches the device, and closing them one by one in the given
// order keeps it alive until the last.
TEST_F(Lifetime, DupOntoTheSameDevicesDescriptors) {
    struct row {
        const char *name;
        bool alias_onto_record;  // dup2(A, F) instead of dup2(F, A)
        bool use_dup3;
    };
    const row rows[] = {
        {"dup2(F, A)", false, false},
        {"dup2(A, F)", true, false},
        {"dup3(F, A, O_CLOEXEC)", false, true},
        {"dup3(A, F, O_CLOEXEC)", true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const int f = open_device();
        ASSERT_GE(f, 0);
        const int a = dup(f);
        ASSERT_GE(a, 0);
        const int from = r.alias_onto_record ? a : f, to = r.alias_onto_record ? f : a;
        const int got = r.use_dup3 ? dup3(from, to, O_CLOEXEC) : dup2(from, to);
        ASSERT_EQ(got, to);
        EXPECT_EQ(answers_querycap(f), 1);
        EXPECT_EQ(answers_querycap(a), 1);
        EXPECT_EQ(source_->wait_consumers(1, 0.2), 1u);
        // Whichever goes first, the other still reaches the device.
        close(from);
        EXPECT_EQ(answers_querycap(to), 1);
        EXPECT_EQ(source_->wait_consumers(1, 0.2), 1u);
        close(to);
        EXPECT_EQ(source_->wait_consumers(0), 0u);
    }
}

TEST_F(Lifetime, Dup3OntoAnOrdinaryDescriptorMakesItAnAlias) {
    const int f = open_device();
    ASSERT_GE(f, 0);
    const int x = open("/dev/null", O_RDONLY);
    ASSERT_EQ(dup3(f, x, O_CLOEXEC), x);
    EXPECT_EQ(fcntl(x, F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(answers_querycap(x), 1);
    close(f);
    EXPECT_EQ(answers_querycap(x), 1);
    close(x);
}

// ---- fcntl -----------------------------------------------------------------

TEST_F(Lifetime, FdupfdCloexecRegistersAnAlias) {
    using fcntl_fn = int (*)(int, int, ...);
    const std::pair<const char *, fcntl_fn> entries[] = {{"fcntl", fcntl}, {"fcntl64", fcntl64}};
    for (const auto &[name, call] : entries) {
        SCOPED_TRACE(name);
        const int f = open_device();
        ASSERT_GE(f, 0);
        const int a = call(f, F_DUPFD_CLOEXEC, 10);
        ASSERT_GE(a, 10);
        EXPECT_EQ(call(a, F_GETFD), FD_CLOEXEC);
        const int b = call(a, F_DUPFD, 20);
        ASSERT_GE(b, 20);
        EXPECT_EQ(call(b, F_GETFD), 0);
        EXPECT_EQ(call(f, F_DUPFD, -1), -1);
        EXPECT_EQ(errno, EINVAL);
        close(f);
        close(a);
        EXPECT_EQ(answers_querycap(b), 1);
        EXPECT_EQ(source_->wait_consumers(1, 0.2), 1u);
        close(b);
        EXPECT_EQ(source_->wait_consumers(0), 0u);
    }
}

TEST_F(Lifetime, SetflNonblockSwitchesDequeueAndRead) {
    struct row {
        const char *name;
        bool use_read;
    };
    for (const row r : {row{"VIDIOC_DQBUF", false}, row{"read", true}}) {
        SCOPED_TRACE(r.name);
        // Opened non-blocking, so that only the recorded flags can make the
        // wait happen after F_SETFL 0.
        const int f = open_device(O_RDWR | O_NONBLOCK);
        ASSERT_GE(f, 0);
        const int a = dup(f);
        mmap_stream s;
        if (!r.use_read) {
            ASSERT_TRUE(s.start(f, 2));
        }
        std::vector<uint8_t> frame(source_->frame_size());
        auto capture = [&](int fd) -> int64_t {
            if (!r.use_read)
                return s.dequeue(fd);
            const ssize_t n = read(fd, frame.data(), frame.size());
            if (n < 0)
                return -1;
            return (int64_t)owc_test::check_test_frame(frame.data(), (uint32_t)n);
        };
        if (r.use_read) {
            // The first read starts streaming at the newest frame: nothing new.
            source_->publish();
        }
        EXPECT_EQ(capture(f), -1);
        EXPECT_EQ(errno, EAGAIN);

        // Through the alias: the flags belong to the device.
        ASSERT_EQ(fcntl(a, F_SETFL, 0), 0);
        EXPECT_EQ(fcntl(f, F_GETFL) & O_NONBLOCK, 0);
        std::thread later([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            source_->publish();
        });
        const auto t0 = std::chrono::steady_clock::now();
        const int64_t seq = capture(f);
        const auto waited = std::chrono::steady_clock::now() - t0;
        later.join();
        EXPECT_GT(seq, 0) << strerror(errno);
        EXPECT_GE(waited, std::chrono::milliseconds(50)) << "did not wait for the frame";

        // The whole 64-bit word arrives; only its low 32 bits are flags.
        ASSERT_EQ(fcntl(f, F_SETFL, (long)0x100000000L | O_NONBLOCK), 0);
        EXPECT_NE(fcntl(a, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(capture(a), -1);
        EXPECT_EQ(errno, EAGAIN);
        s.unmap();
        close(f);
        close(a);
        EXPECT_EQ(source_->wait_consumers(0), 0u);
    }
}

// ---- descriptors beyond the bitmap --------------------------------------

// Numbers from 65536 on have no bit: they always take the locked lookup, and
// are found (or not) there.
TEST_F(Lifetime, DescriptorsAboveTheBitmapAreFoundByTheLockedLookup) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit raised = old;
    raised.rlim_cur = 70100;
    if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < raised.rlim_cur)
        raised.rlim_max = raised.rlim_cur;  // needs root
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
        GTEST_SKIP() << "cannot raise the descriptor limit to 70100";
    const int f = open_device();
    ASSERT_GE(f, 0);
    ASSERT_EQ(dup2(f, 70000), 70000);
    EXPECT_EQ(answers_querycap(70000), 1);
    EXPECT_EQ(fstat_type(70000), S_IFCHR);
    close(f);  // 70000 becomes the record's descriptor
    EXPECT_EQ(answers_querycap(70000), 1);
    const int g = fcntl(70000, F_DUPFD, 69000);
    ASSERT_GE(g, 69000);
    EXPECT_EQ(answers_querycap(g), 1);
    close(70000);
    EXPECT_EQ(answers_querycap(g), 1);
    EXPECT_EQ(source_->wait_consumers(1, 0.2), 1u);
    close(g);
    EXPECT_EQ(source_->wait_consumers(0), 0u);
    // An ordinary descriptor up there is looked up, found nowhere, forwarded.
    const int null_fd = open("/dev/null", O_RDONLY);
    ASSERT_EQ(dup2(null_fd, 66000), 66000);
    EXPECT_EQ(querycap_errno(66000), ENOTTY);
    EXPECT_EQ(close(66000), 0);
    close(null_fd);
    EXPECT_EQ(close(66000), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(close(-1), -1);
    EXPECT_EQ(errno, EBADF);
    setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace
