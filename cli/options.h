// SPDX-License-Identifier: LGPL-2.1-or-later
// Command line of ondrave-webcam. Parsing only; main.cpp acts on it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "pattern.h"

// The preload library for -- COMMAND, when it is not next to the command.
#define OWC_ENV_LIBRARY "ONDRAVE_WEBCAM_LIBRARY"

namespace owc::cli {

struct options {
    enum class action { serve, help, version };
    action what = action::serve;
    int32_t device = -1;     // -1: ONDRAVE_WEBCAM_DEVICE, as the library reads it
    std::string socket_dir;  // empty: ONDRAVE_WEBCAM_SOCKET_PATH, or a private one in -- mode
    uint32_t width = 1280;
    uint32_t height = 720;
    bool size_given = false;  // --media keeps the media's own size otherwise
    uint32_t fps_num = 30;
    uint32_t fps_den = 1;
    bool fps_given = false;  // and its own rate
    uint32_t fourcc = 0;     // set to YUYV by default
    pattern_choice pattern;
    std::string input;  // empty: test pattern; "-": standard input
    std::string media;  // a file, a URI, "screen" or a V4L2 device, played through GStreamer
    bool loop = false;
    uint64_t frames = 0;  // 0: no limit
    bool quiet = false;
    std::string library;               // empty: ONDRAVE_WEBCAM_LIBRARY, else ../lib next to the executable
    bool no_source = false;            // -- COMMAND reads from a frame source that already serves
    bool pipewire = false;             // also publish the camera as a PipeWire node
    std::string name;                  // its name there; empty: the library's default
    std::vector<std::string> command;  // after --
};

// Fills opts from argv. Returns "" or a one-line reason for a bad command
// line, without the program name.
std::string parse_options(int argc, char **argv, options &opts);

// The --help text, option lines from the same table that parses them.
std::string usage_text();

}  // namespace owc::cli
