#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/core.h"
#include "devices/devices.h"
#include "source/source_client.h"
#include "v4l2/v4l2_device.h"

namespace owc {

namespace {

constexpr long kSysMemfdCreate = 319;
constexpr int kMfdCloexec = 1;
constexpr int kMfdAllowSealing = 2;
constexpr uint32_t kCapture = V4L2_BUF_TYPE_VIDEO_CAPTURE;
constexpr uint32_t kMmap = V4L2_MEMORY_MMAP;
constexpr uint64_t kNsPerSec = 1000000000ull;

int fail(int e) {
    errno = e;
    return -1;
}

}  // namespace

size_t round_up_page(size_t n) {
    long p = sysconf(_SC_PAGESIZE);
    if (p <= 0)
        p = 4096;
    return (n + (size_t)p - 1) & ~((size_t)p - 1);
}

void release_buffers(wc_handle *h) {
    pool_withdraw(h);
    if (h->buf_base != nullptr) {
        munmap(h->buf_base, (size_t)h->pool_map_size);
        h->buf_base = nullptr;
    }
    if (h->buf_fd >= 0) {
        real_close(h->buf_fd);
        h->buf_fd = -1;
    }
    h->buf_count = 0;
    h->buf_size = 0;
    h->queue_head = 0;
    h->queue_count = 0;
    h->streaming = 0;
}

int allocate_buffers_locked(wc_handle *h, uint32_t count) {
    release_buffers(h);
    const size_t size = round_up_page(h->config.slot_size);
    // A pool offered for zero-copy delivery carries its control record in a
    // page after the buffers and is sealed against shrinking.
    const bool offer = pool_offerable(h);
    // Through the exported syscall(), which forwards memfd_create without
    // taking handles_mutex (held here).
    int fd = (int)syscall(kSysMemfdCreate, "ondrave-webcam-buffers", kMfdCloexec | (offer ? kMfdAllowSealing : 0));
    if (fd < 0) {
        OWC_LOG(kError, "memfd_create failed: %s", strerror(errno));
        return -1;
    }
    const uint64_t total = (uint64_t)count * size + (offer ? round_up_page(pool_control_size()) : 0);
    if (ftruncate(fd, (off_t)total) != 0) {
        OWC_LOG(kError, "ftruncate(%zu) failed: %s", (size_t)total, strerror(errno));
        real_close(fd);
        return -1;
    }
    void *base = real_mmap(nullptr, (size_t)total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        OWC_LOG(kError, "mmap buffers failed: %s", strerror(errno));
        real_close(fd);
        return -1;
    }
    h->buf_fd = fd;
    h->buf_base = static_cast<uint8_t *>(base);
    h->buf_size = size;
    h->buf_count = count;
    h->pool_map_size = total;
    for (uint32_t i = 0; i < count; ++i)
        h->buf_queued[i] = 0;
    if (offer)
        pool_offer_locked(h, fd, h->buf_base);
    else
        OWC_LOG(kInfo, "fd %d: copy delivery: %s", h->fd,
                g_zero_copy_off ? "zero-copy switched off by " OWC_ENV_ZERO_COPY "=0"
                                : "the frame source does not take buffer pools");
    return 0;
}

int reqbufs_locked(wc_handle *h, v4l2_requestbuffers *req) {
    if (req == nullptr)
        return fail(EFAULT);
    if (req->type != kCapture || req->memory != kMmap)
        return fail(EINVAL);
    if (req->count == 0) {
        release_buffers(h);
    } else {
        uint32_t n = req->count < kMinBuffers ? kMinBuffers : req->count > kMaxBuffers ? kMaxBuffers : req->count;
        if (allocate_buffers_locked(h, n) != 0)
            return fail(ENOMEM);
        req->count = n;
    }
    req->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
    return 0;
}

int querybuf_locked(wc_handle *h, v4l2_buffer *buf) {
    if (buf == nullptr)
        return fail(EFAULT);
    if (buf->type != kCapture || buf->index >= h->buf_count)
        return fail(EINVAL);
    const uint32_t index = buf->index;
    memset(buf, 0, sizeof *buf);
    buf->index = index;
    buf->type = kCapture;
    buf->memory = kMmap;
    buf->length = (uint32_t)h->buf_size;
    buf->m.offset = (uint32_t)(index * h->buf_size);
    buf->flags = h->buf_queued[index] == 1 ? V4L2_BUF_FLAG_QUEUED : 0;
    buf->field = V4L2_FIELD_NONE;
    return 0;
}

int qbuf_locked(wc_handle *h, v4l2_buffer *buf) {
    if (buf == nullptr)
        return fail(EFAULT);
    if (buf->type != kCapture || buf->memory != kMmap || buf->index >= h->buf_count)
        return fail(EINVAL);
    if (h->buf_queued[buf->index] == 1)
        return fail(EINVAL);
    h->buf_queued[buf->index] = 1;
    h->queue[(h->queue_head + h->queue_count) % h->buf_count] = buf->index;
    h->queue_count += 1;
    pool_queue_locked(h, buf->index);
    buf->flags |= V4L2_BUF_FLAG_QUEUED;
    return 0;
}

int streamon_locked(wc_handle *h, const int *type) {
    if (type == nullptr || *type != (int)kCapture)
        return fail(EINVAL);
    if (h->buf_fd < 0)
        return fail(EINVAL);
    h->streaming = 1;
    h->last_seq = source_current_seq(h);
    drain_doorbell(h->fd);
    pool_start_locked(h);
    return 0;
}

int streamoff_locked(wc_handle *h, const int *type) {
    if (type == nullptr || *type != (int)kCapture)
        return fail(EINVAL);
    pool_stop_locked(h);
    h->streaming = 0;
    h->queue_head = 0;
    h->queue_count = 0;
    for (uint32_t i = 0; i < h->buf_count; ++i)
        h->buf_queued[i] = 0;
    return 0;
}

int handle_dqbuf(int fd, v4l2_buffer *buf) {
    for (;;) {
        wc_handle *h = lock_handle_for_fd(fd);
        if (h == nullptr)
            return fail(EBADF);
        int error = 0;
        if (!h->streaming)
            error = EINVAL;
        else if (buf == nullptr)
            error = EFAULT;
        else if (buf->memory != kMmap)
            error = EINVAL;
        else if (h->queue_count == 0)
            error = EINVAL;  // never wait with nothing queued
        if (error != 0) {
            pthread_mutex_unlock(&handles_mutex);
            return fail(error);
        }

        const int closed = drain_doorbell(h->fd);
        const uint32_t idx = h->queue[h->queue_head];
        uint8_t *dst = h->buf_base + (uint64_t)idx * h->buf_size;
        uint32_t len = 0;
        uint64_t ts = 0;
        const uint32_t limit = frame_bytes_limit(h);
        const uint32_t dst_len = h->buf_size < limit ? (uint32_t)h->buf_size : limit;
        const int r = pool_in_use(h) ? pool_dequeue_locked(h, dst_len, &len, &ts)
                                     : read_latest_frame(h, dst, dst_len, &len, &ts);
        if (r == 1) {
            h->queue_head = (h->queue_head + 1) % h->buf_count;
            h->queue_count -= 1;
            h->buf_queued[idx] = 0;
            const uint32_t seq = h->sequence++;
            const uint64_t buf_size = h->buf_size;
            pthread_mutex_unlock(&handles_mutex);
            memset(buf, 0, sizeof *buf);
            buf->index = idx;
            buf->type = kCapture;
            buf->memory = kMmap;
            buf->bytesused = len;
            buf->length = (uint32_t)buf_size;
            buf->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
            buf->field = V4L2_FIELD_NONE;
            buf->sequence = seq;
            buf->m.offset = (uint32_t)(idx * buf_size);
            buf->timestamp.tv_sec = (time_t)(ts / kNsPerSec);
            buf->timestamp.tv_usec = (suseconds_t)((ts % kNsPerSec) / 1000);
            return 0;
        }
        if (r < 0) {
            pthread_mutex_unlock(&handles_mutex);
            return fail(EIO);
        }
        const bool nonblocking = (h->open_flags & O_NONBLOCK) != 0;
        const int sock = h->fd;
        pthread_mutex_unlock(&handles_mutex);
        if (closed)
            return fail(ENODEV);
        if (nonblocking)
            return fail(EAGAIN);
        unsigned char scratch[64];
        const ssize_t n = recv(sock, scratch, sizeof scratch, 0);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        if (n == 0)
            return fail(ENODEV);
        return -1;  // errno of recv; EAGAIN after the 5-second receive time-out
    }
}

int wc_pool_mapping_fd(int fd, size_t length, int64_t offset) {
    if (!fd_maybe_ours(fd))
        return -1;
    handles_lock lock;
    const wc_handle *h = find_handle_for_fd_locked(fd);
    if (h == nullptr || h->buf_fd < 0)
        return -1;
    // Pages of the memory file past its end would raise SIGBUS on first
    // touch; a driver refuses such a mapping.
    const uint64_t pool = (uint64_t)h->buf_count * h->buf_size;
    if (offset < 0 || (uint64_t)offset > pool || length > pool - (uint64_t)offset)
        return kMappingOutsidePool;
    return h->buf_fd;
}

}  // namespace owc
