// SPDX-License-Identifier: LGPL-2.1-or-later
// A consumer's capture buffer pool, mapped read-write for zero-copy
// delivery. The consumer shares the memory and may write anything into it:
// only the state words are read back, with atomic operations.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "ondrave/protocol/wire.h"

struct pool_map {
    uint8_t *base = nullptr;
    size_t length = 0;
    uint32_t buf_count = 0;
    uint64_t buf_size = 0;
    owc_pool_control *control = nullptr;

    uint8_t *data(uint32_t i) const { return base + uint64_t(i) * buf_size; }
    owc_pool_buffer &buffer(uint32_t i) const { return control->buffers[i]; }
    uint32_t load(const uint32_t &word) const {
        return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(word)).load(std::memory_order_acquire);
    }
    bool active() const { return load(control->active) == 1 && load(control->withdrawn) == 0; }
    bool withdrawn() const { return load(control->withdrawn) != 0; }
    bool move(uint32_t i, uint32_t from, uint32_t to) const {
        return std::atomic_ref<uint32_t>(buffer(i).state)
            .compare_exchange_strong(from, to, std::memory_order_acq_rel, std::memory_order_relaxed);
    }
};

// The offered pool mapped (not yet populated) when it is safe to write into
// for frames of `slot_size` bytes; null when refused.
pool_map *map_offered_pool(const owc_pool_offer &offer, int pool_fd, uint32_t slot_size);
// The buffer to fill next, moved to FILLING; -1: nothing to fill.
int claim_buffer(const pool_map &p, uint64_t newest);
// Hands a filled buffer to the consumer.
void finish_buffer(const pool_map &p, uint32_t i, uint32_t length, uint64_t seq, uint64_t ts);
// Unmaps and frees the pool.
void free_pool(pool_map *p);
