// SPDX-License-Identifier: LGPL-2.1-or-later
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/core.h"
#include "fsview/fsview.h"

namespace owc {

namespace {

// Answers stat, access, readlink, extended attribute and canonical path queries for objects that
// exist in the library's view rather than on the machine. classify_path reduces a path to one
// object kind, and the query functions choose their answer by that kind, so a new kind has to be
// considered in each of them. A path that is none of ours yields false or NOT_OURS. The paths,
// texts and link target come from the sysfs view; nothing is stored here.
constexpr mode_t kDeviceMode = S_IFCHR | 0666;
constexpr mode_t kFileMode = S_IFREG | 0444;
constexpr mode_t kDirMode = S_IFDIR | 0555;
constexpr mode_t kHostDirMode = S_IFDIR | 0755;  // as sysfs makes its class directories
constexpr mode_t kLinkMode = S_IFLNK | 0777;
static_assert(kDeviceMode == 020666 && kFileMode == 0100444 && kDirMode == 040555);

void fill(struct stat *st, mode_t mode, nlink_t nlink, dev_t rdev, off_t size) {
    // Fields not set below stay 0, among them the inode, the times and the owner, which therefore
    // reads as root.
    memset(st, 0, sizeof *st);
    st->st_mode = mode;
    st->st_nlink = nlink;
    st->st_rdev = rdev;
    st->st_size = size;
    st->st_blksize = 4096;
}

// The machine's own answer for a real directory reached through a stand-in;
// false (the caller's errno kept) when it has none either.
bool real_stat_of(const char *path, struct stat *st) {
    stat_fn real_stat_now = OWC_RESOLVE(stat);
    const int saved_errno = errno;
    const bool found = real_stat_now != nullptr && real_stat_now(path, st) == 0;
    errno = saved_errno;
    return found;
}

}  // namespace

void fill_device_stat(struct stat *st) {
    // These are the numbers the view writes into its dev files, so a program comparing the two
    // finds the same device.
    fill(st, kDeviceMode, 1, makedev(kDeviceMajor, g_device_minor), 0);
}

synthetic_object classify_path(const char *path, bool nofollow) {
    // "." and ".." of our directories: what they stand for (no dots left).
    if (const char *alias = sysfs_dot_alias(path)) {
        // The alias has no dots left, so this recurses once at most. It follows links because
        // "dir/." names the directory behind a link. An alias that is no object of ours, such as
        // "/sys/dev/char", becomes real_dir.
        const synthetic_object o = classify_path(alias, false);
        return o.kind != object_kind::none ? o : synthetic_object{object_kind::real_dir, nullptr, alias};
    }
    if (is_our_device_path(path))
        return {object_kind::device, nullptr, nullptr};
    if (const sysfs_file *f = sysfs_virtual_file(path))
        return {object_kind::file, f, nullptr};
    // Must come before the directory test: the class entry is also a virtual directory, and lstat
    // would otherwise see a directory where it should see a link.
    if (nofollow)
        if (const char *target = sysfs_virtual_link(path))
            return {object_kind::link, nullptr, target};
    if (sysfs_virtual_dir(path))
        return {object_kind::dir, nullptr, nullptr};
    if (sysfs_host_dir(path))
        return {object_kind::host_dir, nullptr, nullptr};
    return {object_kind::none, nullptr, nullptr};
}

bool synthetic_stat_for_path(const char *path, struct stat *st, bool nofollow) {
    const synthetic_object o = classify_path(path, nofollow);
    switch (o.kind) {
        case object_kind::device:
            fill_device_stat(st);
            return true;
        case object_kind::file:
            // The size is the exact text length, so a buffer sized from st_size holds the whole
            // file.
            fill(st, kFileMode, 1, 0, (off_t)o.file->text_len);
            return true;
        case object_kind::link:
            // As lstat reports a link: the length of its target without a NUL.
            fill(st, kLinkMode, 1, 0, (off_t)strlen(o.link_target));
            return true;
        case object_kind::dir:
            fill(st, kDirMode, 2, 0, 0);
            return true;
        case object_kind::host_dir:
            fill(st, kHostDirMode, 2, 0, 0);
            return true;
        case object_kind::real_dir:
            return real_stat_of(o.link_target, st);
        case object_kind::none:
            break;
    }
    return false;
}

void stat_to_statx(const struct stat *st, struct statx *stx) {
    memset(stx, 0, sizeof *stx);
    stx->stx_mask = STATX_BASIC_STATS;
    stx->stx_blksize = (uint32_t)st->st_blksize;
    stx->stx_nlink = (uint32_t)st->st_nlink;
    stx->stx_mode = (uint16_t)st->st_mode;
    stx->stx_size = (uint64_t)st->st_size;
    stx->stx_rdev_major = major(st->st_rdev);
    stx->stx_rdev_minor = minor(st->st_rdev);
}

bool at_path_is_virtual(int dirfd, const char *path, int flags) {
    // An empty path can refer to dirfd itself, and a relative one depends on a directory the
    // string does not tell. An absolute path ignores dirfd, so it is classified whatever dirfd is.
    if (path == nullptr || path[0] == '\0')
        return false;
    if (path[0] != '/' && dirfd != AT_FDCWD)
        return false;
    return classify_path(path, (flags & AT_SYMLINK_NOFOLLOW) != 0).kind != object_kind::none;
}

int access_answer(const char *path, int mode) {
    // access follows a final link, so the class entry is judged as a directory here.
    const synthetic_object o = classify_path(path, false);
    const object_kind kind = o.kind;
    if (kind == object_kind::real_dir) {
        access_fn real_access_now = OWC_RESOLVE(access);
        return real_access_now != nullptr ? real_access_now(o.link_target, mode) : NOT_OURS;
    }
    if (kind == object_kind::device) {
        errno = 0;
        return 0;
    }
    if (kind != object_kind::none) {
        // Files and directories of the view refuse writing for any user, root included; reading
        // and searching succeed.
        if (mode & W_OK) {
            errno = EACCES;
            return -1;
        }
        return 0;
    }
    return NOT_OURS;
}

ssize_t readlink_answer(const char *path, char *buf, size_t size) {
    const synthetic_object o = classify_path(path, true);
    if (o.kind == object_kind::none)
        return NOT_OURS;
    if (o.kind != object_kind::link || size == 0) {
        errno = EINVAL;  // not a link, or no room: as the kernel answers
        return -1;
    }
    // Cut to the buffer as readlink does: a 40-byte target with size 10 copies 10 bytes and
    // returns 10.
    const size_t n = strlen(o.link_target) < size ? strlen(o.link_target) : size;
    memcpy(buf, o.link_target, n);  // no terminating NUL, as readlink
    return (ssize_t)n;
}

int xattr_get_answer(const char *path, bool nofollow) {
    if (classify_path(path, nofollow).kind == object_kind::none)
        return NOT_OURS;
    errno = ENODATA;  // no labels, no ACLs
    return -1;
}

int xattr_list_answer(const char *path, bool nofollow) {
    return classify_path(path, nofollow).kind == object_kind::none ? NOT_OURS : 0;
}

// Builds the result in out one component at a time, without a trailing slash. On false, out may
// hold a partial path and must not be used.
bool synthetic_canonical_path(const char *path, char *out, size_t size) {
    if (path == nullptr || path[0] != '/' || size < 2)
        return false;
    // Components are taken as written; the one link on the way is ours.
    size_t len = 0;
    out[0] = '\0';
    for (const char *p = path; *p != '\0';) {
        while (*p == '/')
            ++p;
        const char *end = strchrnul(p, '/');
        const size_t n = (size_t)(end - p);
        const bool dot = n == 1 && p[0] == '.';
        const bool dot_dot = n == 2 && p[0] == '.' && p[1] == '.';
        if (dot_dot) {
            // Drops the last component, then its slash: "/a/b" shrinks to "/a/" and then "/a". At
            // the root len is 0 and stays so.
            while (len > 0 && out[len - 1] != '/')
                --len;
            len -= len > 0;
            out[len] = '\0';
        } else if (n != 0 && !dot) {
            // Room for a slash, the component and the NUL: with len 4 and n 3, size must be at
            // least 9.
            if (len + 1 + n + 1 > size)
                return false;
            out[len++] = '/';
            memcpy(out + len, p, n);
            len += n;
            out[len] = '\0';
            // Replaced as soon as it is complete, so that a later ".." climbs from the link's
            // target: for a device video0, "/sys/class/video4linux/video0/.." gives
            // "/sys/devices/virtual/video4linux", not the class directory.
            if (sysfs_virtual_link(out) != nullptr) {
                len = strlen(g_sysfs_dirs[2]);
                if (len + 1 > size)
                    return false;
                memcpy(out, g_sysfs_dirs[2], len + 1);
            }
        }
        p = end;
    }
    if (len == 0)
        return false;
    // out has no dot components, so real_dir cannot come back here and the slash test below need
    // not allow for it.
    const object_kind kind = classify_path(out, false).kind;
    if (kind == object_kind::none)
        return false;
    // A trailing slash asks for a directory.
    return path[strlen(path) - 1] != '/' || kind == object_kind::dir || kind == object_kind::host_dir;
}

}  // namespace owc
