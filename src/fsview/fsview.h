// SPDX-License-Identifier: LGPL-2.1-or-later
// Filesystem presence: the virtual sysfs view, the stat answers and the
// directory listings that make the emulated device discoverable.
#pragma once

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include "core/records.h"

namespace owc {

// Directories: the class entry, the char entry and the device's own
// directory, each with its files.
inline constexpr int kSysfsFileCount = 9;
inline constexpr int kSysfsDirCount = 3;
extern char g_sysfs_dirs[kSysfsDirCount][128];
extern sysfs_file g_sysfs_files[kSysfsFileCount];
// What the class entry links to.
extern char g_sysfs_class_link[128];

void sysfs_view_init(const char *devname);
const sysfs_file *sysfs_virtual_file(const char *path);
bool sysfs_virtual_dir(const char *path);
// The virtual directory's index in g_sysfs_dirs, -1 for any other path.
int sysfs_virtual_dir_index(const char *path);
// The name of the k-th file of virtual directory dir, null past the last.
const char *sysfs_dir_file_name(int dir, int k);
// The link's target when the path is the class entry itself (no trailing
// slash), else null.
const char *sysfs_virtual_link(const char *path);
// The class directory and the device's parent, where the machine lacks them.
bool sysfs_host_dir(const char *path);
// What "dir/." and "dir/.." stand for when dir is one of the directories
// above (as a listing's entries give them), else null.
const char *sysfs_dot_alias(const char *path);
int sysfs_virtual_open(const sysfs_file *file, int flags);
FILE *sysfs_virtual_fopen(const char *path, const char *mode);

// What a path names among the objects the library makes up. nofollow: the
// caller does not follow a final link (lstat, AT_SYMLINK_NOFOLLOW).
// real_dir: a real directory reached through one of ours, answered by the
// machine for the path in link_target.
enum class object_kind { none, device, file, dir, host_dir, real_dir, link };
struct synthetic_object {
    object_kind kind;
    const sysfs_file *file;   // kind file
    const char *link_target;  // kind link; kind real_dir: the real path
};
synthetic_object classify_path(const char *path, bool nofollow);

// Stat answers. True and the record filled when the path is one of the
// objects above; false and nothing written otherwise.
bool synthetic_stat_for_path(const char *path, struct stat *st, bool nofollow);
void fill_device_stat(struct stat *st);
void stat_to_statx(const struct stat *st, struct statx *stx);
bool at_path_is_virtual(int dirfd, const char *path, int flags);
// access() on a synthetic object: NOT_OURS when the path is none of ours,
// else the result (errno set as access reports it).
int access_answer(const char *path, int mode);
// readlink() of a synthetic object: NOT_OURS, or the result as readlink.
ssize_t readlink_answer(const char *path, char *buf, size_t size);
// Extended attributes: a synthetic object has none (getxattr: -1 ENODATA,
// listxattr: an empty list); NOT_OURS for any other path.
int xattr_get_answer(const char *path, bool nofollow);
int xattr_list_answer(const char *path, bool nofollow);
// The canonical absolute path of a path that leads to a synthetic object,
// following the class entry's link, into out; false when it leads elsewhere.
bool synthetic_canonical_path(const char *path, char *out, size_t size);

// Directory listings.
bool dir_path_wants_device(const char *path, uint8_t *entry_type);
// The device entry's d_type for a listable directory, 0 for any other path.
uint8_t dir_listing_type(const char *path);
DIR *listing_opendir(const char *path);
struct dirent *listing_readdir(DIR *stream);
struct dirent64 *listing_readdir64(DIR *stream);
void listing_rewinddir(DIR *stream);
int listing_closedir(DIR *stream);
// Streams in use; changed under dirs_mutex, read without it as a filter.
extern int32_t tracked_dir_count;
// The lock-free filter: 0 while no stream is tracked. Inline, so that an
// untracked stream costs one load before its real function.
inline bool listing_any_tracked() {
    return __atomic_load_n(&tracked_dir_count, __ATOMIC_ACQUIRE) != 0;
}

}  // namespace owc
