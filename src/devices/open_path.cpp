// SPDX-License-Identifier: LGPL-2.1-or-later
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
    registry_tables &t = tables();
    if (t.handle_count >= kMaxHandles)
        return -1;
    for (int i = 0; i < kMaxHandles; ++i) {
        if (!t.handles[i].in_use) {
            t.handles[i] = handle_entry{-1, 0, true};
            ++t.handle_count;
            return i;
        }
    }
    return -1;
}

}  // namespace

int device_open(const char *path, int flags) {
    device_record record;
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
    device_slot &d = device_at(row);
    uint32_t generation;
    {
        scoped_lock guard(d.lock);
        d.handle = record;
        generation = ++d.generation;
        d.live = true;
        d.inherited = false;
    }
    int count;
    {
        scoped_lock guard(handles_mutex);
        registry_tables &t = tables();
        t.handles[row].fd = fd;
        t.handles[row].generation = generation;
        fd_bitmap_set(fd);
        count = t.handle_count;
    }
    OWC_LOG(kInfo, common_open_logic, "opened %s -> fd %d (%d handle(s))", path, fd, count);
    return fd;
}

bool g_devices_inherited = false;

void device_own_connection(int fd) {
    uint32_t generation;
    device_slot *d = lookup_device(fd, &generation);
    if (d == nullptr)
        return;
    int flags;
    {
        scoped_lock guard(d->lock);
        if (!holds_record(*d, generation) || !d->inherited)
            return;
        flags = d->handle.open_flags;
    }
    // The handshake runs without a lock, as an open's does.
    device_record fresh;
    const int sock = connect_and_configure(&fresh, flags);
    if (sock < 0)
        return;
    fcntl_fn fcntl_real = OWC_RESOLVE(fcntl);
    dup3_fn dup3_real = OWC_RESOLVE(dup3);
    if (fcntl_real == nullptr || dup3_real == nullptr) {
        real_close(sock);
        source_release(&fresh);
        return;
    }
    // A descriptor keeps its flags: close-on-exec, and the status flags
    // (O_NONBLOCK) that the application may have set.
    auto move_to_sock = [&](int target) {
        const int fd_flags = fcntl_real(target, F_GETFD);
        return fd_flags >= 0 && dup3_real(sock, target, (fd_flags & FD_CLOEXEC) ? O_CLOEXEC : 0) == target;
    };
    device_record replaced = fresh;  // what is released afterwards
    bool moved = false;
    {
        // While the record is live its descriptor is not yet closed: a close
        // ends the record under this lock before the real close.
        scoped_lock guard(d->lock);
        device_record &h = d->handle;
        if (holds_record(*d, generation) && d->inherited) {
            const int status_flags = fcntl_real(h.fd, F_GETFL);
            if (status_flags >= 0 && fcntl_real(sock, F_SETFL, status_flags) == 0 && move_to_sock(h.fd)) {
                replaced = h;
                h.config = fresh.config;
                h.staging = fresh.staging;
                h.staging_size = fresh.staging_size;
                h.staging_fd = fresh.staging_fd;
                d->inherited = false;
                moved = true;
            }
        }
    }
    if (moved) {
        // The duplicates follow: left on the old connection, nobody would
        // drain its doorbell and a poll on them would never sleep again. A
        // duplicate still in the table is not closed yet, for the same reason.
        scoped_lock guard(handles_mutex);
        const int row = find_handle_for_fd_locked(fd);
        registry_tables &t = tables();
        for (int a = 0; row >= 0 && a < t.alias_count; ++a)
            if (t.aliases[a].handle_fd == t.handles[row].fd)
                move_to_sock(t.aliases[a].alias_fd);
    }
    real_close(sock);
    source_release(&replaced);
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
