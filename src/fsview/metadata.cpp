#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "core/core.h"
#include "fsview/fsview.h"

namespace owc {

namespace {

constexpr mode_t kDeviceMode = S_IFCHR | 0666;
constexpr mode_t kFileMode = S_IFREG | 0444;
constexpr mode_t kDirMode = S_IFDIR | 0555;
static_assert(kDeviceMode == 020666 && kFileMode == 0100444 && kDirMode == 040555);

void fill(struct stat *st, mode_t mode, nlink_t nlink, dev_t rdev, off_t size) {
    memset(st, 0, sizeof *st);
    st->st_mode = mode;
    st->st_nlink = nlink;
    st->st_rdev = rdev;
    st->st_size = size;
    st->st_blksize = 4096;
}

}  // namespace

void fill_device_stat(struct stat *st) {
    fill(st, kDeviceMode, 1, makedev(kDeviceMajor, g_device_minor), 0);
}

bool synthetic_stat_for_path(const char *path, struct stat *st) {
    if (is_our_device_path(path)) {
        fill_device_stat(st);
        return true;
    }
    if (const sysfs_file *f = sysfs_virtual_file(path)) {
        fill(st, kFileMode, 1, 0, (off_t)f->text_len);
        return true;
    }
    if (sysfs_virtual_dir(path)) {
        fill(st, kDirMode, 2, 0, 0);
        return true;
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

bool at_path_is_virtual(int dirfd, const char *path, int /*flags*/) {
    if (path == nullptr || path[0] == '\0')
        return false;
    if (path[0] != '/' && dirfd != AT_FDCWD)
        return false;
    return is_our_device_path(path) || sysfs_virtual_file(path) != nullptr || sysfs_virtual_dir(path);
}

int access_answer(const char *path, int mode) {
    if (is_our_device_path(path)) {
        errno = 0;
        return 0;
    }
    if (sysfs_virtual_file(path) != nullptr || sysfs_virtual_dir(path)) {
        if (mode & W_OK) {
            errno = EACCES;
            return -1;
        }
        return 0;
    }
    return NOT_OURS;
}

}  // namespace owc
