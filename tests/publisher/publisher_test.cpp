// SPDX-License-Identifier: LGPL-2.1-or-later
// The publisher library against a consumer that knows only the wire format.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <memory>

#include "ondrave/source.h"
#include "ondrave/test_pattern.h"
#include "source_fixture.h"
#include "support.h"

using namespace owc_test;

namespace {

int pending_bytes(int fd) {
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

}  // namespace

TEST(Handshake, SendsConfigWithOneSealedStagingDescriptor) {
    struct row {
        uint32_t w, h, fourcc, slots, bpl, sizeimage;
    };
    const row rows[] = {
        {64, 48, OWC_FOURCC_YUYV, 3, 128, 64 * 48 * 2},
        {1920, 1080, OWC_FOURCC_NV12, 4, 1920, 1920 * 1080 * 3 / 2},
        {320, 240, OWC_FOURCC_YU12, 1, 320, 320 * 240 * 3 / 2},
        // Odd sizes: rows rounded up to even, so that the last column's
        // chroma has its place, and chroma rows rounded up.
        {641, 3, OWC_FOURCC_YU12, 2, 642, 642 * 3 + 2 * 321 * 2},
        {641, 3, OWC_FOURCC_NV12, 2, 642, 642 * 3 + 642 * 2},
        {5, 4, OWC_FOURCC_YUYV, 2, 10, 10 * 4},
    };
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    for (const row &r : rows) {
        SCOPED_TRACE(r.w);
        temp_dir dir;
        source_ptr src = make_source(params_for(dir.path(), r.w, r.h, r.fourcc, r.slots));
        ASSERT_TRUE(src);
        std::string path = owc_source_socket_path(src.get());
        EXPECT_EQ(path, dir / "ondrave_webcam0.sock");
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        int fd = connect_to(path);
        ASSERT_GE(fd, 0);
        handshake h = receive_config(fd);
        EXPECT_EQ(h.bytes, 64);
        EXPECT_EQ(h.level, SOL_SOCKET);
        EXPECT_EQ(h.type, SCM_RIGHTS);
        EXPECT_EQ(h.cmsg_len, CMSG_LEN(sizeof(int)));  // 20: exactly one descriptor
        ASSERT_EQ(h.fds.size(), 1u);

        const wc_config &c = h.config;
        EXPECT_EQ(c.magic, OWC_CONFIG_MAGIC);
        EXPECT_EQ(memcmp(&c.magic, "OWKC", 4), 0);
        EXPECT_EQ(c.version, 1u);
        EXPECT_EQ(c.width, r.w);
        EXPECT_EQ(c.height, r.h);
        EXPECT_EQ(c.pixelformat, r.fourcc);
        EXPECT_EQ(c.fps_num, 30u);
        EXPECT_EQ(c.fps_den, 1u);
        EXPECT_EQ(c.n_slots, r.slots);
        EXPECT_EQ(c.bytesperline, r.bpl);
        EXPECT_EQ(c.sizeimage, r.sizeimage);
        EXPECT_GE(c.slot_size, c.sizeimage);
        // Header, slot headers and page-aligned slot data, all in the object.
        EXPECT_GE(c.slot_header_offset, OWC_STAGING_HEADER_SIZE);
        EXPECT_GE(c.slot_header_stride, OWC_SLOT_HEADER_SIZE);
        EXPECT_LE(uint64_t(c.slot_header_offset) + uint64_t(c.n_slots) * c.slot_header_stride, c.data_offset);
        EXPECT_EQ(c.data_offset % page, 0u);
        EXPECT_EQ(c.slot_size % page, 0u);

        int memfd = h.fds[0];
        struct stat ms;
        ASSERT_EQ(fstat(memfd, &ms), 0);
        EXPECT_GE(uint64_t(ms.st_size), uint64_t(c.n_slots) * c.slot_size + c.data_offset);
        int seals = fcntl(memfd, F_GET_SEALS);
        EXPECT_TRUE(seals & F_SEAL_SHRINK);
        EXPECT_NE(ftruncate(memfd, 0), 0);
        close(memfd);

        // Nothing published yet; the acknowledgement makes no answer.
        consumer probe;
        ASSERT_TRUE(probe.open(path));
        EXPECT_EQ(probe.latest_seq(), 0u);
        char ack = OWC_ACK_BYTE;
        ASSERT_EQ(write(fd, &ack, 1), 1);
        EXPECT_TRUE(eventually([&] { return owc_source_consumers(src.get()) == 2; }));
        EXPECT_EQ(pending_bytes(fd), 0);
        close(fd);
        probe.close();
        EXPECT_TRUE(eventually([&] { return owc_source_consumers(src.get()) == 0; }));

        src.reset();
        EXPECT_FALSE(exists(path));
    }
}

TEST(Create, RejectsBadParameters) {
    temp_dir dir;
    std::string long_dir(200, 'd');
    struct row {
        const char *what;
        void (*change)(owc_source_params &, const std::string &long_dir);
        const char *message;
    };
    const row rows[] = {
        {"zero width", [](owc_source_params &p, const std::string &) { p.width = 0; }, "must not be 0"},
        {"no format", [](owc_source_params &p, const std::string &) { p.pixelformat = 0; }, "pixel format"},
        {"unknown format without sizes",
         [](owc_source_params &p, const std::string &) { p.pixelformat = OWC_FOURCC('M', 'J', 'P', 'G'); },
         "bytesperline"},
        {"five slots", [](owc_source_params &p, const std::string &) { p.n_slots = 5; }, "at most 4"},
        {"zero fps", [](owc_source_params &p, const std::string &) { p.fps_num = 0; }, "frame rate"},
        {"device 256", [](owc_source_params &p, const std::string &) { p.device = 256; }, "0..255"},
        {"socket path too long", [](owc_source_params &p, const std::string &d) { p.socket_dir = d.c_str(); },
         "longer than 107"},
        {"missing directory", [](owc_source_params &p, const std::string &) { p.socket_dir = "/nonexistent/owc"; },
         "cannot listen"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        owc_source_params p = params_for(dir.path(), 64, 48, OWC_FOURCC_YUYV);
        r.change(p, long_dir);
        std::string error;
        source_ptr src = make_source(p, &error);
        EXPECT_FALSE(src);
        EXPECT_NE(error.find(r.message), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

// The socket path comes from the same rules and code as the library's.
TEST(Create, FollowsTheEnvironmentLikeTheLibrary) {
    temp_dir dir;
    setenv("ONDRAVE_WEBCAM_DEVICE", "7", 1);
    setenv("ONDRAVE_WEBCAM_SOCKET_PATH", dir.path().c_str(), 1);
    owc_source_params p = params_for(dir.path(), 64, 48, OWC_FOURCC_YUYV);
    p.device = OWC_SOURCE_DEVICE_FROM_ENV;
    p.socket_dir = nullptr;
    source_ptr from_env = make_source(p);
    ASSERT_TRUE(from_env);
    EXPECT_EQ(owc_source_socket_path(from_env.get()), dir / "ondrave_webcam7.sock");
    EXPECT_EQ(owc_source_device(from_env.get()), 7);

    // Explicit values win over the environment.
    p.device = 3;
    p.socket_dir = dir.path().c_str();
    source_ptr explicit_one = make_source(p);
    ASSERT_TRUE(explicit_one);
    EXPECT_EQ(owc_source_socket_path(explicit_one.get()), dir / "ondrave_webcam3.sock");
    unsetenv("ONDRAVE_WEBCAM_DEVICE");
    unsetenv("ONDRAVE_WEBCAM_SOCKET_PATH");
}

TEST(SocketPath, RefusesBusyOrForeignPathsAndReplacesStaleOnes) {
    struct row {
        const char *what;
        void (*prepare)(const std::string &path, source_ptr &keep);
        bool starts;
        const char *message;
    };
    const row rows[] = {
        {"live source",
         [](const std::string &path, source_ptr &keep) {
             std::string dir = path.substr(0, path.rfind('/'));
             keep = make_source(params_for(dir, 64, 48, OWC_FOURCC_YUYV));
         },
         false, "already listening"},
        {"stale socket",
         [](const std::string &path, source_ptr &) {
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             strcpy(a.sun_path, path.c_str());
             bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
             close(fd);  // the file stays, nobody listens
         },
         true, ""},
        {"regular file", [](const std::string &path, source_ptr &) { std::ofstream(path) << "keep me"; }, false,
         "not a socket"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        std::string path = dir / "ondrave_webcam0.sock";
        source_ptr first;
        r.prepare(path, first);
        ASSERT_TRUE(exists(path));
        std::string error;
        source_ptr src = make_source(params_for(dir.path(), 64, 48, OWC_FOURCC_YUYV), &error);
        EXPECT_EQ(bool(src), r.starts) << error;
        EXPECT_NE(error.find(r.message), std::string::npos) << error;
        if (src) {
            consumer c;
            EXPECT_TRUE(c.open(path));
        }
        if (first) {  // the refusal left the live source alone
            consumer c;
            EXPECT_TRUE(c.open(path));
        }
        EXPECT_TRUE(exists(path));
    }
}

// The writer stamps every byte of a frame with its sequence number; a reader
// running flat out must never accept a frame that mixes two of them, and
// must always find the newest frame in the slot latest_slot names.
TEST(Publish, ConcurrentReaderNeverAcceptsATornFrame) {
    for (uint32_t slots : {2u, 3u, 4u}) {
        SCOPED_TRACE(slots);
        temp_dir dir;
        owc_source_params p = params_for(dir.path(), 256, 128, OWC_FOURCC_YUYV, slots);
        source_ptr src = make_source(p);
        ASSERT_TRUE(src);
        const std::string path = owc_source_socket_path(src.get());
        consumer view, reader;
        ASSERT_TRUE(view.open(path));
        ASSERT_TRUE(reader.open(path));
        const uint32_t len = 256 * 128 * 2;
        const uint64_t frames = 2000;

        std::atomic<bool> done{false};
        std::atomic<uint64_t> accepted{0}, torn{0}, bad{0};
        std::thread reader_thread([&] {
            uint64_t last = 0;
            consumer::frame f;
            while (!done.load()) {
                uint64_t seen = reader.latest_seq();
                uint64_t t = 0;
                if (!reader.read_latest(f, &t)) {
                    torn += t;
                    continue;
                }
                torn += t;
                ++accepted;
                uint64_t head;
                memcpy(&head, f.data.data(), sizeof head);
                bool ok = f.data.size() == len && head == f.seq && f.seq >= seen && f.seq >= last;
                for (size_t i = sizeof head; ok && i < f.data.size(); ++i)
                    ok = f.data[i] == uint8_t(f.seq);
                bad += !ok;
                last = f.seq;
            }
        });

        // A lambda, so that a failed assertion still joins the reader.
        auto write_all = [&] {
            for (uint64_t n = 1; n <= frames; ++n) {
                uint32_t capacity;
                uint64_t seq;
                uint8_t *slot = owc_source_begin(src.get(), &capacity, &seq);
                ASSERT_EQ(seq, n);
                ASSERT_GE(capacity, len);
                // The slot being written is odd, and it is not the newest one.
                uint32_t odd = slots, odd_count = 0;
                for (uint32_t i = 0; i < slots; ++i)
                    if (view.seqlock(i) & 1) {
                        odd = i;
                        ++odd_count;
                    }
                ASSERT_EQ(odd_count, 1u);
                if (n > 1) {
                    ASSERT_NE(odd, view.latest_slot());
                }
                memset(slot, uint8_t(seq), len);
                memcpy(slot, &seq, sizeof seq);
                ASSERT_EQ(owc_source_commit(src.get(), len, 1000 + n), 0);
                ASSERT_EQ(view.latest_seq(), n);
                ASSERT_EQ(view.latest_slot(), odd);
                ASSERT_EQ(view.seqlock(odd) & 1, 0u);
            }
        };
        write_all();
        done = true;
        reader_thread.join();
        EXPECT_EQ(bad.load(), 0u);
        EXPECT_EQ(owc_source_frames(src.get()), frames);
        std::printf("  %u slots: %llu frames accepted by the reader, %llu torn attempts rejected\n", slots,
                    (unsigned long long)accepted.load(), (unsigned long long)torn.load());

        consumer::frame last;
        ASSERT_TRUE(reader.read_latest(last));
        EXPECT_EQ(last.seq, frames);
        EXPECT_EQ(last.timestamp_ns, 1000 + frames);
        EXPECT_EQ(owc_source_commit(src.get(), len, 0), -EINVAL);  // no open slot
        uint32_t capacity;
        owc_source_begin(src.get(), &capacity, nullptr);
        EXPECT_EQ(owc_source_commit(src.get(), capacity + 1, 0), -EINVAL);
    }
}

// One frame is sizeimage bytes, even where the slot is rounded up to pages:
// a commit of the whole slot would be reported longer than the format says.
TEST(Publish, CapacityIsTheImageSize) {
    temp_dir dir;
    source_ptr src = make_source(params_for(dir.path(), 64, 40, OWC_FOURCC_YUYV));
    ASSERT_TRUE(src);
    consumer c;
    ASSERT_TRUE(c.open(owc_source_socket_path(src.get())));
    ASSERT_GT(c.config.slot_size, 64u * 40 * 2);
    uint32_t capacity = 0;
    owc_source_begin(src.get(), &capacity, nullptr);
    EXPECT_EQ(capacity, 64u * 40 * 2);
    EXPECT_EQ(owc_source_commit(src.get(), capacity + 1, 0), -EINVAL);
    EXPECT_EQ(owc_source_commit(src.get(), capacity, 0), 0);
}

TEST(Publish, TimestampDefaultsToTheMonotonicClock) {
    temp_dir dir;
    source_ptr src = make_source(params_for(dir.path(), 64, 48, OWC_FOURCC_YUYV));
    ASSERT_TRUE(src);
    consumer c;
    ASSERT_TRUE(c.open(owc_source_socket_path(src.get())));
    timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    uint32_t cap;
    owc_source_begin(src.get(), &cap, nullptr);
    ASSERT_EQ(owc_source_commit(src.get(), 10, 0), 0);
    clock_gettime(CLOCK_MONOTONIC, &after);
    consumer::frame f;
    ASSERT_TRUE(c.read_latest(f));
    EXPECT_EQ(f.data.size(), 10u);
    auto ns = [](const timespec &t) { return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec); };
    EXPECT_GE(f.timestamp_ns, ns(before));
    EXPECT_LE(f.timestamp_ns, ns(after));
}

// A consumer that never reads fills its socket; the source skips its
// doorbells and carries on, the others keep getting theirs, and a consumer
// that goes away is dropped.
TEST(Doorbell, ManyConsumersWithOneThatNeverReads) {
    temp_dir dir;
    source_ptr src = make_source(params_for(dir.path(), 64, 48, OWC_FOURCC_YUYV));
    ASSERT_TRUE(src);
    const std::string path = owc_source_socket_path(src.get());
    constexpr int kConsumers = 8;
    consumer c[kConsumers];
    for (consumer &x : c)
        ASSERT_TRUE(x.open(path));
    ASSERT_TRUE(eventually([&] { return owc_source_consumers(src.get()) == kConsumers; }));

    std::atomic<bool> done{false};
    std::atomic<uint64_t> rung[kConsumers] = {};
    std::thread drainer([&] {  // reads for consumers 1..7; consumer 0 never reads
        pollfd fds[kConsumers - 1];
        for (int i = 1; i < kConsumers; ++i)
            fds[i - 1] = {c[i].fd, POLLIN, 0};
        while (!done.load()) {
            if (poll(fds, kConsumers - 1, 10) <= 0)
                continue;
            for (int i = 1; i < kConsumers; ++i) {
                char buf[4096];
                ssize_t n = recv(c[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    rung[i] += uint64_t(n);
            }
        }
    });

    const uint64_t frames = 20000;
    for (uint64_t n = 0; n < frames; ++n) {
        uint32_t cap;
        owc_source_begin(src.get(), &cap, nullptr);
        ASSERT_EQ(owc_source_commit(src.get(), 64 * 48 * 2, 0), 0);
    }
    EXPECT_TRUE(eventually([&] {
        for (int i = 1; i < kConsumers; ++i)
            if (pending_bytes(c[i].fd) != 0)
                return false;
        return true;
    }));
    done = true;
    drainer.join();

    int stuck = pending_bytes(c[0].fd);
    EXPECT_GT(stuck, 0);
    EXPECT_LT(uint64_t(stuck), frames);  // its doorbells were skipped once the socket was full
    EXPECT_EQ(owc_source_consumers(src.get()), uint32_t(kConsumers));  // but it is still served
    for (int i = 1; i < kConsumers; ++i)
        EXPECT_GT(rung[i].load(), 0u);

    // With empty sockets every consumer gets exactly one byte per frame.
    uint32_t cap;
    owc_source_begin(src.get(), &cap, nullptr);
    owc_source_commit(src.get(), 1, 0);
    for (int i = 1; i < kConsumers; ++i)
        EXPECT_TRUE(eventually([&] { return pending_bytes(c[i].fd) == 1; }));

    // The stuck consumer can still catch up with the newest frame.
    consumer::frame f;
    ASSERT_TRUE(c[0].read_latest(f));
    EXPECT_EQ(f.seq, frames + 1);

    c[1].close();
    EXPECT_TRUE(eventually([&] {
        owc_source_begin(src.get(), &cap, nullptr);
        owc_source_commit(src.get(), 1, 0);
        return owc_source_consumers(src.get()) == kConsumers - 1;
    }));
}

// SO_PEERCRED: only our own user and root are served. The socket file's
// mode alone already keeps others out, so the test opens it up to reach the
// second check.
TEST(Peer, RefusesAnotherUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    temp_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    source_ptr src = make_source(params_for(dir.path(), 64, 48, OWC_FOURCC_YUYV));
    ASSERT_TRUE(src);
    std::string path = owc_source_socket_path(src.get());
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);

    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        int fd = connect_to(path);
        if (fd < 0)
            _exit(11);
        handshake h = receive_config(fd);
        _exit(h.bytes == 0 && h.fds.empty() ? 0 : 12);  // closed without a word
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setuid failed, 11: connect failed, 12: got the config";
    EXPECT_EQ(owc_source_consumers(src.get()), 0u);

    consumer ours;  // root is still served
    EXPECT_TRUE(ours.open(path));
}

// A forked child that destroys its copy of the source (as a library's
// cleanup at the child's exit does) releases only its own copies: the
// parent's socket stays, and its server answers new consumers, serves the
// connection the child inherited, and sleeps in poll again.
TEST(Fork, AChildsDestroyLeavesTheParentServing) {
    temp_dir dir;
    source_ptr src = make_source(params_for(dir.path(), 64, 48, OWC_FOURCC_YUYV));
    ASSERT_TRUE(src);
    const std::string path = owc_source_socket_path(src.get());
    consumer inherited;
    ASSERT_TRUE(inherited.open(path));
    ASSERT_TRUE(eventually([&] { return owc_source_consumers(src.get()) == 1; }));

    pid_t pid = fork();
    if (pid == 0) {
        owc_source_destroy(src.release());
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20))) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the child hangs in owc_source_destroy";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_TRUE(exists(path)) << "the child removed the parent's socket";
    consumer later;
    EXPECT_TRUE(later.open(path)) << "the parent's server no longer answers";
    EXPECT_TRUE(eventually([&] { return owc_source_consumers(src.get()) == 2; }));
    uint32_t capacity;
    uint64_t seq = 0;
    owc_source_begin(src.get(), &capacity, &seq);
    ASSERT_EQ(owc_source_commit(src.get(), capacity, 0), 0);
    consumer::frame f;
    EXPECT_TRUE(inherited.read_latest(f));
    EXPECT_EQ(f.seq, seq);
    EXPECT_TRUE(eventually([&] { return pending_bytes(inherited.fd) == 1 && pending_bytes(later.fd) == 1; }));

    // A server woken for good by the child would spin on its wake-up.
    timespec cpu0, cpu1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    usleep(300000);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    const double busy_s = double(cpu1.tv_sec - cpu0.tv_sec) + double(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
    EXPECT_LT(busy_s, 0.1) << "the server thread spins";
}

// A chmod by path on the socket can be raced: in a shared directory someone
// swaps the socket for a symlink to their victim between bind and chmod.
// This stand-in for chmod makes that swap happen every time.
namespace {
std::string g_swap_socket, g_swap_victim;
}  // namespace

extern "C" int chmod(const char *path, mode_t mode) {
    if (!g_swap_socket.empty() && g_swap_socket == path) {
        unlink(path);
        if (symlink(g_swap_victim.c_str(), path) != 0)
            return -1;
    }
    using chmod_fn = int (*)(const char *, mode_t);
    static chmod_fn real = reinterpret_cast<chmod_fn>(dlsym(RTLD_NEXT, "chmod"));
    return real(path, mode);
}

// The socket is born 0600 whatever the umask, and no path operation can be
// turned against another file.
TEST(SocketFile, ModeIsSetWithoutAPathOperation) {
    temp_dir dir;
    const std::string victim = dir / "victim";
    close(open(victim.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    g_swap_socket = dir / "ondrave_webcam0.sock";
    g_swap_victim = victim;
    const mode_t old_umask = umask(0277);  // would leave the owner without write
    source_ptr src = make_source(params_for(dir.path(), 64, 48, OWC_FOURCC_YUYV));
    umask(old_umask);
    g_swap_socket.clear();
    ASSERT_TRUE(src);
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "the victim's mode was changed";
    ASSERT_EQ(lstat(owc_source_socket_path(src.get()), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    consumer c;
    EXPECT_TRUE(c.open(owc_source_socket_path(src.get())));
}

// Destroy removes the socket file only while it is the one the source bound:
// a file that took its place (a successor's socket, anything else) stays.
TEST(SocketFile, DestroyRemovesOnlyItsOwnFile) {
    struct row {
        const char *what;
        void (*replace)(const std::string &path);
        bool stays;
    };
    const row rows[] = {
        {"its own file", [](const std::string &) {}, false},
        {"replaced by a regular file",
         [](const std::string &path) {
             ASSERT_EQ(unlink(path.c_str()), 0);
             std::ofstream(path) << "keep me";
         },
         true},
        {"replaced by another socket",
         [](const std::string &path) {
             ASSERT_EQ(unlink(path.c_str()), 0);
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             strcpy(a.sun_path, path.c_str());
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
             close(fd);
         },
         true},
        {"removed", [](const std::string &path) { ASSERT_EQ(unlink(path.c_str()), 0); }, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        source_ptr src = make_source(params_for(dir.path(), 64, 48, OWC_FOURCC_YUYV));
        ASSERT_TRUE(src);
        const std::string path = owc_source_socket_path(src.get());
        r.replace(path);
        src.reset();
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st) == 0, r.stays);
    }
}

// The header has to stay usable from C.
extern "C" int owc_c_api_check(void);
TEST(CApi, CompilesAndRunsFromC) {
    EXPECT_EQ(owc_c_api_check(), 0);
}
extern "C" int owc_c_api_first_release_check(void);
// Programs built against the first release's header keep working unchanged.
TEST(CApi, FirstReleaseCallersReadAndWriteOnlyTheirFields) {
    EXPECT_EQ(owc_c_api_first_release_check(), 0);
}
