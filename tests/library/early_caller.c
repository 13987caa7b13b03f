/* Preloaded after the library, so that its constructor runs before the
 * library's: it reports what open, openat, close and read do then. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void report(const char *what, long result, int err) {
    char line[128];
    int n = snprintf(line, sizeof line, "early %s=%ld errno=%d\n", what, result, err);
    if (write(2, line, (size_t)n) < 0)
        return;
}

__attribute__((constructor)) static void early_calls(void) {
    long r;
    errno = 0;
    r = open("/proc/self/status", O_RDONLY);
    report("open", r, errno);
    errno = 0;
    r = openat(AT_FDCWD, "/proc/self/status", O_RDONLY);
    report("openat", r, errno);
    errno = 0;
    r = close(-1);
    report("close", r, errno);
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return;
    if (write(pipefd[1], "x", 1) != 1)
        return;
    char c = 0;
    errno = 0;
    r = read(pipefd[0], &c, 1);
    report("read", r, errno);
}
