// SPDX-License-Identifier: LGPL-2.1-or-later
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/core.h"
#include "source/source_client.h"

namespace owc {

namespace {

constexpr useconds_t kConnectPauseUs = 10000;
constexpr useconds_t kConnectBudgetUs = 250000;

// Control space for one descriptor; two fit as well, which is how a record
// carrying more than one is recognised (and all of them closed).
constexpr size_t kControlLen = 24;

// Closes every descriptor that arrived in the control data of msg.
void close_received_fds(const msghdr &msg) {
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr *>(&msg), c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0))
            continue;
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char *data = CMSG_DATA(c);
        for (size_t i = 0; i < n; ++i) {
            int fd;
            memcpy(&fd, data + i * sizeof(int), sizeof fd);
            real_close(fd);
        }
    }
}

// Only our own user or root may act as the frame source.
bool peer_is_trusted(int sock, unsigned *peer_uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    *peer_uid = cred.uid;
    return cred.uid == 0 || cred.uid == getuid();
}

// The header, every slot header and every slot's data must lie inside the
// mapping, and the mapping inside the object.
bool staging_layout_fits(const wc_config &c, int staging_fd, uint64_t length, long long *object_size) {
    struct stat st {};
    fstat_fn fstat_real = OWC_RESOLVE(fstat);
    if (fstat_real == nullptr || fstat_real(staging_fd, &st) != 0)
        return false;
    *object_size = (long long)st.st_size;
    if (st.st_size < 0 || (uint64_t)st.st_size < length || length < OWC_STAGING_HEADER_SIZE)
        return false;
    for (uint64_t i = 0; i < c.n_slots; ++i) {
        uint64_t end = (uint64_t)c.slot_header_offset + i * (uint64_t)c.slot_header_stride + OWC_SLOT_HEADER_SIZE;
        if (end > length)
            return false;
    }
    return true;  // slot data ends at data_offset + n_slots * slot_size == length
}

// The mapping is read on every frame; an object that could shrink under it
// would turn the next read into SIGBUS. An object that allows sealing gets
// the seal here (the one change to the source's object it allowed); the
// size is checked after the seal, so that a shrink before it is caught too.
bool staging_cannot_shrink(int staging_fd, uint64_t length) {
    fcntl_fn fcntl_real = current(real_fcntl);
    fstat_fn fstat_real = current(real_fstat);
    if (fcntl_real == nullptr || fstat_real == nullptr)
        return false;
    const int seals = fcntl_real(staging_fd, F_GET_SEALS, 0);
    if (seals < 0)
        return false;
    if ((seals & F_SEAL_SHRINK) == 0) {
        if ((seals & F_SEAL_SEAL) != 0 || fcntl_real(staging_fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0)
            return false;
        OWC_LOG(kInfo, connect_socket,
                "staging object sealed against shrinking here (the frame source allowed sealing)");
    }
    struct stat st {};
    return fstat_real(staging_fd, &st) == 0 && st.st_size >= 0 && (uint64_t)st.st_size >= length;
}

}  // namespace

int recv_config_and_fd(int sock, wc_config *config) {
    timeval tv = kSourceTimeout;
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    alignas(cmsghdr) unsigned char control[kControlLen];
    memset(control, 0, sizeof control);
    iovec iov{config, sizeof(wc_config)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Close-on-exec from the start: the descriptor may be kept (an object
    // that may shrink), and an exec in another thread must not inherit it.
    ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n != (ssize_t)sizeof(wc_config)) {
        if (n > 0)
            close_received_fds(msg);
        OWC_LOG(kError, recv_config_and_fd, "config recvmsg returned %zd (want %zu): %s", n, sizeof(wc_config),
                n < 0 ? strerror(errno) : "short read");
        return -1;
    }
    if (config->magic != OWC_CONFIG_MAGIC || config->version != OWC_CONFIG_VERSION) {
        close_received_fds(msg);
        OWC_LOG(kError, recv_config_and_fd, "config magic/version mismatch: 0x%08x v%u", config->magic,
                config->version);
        return -1;
    }
    if (config->n_slots == 0 || config->n_slots > OWC_MAX_SLOTS || config->slot_size == 0 ||
        config->slot_size < config->sizeimage || config->width == 0 || config->height == 0) {
        close_received_fds(msg);
        OWC_LOG(kError, recv_config_and_fd, "config geometry out of range: n_slots=%u slot_size=%u sizeimage=%u %ux%u",
                config->n_slots, config->slot_size, config->sizeimage, config->width, config->height);
        return -1;
    }
    cmsghdr *c = msg.msg_controllen >= sizeof(cmsghdr) ? CMSG_FIRSTHDR(&msg) : nullptr;
    if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
        c->cmsg_len != CMSG_LEN(sizeof(int))) {
        close_received_fds(msg);
        OWC_LOG(kError, recv_config_and_fd, "config message carried no staging fd");
        return -1;
    }
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

int connect_socket(device_record *record, int flags) {
    int sock = socket(AF_UNIX, SOCK_STREAM | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0), 0);
    if (sock < 0) {
        OWC_LOG(kError, connect_socket, "socket() failed: %s", strerror(errno));
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A longer path is cut to its first 107 bytes; the last byte stays 0.
    memcpy(addr.sun_path, g_socket_path, strnlen(g_socket_path, sizeof addr.sun_path - 1));

    // A listener whose backlog is full would hold connect() for ever; the
    // same bound as the configuration wait, then the open fails.
    timeval send_timeout = kSourceTimeout;
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    useconds_t waited = 0;
    while (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if ((errno == ENOENT || errno == ECONNREFUSED) && waited < kConnectBudgetUs) {
            usleep(kConnectPauseUs);
            waited += kConnectPauseUs;
            continue;
        }
        OWC_LOG(kError, connect_socket, "connect(%s) failed: %s", g_socket_path, strerror(errno));
        real_close(sock);
        return -1;
    }

    unsigned peer_uid = 0;
    if (!peer_is_trusted(sock, &peer_uid)) {
        OWC_LOG(kError, connect_socket, "frame source peer uid %u refused: not this user or root", peer_uid);
        real_close(sock);
        return -1;
    }
    return configure_connection(record, sock);
}

int configure_connection(device_record *record, int sock) {
    wc_config config;
    memset(&config, 0, sizeof config);
    int staging_fd = recv_config_and_fd(sock, &config);
    if (staging_fd < 0) {
        real_close(sock);
        return -1;
    }

    const uint64_t length = (uint64_t)config.n_slots * config.slot_size + config.data_offset;
    long long object_size = 0;
    if (!staging_layout_fits(config, staging_fd, length, &object_size)) {
        real_close(staging_fd);
        OWC_LOG(kError, connect_socket,
                "staging area out of bounds: object %lld bytes, mapping %llu bytes, slot headers at %u stride %u",
                object_size, (unsigned long long)length, config.slot_header_offset, config.slot_header_stride);
        real_close(sock);
        return -1;
    }
    void *staging = real_mmap(nullptr, (size_t)length, PROT_READ, MAP_SHARED, staging_fd, 0);
    int map_errno = errno;
    if (staging == MAP_FAILED) {
        real_close(staging_fd);
        OWC_LOG(kError, connect_socket, "mmap staging (%zu bytes) failed: %s", (size_t)length, strerror(map_errno));
        real_close(sock);
        return -1;
    }
    // An object that may shrink is never read through a mapping, where a
    // shrink would raise SIGBUS in the application: its frames are copied
    // with pread from the descriptor, which is kept instead.
    int kept_fd = -1;
    if (staging_cannot_shrink(staging_fd, length)) {
        real_close(staging_fd);
    } else {
        munmap(staging, (size_t)length);
        staging = nullptr;
        kept_fd = staging_fd;
        OWC_LOG(kInfo, connect_socket,
                "staging object not sealed against shrinking (F_SEAL_SHRINK); frames are copied with pread()");
    }

    // send() with MSG_NOSIGNAL: a frame source that has already gone must
    // give the warning below, not kill the application with SIGPIPE.
    const unsigned char ack = OWC_ACK_BYTE;
    if (send(sock, &ack, 1, MSG_NOSIGNAL) != 1)
        OWC_LOG(kWarn, connect_socket, "failed to send arch ack: %s", strerror(errno));

    memset(record, 0, sizeof *record);
    record->fd = sock;
    record->config = config;
    record->staging = static_cast<const uint8_t *>(staging);
    record->staging_size = length;
    record->staging_fd = kept_fd;
    OWC_LOG(kInfo, connect_socket, "configured %ux%u @ %u/%u fps, %u slots x %u bytes", config.width, config.height,
            config.fps_num, config.fps_den, config.n_slots, config.slot_size);
    return sock;
}

int connect_and_configure(device_record *record, int flags) {
    // The internal users of these pointers call them without a test; an open
    // may overtake the start-up that resolves them in another thread.
    if (OWC_RESOLVE(mmap) == nullptr || OWC_RESOLVE(close) == nullptr || OWC_RESOLVE(write) == nullptr)
        return -1;
    const char *source = getenv(OWC_ENV_SOURCE);
    if (source != nullptr && strcmp(source, "socket") == 0)
        return connect_socket(record, flags);
    if (source == nullptr || strcmp(source, "pipewire") != 0) {
        int fd = connect_socket(record, flags);
        if (fd >= 0)
            return fd;
    }
    OWC_LOG(kInfo, connect_and_configure, "built without PipeWire support; no PipeWire source");
    return -1;
}

void source_forget_staging_fd(device_record *record) {
    real_close(record->staging_fd);
    record->staging_fd = -1;
}

void source_release(device_record *record) {
    if (record->staging_fd >= 0) {
        real_close(record->staging_fd);
        record->staging_fd = -1;
    }
    if (record->staging == nullptr)
        return;
    munmap(const_cast<uint8_t *>(record->staging), (size_t)record->staging_size);
    record->staging = nullptr;
}

}  // namespace owc
