// SPDX-License-Identifier: LGPL-2.1-or-later
#include <errno.h>
#include <stdint.h>

#include "core/core.h"
#include "source/source_client.h"
#include "v4l2/v4l2_device.h"

namespace owc {

namespace {

struct read_call {
    void *buf;
    uint32_t count;
    bool started;
};

// The first read starts streaming by itself, after the frames already
// published.
int read_prepare_locked(frame_wait &w, device_slot &d) OWC_REQUIRES(d.lock) {
    device_record &h = d.handle;
    read_call &r = *static_cast<read_call *>(w.context);
    if (!r.started) {
        r.started = true;
        // read() takes frames from the staging area, so the source must
        // stage them for this connection too.
        const bool pool_was_active = pool_stop_for_read_locked(d);
        if (!h.streaming || pool_was_active) {
            OWC_LOG(kInfo, wc_read_common, "fd %d: read() capture: frames arrive by copy from the staging area", h.fd);
            staging_populate(&h);
        }
        if (!h.streaming) {
            h.last_seq = source_current_seq(&h);
            h.streaming = 1;
        }
    }
    const uint32_t limit = frame_bytes_limit(&h);
    w.dst = r.buf;
    w.dst_len = r.count > limit ? limit : r.count;
    return 0;
}

int read_copy_locked(frame_wait &w, device_slot &d) OWC_REQUIRES(d.lock) {
    return read_latest_frame(&d.handle, w.dst, w.dst_len, &w.len, &w.timestamp_ns, true);
}

void read_delivered_locked(frame_wait &, [[maybe_unused]] device_slot &d) OWC_REQUIRES(d.lock) {}

}  // namespace

ssize_t wc_read_common(int fd, void *buf, size_t count, int *handled) {
    *handled = 0;
    uint32_t generation;
    device_slot *d = lookup_device(fd, &generation);
    if (d == nullptr)
        return -1;
    *handled = 1;
    own_connection_if_inherited(fd);
    read_call r{buf, count > UINT32_MAX ? UINT32_MAX : (uint32_t)count, false};
    frame_wait w{read_prepare_locked, read_copy_locked, read_delivered_locked, 0, &r};
    const long result = wait_for_frame(fd, d, generation, w);
    if (result == 1)
        return (ssize_t)w.len;
    if (result < 0) {
        errno = (int)-result;
        return -1;
    }
    return 0;  // the frame source closed while the read waited
}

}  // namespace owc
