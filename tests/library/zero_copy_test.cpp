// SPDX-License-Identifier: LGPL-2.1-or-later
// Zero-copy delivery between our library and our frame source: the log names
// the path each device uses, older peers on either side keep the copy path,
// and no consumer, however it behaves, can hurt another or the source.
// Consumers are real processes (capture_consumer, preloaded) streaming from
// the frame source of this test process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "ondrave/protocol/paths.h"
#include "ondrave/protocol/wire.h"
#include "raw_source.h"

namespace {

using owc_test::frame_source;
using owc_test::run_result;

std::string consumer_path() {
    return std::string(owc_test::bin_dir()) + "/owc-capture-consumer";
}

run_result run_consumer(const std::vector<std::string> &args,
                        std::vector<std::pair<std::string, std::string>> env = {}) {
    owc_test::run_options o;
    o.argv = {consumer_path()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.timeout_s = 30;
    return owc_test::run(o);
}

std::string value_of(const run_result &r, const std::string &key) {
    for (const std::string &line : owc_test::lines_with(r.out, key + "="))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

// Frames that arrived whole and in order, or the consumer's own failure.
void expect_clean_capture(const run_result &r, int frames, const std::string &who) {
    EXPECT_EQ(r.status, 0) << who << "\n" << r.err;
    EXPECT_EQ(value_of(r, "frames"), std::to_string(frames)) << who << "\n" << r.out << r.err;
    EXPECT_EQ(value_of(r, "whole"), std::to_string(frames)) << who << ": torn or foreign frames\n" << r.out;
    EXPECT_EQ(value_of(r, "increasing"), "1") << who << ": a frame came twice or out of order";
}

// A consumer written from the wire format alone, which never offers a pool:
// a library of the protocol's first version, or a hostile peer.
class wire_consumer {
public:
    wire_consumer() {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, owc_test::socket_path().c_str(), sizeof addr.sun_path - 1);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return;
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
        iovec iov{&config_, sizeof config_};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC) != (ssize_t)sizeof config_ || CMSG_FIRSTHDR(&msg) == nullptr)
            return;
        int staging_fd;
        memcpy(&staging_fd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof staging_fd);
        size_ = config_.data_offset + (size_t)config_.n_slots * config_.slot_size;
        void *m = mmap(nullptr, size_, PROT_READ, MAP_SHARED, staging_fd, 0);
        close(staging_fd);
        if (m == MAP_FAILED)
            return;
        staging_ = static_cast<const uint8_t *>(m);
        const unsigned char ack = OWC_ACK_BYTE;
        send(fd_, &ack, 1, MSG_NOSIGNAL);
    }
    ~wire_consumer() {
        if (staging_ != nullptr)
            munmap(const_cast<uint8_t *>(staging_), size_);
        close(fd_);
    }
    wire_consumer(const wire_consumer &) = delete;
    wire_consumer &operator=(const wire_consumer &) = delete;

    bool ok() const { return staging_ != nullptr; }
    const wc_config &config() const { return config_; }
    int fd() const { return fd_; }

    // The newest staged frame by the seqlock rules, or 0 when torn, empty
    // or not one whole test frame.
    uint64_t read_latest() {
        const auto *hdr = reinterpret_cast<const staging_header *>(staging_);
        const uint64_t seq = __atomic_load_n(&hdr->latest_seq, __ATOMIC_ACQUIRE);
        const uint32_t i = __atomic_load_n(&hdr->latest_slot, __ATOMIC_ACQUIRE);
        if (seq == 0 || i >= config_.n_slots)
            return 0;
        const auto *slot = reinterpret_cast<const slot_header *>(staging_ + config_.slot_header_offset +
                                                                 (uint64_t)i * config_.slot_header_stride);
        const uint32_t c1 = __atomic_load_n(&slot->seqlock, __ATOMIC_ACQUIRE);
        const uint32_t len = __atomic_load_n(&slot->payload_len, __ATOMIC_RELAXED);
        std::vector<uint8_t> frame(staging_ + config_.data_offset + (uint64_t)i * config_.slot_size,
                                   staging_ + config_.data_offset + (uint64_t)i * config_.slot_size + len);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if ((c1 & 1) != 0 || __atomic_load_n(&slot->seqlock, __ATOMIC_RELAXED) != c1)
            return 0;
        return owc_test::check_test_frame(frame.data(), len);
    }

    // Sends an offer with the given descriptors attached.
    bool offer(const owc_pool_offer &o, const std::vector<int> &fds) {
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(4 * sizeof(int))] = {};
        iovec iov{const_cast<owc_pool_offer *>(&o), sizeof o};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (!fds.empty()) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
            memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
        }
        return sendmsg(fd_, &msg, MSG_NOSIGNAL) == (ssize_t)sizeof o;
    }

private:
    int fd_ = -1;
    wc_config config_{};
    const uint8_t *staging_ = nullptr;
    size_t size_ = 0;
};

// A pool memory file laid out as the extension wants it, mapped here.
struct hostile_pool {
    int fd = -1;
    uint8_t *base = nullptr;
    size_t length = 0;
    owc_pool_offer offer{};

    hostile_pool(uint32_t count, uint64_t buf_size, uint64_t file_size, bool seal) {
        fd = memfd_create("owc-hostile-pool", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        length = file_size;
        if (ftruncate(fd, (off_t)file_size) != 0)
            return;
        if (seal)
            fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
        base = static_cast<uint8_t *>(mmap(nullptr, file_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        offer.magic = OWC_POOL_OFFER_MAGIC;
        offer.buf_count = count;
        offer.buf_size = buf_size;
        offer.control_offset = count * buf_size;
    }
    ~hostile_pool() {
        if (base != MAP_FAILED && base != nullptr)
            munmap(base, length);
        close(fd);
    }
    owc_pool_control *control() const { return reinterpret_cast<owc_pool_control *>(base + offer.control_offset); }
    void queue_all() {
        control()->magic = OWC_POOL_CONTROL_MAGIC;
        for (uint32_t i = 0; i < offer.buf_count; ++i) {
            control()->buffers[i].ticket = i + 1;
            __atomic_store_n(&control()->buffers[i].state, (uint32_t)OWC_BUFFER_QUEUED, __ATOMIC_RELEASE);
        }
        __atomic_store_n(&control()->active, 1u, __ATOMIC_RELEASE);
    }
    uint32_t accepted() const { return __atomic_load_n(&control()->accepted, __ATOMIC_ACQUIRE); }
};

uint32_t wait_accepted(const hostile_pool &p, double seconds) {
    for (int i = 0; i < seconds * 100 && p.accepted() == 0; ++i)
        usleep(10000);
    return p.accepted();
}

owc_test::source_options wide_frames() {
    owc_test::source_options o;
    o.width = 256;  // 32 KiB frames: more than one page per buffer
    o.height = 64;
    return o;
}

}  // namespace

// Which path a device takes, for every kind of peer; the zero-copy switch is
// set explicitly so that both runs of the suite test the same thing.
TEST(ZeroCopy, TheLogNamesTheDeliveryPathOfEachDevice) {
    struct path_case {
        const char *what;
        bool old_source;
        const char *zero_copy;
        const char *mode;
        const char *line;
    };
    const path_case cases[] = {
        {"our source", false, "1", "normal", "frames arrive zero-copy in the capture buffers"},
        {"switched off", false, "0", "normal", "copy delivery: zero-copy switched off by ONDRAVE_WEBCAM_ZEROCOPY=0"},
        {"source without buffer pools", true, "1", "normal",
         "copy delivery: the frame source does not take buffer pools"},
        {"read() capture", false, "1", "read", "read() capture: frames arrive by copy from the staging area"},
    };
    for (const path_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<frame_source> ours;
        std::unique_ptr<owc_test::raw_source> old;
        std::atomic<bool> stop{false};
        std::thread publisher;
        if (c.old_source) {
            old = std::make_unique<owc_test::raw_source>();
            publisher = std::thread([&] {
                while (!stop) {
                    old->publish_test_frame();
                    usleep(5000);
                }
            });
        } else {
            ours = std::make_unique<frame_source>();
            ours->start_stream(200);
        }
        const run_result r = run_consumer({c.mode, "10"}, {{OWC_ENV_LOG, "1"}, {OWC_ENV_ZERO_COPY, c.zero_copy}});
        stop = true;
        if (publisher.joinable())
            publisher.join();
        expect_clean_capture(r, 10, c.what);
        EXPECT_EQ(owc_test::lines_with(r.err, c.line).size(), 1u) << r.err;
        if (strcmp(c.line, "frames arrive zero-copy in the capture buffers") != 0) {
            EXPECT_TRUE(owc_test::lines_with(r.err, "zero-copy in the capture").empty()) << r.err;
        }
    }
}

// A library that never offers a pool sits beside a zero-copy consumer: the
// source goes on staging every frame for it, whole and in order.
TEST(ZeroCopy, AConsumerWithoutBufferPoolsStillGetsEveryFrameStaged) {
    frame_source source;
    wire_consumer old;
    ASSERT_TRUE(old.ok());
    EXPECT_NE(old.config().features & OWC_FEATURE_BUFFER_POOLS, 0u);
    source.start_stream(200);
    std::atomic<bool> done{false};
    std::atomic<int> staged{0}, torn_or_foreign{0};
    std::thread reader([&] {
        uint64_t last = 0;
        while (!done) {
            pollfd p{old.fd(), POLLIN, 0};
            poll(&p, 1, 100);
            char bells[64];
            recv(old.fd(), bells, sizeof bells, MSG_DONTWAIT);
            const uint64_t seq = old.read_latest();
            if (seq == 0)
                ++torn_or_foreign;
            else if (seq != last)
                ++staged;
            last = seq ? seq : last;
        }
    });
    const run_result r = run_consumer({"normal", "60"});
    done = true;
    reader.join();
    source.stop_stream();
    expect_clean_capture(r, 60, "the library's consumer");
    EXPECT_GE(staged.load(), 30) << "the staging area stopped moving for the consumer without buffer pools";
    EXPECT_LE(torn_or_foreign.load(), 2);
}

// A consumer that holds every buffer, one that never dequeues, one killed
// with buffers queued and one that writes into its buffers: the others get
// every frame whole and in order, the held buffers never change, and the
// source serves on.
TEST(ZeroCopy, NoConsumerCanHoldUpOrChangeWhatAnotherReceives) {
    frame_source source;
    source.start_stream(200);
    auto holder = std::async(std::launch::async, [] { return run_consumer({"hold", "0", "1500"}); });
    auto hanger = std::async(std::launch::async, [] { return run_consumer({"hang", "0", "1500"}); });
    auto dier = std::async(std::launch::async, [] { return run_consumer({"die"}); });
    ASSERT_GE(source.wait_consumers(2), 2u);
    auto scribbler = std::async(std::launch::async, [] { return run_consumer({"scribble", "100"}); });
    const run_result normal = run_consumer({"normal", "100"});
    expect_clean_capture(normal, 100, "the well-behaved consumer");
    expect_clean_capture(scribbler.get(), 100, "the consumer that writes into its buffers");
    const run_result held = holder.get();
    EXPECT_EQ(value_of(held, "held"), "4") << held.out << held.err;
    EXPECT_EQ(value_of(held, "unchanged"), "1") << "the source wrote into buffers the application holds";
    EXPECT_EQ(hanger.get().status, 0);
    EXPECT_EQ(dier.get().status, 128 + SIGKILL);
    const uint64_t before = source.frames();
    usleep(100000);
    EXPECT_GT(source.frames(), before) << "the source stopped publishing";
    source.stop_stream();
    EXPECT_EQ(source.wait_consumers(0), 0u);
}

// Offers that break the rules leave the source unharmed and the consumer on
// the staging area; a pool whose state words are scribbled on only hurts its
// owner. An unsealed pool is cut to nothing after the offer: had the source
// mapped it, its next write would kill this process.
TEST(ZeroCopy, HostileOffersNeverHurtTheSourceOrOtherConsumers) {
    frame_source source(wide_frames());
    const int start_fds = owc_test::open_fd_count();
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    const uint64_t slot = 256 * 64 * 2;
    const uint64_t control = (sizeof(owc_pool_control) + page - 1) / page * page;
    source.start_stream(200);
    {
        wire_consumer unsealed, short_file, small_buffers, huge_buffers, not_memfd, scribbled, two_fds;
        for (wire_consumer *w :
             {&unsealed, &short_file, &small_buffers, &huge_buffers, &not_memfd, &scribbled, &two_fds})
            ASSERT_TRUE(w->ok());

        hostile_pool p_unsealed(4, slot, 4 * slot + control, false);
        p_unsealed.queue_all();
        ASSERT_TRUE(unsealed.offer(p_unsealed.offer, {p_unsealed.fd}));
        hostile_pool p_short(4, slot, 4 * slot, true);  // no room for the control record
        ASSERT_TRUE(short_file.offer(p_short.offer, {p_short.fd}));
        hostile_pool p_small(4, page, 4 * page + control, true);  // a frame does not fit
        p_small.queue_all();
        ASSERT_TRUE(small_buffers.offer(p_small.offer, {p_small.fd}));
        // Sparse buffers of 1 MiB a piece: populating them would make the
        // source allocate far more than any consumer's pool.
        hostile_pool p_huge(8, 64 * slot, 8 * 64 * slot + control, true);
        p_huge.queue_all();
        ASSERT_TRUE(huge_buffers.offer(p_huge.offer, {p_huge.fd}));
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        ASSERT_TRUE(not_memfd.offer(p_unsealed.offer, {pipe_fds[0]}));
        hostile_pool p_scribbled(4, slot, 4 * slot + control, true);
        p_scribbled.queue_all();
        hostile_pool p_extra(4, slot, 4 * slot + control, true);
        p_extra.queue_all();
        ASSERT_TRUE(two_fds.offer(p_extra.offer, {p_extra.fd, pipe_fds[1], p_scribbled.fd}));
        ASSERT_TRUE(scribbled.offer(p_scribbled.offer, {p_scribbled.fd}));

        EXPECT_EQ(wait_accepted(p_scribbled, 2), 1u) << "a well-formed pool was refused";
        EXPECT_EQ(wait_accepted(p_extra, 0.2), 1u) << "the first descriptor of an offer is the pool";
        EXPECT_EQ(p_unsealed.accepted(), 0u);
        EXPECT_EQ(p_small.accepted(), 0u);
        EXPECT_EQ(p_huge.accepted(), 0u);
        ASSERT_EQ(ftruncate(p_unsealed.fd, 0), 0);
        munmap(p_unsealed.base, p_unsealed.length);
        p_unsealed.base = nullptr;

        std::atomic<bool> done{false};
        std::thread chaos([&] {
            std::mt19937_64 rng(17);
            owc_pool_control *c = p_scribbled.control();
            while (!done) {
                for (owc_pool_buffer &b : c->buffers) {
                    __atomic_store_n(&b.state, (uint32_t)(rng() % 6), __ATOMIC_RELAXED);
                    __atomic_store_n(&b.ticket, rng(), __ATOMIC_RELAXED);
                }
                __atomic_store_n(&c->active, (uint32_t)(rng() % 3), __ATOMIC_RELAXED);
                __atomic_store_n(&c->withdrawn, (uint32_t)(rng() % 5 == 0), __ATOMIC_RELAXED);
            }
        });
        const run_result r = run_consumer({"normal", "60"});
        done = true;
        chaos.join();
        expect_clean_capture(r, 60, "the library's consumer beside hostile ones");
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }
    const uint64_t before = source.frames();
    usleep(50000);
    EXPECT_GT(source.frames(), before) << "the source stopped publishing";
    source.stop_stream();
    EXPECT_EQ(source.wait_consumers(0), 0u);
    EXPECT_EQ(owc_test::settle_fd_count(start_fds), start_fds) << "the source kept a descriptor it was sent";
}

// A peer that sends pool offers without pause gets its turn in the source's
// server like every other connection, no more: a consumer that opens during
// the flood is served within the library's bound on the handshake and
// captures every frame.
TEST(ZeroCopy, AFloodOfOffersFromOnePeerLocksNoOneOut) {
    frame_source source(wide_frames());
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    const uint64_t slot = 256 * 64 * 2;
    const uint64_t control = (sizeof(owc_pool_control) + page - 1) / page * page;
    source.start_stream(200);
    wire_consumer flooder;
    ASSERT_TRUE(flooder.ok());
    hostile_pool pool(4, slot, 4 * slot + control, true);
    pool.queue_all();
    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i)
        senders.emplace_back([&] {
            while (!done && flooder.offer(pool.offer, {pool.fd})) {
            }
        });
    EXPECT_EQ(wait_accepted(pool, 5), 1u) << "the flood never reached the source";
    const run_result r = run_consumer({"normal", "30"});
    done = true;
    shutdown(flooder.fd(), SHUT_WR);  // a sender blocked on a full socket returns
    for (std::thread &t : senders)
        t.join();
    expect_clean_capture(r, 30, "a consumer that opened during the flood");
}

// However many frames arrive between two dequeues, the dequeue returns the
// newest one, whole, in the buffer queued first, and never a frame twice;
// buffers that held the frames skipped serve again.
TEST(ZeroCopy, ADequeueAfterSeveralFramesGetsTheNewestInTheOldestBuffer) {
    frame_source source;
    const int fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    v4l2_requestbuffers req{};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(ioctl(fd, VIDIOC_REQBUFS, &req), 0);
    std::vector<const uint8_t *> maps;
    uint32_t length = 0;
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        ASSERT_EQ(ioctl(fd, VIDIOC_QUERYBUF, &b), 0);
        length = b.length;
        void *m = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, b.m.offset);
        ASSERT_NE(m, MAP_FAILED);
        maps.push_back(static_cast<const uint8_t *>(m));
    }
    auto queue = [&](uint32_t i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        return ioctl(fd, VIDIOC_QBUF, &b);
    };
    for (uint32_t i : {2u, 0u, 3u, 1u})
        ASSERT_EQ(queue(i), 0);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(fd, VIDIOC_STREAMON, &type), 0);
    // Frames published before each dequeue, and the buffer it must return.
    struct step {
        int frames;
        uint32_t index;
    };
    const step steps[] = {{1, 2}, {2, 0}, {3, 3}, {5, 1}, {1, 2}, {4, 0}};
    uint32_t sequence = 0;
    for (const step &s : steps) {
        SCOPED_TRACE("after " + std::to_string(s.frames) + " frames");
        uint64_t newest = 0;
        for (int k = 0; k < s.frames; ++k)
            newest = source.publish();
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(ioctl(fd, VIDIOC_DQBUF, &b), 0) << strerror(errno);
        EXPECT_EQ(b.index, s.index) << "buffers come back in the order they were queued";
        EXPECT_EQ(b.sequence, sequence++);
        EXPECT_EQ(b.bytesused, source.frame_size());
        EXPECT_EQ(owc_test::check_test_frame(maps[b.index], b.bytesused), newest) << "not the newest frame, whole";
        v4l2_buffer again{};
        again.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        again.memory = V4L2_MEMORY_MMAP;
        EXPECT_EQ(ioctl(fd, VIDIOC_DQBUF, &again), -1) << "frame " << newest << " came twice";
        EXPECT_EQ(errno, EAGAIN);
        ASSERT_EQ(queue(b.index), 0);
    }
    for (const uint8_t *m : maps)
        munmap(const_cast<uint8_t *>(m), length);
    close(fd);
}
