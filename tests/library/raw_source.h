// A bare frame source written from the wire format alone: it sends exactly
// the wc_config a test crafts (any slot_size, sizeimage 0, any fourcc) with a
// staging memory file, and publishes raw bytes by the seqlock protocol. For
// what our publisher cannot be told to send; everything else uses
// owc_test::frame_source.
#pragma once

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
#include "ondrave/fd_passing.h"
#include "ondrave/wire.h"

namespace owc_test {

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

        staging_fd_ = memfd_create("owc-raw-staging", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (staging_fd_ < 0 || ftruncate(staging_fd_, (off_t)size_) != 0 ||
            fcntl(staging_fd_, F_ADD_SEALS, F_SEAL_SHRINK) != 0)
            throw std::runtime_error("raw source: staging file");
        void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, staging_fd_, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("raw source: staging mapping");
        base_ = static_cast<uint8_t *>(p);

        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_ = socket_path();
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

    // Writes len bytes into the slot after the newest one, publishes it
    // with the next sequence number and rings every connection. Returns the
    // sequence number.
    uint64_t publish(const void *data, uint32_t len, uint64_t timestamp_ns = 0) {
        const uint32_t slot = next_seq_ == 1 ? 0 : (header()->latest_slot + 1) % config_.n_slots;
        const uint64_t seq = next_seq_++;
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

    // Publishes a whole test frame (fill_test_frame) of slot_size bytes.
    uint64_t publish_test_frame(uint64_t timestamp_ns = 0) {
        std::vector<uint8_t> frame(config_.slot_size);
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

    // Waits (bounded) until n connections got their configuration.
    size_t wait_consumers(size_t n, double timeout_s = 5) {
        for (int i = 0; i < timeout_s * 1000; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (conns_.size() >= n)
                    return conns_.size();
            }
            usleep(1000);
        }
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

    void serve() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            if (owc_send_with_fd(c, &config_, sizeof config_, staging_fd_, 0) != (ssize_t)sizeof config_) {
                close(c);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            conns_.push_back(c);  // the one-byte acknowledgement stays unread
        }
    }

    wc_config config_;
    size_t size_ = 0;
    int staging_fd_ = -1;
    uint8_t *base_ = nullptr;
    int listen_fd_ = -1;
    std::string path_;
    uint64_t next_seq_ = 1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> conns_;
    std::thread thread_;
};

}  // namespace owc_test
