// SPDX-License-Identifier: LGPL-2.1-or-later
// Device descriptors: the handle registry, the open path and descriptor
// lifetime.
//
// Locks. handles_mutex guards the registry tables (which descriptor names
// which device) and is held for lookups and table changes only. Each device
// has its own lock, which guards its record: a frame copy on one device
// never waits for another. The two are never held together. Device slots
// never move, so a thread that found a device keeps its lock and record in
// place while others open and close devices; the slot's generation tells it
// whether the record is still the one it looked up.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/device_slot.h"
#include "core/lock.h"
#include "core/records.h"

namespace owc {

// One registry row per device slot.
struct handle_entry {
    int32_t fd;           // the record's descriptor; -1 while no live record
    uint32_t generation;  // of the record the row names
    bool in_use;          // the slot is taken (live, being opened or released)
};

// Which descriptor names which device: rows match device slots.
struct registry_tables {
    handle_entry handles[kMaxHandles];
    int32_t handle_count;
    fd_alias aliases[kMaxAliases];
    int32_t alias_count;
};

extern lock_type handles_mutex;
registry_tables &tables() OWC_REQUIRES(handles_mutex);
// The slot of registry row `row` (0 .. kMaxHandles - 1).
device_slot &device_at(int row);
// Read by the inline filter below on every descriptor call, so it stays a
// plain array; only fd_bitmap_set and fd_bitmap_clear write it.
inline constexpr int kBitmapWords = 65536 / 64;
extern uint64_t fd_bitmap[kBitmapWords];

void fd_bitmap_set(int fd) OWC_REQUIRES(handles_mutex);
void fd_bitmap_clear(int fd) OWC_REQUIRES(handles_mutex);

// The lock-free filter: false means the descriptor is certainly not a device.
inline bool fd_maybe_ours(int fd) {
    if (fd < 0)
        return false;
    if (fd > 65535)
        return true;
    uint64_t word = __atomic_load_n(&fd_bitmap[fd >> 6], __ATOMIC_RELAXED);
    return ((word >> (fd & 63)) & 1u) != 0;
}

// Index of the registry row of fd's device (through its own descriptor or an
// alias), or -1.
int find_handle_for_fd_locked(int fd) OWC_REQUIRES(handles_mutex);

// fd's device and the generation of its record, looked up under
// handles_mutex alone; null when fd is no device.
device_slot *find_device(int fd, uint32_t *generation) OWC_EXCLUDES(handles_mutex);

// The same behind the lock-free filter: what every descriptor-based call
// asks first.
inline device_slot *lookup_device(int fd, uint32_t *generation) OWC_EXCLUDES(handles_mutex) {
    return fd_maybe_ours(fd) ? find_device(fd, generation) : nullptr;
}

// Whether the slot still holds the record that find_device saw.
inline bool holds_record(const device_slot &d, uint32_t generation) OWC_REQUIRES(d.lock) {
    return d.live && d.generation == generation;
}

// True when fd is an open device descriptor.
bool fd_is_device(int fd) OWC_EXCLUDES(handles_mutex);

// Open path: connects to the frame source and registers the new device.
// The descriptor, or -1 with errno (EIO, EMFILE).
int device_open(const char *path, int flags);
// Parent and child streaming over one connection would share its doorbell
// and its one zero-copy pool, and one of them would starve: before a forked
// child streams from a device it inherited, the descriptor gets a
// connection of its own, at the same number. When the frame source cannot
// be reached it keeps the shared one.
void device_own_connection(int fd) OWC_EXCLUDES(handles_mutex);
// Set in a forked child that inherited a device; only then is there
// anything for device_own_connection to do.
extern bool g_devices_inherited;
inline void own_connection_if_inherited(int fd) {
    if (__builtin_expect(__atomic_load_n(&g_devices_inherited, __ATOMIC_RELAXED), 0))
        device_own_connection(fd);
}
// Absolute form of a directory-relative path (through /proc/self/fd), or
// path itself.
const char *resolve_at(int dirfd, const char *path, char *buf, size_t bufsize);

// Descriptor lifetime. wc_close_untrack removes fd from the registry and
// returns 1 when it was tracked; when fd was the device's last descriptor,
// the record leaves its slot and is copied into *released (the caller frees
// its resources) and *was_last is set.
int wc_close_untrack(int fd, device_record *released, bool *was_last);
// The device descriptors (records' and aliases') from first to last, into
// out (room for kMaxHandles + kMaxAliases); returns how many.
int device_descriptors_in_range(unsigned first, unsigned last, int *out);
void wc_register_dup(int oldfd, int newfd);
int wc_fcntl_bookkeep(int fd, int cmd, long arg, int result);

}  // namespace owc
