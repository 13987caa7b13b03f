# SPDX-License-Identifier: LGPL-2.1-or-later
"""ondrave-webcam --pipewire on a private PipeWire: the node as PipeWire's
tools list it, its frames as pipewiresrc receives them beside a V4L2
application under the preload library, and its life beside the daemon's."""

import os
import subprocess
import time

import pytest

from pwrig import LIBRARY, Rig, consecutive, frame_hashes, identify, require_pipewire, require_programs, rig, wait_for  # noqa: F401

np = pytest.importorskip("numpy", reason="numpy is not installed (Debian: python3-numpy)")

# --format, PipeWire's name, bytes per frame
FORMATS = {
    "yuyv": ("YUY2", lambda w, h: w * h * 2),
    "nv12": ("NV12", lambda w, h: w * h * 3 // 2),
    "yu12": ("I420", lambda w, h: w * h * 3 // 2),
}


def raw_frames(rig, fmt, w, h, n):
    """n distinct frames of random bytes in a file for --input, and the frames."""
    size = FORMATS[fmt][1](w, h)
    frames = [np.random.default_rng(k).integers(0, 256, size, dtype=np.uint8).tobytes() for k in range(n)]
    path = os.path.join(rig.dir, "input-%s-%dx%d.raw" % (fmt, w, h))
    with open(path, "wb") as f:
        for frame in frames:
            f.write(frame)
    return path, frames


def caps(fmt, w, h):
    return "video/x-raw,format=%s,width=%d,height=%d" % (FORMATS[fmt][0], w, h)


def test_the_node_is_a_camera_to_pw_dump_and_wpctl(rig):
    src = rig.source("--pipewire", "--device", "3", "--size", "640x480", "--format", "nv12", "--fps", "15",
                     "--name", "Desk Cam")
    assert rig.wait_node("ondrave_webcam3"), rig.log("source")
    node = rig.nodes()["ondrave_webcam3"]
    props = node["info"]["props"]
    expected = {
        "media.class": "Video/Source",
        "media.role": "Camera",
        "media.category": "Capture",
        "node.name": "ondrave_webcam3",
        "node.description": "Desk Cam",
        "node.nick": "Desk Cam",
    }
    assert {k: props.get(k) for k in expected} == expected
    formats = node["info"]["params"].get("EnumFormat")
    assert formats == [{"mediaType": "video", "mediaSubtype": "raw", "format": "NV12",
                        "size": {"width": 640, "height": 480}, "framerate": {"num": 15, "denom": 1}}]
    status = subprocess.run(["wpctl", "status"], env=rig.env, capture_output=True, text=True).stdout
    video = status[status.index("Video"):]
    sources = video[video.index("Sources:"):video.index("Source endpoints:")]
    assert "Desk Cam" in sources, status
    assert rig.stop(src) == 0
    assert rig.log("source") == "", "a published node needs no words"


@pytest.mark.parametrize("fmt,w,h,fps", [
    ("yuyv", 640, 480, 30),
    ("nv12", 1920, 1080, 30),
    ("yu12", 1280, 720, 30),
    ("yuyv", 3840, 2160, 10),
])
def test_pipewiresrc_receives_every_frame_byte_for_byte(rig, fmt, w, h, fps):
    path, frames = raw_frames(rig, fmt, w, h, 5)
    rig.source("--pipewire", "--input", path, "--loop", "--size", "%dx%d" % (w, h), "--format", fmt,
               "--fps", str(fps))
    assert rig.wait_node("ondrave_webcam0"), rig.log("source")
    out = os.path.join(rig.dir, "capture.raw")
    r = rig.capture("ondrave_webcam0", caps(fmt, w, h), 12, out)
    assert r.returncode == 0, r.stderr
    seen = identify(out, len(frames[0]), frame_hashes(frames))
    assert -1 not in seen and consecutive(seen, len(frames)), seen


def test_two_pipewire_consumers_and_a_v4l2_one_at_once(rig):
    require_programs("v4l2-ctl")
    w, h, n = 640, 480, 7
    path, frames = raw_frames(rig, "yuyv", w, h, n)
    rig.source("--pipewire", "--input", path, "--loop", "--size", "%dx%d" % (w, h), "--fps", "20")
    assert rig.wait_node("ondrave_webcam0"), rig.log("source")
    outs = [os.path.join(rig.dir, "c%d.raw" % i) for i in range(3)]
    gst = [subprocess.Popen(["gst-launch-1.0", "-q", "pipewiresrc", "target-object=ondrave_webcam0",
                             "num-buffers=60", "!"] + caps("yuyv", w, h).split() + ["!", "filesink",
                                                                                   "location=" + out],
                            env=rig.env, stderr=subprocess.PIPE) for out in outs[:2]]
    v4l2_env = dict(rig.env, LD_PRELOAD=LIBRARY)
    v4l2 = subprocess.run(["v4l2-ctl", "-d", "/dev/video0", "--stream-mmap", "--stream-count=60",
                           "--stream-to=" + outs[2]], env=v4l2_env, capture_output=True, timeout=60)
    assert v4l2.returncode == 0, v4l2.stderr
    for p in gst:
        assert p.wait(60) == 0, p.stderr.read()
    known = frame_hashes(frames)
    for out in outs:
        seen = identify(out, len(frames[0]), known)
        assert len(seen) == 60 and -1 not in seen and consecutive(seen, n), (out, seen)


def test_without_a_daemon_the_socket_serves_and_one_line_says_why():
    require_pipewire()
    require_programs("v4l2-ctl")
    r = Rig()
    try:
        r.source("--pipewire", "--size", "320x240")
        got = subprocess.run(["v4l2-ctl", "-d", "/dev/video0", "--stream-mmap", "--stream-count=5"],
                             env=dict(r.env, LD_PRELOAD=LIBRARY), capture_output=True, timeout=30)
        assert got.returncode == 0, got.stderr
        assert wait_for(lambda: r.log("source") != "")
        time.sleep(2.5)  # tries again every second, quietly
        lines = r.log("source").splitlines()
        assert len(lines) == 1 and lines[0].startswith(
            "ondrave-webcam-source: PipeWire camera ondrave_webcam0 not published: cannot connect to PipeWire"), lines
    finally:
        r.close()


def test_libpipewire_is_loaded_only_by_a_source_that_asks_for_the_node(rig):
    def maps_libpipewire(p):
        with open("/proc/%d/maps" % p.pid) as f:
            return "libpipewire" in f.read()
    plain = rig.source("--size", "320x240", name="plain")
    node = rig.source("--pipewire", "--size", "320x240", "--device", "1", name="node")
    assert rig.wait_node("ondrave_webcam1"), rig.log("node")
    assert wait_for(lambda: os.path.exists(os.path.join(rig.dir, "ondrave_webcam0.sock")))
    assert not maps_libpipewire(plain) and maps_libpipewire(node)


def test_node_follows_the_source_and_the_daemon(rig):
    first = rig.source("--pipewire", "--size", "320x240", name="first")
    second = rig.source("--pipewire", "--size", "320x240", "--device", "1", name="second")
    assert rig.wait_node("ondrave_webcam0") and rig.wait_node("ondrave_webcam1")

    rig.stop_daemon()
    assert wait_for(lambda: "not published" in rig.log("first"))
    rig.start_daemon()
    assert rig.wait_node("ondrave_webcam0") and rig.wait_node("ondrave_webcam1"), rig.log("first")
    out = os.path.join(rig.dir, "after-restart.raw")
    r = rig.capture("ondrave_webcam0", caps("yuyv", 320, 240), 5, out)
    assert r.returncode == 0 and os.path.getsize(out) == 5 * 320 * 240 * 2, r.stderr
    assert "published as ondrave_webcam0" in rig.log("first").splitlines()[-1]

    assert rig.stop(second) == 0
    assert rig.wait_node("ondrave_webcam1", present=False)
    assert "ondrave_webcam0" in rig.nodes()
    assert rig.stop(first) == 0


PYTHON_CAMERA = """
import sys, time
import numpy as np
from ondrave_webcam import Camera, PixelFormat
frame = np.zeros((240, 320, 2), np.uint8)
with Camera(320, 240, 30, fmt=PixelFormat.YUYV, pipewire=True, name="Python Cam") as cam:
    for k in range(100000):
        frame[...] = k % 251
        cam.send(frame)
        cam.sleep_until_next_frame()
"""


@pytest.mark.parametrize("surface", ["python", "gstreamer"])
def test_python_and_gstreamer_publish_the_node_too(rig, surface):
    if surface == "python":
        env = dict(rig.env, PYTHONPATH=os.path.join(os.path.dirname(__file__), "..", "..", "python"),
                   ONDRAVE_WEBCAM_LIBDIR=os.path.join(os.environ["OWC_BUILD_DIR"], "lib"))
        rig.spawn("producer", ["/usr/bin/python3", "-c", PYTHON_CAMERA], env=env)
        name, uniform = "Python Cam", True
    else:
        env = dict(rig.env, GST_PLUGIN_PATH=os.path.join(os.environ["OWC_BUILD_DIR"], "lib", "gstreamer-1.0"))
        rig.spawn("producer", ["gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
                               "video/x-raw,format=YUY2,width=320,height=240,framerate=30/1", "!",
                               "ondravewebcamsink", "pipewire=true", "camera-name=Pipeline Cam"], env=env)
        name, uniform = "Pipeline Cam", False
    assert rig.wait_node("ondrave_webcam0"), rig.log("producer")
    assert rig.nodes()["ondrave_webcam0"]["info"]["props"]["node.description"] == name
    out = os.path.join(rig.dir, "capture.raw")
    r = rig.capture("ondrave_webcam0", caps("yuyv", 320, 240), 5, out)
    assert r.returncode == 0, r.stderr
    data = np.fromfile(out, np.uint8).reshape(5, -1)
    if uniform:  # each frame one value throughout, as sent
        assert all((f == f[0]).all() for f in data), data[:, :8]
