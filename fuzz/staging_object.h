// SPDX-License-Identifier: LGPL-2.1-or-later
// Descriptors of the kinds a frame source may attach to its configuration:
// memory files sealed or not, of any size and content, and things that are
// no shared memory at all.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_input.h"

namespace owc_fuzz {

inline constexpr uint64_t kMaxObject = 8u << 20;

// A memory file of size bytes (at most kMaxObject) holding content, repeated;
// sealed against shrinking, or left unsealed: sealable (the library seals
// it) or never (it is read with pread).
inline int memory_file(uint64_t size, bool sealed, const uint8_t *content, size_t content_size, bool sealable = true) {
    const int fd = memfd_create("fuzz-staging", MFD_CLOEXEC | (sealed || sealable ? MFD_ALLOW_SEALING : 0));
    if (fd < 0)
        return -1;
    if (size > kMaxObject)
        size = kMaxObject;
    if (ftruncate(fd, (off_t)size) != 0) {
        close(fd);
        return -1;
    }
    if (content_size > 0 && size > 0) {
        void *m = mmap(nullptr, size, PROT_WRITE, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED) {
            auto *p = static_cast<uint8_t *>(m);
            for (uint64_t at = 0; at < size; at += content_size)
                memcpy(p + at, content, size - at < content_size ? size - at : content_size);
            munmap(m, size);
        }
    }
    if (sealed)
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK);
    return fd;
}

// One descriptor of the kind the input chooses; mapping_length is what the
// record asks to map, so that a well-sized object is easy to reach.
inline int any_descriptor(input &in, uint64_t mapping_length) {
    const uint8_t kind = in.u8() % 8;
    switch (kind) {
        case 0:
            return memory_file(mapping_length, true, in.rest(), in.rest_size());
        case 1:
            return memory_file(mapping_length, false, in.rest(), in.rest_size());
        case 2:
            return memory_file(in.u32() % kMaxObject, in.u8() & 1, in.rest(), in.rest_size());
        case 7:
            return memory_file(mapping_length, false, in.rest(), in.rest_size(), false);
        case 3: {
            int p[2];
            if (pipe2(p, O_CLOEXEC) != 0)
                return -1;
            close(p[1]);
            return p[0];
        }
        case 4:
            return open("/dev/null", O_RDONLY | O_CLOEXEC);
        case 5: {
            int s[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s) != 0)
                return -1;
            close(s[1]);
            return s[0];
        }
        default:
            return open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
}

// Sends the record bytes with the descriptors in one message, then closes
// the sending end, so that the receiver never waits.
inline void send_and_hang_up(int sock, const void *record, size_t len, const int *fds, int nfds) {
    iovec iov{const_cast<void *>(record), len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 3)] = {};
    if (nfds > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * (size_t)nfds);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * (size_t)nfds);
        memcpy(CMSG_DATA(c), fds, sizeof(int) * (size_t)nfds);
    }
    sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(sock);
}

}  // namespace owc_fuzz
