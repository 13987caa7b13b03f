# SPDX-License-Identifier: LGPL-2.1-or-later
"""What send() and Camera() refuse, how they say it, and that a refusal
publishes nothing."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

import ondrave_webcam
from clients import np, Client, max_difference, needs_v4l2_ctl, random_frame, reference

W, H = 64, 48

# (name, fmt, bad frame, words the message must contain: expected, given)
REFUSED_FRAMES = [
    ("wrong shape", "RGB", np.zeros((H, W, 4), np.uint8), ["(48, 64, 3)", "(48, 64, 4)"]),
    ("transposed", "RGB", np.zeros((W, H, 3), np.uint8), ["(48, 64, 3)", "(64, 48, 3)"]),
    ("wrong dtype", "RGB", np.zeros((H, W, 3), np.float32), ["uint8", "float32"]),
    ("gray with a channel axis of 3", "GRAY", np.zeros((H, W, 3), np.uint8), ["(48, 64)", "(48, 64, 3)"]),
    ("4:2:0 of full height", "NV12", np.zeros((H, W), np.uint8), ["(72, 64)", "(48, 64)"]),
    ("short bytes", "YUYV", bytes(W * H * 2 - 1), ["6144 bytes", "6143 bytes"]),
    ("long flat array", "I420", np.zeros(W * H * 3 // 2 + 1, np.uint8), ["4608 bytes", "(4609,)"]),
    ("buffer of wide items", "BGRA", memoryview(np.zeros(W * H, np.uint32)), ["12288 bytes", "4-byte items"]),
    ("not a buffer", "RGB", [0] * (W * H * 3), ["(48, 64, 3)", "list"]),
    ("nothing", "RGB", None, ["(48, 64, 3)", "NoneType"]),
]


@needs_v4l2_ctl
def test_refusals_leave_the_published_frame_the_newest(tmp_path):
    """A client streams: it dequeues A, every refusal happens, then B is
    sent. The client's second frame must be B: a refusal that published
    anything would have been dequeued in between."""
    a, b = random_frame("RGB", W, H, 1), random_frame("RGB", W, H, 2)
    for name, fmt, bad, words in REFUSED_FRAMES:
        with ondrave_webcam.Camera(W, H, 30, fmt=fmt, device=1, socket_dir=tmp_path) as cam:
            with pytest.raises(ValueError) as refused:
                cam.send(bad)
            message = str(refused.value)
            for word in words:
                assert word in message, (name, message)
            assert cam.frames_sent == 0, name

    with ondrave_webcam.Camera(W, H, 30, fmt="RGB", device=1, socket_dir=tmp_path) as cam:
        client = Client(cam, str(tmp_path / "out.raw"), count=2)
        try:
            client.feed_until(cam, a, lambda: client.frames_seen() >= 1)
            assert cam.consumers == 1
            sent = cam.frames_sent
            for name, fmt, bad, _ in REFUSED_FRAMES:
                if fmt == "RGB":
                    with pytest.raises(ValueError):
                        cam.send(bad)
            assert cam.frames_sent == sent
            time.sleep(0.2)  # room for a wrongly published frame to be dequeued
            assert client.frames_seen() == 1
            second = client.finish(cam, b)[-W * H * 2 :]
        finally:
            client.close()
    expected, tolerance = reference("RGB", "YUYV", b, W, H)
    assert max_difference(second, expected) <= tolerance


def test_a_closed_camera_refuses_everything_and_its_socket_is_gone(tmp_path):
    cam = ondrave_webcam.Camera(W, H, 30, device=1, socket_dir=tmp_path)
    path = cam.socket_path
    assert os.path.exists(path)
    cam.close()
    cam.close()  # idempotent
    assert not os.path.exists(path)
    for call in (
        lambda: cam.send(np.zeros((H, W, 3), np.uint8)),
        cam.sleep_until_next_frame,
        lambda: cam.frames_sent,
        lambda: cam.device,
    ):
        with pytest.raises(RuntimeError, match="closed"):
            call()
    with ondrave_webcam.Camera(W, H, 30, device=1, socket_dir=tmp_path) as cam:
        pass
    assert not os.path.exists(path)


@pytest.mark.parametrize("ending", ["close", "exit"])
def test_a_forked_child_leaves_the_parents_socket_and_server(tmp_path, ending):
    """Only the process that created the camera removes its socket and stops
    its server: a child that closes its copy, or exits with it open (its
    finalizer closes it), leaves the parent serving new consumers."""
    script = textwrap.dedent(
        """
        import os, socket, sys
        import ondrave_webcam
        cam = ondrave_webcam.Camera(64, 48, 30, device=1, socket_dir=sys.argv[1])
        path = cam.socket_path
        pid = os.fork()
        if pid == 0:
            if sys.argv[2] == "close":
                cam.close()
            sys.exit(0)
        os.waitpid(pid, 0)
        assert os.path.exists(path), "the child removed the socket"
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(path)
            config, fds, _, _ = socket.recv_fds(s, 64, 1)
            for fd in fds:
                os.close(fd)
        assert (len(config), len(fds)) == (64, 1), "no configuration from the parent's server"
        cam.close()
        assert not os.path.exists(path)
        print("ok")
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path), ending], capture_output=True, text=True, timeout=30
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@pytest.mark.parametrize(
    "kwargs, words",
    [
        (dict(width=63), ["size 63x48: the width must be even"]),
        (dict(width=63, native_fmt="YU12"), ["size 63x48: the width must be even"]),
        (dict(height=47, native_fmt="NV12"), ["size 64x47: the height must be even for NV12 and YU12"]),
        (dict(height=47, fmt="I420"), ["size 64x47: the height must be even for NV12 and YU12"]),
        (dict(width=0), ["width", "0"]),
        (dict(fps=0), ["fps", "0"]),
        (dict(fps="fast"), ["fps", "fast"]),
        (dict(fmt="MJPEG"), ["fmt", "RGB", "MJPEG"]),
        (dict(native_fmt="RGB"), ["native_fmt", "YUYV", "RGB"]),
        (dict(device=256), ["device", "0..255", "256"]),
        (dict(device="/dev/camera"), ["device", "/dev/videoN", "/dev/camera"]),
        (dict(slots=5), ["slots", "1..4", "5"]),
    ],
)
def test_camera_refuses_bad_arguments_naming_expected_and_given(tmp_path, kwargs, words):
    args = dict(width=W, height=H, fps=30, socket_dir=tmp_path, device=1)
    args.update(kwargs)
    with pytest.raises(ValueError) as refused:
        ondrave_webcam.Camera(**args)
    for word in words:
        assert word in str(refused.value)


def test_a_busy_device_is_a_runtime_error_with_the_reason(tmp_path):
    with ondrave_webcam.Camera(W, H, 30, device=1, socket_dir=tmp_path):
        with pytest.raises(RuntimeError, match="already listening"):
            ondrave_webcam.Camera(W, H, 30, device="/dev/video1", socket_dir=tmp_path)


def test_properties_follow_pyvirtualcam(tmp_path):
    with ondrave_webcam.Camera(W, H, 29.97, fmt=ondrave_webcam.PixelFormat.BGR, device="/dev/video7",
                               socket_dir=tmp_path, native_fmt="YU12") as cam:
        assert (cam.width, cam.height, cam.fps) == (W, H, 29.97)
        assert cam.fmt is ondrave_webcam.PixelFormat.BGR
        assert cam.native_fmt is ondrave_webcam.PixelFormat.I420
        assert cam.device == "/dev/video7"
        assert cam.socket_path == str(tmp_path / "ondrave_webcam7.sock")
        assert (cam.frames_sent, cam.consumers, cam.current_fps) == (0, 0, 0.0)


@needs_v4l2_ctl
def test_bytes_frames_work_without_numpy(tmp_path):
    """In a Python where numpy cannot be imported."""
    script = textwrap.dedent(
        """
        import sys
        sys.modules["numpy"] = None
        sys.path.insert(0, sys.argv[1])
        import ondrave_webcam
        from streaming import capture
        frame = bytes(range(256)) * (64 * 48 * 2 // 256)
        with ondrave_webcam.Camera(64, 48, 30, fmt="YUYV", device=1, socket_dir=sys.argv[2]) as cam:
            try:
                cam.send(frame[:-1])
            except ValueError as e:
                assert "6144 bytes" in str(e) and "6143 bytes" in str(e), e
            assert cam.frames_sent == 0
            assert capture(cam, bytearray(frame), sys.argv[2] + "/out.raw") == [frame, frame]
        print("ok")
        """
    )
    here = os.path.dirname(os.path.abspath(__file__))
    result = subprocess.run(
        [sys.executable, "-c", script, here, str(tmp_path)], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
