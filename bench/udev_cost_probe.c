// SPDX-License-Identifier: LGPL-2.1-or-later
/* The calls whose instructions udev_cost_bench counts under callgrind, each
 * inside a function of its own so that callgrind counts only that loop:
 *   udev_cost_probe udev N   N rounds of forwarded libudev calls on a kernel
 *                            device and its list entries (kCallsPerRound each)
 *   udev_cost_probe libc N   N rounds of libc calls that are not the library's
 * The program links libudev either way; in libc mode it never calls it. */
#include <fcntl.h>
#include <libudev.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kCallsPerRound = 8 };
volatile unsigned long sink;

__attribute__((noinline)) void owc_bench_udev_loop(struct udev_device *d, struct udev_list_entry *props, long rounds) {
    for (long i = 0; i < rounds; ++i) {
        sink += (unsigned long)udev_device_get_syspath(d);
        sink += (unsigned long)udev_device_get_sysname(d);
        sink += (unsigned long)udev_device_get_subsystem(d);
        sink += (unsigned long)udev_device_get_devnode(d);
        sink += (unsigned long)udev_device_get_devnum(d);
        sink += (unsigned long)udev_list_entry_get_next(props);
        sink += (unsigned long)udev_list_entry_get_name(props);
        sink += (unsigned long)udev_list_entry_get_value(props);
    }
}

__attribute__((noinline)) void owc_bench_libc_loop(long rounds) {
    struct stat st;
    for (long i = 0; i < rounds; ++i) {
        sink += (unsigned long)close(-1);
        sink += (unsigned long)access("/nonexistent", F_OK);
        sink += (unsigned long)stat("/nonexistent", &st);
        sink += (unsigned long)dup(-1);
        sink += (unsigned long)read(-1, NULL, 0);
        sink += (unsigned long)fstat(-1, &st);
        sink += (unsigned long)lseek(-1, 0, SEEK_SET);
        sink += (unsigned long)fcntl(-1, F_GETFD);
    }
}

int main(int argc, char **argv) {
    if (argc != 3)
        return 2;
    const long rounds = atol(argv[2]);
    if (strcmp(argv[1], "libc") == 0) {
        owc_bench_libc_loop(rounds);
        return 0;
    }
    struct udev *udev = udev_new();
    struct udev_device *d = udev_device_new_from_syspath(udev, "/sys/devices/virtual/mem/null");
    if (d == NULL)
        return 1;
    owc_bench_udev_loop(d, udev_device_get_properties_list_entry(d), rounds);
    udev_device_unref(d);
    udev_unref(udev);
    return 0;
}
