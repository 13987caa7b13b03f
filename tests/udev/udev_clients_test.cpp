// SPDX-License-Identifier: LGPL-2.1-or-later
// Real libudev clients find the camera: GStreamer's device monitor (and a
// pipeline on the device it names), GUdev from Python, guvcview's device
// list, and a library that enumerates devices from its constructor, before
// ours has run. A program
// that does not use libudev makes the same system calls with and without the
// library's libudev functions.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

owc_test::run_result client(std::vector<std::string> argv, double timeout_s = 60) {
    owc_test::run_options o;
    o.argv = std::move(argv);
    o.timeout_s = timeout_s;
    o.env = {{"GST_REGISTRY", owc_test::socket_dir() + "/gst-registry.bin"}};
    return owc_test::run(o);
}

TEST(UdevClients, GstreamerDeviceMonitorListsTheCameraAndItsNodeStreams) {
#if defined(__SANITIZE_THREAD__)
    // GStreamer's threads (the device provider's, the pipeline's) are not
    // instrumented, so ThreadSanitizer reports races inside glib and GStreamer.
    GTEST_SKIP() << "uninstrumented multithreaded client";
#endif
    OWC_REQUIRE_PROGRAM(monitor, "gst-device-monitor-1.0");
    OWC_REQUIRE_PROGRAM(launch, "gst-launch-1.0");
    owc_test::frame_source source;
    source.start_stream(60);
    const owc_test::run_result r = client({monitor, "Video/Source"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("name  : Ondrave Virtual Camera"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("class : Video/Source"), std::string::npos) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("device\\.path = (/dev/video[0-9]+)"))) << r.out;
    EXPECT_EQ(m[1], "/dev/video0");
    EXPECT_NE(r.out.find("sysfs.path = /sys/devices/virtual/video4linux/video0"), std::string::npos) << r.out;

    const owc_test::run_result p =
        client({launch, "v4l2src", "device=" + m[1].str(), "num-buffers=5", "!", "fakesink"});
    source.stop_stream();
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_NE(p.out.find("Got EOS from element"), std::string::npos) << p.out;
}

TEST(UdevClients, GudevFindsTheCameraBySubsystemAndByDeviceFile) {
    // Debian's interpreter, the one that has python3-gi.
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    const owc_test::run_result r =
        client({"/usr/bin/python3", std::string(OWC_TEST_SOURCE_DIR) + "/gudev_probe.py", "/dev/video0"});
    const bool no_gudev = r.err.find("No module named 'gi'") != std::string::npos ||
                          r.err.find("Namespace GUdev not available") != std::string::npos;
    if (no_gudev && getenv("CI") == nullptr)
        GTEST_SKIP() << "python3-gi or gir1.2-gudev-1.0 is not installed";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "subsystem /sys/devices/virtual/video4linux/video0 /dev/video0 Ondrave Virtual Camera\n"
              "file /sys/devices/virtual/video4linux/video0 /dev/video0 Ondrave Virtual Camera\n");
}

// Another library's constructor runs before ours and enumerates through
// libudev, which walks /sys with the very calls the library interposes.
TEST(UdevClients, EnumerationFromAnotherLibrarysConstructor) {
    owc_test::frame_source source;
    const std::string early = std::string(owc_test::bin_dir()) + "/libowc-early-udev.so";
    owc_test::run_options with, without;
    with.argv = without.argv = {"/bin/true"};
    with.env = {{"LD_PRELOAD", owc_test::preload_value() + ":" + early}};
    without.preload = false;
    // A sanitizer build's runtime still has to come first.
    const std::string preload = owc_test::preload_value(), runtime = preload.substr(0, preload.rfind(':') + 1);
    without.env = {{"LD_PRELOAD", preload == owc_test::library_path() ? early : runtime + early}};
    const owc_test::run_result a = owc_test::run(with), b = owc_test::run(without);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    const std::vector<std::string> mem = owc_test::lines_with(b.err, "early mem devices=");
    ASSERT_EQ(mem.size(), 1u) << b.err;
    EXPECT_NE(mem[0], "early mem devices=0");
    EXPECT_EQ(owc_test::lines_with(a.err, "early mem devices="), mem) << a.err;
    EXPECT_NE(a.err.find("early cameras=1 node=/dev/video0 opened=1"), std::string::npos) << a.err;
}

// LD_PRELOAD with the library built without its libudev functions.
std::string preload_without_udev() {
    std::string value = owc_test::preload_value();
    value.replace(value.find(owc_test::library_path()), std::string(owc_test::library_path()).size(),
                  OWC_TEST_LIBRARY_WITHOUT_UDEV);
    return value;
}

// guvcview's device list comes from libudev, built in a library constructor
// that runs before ours. Without the libudev functions it reports the device
// missing from the list; with them it finds it there, and takes a picture.
TEST(UdevClients, GuvcviewListsTheCameraUnderXvfb) {
    OWC_REQUIRE_PROGRAM(guvcview, "guvcview");
    OWC_REQUIRE_PROGRAM(xvfb_run, "xvfb-run");
    if (owc_test::preload_value() != owc_test::library_path())
        GTEST_SKIP() << "guvcview hangs in its gettext set-up with a sanitizer runtime preloaded, library or not";
    // guvcview corrupts its heap on very small frames, library or not.
    owc_test::source_options size;
    size.width = 640;
    size.height = 480;
    owc_test::frame_source source(size);
    source.start_stream(30);
    owc_test::temp_dir home;
    const std::string missing = "couldn't determine device (/dev/video0) list index";
    auto run_guvcview = [&](const std::string &preload, const std::string &picture) {
        owc_test::run_options o;
        // The inner time limit ends guvcview first, so that xvfb-run still
        // stops its X server.
        o.argv = {xvfb_run,
                  "-a",
                  "timeout",
                  "45",
                  "env",
                  "LD_PRELOAD=" + preload,
                  "HOME=" + home.path(),
                  guvcview,
                  "-w",
                  "1",
                  "-g",
                  "gtk3",
                  "-r",
                  "none",
                  "-a",
                  "none",
                  "-i",
                  home.path() + "/" + picture,
                  "-n",
                  "1",
                  "-t",
                  "1",
                  "-e"};
        o.preload = false;
        o.timeout_s = 60;
        // guvcview draws its window from more than one thread; on a loaded
        // machine it now and then crashes in GTK (Gtk-CRITICAL in
        // gtk_css_static_style_compute_value, then SIGSEGV) or while it
        // builds its control widgets, with the library and without it. Such
        // a run says nothing about the camera: run it again, three times at
        // most, so that a crash on every run still fails.
        owc_test::run_result r;
        for (int attempt = 0; attempt < 3; ++attempt) {
            r = owc_test::run(o);
            if (r.status != 128 + SIGSEGV)
                break;
        }
        return r;
    };
    const owc_test::run_result with = run_guvcview(owc_test::preload_value(), "with.jpg");
    if (with.status != 0 && with.err.find("Xvfb failed to start") != std::string::npos)
        GTEST_SKIP() << "no X server can run here: " << with.err;
    source.stop_stream();
    EXPECT_EQ(with.status, 0) << with.out << with.err;
    EXPECT_NE((with.out + with.err).find("Init. Ondrave Virtual Camera"), std::string::npos) << with.out << with.err;
    EXPECT_EQ((with.out + with.err).find(missing), std::string::npos) << with.out << with.err;
    EXPECT_TRUE(std::filesystem::exists(home.path() + "/with-1.jpg")) << with.out << with.err;

    source.start_stream(30);
    const owc_test::run_result without = run_guvcview(preload_without_udev(), "without.jpg");
    source.stop_stream();
    EXPECT_NE((without.out + without.err).find(missing), std::string::npos) << without.out << without.err;
}

// The system call names a program and its children make, process by process
// in the order they started, as strace reports them.
std::vector<std::string> system_calls(const std::string &library, const std::vector<std::string> &argv) {
    owc_test::temp_dir dir;
    owc_test::run_options o;
    o.argv = {owc_test::find_program("strace"), "-ff", "-qq", "-o", dir.path() + "/trace", "-E",
              "LD_PRELOAD=" + library,          "--"};
    o.argv.insert(o.argv.end(), argv.begin(), argv.end());
    o.preload = false;
    const owc_test::run_result r = owc_test::run(o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<long, std::string> traces;  // by process id
    for (const auto &f : std::filesystem::directory_iterator(dir.path()))
        traces[std::stol(f.path().extension().string().substr(1))] = f.path();
    std::vector<std::string> names;
    const std::regex call("^([a-z_0-9]+)\\(");
    for (const auto &[pid, path] : traces) {
        std::ifstream in(path);
        std::string line;
        std::smatch m;
        while (std::getline(in, line))
            if (std::regex_search(line, m, call))
                names.push_back(m[1]);
    }
    return names;
}

TEST(UdevClients, ProgramsWithoutLibudevMakeTheSameSystemCalls) {
    OWC_REQUIRE_PROGRAM(strace, "strace");
    if (owc_test::preload_value() != owc_test::library_path())
        GTEST_SKIP() << "a sanitizer runtime preloaded first makes calls of its own that depend on the memory map";
    const std::string with = owc_test::preload_value(), without = preload_without_udev();
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{"/bin/sh", "-c", "ls /dev >/dev/null"},
          std::vector<std::string>{"/bin/sh", "-c", "stat /dev/video0 /sys/class/video4linux/video0/name >/dev/null"},
          std::vector<std::string>{"/bin/sh", "-c", "cat /sys/class/video4linux/video0/uevent >/dev/null"}}) {
        const std::vector<std::string> a = system_calls(with, argv), b = system_calls(without, argv);
        EXPECT_GT(a.size(), 20u) << argv[2];
        EXPECT_EQ(a, b) << argv[2];
    }
}

}  // namespace
