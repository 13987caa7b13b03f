#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/core.h"
#include "fsview/fsview.h"

namespace owc {

char g_sysfs_dirs[kSysfsDirCount][128];
sysfs_file g_sysfs_files[kSysfsFileCount];

namespace {

struct sysfs_entry {
    int dir;
    const char *name;
};
constexpr sysfs_entry kFiles[kSysfsFileCount] = {
    {0, "name"}, {0, "dev"}, {0, "index"}, {0, "uevent"}, {1, "uevent"},
};

bool has_sys_prefix(const char *path) {
    return path != nullptr && strncmp(path, "/sys/", 5) == 0;
}

}  // namespace

void sysfs_view_init(const char *devname) {
    snprintf(g_sysfs_dirs[0], sizeof g_sysfs_dirs[0], "/sys/class/video4linux/%.64s", devname);
    snprintf(g_sysfs_dirs[1], sizeof g_sysfs_dirs[1], "/sys/dev/char/%d:%d", kDeviceMajor, g_device_minor);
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
            r = snprintf(f.text, sizeof f.text, "MAJOR=%d\nMINOR=%d\nDEVNAME=%.64s\n", kDeviceMajor,
                         g_device_minor, devname);
        f.text_len = (r >= 1 && r <= (int)sizeof f.text - 1) ? (uint64_t)r : 0;
    }
}

const sysfs_file *sysfs_virtual_file(const char *path) {
    if (!has_sys_prefix(path) || !owc_ensure_started())
        return nullptr;
    for (const sysfs_file &f : g_sysfs_files)
        if (f.text_len != 0 && strcmp(f.path, path) == 0)
            return &f;
    return nullptr;
}

bool sysfs_virtual_dir(const char *path) {
    if (!has_sys_prefix(path) || !owc_ensure_started())
        return false;
    size_t len = strlen(path);
    while (len >= 2 && path[len - 1] == '/')
        --len;
    for (const char *dir : g_sysfs_dirs)
        if (dir[0] != '\0' && strlen(dir) == len && memcmp(dir, path, len) == 0)
            return true;
    return false;
}

int sysfs_virtual_open(const sysfs_file *file, int flags) {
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
    int fd = (int)syscall(SYS_memfd_create, "ondrave-sysfs", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd < 0)
        return -1;
    if (out(fd, file->text, file->text_len) != (ssize_t)file->text_len || lseek(fd, 0, SEEK_SET) != 0) {
        close_real(fd);
        errno = EIO;
        return -1;
    }
    return fd;
}

FILE *sysfs_virtual_fopen(const char *path, const char *mode) {
    const sysfs_file *file = sysfs_virtual_file(path);
    if (file == nullptr)
        return nullptr;
    if (mode == nullptr || mode[0] != 'r' || strchr(mode, '+') != nullptr) {
        errno = EACCES;
        return nullptr;
    }
    int fd = sysfs_virtual_open(file, strchr(mode, 'e') != nullptr ? O_CLOEXEC : 0);
    if (fd < 0)
        return nullptr;
    FILE *stream = fdopen(fd, "r");
    if (stream == nullptr) {
        int saved = errno;
        real_close(fd);
        errno = saved;
    }
    return stream;
}

}  // namespace owc
