#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/core.h"
#include "devices/devices.h"
#include "source/source_client.h"

namespace owc {

namespace {

// Takes a free slot, or -1 when 16 devices are open.
int reserve_slot() {
    scoped_lock guard(handles_mutex);
    if (handle_count >= kMaxHandles)
        return -1;
    for (int i = 0; i < kMaxHandles; ++i) {
        if (!handles[i].in_use) {
            handles[i] = handle_entry{-1, 0, true};
            ++handle_count;
            return i;
        }
    }
    return -1;
}

}  // namespace

int device_open(const char *path, int flags) {
    wc_handle record;
    const int fd = connect_and_configure(&record, flags);
    if (fd < 0) {
        errno = EIO;
        return -1;
    }
    record.open_flags = flags;
    record.priority = 2;
    record.buf_fd = -1;

    const int row = reserve_slot();
    if (row < 0) {
        // The frame source sees the connection end right after its ack.
        source_release(&record);
        real_close(fd);
        errno = EMFILE;
        return -1;
    }
    // The record is complete before the registry names it.
    device_slot &d = devices[row];
    uint32_t generation;
    {
        scoped_lock guard(d.lock);
        d.handle = record;
        generation = ++d.generation;
        d.live = true;
    }
    int count;
    {
        scoped_lock guard(handles_mutex);
        handles[row].fd = fd;
        handles[row].generation = generation;
        fd_bitmap_set(fd);
        count = handle_count;
    }
    OWC_LOG(kInfo, common_open_logic, "opened %s -> fd %d (%d handle(s))", path, fd, count);
    return fd;
}

// Absolute form of a directory-relative path, through the /proc link of the
// directory descriptor. Leaves errno as it found it.
const char *resolve_at(int dirfd, const char *path, char *buf, size_t bufsize) {
    if (path == nullptr || path[0] == '/' || dirfd == AT_FDCWD)
        return path;
    const int saved_errno = errno;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    // The real function: the library's own readlink is the application's.
    const readlink_fn real_readlink_now = OWC_RESOLVE(readlink);
    const ssize_t n = real_readlink_now != nullptr ? real_readlink_now(link, buf, bufsize - 1) : -1;
    errno = saved_errno;
    if (n <= 0 || (size_t)n >= bufsize - 1)
        return path;
    int m = snprintf(buf + n, bufsize - (size_t)n, "/%s", path);
    if (m > 0 && (size_t)m < bufsize - (size_t)n)
        return buf;
    return path;
}

}  // namespace owc
