// SPDX-License-Identifier: LGPL-2.1-or-later
// The status line on a terminal: frames, rate, consumers and the media's
// position, redrawn at most twice a second.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "ondrave/protocol/clock.h"
#include "program.h"

namespace owc::cli {

class status_line {
public:
    explicit status_line(bool enabled) : enabled_(enabled), last_ns_(owc_monotonic_ns()) {}
    ~status_line() {
        if (shown_)
            fputc('\n', stderr);
    }
    // Callers pass what they count; position is the media's, or empty.
    template <typename Counts>
    void update(const Counts &counts, bool force = false) {
        if (!enabled_)
            return;
        uint64_t t = owc_monotonic_ns();
        if (!force && t - last_ns_ < 500000000u)
            return;
        uint64_t frames = counts.frames();
        uint32_t consumers = counts.consumers();
        std::string position = counts.position();
        double rate = t > last_ns_ ? double(frames - last_frames_) * 1e9 / double(t - last_ns_) : 0.0;
        fprintf(stderr, "\r%s: %llu frames, %.1f fps, %u consumer%s%s%s   ", kProgram,
                static_cast<unsigned long long>(frames), rate, consumers, consumers == 1 ? "" : "s",
                position.empty() ? "" : ", ", position.c_str());
        fflush(stderr);
        shown_ = true;
        last_ns_ = t;
        last_frames_ = frames;
    }

private:
    bool enabled_;
    bool shown_ = false;
    uint64_t last_ns_;
    uint64_t last_frames_ = 0;
};

}  // namespace owc::cli
