#include <fcntl.h>
#include <linux/close_range.h>

#include "core/core.h"
#include "devices/devices.h"
#include "source/source_client.h"
#include "v4l2/v4l2_device.h"

namespace owc {

namespace {

void remove_alias_locked(int index) {
    fd_aliases[index] = fd_aliases[alias_count - 1];
    --alias_count;
}

}  // namespace

int wc_close_untrack(int fd) {
    if (!fd_maybe_ours(fd))
        return 0;
    wc_handle released;
    bool release = false;
    {
        handles_lock lock;
        for (int a = 0; a < alias_count; ++a) {
            if (fd_aliases[a].alias_fd == fd) {
                remove_alias_locked(a);
                fd_bitmap_clear(fd);
                return 1;
            }
        }
        int index = -1;
        for (int i = 0; i < handle_count; ++i) {
            if (handles[i].fd == fd) {
                index = i;
                break;
            }
        }
        if (index < 0)
            return 0;
        int heir = -1;
        for (int a = 0; a < alias_count; ++a) {
            if (fd_aliases[a].handle_fd == fd) {
                heir = a;
                break;
            }
        }
        if (heir >= 0) {
            // Promotion: the device lives on through its first alias.
            const int promoted = fd_aliases[heir].alias_fd;
            handles[index].fd = promoted;
            remove_alias_locked(heir);
            for (int a = 0; a < alias_count; ++a)
                if (fd_aliases[a].handle_fd == fd)
                    fd_aliases[a].handle_fd = promoted;
        } else {
            released = handles[index];
            handles[index] = handles[handle_count - 1];
            --handle_count;
            release = true;
        }
        fd_bitmap_clear(fd);
    }
    if (release) {
        // Outside the lock, so that other devices are not held up.
        release_buffers(&released);
        source_release(&released);
    }
    return 1;
}

void wc_close_range_untrack(unsigned first, unsigned last, int flags) {
    // Only a range the kernel will really close; CLOSE_RANGE_CLOEXEC only
    // marks descriptors.
    if (first > last || (flags & ~CLOSE_RANGE_UNSHARE) != 0)
        return;
    auto in_range = [first, last](int fd) { return fd >= 0 && (unsigned)fd >= first && (unsigned)fd <= last; };
    int doomed[kMaxHandles + kMaxAliases];
    int count = 0;
    {
        handles_lock lock;
        for (int i = 0; i < handle_count; ++i)
            if (in_range(handles[i].fd))
                doomed[count++] = handles[i].fd;
        for (int a = 0; a < alias_count; ++a)
            if (in_range(fd_aliases[a].alias_fd))
                doomed[count++] = fd_aliases[a].alias_fd;
    }
    for (int i = 0; i < count; ++i)
        wc_close_untrack(doomed[i]);
    // A device that lives on through a descriptor outside the range loses
    // its pool if the pool's descriptor is inside: the number will be
    // closed, and may be reused by the application.
    handles_lock lock;
    for (int i = 0; i < handle_count; ++i)
        if (in_range(handles[i].buf_fd))
            release_buffers(&handles[i]);
}

void wc_register_dup(int oldfd, int newfd) {
    if (!fd_maybe_ours(oldfd))
        return;
    handles_lock lock;
    wc_handle *h = find_handle_for_fd_locked(oldfd);
    if (h == nullptr)
        return;
    if (alias_count >= kMaxAliases) {
        OWC_LOG(kWarn, "alias table full; fd %d not tracked", newfd);
        return;
    }
    fd_aliases[alias_count++] = fd_alias{newfd, h->fd};
    fd_bitmap_set(newfd);
    OWC_LOG(kInfo, "dup fd %d -> %d aliases handle fd %d", oldfd, newfd, h->fd);
}

int wc_fcntl_bookkeep(int fd, int cmd, long arg, int result) {
    if (result < 0)
        return result;
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) {
        wc_register_dup(fd, result);
    } else if (cmd == F_SETFL && fd_maybe_ours(fd)) {
        handles_lock lock;
        if (wc_handle *h = find_handle_for_fd_locked(fd))
            h->open_flags = (int32_t)(uint32_t)(unsigned long)arg;
    }
    return result;
}

}  // namespace owc
