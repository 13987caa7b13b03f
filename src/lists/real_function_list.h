// SPDX-License-Identifier: LGPL-2.1-or-later
/* The one list of libc functions that the preload library replaces or uses
 * internally. Everything else derives from it: the real_* pointers, the names
 * handed to dlsym, the start-up resolution order, each entry point's failure
 * errno and the set of exported symbols (the version script is generated from
 * this file). Pure preprocessor data, so that it can be run through cpp.
 *
 * X(name, return type, parameters, start-up, failure errno, exported)
 *   start-up: critical = resolved by the constructor, a failure gets its own
 *             "CRITICAL" line; eager = resolved by the constructor;
 *             lazy = resolved on first use only.
 *   failure errno: what the entry point reports when it cannot resolve its
 *             pointer (0: the entry point never fails that way).
 * The order is the constructor's resolution order. */
#define OWC_REAL_FUNCTIONS(X)                                                                    \
    X(write, ssize_t, (int, const void *, size_t), critical, 0, no)                              \
    X(open, int, (const char *, int, ...), critical, EFAULT, yes)                                \
    X(ioctl, int, (int, unsigned long, ...), critical, EFAULT, yes)                              \
    X(close, int, (int), critical, EFAULT, yes)                                                  \
    X(read, ssize_t, (int, void *, size_t), critical, EFAULT, yes)                               \
    X(mmap, void *, (void *, size_t, int, int, int, off_t), critical, ENOMEM, yes)               \
    X(access, int, (const char *, int), critical, EFAULT, yes)                                   \
    X(fstat, int, (int, struct stat *), critical, EFAULT, yes)                                   \
    X(stat, int, (const char *, struct stat *), critical, EFAULT, yes)                           \
    X(lstat, int, (const char *, struct stat *), critical, EFAULT, yes)                          \
    X(openat, int, (int, const char *, int, ...), eager, EFAULT, yes)                            \
    X(dup, int, (int), eager, EBADF, yes)                                                        \
    X(dup2, int, (int, int), eager, EBADF, yes)                                                  \
    X(dup3, int, (int, int, int), eager, EBADF, yes)                                             \
    X(fcntl, int, (int, int, ...), eager, EBADF, yes)                                            \
    X(fcntl64, int, (int, int, ...), eager, EBADF, yes)                                          \
    X(syscall, long, (long, ...), eager, ENOSYS, yes)                                            \
    X(opendir, DIR *, (const char *), eager, ENOENT, yes)                                        \
    X(readdir, struct dirent *, (DIR *), eager, EBADF, yes)                                      \
    X(closedir, int, (DIR *), eager, EBADF, yes)                                                 \
    X(rewinddir, void, (DIR *), eager, 0, yes)                                                   \
    X(__open_2, int, (const char *, int), eager, EFAULT, yes)                                    \
    X(__open64_2, int, (const char *, int), eager, EFAULT, yes)                                  \
    X(__openat_2, int, (int, const char *, int), eager, EFAULT, yes)                             \
    X(__openat64_2, int, (int, const char *, int), eager, EFAULT, yes)                           \
    X(__read_chk, ssize_t, (int, void *, size_t, size_t), eager, EFAULT, yes)                    \
    X(open64, int, (const char *, int, ...), eager, EFAULT, yes)                                 \
    X(openat64, int, (int, const char *, int, ...), eager, EFAULT, yes)                          \
    X(readdir64, struct dirent64 *, (DIR *), eager, EBADF, yes)                                  \
    X(mmap64, void *, (void *, size_t, int, int, int, off64_t), eager, ENOMEM, yes)              \
    X(stat64, int, (const char *, struct stat64 *), eager, EFAULT, yes)                          \
    X(lstat64, int, (const char *, struct stat64 *), eager, EFAULT, yes)                         \
    X(fstat64, int, (int, struct stat64 *), eager, EFAULT, yes)                                  \
    X(__xstat, int, (int, const char *, struct stat *), lazy, EFAULT, yes)                       \
    X(__lxstat, int, (int, const char *, struct stat *), lazy, EFAULT, yes)                      \
    X(__fxstat, int, (int, int, struct stat *), lazy, EFAULT, yes)                               \
    X(__xstat64, int, (int, const char *, struct stat64 *), lazy, EFAULT, yes)                   \
    X(__lxstat64, int, (int, const char *, struct stat64 *), lazy, EFAULT, yes)                  \
    X(__fxstat64, int, (int, int, struct stat64 *), lazy, EFAULT, yes)                           \
    X(fstatat, int, (int, const char *, struct stat *, int), lazy, EFAULT, yes)                  \
    X(fstatat64, int, (int, const char *, struct stat64 *, int), lazy, EFAULT, yes)              \
    X(__fxstatat, int, (int, int, const char *, struct stat *, int), lazy, EFAULT, yes)          \
    X(__fxstatat64, int, (int, int, const char *, struct stat64 *, int), lazy, EFAULT, yes)      \
    X(statx, int, (int, const char *, int, unsigned int, struct statx *), lazy, EFAULT, yes)     \
    X(fopen, FILE *, (const char *, const char *), lazy, EFAULT, yes)                            \
    X(fopen64, FILE *, (const char *, const char *), lazy, EFAULT, yes)                          \
    X(close_range, int, (unsigned int, unsigned int, int), lazy, ENOSYS, yes)                    \
    X(closefrom, void, (int), lazy, 0, yes)                                                      \
    X(readlink, ssize_t, (const char *, char *, size_t), lazy, EFAULT, yes)                      \
    X(readlinkat, ssize_t, (int, const char *, char *, size_t), lazy, EFAULT, yes)               \
    X(__readlink_chk, ssize_t, (const char *, char *, size_t, size_t), lazy, EFAULT, yes)        \
    X(__readlinkat_chk, ssize_t, (int, const char *, char *, size_t, size_t), lazy, EFAULT, yes) \
    X(realpath, char *, (const char *, char *), lazy, EFAULT, yes)                               \
    X(__realpath_chk, char *, (const char *, char *, size_t), lazy, EFAULT, yes)                 \
    X(canonicalize_file_name, char *, (const char *), lazy, EFAULT, yes)                         \
    X(getxattr, ssize_t, (const char *, const char *, void *, size_t), lazy, EFAULT, yes)        \
    X(lgetxattr, ssize_t, (const char *, const char *, void *, size_t), lazy, EFAULT, yes)       \
    X(fgetxattr, ssize_t, (int, const char *, void *, size_t), lazy, EFAULT, yes)                \
    X(listxattr, ssize_t, (const char *, char *, size_t), lazy, EFAULT, yes)                     \
    X(llistxattr, ssize_t, (const char *, char *, size_t), lazy, EFAULT, yes)                    \
    X(flistxattr, ssize_t, (int, char *, size_t), lazy, EFAULT, yes)
