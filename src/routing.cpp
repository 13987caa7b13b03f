// SPDX-License-Identifier: LGPL-2.1-or-later
#include "routing.h"

#include <linux/close_range.h>
#include <pthread.h>
#include <sys/mman.h>
#include <string.h>

#include "core/usercopy.h"
#include "devices/devices.h"
#include "fsview/fsview.h"
#include "v4l2/v4l2_device.h"

namespace owc {

// Every character counts until start-up has narrowed the table, so that an
// openat before it is looked at; start-up only ever clears entries.
bool g_relative_first_char[256] = {
#define OWC_YES8 true, true, true, true, true, true, true, true,
#define OWC_YES64 OWC_YES8 OWC_YES8 OWC_YES8 OWC_YES8 OWC_YES8 OWC_YES8 OWC_YES8 OWC_YES8
    OWC_YES64 OWC_YES64 OWC_YES64 OWC_YES64
#undef OWC_YES64
#undef OWC_YES8
};

namespace {

// Calls f on the absolute path of the device and of every virtual file.
template <typename F>
void for_each_our_path(F f) {
    f(g_device_path);
    for (const sysfs_file &file : g_sysfs_files)
        if (file.text_len != 0)
            f(file.path);
}

}  // namespace

bool relative_path_maybe_ours(const char *path) {
    owc_ensure_started();
    const size_t len = strlen(path);
    bool found = false;
    for_each_our_path([&](const char *ours) {
        const size_t n = strlen(ours);
        if (!found && n > len && ours[n - len - 1] == '/' && memcmp(ours + n - len, path, len) == 0)
            found = true;
    });
    return found;
}

void relative_paths_init() {
    bool wanted[256] = {};
    for_each_our_path([&wanted](const char *ours) {
        for (const char *p = ours; *p != '\0'; ++p)
            if (*p == '/')
                wanted[(unsigned char)p[1]] = true;
    });
    wanted[0] = false;
    for (int c = 0; c < 256; ++c)
        if (!wanted[c])
            __atomic_store_n(&g_relative_first_char[c], false, __ATOMIC_RELAXED);
}

namespace {

// Every lock is taken across fork(), so that the child's copies are free.
// Any other thread holds at most one of them at a time, so taking them all
// in this order cannot deadlock.
void before_fork() OWC_NO_THREAD_SAFETY_ANALYSIS {
    for (int row = 0; row < kMaxHandles; ++row)
        device_at(row).lock.lock();
    handles_mutex.lock();
}

void after_fork_in_parent() OWC_NO_THREAD_SAFETY_ANALYSIS {
    handles_mutex.unlock();
    for (int row = 0; row < kMaxHandles; ++row)
        device_at(row).lock.unlock();
}

// The child shares the pools with the parent: a frame it dequeued would be
// written into a buffer that the parent's application may hold. It gets no
// pool, and leaves the parent's in use; its dequeues fail with EINVAL until
// it requests buffers again, and then it streams over a connection of its
// own (device_own_connection).
void after_fork_in_child() OWC_NO_THREAD_SAFETY_ANALYSIS {
    handles_mutex.unlock();
    for (int row = 0; row < kMaxHandles; ++row) {
        device_slot &d = device_at(row);
        if (d.live) {
            forget_buffers(&d.handle);
            d.inherited = true;
            g_devices_inherited = true;
        }
        d.lock.unlock();
    }
}

int fork_handlers_registered = 0;

}  // namespace

namespace {

// The named open functions serve the virtual sysfs files as well; a raw
// open system call leaves them to the kernel.
enum class open_serves { files_and_device, device_only };

// Every open of the device, whatever the entry, comes through here, so that
// the fork handlers are in place before the first device exists.
int open_absolute(const char *path, int flags, open_serves serves) {
    if (path == nullptr)
        return NOT_OURS;
    if (serves == open_serves::files_and_device)
        if (const sysfs_file *file = sysfs_virtual_file(path))
            return sysfs_virtual_open(file, flags);
    if (is_our_device_path(path)) {
        if (__atomic_exchange_n(&fork_handlers_registered, 1, __ATOMIC_ACQ_REL) == 0)
            pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        return device_open(path, flags);
    }
    return NOT_OURS;
}

// A relative path costs a /proc lookup only when it can name one of ours.
int open_relative(int dirfd, const char *path, int flags, open_serves serves) {
    if (path == nullptr)
        return NOT_OURS;
    if (path[0] == '/' || dirfd == AT_FDCWD)
        return open_absolute(path, flags, serves);
    if (!relative_path_maybe_ours(path))
        return NOT_OURS;
    char buf[4096];
    return open_absolute(resolve_at(dirfd, path, buf, sizeof buf), flags, serves);
}

}  // namespace

int route_open(const char *path, int flags) {
    return open_absolute(path, flags, open_serves::files_and_device);
}

int route_openat(int dirfd, const char *path, int flags) {
    return open_relative(dirfd, path, flags, open_serves::files_and_device);
}

int raw_open_logic(const char *path, int flags) {
    return open_absolute(path, flags, open_serves::device_only);
}

int raw_openat_logic(int dirfd, const char *path, int flags) {
    return open_relative(dirfd, path, flags, open_serves::device_only);
}

mapping_route route_mapping(int *fd, int *flags, size_t length, int64_t offset) {
    bool populate = false;
    const int pool = wc_pool_mapping_fd(*fd, length, offset, &populate);
    if (pool == kMappingOutsidePool)
        return mapping_route::refused;
    if (pool < 0)
        return mapping_route::as_asked;
    *fd = pool;
    if (populate)
        *flags |= MAP_POPULATE;
    return mapping_route::pool;
}

void untrack_descriptor(int fd) {
    device_record released;
    bool was_last = false;
    if (wc_close_untrack(fd, &released, &was_last) && was_last)
        release_device(&released);  // outside every lock
}

void untrack_close_range(unsigned first, unsigned last, int flags) {
    // Only a range the kernel will really close; CLOSE_RANGE_CLOEXEC only
    // marks descriptors.
    if (first > last || (flags & ~CLOSE_RANGE_UNSHARE) != 0)
        return;
    forget_copy_pipe_in_range(first, last);
    int doomed[kMaxHandles + kMaxAliases];
    const int count = device_descriptors_in_range(first, last, doomed);
    for (int i = 0; i < count; ++i)
        untrack_descriptor(doomed[i]);
    // A device that lives on through a descriptor outside the range loses
    // its pool if the pool's descriptor is inside: the number will be
    // closed, and may be reused by the application.
    release_pools_in_range(first, last);
}

}  // namespace owc
