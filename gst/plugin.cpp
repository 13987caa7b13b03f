// SPDX-License-Identifier: LGPL-2.1-or-later
// The GStreamer plugin: libgstondravewebcam.so with one element.
#include "webcam_sink.h"

// GST_PLUGIN_DEFINE expands PACKAGE as the plugin's source module name, so it must be defined
// before that line.
#define PACKAGE "ondrave-webcam"

// A FALSE from the registration makes GStreamer reject the plugin.
static gboolean plugin_init(GstPlugin *plugin) {
    return gst_ondrave_webcam_sink_register(plugin);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, ondravewebcam,
                  "Ondrave virtual webcam: publish video to /dev/videoN of applications run with the preload library",
                  plugin_init, OWC_VERSION, "LGPL", "ondrave-webcam", "https://ondrave.invalid/webcam")
