# SPDX-License-Identifier: LGPL-2.1-or-later
"""A real client, v4l2-ctl, run preloaded in a child process. No numpy
here, so that a Python without it can use this too."""

import os
import shutil
import subprocess
import time

V4L2_CTL = shutil.which("v4l2-ctl")


class Client:
    """v4l2-ctl streaming `count` frames from the camera's device into a file."""

    def __init__(self, camera, out_path, count=2):
        self.out_path = out_path
        self.process = subprocess.Popen(
            [V4L2_CTL, "-d", camera.device, "--stream-mmap", "--stream-count=%d" % count, "--stream-to=" + out_path],
            env=camera.preload_env(),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        os.set_blocking(self.process.stderr.fileno(), False)
        self.stderr = b""

    def frames_seen(self):
        """Frames dequeued so far (v4l2-ctl prints '<' for each)."""
        chunk = self.process.stderr.read()
        if chunk:
            self.stderr += chunk
        return self.stderr.count(b"<")

    def feed_until(self, camera, frame, done, limit=20.0):
        """Sends frame every few milliseconds until done() or the time limit
        (a guard against hangs, not a measurement)."""
        end = time.monotonic() + limit
        while not done():
            assert time.monotonic() < end, "client stalled: %r" % self.stderr[-500:]
            camera.send(frame)
            time.sleep(0.004)

    def finish(self, camera, frame):
        self.feed_until(camera, frame, lambda: self.process.poll() is not None)
        self.frames_seen()
        assert self.process.returncode == 0, self.stderr[-500:]
        with open(self.out_path, "rb") as f:
            return f.read()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stderr.close()


def capture(camera, frame, out_path, count=2):
    """The frames a real client captures while frame is being sent, as a
    list of byte strings."""
    client = Client(camera, out_path, count)
    try:
        data = client.finish(camera, frame)
    finally:
        client.close()
    size = len(data) // count
    assert size * count == len(data)
    return [data[i * size : (i + 1) * size] for i in range(count)]
