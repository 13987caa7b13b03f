// SPDX-License-Identifier: LGPL-2.1-or-later
/* Compiled as C: the public headers must stay plain C. */
#include "ondrave/source.h"
#include "ondrave/test_pattern.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int owc_c_api_check(void) {
    owc_source_params p;
    owc_source_params_init(&p);
    if (p.n_slots != OWC_SOURCE_DEFAULT_SLOTS || p.device != OWC_SOURCE_DEVICE_FROM_ENV)
        return 1;
    uint8_t frame[128 * 2 * 8] = {0};
    owc_pattern_stamp_frame_number(frame, 128, 8, OWC_FOURCC_YUYV, 256, 42);
    if (owc_pattern_frame_number(frame, 128, 8, OWC_FOURCC_YUYV, 256) != 42)
        return 2;
    p.width = 0;
    char error[OWC_SOURCE_ERROR_MAX];
    if (owc_source_create(&p, error, sizeof error) != NULL)
        return 3;

    char dir[] = "/tmp/owc-c-api.XXXXXX";
    if (mkdtemp(dir) == NULL)
        return 4;
    p.width = 128;
    p.height = 8;
    p.pixelformat = OWC_FOURCC_NV12;
    p.device = 0;
    p.socket_dir = dir;
    owc_source *src = owc_source_create(&p, error, sizeof error);
    if (src == NULL)
        return 5;
    uint8_t rgb[128 * 3 * 8] = {0};
    const uint8_t *planes[3] = {rgb, NULL, NULL};
    const int32_t strides[3] = {128 * 3, 0, 0};
    int rc = owc_source_send(src, OWC_SOURCE_RGB, planes, strides, 0) == 0 && owc_source_frames(src) == 1 ? 0 : 6;
    owc_source_destroy(src);
    rmdir(dir);
    return rc;
}

/* A program built before the fields after socket_dir existed: its structure
 * ends there, and it calls the two entry points of that time by name. They
 * must neither write nor read past that end (here: bytes that would ask for
 * a PipeWire node with a bad name pointer). */
int owc_c_api_first_release_check(void) {
    const size_t first = offsetof(owc_source_params, pipewire);
    union {
        owc_source_params p;
        unsigned char bytes[sizeof(owc_source_params)];
    } u;
    memset(u.bytes, 0xA5, sizeof u.bytes);
    (owc_source_params_init)(&u.p);
    for (size_t i = first; i < sizeof u.bytes; ++i)
        if (u.bytes[i] != 0xA5)
            return 1;
    if (u.p.fps_num != 30 || u.p.device != OWC_SOURCE_DEVICE_FROM_ENV)
        return 2;
    char dir[] = "/tmp/owc-c-api.XXXXXX";
    if (mkdtemp(dir) == NULL)
        return 3;
    u.p.width = 64;
    u.p.height = 16;
    u.p.pixelformat = OWC_FOURCC_YUYV;
    u.p.device = 0;
    u.p.socket_dir = dir;
    char error[OWC_SOURCE_ERROR_MAX];
    owc_source *src = (owc_source_create)(&u.p, error, sizeof error);
    int rc = src != NULL && owc_source_frames(src) == 0 ? 0 : 4;
    owc_source_destroy(src);
    rmdir(dir);
    return rc;
}
