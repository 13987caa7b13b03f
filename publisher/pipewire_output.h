// SPDX-License-Identifier: LGPL-2.1-or-later
// The source's camera as a PipeWire node: a pw_stream output (Video/Source,
// role Camera) that the producer's commits drive. Internal to the library.
#pragma once

#include <stdint.h>

struct owc_pipewire_spec {
    uint32_t width, height, pixelformat, bytesperline, sizeimage, fps_num, fps_den;
    int32_t device;    // the node is ondrave_webcamN
    const char *name;  // node.description and node.nick; null for the default
};

class owc_pipewire_output;

// Loads libpipewire (once per process) and starts publishing in the
// background. Null when the node cannot exist at all (no libpipewire, a
// layout PipeWire cannot describe), after one line on stderr saying why;
// without a daemon it keeps trying and says so once.
owc_pipewire_output *owc_pipewire_start(const owc_pipewire_spec &spec);
// Removes the node. Not while the producer is inside begin/commit.
void owc_pipewire_stop(owc_pipewire_output *out);

// Producer thread only. The memory of a PipeWire buffer to write the next
// frame into (the same one until publish), or null when no PipeWire
// consumer has buffers free.
uint8_t *owc_pipewire_acquire(owc_pipewire_output *out);
// Hands the acquired buffer, holding length bytes, to PipeWire as frame seq
// and starts a graph cycle. Without an acquired buffer, does nothing.
void owc_pipewire_publish(owc_pipewire_output *out, uint32_t length, uint64_t seq, uint64_t timestamp_ns);
// A frame written elsewhere: copied into a buffer and published, if a
// PipeWire consumer has one free.
void owc_pipewire_copy(owc_pipewire_output *out, const uint8_t *frame, uint32_t length, uint64_t seq,
                       uint64_t timestamp_ns);
