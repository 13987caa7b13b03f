// SPDX-License-Identifier: LGPL-2.1-or-later
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include "ondrave/protocol/clock.h"
#include "source/source_client.h"
#include "v4l2/v4l2_device.h"

namespace owc {

namespace {

int64_t monotonic_ms() {
    return (int64_t)(owc_monotonic_ns() / 1000000);
}

// Waits for one doorbell byte on sock: 1 when one came, 0 when the frame
// source closed its end, -errno otherwise (-EAGAIN after kSourceTimeoutMs
// without a doorbell). Signals do not restart the time: the deadline is
// fixed once per wait.
int wait_for_doorbell(int sock) {
    const int64_t deadline = monotonic_ms() + kSourceTimeoutMs;
    for (;;) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0)
            return -EAGAIN;
        pollfd p{sock, POLLIN, 0};
        const int ready = poll(&p, 1, (int)left);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (ready == 0)
            return -EAGAIN;
        unsigned char scratch[64];
        const ssize_t n = recv(sock, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0)
            return 1;
        if (n == 0)
            return 0;
        if (errno != EAGAIN && errno != EINTR)
            return -errno;
        // Another thread took the byte first: wait on, same deadline.
    }
}

}  // namespace

long wait_for_frame(int fd, device_slot *d, uint32_t generation, frame_wait &w) {
    for (;;) {
        int copied;
        bool closed;
        bool nonblocking;
        int sock;
        {
            scoped_lock guard(d->lock);
            if (!holds_record(*d, generation))
                return -EBADF;
            if (const int e = w.prepare_locked(w, *d))
                return e;
            device_record &h = d->handle;
            closed = drain_doorbell(h.fd) == 1;
            copied = w.copy_locked(w, *d);
            if (copied == 1) {
                w.delivered_locked(w, *d);
                return 1;
            }
            nonblocking = (h.open_flags & O_NONBLOCK) != 0;
            sock = h.fd;
        }
        if (copied == kDestinationFault)
            return -EFAULT;
        if (copied < 0)
            return -EIO;
        if (closed)
            return -ENODEV;
        if (nonblocking)
            return -EAGAIN;
        const int woke = wait_for_doorbell(sock);
        if (woke == 0)
            return w.closed_while_waiting;
        if (woke < 0)
            return woke;
        d = find_device(fd, &generation);
        if (d == nullptr)
            return -EBADF;
    }
}

}  // namespace owc
