// SPDX-License-Identifier: LGPL-2.1-or-later
/* Prints what a C compiler makes of <ondrave/source.h>: the layout of
 * owc_source_params and the constants, one "name value" a line, for the
 * test that holds the Python package's ctypes description against it. */
#include <ondrave/source.h>
#include <stdio.h>

#define FIELD(f) \
    printf("offset.%s %zu\nsize.%s %zu\n", #f, offsetof(owc_source_params, f), #f, sizeof(((owc_source_params *)0)->f))
#define CONSTANT(c) printf("%s %lld\n", #c, (long long)(c))

int main(void) {
    printf("size.owc_source_params %zu\n", sizeof(owc_source_params));
    FIELD(width);
    FIELD(height);
    FIELD(pixelformat);
    FIELD(bytesperline);
    FIELD(sizeimage);
    FIELD(fps_num);
    FIELD(fps_den);
    FIELD(n_slots);
    FIELD(device);
    FIELD(socket_dir);
    FIELD(pipewire);
    FIELD(name);
    CONSTANT(OWC_SOURCE_ERROR_MAX);
    CONSTANT(OWC_SOURCE_MAX_SLOTS);
    CONSTANT(OWC_SOURCE_MAX_DEVICE);
    CONSTANT(OWC_SOURCE_DEVICE_FROM_ENV);
    CONSTANT(OWC_SOURCE_RGB);
    CONSTANT(OWC_SOURCE_BGR);
    CONSTANT(OWC_SOURCE_RGBA);
    CONSTANT(OWC_SOURCE_BGRA);
    CONSTANT(OWC_SOURCE_GRAY);
    CONSTANT(OWC_SOURCE_YUYV);
    CONSTANT(OWC_SOURCE_UYVY);
    CONSTANT(OWC_SOURCE_NV12);
    CONSTANT(OWC_SOURCE_I420);
    return 0;
}
