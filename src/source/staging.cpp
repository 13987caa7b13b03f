// SPDX-License-Identifier: LGPL-2.1-or-later
#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/core.h"
#include "core/usercopy.h"
#include "source/source_client.h"

namespace owc {

namespace {

constexpr int kReadAttempts = 8;
constexpr useconds_t kWriterBusyPauseUs = 200;
// A flooded socket costs one call at most this many receives; the rest waits
// for the next call.
constexpr int kDrainReceives = 64;

constexpr uint64_t kLatestSlotAt = offsetof(staging_header, latest_slot);
constexpr uint64_t kLatestSeqAt = offsetof(staging_header, latest_seq);
constexpr uint64_t kPublishedSeqAt = offsetof(staging_header, published_seq);
constexpr uint64_t kPayloadAt = offsetof(slot_header, payload_len);

// Why a read of an object that may shrink stopped.
enum class staging_end { none, shrunk, unreadable, destination };

// The staging area of an object sealed against shrinking, read in place.
// The acquire loads keep the header reads before the copy and the fence
// keeps the copy before the second counter read; on x86-64 they cost
// nothing beyond stopping the compiler. Slot headers may sit at any offset
// the source chose: where their fields are not naturally aligned they are
// loaded through memcpy into locals (a plain unaligned load on x86-64), each
// followed by the fence that the acquire load would have given.
template <bool SlotsAligned>
struct mapped_staging {
    const uint8_t *base;

    template <int Order = __ATOMIC_ACQUIRE, typename T>
    bool load(uint64_t at, T *v) {
        if constexpr (SlotsAligned) {
            *v = __atomic_load_n(reinterpret_cast<const T *>(base + at), Order);
        } else {
            __builtin_memcpy(v, base + at, sizeof *v);
            if constexpr (Order != __ATOMIC_RELAXED)
                __atomic_thread_fence(__ATOMIC_ACQUIRE);
        }
        return true;
    }
    bool fields(uint64_t slot_at, slot_header *sh) {
        if constexpr (SlotsAligned) {
            const slot_header *slot = reinterpret_cast<const slot_header *>(base + slot_at);
            sh->payload_len = __atomic_load_n(&slot->payload_len, __ATOMIC_RELAXED);
            sh->timestamp_ns = __atomic_load_n(&slot->timestamp_ns, __ATOMIC_RELAXED);
            sh->frame_seq = __atomic_load_n(&slot->frame_seq, __ATOMIC_RELAXED);
        } else {
            __builtin_memcpy(&sh->payload_len, base + slot_at + kPayloadAt, sizeof *sh - kPayloadAt);
        }
        return true;
    }
    bool copy(void *dst, uint64_t at, uint32_t len) {
        memcpy(dst, base + at, len);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        return true;
    }
};

// Whether every slot header's fields sit at multiples of their own width.
bool slot_headers_aligned(const wc_config &c) {
    return (c.slot_header_offset | c.slot_header_stride) % alignof(slot_header) == 0;
}

// The staging area of an object that may shrink, read with pread from its
// descriptor: a shrunk object ends a read early instead of raising SIGBUS.
// Each read is its own system call, so the loads keep the order of the
// mapped reader.
struct unsealed_staging {
    int fd;
    staging_end end = staging_end::none;
    uint64_t wanted = 0;  // the offset a shrunk object no longer reaches
    int error = 0;

    bool read_at(void *dst, uint64_t at, uint64_t len) {
        uint8_t *to = static_cast<uint8_t *>(dst);
        while (len > 0) {
            const ssize_t n = pread(fd, to, len, (off_t)at);
            if (n > 0) {
                to += n;
                at += (uint64_t)n;
                len -= (uint64_t)n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            error = n == 0 ? 0 : errno;
            end = n == 0 ? staging_end::shrunk : error == EFAULT ? staging_end::destination : staging_end::unreadable;
            wanted = at + len;
            return false;
        }
        return true;
    }
    template <int = 0, typename T>
    bool load(uint64_t at, T *v) {
        return read_at(v, at, sizeof *v);
    }
    bool fields(uint64_t slot_at, slot_header *sh) {
        return read_at(&sh->payload_len, slot_at + kPayloadAt, sizeof *sh - kPayloadAt);
    }
    bool copy(void *dst, uint64_t at, uint32_t len) { return read_at(dst, at, len); }
};

// Seqlock read of the newest slot. A copy that the source overwrote is
// retried on whatever slot is newest by then: the source never writes the
// slot it last published, so the retry is seldom torn again. A source that
// outruns every attempt is busy, not broken: the call finds nothing new and
// tries again at the next doorbell. Only a counter that never moves (a
// writer stuck inside the slot) or a slot index out of range is an
// unreadable staging area; kStagingEnded when the area could not be read
// at all.
constexpr int kStagingEnded = -3;

template <typename Area>
int read_newest(device_record *record, Area &area, void *dst, uint32_t dst_len, uint32_t *out_len, uint64_t *out_ts,
                bool dst_is_callers) {
    const wc_config &c = record->config;
    bool overwritten = false;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        uint64_t s;
        if (!area.load(kLatestSeqAt, &s))
            return kStagingEnded;
        if (s == 0 || s == record->last_seq)
            return 0;
        uint32_t i;
        if (!area.load(kLatestSlotAt, &i))
            return kStagingEnded;
        if (i >= c.n_slots)
            return -1;
        const uint64_t slot_at = c.slot_header_offset + (uint64_t)i * c.slot_header_stride;
        const uint64_t data_at = c.data_offset + (uint64_t)i * c.slot_size;

        uint32_t c1;
        if (!area.load(slot_at, &c1))
            return kStagingEnded;
        if (c1 & 1u) {
            usleep(kWriterBusyPauseUs);
            continue;
        }
        slot_header sh;
        if (!area.fields(slot_at, &sh))
            return kStagingEnded;
        uint32_t len = sh.payload_len < c.slot_size ? sh.payload_len : c.slot_size;
        if (dst_len < len)
            len = dst_len;
        if (dst_is_callers && !caller_range_writable(dst, len))
            return kDestinationFault;
        if (!area.copy(dst, data_at, len))
            return kStagingEnded;
        uint32_t c2;
        if (!area.template load<__ATOMIC_RELAXED>(slot_at, &c2))
            return kStagingEnded;
        if (c2 == c1) {
            // The slot may hold a frame newer than the header says, already
            // delivered by the previous call: never the same frame twice.
            if (sh.frame_seq == record->last_seq)
                return 0;
            *out_len = len;
            *out_ts = sh.timestamp_ns;
            record->last_seq = sh.frame_seq;
            return 1;
        }
        overwritten = true;
    }
    if (overwritten)
        return 0;
    OWC_LOG(kWarn, read_latest_frame, "staging read torn after retries (slot churn)");
    return -1;
}

// An object that shrank (or can no longer be read) is never read again, and
// the connection is shut down: from the next call on, the device behaves as
// for a frame source that has gone (end of file on its socket).
void staging_ended(device_record *record, const unsealed_staging &area) {
    if (area.end == staging_end::shrunk)
        OWC_LOG(kError, read_latest_frame,
                "fd %d: staging object shrank below %llu bytes; the frame source is taken as gone", record->fd,
                (unsigned long long)area.wanted);
    else
        OWC_LOG(kError, read_latest_frame,
                "fd %d: staging object cannot be read: %s; the frame source is taken as gone", record->fd,
                strerror(area.error));
    real_close(record->staging_fd);
    record->staging_fd = -1;
    shutdown(record->fd, SHUT_RDWR);
}

template <typename Area>
bool current_seq(const device_record *record, Area &area, uint64_t *seq) {
    uint64_t published = 0;
    if (!area.load(kLatestSeqAt, seq))
        return false;
    if ((record->config.features & OWC_FEATURE_BUFFER_POOLS) == 0)
        return true;
    if (!area.load(kPublishedSeqAt, &published))
        return false;
    if (published > *seq)
        *seq = published;
    return true;
}

}  // namespace

// A source that can deliver into buffers also counts the frames it did not
// stage. An object that shrank gives 0 here; the next frame read finds out.
uint64_t source_current_seq(const device_record *record) {
    uint64_t seq = 0;
    if (record->staging_fd >= 0) {
        unsealed_staging area{record->staging_fd};
        return current_seq(record, area, &seq) ? seq : 0;
    }
    if (record->staging == nullptr)
        return 0;
    mapped_staging<true> area{record->staging};  // the header is at the page-aligned base
    current_seq(record, area, &seq);
    return seq;
}

// An object that shrank is "ahead", so that the caller's frame read finds
// out and fails.
uint64_t staged_seq(const device_record *record) {
    uint64_t seq = 0;
    if (record->staging_fd >= 0) {
        unsealed_staging area{record->staging_fd};
        return area.load(kLatestSeqAt, &seq) ? seq : UINT64_MAX;
    }
    if (record->staging != nullptr)
        mapped_staging<true>{record->staging}.load(kLatestSeqAt, &seq);
    return seq;
}

int read_latest_frame(device_record *record, void *dst, uint32_t dst_len, uint32_t *out_len, uint64_t *out_ts,
                      bool dst_is_callers) {
    if (record->staging_fd >= 0) {
        unsealed_staging area{record->staging_fd};
        const int r = read_newest(record, area, dst, dst_len, out_len, out_ts, dst_is_callers);
        if (r != kStagingEnded)
            return r;
        if (area.end == staging_end::destination)
            return kDestinationFault;
        staging_ended(record, area);
        return -1;
    }
    if (record->staging == nullptr)
        return 0;  // the object shrank earlier; its socket is shut down
    if (!slot_headers_aligned(record->config)) {
        mapped_staging<false> area{record->staging};
        return read_newest(record, area, dst, dst_len, out_len, out_ts, dst_is_callers);
    }
    mapped_staging<true> area{record->staging};
    return read_newest(record, area, dst, dst_len, out_len, out_ts, dst_is_callers);
}

void staging_populate(const device_record *record) {
    if (record->staging != nullptr)
        madvise(const_cast<uint8_t *>(record->staging), (size_t)record->staging_size, MADV_POPULATE_READ);
}

// A receive shorter than the scratch area has emptied the socket, so the
// drain stops there instead of asking once more for EAGAIN.
int drain_doorbell(int sock) {
    unsigned char scratch[64];
    for (int i = 0; i < kDrainReceives; ++i) {
        const ssize_t n = recv(sock, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0)
            return 1;
        if (n < (ssize_t)sizeof scratch)
            return 0;
    }
    return 0;
}

}  // namespace owc
