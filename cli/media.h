// SPDX-License-Identifier: LGPL-2.1-or-later
// --media: any video GStreamer can read, through ondravewebcamsink, which
// is then the frame source. Built only with GStreamer.
#pragma once

#include <signal.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "options.h"

namespace owc::cli {

class media_player {
public:
    // Builds the pipeline for o.media; nullptr and a one-line reason when it
    // cannot be built.
    static std::unique_ptr<media_player> create(const options &o, const std::string &socket_dir, std::string &error);
    ~media_player();

    // Runs the pipeline until the sink serves the device: a file prerolled,
    // a live source's first frame. "" or the one-line reason.
    std::string start(const volatile sig_atomic_t &stop);

    enum class state { playing, ended, frames_done, failed };
    // Handles what the pipeline reported within timeout_ms: a file starts
    // playing when its first reader connects, and at its end restarts with
    // --loop. Prints the reason on failure.
    state poll(uint32_t timeout_ms);
    // Stops the pipeline, and with it the source.
    void stop();

    int32_t device() const;
    uint64_t frames() const;
    uint32_t consumers() const;
    // "waiting for a reader", or the position as "0:01:02.3 / 0:05:00.0".
    std::string position() const;

private:
    struct impl;
    explicit media_player(std::unique_ptr<impl> p);
    std::unique_ptr<impl> impl_;
};

}  // namespace owc::cli
