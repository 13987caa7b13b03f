// SPDX-License-Identifier: LGPL-2.1-or-later
// The open family: which paths are the device or a virtual sysfs file,
// which are forwarded untouched (with the mode only when the flags need
// one), directory-relative resolution, and the 16-device limit.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "handshake_fixture.h"
#include "harness.h"

extern "C" {
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
}

using owc_fix::fake_source;
using owc_fix::staging_area;

namespace {

// The eight entry points behind one signature; the plain ones get the mode,
// the fortified ones never do.
struct entry_point {
    const char *name;
    bool directory_relative;
    bool fortified;
    int (*call)(int dirfd, const char *path, int flags, mode_t mode);
};

const std::vector<entry_point> kEntryPoints = {
    {"open", false, false, [](int, const char *p, int f, mode_t m) { return open(p, f, m); }},
    {"open64", false, false, [](int, const char *p, int f, mode_t m) { return open64(p, f, m); }},
    {"openat", true, false, [](int d, const char *p, int f, mode_t m) { return openat(d, p, f, m); }},
    {"openat64", true, false, [](int d, const char *p, int f, mode_t m) { return openat64(d, p, f, m); }},
    {"__open_2", false, true, [](int, const char *p, int f, mode_t) { return __open_2(p, f); }},
    {"__open64_2", false, true, [](int, const char *p, int f, mode_t) { return __open64_2(p, f); }},
    {"__openat_2", true, true, [](int d, const char *p, int f, mode_t) { return __openat_2(d, p, f); }},
    {"__openat64_2", true, true, [](int d, const char *p, int f, mode_t) { return __openat64_2(d, p, f); }},
};

bool is_socket(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

std::string read_all(int fd) {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, (size_t)n);
    return text;
}

// The device (opened non-blocking) answers with a frame written into the
// staging area after the first, streaming-starting read.
void expect_device(int fd, staging_area &area, uint64_t seq) {
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_TRUE(is_socket(fd));
    std::vector<uint8_t> buf(area.config().slot_size);
    errno = 0;
    EXPECT_EQ(read(fd, buf.data(), buf.size()), -1);
    EXPECT_EQ(errno, EAGAIN);
    area.write_slot(0, seq, 100);
    EXPECT_EQ(read(fd, buf.data(), buf.size()), 100);
    EXPECT_EQ(owc_test::check_test_frame(buf.data(), 100), seq);
}

}  // namespace

TEST(OpenPath, EveryEntryPointOpensTheDeviceAndVirtualFiles) {
    staging_area area(1, 4096);
    fake_source source(fake_source::serving(area));
    const int devdir = open("/dev", O_RDONLY | O_DIRECTORY);
    const int sysclass = open("/sys/class", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(devdir, 0);
    ASSERT_GE(sysclass, 0);
    uint64_t seq = 0;
    for (const entry_point &ep : kEntryPoints) {
        SCOPED_TRACE(ep.name);
        struct target {
            int dirfd;
            const char *path;
        };
        std::vector<target> device = {{AT_FDCWD, "/dev/video0"}};
        std::vector<target> name = {{AT_FDCWD, "/sys/class/video4linux/video0/name"}};
        if (ep.directory_relative) {
            device.push_back({devdir, "video0"});
            device.push_back({-5, "/dev/video0"});  // an absolute path ignores the descriptor
            name.push_back({sysclass, "video4linux/video0/name"});
        }
        for (const target &t : device) {
            SCOPED_TRACE(t.path);
            const int fd = ep.call(t.dirfd, t.path, O_RDWR | O_NONBLOCK, 0);
            expect_device(fd, area, ++seq);
            close(fd);
        }
        for (const target &t : name) {
            SCOPED_TRACE(t.path);
            const int fd = ep.call(t.dirfd, t.path, O_RDONLY, 0);
            ASSERT_GE(fd, 0) << strerror(errno);
            EXPECT_EQ(read_all(fd), "Ondrave Virtual Camera\n");
            close(fd);
            errno = 0;
            EXPECT_EQ(ep.call(t.dirfd, t.path, O_RDWR, 0), -1);
            EXPECT_EQ(errno, EACCES);
        }
    }
    EXPECT_EQ(source.accepted(), 8u + 4u * 2u);
    close(devdir);
    close(sysclass);
}

// What is not the library's reaches the real function with the caller's
// arguments, the mode included exactly when the flags need one.
TEST(OpenPath, ForwardedOpensKeepTheirArguments) {
    owc_test::temp_dir dir;
    const int dirfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirfd, 0);
    const mode_t old_umask = umask(0);
    int n = 0;
    for (const entry_point &ep : kEntryPoints) {
        SCOPED_TRACE(ep.name);
        const std::string file = "f" + std::to_string(n++);
        const std::string abs = dir.path() + "/" + file;
        const char *path = ep.directory_relative ? file.c_str() : abs.c_str();
        if (!ep.fortified) {
            for (mode_t mode : {0644u, 0600u}) {
                unlink(abs.c_str());
                const int fd = ep.call(dirfd, path, O_CREAT | O_EXCL | O_WRONLY, mode);
                ASSERT_GE(fd, 0) << strerror(errno);
                struct stat st {};
                ASSERT_EQ(fstat(fd, &st), 0);
                EXPECT_EQ(st.st_mode & 07777, mode);
                close(fd);
            }
            const int tmp = ep.call(dirfd, ep.directory_relative ? "." : dir.path().c_str(), O_TMPFILE | O_RDWR, 0640);
            ASSERT_GE(tmp, 0) << strerror(errno);
            struct stat st {};
            ASSERT_EQ(fstat(tmp, &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            close(tmp);
        } else {
            close(open(abs.c_str(), O_CREAT | O_WRONLY, 0600));
        }
        const int fd = ep.call(dirfd, path, O_RDONLY, 0);
        EXPECT_GE(fd, 0) << strerror(errno);
        close(fd);
        errno = 0;
        EXPECT_EQ(ep.call(dirfd, ep.directory_relative ? "missing" : (dir.path() + "/missing").c_str(), O_RDONLY, 0),
                  -1);
        EXPECT_EQ(errno, ENOENT);
    }
    umask(old_umask);
    close(dirfd);
    // A null path is forwarded; the real function reports the fault.
    // (Called through a pointer: the declaration's non-null attribute
    // would make the sanitizer reject the call itself.)
    int (*volatile open_fn)(const char *, int, ...) = open;
    const char *volatile null_path = nullptr;
    errno = 0;
    EXPECT_EQ(open_fn(null_path, O_RDONLY), -1);
    EXPECT_EQ(errno, EFAULT);
}

// Only the exact path is the device: relative, doubled-slash, "." and
// root-relative spellings are forwarded even while a source listens.
TEST(OpenPath, OnlyTheExactDevicePathIsTheDevice) {
    staging_area area(1, 4096);
    fake_source source(fake_source::serving(area));
    const int rootfd = open("/", O_RDONLY | O_DIRECTORY);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    struct row {
        int dirfd;
        const char *path;
        const char *cwd;
        int error;
    };
    const std::vector<row> rows = {
        {AT_FDCWD, "/dev//video0", nullptr, ENOENT},
        {AT_FDCWD, "/dev/./video0", nullptr, ENOENT},
        {AT_FDCWD, "//dev/video0", nullptr, ENOENT},
        {AT_FDCWD, "/dev/video0/", nullptr, ENOENT},
        {AT_FDCWD, "video0", "/dev", ENOENT},
        {AT_FDCWD, "dev/video0", "/", ENOENT},
        {rootfd, "dev/video0", nullptr, ENOENT},  // resolves to //dev/video0
        {-5, "video0", nullptr, EBADF},           // cannot be resolved
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        if (r.cwd) {
            ASSERT_EQ(chdir(r.cwd), 0);
        }
        errno = 0;
        const int fd = r.dirfd == AT_FDCWD ? open(r.path, O_RDWR) : openat(r.dirfd, r.path, O_RDWR);
        const int e = errno;
        ASSERT_EQ(chdir(cwd), 0);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(e, r.error);
    }
    EXPECT_EQ(source.accepted(), 0u) << "a forwarded spelling reached the frame source";
    close(rootfd);
}

// The access mode and the other open flags are taken as they are; the mode
// argument is never read on the device path.
TEST(OpenPath, DeviceAcceptsAnyOpenFlags) {
    staging_area area(1, 4096);
    fake_source source(fake_source::serving(area));
    uint64_t seq = 0;
    for (int flags :
         {O_RDONLY, O_WRONLY, O_RDWR, O_RDWR | O_CREAT | O_EXCL, O_WRONLY | O_TRUNC, O_RDONLY | O_DIRECTORY}) {
        SCOPED_TRACE(flags);
        const int fd = open("/dev/video0", flags | O_NONBLOCK, 0600);
        expect_device(fd, area, ++seq);
        close(fd);
    }
}

// A 17th device fails with EMFILE after a complete handshake, which the
// source sees end right after the acknowledgement; the 16 keep working.
TEST(OpenPath, SeventeenthDeviceFailsWithEmfile) {
    staging_area area(1, 4096);
    fake_source source(fake_source::serving(area));
    std::vector<int> fds;
    for (int i = 0; i < 16; ++i) {
        fds.push_back(open("/dev/video0", O_RDWR | O_NONBLOCK));
        ASSERT_GE(fds.back(), 0) << i << ": " << strerror(errno);
    }
    errno = 0;
    EXPECT_EQ(open("/dev/video0", O_RDWR), -1);
    EXPECT_EQ(errno, EMFILE);
    ASSERT_TRUE(source.wait_closed(1));
    const std::vector<std::string> received = source.received();
    ASSERT_EQ(received.size(), 17u);
    EXPECT_EQ(received[16], "\x08");
    std::vector<uint8_t> buf(4096);
    for (int fd : fds)
        EXPECT_EQ(read(fd, buf.data(), buf.size()), -1);  // starts streaming
    area.write_slot(0, 42, 512);
    for (int fd : fds) {
        EXPECT_EQ(read(fd, buf.data(), buf.size()), 512);
        EXPECT_EQ(owc_test::check_test_frame(buf.data(), 512), 42u);
    }
    for (int fd : fds)
        close(fd);
    EXPECT_TRUE(source.wait_closed(17));
    // Capacity is free again.
    const int again = open("/dev/video0", O_RDWR);
    EXPECT_GE(again, 0);
    close(again);
}

// The diagnostic line names the path as resolved for the directory-
// relative entry points, the descriptor and the live count.
TEST(OpenPath, OpenedLineShowsResolvedPathAndCount) {
    OWC_RUN_WITH_LOG();
    staging_area area(1, 4096);
    fake_source source(fake_source::serving(area));
    const int devdir = open("/dev", O_RDONLY | O_DIRECTORY);
    owc_fix::stderr_capture capture;
    const int a = openat(AT_FDCWD, "/dev/video0", O_RDWR);
    const int b = openat(devdir, "video0", O_RDWR);
    const int c = __openat_2(devdir, "video0", O_RDONLY);
    const std::string log = capture.text();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    const std::vector<std::string> opened = owc_test::lines_with(log, "] opened ");
    ASSERT_EQ(opened.size(), 3u) << log;
    EXPECT_NE(opened[0].find("opened /dev/video0 -> fd " + std::to_string(a) + " (1 handle(s))"), std::string::npos);
    EXPECT_NE(opened[1].find("opened /dev/video0 -> fd " + std::to_string(b) + " (2 handle(s))"), std::string::npos);
    EXPECT_NE(opened[2].find("opened /dev/video0 -> fd " + std::to_string(c) + " (3 handle(s))"), std::string::npos);
    close(a);
    close(b);
    close(c);
    close(devdir);
}
