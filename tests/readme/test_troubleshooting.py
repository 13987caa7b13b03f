# SPDX-License-Identifier: LGPL-2.1-or-later
"""The messages README.md's Troubleshooting quotes, each in the situation it
names: a real application (v4l2-ctl) preloaded with WEBCAM_LOG=1 fails to
open the camera and logs the line the README shows, word for word."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

SOURCE_DIR = os.environ.get("OWC_SOURCE_DIR")
BUILD_DIR = os.environ.get("OWC_BUILD_DIR")
V4L2_CTL = shutil.which("v4l2-ctl")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
pytestmark = [
    pytest.mark.skipif(not SOURCE_DIR or not BUILD_DIR, reason="run through ctest, which names the trees"),
    pytest.mark.skipif(V4L2_CTL is None, reason="v4l2-ctl (v4l-utils) is not installed"),
]


def readme():
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        return f.read()


def wait_for(path):
    end = time.monotonic() + 20
    while not os.path.exists(path):
        assert time.monotonic() < end, "no socket at %s" % path
        time.sleep(0.02)


def nothing(d):
    return []


def killed_source(d):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(os.path.join(d, "ondrave_webcam0.sock"))
    s.close()
    return []


def source_of(user):
    def start(d):
        if os.geteuid() != 0:
            pytest.skip("needs root to run a frame source as another user")
        os.chmod(d, 0o1777)
        command = [os.path.join(BUILD_DIR, "bin", "ondrave-webcam"), "--quiet", "--socket-dir", d, "--size", "64x48"]
        source = subprocess.Popen((NOBODY if user == "nobody" else []) + command)
        wait_for(os.path.join(d, "ondrave_webcam0.sock"))
        return [source]

    return start


# (situation, what starts beside the application, who runs the application,
# the line it logs, the part of it README.md quotes)
CASES = [
    ("no frame source", nothing, [], r"connect\(.*/ondrave_webcam0\.sock\) failed: No such file or directory",
     "failed: No such file or directory"),
    ("a killed frame source's socket", killed_source, [], r"connect\(.*\) failed: Connection refused",
     "failed: Connection refused"),
    ("the informational line after either", nothing, [], r"built without PipeWire support; no PipeWire source",
     "built without PipeWire support; no PipeWire source"),
    ("another user's frame source", source_of("root"), NOBODY, r"connect\(.*\) failed: Permission denied",
     "connect(...) failed: Permission denied"),
    ("root's application, another user's source", source_of("nobody"), [],
     r"frame source peer uid 65534 refused: not this user or root",
     "frame source peer uid ... refused: not this user or root"),
]


@pytest.mark.parametrize("name, beside, runner, logged, quoted", CASES, ids=[c[0] for c in CASES])
def test_the_message_the_readme_quotes_is_the_one_logged(name, beside, runner, logged, quoted):
    assert quoted in readme()
    # Not under pytest's tmp_path, whose parent only its owner may enter.
    directory = tempfile.mkdtemp(prefix="owc-troubleshooting.")
    started = []
    try:
        started = beside(directory)
        # A copy of the library that another user can load: the build tree
        # may lie where only its owner can enter (root's home on a fresh machine).
        library = os.path.join(directory, "libondrave-webcam.so")
        shutil.copy(os.path.join(BUILD_DIR, "lib", "libondrave-webcam.so"), library)
        os.chmod(library, 0o755)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ONDRAVE_WEBCAM_", "LD_PRELOAD"))}
        env.update(LD_PRELOAD=library, WEBCAM_LOG="1", ONDRAVE_WEBCAM_SOCKET_PATH=directory)
        result = subprocess.run(runner + [V4L2_CTL, "-d", "/dev/video0", "--all"], env=env, capture_output=True,
                                text=True, timeout=60)
    finally:
        for process in started:
            process.terminate()
            process.wait()
        shutil.rmtree(directory, ignore_errors=True)
    assert result.returncode != 0
    assert re.search(logged, result.stderr), result.stderr[-3000:]
