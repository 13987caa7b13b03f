// SPDX-License-Identifier: LGPL-2.1-or-later
// Zero-copy delivery (the extension documented in ondrave/protocol/wire.h): the
// capture pool is offered to the frame source, which writes frames straight
// into the buffers the application has queued. A dequeue then hands over
// the head buffer as it is, or copies into it only when the newest frame is
// elsewhere (the staging area, or another buffer while the application
// lags), so that the oldest queued buffer always carries the newest unseen
// frame, exactly as on the copy path.
//
// Every function runs with the device's lock held, on a record whose pool
// was offered by this process: a forked child never touches the parent's
// state words.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "core/core.h"
#include "ondrave/protocol/clock.h"
#include "ondrave/protocol/fd_passing.h"
#include "source/source_client.h"

namespace owc {

namespace {

// How long STREAMOFF waits for a buffer the source is writing: the
// producer's write of one frame. Against a deadline, since each pause may
// last longer than asked.
constexpr uint64_t kFillingWaitNs = 20 * 1000 * 1000;
constexpr uint64_t kFillingPauseNs = 100 * 1000;
constexpr int kDequeueAttempts = 4;

enum delivery_path : uint32_t { kPathZeroCopy = 1, kPathCopy = 2, kPathBehind = 4 };

owc_pool_buffer &state_of(const device_record *h, uint32_t i) {
    return h->pool_control->buffers[i];
}

uint32_t load_state(const device_record *h, uint32_t i) {
    return __atomic_load_n(&state_of(h, i).state, __ATOMIC_ACQUIRE);
}

bool move_state(const device_record *h, uint32_t i, uint32_t from, uint32_t to) {
    return __atomic_compare_exchange_n(&state_of(h, i).state, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

// The head buffer becomes ours to write; false while the source fills it.
bool claim(const device_record *h, uint32_t i) {
    for (;;) {
        const uint32_t s = load_state(h, i);
        if (s == OWC_BUFFER_FILLING)
            return false;
        if (s == OWC_BUFFER_IDLE || move_state(h, i, s, OWC_BUFFER_IDLE))
            return true;
    }
}

void give_back(const device_record *h, uint32_t i) {
    __atomic_store_n(&state_of(h, i).state, (uint32_t)OWC_BUFFER_QUEUED, __ATOMIC_RELEASE);
}

uint32_t ring_at(const device_record *h, uint32_t k) {
    return h->queue[(h->queue_head + k) % h->buf_count];
}

// Filled buffers whose frame is no newer than the last delivered one go
// back to the source, keeping their place in the queue.
void recycle_stale(const device_record *h) {
    for (uint32_t k = 0; k < h->queue_count; ++k) {
        const uint32_t b = ring_at(h, k);
        if (load_state(h, b) == OWC_BUFFER_FILLED &&
            __atomic_load_n(&state_of(h, b).frame_seq, __ATOMIC_RELAXED) <= h->last_seq)
            move_state(h, b, OWC_BUFFER_FILLED, OWC_BUFFER_QUEUED);
    }
}

void log_path(device_record *h, uint32_t path) {
    if ((h->paths_logged & path) != 0)
        return;
    h->paths_logged |= path;
    if (path == kPathZeroCopy)
        OWC_LOG(kInfo, log_path, "fd %d: frames arrive zero-copy in the capture buffers", h->fd);
    else if (path == kPathBehind)
        OWC_LOG(kInfo, log_path,
                "fd %d: dequeues fall behind the source; the newest frame is copied into the oldest queued buffer",
                h->fd);
    else
        OWC_LOG(kInfo, log_path, "fd %d: frames arrive by copy from the staging area", h->fd);
}

}  // namespace

bool pool_offerable(const device_record *h) {
    return g_zero_copy_off == 0 && (h->config.features & OWC_FEATURE_BUFFER_POOLS) != 0;
}

size_t pool_control_size() {
    return sizeof(owc_pool_control);
}

bool pool_in_use(const device_record *h) {
    return h->pool_control != nullptr && h->pool_pid == current_pid();
}

int pool_offer_locked(device_slot &d, int pool_fd, uint8_t *base) {
    device_record *h = &d.handle;
    owc_pool_control *control = reinterpret_cast<owc_pool_control *>(base + (uint64_t)h->buf_count * h->buf_size);
    memset(control, 0, sizeof *control);
    control->magic = OWC_POOL_CONTROL_MAGIC;

    fcntl_fn fcntl_real = current(real_fcntl);
    if (fcntl_real == nullptr || fcntl_real(pool_fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
        OWC_LOG(kWarn, pool_offer_locked, "fd %d: copy delivery: cannot seal the buffer pool: %s", h->fd,
                strerror(errno));
        return -1;
    }
    owc_pool_offer offer{};
    offer.magic = OWC_POOL_OFFER_MAGIC;
    offer.buf_count = h->buf_count;
    offer.buf_size = h->buf_size;
    offer.control_offset = (uint64_t)h->buf_count * h->buf_size;
    const ssize_t n = owc_send_with_fd(h->fd, &offer, sizeof offer, pool_fd, MSG_DONTWAIT);
    if (n != (ssize_t)sizeof offer) {
        OWC_LOG(kWarn, pool_offer_locked, "fd %d: copy delivery: the buffer pool offer was not sent: %s", h->fd,
                n < 0 ? strerror(errno) : "short write");
        return -1;
    }
    h->pool_control = control;
    h->pool_ticket = 0;
    h->pool_pid = current_pid();
    h->paths_logged = 0;
    OWC_LOG(kInfo, pool_offer_locked, "fd %d: %u buffers offered to the frame source for zero-copy delivery", h->fd,
            h->buf_count);
    return 0;
}

void pool_withdraw(device_record *h) {
    if (!pool_in_use(h)) {
        h->pool_control = nullptr;
        return;
    }
    __atomic_store_n(&h->pool_control->active, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&h->pool_control->withdrawn, 1u, __ATOMIC_RELEASE);
    h->pool_control = nullptr;
}

void pool_queue_locked(device_slot &d, uint32_t index) {
    device_record *h = &d.handle;
    if (!pool_in_use(h))
        return;
    __atomic_store_n(&state_of(h, index).ticket, ++h->pool_ticket, __ATOMIC_RELAXED);
    give_back(h, index);
}

void pool_start_locked(device_slot &d) {
    device_record *h = &d.handle;
    if (!pool_in_use(h))
        return;
    recycle_stale(h);
    __atomic_store_n(&h->pool_control->active, 1u, __ATOMIC_RELEASE);
}

// Every buffer becomes the application's again. One that the source is
// writing is waited for (boundedly), so that the source's write never lands
// in a buffer the application owns.
void pool_stop_locked(device_slot &d) {
    device_record *h = &d.handle;
    if (!pool_in_use(h))
        return;
    __atomic_store_n(&h->pool_control->active, 0u, __ATOMIC_RELEASE);
    uint64_t deadline = 0;  // set when the first write in progress is seen
    for (uint32_t i = 0; i < h->buf_count; ++i) {
        for (;;) {
            const uint32_t s = load_state(h, i);
            if (s == OWC_BUFFER_IDLE)
                break;
            if (s == OWC_BUFFER_FILLING) {
                const uint64_t now = owc_monotonic_ns();
                if (deadline == 0)
                    deadline = now + kFillingWaitNs;
                if (now < deadline) {
                    const uint64_t pause = deadline - now < kFillingPauseNs ? deadline - now : kFillingPauseNs;
                    const timespec ts{0, (long)pause};
                    nanosleep(&ts, nullptr);
                    continue;
                }
            }
            if (move_state(h, i, s, OWC_BUFFER_IDLE))
                break;
        }
    }
}

bool pool_stop_for_read_locked(device_slot &d) {
    device_record *h = &d.handle;
    if (!pool_in_use(h) || __atomic_load_n(&h->pool_control->active, __ATOMIC_ACQUIRE) == 0)
        return false;
    __atomic_store_n(&h->pool_control->active, 0u, __ATOMIC_RELEASE);
    return true;
}

int pool_dequeue_locked(device_slot &d, uint32_t dst_len, uint32_t *out_len, uint64_t *out_ts) {
    device_record *h = &d.handle;
    const uint32_t head = h->queue[h->queue_head];
    uint8_t *const dst = h->buf_base + (uint64_t)head * h->buf_size;
    for (int attempt = 0; attempt < kDequeueAttempts; ++attempt) {
        recycle_stale(h);
        int newest = -1;
        uint64_t newest_seq = h->last_seq;
        bool filling = false;
        for (uint32_t k = 0; k < h->queue_count; ++k) {
            const uint32_t b = ring_at(h, k);
            const uint32_t s = load_state(h, b);
            filling |= s == OWC_BUFFER_FILLING;
            if (s != OWC_BUFFER_FILLED)
                continue;
            const uint64_t seq = __atomic_load_n(&state_of(h, b).frame_seq, __ATOMIC_RELAXED);
            if (seq > newest_seq) {
                newest = (int)b;
                newest_seq = seq;
            }
        }

        if (staged_seq(h) > newest_seq) {
            // The staging area is ahead; a frame on its way into a buffer
            // is announced by the doorbell soon.
            if (filling || !claim(h, head))
                return 0;
            const int r = read_latest_frame(h, dst, dst_len, out_len, out_ts);
            if (r != 1) {
                give_back(h, head);
                return r;
            }
            recycle_stale(h);
            log_path(h, kPathCopy);
            return 1;
        }
        if (newest < 0)
            return 0;

        const uint32_t from = (uint32_t)newest;
        if (from == head) {
            if (!move_state(h, head, OWC_BUFFER_FILLED, OWC_BUFFER_IDLE))
                continue;  // the source took it back for a newer frame
        } else {
            // The application lags: the newest frame is further down the
            // queue. Copy it into the head, as the copy path would.
            if (!claim(h, head))
                return 0;
            if (!move_state(h, from, OWC_BUFFER_FILLED, OWC_BUFFER_IDLE)) {
                give_back(h, head);
                continue;
            }
        }
        // The buffer is ours now: what the source wrote is stable.
        const owc_pool_buffer &st = state_of(h, from);
        uint32_t len = __atomic_load_n(&st.bytesused, __ATOMIC_RELAXED);
        if (len > dst_len)
            len = dst_len;
        *out_len = len;
        *out_ts = __atomic_load_n(&st.timestamp_ns, __ATOMIC_RELAXED);
        h->last_seq = __atomic_load_n(&st.frame_seq, __ATOMIC_RELAXED);
        if (from != head) {
            memcpy(dst, h->buf_base + (uint64_t)from * h->buf_size, len);
            give_back(h, from);
            log_path(h, kPathBehind);
        } else {
            log_path(h, kPathZeroCopy);
        }
        recycle_stale(h);
        return 1;
    }
    return 0;
}

}  // namespace owc
