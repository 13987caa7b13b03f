// SPDX-License-Identifier: LGPL-2.1-or-later
// The connection and configuration handshake, against a frame source whose
// every byte the test scripts: accepted records, refused records of every
// kind, peers that vanish or stay silent, a peer of another user.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "handshake_fixture.h"
#include "handshake_hooks.h"
#include "harness.h"

// These cases wait out the bound on the frame source: the short-bound build.
bool owc_test::short_source_timeout() {
    return true;
}

using owc_fix::fake_source;
using owc_fix::staging_area;

namespace {

// Logged when an open fails unless the source selection is exactly "socket", so the tests expect
// it beside their error line.
const std::string kPipeWireText = "built without PipeWire support; no PipeWire source";

// The lines of a log that carry level, without the prefix up to the message.
std::vector<std::string> messages(const std::string &log, const std::string &level) {
    // Order is kept, so callers can compare the result with a complete list of expected lines.
    std::vector<std::string> out;
    for (const std::string &line : owc_test::lines_with(log, "[OWC]" + level)) {
        // Adding 5 skips "[OWC]", so the search starts at the level: "[OWC][INFO] opened" gives
        // "opened". A line without "] " after that point is returned whole.
        const size_t at = line.find("] ", line.find("[OWC]" + level) + 5);
        out.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return out;
}

// One open of the device: its result, errno, seconds taken and the log.
struct open_outcome {
    int fd;
    int err;
    double elapsed;
    std::string log;
};
// Takes the result, errno and time before the capture is read back, so that work on the log
// affects none of them.
open_outcome timed_open() {
    owc_fix::stderr_capture capture;
    const double t0 = owc_fix::now_s();
    // Cleared so that an error left over from an earlier call cannot pass for this one's.
    errno = 0;
    const int fd = open("/dev/video0", O_RDWR);
    const int e = errno;
    const double elapsed = owc_fix::now_s() - t0;
    return {fd, e, elapsed, capture.text()};
}

// Length of the read-only shared mapping of the fixture's staging object in
// /proc/self/maps (the library's), 0 when there is none.
uint64_t library_staging_mapping() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(owc_fix::kStagingName) == std::string::npos)
            continue;
        std::istringstream in(line);
        std::string range, perms;
        in >> range >> perms;
        // The fixture maps the same object as "rw-s", so the permissions tell the library's
        // mapping from the test's own.
        if (perms != "r--s")
            continue;
        const size_t dash = range.find('-');
        // Both ends are hexadecimal: a range from 7f0000000000 to 7f0000007000 gives 0x7000, which
        // is 28672 bytes.
        return std::stoull(range.substr(dash + 1), nullptr, 16) - std::stoull(range.substr(0, dash), nullptr, 16);
    }
    return 0;
}

// The text is an octal number after white space, which std::stoul skips when given base 8. If
// there is no such descriptor the result is empty, and std::stoul throws on that.
std::string fdinfo_flags(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    while (std::getline(info, line))
        if (line.rfind("flags:", 0) == 0)
            return line.substr(6);
    return "";
}

// A worker thread reads the library's bytes, so they may not have arrived when open returns. Gives
// up after five seconds, also when connection conn was never accepted.
bool wait_for_bytes(fake_source &source, size_t conn, size_t n) {
    const double deadline = owc_fix::now_s() + 5;
    while (owc_fix::now_s() < deadline) {
        auto r = source.received();
        if (r.size() > conn && r[conn].size() >= n)
            return true;
        usleep(1000);
    }
    return false;
}

// A streaming device on a fixture staging area, captured with read() or
// with VIDIOC_DQBUF; frames are 4096 bytes.
struct capture_device {
    int fd = -1;
    bool dqbuf = false;
    std::vector<uint8_t> buf = std::vector<uint8_t>(4096);

    // Leaves the device streaming in both modes. A failed open is not reported here; the tests
    // check fd right after construction.
    capture_device(bool use_dqbuf) : dqbuf(use_dqbuf) {
        fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
        if (fd < 0 || !dqbuf) {
            // Skips the buffer setup that only DQBUF needs. O_NONBLOCK keeps this read from
            // waiting for a frame, and its result is ignored.
            read(fd, buf.data(), buf.size());  // starts streaming
            return;
        }
        v4l2_requestbuffers req{};
        req.count = 2;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        ioctl(fd, VIDIOC_REQBUFS, &req);
        // REQBUFS may change count, so the loop runs over the number granted and not the two asked
        // for.
        for (uint32_t i = 0; i < req.count; ++i)
            queue(i);
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ioctl(fd, VIDIOC_STREAMON, &type);
    }
    ~capture_device() {
        if (fd >= 0)
            close(fd);
    }
    void queue(uint32_t index) {
        v4l2_buffer b{};
        b.index = index;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        ioctl(fd, VIDIOC_QBUF, &b);
    }
    // The frame number of the frame captured, or -errno.
    long capture() {
        if (!dqbuf) {
            const ssize_t n = read(fd, buf.data(), buf.size());
            return n < 0 ? -errno : (long)owc_test::check_test_frame(buf.data(), (uint32_t)n);
        }
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (ioctl(fd, VIDIOC_DQBUF, &b) != 0)
            return -errno;
        // In DQBUF mode the frame lies in a buffer of the device, reached through the offset that
        // the dequeue returned.
        void *m = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
        const long seq = (long)owc_test::check_test_frame(static_cast<uint8_t *>(m), b.bytesused);
        munmap(m, b.length);
        // Queued only after the frame was checked and unmapped, because a queued buffer may be
        // filled again.
        queue(b.index);
        return seq;
    }
};

}  // namespace

// Accepted records, with staging objects of every kind a source may send:
// sealed against shrinking (as our publisher's), sealable but unsealed (the
// library adds the seal), or never sealable (a memory file made without
// MFD_ALLOW_SEALING). A sealed object is mapped with the record's length and
// its descriptor does not stay open; one that may shrink is never mapped,
// and its descriptor is kept until the close, for pread. The source gets
// exactly one byte 8, and the log reports the geometry.
TEST(Handshake, AcceptedRecordsAreMappedAndAcknowledged) {
    // The parent process stops here and reports the child's verdict; what follows runs in the
    // child, where the log is on.
    OWC_RUN_WITH_LOG();
    using owc_test::staging_seal;
    struct accepted {
        const char *name;
        wc_config config;
        uint64_t object;
        uint64_t mapping;  // as /proc/self/maps shows it: whole pages
        std::string info;
    };
    wc_config pages = owc_fix::valid_config(3, 8192);  // 4096 + 3 * 8192
    // Three slots of 300 bytes from offset 64 end at 964, well inside one page, so the mapping
    // shows as 4096 bytes.
    wc_config small = owc_fix::valid_config(3, 300);
    small.data_offset = 64;  // 964 bytes in all
    small.slot_header_stride = 24;
    small.sizeimage = 300;
    wc_config equal = owc_fix::valid_config(1, 4096);
    equal.sizeimage = 4096;
    // An image size of zero is accepted; the slot size alone decides the length of the mapping.
    wc_config zero = owc_fix::valid_config(2, 4096);
    zero.sizeimage = 0;
    wc_config odd_headers = owc_fix::valid_config(3, 4096);
    // Headers fall at 68, 96 and 124, which puts frame_seq at 76, 104 and 132. Only the middle one
    // is aligned to 8 bytes, so write_slot takes both of its paths for that field.
    odd_headers.slot_header_offset = 68;
    odd_headers.slot_header_stride = 28;
    wc_config across_page = owc_fix::valid_config(2, 4096);  // slot 0's frame_seq spans bytes 4092 to 4099
    across_page.data_offset = 8192;
    across_page.slot_header_offset = 4084;
    // The second header starts at 4084 + 36 = 4120, on the next page, and still ends before the
    // data at 8192.
    across_page.slot_header_stride = 36;
    // Each object is exactly as long as its record needs, for example 4096 + 3 * 8192 = 28672, and
    // the mapping column rounds that up to whole pages.
    const std::vector<accepted> cases = {
        {"seven pages", pages, 28672, 28672, "configured 64x32 @ 30/1 fps, 3 slots x 8192 bytes"},
        {"964 bytes", small, 964, 4096, "configured 64x32 @ 30/1 fps, 3 slots x 300 bytes"},
        {"sizeimage == slot_size", equal, 8192, 8192, "configured 64x32 @ 30/1 fps, 1 slots x 4096 bytes"},
        {"sizeimage 0", zero, 12288, 12288, "configured 64x32 @ 30/1 fps, 2 slots x 4096 bytes"},
        {"slot headers at 68, stride 28", odd_headers, 16384, 16384,
         "configured 64x32 @ 30/1 fps, 3 slots x 4096 bytes"},
        {"a slot header across a page", across_page, 16384, 16384, "configured 64x32 @ 30/1 fps, 2 slots x 4096 bytes"},
    };
    struct kind {
        const char *name;
        staging_seal seal;
        bool mapped;
        std::vector<std::string> info;  // before the geometry line
    };
    const std::vector<kind> kinds = {
        {"sealed", staging_seal::shrink, true, {}},
        {"sealable",
         staging_seal::sealable,
         true,
         {"staging object sealed against shrinking here (the frame source allowed sealing)"}},
        {"never sealable",
         staging_seal::none,
         false,
         {"staging object not sealed against shrinking (F_SEAL_SHRINK); frames are copied with pread()"}},
    };
    // Every layout runs with every kind of sealing, since the mapped path and the pread path each
    // have to cope with unaligned and page-crossing headers.
    for (const kind &k : kinds) {
        for (const accepted &c : cases) {
            SCOPED_TRACE(std::string(k.name) + ", " + c.name);
            // Declared before the source, which refers to it, so that the source's threads are
            // joined before the area goes away.
            staging_area area(c.config, c.object, k.seal);
            fake_source source(fake_source::serving(area));
            owc_fix::stderr_capture capture;
            const int fd = open("/dev/video0", O_RDWR);
            ASSERT_GE(fd, 0) << strerror(errno);
            EXPECT_EQ(library_staging_mapping(), k.mapped ? c.mapping : 0u);
            // The fixture's own descriptor is left out, so whatever remains was received and kept
            // by the library.
            const std::vector<int> kept = owc_fix::staging_fds(area.fd());
            EXPECT_EQ(kept.size(), k.mapped ? 0u : 1u) << "the staging descriptor";
            for (int d : kept)
                EXPECT_NE(std::stoul(fdinfo_flags(d), nullptr, 8) & O_CLOEXEC, 0u) << "kept without close-on-exec";
            // A seal belongs to the memory object and not to a descriptor, so one added by the
            // library shows through the fixture's descriptor as well.
            EXPECT_TRUE((fcntl(area.fd(), F_GET_SEALS) & F_SEAL_SHRINK) != 0 || !k.mapped)
                << "a mapped object can shrink";
            // The acknowledgement is waited for before the close, so the byte is known to belong
            // to the open.
            ASSERT_TRUE(wait_for_bytes(source, 0, 1));
            const std::string log = capture.text();
            std::vector<std::string> info = k.info;
            // The lines are compared as a whole list, so the sealing message must come before the
            // geometry, and an extra line fails the test.
            info.push_back(c.info);
            info.push_back("opened /dev/video0 -> fd " + std::to_string(fd) + " (1 handle(s))");
            EXPECT_EQ(messages(log, "[INFO]"), info);
            EXPECT_TRUE(messages(log, "[ERROR]").empty());
            EXPECT_TRUE(messages(log, "[WARN]").empty());
            close(fd);
            EXPECT_EQ(library_staging_mapping(), 0u);
            EXPECT_EQ(owc_fix::staging_links(area.fd()), 0) << "the kept descriptor outlived the device";
            // All bytes have been collected once the end of the connection is reported, so the
            // comparison below proves that one byte came and no second one.
            ASSERT_TRUE(source.wait_closed(1));
            EXPECT_EQ(source.received(), std::vector<std::string>{"\x08"});

            const wc_config &g = c.config;
            const uint64_t headers_end =
                g.slot_header_offset + (uint64_t)(g.n_slots - 1) * g.slot_header_stride + OWC_SLOT_HEADER_SIZE;
            // True for the 964-byte layout: its headers start at 64, where the data starts too, so
            // filling a slot would destroy a header.
            if (headers_end > g.data_offset && g.slot_header_offset < g.data_offset + (uint64_t)g.n_slots * g.slot_size)
                continue;  // the source's own headers overwrite its frames
            // Each device opens a new connection to the same source, which is still listening and
            // sends the same record again.
            for (const bool dqbuf : {false, true}) {
                capture_device dev(dqbuf);
                ASSERT_GE(dev.fd, 0) << strerror(errno);
                for (uint32_t i = 0; i < g.n_slots; ++i) {
                    // The two passes use separate ranges, from 100 and from 200, so a frame left
                    // over from read() cannot pass for one captured by DQBUF.
                    const uint64_t seq = (dqbuf ? 200 : 100) + i;
                    // A full slot is written, so the check also covers the last byte of each slot.
                    area.write_slot(i, seq, g.slot_size);
                    EXPECT_EQ(dev.capture(), (long)seq) << "slot " << i << (dqbuf ? " by DQBUF" : " by read()");
                }
            }
        }
    }
}

// No frame source: 26 attempts with 25 pauses of 10 ms, then EIO, not a
// real /dev/video0; the source selection decides the PipeWire line.
TEST(Handshake, NoListenerFailsAfterRetryWindow) {
    // The environment changes below stay in the child process and do not reach the other tests of
    // the parent.
    OWC_RUN_WITH_LOG();
    const std::string path = owc_test::socket_path();
    struct row {
        const char *source;  // nullptr: unset
        bool stale_socket;   // a bound socket file nobody listens on
        int connects;
        const char *error;  // expected connect() text, nullptr: none
        bool pipewire_line;
    };
    // An unset variable, an empty one and "Socket" give the same outcome: the socket is tried and
    // the PipeWire line follows. The match is exact in case, and "pipewire" makes no connect call
    // at all.
    const std::vector<row> rows = {
        {nullptr, false, 26, "No such file or directory", true},   {"", false, 26, "No such file or directory", true},
        {"socket", false, 26, "No such file or directory", false}, {"socket", true, 26, "Connection refused", false},
        {"Socket", true, 26, "Connection refused", true},          {"pipewire", false, 0, nullptr, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string("ONDRAVE_WEBCAM_SOURCE=") + (r.source ? r.source : "(unset)") +
                     (r.stale_socket ? " with a stale socket file" : ""));
        int stale = -1;
        unlink(path.c_str());
        // The file exists but listen() is never called on it, so connect fails with ECONNREFUSED
        // instead of ENOENT.
        if (r.stale_socket) {
            stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            memcpy(addr.sun_path, path.c_str(), path.size());
            ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        }
        if (r.source)
            setenv("ONDRAVE_WEBCAM_SOURCE", r.source, 1);
        else
            unsetenv("ONDRAVE_WEBCAM_SOURCE");
        // Taken after the stale socket was opened, so that descriptor is part of both counts.
        const int fds_before = owc_test::open_fd_count();
        owc_hooks::reset();
        const auto [fd, e, elapsed, log] = timed_open();
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(e, EIO);
        EXPECT_EQ(owc_hooks::connect_calls.load(), r.connects);
        // Pauses lie only between attempts: 26 attempts have 25 gaps, and 25 times 10000 us is the
        // 250000 expected below.
        EXPECT_EQ(owc_hooks::usleep_calls.load(), r.connects ? 25 : 0);
        EXPECT_EQ(owc_hooks::usleep_total_us.load(), r.connects ? 250000 : 0);
        if (r.connects) {
            // The pauses alone take 0.25 s. The upper limit is wide, to leave room for a busy
            // machine.
            EXPECT_GE(elapsed, 0.25);
            EXPECT_LT(elapsed, 3.0);
        }
        EXPECT_EQ(owc_test::open_fd_count(), fds_before);
        std::vector<std::string> errors;
        if (r.error)
            errors.push_back("connect(" + path + ") failed: " + r.error);
        // One line for all 26 attempts: a failed try that is followed by another one is not
        // logged.
        EXPECT_EQ(messages(log, "[ERROR]"), errors);
        EXPECT_EQ(messages(log, "[INFO]"),
                  r.pipewire_line ? std::vector<std::string>{kPipeWireText} : std::vector<std::string>{});
        if (r.pipewire_line && r.error) {  // the PipeWire line follows the failure
            EXPECT_LT(log.find("connect("), log.find(kPipeWireText));
        }
        if (stale >= 0)
            close(stale);
        // The next row may expect no file at this path.
        unlink(path.c_str());
    }
    unsetenv("ONDRAVE_WEBCAM_SOURCE");
}

TEST(Handshake, ListenerAppearingAfter100msIsReached) {
    staging_area area(2, 4096);
    // The last argument holds back the listener, so the first attempts find no socket.
    fake_source source(fake_source::serving(area), owc_test::socket_path(), false);
    owc_hooks::reset();
    // The clock starts before the listener's delay does, so that the open
    // cannot seem to have taken less than the delay.
    const double t0 = owc_fix::now_s();
    std::thread late([&] {
        // This pause goes through the usleep hook too, so usleep_calls would not show the
        // library's pauses alone.
        usleep(100000);
        source.listen_now();
    });
    const int fd = open("/dev/video0", O_RDWR);
    const double elapsed = owc_fix::now_s() - t0;
    // Joined before the assertion, because returning from the test with a joinable thread would
    // end the process.
    late.join();
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_GE(elapsed, 0.1);
    // A delay of 100 ms holds about ten pauses of 10 ms; five allows for slow ones. Fewer than 26
    // means the listener was reached before the last attempt.
    EXPECT_GE(owc_hooks::connect_calls.load(), 5);
    EXPECT_LT(owc_hooks::connect_calls.load(), 26);
    close(fd);
}

// Every refused handshake: EIO, exactly one "[ERROR]" line (the first rule
// that fails decides it) followed by the PipeWire line, no acknowledgement,
// and no descriptor or mapping left behind.
TEST(Handshake, RefusedRecordsLeaveNothingBehind) {
    OWC_RUN_WITH_LOG();
    staging_area area(1, 4096);
    // One slot of 4096 bytes in an object of 8192. Most cases change a single field of this
    // record, so the rule under test is the one that fails.
    const wc_config good = area.config();
    auto record = [&](auto change) {
        wc_config c = good;
        change(c);
        return c;
    };
    // The record and the descriptor numbers are copied into the function, but the descriptors
    // themselves must stay open until the loop below has run.
    auto send_with = [&](wc_config c, std::vector<int> fds) {
        return [c, fds](int conn) { owc_fix::send_record(conn, &c, sizeof c, fds); };
    };
    const int staging = area.fd();
    struct refusal {
        const char *name;
        fake_source::serve_fn serve;
        std::string error;
        // Keeps the descriptor that serve sends open for as long as the case exists.
        std::unique_ptr<staging_area> object;  // a staging object of its own
    };
    std::vector<refusal> cases;
    // The connection ends before any byte is sent, so the library reads 0 and not an error.
    cases.push_back({"accept then close", [](int conn) { shutdown(conn, SHUT_RDWR); },
                     "config recvmsg returned 0 (want 64): short read", nullptr});
    cases.push_back({"record split in two writes",
                     [good, staging](int conn) {
                         // The descriptor travels with the first half, so this case also shows
                         // that one received with a short record is closed.
                         owc_fix::send_record(conn, &good, 32, {staging});
                         // Gives the library time to read the first 32 bytes alone; without the
                         // pause both halves could arrive in one read.
                         usleep(100000);
                         owc_fix::send_record(conn, reinterpret_cast<const char *>(&good) + 32, 32, {});
                     },
                     "config recvmsg returned 32 (want 64): short read", nullptr});
    // These are the bytes of 0x434b574f, the value reported in the version 2 case, in reverse
    // order.
    cases.push_back({"magic bytes in another order",
                     send_with(record([](wc_config &c) { c.magic = 0x4F574B43; }), {staging}),
                     "config magic/version mismatch: 0x4f574b43 v1", nullptr});
    cases.push_back({"version 2", send_with(record([](wc_config &c) { c.version = 2; }), {staging}),
                     "config magic/version mismatch: 0x434b574f v2", nullptr});
    // Breaks three rules at once, with no descriptor sent either; the magic is checked first and
    // is the one reported.
    cases.push_back({"bad magic wins over bad geometry",
                     send_with(record([](wc_config &c) {
                                   c.magic = 0;
                                   c.n_slots = 0;
                               }),
                               {}),
                     "config magic/version mismatch: 0x00000000 v1", nullptr});
    const char *geometry = "config geometry out of range: ";
    cases.push_back({"n_slots 0", send_with(record([](wc_config &c) { c.n_slots = 0; }), {staging}),
                     std::string(geometry) + "n_slots=0 slot_size=4096 sizeimage=4096 64x32", nullptr});
    // One above the limit: the last case below uses 4 slots and gets past this check.
    cases.push_back({"n_slots 5", send_with(record([](wc_config &c) { c.n_slots = 5; }), {staging}),
                     std::string(geometry) + "n_slots=5 slot_size=4096 sizeimage=4096 64x32", nullptr});
    cases.push_back({"slot_size 0",
                     send_with(record([](wc_config &c) {
                                   c.slot_size = 0;
                                   // Set to zero as well, because 4096 would also break the rule
                                   // that sizeimage must not exceed slot_size.
                                   c.sizeimage = 0;
                               }),
                               {staging}),
                     std::string(geometry) + "n_slots=1 slot_size=0 sizeimage=0 64x32", nullptr});
    cases.push_back({"sizeimage above slot_size",
                     send_with(record([](wc_config &c) { c.sizeimage = 4097; }), {staging}),
                     std::string(geometry) + "n_slots=1 slot_size=4096 sizeimage=4097 64x32", nullptr});
    cases.push_back({"width 0", send_with(record([](wc_config &c) { c.width = 0; }), {staging}),
                     std::string(geometry) + "n_slots=1 slot_size=4096 sizeimage=4096 0x32", nullptr});
    cases.push_back({"height 0", send_with(record([](wc_config &c) { c.height = 0; }), {staging}),
                     std::string(geometry) + "n_slots=1 slot_size=4096 sizeimage=4096 64x0", nullptr});
    cases.push_back({"bad geometry wins over a missing descriptor",
                     send_with(record([](wc_config &c) { c.width = 0; }), {}),
                     std::string(geometry) + "n_slots=1 slot_size=4096 sizeimage=4096 0x32", nullptr});
    cases.push_back({"no descriptor", send_with(good, {}), "config message carried no staging fd", nullptr});
    // Exactly one descriptor is accepted. Surplus ones give the same text as none, and the counts
    // in the loop show whether they were closed.
    cases.push_back(
        {"two descriptors", send_with(good, {staging, staging}), "config message carried no staging fd", nullptr});
    cases.push_back({"three descriptors", send_with(good, {staging, staging, staging}),
                     "config message carried no staging fd", nullptr});
    // A descriptor that is no staging object at all, and one that cannot be
    // mapped for reading.
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    // A pipe has size 0, so it fails the length check before any attempt to map it.
    cases.push_back({"a pipe as the staging object", send_with(good, {pipe_fds[0]}),
                     "staging area out of bounds: object 0 bytes, mapping 8192 bytes, slot headers at 64 stride 32",
                     nullptr});
    owc_test::temp_dir scratch;
    const std::string file = scratch.path() + "/staging";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    // 8192 bytes is what the record needs, 4096 + 4096, so the length check passes and the mapping
    // itself is what fails.
    ASSERT_EQ(truncate(file.c_str(), 8192), 0);
    // A shared mapping needs a descriptor that is open for reading; the kernel answers EACCES for
    // this one.
    const int write_only = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(write_only, 0);
    cases.push_back({"a write-only staging file", send_with(good, {write_only}),
                     "mmap staging (8192 bytes) failed: " + std::string(strerror(EACCES)), nullptr});

    // Staging objects that do not hold the layout the record describes.
    auto own_object = [&](const char *name, wc_config c, uint64_t object_size, std::string text) {
        auto obj = std::make_unique<staging_area>(c, object_size);
        // Read before obj is moved into the case. The move passes on ownership only, so the number
        // stays valid.
        const int obj_fd = obj->fd();
        cases.push_back({name, [c, obj_fd](int conn) { owc_fix::send_record(conn, &c, sizeof c, {obj_fd}); },
                         "staging area out of bounds: " + text, std::move(obj)});
    };
    own_object("object shorter than the mapping", good, 4096,
               "object 4096 bytes, mapping 8192 bytes, slot headers at 64 stride 32");
    // The second header would start at 64 + 12280 = 12344, past the end of a mapping of 12288
    // bytes.
    own_object("last slot header beyond the mapping", record([](wc_config &c) {
                   c.n_slots = 2;
                   c.slot_header_stride = 12280;
               }),
               12288, "object 12288 bytes, mapping 12288 bytes, slot headers at 64 stride 12280");
    // The second header would start at 4294967280 + 4294967280 = 8589934560, more than 32 bits can
    // hold.
    own_object("slot headers that wrap in 32 bits", record([](wc_config &c) {
                   c.n_slots = 2;
                   c.slot_header_offset = 0xFFFFFFF0u;
                   c.slot_header_stride = 0xFFFFFFF0u;
               }),
               12288, "object 12288 bytes, mapping 12288 bytes, slot headers at 4294967280 stride 4294967280");
    // Object and mapping agree at 16 bytes, so the length comparison passes, but the 64-byte
    // staging header does not fit.
    own_object("mapping shorter than the header", record([](wc_config &c) {
                   c.slot_size = 16;
                   c.sizeimage = 16;
                   c.data_offset = 0;
                   c.slot_header_offset = 0;
                   c.slot_header_stride = 24;
               }),
               16, "object 16 bytes, mapping 16 bytes, slot headers at 0 stride 24");
    // The offset and four slots are 4026531840 bytes each, five times that is 20132659200. The
    // message must show this full sum and not its lower 32 bits.
    own_object("mapping beyond 32 bits", record([](wc_config &c) {
                   c.n_slots = 4;
                   c.slot_size = 0xF0000000u;
                   c.data_offset = 0xF0000000u;
               }),
               8192, "object 8192 bytes, mapping 20132659200 bytes, slot headers at 64 stride 32");

    for (refusal &c : cases) {
        SCOPED_TRACE(c.name);
        fake_source source(c.serve);
        // Counted with the listener already open and the capture not yet begun; the capture closes
        // its two descriptors in text(), before the second count.
        const int fds_before = owc_test::open_fd_count();
        const int links_before = owc_fix::staging_links();
        owc_fix::stderr_capture capture;
        errno = 0;
        const int fd = open("/dev/video0", O_RDWR);
        const int e = errno;
        const std::string log = capture.text();
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(e, EIO);
        EXPECT_EQ(messages(log, "[ERROR]"), std::vector<std::string>{c.error});
        EXPECT_EQ(messages(log, "[INFO]"), std::vector<std::string>{kPipeWireText});
        // The worker closes its descriptor before it reports the end, so after this wait the
        // connection is no longer in the count.
        EXPECT_TRUE(source.wait_closed(1));
        // A list with one empty string also means one connection: a refused record is not followed
        // by another attempt.
        EXPECT_EQ(source.received(), std::vector<std::string>{""}) << "no acknowledgement on a refusal";
        EXPECT_EQ(owc_test::open_fd_count(), fds_before);
        EXPECT_EQ(owc_fix::staging_links(), links_before) << "a received descriptor stayed open";
        EXPECT_EQ(library_staging_mapping(), 0u);
    }
    // Closed only after the loop, since the serve functions send these numbers.
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(write_only);
}

// A source that shrinks its staging object while a device streams from it.
// A sealed object cannot shrink: the source's ftruncate fails and frames go
// on; so for a sealable one, which the library sealed. One that cannot be
// sealed shrinks: the capture that meets the shrunk object fails with EIO
// and one "[ERROR]" line (never SIGBUS), the device then behaves as for a
// frame source that has gone (ENODEV, poll() reports a hang-up) and the
// source sees the connection end.
TEST(Handshake, StagingObjectShrunkMidStream) {
    OWC_RUN_WITH_LOG();
    using owc_test::staging_seal;
    struct shrink {
        const char *name;
        staging_seal seal;
        bool use_dqbuf;
        off_t to;           // new length of the object
        std::string error;  // "": the shrink is refused and frames go on
    };
    const std::string gone = "; the frame source is taken as gone";
    const std::vector<shrink> cases = {
        {"sealed, read()", staging_seal::shrink, false, 0, ""},
        {"sealed, DQBUF", staging_seal::shrink, true, 0, ""},
        {"sealable, read()", staging_seal::sealable, false, 0, ""},
        {"sealable, DQBUF", staging_seal::sealable, true, 4096, ""},
        {"to nothing, read()", staging_seal::none, false, 0, "staging object shrank below 64 bytes" + gone},
        {"to nothing, DQBUF", staging_seal::none, true, 0, "staging object shrank below 64 bytes" + gone},
        {"header kept, read()", staging_seal::none, false, 4096, "staging object shrank below 12288 bytes" + gone},
        {"header kept, DQBUF", staging_seal::none, true, 4096, "staging object shrank below 12288 bytes" + gone},
        {"mid-slot, DQBUF", staging_seal::none, true, 8192 + 100, "staging object shrank below 12288 bytes" + gone},
    };
    for (const shrink &c : cases) {
        SCOPED_TRACE(c.name);
        // A header page and two slots, 12288 bytes in all; slot 1 covers bytes 8192 to 12287.
        staging_area area(owc_fix::valid_config(2, 4096), 4096 + 2 * 4096, c.seal);
        fake_source source(fake_source::serving(area));
        capture_device dev(c.use_dqbuf);
        ASSERT_GE(dev.fd, 0) << strerror(errno);
        area.write_slot(0, 4, 4096);
        // One good frame before the shrink shows that the device was streaming.
        ASSERT_EQ(dev.capture(), 4);

        // Written while the object has its full length. After the shrink the fixture's own mapping
        // would raise SIGBUS here.
        area.write_slot(1, 5, 4096);
        owc_fix::stderr_capture capture;
        const bool shrunk = ftruncate(area.fd(), c.to) == 0;
        // Read only where the shrink was refused; the captures below overwrite errno.
        const int shrink_errno = errno;
        const long first = dev.capture();
        const long second = dev.capture();
        pollfd p{dev.fd, POLLIN, 0};
        // No waiting: the hang-up must already be known from the failed captures above.
        const int ready = poll(&p, 1, 0);
        const std::string log = capture.text();
        if (c.error.empty()) {
            EXPECT_FALSE(shrunk);
            EXPECT_EQ(shrink_errno, EPERM);
            EXPECT_EQ(first, 5);
            // Frame 5 was delivered once and is not handed out again.
            EXPECT_EQ(second, -EAGAIN);
            EXPECT_TRUE(messages(log, "[ERROR]").empty());
            continue;
        }
        ASSERT_TRUE(shrunk);
        // Where the header survives, the copy fails at slot 1, which is cut off at 4096 and
        // incomplete at 8292. At length 0 the header is already unreadable, hence the 64 in those
        // messages.
        EXPECT_EQ(first, -EIO);
        EXPECT_EQ(second, -ENODEV);
        EXPECT_EQ(dev.capture(), -ENODEV);
        EXPECT_EQ(ready, 1);
        EXPECT_NE(p.revents & POLLHUP, 0);
        // One line for several failed captures: the later ENODEV results are not logged.
        EXPECT_EQ(messages(log, "[ERROR]"), std::vector<std::string>{"fd " + std::to_string(dev.fd) + ": " + c.error});
        EXPECT_TRUE(source.wait_closed(1)) << "the source did not see the connection end";
        // Checked while the device is still open, so the descriptor is released at the failure and
        // not at the close.
        EXPECT_EQ(owc_fix::staging_links(area.fd()), 0) << "the shrunk object's descriptor was kept";
    }
}

namespace {

// An open whose source never answers: EIO after the 5-second bound, with
// one error line.
void expect_open_fails_after_the_bound(const std::string &error_line) {
    const auto [fd, e, elapsed, log] = timed_open();
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(e, EIO);
    // The tenth of a second allows for a timeout that ends slightly early by this clock.
    EXPECT_GE(elapsed, owc_test::source_timeout_s() - 0.1);
    EXPECT_LE(elapsed, owc_test::source_timeout_s() + 3.0);
    EXPECT_EQ(messages(log, "[ERROR]"), std::vector<std::string>{error_line});
}

}  // namespace

// A listener that never accepts, with its backlog full: connect() waits as
// long as the configuration would, then the open fails.
TEST(Handshake, FullBacklogFailsAfterTheBound) {
    OWC_RUN_WITH_LOG();
    const std::string path = owc_test::socket_path();
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    unlink(path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // On Linux a backlog of 0 still lets one connection wait, and filler takes that place.
    ASSERT_EQ(listen(listener, 0), 0);
    // Non-blocking, so that the test itself fails at once and does not hang if the place is taken.
    const int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A Unix stream connect completes without accept() as long as the queue has room.
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    // Linux gives EAGAIN when the wait for room in the queue runs into the socket's send timeout.
    expect_open_fails_after_the_bound("connect(" + path + ") failed: " + std::string(strerror(EAGAIN)));
    close(filler);
    close(listener);
    unlink(path.c_str());
}

TEST(Handshake, SilentSourceTimesOutAfterTheBound) {
    OWC_RUN_WITH_LOG();
    // The function sends nothing, but the worker keeps the connection open afterwards, so the
    // library waits for data and sees no end-of-file.
    fake_source source([](int) {});
    expect_open_fails_after_the_bound("config recvmsg returned -1 (want 64): " + std::string(strerror(EAGAIN)));
}

// A listener of another user is not taken as the frame source, even when
// it sends a perfect record.
TEST(Handshake, PeerOfAnotherUserIsRefused) {
    // Comes before the re-run: a skipped child would not print the line of one passed test that
    // the parent looks for.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    OWC_RUN_WITH_LOG();
    const std::string dir = owc_test::socket_dir();
    const std::string path = owc_test::socket_path();
    // The child creates its socket here after giving up root, so the directory must be writable
    // for everyone.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    unlink(path.c_str());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        // Ends the child after 20 seconds if a failed assertion makes the parent leave without
        // killing it.
        alarm(20);
        // The group goes first, since after setuid the process no longer has the right to change
        // it.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        staging_area area(1, 4096);
        int l = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size());
        if (bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(l, 8) != 0)
            _exit(4);
        (void)!write(ready[1], "r", 1);
        // Serves until it is killed, so it never returns into the test framework of the parent.
        for (;;) {
            int conn = accept(l, nullptr, nullptr);
            if (conn >= 0)
                owc_fix::send_record(conn, &area.config(), sizeof(wc_config), {area.fd()});
        }
    }
    // With the parent's write end closed, a child that exits early makes the read below return 0
    // instead of waiting.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the other user's listener did not start";
    close(ready[0]);
    const int fds_before = owc_test::open_fd_count();
    owc_fix::stderr_capture capture;
    errno = 0;
    const int fd = open("/dev/video0", O_RDWR);
    const int e = errno;
    const std::string log = capture.text();
    kill(child, SIGKILL);
    // Reaps the child, so that no zombie is left for later tests.
    waitpid(child, nullptr, 0);
    unlink(path.c_str());
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(e, EIO);
    EXPECT_EQ(messages(log, "[ERROR]"),
              std::vector<std::string>{"frame source peer uid 65534 refused: not this user or root"});
    EXPECT_EQ(owc_test::open_fd_count(), fds_before);
}

// A socket path of more than 107 bytes is connected as its first 107.
TEST(Handshake, LongSocketPathIsCutTo107Bytes) {
    // Does by hand what OWC_RUN_WITH_LOG does, because the long directory has to exist before the
    // child is started.
    if (!owc_fix::in_logged_child()) {
        std::string dir = owc_test::socket_dir() + "/";
        // Pads the path to 100 bytes: a prefix of 30 gets 70 letters. A prefix above 100 would
        // wrap the subtraction, so the socket directory must be short.
        dir += std::string(100 - dir.size(), 'd');
        ASSERT_EQ(dir.size(), 100u);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        owc_test::run_result r = owc_fix::run_logged_child({{"ONDRAVE_WEBCAM_SOCKET_PATH", dir}});
        EXPECT_EQ(r.status, 0) << r.out << "\n--- stderr ---\n" << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        return;
    }
    const std::string full = owc_test::socket_path();
    // The socket's name must add at least 8 bytes to the 100 of the directory, or nothing would be
    // cut.
    ASSERT_GT(full.size(), 107u);
    // A Linux sun_path has 108 bytes, and the last one is left for the terminating zero.
    const std::string cut = full.substr(0, 107);
    staging_area area(1, 4096);
    // Listens on the shortened path alone, so an open that succeeds shows that the library cut the
    // path at the same byte.
    fake_source source(fake_source::serving(area), cut);
    owc_fix::stderr_capture capture;
    const int fd = open("/dev/video0", O_RDWR);
    const std::string log = capture.text();
    ASSERT_GE(fd, 0) << strerror(errno) << log;
    EXPECT_EQ(owc_test::lines_with(log, "configured 64x32").size(), 1u) << log;
    close(fd);
}

// O_CLOEXEC reaches the socket; O_NONBLOCK does not (the read and dequeue
// paths handle it).
TEST(Handshake, OpenFlagsOnTheSocket) {
    staging_area area(1, 4096);
    fake_source source(fake_source::serving(area));
    struct row {
        int flags;
        bool cloexec;
    };
    // The rows pair O_NONBLOCK with both values of O_CLOEXEC, so one flag cannot be mistaken for
    // the other.
    for (const row &r : {row{O_RDWR, false}, row{O_RDWR | O_CLOEXEC, true}, row{O_RDWR | O_NONBLOCK, false},
                         row{O_RDONLY | O_NONBLOCK | O_CLOEXEC, true}}) {
        SCOPED_TRACE(r.flags);
        const int fd = open("/dev/video0", r.flags);
        ASSERT_GE(fd, 0) << strerror(errno);
        // Read from fdinfo, which shows the close-on-exec flag and the file status flags in one
        // octal number.
        const unsigned long flags = std::stoul(fdinfo_flags(fd), nullptr, 8);
        EXPECT_EQ((flags & O_CLOEXEC) != 0, r.cloexec);
        EXPECT_EQ(flags & O_NONBLOCK, 0u) << "the socket must stay blocking";
        int type = 0;
        socklen_t len = sizeof type;
        // Fails with ENOTSOCK for anything but a socket, so this also shows that open returns the
        // connection itself.
        EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
        EXPECT_EQ(type, SOCK_STREAM);
        close(fd);
    }
}

// A source that is already gone when the acknowledgement goes out: a
// warning, a successful open, and no SIGPIPE.
TEST(Handshake, AcknowledgementToDepartedSourceWarns) {
    OWC_RUN_WITH_LOG();
    // With the default action a SIGPIPE would kill the process, so getting to the end proves that
    // none was raised.
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    staging_area area(1, 4096);
    fake_source source([&area](int conn) {
        owc_fix::send_record(conn, &area.config(), sizeof(wc_config), {area.fd()});
        // The connection is shut down before the held send is released, so the acknowledgement is
        // certain to meet a peer that has gone.
        shutdown(conn, SHUT_RDWR);
        owc_hooks::release_send = true;
    });
    // Must come before hold_send is set, which it would clear. serve runs only once open connects,
    // so its release_send comes later and is not lost.
    owc_hooks::reset();
    owc_hooks::hold_send = true;
    owc_fix::stderr_capture capture;
    const int fd = open("/dev/video0", O_RDWR);
    // The hook delays every send in the process, so it is switched off as soon as the open has
    // returned.
    owc_hooks::hold_send = false;
    const std::string log = capture.text();
    // The record was complete and valid, so a lost acknowledgement does not make the open fail.
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(messages(log, "[WARN]"),
              std::vector<std::string>{"failed to send arch ack: " + std::string(strerror(EPIPE))});
    EXPECT_TRUE(messages(log, "[ERROR]").empty());
    close(fd);
}
