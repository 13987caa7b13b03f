// SPDX-License-Identifier: LGPL-2.1-or-later
#include "harness.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "ondrave/protocol/frame_layout.h"
#include "ondrave/protocol/paths.h"
#include "raw_source.h"

// Starts programs and frame sources for the tests and cleans up after them. run() executes one
// command to its end with a chosen environment, feeds its input and collects both output streams,
// while source_process keeps the serving command, and under the contract setting a relay too,
// alive in the background until stopped. frame_source serves test frames from inside this process
// through one of two back ends, picked at construction by contract_source_on(). fill_test_frame()
// and check_test_frame() agree on a pattern that ties a picture's bytes to its sequence number.
// The waiting helpers poll up to a fixed bound and then report what they last saw.
extern char **environ;

namespace owc_test {

namespace {

// Monotonic time, so a change of the wall clock neither shortens nor stretches a deadline.
double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A map rather than a list, so that run() can replace or erase a variable by name without leaving
// a second entry for it.
std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const char *eq = strchr(*e, '=');
        if (eq != nullptr)
            env[std::string(*e, (size_t)(eq - *e))] = eq + 1;
    }
    return env;
}

}  // namespace

// Weak, so a test program's own definition wins at link time. library_path() and
// source_timeout_s() both ask it, which keeps the preloaded build and the expected bound in step.
__attribute__((weak)) bool short_source_timeout() {
    return false;
}

const char *library_path() {
    return short_source_timeout() ? OWC_TEST_SHORT_BOUND_LIBRARY : OWC_TEST_LIBRARY;
}
double source_timeout_s() {
    return short_source_timeout() ? OWC_TEST_SHORT_BOUND_MS / 1000.0 : 5.0;
}
const char *bin_dir() {
    return OWC_TEST_BIN_DIR;
}

const char *tsan_suppressions() {
    return OWC_TEST_TSAN_SUPPRESSIONS;
}
const char *lsan_suppressions() {
    return OWC_TEST_LSAN_SUPPRESSIONS;
}

std::string preload_value() {
    std::string runtime = OWC_TEST_SANITIZER_RUNTIME;
    return runtime.empty() ? std::string(library_path()) : runtime + ":" + library_path();
}

std::string socket_dir() {
    const char *dir = getenv(OWC_ENV_SOCKET_DIR);
    return dir != nullptr ? dir : "/tmp";
}

std::string socket_path() {
    return socket_dir() + "/ondrave_webcam0.sock";
}

// The environment, argument strings and pointer arrays are all built before the fork: in a process
// with several threads, another one may hold the allocator's lock at that moment, and the child
// would wait for it forever.
run_result run(const run_options &options) {
    std::map<std::string, std::string> env = current_environment();
    if (options.preload)
        env["LD_PRELOAD"] = preload_value();
    else
        env.erase("LD_PRELOAD");
    // Leaks of foreign programs are not ours to report.
    if (std::string(OWC_TEST_SANITIZER_RUNTIME).size() != 0 && !env.count("ASAN_OPTIONS"))
        env["ASAN_OPTIONS"] = "detect_leaks=0";
    // Removals come before additions, so a name in both lists ends up set. Both come after the
    // defaults above, so a caller can override even LD_PRELOAD.
    for (const std::string &name : options.unset)
        env.erase(name);
    for (const auto &[name, value] : options.env)
        env[name] = value;

    std::vector<std::string> env_strings;
    for (const auto &[name, value] : env)
        env_strings.push_back(name + "=" + value);
    // Pointers are taken only once env_strings is complete. A push_back that grows the vector
    // moves its strings, and pointers into short ones, stored inside the string object, would
    // dangle.
    std::vector<char *> envp, argv;
    for (std::string &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    for (std::string &s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // Close-on-exec removes the original pipe ends from the child at exec, while the copies dup2
    // makes stay open. A command that kept the write end of its own standard input would never see
    // end of file.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own, so that a time-out ends whatever it started
        // too (the command's own child, a frame source), not only itself.
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        // The PATH searched is the one of this process, not one given in options.env.
        execvpe(argv[0], argv.data(), envp.data());
        // _exit skips the exit handlers inherited from the test program; the one in
        // preloaded_main.cpp would delete the socket directory that the parent still uses.
        _exit(127);
    }
    // The parent must drop the child's ends: while it held a write end itself, its reads would
    // never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);

    run_result result;
    size_t written = 0;
    if (options.input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    const double deadline = now_s() + options.timeout_s;
    int open_streams = 2;
    // Runs until both output streams end, not until the command exits. A background process that
    // inherited a stream therefore keeps this going, at most up to the deadline.
    while (open_streams > 0) {
        // Rebuilt every round because finished streams become -1, and poll ignores negative
        // descriptors.
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        const double left = deadline - now_s();
        if (left <= 0) {
            // The group kill fails if the child has not reached setpgid yet; the second kill
            // covers that moment. Output read so far stays in the result.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        // The added millisecond rounds up: with 0.0004 s left the wait is 1 ms, not a busy loop of
        // zero waits.
        if (poll(fds, 3, (int)(left * 1000) + 1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // When the writers are gone and the pipe is empty, poll may report POLLHUP without
            // POLLIN. The read then returns 0, which is what closes the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, (size_t)n);
            } else {
                close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --open_streams;
            }
        }
        if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in[1], options.input.data() + written, options.input.size() - written);
            if (n > 0)
                written += (size_t)n;
            if (n <= 0 || written == options.input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    for (int fd : {in[1], out[0], err[0]})
        if (fd >= 0)
            close(fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A command still running at the deadline gives 128 + 9 = 137. One that was killed by SIGKILL
    // for another reason gives the same, so timed_out tells them apart.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// A last line without a newline counts, and a final newline adds no empty line. For "a\nb" the
// pieces are 0 to 1 and 2 to 3, then start is 4 and the loop ends.
std::vector<std::string> lines_with(const std::string &text, const std::string &needle) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(needle) != std::string::npos)
            found.push_back(line);
        start = end + 1;
    }
    return found;
}

bool contract_source_on() {
    const char *v = getenv("OWC_TEST_SOURCE");
    return v != nullptr && strcmp(v, "contract") == 0;
}

// A contract-only source offers no zero-copy delivery.
bool zero_copy_on() {
    const char *v = getenv(OWC_ENV_ZERO_COPY);
    return (v == nullptr || strcmp(v, "0") != 0) && !contract_source_on();
}

int open_fd_count() {
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++count;
    closedir(d);
    return count - 1;  // the listing's own descriptor
}

int failing_forked_children(int forks, const std::function<bool()> &child) {
    for (int i = 0; i < forks; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(5);
            // _exit again keeps the parent's exit handlers from running in the child. If the alarm
            // ends a hung child, WIFEXITED is false and the parent counts a failure.
            _exit(child() ? 0 : 1);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return 1;
    }
    return 0;
}

int settle_fd_count(int expected) {
    int n = open_fd_count();
    for (int i = 0; i < 200 && n != expected; ++i) {
        usleep(10000);
        n = open_fd_count();
    }
    return n;
}

temp_dir::temp_dir() {
    char tmpl[] = "/tmp/owc-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

temp_dir::~temp_dir() {
    // The error_code overload does not report failures by throwing, which a destructor must not
    // do; a directory that cannot be removed is left behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Frame 1 is filled with 1 * 37 + 11 = 48, and frame 7 with 270 & 0xff = 14. Consecutive frames
// always differ in fill, so a picture mixed from two neighbours shows. Below 8 bytes only part of
// the number fits, and check_test_frame() rejects such a frame.
void fill_test_frame(uint8_t *frame, uint32_t length, uint64_t seq) {
    uint8_t header[8];
    for (int i = 0; i < 8; ++i)
        header[i] = (uint8_t)(seq >> (8 * i));
    memcpy(frame, header, length < 8 ? length : 8);
    if (length > 8)
        memset(frame + 8, (int)((seq * 37 + 11) & 0xff), length - 8);
}

uint64_t check_test_frame(const uint8_t *frame, uint32_t length) {
    if (length < 8)
        return 0;
    uint64_t seq = 0;
    for (int i = 0; i < 8; ++i)
        seq |= (uint64_t)frame[i] << (8 * i);
    const uint8_t fill = (uint8_t)((seq * 37 + 11) & 0xff);
    for (uint32_t i = 8; i < length; ++i)
        if (frame[i] != fill)
            return 0;
    return seq;
}

// Either contract_ or source_ is set afterwards, never both; the other methods test contract_ to
// choose the back end.
frame_source::frame_source(const source_options &o) {
    const std::string dir = o.dir.empty() ? socket_dir() : o.dir;
    if (contract_source_on()) {
        owc_frame_layout layout;
        owc_frame_layout_of(o.pixelformat, o.width, o.height, &layout);
        char path[OWC_PATH_MAX];
        int32_t minor = 0;
        if (layout.sizeimage == 0 ||
            owc_source_socket_path_for(o.device, dir.c_str(), path, &minor) != OWC_SOCKET_PATH_OK)
            throw std::runtime_error("contract source: no layout or socket path for these options");
        raw_config rc;
        rc.width = o.width;
        rc.height = o.height;
        rc.pixelformat = o.pixelformat;
        rc.fps_num = o.fps_num;
        rc.fps_den = o.fps_den;
        rc.n_slots = o.n_slots;
        // One slot holds exactly one full image, so publish() can clamp to frame_size_ on this
        // path.
        rc.slot_size = (uint32_t)layout.sizeimage;
        rc.bytesperline = layout.bytesperline;
        rc.sizeimage = (uint32_t)layout.sizeimage;
        rc.socket = path;
        contract_ = std::make_unique<raw_source>(rc);
        frame_size_ = rc.sizeimage;
        return;
    }
    owc_source_params p;
    owc_source_params_init(&p);
    p.width = o.width;
    p.height = o.height;
    p.pixelformat = o.pixelformat;
    p.fps_num = o.fps_num;
    p.fps_den = o.fps_den;
    p.n_slots = o.n_slots;
    p.device = o.device;
    p.socket_dir = dir.c_str();
    char error[OWC_SOURCE_ERROR_MAX] = "";
    source_ = owc_source_create(&p, error, sizeof error);
    if (source_ == nullptr)
        throw std::runtime_error(std::string("frame source: ") + error);
    uint32_t capacity = 0;
    // Begun without a commit, only to learn the slot's capacity; publish() calls begin again for
    // its first frame.
    owc_source_begin(source_, &capacity, nullptr);
    frame_size_ = capacity;
}

frame_source::~frame_source() {
    // The streaming thread must be joined first, since it publishes into the source destroyed
    // next.
    stop_stream();
    owc_source_destroy(source_);
}

// The default length, UINT32_MAX, is cut down to the full image. The sequence number from begin
// goes into the picture itself, so a reader can compare the two. Nothing here locks between begin
// and commit, so only one thread may publish at a time, and during a stream that is the streaming
// thread.
uint64_t frame_source::publish(uint32_t length, uint64_t timestamp_ns) {
    if (contract_ != nullptr)
        return contract_->publish_test_frame(timestamp_ns, length < frame_size_ ? length : frame_size_);
    uint32_t capacity = 0;
    uint64_t seq = 0;
    uint8_t *slot = owc_source_begin(source_, &capacity, &seq);
    if (length > capacity)
        length = capacity;
    fill_test_frame(slot, length, seq);
    owc_source_commit(source_, length, timestamp_ns);
    return seq;
}

uint64_t frame_source::frames() const {
    return contract_ != nullptr ? contract_->frames() : owc_source_frames(source_);
}

void frame_source::start_stream(double fps) {
    // Assigning to a std::thread that is still joinable would end the program, so an earlier
    // stream is stopped first.
    stop_stream();
    streaming_ = true;
    thread_ = std::thread([this, fps] {
        const auto period = std::chrono::duration<double>(1.0 / fps);
        auto next = std::chrono::steady_clock::now();
        while (streaming_) {
            publish();
            // Advances from the planned time, not from now, so delays do not add up. At 50 fps the
            // steps are 20 ms, and after a late frame the next sleeps are shorter or skipped until
            // the schedule is met. fps must be above zero.
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
            std::this_thread::sleep_until(next);
        }
    });
}

// May wait up to about one frame period, because the thread sees the flag only after its sleep.
void frame_source::stop_stream() {
    streaming_ = false;
    if (thread_.joinable())
        thread_.join();
}

uint32_t frame_source::wait_consumers(uint32_t n, double timeout_s) {
    const double deadline = now_s() + timeout_s;
    uint32_t c;
    const auto consumers = [this] {
        return contract_ != nullptr ? (uint32_t)contract_->consumers() : owc_source_consumers(source_);
    };
    // Waits for exactly n, so it also serves to wait for consumers to leave. On time-out the
    // caller gets the differing count.
    while ((c = consumers()) != n && now_s() < deadline)
        usleep(1000);
    return c;
}

namespace {

// Takes args by value because argv points into these strings. execv does no PATH search, so the
// first argument must be a path. LD_PRELOAD is dropped in the child only, so the server runs
// without the library under test.
pid_t spawn(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        unsetenv("LD_PRELOAD");
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// SIGTERM, then SIGKILL; the exit status, or 128 + the signal.
int terminate(pid_t &pid) {
    // Besides marking a process that is not running, this guards kill(): 0 would signal the
    // caller's whole group, and -1 every process it may signal.
    if (pid <= 0)
        return -1;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // Once reaped, the number may be reused by the system, so it is forgotten; a second
            // stop() then returns -1.
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
    return 128 + SIGKILL;
}

// The device the CLI serves with these arguments (-1: from the environment).
int32_t device_of(const std::vector<std::string> &args) {
    // The bound skips a final "--device" that has no value after it. The first match wins.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--device")
            return (int32_t)atoi(args[i + 1].c_str());
    return -1;
}

}  // namespace

// Under contract_source_on() the CLI listens in a directory of its own and
// owc-contract-relay serves its frames on the socket of dir.
source_process::source_process(std::vector<std::string> args, const std::string &dir) {
    const std::string socket_dir_used = dir.empty() ? socket_dir() : dir;
    std::string cli_dir = socket_dir_used;
    if (contract_source_on()) {
        cli_dir += "/cli";
        mkdir(cli_dir.c_str(), 0700);
    }
    const int32_t device = device_of(args);
    args.insert(args.begin(), {std::string(bin_dir()) + "/ondrave-webcam", "--quiet", "--socket-dir", cli_dir});
    pid_ = spawn(args);
    if (!contract_source_on())
        return;
    char cli_socket[OWC_PATH_MAX], socket[OWC_PATH_MAX];
    int32_t minor = 0;
    owc_source_socket_path_for(device, cli_dir.c_str(), cli_socket, &minor);
    owc_source_socket_path_for(device, socket_dir_used.c_str(), socket, &minor);
    // The CLI may not be listening yet; the relay retries its connection, 2000 times with 10 ms
    // pauses.
    relay_pid_ = spawn({std::string(bin_dir()) + "/owc-contract-relay", cli_socket, socket});
}

source_process::~source_process() {
    stop();
}

int source_process::stop() {
    // The relay goes first, and its status is dropped; the result is the CLI's alone. Without a
    // relay its pid is -1 and this returns at once.
    terminate(relay_pid_);
    return terminate(pid_);
}

// Connects rather than looking for the file, since a socket file left behind by an ended process
// still exists but refuses connections. The source sees each successful probe as a brief
// connection.
bool wait_for_socket(const std::string &path, double timeout_s) {
    const double deadline = now_s() + timeout_s;
    while (now_s() < deadline) {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        bool ok = connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        close(s);
        if (ok)
            return true;
        usleep(5000);
    }
    return false;
}

bool exists_on_machine(const char *path) {
    // RTLD_NOLOAD yields the libc already in the process. Looking lstat up through this handle,
    // not in the default order, passes over the preloaded library, which comes earlier there. A
    // dangling symbolic link counts as present.
    static void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    auto real_lstat = reinterpret_cast<int (*)(const char *, struct stat *)>(dlsym(libc, "lstat"));
    struct stat st;
    return real_lstat != nullptr && real_lstat(path, &st) == 0;
}

// Directories are tried in PATH order and the first match wins. For "/a:/b" the pieces are 0 to 2
// and 3 to 5, then start is 6, past the size of 5, and the loop ends.
std::string find_program(const std::string &name) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

}  // namespace owc_test
