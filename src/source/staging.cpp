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

const staging_header *header_of(const wc_handle *record) {
    return reinterpret_cast<const staging_header *>(record->staging);
}

}  // namespace

// A source that can deliver into buffers also counts the frames it did not
// stage.
uint64_t source_current_seq(const wc_handle *record) {
    const uint64_t staged = __atomic_load_n(&header_of(record)->latest_seq, __ATOMIC_ACQUIRE);
    if ((record->config.features & OWC_FEATURE_BUFFER_POOLS) == 0)
        return staged;
    const uint64_t published = __atomic_load_n(&header_of(record)->published_seq, __ATOMIC_ACQUIRE);
    return published > staged ? published : staged;
}

// Seqlock read of the newest slot. A copy that the source overwrote is
// retried on whatever slot is newest by then: the source never writes the
// slot it last published, so the retry is seldom torn again. A source that
// outruns every attempt is busy, not broken: the call finds nothing new and
// tries again at the next doorbell. Only a counter that never moves (a
// writer stuck inside the slot) or a slot index out of range is an
// unreadable staging area. The
// acquire loads keep the header reads before the copy and the fence keeps
// the copy before the second counter read; on x86-64 they cost nothing
// beyond stopping the compiler.
int read_latest_frame(wc_handle *record, void *dst, uint32_t dst_len, uint32_t *out_len, uint64_t *out_ts,
                      bool dst_is_callers) {
    const staging_header *hdr = header_of(record);
    const wc_config &c = record->config;
    bool overwritten = false;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const uint64_t s = __atomic_load_n(&hdr->latest_seq, __ATOMIC_ACQUIRE);
        if (s == 0 || s == record->last_seq)
            return 0;
        const uint32_t i = __atomic_load_n(&hdr->latest_slot, __ATOMIC_ACQUIRE);
        if (i >= c.n_slots)
            return -1;
        const slot_header *slot = reinterpret_cast<const slot_header *>(
            record->staging + c.slot_header_offset + (uint64_t)i * c.slot_header_stride);
        const uint8_t *data = record->staging + c.data_offset + (uint64_t)i * c.slot_size;

        const uint32_t c1 = __atomic_load_n(&slot->seqlock, __ATOMIC_ACQUIRE);
        if (c1 & 1u) {
            usleep(kWriterBusyPauseUs);
            continue;
        }
        const uint32_t payload = __atomic_load_n(&slot->payload_len, __ATOMIC_RELAXED);
        const uint64_t ts = __atomic_load_n(&slot->timestamp_ns, __ATOMIC_RELAXED);
        const uint64_t frame_seq = __atomic_load_n(&slot->frame_seq, __ATOMIC_RELAXED);
        uint32_t len = payload < c.slot_size ? payload : c.slot_size;
        if (dst_len < len)
            len = dst_len;
        if (dst_is_callers && !caller_range_writable(dst, len))
            return kDestinationFault;
        memcpy(dst, data, len);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        const uint32_t c2 = __atomic_load_n(&slot->seqlock, __ATOMIC_RELAXED);
        if (c2 == c1) {
            // The slot may hold a frame newer than the header says, already
            // delivered by the previous call: never the same frame twice.
            if (frame_seq == record->last_seq)
                return 0;
            *out_len = len;
            *out_ts = ts;
            record->last_seq = frame_seq;
            return 1;
        }
        overwritten = true;
    }
    if (overwritten)
        return 0;
    OWC_LOG(kWarn, read_latest_frame, "staging read torn after retries (slot churn)");
    return -1;
}

void staging_populate(const wc_handle *record) {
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
