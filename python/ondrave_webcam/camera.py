# SPDX-License-Identifier: LGPL-2.1-or-later
"""The Camera: a frame source for one virtual /dev/videoN."""

import collections
import ctypes
import enum
import fractions
import os
import re
import time
import typing

from . import _devices, _frames, _library


class PixelFormat(enum.Enum):
    """Layouts that send() takes (fmt) and that a camera delivers (native_fmt)."""

    RGB = "RGB"
    BGR = "BGR"
    RGBA = "RGBA"
    BGRA = "BGRA"
    GRAY = "GRAY"
    YUYV = "YUYV"
    UYVY = "UYVY"
    NV12 = "NV12"
    I420 = "I420"
    YU12 = "I420"  # V4L2's name for the same layout

    def __str__(self):  # "RGB", as pyvirtualcam's
        return self.value


NATIVE_FORMATS = (PixelFormat.YUYV, PixelFormat.NV12, PixelFormat.I420)

# What pyvirtualcam's Linux backend delivers for each input (native_fmt=None):
# I420 for RGB and gray input, the input's own layout for YUV input (YUYV
# for UYVY, which this camera does not deliver).
PYVIRTUALCAM_NATIVE = {
    PixelFormat.RGB: PixelFormat.I420,
    PixelFormat.BGR: PixelFormat.I420,
    PixelFormat.RGBA: PixelFormat.I420,
    PixelFormat.BGRA: PixelFormat.I420,
    PixelFormat.GRAY: PixelFormat.I420,
    PixelFormat.YUYV: PixelFormat.YUYV,
    PixelFormat.UYVY: PixelFormat.YUYV,
    PixelFormat.NV12: PixelFormat.NV12,
    PixelFormat.I420: PixelFormat.I420,
}


# The array shape send() takes for each fmt, as pyvirtualcam.camera has it
# (YUYV and UYVY frames may also come as H x 2W, pyvirtualcam's shape).
FRAME_SHAPES = {f: (lambda w, h, f=f: _frames.expected_shape(f.value, w, h)) for f in PixelFormat}


class DeviceError(RuntimeError, ValueError):
    """A device this camera cannot serve: a RuntimeError as in pyvirtualcam,
    and a ValueError as a bad argument."""


def _pixel_format(value, what):
    try:
        return value if isinstance(value, PixelFormat) else PixelFormat[str(value).upper()]
    except KeyError:
        raise ValueError(
            "%s: expected one of %s, got %r" % (what, ", ".join(PixelFormat.__members__), value)
        ) from None


def device_number(device):
    """N from N, "N" or "/dev/videoN"; None stays None (the environment decides)."""
    if device is None:
        return None
    if isinstance(device, int) and not isinstance(device, bool):
        number = device
    else:
        match = re.fullmatch(r"(?:/dev/video)?(\d+)", str(device))
        number = int(match.group(1)) if match else -1
    if not 0 <= number <= _library.MAX_DEVICE:
        raise DeviceError(
            "device: expected N or '/dev/videoN' with N in 0..%d, got %r" % (_library.MAX_DEVICE, device)
        )
    return number


def _now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


class Camera:
    """A virtual camera that applications started with preload_env() see
    as /dev/videoN.

    Frames given to send() in fmt are converted to the camera's native_fmt
    (BT.601, limited range, for RGB and gray input) inside the frame-source
    library, straight into shared memory. device=None takes
    ONDRAVE_WEBCAM_DEVICE when it is set, else the lowest device that no
    live frame source serves; native_fmt=None delivers what pyvirtualcam
    would for fmt. Keywords this backend does not know are a RuntimeError
    that names them, as in pyvirtualcam.
    """

    def __init__(
        self,
        width,
        height,
        fps,
        *,
        fmt=PixelFormat.RGB,
        device=None,
        backend=None,
        print_fps=False,
        socket_dir=None,
        slots=None,
        native_fmt=PixelFormat.YUYV,
        pipewire=False,
        name=None,
        **unknown,
    ):
        self._source = None
        _check_backend(backend, unknown)
        # pipewire: also a PipeWire camera node (portal apps, Flatpak, browsers), called name there.
        self._name = None if name is None else str(name).encode()
        self._fmt = _pixel_format(fmt, "fmt")
        if native_fmt is None:
            native_fmt = PYVIRTUALCAM_NATIVE[self._fmt]
        self._native = _pixel_format(native_fmt, "native_fmt")
        if self._native not in NATIVE_FORMATS:
            raise ValueError("native_fmt: expected YUYV, NV12 or YU12 (I420), got %s" % self._native.name)
        for name, value in (("width", width), ("height", height)):
            if not isinstance(value, int) or isinstance(value, bool) or value <= 0:
                raise ValueError("%s: expected a positive whole number of pixels, got %r" % (name, value))
        # The size rule of ondrave-webcam and the GStreamer element, in their words.
        if width % 2:
            raise ValueError("size %dx%d: the width must be even" % (width, height))
        four_two_zero = {self._fmt, self._native} & {PixelFormat.NV12, PixelFormat.I420}
        if height % 2 and four_two_zero:
            raise ValueError("size %dx%d: the height must be even for NV12 and YU12" % (width, height))
        try:
            rate = fractions.Fraction(fps).limit_denominator(1001)
        except (TypeError, ValueError):
            rate = None
        if rate is None or rate <= 0:
            raise ValueError("fps: expected a positive number, got %r" % (fps,))
        if slots is not None and (not isinstance(slots, int) or not 1 <= slots <= _library.MAX_SLOTS):
            raise ValueError("slots: expected 1..%d, got %r" % (_library.MAX_SLOTS, slots))
        self._width, self._height, self._fps = width, height, float(fps)
        self._period_ns = fractions.Fraction(10**9) / rate
        self._print_fps = bool(print_fps)

        lib = _library.source_library()
        params = _library.Params()
        lib.owc_source_params_init_sized(ctypes.byref(params), ctypes.sizeof(params))
        params.width, params.height = width, height
        params.pixelformat = _library.FOURCC[self._native.value]
        params.fps_num, params.fps_den = rate.numerator, rate.denominator
        if slots is not None:
            params.n_slots = slots
        self._socket_dir = None if socket_dir is None else os.fsencode(socket_dir)
        params.socket_dir = self._socket_dir
        params.pipewire = bool(pipewire)
        params.name = self._name
        self._lib, self._source = lib, _create(lib, params, device_number(device), socket_dir)
        self._fourcc = _library.FOURCC[self._fmt.value]
        self._fast = _frames.ContiguousArrays(self._fmt.value, width, height)
        self._fast_planes = _library.Planes()
        self._fast_strides = _library.Strides(*self._fast.strides)
        self._sent_ns = collections.deque()
        self._first_ns = None  # first send
        self._start_ns = None  # origin of the pacing grid
        self._ticks = 0
        self._last_print_ns = None

    # Properties, as pyvirtualcam names them.
    width = property(lambda self: self._width)
    height = property(lambda self: self._height)
    fps = property(lambda self: self._fps)
    fmt = property(lambda self: self._fmt)
    native_fmt = property(lambda self: self._native)
    backend = property(lambda self: BACKEND)

    @property
    def device(self):
        return "/dev/video%d" % self._lib.owc_source_device(self._open())

    @property
    def socket_path(self):
        return os.fsdecode(self._lib.owc_source_socket_path(self._open()))

    @property
    def frames_sent(self):
        return self._lib.owc_source_frames(self._open())

    @property
    def consumers(self):
        """Connections reading now."""
        return self._lib.owc_source_consumers(self._open())

    @property
    def current_fps(self):
        """Frames sent per second, measured over the last second."""
        now = _now_ns()
        self._forget_before(now - 10**9)
        sent = self._sent_ns
        if not sent:
            return 0.0
        if now - self._first_ns < 10**9:  # less than a second so far: the rate so far
            return (len(sent) - 1) * 1e9 / (sent[-1] - sent[0]) if len(sent) > 1 else 0.0
        return float(len(sent))

    def _forget_before(self, t):
        sent = self._sent_ns
        while sent and sent[0] <= t:
            sent.popleft()

    def _open(self):
        if self._source is None:
            raise RuntimeError("ondrave_webcam: the camera is closed")
        return self._source

    def send(self, frame):
        """Publishes frame (in fmt) as the newest frame. A refused frame
        raises ValueError and publishes nothing."""
        source = self._open()
        if self._fast.matches(frame):
            base, planes = frame.ctypes.data, self._fast_planes
            for i, offset in enumerate(self._fast.offsets):
                planes[i] = base + offset
            rc = self._lib.owc_source_send(source, self._fourcc, planes, self._fast_strides, 0)
        else:
            with _frames.check_frame(frame, self._fmt.value, self._width, self._height) as f:
                rc = self._lib.owc_source_send(
                    source, self._fourcc, _library.Planes(*f.planes), _library.Strides(*f.strides), 0
                )
        if rc != 0:
            raise RuntimeError("ondrave_webcam: send failed: %s" % os.strerror(-rc))
        now = _now_ns()
        if self._first_ns is None:
            self._first_ns = now
        if self._start_ns is None:
            self._start_ns = now
        self._sent_ns.append(now)
        self._forget_before(now - 10**9)
        if self._print_fps and (self._last_print_ns is None or now - self._last_print_ns >= 10**9):
            if self._last_print_ns is not None:
                print("%.1f fps" % self.current_fps, flush=True)
            self._last_print_ns = now

    def sleep_until_next_frame(self):
        """Sleeps until the next frame is due at fps. Deadlines lie on one
        grid from the first frame, so a slow frame does not shift the later
        ones; more than a second behind, the grid skips ahead instead of
        sending a burst."""
        self._open()
        now = _now_ns()
        if self._start_ns is None:
            self._start_ns = now
        self._ticks += 1
        due = self._start_ns + int(self._ticks * self._period_ns)
        if now - due > 10**9:
            self._ticks = int((now - self._start_ns) / self._period_ns) + 1
            due = self._start_ns + int(self._ticks * self._period_ns)
        while True:
            remaining = due - _now_ns()
            if remaining <= 0:
                return
            time.sleep(remaining / 1e9)

    def preload_env(self, env=None):
        """The environment for an application that should see this camera."""
        from .launch import preload_env

        socket_dir = os.path.dirname(self.socket_path)
        return preload_env(self.device, socket_dir, env)

    def close(self):
        """Stops serving and removes the socket file. Calling it again does nothing."""
        source, self._source = self._source, None
        if source is not None:
            self._lib.owc_source_destroy(source)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_source", None) is not None:
            self.close()

    def __repr__(self):
        state = self.device if self._source is not None else "closed"
        return "<ondrave_webcam.Camera %dx%d %s fps %s->%s %s>" % (
            self._width,
            self._height,
            self._fps,
            self._fmt.name,
            self._native.name,
            state,
        )


def _start(lib, params, number):
    params.device = number
    error = ctypes.create_string_buffer(_library.ERROR_MAX)
    source = lib.owc_source_create_sized(ctypes.byref(params), ctypes.sizeof(params), error, len(error))
    return source, error.value.decode(errors="replace")


def _create(lib, params, number, socket_dir):
    """The started source: on the device given, on ONDRAVE_WEBCAM_DEVICE's
    when it is set, else on the lowest device number that is free."""
    if number is None and _devices.device_from_env():
        number = _library.DEVICE_FROM_ENV
    if number is not None:
        source, error = _start(lib, params, number)
    else:
        source, error = None, "every device 0..%d is served by another frame source" % _library.MAX_DEVICE
        for number, socket_exists in _devices.candidates(socket_dir):
            source, why = _start(lib, params, number)
            if source or not socket_exists:
                error = why
                break  # started, or failed for a reason of its own
            # Another user's socket, or a source that started meanwhile.
    if not source:
        raise RuntimeError("ondrave_webcam: cannot start the camera: %s" % error)
    return source


# The backends that Camera(backend=NAME) takes, as pyvirtualcam lists its
# own in pyvirtualcam.camera.BACKENDS: here, the one of this package.
BACKEND = "ondrave"
BACKENDS = {}


class Backend(typing.Protocol):
    """The shape of a pyvirtualcam backend class, for code that checks it."""

    def __init__(self, width, height, fps, fourcc, device, **kw): ...
    def close(self): ...
    def send(self, frame): ...
    def device(self): ...
    def native_fourcc(self): ...


def register_backend(name, clazz):
    """Lists a backend under name; Camera itself runs only its own."""
    BACKENDS[name] = clazz


def _check_backend(backend, unknown):
    if backend is not None and backend != BACKEND:
        BACKENDS[backend]  # KeyError for an unknown name, as in pyvirtualcam
        raise RuntimeError("'%s' backend: ondrave_webcam.Camera runs only the '%s' backend" % (backend, BACKEND))
    if unknown:
        raise RuntimeError(
            "'%s' backend: unknown keyword argument%s %s"
            % (BACKEND, "s" if len(unknown) > 1 else "", ", ".join(sorted(unknown)))
        )


register_backend(BACKEND, Camera)

__all__ = ["BACKENDS", "Backend", "Camera", "PixelFormat", "register_backend"]
