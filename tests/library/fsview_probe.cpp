// SPDX-License-Identifier: LGPL-2.1-or-later
// A small discovery client for tests that need another environment (another
// device number, a private mount namespace): it lists directories and stats
// paths through the ordinary libc calls and prints what it got, one line per
// record.
//
//   owc-fsview-probe list DIR       "open ok" or "open fail ERRNO", then
//                                   "entry NAME TYPE INO RECLEN OFF" lines,
//                                   then "end ERRNO"
//   owc-fsview-probe list64 DIR     the same through readdir64
//   owc-fsview-probe stat PATH      "stat RC ERRNO MODE NLINK MAJOR MINOR SIZE"
//   owc-fsview-probe statx PATH     "statx RC ERRNO MASK MODE NLINK MAJOR MINOR SIZE"
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

template <typename Entry, typename Reader>
int list(const char *dir, Reader reader) {
    DIR *d = opendir(dir);
    if (d == nullptr) {
        printf("open fail %d\n", errno);
        return 0;
    }
    printf("open ok\n");
    // Bounded: a listing that never ends is a failure, not a hang.
    for (int i = 0; i < 100000; ++i) {
        errno = 0;
        Entry *e = reader(d);
        if (e == nullptr)
            break;
        printf("entry %s %u %llu %u %lld\n", e->d_name, (unsigned)e->d_type, (unsigned long long)e->d_ino,
               (unsigned)e->d_reclen, (long long)e->d_off);
    }
    printf("end %d\n", errno);
    closedir(d);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3)
        return 2;
    const char *cmd = argv[1];
    const char *arg = argv[2];
    if (strcmp(cmd, "list") == 0)
        return list<struct dirent>(arg, readdir);
    if (strcmp(cmd, "list64") == 0)
        return list<struct dirent64>(arg, readdir64);
    if (strcmp(cmd, "stat") == 0) {
        struct stat st;
        memset(&st, 0, sizeof st);
        errno = 0;
        const int rc = stat(arg, &st);
        printf("stat %d %d %o %lu %u %u %lld\n", rc, errno, (unsigned)st.st_mode, (unsigned long)st.st_nlink,
               major(st.st_rdev), minor(st.st_rdev), (long long)st.st_size);
        return 0;
    }
    if (strcmp(cmd, "statx") == 0) {
        struct statx stx;
        memset(&stx, 0, sizeof stx);
        errno = 0;
        const int rc = statx(AT_FDCWD, arg, 0, STATX_BASIC_STATS, &stx);
        printf("statx %d %d %x %o %u %u %u %llu\n", rc, errno, stx.stx_mask, (unsigned)stx.stx_mode, stx.stx_nlink,
               stx.stx_rdev_major, stx.stx_rdev_minor, (unsigned long long)stx.stx_size);
        return 0;
    }
    return 2;
}
