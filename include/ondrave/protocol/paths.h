// SPDX-License-Identifier: LGPL-2.1-or-later
/* Device and socket paths from the environment. The preload library and the
 * frame source both use these functions, so that they always agree on where
 * the socket lives. No allocation, libc only. */
#ifndef ONDRAVE_PATHS_H
#define ONDRAVE_PATHS_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/un.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OWC_PATH_MAX 256
/* Device numbers are 0..OWC_MAX_DEVICE (OWC_SOURCE_MAX_DEVICE in source.h). */
#define OWC_MAX_DEVICE 255
#define OWC_DEFAULT_DEVICE_PATH "/dev/video0"
#define OWC_DEFAULT_SOCKET_PATH "/tmp/ondrave_webcam0.sock"
#define OWC_ENV_DEVICE "ONDRAVE_WEBCAM_DEVICE"
#define OWC_ENV_SOCKET_DIR "ONDRAVE_WEBCAM_SOCKET_PATH"
#define OWC_ENV_SOURCE "ONDRAVE_WEBCAM_SOURCE"
#define OWC_ENV_LOG "WEBCAM_LOG"
/* "0" switches zero-copy delivery off: every device uses the copy path. */
#define OWC_ENV_ZERO_COPY "ONDRAVE_WEBCAM_ZEROCOPY"

/* Device number: strtol rules (leading blanks and a sign accepted, trailing
 * text ignored, no digits gives 0). Values outside 0..255 and empty or null
 * values change nothing. Returns 1 when the paths were changed. */
static inline int owc_apply_device_number(const char *value, char device_path[OWC_PATH_MAX],
                                          char socket_path[OWC_PATH_MAX], int32_t *minor) {
    if (value == NULL || value[0] == '\0')
        return 0;
    long v = strtol(value, NULL, 10);
    if (v < 0 || v > OWC_MAX_DEVICE)
        return 0;
    snprintf(device_path, OWC_PATH_MAX, "/dev/video%ld", v);
    snprintf(socket_path, OWC_PATH_MAX, "/tmp/ondrave_webcam%ld.sock", v);
    *minor = (int32_t)v;
    return 1;
}

/* Socket directory: the socket file keeps its base name and moves into dir,
 * taken as written (a trailing slash gives a doubled one). A result that
 * would not fit in 255 bytes changes nothing. Returns 1 when applied. */
static inline int owc_apply_socket_dir(const char *dir, char socket_path[OWC_PATH_MAX]) {
    if (dir == NULL || dir[0] == '\0')
        return 0;
    const char *slash = strrchr(socket_path, '/');
    const char *base = slash ? slash + 1 : socket_path;
    char scratch[OWC_PATH_MAX];
    int n = snprintf(scratch, sizeof scratch, "%s/%s", dir, base);
    if (n < 1 || n > OWC_PATH_MAX - 1)
        return 0;
    memcpy(socket_path, scratch, (size_t)n + 1);
    return 1;
}

enum owc_socket_path_result {
    OWC_SOCKET_PATH_OK = 0,
    OWC_SOCKET_PATH_BAD_DEVICE, /* a device number outside 0..255 */
    OWC_SOCKET_PATH_BAD_DIR,    /* an empty directory, or a path of 256 bytes or more */
    OWC_SOCKET_PATH_TOO_LONG,   /* longer than a socket address holds */
};

/* The socket a frame source for device (0..255, or -1 for
 * ONDRAVE_WEBCAM_DEVICE) in dir (NULL for ONDRAVE_WEBCAM_SOCKET_PATH)
 * listens on: the path the library connects to in the same environment.
 * The library connects to the first 107 bytes, so a longer path would name
 * another file. Fills socket_path and minor even when the result is not OK. */
static inline enum owc_socket_path_result owc_source_socket_path_for(int32_t device, const char *dir,
                                                                     char socket_path[OWC_PATH_MAX], int32_t *minor) {
    char device_path[OWC_PATH_MAX] = OWC_DEFAULT_DEVICE_PATH;
    memcpy(socket_path, OWC_DEFAULT_SOCKET_PATH, sizeof OWC_DEFAULT_SOCKET_PATH);
    *minor = 0;
    if (device == -1) {
        owc_apply_device_number(getenv(OWC_ENV_DEVICE), device_path, socket_path, minor);
    } else {
        if (device < 0 || device > OWC_MAX_DEVICE)
            return OWC_SOCKET_PATH_BAD_DEVICE;
        char number[8];
        snprintf(number, sizeof number, "%d", (int)device);
        owc_apply_device_number(number, device_path, socket_path, minor);
    }
    if (dir == NULL)
        owc_apply_socket_dir(getenv(OWC_ENV_SOCKET_DIR), socket_path);
    else if (!owc_apply_socket_dir(dir, socket_path))
        return OWC_SOCKET_PATH_BAD_DIR;
    if (strlen(socket_path) >= sizeof(((struct sockaddr_un *)0)->sun_path))
        return OWC_SOCKET_PATH_TOO_LONG;
    return OWC_SOCKET_PATH_OK;
}

#ifdef __cplusplus
}
#endif

#endif
