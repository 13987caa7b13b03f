# SPDX-License-Identifier: LGPL-2.1-or-later
"""`pip install ./python` and `cmake --install` each give a package that
works on its own: outside the checkout, without ONDRAVE_WEBCAM_LIBDIR."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from clients import needs_v4l2_ctl

BUILD_DIR = os.environ.get("OWC_BUILD_DIR")
SOURCE_DIR = os.environ.get("OWC_PYTHON_SOURCE_DIR")
pytestmark = [
    needs_v4l2_ctl,
    pytest.mark.skipif(not BUILD_DIR or not SOURCE_DIR, reason="run through ctest, which names the build tree"),
]

# Streams a frame to a real client and reports where the libraries came from.
PROBE = textwrap.dedent(
    """
    import os, sys
    sys.path.append(sys.argv[1])  # the tests' helpers, after the installed package
    import ondrave_webcam
    from ondrave_webcam import _library
    from streaming import capture
    frame = bytes(range(256)) * (64 * 48 * 2 // 256)
    with ondrave_webcam.Camera(64, 48, 30, fmt="YUYV", device=1, socket_dir=sys.argv[2]) as cam:
        assert capture(cam, frame, os.path.join(sys.argv[2], "out.raw"), 1) == [frame]
        print(os.path.dirname(ondrave_webcam.__file__))
        print(_library._source_dir)
        print(cam.preload_env()["LD_PRELOAD"].split(":")[0])
    """
)


def probe(tmp_path, pythonpath):
    env = {k: v for k, v in os.environ.items() if k not in ("ONDRAVE_WEBCAM_LIBDIR", "PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = pythonpath
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    result = subprocess.run(
        [sys.executable, "-c", PROBE, os.path.dirname(os.path.abspath(__file__)), str(run_dir)],
        capture_output=True,
        text=True,
        env=env,
        cwd=run_dir,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.split("\n")[:3]


def test_pip_install_bundles_the_built_libraries(tmp_path):
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode != 0:
        pytest.skip("pip is not installed for %s (Debian: python3-pip)" % sys.executable)
    source = tmp_path / "python"
    shutil.copytree(SOURCE_DIR, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    target = tmp_path / "site"
    env = dict(os.environ, ONDRAVE_WEBCAM_LIBDIR=os.path.join(BUILD_DIR, "lib"))
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-deps", "--no-index",
         "--target", str(target), str(source)],
        check=True,
        env=env,
        capture_output=True,
    )
    package, source_dir, preload = probe(tmp_path, str(target))
    assert package == str(target / "ondrave_webcam")
    assert source_dir == str(target / "ondrave_webcam" / "lib")
    assert preload == str(target / "ondrave_webcam" / "lib" / "libondrave-webcam.so")


def test_cmake_install_records_where_the_libraries_went(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)], check=True, capture_output=True)
    [site] = [os.path.dirname(root) for root, dirs, files in os.walk(prefix) if root.endswith("ondrave_webcam")]
    package, source_dir, preload = probe(tmp_path, site)
    assert package == os.path.join(site, "ondrave_webcam")
    assert os.path.exists(os.path.join(source_dir, "libondrave-webcam-source.so"))
    assert source_dir.startswith(str(prefix))
    assert preload.startswith(str(prefix)) and os.path.exists(preload)
