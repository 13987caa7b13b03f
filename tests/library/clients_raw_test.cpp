// SPDX-License-Identifier: LGPL-2.1-or-later
// Real clients that reach the device through syscall(): libv4l2 issues raw
// open, ioctl, mmap, read and close system calls when v4l2-ctl uses it
// directly (-w), and when its conversion library is preloaded before ours
// (it then opens the device itself). Preloaded after ours, the conversion
// library only sees what we forward, and must not get in the way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "device_helpers.h"
#include "harness.h"

namespace {

constexpr int kFrames = 30;

std::string find_v4l2convert() {
    for (const char *p : {"/usr/lib/x86_64-linux-gnu/libv4l/v4l2convert.so", "/usr/lib/libv4l/v4l2convert.so",
                          "/usr/lib64/libv4l/v4l2convert.so"})
        if (access(p, R_OK) == 0)
            return p;
    return "";
}

struct client_row {
    const char *name;
    bool wrapper_flag;   // v4l2-ctl -w: libv4l2 inside the client
    bool convert_lib;    // v4l2convert.so preloaded too
    bool convert_first;  // ... before ours, so that it opens the device
};

void PrintTo(const client_row &row, std::ostream *os) {
    *os << row.name;
}

class RawClients : public ::testing::TestWithParam<client_row> {};

TEST_P(RawClients, V4l2CtlCapturesThirtyFrames) {
    OWC_REQUIRE_PROGRAM(v4l2_ctl, "v4l2-ctl");
    const client_row &row = GetParam();
    std::string preload = owc_test::preload_value();
    if (row.convert_lib) {
        const std::string convert = find_v4l2convert();
        if (convert.empty()) {
            if (getenv("CI") != nullptr)
                FAIL() << "v4l2convert.so is not installed (package libv4l-0)";
            GTEST_SKIP() << "v4l2convert.so is not installed (package libv4l-0)";
        }
        if (row.convert_first) {
            // Keep a sanitizer runtime first: insert before our library.
            const size_t at = preload.find(owc_test::library_path());
            preload.insert(at, convert + ":");
        } else {
            preload += ":" + convert;
        }
    }
    owc_test::frame_source source;
    source.start_stream(300);
    owc_test::temp_dir dir;
    const std::string out = dir.path() + "/frames.raw";
    owc_test::run_options o;
    o.argv = {v4l2_ctl};
    if (row.wrapper_flag)
        o.argv.push_back("-w");
    for (const char *a : {"-d", "/dev/video0", "--stream-mmap", "--stream-count=30"})
        o.argv.push_back(a);
    o.argv.push_back("--stream-to=" + out);
    // The loader's binding trace shows libv4l2's syscall() landing in ours.
    o.env = {{"LD_PRELOAD", preload}, {"LD_DEBUG", "bindings"}};
    o.timeout_s = 30;
    const owc_test::run_result r = owc_test::run(o);
    source.stop_stream();
    ASSERT_EQ(r.status, 0) << r.out << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
    bool bound = false;
    for (const std::string &line : owc_test::lines_with(r.err, "normal symbol `syscall'"))
        bound = bound || (line.find("libv4l2.so") != std::string::npos &&
                          line.find("libondrave-webcam.so") != std::string::npos);
    EXPECT_TRUE(bound) << "libv4l2's syscall() does not reach the library";
    // Every captured frame is one whole published frame, in publishing order.
    const std::string data = owc_devtest::read_text(out);
    ASSERT_EQ(data.size(), (size_t)kFrames * source.frame_size()) << r.out;
    uint64_t last = 0;
    for (int i = 0; i < kFrames; ++i) {
        const auto *frame = reinterpret_cast<const uint8_t *>(data.data()) + (size_t)i * source.frame_size();
        const uint64_t seq = owc_test::check_test_frame(frame, source.frame_size());
        ASSERT_NE(seq, 0u) << "frame " << i << " is torn";
        EXPECT_GT(seq, last) << "frame " << i;
        last = seq;
    }
    EXPECT_EQ(source.wait_consumers(0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Libv4l2, RawClients,
                         ::testing::Values(client_row{"wrapper", true, false, false},
                                           client_row{"convert_after_ours", false, true, false},
                                           client_row{"wrapper_and_convert_after_ours", true, true, false},
                                           client_row{"convert_before_ours", false, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
