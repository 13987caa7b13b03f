// SPDX-License-Identifier: LGPL-2.1-or-later
/* The PipeWire producer of the side-by-side benchmark: a Video/Source node
 * offering exactly YUY2 WxH at FPS (pw-v4l2 takes the source's format), the
 * graph driver of its own link (a timer triggers one cycle per frame), and in
 * every cycle the per-frame work of frame_stamp.h into a buffer of its
 * stream. The same work as stamp_source on our C API.
 *
 * Usage: pw_stamp_source WIDTH HEIGHT FPS NODE_NAME
 * Prints "state paused" on stderr once the node is registered (the bench
 * waits for it) and "PRODUCER frames=N" when stopped by SIGINT or SIGTERM.
 * C, not C++: the SPA builder macros take the address of compound literals. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>

#include "frame_stamp.h"

// Drives a PipeWire video stream from a timer and writes one stamped frame per cycle. Reaching the
// streaming state arms the timer; each expiry triggers a cycle, whose process callback dequeues a
// buffer, fills it and queues it back. The negotiated format must arrive first, as it sets the
// stride and size that the process callback uses. The callbacks share this struct, which lives on
// the stack of main and so stays valid while the loop runs.
struct producer {
    struct pw_main_loop *loop;
    struct pw_stream *stream;
    struct spa_source *timer;
    uint32_t fps;
    uint32_t stride;
    uint32_t size;
    uint8_t *pattern;
    uint64_t seq;
    uint64_t starved; /* cycles without a free buffer */
};

// Runs once per triggered cycle. With no free buffer it only counts the cycle as starved and
// leaves seq alone, so a reader sees no gap in the sequence for it.
static void on_process(void *data) {
    struct producer *p = data;
    struct pw_buffer *b = pw_stream_dequeue_buffer(p->stream);
    if (b == NULL) {
        p->starved++;
        return;
    }
    struct spa_data *d = &b->buffer->datas[0];
    // A buffer without mapped memory is not written, but it is still queued below, so it returns
    // to the stream.
    if (d->data != NULL) {
        // Never writes past the buffer, even if it came out smaller than the negotiated frame.
        const uint32_t n = p->size < d->maxsize ? p->size : d->maxsize;
        // Incremented before use, so the first frame carries 1 and 0 stays free to mean no frame
        // yet.
        const uint64_t seq = ++p->seq;
        const uint64_t t = stamp_write_frame(d->data, n, p->pattern, seq);
        // The header metadata is present only if it was negotiated, so it may be NULL. It repeats
        // the time and sequence number written into the frame.
        struct spa_meta_header *h = spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(*h));
        if (h != NULL) {
            h->pts = (int64_t)t;
            h->flags = 0;
            h->seq = seq;
            h->dts_offset = 0;
        }
        // The chunk tells the reader which part of the buffer holds valid data, so it is set again
        // for each frame.
        d->chunk->offset = 0;
        d->chunk->size = n;
        d->chunk->stride = (int32_t)p->stride;
    }
    pw_stream_queue_buffer(p->stream, b);
}

static void on_timer(void *data, uint64_t expirations) {
    struct producer *p = data;
    (void)expirations;
    pw_stream_trigger_process(p->stream);
}

// Runs the timer only while streaming. Every other state, errors included, stops it, so no cycles
// are triggered on a paused or unlinked stream.
static void on_state_changed(void *data, enum pw_stream_state old, enum pw_stream_state state, const char *error) {
    struct producer *p = data;
    struct pw_loop *loop = pw_main_loop_get_loop(p->loop);
    (void)old;
    fprintf(stderr, "pw_stamp_source: state %s%s%s\n", pw_stream_state_as_string(state), error ? ": " : "",
            error ? error : "");
    if (state == PW_STREAM_STATE_STREAMING) {
        // One nanosecond makes the first cycle start almost at once; a zero value would disarm the
        // timer instead.
        struct timespec first = {0, 1};
        struct timespec every = {0, (long)(1000000000l / p->fps)};
        pw_loop_update_timer(loop, p->timer, &first, &every, false);
    } else {
        // NULL times disarm the timer but keep the source, so a later return to streaming can arm
        // it again.
        pw_loop_update_timer(loop, p->timer, NULL, NULL, false);
    }
}

// Answers the negotiated format with the buffers and metadata the stream needs. A NULL param means
// the format was cleared, and then the old stride and size stay as they are.
static void on_param_changed(void *data, uint32_t id, const struct spa_pod *param) {
    struct producer *p = data;
    struct spa_video_info_raw info;
    uint8_t storage[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const struct spa_pod *params[2];

    if (param == NULL || id != SPA_PARAM_Format || spa_format_video_raw_parse(param, &info) < 0)
        return;
    // YUY2 takes two bytes per pixel: 1920x1080 gives a stride of 3840 and a size of 4147200
    // bytes.
    p->stride = info.size.width * 2;
    p->size = p->stride * info.size.height;
    // Asks for 8 buffers but accepts 2 to 32, each a single block in memfd memory. Both objects
    // are built in storage, which has to last until the update call below.
    params[0] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                                           SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(8, 2, 32),
                                           SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
                                           SPA_POD_Int(p->size), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(p->stride),
                                           SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd));
    params[1] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                           SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                           SPA_POD_Int(sizeof(struct spa_meta_header)));
    pw_stream_update_params(p->stream, params, 2);
}

static const struct pw_stream_events stream_events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state_changed,
    .param_changed = on_param_changed,
    .process = on_process,
};

// Called from the main loop as an ordinary callback, not inside a signal handler, so it can use
// the loop freely.
static void on_quit(void *data, int signal_number) {
    struct producer *p = data;
    (void)signal_number;
    pw_main_loop_quit(p->loop);
}

int main(int argc, char *argv[]) {
    struct producer p = {0};
    uint8_t storage[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const struct spa_pod *params[1];

    if (argc != 5) {
        fprintf(stderr, "usage: pw_stamp_source WIDTH HEIGHT FPS NODE_NAME\n");
        return 2;
    }
    const uint32_t width = (uint32_t)atoi(argv[1]);
    const uint32_t height = (uint32_t)atoi(argv[2]);
    p.fps = (uint32_t)atoi(argv[3]);
    const char *name = argv[4];
    // Text that is not a number becomes 0, and a negative one wraps to a huge unsigned value, so
    // both are refused here. The largest size, 16384x16384, needs 536870912 bytes, which still
    // fits the 32-bit fields.
    if (width == 0 || height == 0 || width > 16384 || height > 16384 || p.fps == 0 || p.fps > 1000) {
        fprintf(stderr, "pw_stamp_source: bad size or rate\n");
        return 2;
    }
    const size_t size = (size_t)width * height * 2;
    p.pattern = malloc(size);
    if (p.pattern == NULL)
        return 1;
    // The pattern is prepared once, before streaming, so that work is not part of any cycle.
    stamp_fill_pattern(p.pattern, size);

    pw_init(&argc, &argv);
    p.loop = pw_main_loop_new(NULL);
    struct pw_loop *loop = pw_main_loop_get_loop(p.loop);
    pw_loop_add_signal(loop, SIGINT, on_quit, &p);
    pw_loop_add_signal(loop, SIGTERM, on_quit, &p);
    // Created before the stream, because the state callback updates this timer.
    p.timer = pw_loop_add_timer(loop, on_timer, &p);
    p.stream = pw_stream_new_simple(
        loop, name,
        pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                          "Source", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME, name, PW_KEY_NODE_DESCRIPTION,
                          "bench-peer stamping source", NULL),
        &stream_events, &p);
    // Each property is a single value and not a range, so a consumer can only accept this exact
    // format or fail to link.
    params[0] = spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_YUY2), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&SPA_RECTANGLE(width, height)),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&SPA_FRACTION(p.fps, 1)));
    // The driver flag lets the timer start the graph cycles, and the mapping flag gives the
    // process callback a data pointer to write through.
    if (pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS,
                          params, 1) < 0) {
        fprintf(stderr, "pw_stamp_source: connect failed\n");
        return 1;
    }
    pw_main_loop_run(p.loop);
    fprintf(stderr, "PRODUCER frames=%llu starved=%llu\n", (unsigned long long)p.seq, (unsigned long long)p.starved);
    // The stream goes before the loop it was created on, which also owns the timer that the state
    // callback uses.
    pw_stream_destroy(p.stream);
    pw_main_loop_destroy(p.loop);
    free(p.pattern);
    pw_deinit();
    return 0;
}
