// A few helper threads that convert bands of one frame beside the thread
// that sends it. One frame at a time: a send that finds the pool busy (a
// second source in another thread) converts alone.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class band_pool;

// The pool held for one frame; pool is null when there is none to use (one
// core, threads that cannot start, or busy).
struct band_lease {
    band_pool *pool = nullptr;
    std::unique_lock<std::mutex> hold;
};

band_lease lease_band_pool();

class band_pool {
public:
    // Bands a frame is cut into: the helpers and the calling thread.
    int bands() const { return int(helpers_.size()) + 1; }
    // Scratch of each band, sized before the slot opens (may throw).
    std::vector<uint8_t> &scratch(int band) { return scratch_[size_t(band)]; }
    // Calls convert(band, context) for every band, band 0 on the calling
    // thread, and returns when all are done.
    void run(void (*convert)(int band, void *context), void *context);

private:
    friend band_lease lease_band_pool();
    explicit band_pool(int helpers);
    void serve();

    std::mutex use_;  // held by the sender for the whole frame
    std::mutex m_;
    std::condition_variable wake_, done_;
    uint64_t generation_ = 0;
    int next_ = 0, pending_ = 0;
    void (*convert_)(int, void *) = nullptr;
    void *context_ = nullptr;
    std::vector<std::vector<uint8_t>> scratch_;
    std::vector<std::thread> helpers_;
};
