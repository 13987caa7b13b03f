# SPDX-License-Identifier: LGPL-2.1-or-later
"""Frames sent from Python reach a real client, preloaded in a child
process, as the expected bytes: in every input format, into every native
format, from every kind of container."""

import pytest

import ondrave_webcam
from clients import np, capture, max_difference, needs_v4l2_ctl, random_frame, reference

pytestmark = needs_v4l2_ctl

# Not a multiple of the SIMD widths, so the row tails are converted too.
W, H = 136, 98
FORMATS = ["RGB", "BGR", "RGBA", "BGRA", "GRAY", "YUYV", "UYVY", "NV12", "I420"]
NATIVES = ["YUYV", "NV12", "I420"]


@pytest.mark.parametrize("native", NATIVES)
@pytest.mark.parametrize("fmt", FORMATS)
def test_every_format_into_every_native_format(tmp_path, fmt, native):
    frame = random_frame(fmt, W, H, seed=FORMATS.index(fmt) * 3 + NATIVES.index(native))
    expected, tolerance = reference(fmt, native, frame, W, H)
    with ondrave_webcam.Camera(W, H, 30, fmt=fmt, native_fmt=native, device=2, socket_dir=tmp_path) as cam:
        assert cam.native_fmt is ondrave_webcam.PixelFormat[native]
        for got in capture(cam, frame, str(tmp_path / "out.raw")):
            assert max_difference(got, expected) <= tolerance


@pytest.mark.parametrize("native", NATIVES)
@pytest.mark.parametrize("fmt", ["RGB", "RGBA", "BGRA", "GRAY"])
def test_large_frames_converted_in_bands_on_several_threads(tmp_path, fmt, native):
    w, h = 800, 600
    frame = random_frame(fmt, w, h, seed=7)
    expected, tolerance = reference(fmt, native, frame, w, h)
    with ondrave_webcam.Camera(w, h, 30, fmt=fmt, native_fmt=native, device=2, socket_dir=tmp_path) as cam:
        for got in capture(cam, frame, str(tmp_path / "out.raw")):
            assert max_difference(got, expected) <= tolerance


def _views():
    """(name, fmt, make(frame) -> what to send) for one frame's content."""

    def padded(frame):  # rows inside a wider array: a row-strided view
        big = np.zeros((frame.shape[0], frame.shape[1] + 7) + frame.shape[2:], np.uint8)
        big[:, 3 : 3 + frame.shape[1]] = frame
        return big[:, 3 : 3 + frame.shape[1]]

    def upside_down(frame):  # a negative row stride
        return np.ascontiguousarray(frame[::-1])[::-1]

    def channels_reversed(frame):  # pixels not contiguous: copied first
        return np.ascontiguousarray(frame[..., ::-1])[..., ::-1]

    def every_other_column(frame):
        big = np.zeros((frame.shape[0], frame.shape[1] * 2) + frame.shape[2:], np.uint8)
        big[:, ::2] = frame
        return big[:, ::2]

    return [
        ("bytes", "RGB", lambda f: f.tobytes()),
        ("bytearray", "RGB", lambda f: bytearray(f.tobytes())),
        ("memoryview", "I420", lambda f: memoryview(f.tobytes())),
        ("strided memoryview", "YUYV", lambda f: memoryview(np.repeat(f.reshape(-1), 2).tobytes())[::2]),
        ("flat array", "NV12", lambda f: f.reshape(-1).copy()),
        ("row-strided view", "RGB", padded),
        ("row-strided NV12 view", "NV12", padded),
        ("row-strided I420 view", "I420", padded),
        ("negative row stride", "BGRA", upside_down),
        ("channels reversed view", "RGB", channels_reversed),
        ("every other column", "GRAY", every_other_column),
        ("YUYV as pyvirtualcam's H x 2W", "YUYV", lambda f: f.reshape(f.shape[0], -1)),
    ]


@pytest.mark.parametrize("name, fmt, make", _views(), ids=[v[0] for v in _views()])
def test_containers_and_views_arrive_like_contiguous_arrays(tmp_path, name, fmt, make):
    frame = random_frame(fmt, W, H, seed=99)
    expected, tolerance = reference(fmt, "YUYV", frame, W, H)
    with ondrave_webcam.Camera(W, H, 30, fmt=fmt, device=2, socket_dir=tmp_path) as cam:
        for got in capture(cam, make(frame), str(tmp_path / "out.raw")):
            assert max_difference(got, expected) <= tolerance
