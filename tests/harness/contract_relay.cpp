// SPDX-License-Identifier: LGPL-2.1-or-later
// What the CLI source serves, served again by a frame source written to the
// contract alone (raw_source.h: unsealed staging object, no feature bits,
// no buffer pools), so that real clients meet such a source in another
// process with every picture the CLI can make. The relay takes the CLI's
// frames as any consumer does (configuration, staging area, doorbell,
// seqlock read) and publishes each one on its own socket. It ends when the
// CLI goes away or on SIGTERM.
//
//   owc-contract-relay CLI_SOCKET SOCKET
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "ondrave/protocol/wire.h"
#include "raw_source.h"

namespace {

volatile sig_atomic_t g_stop = 0;

int connect_to(const char *path) {
    for (int i = 0; i < 2000; ++i) {
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
        if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return s;
        close(s);
        usleep(10000);
    }
    return -1;
}

// The configuration and the staging descriptor, as the library receives them.
int receive_config(int sock, wc_config *config) {
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{config, sizeof *config};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != (ssize_t)sizeof *config)
        return -1;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: owc-contract-relay CLI_SOCKET SOCKET\n");
        return 2;
    }
    struct sigaction stop {};
    stop.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);

    const int cli = connect_to(argv[1]);
    wc_config in{};
    const int staging_fd = cli < 0 ? -1 : receive_config(cli, &in);
    if (staging_fd < 0) {
        fprintf(stderr, "owc-contract-relay: no configuration from %s\n", argv[1]);
        return 1;
    }
    const size_t length = (size_t)in.n_slots * in.slot_size + in.data_offset;
    void *m = mmap(nullptr, length, PROT_READ, MAP_SHARED, staging_fd, 0);
    close(staging_fd);
    const unsigned char ack = OWC_ACK_BYTE;
    if (m == MAP_FAILED || send(cli, &ack, 1, MSG_NOSIGNAL) != 1) {
        fprintf(stderr, "owc-contract-relay: staging area of %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    const uint8_t *area = static_cast<const uint8_t *>(m);
    const staging_header *header = reinterpret_cast<const staging_header *>(area);

    owc_test::raw_config rc;
    rc.width = in.width;
    rc.height = in.height;
    rc.pixelformat = in.pixelformat;
    rc.fps_num = in.fps_num;
    rc.fps_den = in.fps_den;
    rc.n_slots = in.n_slots;
    rc.slot_size = in.sizeimage != 0 ? in.sizeimage : in.slot_size;
    rc.bytesperline = in.bytesperline;
    rc.sizeimage = in.sizeimage;
    rc.socket = argv[2];
    owc_test::raw_source out(rc);

    std::vector<uint8_t> frame(rc.slot_size);
    uint64_t last = 0;
    bool retry = false;  // the last read was torn: read again without a doorbell
    while (!g_stop) {
        pollfd p{cli, POLLIN, 0};
        if (poll(&p, 1, retry ? 1 : 100) < 0)
            continue;
        unsigned char bells[256];
        if ((p.revents & (POLLIN | POLLHUP)) != 0 && recv(cli, bells, sizeof bells, MSG_DONTWAIT) == 0)
            break;  // the CLI has gone: so do its consumers' connections
        retry = false;
        const uint64_t seq = __atomic_load_n(&header->latest_seq, __ATOMIC_ACQUIRE);
        if (seq == 0 || seq == last)
            continue;
        const uint32_t i = __atomic_load_n(&header->latest_slot, __ATOMIC_ACQUIRE) % in.n_slots;
        const slot_header *slot =
            reinterpret_cast<const slot_header *>(area + in.slot_header_offset + (uint64_t)i * in.slot_header_stride);
        const uint32_t c1 = __atomic_load_n(&slot->seqlock, __ATOMIC_ACQUIRE);
        const uint32_t len = slot->payload_len < rc.slot_size ? slot->payload_len : rc.slot_size;
        const uint64_t ts = slot->timestamp_ns;
        const uint64_t frame_seq = slot->frame_seq;
        memcpy(frame.data(), area + in.data_offset + (uint64_t)i * in.slot_size, len);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if ((c1 & 1u) != 0 || __atomic_load_n(&slot->seqlock, __ATOMIC_RELAXED) != c1 || frame_seq == 0) {
            retry = true;
            continue;
        }
        last = seq;
        out.publish(frame.data(), len, ts, frame_seq);  // the CLI's numbers, which its pictures carry
    }
    return 0;
}
