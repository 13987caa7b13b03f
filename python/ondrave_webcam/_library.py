# SPDX-License-Identifier: LGPL-2.1-or-later
"""Finding and binding the frame-source library (libondrave-webcam-source.so)
and the preload library (libondrave-webcam.so)."""

import ctypes
import os

SOURCE_LIBRARY = "libondrave-webcam-source.so"
PRELOAD_LIBRARY = "libondrave-webcam.so"
SOURCE_SONAME = SOURCE_LIBRARY + ".0"
ENV_LIBDIR = "ONDRAVE_WEBCAM_LIBDIR"
# The constants of include/ondrave/source.h (a test compares them, and
# Params below, with what a C compiler makes of the header).
ERROR_MAX = 256  # OWC_SOURCE_ERROR_MAX
MAX_SLOTS = 4  # OWC_SOURCE_MAX_SLOTS
MAX_DEVICE = 255  # OWC_SOURCE_MAX_DEVICE
DEVICE_FROM_ENV = -1  # OWC_SOURCE_DEVICE_FROM_ENV

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def _fourcc(code):
    return int.from_bytes(code.encode("ascii"), "little")


# The input layouts of owc_source_send and the native formats, by the V4L2
# fourcc of the same memory layout (include/ondrave/source.h).
FOURCC = {
    "RGB": _fourcc("RGB3"),
    "BGR": _fourcc("BGR3"),
    "RGBA": _fourcc("AB24"),
    "BGRA": _fourcc("AR24"),
    "GRAY": _fourcc("GREY"),
    "YUYV": _fourcc("YUYV"),
    "UYVY": _fourcc("UYVY"),
    "NV12": _fourcc("NV12"),
    "I420": _fourcc("YU12"),
}


class Params(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_uint32),
        ("height", ctypes.c_uint32),
        ("pixelformat", ctypes.c_uint32),
        ("bytesperline", ctypes.c_uint32),
        ("sizeimage", ctypes.c_uint32),
        ("fps_num", ctypes.c_uint32),
        ("fps_den", ctypes.c_uint32),
        ("n_slots", ctypes.c_uint32),
        ("device", ctypes.c_int32),
        ("socket_dir", ctypes.c_char_p),
        ("pipewire", ctypes.c_uint32),
        ("name", ctypes.c_char_p),
    ]


Planes = ctypes.c_void_p * 3
Strides = ctypes.c_int32 * 3


def _installed_libdir():
    """The library directory that `cmake --install` recorded, if any."""
    try:
        from . import _install  # written by cmake --install
    except ImportError:
        return None
    return _install.LIBDIR


def candidate_dirs():
    """Where the libraries are looked for, in order, before the system path."""
    dirs = []
    explicit = os.environ.get(ENV_LIBDIR)
    if explicit:
        dirs.append(explicit)
    # Next to the installed package: bundled by pip, or recorded by CMake.
    dirs.append(os.path.join(_PACKAGE_DIR, "lib"))
    installed = _installed_libdir()
    if installed:
        dirs.append(installed)
    # The build tree of a checkout (python/ondrave_webcam -> build/lib).
    dirs.append(os.path.join(os.path.dirname(os.path.dirname(_PACKAGE_DIR)), "build", "lib"))
    return dirs


def _loaded_path(name):
    """The file a library was loaded from, as the dynamic loader mapped it."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.rstrip("\n").split(None, 5)[-1]
            if os.path.basename(path).startswith(name):
                return path
    return None


def _bind(lib):
    c = ctypes
    lib.owc_source_params_init.argtypes = [c.POINTER(Params)]
    lib.owc_source_params_init.restype = None
    lib.owc_source_create.argtypes = [c.POINTER(Params), c.c_char_p, c.c_size_t]
    lib.owc_source_create.restype = c.c_void_p
    # The structure above has fields that the first release had not: its
    # size goes with it.
    lib.owc_source_params_init_sized.argtypes = [c.POINTER(Params), c.c_size_t]
    lib.owc_source_params_init_sized.restype = None
    lib.owc_source_create_sized.argtypes = [c.POINTER(Params), c.c_size_t, c.c_char_p, c.c_size_t]
    lib.owc_source_create_sized.restype = c.c_void_p
    lib.owc_source_destroy.argtypes = [c.c_void_p]
    lib.owc_source_destroy.restype = None
    lib.owc_source_send.argtypes = [c.c_void_p, c.c_uint32, Planes, Strides, c.c_uint64]
    lib.owc_source_send.restype = c.c_int
    lib.owc_source_consumers.argtypes = [c.c_void_p]
    lib.owc_source_consumers.restype = c.c_uint32
    lib.owc_source_frames.argtypes = [c.c_void_p]
    lib.owc_source_frames.restype = c.c_uint64
    lib.owc_source_socket_path.argtypes = [c.c_void_p]
    lib.owc_source_socket_path.restype = c.c_char_p
    lib.owc_source_device.argtypes = [c.c_void_p]
    lib.owc_source_device.restype = c.c_int32
    return lib


_source = None
_source_dir = None


def source_library():
    """The frame-source library, loaded once; OSError says where it looked."""
    global _source, _source_dir
    if _source is not None:
        return _source
    looked = []
    for d in candidate_dirs():
        path = os.path.join(d, SOURCE_LIBRARY)
        looked.append(path)
        if os.path.exists(path):
            _source = _bind(ctypes.CDLL(path))
            _source_dir = d
            return _source
    looked.append(SOURCE_SONAME + " on the system library path")
    try:
        _source = _bind(ctypes.CDLL(SOURCE_SONAME))
    except OSError:
        raise OSError(
            "ondrave_webcam: %s not found; looked at:\n  %s\n"
            "Build the project (make), install it (cmake --install), or set %s."
            % (SOURCE_LIBRARY, "\n  ".join(looked), ENV_LIBDIR)
        ) from None
    loaded = _loaded_path(SOURCE_LIBRARY)
    _source_dir = os.path.dirname(loaded) if loaded else None
    return _source


def preload_library():
    """Path of the preload library for LD_PRELOAD; OSError says where it looked."""
    dirs = candidate_dirs()
    try:
        source_library()
        if _source_dir and _source_dir not in dirs:
            dirs.append(_source_dir)  # where the system path led
    except OSError:
        pass
    looked = []
    for d in dirs:
        path = os.path.join(d, PRELOAD_LIBRARY)
        looked.append(path)
        if os.path.exists(path):
            return os.path.abspath(path)
    raise OSError(
        "ondrave_webcam: %s not found; looked at:\n  %s\nBuild the project (make), "
        "install it (cmake --install), or set %s." % (PRELOAD_LIBRARY, "\n  ".join(looked), ENV_LIBDIR)
    )
