// SPDX-License-Identifier: LGPL-2.1-or-later
// The configuration receipt: any record bytes (any length up to 80) with
// zero to three descriptors of assorted kinds, through the whole handshake
// on a real socket. Accepted or refused, nothing may crash, read outside the
// mapping, or leave a descriptor or mapping behind.
#include <sys/socket.h>

#include "fuzz_input.h"
#include "source/source_client.h"
#include "staging_object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    owc_fuzz::input in(data, size);
    const int free_before = owc_fuzz::lowest_free_fd();

    uint8_t record[80];
    const size_t record_len = in.u8() % (sizeof record + 1);
    in.bytes(record, sizeof record);
    wc_config config{};
    memcpy(&config, record, sizeof config);
    const uint64_t mapping = (uint64_t)config.n_slots * config.slot_size + config.data_offset;

    int fds[3];
    const int nfds = in.u8() % 4;
    for (int i = 0; i < nfds; ++i)
        fds[i] = owc_fuzz::any_descriptor(in, mapping);
    int valid[3];
    int nvalid = 0;
    for (int i = 0; i < nfds; ++i)
        if (fds[i] >= 0)
            valid[nvalid++] = fds[i];

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        abort();
    owc_fuzz::send_and_hang_up(pair[1], record, record_len, valid, nvalid);
    for (int i = 0; i < nvalid; ++i)
        close(valid[i]);

    owc::device_record handle;
    if (owc::configure_connection(&handle, pair[0]) >= 0) {
        // Whatever the object holds, the newest-frame read stays inside it.
        uint8_t frame[4096];
        uint32_t len = 0;
        uint64_t ts = 0;
        owc::read_latest_frame(&handle, frame, sizeof frame, &len, &ts);
        owc::source_release(&handle);
        close(pair[0]);
    }
    owc_fuzz::expect_no_leak(free_before);
    return 0;
}
