// SPDX-License-Identifier: LGPL-2.1-or-later
#include "devices/devices.h"

namespace owc {

// Holds the array of device slots, the tables that map descriptors to them, and the bitmap that
// callers test without a lock. A lookup under handles_mutex turns a descriptor into a row,
// directly or through one alias step, and returns the slot with the generation that the caller
// rechecks under the device's lock.
lock_type handles_mutex;
uint64_t fd_bitmap[kBitmapWords];

namespace {

device_slot devices[kMaxHandles];
registry_tables registry OWC_GUARDED_BY(handles_mutex) = {};

}  // namespace

registry_tables &tables() {
    return registry;
}
device_slot &device_at(int row) {
    return devices[row];
}

void fd_bitmap_set(int fd) {
    // Higher descriptors have no bit; fd_maybe_ours says true for them and the tables decide.
    if (fd < 0 || fd > 65535)
        return;
    // Atomic because readers hold no lock: fd 70 is bit 6 of word 1.
    __atomic_fetch_or(&fd_bitmap[fd >> 6], uint64_t{1} << (fd & 63), __ATOMIC_SEQ_CST);
}

void fd_bitmap_clear(int fd) {
    if (fd < 0 || fd > 65535)
        return;
    __atomic_fetch_and(&fd_bitmap[fd >> 6], ~(uint64_t{1} << (fd & 63)), __ATOMIC_SEQ_CST);
}

namespace {

int row_of_record_fd_locked(int fd) OWC_REQUIRES(handles_mutex) {
    for (int i = 0; i < kMaxHandles; ++i)
        if (registry.handles[i].in_use && registry.handles[i].fd == fd)
            return i;
    return -1;
}

}  // namespace

int find_handle_for_fd_locked(int fd) {
    if (fd < 0)
        return -1;
    const int own = row_of_record_fd_locked(fd);
    if (own >= 0)
        return own;
    for (int a = 0; a < registry.alias_count; ++a)
        if (registry.aliases[a].alias_fd == fd)
            return row_of_record_fd_locked(registry.aliases[a].handle_fd);
    return -1;
}

device_slot *find_device(int fd, uint32_t *generation) {
    scoped_lock guard(handles_mutex);
    const int row = find_handle_for_fd_locked(fd);
    if (row < 0)
        return nullptr;
    *generation = registry.handles[row].generation;
    return &devices[row];
}

bool fd_is_device(int fd) {
    if (!fd_maybe_ours(fd))
        return false;
    scoped_lock guard(handles_mutex);
    return find_handle_for_fd_locked(fd) >= 0;
}

}  // namespace owc
