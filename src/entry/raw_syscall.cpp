// SPDX-License-Identifier: LGPL-2.1-or-later
#include <errno.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include "routing.h"
#include "v4l2/v4l2_device.h"

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer does not see system calls made through syscall(); a
// raw close it was not told about makes the descriptor's next owner look like
// a race.
extern "C" void __sanitizer_syscall_pre_impl_close(long fd);
#endif

namespace owc {

// The numbers of syscall_maybe_ours; everything else, and the library's own
// memfd_create, goes straight to the real syscall().
long raw_syscall(long number, long a0, long a1, long a2, long a3, long a4, long a5) {
    syscall_fn forward = current(real_syscall);
    int handled = 0;
    switch (number) {
        case SYS_read: {
            long r = wc_read_common((int)a0, reinterpret_cast<void *>(a1), (size_t)a2, &handled);
            if (handled)
                return r;
            break;
        }
        case SYS_open: {
            const int r = raw_open_logic(reinterpret_cast<const char *>(a0), (int)a1);
            if (r != NOT_OURS)
                return r;
            break;
        }
        case SYS_close:
            untrack_descriptor((int)a0);
#if defined(__SANITIZE_THREAD__)
            __sanitizer_syscall_pre_impl_close(a0);
#endif
            break;
        case SYS_close_range:
            untrack_close_range((unsigned)a0, (unsigned)a1, (int)a2);
            break;
        case SYS_mmap: {
            int fd = (int)a4, flags = (int)a3;
            const mapping_route route = route_mapping(&fd, &flags, (size_t)a1, (int64_t)a5);
            if (route == mapping_route::refused) {
                errno = EINVAL;
                return -1;
            }
            if (route == mapping_route::as_asked)
                break;
            mmap_fn map = OWC_RESOLVE(mmap);
            if (map == nullptr) {
                errno = ENOMEM;
                return -1;
            }
            void *p = map(reinterpret_cast<void *>(a0), (size_t)a1, (int)a2, flags, fd, (off_t)a5);
            return p == MAP_FAILED ? -1 : reinterpret_cast<long>(p);
        }
        case SYS_ioctl: {
            int r = device_ioctl((int)a0, (uint32_t)a1, reinterpret_cast<void *>(a2), &handled);
            if (handled)
                return r;
            break;
        }
        case SYS_openat: {
            const int r = raw_openat_logic((int)a0, reinterpret_cast<const char *>(a1), (int)a2);
            if (r != NOT_OURS)
                return r;
            break;
        }
        default:
            break;
    }
    return forward(number, a0, a1, a2, a3, a4, a5);
}

}  // namespace owc
