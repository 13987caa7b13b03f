// SPDX-License-Identifier: LGPL-2.1-or-later
/* The frame source: publishes frames for every process that opens the
 * emulated device. C at the boundary so that any language can feed frames;
 * libondrave-webcam-source.so exports exactly these functions.
 *
 * One source serves one device. It owns a staging area (an anonymous memory
 * file sealed against shrinking) and listens on the device's Unix socket. An
 * internal thread accepts connections, checks the peer's user, sends each
 * one the configuration record with the staging descriptor, and reads the
 * one-byte acknowledgements without ever blocking the producer.
 *
 * Publishing a frame:
 *     uint32_t capacity;
 *     uint64_t seq;
 *     uint8_t *slot = owc_source_begin(src, &capacity, &seq);
 *     ...write up to capacity bytes of the frame straight into slot...
 *     owc_source_commit(src, length, 0);
 * begin/commit belong to one producer thread at a time; they are safe
 * against the internal thread and against the query functions, which any
 * thread may call. */
#ifndef ONDRAVE_SOURCE_H
#define ONDRAVE_SOURCE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define OWC_SOURCE_API __attribute__((visibility("default")))
#else
#define OWC_SOURCE_API
#endif

#define OWC_SOURCE_DEFAULT_SLOTS 3u
#define OWC_SOURCE_MAX_SLOTS 4    /* frames a staging area holds at most */
#define OWC_SOURCE_MAX_DEVICE 255 /* N of /dev/videoN is 0..OWC_SOURCE_MAX_DEVICE */
#define OWC_SOURCE_DEVICE_FROM_ENV (-1)
#define OWC_SOURCE_ERROR_MAX 256

typedef struct owc_source owc_source;

typedef struct owc_source_params {
    uint32_t width;        /* pixels, not 0 */
    uint32_t height;       /* pixels, not 0 */
    uint32_t pixelformat;  /* V4L2 fourcc */
    uint32_t bytesperline; /* 0: derived for YUYV, NV12 and YU12 */
    uint32_t sizeimage;    /* 0: derived for YUYV, NV12 and YU12 */
    uint32_t fps_num;      /* frames per second are fps_num / fps_den */
    uint32_t fps_den;
    uint32_t n_slots; /* 1..OWC_SOURCE_MAX_SLOTS; 0 means OWC_SOURCE_DEFAULT_SLOTS */
    /* 0..OWC_SOURCE_MAX_DEVICE, or OWC_SOURCE_DEVICE_FROM_ENV to follow ONDRAVE_WEBCAM_DEVICE
     * exactly as the preload library does. */
    int32_t device;
    /* Directory of the socket, or NULL to follow ONDRAVE_WEBCAM_SOCKET_PATH
     * exactly as the preload library does (default /tmp). */
    const char *socket_dir;
    /* Fields added after the first release: the library reads them only
     * from callers built with a header that has them, which reach it
     * through the _sized entry points that the macros below name. */
    /* 1: also publish the camera as a PipeWire node (Video/Source, role
     * Camera) named ondrave_webcamN, for portal applications, Flatpak apps
     * and browsers. libpipewire is loaded only then; without it, or without
     * a PipeWire daemon, the socket serves alone and one line on stderr
     * says why. 0 (the default): PipeWire is never touched. */
    uint32_t pipewire;
    /* The camera's name in PipeWire (node.description and node.nick), or
     * NULL for "Ondrave Virtual Camera". */
    const char *name;
} owc_source_params;

/* Defaults: 30/1 fps, 3 slots, device and socket directory from the
 * environment, no PipeWire node. Geometry and format are left 0 for the
 * caller. */
OWC_SOURCE_API void owc_source_params_init(owc_source_params *params);

/* Creates the staging area and starts listening. Returns NULL on failure
 * with a one-line reason in error (if error is non-NULL), for example when a
 * live frame source already listens on the same socket path. A stale socket
 * file of the same user is replaced. */
OWC_SOURCE_API owc_source *owc_source_create(const owc_source_params *params, char *error, size_t error_size);

/* The same two, told how large the caller's owc_source_params is: fields
 * beyond that size take their defaults. Programs built with this header
 * call these through the macros below; programs built before the fields
 * existed keep calling the two above, which read only the fields of the
 * first release. Bindings that declare the structure themselves pass its
 * size. */
OWC_SOURCE_API void owc_source_params_init_sized(owc_source_params *params, size_t params_size);
OWC_SOURCE_API owc_source *owc_source_create_sized(const owc_source_params *params, size_t params_size, char *error,
                                                   size_t error_size);
#define owc_source_params_init(params) owc_source_params_init_sized((params), sizeof *(params))
#define owc_source_create(params, error, error_size) \
    owc_source_create_sized((params), sizeof *(params), (error), (error_size))

/* Stops the internal thread, closes every connection and removes the socket
 * file (if it is still the one this source created). NULL is ignored. In a
 * forked child it releases only the child's copies (descriptors, mappings):
 * the thread and the socket file stay the creating process's. */
OWC_SOURCE_API void owc_source_destroy(owc_source *source);

/* The slot to write the next frame into: never the slot that holds the
 * newest published frame (unless there is only one slot). Readers see the
 * slot as being written until commit. capacity receives the size of one
 * frame, the sizeimage of the configuration (the slot itself may be larger,
 * rounded up to pages); seq (optional) the sequence number that commit will
 * give the frame. Calling begin again before commit returns the same slot. */
OWC_SOURCE_API uint8_t *owc_source_begin(owc_source *source, uint32_t *capacity, uint64_t *seq);

/* Closes the slot opened by begin with length bytes of frame data and
 * publishes it as the newest frame, then rings one doorbell byte on every
 * connection. timestamp_ns is on CLOCK_MONOTONIC; 0 means now. Returns 0,
 * or -EINVAL without an open slot or with length above the capacity
 * (sizeimage). Never
 * blocks on a consumer: a full socket misses that doorbell byte, a closed
 * one is dropped. */
OWC_SOURCE_API int owc_source_commit(owc_source *source, uint32_t length, uint64_t timestamp_ns);

/* Layouts that owc_source_send converts from, named by their bytes in
 * memory; the values are the V4L2 fourccs of the same layouts. Packed
 * layouts use planes[0]; NV12 planes[0] (Y) and planes[1] (interleaved
 * CbCr); I420 planes[0..2] (Y, Cb, Cr at half width and height). */
#define OWC_SOURCE_RGB 0x33424752u  /* 'RGB3': R, G, B */
#define OWC_SOURCE_BGR 0x33524742u  /* 'BGR3': B, G, R */
#define OWC_SOURCE_RGBA 0x34324241u /* 'AB24': R, G, B, A (A ignored) */
#define OWC_SOURCE_BGRA 0x34325241u /* 'AR24': B, G, R, A (A ignored) */
#define OWC_SOURCE_GRAY 0x59455247u /* 'GREY': one byte, 0 black .. 255 white */
#define OWC_SOURCE_YUYV 0x56595559u /* 'YUYV': Y0, Cb, Y1, Cr */
#define OWC_SOURCE_UYVY 0x59565955u /* 'UYVY': Cb, Y0, Cr, Y1 */
#define OWC_SOURCE_NV12 0x3231564Eu /* 'NV12' */
#define OWC_SOURCE_I420 0x32315559u /* 'YU12' */

/* Publishes one frame of width x height pixels given in format: begin,
 * convert straight into the slot, commit. The source's own pixel format
 * must be YUYV, NV12 or YU12. RGB and gray input is converted with BT.601
 * coefficients to limited range (Y 16..235, Cb and Cr 16..240), as UVC
 * cameras deliver; chroma is the average of the pixels it covers, rounded
 * down. YUV input
 * is copied or re-laid exactly: 4:2:0 chroma is repeated on both rows going
 * to 4:2:2, and the two rows' chroma averaged (rounding up) going to 4:2:0.
 * RGB and gray frames of 640x480 or more are converted in bands on up to
 * four threads (ONDRAVE_WEBCAM_SEND_THREADS=N sets the most, 1 none but the
 * caller); the call returns when the frame is whole.
 *
 * strides[i] is the distance in bytes from one row of planes[i] to the
 * next; a negative stride walks the rows upwards (a picture stored bottom
 * row first starts at its last row). timestamp_ns as for commit.
 *
 * Returns 0; -EINVAL for an unknown format, a missing plane or a stride
 * shorter than a row; -ENOTSUP when the source's own format is not one of
 * the three, its width is odd, its height is odd and a 4:2:0 layout is
 * involved, or it was created with a bytesperline or sizeimage of its own.
 * On a refusal nothing is written and nothing is published. */
OWC_SOURCE_API int owc_source_send(owc_source *source, uint32_t format, const uint8_t *const planes[3],
                                   const int32_t strides[3], uint64_t timestamp_ns);

/* Connections that got the configuration and have not gone away. */
OWC_SOURCE_API uint32_t owc_source_consumers(const owc_source *source);

/* Frames published so far; also the sequence number of the newest one. */
OWC_SOURCE_API uint64_t owc_source_frames(const owc_source *source);

/* Path of the listening socket; valid until destroy. */
OWC_SOURCE_API const char *owc_source_socket_path(const owc_source *source);

/* The device number in use (N of /dev/videoN), after the environment rules. */
OWC_SOURCE_API int32_t owc_source_device(const owc_source *source);

#ifdef __cplusplus
}
#endif

#endif
