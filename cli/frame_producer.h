// SPDX-License-Identifier: LGPL-2.1-or-later
// Where the frames come from: the test pattern or raw frames on a frame
// source of our own, or any media through GStreamer's sink element.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "child_process.h"
#include "options.h"

namespace owc::cli {

class frame_producer {
public:
    virtual ~frame_producer() = default;
    // Serves the device, so that a command started next finds it. False
    // with the reason on stderr.
    virtual bool start() = 0;
    // Says on stderr what is served.
    virtual void announce() const = 0;
    virtual int32_t device() const = 0;
    // Produces frames until a stop signal, the end of the input, --frames or
    // the exit of `command` (null: none). Returns the exit status so far.
    virtual int run(child_process *command) = 0;
};

// The test pattern, or raw frames from --input. Null with the reason on
// stderr.
std::unique_ptr<frame_producer> make_raw_producer(const options &o, const std::string &socket_dir);
// --media; only a build with GStreamer has it. Null with the reason on
// stderr.
std::unique_ptr<frame_producer> make_media_producer(const options &o, const std::string &socket_dir);

}  // namespace owc::cli
