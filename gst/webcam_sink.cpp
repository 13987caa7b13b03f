// SPDX-License-Identifier: LGPL-2.1-or-later
#include "webcam_sink.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include <gst/video/video.h>

#include "ondrave/protocol/frame_layout.h"
#include "ondrave/protocol/paths.h"
#include "ondrave/source.h"
#include "ondrave/protocol/wire.h"

GST_DEBUG_CATEGORY_STATIC(gst_ondrave_webcam_sink_debug);
// The GST_*_OBJECT log macros write to whatever GST_CAT_DEFAULT names, so this must precede their
// first use.
#define GST_CAT_DEFAULT gst_ondrave_webcam_sink_debug

// Start checks the settings, set_caps turns the negotiated format into a source and a plane
// layout, and show_frame copies each buffer into a slot of that source and commits it. Stop
// destroys the source. GObject allocates the instance as zeroed memory and runs no C++
// constructors, so a member that needs one is built in init and destroyed in finalize by hand.
struct _GstOndraveWebcamSink {
    // Must stay the first member: GObject casts the instance pointer to its parent types.
    GstVideoSink parent;

    // Properties, under the object lock.
    gint device;
    gchar *socket_dir;  // nullptr: ONDRAVE_WEBCAM_SOCKET_PATH, as the library reads it
    guint slots;
    gboolean pipewire;   // also a PipeWire camera node
    gchar *camera_name;  // its name there; nullptr: the library's default

    // The streaming thread creates, uses and replaces the source; state
    // changes destroy it once streaming has stopped. The pointer changes
    // under the object lock so that property reads see a live source.
    owc_source *source;
    // Info and layout describe the format the current source was created with: info maps incoming
    // buffers, layout places their planes in a slot.
    GstVideoInfo info;
    owc_frame_layout layout;
    // Written by the streaming thread and read by property queries from other threads, hence
    // atomic.
    std::atomic<guint64> frames_published;
    // The preroll shows a frame that the base class renders again when the
    // pipeline plays: published once, not twice. Compared, never touched.
    bool in_preroll;
    GstBuffer *shown_in_preroll;
};

// GObject reserves property id 0, so the real ids start at 1.
enum {
    PROP_0,
    PROP_DEVICE,
    PROP_SOCKET_DIR,
    PROP_SLOTS,
    PROP_PIPEWIRE,
    PROP_CAMERA_NAME,
    PROP_CONSUMERS,
    PROP_FRAMES_PUBLISHED
};

// Generates the get_type function and the parent class pointer used in finalize, and expects init
// and class_init functions under this exact prefix.
G_DEFINE_TYPE(GstOndraveWebcamSink, gst_ondrave_webcam_sink, GST_TYPE_VIDEO_SINK)

namespace {

// Repeats the upper bound written in the pad template below; change both together.
constexpr guint kMaxSize = 8192;

// Each format listed here needs a case in fourcc_of and a plane order that agrees with
// owc_frame_layout, because show_frame pairs the planes by index.
GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) { YUY2, NV12, I420 }, width = (int) [ 1, 8192 ], "
                    "height = (int) [ 1, 8192 ], framerate = (fraction) [ 0/1, MAX ]"));

// I420 and YU12 are two names for the same plane order: Y, then U, then V. The 0 stands for a
// format outside the pad template.
uint32_t fourcc_of(GstVideoFormat format) {
    switch (format) {
        case GST_VIDEO_FORMAT_YUY2:
            return OWC_FOURCC_YUYV;
        case GST_VIDEO_FORMAT_NV12:
            return OWC_FOURCC_NV12;
        case GST_VIDEO_FORMAT_I420:
            return OWC_FOURCC_YU12;
        default:
            return 0;
    }
}

// The device the library picks from ONDRAVE_WEBCAM_DEVICE: the default of
// the device property.
gint device_from_environment() {
    // Only the device number is wanted here; the path is a by-product and is dropped.
    char path[OWC_PATH_MAX];
    int32_t minor;
    owc_source_socket_path_for(-1, nullptr, path, &minor);
    return minor;
}

// Swaps the pointer under the lock and destroys the old source after it. A property read that
// found the old pointer still holds the lock while using it, so the swap, and with it the
// destruction, waits for that read to end. Passing nullptr just removes the source, and the old
// pointer may itself be null, as on the first caps.
void replace_source(GstOndraveWebcamSink *self, owc_source *source) {
    GST_OBJECT_LOCK(self);
    owc_source *old = self->source;
    self->source = source;
    GST_OBJECT_UNLOCK(self);
    owc_source_destroy(old);  // joins its thread: outside the lock
}

// One copy per plane: GStreamer's stride on one side, ours on the other;
// a single copy when the two agree.
void copy_plane(uint8_t *dst, const owc_plane &plane, const uint8_t *src, gint src_stride) {
    // The smaller of the two widths, so that a row copy neither runs into the next destination row
    // nor reads past the source stride.
    uint32_t row = plane.row_bytes < uint32_t(src_stride) ? plane.row_bytes : uint32_t(src_stride);
    // One block copy needs equal strides and rows without padding. With row_bytes and both strides
    // at 128 and 32 rows, it copies 4096 bytes at once. With a source stride of 132, the loop
    // copies 128 bytes 32 times, stepping 132 in the source and 128 in the slot.
    if (uint32_t(src_stride) == plane.stride && row == plane.stride) {
        memcpy(dst, src, size_t(plane.stride) * plane.rows);
        return;
    }
    for (uint32_t r = 0; r < plane.rows; ++r)
        memcpy(dst + size_t(r) * plane.stride, src + size_t(r) * size_t(src_stride), row);
}

}  // namespace

static void gst_ondrave_webcam_sink_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
    GstOndraveWebcamSink *self = GST_ONDRAVE_WEBCAM_SINK(object);
    // The lock keeps start and set_caps from duplicating a string while it is being freed and
    // replaced here.
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_DEVICE:
            self->device = g_value_get_int(value);
            break;
        case PROP_SOCKET_DIR:
            g_free(self->socket_dir);
            // The sink owns this copy. A null value stays null and selects the default again.
            self->socket_dir = g_value_dup_string(value);
            break;
        case PROP_SLOTS:
            self->slots = g_value_get_uint(value);
            break;
        case PROP_PIPEWIRE:
            self->pipewire = g_value_get_boolean(value);
            break;
        case PROP_CAMERA_NAME:
            g_free(self->camera_name);
            self->camera_name = g_value_dup_string(value);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

static void gst_ondrave_webcam_sink_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
    GstOndraveWebcamSink *self = GST_ONDRAVE_WEBCAM_SINK(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_DEVICE:
            g_value_set_int(value, self->device);
            break;
        case PROP_SOCKET_DIR:
            g_value_set_string(value, self->socket_dir);
            break;
        case PROP_SLOTS:
            g_value_set_uint(value, self->slots);
            break;
        case PROP_PIPEWIRE:
            g_value_set_boolean(value, self->pipewire);
            break;
        case PROP_CAMERA_NAME:
            g_value_set_string(value, self->camera_name);
            break;
        case PROP_CONSUMERS:
            // Called with the lock held so that replace_source cannot destroy the source in the
            // middle of the call. Before the first caps and after stop there is no source, and the
            // answer is 0.
            g_value_set_uint(value, self->source ? owc_source_consumers(self->source) : 0);
            break;
        case PROP_FRAMES_PUBLISHED:
            g_value_set_uint64(value, self->frames_published.load(std::memory_order_relaxed));
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

// Settings that cannot work are refused before any data flows.
static gboolean gst_ondrave_webcam_sink_start(GstBaseSink *sink) {
    GstOndraveWebcamSink *self = GST_ONDRAVE_WEBCAM_SINK(sink);
    // Takes one consistent copy of the settings; the checks below touch the file system and post
    // messages, which should not happen under the object lock.
    GST_OBJECT_LOCK(self);
    gint device = self->device;
    guint slots = self->slots;
    gchar *dir = g_strdup(self->socket_dir);
    GST_OBJECT_UNLOCK(self);

    // The property specs accept any number, so this is where the ranges are enforced.
    if (device < 0 || device > OWC_SOURCE_MAX_DEVICE || slots < 1 || slots > OWC_SOURCE_MAX_SLOTS) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("Device %d with %u slots: the device is 0 to %d, the slots 1 to %d.", device, slots,
                           OWC_SOURCE_MAX_DEVICE, OWC_SOURCE_MAX_SLOTS),
                          (nullptr));
        g_free(dir);
        return FALSE;
    }
    char path[OWC_PATH_MAX];
    int32_t minor;
    owc_socket_path_result r = owc_source_socket_path_for(device, dir, path, &minor);
    gboolean ok = r == OWC_SOCKET_PATH_OK;
    if (!ok) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                          ("Socket directory \"%s\" cannot hold the socket of /dev/video%d: the path %s would be "
                           "longer than %zu bytes.",
                           dir, device, path, sizeof(sockaddr_un::sun_path) - 1),
                          (nullptr));
    } else {
        // The directory is what precedes the last slash: "/tmp/a" gives "/tmp". For "/a" the slash
        // is the first character, and the length of 1 keeps "/" itself.
        const char *slash = strrchr(path, '/');
        std::string parent(path, slash && slash != path ? size_t(slash - path) : 1);
        struct stat st;
        const char *why = nullptr;
        // Creating a socket needs an existing directory with both write and search permission. The
        // tests run in this order so that the message names the first thing that is wrong;
        // strerror is read straight after the failing call, before errno can change.
        if (stat(parent.c_str(), &st) != 0)
            why = strerror(errno);
        else if (!S_ISDIR(st.st_mode))
            why = "not a directory";
        else if (access(parent.c_str(), W_OK | X_OK) != 0)
            why = strerror(errno);
        if (why) {
            GST_ELEMENT_ERROR(
                self, RESOURCE, OPEN_WRITE,
                ("Socket directory %s cannot hold the socket of /dev/video%d: %s.", parent.c_str(), device, why),
                (nullptr));
            ok = FALSE;
        }
    }
    g_free(dir);
    // The count covers one run, from start to stop, and stays readable after stop.
    self->frames_published.store(0, std::memory_order_relaxed);
    return ok;
}

static gboolean gst_ondrave_webcam_sink_stop(GstBaseSink *sink) {
    // Forgotten here because a buffer of the next run may get the same address and would then be
    // skipped as already shown.
    GST_ONDRAVE_WEBCAM_SINK(sink)->shown_in_preroll = nullptr;
    replace_source(GST_ONDRAVE_WEBCAM_SINK(sink), nullptr);
    return TRUE;
}

// The first caps create the source; new caps replace it, so that readers
// see their connection end and find the new format on their next open.
static gboolean gst_ondrave_webcam_sink_set_caps(GstBaseSink *sink, GstCaps *caps) {
    GstOndraveWebcamSink *self = GST_ONDRAVE_WEBCAM_SINK(sink);
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Cannot use caps %" GST_PTR_FORMAT ".", caps), (nullptr));
        return FALSE;
    }
    // The same format sent again keeps the source, so readers stay connected. The comparison
    // covers more than the size: a new frame rate alone also replaces the source. After a failed
    // creation the source is null, so even equal caps try again.
    if (self->source && gst_video_info_is_equal(&info, &self->info))
        return TRUE;

    owc_source_params params;
    owc_source_params_init(&params);
    params.width = guint(GST_VIDEO_INFO_WIDTH(&info));
    params.height = guint(GST_VIDEO_INFO_HEIGHT(&info));
    params.pixelformat = fourcc_of(GST_VIDEO_INFO_FORMAT(&info));
    // A variable rate (0/1) is announced as 30 frames per second.
    params.fps_num = GST_VIDEO_INFO_FPS_N(&info) > 0 ? guint(GST_VIDEO_INFO_FPS_N(&info)) : 30;
    // Numerator and denominator follow the same test, so they come from the same rate: 30000/1001
    // passes unchanged, while 0/1 becomes 30/1.
    params.fps_den = GST_VIDEO_INFO_FPS_N(&info) > 0 ? guint(GST_VIDEO_INFO_FPS_D(&info)) : 1;
    GST_OBJECT_LOCK(self);
    params.device = self->device;
    params.n_slots = self->slots;
    params.pipewire = self->pipewire;
    // Duplicated because set_property may free the originals once the lock is released. The params
    // only borrow these copies, so they must live until owc_source_create has returned.
    gchar *dir = g_strdup(self->socket_dir);
    gchar *name = g_strdup(self->camera_name);
    GST_OBJECT_UNLOCK(self);
    params.socket_dir = dir;
    params.name = name;

    owc_frame_layout layout;
    const char *refusal = owc_frame_size_refusal(params.pixelformat, params.width, params.height);
    // The layout is filled by the last test, which runs only when the earlier ones pass. A refusal
    // here returns before the old source is touched.
    if (params.width > kMaxSize || params.height > kMaxSize || refusal ||
        !owc_frame_layout_of(params.pixelformat, params.width, params.height, &layout)) {
        if (refusal)
            GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                              ("Cannot publish size %ux%u: %s.", params.width, params.height, refusal), (nullptr));
        else
            GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Cannot publish caps %" GST_PTR_FORMAT ".", caps), (nullptr));
        g_free(dir);
        g_free(name);
        return FALSE;
    }

    // The old source goes first: the new one takes over its socket.
    replace_source(self, nullptr);
    char error[OWC_SOURCE_ERROR_MAX];
    owc_source *source = owc_source_create(&params, error, sizeof error);
    g_free(dir);
    g_free(name);
    if (source == nullptr) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE, ("Cannot serve /dev/video%d: %s.", params.device, error),
                          (nullptr));
        return FALSE;
    }
    GST_INFO_OBJECT(self, "serving /dev/video%d on %s as %ux%u", owc_source_device(source),
                    owc_source_socket_path(source), params.width, params.height);
    // Stored before the source is installed, so that a non-null source always comes with its own
    // info and layout.
    self->info = info;
    self->layout = layout;
    replace_source(self, source);
    return TRUE;
}

// The base class's preroll, saved in class_init before the override replaces it.
static GstFlowReturn (*parent_preroll)(GstBaseSink *, GstBuffer *);

// GstVideoSink's preroll calls show_frame just as rendering does. The flag set around the call is
// how show_frame tells the two apart.
static GstFlowReturn gst_ondrave_webcam_sink_preroll(GstBaseSink *sink, GstBuffer *buffer) {
    GstOndraveWebcamSink *self = GST_ONDRAVE_WEBCAM_SINK(sink);
    self->in_preroll = true;
    GstFlowReturn ret = parent_preroll(sink, buffer);
    self->in_preroll = false;
    return ret;
}

static GstFlowReturn gst_ondrave_webcam_sink_show_frame(GstVideoSink *video_sink, GstBuffer *buffer) {
    GstOndraveWebcamSink *self = GST_ONDRAVE_WEBCAM_SINK(video_sink);
    // Preroll of buffer A publishes it and remembers its address. When play renders A again, the
    // address matches: it is cleared and nothing is published, so the count stays at 1. The next
    // buffer B is published and makes it 2.
    if (!self->in_preroll && buffer == self->shown_in_preroll) {
        self->shown_in_preroll = nullptr;
        return GST_FLOW_OK;
    }
    // An ordinary render clears the address, since buffer pools reuse memory and a later frame
    // could arrive at the same place.
    self->shown_in_preroll = self->in_preroll ? buffer : nullptr;
    // Reached when no caps came or when creating the source failed.
    if (self->source == nullptr) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("No caps before the first frame."), (nullptr));
        return GST_FLOW_NOT_NEGOTIATED;
    }
    GstVideoFrame frame;
    // Mapped before a slot is begun, so that a failed mapping leaves no slot half written.
    if (!gst_video_frame_map(&frame, &self->info, buffer, GST_MAP_READ)) {
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Cannot map a frame for reading."), (nullptr));
        return GST_FLOW_ERROR;
    }
    uint32_t capacity;
    // Begin hands out the slot to fill and commit publishes it; all planes must be written in
    // between.
    uint8_t *slot = owc_source_begin(self->source, &capacity, nullptr);
    for (uint32_t i = 0; i < self->layout.n_planes; ++i)
        copy_plane(slot + self->layout.planes[i].offset, self->layout.planes[i],
                   static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, i)),
                   GST_VIDEO_FRAME_PLANE_STRIDE(&frame, i));
    gst_video_frame_unmap(&frame);
    owc_source_commit(self->source, uint32_t(self->layout.sizeimage), 0);
    // Relaxed order is enough: the counter stands alone and no other data is read on the strength
    // of it.
    self->frames_published.fetch_add(1, std::memory_order_relaxed);
    return GST_FLOW_OK;
}

static void gst_ondrave_webcam_sink_finalize(GObject *object) {
    GstOndraveWebcamSink *self = GST_ONDRAVE_WEBCAM_SINK(object);
    // No lock: at finalize no reference is left, so no other thread can be using the instance.
    // After a normal stop the pointer is already null.
    owc_source_destroy(self->source);
    g_free(self->socket_dir);
    g_free(self->camera_name);
    // Pairs with the placement new in init.
    self->frames_published.~atomic();
    // Last, because the parent classes tear down the part of the instance they own.
    G_OBJECT_CLASS(gst_ondrave_webcam_sink_parent_class)->finalize(object);
}

static void gst_ondrave_webcam_sink_class_init(GstOndraveWebcamSinkClass *klass) {
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSinkClass *base_class = GST_BASE_SINK_CLASS(klass);
    GstVideoSinkClass *video_class = GST_VIDEO_SINK_CLASS(klass);

    object_class->set_property = gst_ondrave_webcam_sink_set_property;
    object_class->get_property = gst_ondrave_webcam_sink_get_property;
    object_class->finalize = gst_ondrave_webcam_sink_finalize;
    // GST_PARAM_MUTABLE_READY documents that changes belong in the NULL or READY state; start and
    // set_caps read the values later. The static-strings flag lets GObject keep the literals
    // without copying them.
    auto flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    auto read_only = GParamFlags(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
    g_object_class_install_property(
        object_class, PROP_DEVICE,
        // The ranges are checked at start, so that a value out of range is an
        // element error: a range in the spec would make GObject warn and
        // serve the default device instead. The blurbs name the ranges.
        g_param_spec_int(
            "device", "Device",
            "Device number N of /dev/videoN, 0 to " G_STRINGIFY(
                OWC_SOURCE_MAX_DEVICE) " (default: ONDRAVE_WEBCAM_DEVICE, else 0); another number fails at start",
            G_MININT, G_MAXINT, device_from_environment(), flags));
    g_object_class_install_property(
        object_class, PROP_SOCKET_DIR,
        g_param_spec_string("socket-dir", "Socket directory",
                            "Directory of the socket (default: ONDRAVE_WEBCAM_SOCKET_PATH, else /tmp)", nullptr,
                            flags));
    g_object_class_install_property(object_class, PROP_SLOTS,
                                    g_param_spec_uint("slots", "Slots",
                                                      "Frames the staging area holds, 1 to " G_STRINGIFY(
                                                          OWC_SOURCE_MAX_SLOTS) "; another number fails at start",
                                                      0, G_MAXUINT, OWC_SOURCE_DEFAULT_SLOTS, flags));
    g_object_class_install_property(
        object_class, PROP_PIPEWIRE,
        g_param_spec_boolean("pipewire", "PipeWire",
                             "Also publish the camera as a PipeWire node, ondrave_webcamN, for portal and "
                             "Flatpak applications and browsers",
                             FALSE, flags));
    g_object_class_install_property(
        object_class, PROP_CAMERA_NAME,
        g_param_spec_string("camera-name", "Camera name",
                            "The camera's name in PipeWire (default: Ondrave Virtual Camera)", nullptr, flags));
    g_object_class_install_property(
        object_class, PROP_CONSUMERS,
        g_param_spec_uint("consumers", "Consumers", "Readers connected now", 0, G_MAXUINT, 0, read_only));
    g_object_class_install_property(
        object_class, PROP_FRAMES_PUBLISHED,
        g_param_spec_uint64("frames-published", "Frames published", "Frames published since the element started", 0,
                            G_MAXUINT64, 0, read_only));

    gst_element_class_set_static_metadata(
        element_class, "Ondrave virtual webcam sink", "Sink/Video",
        "Publishes raw video as the frame source of an Ondrave virtual camera: /dev/videoN inside every "
        "application that runs with the preload library. The source starts with the first caps. A caps change "
        "mid-stream restarts it with the new geometry: readers see their connection end and get the new format "
        "when they open the device again.",
        "Ondrave webcam developers");
    gst_element_class_add_static_pad_template(element_class, &sink_template);

    base_class->start = gst_ondrave_webcam_sink_start;
    base_class->stop = gst_ondrave_webcam_sink_stop;
    base_class->set_caps = gst_ondrave_webcam_sink_set_caps;
    // Save first, then override; in the other order parent_preroll would point at our own function
    // and recurse without end.
    parent_preroll = base_class->preroll;
    base_class->preroll = gst_ondrave_webcam_sink_preroll;
    video_class->show_frame = gst_ondrave_webcam_sink_show_frame;

    // Class init runs before the first instance exists, so the category is ready before any
    // instance logs to it.
    GST_DEBUG_CATEGORY_INIT(gst_ondrave_webcam_sink_debug, GST_ONDRAVE_WEBCAM_SINK_NAME, 0,
                            "Ondrave virtual webcam sink");
}

static void gst_ondrave_webcam_sink_init(GstOndraveWebcamSink *self) {
    // GObject does not apply a spec's default to a property without a construct flag, so init sets
    // each value itself. These must agree with the defaults declared in class_init.
    self->device = device_from_environment();
    self->socket_dir = nullptr;
    self->pipewire = FALSE;
    self->camera_name = nullptr;
    self->slots = OWC_SOURCE_DEFAULT_SLOTS;
    self->source = nullptr;
    gst_video_info_init(&self->info);
    memset(&self->layout, 0, sizeof self->layout);
    // Starts the atomic's lifetime in memory that GObject only zeroed.
    new (&self->frames_published) std::atomic<guint64>(0);
    self->in_preroll = false;
    self->shown_in_preroll = nullptr;
}

gboolean gst_ondrave_webcam_sink_register(GstPlugin *plugin) {
    // Rank NONE keeps automatic sink selection from picking this element; a pipeline has to name
    // it.
    return gst_element_register(plugin, GST_ONDRAVE_WEBCAM_SINK_NAME, GST_RANK_NONE, GST_TYPE_ONDRAVE_WEBCAM_SINK);
}
