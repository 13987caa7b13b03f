// SPDX-License-Identifier: LGPL-2.1-or-later
/* An executable whose preinit array calls the library before libc has the
 * environment: those calls are forwarded, and the configuration read later
 * still comes from the environment. Prints one line for each moment. */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static int device3_ok(void) {
    struct stat st;
    return stat("/dev/video3", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(81, 3);
}

static int preinit_result = -1;

static void before_libc(int argc, char **argv, char **envp) {
    (void)argc, (void)argv, (void)envp;
    void *p = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED)
        munmap(p, 4096);
    preinit_result = device3_ok();
}
__attribute__((section(".preinit_array"), used)) static void (*const run_before_libc)(int, char **,
                                                                                      char **) = before_libc;

int main(void) {
    printf("preinit device3=%d main device3=%d\n", preinit_result, device3_ok());
    return 0;
}
