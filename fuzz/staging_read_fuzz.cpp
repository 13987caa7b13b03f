// The staging reader over arbitrary header and slot contents, for every
// layout the handshake accepts. The accepted area is copied into a buffer of
// exactly its length, so that the address sanitizer sees any read beyond
// it; between reads the input rewrites bytes of it, as a writer would.
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>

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
    const uint32_t reads = in.u8() % 8 + 1;
    uint8_t plan[8 * 16];
    in.bytes(plan, sizeof plan);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        abort();
    const int object = owc_fuzz::memory_file(mapping, true, in.rest(), in.rest_size());
    owc_fuzz::send_and_hang_up(pair[1], &config, sizeof config, &object, object >= 0 ? 1 : 0);
    if (object >= 0)
        close(object);
    owc::wc_handle handle;
    if (owc::configure_connection(&handle, pair[0]) < 0) {
        owc_fuzz::expect_no_leak(free_before);
        return 0;
    }
    close(pair[0]);
    auto *area = static_cast<uint8_t *>(malloc(handle.staging_size));
    memcpy(area, handle.staging, handle.staging_size);
    owc::source_release(&handle);
    handle.staging = area;

    uint8_t *frame = static_cast<uint8_t *>(malloc(handle.config.slot_size + 1));
    for (uint32_t r = 0; r < reads; ++r) {
        owc_fuzz::input step(plan + r * 16, 16);
        uint32_t dst_len = step.u32() % (handle.config.slot_size + 2);
        handle.last_seq = step.u8() & 1 ? step.u64() : handle.last_seq;
        // A writer's change: one 8-byte word anywhere in the area.
        const uint64_t at = step.u32() % handle.staging_size;
        uint64_t word = step.u64();
        memcpy(area + at, &word, handle.staging_size - at < 8 ? handle.staging_size - at : 8);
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
    free(area);
    owc_fuzz::expect_no_leak(free_before);
    return 0;
}
