// SPDX-License-Identifier: LGPL-2.1-or-later
// Test harness: runs programs with the preload library the way users do,
// gives every test process a private socket directory, and serves frames
// from our own frame source over a real socket.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ondrave/source.h"

namespace owc_test {

// A test program that waits out the library's bound on the frame source
// defines this to return true: it then runs with the build of the library whose
// bound is shorter, so that the suite does not sit through five seconds per
// case. The shipped library's bound keeps tests of its own.
bool short_source_timeout();
// The bound on the frame source of the library this program preloads.
double source_timeout_s();

// Paths baked in at configure time.
const char *library_path();  // build/lib/libondrave-webcam.so (or the short-bound build)
const char *bin_dir();       // build/bin
// What LD_PRELOAD must hold: a sanitizer runtime first (sanitizer builds),
// then the library.
std::string preload_value();
// The ThreadSanitizer suppressions file in ThreadSanitizer builds, else "".
const char *tsan_suppressions();
const char *lsan_suppressions();

// This process's private socket directory (ONDRAVE_WEBCAM_SOCKET_PATH), set
// up by the preloaded test main; the library computed its socket path from it.
std::string socket_dir();
std::string socket_path();  // the device-0 socket inside it

struct run_options {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;  // set on top of ours
    std::vector<std::string> unset;                        // removed from ours
    bool preload = true;
    std::string input;      // standard input
    double timeout_s = 60;  // killed (SIGKILL) after this
    std::string cwd;
};

struct run_result {
    int status = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
    bool timed_out = false;
};

run_result run(const run_options &options);

// Lines of text that contain needle.
std::vector<std::string> lines_with(const std::string &text, const std::string &needle);

// Whether this run delivers frames zero-copy (ONDRAVE_WEBCAM_ZEROCOPY is
// not "0", and the source is ours); ctest runs the library suite in both
// modes.
bool zero_copy_on();

// Whether frame_source runs on a source written to the frame-source
// contract alone (raw_source.h: unsealed staging object, no feature bits,
// no buffer pools) instead of our publisher: OWC_TEST_SOURCE=contract,
// set by ctest for the ".contract" runs. The fixture staging objects of the
// handshake tests are then unsealed too.
bool contract_source_on();

// Number of open descriptors of this process.
int open_fd_count();
// Waits (bounded, 2 s) until the process holds `expected` descriptors, for
// closes that the frame source makes on its own thread; returns the count.
int settle_fd_count(int expected);

// Forks up to `forks` times while the caller's threads keep working; each
// child runs `child` under a 5-second alarm and passes when it returns true.
// Stops at the first child that fails or hangs; returns the number of those
// (0 or 1).
int failing_forked_children(int forks, const std::function<bool()> &child);

// A scratch directory removed with everything in it at destruction.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Frame content that a test can check for wholeness: the frame number as
// 8 little-endian bytes, then every byte equal to a value derived from it.
void fill_test_frame(uint8_t *frame, uint32_t length, uint64_t seq);
// The frame number, or 0 when the content is not one whole test frame.
uint64_t check_test_frame(const uint8_t *frame, uint32_t length);

struct source_options {
    uint32_t width = 64;
    uint32_t height = 32;
    uint32_t pixelformat = 0x56595559;  // YUYV
    uint32_t fps_num = 30;
    uint32_t fps_den = 1;
    uint32_t n_slots = 3;
    int32_t device = 0;
    std::string dir;  // empty: this process's socket directory
};

class raw_source;

// Our frame source, in this process, on a real socket; or, under
// contract_source_on(), a contract-only source behind the same calls.
class frame_source {
public:
    explicit frame_source(const source_options &options = {});
    ~frame_source();
    frame_source(const frame_source &) = delete;
    frame_source &operator=(const frame_source &) = delete;

    // Publishes one test frame (fill_test_frame) of the full image size, or
    // `length` bytes; returns its sequence number.
    uint64_t publish(uint32_t length = UINT32_MAX, uint64_t timestamp_ns = 0);
    // Publishes continuously from a thread until stop_stream().
    void start_stream(double fps);
    void stop_stream();
    // Waits (bounded) until the source counts n consumers; returns the count.
    uint32_t wait_consumers(uint32_t n, double timeout_s = 5);

    // Our publisher; null on the contract-only source.
    owc_source *raw() { return source_; }
    uint32_t frame_size() const { return frame_size_; }
    uint64_t frames() const;

private:
    owc_source *source_ = nullptr;
    std::unique_ptr<raw_source> contract_;
    uint32_t frame_size_ = 0;
    std::atomic<bool> streaming_{false};
    std::thread thread_;
};

// The ondrave-webcam command serving frames from another process; under
// contract_source_on() through a contract-only source (owc-contract-relay).
class source_process {
public:
    explicit source_process(std::vector<std::string> args, const std::string &dir = "");
    ~source_process();
    source_process(const source_process &) = delete;
    source_process &operator=(const source_process &) = delete;
    pid_t pid() const { return pid_; }
    // Stops it (SIGTERM, then SIGKILL) and returns its status.
    int stop();

private:
    pid_t pid_ = -1;
    pid_t relay_pid_ = -1;
};

// Waits until a Unix socket at path accepts connections (bounded).
bool wait_for_socket(const std::string &path, double timeout_s = 10);

// Path of a program on PATH, or empty.
std::string find_program(const std::string &name);

// Whether the machine itself has something at path: libc's lstat, past the
// preloaded library's made-up answers.
bool exists_on_machine(const char *path);

}  // namespace owc_test

// A real client, or a part of one, that is not installed: fail under CI
// (which installs it), skip elsewhere.
#define OWC_REQUIRE_INSTALLED(present, what)                                               \
    if (!(present)) {                                                                      \
        if (getenv("CI") != nullptr)                                                       \
            FAIL() << what << " is not installed (scripts/install-deps adds it)";          \
        GTEST_SKIP() << what << " is not installed (as root: scripts/install-deps tests)"; \
    }
#define OWC_REQUIRE_PROGRAM(var, name)                    \
    const std::string var = owc_test::find_program(name); \
    OWC_REQUIRE_INSTALLED(!var.empty(), name)
