// SPDX-License-Identifier: LGPL-2.1-or-later
// Start-up as users meet it: the environment read once at load, the log
// switch and its initialisation line, and the virtual sysfs files served
// through fopen and open.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <ostream>
#include <regex>
#include <string>

#include "harness.h"

namespace {

using owc_test::run;
using owc_test::run_options;

// Child processes started through run, each with a chosen environment, carry most of these tests,
// which judge the library by exit status, standard output and standard error. Two parameterised
// suites feed tables of cases to such children, one for the paths in the initialisation line and
// one for the virtual files. The VirtualFileModes tests that call open and fopen directly do so in
// the test process itself, so they need the library active there too. The last three tests move
// the first library call to before its constructor or before the environment exists.
constexpr const char *kDeviceEnv = "ONDRAVE_WEBCAM_DEVICE";
constexpr const char *kDirEnv = "ONDRAVE_WEBCAM_SOCKET_PATH";

// Runs /bin/true preloaded with the log on and returns its standard error.
std::string init_lines(const char *device, const char *dir) {
    run_options o;
    o.argv = {"/bin/true"};
    // Both names are cleared so that a value inherited from the caller's shell cannot leak into a
    // case that means "unset". Cases that do pass a value name it in both lists and rely on env
    // winning over unset.
    o.unset = {kDeviceEnv, kDirEnv};
    o.env = {{"WEBCAM_LOG", "1"}};
    // A null pointer leaves the variable out, while "" sets it to an empty value; the table below
    // tests both.
    if (device != nullptr)
        o.env.push_back({kDeviceEnv, device});
    if (dir != nullptr)
        o.env.push_back({kDirEnv, dir});
    auto r = run(o);
    EXPECT_EQ(r.status, 0);
    return r.err;
}

// Groups 1 to 3 are the time stamp, the device path and the socket path. The source line is
// matched as digits, so moving code in the library does not break the tests. Used with
// regex_match, the pattern must cover the whole of standard error, so a second line of any kind
// fails.
const std::regex kInitLine(
    R"(\[(\d+)\]\[OWC\]\[INFO\]\[owc_init_interposer:\d+\] Ondrave V4L2 Interposer initialized for (\S+) -> (\S+)\. Logging ENABLED\.\n)");

// The first two fields are the environment to set, with null for unset; the other two are the
// paths expected in the log. The raw pointers are not owned, so what they point to must outlive
// the test run.
struct paths_case {
    const char *device;
    const char *dir;
    std::string device_path;
    std::string socket_path;
};

// GoogleTest prints a failing parameter through this operator. Null is replaced by text because
// streaming a null char pointer is undefined, and the directory is cut to 16 characters to keep
// the 234-byte cases readable.
std::ostream &operator<<(std::ostream &os, const paths_case &c) {
    return os << "device=" << (c.device ? c.device : "(unset)")
              << " dir=" << (c.dir ? std::string(c.dir).substr(0, 16) : "(unset)");
}

class Configuration : public ::testing::TestWithParam<paths_case> {};

TEST_P(Configuration, InitLineNamesBothPaths) {
    const paths_case &c = GetParam();
    // The string needs a name of its own: the match results hold iterators into it, not copies.
    const std::string err = init_lines(c.device, c.dir);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, kInitLine)) << "stderr: " << err;
    EXPECT_EQ(m[2], c.device_path);
    EXPECT_EQ(m[3], c.socket_path);
}

// Static storage keeps the c_str() pointers in the table valid. With 235 characters the path would
// be 235 + 1 + 20 = 256 bytes, and the expected result is the default directory, not a shortened
// path.
const std::string kDir234(234, 'd');
const std::string kDir235(235, 'd');

// Numbers outside 0 to 255 fall back to device 0 and are not clamped: "256" gives video0, not
// video255. Leading digits count, so "12abc" gives 12, and a plus sign or a leading space is
// accepted. An empty directory acts as unset, and a trailing slash is kept, hence the double slash
// after /run/cam.
INSTANTIATE_TEST_SUITE_P(
    Environment, Configuration,
    ::testing::Values(paths_case{nullptr, nullptr, "/dev/video0", "/tmp/ondrave_webcam0.sock"},
                      paths_case{"3", nullptr, "/dev/video3", "/tmp/ondrave_webcam3.sock"},
                      paths_case{"255", nullptr, "/dev/video255", "/tmp/ondrave_webcam255.sock"},
                      paths_case{"256", nullptr, "/dev/video0", "/tmp/ondrave_webcam0.sock"},
                      paths_case{"-1", nullptr, "/dev/video0", "/tmp/ondrave_webcam0.sock"},
                      paths_case{"99999999999999999999999", nullptr, "/dev/video0", "/tmp/ondrave_webcam0.sock"},
                      paths_case{"12abc", nullptr, "/dev/video12", "/tmp/ondrave_webcam12.sock"},
                      paths_case{"+7", nullptr, "/dev/video7", "/tmp/ondrave_webcam7.sock"},
                      paths_case{" 7", nullptr, "/dev/video7", "/tmp/ondrave_webcam7.sock"},
                      paths_case{"abc", nullptr, "/dev/video0", "/tmp/ondrave_webcam0.sock"},
                      paths_case{"", nullptr, "/dev/video0", "/tmp/ondrave_webcam0.sock"},
                      paths_case{"2", "/run/cam", "/dev/video2", "/run/cam/ondrave_webcam2.sock"},
                      paths_case{"2", "/run/cam/", "/dev/video2", "/run/cam//ondrave_webcam2.sock"},
                      paths_case{nullptr, "", "/dev/video0", "/tmp/ondrave_webcam0.sock"},
                      paths_case{nullptr, "relative", "/dev/video0", "relative/ondrave_webcam0.sock"},
                      // 234 + "/" + 20 = 255 bytes fits; one more does not.
                      paths_case{nullptr, kDir234.c_str(), "/dev/video0", kDir234 + "/ondrave_webcam0.sock"},
                      paths_case{nullptr, kDir235.c_str(), "/dev/video0", "/tmp/ondrave_webcam0.sock"}));

TEST(Log, SwitchIsPresenceNotValue) {
    for (const char *value : {"", "0", "1", "no"}) {
        run_options o;
        o.argv = {"/bin/true"};
        o.env = {{"WEBCAM_LOG", value}};
        auto r = run(o);
        EXPECT_EQ(r.status, 0);
        // /bin/true makes no device calls, so the initialisation line is the one tagged line
        // expected, even for "" and "0".
        EXPECT_EQ(owc_test::lines_with(r.err, "[OWC]").size(), 1u) << "WEBCAM_LOG='" << value << "': " << r.err;
    }
    run_options quiet;
    // The shell's children inherit the preload, so several processes must stay silent. The failing
    // cat writes its own error message, which is why the check below looks for the tag and not for
    // empty output.
    quiet.argv = {"/bin/sh", "-c", "cat /sys/class/video4linux/video0/name; cat /nonexistent; exec true"};
    quiet.unset = {"WEBCAM_LOG"};
    auto r = run(quiet);
    // Getting the virtual name proves that the library was loaded, so the silence comes from the
    // switch and not from a missing preload.
    EXPECT_EQ(r.out, "Ondrave Virtual Camera\n");
    EXPECT_EQ(r.err.find("[OWC]"), std::string::npos) << r.err;
}

TEST(Log, OneLinePerProcessWithinTheSameSecond) {
    const std::string err = init_lines(nullptr, nullptr);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, kInitLine)) << err;
    const long stamp = std::stol(m[1]);
    // The stamp is compared as seconds since the epoch; two seconds of slack cover the child's run
    // time and a tick of the clock in between.
    EXPECT_NEAR(stamp, (long)time(nullptr), 2);
}

// Runs probe_fopen in a process whose device number is `device`.
std::string fopen_probe(const std::string &path, const std::string &mode, const char *device = "0") {
    run_options o;
    o.argv = {std::string(owc_test::bin_dir()) + "/owc-probe-fopen", path, mode};
    o.env = {{kDeviceEnv, device}};
    auto r = run(o);
    // The probe exits with 0 even when its fopen fails, because it reports the failure as an errno
    // in its output. A nonzero status therefore means the probe itself broke.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The number in the path has to agree with device, since the library serves the files of its own
// device number only.
struct sysfs_case {
    const char *device;
    std::string path;
    std::string content;
};

std::ostream &operator<<(std::ostream &os, const sysfs_case &c) {
    return os << c.path;
}

class VirtualFile : public ::testing::TestWithParam<sysfs_case> {};

TEST_P(VirtualFile, ReadsExactContent) {
    const sysfs_case &c = GetParam();
    const std::string out = fopen_probe(c.path, "r", c.device);
    // Length and bytes are both compared: for "81:7\n" the probe must print "errno=0 cloexec=0
    // len=5" and then the text.
    EXPECT_EQ(out, "errno=0 cloexec=0 len=" + std::to_string(c.content.size()) + "\n" + c.content);
    // The same file through open(), as cat reads it.
    run_options o;
    o.argv = {"cat", c.path};
    o.env = {{kDeviceEnv, c.device}};
    EXPECT_EQ(run(o).out, c.content);
}

// The minor number and the name follow the device number, while the major stays 81.
const std::string kUevent0 = "MAJOR=81\nMINOR=0\nDEVNAME=video0\n";
const std::string kUevent7 = "MAJOR=81\nMINOR=7\nDEVNAME=video7\n";

INSTANTIATE_TEST_SUITE_P(
    Minors, VirtualFile,
    ::testing::Values(sysfs_case{"0", "/sys/class/video4linux/video0/name", "Ondrave Virtual Camera\n"},
                      sysfs_case{"0", "/sys/class/video4linux/video0/dev", "81:0\n"},
                      sysfs_case{"0", "/sys/class/video4linux/video0/index", "0\n"},
                      sysfs_case{"0", "/sys/class/video4linux/video0/uevent", kUevent0},
                      sysfs_case{"0", "/sys/dev/char/81:0/uevent", kUevent0},
                      sysfs_case{"7", "/sys/class/video4linux/video7/name", "Ondrave Virtual Camera\n"},
                      sysfs_case{"7", "/sys/class/video4linux/video7/dev", "81:7\n"},
                      sysfs_case{"7", "/sys/class/video4linux/video7/index", "0\n"},
                      sysfs_case{"7", "/sys/class/video4linux/video7/uevent", kUevent7},
                      sysfs_case{"7", "/sys/dev/char/81:7/uevent", kUevent7}));

TEST(VirtualFileModes, ReadOnlyModesOnly) {
    const std::string name = "/sys/class/video4linux/video0/name";
    EXPECT_EQ(fopen_probe(name, "r"), "errno=0 cloexec=0 len=23\nOndrave Virtual Camera\n");
    EXPECT_EQ(fopen_probe(name, "rb"), "errno=0 cloexec=0 len=23\nOndrave Virtual Camera\n");
    EXPECT_EQ(fopen_probe(name, "re"), "errno=0 cloexec=1 len=23\nOndrave Virtual Camera\n");
    // A refused mode gives EACCES, even for the empty string, which libc itself would reject as an
    // invalid argument.
    for (const char *mode : {"r+", "w", "a", "", "wb+"})
        EXPECT_EQ(fopen_probe(name, mode), "errno=" + std::to_string(EACCES) + " cloexec=0 len=0\n")
            << "mode '" << mode << "'";
}

TEST(VirtualFileModes, OpenFlags) {
    const char *name = "/sys/class/video4linux/video0/name";
    // O_CREAT and O_TRUNC are accepted here because the access mode is still read-only; the loop
    // at the end shows that asking for write access is what gets refused.
    int fd = open(name, O_RDONLY | O_CLOEXEC | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int other = open(name, O_RDONLY);
    char a[64] = {}, b[4] = {};
    EXPECT_EQ(read(fd, a, sizeof a), 23);
    EXPECT_EQ(read(fd, a, sizeof a), 0);
    EXPECT_EQ(read(other, b, 4), 4);  // offsets are independent
    EXPECT_EQ(std::string(b, 4), "Ondr");
    close(fd);
    close(other);
    for (int flags : {O_WRONLY, O_RDWR}) {
        // Clearing errno first keeps a value left by an earlier call from passing the check.
        errno = 0;
        EXPECT_EQ(open(name, flags), -1);
        EXPECT_EQ(errno, EACCES);
    }
}

// Virtual paths are matched by their exact spelling, so these variants reach the real sysfs and
// fail there. The test thus needs a machine with no real video0 or video1.
TEST(VirtualFileModes, NonCanonicalPathsGoToTheRealFileSystem) {
    for (const char *path : {"/sys/class/video4linux/video0/name/", "/sys//class/video4linux/video0/name",
                             "/sys/class/video4linux/./video0/name", "/sys/class/video4linux/video1/name"}) {
        errno = 0;
        FILE *f = fopen(path, "r");
        EXPECT_EQ(f, nullptr) << path;
        EXPECT_TRUE(errno == ENOENT || errno == ENOTDIR) << path << ": " << errno;
        if (f != nullptr)
            fclose(f);
    }
    // Everything else is the real file: a regular file opens as usual.
    FILE *f = fopen("/proc/self/status", "r");
    ASSERT_NE(f, nullptr);
    fclose(f);
}

// Another library's constructor runs before ours: its calls start the
// library, and everything works as it does after the constructor, with the
// initialisation line still first.
TEST(StartUp, CallsBeforeTheConstructor) {
    // The early calls open the device and read a frame, so the source has to be up before the
    // child starts and stay until it ends.
    owc_test::frame_source source;
    run_options o;
    o.argv = {"/bin/true"};
    // Order in the list matters: glibc initialises independent preloaded libraries from last to
    // first, so the one named second makes its calls before our constructor.
    o.env = {{"LD_PRELOAD", owc_test::preload_value() + ":" + owc_test::bin_dir() + "/libowc-early-caller.so"},
             {"WEBCAM_LOG", "1"}};
    auto r = run(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("[", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("[OWC][INFO][owc_init_interposer:"), std::string::npos) << r.err;
    // If no "early " line existed, find would return npos and this would pass; the loop below is
    // what catches that case.
    EXPECT_LT(r.err.find("initialized for"), r.err.find("early ")) << r.err;
    EXPECT_EQ(owc_test::lines_with(r.err, "initialized for").size(), 1u) << r.err;
    for (const char *line :
         {"early open=1 errno=0", "early close=0 errno=0", "early openat=1 errno=0", "early read=1 errno=0",
          "early name=23 errno=0", "early node=1 errno=0", "early device=1 errno=0"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    EXPECT_NE(r.err.find("early close(-1)=-1 errno=" + std::to_string(EBADF)), std::string::npos) << r.err;
}

// An executable's preinit array runs before libc has the environment: its
// calls are forwarded, and the library starts later from the environment.
TEST(StartUp, CallsBeforeLibcHasTheEnvironment) {
    run_options o;
    o.argv = {std::string(owc_test::bin_dir()) + "/owc-preinit-caller"};
    o.env = {{kDeviceEnv, "3"}, {"WEBCAM_LOG", "1"}};
    auto r = run(o);
    EXPECT_EQ(r.status, 0) << r.err;
    // The call from the preinit array must not see device 3, and the same call from main must.
    EXPECT_EQ(r.out, "preinit device3=0 main device3=1\n") << r.err;
    // One line naming video3 shows that the early call did not start the library with a default
    // device.
    EXPECT_EQ(owc_test::lines_with(r.err, "initialized for /dev/video3").size(), 1u) << r.err;
}

TEST(StartUp, FirstCallsFromSeveralThreadsBeforeTheConstructor) {
    run_options o;
    o.argv = {"/bin/true"};
    o.env = {{"LD_PRELOAD", owc_test::preload_value() + ":" + owc_test::bin_dir() + "/libowc-early-threads.so"},
             {"WEBCAM_LOG", "1"}};
    auto r = run(o);
    EXPECT_EQ(r.status, 0);
    // Eight threads race to be the first caller; each must succeed, and the next check allows just
    // one initialisation among them.
    EXPECT_NE(r.err.find("early threads ok=8 of 8"), std::string::npos) << r.err;
    EXPECT_EQ(owc_test::lines_with(r.err, "initialized for").size(), 1u) << r.err;
}

}  // namespace
