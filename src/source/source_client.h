// SPDX-License-Identifier: LGPL-2.1-or-later
// Frame source client: the connection and configuration handshake, and the
// consistent read of the newest frame from the staging area.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "core/device_slot.h"
#include "core/records.h"

namespace owc {

// How long the library waits for the frame source: for its configuration at
// open, and for a doorbell in a blocking capture call. The tests that wait it
// out preload a build with a shorter bound.
#ifndef OWC_SOURCE_TIMEOUT_MS
#define OWC_SOURCE_TIMEOUT_MS 5000
#endif
inline constexpr int kSourceTimeoutMs = OWC_SOURCE_TIMEOUT_MS;
inline constexpr timeval kSourceTimeout{kSourceTimeoutMs / 1000, (kSourceTimeoutMs % 1000) * 1000};

// Fills the record's fd, config, staging and staging_size (the rest zeroed)
// and returns the connected socket, or -1.
int connect_and_configure(device_record *record, int flags);
int connect_socket(device_record *record, int flags);
int recv_config_and_fd(int sock, wc_config *config);
// The handshake on a connected socket: configuration and staging descriptor
// received and checked, staging area mapped, acknowledgement sent, record
// filled. Returns sock, or -1 with sock closed.
int configure_connection(device_record *record, int sock);
void source_release(device_record *record);
// The kept staging descriptor is about to be closed by the application
// (close_range): closed here and forgotten, so that no later release closes
// that number again; the device then finds no new frames. Nothing is shut
// down: a forked child closing its descriptors must not end its parent's
// connection.
void source_forget_staging_fd(device_record *record);

uint64_t source_current_seq(const device_record *record);
// latest_seq of the staging area alone.
uint64_t staged_seq(const device_record *record);
// 1: the newest frame, new to the record, was copied into dst; 0: nothing
// new; -1: the staging area cannot be read consistently. An object that may
// shrink is read with pread; the read that finds it shrunk gives -1 (one log
// line) and shuts the record's socket down, so that later calls find the
// frame source gone.
// kDestinationFault: dst is the application's (dst_is_callers) and cannot
// be written; nothing was delivered.
inline constexpr int kDestinationFault = -2;
int read_latest_frame(device_record *record, void *dst, uint32_t dst_len, uint32_t *out_len, uint64_t *out_ts,
                      bool dst_is_callers = false);
// Maps in every page of the staging area ahead of the copies that will read
// it, so that the first of them takes no page faults; done when a handle
// starts capturing on the copy path, not at open, which most handles (those
// whose frames arrive in their own buffers) never need.
void staging_populate(const device_record *record);
// Discards pending doorbell bytes without blocking, a bounded amount per
// call; 1 when the frame source has closed its end, else 0.
int drain_doorbell(int sock);

// Zero-copy delivery into the capture pool (see ondrave/protocol/wire.h).
bool pool_offerable(const device_record *record);
size_t pool_control_size();
bool pool_in_use(const device_record *record);
int pool_offer_locked(device_slot &d, int pool_fd, uint8_t *base) OWC_REQUIRES(d.lock);
void pool_withdraw(device_record *record);
void pool_queue_locked(device_slot &d, uint32_t index) OWC_REQUIRES(d.lock);
void pool_start_locked(device_slot &d) OWC_REQUIRES(d.lock);
void pool_stop_locked(device_slot &d) OWC_REQUIRES(d.lock);
// Stops the source's writes into the pool; true when it was active.
bool pool_stop_for_read_locked(device_slot &d) OWC_REQUIRES(d.lock);
// Like read_latest_frame, into the head of the queue; frames are cut to
// dst_len bytes.
int pool_dequeue_locked(device_slot &d, uint32_t dst_len, uint32_t *out_len, uint64_t *out_ts) OWC_REQUIRES(d.lock);

}  // namespace owc
