# SPDX-License-Identifier: LGPL-2.1-or-later
"""Send frames from Python to a virtual camera that needs no kernel module.

    import numpy as np, ondrave_webcam
    with ondrave_webcam.Camera(width=640, height=480, fps=30) as cam:
        while True:
            cam.send(np.zeros((480, 640, 3), np.uint8))
            cam.sleep_until_next_frame()

Applications see the camera as /dev/videoN when started with
preload_env() (or run()). The package drives libondrave-webcam-source.so
through ctypes; see Camera for the API, which follows pyvirtualcam's.
"""

from . import camera, util
from .camera import Camera, PixelFormat
from .launch import Application, preload_env, run

__all__ = ["Application", "Camera", "PixelFormat", "camera", "preload_env", "run", "util"]
__version__ = "0.1.0"
