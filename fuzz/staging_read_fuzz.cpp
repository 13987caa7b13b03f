// SPDX-License-Identifier: LGPL-2.1-or-later
// The staging reader over arbitrary header and slot contents, for every
// layout the handshake accepts. A sealed area is copied into a buffer of
// exactly its length, so that the address sanitizer sees any read beyond
// it; between reads the input rewrites bytes of it, as a writer would. An
// object that cannot be sealed is read with pread from the object itself,
// which the input rewrites the same way, or shrinks.
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_input.h"
#include "source/source_client.h"
#include "staging_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    owc_fuzz::input in(data, size);
    const int free_before = owc_fuzz::lowest_free_fd();

    wc_config config;
    in.bytes(&config, sizeof config);
    config.magic = OWC_CONFIG_MAGIC;  // the receipt target covers the rest
    config.version = OWC_CONFIG_VERSION;
    const uint64_t mapping = (uint64_t)config.n_slots * config.slot_size + config.data_offset;
    if (mapping > owc_fuzz::kMaxObject)
        return 0;
    const uint8_t read_byte = in.u8();
    const uint32_t reads = read_byte % 8 + 1;
    const bool unsealed = (read_byte & 0x80) != 0;
    uint8_t plan[8 * 16];
    in.bytes(plan, sizeof plan);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        abort();
    const int object = owc_fuzz::memory_file(mapping, !unsealed, in.rest(), in.rest_size(), false);
    owc_fuzz::send_and_hang_up(pair[1], &config, sizeof config, &object, object >= 0 ? 1 : 0);
    owc::device_record handle;
    if (owc::configure_connection(&handle, pair[0]) < 0) {
        if (object >= 0)
            close(object);
        owc_fuzz::expect_no_leak(free_before);
        return 0;
    }
    uint8_t *area = nullptr;
    if (handle.staging_fd < 0) {
        area = static_cast<uint8_t *>(malloc(handle.staging_size));
        memcpy(area, handle.staging, handle.staging_size);
        owc::source_release(&handle);
        handle.staging = area;
    }

    uint8_t *frame = static_cast<uint8_t *>(malloc(handle.config.slot_size + 1));
    for (uint32_t r = 0; r < reads; ++r) {
        owc_fuzz::input step(plan + r * 16, 16);
        uint32_t dst_len = step.u32() % (handle.config.slot_size + 2);
        handle.last_seq = step.u8() & 1 ? step.u64() : handle.last_seq;
        // A writer's change: one 8-byte word anywhere in the area, or (for
        // an object read with pread) the object cut there.
        const uint64_t at = step.u32() % handle.staging_size;
        uint64_t word = step.u64();
        const size_t n = handle.staging_size - at < 8 ? handle.staging_size - at : 8;
        if (area != nullptr)
            memcpy(area + at, &word, n);
        else if ((word >> 56) == 0xFF)
            ftruncate(object, (off_t)at);
        else if (pwrite(object, &word, n, (off_t)at) != (ssize_t)n)
            abort();
        uint8_t *dst = frame;
        if (dst_len > handle.config.slot_size + 1)
            dst_len = handle.config.slot_size + 1;
        uint32_t len = 0;
        uint64_t ts = 0;
        const int got = owc::read_latest_frame(&handle, dst, dst_len, &len, &ts);
        if (got == 1 && (len > dst_len || len > handle.config.slot_size))
            abort();  // more than the destination or the slot holds
    }
    free(frame);
    if (area != nullptr)
        free(area);  // the mapping itself was released above
    else
        owc::source_release(&handle);
    close(pair[0]);
    close(object);
    owc_fuzz::expect_no_leak(free_before);
    return 0;
}
