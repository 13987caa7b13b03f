# SPDX-License-Identifier: LGPL-2.1-or-later
"""Code written for pyvirtualcam, run with `import ondrave_webcam as
pyvirtualcam`: what it relies on, as a table of pyvirtualcam's documented
behaviours, and one of its programs captured by a real client."""

import os
import socket
import subprocess
import sys

import pytest

import ondrave_webcam as pyvirtualcam
from clients import np
from ondrave_webcam import PixelFormat

W, H = 64, 48
BUILD_DIR = os.environ.get("OWC_BUILD_DIR")


def camera(tmp_path, **kwargs):
    return pyvirtualcam.Camera(width=W, height=H, fps=30, socket_dir=str(tmp_path), **kwargs)


def listener(path):
    """A live frame source's socket as seen from outside: it listens."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(path))
    s.listen(1)
    s.setblocking(False)
    return s


def stale(path):
    """The socket file a killed frame source leaves behind."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(path))
    s.close()


def taken_by_another_user(path):
    if os.geteuid() != 0:
        pytest.skip("needs root to leave a socket of another user")
    stale(path)
    os.chown(str(path), 65534, 65534)


# (what happens beside the new camera, the device it must take)
FREE_DEVICE_CASES = [
    ("nothing else", lambda d: None, "/dev/video0"),
    ("a camera of this process on 0", lambda d: camera(d, device=0), "/dev/video1"),
    ("cameras on 0 and 2", lambda d: [camera(d, device=0), camera(d, device=2)], "/dev/video1"),
    ("another program's live source on 0", lambda d: listener(d / "ondrave_webcam0.sock"), "/dev/video1"),
    ("a killed source's socket on 0", lambda d: stale(d / "ondrave_webcam0.sock"), "/dev/video0"),
    ("another user's socket on 0", lambda d: taken_by_another_user(d / "ondrave_webcam0.sock"), "/dev/video1"),
]


@pytest.mark.parametrize("name, beside, expected", FREE_DEVICE_CASES, ids=[c[0] for c in FREE_DEVICE_CASES])
def test_device_none_takes_the_lowest_free_device(tmp_path, monkeypatch, name, beside, expected):
    monkeypatch.delenv("ONDRAVE_WEBCAM_DEVICE", raising=False)
    others = beside(tmp_path)
    try:
        with camera(tmp_path) as cam:
            assert cam.device == expected
            assert cam.socket_path == str(tmp_path / ("ondrave_webcam%s.sock" % expected[len("/dev/video") :]))
        if isinstance(others, socket.socket):  # never connected to: no handshake started
            with pytest.raises(BlockingIOError):
                others.accept()
    finally:
        for other in others if isinstance(others, list) else [others]:
            if other is not None:
                other.close()


def test_device_none_follows_the_environment_when_it_names_one(tmp_path, monkeypatch):
    monkeypatch.setenv("ONDRAVE_WEBCAM_DEVICE", "5")
    with camera(tmp_path) as cam:
        assert cam.device == "/dev/video5"


def frame(shape, dtype=np.uint8):
    return np.zeros(shape, dtype)


# pyvirtualcam's documented behaviours: (name, what to do, the result or
# the exception it gives).
BEHAVIOURS = [
    ("str of a format is its name", lambda d: [str(f) for f in PixelFormat], [f.value for f in PixelFormat]),
    ("a format formats as its name", lambda d: "%s/%s" % (PixelFormat.RGB, PixelFormat.NV12), "RGB/NV12"),
    ("arguments after fps are keyword-only", lambda d: pyvirtualcam.Camera(W, H, 30, PixelFormat.RGB), TypeError),
    ("a frame of another dtype", lambda d: camera(d).send(frame((H, W, 3), np.uint16)), TypeError),
    ("a frame of another shape", lambda d: camera(d).send(frame((H, W, 4))), ValueError),
    ("YUYV as H x 2W, pyvirtualcam's shape", lambda d: camera(d, fmt=PixelFormat.YUYV).send(frame((H, W * 2))), None),
    ("the frame shape of a format", lambda d: pyvirtualcam.camera.FRAME_SHAPES[PixelFormat.NV12](W, H), (H * 3 // 2, W)),
    ("a wrong shape is no TypeError", lambda d: isinstance(_raised(camera(d).send, frame((H, W))), TypeError), False),
    ("a device name that is not ours", lambda d: camera(d, device="OBS Virtual Camera"), RuntimeError),
    ("a device number out of range", lambda d: camera(d, device="/dev/video256"), RuntimeError),
    ("a device another source serves", lambda d: [camera(d, device=3), camera(d, device="/dev/video3")], RuntimeError),
    ("an unknown backend", lambda d: camera(d, backend="v4l2loopback"), KeyError),
    ("an unknown keyword reaches the backend", lambda d: camera(d, mirror=True), RuntimeError),
    ("the backend names it", lambda d: str(_raised(camera, d, mirror=True, flip=1)), "'ondrave' backend: unknown keyword arguments flip, mirror"),
    ("the one backend listed", lambda d: list(pyvirtualcam.camera.BACKENDS), ["ondrave"]),
    ("the camera names its backend", lambda d: camera(d, backend="ondrave").backend, "ondrave"),
    ("a registered backend is listed", lambda d: _registered("mine"), ["ondrave", "mine"]),
    ("native_fmt keeps YUYV by default", lambda d: camera(d).native_fmt, PixelFormat.YUYV),
    ("an FPSCounter starts at 0", lambda d: pyvirtualcam.util.FPSCounter(30).avg_fps, 0.0),
    ("fourccs as pyvirtualcam.util encodes them", lambda d: pyvirtualcam.util.encode_fourcc("YUYV"), 0x56595559),
]


def _raised(call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except Exception as e:
        return e
    return None


def _registered(name):
    backends = pyvirtualcam.camera.BACKENDS
    pyvirtualcam.camera.register_backend(name, object)
    try:
        return list(backends)
    finally:
        del backends[name]


@pytest.mark.parametrize("name, action, expected", BEHAVIOURS, ids=[b[0] for b in BEHAVIOURS])
def test_behaves_as_pyvirtualcam(tmp_path, monkeypatch, name, action, expected):
    monkeypatch.delenv("ONDRAVE_WEBCAM_DEVICE", raising=False)
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            action(tmp_path)
    else:
        assert action(tmp_path) == expected


# What pyvirtualcam's Linux backend delivers for each input format (UYVY:
# YUYV here, the 4:2:2 layout this camera delivers).
PYVIRTUALCAM_NATIVE = [
    ("RGB", "I420"),
    ("BGR", "I420"),
    ("GRAY", "I420"),
    ("I420", "I420"),
    ("NV12", "NV12"),
    ("YUYV", "YUYV"),
    ("UYVY", "YUYV"),
]


@pytest.mark.parametrize("fmt, native", PYVIRTUALCAM_NATIVE)
def test_native_fmt_none_answers_as_pyvirtualcam(tmp_path, fmt, native):
    with camera(tmp_path, fmt=PixelFormat[fmt], native_fmt=None) as cam:
        assert cam.native_fmt is PixelFormat[native]


def test_fps_counter_measures_the_rate_of_the_last_second(monkeypatch):
    """20 frames a second for two seconds, then 40 for one: the last second's."""
    clock = [0.0]
    monkeypatch.setattr(pyvirtualcam.util.time, "perf_counter", lambda: clock[0])
    counter = pyvirtualcam.util.FPSCounter(40)
    for step in [0.05] * 40 + [0.025] * 40:
        clock[0] += step
        counter.measure()
    assert counter.avg_fps == pytest.approx(40.0)


# pyvirtualcam's own first example, word for word but for its import line.
PYVIRTUALCAM_EXAMPLE = """
import colorsys
import numpy as np
import pyvirtualcam

with pyvirtualcam.Camera(width=1280, height=720, fps=20) as cam:
    print(f'Using virtual camera: {cam.device}', flush=True)
    frame = np.zeros((cam.height, cam.width, 3), np.uint8)  # RGB
    while True:
        h, s, v = (cam.frames_sent % 100) / 100, 1.0, 1.0
        r, g, b = colorsys.hsv_to_rgb(h, s, v)
        frame[:] = (r * 255, g * 255, b * 255)
        cam.send(frame)
        cam.sleep_until_next_frame()
"""


@pytest.mark.skipif(not BUILD_DIR, reason="run through ctest, which names the build tree")
def test_a_pyvirtualcam_program_runs_unchanged_and_ffmpeg_captures_it(tmp_path):
    ffmpeg = subprocess.run(["which", "ffmpeg"], capture_output=True, text=True).stdout.strip()
    if not ffmpeg:
        pytest.skip("ffmpeg is not installed")
    script = PYVIRTUALCAM_EXAMPLE.replace("import pyvirtualcam", "import ondrave_webcam as pyvirtualcam")
    env = dict(os.environ, ONDRAVE_WEBCAM_SOCKET_PATH=str(tmp_path))
    env.pop("ONDRAVE_WEBCAM_DEVICE", None)
    program = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE, text=True)
    try:
        line = program.stdout.readline()
        assert line.startswith("Using virtual camera: /dev/video"), line
        device = line.split(": ", 1)[1].strip()
        number = device[len("/dev/video") :]
        capture = subprocess.run(
            [os.path.join(BUILD_DIR, "bin", "ondrave-webcam"), "--quiet", "--no-source", "--device", number,
             "--socket-dir", str(tmp_path), "--", ffmpeg, "-loglevel", "error", "-f", "v4l2", "-i", device,
             "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
            capture_output=True,
            timeout=60,
        )
    finally:
        program.kill()
        program.wait()
    assert capture.returncode == 0, capture.stderr
    pixels = np.frombuffer(capture.stdout, np.uint8).reshape(720, 1280, 3).astype(int)
    # One colour of full saturation and value: a channel at 255, one at 0.
    colour = pixels[360, 640]
    assert np.abs(pixels - colour).max() <= 2
    assert colour.max() >= 250 and colour.min() <= 5, colour
