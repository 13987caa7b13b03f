# SPDX-License-Identifier: LGPL-2.1-or-later
"""Real clients and a reference for the colour conversion."""

import pytest

np = pytest.importorskip("numpy", reason="numpy is not installed (Debian: python3-numpy)")

from streaming import V4L2_CTL, Client, capture  # noqa: F401

needs_v4l2_ctl = pytest.mark.skipif(V4L2_CTL is None, reason="v4l2-ctl (v4l-utils) is not installed")


# Shapes that send() takes, per format.
def input_shape(fmt, w, h):
    return {
        "RGB": (h, w, 3),
        "BGR": (h, w, 3),
        "RGBA": (h, w, 4),
        "BGRA": (h, w, 4),
        "GRAY": (h, w),
        "YUYV": (h, w, 2),
        "UYVY": (h, w, 2),
        "NV12": (h * 3 // 2, w),
        "I420": (h * 3 // 2, w),
    }[fmt]


def random_frame(fmt, w, h, seed):
    return np.random.default_rng(seed).integers(0, 256, input_shape(fmt, w, h), dtype=np.uint8)


def _rgb_planes(fmt, frame):
    f = frame.astype(np.float64)
    if fmt == "GRAY":
        return f, f, f
    if fmt in ("RGB", "RGBA"):
        return f[..., 0], f[..., 1], f[..., 2]
    return f[..., 2], f[..., 1], f[..., 0]


def _yuv_planes(fmt, frame, w, h):
    """Y (h, w) and chroma planes with their vertical subsampling (1 or 2)."""
    if fmt in ("YUYV", "UYVY"):
        quads = frame.reshape(h, w // 2, 4)
        if fmt == "YUYV":
            y = quads[..., [0, 2]].reshape(h, w)
            cb, cr = quads[..., 1], quads[..., 3]
        else:
            y = quads[..., [1, 3]].reshape(h, w)
            cb, cr = quads[..., 0], quads[..., 2]
        return y, cb, cr, 1
    flat = frame.reshape(-1)
    y = flat[: w * h].reshape(h, w)
    if fmt == "NV12":
        uv = flat[w * h :].reshape(h // 2, w // 2, 2)
        return y, uv[..., 0], uv[..., 1], 2
    q = (w // 2) * (h // 2)
    cb = flat[w * h : w * h + q].reshape(h // 2, w // 2)
    cr = flat[w * h + q :].reshape(h // 2, w // 2)
    return y, cb, cr, 2


def _pack(native, y, cb, cr):
    h, w = y.shape
    if native == "YUYV":
        out = np.empty((h, w // 2, 4), np.uint8)
        out[..., 0], out[..., 1], out[..., 2], out[..., 3] = y[:, 0::2], cb, y[:, 1::2], cr
        return out.tobytes()
    if native == "NV12":
        return y.tobytes() + np.stack([cb, cr], axis=-1).tobytes()
    return y.tobytes() + cb.tobytes() + cr.tobytes()


def reference(fmt, native, frame, w, h):
    """(expected native bytes, tolerance per sample). RGB and gray: BT.601
    limited range in floating point, chroma from the average of the pixels
    it covers. YUV: the same samples re-laid, 4:2:0 chroma repeated on both
    rows for 4:2:2, two rows' chroma averaged (rounding up) for 4:2:0."""
    rows = 1 if native == "YUYV" else 2
    if fmt in ("RGB", "BGR", "RGBA", "BGRA", "GRAY"):
        r, g, b = _rgb_planes(fmt, frame)

        def blocks(p):
            return p.reshape(h // rows, rows, w // 2, 2).mean(axis=(1, 3))

        def luma(r, g, b):
            return 0.299 * r + 0.587 * g + 0.114 * b

        ys = luma(r, g, b)
        rs, gs, bs = blocks(r), blocks(g), blocks(b)
        yc = luma(rs, gs, bs)
        y = 16 + 219 * ys / 255
        cb = 128 + 224 * (bs - yc) / (1.772 * 255)
        cr = 128 + 224 * (rs - yc) / (1.402 * 255)
        # libyuv, like most fixed-point converters, rounds chroma down.
        planes = [np.clip(np.rint(y), 0, 255)] + [np.clip(np.floor(p), 0, 255) for p in (cb, cr)]
        planes = [p.astype(np.uint8) for p in planes]
        return _pack(native, *planes), 1
    y, cb, cr, sub = _yuv_planes(fmt, frame, w, h)
    if sub == 2 and rows == 1:
        cb, cr = np.repeat(cb, 2, axis=0), np.repeat(cr, 2, axis=0)
    elif sub == 1 and rows == 2:
        cb, cr = [((p[0::2].astype(np.uint16) + p[1::2] + 1) // 2).astype(np.uint8) for p in (cb, cr)]
    return _pack(native, y, cb, cr), 0


def max_difference(a, b):
    assert len(a) == len(b), "%d bytes captured, %d expected" % (len(a), len(b))
    x = np.frombuffer(a, np.uint8).astype(np.int16)
    y = np.frombuffer(b, np.uint8).astype(np.int16)
    return int(np.abs(x - y).max())
