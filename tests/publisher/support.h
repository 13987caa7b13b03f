// SPDX-License-Identifier: LGPL-2.1-or-later
// A minimal consumer of the frame source, written from the wire contract
// alone (no preload library), plus temp directories and child processes.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ondrave/protocol/wire.h"

namespace owc_test {

// A nonzero return ends the nftw walk, so the first entry that cannot be removed leaves the rest
// in place. remove() handles files and empty directories alike.
extern "C" inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

// The directory lives exactly as long as the object, so the object must outlast everything that
// still uses the path.
class temp_dir {
public:
    temp_dir() {
        // mkdtemp writes the chosen name over the X's, which is why this is a writable array and
        // not a pointer to a literal.
        char templ[] = "/tmp/owc-publisher-test.XXXXXX";
        path_ = mkdtemp(templ);
    }
    // FTW_DEPTH visits contents before their directory, so each directory is empty when its turn
    // comes. FTW_PHYS keeps the walk from following symbolic links out of the tree.
    ~temp_dir() { nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline bool exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// Polls cond every millisecond; a guard against hangs, not a measurement.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    // cond runs at least once, even with a limit of zero, and is not called again after it has
    // returned true; callers can therefore pass a waitpid that reaps.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Returns a connected descriptor that the caller must close, or -1.
inline int connect_to(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What one recvmsg of the handshake delivered.
struct handshake {
    ssize_t bytes = -1;
    wc_config config{};
    size_t control_len = 0;
    int level = -1, type = -1;
    size_t cmsg_len = 0;
    // Owned by whoever receives the struct; nothing here closes them.
    std::vector<int> fds;
};

inline handshake receive_config(int fd) {
    handshake h;
    iovec iov{&h.config, sizeof h.config};
    // Room for four descriptors, so that a sender passing more than the single expected one is
    // noticed. The alignment is needed because the buffer is read through cmsghdr pointers.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // A silent peer makes recvmsg fail after five seconds, leaving bytes at -1, instead of hanging
    // the test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    h.bytes = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    h.control_len = msg.msg_controllen;
    if (cmsghdr *cm = CMSG_FIRSTHDR(&msg)) {
        h.level = cm->cmsg_level;
        h.type = cm->cmsg_type;
        h.cmsg_len = cm->cmsg_len;
        // The payload is what remains after the header: with a 16-byte header, a cmsg_len of 20
        // gives 4 / 4 = 1 descriptor.
        size_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int f;
            memcpy(&f, CMSG_DATA(cm) + i * sizeof(int), sizeof f);
            h.fds.push_back(f);
        }
    }
    return h;
}

// A consumer connection: handshake done, staging area mapped read-only,
// acknowledgement sent.
struct consumer {
    int fd = -1;
    wc_config config{};
    const uint8_t *staging = nullptr;
    size_t staging_size = 0;

    bool open(const std::string &path) {
        fd = connect_to(path);
        if (fd < 0)
            return false;
        handshake h = receive_config(fd);
        // Exactly one whole config and one descriptor, or the connection is given up.
        if (h.bytes != 64 || h.fds.size() != 1) {
            close();
            return false;
        }
        config = h.config;
        // The cast makes the product 64 bits wide: 3 slots of 2,000,000,000 bytes come to
        // 6,000,000,000, which 32 bits cannot hold.
        staging_size = uint64_t(config.n_slots) * config.slot_size + config.data_offset;
        // The mapping keeps the memory alive by itself, so the descriptor can be closed straight
        // away, whether or not mmap succeeded.
        void *m = mmap(nullptr, staging_size, PROT_READ, MAP_SHARED, h.fds[0], 0);
        ::close(h.fds[0]);
        if (m == MAP_FAILED)
            return false;
        staging = static_cast<const uint8_t *>(m);
        // Sent last, once the mapping exists. If the write fails, the mapping and socket stay
        // until close() or the destructor.
        char ack = OWC_ACK_BYTE;
        return write(fd, &ack, 1) == 1;
    }
    // Can be called repeatedly: the resets at the end turn a second call, such as the
    // destructor's, into a no-op.
    void close() {
        if (staging)
            munmap(const_cast<uint8_t *>(staging), staging_size);
        if (fd >= 0)
            ::close(fd);
        staging = nullptr;
        fd = -1;
    }
    ~consumer() { close(); }

    template <typename T>
    T load(uint64_t offset, std::memory_order order = std::memory_order_acquire) const {
        // atomic_ref needs a non-const object, hence the cast, but the pages are mapped read-only,
        // so only loads may go through it. The offset must be aligned for T.
        return std::atomic_ref<T>(*reinterpret_cast<T *>(const_cast<uint8_t *>(staging) + offset)).load(order);
    }
    uint64_t latest_seq() const { return load<uint64_t>(offsetof(staging_header, latest_seq)); }
    uint32_t latest_slot() const { return load<uint32_t>(offsetof(staging_header, latest_slot)); }
    uint64_t slot_header_at(uint32_t i) const {
        return config.slot_header_offset + uint64_t(i) * config.slot_header_stride;
    }
    uint32_t seqlock(uint32_t i) const { return load<uint32_t>(slot_header_at(i)); }

    struct frame {
        uint64_t seq = 0, timestamp_ns = 0;
        std::vector<uint8_t> data;
    };
    // The newest frame, read the way the library reads it: seqlock count,
    // header fields, data, fence, count again. false when nothing is
    // published or every attempt was torn.
    bool read_latest(frame &out, uint64_t *torn = nullptr) const {
        if (latest_seq() == 0)
            return false;
        // The slot is picked once and all attempts stay on it, even if a newer frame appears in
        // another slot meanwhile.
        uint32_t i = latest_slot();
        if (i >= config.n_slots)
            return false;
        uint64_t h = slot_header_at(i);
        const uint8_t *data = staging + config.data_offset + uint64_t(i) * config.slot_size;
        for (int attempt = 0; attempt < 64; ++attempt) {
            uint32_t c1 = load<uint32_t>(h);
            // An odd count means a write is in progress. This uses up an attempt but does not add
            // to torn.
            if (c1 & 1) {
                std::this_thread::yield();
                continue;
            }
            uint32_t len = load<uint32_t>(h + 4, std::memory_order_relaxed);
            out.seq = load<uint64_t>(h + 8, std::memory_order_relaxed);
            out.timestamp_ns = load<uint64_t>(h + 16, std::memory_order_relaxed);
            // The length may itself be torn, so it is capped to keep the copy inside the slot.
            out.data.assign(data, data + std::min(len, config.slot_size));
            // Keeps the reads above from drifting past the second count. If the count went from 4
            // to 6 meanwhile, the copy may mix two frames and is dropped.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (load<uint32_t>(h, std::memory_order_relaxed) == c1)
                return true;
            if (torn)
                ++*torn;
        }
        // out may hold a torn copy here, so callers must not use it.
        return false;
    }
};

struct run_result {
    int status = -1;  // exit status, 128+N for a signal
    std::string out, err;
};

// A running child with stdout and stderr sent to files.
class child {
public:
    child(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {},
          const std::string &stdin_file = "") {
        out_ = dir_ / "stdout";
        err_ = dir_ / "stderr";
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e)
            env.push_back(*e);
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        // Pointers are taken only once env is complete, because growing the vector may move its
        // strings.
        std::vector<char *> envp;
        for (const std::string &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn does not search PATH, so the first argument must be a path to the program.
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // Runs before dir_ is destroyed, so the child is gone before its output files are.
    ~child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Only for use before wait(), which sets pid_ to -1; kill would take that as every process it
    // may signal.
    void signal(int sig) { kill(pid_, sig); }
    // Waits up to limit (a hang guard); kills the child after that.
    run_result wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
        run_result r;
        int st = 0;
        bool done = eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, limit);
        if (!done) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
        pid_ = -1;
        // A child killed at the limit reports 128 + 9 = 137.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = slurp(out_);
        r.err = slurp(err_);
        return r;
    }

private:
    // A file that cannot be opened yields an empty string.
    static std::string slurp(const std::string &path) {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    temp_dir dir_;
    std::string out_, err_;
    pid_t pid_ = -1;
};

inline run_result run(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                      const std::string &stdin_file = "") {
    // The temporary child lives until the end of this statement, and the output has been read into
    // the result before its directory is removed.
    return child(args, env, stdin_file).wait();
}

}  // namespace owc_test
