# SPDX-License-Identifier: LGPL-2.1-or-later
"""Every sh and python block of README.md, run as a user copies it: in
README order, from a directory laid out like the checkout (its build tree,
scripts and a copy of python/ and the manual page), with a home and a
socket directory of their own and Debian's tools first on PATH.

A comment line right before a block says how it runs:
  <!-- test: skip: REASON -->          not run here (REASON says where it is)
  <!-- test: runs until stopped -->    passes when still running after a while
  <!-- test: display, ... -->          under Xvfb
  <!-- test: makes FILE -->            FILE must exist, not empty, afterwards
  <!-- test: into /usr/local -->       as root, in a mount namespace of its own
                                       where /usr/local and /etc are scratch
                                       copies; afterwards the loader's cache
                                       must hold the library and Debian's
                                       python3 import the package
A block without one must end by itself with status 0. (The c and cmake
blocks are built and run by the install test.)"""

import os
import re
import shutil
import subprocess
import sys

import pytest

SOURCE_DIR = os.environ.get("OWC_SOURCE_DIR")
BUILD_DIR = os.environ.get("OWC_BUILD_DIR")
pytestmark = pytest.mark.skipif(not SOURCE_DIR or not BUILD_DIR, reason="run through ctest, which names the trees")

RUNS_FOR_S = 6  # how long a block that runs until stopped must keep running
BLOCK_LIMIT_S = 240
# The namespace's /usr/local is empty and its /etc an overlay, so that the
# machine's stay untouched; the checks run in it after the block.
INTO_USR_LOCAL = """set -e
mount -t tmpfs owc-usr-local /usr/local
mount -t overlay owc-etc -o lowerdir=/etc,upperdir="$1/upper",workdir="$1/work" /etc
bash -e -c "$2"
ldconfig -p | grep -q 'libondrave-webcam-source.so.0 .*=> /usr/local/'
cd / && /usr/bin/python3 -c 'import ondrave_webcam'
"""
CLIENTS = ("ffplay", "ffmpeg", "v4l2-ctl", "gst-launch-1.0", "man", "xvfb-run")


def blocks(markdown):
    """(line number, language, directive, text) of each sh and python block."""
    found = []
    lines = markdown.split("\n")
    i = 0
    while i < len(lines):
        fence = re.fullmatch(r"```(sh|python)", lines[i])
        if not fence:
            i += 1
            continue
        start = i
        i += 1
        while lines[i] != "```":
            i += 1
        before = lines[start - 1] if start > 0 else ""
        directive = re.fullmatch(r"<!-- test: (.*) -->", before)
        found.append((start + 1, fence.group(1), directive.group(1) if directive else "",
                      "\n".join(lines[start + 1 : i]) + "\n"))
        i += 1
    return found


def readme_blocks():
    if not SOURCE_DIR:
        return []
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        return blocks(f.read())


ALL_BLOCKS = readme_blocks()
# Blocks not run here are left out rather than skipped: under CI a skip fails.
BLOCKS = [b for b in ALL_BLOCKS if not b[2].startswith("skip")]


@pytest.fixture(scope="module")
def place(tmp_path_factory):
    """The user's checkout, home and socket directory."""
    root = tmp_path_factory.mktemp("readme")
    work, home, sockets = root / "checkout", root / "home", root / "sockets"
    for d in (work, home, sockets):
        d.mkdir()
    os.symlink(BUILD_DIR, work / "build")
    os.symlink(os.path.join(SOURCE_DIR, "scripts"), work / "scripts")
    shutil.copytree(os.path.join(SOURCE_DIR, "python"), work / "python",
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    (work / "cli").mkdir()
    shutil.copy(os.path.join(SOURCE_DIR, "cli", "ondrave-webcam.1"), work / "cli")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("ONDRAVE_WEBCAM_", "PYTHON", "LD_", "GST_PLUGIN", "WEBCAM_LOG", "DISPLAY"))}
    env.update(HOME=str(home), PATH="%s/.local/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" % home,
               ONDRAVE_WEBCAM_SOCKET_PATH=str(sockets))
    return work, env


def test_the_readme_has_blocks_to_run_and_says_why_others_are_not():
    assert len(BLOCKS) >= 10, BLOCKS
    for line, _, directive, _ in ALL_BLOCKS:
        assert re.fullmatch(r"|skip: \S.*|((display|runs until stopped|makes \S+|into /usr/local)(, |$))+", directive), (
            "README line %d: unknown directive %r" % (line, directive))


@pytest.mark.parametrize("line, language, directive, text", BLOCKS,
                         ids=["line %d: %s" % (b[0], b[3].split("\n")[0][:50]) for b in BLOCKS])
def test_block_runs_as_copied(place, line, language, directive, text):
    work, env = place
    for client in CLIENTS:
        if re.search(r"(^|[\s\"'\[])%s\b" % re.escape(client), text) and not shutil.which(client, path=env["PATH"]):
            pytest.skip("%s is not installed" % client)
    display = "display" in directive
    if display and not shutil.which("xvfb-run"):
        pytest.skip("xvfb-run (xvfb) is not installed")
    made = re.search(r"makes (\S+)", directive)
    if made:
        (work / made.group(1)).unlink(missing_ok=True)

    if language == "sh":
        command = ["bash", "-e", "-c", text]
    else:
        script = work / ("block-%d.py" % line)
        script.write_text(text)
        command = [sys.executable, str(script)]
        env = dict(env, PYTHONPATH=str(work / "python"))
    until_stopped = "runs until stopped" in directive
    if until_stopped:
        command = ["timeout", "-k", "3", str(RUNS_FOR_S)] + command
    if display:
        command = ["xvfb-run", "-a"] + command
    manifest = os.path.join(BUILD_DIR, "install_manifest.txt")
    kept_manifest = None
    if "into /usr/local" in directive:
        if os.geteuid() != 0 or not shutil.which("unshare"):
            pytest.skip("needs root and unshare(1) for a mount namespace of its own")
        scratch = work.parent / ("etc-%d" % line)
        (scratch / "upper").mkdir(parents=True)
        (scratch / "work").mkdir()
        command = ["unshare", "-m", "--propagation", "private", "sh", "-c", INTO_USR_LOCAL, "sh", str(scratch), text]
        # The block's manifest names files that vanish with the namespace;
        # the uninstall block further down reads the one before it.
        if os.path.exists(manifest):
            with open(manifest) as f:
                kept_manifest = f.read()
    try:
        result = subprocess.run(command, cwd=work, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=BLOCK_LIMIT_S)
    finally:
        if kept_manifest is not None:
            with open(manifest, "w") as f:
                f.write(kept_manifest)
    ok = (0, 124) if until_stopped else (0,)
    assert result.returncode in ok, "README line %d exited with %d:\n%s\n%s" % (
        line, result.returncode, result.stdout[-2000:], result.stderr[-3000:])
    if made:
        path = work / made.group(1)
        assert path.exists() and path.stat().st_size > 0, "README line %d made no %s" % (line, made.group(1))
