// SPDX-License-Identifier: LGPL-2.1-or-later
/* Prints what a libudev client sees: `udev_list SUBSYSTEM` lists the
 * enumeration of that subsystem (every entry, then each device's getters and
 * properties); `udev_list` alone lists every device. The tests run it with and
 * without the library and compare. */
#include <libudev.h>
#include <stdio.h>
#include <sys/sysmacros.h>

static const char *text(const char *s) {
    return s != NULL ? s : "(null)";
}

int main(int argc, char **argv) {
    struct udev *udev = udev_new();
    struct udev_enumerate *e = udev_enumerate_new(udev);
    if (argc > 1)
        udev_enumerate_add_match_subsystem(e, argv[1]);
    udev_enumerate_scan_devices(e);
    struct udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
        const char *syspath = udev_list_entry_get_name(entry);
        printf("%s\n", syspath);
        if (argc < 2)
            continue;
        struct udev_device *d = udev_device_new_from_syspath(udev, syspath);
        if (d == NULL)
            continue;
        dev_t n = udev_device_get_devnum(d);
        printf("  %s %s %s %s %s %u:%u\n", text(udev_device_get_devpath(d)), text(udev_device_get_sysname(d)),
               text(udev_device_get_sysnum(d)), text(udev_device_get_subsystem(d)), text(udev_device_get_devnode(d)),
               major(n), minor(n));
        struct udev_list_entry *p;
        udev_list_entry_foreach(
            p, udev_device_get_properties_list_entry(d)) if (udev_list_entry_get_name(p)[0] !=
                                                             'U') /* USEC_INITIALIZED differs from run to run */
            printf("  %s=%s\n", udev_list_entry_get_name(p), text(udev_list_entry_get_value(p)));
        udev_list_entry_foreach(p, udev_device_get_sysattr_list_entry(d))
            printf("  @%s\n", udev_list_entry_get_name(p));
        udev_device_unref(d);
    }
    udev_enumerate_unref(e);
    udev_unref(udev);
    return 0;
}
