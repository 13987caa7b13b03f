#include "core/usercopy.h"

#include <errno.h>
#include <stdint.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/core.h"

namespace owc {

namespace {

enum copy_mode : int { kUndecided, kKernelCopy, kDirectCopy };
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

// This process, for process_vm_*: fetched once, and again in a forked
// child, whose copies must never land in the parent.
pid_t self_pid = 0;
void forget_pid_in_child() { __atomic_store_n(&self_pid, 0, __ATOMIC_RELAXED); }

pid_t self() {
    pid_t pid = __atomic_load_n(&self_pid, __ATOMIC_RELAXED);
    if (__builtin_expect(pid == 0, 0)) {
        pid = getpid();
        __atomic_store_n(&self_pid, pid, __ATOMIC_RELAXED);
    }
    return pid;
}

int current_mode() {
    int m = __atomic_load_n(&mode, __ATOMIC_RELAXED);
    if (__builtin_expect(m == kUndecided, 0)) {
        m = seccomp_filter_absent() ? kKernelCopy : kDirectCopy;
        if (__atomic_exchange_n(&mode, m, __ATOMIC_RELAXED) == kUndecided && m == kKernelCopy)
            pthread_atfork(nullptr, nullptr, forget_pid_in_child);
    }
    return m;
}

// 1: copied, 0: bad address, -1: the kernel refused the call itself.
int kernel_copy(bool to_caller, void *to, const void *from, size_t n) {
    const int saved_errno = errno;
    iovec local{const_cast<void *>(to_caller ? from : to), n};
    iovec remote{const_cast<void *>(to_caller ? to : from), n};
    const ssize_t done = to_caller ? process_vm_writev(self(), &local, 1, &remote, 1, 0)
                                   : process_vm_readv(self(), &local, 1, &remote, 1, 0);
    const int e = errno;
    errno = saved_errno;
    if (done == (ssize_t)n)
        return 1;
    if (done >= 0 || e == EFAULT)
        return 0;
    if (e == ENOSYS || e == EPERM || e == EACCES)
        __atomic_store_n(&mode, kDirectCopy, __ATOMIC_RELAXED);
    return -1;
}

bool copy(bool to_caller, void *to, const void *from, size_t n) {
    if (n == 0)
        return true;
    if (current_mode() == kKernelCopy) {
        const int r = kernel_copy(to_caller, to, from, n);
        if (r >= 0)
            return r == 1;
    }
    memcpy(to, from, n);
    return true;
}

}  // namespace

bool caller_range_writable(void *caller, size_t n) {
    if (n == 0 || current_mode() != kKernelCopy)
        return true;
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t at = (uintptr_t)caller & ~(page - 1);
    const uintptr_t end = (uintptr_t)caller + n;
    if (end < (uintptr_t)caller)
        return false;
    const int saved_errno = errno;
    // Both ends through the kernel, as a write: the bytes are about to be
    // overwritten by the frame anyway.
    unsigned char ends[2] = {0, 0};
    iovec local{ends, n > 1 ? 2u : 1u};
    iovec remote[2] = {{caller, 1}, {static_cast<unsigned char *>(caller) + n - 1, 1}};
    const ssize_t probed = process_vm_writev(self(), &local, 1, remote, n > 1 ? 2 : 1, 0);
    bool writable = probed == (ssize_t)local.iov_len;
    if (probed < 0 && (errno == ENOSYS || errno == EPERM || errno == EACCES)) {
        __atomic_store_n(&mode, kDirectCopy, __ATOMIC_RELAXED);
        writable = true;
    }
    // Every page in between mapped: a page-table walk, no copy.
    unsigned char resident[256];
    while (writable && at < end) {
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

bool copy_from_caller(void *to, const void *caller_from, size_t n) { return copy(false, to, caller_from, n); }

bool copy_to_caller(void *caller_to, const void *from, size_t n) { return copy(true, caller_to, from, n); }

}  // namespace owc
