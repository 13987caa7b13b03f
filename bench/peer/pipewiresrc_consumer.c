// SPDX-License-Identifier: LGPL-2.1-or-later
/* The PipeWire application of the PipeWire-node benchmark: pipewiresrc
 * target-object=NODE into an appsink, reading the stamp frame_stamp.h
 * describes from every frame (latency = the time the sample arrives minus
 * the stamp; gaps in the sequence are missed frames).
 *
 * Usage: pipewiresrc_consumer [--frames N] [--warmup N] [--timeout S] NODE
 * Prints "RESULT frames=N fps=F lat_med_us=M lat_p99_us=P missed=K
 * cpu_ms_per_frame=C" (C: this process, measured frames only). */
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "frame_stamp.h"

// Plays one PipeWire node through a GStreamer pipeline and measures how late its stamped frames
// arrive. The main loop pulls samples from the appsink one at a time, takes the arrival time
// before touching the buffer, then reads a stamp and a sequence number from its first 16 bytes.
// Warm-up samples only keep the sequence current; later ones fill the latency array and set the
// time and CPU marks. After the loop the array is sorted, because the median and the 99th
// percentile are read by index.
static double cpu_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Compares instead of subtracting, since a 64-bit difference does not fit the int that qsort
// expects.
static int cmp_u64(const void *a, const void *b) {
    uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    int frames = 150, warmup = 10, timeout_s = 30, i = 1;
    gst_init(&argc, &argv);
    // Options are taken in pairs while a value follows, so the node name must come last: with
    // "--frames 100 NODE", i ends at 3, which is argc - 1.
    for (; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--frames"))
            frames = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--warmup"))
            warmup = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--timeout"))
            timeout_s = atoi(argv[i + 1]);
        else
            break;
    }
    // At least two frames are needed, because the frame rate is computed from the intervals
    // between them.
    if (i != argc - 1 || frames < 2) {
        fprintf(stderr, "usage: pipewiresrc_consumer [--frames N] [--warmup N] [--timeout S] NODE\n");
        return 2;
    }
    /* Raw caps after pipewiresrc: without them WirePlumber 0.4 does not link
     * the stream. */
    gchar *desc = g_strdup_printf(
        "pipewiresrc target-object=%s ! video/x-raw ! "
        "appsink name=sink sync=false max-buffers=4 drop=false",
        argv[i]);
    GError *err = NULL;
    GstElement *pipe = gst_parse_launch(desc, &err);
    g_free(desc);
    if (pipe == NULL) {
        fprintf(stderr, "pipewiresrc_consumer: %s\n", err ? err->message : "cannot make the pipeline");
        return 1;
    }
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipe), "sink");
    gst_element_set_state(pipe, GST_STATE_PLAYING);

    uint64_t *lat = calloc((size_t)frames, sizeof *lat);
    uint64_t last_seq = 0, missed = 0, t_first = 0, t_last = 0;
    double c0 = 0;
    int n = 0, got = 0;
    while (n < frames) {
        GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), (GstClockTime)timeout_s * GST_SECOND);
        // Taken before mapping, so the latency leaves out the time spent reading the buffer.
        const uint64_t t = stamp_now_ns();
        if (s == NULL) {
            fprintf(stderr, "pipewiresrc_consumer: no frame within %d s (after %d)\n", timeout_s, got);
            break;
        }
        GstBuffer *buf = gst_sample_get_buffer(s);
        GstMapInfo mi;
        if (buf && gst_buffer_map(buf, &mi, GST_MAP_READ)) {
            if (mi.size >= 16) {
                uint64_t stamp, seq;
                memcpy(&stamp, mi.data, 8);
                memcpy(&seq, mi.data + 8, 8);
                if (got >= warmup) {
                    if (n == 0) {
                        t_first = t;
                        c0 = cpu_s();
                    }
                    // Both times must come from the same clock for this difference to mean
                    // anything.
                    lat[n++] = t - stamp;
                    // Zero means no earlier frame. After 7, a 10 adds 2 missed; a repeated or
                    // lower number adds nothing.
                    if (last_seq && seq > last_seq + 1)
                        missed += seq - last_seq - 1;
                    t_last = t;
                }
                // Updated during warm-up too, so a gap just before the first measured frame is
                // counted.
                last_seq = seq;
            }
            gst_buffer_unmap(buf, &mi);
        }
        // Counts every sample pulled, even one too small to hold a stamp, while n counts measured
        // frames only.
        got++;
        gst_sample_unref(s);
    }
    const double c1 = cpu_s();
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipe);
    // A timeout after two or more measured frames still gives a result, with the smaller count
    // printed.
    if (n < 2) {
        printf("RESULT frames=%d error=no_frames\n", n);
        return 1;
    }
    qsort(lat, (size_t)n, sizeof *lat, cmp_u64);
    // n frames span n - 1 intervals. For 150 frames the median is index 75 and the 99th percentile
    // is index 148, from 148.5 cut down.
    printf("RESULT frames=%d fps=%.2f lat_med_us=%.1f lat_p99_us=%.1f missed=%llu cpu_ms_per_frame=%.3f\n", n,
           (n - 1) / ((double)(t_last - t_first) / 1e9), lat[n / 2] / 1e3, lat[(size_t)(n * 0.99)] / 1e3,
           (unsigned long long)missed, (c1 - c0) * 1000 / n);
    free(lat);
    return 0;
}
