// SPDX-License-Identifier: LGPL-2.1-or-later
// ondrave-webcam: a frame source for the virtual camera. Serves a test
// pattern or raw frames on the device's socket, optionally around one
// command that runs with the preload library.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ondrave/protocol/paths.h"
#include "child_process.h"
#include "frame_producer.h"
#include "options.h"
#include "program.h"

namespace owc::cli {
namespace {

// One run of the command. Each step sets up one thing, or says on stderr
// why it could not; the destructor undoes them in reverse order.
class session {
public:
    explicit session(const options &o)
        : o_(o), with_command_(!o.command.empty()), serving_(!o.no_source), socket_dir_(o.socket_dir) {}
    ~session() {
        producer_.reset();
        if (!private_dir_.empty() && rmdir(private_dir_.c_str()) != 0)
            fprintf(stderr, "%s: cannot remove %s: %s\n", kProgram, private_dir_.c_str(), strerror(errno));
    }
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    bool find_library();
    bool open_input();
    bool make_socket_dir();
    bool create_source();
    void warn_without_source() const;
    int start_command();
    int publish_frames();
    int wait_for_command(int status);

private:
    int32_t device() const { return producer_ ? producer_->device() : o_.device; }

    const options &o_;
    const bool with_command_;
    const bool serving_;  // false: another frame source serves the command
    std::string library_;
    std::string socket_dir_, private_dir_;
    std::unique_ptr<frame_producer> producer_;
    child_process child_;
};

// With -- COMMAND: the preload library to put in front of LD_PRELOAD.
bool session::find_library() {
    if (!with_command_)
        return true;
    std::string looked_at;
    library_ = find_preload_library(o_.library, looked_at);
    if (library_.empty())
        fprintf(stderr,
                "%s: preload library %s not found: looked at %s; point at it with --library PATH or " OWC_ENV_LIBRARY
                "=PATH\n",
                kProgram, kPreloadName, looked_at.c_str());
    return !library_.empty();
}

// Raw frames from --input, the media pipeline, or the test pattern.
bool session::open_input() {
    if (!serving_)
        return true;
    producer_ = o_.media.empty() ? make_raw_producer(o_, socket_dir_) : make_media_producer(o_, socket_dir_);
    return producer_ != nullptr;
}

// With -- COMMAND and no --socket-dir, a private directory that nobody
// else's source can occupy.
bool session::make_socket_dir() {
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

bool session::create_source() {
    if (!serving_) {
        warn_without_source();
        return true;
    }
    return producer_->start();
}

// With --no-source: a command started before its source is fine, but say
// that opening the device fails until one serves.
void session::warn_without_source() const {
    char path[OWC_PATH_MAX];
    int32_t minor;
    struct stat st;
    if (owc_source_socket_path_for(o_.device, socket_dir_.empty() ? nullptr : socket_dir_.c_str(), path, &minor) ==
            OWC_SOCKET_PATH_OK &&
        (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) && !o_.quiet)
        fprintf(stderr, "%s: no frame source at %s yet; /dev/video%d fails to open until one serves there\n", kProgram,
                path, minor);
}

// Starts COMMAND, or says what is being served. Returns 0, or the exit
// status to give up with.
int session::start_command() {
    if (!with_command_) {
        if (!o_.quiet && producer_)
            producer_->announce();
        return 0;
    }
    int status = spawn_command(o_.command, child_environment(library_, device(), socket_dir_), child_.pid);
    if (status != 0)
        child_.done = true;
    return status;
}

// Frames until a stop signal, the end of the input, --frames or the
// command's exit. Returns the exit status so far.
int session::publish_frames() {
    if (!serving_)
        return 0;
    return producer_->run(with_command_ ? &child_ : nullptr);
}

// With a command the source stays up until it exits, so that it can still
// get the last frame. The command's status is ours unless we failed first.
int session::wait_for_command(int status) {
    if (!with_command_)
        return status;
    if (g_forward_signal && !child_.done) {
        kill(child_.pid, g_forward_signal);
        g_forward_signal = 0;
    }
    child_.wait();
    return status != 0 ? status : child_.exit_code();
}

int run(const options &o) {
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

int main(int argc, char **argv) {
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
