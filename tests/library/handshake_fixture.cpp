// SPDX-License-Identifier: LGPL-2.1-or-later
#include "handshake_fixture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <stdexcept>

namespace owc_fix {

// Plays the frame source's side of the handshake and supplies the helpers the tests measure with.
// A staging_area builds the shared object and the record that describes it; a fake_source passes
// accepted connections to worker threads, whose serve function typically sends that record through
// send_record. What the library sends back collects in conns_ under mutex_, and a test writes
// frames with write_slot meanwhile. Its threads poll in 20 ms steps so that the destructor can
// stop and join them. The remaining helpers find staging descriptors by link name, capture
// descriptor 2 and run the current test again in a child.
double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Slot headers start at 64 and data at 4096, so 126 strides of 32 bytes fit between them.
wc_config valid_config(uint32_t n_slots, uint32_t slot_size, uint32_t width, uint32_t height) {
    wc_config c{};
    c.magic = OWC_CONFIG_MAGIC;
    c.version = OWC_CONFIG_VERSION;
    c.width = width;
    c.height = height;
    c.pixelformat = 0x56595559;  // YUYV
    c.fps_num = 30;
    c.fps_den = 1;
    c.n_slots = n_slots;
    c.slot_size = slot_size;
    c.data_offset = 4096;
    c.slot_header_offset = 64;
    c.slot_header_stride = 32;
    c.bytesperline = width * 2;
    // The product is taken in 64 bits, so that large dimensions do not wrap before the comparison
    // below.
    const uint64_t image = (uint64_t)width * height * 2;
    // A 64x32 image needs 4096 bytes; with a slot_size of 300 the field is cut to 300, because the
    // library refuses a sizeimage above slot_size.
    c.sizeimage = image <= slot_size ? (uint32_t)image : slot_size;
    return c;
}

staging_area::staging_area(uint32_t n_slots, uint32_t slot_size, uint32_t width, uint32_t height) {
    config_ = valid_config(n_slots, slot_size, width, height);
    // The object ends with the last slot: 3 slots of 8192 bytes give 4096 + 24576 = 28672.
    create((uint64_t)config_.data_offset + (uint64_t)n_slots * slot_size, owc_test::default_staging_seal());
}

// object_size is taken as given and not checked against config, which lets a test describe a
// layout the object cannot hold.
staging_area::staging_area(const wc_config &config, uint64_t object_size, owc_test::staging_seal seal)
    : config_(config) {
    create(object_size, seal);
}

void staging_area::create(uint64_t object_size, owc_test::staging_seal seal) {
    fd_ = owc_test::make_staging_file(kStagingName, object_size, seal);
    if (fd_ < 0)
        throw std::runtime_error("staging memfd");
    size_ = object_size;
    // mmap refuses a length of zero, so an empty object keeps base_ null and its header, slots and
    // data must not be touched.
    if (object_size > 0) {
        void *m = mmap(nullptr, object_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (m == MAP_FAILED)
            throw std::runtime_error("staging mmap");
        base_ = static_cast<uint8_t *>(m);
    }
}

staging_area::~staging_area() {
    if (base_ != nullptr)
        munmap(base_, size_);
    if (fd_ >= 0)
        close(fd_);
}

// Neither the index nor the alignment is checked. An offset such as 68 gives a pointer unfit for
// direct 8-byte access, so write_slot works from byte addresses instead.
slot_header *staging_area::slot(uint32_t i) {
    return reinterpret_cast<slot_header *>(base_ + config_.slot_header_offset +
                                           (uint64_t)i * config_.slot_header_stride);
}

uint8_t *staging_area::data(uint32_t i) {
    return base_ + config_.data_offset + (uint64_t)i * config_.slot_size;
}

namespace {

// Slot header fields at any offset the source chose: atomic where they are
// naturally aligned (as the library's reads of such a layout are), copied
// byte-wise otherwise.
bool aligned_for(const uint8_t *at, size_t width) {
    return reinterpret_cast<uintptr_t>(at) % width == 0;
}

// The stores are relaxed; ordering is left to the two bump_counter calls around them in
// write_slot.
template <typename T>
void store_field(uint8_t *at, T v) {
    if (aligned_for(at, sizeof v))
        __atomic_store_n(reinterpret_cast<T *>(at), v, __ATOMIC_RELAXED);
    else
        memcpy(at, &v, sizeof v);
}

// The byte-wise path is a separate read, add and write, so a slot must have a single writer at a
// time.
void bump_counter(uint8_t *at) {
    if (aligned_for(at, sizeof(uint32_t))) {
        __atomic_fetch_add(reinterpret_cast<uint32_t *>(at), 1u, __ATOMIC_SEQ_CST);
        return;
    }
    uint32_t v;
    memcpy(&v, at, sizeof v);
    ++v;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);  // after the slot's writes
    memcpy(at, &v, sizeof v);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);  // before the slot's next writes
}

}  // namespace

void staging_area::write_slot(uint32_t i, uint64_t seq, uint32_t payload_len, bool publish_it, uint64_t timestamp_ns) {
    uint8_t *s = base_ + config_.slot_header_offset + (uint64_t)i * config_.slot_header_stride;
    // A new object is zero-filled, so the counter goes from 0 to 1 here; an odd value marks the
    // slot as being written.
    bump_counter(s + offsetof(slot_header, seqlock));
    // Only the fill is clipped. A payload_len of 5000 in a 4096-byte slot writes 4096 bytes, while
    // the header still says 5000.
    const uint32_t fill = payload_len < config_.slot_size ? payload_len : config_.slot_size;
    owc_test::fill_test_frame(data(i), fill, seq);
    store_field(s + offsetof(slot_header, payload_len), payload_len);
    store_field(s + offsetof(slot_header, frame_seq), seq);
    store_field(s + offsetof(slot_header, timestamp_ns), timestamp_ns);
    bump_counter(s + offsetof(slot_header, seqlock));
    // The counter is even again by now, so a reader sent to this slot finds a finished frame.
    if (publish_it)
        publish(i, seq);
}

// The slot is stored before the sequence number, so a reader that acquires the new latest_seq also
// sees the slot that goes with it.
void staging_area::publish(uint32_t i, uint64_t seq) {
    __atomic_store_n(&header()->latest_slot, i, __ATOMIC_RELEASE);
    __atomic_store_n(&header()->latest_seq, seq, __ATOMIC_RELEASE);
}

// Returns false for a failed or partial send. The control buffer has room for four descriptors, so
// fds must not hold more.
bool send_record(int conn, const void *record, size_t len, const std::vector<int> &fds) {
    iovec iov{const_cast<void *>(record), len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * 4)];
    memset(control, 0, sizeof control);
    if (!fds.empty()) {
        msg.msg_control = control;
        // The buffer length includes padding and cmsg_len does not: for one descriptor on 64-bit
        // Linux they are 24 and 20 bytes.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    return sendmsg(conn, &msg, MSG_NOSIGNAL) == (ssize_t)len;
}

fake_source::fake_source(serve_fn serve, std::string path, bool listen_at_once)
    : serve_(std::move(serve)), path_(std::move(path)) {
    if (listen_at_once)
        listen_now();
}

// Call it once per object: a second call would assign to acceptor_ while it is joinable, which
// ends the process.
void fake_source::listen_now() {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path)
        throw std::runtime_error("socket path too long for the fixture");
    memcpy(addr.sun_path, path_.c_str(), path_.size());
    // A socket file left at this path would make bind fail with EADDRINUSE.
    unlink(path_.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listener_, 64) != 0)
        throw std::runtime_error(std::string("fixture listen: ") + strerror(errno));
    acceptor_ = std::thread([this] { accept_loop(); });
}

fake_source::serve_fn fake_source::serving(staging_area &area) {
    // The area is held by reference and must outlive the source. Its record is read when a
    // connection arrives, so earlier changes to config() are sent.
    return [&area](int conn) { send_record(conn, &area.config(), sizeof(wc_config), {area.fd()}); };
}

void fake_source::accept_loop() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            continue;
        size_t index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The worker keeps an index and not a reference, since a later push_back may move the
            // elements of conns_.
            index = conns_.size();
            conns_.push_back({conn, "", false});
        }
        workers_.emplace_back([this, conn, index] {
            // Runs without mutex_, so a serve function that sleeps does not hold up received() or
            // other connections.
            serve_(conn);
            bool eof = false;
            while (!stop_ && !eof) {
                pollfd p{conn, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0)
                    continue;
                char buf[256];
                ssize_t n = read(conn, buf, sizeof buf);
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                std::lock_guard<std::mutex> lock(mutex_);
                if (n <= 0)
                    eof = true;
                else
                    conns_[index].bytes.append(buf, (size_t)n);
            }
            // Closed before it is reported, so that descriptor counts agree.
            std::lock_guard<std::mutex> lock(mutex_);
            // Closing and clearing fd under one lock keeps ring() and hang_up() from using a
            // number that has already been given to something else.
            close(conn);
            conns_[index].fd = -1;
            // Stays false when the worker ended because of stop_, so wait_closed counts only
            // connections whose end was seen.
            conns_[index].closed = eof;
        });
    }
}

fake_source::~fake_source() {
    stop_ = true;
    // The acceptor is joined first because it is the thread that adds to workers_; after that the
    // list no longer changes.
    if (acceptor_.joinable())
        acceptor_.join();
    for (std::thread &t : workers_)
        t.join();
    if (listener_ >= 0) {
        close(listener_);
        unlink(path_.c_str());
    }
}

std::vector<std::string> fake_source::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const conn_state &c : conns_)
        out.push_back(c.bytes);
    return out;
}

size_t fake_source::accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return conns_.size();
}

bool fake_source::wait_closed(size_t n, double timeout_s) {
    const double deadline = now_s() + timeout_s;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            size_t closed = 0;
            for (const conn_state &c : conns_)
                closed += c.closed ? 1 : 0;
            if (closed >= n)
                return true;
        }
        if (now_s() > deadline)
            return false;
        usleep(1000);
    }
}

void fake_source::ring(size_t n) {
    std::string bytes(n, 'x');
    std::lock_guard<std::mutex> lock(mutex_);
    // MSG_DONTWAIT matters because mutex_ is held: a full socket buffer would otherwise block the
    // workers too.
    for (const conn_state &c : conns_)
        if (c.fd >= 0)
            send(c.fd, bytes.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Only shuts the connections down. Each worker then reads end-of-file and closes its own
// descriptor.
void fake_source::hang_up() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const conn_state &c : conns_)
        if (c.fd >= 0)
            shutdown(c.fd, SHUT_RDWR);
}

int staging_links(int except) {
    return (int)staging_fds(except).size();
}

std::vector<int> staging_fds(int except) {
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = atoi(e->d_name);
        if (fd == except)
            continue;
        char link[64], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink does not terminate the string, so one byte is kept back for the zero.
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (strstr(target, kStagingName) != nullptr)
            fds.push_back(fd);
    }
    closedir(d);
    return fds;
}

stderr_capture::stderr_capture() {
    // Text buffered before the capture must go to the old descriptor 2, not into the file.
    fflush(stderr);
    saved_ = dup(2);
    file_ = memfd_create("owc-fixture-stderr", MFD_CLOEXEC);
    dup2(file_, 2);
}

// The first call restores descriptor 2 and reads the file; later calls, the destructor's included,
// return the stored text.
std::string stderr_capture::text() {
    if (!done_) {
        done_ = true;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        // The duplicate on descriptor 2 shared this file offset, so it stands at the end of what
        // was written.
        lseek(file_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(file_, buf, sizeof buf)) > 0)
            text_.append(buf, (size_t)n);
        close(file_);
        // Keep the child's log visible in its own output for diagnosis.
        fprintf(stderr, "%s", text_.c_str());
    }
    return text_;
}

stderr_capture::~stderr_capture() {
    text();
}

bool in_logged_child() {
    return getenv("OWC_FIX_LOGGED_CHILD") != nullptr;
}

// Must be called from inside a running test, whose name becomes the child's filter.
// OWC_FIX_LOGGED_CHILD in the environment keeps the child from starting another child.
owc_test::run_result run_logged_child(std::vector<std::pair<std::string, std::string>> env, double timeout_s) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    owc_test::run_options o;
    o.argv = {exe, std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
    o.env = {{"WEBCAM_LOG", "1"}, {"OWC_FIX_LOGGED_CHILD", "1"}, {"OWC_TEST_PRELOADED", "logged-child"}};
    for (auto &e : env)
        o.env.push_back(e);
    o.timeout_s = timeout_s;
    return owc_test::run(o);
}

}  // namespace owc_fix
