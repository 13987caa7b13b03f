// Device descriptors: the handle registry, the open path, descriptor
// lifetime and the raw system-call entry.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/syscall.h>

#include "ondrave/records.h"

namespace owc {

// Registry state; every field of every record is guarded by handles_mutex.
extern wc_handle handles[kMaxHandles];
extern int32_t handle_count;
extern fd_alias fd_aliases[kMaxAliases];
extern int32_t alias_count;
inline constexpr int kBitmapWords = 65536 / 64;
extern uint64_t fd_bitmap[kBitmapWords];
extern pthread_mutex_t handles_mutex;

void fd_bitmap_set(int fd);
void fd_bitmap_clear(int fd);

// The lock-free filter: 0 means the descriptor is certainly not a device.
inline int fd_maybe_ours(int fd) {
    if (fd < 0)
        return 0;
    if (fd > 65535)
        return 1;
    uint64_t word = __atomic_load_n(&fd_bitmap[fd >> 6], __ATOMIC_RELAXED);
    return (int)((word >> (fd & 63)) & 1u);
}

wc_handle *find_handle_for_fd_locked(int fd);

// Takes handles_mutex and returns fd's record, which stays valid until the
// caller unlocks; null with the mutex released when fd is no device.
wc_handle *lock_handle_for_fd(int fd);

// Holds handles_mutex for one scope.
class handles_lock {
  public:
    handles_lock() { pthread_mutex_lock(&handles_mutex); }
    ~handles_lock() { pthread_mutex_unlock(&handles_mutex); }
    handles_lock(const handles_lock &) = delete;
    handles_lock &operator=(const handles_lock &) = delete;
};

// Open path.
inline constexpr int NOT_OURS = -2;
int common_open_logic(const char *path, int flags);
const char *resolve_at(int dirfd, const char *path, char *buf, size_t bufsize);

// Descriptor lifetime.
int wc_close_untrack(int fd);
// Before close_range(first, last, flags): untracks every device descriptor
// in the range, and drops the pool of a surviving device whose pool
// descriptor lies in it.
void wc_close_range_untrack(unsigned first, unsigned last, int flags);
void wc_register_dup(int oldfd, int newfd);
int wc_fcntl_bookkeep(int fd, int cmd, long arg, int result);

// Raw system-call entry.
long raw_syscall(long number, long a0, long a1, long a2, long a3, long a4, long a5);

// The numbers raw_syscall looks at (read, open, close, mmap, ioctl,
// openat, close_range); every other number goes to the real syscall() at once.
inline bool raw_syscall_may_be_ours(long number) {
    constexpr uint64_t kLowNumbers = (1u << SYS_read) | (1u << SYS_open) | (1u << SYS_close) |
                                     (1u << SYS_mmap) | (1u << SYS_ioctl);
    if ((unsigned long)number < 64)
        return ((kLowNumbers >> number) & 1u) != 0;
    return number == SYS_openat || number == SYS_close_range;
}

}  // namespace owc
