// SPDX-License-Identifier: LGPL-2.1-or-later
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "frame_producer.h"
#include "ondrave/protocol/clock.h"
#include "ondrave/protocol/paths.h"
#include "ondrave/source.h"
#include "ondrave/test_pattern.h"
#include "pattern.h"
#include "program.h"
#include "status_line.h"

namespace owc::cli {
namespace {

// Feeds a video source at a steady rate with raw frames from a file, standard input or the test
// pattern. make_raw_producer opens and checks the input, start creates the source, and run,
// announce and device rely on that source. For each frame, run takes a slot, has fill write
// straight into it, commits it and waits on frame_clock. A signal can cut short both the wait and
// a blocked read, after which g_stop_signal decides whether to go on.
void sleep_until(uint64_t t) {
    timespec ts{time_t(t / 1000000000u), long(t % 1000000000u)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);  // EINTR: caller checks flags
}

const char *format_name(uint32_t fourcc) {
    return fourcc == OWC_FOURCC_YUYV ? "YUYV" : fourcc == OWC_FOURCC_NV12 ? "NV12" : "YU12";
}

// Reads one whole frame. Returns the bytes read: size, 0 at end of input, or
// something in between for a short last frame; -1 on error.
ssize_t read_frame(int fd, uint8_t *dst, size_t size) {
    size_t got = 0;
    // A pipe may deliver a frame in pieces, so reads add up until the frame is full or the input
    // ends.
    while (got < size) {
        ssize_t n = read(fd, dst + got, size - got);
        // A signal that is not a stop must not lose the bytes already read. A stop returns -1 like
        // an error, so fill checks the flag before it reports one.
        if (n < 0 && errno == EINTR) {
            if (g_stop_signal)
                return -1;
            continue;
        }
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += size_t(n);
    }
    return ssize_t(got);
}

// What the status line shows of a source we feed ourselves.
struct source_counts {
    const owc_source *src;
    uint64_t frames() const { return owc_source_frames(src); }
    uint32_t consumers() const { return owc_source_consumers(src); }
    std::string position() const { return {}; }
};

// Frame k is due at start + k * period, computed exactly so that the rate
// never drifts; after a stall the schedule restarts from now.
class frame_clock {
public:
    // Keeps the period as a fraction, nanoseconds times fps_den over fps_num, so fps_num must not
    // be zero.
    frame_clock(uint32_t fps_num, uint32_t fps_den)
        : period_num_(u128(1000000000u) * fps_den), fps_num_(fps_num), start_(owc_monotonic_ns()) {}
    // Rounding happens once per due time and never adds up: at 30 fps the third frame is due at
    // 100000000 ns, where three rounded periods would give 99999999.
    void wait_for_next() {
        ++k_;
        uint64_t due = start_ + uint64_t(period_num_ * k_ / fps_num_);
        uint64_t t = owc_monotonic_ns();
        // More than one period late, the clock restarts and returns at once, so missed frames are
        // not made up in a burst. A smaller delay keeps the schedule, and the sleep to a past time
        // ends immediately.
        if (t > due + uint64_t(period_num_ / fps_num_)) {
            start_ = t;
            k_ = 0;
            return;
        }
        sleep_until(due);
    }

private:
    using u128 = unsigned __int128;
    // 128 bits wide because it is multiplied by the frame count: at 30000/1001 fps the product
    // would outgrow 64 bits after some 18 million frames, about a week.
    u128 period_num_;
    uint32_t fps_num_;
    uint64_t start_;
    uint64_t k_ = 0;
};

// A socket of the same name that another user owns: only that user (or
// root) can take it over, so say whose it is and how to use another one.
void explain_taken_socket(int32_t device, const char *dir) {
    char path[OWC_PATH_MAX];
    int32_t minor;
    struct stat st;
    // Stays silent when there is no path, nothing exists at it or the user owns it, leaving the
    // earlier error to stand alone. The path call comes first because it fills path and minor for
    // the rest.
    if (owc_source_socket_path_for(device, dir, path, &minor) != OWC_SOCKET_PATH_OK || lstat(path, &st) != 0 ||
        st.st_uid == geteuid())
        return;
    // Null for a uid without an account; the number is printed in either case.
    const passwd *owner = getpwuid(st.st_uid);
    fprintf(stderr,
            "%s: %s belongs to user %s (uid %u), and only they can serve /dev/video%d there; use a directory "
            "of your own with --socket-dir DIR, or another device with --device N\n",
            kProgram, path, owner ? owner->pw_name : "?", unsigned(st.st_uid), minor);
}

// Owns the source and the input descriptor, hence no copies.
class raw_producer final : public frame_producer {
public:
    raw_producer(const options &o, const std::string &socket_dir)
        : o_(o), geo_(make_geometry(o.width, o.height, o.fourcc)), socket_dir_(socket_dir) {}
    ~raw_producer() override {
        owc_source_destroy(src_);
        // Greater than 0 leaves out both the unopened -1 and standard input, which was not opened
        // here.
        if (input_fd_ > 0)
            close(input_fd_);
    }
    raw_producer(const raw_producer &) = delete;
    raw_producer &operator=(const raw_producer &) = delete;

    bool open_input();
    bool start() override;
    void announce() const override;
    int32_t device() const override { return owc_source_device(src_); }
    int run(child_process *command) override;

private:
    // Both end and failed stop run; end leaves the exit status at 0 and failed sets it to 1.
    enum class filled { frame, end, failed };
    filled fill(uint8_t *slot, uint64_t seq);

    // A reference, so the caller's options must outlive the producer.
    const options &o_;
    const frame_geometry geo_;
    const std::string socket_dir_;
    int input_fd_ = -1;
    std::unique_ptr<pattern_renderer> renderer_;
    owc_source *src_ = nullptr;
};

// Raw frames from --input, or the test pattern.
bool raw_producer::open_input() {
    // From here on a set renderer_ marks pattern mode, and fill then never touches input_fd_.
    if (o_.input.empty()) {
        renderer_ = std::make_unique<pattern_renderer>(geo_, o_.pattern);
        return true;
    }
    input_fd_ = o_.input == "-" ? 0 : open(o_.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (input_fd_ < 0) {
        fprintf(stderr, "%s: cannot open input %s: %s\n", kProgram, o_.input.c_str(), strerror(errno));
        return false;
    }
    struct stat st;
    // Catches a wrong size or format before serving starts. Pipes and devices have no length to
    // test, so for them a short last frame shows up in fill. Standard input redirected from a file
    // is checked too.
    if (fstat(input_fd_, &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_size == 0 || uint64_t(st.st_size) % geo_.sizeimage != 0)) {
        fprintf(stderr, "%s: input %s has %lld bytes, not a whole number of %ux%u %s frames of %u bytes\n", kProgram,
                o_.input.c_str(), static_cast<long long>(st.st_size), o_.width, o_.height, format_name(o_.fourcc),
                geo_.sizeimage);
        return false;
    }
    return true;
}

bool raw_producer::start() {
    owc_source_params params;
    owc_source_params_init(&params);
    params.width = geo_.width;
    params.height = geo_.height;
    params.pixelformat = geo_.fourcc;
    params.fps_num = o_.fps_num;
    params.fps_den = o_.fps_den;
    params.device = o_.device >= 0 ? o_.device : OWC_SOURCE_DEVICE_FROM_ENV;
    params.socket_dir = socket_dir_.empty() ? nullptr : socket_dir_.c_str();
    params.pipewire = o_.pipewire;
    params.name = o_.name.empty() ? nullptr : o_.name.c_str();
    char error[OWC_SOURCE_ERROR_MAX];
    src_ = owc_source_create(&params, error, sizeof error);
    if (src_ == nullptr) {
        fprintf(stderr, "%s: %s\n", kProgram, error);
        // Gets the same device and directory as the failed create call, so both concern the same
        // socket.
        explain_taken_socket(params.device, params.socket_dir);
    }
    return src_ != nullptr;
}

// Needs a successful start, and prints the device number the source reports, since the option may
// be -1.
void raw_producer::announce() const {
    fprintf(stderr, "%s: serving /dev/video%d (%ux%u %s, %u/%u fps) on %s\n", kProgram, device(), o_.width, o_.height,
            format_name(o_.fourcc), o_.fps_num, o_.fps_den, owc_source_socket_path(src_));
}

raw_producer::filled raw_producer::fill(uint8_t *slot, uint64_t seq) {
    if (renderer_) {
        renderer_->render(slot, seq);
        return filled::frame;
    }
    ssize_t got = read_frame(input_fd_, slot, geo_.sizeimage);
    // Rewinds only at a clean frame boundary. On a pipe lseek fails and the end stands; if the
    // second read also finds nothing, the result is end, not an endless loop.
    if (got == 0 && o_.loop && lseek(input_fd_, 0, SEEK_SET) == 0)
        got = read_frame(input_fd_, slot, geo_.sizeimage);
    if (got == 0)
        return filled::end;
    // The sign is tested first because -1 cast to size_t would be a huge number.
    if (got >= 0 && size_t(got) == geo_.sizeimage)
        return filled::frame;
    // Precedes the error messages, so a read cut off by a stop signal counts as a normal end.
    if (g_stop_signal)
        return filled::end;
    if (got < 0)
        fprintf(stderr, "%s: reading %s: %s\n", kProgram, o_.input.c_str(), strerror(errno));
    else
        fprintf(stderr, "%s: input %s ends with a short frame (%zd of %u bytes)\n", kProgram, o_.input.c_str(), got,
                geo_.sizeimage);
    return filled::failed;
}

// Publishes frames at the chosen rate until a stop signal, the end of the
// input, --frames or the command's exit. Returns the exit status so far.
int raw_producer::run(child_process *command) {
    // The status line needs a terminal and would mix with the output of a command, so it is off in
    // both other cases.
    status_line status(command == nullptr && !o_.quiet && isatty(2));
    frame_clock clock(o_.fps_num, o_.fps_den);
    int exit_status = 0;
    while (!g_stop_signal && !(command != nullptr && command->poll_exit())) {
        // Tested before a slot is taken, so reaching the limit leaves none half used.
        if (o_.frames && owc_source_frames(src_) >= o_.frames)
            break;
        uint32_t capacity;
        uint64_t seq;
        uint8_t *slot = owc_source_begin(src_, &capacity, &seq);
        filled f = fill(slot, seq);
        if (f == filled::end)
            break;
        if (f == filled::failed) {
            // Without frames the command has nothing more to read, so it is asked to end, unless
            // it already has.
            if (command != nullptr && !command->done)
                kill(command->pid, SIGTERM);
            exit_status = 1;
            break;
        }
        // Reached only with a whole frame; the breaks above leave a partly filled slot
        // uncommitted.
        owc_source_commit(src_, geo_.sizeimage, 0);
        status.update(source_counts{src_});
        clock.wait_for_next();
    }
    status.update(source_counts{src_}, true);
    return exit_status;
}

}  // namespace

// Returns null on a bad input, after open_input has printed the reason.
std::unique_ptr<frame_producer> make_raw_producer(const options &o, const std::string &socket_dir) {
    auto p = std::make_unique<raw_producer>(o, socket_dir);
    if (!p->open_input())
        return nullptr;
    return p;
}

}  // namespace owc::cli
