# SPDX-License-Identifier: LGPL-2.1-or-later
"""Checking a frame against the camera's format and finding its planes.

Only shapes, types and sizes are checked here; the conversion and the copy
happen in the frame-source library. numpy arrays are used as they are when
their rows are made of contiguous pixels (slices and row-strided views
included); anything else is made contiguous first. Other bytes-like objects
are read through the buffer protocol without a copy.
"""

import ctypes

try:
    import numpy
except ImportError:  # plain bytes-like frames still work
    numpy = None

# fmt name: (channels per pixel in the array shape, or None for 2-D planar
# arrays; bytes per pixel times 2, so that 4:2:0 stays whole).
_LAYOUTS = {
    "RGB": (3, 6),
    "BGR": (3, 6),
    "RGBA": (4, 8),
    "BGRA": (4, 8),
    "GRAY": (0, 2),
    "YUYV": (2, 4),
    "UYVY": (2, 4),
    "NV12": (None, 3),
    "I420": (None, 3),
}


class FrameTypeError(TypeError, ValueError):
    """An array of another dtype than uint8: a TypeError as in pyvirtualcam,
    and a ValueError as every other refused frame."""


def frame_bytes(fmt, width, height):
    return width * height * _LAYOUTS[fmt][1] // 2


def expected_shape(fmt, width, height):
    channels = _LAYOUTS[fmt][0]
    if channels is None:
        return (height * 3 // 2, width)
    if channels == 0:
        return (height, width)
    return (height, width, channels)


def _describe_expected(fmt, width, height):
    return "a uint8 array of shape %s or %d bytes (%s, %dx%d)" % (
        expected_shape(fmt, width, height),
        frame_bytes(fmt, width, height),
        fmt,
        width,
        height,
    )


class _PyBuffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int]
_get_buffer.restype = ctypes.c_int
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [ctypes.POINTER(_PyBuffer)]
_release_buffer.restype = None


class Frame:
    """A checked frame: plane addresses and row strides, valid while the
    object lives (use as a context manager)."""

    def __init__(self, keep, address, planes, strides, view=None):
        self._keep = keep
        self._view = view
        self.planes = planes
        self.strides = strides
        self.address = address

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._view is not None:
            _release_buffer(ctypes.byref(self._view))
            self._view = None
        self._keep = None


def _contiguous_planes(fmt, base, width, height):
    """Planes and strides of a frame laid out without gaps from base."""
    if fmt == "NV12":
        return (base, base + width * height, None), (width, width, 0)
    if fmt == "I420":
        u = base + width * height
        v = u + (width // 2) * (height // 2)
        return (base, u, v), (width, width // 2, width // 2)
    return (base, None, None), (width * _LAYOUTS[fmt][1] // 2, 0, 0)


def _array_frame(array, fmt, width, height):
    size = frame_bytes(fmt, width, height)
    shape = expected_shape(fmt, width, height)
    if array.dtype != numpy.uint8:
        raise FrameTypeError(
            "frame: expected %s, got a %s array of shape %s"
            % (_describe_expected(fmt, width, height), array.dtype, array.shape)
        )
    if fmt in ("YUYV", "UYVY") and array.shape == (height, width * 2):
        array = array.reshape(shape)  # the same bytes, a row of byte pairs
    if array.ndim == 1 and array.shape[0] == size:
        array = numpy.ascontiguousarray(array)
        planes, strides = _contiguous_planes(fmt, array.ctypes.data, width, height)
        return Frame(array, array.ctypes.data, planes, strides)
    if array.shape != shape:
        raise ValueError(
            "frame: expected %s, got a uint8 array of shape %s" % (_describe_expected(fmt, width, height), array.shape)
        )
    row_bytes = width * _LAYOUTS[fmt][1] // 2 if _LAYOUTS[fmt][0] is not None else width
    # Rows of contiguous pixels can be handed over with their own stride;
    # I420's quarter-size chroma rows cannot, so it must be contiguous.
    rows_ok = array.strides[1:] == numpy.empty(shape[1:], numpy.uint8).strides
    stride = array.strides[0]
    if fmt == "I420" or not rows_ok or not (row_bytes <= abs(stride) < 2**31):
        array = numpy.ascontiguousarray(array)
        stride = array.strides[0]
    base = array.ctypes.data
    if fmt == "I420" or stride == row_bytes:
        planes, strides = _contiguous_planes(fmt, base, width, height)
    elif fmt == "NV12":
        planes, strides = (base, base + height * stride, None), (stride, stride, 0)
    else:
        planes, strides = (base, None, None), (stride, 0, 0)
    return Frame(array, base, planes, strides)


def _buffer_frame(obj, fmt, width, height):
    size = frame_bytes(fmt, width, height)
    try:
        view = memoryview(obj)
    except TypeError:
        raise ValueError(
            "frame: expected %s, got %s" % (_describe_expected(fmt, width, height), type(obj).__name__)
        ) from None
    if view.itemsize != 1:
        raise ValueError(
            "frame: expected %s, got a buffer of %d-byte items (format %r)"
            % (_describe_expected(fmt, width, height), view.itemsize, view.format)
        )
    if view.nbytes != size:
        raise ValueError(
            "frame: expected %s, got %d bytes" % (_describe_expected(fmt, width, height), view.nbytes)
        )
    if not view.c_contiguous:
        obj = view.tobytes()
    pybuf = _PyBuffer()
    if _get_buffer(obj, ctypes.byref(pybuf), 0) != 0:  # PyBUF_SIMPLE
        raise ValueError("frame: cannot read the buffer of a %s" % type(obj).__name__)
    planes, strides = _contiguous_planes(fmt, pybuf.buf, width, height)
    return Frame(obj, pybuf.buf, planes, strides, pybuf)


class ContiguousArrays:
    """The common case without any checks beyond three comparisons: a
    C-contiguous uint8 array of exactly the expected shape."""

    def __init__(self, fmt, width, height):
        self.shape = expected_shape(fmt, width, height)
        planes, strides = _contiguous_planes(fmt, 0, width, height)
        self.offsets = [p for p in planes if p is not None]
        self.strides = strides

    def matches(self, frame):
        return (
            numpy is not None
            and type(frame) is numpy.ndarray
            and frame.shape == self.shape
            and frame.dtype == numpy.uint8
            and frame.flags.c_contiguous
        )


def check_frame(frame, fmt, width, height):
    """A Frame for send(), or ValueError naming what was expected and what was given."""
    if numpy is not None and isinstance(frame, numpy.ndarray):
        return _array_frame(frame, fmt, width, height)
    return _buffer_frame(frame, fmt, width, height)
