// SPDX-License-Identifier: LGPL-2.1-or-later
// Routing for the exported entry points: each call is offered to the
// subsystems in turn, virtual files first, then devices. Only this layer
// knows all of them.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/syscall.h>

#include <iterator>
#include <utility>

#include "core/core.h"

namespace owc {

// The open family: a virtual sysfs file, the device, or NOT_OURS.
int route_open(const char *path, int flags);
// The same for a path relative to dirfd.
int route_openat(int dirfd, const char *path, int flags);
// The open and openat system calls through syscall(): the same, but the
// virtual sysfs files are left to the kernel.
int raw_open_logic(const char *path, int flags);
int raw_openat_logic(int dirfd, const char *path, int flags);

// Where a mapping of fd goes. A device descriptor's mapping goes to its
// pool (*fd replaced), within the pool; a pool that frames are copied into
// is mapped in at once (*flags gains MAP_POPULATE), so that the
// application's first reads of a frame take no page faults.
enum class mapping_route {
    as_asked,  // not a pool: fd and flags unchanged
    pool,      // map *fd with *flags
    refused,   // the range runs past the pool: EINVAL, as a driver answers
};
mapping_route route_mapping(int *fd, int *flags, size_t length, int64_t offset);

// First characters that a directory-relative path naming the device or a
// virtual file can start with: such a path is a tail of one of their
// absolute paths that begins after a '/'. Filled at start-up; indexed by
// any byte, so that the test needs no range check.
extern bool g_relative_first_char[256];
void relative_paths_init();

// Whether a directory-relative path, joined to a directory's absolute path
// with one '/', can give one of our paths: it must be a tail of one of them
// that begins after a '/'. No system call.
bool relative_path_maybe_ours(const char *path);

// The cheap test of the openat family: false means certainly not ours. A
// relative path is settled by its first character alone in most calls, so
// that test comes before the directory's.
inline bool at_path_maybe_ours(int dirfd, const char *path) {
    __asm__("" : "+r"(path));
    if (path == nullptr)
        return false;
    const unsigned char c = (unsigned char)path[0];
    if (c == '/')
        return absolute_path_maybe_ours(path);
    if (__builtin_expect(!__atomic_load_n(&g_relative_first_char[c], __ATOMIC_RELAXED), 1))
        return false;
    return dirfd != AT_FDCWD;
}

// Untracks a closing descriptor and frees a device whose last descriptor it
// was; called before the real close, and after dup2/dup3 replaced newfd.
void untrack_descriptor(int fd);
// Before close_range(first, last, flags): untracks every device descriptor
// in the range, and drops the pool of a surviving device whose pool
// descriptor lies in it.
void untrack_close_range(unsigned first, unsigned last, int flags);

// The system-call numbers that can concern the device, each a case of
// raw_syscall; every other number goes to the real syscall() at once.
inline constexpr long kOurSyscalls[] = {SYS_read,  SYS_open,   SYS_close,      SYS_mmap,
                                        SYS_ioctl, SYS_openat, SYS_close_range};

// The numbers below 64 as a mask, the rest compared one by one.
inline constexpr uint64_t kOurLowSyscalls = [] {
    uint64_t mask = 0;
    for (long n : kOurSyscalls)
        if (n < 64)
            mask |= uint64_t{1} << n;
    return mask;
}();

template <size_t... I>
inline bool is_our_high_syscall(long number, std::index_sequence<I...>) {
    return ((kOurSyscalls[I] >= 64 && number == kOurSyscalls[I]) || ...);
}

inline bool syscall_maybe_ours(long number) {
    if ((unsigned long)number < 64)
        return ((kOurLowSyscalls >> number) & 1u) != 0;
    return is_our_high_syscall(number, std::make_index_sequence<std::size(kOurSyscalls)>());
}
long raw_syscall(long number, long a0, long a1, long a2, long a3, long a4, long a5);

}  // namespace owc
