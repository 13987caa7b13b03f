// SPDX-License-Identifier: LGPL-2.1-or-later
/* One message that carries a record and one descriptor (SCM_RIGHTS): how the
 * frame source sends its configuration with the staging area, and how the
 * library offers its capture pool. Plain C over libc alone, so that the
 * preload library, the frame source and test peers share it. */
#ifndef ONDRAVE_FD_PASSING_H
#define ONDRAVE_FD_PASSING_H

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

/* Sends size bytes of record with fd attached, with MSG_NOSIGNAL added to
 * flags, again after EINTR. Returns what sendmsg returns: a receiver gets
 * the whole record only when that is size. */
static inline ssize_t owc_send_with_fd(int sock, const void *record, size_t size, int fd, int flags) {
    struct iovec iov;
    iov.iov_base = (void *)record;
    iov.iov_len = size;
    union {
        struct cmsghdr align;
        unsigned char bytes[CMSG_SPACE(sizeof(int))];
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof(int));
    ssize_t n;
    do {
        n = sendmsg(sock, &msg, flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

#endif
