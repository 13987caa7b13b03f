// SPDX-License-Identifier: LGPL-2.1-or-later
/* Preloaded after the library: its constructor starts several threads that
 * all make the library's first calls at the same moment. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Eight threads meet at a barrier, then each stats the device node and reads its sysfs number; the
// constructor joins them and writes the count of successes to stderr.
enum { kThreads = 8 };
static pthread_barrier_t start_line;

static void *first_calls(void *unused) {
    (void)unused;
    pthread_barrier_wait(&start_line);
    struct stat st;
    int ok = stat("/dev/video0", &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 81;
    int fd = open("/sys/class/video4linux/video0/dev", O_RDONLY);
    char text[16] = {0};
    // "81:0\n" is five bytes, so the zeroed buffer still ends the string for strcmp; a failed stat
    // or open skips the read.
    ok = ok && fd >= 0 && read(fd, text, sizeof text) == 5 && strcmp(text, "81:0\n") == 0;
    if (fd >= 0)
        close(fd);
    return ok ? (void *)1 : NULL;
}

__attribute__((constructor)) static void early_threads(void) {
    pthread_t t[kThreads];
    // Counts the workers alone: the constructor never waits at the barrier, it only joins.
    pthread_barrier_init(&start_line, NULL, kThreads);
    for (int i = 0; i < kThreads; ++i)
        pthread_create(&t[i], NULL, first_calls, NULL);
    int ok = 0;
    for (int i = 0; i < kThreads; ++i) {
        void *r = NULL;
        pthread_join(t[i], &r);
        // The returned pointer is just a flag, non-null for success.
        ok += r != NULL;
    }
    char line[64];
    int n = snprintf(line, sizeof line, "early threads ok=%d of %d\n", ok, kThreads);
    if (write(2, line, (size_t)n) < 0)
        return;
}
