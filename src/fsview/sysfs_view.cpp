// SPDX-License-Identifier: LGPL-2.1-or-later
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/core.h"
#include "fsview/fsview.h"

namespace owc {

// Holds a small made-up part of /sys for the emulated device and hands out its files.
// sysfs_view_init writes the directory paths, file paths, texts and link target into these tables,
// and the lookups compare a caller's path with them as a plain string. Before comparing, a lookup
// checks the "/sys/" prefix and then start-up, in that order, so unrelated paths cost one short
// comparison. Entries still empty match nothing. Opening a file copies its text into a memory
// file, which gives the caller an ordinary descriptor to read, seek and close.
char g_sysfs_dirs[kSysfsDirCount][128];
sysfs_file g_sysfs_files[kSysfsFileCount];
char g_sysfs_class_link[128];

namespace {

struct sysfs_entry {
    int dir;
    const char *name;
};
// The number is an index into g_sysfs_dirs, so it must agree with the order in which
// sysfs_view_init fills that table. Files of one directory are listed in the order given here.
constexpr sysfs_entry kFiles[kSysfsFileCount] = {
    {0, "name"}, {0, "dev"}, {0, "index"}, {0, "uevent"}, {1, "uevent"},
    {2, "name"}, {2, "dev"}, {2, "index"}, {2, "uevent"},
};

// The directories above the device's that sysfs has wherever a video device
// exists; where the machine has none, the view stands in for them.
struct host_dir {
    // The parent is what ".." under the path resolves to.
    const char *path, *parent;
};
constexpr host_dir kHostDirs[] = {
    {"/sys/class/video4linux", "/sys/class"},
    {"/sys/devices/virtual/video4linux", "/sys/devices/virtual"},
};

// Length of the path without its trailing slashes (never below one byte).
size_t trimmed_length(const char *path) {
    size_t len = strlen(path);
    while (len >= 2 && path[len - 1] == '/')
        --len;
    return len;
}

// The path need not end at len. Equal lengths are required before memcmp, which keeps it inside
// dir, and an unfilled dir matches nothing.
bool same_dir(const char *dir, const char *path, size_t len) {
    return dir[0] != '\0' && strlen(dir) == len && memcmp(dir, path, len) == 0;
}

bool has_sys_prefix(const char *path) {
    // Rejects null too, so callers may use the path freely once this holds. "/sys" without a slash
    // does not pass.
    return path != nullptr && strncmp(path, "/sys/", 5) == 0;
}

}  // namespace

// g_device_minor must have its final value by now, as it is written into paths and texts. The name
// is cut to 64 bytes so that the paths fit: the longest prefix has 33, which makes 98 of 128 with
// the NUL.
void sysfs_view_init(const char *devname) {
    snprintf(g_sysfs_dirs[0], sizeof g_sysfs_dirs[0], "/sys/class/video4linux/%.64s", devname);
    snprintf(g_sysfs_dirs[1], sizeof g_sysfs_dirs[1], "/sys/dev/char/%d:%d", kDeviceMajor, g_device_minor);
    snprintf(g_sysfs_dirs[2], sizeof g_sysfs_dirs[2], "/sys/devices/virtual/video4linux/%.64s", devname);
    // As sysfs links a class entry to its device, relative to the class.
    snprintf(g_sysfs_class_link, sizeof g_sysfs_class_link, "../../devices/virtual/video4linux/%.64s", devname);
    for (int i = 0; i < kSysfsFileCount; ++i) {
        sysfs_file &f = g_sysfs_files[i];
        snprintf(f.path, sizeof f.path, "%s/%s", g_sysfs_dirs[kFiles[i].dir], kFiles[i].name);
        const char *name = kFiles[i].name;
        int r;
        if (strcmp(name, "name") == 0)
            r = snprintf(f.text, sizeof f.text, "%s\n", kCameraName);
        else if (strcmp(name, "dev") == 0)
            r = snprintf(f.text, sizeof f.text, "%d:%d\n", kDeviceMajor, g_device_minor);
        else if (strcmp(name, "index") == 0)
            r = snprintf(f.text, sizeof f.text, "0\n");
        else
            r = snprintf(f.text, sizeof f.text, "MAJOR=%d\nMINOR=%d\nDEVNAME=%.64s\n", kDeviceMajor, g_device_minor,
                         devname);
        // snprintf returns the length it wanted, so a result of the buffer's size or more means a
        // cut text. Such a file gets length 0, which hides it from lookups and listings alike.
        f.text_len = (r >= 1 && r <= (int)sizeof f.text - 1) ? (uint64_t)r : 0;
    }
}

const sysfs_file *sysfs_virtual_file(const char *path) {
    if (!has_sys_prefix(path) || !owc_ensure_started())
        return nullptr;
    // Compared exactly, so a file path with a trailing slash is not found. The pointer returned is
    // into the table and is not the caller's to free.
    for (const sysfs_file &f : g_sysfs_files)
        if (f.text_len != 0 && strcmp(f.path, path) == 0)
            return &f;
    return nullptr;
}

int sysfs_virtual_dir_index(const char *path) {
    if (!has_sys_prefix(path) || !owc_ensure_started())
        return -1;
    const size_t len = trimmed_length(path);
    for (int i = 0; i < kSysfsDirCount; ++i)
        if (same_dir(g_sysfs_dirs[i], path, len))
            return i;
    return -1;
}

bool sysfs_virtual_dir(const char *path) {
    return sysfs_virtual_dir_index(path) >= 0;
}

const char *sysfs_dir_file_name(int dir, int k) {
    for (int i = 0; i < kSysfsFileCount; ++i)
        if (kFiles[i].dir == dir && g_sysfs_files[i].text_len != 0 && k-- == 0)
            return kFiles[i].name;
    return nullptr;
}

const char *sysfs_virtual_link(const char *path) {
    if (!has_sys_prefix(path) || !owc_ensure_started() || g_sysfs_dirs[0][0] == '\0')
        return nullptr;
    return strcmp(path, g_sysfs_dirs[0]) == 0 ? g_sysfs_class_link : nullptr;
}

namespace {

// The stand-in directory a path names (trailing slashes aside); null when it
// names none or the machine has that directory.
const host_dir *missing_host_dir(const char *path, size_t len) {
    for (const host_dir &dir : kHostDirs) {
        if (!same_dir(dir.path, path, len))
            continue;
        // Asked anew each time: a driver loaded later brings the real one.
        lstat_fn real_lstat_now = OWC_RESOLVE(lstat);
        // When the machine cannot be asked, the directory counts as present and nothing stands in
        // for it.
        if (real_lstat_now == nullptr)
            return nullptr;
        const int saved_errno = errno;
        struct stat st;
        // Only ENOENT means missing; after another error, such as EACCES, the path is left to the
        // machine.
        const bool missing = real_lstat_now(dir.path, &st) != 0 && errno == ENOENT;
        errno = saved_errno;
        return missing ? &dir : nullptr;
    }
    return nullptr;
}

// The parent of each virtual directory, as sysfs has them: the class entry
// leads to the device's directory, so both have the same one.
constexpr const char *kVirtualParents[kSysfsDirCount] = {"/sys/devices/virtual/video4linux", "/sys/dev/char",
                                                         "/sys/devices/virtual/video4linux"};

}  // namespace

bool sysfs_host_dir(const char *path) {
    if (!has_sys_prefix(path) || !owc_ensure_started() || g_sysfs_dirs[0][0] == '\0')
        return false;
    return missing_host_dir(path, trimmed_length(path)) != nullptr;
}

// Resolves one final dot component. Where the machine lacks the class directory,
// "/sys/class/video4linux/.." goes from 25 bytes to 22, matches that directory and gives its
// parent "/sys/class".
const char *sysfs_dot_alias(const char *path) {
    if (!has_sys_prefix(path) || !owc_ensure_started() || g_sysfs_dirs[0][0] == '\0')
        return nullptr;
    size_t len = trimmed_length(path);
    bool parent;
    if (len > 3 && memcmp(path + len - 3, "/..", 3) == 0) {
        parent = true;
        len -= 3;
    } else if (len > 2 && memcmp(path + len - 2, "/.", 2) == 0) {
        parent = false;
        len -= 2;
    } else {
        return nullptr;
    }
    // Slashes may remain before the dots, as in "dir//..", and would spoil the length comparison.
    while (len >= 2 && path[len - 1] == '/')
        --len;
    for (int i = 0; i < kSysfsDirCount; ++i)
        if (same_dir(g_sysfs_dirs[i], path, len))
            return parent ? kVirtualParents[i] : g_sysfs_dirs[i];
    if (const host_dir *dir = missing_host_dir(path, len))
        return parent ? dir->parent : dir->path;
    return nullptr;
}

int sysfs_virtual_open(const sysfs_file *file, int flags) {
    // O_RDONLY is 0, so any other access mode is refused, in line with the files' 0444 mode.
    if ((flags & O_ACCMODE) != 0) {
        errno = EACCES;
        return -1;
    }
    // Resolved here: another thread may still be resolving the start-up set.
    write_fn out = OWC_RESOLVE(write);
    close_fn close_real = OWC_RESOLVE(close);
    if (out == nullptr || close_real == nullptr) {
        errno = EIO;
        return -1;
    }
    // A new memory file for each open, so every opener has its own offset. The descriptor belongs
    // to the caller.
    int fd = (int)syscall(SYS_memfd_create, "ondrave-sysfs", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd < 0)
        return -1;
    // A short write counts as a failure. The write leaves the offset at the end, so without the
    // seek the first read would find no data.
    if (out(fd, file->text, file->text_len) != (ssize_t)file->text_len || lseek(fd, 0, SEEK_SET) != 0) {
        close_real(fd);
        errno = EIO;
        return -1;
    }
    return fd;
}

// Null means either that the path is no file of the view or that opening it failed; a caller that
// must tell these apart has to ask sysfs_virtual_file.
FILE *sysfs_virtual_fopen(const char *path, const char *mode) {
    const sysfs_file *file = sysfs_virtual_file(path);
    if (file == nullptr)
        return nullptr;
    // Accepts modes such as "r", "rb" and "re"; "r+" asks for writing and is refused like "w".
    if (mode == nullptr || mode[0] != 'r' || strchr(mode, '+') != nullptr) {
        errno = EACCES;
        return nullptr;
    }
    int fd = sysfs_virtual_open(file, strchr(mode, 'e') != nullptr ? O_CLOEXEC : 0);
    if (fd < 0)
        return nullptr;
    FILE *stream = fdopen(fd, "r");
    // On success the stream owns the descriptor. On failure it must be closed here, with the errno
    // of fdopen kept across the close.
    if (stream == nullptr) {
        int saved = errno;
        real_close(fd);
        errno = saved;
    }
    return stream;
}

}  // namespace owc
