#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/core.h"
#include "devices/devices.h"
#include "fsview/fsview.h"
#include "source/source_client.h"

namespace owc {

int common_open_logic(const char *path, int flags) {
    if (path == nullptr)
        return NOT_OURS;
    if (const sysfs_file *file = sysfs_virtual_file(path))
        return sysfs_virtual_open(file, flags);
    if (!is_our_device_path(path))
        return NOT_OURS;

    wc_handle record;
    int fd = connect_and_configure(&record, flags);
    if (fd < 0) {
        errno = EIO;
        return -1;
    }
    record.open_flags = flags;

    int count;
    {
        handles_lock lock;
        count = handle_count;
        if (count < kMaxHandles) {
            handles[handle_count++] = record;
            fd_bitmap_set(fd);
            count = handle_count;
        } else {
            count = -1;
        }
    }
    if (count < 0) {
        // The frame source sees the connection end right after its ack.
        source_release(&record);
        real_close(fd);
        errno = EMFILE;
        return -1;
    }
    OWC_LOG(kInfo, "opened %s -> fd %d (%d handle(s))", path, fd, count);
    return fd;
}

// Absolute form of a directory-relative path, through the /proc link of the
// directory descriptor. Leaves errno as it found it: this runs on every
// relative openat of the process.
const char *resolve_at(int dirfd, const char *path, char *buf, size_t bufsize) {
    if (path == nullptr || path[0] == '/' || dirfd == AT_FDCWD)
        return path;
    const int saved_errno = errno;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, buf, bufsize - 1);
    errno = saved_errno;
    if (n <= 0 || (size_t)n >= bufsize - 1)
        return path;
    int m = snprintf(buf + n, bufsize - (size_t)n, "/%s", path);
    if (m > 0 && (size_t)m < bufsize - (size_t)n)
        return buf;
    return path;
}

}  // namespace owc
