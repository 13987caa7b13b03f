# SPDX-License-Identifier: LGPL-2.1-or-later
"""Starting applications that see a camera."""

import os
import shutil
import signal
import subprocess
import tempfile

from . import _library
from ._devices import ENV_DEVICE, ENV_SOCKET_DIR
from .camera import Camera, device_number


def preload_env(device=None, socket_dir=None, env=None):
    """A copy of env (default: os.environ) for subprocess that makes the
    application see the camera: the preload library first in LD_PRELOAD,
    and the device number and socket directory when given (otherwise the
    application follows the same environment as a Camera made without them)."""
    result = dict(os.environ if env is None else env)
    library = _library.preload_library()
    old = result.get("LD_PRELOAD")
    result["LD_PRELOAD"] = library + (":" + old if old else "")
    number = device_number(device)
    if number is not None:
        result[ENV_DEVICE] = str(number)
    if socket_dir is not None:
        result[ENV_SOCKET_DIR] = os.fsdecode(socket_dir)
    return result


class Application:
    """An application running against a camera of its own; see run()."""

    def __init__(self, args, camera_kwargs, popen_kwargs):
        self._private_dir = None
        if camera_kwargs.get("socket_dir") is None:
            self._private_dir = tempfile.mkdtemp(prefix="ondrave-webcam.")
            camera_kwargs = dict(camera_kwargs, socket_dir=self._private_dir)
        try:
            self.camera = Camera(**camera_kwargs)
            env = self.camera.preload_env(popen_kwargs.pop("env", None))
            self.process = subprocess.Popen(args, env=env, **popen_kwargs)
        except BaseException:
            self._cleanup()
            raise

    @property
    def running(self):
        return self.process.poll() is None

    @property
    def returncode(self):
        return self.process.poll()

    def wait(self, timeout=None):
        return self.process.wait(timeout)

    def close(self, timeout=5):
        """Stops the application if it still runs (SIGTERM, then SIGKILL
        after timeout seconds), then closes the camera."""
        try:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
                try:
                    self.process.wait(timeout)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
        finally:
            self._cleanup()

    def _cleanup(self):
        camera = getattr(self, "camera", None)
        if camera is not None:
            camera.close()
        if self._private_dir is not None:
            shutil.rmtree(self._private_dir, ignore_errors=True)
            self._private_dir = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def run(args, popen_kwargs=None, **camera_kwargs):
    """Opens Camera(**camera_kwargs) and starts args against it (in a
    private socket directory unless socket_dir is given). Use as a context
    manager; leaving it stops the application if it still runs:

        with ondrave_webcam.run(["ffplay", "/dev/video0"], width=640, height=480, fps=30) as app:
            while app.running:
                app.camera.send(frame)
                app.camera.sleep_until_next_frame()
    """
    return Application(args, camera_kwargs, dict(popen_kwargs or {}))
