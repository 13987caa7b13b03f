/* Wire formats shared by the preload library and the frame source: the
 * configuration record sent at connect time and the staging area layout.
 * Plain C so that frame sources in any language can mirror it. */
#ifndef ONDRAVE_WIRE_H
#define ONDRAVE_WIRE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define OWC_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define OWC_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define OWC_CONFIG_MAGIC 0x434B574Fu /* "OWKC" in memory order */
#define OWC_CONFIG_VERSION 1u
#define OWC_ACK_BYTE 8
#define OWC_MAX_SLOTS 4u
#define OWC_STAGING_HEADER_SIZE 64u
#define OWC_SLOT_HEADER_SIZE 24u

/* Sent by the frame source as one 64-byte message with the staging
 * descriptor attached (SCM_RIGHTS). */
typedef struct wc_config {
    uint32_t magic;
    uint32_t version;
    uint32_t width;
    uint32_t height;
    uint32_t pixelformat;
    uint32_t fps_num;
    uint32_t fps_den;
    uint32_t n_slots;
    uint32_t slot_size;
    uint32_t data_offset;        /* slot i data: data_offset + i * slot_size */
    uint32_t slot_header_offset; /* slot i header: offset + i * stride */
    uint32_t slot_header_stride;
    uint32_t bytesperline;
    uint32_t sizeimage; /* 0: report slot_size */
    uint8_t reserved[8];
} wc_config;

OWC_STATIC_ASSERT(sizeof(wc_config) == 64, "wc_config is 64 bytes on the wire");
OWC_STATIC_ASSERT(offsetof(wc_config, pixelformat) == 16, "wc_config layout");
OWC_STATIC_ASSERT(offsetof(wc_config, n_slots) == 28, "wc_config layout");
OWC_STATIC_ASSERT(offsetof(wc_config, data_offset) == 36, "wc_config layout");
OWC_STATIC_ASSERT(offsetof(wc_config, bytesperline) == 48, "wc_config layout");
OWC_STATIC_ASSERT(offsetof(wc_config, sizeimage) == 52, "wc_config layout");
OWC_STATIC_ASSERT(offsetof(wc_config, reserved) == 56, "wc_config layout");

/* At offset 0 of the staging area. The first 48 bytes belong to the frame
 * source; readers only look at latest_slot and latest_seq. */
typedef struct staging_header {
    uint8_t source_private[48];
    uint32_t latest_slot;
    uint32_t reserved;
    uint64_t latest_seq; /* 0: nothing published yet */
} staging_header;

OWC_STATIC_ASSERT(sizeof(staging_header) == OWC_STAGING_HEADER_SIZE, "staging_header is 64 bytes");
OWC_STATIC_ASSERT(offsetof(staging_header, latest_slot) == 48, "staging_header layout");
OWC_STATIC_ASSERT(offsetof(staging_header, latest_seq) == 56, "staging_header layout");

/* One per slot; seqlock is odd while the writer is inside the slot. */
typedef struct slot_header {
    uint32_t seqlock;
    uint32_t payload_len;
    uint64_t frame_seq;
    uint64_t timestamp_ns; /* CLOCK_MONOTONIC */
} slot_header;

OWC_STATIC_ASSERT(sizeof(slot_header) == OWC_SLOT_HEADER_SIZE, "slot_header is 24 bytes");
OWC_STATIC_ASSERT(offsetof(slot_header, payload_len) == 4, "slot_header layout");
OWC_STATIC_ASSERT(offsetof(slot_header, frame_seq) == 8, "slot_header layout");
OWC_STATIC_ASSERT(offsetof(slot_header, timestamp_ns) == 16, "slot_header layout");

#ifdef __cplusplus
}
#endif

#endif
