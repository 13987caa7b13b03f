// SPDX-License-Identifier: LGPL-2.1-or-later
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "frame_producer.h"
#include "media.h"
#include "program.h"
#include "status_line.h"

namespace owc::cli {
namespace {

class media_producer final : public frame_producer {
public:
    media_producer(const options &o, std::unique_ptr<media_player> media) : o_(o), media_(std::move(media)) {}

    bool start() override;
    void announce() const override;
    int32_t device() const override { return media_->device(); }
    int run(child_process *command) override;

private:
    const options &o_;
    std::unique_ptr<media_player> media_;  // its sink is the frame source
};

// Until the sink serves the device, so that COMMAND finds it.
bool media_producer::start() {
    std::string error = media_->start(g_stop_signal);
    if (!error.empty())
        fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return error.empty();
}

void media_producer::announce() const {
    fprintf(stderr, "%s: serving /dev/video%d from %s\n", kProgram, device(), o_.media.c_str());
}

// Plays until a stop signal, the end of the media (without --loop),
// --frames or the command's exit. At the end the camera closes, so that
// COMMAND sees the end of the stream; after --frames it keeps the last
// frame for COMMAND, as with a pattern.
int media_producer::run(child_process *command) {
    status_line status(command == nullptr && !o_.quiet && isatty(2));
    int exit_status = 0;
    while (!g_stop_signal && !(command != nullptr && command->poll_exit())) {
        media_player::state s = media_->poll(50);
        status.update(*media_);
        if (s == media_player::state::failed)
            exit_status = 1;
        if (s == media_player::state::failed || s == media_player::state::ended ||
            (s == media_player::state::frames_done && command == nullptr))
            break;
    }
    status.update(*media_, true);
    if (exit_status != 0 && command != nullptr && !command->done)
        kill(command->pid, SIGTERM);
    if (exit_status != 0 || !g_stop_signal)
        media_->stop();
    return exit_status;
}

}  // namespace

std::unique_ptr<frame_producer> make_media_producer(const options &o, const std::string &socket_dir) {
    std::string error;
    std::unique_ptr<media_player> media = media_player::create(o, socket_dir, error);
    if (!media) {
        fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
        return nullptr;
    }
    return std::make_unique<media_producer>(o, std::move(media));
}

}  // namespace owc::cli
