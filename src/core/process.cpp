// SPDX-License-Identifier: LGPL-2.1-or-later
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/core.h"

namespace owc {

namespace {

// One page that the kernel hands every child of a fork zeroed, however the
// fork was made (fork(), a raw clone, a library's own): a zero there means
// "not known in this process yet".
pid_t *pid_page = nullptr;

pid_t *map_pid_page() {
    mmap_fn mmap_real = current(real_mmap);
    if (mmap_real == nullptr)
        return nullptr;
    const int saved_errno = errno;
    void *m =
        mmap_real(nullptr, (size_t)sysconf(_SC_PAGESIZE), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    pid_t *page = nullptr;
    if (m != MAP_FAILED) {
        if (madvise(m, (size_t)sysconf(_SC_PAGESIZE), MADV_WIPEONFORK) == 0) {
            pid_t *expected = nullptr;
            page = static_cast<pid_t *>(m);
            if (!__atomic_compare_exchange_n(&pid_page, &expected, page, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                munmap(m, (size_t)sysconf(_SC_PAGESIZE));
                page = expected;  // another thread's page won
            }
        } else {
            munmap(m, (size_t)sysconf(_SC_PAGESIZE));
        }
    }
    errno = saved_errno;
    return page;
}

}  // namespace

pid_t current_pid() {
    pid_t *page = __atomic_load_n(&pid_page, __ATOMIC_ACQUIRE);
    if (__builtin_expect(page == nullptr, 0)) {
        page = map_pid_page();
        if (page == nullptr)
            return getpid();
    }
    pid_t pid = __atomic_load_n(page, __ATOMIC_RELAXED);
    if (__builtin_expect(pid == 0, 0)) {
        pid = getpid();
        __atomic_store_n(page, pid, __ATOMIC_RELAXED);
    }
    return pid;
}

}  // namespace owc
