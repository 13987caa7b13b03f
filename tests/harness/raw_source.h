// SPDX-License-Identifier: LGPL-2.1-or-later
// A bare frame source written from the frame-source contract alone, as a
// third party would write one: a source without buffer pools (no feature
// bits, pool offers left unread), a staging memory file that is not sealed
// and cannot be (unless a test asks for a sealed one), and frames published by the
// seqlock protocol. It sends exactly the wc_config a test crafts (any
// slot_size, sizeimage 0, any fourcc). Tests use it for what our publisher
// cannot be told to send, and owc_test::frame_source runs on it when
// OWC_TEST_SOURCE=contract (the ".contract" runs of the library suites).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "ondrave/protocol/fd_passing.h"
#include "ondrave/protocol/wire.h"

namespace owc_test {

inline constexpr const char *kRawStagingName = "owc-raw-staging";

enum class staging_seal {
    none,      // memfd created without MFD_ALLOW_SEALING: it can never be sealed
    sealable,  // MFD_ALLOW_SEALING, left unsealed
    shrink,    // sealed against shrinking, as our publisher does
};

// A memory file of size bytes, sealed as asked; -1 on failure.
inline int make_staging_file(const char *name, size_t size, staging_seal seal) {
    const int fd = memfd_create(name, seal == staging_seal::none ? MFD_CLOEXEC : MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    if (ftruncate(fd, (off_t)size) != 0 ||
        (seal == staging_seal::shrink && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// What test staging objects are by default: unsealed under
// contract_source_on(), else sealed as our publisher's.
inline staging_seal default_staging_seal() {
    return contract_source_on() ? staging_seal::none : staging_seal::shrink;
}

struct raw_config {
    uint32_t width = 64;
    uint32_t height = 32;
    uint32_t pixelformat = 0x56595559;  // YUYV
    uint32_t fps_num = 30;
    uint32_t fps_den = 1;
    uint32_t n_slots = 2;
    uint32_t slot_size = 64 * 32 * 2;
    uint32_t bytesperline = 64 * 2;
    uint32_t sizeimage = 0;
    staging_seal seal = staging_seal::none;
    std::string socket = socket_path();  // where to listen
};

class raw_source {
public:
    explicit raw_source(const raw_config &rc = {}) {
        memset(&config_, 0, sizeof config_);
        config_.magic = OWC_CONFIG_MAGIC;
        config_.version = OWC_CONFIG_VERSION;
        config_.width = rc.width;
        config_.height = rc.height;
        config_.pixelformat = rc.pixelformat;
        config_.fps_num = rc.fps_num;
        config_.fps_den = rc.fps_den;
        config_.n_slots = rc.n_slots;
        config_.slot_size = rc.slot_size;
        config_.slot_header_offset = OWC_STAGING_HEADER_SIZE;
        config_.slot_header_stride = OWC_SLOT_HEADER_SIZE;
        config_.data_offset = 4096;  // past the header and up to 4 slot headers
        config_.bytesperline = rc.bytesperline;
        config_.sizeimage = rc.sizeimage;
        size_ = config_.data_offset + (size_t)config_.n_slots * config_.slot_size;

        staging_fd_ = make_staging_file(kRawStagingName, size_, rc.seal);
        if (staging_fd_ < 0)
            throw std::runtime_error("raw source: staging file");
        void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, staging_fd_, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("raw source: staging mapping");
        base_ = static_cast<uint8_t *>(p);

        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_ = rc.socket;
        strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        unlink(path_.c_str());
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0)
            throw std::runtime_error("raw source: listen on " + path_);
        thread_ = std::thread([this] { serve(); });
    }

    ~raw_source() {
        stop_ = true;
        thread_.join();
        close_connections();
        close(listen_fd_);
        unlink(path_.c_str());
        munmap(base_, size_);
        close(staging_fd_);
    }
    raw_source(const raw_source &) = delete;
    raw_source &operator=(const raw_source &) = delete;

    const wc_config &config() const { return config_; }
    int staging_fd() const { return staging_fd_; }
    uint64_t frames() const { return next_seq_.load() - 1; }

    // Writes len bytes into the slot after the newest one, publishes it
    // with the next sequence number (or seq, when given) and rings every
    // connection. Returns the sequence number.
    uint64_t publish(const void *data, uint32_t len, uint64_t timestamp_ns = 0, uint64_t seq = 0) {
        const uint32_t slot = next_seq_ == 1 ? 0 : (header()->latest_slot + 1) % config_.n_slots;
        if (seq == 0)
            seq = next_seq_;
        next_seq_ = seq + 1;
        slot_header *sh = slot_of(slot);
        __atomic_store_n(&sh->seqlock, sh->seqlock + 1, __ATOMIC_RELEASE);
        memcpy(base_ + config_.data_offset + (uint64_t)slot * config_.slot_size, data,
               len < config_.slot_size ? len : config_.slot_size);
        sh->payload_len = len;
        sh->frame_seq = seq;
        sh->timestamp_ns = timestamp_ns != 0 ? timestamp_ns : now_ns();
        __atomic_store_n(&sh->seqlock, sh->seqlock + 1, __ATOMIC_RELEASE);
        set_latest(slot, seq);
        ring();
        return seq;
    }

    // Publishes a test frame (fill_test_frame) of length bytes, at most
    // slot_size.
    uint64_t publish_test_frame(uint64_t timestamp_ns = 0, uint32_t length = UINT32_MAX) {
        std::vector<uint8_t> frame(length < config_.slot_size ? length : config_.slot_size);
        fill_test_frame(frame.data(), (uint32_t)frame.size(), next_seq_);
        return publish(frame.data(), (uint32_t)frame.size(), timestamp_ns);
    }

    // Raw header write, for staging areas a well-behaved source never shows.
    void set_latest(uint32_t slot, uint64_t seq) {
        __atomic_store_n(&header()->latest_slot, slot, __ATOMIC_RELEASE);
        __atomic_store_n(&header()->latest_seq, seq, __ATOMIC_RELEASE);
    }
    slot_header *slot_of(uint32_t i) {
        return reinterpret_cast<slot_header *>(base_ + config_.slot_header_offset +
                                               (uint64_t)i * config_.slot_header_stride);
    }

    void ring() {
        std::lock_guard<std::mutex> lock(mutex_);
        const unsigned char bell = 1;
        for (int c : conns_)
            send(c, &bell, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    // The frame source goes away: every connection sees end of file.
    void close_connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int c : conns_)
            close(c);
        conns_.clear();
    }

    // Waits (bounded) until at least n connections got their configuration
    // and are still open.
    size_t wait_consumers(size_t n, double timeout_s = 5) {
        for (int i = 0; i < timeout_s * 1000 && consumers() < n; ++i)
            usleep(1000);
        return consumers();
    }
    // Connections that got their configuration and have not ended.
    size_t consumers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return conns_.size();
    }

private:
    staging_header *header() { return reinterpret_cast<staging_header *>(base_); }

    static uint64_t now_ns() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
    }

    // Accepts connections, and reads what consumers send (the
    // acknowledgement, anything else is discarded) until end of file.
    void serve() {
        while (!stop_) {
            std::vector<pollfd> polled{{listen_fd_, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (int c : conns_)
                    polled.push_back({c, POLLIN, 0});
            }
            if (poll(polled.data(), polled.size(), 20) <= 0)
                continue;
            for (size_t i = 1; i < polled.size(); ++i)
                if (polled[i].revents != 0)
                    read_or_drop(polled[i].fd);
            if ((polled[0].revents & POLLIN) == 0)
                continue;
            const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            if (owc_send_with_fd(c, &config_, sizeof config_, staging_fd_, 0) != (ssize_t)sizeof config_) {
                close(c);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            conns_.push_back(c);
        }
    }

    // Under the lock, so that a descriptor that close_connections() closed
    // (and the test may have reused) is never read.
    void read_or_drop(int c) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < conns_.size(); ++i) {
            if (conns_[i] != c)
                continue;
            unsigned char scratch[256];
            const ssize_t n = recv(c, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
                return;
            close(c);
            conns_.erase(conns_.begin() + (long)i);
            return;
        }
    }

    wc_config config_;
    size_t size_ = 0;
    int staging_fd_ = -1;
    uint8_t *base_ = nullptr;
    int listen_fd_ = -1;
    std::string path_;
    std::atomic<uint64_t> next_seq_{1};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> conns_;
    std::thread thread_;
};

}  // namespace owc_test
