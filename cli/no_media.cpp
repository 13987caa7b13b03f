// SPDX-License-Identifier: LGPL-2.1-or-later
// The --media producer of a build without GStreamer, whose options refuse
// --media already.
#include <stdio.h>

#include "frame_producer.h"
#include "program.h"

namespace owc::cli {

std::unique_ptr<frame_producer> make_media_producer(const options &, const std::string &) {
    fprintf(stderr, "%s: --media needs a build with GStreamer\n", kProgram);
    return nullptr;
}

}  // namespace owc::cli
