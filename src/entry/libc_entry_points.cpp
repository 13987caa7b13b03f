// SPDX-License-Identifier: LGPL-2.1-or-later
// The exported libc entry points. Each one makes sure its real function is
// resolved, asks the subsystem whether the call is ours, and otherwise
// forwards the caller's own arguments untouched. The logic lives in the
// subsystems; these stay thin.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/core.h"
#include "devices/devices.h"
#include "fsview/fsview.h"
#include "routing.h"
#include "v4l2/v4l2_device.h"

using namespace owc;

// Stands in for libc's file functions and decides for each call whether the device and sysfs
// emulation or the real function answers. Most entry points come in two halves: a small exported
// one that jumps to the real function when a cheap filter on the descriptor, path or call number
// rules the call out, and a _full one that resolves the real function, asks the subsystem and
// forwards what it declines. Calls that close or duplicate descriptors also update the device
// registry, and the order of that update and the real call matters.
static_assert(sizeof(struct stat) == 144 && sizeof(struct stat64) == 144);
static_assert(sizeof(struct statx) == 256);

namespace {

int fail_with(int e) {
    errno = e;
    return -1;
}

// Lets one set of helpers that fill a struct stat serve the stat64 names too. The size assertions
// above guard the cast: if the two structures differed in size, a helper could write past the
// caller's object or leave part of it unset.
template <typename Stat>
struct stat *as_stat(Stat *st) {
    return reinterpret_cast<struct stat *>(st);
}

// route_mapping receives fd and flags by address, so the real call must come after it and use the
// variables as it left them. Both the function pointer and the offset type are template parameters
// because mmap and mmap64 share this body.
template <typename Real, typename Offset>
void *map_redirected(Real real, void *addr, size_t length, int prot, int flags, int fd, Offset offset) {
    if (route_mapping(&fd, &flags, length, (int64_t)offset) == mapping_route::refused) {
        // A refused mapping must look like a failed mmap, whose failure value is MAP_FAILED and
        // not a null pointer.
        errno = EINVAL;
        return MAP_FAILED;
    }
    return real(addr, length, prot, flags, fd, offset);
}

}  // namespace

// The pass-through of a call that is certainly not ours (the bitmap says no
// device, or the path is outside /dev/ and /sys/): with the pointer resolved,
// a test and a jump. The rest of such an entry point lives in a separate
// <name>_full function, so that the pass-through needs no stack frame (the
// compiler would otherwise build one for the device path).
#define OWC_PASS_THROUGH_UNLESS(name, test, ...)               \
    do {                                                       \
        const name##_fn fast = owc::current(owc::real_##name); \
        if (__builtin_expect(fast != nullptr && !(test), 1))   \
            return fast(__VA_ARGS__);                          \
    } while (0)

// Only these definitions leave the library; the version script generated from
// the function list confirms the set.
#pragma GCC visibility push(default)
extern "C" {

// ---- open family ---------------------------------------------------------

// The mode word is named, as for fcntl below: it arrives in the same register
// whether or not the caller passed one, the real function reads it only for
// O_CREAT and O_TMPFILE, and named it lets the pass-through be a jump.
int owc_open(const char *path, int flags, mode_t mode) __asm__("open");
// An answer other than NOT_OURS is final, a failure with errno included; only NOT_OURS sends the
// call on to libc with the caller's arguments. The other members of the open family follow the
// same pattern.
static __attribute__((noinline)) int open_full(const char *path, int flags, mode_t mode) {
    OWC_REAL_OR_FAIL(open)
    const int r = route_open(path, flags);
    return r != NOT_OURS ? r : real(path, flags, mode);
}

int owc_open(const char *path, int flags, mode_t mode) {
    // The jump needs both a resolved pointer and a path that the filter rules out. While the
    // pointer is still null, any path ends up in open_full, so the full half must be able to
    // forward foreign paths as well and cannot assume that the filter matched.
    OWC_PASS_THROUGH_UNLESS(open, path_maybe_ours(path), path, flags, mode);
    return open_full(path, flags, mode);
}

// The asm label sets the exported symbol while the C++ name stays different. A definition called
// open64 with a named mode would conflict with the variadic declaration in fcntl.h.
int owc_open64(const char *path, int flags, mode_t mode) __asm__("open64");
static __attribute__((noinline)) int open64_full(const char *path, int flags, mode_t mode) {
    // The 64-bit names fall back to the plain ones, which are the same
    // function on x86-64.
    open64_fn real = OWC_RESOLVE(open64);
    if (real == nullptr)
        real = OWC_RESOLVE(open);
    // Only when neither name resolves does the call fail, and it does so before route_open, so no
    // device is opened by a call that could not have been forwarded.
    if (real == nullptr)
        return fail_with(OWC_FAILURE_ERRNO(open64));
    const int r = route_open(path, flags);
    return r != NOT_OURS ? r : real(path, flags, mode);
}

int owc_open64(const char *path, int flags, mode_t mode) {
    OWC_PASS_THROUGH_UNLESS(open64, path_maybe_ours(path), path, flags, mode);
    return open64_full(path, flags, mode);
}

int owc_openat(int dirfd, const char *path, int flags, mode_t mode) __asm__("openat");
// The directory descriptor goes to route_openat together with the path, because a relative path
// such as "video0" means nothing without the directory it starts from. The real call still
// receives the original pair, not a resolved form.
static __attribute__((noinline)) int openat_full(int dirfd, const char *path, int flags, mode_t mode) {
    OWC_REAL_OR_FAIL(openat)
    const int r = route_openat(dirfd, path, flags);
    return r != NOT_OURS ? r : real(dirfd, path, flags, mode);
}

int owc_openat(int dirfd, const char *path, int flags, mode_t mode) {
    // This filter takes dirfd too: a relative path has no /dev/ prefix to test, so the path alone
    // could not rule the call out.
    OWC_PASS_THROUGH_UNLESS(openat, at_path_maybe_ours(dirfd, path), dirfd, path, flags, mode);
    return openat_full(dirfd, path, flags, mode);
}

int owc_openat64(int dirfd, const char *path, int flags, mode_t mode) __asm__("openat64");
static __attribute__((noinline)) int openat64_full(int dirfd, const char *path, int flags, mode_t mode) {
    // The same fallback as in open64_full, from the 64-bit name to the plain one. Both take the
    // mode word, so the forwarded call is identical whichever was found.
    openat64_fn real = OWC_RESOLVE(openat64);
    if (real == nullptr)
        real = OWC_RESOLVE(openat);
    if (real == nullptr)
        return fail_with(OWC_FAILURE_ERRNO(openat64));
    const int r = route_openat(dirfd, path, flags);
    return r != NOT_OURS ? r : real(dirfd, path, flags, mode);
}

int owc_openat64(int dirfd, const char *path, int flags, mode_t mode) {
    OWC_PASS_THROUGH_UNLESS(openat64, at_path_maybe_ours(dirfd, path), dirfd, path, flags, mode);
    return openat64_full(dirfd, path, flags, mode);
}

// The fortified headers of glibc call the _2 names when the program passed no mode, so there is
// none to forward. libc's own check, that the flags do not require a mode, runs only for calls
// that reach the real function.
static __attribute__((noinline)) int __open_2_full(const char *path, int flags) {
    OWC_REAL_OR_FAIL(__open_2)
    const int r = route_open(path, flags);
    return r != NOT_OURS ? r : real(path, flags);
}

int __open_2(const char *path, int flags) {
    OWC_PASS_THROUGH_UNLESS(__open_2, path_maybe_ours(path), path, flags);
    return __open_2_full(path, flags);
}

static __attribute__((noinline)) int __open64_2_full(const char *path, int flags) {
    OWC_REAL_OR_FAIL(__open64_2)
    const int r = route_open(path, flags);
    return r != NOT_OURS ? r : real(path, flags);
}

int __open64_2(const char *path, int flags) {
    OWC_PASS_THROUGH_UNLESS(__open64_2, path_maybe_ours(path), path, flags);
    return __open64_2_full(path, flags);
}

// Same as __open_2_full for a directory-relative path: no mode word, and route_openat sees the
// caller's dirfd.
static __attribute__((noinline)) int __openat_2_full(int dirfd, const char *path, int flags) {
    OWC_REAL_OR_FAIL(__openat_2)
    const int r = route_openat(dirfd, path, flags);
    return r != NOT_OURS ? r : real(dirfd, path, flags);
}

int __openat_2(int dirfd, const char *path, int flags) {
    OWC_PASS_THROUGH_UNLESS(__openat_2, at_path_maybe_ours(dirfd, path), dirfd, path, flags);
    return __openat_2_full(dirfd, path, flags);
}

static __attribute__((noinline)) int __openat64_2_full(int dirfd, const char *path, int flags) {
    OWC_REAL_OR_FAIL(__openat64_2)
    const int r = route_openat(dirfd, path, flags);
    return r != NOT_OURS ? r : real(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char *path, int flags) {
    OWC_PASS_THROUGH_UNLESS(__openat64_2, at_path_maybe_ours(dirfd, path), dirfd, path, flags);
    return __openat64_2_full(dirfd, path, flags);
}

// ---- descriptor lifetime -------------------------------------------------

static __attribute__((noinline)) int close_full(int fd) {
    // The registry lets go of the descriptor before the kernel does. After the real close another
    // thread may be given the same number at once, and untracking it then could remove that
    // thread's new device.
    OWC_REAL_OR_FAIL(close)
    untrack_descriptor(fd);
    return real(fd);
}

int close(int fd) {
    // A negative fd never passes the filter, so close(-1) goes to libc and gets its usual EBADF.
    OWC_PASS_THROUGH_UNLESS(close, fd_maybe_ours(fd), fd);
    return close_full(fd);
}

// Python's os.closerange() and daemons closing "everything above 2".
int close_range(unsigned int first, unsigned int last, int flags) {
    // There is no filter in front, since a single bitmap test cannot cover a range. The flags go
    // along with the range because with CLOSE_RANGE_CLOEXEC the kernel marks the descriptors
    // instead of closing them.
    OWC_REAL_OR_FAIL(close_range)
    untrack_close_range(first, last, flags);
    return real(first, last, flags);
}

void closefrom(int lowfd) {
    // closefrom has no return value, so a missing real function can only end in a plain return.
    // That return must come before the untracking, or devices would leave the registry while their
    // descriptors stayed open. For closefrom(3) the untracked range is 3 to 4294967295.
    closefrom_fn real = OWC_RESOLVE(closefrom);
    if (real == nullptr)
        return;
    if (lowfd >= 0)
        untrack_close_range((unsigned)lowfd, ~0u, 0);
    real(lowfd);
}

static __attribute__((noinline)) int dup_full(int fd) {
    OWC_REAL_OR_FAIL(dup)
    if (!fd_maybe_ours(fd))
        return real(fd);
    // The new number is known only after the real call, so registration has to follow it. A failed
    // dup returns -1 and must add no alias.
    const int r = real(fd);
    if (r >= 0)
        wc_register_dup(fd, r);
    return r;
}

int dup(int fd) {
    OWC_PASS_THROUGH_UNLESS(dup, fd_maybe_ours(fd), fd);
    return dup_full(fd);
}

static __attribute__((noinline)) int dup2_full(int fd, int newfd) {
    // The real call goes first because a failed dup2 leaves newfd open, and a device there must
    // then stay tracked.
    OWC_REAL_OR_FAIL(dup2)
    const int r = real(fd, newfd);
    // dup2(F, F) does nothing in the kernel; untracking would release a
    // device that is still open.
    if (r >= 0 && fd != newfd && (fd_maybe_ours(fd) || fd_maybe_ours(newfd))) {
        // The kernel has just closed whatever newfd was, so its old tracking is removed before the
        // new alias is added; in the other order the untracking would take away the fresh alias.
        // If only newfd was a device, wc_register_dup finds fd untracked and adds nothing.
        untrack_descriptor(newfd);
        wc_register_dup(fd, newfd);
    }
    return r;
}

int dup2(int fd, int newfd) {
    // Both numbers are tested. An ordinary fd copied onto a device's number closes that device,
    // and a filter on fd alone would miss it.
    OWC_PASS_THROUGH_UNLESS(dup2, fd_maybe_ours(fd) || fd_maybe_ours(newfd), fd, newfd);
    return dup2_full(fd, newfd);
}

// Unlike dup2, equal numbers need no test of their own: the kernel refuses dup3(F, F) with EINVAL,
// so r is negative and the registry stays untouched.
static __attribute__((noinline)) int dup3_full(int fd, int newfd, int flags) {
    OWC_REAL_OR_FAIL(dup3)
    const int r = real(fd, newfd, flags);
    if (r >= 0 && (fd_maybe_ours(fd) || fd_maybe_ours(newfd))) {
        untrack_descriptor(newfd);
        wc_register_dup(fd, newfd);
    }
    return r;
}

int dup3(int fd, int newfd, int flags) {
    OWC_PASS_THROUGH_UNLESS(dup3, fd_maybe_ours(fd) || fd_maybe_ours(newfd), fd, newfd, flags);
    return dup3_full(fd, newfd, flags);
}

// The third argument is taken as one 64-bit word whatever the command, so
// that integer and pointer arguments both arrive intact. It is named rather
// than fetched with va_arg: on x86-64 it arrives in the same register either
// way, and named it lets the pass-through be a jump (see syscall below).
int owc_fcntl(int fd, int cmd, long arg) __asm__("fcntl");

// The real call, then the bookkeeping that only a device descriptor has.
static int fcntl_through(fcntl_fn real, int fd, int cmd, long arg) {
    // This test is repeated here because the full halves are also entered for ordinary descriptors
    // while the real pointer is not yet resolved.
    if (!fd_maybe_ours(fd))
        return real(fd, cmd, arg);
    const int r = real(fd, cmd, arg);
    // Bookkeeping needs the real result: F_DUPFD on device 5 that returns 8 makes 8 an alias of 5,
    // and a successful F_SETFL stores arg as the record's open flags. The caller gets the real
    // result either way.
    if (r >= 0)
        wc_fcntl_bookkeep(fd, cmd, arg, r);
    return r;
}

static __attribute__((noinline)) int owc_fcntl_full(int fd, int cmd, long arg) {
    OWC_REAL_OR_FAIL(fcntl)
    return fcntl_through(real, fd, cmd, arg);
}

int owc_fcntl(int fd, int cmd, long arg) {
    OWC_PASS_THROUGH_UNLESS(fcntl, fd_maybe_ours(fd), fd, cmd, arg);
    return owc_fcntl_full(fd, cmd, arg);
}

int owc_fcntl64(int fd, int cmd, long arg) __asm__("fcntl64");
static __attribute__((noinline)) int owc_fcntl64_full(int fd, int cmd, long arg) {
    // Older C libraries have no fcntl64 symbol, so the plain fcntl takes its place. Both names
    // then share fcntl_through and keep the registry in the same way.
    fcntl64_fn real = OWC_RESOLVE(fcntl64);
    if (real == nullptr)
        real = OWC_RESOLVE(fcntl);
    if (real == nullptr)
        return fail_with(OWC_FAILURE_ERRNO(fcntl64));
    return fcntl_through(real, fd, cmd, arg);
}

int owc_fcntl64(int fd, int cmd, long arg) {
    OWC_PASS_THROUGH_UNLESS(fcntl64, fd_maybe_ours(fd), fd, cmd, arg);
    return owc_fcntl64_full(fd, cmd, arg);
}

// ---- raw system calls ----------------------------------------------------

// syscall() with its seven words named. On x86-64 a variadic callee finds
// its integer arguments exactly where a named one does (six registers, then
// the stack), so these are the words va_arg would fetch; named, they let the
// pass-through be a jump that leaves the caller's frame and return as they
// were, which matters on machines where returns after a system call are
// slow.
long owc_syscall(long number, long a0, long a1, long a2, long a3, long a4, long a5) __asm__("syscall");
static __attribute__((noinline)) long owc_syscall_full(long number, long a0, long a1, long a2, long a3, long a4,
                                                       long a5) {
    OWC_REAL_OR_FAIL(syscall)
    if (!syscall_maybe_ours(number))
        return real(number, a0, a1, a2, a3, a4, a5);
    // The result is returned without a NOT_OURS test, so raw_syscall has the last word on each
    // call whose number passes the filter. It gets all six argument words, whatever the number
    // uses.
    return raw_syscall(number, a0, a1, a2, a3, a4, a5);
}

long owc_syscall(long number, long a0, long a1, long a2, long a3, long a4, long a5) {
    OWC_PASS_THROUGH_UNLESS(syscall, syscall_maybe_ours(number), number, a0, a1, a2, a3, a4, a5);
    return owc_syscall_full(number, a0, a1, a2, a3, a4, a5);
}

// ---- V4L2 requests, buffers, read ----------------------------------------

// The argument word named, as for fcntl.
int owc_ioctl(int fd, unsigned long request, void *arg) __asm__("ioctl");
// The handled flag, not the return value, tells whether the device answered, since -1 with errno
// is a normal ioctl result. Narrowing the request makes a sign-extended word such as
// 0xFFFFFFFF80000001 match as 0x80000001. When handled stays 0, for instance for a descriptor that
// only passed the filter, the real ioctl gets the call.
static __attribute__((noinline)) int owc_ioctl_full(int fd, unsigned long request, void *arg) {
    OWC_REAL_OR_FAIL(ioctl)
    if (fd_maybe_ours(fd)) {
        int handled = 0;
        // Only the low 32 bits are the command; the forwarded call below
        // keeps the caller's whole word.
        const int r = device_ioctl(fd, (uint32_t)request, arg, &handled);
        if (handled)
            return r;
    }
    return real(fd, request, arg);
}

int owc_ioctl(int fd, unsigned long request, void *arg) {
    OWC_PASS_THROUGH_UNLESS(ioctl, fd_maybe_ours(fd), fd, request, arg);
    return owc_ioctl_full(fd, request, arg);
}

static __attribute__((noinline)) void *mmap_full(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    OWC_REAL_OR_FAIL(mmap)
    return map_redirected(real, addr, length, prot, flags, fd, offset);
}

void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    // Anonymous mappings usually pass fd -1, which the filter rejects, so an allocator's mmap
    // calls go straight to libc once the pointer is resolved.
    OWC_PASS_THROUGH_UNLESS(mmap, fd_maybe_ours(fd), addr, length, prot, flags, fd, offset);
    return mmap_full(addr, length, prot, flags, fd, offset);
}

static __attribute__((noinline)) void *mmap64_full(void *addr, size_t length, int prot, int flags, int fd,
                                                   off64_t offset) {
    // map_redirected deduces off64_t for the offset here and hands it unchanged to the real
    // mmap64; route_mapping sees it widened to int64_t in both cases.
    OWC_REAL_OR_FAIL(mmap64)
    return map_redirected(real, addr, length, prot, flags, fd, offset);
}

void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off64_t offset) {
    OWC_PASS_THROUGH_UNLESS(mmap64, fd_maybe_ours(fd), addr, length, prot, flags, fd, offset);
    return mmap64_full(addr, length, prot, flags, fd, offset);
}

static __attribute__((noinline)) ssize_t read_full(int fd, void *buf, size_t count) {
    OWC_REAL_OR_FAIL(read)
    if (fd_maybe_ours(fd)) {
        // Neither 0 (end of file) nor -1 could mean "not a device", since both are valid results
        // of read; hence the separate flag. It must start at 0, or a call that wc_read_common
        // leaves alone could return r instead of being forwarded.
        int handled = 0;
        const ssize_t r = wc_read_common(fd, buf, count, &handled);
        if (handled)
            return r;
    }
    return real(fd, buf, count);
}

ssize_t read(int fd, void *buf, size_t count) {
    OWC_PASS_THROUGH_UNLESS(read, fd_maybe_ours(fd), fd, buf, count);
    return read_full(fd, buf, count);
}

// The size test comes first so that no device data is written into a buffer declared too small.
// With nbytes 100 and buflen 64 the device is not asked, and the real function, which ends the
// process on overflow, gets the call.
static __attribute__((noinline)) ssize_t __read_chk_full(int fd, void *buf, size_t nbytes, size_t buflen) {
    OWC_REAL_OR_FAIL(__read_chk)
    // An overflowing call gets libc's own report, device or not.
    if (buflen >= nbytes && fd_maybe_ours(fd)) {
        int handled = 0;
        const ssize_t r = wc_read_common(fd, buf, nbytes, &handled);
        if (handled)
            return r;
    }
    return real(fd, buf, nbytes, buflen);
}

ssize_t __read_chk(int fd, void *buf, size_t nbytes, size_t buflen) {
    OWC_PASS_THROUGH_UNLESS(__read_chk, fd_maybe_ours(fd), fd, buf, nbytes, buflen);
    return __read_chk_full(fd, buf, nbytes, buflen);
}

// ---- virtual sysfs files -------------------------------------------------

FILE *fopen(const char *path, const char *mode) {
    // The path lookup itself decides here, with no cheap filter in front. Once sysfs_virtual_file
    // knows the path, the result of sysfs_virtual_fopen is final, a null stream included, and the
    // real fopen is not tried.
    OWC_REAL_OR_FAIL(fopen)
    if (sysfs_virtual_file(path) != nullptr)
        return sysfs_virtual_fopen(path, mode);
    return real(path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
    OWC_REAL_OR_FAIL(fopen64)
    if (sysfs_virtual_file(path) != nullptr)
        return sysfs_virtual_fopen(path, mode);
    return real(path, mode);
}

// ---- stat family and access ----------------------------------------------

static __attribute__((noinline)) int access_full(const char *path, int mode) {
    // As in the open family, a refusal from access_answer is an answer too: it returns to the
    // caller and does not fall through to the real file system.
    OWC_REAL_OR_FAIL(access)
    const int r = access_answer(path, mode);
    if (r != NOT_OURS)
        return r;
    return real(path, mode);
}

int access(const char *path, int mode) {
    OWC_PASS_THROUGH_UNLESS(access, path_maybe_ours(path), path, mode);
    return access_full(path, mode);
}

// Defines both halves of a path-based stat function. When synthetic_stat_for_path returns true, st
// holds the answer and the call succeeds; on false the real function decides. Pass nofollow as
// true for the names that report a symbolic link itself, false for those that report its target.
#define OWC_PATH_STAT(name, stat_type, nofollow)                                        \
    static __attribute__((noinline)) int name##_full(const char *path, stat_type *st) { \
        OWC_REAL_OR_FAIL(name)                                                          \
        if (synthetic_stat_for_path(path, as_stat(st), nofollow))                       \
            return 0;                                                                   \
        return real(path, st);                                                          \
    }                                                                                   \
    int name(const char *path, stat_type *st) {                                         \
        OWC_PASS_THROUGH_UNLESS(name, path_maybe_ours(path), path, st);                 \
        return name##_full(path, st);                                                   \
    }

// Older glibc headers turn stat() into a call that carries a structure version in ver. The version
// matters only to the real function: the synthetic answer is written in the one struct stat
// layout, whatever ver says.
#define OWC_VERSIONED_PATH_STAT(name, stat_type, nofollow)                                       \
    static __attribute__((noinline)) int name##_full(int ver, const char *path, stat_type *st) { \
        OWC_REAL_OR_FAIL(name)                                                                   \
        if (synthetic_stat_for_path(path, as_stat(st), nofollow))                                \
            return 0;                                                                            \
        return real(ver, path, st);                                                              \
    }                                                                                            \
    int name(int ver, const char *path, stat_type *st) {                                         \
        OWC_PASS_THROUGH_UNLESS(name, path_maybe_ours(path), ver, path, st);                     \
        return name##_full(ver, path, st);                                                       \
    }

// The bitmap only narrows the choice: a descriptor such as 70000 passes it whether or not it is a
// device, so fd_is_device asks the tables before anything is written to st. fill_device_stat is
// not told the descriptor, so its answer cannot depend on which device was asked about.
#define OWC_FD_STAT(name, stat_type)                                          \
    static __attribute__((noinline)) int name##_full(int fd, stat_type *st) { \
        OWC_REAL_OR_FAIL(name)                                                \
        if (fd_maybe_ours(fd) && fd_is_device(fd)) {                          \
            fill_device_stat(as_stat(st));                                    \
            return 0;                                                         \
        }                                                                     \
        return real(fd, st);                                                  \
    }                                                                         \
    int name(int fd, stat_type *st) {                                         \
        OWC_PASS_THROUGH_UNLESS(name, fd_maybe_ours(fd), fd, st);             \
        return name##_full(fd, st);                                           \
    }

// Differs from OWC_FD_STAT only in ver, which is handed to the real function and otherwise
// ignored.
#define OWC_VERSIONED_FD_STAT(name, stat_type)                                         \
    static __attribute__((noinline)) int name##_full(int ver, int fd, stat_type *st) { \
        OWC_REAL_OR_FAIL(name)                                                         \
        if (fd_maybe_ours(fd) && fd_is_device(fd)) {                                   \
            fill_device_stat(as_stat(st));                                             \
            return 0;                                                                  \
        }                                                                              \
        return real(ver, fd, st);                                                      \
    }                                                                                  \
    int name(int ver, int fd, stat_type *st) {                                         \
        OWC_PASS_THROUGH_UNLESS(name, fd_maybe_ours(fd), ver, fd, st);                 \
        return name##_full(ver, fd, st);                                               \
    }

// synthetic_stat_for_path is not given dirfd, so at_path_is_virtual has to accept the combination
// of dirfd, path and flags first; swapping the two tests could answer for the wrong file.
// AT_SYMLINK_NOFOLLOW selects between the behaviour of stat and lstat. The filter in the exported
// half looks at the path alone.
#define OWC_AT_STAT(name, stat_type)                                                                          \
    static __attribute__((noinline)) int name##_full(int dirfd, const char *path, stat_type *st, int flags) { \
        OWC_REAL_OR_FAIL(name)                                                                                \
        if (at_path_is_virtual(dirfd, path, flags) &&                                                         \
            synthetic_stat_for_path(path, as_stat(st), (flags & AT_SYMLINK_NOFOLLOW) != 0))                   \
            return 0;                                                                                         \
        return real(dirfd, path, st, flags);                                                                  \
    }                                                                                                         \
    int name(int dirfd, const char *path, stat_type *st, int flags) {                                         \
        OWC_PASS_THROUGH_UNLESS(name, path_maybe_ours(path), dirfd, path, st, flags);                         \
        return name##_full(dirfd, path, st, flags);                                                           \
    }

// The versioned twin of OWC_AT_STAT; the order of its two tests matters for the same reason.
#define OWC_VERSIONED_AT_STAT(name, stat_type)                                                                         \
    static __attribute__((noinline)) int name##_full(int ver, int dirfd, const char *path, stat_type *st, int flags) { \
        OWC_REAL_OR_FAIL(name)                                                                                         \
        if (at_path_is_virtual(dirfd, path, flags) &&                                                                  \
            synthetic_stat_for_path(path, as_stat(st), (flags & AT_SYMLINK_NOFOLLOW) != 0))                            \
            return 0;                                                                                                  \
        return real(ver, dirfd, path, st, flags);                                                                      \
    }                                                                                                                  \
    int name(int ver, int dirfd, const char *path, stat_type *st, int flags) {                                         \
        OWC_PASS_THROUGH_UNLESS(name, path_maybe_ours(path), ver, dirfd, path, st, flags);                             \
        return name##_full(ver, dirfd, path, st, flags);                                                               \
    }

// Both generations of names are needed: programs built against older glibc headers import the __x
// forms, newer ones import stat and its relatives directly. The third argument is true for the
// l-names only. A missing line here would let that one name bypass the synthetic files while the
// others still showed them.
OWC_PATH_STAT(stat, struct stat, false)
OWC_PATH_STAT(lstat, struct stat, true)
OWC_PATH_STAT(stat64, struct stat64, false)
OWC_PATH_STAT(lstat64, struct stat64, true)
OWC_VERSIONED_PATH_STAT(__xstat, struct stat, false)
OWC_VERSIONED_PATH_STAT(__lxstat, struct stat, true)
OWC_VERSIONED_PATH_STAT(__xstat64, struct stat64, false)
OWC_VERSIONED_PATH_STAT(__lxstat64, struct stat64, true)
OWC_FD_STAT(fstat, struct stat)
OWC_FD_STAT(fstat64, struct stat64)
OWC_VERSIONED_FD_STAT(__fxstat, struct stat)
OWC_VERSIONED_FD_STAT(__fxstat64, struct stat64)
OWC_AT_STAT(fstatat, struct stat)
OWC_AT_STAT(fstatat64, struct stat64)
OWC_VERSIONED_AT_STAT(__fxstatat, struct stat)
OWC_VERSIONED_AT_STAT(__fxstatat64, struct stat64)

static __attribute__((noinline)) int statx_full(int dirfd, const char *path, int flags, unsigned int mask,
                                                struct statx *stx) {
    // The real function is required even for a path that ends up synthetic, because three of the
    // four ways out of this function forward to it.
    OWC_REAL_OR_FAIL(statx)
    if (!at_path_is_virtual(dirfd, path, flags))
        return real(dirfd, path, flags, mask, stx);
    // A real directory reached through one of ours: the machine's whole answer.
    const synthetic_object o = classify_path(path, (flags & AT_SYMLINK_NOFOLLOW) != 0);
    // The link target replaces the caller's path, so dirfd no longer applies and AT_FDCWD takes
    // its place. The caller's flags and mask still go to the real statx.
    if (o.kind == object_kind::real_dir)
        return real(AT_FDCWD, o.link_target, flags, mask, stx);
    // The answer is built as a struct stat and converted, which keeps statx consistent with the
    // stat family. The caller's mask is not consulted on this way out, and stx is written only
    // after the synthetic lookup succeeded.
    struct stat st;
    if (synthetic_stat_for_path(path, &st, (flags & AT_SYMLINK_NOFOLLOW) != 0)) {
        stat_to_statx(&st, stx);
        return 0;
    }
    return real(dirfd, path, flags, mask, stx);
}

int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *stx) {
    OWC_PASS_THROUGH_UNLESS(statx, path_maybe_ours(path), dirfd, path, flags, mask, stx);
    return statx_full(dirfd, path, flags, mask, stx);
}

// ---- links and canonical paths -------------------------------------------

static __attribute__((noinline)) ssize_t readlink_full(const char *path, char *buf, size_t size) {
    OWC_REAL_OR_FAIL(readlink)
    const ssize_t r = readlink_answer(path, buf, size);
    // The result may be a byte count or -1 with errno set; both are final, and only NOT_OURS
    // reaches the real readlink.
    return r != NOT_OURS ? r : real(path, buf, size);
}

ssize_t readlink(const char *path, char *buf, size_t size) {
    OWC_PASS_THROUGH_UNLESS(readlink, path_maybe_ours(path), path, buf, size);
    return readlink_full(path, buf, size);
}

static __attribute__((noinline)) ssize_t readlinkat_full(int dirfd, const char *path, char *buf, size_t size) {
    // readlinkat has no flags argument, but it reads the link itself and does not follow it, so
    // AT_SYMLINK_NOFOLLOW is what describes the call to at_path_is_virtual.
    OWC_REAL_OR_FAIL(readlinkat)
    if (at_path_is_virtual(dirfd, path, AT_SYMLINK_NOFOLLOW))
        return readlink_answer(path, buf, size);
    return real(dirfd, path, buf, size);
}

ssize_t readlinkat(int dirfd, const char *path, char *buf, size_t size) {
    OWC_PASS_THROUGH_UNLESS(readlinkat, path_maybe_ours(path), dirfd, path, buf, size);
    return readlinkat_full(dirfd, path, buf, size);
}

// The fortified forms: an overflowing call gets libc's own report.
static __attribute__((noinline)) ssize_t __readlink_chk_full(const char *path, char *buf, size_t size, size_t buflen) {
    // A size of 200 with a buflen of 100 skips readlink_answer and takes NOT_OURS, which sends the
    // call to libc. A size equal to buflen still fits and may be answered here.
    OWC_REAL_OR_FAIL(__readlink_chk)
    const ssize_t r = size <= buflen ? readlink_answer(path, buf, size) : NOT_OURS;
    return r != NOT_OURS ? r : real(path, buf, size, buflen);
}

ssize_t __readlink_chk(const char *path, char *buf, size_t size, size_t buflen) {
    OWC_PASS_THROUGH_UNLESS(__readlink_chk, path_maybe_ours(path), path, buf, size, buflen);
    return __readlink_chk_full(path, buf, size, buflen);
}

static __attribute__((noinline)) ssize_t __readlinkat_chk_full(int dirfd, const char *path, char *buf, size_t size,
                                                               size_t buflen) {
    // The size test stands before the path test, so an overflowing call is forwarded even when the
    // path is one of the synthetic ones.
    OWC_REAL_OR_FAIL(__readlinkat_chk)
    if (size <= buflen && at_path_is_virtual(dirfd, path, AT_SYMLINK_NOFOLLOW))
        return readlink_answer(path, buf, size);
    return real(dirfd, path, buf, size, buflen);
}

ssize_t __readlinkat_chk(int dirfd, const char *path, char *buf, size_t size, size_t buflen) {
    OWC_PASS_THROUGH_UNLESS(__readlinkat_chk, path_maybe_ours(path), dirfd, path, buf, size, buflen);
    return __readlinkat_chk_full(dirfd, path, buf, size, buflen);
}

// libc's realpath reads links inside libc, out of the library's reach: where
// it finds no such file, the path is tried against the synthetic objects.
// The caller's errno is kept when the answer is ours.
static char *canonical_answer(char *real_result, int caller_errno, const char *path, char *resolved) {
    // A path that libc could resolve keeps libc's answer; the synthetic objects are tried only
    // after a failure.
    if (real_result != nullptr)
        return real_result;
    // Saved because the synthetic lookup may change errno. If it finds nothing either, the caller
    // sees libc's original reason for the failure.
    const int real_errno = errno;
    char canonical[PATH_MAX];
    if (!synthetic_canonical_path(path, canonical, sizeof canonical)) {
        errno = real_errno;
        return nullptr;
    }
    if (resolved == nullptr) {
        // Without a buffer the result is the caller's to free, as libc's is.
        char *copy = strdup(canonical);
        // strdup allocates with malloc, so the caller can release the result with free(). If it
        // fails, the null result must carry its own reason, ENOMEM, and not libc's earlier one.
        errno = copy != nullptr ? caller_errno : ENOMEM;
        return copy;
    }
    // The extra byte is the terminating zero. realpath requires a caller's buffer of at least
    // PATH_MAX bytes, and canonical is no larger than that, so the copy fits.
    memcpy(resolved, canonical, strlen(canonical) + 1);
    errno = caller_errno;
    return resolved;
}

static __attribute__((noinline)) char *realpath_full(const char *path, char *resolved) {
    OWC_REAL_OR_FAIL(realpath)
    const int caller_errno = errno;
    // caller_errno is read in a statement of its own before this call. Written as an argument
    // beside real(), errno might be read after libc had changed it, since the order in which
    // arguments are evaluated is not fixed.
    return canonical_answer(real(path, resolved), caller_errno, path, resolved);
}

char *realpath(const char *path, char *resolved) {
    OWC_PASS_THROUGH_UNLESS(realpath, path_maybe_ours(path), path, resolved);
    return realpath_full(path, resolved);
}

// The fortified form: libc checks the buffer's size (at least PATH_MAX)
// before anything is written.
static __attribute__((noinline)) char *__realpath_chk_full(const char *path, char *resolved, size_t resolvedlen) {
    OWC_REAL_OR_FAIL(__realpath_chk)
    const int caller_errno = errno;
    return canonical_answer(real(path, resolved, resolvedlen), caller_errno, path, resolved);
}

char *__realpath_chk(const char *path, char *resolved, size_t resolvedlen) {
    OWC_PASS_THROUGH_UNLESS(__realpath_chk, path_maybe_ours(path), path, resolved, resolvedlen);
    return __realpath_chk_full(path, resolved, resolvedlen);
}

static __attribute__((noinline)) char *canonicalize_file_name_full(const char *path) {
    OWC_REAL_OR_FAIL(canonicalize_file_name)
    const int caller_errno = errno;
    // The null buffer makes canonical_answer return an allocated string, which matches what this
    // function promises its callers.
    return canonical_answer(real(path), caller_errno, path, nullptr);
}

char *canonicalize_file_name(const char *path) {
    OWC_PASS_THROUGH_UNLESS(canonicalize_file_name, path_maybe_ours(path), path);
    return canonicalize_file_name_full(path);
}

// ---- extended attributes -------------------------------------------------

// ls -l asks for labels and ACLs of every entry it lists.
#define OWC_PATH_XATTR(name, answer, nofollow, params, args)                    \
    static __attribute__((noinline)) ssize_t name##_full params {               \
        OWC_REAL_OR_FAIL(name)                                                  \
        const int r = answer(path, nofollow);                                   \
        return r != NOT_OURS ? r : real args;                                   \
    }                                                                           \
    ssize_t name params {                                                       \
        OWC_PASS_THROUGH_UNLESS(name, path_maybe_ours(path), OWC_UNPAREN args); \
        return name##_full args;                                                \
    }
// Removes the parentheses around an argument list. OWC_PATH_XATTR takes a list such as (path,
// list, size) in parentheses so that its commas do not split it; "real args" can use it as it is,
// but OWC_PASS_THROUGH_UNLESS needs the bare arguments. Defining it after the macro that mentions
// it works, because the name is expanded only where that macro is used.
#define OWC_UNPAREN(...) __VA_ARGS__

// The answer functions receive only the path and nofollow, so what they say cannot depend on the
// attribute asked for or on the buffer; value, list and size matter to the real function alone.
// The l-names pass true to ask about a link itself.
OWC_PATH_XATTR(getxattr, xattr_get_answer, false, (const char *path, const char *attr, void *value, size_t size),
               (path, attr, value, size))
OWC_PATH_XATTR(lgetxattr, xattr_get_answer, true, (const char *path, const char *attr, void *value, size_t size),
               (path, attr, value, size))
OWC_PATH_XATTR(listxattr, xattr_list_answer, false, (const char *path, char *list, size_t size), (path, list, size))
OWC_PATH_XATTR(llistxattr, xattr_list_answer, true, (const char *path, char *list, size_t size), (path, list, size))

static __attribute__((noinline)) ssize_t fgetxattr_full(int fd, const char *attr, void *value, size_t size) {
    // ENODATA is the error for an attribute that does not exist, so a device looks like a file
    // without any attributes, whichever name is asked for. flistxattr below must agree with this.
    OWC_REAL_OR_FAIL(fgetxattr)
    if (fd_maybe_ours(fd) && fd_is_device(fd))
        return fail_with(ENODATA);
    return real(fd, attr, value, size);
}

ssize_t fgetxattr(int fd, const char *attr, void *value, size_t size) {
    OWC_PASS_THROUGH_UNLESS(fgetxattr, fd_maybe_ours(fd), fd, attr, value, size);
    return fgetxattr_full(fd, attr, value, size);
}

static __attribute__((noinline)) ssize_t flistxattr_full(int fd, char *list, size_t size) {
    // Zero is the length of an empty list. It suits both uses of the call, asking for the needed
    // size and fetching the names, and leaves the buffer untouched.
    OWC_REAL_OR_FAIL(flistxattr)
    if (fd_maybe_ours(fd) && fd_is_device(fd))
        return 0;
    return real(fd, list, size);
}

ssize_t flistxattr(int fd, char *list, size_t size) {
    OWC_PASS_THROUGH_UNLESS(flistxattr, fd_maybe_ours(fd), fd, list, size);
    return flistxattr_full(fd, list, size);
}

// ---- directory listings --------------------------------------------------

static __attribute__((noinline)) DIR *opendir_full(const char *path) {
    // The real opendir gets the path only when both tests decline it: no listing type and no
    // virtual sysfs directory. Otherwise the result of listing_opendir is final, null included.
    OWC_REAL_OR_FAIL(opendir)
    if (dir_listing_type(path) == 0 && !sysfs_virtual_dir(path))
        return real(path);
    return listing_opendir(path);
}

DIR *opendir(const char *path) {
    OWC_PASS_THROUGH_UNLESS(opendir, dir_path_maybe_ours(path), path);
    return opendir_full(path);
}

static __attribute__((noinline)) struct dirent *readdir_full(DIR *stream) {
    // The choice depends on whether any listing is tracked at all, not on this stream. While one
    // is, ordinary streams also go through listing_readdir, so that function has to cope with
    // streams it does not track.
    OWC_REAL_OR_FAIL(readdir)
    return listing_any_tracked() ? listing_readdir(stream) : real(stream);
}

struct dirent *readdir(DIR *stream) {
    OWC_PASS_THROUGH_UNLESS(readdir, listing_any_tracked(), stream);
    return readdir_full(stream);
}

static __attribute__((noinline)) struct dirent64 *readdir64_full(DIR *stream) {
    // Its own listing function is needed because the entry type differs, though both names accept
    // the same DIR stream.
    OWC_REAL_OR_FAIL(readdir64)
    return listing_any_tracked() ? listing_readdir64(stream) : real(stream);
}

struct dirent64 *readdir64(DIR *stream) {
    OWC_PASS_THROUGH_UNLESS(readdir64, listing_any_tracked(), stream);
    return readdir64_full(stream);
}

void rewinddir(DIR *stream) {
    // rewinddir cannot report an error, so without a real function it returns quietly. The check
    // comes before the tracked case as well, so both branches run only with the real function
    // resolved.
    rewinddir_fn real = OWC_RESOLVE(rewinddir);
    if (real == nullptr)
        return;
    if (listing_any_tracked())
        listing_rewinddir(stream);
    else
        real(stream);
}

static __attribute__((noinline)) int closedir_full(DIR *stream) {
    // The tracking test is asked again here because this half is also entered when no listing is
    // tracked but the real pointer is still null. As with readdir, ordinary streams pass through
    // listing_closedir while any listing is tracked.
    OWC_REAL_OR_FAIL(closedir)
    return listing_any_tracked() ? listing_closedir(stream) : real(stream);
}

int closedir(DIR *stream) {
    OWC_PASS_THROUGH_UNLESS(closedir, listing_any_tracked(), stream);
    return closedir_full(stream);
}

}  // extern "C"
#pragma GCC visibility pop
