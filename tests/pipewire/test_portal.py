# SPDX-License-Identifier: LGPL-2.1-or-later
"""The camera through xdg-desktop-portal's Camera interface, on a private
session bus with a stand-in Access backend (the user's answer): what a
host application, an emulated Flatpak app and a denied app get."""

import os

import pytest

from pwrig import portal_rig, wait_for  # noqa: F401

W, H = 320, 240
FRAME = W * H * 2


def capture_command(path, frames=10):
    """pipewiresrc on the portal's remote (fd 3), as a sandboxed app reads."""
    return ["--", "gst-launch-1.0", "-q", "pipewiresrc", "fd={fd}", "target-object=ondrave_webcam0",
            "num-buffers=%d" % frames, "!", "video/x-raw,format=YUY2,width=%d,height=%d" % (W, H), "!",
            "filesink", "location=" + path]


# (app id: None for a host application, expected answer, frames through the remote)
APPS = [
    (None, "granted", True),
    ("org.example.OwcCam", "granted", True),
    ("org.example.OwcDenied", "cancelled", False),
]


@pytest.mark.parametrize("app_id,answer,frames", APPS, ids=["host", "flatpak", "denied"])
def test_portal_applications(portal_rig, app_id, answer, frames):
    rig = portal_rig
    rig.start_portal()
    # Started after the portal: access and the remote work all the same.
    rig.source("--pipewire", "--size", "%dx%d" % (W, H))
    assert rig.wait_node("ondrave_webcam0"), rig.log("source")
    out = os.path.join(rig.dir, "portal.raw")
    r = rig.portal_client("--expect-access", answer, *capture_command(out), app_id=app_id)
    assert r.returncode == 0, r.stdout + r.stderr
    if frames:
        assert "remote=fd" in r.stdout and os.path.getsize(out) == 10 * FRAME, r.stdout + r.stderr
    else:
        assert "remote=error:Permission_denied" in r.stdout and not os.path.exists(out), r.stdout
    assert "AccessDialog app_id='%s'" % (app_id or "") in rig.log("backend")


def test_is_camera_present_when_the_source_started_before_the_portal(portal_rig):
    rig = portal_rig
    rig.source("--pipewire", "--size", "%dx%d" % (W, H))
    assert rig.wait_node("ondrave_webcam0"), rig.log("source")
    rig.start_portal()
    r = rig.portal_client("--expect-present", "1")
    assert r.returncode == 0 and "present=1" in r.stdout, r.stdout + r.stderr
