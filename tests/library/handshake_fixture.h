// SPDX-License-Identifier: LGPL-2.1-or-later
// A frame source under the test's full control: it listens on the private
// socket, sends whatever record and descriptors the test scripts (valid,
// split, wrong magic, bad geometry, no or two descriptors, an undersized
// staging object...), and serves a staging area whose header and slots the
// test writes directly. Also: re-running the current test in a child with
// the log switched on, and capturing descriptor 2 around a step.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"
#include "ondrave/protocol/wire.h"
#include "raw_source.h"

namespace owc_fix {

inline constexpr const char *kStagingName = "owc-fixture-staging";

// A staging object (anonymous memory file) mapped read-write here.
class staging_area {
public:
    // A layout the library accepts: header, slot headers of 32 bytes from
    // offset 64, slot data from data_offset (one page), object exactly as
    // long as the mapping.
    staging_area(uint32_t n_slots, uint32_t slot_size, uint32_t width = 64, uint32_t height = 32);
    // Arbitrary configuration with an object of object_size bytes; sealed
    // against shrinking like our source's object, or left shrinkable (by
    // default as owc_test::default_staging_seal says).
    staging_area(const wc_config &config, uint64_t object_size,
                 owc_test::staging_seal seal = owc_test::default_staging_seal());
    ~staging_area();
    staging_area(const staging_area &) = delete;
    staging_area &operator=(const staging_area &) = delete;

    int fd() const { return fd_; }
    wc_config &config() { return config_; }
    uint8_t *base() { return base_; }
    uint64_t size() const { return size_; }
    staging_header *header() { return reinterpret_cast<staging_header *>(base_); }
    slot_header *slot(uint32_t i);
    uint8_t *data(uint32_t i);

    // Writes slot i under its seqlock (odd, content, even) and, when publish
    // is set, names it the newest frame with latest_seq = seq.
    void write_slot(uint32_t i, uint64_t seq, uint32_t payload_len, bool publish = true, uint64_t timestamp_ns = 0);
    void publish(uint32_t slot, uint64_t seq);

private:
    void create(uint64_t object_size, owc_test::staging_seal seal);
    int fd_ = -1;
    uint8_t *base_ = nullptr;
    uint64_t size_ = 0;
    wc_config config_{};
};

// A valid record for the staging area's geometry.
wc_config valid_config(uint32_t n_slots, uint32_t slot_size, uint32_t width = 64, uint32_t height = 32);

// Sends 64 bytes of config with the given descriptors (none: no control
// message) in one sendmsg.
bool send_record(int conn, const void *record, size_t len, const std::vector<int> &fds);

// Listens on path; for each accepted connection runs serve(conn) on its own
// thread, then keeps reading until end-of-file (or hang-up) and records
// every byte the library sent.
class fake_source {
public:
    using serve_fn = std::function<void(int conn)>;
    explicit fake_source(serve_fn serve, std::string path = owc_test::socket_path(), bool listen_now = true);
    ~fake_source();
    fake_source(const fake_source &) = delete;
    fake_source &operator=(const fake_source &) = delete;

    // Starts listening (for a listener that appears late).
    void listen_now();
    // Serves a valid record with this staging area's descriptor.
    static serve_fn serving(staging_area &area);

    // Bytes received on each finished or live connection, in accept order.
    std::vector<std::string> received();
    // Waits (bounded) until n connections have reached end-of-file.
    bool wait_closed(size_t n, double timeout_s = 5);
    size_t accepted();
    // Writes n doorbell bytes on every live connection.
    void ring(size_t n = 1);
    // Closes the source's end of every live connection.
    void hang_up();

private:
    void accept_loop();
    struct conn_state {
        int fd = -1;
        std::string bytes;
        bool closed = false;
    };
    serve_fn serve_;
    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<conn_state> conns_;
    std::vector<std::thread> workers_;
};

// Descriptors of this process whose link names the fixture's staging
// object, apart from the one in except.
int staging_links(int except = -1);
std::vector<int> staging_fds(int except = -1);

double now_s();

// Captures what is written to descriptor 2 while it lives.
class stderr_capture {
public:
    stderr_capture();
    ~stderr_capture();
    std::string text();  // ends the capture
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;

private:
    int saved_ = -1;
    int file_ = -1;
    bool done_ = false;
    std::string text_;
};

// True in the child that run_logged_child started.
bool in_logged_child();
// Runs the current test again, in a child with WEBCAM_LOG set and env on
// top; the child shares this process's socket directory. Returns the
// child's result; the caller checks status 0.
owc_test::run_result run_logged_child(std::vector<std::pair<std::string, std::string>> env = {}, double timeout_s = 30);

}  // namespace owc_fix

// At the top of a test whose checks need the diagnostic log: the parent
// re-runs the test with the log on and reports the child's verdict.
#define OWC_RUN_WITH_LOG(...)                                                                   \
    do {                                                                                        \
        if (!owc_fix::in_logged_child()) {                                                      \
            owc_test::run_result child_ = owc_fix::run_logged_child(__VA_ARGS__);               \
            EXPECT_EQ(child_.status, 0) << child_.out << "\n--- stderr ---\n" << child_.err;    \
            EXPECT_NE(child_.out.find("[  PASSED  ] 1 test"), std::string::npos) << child_.out; \
            return;                                                                             \
        }                                                                                       \
    } while (0)
