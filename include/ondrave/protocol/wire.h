// SPDX-License-Identifier: LGPL-2.1-or-later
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
    uint32_t features;  /* OWC_FEATURE_* the source offers; 0 from older sources */
    uint8_t reserved[4];
} wc_config;

OWC_STATIC_ASSERT(sizeof(wc_config) == 64, "wc_config is 64 bytes on the wire");
OWC_STATIC_ASSERT(offsetof(wc_config, pixelformat) == 16, "wc_config layout");
OWC_STATIC_ASSERT(offsetof(wc_config, n_slots) == 28, "wc_config layout");
OWC_STATIC_ASSERT(offsetof(wc_config, data_offset) == 36, "wc_config layout");
OWC_STATIC_ASSERT(offsetof(wc_config, bytesperline) == 48, "wc_config layout");
OWC_STATIC_ASSERT(offsetof(wc_config, sizeimage) == 52, "wc_config layout");
OWC_STATIC_ASSERT(offsetof(wc_config, features) == 56, "wc_config layout");
OWC_STATIC_ASSERT(offsetof(wc_config, reserved) == 60, "wc_config layout");

/* At offset 0 of the staging area. The first 40 bytes belong to the frame
 * source; readers look at latest_slot and latest_seq, and at published_seq
 * when the source offers OWC_FEATURE_BUFFER_POOLS. */
typedef struct staging_header {
    uint8_t source_private[40];
    uint64_t published_seq; /* newest frame published, staged or not (zero-copy) */
    uint32_t latest_slot;
    uint32_t reserved;
    uint64_t latest_seq; /* 0: nothing published yet */
} staging_header;

OWC_STATIC_ASSERT(sizeof(staging_header) == OWC_STAGING_HEADER_SIZE, "staging_header is 64 bytes");
OWC_STATIC_ASSERT(offsetof(staging_header, published_seq) == 40, "staging_header layout");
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

/* ---- Zero-copy delivery ------------------------------------------------
 *
 * An extension in which the frame source writes frames straight into the
 * consumer's capture buffers, so that a dequeue hands over a buffer without
 * copying it. Both ends fall back to the staging area above whenever the
 * other side does not take part, so older peers keep working unchanged:
 * older libraries never read wc_config.features, and older sources discard
 * whatever a consumer writes on its connection.
 *
 * 1. The source sets OWC_FEATURE_BUFFER_POOLS in wc_config.features.
 * 2. A consumer that wants it creates its capture buffer pool as one memory
 *    file sealed with F_SEAL_SHRINK | F_SEAL_GROW: buf_count buffers of
 *    buf_size bytes (buffer i at i * buf_size), followed at
 *    buf_count * buf_size by an owc_pool_control record. It sends one
 *    owc_pool_offer on its connection with the pool descriptor attached
 *    (SCM_RIGHTS), in one sendmsg. A newer offer replaces the older pool.
 * 3. The source accepts only a memfd sealed against shrinking that is long
 *    enough for the geometry it was offered, with buf_size from the
 *    configuration's slot_size to twice that; it maps it read-write and
 *    sets `accepted`.
 *    A consumer can therefore never make the source fault; anything else in
 *    the pool is only read through atomic compare-and-swap on the state
 *    words, so a consumer that breaks the rules only hurts itself.
 * 4. While `active` is 1 and this is the only connection streaming, the
 *    source fills buffers in queue order (oldest
 *    `ticket` first), taking one that is QUEUED or, FILLED with a frame
 *    older than the newest published one, back from the consumer:
 *    QUEUED/FILLED -> FILLING (source), frame data, bytesused, frame_seq and
 *    timestamp_ns written, then FILLING -> FILLED with release order, then
 *    the doorbell. With no such buffer that consumer gets no frame. With
 *    several connections streaming, frames go to the staging area (item 6)
 *    and every consumer copies for itself: a frame in one consumer's buffer
 *    could be changed by its application before the others had it.
 * 5. The consumer moves IDLE -> QUEUED (with a new, larger ticket) when the
 *    application queues a buffer, takes FILLED -> IDLE when it dequeues one,
 *    may give a FILLED buffer back (FILLED -> QUEUED), and withdraws
 *    QUEUED/FILLED -> IDLE when streaming stops. Only the source leaves
 *    FILLING; a FILLING -> FILLED that fails means the consumer withdrew the
 *    buffer, and the frame is dropped for it.
 * 6. Frame sequence numbers are shared with the staging area, so a consumer
 *    may take some frames from the staging area and others from its buffers.
 *    The source keeps writing the staging area for every frame while any
 *    connection has no accepted, active pool, or several have one, and
 *    stores every frame's
 *    sequence number in staging_header.published_seq after handing it out,
 *    so that streaming can start after the newest frame even when the
 *    staging area was not written.
 * 7. `withdrawn` set to 1 by the consumer means the pool is no longer in
 *    use; the source unmaps it. Closing the connection does the same. */

#define OWC_FEATURE_BUFFER_POOLS 1u

#define OWC_POOL_OFFER_MAGIC 0x4C4F4F50u   /* "POOL" in memory order */
#define OWC_POOL_CONTROL_MAGIC 0x4C544350u /* "PCTL" in memory order */
#define OWC_POOL_MAX_BUFFERS 8u

enum owc_buffer_state {
    OWC_BUFFER_IDLE = 0,    /* the application's, or not queued */
    OWC_BUFFER_QUEUED = 1,  /* the source may fill it */
    OWC_BUFFER_FILLING = 2, /* the source writes it */
    OWC_BUFFER_FILLED = 3   /* holds frame_seq; the consumer may take it */
};

/* Consumer -> source, 32 bytes with the pool descriptor attached. */
typedef struct owc_pool_offer {
    uint32_t magic;
    uint32_t buf_count;      /* 1..OWC_POOL_MAX_BUFFERS */
    uint64_t buf_size;       /* bytes per buffer, a multiple of the page size */
    uint64_t control_offset; /* buf_count * buf_size */
    uint64_t reserved;
} owc_pool_offer;

OWC_STATIC_ASSERT(sizeof(owc_pool_offer) == 32, "owc_pool_offer is 32 bytes on the wire");
OWC_STATIC_ASSERT(offsetof(owc_pool_offer, buf_size) == 8, "owc_pool_offer layout");
OWC_STATIC_ASSERT(offsetof(owc_pool_offer, control_offset) == 16, "owc_pool_offer layout");

/* One per buffer, each on a cache line of its own. state and ticket are the
 * consumer's to set as in step 5; the rest is written by the source. */
typedef struct owc_pool_buffer {
    uint32_t state; /* owc_buffer_state */
    uint32_t bytesused;
    uint64_t ticket; /* queue order: larger is queued later */
    uint64_t frame_seq;
    uint64_t timestamp_ns; /* CLOCK_MONOTONIC */
    uint8_t reserved[32];
} owc_pool_buffer;

OWC_STATIC_ASSERT(sizeof(owc_pool_buffer) == 64, "owc_pool_buffer is 64 bytes");
OWC_STATIC_ASSERT(offsetof(owc_pool_buffer, bytesused) == 4, "owc_pool_buffer layout");
OWC_STATIC_ASSERT(offsetof(owc_pool_buffer, ticket) == 8, "owc_pool_buffer layout");
OWC_STATIC_ASSERT(offsetof(owc_pool_buffer, frame_seq) == 16, "owc_pool_buffer layout");
OWC_STATIC_ASSERT(offsetof(owc_pool_buffer, timestamp_ns) == 24, "owc_pool_buffer layout");

/* At control_offset in the pool file. */
typedef struct owc_pool_control {
    uint32_t magic;     /* OWC_POOL_CONTROL_MAGIC, set by the consumer */
    uint32_t active;    /* consumer: 1 while it streams from this pool */
    uint32_t accepted;  /* source: 1 once it writes into this pool */
    uint32_t withdrawn; /* consumer: 1 once the pool is released */
    uint8_t reserved[48];
    owc_pool_buffer buffers[OWC_POOL_MAX_BUFFERS];
} owc_pool_control;

OWC_STATIC_ASSERT(sizeof(owc_pool_control) == 64 + 64 * OWC_POOL_MAX_BUFFERS, "owc_pool_control layout");
OWC_STATIC_ASSERT(offsetof(owc_pool_control, active) == 4, "owc_pool_control layout");
OWC_STATIC_ASSERT(offsetof(owc_pool_control, accepted) == 8, "owc_pool_control layout");
OWC_STATIC_ASSERT(offsetof(owc_pool_control, withdrawn) == 12, "owc_pool_control layout");
OWC_STATIC_ASSERT(offsetof(owc_pool_control, buffers) == 64, "owc_pool_control layout");

#ifdef __cplusplus
}
#endif

#endif
