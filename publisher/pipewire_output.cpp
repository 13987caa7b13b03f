// SPDX-License-Identifier: LGPL-2.1-or-later
// The camera as a PipeWire node, beside the socket.
//
// libpipewire is opened with dlopen on first use, so that neither the
// library nor a source without the node depends on it; the spa helpers
// (pod builder, buffer metadata) are header-only and compiled in.
//
// Threads: a pw_thread_loop of our own runs every PipeWire callback (state,
// format, buffers, the core's errors, the reconnection timer) holding the
// loop's lock. The producer's thread takes the same lock for the two calls
// it makes into the stream, dequeue at begin and queue + trigger at commit,
// so that to PipeWire they happen as if on the loop's thread; it never
// writes a frame while holding the lock. The node is the graph's driver:
// each commit queues its buffer and triggers one cycle, so frames go out at
// the producer's pace, with no timer.
//
// Buffers are MemFd (what a sandboxed client can map) and we map each one
// ourselves when PipeWire adds it. A buffer that PipeWire removes while the
// producer writes into it (a consumer left, the daemon went away) keeps our
// mapping until the producer's publish, which then drops it instead of
// queueing it: PipeWire never frees memory under the producer's pen.

#include "pipewire_output.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "ondrave/protocol/frame_layout.h"

#if OWC_HAVE_PIPEWIRE

#include <dlfcn.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr const char *kLibrary = "libpipewire-0.3.so.0";
constexpr const char *kDefaultName = "Ondrave Virtual Camera";
constexpr uint64_t kRetryNs = 1000000000u;

// Every libpipewire function we call: the pointer table and the names
// looked up are both written from this one list. (The core's, the loop's
// and spa's helpers are inline calls through interfaces, not exports.)
#define OWC_PIPEWIRE_FUNCTIONS(X) \
    X(pw_init)                    \
    X(pw_thread_loop_new)         \
    X(pw_thread_loop_get_loop)    \
    X(pw_thread_loop_start)       \
    X(pw_thread_loop_stop)        \
    X(pw_thread_loop_destroy)     \
    X(pw_thread_loop_lock)        \
    X(pw_thread_loop_unlock)      \
    X(pw_context_new)             \
    X(pw_context_destroy)         \
    X(pw_context_connect)         \
    X(pw_core_disconnect)         \
    X(pw_properties_new)          \
    X(pw_stream_new)              \
    X(pw_stream_add_listener)     \
    X(pw_stream_connect)          \
    X(pw_stream_update_params)    \
    X(pw_stream_dequeue_buffer)   \
    X(pw_stream_queue_buffer)     \
    X(pw_stream_trigger_process)  \
    X(pw_stream_destroy)

struct pipewire_api {
#define OWC_PW_POINTER(name) decltype(&::name) name = nullptr;
    OWC_PIPEWIRE_FUNCTIONS(OWC_PW_POINTER)
#undef OWC_PW_POINTER
};

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, "ondrave-webcam-source: %s\n", line);
}

// Null with the reason in why when libpipewire cannot be used. Loaded once
// per process and never unloaded: its threads and plugins outlive a source.
const pipewire_api *load_pipewire(std::string &why) {
    static std::once_flag once;
    static pipewire_api api;
    static std::string error;
    std::call_once(once, [] {
        void *h = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            const char *e = dlerror();
            error = std::string(kLibrary) + " cannot be loaded (" + (e ? e : "?") +
                    "); it comes with the libpipewire-0.3-0 package";
            return;
        }
#define OWC_PW_LOOKUP(name)                                                      \
    api.name = reinterpret_cast<decltype(api.name)>(dlsym(h, #name));            \
    if (api.name == nullptr) {                                                   \
        error = std::string(kLibrary) + " has no " #name ": too old a PipeWire"; \
        return;                                                                  \
    }
        OWC_PIPEWIRE_FUNCTIONS(OWC_PW_LOOKUP)
#undef OWC_PW_LOOKUP
        api.pw_init(nullptr, nullptr);
    });
    why = error;
    return error.empty() ? &api : nullptr;
}

std::string node_name(int32_t device) {
    char name[32];
    snprintf(name, sizeof name, "ondrave_webcam%d", int(device));
    return name;
}

// PipeWire's raw video formats carry no strides of their own: consumers
// (GStreamer's pipewiresrc among them) lay the planes out by GStreamer's
// default rules, rows rounded up to 4 bytes. Our layouts agree with those
// where these hold.
std::string spa_format_of(const owc_pipewire_spec &s, uint32_t &format) {
    owc_frame_layout layout;
    owc_frame_layout_of(s.pixelformat, s.width, s.height, &layout);
    const char *name = nullptr;
    uint32_t width_multiple = 1;
    bool even_height = false;
    switch (s.pixelformat) {
        case OWC_FOURCC_YUYV:
            format = SPA_VIDEO_FORMAT_YUY2, name = "YUYV", width_multiple = 2;
            break;
        case OWC_FOURCC_NV12:
            format = SPA_VIDEO_FORMAT_NV12, name = "NV12", width_multiple = 4, even_height = true;
            break;
        case OWC_FOURCC_YU12:
            format = SPA_VIDEO_FORMAT_I420, name = "YU12", width_multiple = 8, even_height = true;
            break;
        default:
            return "PipeWire cameras here are YUYV, NV12 or YU12, not this pixel format";
    }
    char why[160];
    if (s.bytesperline != layout.bytesperline || s.sizeimage != layout.sizeimage) {
        snprintf(why, sizeof why, "%s with a bytesperline or sizeimage of its own has no PipeWire layout", name);
        return why;
    }
    if (s.width % width_multiple != 0 || (even_height && s.height % 2 != 0)) {
        snprintf(why, sizeof why, "%s in PipeWire needs a width that is a multiple of %u%s, not %ux%u", name,
                 width_multiple, even_height ? " and an even height" : "", s.width, s.height);
        return why;
    }
    return {};
}

// The memory of one PipeWire buffer: a memory file of ours, which PipeWire
// passes on to the consumers.
struct mapped_buffer {
    pw_buffer *buffer = nullptr;  // null once PipeWire removed it
    int fd = -1;
    uint8_t *data = nullptr;  // null: not a buffer we can write
    size_t length = 0;

    ~mapped_buffer() {
        if (data != nullptr)
            munmap(data, length);
        if (fd >= 0)
            close(fd);
    }
};

}  // namespace

class owc_pipewire_output {
public:
    owc_pipewire_output(const pipewire_api &api, const owc_pipewire_spec &spec, uint32_t spa_format)
        : pw_(api),
          spec_(spec),
          spa_format_(spa_format),
          node_name_(node_name(spec.device)),
          description_(spec.name && *spec.name ? spec.name : kDefaultName) {}

    bool start();
    void stop();
    uint8_t *acquire();
    void publish(uint32_t length, uint64_t seq, uint64_t ts);

private:
    // Loop thread, lock held.
    bool connect_locked();
    void disconnect_locked();
    void lost_locked(const char *why);
    void negotiated_locked();
    void add_buffer_locked(pw_buffer *b);
    void remove_buffer_locked(pw_buffer *b);

    static void on_core_error(void *data, uint32_t id, int seq, int res, const char *message);
    static void on_state_changed(void *data, pw_stream_state old, pw_stream_state state, const char *error);
    static void on_param_changed(void *data, uint32_t id, const spa_pod *param);
    static void on_add_buffer(void *data, pw_buffer *b);
    static void on_remove_buffer(void *data, pw_buffer *b);
    static void on_retry(void *data, uint64_t expirations);

    static const pw_core_events core_events_;
    static const pw_stream_events stream_events_;

    const pipewire_api &pw_;
    const owc_pipewire_spec spec_;
    const uint32_t spa_format_;
    const std::string node_name_, description_;

    pw_thread_loop *loop_ = nullptr;
    pw_context *context_ = nullptr;
    spa_source *retry_ = nullptr;
    // Under the loop's lock.
    pw_core *core_ = nullptr;
    pw_stream *stream_ = nullptr;
    spa_hook core_listener_{}, stream_listener_{};
    std::vector<mapped_buffer *> buffers_;
    bool unpublished_said_ = false;  // the line since the node was last up
    // The producer's dequeued buffer: written by the producer only (under
    // the lock), read by the loop thread under the lock.
    mapped_buffer *held_ = nullptr;
};

const pw_core_events owc_pipewire_output::core_events_ = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = on_core_error;
    return e;
}();

const pw_stream_events owc_pipewire_output::stream_events_ = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.param_changed = on_param_changed;
    e.add_buffer = on_add_buffer;
    e.remove_buffer = on_remove_buffer;
    return e;
}();

bool owc_pipewire_output::start() {
    // PipeWire's threads take no signals: they belong to the application's.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    loop_ = pw_.pw_thread_loop_new("ondrave-webcam-pw", nullptr);
    if (loop_ != nullptr)
        context_ = pw_.pw_context_new(pw_.pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (context_ != nullptr)
        retry_ = pw_loop_add_timer(pw_.pw_thread_loop_get_loop(loop_), on_retry, this);
    const bool started = retry_ != nullptr && pw_.pw_thread_loop_start(loop_) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) {
        say("PipeWire camera %s not published: cannot start PipeWire's loop: %s", node_name_.c_str(), strerror(errno));
        return false;
    }
    pw_.pw_thread_loop_lock(loop_);
    if (!connect_locked()) {
        const std::string why = std::string("cannot connect to PipeWire (") + strerror(errno) + ")";
        lost_locked(why.c_str());
    }
    pw_.pw_thread_loop_unlock(loop_);
    return true;
}

bool owc_pipewire_output::connect_locked() {
    core_ = pw_.pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr)
        return false;
    pw_core_add_listener(core_, &core_listener_, &core_events_, this);

    const std::string priority = "700";  // as a device's camera node
    pw_properties *props =
        pw_.pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                              "Capture", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME, node_name_.c_str(),
                              PW_KEY_NODE_DESCRIPTION, description_.c_str(), PW_KEY_NODE_NICK, description_.c_str(),
                              PW_KEY_PRIORITY_SESSION, priority.c_str(), nullptr);
    stream_ = pw_.pw_stream_new(core_, node_name_.c_str(), props);
    if (stream_ == nullptr) {
        const int e = errno;
        disconnect_locked();
        errno = e;
        return false;
    }
    pw_.pw_stream_add_listener(stream_, &stream_listener_, &stream_events_, this);

    // One fixed format: the source's size and rate (libwebrtc drops camera
    // nodes that offer a choice of sizes).
    uint8_t pod[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(pod, sizeof pod);
    spa_rectangle size{spec_.width, spec_.height};
    spa_fraction rate{spec_.fps_num, spec_.fps_den};
    const spa_pod *format = static_cast<const spa_pod *>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(spa_format_),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
    const int rc =
        pw_.pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                              pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS), &format, 1);
    if (rc < 0) {
        disconnect_locked();
        errno = -rc;
        return false;
    }
    if (unpublished_said_)
        say("PipeWire camera published as %s", node_name_.c_str());
    unpublished_said_ = false;
    pw_loop_update_timer(pw_.pw_thread_loop_get_loop(loop_), retry_, nullptr, nullptr, false);
    return true;
}

void owc_pipewire_output::disconnect_locked() {
    if (stream_ != nullptr) {
        spa_hook_remove(&stream_listener_);
        pw_.pw_stream_destroy(stream_);
        stream_ = nullptr;
    }
    // Whatever PipeWire did not remove itself: gone with the stream.
    for (mapped_buffer *m : buffers_) {
        m->buffer = nullptr;
        if (m != held_)
            delete m;
    }
    buffers_.clear();
    if (core_ != nullptr) {
        spa_hook_remove(&core_listener_);
        pw_.pw_core_disconnect(core_);
        core_ = nullptr;
    }
}

// The node is down: say so once, and try again every second.
void owc_pipewire_output::lost_locked(const char *why) {
    if (!unpublished_said_)
        say("PipeWire camera %s not published: %s; publishing it when PipeWire is there", node_name_.c_str(), why);
    unpublished_said_ = true;
    timespec first{0, 1}, every{time_t(kRetryNs / 1000000000u), long(kRetryNs % 1000000000u)};
    if (core_ != nullptr)
        first = every;  // torn down by the timer, not inside PipeWire's own callback
    pw_loop_update_timer(pw_.pw_thread_loop_get_loop(loop_), retry_, &first, &every, false);
}

void owc_pipewire_output::on_retry(void *data, uint64_t) {
    auto *self = static_cast<owc_pipewire_output *>(data);
    self->disconnect_locked();
    self->connect_locked();
}

void owc_pipewire_output::on_core_error(void *data, uint32_t id, int, int res, const char *message) {
    auto *self = static_cast<owc_pipewire_output *>(data);
    if (id != PW_ID_CORE)
        return;
    std::string why = res == -EPIPE ? std::string("the connection to PipeWire ended")
                                    : std::string("PipeWire: ") + (message ? message : strerror(-res));
    self->lost_locked(why.c_str());
}

void owc_pipewire_output::on_state_changed(void *data, pw_stream_state, pw_stream_state state, const char *error) {
    auto *self = static_cast<owc_pipewire_output *>(data);
    if (state == PW_STREAM_STATE_ERROR)
        self->lost_locked(error ? error : "the stream failed");
}

void owc_pipewire_output::on_param_changed(void *data, uint32_t id, const spa_pod *param) {
    if (id == SPA_PARAM_Format && param != nullptr)
        static_cast<owc_pipewire_output *>(data)->negotiated_locked();
}

// The format is our one fixed format: ask for MemFd buffers of a frame and
// the header metadata.
void owc_pipewire_output::negotiated_locked() {
    uint8_t pod[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(pod, sizeof pod);
    const spa_pod *params[2];
    params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(int32_t(spec_.sizeimage)), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(int32_t(spec_.bytesperline)),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
    params[1] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(int32_t(sizeof(spa_meta_header)))));
    pw_.pw_stream_update_params(stream_, params, 2);
}

void owc_pipewire_output::on_add_buffer(void *data, pw_buffer *b) {
    static_cast<owc_pipewire_output *>(data)->add_buffer_locked(b);
}

void owc_pipewire_output::add_buffer_locked(pw_buffer *b) {
    auto *m = new (std::nothrow) mapped_buffer;
    b->user_data = m;
    if (m == nullptr)
        return;
    m->buffer = b;
    buffers_.push_back(m);
    // We allocate: datas[0].type holds the types the consumers accept.
    spa_buffer *buf = b->buffer;
    if (buf->n_datas < 1 || (buf->datas[0].type & (1u << SPA_DATA_MemFd)) == 0)
        return;
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const size_t length = size_t((uint64_t(spec_.sizeimage) + page - 1) / page * page);
    m->fd = memfd_create("ondrave-webcam-pipewire", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (m->fd < 0 || ftruncate(m->fd, off_t(length)) != 0 ||
        fcntl(m->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return;
    // Populated here, so that the producer's first write takes no faults.
    void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, m->fd, 0);
    if (p == MAP_FAILED)
        return;
    m->data = static_cast<uint8_t *>(p);
    m->length = length;
    spa_data &d = buf->datas[0];
    d.type = SPA_DATA_MemFd;
    d.flags = SPA_DATA_FLAG_READWRITE;
    d.fd = m->fd;
    d.mapoffset = 0;
    d.maxsize = uint32_t(length);
    d.data = m->data;
}

void owc_pipewire_output::on_remove_buffer(void *data, pw_buffer *b) {
    static_cast<owc_pipewire_output *>(data)->remove_buffer_locked(b);
}

void owc_pipewire_output::remove_buffer_locked(pw_buffer *b) {
    auto *m = static_cast<mapped_buffer *>(b->user_data);
    if (m == nullptr)
        return;
    b->user_data = nullptr;
    m->buffer = nullptr;
    buffers_.erase(std::remove(buffers_.begin(), buffers_.end(), m), buffers_.end());
    if (m != held_)
        delete m;  // else the producer's publish drops it
}

uint8_t *owc_pipewire_output::acquire() {
    if (held_ != nullptr)
        return held_->data;
    pw_.pw_thread_loop_lock(loop_);
    while (stream_ != nullptr) {
        pw_buffer *b = pw_.pw_stream_dequeue_buffer(stream_);
        if (b == nullptr)
            break;
        auto *m = static_cast<mapped_buffer *>(b->user_data);
        if (m != nullptr && m->data != nullptr) {
            held_ = m;
            break;
        }
        // Not one we could map: it stays out of circulation.
    }
    pw_.pw_thread_loop_unlock(loop_);
    return held_ ? held_->data : nullptr;
}

void owc_pipewire_output::publish(uint32_t length, uint64_t seq, uint64_t ts) {
    mapped_buffer *m = held_;
    if (m == nullptr)
        return;
    pw_.pw_thread_loop_lock(loop_);
    held_ = nullptr;
    if (m->buffer == nullptr) {
        delete m;  // removed while the producer wrote into it
    } else {
        spa_buffer *buf = m->buffer->buffer;
        spa_chunk *chunk = buf->datas[0].chunk;
        chunk->offset = 0;
        chunk->size = length;
        chunk->stride = int32_t(spec_.bytesperline);
        chunk->flags = 0;
        if (auto *h = static_cast<spa_meta_header *>(
                spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
            h->flags = 0;
            h->offset = 0;
            h->pts = int64_t(ts);
            h->dts_offset = 0;
            h->seq = seq;
        }
        pw_.pw_stream_queue_buffer(stream_, m->buffer);
        pw_.pw_stream_trigger_process(stream_);
    }
    pw_.pw_thread_loop_unlock(loop_);
}

void owc_pipewire_output::stop() {
    if (loop_ != nullptr && context_ != nullptr) {
        pw_.pw_thread_loop_lock(loop_);
        disconnect_locked();
        if (retry_ != nullptr)
            pw_loop_destroy_source(pw_.pw_thread_loop_get_loop(loop_), retry_);
        pw_.pw_thread_loop_unlock(loop_);
        pw_.pw_thread_loop_stop(loop_);
    }
    delete held_;  // begin without commit before destroy
    held_ = nullptr;
    if (context_ != nullptr)
        pw_.pw_context_destroy(context_);
    if (loop_ != nullptr)
        pw_.pw_thread_loop_destroy(loop_);
}

owc_pipewire_output *owc_pipewire_start(const owc_pipewire_spec &spec) {
    const std::string node = node_name(spec.device);
    uint32_t spa_format = 0;
    std::string why = spa_format_of(spec, spa_format);
    const pipewire_api *api = why.empty() ? load_pipewire(why) : nullptr;
    if (api == nullptr) {
        say("PipeWire camera %s not published: %s", node.c_str(), why.c_str());
        return nullptr;
    }
    auto *out = new (std::nothrow) owc_pipewire_output(*api, spec, spa_format);
    if (out != nullptr && !out->start()) {
        owc_pipewire_stop(out);
        out = nullptr;
    }
    return out;
}

void owc_pipewire_stop(owc_pipewire_output *out) {
    if (out == nullptr)
        return;
    out->stop();
    delete out;
}

uint8_t *owc_pipewire_acquire(owc_pipewire_output *out) {
    return out->acquire();
}

void owc_pipewire_publish(owc_pipewire_output *out, uint32_t length, uint64_t seq, uint64_t ts) {
    out->publish(length, seq, ts);
}

void owc_pipewire_copy(owc_pipewire_output *out, const uint8_t *frame, uint32_t length, uint64_t seq, uint64_t ts) {
    if (uint8_t *dst = out->acquire()) {
        memcpy(dst, frame, length);
        out->publish(length, seq, ts);
    }
}

#else  // built without PipeWire's development files

class owc_pipewire_output {};

owc_pipewire_output *owc_pipewire_start(const owc_pipewire_spec &spec) {
    fprintf(stderr,
            "ondrave-webcam-source: PipeWire camera ondrave_webcam%d not published: this build has no PipeWire "
            "support (libpipewire-0.3-dev was missing)\n",
            spec.device);
    return nullptr;
}
void owc_pipewire_stop(owc_pipewire_output *) {}
uint8_t *owc_pipewire_acquire(owc_pipewire_output *) {
    return nullptr;
}
void owc_pipewire_publish(owc_pipewire_output *, uint32_t, uint64_t, uint64_t) {}
void owc_pipewire_copy(owc_pipewire_output *, const uint8_t *, uint32_t, uint64_t, uint64_t) {}

#endif
