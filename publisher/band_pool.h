// SPDX-License-Identifier: LGPL-2.1-or-later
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
    // Threads that convert: the helpers and the calling thread.
    int threads() const { return int(helpers_.size()) + 1; }
    // Scratch of each thread (0: the caller), sized before the slot opens
    // (may throw).
    std::vector<uint8_t> &scratch(int thread) { return scratch_[size_t(thread)]; }
    // Calls convert(band, thread, context) for bands 0..bands-1 on the
    // calling thread and the helpers, each band taken by whichever thread
    // is free, and returns when all are done. More bands than threads keep
    // a helper the scheduler set aside from holding up the whole frame.
    void run(int bands, void (*convert)(int band, int thread, void *context), void *context);

private:
    friend band_lease lease_band_pool();
    explicit band_pool(int helpers);
    void serve(int thread);
    // Takes and converts bands until none is left; called with m_ held.
    void take_bands(std::unique_lock<std::mutex> &lock, int thread);

    std::mutex use_;  // held by the sender for the whole frame
    std::mutex m_;
    std::condition_variable wake_, done_;
    uint64_t generation_ = 0;
    int bands_ = 0, next_ = 0, pending_ = 0;
    void (*convert_)(int, int, void *) = nullptr;
    void *context_ = nullptr;
    std::vector<std::vector<uint8_t>> scratch_;
    std::vector<std::thread> helpers_;
};
