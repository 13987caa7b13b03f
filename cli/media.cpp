// SPDX-License-Identifier: LGPL-2.1-or-later
#include "media.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include "ondrave/protocol/frame_layout.h"
#include "webcam_sink.h"

namespace owc::cli {
namespace {

// Plays a file, a URI, the screen or a camera device into the webcam sink, which serves the
// frames. create() initialises GStreamer and has build() put the pipeline together; start() brings
// it up, and poll() is then called repeatedly to move it along and report how it ends. Decoders
// show their streams only once data flows, so link_decoded() joins the video while the pipeline is
// already starting. That happens on GStreamer's streaming threads, which is why video_linked is
// atomic and the missing-plugin lists sit behind a mutex.
const char *gst_format_name(uint32_t fourcc) {
    return fourcc == OWC_FOURCC_YUYV ? "YUY2" : fourcc == OWC_FOURCC_NV12 ? "NV12" : "I420";
}

// stat() follows symbolic links, so a link under /dev to a camera node counts as well. A path
// there that is no character device is treated as a file.
bool is_device(const std::string &path) {
    struct stat st;
    return path.rfind("/dev/", 0) == 0 && stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// Works in tenths of a second: 62300000000 ns gives 623 tenths, of which 623 / 600 is 1 minute, 62
// % 60 is 2 seconds and 623 % 10 is the last digit, so "0:01:02.3". A negative time is GStreamer's
// "unknown" and shows as "-".
std::string clock_text(gint64 ns) {
    if (ns < 0)
        return "-";
    uint64_t tenths = uint64_t(ns) / 100000000u;
    char text[32];
    snprintf(text, sizeof text, "%llu:%02llu:%02llu.%llu", static_cast<unsigned long long>(tenths / 36000),
             static_cast<unsigned long long>(tenths / 600 % 60), static_cast<unsigned long long>(tenths / 10 % 60),
             static_cast<unsigned long long>(tenths % 10));
    return text;
}

// Prints each missing element by name, so build() can ask for all of them first and then give one
// general error.
GstElement *make(const char *factory) {
    GstElement *e = gst_element_factory_make(factory, nullptr);
    if (e == nullptr)
        fprintf(stderr, "ondrave-webcam: the GStreamer element %s is missing\n", factory);
    return e;
}

// The Debian package that holds the GStreamer plugin for what is missing,
// by the start of its installer detail's last field: most containers are
// in plugins-good, most codecs in the libav plugin.
struct plugin_package {
    const char *what;
    const char *package;
};
// The first match wins, so the container types must stay above "decoder-", which is a prefix of
// them too. "decoder-video/x-h264" matches none of the containers and gets the libav package.
constexpr plugin_package kPluginPackages[] = {
    {"decoder-video/quicktime", "gstreamer1.0-plugins-good"},
    {"decoder-video/x-matroska", "gstreamer1.0-plugins-good"},
    {"decoder-video/webm", "gstreamer1.0-plugins-good"},
    {"decoder-video/x-msvideo", "gstreamer1.0-plugins-good"},
    {"decoder-video/mpegts", "gstreamer1.0-plugins-bad"},
    {"decoder-video/x-av1", "gstreamer1.0-plugins-bad"},
    {"decoder-", "gstreamer1.0-libav"},
    {"", "gstreamer1.0-plugins-good"},
};

// "GStreamer has no H.264 (High Profile) decoder (as root: apt-get install
// gstreamer1.0-libav)", from a missing-plugin message's description and
// installer detail.
std::string missing_plugin_text(const char *description, const std::string &detail) {
    // Without a '|' rfind() gives npos, and npos + 1 wraps to 0, so the whole detail is used.
    const std::string what = detail.substr(detail.rfind('|') + 1);
    const char *package = "";
    for (const plugin_package &p : kPluginPackages) {
        if (what.rfind(p.what, 0) == 0) {
            package = p.package;
            break;
        }
    }
    return std::string("GStreamer has no ") + (description ? description : what.c_str()) +
           " (as root: apt-get install " + package + ")";
}

}  // namespace

// Everything that touches GStreamer types, kept out of media.h. Its address is handed to the pad,
// bus and probe callbacks, so it must not move while the pipeline exists.
struct media_player::impl {
    // Only a reference: the options must outlive the player.
    const options &o;
    GstElement *pipeline = nullptr;
    GstElement *sink = nullptr;
    GstElement *convert_head = nullptr;  // where decoded video goes in
    GstBus *bus = nullptr;
    bool live = false;
    bool playing = false;
    // Set once --frames is reached, so that poll() reports it a single time.
    bool frames_done = false;
    std::atomic<bool> video_linked{false};
    // What the decoders found missing, as posted from streaming threads:
    // the error that follows says only that a plugin is missing.
    mutable std::mutex missing_lock;
    std::vector<std::string> missing_video, missing_other;

    explicit impl(const options &opts) : o(opts) {}
    ~impl() {
        // The order matters: first no new callbacks into this object, then the NULL state, which
        // stops the streaming threads, and only then the references go. Each member is checked
        // because build() can give up before it has set the bus.
        if (bus)
            gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
        if (bus)
            gst_object_unref(bus);
    }

    std::string build(const std::string &socket_dir);
    void link_decoded(GstPad *pad);
    std::string error_text(GstMessage *m) const;
    // Valid only after build() has succeeded, since it reads the sink.
    uint64_t frames() const {
        guint64 n = 0;
        g_object_get(sink, "frames-published", &n, nullptr);
        return n;
    }

    static void on_pad_added(GstElement *, GstPad *pad, gpointer self) { static_cast<impl *>(self)->link_decoded(pad); }
    // Runs in the thread that posts the message, before it is queued. The filtered pops in start()
    // and poll() throw away the message types they don't ask for, so a missing-plugin message
    // would be lost if it were not noted here. PASS still lets every message through to the bus.
    static GstBusSyncReply on_message(GstBus *, GstMessage *m, gpointer self) {
        if (gst_is_missing_plugin_message(m))
            static_cast<impl *>(self)->note_missing(m);
        return GST_BUS_PASS;
    }
    void note_missing(GstMessage *m) {
        gchar *description = gst_missing_plugin_message_get_description(m);
        gchar *detail = gst_missing_plugin_message_get_installer_detail(m);
        const std::string text = missing_plugin_text(description, detail ? detail : "");
        // "decoder-video/x-h264" counts as video and "decoder-audio/mpeg" does not. error_text()
        // prefers the video ones, since a missing sound decoder does not explain a missing
        // picture.
        const bool video = detail && strstr(detail, "-video/") != nullptr;
        g_free(description);
        g_free(detail);
        // Taken only for the insertion; the text is made outside the lock.
        std::lock_guard<std::mutex> hold(missing_lock);
        (video ? missing_video : missing_other).push_back(text);
    }
    // Passes --frames frames, then nothing: frames reach the sink one at a
    // time, so its count is exact here.
    static GstPadProbeReturn limit_frames(GstPad *, GstPadProbeInfo *, gpointer self) {
        impl *p = static_cast<impl *>(self);
        // With --frames 3 the buffers that find 0, 1 or 2 published pass, and the one that finds 3
        // is dropped. Dropping keeps the stream running, so the sink goes on serving.
        return p->frames() >= p->o.frames ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    }
};

// Returns "" or a one-line reason. After a failure the object can only be destroyed; the
// destructor copes with a half-built pipeline.
std::string media_player::impl::build(const std::string &socket_dir) {
    pipeline = gst_pipeline_new("media");
    GstElement *source = nullptr, *decode = nullptr;
    const std::string &m = o.media;
    if (m == "screen") {
        const char *display = getenv("DISPLAY");
        if (display == nullptr || *display == '\0')
            return "--media screen needs a display, and DISPLAY is not set";
        source = make("ximagesrc");
        // Take the whole screen for each frame instead of only the areas X reports as changed.
        if (source)
            g_object_set(source, "use-damage", FALSE, nullptr);
        live = true;
    } else if (is_device(m)) {
        source = make("v4l2src");
        // A camera may deliver compressed frames such as JPEG, so its output goes through a
        // decoder like a file's.
        decode = make("decodebin");
        if (source)
            g_object_set(source, "device", m.c_str(), nullptr);
        live = true;
    } else {
        source = make("uridecodebin");
        if (source) {
            // A plain file name becomes a file URI, which is the only form uridecodebin takes.
            gchar *uri = gst_uri_is_valid(m.c_str()) ? g_strdup(m.c_str()) : gst_filename_to_uri(m.c_str(), nullptr);
            g_object_set(source, "uri", uri, nullptr);
            g_free(uri);
        }
    }
    GstElement *rate = make("videorate"), *scale = make("videoscale"), *convert = make("videoconvert");
    GstElement *filter = make("capsfilter");
    sink = make(GST_ONDRAVE_WEBCAM_SINK_NAME);
    // Nothing below checks these pointers again. decode is required just for a camera device, the
    // one source that has a separate decoder.
    if (!source || !rate || !scale || !convert || !filter || !sink || (live && m != "screen" && !decode))
        return "cannot build the media pipeline (see above)";

    GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, gst_format_name(o.fourcc), nullptr);
    if (o.size_given) {
        // The casts matter: these are variable arguments, and G_TYPE_INT reads an int.
        gst_caps_set_simple(caps, "width", G_TYPE_INT, int(o.width), "height", G_TYPE_INT, int(o.height), nullptr);
    } else {
        // The media's own size, scaled to the nearest one the camera serves
        // (owc_frame_size_refusal): an even width, and an even height for
        // NV12 and YU12.
        GValue even = G_VALUE_INIT;
        g_value_init(&even, GST_TYPE_INT_RANGE);
        gst_value_set_int_range_step(&even, 2, 8192, 2);
        gst_caps_set_value(caps, "width", &even);
        // YUYV shares colour between neighbouring pixels in a row only, so an odd height is fine
        // there. The other two formats also share it between rows.
        if (o.fourcc != OWC_FOURCC_YUYV)
            gst_caps_set_value(caps, "height", &even);
        g_value_unset(&even);
    }
    // Without --fps the caps leave the rate open, and the media keeps its own.
    if (o.fps_given)
        gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, int(o.fps_num), int(o.fps_den), nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    // The filter holds its own reference by now.
    gst_caps_unref(caps);

    if (o.device >= 0)
        g_object_set(sink, "device", int(o.device), nullptr);
    if (!socket_dir.empty())
        g_object_set(sink, "socket-dir", socket_dir.c_str(), nullptr);
    if (o.pipewire)
        g_object_set(sink, "pipewire", TRUE, "camera-name", o.name.empty() ? nullptr : o.name.c_str(), nullptr);
    // Nothing is published before the first reader (see poll), and a late
    // frame is still a frame: every one of them reaches the camera.
    g_object_set(sink, "show-preroll-frame", FALSE, "max-lateness", gint64(-1), "qos", FALSE, nullptr);

    // Elements can be linked only inside a common parent, so they are added first. The bin then
    // owns them.
    gst_bin_add_many(GST_BIN(pipeline), source, rate, scale, convert, filter, sink, nullptr);
    if (decode)
        gst_bin_add(GST_BIN(pipeline), decode);
    // The filter comes after the converters, so that its caps make them change rate, size and
    // format to what the sink is to get.
    if (!gst_element_link_many(rate, scale, convert, filter, sink, nullptr))
        return "cannot link the media pipeline";
    convert_head = rate;
    // The element whose pads appear late: decodebin for a camera, uridecodebin for a file or URI.
    // The screen source has its pad from the start and is linked directly below.
    GstElement *dynamic = decode ? decode : m == "screen" ? nullptr : source;
    if (decode && !gst_element_link(source, decode))
        return "cannot link " + m + " to a decoder";
    if (dynamic)
        g_signal_connect(dynamic, "pad-added", G_CALLBACK(on_pad_added), this);
    else if (!gst_element_link(source, rate))
        return "cannot link the screen source";

    if (o.frames) {
        GstPad *pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, limit_frames, this, nullptr);
        gst_object_unref(pad);
    }
    bus = gst_element_get_bus(pipeline);
    // Installed before start() changes the state, so no early message is missed.
    gst_bus_set_sync_handler(bus, on_message, this, nullptr);
    return {};
}

// The first video stream goes to the camera; other streams (sound,
// subtitles, a second video) are left unlinked, which decodebin allows.
void media_player::impl::link_decoded(GstPad *pad) {
    // A new pad may not have settled its caps yet; then what it could carry tells the kind of
    // stream.
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr)
        caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    bool video = s && g_str_has_prefix(gst_structure_get_name(s), "video/");
    // s points into caps, so it must not be used after this.
    gst_caps_unref(caps);
    // Two pads can arrive on different threads; exchange() lets just one of them go on. A pad that
    // is not video never touches the flag.
    if (!video || video_linked.exchange(true))
        return;
    GstPad *head = gst_element_get_static_pad(convert_head, "sink");
    // Gives the place back, so that a later video pad can still be linked.
    if (gst_pad_link(pad, head) != GST_PAD_LINK_OK)
        video_linked = false;
    gst_object_unref(head);
}

// Leaves the message to the caller, who must unref it.
std::string media_player::impl::error_text(GstMessage *m) const {
    GError *err = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(m, &err, &debug);
    std::string text = err ? err->message : "unknown error";
    if (err && (g_error_matches(err, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN) ||
                g_error_matches(err, GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND))) {
        std::lock_guard<std::mutex> hold(missing_lock);
        // Only the first entry is shown, to keep the reason to one line.
        const std::vector<std::string> &missing = missing_video.empty() ? missing_other : missing_video;
        if (!missing.empty())
            text = missing.front();
    }
    // Our sink speaks for itself; anything else is about the media.
    if (GST_MESSAGE_SRC(m) != GST_OBJECT(sink))
        text = o.media + ": " + text;
    if (err)
        g_error_free(err);
    g_free(debug);
    return text;
}

std::unique_ptr<media_player> media_player::create(const options &o, const std::string &socket_dir,
                                                   std::string &error) {
    // GStreamer must be initialised before the two calls after it.
    gst_init(nullptr, nullptr);
    gst_pb_utils_init();
    gst_ondrave_webcam_sink_register(nullptr);
    auto p = std::make_unique<impl>(o);
    error = p->build(socket_dir);
    // p goes out of scope here and takes down whatever build() had set up.
    if (!error.empty())
        return nullptr;
    // The constructor is private, so make_unique cannot call it.
    return std::unique_ptr<media_player>(new media_player(std::move(p)));
}

media_player::media_player(std::unique_ptr<impl> p) : impl_(std::move(p)) {}
// Defined here because unique_ptr needs the complete impl to delete it.
media_player::~media_player() = default;

std::string media_player::start(const volatile sig_atomic_t &stop) {
    impl &p = *impl_;
    // A file waits, prerolled, for its first reader; a live source runs.
    if (gst_element_set_state(p.pipeline, p.live ? GST_STATE_PLAYING : GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        // Takes the cause if it is already on the bus, without waiting for one.
        GstMessage *m = gst_bus_pop_filtered(p.bus, GST_MESSAGE_ERROR);
        std::string why = m ? p.error_text(m) : p.o.media + ": cannot be played";
        if (m)
            gst_message_unref(m);
        return why;
    }
    p.playing = p.live;
    // Wakes at least every 100 ms to look at stop. A stop signal also ends in "", so the caller
    // goes on to its own loop and leaves from there.
    while (!stop) {
        GstMessage *m = gst_bus_timed_pop_filtered(
            p.bus, 100 * GST_MSECOND, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_EOS));
        if (m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
            std::string why = p.error_text(m);
            gst_message_unref(m);
            return why;
        }
        // The end came before any preroll, so no picture reached the sink.
        if (m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
            gst_message_unref(m);
            return p.o.media + ": no video in it";
        }
        bool prerolled = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_ASYNC_DONE;
        if (m)
            gst_message_unref(m);
        // A file is ready when it has prerolled with a video linked. A live source may never
        // preroll, so its first published frame counts as well.
        if (prerolled ? p.video_linked || p.live : p.live && p.frames() > 0)
            return {};
        if (prerolled)
            return p.o.media + ": no video in it";
    }
    return {};
}

media_player::state media_player::poll(uint32_t timeout_ms) {
    impl &p = *impl_;
    // PipeWire's consumers are not counted: with its node, play at once.
    if (!p.playing && (consumers() > 0 || p.o.pipewire)) {
        // Until now a file has stood at its first frame, so the first reader sees it from the
        // beginning.
        gst_element_set_state(p.pipeline, GST_STATE_PLAYING);
        p.playing = true;
    }
    // Reported once; later calls return playing, so a caller with a COMMAND can keep polling while
    // the last frame stays up.
    if (!p.frames_done && p.o.frames && p.frames() >= p.o.frames) {
        p.frames_done = true;
        return state::frames_done;
    }
    GstMessage *m = gst_bus_timed_pop_filtered(p.bus, timeout_ms * GST_MSECOND,
                                               GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    if (m == nullptr)
        return state::playing;
    state s = state::playing;
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        fprintf(stderr, "ondrave-webcam: %s\n", p.error_text(m).c_str());
        s = state::failed;
    } else if (p.o.loop && !p.live) {
        // Only EOS gets here. The flushing seek clears the end-of-stream state and play goes on
        // without leaving PLAYING, so the device stays served.
        if (!gst_element_seek_simple(p.pipeline, GST_FORMAT_TIME,
                                     GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0)) {
            fprintf(stderr, "ondrave-webcam: %s: cannot return to the start\n", p.o.media.c_str());
            s = state::failed;
        }
    } else {
        // The probe drops frames past --frames but the media still runs to its end. That end must
        // not close the camera for COMMAND, so it is not reported.
        s = p.frames_done ? state::playing : state::ended;
    }
    gst_message_unref(m);
    return s;
}

void media_player::stop() {
    // Returns to a state with no streaming threads; the destructor may set it again without
    // effect.
    gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
}

int32_t media_player::device() const {
    gint device = 0;
    g_object_get(impl_->sink, "device", &device, nullptr);
    return device;
}

uint64_t media_player::frames() const {
    return impl_->frames();
}

uint32_t media_player::consumers() const {
    guint n = 0;
    g_object_get(impl_->sink, "consumers", &n, nullptr);
    return n;
}

std::string media_player::position() const {
    if (!impl_->playing)
        return "waiting for a reader";
    // A query that fails leaves -1, which clock_text() shows as "-". A live source has no length,
    // so only its running time is given.
    gint64 pos = -1, duration = -1;
    gst_element_query_position(impl_->pipeline, GST_FORMAT_TIME, &pos);
    gst_element_query_duration(impl_->pipeline, GST_FORMAT_TIME, &duration);
    return impl_->live ? clock_text(pos) : clock_text(pos) + " / " + clock_text(duration);
}

}  // namespace owc::cli
