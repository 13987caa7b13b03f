// SPDX-License-Identifier: LGPL-2.1-or-later
// The band pool: created on first use, never destroyed (helpers stay
// parked until the process ends, so nothing waits on them at exit), and
// made anew in a forked child, where the parent's helpers do not exist.

#include "band_pool.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>

namespace {

constexpr unsigned kDefaultThreads = 4;
constexpr const char *kThreadsVariable = "ONDRAVE_WEBCAM_SEND_THREADS";

std::mutex g_pool_mutex;
band_pool *g_pool = nullptr;  // leaked on purpose
pid_t g_pool_pid = 0;

// Threads that may convert one frame: ONDRAVE_WEBCAM_SEND_THREADS when it
// is a whole number from 1 to 64, else the default; never more than cores.
unsigned threads_wanted() {
    unsigned wanted = kDefaultThreads;
    if (const char *v = getenv(kThreadsVariable); v && *v) {
        char *end;
        long n = strtol(v, &end, 10);
        if (*end == '\0' && n >= 1 && n <= 64)
            wanted = unsigned(n);
    }
    unsigned cores = std::thread::hardware_concurrency();
    return std::max(1u, std::min(wanted, cores));
}

}  // namespace

band_pool::band_pool(int helpers) {
    scratch_.resize(size_t(helpers) + 1);
    // Helpers take no signals: they belong to the application's threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        for (int i = 1; i <= helpers; ++i)
            helpers_.emplace_back([this, i] { serve(i); });
    } catch (const std::system_error &) {
        // Fewer helpers than asked: the frame is shared among those that started.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void band_pool::take_bands(std::unique_lock<std::mutex> &lock, int thread) {
    while (next_ < bands_) {
        int band = next_++;
        void (*convert)(int, int, void *) = convert_;
        void *context = context_;
        lock.unlock();
        convert(band, thread, context);
        lock.lock();
        if (--pending_ == 0)
            done_.notify_one();
    }
}

void band_pool::serve(int thread) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        take_bands(lock, thread);
    }
}

void band_pool::run(int bands, void (*convert)(int, int, void *), void *context) {
    std::unique_lock<std::mutex> lock(m_);
    convert_ = convert;
    context_ = context;
    bands_ = bands;
    next_ = 0;
    pending_ = bands;
    ++generation_;
    wake_.notify_all();
    take_bands(lock, 0);
    done_.wait(lock, [&] { return pending_ == 0; });
}

band_lease lease_band_pool() {
    // A fork while another thread looks the pool up must not leave the
    // child's copy of the lock held by a thread it does not have.
    static std::once_flag at_fork;
    std::call_once(at_fork, [] {
        pthread_atfork([] { g_pool_mutex.lock(); }, [] { g_pool_mutex.unlock(); }, [] { g_pool_mutex.unlock(); });
    });
    band_lease lease;
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    if (g_pool == nullptr || g_pool_pid != getpid()) {
        unsigned helpers = threads_wanted() - 1;
        if (helpers == 0)
            return lease;
        try {
            g_pool = new band_pool(int(helpers));
        } catch (const std::exception &) {
            g_pool = nullptr;
            return lease;
        }
        g_pool_pid = getpid();
    }
    std::unique_lock<std::mutex> hold(g_pool->use_, std::try_to_lock);
    if (!hold.owns_lock() || g_pool->threads() < 2)
        return lease;
    lease.pool = g_pool;
    lease.hold = std::move(hold);
    return lease;
}
