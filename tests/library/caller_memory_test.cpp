// Arguments that point where the application cannot read or write: unmapped
// memory, a read-only page, a kernel address, a record that runs into an
// unmapped page, and a read() buffer that ends in one or lies in the kernel. The library answers
// EFAULT as the kernel would, instead of faulting with a device locked; the
// device keeps working afterwards. Under a seccomp filter that refuses the
// copy calls the library falls back to plain copies of good arguments.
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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

struct request_row {
    const char *name;
    unsigned long code;
    // What the request does with its argument: reads it only (a read-only
    // argument is fine), or writes it back.
    bool writes_back;
};

const request_row kRequests[] = {
    {"QUERYCAP", VIDIOC_QUERYCAP, true},
    {"ENUM_FMT", VIDIOC_ENUM_FMT, true},
    {"G_FMT", VIDIOC_G_FMT, true},
    {"G_PARM", VIDIOC_G_PARM, true},
    {"QUERYBUF", VIDIOC_QUERYBUF, true},
    {"DQBUF", VIDIOC_DQBUF, true},
    {"G_INPUT", VIDIOC_G_INPUT, true},
    {"S_PRIORITY", VIDIOC_S_PRIORITY, false},
    {"STREAMON", VIDIOC_STREAMON, false},
};

TEST_F(CallerMemory, BadArgumentsGiveEfault) {
    guarded_pages pages;
    const uint8_t *kernel = reinterpret_cast<const uint8_t *>(0xffff800000000000ull);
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
            {"kernel address", kernel, EFAULT},
            {"runs into an unmapped page", pages.straddling(size), EFAULT},
            {"read-only", pages.read_only(), r.writes_back ? EFAULT : 0},
        };
        for (const pointer_row &p : pointers) {
            SCOPED_TRACE(std::string(r.name) + ", " + p.name);
            if (r.code == VIDIOC_DQBUF)
                source_.publish();
            errno = 0;
            const int result = ioctl(fd_, r.code, p.arg);
            EXPECT_EQ(result, p.err == 0 ? 0 : -1);
            EXPECT_EQ(errno, p.err) << strerror(errno);
            // No lock stays held: the next request on the device is answered.
            EXPECT_EQ(answers_querycap(fd_), 1);
        }
    }
    // A dequeue that could not write its record back still took a buffer, as
    // the kernel's would; the buffers given back work again.
    for (uint32_t i = 0; i < 2; ++i)
        stream_.queue(i);
    source_.publish();
    EXPECT_GT(stream_.dequeue(), 0);
}

// The frame fits the buffer, but the buffer ends in an inaccessible page, lies
// beyond the user address space or is read-only: EFAULT, and the frame is
// still there for the next read.
TEST_F(CallerMemory, ReadIntoABufferThatEndsInAnUnmappedPage) {
    guarded_pages pages;
    const uint32_t frame = source_.frame_size();
    std::vector<uint8_t> good(frame);
    EXPECT_EQ(read(fd_, good.data(), frame), -1);  // starts streaming
    const uint64_t seq = source_.publish();
    errno = 0;
    EXPECT_EQ(read(fd_, pages.straddling(frame), frame), -1);
    EXPECT_EQ(errno, EFAULT);
    errno = 0;
    EXPECT_EQ(read(fd_, reinterpret_cast<void *>(0xffff800000000000ull), frame), -1);
    EXPECT_EQ(errno, EFAULT);
    errno = 0;
    EXPECT_EQ(read(fd_, pages.read_only(), frame), -1);
    EXPECT_EQ(errno, EFAULT);
    ASSERT_EQ(read(fd_, good.data(), frame), (ssize_t)frame);
    EXPECT_EQ(owc_test::check_test_frame(good.data(), frame), seq);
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

// In a child: good arguments keep working whether the filter came before the
// library's first copy or after it.
TEST_F(CallerMemory, RefusedCopyCallsFallBackToPlainCopies) {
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

}  // namespace
