// SPDX-License-Identifier: LGPL-2.1-or-later
// Plain records of the preload library: one open emulated device, one alias
// descriptor, one virtual sysfs file. Copied by value; no field points into
// its own record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ondrave/protocol/wire.h"

namespace owc {

inline constexpr int kMaxHandles = 16;
inline constexpr int kMaxAliases = 64;
inline constexpr uint32_t kMaxBuffers = 8;
inline constexpr uint32_t kMinBuffers = 2;

struct device_record {
    int32_t fd;          // the frame-source socket; also what open() returned
    int32_t open_flags;  // only O_NONBLOCK is consulted
    uint32_t priority;   // stored and reported, never enforced
    wc_config config;    // as received at open, never changed
    const uint8_t *staging;
    uint64_t staging_size;
    int32_t buf_fd;      // capture pool memory file, -1 without a pool
    uint8_t *buf_base;   // library's read-write mapping of the whole pool
    uint64_t buf_size;   // bytes per buffer, whole pages
    uint32_t buf_count;  // 0, or 2..8
    int32_t buf_queued[kMaxBuffers];
    uint32_t queue[kMaxBuffers];  // ring of queued indices, oldest at queue_head
    uint32_t queue_head;
    uint32_t queue_count;
    int32_t streaming;
    uint32_t sequence;  // dequeues so far; never reset
    uint64_t last_seq;  // newest frame already delivered (or skipped)
    // Zero-copy delivery: the pool's control record (after the buffers in
    // the same memory file), null when the pool is not offered to the source.
    owc_pool_control *pool_control;
    uint64_t pool_map_size;  // length of buf_base's mapping
    uint64_t pool_ticket;    // last queue ticket given out
    int32_t pool_pid;        // process that offered the pool
    uint32_t paths_logged;   // delivery paths already named in the log
    // -1 when the staging object is sealed against shrinking and read through
    // the mapping; else the object's descriptor, kept because frames of an
    // object that may shrink are read with pread (staging is then null).
    int32_t staging_fd;
};

static_assert(sizeof(device_record) == 256);

struct fd_alias {
    int32_t alias_fd;
    int32_t handle_fd;  // always a record's current fd, never another alias
};
static_assert(sizeof(fd_alias) == 8);
static_assert(offsetof(fd_alias, handle_fd) == 4);

struct sysfs_file {
    char path[128];
    char text[96];
    uint64_t text_len;  // 0: the entry does not exist
};
static_assert(offsetof(sysfs_file, text) == 128);
static_assert(offsetof(sysfs_file, text_len) == 224);
static_assert(sizeof(sysfs_file) == 232);

}  // namespace owc
