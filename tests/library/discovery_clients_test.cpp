// SPDX-License-Identifier: LGPL-2.1-or-later
// Real discovery tools, preloaded, find the virtual camera the way they find
// a real one: coreutils (statx, stat, readdir), test(1) and v4l2-ctl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

owc_test::run_result tool(std::vector<std::string> argv) {
    owc_test::run_options o;
    o.argv = std::move(argv);
    o.env = {{"LC_ALL", "C"}};
    o.timeout_s = 30;
    return owc_test::run(o);
}

size_t lines_equal(const std::string &text, const std::string &line) {
    size_t n = 0;
    for (const std::string &l : owc_test::lines_with(text, line))
        n += l == line;
    return n;
}

bool exists(const char *path) {
    return owc_test::exists_on_machine(path);
}

TEST(DiscoveryClients, LsLongShowsACharacterDevice81Comma0) {
    OWC_REQUIRE_PROGRAM(ls, "ls");
    const owc_test::run_result r = tool({ls, "-l", "/dev/video0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // crw-rw-rw- 1 root root 81, 0 Jan  1  1970 /dev/video0
    EXPECT_EQ(r.out.rfind("crw-rw-rw- 1 ", 0), 0u) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(" 81, +0 "))) << r.out;
    EXPECT_NE(r.out.find(" /dev/video0\n"), std::string::npos) << r.out;
}

TEST(DiscoveryClients, StatCommandReportsTypeAndNumbers) {
    OWC_REQUIRE_PROGRAM(stat_tool, "stat");
    struct row {
        const char *format, *path, *want;
        bool host_dir = false;  // a directory the machine may have for real
    };
    const row rows[] = {
        // %t:%T are the device numbers in hex: 0x51 is 81.
        {"%F %t:%T", "/dev/video0", "character special file 51:0\n"},
        {"%a %h %s %u", "/dev/video0", "666 1 0 0\n"},
        {"%F %a %s", "/sys/class/video4linux/video0/name", "regular file 444 23\n"},
        // stat does not follow a link it is given; the class entry is one.
        {"%F %a %h %s", "/sys/class/video4linux/video0", "symbolic link 777 1 40\n"},
        {"%N", "/sys/class/video4linux/video0",
         "'/sys/class/video4linux/video0' -> '../../devices/virtual/video4linux/video0'\n"},
        {"%F %a %h", "/sys/class/video4linux/video0/", "directory 555 2\n"},
        {"%F %a %h", "/sys/devices/virtual/video4linux/video0", "directory 555 2\n"},
        {"%F %a %s", "/sys/devices/virtual/video4linux/video0/uevent", "regular file 444 32\n"},
        {"%F %a %h", "/sys/dev/char/81:0/", "directory 555 2\n"},
        {"%F %a %h %i", "/sys/class/video4linux", "directory 755 2 0\n", true},
        {"%F %a %h %i", "/sys/devices/virtual/video4linux", "directory 755 2 0\n", true},
    };
    for (const row &r : rows) {
        if (r.host_dir && exists(r.path))
            continue;  // forwarded: the machine's own answer
        const owc_test::run_result res = tool({stat_tool, "-c", r.format, r.path});
        EXPECT_EQ(res.status, 0) << r.path << ": " << res.err;
        EXPECT_EQ(res.out, r.want) << r.path;
    }
}

// The class entry leads to the device's directory, as sysfs links it.
TEST(DiscoveryClients, RealpathAndReadlinkFollowTheClassEntry) {
    OWC_REQUIRE_PROGRAM(realpath, "realpath");
    OWC_REQUIRE_PROGRAM(readlink, "readlink");
    OWC_REQUIRE_PROGRAM(cat, "cat");
    struct row {
        std::vector<std::string> argv;
        const char *want;
    };
    const row rows[] = {
        {{realpath, "/sys/class/video4linux/video0"}, "/sys/devices/virtual/video4linux/video0\n"},
        {{realpath, "-e", "/sys/class/video4linux/video0/name"}, "/sys/devices/virtual/video4linux/video0/name\n"},
        {{realpath, "-e", "/dev/video0"}, "/dev/video0\n"},
        {{readlink, "/sys/class/video4linux/video0"}, "../../devices/virtual/video4linux/video0\n"},
        {{readlink, "-e", "/sys/class/video4linux/video0/uevent"}, "/sys/devices/virtual/video4linux/video0/uevent\n"},
        {{cat, "/sys/devices/virtual/video4linux/video0/name"}, "Ondrave Virtual Camera\n"},
        {{cat, "/sys/devices/virtual/video4linux/video0/dev"}, "81:0\n"},
    };
    for (const row &r : rows) {
        const owc_test::run_result res = tool(r.argv);
        EXPECT_EQ(res.status, 0) << r.argv.back() << ": " << res.err;
        EXPECT_EQ(res.out, r.want) << r.argv[0] << " " << r.argv.back();
    }
    const std::string python = owc_test::find_program("python3");
    if (!python.empty()) {
        const owc_test::run_result py =
            tool({python, "-c",
                  "import os; p = '/sys/class/video4linux/video0'; print(os.path.islink(p), os.path.realpath(p))"});
        EXPECT_EQ(py.out, "True /sys/devices/virtual/video4linux/video0\n") << py.err;
    }
}

TEST(DiscoveryClients, LsListsTheDeviceInDev) {
    OWC_REQUIRE_PROGRAM(ls, "ls");
    const owc_test::run_result dev = tool({ls, "/dev"});
    ASSERT_EQ(dev.status, 0) << dev.err;
    EXPECT_EQ(lines_equal(dev.out, "video0"), 1u) << dev.out;
    // -l follows the listing up with the stat answer.
    const owc_test::run_result dev_long = tool({ls, "-l", "/dev"});
    ASSERT_EQ(dev_long.status, 0) << dev_long.err;
    // ls -l asks each entry for its security label and ACL too.
    EXPECT_EQ(dev_long.err, "");
    const std::vector<std::string> lines = owc_test::lines_with(dev_long.out, " video0");
    ASSERT_EQ(lines.size(), 1u) << dev_long.out;
    EXPECT_EQ(lines[0].rfind("crw-rw-rw- 1 ", 0), 0u) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(" 81, +0 "))) << lines[0];
}

// ls stats its argument before listing it. Where the machine has no class
// directory, the library stands in for it; where it has one, ls lists the
// device in it. Either way -l shows the class entry as sysfs links it.
TEST(DiscoveryClients, LsListsTheDeviceInTheClassDirectory) {
    OWC_REQUIRE_PROGRAM(ls, "ls");
    OWC_REQUIRE_PROGRAM(sh, "sh");
    constexpr const char *kClass = "/sys/class/video4linux";
    constexpr const char *kLinkLine = " video0 -> ../../devices/virtual/video4linux/video0";
    const owc_test::run_result r = tool({ls, "-1", kClass});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_equal(r.out, "video0"), 1u) << r.out;
    const owc_test::run_result l = tool({ls, "-l", kClass});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    const std::vector<std::string> link_lines = owc_test::lines_with(l.out, kLinkLine);
    ASSERT_EQ(link_lines.size(), 1u) << l.out;
    EXPECT_EQ(link_lines[0].rfind("lrwxrwxrwx 1 root root 40 ", 0), 0u) << link_lines[0];
    if (!exists(kClass)) {
        const owc_test::run_result dir = tool({ls, "-ld", kClass});
        EXPECT_EQ(dir.out.rfind("drwxr-xr-x 2 root root 0 ", 0), 0u) << dir.out << dir.err;
        const owc_test::run_result glob = tool({sh, "-c", "echo /sys/class/video4linux/*"});
        EXPECT_EQ(glob.out, "/sys/class/video4linux/video0\n") << glob.err;
        const std::string python = owc_test::find_program("python3");
        if (!python.empty()) {
            const owc_test::run_result py =
                tool({python, "-c", "import os; print(sorted(os.listdir('/sys/class/video4linux')))"});
            EXPECT_EQ(py.out, "['video0']\n") << py.err;
        }
    }

    // A class directory of its own in a private mount namespace (root only):
    // ls lists the device there, -l shows the link, and the directory's own
    // stat is the machine's (a real inode).
    const std::string unshare = owc_test::find_program("unshare");
    if (unshare.empty() || geteuid() != 0)
        GTEST_SKIP() << "no private mount namespace here (needs unshare and root)";
    const owc_test::run_result probe = tool({unshare, "-m", "--propagation", "private", "true"});
    if (probe.status != 0)
        GTEST_SKIP() << "unshare cannot make a private mount namespace here: " << probe.err;
    const owc_test::run_result ns =
        tool({unshare, "-m", "--propagation", "private", sh, "-c",
              "mount -t tmpfs owc-test /sys/class || exit 77; mkdir /sys/class/video4linux && "
              "\"$0\" -1 /sys/class/video4linux && \"$0\" -l /sys/class/video4linux && "
              "\"$0\" -id /sys/class/video4linux",
              ls});
    if (ns.status == 77)
        GTEST_SKIP() << "mount not permitted: " << ns.err;
    ASSERT_EQ(ns.status, 0) << ns.err;
    EXPECT_EQ(ns.out.rfind("video0\n", 0), 0u) << ns.out;
    const std::vector<std::string> lines = owc_test::lines_with(ns.out, kLinkLine);
    ASSERT_EQ(lines.size(), 1u) << ns.out;
    EXPECT_EQ(lines[0].rfind("lrwxrwxrwx 1 ", 0), 0u) << lines[0];
    const std::vector<std::string> inode = owc_test::lines_with(ns.out, " /sys/class/video4linux");
    ASSERT_EQ(inode.size(), 1u) << ns.out;
    EXPECT_NE(inode[0].rfind("0 ", 0), 0u) << "a made-up inode: " << inode[0];
}

// ls -la of every directory on the way to the device's files: each entry,
// . and .. included, has its stat answer (ls reports any it cannot stat).
TEST(DiscoveryClients, LsAllListsTheDeviceDirectories) {
    OWC_REQUIRE_PROGRAM(ls, "ls");
    struct row {
        const char *path;
        std::vector<std::string> names;
    };
    const row rows[] = {
        {"/sys/class/video4linux", {"video0 -> ../../devices/virtual/video4linux/video0"}},
        {"/sys/class/video4linux/video0/", {"dev", "index", "name", "uevent"}},
        {"/sys/devices/virtual/video4linux", {"video0"}},
        {"/sys/devices/virtual/video4linux/video0", {"dev", "index", "name", "uevent"}},
        {"/sys/dev/char/81:0", {"uevent"}},
    };
    for (const row &r : rows) {
        const owc_test::run_result res = tool({ls, "-la", r.path});
        EXPECT_EQ(res.status, 0) << r.path << ": " << res.err;
        EXPECT_EQ(res.err, "") << r.path;
        for (const std::string &name : r.names)
            EXPECT_EQ(owc_test::lines_with(res.out, " " + name).size(), 1u) << r.path << ": " << name << "\n"
                                                                            << res.out;
    }
}

TEST(DiscoveryClients, TestDashCSeesACharacterDevice) {
    OWC_REQUIRE_PROGRAM(sh, "sh");
    struct row {
        std::vector<std::string> argv;
        int status;
    };
    const row rows[] = {
        {{"/usr/bin/test", "-c", "/dev/video0"}, 0},
        {{"/usr/bin/test", "-b", "/dev/video0"}, 1},
        {{"/usr/bin/test", "-c", "/dev/video9"}, 1},
        {{"/usr/bin/test", "-f", "/sys/class/video4linux/video0/name"}, 0},
        {{"/usr/bin/test", "-d", "/sys/class/video4linux/video0"}, 0},
        // The shell's builtin runs inside the preloaded shell.
        {{sh, "-c", "test -c /dev/video0"}, 0},
        {{sh, "-c", "[ -c /dev/video0 ] && [ -e /dev/video0 ] && [ ! -c /dev/video1 ]"}, 0},
    };
    for (const row &r : rows) {
        const owc_test::run_result res = tool(r.argv);
        EXPECT_EQ(res.status, r.status) << r.argv.back() << ": " << res.err;
    }
}

TEST(DiscoveryClients, V4l2CtlListDevicesFindsTheCamera) {
    OWC_REQUIRE_PROGRAM(v4l2_ctl, "v4l2-ctl");
    owc_test::frame_source source;
    const owc_test::run_result r = tool({v4l2_ctl, "--list-devices"});
    EXPECT_EQ(r.status, 0) << r.err;
    // "Ondrave Virtual Camera (bus info):" followed by "\t/dev/video0".
    const size_t name = r.out.find("Ondrave Virtual Camera");
    ASSERT_NE(name, std::string::npos) << r.out << r.err;
    const size_t node = r.out.find("\t/dev/video0\n", name);
    ASSERT_NE(node, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\n', name), r.out.rfind('\n', node)) << "the node belongs to the camera:\n" << r.out;
}

}  // namespace
