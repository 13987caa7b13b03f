// SPDX-License-Identifier: LGPL-2.1-or-later
#include "core/usercopy.h"

#include <errno.h>
#include <stdint.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/core.h"
#include "core/lock.h"

namespace owc {

namespace {

enum copy_mode : int { kUndecided, kKernelCopy, kPipeCopy };
int mode = kUndecided;

// "Seccomp:\t0" in /proc/self/status: no filter, so process_vm_* cannot
// be what kills the process. Read with the real functions: the library's
// own entry points must not see it.
bool seccomp_filter_absent() {
    open_fn open_real = current(real_open);
    read_fn read_real = current(real_read);
    close_fn close_real = current(real_close);
    if (open_real == nullptr || read_real == nullptr || close_real == nullptr)
        return false;
    const int saved_errno = errno;
    const int fd = open_real("/proc/self/status", O_RDONLY | O_CLOEXEC);
    bool absent = false;
    if (fd >= 0) {
        char text[4096];
        const ssize_t n = read_real(fd, text, sizeof text - 1);
        close_real(fd);
        if (n > 0) {
            text[n] = '\0';
            const char *at = strstr(text, "\nSeccomp:");
            if (at != nullptr) {
                at += strlen("\nSeccomp:");
                while (*at == ' ' || *at == '\t')
                    ++at;
                absent = *at == '0';
            }
        }
    }
    errno = saved_errno;
    return absent;
}

// This process, for process_vm_*; a forked child's copies must never land
// in the parent.
pid_t self() {
    return current_pid();
}

int current_mode() {
    int m = __atomic_load_n(&mode, __ATOMIC_RELAXED);
    if (__builtin_expect(m == kUndecided, 0)) {
        m = seccomp_filter_absent() ? kKernelCopy : kPipeCopy;
        __atomic_store_n(&mode, m, __ATOMIC_RELAXED);
    }
    return m;
}

// A filter that refuses process_vm_* answers one of these.
bool refused(int e) {
    return e == ENOSYS || e == EPERM || e == EACCES;
}

void use_pipe_from_now_on() {
    __atomic_store_n(&mode, kPipeCopy, __ATOMIC_RELAXED);
}

// System calls issued directly, not through the library's own syscall().
long raw(long number, long a0, long a1, long a2, long a3 = 0) {
    syscall_fn sys = OWC_RESOLVE(syscall);
    if (sys == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return sys(number, a0, a1, a2, a3);
}

// A request's argument record (a few dozen to a few hundred bytes) is
// checked rather than copied through the kernel, at a fraction of a
// process_vm_* call's cost: each page the record touches is probed by a
// system call that reads, or writes, a few bytes there and does nothing
// else, then the record is copied directly. The read probe is
// rt_sigprocmask with no such operation, which reads its 8-byte set first
// (EFAULT) and then refuses (EINVAL); the write probe is getcpu, which
// writes 4 bytes, all of them about to be overwritten by the copy.
// 1: copied, 0: bad address, -1: no probe fits (too small or too large a
// record, or an answer the probes do not expect).
constexpr size_t kReadProbe = 8, kWriteProbe = 4;

int probe_readable(const void *at) {
    if (raw(SYS_rt_sigprocmask, -1, (long)at, 0, (long)kReadProbe) == 0)
        return -1;
    return errno == EINVAL ? 1 : errno == EFAULT ? 0 : -1;
}

int probe_writable(void *at) {
    if (raw(SYS_getcpu, (long)at, 0, 0) == 0)
        return 1;
    return errno == EFAULT ? 0 : -1;
}

int probed_copy(bool to_caller, void *to, const void *from, size_t n) {
    const size_t probe = to_caller ? kWriteProbe : kReadProbe;
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    if (n < probe || n > page)
        return -1;
    const uintptr_t caller = (uintptr_t)(to_caller ? to : from);
    if (caller + n < caller)
        return 0;
    // At most two pages: the probe at the start, and one ending at the
    // record's last byte when that lies on the next page.
    const bool two_pages = (caller & ~(page - 1)) != ((caller + n - 1) & ~(page - 1));
    const auto probe_at = [to_caller](uintptr_t at) {
        return to_caller ? probe_writable(reinterpret_cast<void *>(at))
                         : probe_readable(reinterpret_cast<const void *>(at));
    };
    int r = probe_at(caller);
    if (r == 1 && two_pages)
        r = probe_at(caller + n - probe);
    if (r != 1)
        return r;
    memcpy(to, from, n);
    return 1;
}

// 1: copied, 0: bad address, -1: the kernel refused the call itself.
int kernel_copy(bool to_caller, void *to, const void *from, size_t n) {
    if (const int probed = probed_copy(to_caller, to, from, n); probed >= 0)
        return probed;
    iovec local{const_cast<void *>(to_caller ? from : to), n};
    iovec remote{const_cast<void *>(to_caller ? to : from), n};
    const ssize_t done = to_caller ? process_vm_writev(self(), &local, 1, &remote, 1, 0)
                                   : process_vm_readv(self(), &local, 1, &remote, 1, 0);
    if (done == (ssize_t)n)
        return 1;
    if (done >= 0 || errno == EFAULT)
        return 0;
    if (refused(errno))
        use_pipe_from_now_on();
    return -1;
}

// ---- the copy through a pipe ----------------------------------------------
//
// One non-blocking, close-on-exec pipe per process, made on first use and
// empty between copies; the lock makes each copy whole. Its reads and writes
// are system calls issued directly, so that no interposer on read() and
// write() (ours, a sanitizer's) looks at the caller's bad address first.

lock_type pipe_lock;
int pipe_ends[2] OWC_GUARDED_BY(pipe_lock) = {-1, -1};
int pipe_fork_handlers = 0;

void pipe_before_fork() OWC_NO_THREAD_SAFETY_ANALYSIS {
    pipe_lock.lock();
}
void pipe_after_fork_in_parent() OWC_NO_THREAD_SAFETY_ANALYSIS {
    pipe_lock.unlock();
}
// Parent and child would mix their bytes in one pipe: the child's copies of
// the ends are closed, and it makes a pipe of its own when it needs one.
void pipe_after_fork_in_child() OWC_NO_THREAD_SAFETY_ANALYSIS {
    close_fn close_real = current(real_close);
    for (int &end : pipe_ends) {
        if (end >= 0 && close_real != nullptr)
            close_real(end);
        end = -1;
    }
    pipe_lock.unlock();
}

bool pipe_ready_locked() OWC_REQUIRES(pipe_lock) {
    if (pipe_ends[0] < 0 && pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0)
        pipe_ends[0] = pipe_ends[1] = -1;
    return pipe_ends[0] >= 0;
}

// After a read() that stopped at a bad address, what it left behind.
void drain_pipe_locked() OWC_REQUIRES(pipe_lock) {
    unsigned char scratch[512];
    while (raw(SYS_read, pipe_ends[0], (long)scratch, sizeof scratch) > 0) {
    }
}

// 1: copied, 0: bad address, -1: no working pipe (it is dropped, and the
// next copy makes a new one).
int pipe_copy(void *to, const void *from, size_t n) {
    if (__atomic_load_n(&pipe_fork_handlers, __ATOMIC_ACQUIRE) == 0 &&
        __atomic_exchange_n(&pipe_fork_handlers, 1, __ATOMIC_ACQ_REL) == 0)
        pthread_atfork(pipe_before_fork, pipe_after_fork_in_parent, pipe_after_fork_in_child);
    auto *dst = static_cast<unsigned char *>(to);
    const auto *src = static_cast<const unsigned char *>(from);
    scoped_lock guard(pipe_lock);
    if (!pipe_ready_locked())
        return -1;
    while (n > 0) {
        // At most the pipe's capacity goes in at a time (a non-blocking write
        // takes what fits); a bad address ends the write where it lies.
        const long in = raw(SYS_write, pipe_ends[1], (long)src, (long)n);
        if (in <= 0) {
            if (in < 0 && errno == EFAULT)
                return 0;
            // Not our empty pipe any more (closed behind the library's back).
            pipe_ends[0] = pipe_ends[1] = -1;
            return -1;
        }
        const long out = raw(SYS_read, pipe_ends[0], (long)dst, in);
        if (out != in) {
            drain_pipe_locked();
            return 0;
        }
        src += in;
        dst += in;
        n -= (size_t)in;
    }
    return 1;
}

// 1: copied, 0: bad address, -1: the copy could not be checked.
int checked_copy(bool to_caller, void *to, const void *from, size_t n) {
    if (current_mode() == kKernelCopy) {
        const int r = kernel_copy(to_caller, to, from, n);
        if (r >= 0)
            return r;
    }
    int r = pipe_copy(to, from, n);
    if (r < 0)
        r = pipe_copy(to, from, n);
    return r;
}

bool copy(bool to_caller, void *to, const void *from, size_t n) {
    if (n == 0)
        return true;
    const int saved_errno = errno;
    const int r = checked_copy(to_caller, to, from, n);
    errno = saved_errno;
    if (r >= 0)
        return r == 1;
    memcpy(to, from, n);
    return true;
}

// Both ends written through the kernel, as a frame's copy would: the bytes
// are about to be overwritten anyway. 1, 0, or -1 when it cannot be told.
int ends_writable(void *caller, size_t n) {
    unsigned char zeros[2] = {0, 0};
    unsigned char *last = static_cast<unsigned char *>(caller) + n - 1;
    if (current_mode() == kKernelCopy) {
        iovec local{zeros, n > 1 ? 2u : 1u};
        iovec remote[2] = {{caller, 1}, {last, 1}};
        const ssize_t probed = process_vm_writev(self(), &local, 1, remote, n > 1 ? 2 : 1, 0);
        if (probed >= 0 || !refused(errno))
            return probed == (ssize_t)local.iov_len ? 1 : 0;
        use_pipe_from_now_on();
    }
    int r = checked_copy(true, caller, zeros, 1);
    if (r == 1 && n > 1)
        r = checked_copy(true, last, zeros, 1);
    return r;
}

}  // namespace

bool caller_range_writable(void *caller, size_t n) {
    if (n == 0)
        return true;
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t at = (uintptr_t)caller & ~(page - 1);
    const uintptr_t end = (uintptr_t)caller + n;
    if (end < (uintptr_t)caller)
        return false;
    const int saved_errno = errno;
    const int ends = ends_writable(caller, n);
    bool writable = ends != 0;
    // Every page in between mapped: a page-table walk, no copy.
    unsigned char resident[256];
    while (ends == 1 && writable && at < end) {
        const uintptr_t chunk = end - at < sizeof resident * page ? end - at : sizeof resident * page;
        if (mincore(reinterpret_cast<void *>(at), chunk, resident) != 0) {
            writable = errno != ENOMEM;  // anything else: no answer, copy as before
            break;
        }
        at += chunk;
    }
    errno = saved_errno;
    return writable;
}

bool copy_from_caller(void *to, const void *caller_from, size_t n) {
    return copy(false, to, caller_from, n);
}

bool copy_to_caller(void *caller_to, const void *from, size_t n) {
    return copy(true, caller_to, from, n);
}

void forget_copy_pipe_in_range(unsigned first, unsigned last) {
    auto doomed = [first, last](int fd) { return (unsigned)fd >= first && (unsigned)fd <= last; };
    scoped_lock guard(pipe_lock);
    if (pipe_ends[0] < 0 || (!doomed(pipe_ends[0]) && !doomed(pipe_ends[1])))
        return;
    // An end outside the range is still the library's own.
    close_fn close_real = current(real_close);
    for (int &end : pipe_ends) {
        if (!doomed(end) && close_real != nullptr)
            close_real(end);
        end = -1;
    }
}

}  // namespace owc
