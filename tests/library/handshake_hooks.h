// SPDX-License-Identifier: LGPL-2.1-or-later
// Counting stand-ins for libc calls that the library makes internally. The
// test executable exports them (see CMakeLists.txt), so the dynamic linker
// binds the preloaded library's calls to them; each forwards to the next
// definition. Tests reset the counters right before the step they observe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace owc_hooks {

extern std::atomic<int> connect_calls;
extern std::atomic<int> usleep_calls;
extern std::atomic<long> usleep_total_us;
extern std::atomic<int> recv_calls;
// While set, send() waits (bounded) for release_send before forwarding.
extern std::atomic<bool> hold_send;
extern std::atomic<bool> release_send;

// Results of recv() calls on one descriptor, while recording.
void record_recv(int fd);
std::vector<ssize_t> recorded_recv();

void reset();

}  // namespace owc_hooks
