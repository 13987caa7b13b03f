// SPDX-License-Identifier: LGPL-2.1-or-later
// ondravewebcamsink: a GStreamer video sink that is the frame source of a
// virtual camera. The plugin registers it; ondrave-webcam --media
// registers the same element inside the command.
#pragma once

#include <gst/gst.h>
#include <gst/video/gstvideosink.h>

G_BEGIN_DECLS

#define GST_TYPE_ONDRAVE_WEBCAM_SINK (gst_ondrave_webcam_sink_get_type())
G_DECLARE_FINAL_TYPE(GstOndraveWebcamSink, gst_ondrave_webcam_sink, GST, ONDRAVE_WEBCAM_SINK, GstVideoSink)

#define GST_ONDRAVE_WEBCAM_SINK_NAME "ondravewebcamsink"

gboolean gst_ondrave_webcam_sink_register(GstPlugin *plugin);

G_END_DECLS
