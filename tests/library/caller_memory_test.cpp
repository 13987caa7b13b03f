// SPDX-License-Identifier: LGPL-2.1-or-later
// Arguments that point where the application cannot read or write: unmapped
// memory, a read-only page, a kernel address, a record that runs into an
// unmapped page, and a read() buffer that ends in one or lies in the kernel. The library answers
// EFAULT as the kernel would, instead of faulting with a device locked; the
// device keeps working afterwards. The same holds under a seccomp filter
// that refuses the calls the library copies with by default.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/videodev2.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "device_helpers.h"
#include "harness.h"

using namespace owc_devtest;

namespace {

const size_t kPage = (size_t)sysconf(_SC_PAGESIZE);

// Two pages: the first read-write, the second inaccessible.
struct guarded_pages {
    guarded_pages() {
        void *m = mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base = static_cast<uint8_t *>(m);
        mprotect(base + kPage, kPage, PROT_READ);
        mprotect(base + 2 * kPage, kPage, PROT_NONE);
    }
    ~guarded_pages() { munmap(base, 3 * kPage); }
    uint8_t *writable() { return base; }
    uint8_t *read_only() { return base + kPage; }
    uint8_t *inaccessible() { return base + 2 * kPage; }
    // A record of size bytes whose last byte lies in the inaccessible page.
    uint8_t *straddling(size_t size) { return base + 2 * kPage - size + 1; }
    uint8_t *base;
};

struct request_row {
    const char *name;
    unsigned long code;
    // What the request does with its argument: reads it only (a read-only
    // argument is fine), or writes it back.
    bool writes_back;
};

const request_row kRequests[] = {
    {"QUERYCAP", VIDIOC_QUERYCAP, true}, {"ENUM_FMT", VIDIOC_ENUM_FMT, true},      {"G_FMT", VIDIOC_G_FMT, true},
    {"G_PARM", VIDIOC_G_PARM, true},     {"QUERYBUF", VIDIOC_QUERYBUF, true},      {"DQBUF", VIDIOC_DQBUF, true},
    {"G_INPUT", VIDIOC_G_INPUT, true},   {"S_PRIORITY", VIDIOC_S_PRIORITY, false}, {"STREAMON", VIDIOC_STREAMON, false},
};

const uint8_t *const kKernelAddress = reinterpret_cast<const uint8_t *>(0xffff800000000000ull);

// Collects what went wrong, one line each, so that a forked child can
// report it too; empty when everything answered as the kernel would.
struct failures {
    std::ostringstream text;
    void expect(bool ok, const std::string &what) {
        if (!ok)
            text << what << "\n";
    }
    std::string str() const { return text.str(); }
};

// Every request of the table with every bad pointer, on a non-blocking
// device streaming with two queued buffers.
std::string bad_argument_failures(int fd, owc_test::frame_source &source, mmap_stream &stream) {
    failures f;
    guarded_pages pages;
    for (const request_row &r : kRequests) {
        const size_t size = _IOC_SIZE(r.code);
        // The read-only page holds an argument the request accepts.
        uint32_t good[64] = {};
        if (r.code == VIDIOC_S_PRIORITY) {
            good[0] = 2;
        } else if (r.code == VIDIOC_ENUM_FMT || r.code == VIDIOC_QUERYBUF || r.code == VIDIOC_DQBUF) {
            good[1] = V4L2_BUF_TYPE_VIDEO_CAPTURE;  // after the index
            good[offsetof(v4l2_buffer, memory) / 4] = V4L2_MEMORY_MMAP;
        } else {
            good[0] = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        }
        mprotect(pages.read_only(), kPage, PROT_READ | PROT_WRITE);
        memcpy(pages.read_only(), good, size);
        mprotect(pages.read_only(), kPage, PROT_READ);

        struct pointer_row {
            const char *name;
            const void *arg;
            int err;
        } const pointers[] = {
            {"unmapped", pages.inaccessible(), EFAULT},
            {"kernel address", kKernelAddress, EFAULT},
            {"runs into an unmapped page", pages.straddling(size), EFAULT},
            {"read-only", pages.read_only(), r.writes_back ? EFAULT : 0},
        };
        for (const pointer_row &p : pointers) {
            const std::string what = std::string(r.name) + ", " + p.name + ": ";
            if (r.code == VIDIOC_DQBUF)
                source.publish();
            errno = 0;
            const int result = ioctl(fd, r.code, p.arg);
            const int e = errno;
            f.expect(result == (p.err == 0 ? 0 : -1) && e == p.err,
                     what + "result " + std::to_string(result) + ", " + strerror(e));
            // No lock stays held: the next request on the device is answered.
            f.expect(answers_querycap(fd) == 1, what + "the next request was not answered");
        }
    }
    // A dequeue that could not write its record back still took a buffer, as
    // the kernel's would; the buffers given back work again.
    for (uint32_t i = 0; i < 2; ++i)
        stream.queue(i);
    source.publish();
    f.expect(stream.dequeue() > 0, "no frame after the bad arguments");
    return f.str();
}

// The frame fits the buffer, but the buffer ends in an inaccessible page, lies
// beyond the user address space or is read-only: EFAULT, and the frame is
// still there for the next read.
std::string bad_read_failures(int fd, owc_test::frame_source &source) {
    failures f;
    guarded_pages pages;
    const uint32_t frame = source.frame_size();
    std::vector<uint8_t> good(frame);
    f.expect(read(fd, good.data(), frame) == -1, "the first read found a frame");  // starts streaming
    const uint64_t seq = source.publish();
    struct pointer_row {
        const char *name;
        void *buf;
    } const pointers[] = {
        {"ends in an unmapped page", pages.straddling(frame)},
        {"kernel address", const_cast<uint8_t *>(kKernelAddress)},
        {"read-only", pages.read_only()},
    };
    for (const pointer_row &p : pointers) {
        errno = 0;
        const ssize_t n = read(fd, p.buf, frame);
        const int e = errno;
        f.expect(n == -1 && e == EFAULT,
                 std::string("read into ") + p.name + ": " + std::to_string(n) + ", " + strerror(e));
    }
    f.expect(read(fd, good.data(), frame) == (ssize_t)frame, "the frame was not read afterwards");
    f.expect(owc_test::check_test_frame(good.data(), frame) == seq, "not the frame published");
    return f.str();
}

// A device from our publisher, streaming with two queued buffers.
class CallerMemory : public testing::Test {
protected:
    void SetUp() override {
        fd_ = open(kDevice, O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd_, 0) << strerror(errno);
        ASSERT_EQ(source_.wait_consumers(1), 1u);
        ASSERT_TRUE(stream_.start(fd_, 2));
    }
    void TearDown() override {
        stream_.unmap();
        close(fd_);
    }
    owc_test::frame_source source_;
    mmap_stream stream_;
    int fd_ = -1;
};

TEST_F(CallerMemory, BadArgumentsGiveEfault) {
    EXPECT_EQ(bad_argument_failures(fd_, source_, stream_), "");
}

TEST_F(CallerMemory, ReadIntoABufferThatEndsInAnUnmappedPage) {
    EXPECT_EQ(bad_read_failures(fd_, source_), "");
}

// Installs a filter under which process_vm_readv and process_vm_writev fail
// with EPERM, as container runtimes refuse them.
bool refuse_process_vm() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_writev, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    sock_fprog prog{sizeof code / sizeof code[0], code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// In a child: good arguments keep working when the filter comes after the
// library's first copy, before or after the child's.
TEST_F(CallerMemory, RefusedCopyCallsStillServeGoodArguments) {
    for (const bool filter_first : {true, false}) {
        SCOPED_TRACE(filter_first ? "filter before the first request" : "filter after the first request");
        const pid_t pid = fork();
        if (pid == 0) {
            if (filter_first && !refuse_process_vm())
                _exit(2);
            if (answers_querycap(fd_) != 1)
                _exit(3);
            if (!filter_first && !refuse_process_vm())
                _exit(2);
            v4l2_format f{};
            f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (ioctl(fd_, VIDIOC_G_FMT, &f) != 0 || f.fmt.pix.width != 64)
                _exit(4);
            uint8_t frame[64 * 32 * 2];
            if (read(fd_, frame, sizeof frame) != -1 || errno != EAGAIN)
                _exit(5);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no filter, 3: QUERYCAP, 4: G_FMT, 5: read";
    }
}

// Runs body in a forked child and returns what it reported, or why it
// reported nothing.
std::string in_child(const std::function<std::string()> &body) {
    int report[2];
    if (pipe(report) != 0)
        return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        const std::string text = body();
        const ssize_t ignored = write(report[1], text.data(), text.size());
        (void)ignored;
        _exit(0);
    }
    close(report[1]);
    std::string text;
    char chunk[512];
    ssize_t n;
    while ((n = read(report[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, (size_t)n);
    close(report[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return "lost the child";
    if (WIFSIGNALED(status))
        return text + "killed by signal " + std::to_string(WTERMSIG(status));
    return text;
}

// A device of a new source in this (child) process, streaming with two
// mapped and queued buffers; what went wrong on the way, or "".
using device_body = std::function<std::string(int, owc_test::frame_source &, mmap_stream &)>;
std::string with_streaming_device(const device_body &body) {
    owc_test::frame_source source;
    const int fd = open(kDevice, O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return std::string("open: ") + strerror(errno);
    mmap_stream stream;
    std::string text = source.wait_consumers(1) == 1 && stream.start(fd, 2) ? body(fd, source, stream) : "no stream";
    stream.unmap();
    close(fd);
    source.wait_consumers(0);
    return text;
}

// Containers, sandboxes and systemd services refuse process_vm_readv and
// process_vm_writev. Whether the filter is there before the library's first
// copy or comes later, every bad pointer still gives EFAULT instead of
// killing the process, and good ones work; a forked child copies alongside
// its parent without mixing their copies. The children have sources of
// their own, so that this process never made a copy before their filter.
TEST(CallerMemoryUnderAFilter, BadPointersStillGiveEfault) {
    for (const bool filter_first : {true, false}) {
        SCOPED_TRACE(filter_first ? "filter before the first copy" : "filter after the first copy");
        const std::string report = in_child([filter_first]() -> std::string {
            if (filter_first && !refuse_process_vm())
                return "no filter";
            std::string text;
            if (!filter_first) {
                text += with_streaming_device([](int fd, owc_test::frame_source &, mmap_stream &) {
                    return answers_querycap(fd) == 1 ? "" : "QUERYCAP before the filter\n";
                });
                if (!refuse_process_vm())
                    return "no filter";
            }
            text += with_streaming_device(bad_argument_failures);
            text += with_streaming_device(
                [](int fd, owc_test::frame_source &source, mmap_stream &) { return bad_read_failures(fd, source); });
            text += with_streaming_device([](int fd, owc_test::frame_source &, mmap_stream &) {
                auto good_answers = [fd](int rounds) {
                    for (int i = 0; i < rounds; ++i) {
                        v4l2_format f{};
                        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
                        if (answers_querycap(fd) != 1 || ioctl(fd, VIDIOC_G_FMT, &f) != 0 || f.fmt.pix.width != 64)
                            return false;
                    }
                    return true;
                };
                std::string out;
                const pid_t pid = fork();
                if (pid == 0)
                    _exit(good_answers(2000) ? 0 : 1);
                if (!good_answers(2000))
                    out += "the parent's requests went wrong beside its child's\n";
                int status = 0;
                if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                    out += "the child's requests went wrong beside its parent's\n";
                return out;
            });
            // A program that closes every descriptor above some number closes
            // the library's own too; the numbers it then reuses for its files
            // are never written by the library.
            text += with_streaming_device([](int fd, owc_test::frame_source &, mmap_stream &) -> std::string {
                const pid_t pid = fork();  // without the source's thread, whose descriptors would go too
                if (pid == 0) {
                    if (answers_querycap(fd) != 1 || syscall(SYS_close_range, fd + 1, ~0u, 0) != 0)
                        _exit(1);
                    int files[4];
                    for (int &file : files)
                        file = memfd_create("owc-test-file", 0);
                    bool answered = answers_querycap(fd) == 1;
                    for (int file : files) {
                        struct stat st {};
                        answered = answered && fstat(file, &st) == 0 && st.st_size == 0;
                    }
                    _exit(answered ? 0 : 2);
                }
                int status = 0;
                if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
                    return "the process that closed its descriptors was killed\n";
                return WEXITSTATUS(status) == 0 ? ""
                                                : "after close_range: " + std::to_string(WEXITSTATUS(status)) + "\n";
            });
            return text;
        });
        EXPECT_EQ(report, "");
    }
}

}  // namespace
