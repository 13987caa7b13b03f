// SPDX-License-Identifier: LGPL-2.1-or-later
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/core.h"
#include "source/source_client.h"
#include "v4l2/v4l2_device.h"

namespace owc {

namespace {

// Keeps each handle's capture buffers in one memfd, laid out back to back, and answers the V4L2
// buffer calls on top of it. Allocation creates and maps the memory, queueing puts buffer indexes
// into a ring in the device record, and a dequeue waits for a frame, fills the buffer at the
// ring's head and pops it. An application requests buffers, queues them and starts streaming
// before it can dequeue. Functions ending in _locked need the slot's lock held; vidioc_dqbuf,
// wc_pool_mapping_fd and release_pools_in_range do not expect it from their caller.
constexpr uint32_t kCapture = V4L2_BUF_TYPE_VIDEO_CAPTURE;
constexpr uint32_t kMmap = V4L2_MEMORY_MMAP;
constexpr uint64_t kNsPerSec = 1000000000ull;

}  // namespace

// The mask works because a page size is a power of two. With 4096-byte pages, 4097 becomes 8192,
// 4096 stays as it is and 0 stays 0.
size_t round_up_page(size_t n) {
    long p = sysconf(_SC_PAGESIZE);
    if (p <= 0)
        p = 4096;
    return (n + (size_t)p - 1) & ~((size_t)p - 1);
}

// The withdrawal comes first, while the mapping, the descriptor and pool_control are still in
// place; forget_buffers clears all three.
void release_buffers(device_record *h) {
    pool_withdraw(h);
    forget_buffers(h);
}

// Can be repeated: a null base and a descriptor of -1 mark what is already gone.
void forget_buffers(device_record *h) {
    h->pool_control = nullptr;
    if (h->buf_base != nullptr) {
        munmap(h->buf_base, (size_t)h->pool_map_size);
        h->buf_base = nullptr;
    }
    if (h->buf_fd >= 0) {
        real_close(h->buf_fd);
        h->buf_fd = -1;
    }
    // With a count of zero, querybuf_locked and qbuf_locked refuse every index, so nothing reaches
    // the unmapped memory through them.
    h->buf_count = 0;
    h->buf_size = 0;
    h->queue_head = 0;
    h->queue_count = 0;
    h->streaming = 0;
}

void release_device(device_record *record) {
    release_buffers(record);
    source_release(record);
}

// Returns 0, or -1 after logging. The old pool is dropped before the new one is made, so a failure
// leaves the handle with no buffers rather than the previous ones.
int allocate_buffers_locked(device_slot &d, uint32_t count) OWC_REQUIRES(d.lock) {
    device_record *h = &d.handle;
    release_buffers(h);
    const size_t size = round_up_page(h->config.slot_size);
    // A pool offered for zero-copy delivery carries its control record in a
    // page after the buffers and is sealed against shrinking.
    const bool offer = pool_offerable(h);
    // Through the exported syscall(), which forwards memfd_create without
    // taking a lock.
    int fd = (int)syscall(SYS_memfd_create, "ondrave-webcam-buffers", MFD_CLOEXEC | (offer ? MFD_ALLOW_SEALING : 0));
    if (fd < 0) {
        OWC_LOG(kError, allocate_buffers_locked, "memfd_create failed: %s", strerror(errno));
        return -1;
    }
    // For example, 4 buffers with a slot size of 5000 and 4096-byte pages take 4 * 8192 = 32768
    // bytes, plus the rounded-up control size when the pool is offered.
    const uint64_t total = (uint64_t)count * size + (offer ? round_up_page(pool_control_size()) : 0);
    // A new memfd is empty; touching a mapping of it before it is given a length would raise
    // SIGBUS.
    if (ftruncate(fd, (off_t)total) != 0) {
        OWC_LOG(kError, allocate_buffers_locked, "ftruncate(%zu) failed: %s", (size_t)total, strerror(errno));
        real_close(fd);
        return -1;
    }
    void *base = real_mmap(nullptr, (size_t)total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        OWC_LOG(kError, allocate_buffers_locked, "mmap buffers failed: %s", strerror(errno));
        real_close(fd);
        return -1;
    }
    // The record is filled in only once every step has succeeded, so the error paths above have
    // just the local descriptor to close.
    h->buf_fd = fd;
    h->buf_base = static_cast<uint8_t *>(base);
    h->buf_size = size;
    h->buf_count = count;
    h->pool_map_size = total;
    for (uint32_t i = 0; i < count; ++i)
        h->buf_queued[i] = 0;
    if (offer)
        pool_offer_locked(d, fd, h->buf_base);
    else
        OWC_LOG(kInfo, allocate_buffers_locked, "fd %d: copy delivery: %s", h->fd,
                g_zero_copy_off ? "zero-copy switched off by " OWC_ENV_ZERO_COPY "=0"
                                : "the frame source does not take buffer pools");
    return 0;
}

int reqbufs_locked(device_slot &d, v4l2_requestbuffers *req) OWC_REQUIRES(d.lock) {
    device_record *h = &d.handle;
    if (req == nullptr)
        return -EFAULT;
    if (req->type != kCapture || req->memory != kMmap)
        return -EINVAL;
    if (req->count == 0) {
        // A count of zero frees the pool, and through forget_buffers also ends streaming and
        // empties the queue.
        release_buffers(h);
    } else {
        // The count is clamped, not refused, and the number really allocated is written back for
        // the application to read.
        uint32_t n = req->count < kMinBuffers ? kMinBuffers : req->count > kMaxBuffers ? kMaxBuffers : req->count;
        if (allocate_buffers_locked(d, n) != 0)
            return -ENOMEM;
        req->count = n;
    }
    req->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
    return 0;
}

int querybuf_locked(device_slot &d, v4l2_buffer *buf) OWC_REQUIRES(d.lock) {
    device_record *h = &d.handle;
    if (buf == nullptr)
        return -EFAULT;
    if (buf->type != kCapture || buf->index >= h->buf_count)
        return -EINVAL;
    // Saved because the memset below wipes the caller's structure, index included.
    const uint32_t index = buf->index;
    memset(buf, 0, sizeof *buf);
    buf->index = index;
    buf->type = kCapture;
    buf->memory = kMmap;
    buf->length = (uint32_t)h->buf_size;
    // The offset is the buffer's place in the memfd, which wc_pool_mapping_fd checks when the
    // application maps it: index 2 with 8192-byte buffers gives 16384.
    buf->m.offset = (uint32_t)(index * h->buf_size);
    buf->flags = h->buf_queued[index] == 1 ? V4L2_BUF_FLAG_QUEUED : 0;
    buf->field = V4L2_FIELD_NONE;
    return 0;
}

int qbuf_locked(device_slot &d, v4l2_buffer *buf) OWC_REQUIRES(d.lock) {
    device_record *h = &d.handle;
    if (buf == nullptr)
        return -EFAULT;
    if (buf->type != kCapture || buf->memory != kMmap || buf->index >= h->buf_count)
        return -EINVAL;
    // Refusing a buffer that is already queued keeps queue_count at or below buf_count, so the
    // ring cannot overwrite an entry.
    if (h->buf_queued[buf->index] == 1)
        return -EINVAL;
    h->buf_queued[buf->index] = 1;
    // The tail wraps: with 4 buffers, head 3 and 2 queued, the new index goes into slot (3 + 2) %
    // 4 = 1.
    h->queue[(h->queue_head + h->queue_count) % h->buf_count] = buf->index;
    h->queue_count += 1;
    pool_queue_locked(d, buf->index);
    buf->flags |= V4L2_BUF_FLAG_QUEUED;
    return 0;
}

int streamon_locked(device_slot &d, const int *type) OWC_REQUIRES(d.lock) {
    device_record *h = &d.handle;
    if (type == nullptr || *type != (int)kCapture)
        return -EINVAL;
    if (h->buf_fd < 0)
        return -EINVAL;
    h->streaming = 1;
    h->last_seq = source_current_seq(h);
    drain_doorbell(h->fd);
    pool_start_locked(d);
    // Every page of the pool is mapped in now (allocated, the first time),
    // so that no dequeue, and no write of the source's, takes page faults:
    // the application starts streaming right after this, and a fresh 4K
    // pool costs tens of milliseconds in faults wherever they are taken.
    // A handle whose frames are copied also needs the staging area's pages.
    if (!pool_in_use(h))
        staging_populate(h);
    // The result is ignored because this only saves time: where the kernel lacks this advice,
    // pages are faulted in on first touch.
    madvise(h->buf_base, (size_t)h->pool_map_size, MADV_POPULATE_WRITE);
    return 0;
}

// Every queued buffer goes back to the application, but the pool stays allocated. Buffers must be
// queued again before a dequeue can succeed.
int streamoff_locked(device_slot &d, const int *type) OWC_REQUIRES(d.lock) {
    device_record *h = &d.handle;
    if (type == nullptr || *type != (int)kCapture)
        return -EINVAL;
    pool_stop_locked(d);
    h->streaming = 0;
    h->queue_head = 0;
    h->queue_count = 0;
    for (uint32_t i = 0; i < h->buf_count; ++i)
        h->buf_queued[i] = 0;
    return 0;
}

namespace {

// What a dequeue keeps across the wait and fills in after the unlock.
struct dequeue {
    // The caller's own structure, read during the wait and written only after a frame was
    // delivered.
    const v4l2_buffer *request;
    uint32_t index;
    uint32_t sequence;
    uint64_t buf_size;
};

// Picks the head buffer as the destination without popping it, so a wait that ends without a frame
// leaves the queue as it was.
int dequeue_prepare_locked(frame_wait &w, device_slot &d) OWC_REQUIRES(d.lock) {
    device_record &h = d.handle;
    dequeue &q = *static_cast<dequeue *>(w.context);
    if (!h.streaming)
        return -EINVAL;
    if (q.request == nullptr)
        return -EFAULT;
    if (q.request->memory != kMmap)
        return -EINVAL;
    if (h.queue_count == 0)
        return -EINVAL;  // never wait with nothing queued
    q.index = h.queue[h.queue_head];
    q.buf_size = h.buf_size;
    const uint32_t limit = frame_bytes_limit(&h);
    w.dst = h.buf_base + (uint64_t)q.index * h.buf_size;
    // The smaller of the buffer and the frame limit, so a copy cannot run into the next buffer.
    w.dst_len = h.buf_size < limit ? (uint32_t)h.buf_size : limit;
    return 0;
}

// Straight into the head buffer when the source delivers into the pool,
// else a copy out of the staging area.
int dequeue_copy_locked(frame_wait &w, device_slot &d) OWC_REQUIRES(d.lock) {
    device_record &h = d.handle;
    if (pool_in_use(&h))
        return pool_dequeue_locked(d, w.dst_len, &w.len, &w.timestamp_ns);
    return read_latest_frame(&h, w.dst, w.dst_len, &w.len, &w.timestamp_ns);
}

// Pops the head and marks q.index as dequeued; the two agree only while the head has not moved
// since dequeue_prepare_locked read it.
void dequeue_delivered_locked(frame_wait &w, device_slot &d) OWC_REQUIRES(d.lock) {
    device_record &h = d.handle;
    dequeue &q = *static_cast<dequeue *>(w.context);
    h.queue_head = (h.queue_head + 1) % h.buf_count;
    h.queue_count -= 1;
    h.buf_queued[q.index] = 0;
    // Counts frames delivered on this handle, not the source's own numbering.
    q.sequence = h.sequence++;
}

}  // namespace

int vidioc_dqbuf(int fd, device_slot *device, uint32_t generation, v4l2_buffer *buf) {
    dequeue q{buf, 0, 0, 0};
    frame_wait w{dequeue_prepare_locked, dequeue_copy_locked, dequeue_delivered_locked, -ENODEV, &q};
    const long r = wait_for_frame(fd, device, generation, w);
    // Only 1 means a delivered frame; any other result is passed on and the caller's structure
    // stays untouched.
    if (r != 1)
        return (int)r;
    // The caller's record is written with no lock held.
    memset(buf, 0, sizeof *buf);
    buf->index = q.index;
    buf->type = kCapture;
    buf->memory = kMmap;
    buf->bytesused = w.len;
    buf->length = (uint32_t)q.buf_size;
    buf->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    buf->field = V4L2_FIELD_NONE;
    buf->sequence = q.sequence;
    buf->m.offset = (uint32_t)(q.index * q.buf_size);
    // Nanoseconds are split and truncated to microseconds: 2345678901 becomes 2 s and 345678 us.
    buf->timestamp.tv_sec = (time_t)(w.timestamp_ns / kNsPerSec);
    buf->timestamp.tv_usec = (suseconds_t)((w.timestamp_ns % kNsPerSec) / 1000);
    return 0;
}

// Returns the pool's descriptor, -1 when the handle has no pool to map, or kMappingOutsidePool.
// *populate is written only on success.
int wc_pool_mapping_fd(int fd, size_t length, int64_t offset, bool *populate) {
    uint32_t generation;
    device_slot *d = lookup_device(fd, &generation);
    if (d == nullptr)
        return -1;
    scoped_lock guard(d->lock);
    // The lookup ran before the lock was taken, so the slot may have changed hands since; the
    // generation tells.
    if (!holds_record(*d, generation) || d->handle.buf_fd < 0)
        return -1;
    // Pages of the memory file past its end would raise SIGBUS on first
    // touch; a driver refuses such a mapping.
    const uint64_t pool = (uint64_t)d->handle.buf_count * d->handle.buf_size;
    // Testing the offset first keeps the subtraction from wrapping. In a 32768-byte pool, offset
    // 24576 allows a length of 8192 but not 8193. The control page lies outside this size, so it
    // cannot be mapped.
    if (offset < 0 || (uint64_t)offset > pool || length > pool - (uint64_t)offset)
        return kMappingOutsidePool;
    *populate = d->handle.pool_control == nullptr;
    return d->handle.buf_fd;
}

// Both bounds are inclusive, and slots are locked one at a time.
void release_pools_in_range(unsigned first, unsigned last) {
    for (int row = 0; row < kMaxHandles; ++row) {
        device_slot &d = device_at(row);
        scoped_lock guard(d.lock);
        device_record &h = d.handle;
        // The sign test must precede the cast: -1 would become 4294967295 and fall in a range that
        // runs to the highest unsigned value.
        if (d.live && h.buf_fd >= 0 && (unsigned)h.buf_fd >= first && (unsigned)h.buf_fd <= last)
            release_buffers(&h);
        if (d.live && h.staging_fd >= 0 && (unsigned)h.staging_fd >= first && (unsigned)h.staging_fd <= last)
            source_forget_staging_fd(&h);
    }
}

}  // namespace owc
