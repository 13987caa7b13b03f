// SPDX-License-Identifier: LGPL-2.1-or-later
// The frame source behind include/ondrave/source.h.
//
// Threads: the producer calls begin/commit; one internal thread accepts
// connections and reads whatever consumers send (the acknowledgement, pool
// offers for zero-copy delivery, or bytes an application wrote to its device
// descriptor). conns_mutex guards the connection list and each connection's
// pool; begin holds it while it picks where the frame goes, commit while it
// hands the frame to every consumer and rings the doorbells with
// non-blocking sends, the server thread only while it edits the list, never
// across poll() or a mapping. Only the server thread closes connection
// descriptors, so a descriptor in its poll set is never reused under it:
// commit marks a failed peer dead and shuts it down, and the server thread
// reaps it when poll reports the hang-up. A consumer's pool leaves the
// connection only when no frame is being written into it (at a begin, or
// when the server sees the connection end and no frame is open there).
//
// Mapping a pool in and out costs milliseconds (every page of a fresh pool
// allocated, every page of an old one freed), which neither the server
// thread nor the producer may spend: a connection's open would wait for it,
// or every consumer's next frame. A third thread, the keeper, does both
// in the order they were asked for, so that a pool is never unmapped while
// it is still being mapped in; it takes no lock but its own queue's.

#include "ondrave/source.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/lock.h"
#include "ondrave/protocol/clock.h"
#include "ondrave/protocol/fd_passing.h"
#include "ondrave/protocol/frame_layout.h"
#include "ondrave/protocol/paths.h"
#include "ondrave/protocol/wire.h"
#include "consumer_pool.h"
#include "error_text.h"
#include "pipewire_output.h"
#include "socket_file.h"
#include "staging_writer.h"
#include "source_layout.h"

static_assert(OWC_SOURCE_MAX_SLOTS == OWC_MAX_SLOTS, "the public slot limit is the wire's");
static_assert(OWC_SOURCE_MAX_DEVICE == OWC_MAX_DEVICE, "the public device range is the library's");

// This file defines the entry points of the first release under their own
// names; the header's macros send newer callers to the _sized ones.
#undef owc_source_params_init
#undef owc_source_create

namespace {

// The parameters of the first release: what callers built before the
// fields after them existed pass to owc_source_params_init and create.
constexpr size_t kFirstParamsSize = offsetof(owc_source_params, pipewire);

// One cache line per slot header, so that readers of one slot never share a
// line with the writer of the next.
constexpr uint32_t kSlotHeaderStride = 64;
constexpr uint32_t kMaxSizeImage = 1u << 30;
constexpr uint8_t kDoorbell = 1;

struct connection {
    int fd;
    bool dead;       // a doorbell failed; the server thread closes it
    pool_map *pool;  // accepted zero-copy pool, or null
};

// Where the frame being written goes.
struct frame_target {
    pool_map *pool = nullptr;  // null: a staging slot
    uint32_t index = 0;
};

uint64_t round_up(uint64_t v, uint64_t to) {
    return (v + to - 1) / to * to;
}

}  // namespace

std::string owc_error_text(const char *fmt, ...) {
    char buf[OWC_SOURCE_ERROR_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

struct owc_source {
    // Fixed after create.
    wc_config config{};
    socket_file socket;
    int32_t device = 0;
    staging_writer staging;
    int wake_fd = -1;
    uid_t uid = 0;
    pid_t creator = getpid();  // a forked child holds copies, not the source

    // Producer side.
    bool open = false;
    int open_slot = -1;                 // staging slot of the open frame, or -1
    frame_target primary;               // a consumer buffer the producer writes into
    uint8_t *pipewire_frame = nullptr;  // or a PipeWire buffer (no socket consumers)
    uint64_t next_seq = 1;
    owc_pipewire_output *pipewire = nullptr;  // the PipeWire node, if asked for

    owc::lock_type conns_mutex;
    std::vector<connection> conns OWC_GUARDED_BY(conns_mutex);
    std::vector<pool_map *> retired OWC_GUARDED_BY(conns_mutex);  // unmapped at begin
    size_t rotation = 0;                                          // producer: first consumer to serve
    std::atomic<uint32_t> consumers{0};
    std::atomic<uint64_t> published{0};
    std::atomic<bool> stopping{false};
    std::thread server;

    // The keeper's queue: pools to map in (populate) or out (unmap).
    struct keeper_job {
        pool_map *pool;
        bool unmap;
        bool uncount;  // after the unmap, one consumer fewer
    };
    std::mutex keeper_mutex;  // taken after conns_mutex, never before it
    std::condition_variable keeper_wake;
    std::vector<keeper_job> keeper_jobs;  // guarded by keeper_mutex
    bool keeper_stopping = false;         // guarded by keeper_mutex
    std::thread keeper;

    std::string init(const owc_source_params &p);
    std::string listen_on_path(const char *path);
    void serve();
    bool accept_pending();
    void admit(int fd);
    void drain(int fd);
    void accept_pool(int fd, const owc_pool_offer &offer, int pool_fd);
    connection *find_locked(int fd) OWC_REQUIRES(conns_mutex);
    bool remove_locked(size_t index) OWC_REQUIRES(conns_mutex);
    void unmap_retired();
    void retire_locked(pool_map *&pool) OWC_REQUIRES(conns_mutex);
    void unmap_retired_locked() OWC_REQUIRES(conns_mutex);
    void keep(pool_map *pool, bool unmap, bool uncount = false);
    void keep_pools();
    bool staging_needed_locked() const OWC_REQUIRES(conns_mutex);
    bool socket_consumers_locked() const OWC_REQUIRES(conns_mutex);
    uint8_t *begin_frame(uint32_t *capacity, uint64_t *seq);
    int commit_frame(uint32_t length, uint64_t timestamp_ns);
    uint8_t *open_frame();
    void deliver_locked(uint32_t length, uint64_t seq, uint64_t ts) OWC_REQUIRES(conns_mutex);
    void ring_doorbells_locked() OWC_REQUIRES(conns_mutex);
    void release();
    void release_copies();
};

std::string owc_source::init(const owc_source_params &p) {
    if (p.width == 0 || p.height == 0)
        return owc_error_text("frame size %ux%u: width and height must not be 0", p.width, p.height);
    if (p.pixelformat == 0)
        return "pixel format must not be 0";
    if (p.fps_num == 0 || p.fps_den == 0)
        return owc_error_text("frame rate %u/%u: both numbers must be positive", p.fps_num, p.fps_den);
    uint32_t n_slots = p.n_slots ? p.n_slots : OWC_SOURCE_DEFAULT_SLOTS;
    if (n_slots > OWC_SOURCE_MAX_SLOTS)
        return owc_error_text("%u slots: at most %u", n_slots, unsigned(OWC_SOURCE_MAX_SLOTS));

    owc_frame_layout layout;
    owc_frame_layout_of(p.pixelformat, p.width, p.height, &layout);
    uint32_t bpl = p.bytesperline ? p.bytesperline : layout.bytesperline;
    uint64_t size = p.sizeimage ? p.sizeimage : layout.sizeimage;
    if (bpl == 0 || size == 0)
        return "bytesperline and sizeimage are needed for this pixel format";
    if (size > kMaxSizeImage)
        return owc_error_text("image size %llu bytes: at most %u", (unsigned long long)size, kMaxSizeImage);

    // The same rules and code as the preload library, so both ends arrive
    // at the same socket.
    char sock[OWC_PATH_MAX];
    int32_t minor;
    switch (owc_source_socket_path_for(p.device, p.socket_dir, sock, &minor)) {
        case OWC_SOCKET_PATH_OK:
            break;
        case OWC_SOCKET_PATH_BAD_DEVICE:
            return owc_error_text("device number %d: must be 0..%d", p.device, OWC_SOURCE_MAX_DEVICE);
        case OWC_SOCKET_PATH_BAD_DIR:
            return owc_error_text("socket directory '%.200s' is empty or too long", p.socket_dir);
        case OWC_SOCKET_PATH_TOO_LONG:
            return owc_error_text("socket path %.200s is longer than %zu bytes", sock,
                                  sizeof(sockaddr_un::sun_path) - 1);
    }
    device = minor;

    uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    config.magic = OWC_CONFIG_MAGIC;
    config.version = OWC_CONFIG_VERSION;
    config.width = p.width;
    config.height = p.height;
    config.pixelformat = p.pixelformat;
    config.fps_num = p.fps_num;
    config.fps_den = p.fps_den;
    config.n_slots = n_slots;
    config.slot_size = uint32_t(round_up(size, page));
    config.slot_header_offset = OWC_STAGING_HEADER_SIZE;
    config.slot_header_stride = kSlotHeaderStride;
    config.data_offset = uint32_t(round_up(OWC_STAGING_HEADER_SIZE + n_slots * kSlotHeaderStride, page));
    config.bytesperline = bpl;
    config.sizeimage = uint32_t(size);
    config.features = OWC_FEATURE_BUFFER_POOLS;
    uid = geteuid();

    std::string err = staging.create(config);
    if (err.empty())
        err = listen_on_path(sock);
    return err;
}

std::string owc_source::listen_on_path(const char *path) {
    std::string err = socket.listen_at(path, uid);
    if (!err.empty())
        return err;
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        err = owc_error_text("eventfd: %s", strerror(errno));
        socket.remove_if_ours();
    }
    return err;
}

void owc_source::serve() {
    std::vector<pollfd> fds;
    bool accept_paused = false;  // out of descriptors: retry accept later
    while (!stopping.load(std::memory_order_acquire)) {
        fds.clear();
        fds.push_back({wake_fd, POLLIN, 0});
        fds.push_back({accept_paused ? -1 : socket.fd(), POLLIN, 0});
        {
            owc::scoped_lock lock(conns_mutex);
            for (const connection &c : conns)
                fds.push_back({c.fd, POLLIN, 0});
        }
        int n = poll(fds.data(), fds.size(), accept_paused ? 100 : -1);
        if (n < 0 && errno != EINTR)
            break;
        accept_paused = false;
        if (fds[1].revents & POLLIN) {
            accept_paused = !accept_pending();
        }
        // Only this thread removes entries and closes their descriptors, so
        // every polled descriptor is still a connection of the list.
        for (size_t k = 2; k < fds.size(); ++k) {
            if (fds[k].revents != 0)
                drain(fds[k].fd);
        }
    }
}

// Returns false when out of descriptors: the pending connection stays
// queued and the listening socket would report it again at once.
bool owc_source::accept_pending() {
    for (;;) {
        int fd = accept4(socket.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return !(errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
        }
        admit(fd);
    }
}

void owc_source::admit(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != uid && cred.uid != 0)) {
        close(fd);
        return;
    }
    // The record and the descriptor in one message, so that the library's
    // single recvmsg gets both.
    // Sent under conns_mutex, so that every commit after the consumer has
    // its configuration rings this connection too.
    owc::scoped_lock lock(conns_mutex);
    const ssize_t sent = owc_send_with_fd(fd, &config, sizeof config, staging.fd(), MSG_DONTWAIT);
    if (sent != ssize_t(sizeof config)) {
        close(fd);
        return;
    }
    conns.push_back({fd, false, nullptr});
    consumers.fetch_add(1, std::memory_order_relaxed);
}

// Reads what the peer sent: the acknowledgement byte, pool offers, or
// anything an application wrote to its device descriptor. The kernel ends a
// read after the bytes that carried descriptors, so an offer is the last 32
// bytes of the read that brings its descriptor; descriptors that arrive any
// other way are closed. End of file or an error ends the connection.
// One call reads a bounded amount and at most one descriptor: poll reports
// the rest at once, after every other connection and the listening socket
// had their turn, so a peer that sends without pause delays only itself.
void owc_source::drain(int fd) {
    constexpr int kReadsPerTurn = 16;
    char buf[4096];
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The pool is gone before the consumer stops being counted: a
            // pool that no frame is being written into goes to the keeper,
            // which uncounts the consumer once it is unmapped.
            bool uncount = false;
            {
                owc::scoped_lock lock(conns_mutex);
                for (size_t i = 0; i < conns.size(); ++i) {
                    if (conns[i].fd != fd)
                        continue;
                    pool_map *pool = conns[i].pool;
                    const bool idle = pool != nullptr && !(open && pool == primary.pool);
                    if (idle)
                        conns[i].pool = nullptr;
                    const bool counted = remove_locked(i);
                    if (idle)
                        keep(pool, true, counted);
                    uncount = counted && !idle;
                    break;
                }
                unmap_retired_locked();
            }
            if (uncount)
                consumers.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        int pool_fd = -1;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t k = 0; k < count; ++k) {
                int received;
                memcpy(&received, CMSG_DATA(c) + k * sizeof(int), sizeof received);
                if (pool_fd < 0)
                    pool_fd = received;
                else
                    close(received);
            }
        }
        if (pool_fd < 0)
            continue;
        owc_pool_offer offer{};
        if (size_t(n) >= sizeof offer && (msg.msg_flags & MSG_CTRUNC) == 0) {
            memcpy(&offer, buf + n - sizeof offer, sizeof offer);
            if (offer.magic == OWC_POOL_OFFER_MAGIC)
                accept_pool(fd, offer, pool_fd);
        }
        close(pool_fd);
        unmap_retired();  // a pool the new one replaced
        return;
    }
}

// Maps an offered pool when it is safe to write (see map_offered_pool). A
// refused offer leaves the connection on the staging area.
void owc_source::accept_pool(int fd, const owc_pool_offer &offer, int pool_fd) {
    pool_map *pool = map_offered_pool(offer, pool_fd, config.slot_size);
    if (pool == nullptr)
        return;
    // Populated by the keeper, so that the producer's first write into each
    // buffer takes no page faults and this thread goes on serving.
    keep(pool, false);
    owc::scoped_lock lock(conns_mutex);
    connection *c = find_locked(fd);
    if (c == nullptr || c->dead) {
        retired.push_back(pool);
        return;
    }
    retire_locked(c->pool);
    c->pool = pool;
    std::atomic_ref<uint32_t>(pool->control->accepted).store(1, std::memory_order_release);
}

connection *owc_source::find_locked(int fd) {
    for (connection &c : conns)
        if (c.fd == fd)
            return &c;
    return nullptr;
}

void owc_source::retire_locked(pool_map *&pool) {
    if (pool != nullptr)
        retired.push_back(pool);
    pool = nullptr;
}

// Returns whether the connection was still counted as a consumer.
bool owc_source::remove_locked(size_t index) {
    const bool counted = !conns[index].dead;
    retire_locked(conns[index].pool);
    close(conns[index].fd);
    conns[index] = conns.back();
    conns.pop_back();
    return counted;
}

// Hands the retired pools that the producer is not writing to the keeper.
void owc_source::unmap_retired() {
    owc::scoped_lock lock(conns_mutex);
    unmap_retired_locked();
}

void owc_source::unmap_retired_locked() {
    for (size_t i = 0; i < retired.size();) {
        if (open && retired[i] == primary.pool) {
            ++i;
            continue;
        }
        keep(retired[i], true);
        retired[i] = retired.back();
        retired.pop_back();
    }
}

void owc_source::keep(pool_map *pool, bool unmap, bool uncount) {
    {
        std::lock_guard<std::mutex> lock(keeper_mutex);
        keeper_jobs.push_back({pool, unmap, uncount});
    }
    keeper_wake.notify_one();
}

// The keeper thread. A populate that fails (memory short) only leaves the
// faults to the first writes.
void owc_source::keep_pools() {
    std::unique_lock<std::mutex> lock(keeper_mutex);
    for (;;) {
        keeper_wake.wait(lock, [this] { return keeper_stopping || !keeper_jobs.empty(); });
        if (keeper_jobs.empty())
            return;  // stopping, and everything asked for is done
        const keeper_job job = keeper_jobs.front();
        keeper_jobs.erase(keeper_jobs.begin());
        lock.unlock();
        if (job.unmap) {
            free_pool(job.pool);
            if (job.uncount)
                consumers.fetch_sub(1, std::memory_order_relaxed);
        } else {
            madvise(job.pool->base, job.pool->length, MADV_POPULATE_WRITE);
        }
        lock.lock();
    }
}

// The staging area is written for every frame while some consumer may read
// it: one without an accepted pool that it streams from, or every one of
// several that stream from pools. A frame written into one consumer's
// buffer could be changed by that application as soon as it is dequeued, so
// the others would need their copies before its doorbell; from the staging
// area instead, every consumer copies for itself, on its own core, and all
// doorbells ring at once.
bool owc_source::staging_needed_locked() const {
    int pools = 0;
    for (const connection &c : conns) {
        if (c.dead)
            continue;
        if (c.pool == nullptr || !c.pool->active() || ++pools > 1)
            return true;
    }
    return false;
}

bool owc_source::socket_consumers_locked() const {
    for (const connection &c : conns)
        if (!c.dead)
            return true;
    return false;
}

// Producer: where the frame opened by begin is being written.
uint8_t *owc_source::open_frame() {
    if (primary.pool != nullptr)
        return primary.pool->data(primary.index);
    if (pipewire_frame != nullptr)
        return pipewire_frame;
    return staging.slot_data(uint32_t(open_slot));
}

// Hands the producer's buffer to its consumer, after the staging area has
// its copy when someone else needs one: no application can change the frame
// before the others have it.
void owc_source::deliver_locked(uint32_t length, uint64_t seq, uint64_t ts) {
    if (primary.pool != nullptr)
        finish_buffer(*primary.pool, primary.index, length, seq, ts);
}

void owc_source::ring_doorbells_locked() {
    for (connection &c : conns) {
        if (c.dead)
            continue;
        ssize_t n = send(c.fd, &kDoorbell, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == 1 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            continue;  // a consumer that is not reading just misses a byte
        c.dead = true;
        consumers.fetch_sub(1, std::memory_order_relaxed);
        shutdown(c.fd, SHUT_RDWR);  // wakes the server thread, which closes it
    }
}

void owc_source::release() {
    owc_pipewire_stop(pipewire);
    pipewire = nullptr;
    if (server.joinable()) {
        stopping.store(true, std::memory_order_release);
        uint64_t one = 1;
        ssize_t ignored = write(wake_fd, &one, sizeof one);
        (void)ignored;
        server.join();
    }
    {
        // No other thread uses the list now; the lock is for the analysis.
        owc::scoped_lock lock(conns_mutex);
        for (connection &c : conns) {
            retire_locked(c.pool);
            close(c.fd);
        }
        conns.clear();
        open = false;
        unmap_retired_locked();
    }
    if (keeper.joinable()) {
        {
            std::lock_guard<std::mutex> lock(keeper_mutex);
            keeper_stopping = true;
        }
        keeper_wake.notify_one();
        keeper.join();
    }
    // Without a keeper thread: what was queued is unmapped here.
    for (const keeper_job &job : keeper_jobs) {
        if (job.unmap) {
            free_pool(job.pool);
        }
    }
    keeper_jobs.clear();
    consumers.store(0);
    if (socket.fd() >= 0)
        close(socket.fd());
    socket.remove_if_ours();
    if (wake_fd >= 0)
        close(wake_fd);
    staging.close();
}

// In a forked child: the threads, their wake-ups and the socket file are
// the creating process's, which goes on serving; the child closes its copies
// of the descriptors and unmaps its copies of the mappings. Neither thread
// runs in the child, so the lists are whole unless the fork caught a lock
// held; then their pools stay mapped until the child exits. The object
// itself stays too: its condition variable still counts the parent's
// waiting keeper, and destroying it would wait for that thread forever.
void owc_source::release_copies() {
    if (server.joinable())
        server.detach();
    if (keeper.joinable())
        keeper.detach();
    if (conns_mutex.try_lock()) {
        for (connection &c : conns) {
            if (c.pool != nullptr)
                free_pool(c.pool);
            close(c.fd);
        }
        conns.clear();
        for (pool_map *p : retired)
            free_pool(p);
        retired.clear();
        if (keeper_mutex.try_lock()) {
            for (const keeper_job &job : keeper_jobs)
                if (job.unmap)
                    free_pool(job.pool);
            keeper_jobs.clear();
            keeper_mutex.unlock();
        }
        conns_mutex.unlock();
    }
    consumers.store(0);
    for (int fd : {socket.fd(), wake_fd})
        if (fd >= 0)
            close(fd);
    staging.close();
}

uint8_t *owc_source::begin_frame(uint32_t *capacity, uint64_t *seq) {
    if (!open) {
        owc::scoped_lock lock(conns_mutex);
        // No frame is open, so no retired pool is being written.
        unmap_retired_locked();
        for (connection &c : conns)
            if (c.pool != nullptr && c.pool->withdrawn())
                retire_locked(c.pool);
        // Straight into one consumer's buffer unless the staging area needs
        // the frame anyway; consumers take turns at being the one.
        primary = frame_target{};
        if (!staging_needed_locked()) {
            const size_t n = conns.size();
            for (size_t k = 0; k < n; ++k) {
                connection &c = conns[(rotation + k) % n];
                if (c.dead || c.pool == nullptr || !c.pool->active())
                    continue;
                const int i = claim_buffer(*c.pool, next_seq - 1);
                if (i >= 0) {
                    primary = frame_target{c.pool, uint32_t(i)};
                    rotation = (rotation + k + 1) % n;
                    break;
                }
            }
        }
        if (primary.pool == nullptr) {
            // Nobody on the socket: a PipeWire consumer's buffer is the
            // frame's only home, written once.
            if (pipewire != nullptr && !socket_consumers_locked())
                pipewire_frame = owc_pipewire_acquire(pipewire);
            if (pipewire_frame == nullptr)
                open_slot = int(staging.open_slot());
        }
        open = true;
    }
    if (capacity)
        *capacity = config.sizeimage;
    if (seq)
        *seq = next_seq;
    return open_frame();
}

int owc_source::commit_frame(uint32_t length, uint64_t timestamp_ns) {
    // Consumers are told that a frame is sizeimage bytes; a longer one
    // would make them drop it.
    if (!open || length > config.sizeimage)
        return -EINVAL;
    const uint64_t seq = next_seq++;
    const uint64_t ts = timestamp_ns ? timestamp_ns : owc_monotonic_ns();
    const uint8_t *frame = open_frame();
    // PipeWire as one more consumer of a frame written for the socket,
    // copied before any socket consumer can change it.
    if (pipewire != nullptr && pipewire_frame == nullptr)
        owc_pipewire_copy(pipewire, frame, length, seq, ts);
    owc::scoped_lock lock(conns_mutex);
    if (open_slot >= 0) {
        staging.publish(uint32_t(open_slot), length, seq, ts);
    } else {
        // A consumer that started to read the staging area since begin.
        if (staging_needed_locked()) {
            open_slot = int(staging.open_slot());
            memcpy(staging.slot_data(uint32_t(open_slot)), frame, length);
            staging.publish(uint32_t(open_slot), length, seq, ts);
        }
    }
    deliver_locked(length, seq, ts);
    if (pipewire_frame != nullptr)
        owc_pipewire_publish(pipewire, length, seq, ts);
    open = false;
    open_slot = -1;
    primary = frame_target{};
    pipewire_frame = nullptr;
    published.store(seq, std::memory_order_relaxed);
    staging.mark_published(seq);
    ring_doorbells_locked();
    return 0;
}

extern "C" {

void owc_source_params_init_sized(owc_source_params *params, size_t params_size) {
    owc_source_params p{};
    p.fps_num = 30;
    p.fps_den = 1;
    p.n_slots = OWC_SOURCE_DEFAULT_SLOTS;
    p.device = OWC_SOURCE_DEVICE_FROM_ENV;
    p.socket_dir = nullptr;
    p.pipewire = 0;
    p.name = nullptr;
    memcpy(params, &p, std::min(params_size, sizeof p));
}

void owc_source_params_init(owc_source_params *params) {
    owc_source_params_init_sized(params, kFirstParamsSize);
}

owc_source *owc_source_create(const owc_source_params *params, char *error, size_t error_size) {
    return owc_source_create_sized(params, kFirstParamsSize, error, error_size);
}

owc_source *owc_source_create_sized(const owc_source_params *params, size_t params_size, char *error,
                                    size_t error_size) {
    std::string err;
    owc_source *s = nullptr;
    // The caller's fields; those its header did not have keep their defaults.
    owc_source_params p;
    owc_source_params_init_sized(&p, sizeof p);
    if (params == nullptr) {
        err = "no parameters";
    } else if (params_size < kFirstParamsSize) {
        err = owc_error_text("parameters of %zu bytes: at least %zu", params_size, kFirstParamsSize);
    } else {
        memcpy(&p, params, std::min(params_size, sizeof p));
        s = new owc_source;
        err = s->init(p);
        if (err.empty()) {
            // The server thread takes no signals: they belong to the
            // application's own threads.
            sigset_t all, old;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &old);
            try {
                s->keeper = std::thread([s] { s->keep_pools(); });
                s->server = std::thread([s] { s->serve(); });
            } catch (const std::system_error &e) {
                err = owc_error_text("starting the server thread: %s", e.what());
            }
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        }
        if (err.empty() && p.pipewire) {
            const wc_config &c = s->config;
            s->pipewire = owc_pipewire_start({c.width, c.height, c.pixelformat, c.bytesperline, c.sizeimage, c.fps_num,
                                              c.fps_den, s->device, p.name});
        }
    }
    if (err.empty())
        return s;
    if (s) {
        s->release();
        delete s;
    }
    if (error && error_size)
        snprintf(error, error_size, "%s", err.c_str());
    return nullptr;
}

void owc_source_destroy(owc_source *source) {
    if (source == nullptr)
        return;
    if (getpid() != source->creator) {
        source->release_copies();
        return;
    }
    source->release();
    delete source;
}

uint8_t *owc_source_begin(owc_source *s, uint32_t *capacity, uint64_t *seq) {
    return s->begin_frame(capacity, seq);
}

int owc_source_commit(owc_source *s, uint32_t length, uint64_t timestamp_ns) {
    return s->commit_frame(length, timestamp_ns);
}

}  // extern "C"

owc_slot_layout owc_source_slot_layout(const owc_source *s) {
    const wc_config &c = s->config;
    return {c.width, c.height, c.pixelformat, c.bytesperline, c.sizeimage, c.slot_size};
}

extern "C" {

uint32_t owc_source_consumers(const owc_source *s) {
    return s->consumers.load(std::memory_order_relaxed);
}

uint64_t owc_source_frames(const owc_source *s) {
    return s->published.load(std::memory_order_relaxed);
}

const char *owc_source_socket_path(const owc_source *s) {
    return s->socket.path().c_str();
}

int32_t owc_source_device(const owc_source *s) {
    return s->device;
}

}  // extern "C"
