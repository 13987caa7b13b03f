// SPDX-License-Identifier: LGPL-2.1-or-later
// The writing end of the staging area: a sealed memory file of slots, each
// behind a seqlock, that every consumer maps read-only and copies from.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include <string>

#include "ondrave/protocol/wire.h"

class staging_writer {
public:
    // The memory file laid out by `config`, sealed and mapped. Empty on
    // success, else the reason.
    std::string create(const wc_config &config);
    // Unmaps and closes; in a forked child, the child's copies only.
    void close();

    int fd() const { return memfd_; }
    // Opens the slot after the latest for writing (its seqlock odd).
    uint32_t open_slot();
    uint8_t *slot_data(uint32_t i) const { return base_ + data_offset_ + uint64_t(i) * slot_size_; }
    // Publishes the open slot `i`: its frame becomes the latest.
    void publish(uint32_t i, uint32_t length, uint64_t seq, uint64_t ts);
    // The newest frame delivered anywhere, staging area or not.
    void mark_published(uint64_t seq);

private:
    staging_header &header() const { return *reinterpret_cast<staging_header *>(base_); }
    slot_header &slot(uint32_t i) const {
        return *reinterpret_cast<slot_header *>(base_ + slot_header_offset_ + uint64_t(i) * slot_header_stride_);
    }

    int memfd_ = -1;
    uint8_t *base_ = nullptr;
    size_t map_size_ = 0;
    uint32_t n_slots_ = 0;
    uint32_t slot_size_ = 0;
    uint32_t slot_header_offset_ = 0;
    uint32_t slot_header_stride_ = 0;
    uint32_t data_offset_ = 0;
};
