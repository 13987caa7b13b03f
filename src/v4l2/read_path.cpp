#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/socket.h>

#include "core/core.h"
#include "devices/devices.h"
#include "source/source_client.h"
#include "v4l2/v4l2_device.h"

namespace owc {

ssize_t wc_read_common(int fd, void *buf, size_t count, int *handled) {
    if (!fd_maybe_ours(fd)) {
        *handled = 0;
        return -1;
    }
    wc_handle *h = lock_handle_for_fd(fd);
    if (h == nullptr) {
        *handled = 0;
        return -1;
    }
    *handled = 1;
    // read() takes frames from the staging area, so the source must stage
    // them for this connection too.
    const bool pool_was_active = pool_stop_for_read_locked(h);
    if (!h->streaming || pool_was_active)
        OWC_LOG(kInfo, "fd %d: read() capture: frames arrive by copy from the staging area", h->fd);
    if (!h->streaming) {
        h->last_seq = source_current_seq(h);
        h->streaming = 1;
    }
    const bool nonblocking = (h->open_flags & O_NONBLOCK) != 0;
    const int sock = h->fd;
    const uint32_t limit = frame_bytes_limit(h);
    const uint32_t dst_len = count > limit ? limit : (uint32_t)count;
    for (;;) {
        const int closed = drain_doorbell(sock);
        uint32_t len = 0;
        uint64_t ts = 0;
        const int r = read_latest_frame(h, buf, dst_len, &len, &ts);
        int error = 0;
        if (r == 1) {
            pthread_mutex_unlock(&handles_mutex);
            return (ssize_t)len;
        }
        if (r < 0)
            error = EIO;
        else if (closed)
            error = ENODEV;
        else if (nonblocking)
            error = EAGAIN;
        pthread_mutex_unlock(&handles_mutex);
        if (error != 0) {
            errno = error;
            return -1;
        }
        unsigned char scratch[64];
        const ssize_t n = recv(sock, scratch, sizeof scratch, 0);
        if (n == 0)
            return 0;  // the frame source closed while we waited
        if (n < 0 && errno != EINTR)
            return -1;
        h = lock_handle_for_fd(fd);
        if (h == nullptr) {
            errno = EBADF;
            return -1;
        }
    }
}

}  // namespace owc
