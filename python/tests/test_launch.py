# SPDX-License-Identifier: LGPL-2.1-or-later
"""Two cameras in one process, applications started with preload_env() and
run(), and where the libraries are looked for."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import ondrave_webcam
from clients import V4L2_CTL, Client, max_difference, needs_v4l2_ctl, random_frame, reference

W, H = 64, 48


@needs_v4l2_ctl
def test_two_cameras_in_one_process_on_two_devices(tmp_path):
    frames = [random_frame("RGB", W, H, 3), random_frame("BGR", W, H, 4)]
    with ondrave_webcam.Camera(W, H, 30, device=3, socket_dir=tmp_path) as first, ondrave_webcam.Camera(
        W, H, 30, fmt="BGR", device="/dev/video4", socket_dir=tmp_path, native_fmt="NV12"
    ) as second:
        cams = [first, second]
        clients = [Client(cam, str(tmp_path / ("%d.raw" % i)), count=2) for i, cam in enumerate(cams)]
        try:
            while any(c.process.poll() is None for c in clients):
                for cam, frame in zip(cams, frames):
                    cam.send(frame)
                cams[0].sleep_until_next_frame()
            captured = [c.finish(cam, frame) for c, cam, frame in zip(clients, cams, frames)]
        finally:
            for c in clients:
                c.close()
        assert [first.device, second.device] == ["/dev/video3", "/dev/video4"]
    for data, fmt, native, frame in zip(captured, ["RGB", "BGR"], ["YUYV", "NV12"], frames):
        expected, tolerance = reference(fmt, native, frame, W, H)
        assert max_difference(data[-len(expected) :], expected) <= tolerance


@needs_v4l2_ctl
def test_run_starts_the_application_in_a_private_directory_and_cleans_up():
    frame = random_frame("RGB", W, H, 5)
    args = [V4L2_CTL, "-d", "/dev/video0", "--all"]
    with ondrave_webcam.run(args, width=W, height=H, fps=30, popen_kwargs=dict(stdout=subprocess.PIPE)) as app:
        socket_path = app.camera.socket_path
        assert os.path.exists(socket_path)
        app.camera.send(frame)
        out, _ = app.process.communicate(timeout=20)
    assert app.returncode == 0
    assert b"Width/Height      : 64/48" in out and b"'YUYV'" in out, out
    assert not os.path.exists(os.path.dirname(socket_path))

    # Leaving the block stops an application that is still running.
    with ondrave_webcam.run(["sleep", "60"], width=W, height=H, fps=30) as app:
        pass
    assert app.returncode is not None and app.returncode != 0


def test_preload_env_prepends_the_library_and_names_device_and_directory(tmp_path):
    env = ondrave_webcam.preload_env("/dev/video9", tmp_path, env={"LD_PRELOAD": "libother.so", "KEEP": "1"})
    first, rest = env["LD_PRELOAD"].split(":", 1)
    assert os.path.basename(first) == "libondrave-webcam.so" and os.path.exists(first)
    assert rest == "libother.so"
    assert (env["ONDRAVE_WEBCAM_DEVICE"], env["ONDRAVE_WEBCAM_SOCKET_PATH"], env["KEEP"]) == ("9", str(tmp_path), "1")
    plain = ondrave_webcam.preload_env(env={})
    assert set(plain) == {"LD_PRELOAD"}


def test_a_missing_library_names_every_place_looked_at_in_order(tmp_path):
    """A copy of the package outside the checkout, with nothing at the
    explicit directory and nothing on the system path."""
    package = os.path.dirname(ondrave_webcam.__file__)
    copy = tmp_path / "site"
    shutil.copytree(package, copy / "ondrave_webcam", ignore=shutil.ignore_patterns("__pycache__", "lib", "_install.py"))
    script = textwrap.dedent(
        """
        import sys
        sys.path.insert(0, sys.argv[1])
        import ondrave_webcam
        try:
            ondrave_webcam._library.source_library()
            print("found on the system")
        except OSError as e:
            print(e)
        """
    )
    env = dict(os.environ, ONDRAVE_WEBCAM_LIBDIR=str(tmp_path / "nowhere"))
    result = subprocess.run([sys.executable, "-c", script, str(copy)], capture_output=True, text=True, env=env)
    message = result.stdout
    if message.startswith("found on the system"):
        pytest.skip("the frame-source library is installed on the system library path")
    places = [
        str(tmp_path / "nowhere" / "libondrave-webcam-source.so"),
        str(copy / "ondrave_webcam" / "lib" / "libondrave-webcam-source.so"),
        str(tmp_path / "build" / "lib" / "libondrave-webcam-source.so"),
        "libondrave-webcam-source.so.0 on the system library path",
    ]
    positions = [message.find(p) for p in places]
    assert -1 not in positions and positions == sorted(positions), message
    assert "ONDRAVE_WEBCAM_LIBDIR" in message.splitlines()[-1], message


@needs_v4l2_ctl
def test_the_pattern_example_runs_an_application_against_its_camera(tmp_path):
    example = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "moving_pattern.py")
    out = tmp_path / "out.raw"
    client = [V4L2_CTL, "-d", "/dev/video0", "--stream-mmap", "--stream-count=3", "--stream-to=%s" % out]
    result = subprocess.run(
        [sys.executable, example, "--size", "160x120", "--", *client], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert out.stat().st_size == 3 * 160 * 120 * 2


def test_the_readme_example_sends_frames(tmp_path):
    """The first Python block of the README's section, with its endless loop
    cut to three frames."""
    checkout = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    with open(os.path.join(checkout, "README.md")) as f:
        readme = f.read()
    section = readme[readme.index("\n## From Python\n") :]
    block = section[section.index("```python\n") + 10 : section.index("\n```", section.index("```python\n"))]
    assert len(block.splitlines()) == 5, block
    assert "while True:" in block
    script = block.replace("while True:", "for _ in range(3):") + "\n    print(cam.frames_sent)\n"
    env = dict(os.environ, ONDRAVE_WEBCAM_SOCKET_PATH=str(tmp_path))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "3"
