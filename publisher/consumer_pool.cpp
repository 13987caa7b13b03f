// SPDX-License-Identifier: LGPL-2.1-or-later
#include "consumer_pool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

// Safe to write: a memory file sealed against shrinking, long enough for the
// geometry, buffers that hold a slot and are not much larger (the mapping is
// populated, so a consumer must not be able to make the source allocate more
// than twice a pool of its own).
pool_map *map_offered_pool(const owc_pool_offer &offer, int pool_fd, uint32_t slot_size) {
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    if (offer.buf_count == 0 || offer.buf_count > OWC_POOL_MAX_BUFFERS || offer.buf_size < slot_size ||
        offer.buf_size > 2 * uint64_t(slot_size) || offer.buf_size % page != 0 ||
        offer.control_offset != offer.buf_count * offer.buf_size)
        return nullptr;
    const int seals = fcntl(pool_fd, F_GET_SEALS);
    struct stat st;
    const uint64_t length = offer.control_offset + sizeof(owc_pool_control);
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || fstat(pool_fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        uint64_t(st.st_size) < length)
        return nullptr;
    void *m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, pool_fd, 0);
    if (m == MAP_FAILED)
        return nullptr;
    pool_map *pool = new (std::nothrow) pool_map;
    if (pool == nullptr) {
        munmap(m, length);
        return nullptr;
    }
    pool->base = static_cast<uint8_t *>(m);
    pool->length = length;
    pool->buf_count = offer.buf_count;
    pool->buf_size = offer.buf_size;
    pool->control = reinterpret_cast<owc_pool_control *>(pool->base + offer.control_offset);
    return pool;
}

// In queue order (ticket), the first buffer that is queued or holds a frame
// older than the newest one published (`newest`), which the consumer has
// missed anyway. Taking a missed frame's buffer back, rather than filling one
// queued after it, keeps the newest frame in the consumer's oldest buffer,
// where a dequeue hands it over without a copy. A buffer holding the newest
// frame is left to the consumer.
int claim_buffer(const pool_map &p, uint64_t newest) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        int best = -1;
        uint32_t best_state = 0;
        uint64_t best_ticket = 0;
        for (uint32_t i = 0; i < p.buf_count; ++i) {
            owc_pool_buffer &b = p.buffer(i);
            const uint32_t state = p.load(b.state);
            if (state != OWC_BUFFER_QUEUED &&
                !(state == OWC_BUFFER_FILLED &&
                  std::atomic_ref<uint64_t>(b.frame_seq).load(std::memory_order_relaxed) < newest))
                continue;
            const uint64_t t = std::atomic_ref<uint64_t>(b.ticket).load(std::memory_order_relaxed);
            if (best < 0 || t < best_ticket) {
                best = int(i);
                best_state = state;
                best_ticket = t;
            }
        }
        if (best < 0)
            return -1;
        if (p.move(uint32_t(best), best_state, OWC_BUFFER_FILLING))
            return best;
    }
    return -1;
}

void finish_buffer(const pool_map &p, uint32_t i, uint32_t length, uint64_t seq, uint64_t ts) {
    owc_pool_buffer &b = p.buffer(i);
    std::atomic_ref<uint32_t>(b.bytesused).store(length, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(b.frame_seq).store(seq, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(b.timestamp_ns).store(ts, std::memory_order_relaxed);
    // Fails when the consumer withdrew the buffer meanwhile: dropped for it.
    p.move(i, OWC_BUFFER_FILLING, OWC_BUFFER_FILLED);
}

void free_pool(pool_map *p) {
    // The pages are dropped first, which takes the address space's lock
    // only for reading: a munmap of a mapping still full of pages holds it
    // for writing all the while, and every other thread of the process that
    // faults or maps waits.
    madvise(p->base, p->length, MADV_DONTNEED);
    munmap(p->base, p->length);
    delete p;
}
