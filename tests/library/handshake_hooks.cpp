// SPDX-License-Identifier: LGPL-2.1-or-later
#include "handshake_hooks.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace owc_hooks {

// Counts or delays connect, usleep, recv and send, then forwards to the next definition found with
// dlsym. The counters and switches are atomic because library calls and fixture threads can reach
// them at once, while the recorded recv results are kept under a mutex. A test calls reset() first
// and sets hold_send or record_recv() afterwards, since reset() switches both off.
std::atomic<int> connect_calls{0};
std::atomic<int> usleep_calls{0};
std::atomic<long> usleep_total_us{0};
std::atomic<int> recv_calls{0};
std::atomic<bool> hold_send{false};
std::atomic<bool> release_send{false};

namespace {
std::atomic<int> recorded_fd{-1};
std::mutex recorded_mutex;
std::vector<ssize_t> recorded;

template <typename Fn>
Fn next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

void record_recv(int fd) {
    std::lock_guard<std::mutex> lock(recorded_mutex);
    recorded.clear();
    recorded_fd = fd;
}

std::vector<ssize_t> recorded_recv() {
    std::lock_guard<std::mutex> lock(recorded_mutex);
    return recorded;
}

// Recorded results stay readable after this; record_recv() is what clears them.
void reset() {
    connect_calls = 0;
    usleep_calls = 0;
    usleep_total_us = 0;
    recv_calls = 0;
    hold_send = false;
    release_send = false;
    recorded_fd = -1;
}

}  // namespace owc_hooks

using namespace owc_hooks;

extern "C" {

int connect(int fd, const sockaddr *addr, socklen_t len) {
    // Looked up once, on the first call. RTLD_NEXT skips this definition, which would otherwise
    // call itself.
    static auto real = next<int (*)(int, const sockaddr *, socklen_t)>("connect");
    ++connect_calls;
    return real(fd, addr, len);
}

int usleep(useconds_t us) {
    static auto real = next<int (*)(useconds_t)>("usleep");
    ++usleep_calls;
    usleep_total_us += (long)us;
    return real(us);
}

ssize_t recv(int fd, void *buf, size_t len, int flags) {
    static auto real = next<ssize_t (*)(int, void *, size_t, int)>("recv");
    ++recv_calls;
    const ssize_t n = real(fd, buf, len, flags);
    if (fd == recorded_fd.load()) {
        // The lock and push_back may change errno, which the caller still has to read.
        const int saved = errno;
        std::lock_guard<std::mutex> lock(recorded_mutex);
        recorded.push_back(n);
        errno = saved;
    }
    return n;
}

ssize_t send(int fd, const void *buf, size_t len, int flags) {
    static auto real = next<ssize_t (*)(int, const void *, size_t, int)>("send");
    if (hold_send) {
        // At most 5000 waits of 1 ms, about five seconds. nanosleep keeps them out of
        // usleep_calls.
        for (int i = 0; i < 5000 && !release_send; ++i) {
            timespec ts{0, 1000000};
            nanosleep(&ts, nullptr);
        }
    }
    return real(fd, buf, len, flags);
}

}  // extern "C"
