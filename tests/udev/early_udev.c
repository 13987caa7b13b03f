// SPDX-License-Identifier: LGPL-2.1-or-later
/* Preloaded after the library, so that its constructor runs before the
 * library's: it enumerates real devices through libudev, then looks for the
 * camera and opens its node, and reports both. */
#include <fcntl.h>
#include <libudev.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int count(struct udev *udev, const char *subsystem, char *first, size_t size) {
    struct udev_enumerate *e = udev_enumerate_new(udev);
    udev_enumerate_add_match_subsystem(e, subsystem);
    udev_enumerate_scan_devices(e);
    int n = 0;
    struct udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
        if (n++ == 0 && first != NULL)
            snprintf(first, size, "%s", udev_list_entry_get_name(entry));
    }
    udev_enumerate_unref(e);
    return n;
}

__attribute__((constructor)) static void early_udev(void) {
    struct udev *udev = udev_new();
    char line[512];
    int n = snprintf(line, sizeof line, "early mem devices=%d\n", count(udev, "mem", NULL, 0));
    if (write(2, line, (size_t)n) < 0)
        return;
    char first[256] = "";
    int cameras = count(udev, "video4linux", first, sizeof first);
    int opened = 0;
    struct udev_device *d = cameras > 0 ? udev_device_new_from_syspath(udev, first) : NULL;
    const char *node = d != NULL ? udev_device_get_devnode(d) : NULL;
    if (node != NULL) {
        int fd = open(node, O_RDWR);
        opened = fd >= 0;
        if (fd >= 0)
            close(fd);
    }
    n = snprintf(line, sizeof line, "early cameras=%d node=%s opened=%d\n", cameras, node ? node : "(none)", opened);
    if (write(2, line, (size_t)n) < 0)
        return;
    udev_device_unref(d);
    udev_unref(udev);
}
