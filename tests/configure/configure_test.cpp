// SPDX-License-Identifier: LGPL-2.1-or-later
// The configure step with optional dependencies whose flags pkg-config
// cannot read (a module whose Requires.private is not installed, as
// gstreamer-1.0 without libunwind.pc): each is left out with one line that
// says why, and once the module is readable again the same build directory
// builds it, with no stale result cached.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

owc_test::run_result shell(const std::string &script, const std::string &pkg_config_path, double timeout_s) {
    owc_test::run_options o;
    o.argv = {"/bin/sh", "-c", script};
    o.preload = false;
    if (!pkg_config_path.empty())
        o.env = {{"PKG_CONFIG_PATH", pkg_config_path}};
    o.timeout_s = timeout_s;
    return owc_test::run(o);
}

std::string quoted(const std::string &s) {
    return "'" + s + "'";
}

std::string configure(const std::string &build_dir, const std::string &extra = "") {
    return std::string(OWC_TEST_CMAKE) + " -S " + quoted(OWC_TEST_SOURCE_DIR) + " -B " + quoted(build_dir) + " -G " +
           quoted(OWC_TEST_GENERATOR) + " -DCMAKE_C_COMPILER=" + quoted(OWC_TEST_C_COMPILER) +
           " -DCMAKE_CXX_COMPILER=" + quoted(OWC_TEST_CXX_COMPILER) + " -DBUILD_TESTING=OFF " + extra + " 2>&1";
}

// A module that exists, at a version every check accepts, and needs one that
// does not.
void write_broken_module(const std::string &dir, const std::string &name) {
    std::ofstream(dir + "/" + name + ".pc") << "prefix=/usr\n"
                                               "Name: "
                                            << name
                                            << "\nDescription: needs a module that is not installed\n"
                                               "Version: 99.0\n"
                                               "Requires.private: owc-not-installed\n"
                                               "Cflags: -I${prefix}/include/"
                                            << name << "\nLibs: -l" << name << "\n";
}

struct optional_part {
    const char *module;
    const char *line;  // the start of its one "not built" line
};
const optional_part kParts[] = {
    {"gstreamer-1.0", "-- GStreamer plugin and --media not built: pkg-config cannot read the flags of gstreamer-1.0"},
    {"libpipewire-0.3",
     "-- The PipeWire producer of make bench-peer not built: pkg-config cannot read the flags of "
     "libpipewire-0.3"},
    {"libpipewire-0.3",
     "-- The frame source's PipeWire camera node not built: pkg-config cannot read the flags of "
     "libpipewire-0.3"},
    {"gstreamer-app-1.0",
     "-- The pipewiresrc consumer of the PipeWire-node benchmark not built: pkg-config cannot "
     "read the flags of gstreamer-app-1.0"},
};

TEST(Configure, AnOptionalModuleWhoseFlagsCannotBeReadIsLeftOutAndCountsOnceReadable) {
    owc_test::temp_dir dir;
    const std::string pc = dir.path() + "/pkgconfig", build = dir.path() + "/build";
    ASSERT_EQ(shell("mkdir -p " + quoted(pc), "", 10).status, 0);
    for (const optional_part &p : kParts)
        write_broken_module(pc, p.module);

    // Where the broken modules are found: PKG_CONFIG_PATH, or a prefix of
    // CMAKE_PREFIX_PATH, which pkg_check_modules searches too.
    ASSERT_EQ(shell("mkdir -p " + quoted(dir.path() + "/prefix/lib") + " && ln -s " + quoted(pc) + " " +
                        quoted(dir.path() + "/prefix/lib/pkgconfig"),
                    "", 10)
                  .status,
              0);
    owc_test::run_result by_prefix =
        shell(configure(dir.path() + "/by-prefix", "-DCMAKE_PREFIX_PATH=" + quoted(dir.path() + "/prefix")), "", 120);
    ASSERT_EQ(by_prefix.status, 0) << by_prefix.out;
    EXPECT_EQ(owc_test::lines_with(by_prefix.out, kParts[0].line).size(), 1u) << by_prefix.out;

    owc_test::run_result broken = shell(configure(build), pc, 120);
    ASSERT_EQ(broken.status, 0) << broken.out;
    for (const optional_part &p : kParts) {
        SCOPED_TRACE(p.module);
        std::vector<std::string> lines = owc_test::lines_with(broken.out, p.line);
        ASSERT_EQ(lines.size(), 1u) << broken.out;
        EXPECT_NE(lines[0].find("'owc-not-installed', required by '" + std::string(p.module) + "'"), std::string::npos)
            << lines[0];
    }

    // The packages arrive: the same build directory, configured again,
    // builds the element.
    owc_test::run_result readable = shell("pkg-config --cflags --libs gstreamer-1.0 gstreamer-video-1.0", "", 10);
    if (readable.status != 0) {
        if (getenv("CI") != nullptr)
            FAIL() << "GStreamer's development files are not readable: " << readable.err;
        GTEST_SKIP() << "GStreamer's development files are not installed (as root: scripts/install-deps extras)";
    }
    owc_test::run_result fixed = shell(configure(build), "", 120);
    ASSERT_EQ(fixed.status, 0) << fixed.out;
    EXPECT_EQ(fixed.out.find("GStreamer plugin and --media not built"), std::string::npos) << fixed.out;
    owc_test::run_result element = shell(
        std::string(OWC_TEST_CMAKE) + " --build " + quoted(build) + " --target ondrave-webcam-gst-element -j 2 2>&1",
        "", 120);
    EXPECT_EQ(element.status, 0) << element.out;
}

}  // namespace
