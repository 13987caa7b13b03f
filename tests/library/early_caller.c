// SPDX-License-Identifier: LGPL-2.1-or-later
/* Preloaded after the library, so that its constructor runs before the
 * library's: it reports what ordinary calls, the virtual sysfs files and the
 * device node give then. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static void report(const char *what, long result, int err) {
    char line[128];
    int n = snprintf(line, sizeof line, "early %s=%ld errno=%d\n", what, result, err);
    if (write(2, line, (size_t)n) < 0)
        return;
}

/* Length of the camera name read through open, or -1. */
static long read_name_file(void) {
    int fd = open("/sys/class/video4linux/video0/name", O_RDONLY);
    if (fd < 0)
        return -1;
    char text[64] = {0};
    long n = read(fd, text, sizeof text);
    close(fd);
    return n == 23 && strcmp(text, "Ondrave Virtual Camera\n") == 0 ? n : -1;
}

static int device_node_ok(void) {
    struct stat st;
    return stat("/dev/video0", &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 81;
}

__attribute__((constructor)) static void early_calls(void) {
    long r;
    errno = 0;
    r = open("/proc/self/status", O_RDONLY);
    report("open", r >= 0, errno);
    if (r >= 0) {
        errno = 0;
        report("close", close((int)r), errno);
    }
    errno = 0;
    r = openat(AT_FDCWD, "/proc/self/status", O_RDONLY);
    report("openat", r >= 0, errno);
    if (r >= 0)
        close((int)r);
    errno = 0;
    r = close(-1);
    report("close(-1)", r, errno);
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return;
    if (write(pipefd[1], "x", 1) != 1)
        return;
    char c = 0;
    errno = 0;
    r = read(pipefd[0], &c, 1);
    report("read", r, errno);
    close(pipefd[0]);
    close(pipefd[1]);
    report("name", read_name_file(), 0);
    report("node", device_node_ok(), 0);
    int fd = open("/dev/video0", O_RDWR);
    report("device", fd >= 0, fd >= 0 ? 0 : errno);
    if (fd >= 0)
        close(fd);
}
