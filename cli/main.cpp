// ondrave-webcam: a frame source for the virtual camera. Serves a test
// pattern or raw frames on the device's socket, optionally around one
// command that runs with the preload library.

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ondrave/protocol/clock.h"
#include "ondrave/protocol/paths.h"
#include "ondrave/source.h"
#include "ondrave/test_pattern.h"
#include "child_process.h"
#include "options.h"
#include "pattern.h"
#include "program.h"
#include "status_line.h"
#if OWC_HAVE_GSTREAMER
#include "media.h"
#endif

namespace owc::cli {
namespace {

void sleep_until(uint64_t t)
{
    timespec ts{time_t(t / 1000000000u), long(t % 1000000000u)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);  // EINTR: caller checks flags
}

const char *format_name(uint32_t fourcc)
{
    return fourcc == OWC_FOURCC_YUYV ? "YUYV" : fourcc == OWC_FOURCC_NV12 ? "NV12" : "YU12";
}

// Reads one whole frame. Returns the bytes read: size, 0 at end of input, or
// something in between for a short last frame; -1 on error.
ssize_t read_frame(int fd, uint8_t *dst, size_t size)
{
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, dst + got, size - got);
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
    frame_clock(uint32_t fps_num, uint32_t fps_den)
        : period_num_(u128(1000000000u) * fps_den), fps_num_(fps_num), start_(owc_monotonic_ns())
    {
    }
    void wait_for_next()
    {
        ++k_;
        uint64_t due = start_ + uint64_t(period_num_ * k_ / fps_num_);
        uint64_t t = owc_monotonic_ns();
        if (t > due + uint64_t(period_num_ / fps_num_)) {
            start_ = t;
            k_ = 0;
            return;
        }
        sleep_until(due);
    }

private:
    using u128 = unsigned __int128;
    u128 period_num_;
    uint32_t fps_num_;
    uint64_t start_;
    uint64_t k_ = 0;
};

// One run of the command. Each step sets up one thing, or says on stderr
// why it could not; the destructor undoes them in reverse order.
class session {
public:
    explicit session(const options &o)
        : o_(o), geo_(make_geometry(o.width, o.height, o.fourcc)), with_command_(!o.command.empty()),
          serving_(!o.no_source),
          socket_dir_(o.socket_dir)
    {
    }
    ~session()
    {
        owc_source_destroy(src_);
        if (!private_dir_.empty() && rmdir(private_dir_.c_str()) != 0)
            fprintf(stderr, "%s: cannot remove %s: %s\n", kProgram, private_dir_.c_str(), strerror(errno));
        if (input_fd_ > 0)
            close(input_fd_);
    }
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    bool find_library();
    bool open_input();
    bool make_socket_dir();
    bool create_source();
    void explain_taken_socket(int32_t device, const char *dir) const;
    void warn_without_source() const;
    int start_command();
    int publish_frames();
    int wait_for_command(int status);

private:
    enum class filled { frame, end, failed };
    filled fill(uint8_t *slot, uint64_t seq);
    int32_t device() const;
    bool open_media();
    bool start_media();
    int play_media();

    const options &o_;
    const frame_geometry geo_;
    const bool with_command_;
    const bool serving_;  // false: another frame source serves the command
    std::string library_;
    int input_fd_ = -1;
    std::unique_ptr<pattern_renderer> renderer_;
    std::string socket_dir_, private_dir_;
    owc_source *src_ = nullptr;
#if OWC_HAVE_GSTREAMER
    std::unique_ptr<media_player> media_;  // with --media: its sink is the source, src_ stays null
#endif
    child_process child_;
};

// With -- COMMAND: the preload library to put in front of LD_PRELOAD.
bool session::find_library()
{
    if (!with_command_)
        return true;
    std::string looked_at;
    library_ = find_preload_library(o_.library, looked_at);
    if (library_.empty())
        fprintf(stderr,
                "%s: preload library %s not found: looked at %s; point at it with --library PATH or "
                OWC_ENV_LIBRARY "=PATH\n",
                kProgram, kPreloadName, looked_at.c_str());
    return !library_.empty();
}

// Raw frames from --input, the media pipeline, or the test pattern.
bool session::open_input()
{
    if (!serving_)
        return true;
    if (!o_.media.empty())
        return open_media();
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
    if (fstat(input_fd_, &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_size == 0 || uint64_t(st.st_size) % geo_.sizeimage != 0)) {
        fprintf(stderr, "%s: input %s has %lld bytes, not a whole number of %ux%u %s frames of %u bytes\n",
                kProgram, o_.input.c_str(), static_cast<long long>(st.st_size), o_.width, o_.height,
                format_name(o_.fourcc), geo_.sizeimage);
        return false;
    }
    return true;
}

// With -- COMMAND and no --socket-dir, a private directory that nobody
// else's source can occupy.
bool session::make_socket_dir()
{
    if (!with_command_ || !serving_ || !socket_dir_.empty())
        return true;
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ondrave-webcam.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        fprintf(stderr, "%s: cannot create a private socket directory: %s\n", kProgram, strerror(errno));
        return false;
    }
    private_dir_ = socket_dir_ = templ;
    return true;
}

bool session::create_source()
{
    if (!serving_) {
        warn_without_source();
        return true;
    }
    if (!o_.media.empty())
        return start_media();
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
        explain_taken_socket(params.device, params.socket_dir);
    }
    return src_ != nullptr;
}

// With --no-source: a command started before its source is fine, but say
// that opening the device fails until one serves.
void session::warn_without_source() const
{
    char path[OWC_PATH_MAX];
    int32_t minor;
    struct stat st;
    if (owc_source_socket_path_for(o_.device, socket_dir_.empty() ? nullptr : socket_dir_.c_str(), path, &minor) ==
            OWC_SOCKET_PATH_OK &&
        (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) && !o_.quiet)
        fprintf(stderr, "%s: no frame source at %s yet; /dev/video%d fails to open until one serves there\n",
                kProgram, path, minor);
}

// A socket of the same name that another user owns: only that user (or
// root) can take it over, so say whose it is and how to use another one.
void session::explain_taken_socket(int32_t device, const char *dir) const
{
    char path[OWC_PATH_MAX];
    int32_t minor;
    struct stat st;
    if (owc_source_socket_path_for(device, dir, path, &minor) != OWC_SOCKET_PATH_OK || lstat(path, &st) != 0 ||
        st.st_uid == geteuid())
        return;
    const passwd *owner = getpwuid(st.st_uid);
    fprintf(stderr,
            "%s: %s belongs to user %s (uid %u), and only they can serve /dev/video%d there; use a directory "
            "of your own with --socket-dir DIR, or another device with --device N\n",
            kProgram, path, owner ? owner->pw_name : "?", unsigned(st.st_uid), minor);
}

// Starts COMMAND, or says what is being served. Returns 0, or the exit
// status to give up with.
int session::start_command()
{
    if (!with_command_) {
        if (!o_.quiet && src_ != nullptr)
            fprintf(stderr, "%s: serving /dev/video%d (%ux%u %s, %u/%u fps) on %s\n", kProgram, device(), o_.width,
                    o_.height, format_name(o_.fourcc), o_.fps_num, o_.fps_den, owc_source_socket_path(src_));
        return 0;
    }
    int status = spawn_command(o_.command, child_environment(library_, device(), socket_dir_), child_.pid);
    if (status != 0)
        child_.done = true;
    return status;
}

int32_t session::device() const
{
#if OWC_HAVE_GSTREAMER
    if (media_)
        return media_->device();
#endif
    return src_ ? owc_source_device(src_) : o_.device;
}

session::filled session::fill(uint8_t *slot, uint64_t seq)
{
    if (renderer_) {
        renderer_->render(slot, seq);
        return filled::frame;
    }
    ssize_t got = read_frame(input_fd_, slot, geo_.sizeimage);
    if (got == 0 && o_.loop && lseek(input_fd_, 0, SEEK_SET) == 0)
        got = read_frame(input_fd_, slot, geo_.sizeimage);
    if (got == 0)
        return filled::end;
    if (got >= 0 && size_t(got) == geo_.sizeimage)
        return filled::frame;
    if (g_stop_signal)
        return filled::end;
    if (got < 0)
        fprintf(stderr, "%s: reading %s: %s\n", kProgram, o_.input.c_str(), strerror(errno));
    else
        fprintf(stderr, "%s: input %s ends with a short frame (%zd of %u bytes)\n", kProgram, o_.input.c_str(),
                got, geo_.sizeimage);
    return filled::failed;
}

// Publishes frames at the chosen rate until a stop signal, the end of the
// input, --frames or the command's exit. Returns the exit status so far.
int session::publish_frames()
{
    if (!serving_)
        return 0;
    if (!o_.media.empty())
        return play_media();
    status_line status(!with_command_ && !o_.quiet && isatty(2));
    frame_clock clock(o_.fps_num, o_.fps_den);
    int exit_status = 0;
    while (!g_stop_signal && !(with_command_ && child_.poll_exit())) {
        if (o_.frames && owc_source_frames(src_) >= o_.frames)
            break;
        uint32_t capacity;
        uint64_t seq;
        uint8_t *slot = owc_source_begin(src_, &capacity, &seq);
        filled f = fill(slot, seq);
        if (f == filled::end)
            break;
        if (f == filled::failed) {
            if (with_command_ && !child_.done)
                kill(child_.pid, SIGTERM);
            exit_status = 1;
            break;
        }
        owc_source_commit(src_, geo_.sizeimage, 0);
        status.update(source_counts{src_});
        clock.wait_for_next();
    }
    status.update(source_counts{src_}, true);
    return exit_status;
}

#if OWC_HAVE_GSTREAMER
bool session::open_media()
{
    std::string error;
    media_ = media_player::create(o_, socket_dir_, error);
    if (!media_)
        fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return media_ != nullptr;
}

// Until the sink serves the device, so that COMMAND finds it.
bool session::start_media()
{
    std::string error = media_->start(g_stop_signal);
    if (!error.empty())
        fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    else if (!with_command_ && !o_.quiet)
        fprintf(stderr, "%s: serving /dev/video%d from %s\n", kProgram, device(), o_.media.c_str());
    return error.empty();
}

// Plays until a stop signal, the end of the media (without --loop),
// --frames or the command's exit. At the end the camera closes, so that
// COMMAND sees the end of the stream; after --frames it keeps the last
// frame for COMMAND, as with a pattern.
int session::play_media()
{
    status_line status(!with_command_ && !o_.quiet && isatty(2));
    int exit_status = 0;
    while (!g_stop_signal && !(with_command_ && child_.poll_exit())) {
        media_player::state s = media_->poll(50);
        status.update(*media_);
        if (s == media_player::state::failed)
            exit_status = 1;
        if (s == media_player::state::failed || s == media_player::state::ended ||
            (s == media_player::state::frames_done && !with_command_))
            break;
    }
    status.update(*media_, true);
    if (exit_status != 0 && with_command_ && !child_.done)
        kill(child_.pid, SIGTERM);
    if (exit_status != 0 || !g_stop_signal)
        media_->stop();
    return exit_status;
}
#else
bool session::open_media() { return false; }
bool session::start_media() { return false; }
int session::play_media() { return 1; }
#endif

// With a command the source stays up until it exits, so that it can still
// get the last frame. The command's status is ours unless we failed first.
int session::wait_for_command(int status)
{
    if (!with_command_)
        return status;
    if (g_forward_signal && !child_.done) {
        kill(child_.pid, g_forward_signal);
        g_forward_signal = 0;
    }
    child_.wait();
    return status != 0 ? status : child_.exit_code();
}

int run(const options &o)
{
    session s(o);
    if (!s.find_library() || !s.make_socket_dir() || !s.open_input() || !s.create_source())
        return 1;
    install_signals();
    int status = s.start_command();
    if (status == 0)
        status = s.publish_frames();
    return s.wait_for_command(status);
}

}  // namespace
}  // namespace owc::cli

int main(int argc, char **argv)
{
    using namespace owc::cli;
    options opts;
    std::string err = parse_options(argc, argv, opts);
    if (!err.empty()) {
        fprintf(stderr, "%s: %s\n", kProgram, err.c_str());
        return 2;
    }
    if (opts.what == options::action::help) {
        fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (opts.what == options::action::version) {
        printf("%s %s\n", kProgram, OWC_VERSION);
        return 0;
    }
    return run(opts);
}
