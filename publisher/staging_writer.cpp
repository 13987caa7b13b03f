// SPDX-License-Identifier: LGPL-2.1-or-later
#include "staging_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "error_text.h"

std::string staging_writer::create(const wc_config &config) {
    n_slots_ = config.n_slots;
    slot_size_ = config.slot_size;
    slot_header_offset_ = config.slot_header_offset;
    slot_header_stride_ = config.slot_header_stride;
    data_offset_ = config.data_offset;
    map_size_ = size_t(config.data_offset) + size_t(config.n_slots) * config.slot_size;
    memfd_ = memfd_create("ondrave-webcam-staging", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memfd_ < 0)
        return owc_error_text("memfd_create: %s", strerror(errno));
    if (ftruncate(memfd_, off_t(map_size_)) != 0)
        return owc_error_text("sizing the staging area to %zu bytes: %s", map_size_, strerror(errno));
    // Consumers map it once and trust its length: it must never shrink.
    if (fcntl(memfd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return owc_error_text("sealing the staging area: %s", strerror(errno));
    void *m = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
    if (m == MAP_FAILED)
        return owc_error_text("mapping the staging area: %s", strerror(errno));
    base_ = static_cast<uint8_t *>(m);
    // The file starts zeroed: latest_seq 0 (nothing published), even seqlocks.
    static const char tag[] = "ondrave-webcam staging";
    memcpy(header().source_private, tag, sizeof tag);
    return {};
}

void staging_writer::close() {
    if (base_)
        munmap(base_, map_size_);
    base_ = nullptr;
    if (memfd_ >= 0)
        ::close(memfd_);
    memfd_ = -1;
}

uint32_t staging_writer::open_slot() {
    uint32_t latest = std::atomic_ref<uint32_t>(header().latest_slot).load(std::memory_order_relaxed);
    uint32_t i = (latest + 1) % n_slots_;
    std::atomic_ref<uint32_t> lock(slot(i).seqlock);
    lock.store(lock.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // Odd before any byte of the frame: a reader that sees new data then
    // sees the odd (or a later) count on its second read.
    std::atomic_thread_fence(std::memory_order_release);
    return i;
}

void staging_writer::publish(uint32_t i, uint32_t length, uint64_t seq, uint64_t ts) {
    slot_header &h = slot(i);
    std::atomic_ref<uint32_t>(h.payload_len).store(length, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(h.frame_seq).store(seq, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(h.timestamp_ns).store(ts, std::memory_order_relaxed);
    std::atomic_ref<uint32_t> lock(h.seqlock);
    lock.store(lock.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    // latest_slot before latest_seq: a reader that sees the new sequence
    // number finds the slot that holds it.
    std::atomic_ref<uint32_t>(header().latest_slot).store(i, std::memory_order_release);
    std::atomic_ref<uint64_t>(header().latest_seq).store(seq, std::memory_order_release);
}

void staging_writer::mark_published(uint64_t seq) {
    std::atomic_ref<uint64_t>(header().published_seq).store(seq, std::memory_order_release);
}
