# SPDX-License-Identifier: LGPL-2.1-or-later
"""Chromium and Firefox, headless, with their PipeWire camera support on,
through the camera portal: getUserMedia gets the camera's frames (a solid
colour the page reads back) and enumerateDevices lists it by name."""

import os
import re
import shutil
import time

import pytest

from pwrig import portal_rig, wait_for  # noqa: F401

NAME = "Browser Test Cam"
# Solid orange; the page reads back the middle pixel in RGB.
COLOUR = (255, 128, 0)
PAGE = """<!doctype html><title>start</title><video id=v autoplay muted playsinline></video><script>
function out(s) { console.log("OWCPAGE " + s); document.title = s; }
(async () => {
  try {
    const s = await navigator.mediaDevices.getUserMedia({video: true});
    const t = s.getVideoTracks()[0];
    const v = document.getElementById("v");
    v.srcObject = s;
    await v.play();
    await new Promise(r => setTimeout(r, 1500));
    const c = document.createElement("canvas");
    c.width = v.videoWidth; c.height = v.videoHeight;
    const g = c.getContext("2d");
    g.drawImage(v, 0, 0);
    const p = g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data;
    const ds = (await navigator.mediaDevices.enumerateDevices()).filter(d => d.kind == "videoinput");
    out("OK label=" + JSON.stringify(t.label) + " size=" + c.width + "x" + c.height +
        " pixel=" + p[0] + "," + p[1] + "," + p[2] + " devices=" + JSON.stringify(ds.map(d => d.label)));
  } catch (e) { out("ERR " + e.name + ": " + e.message); }
})();
</script>
"""

FIREFOX_PREFS = """user_pref("media.webrtc.camera.allow-pipewire", true);
user_pref("media.navigator.permission.disabled", true);
user_pref("media.navigator.streams.fake", false);
user_pref("devtools.console.stdout.content", true);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
"""


def chromium(rig, url):
    # Chromium refuses to run as root with its sandbox; users keep theirs.
    unsandboxed = ["--no-sandbox"] if os.geteuid() == 0 else []
    return ["chromium", "--headless=new"] + unsandboxed + [
        "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--user-data-dir=" + os.path.join(rig.dir, "chromium"),
        "--enable-features=WebRtcPipeWireCamera", "--use-fake-ui-for-media-stream", "--enable-logging=stderr",
        "--log-level=0", url]


def firefox(rig, url):
    profile = os.path.join(rig.dir, "firefox")
    os.makedirs(profile)
    with open(os.path.join(profile, "user.js"), "w") as f:
        f.write(FIREFOX_PREFS)
    return ["firefox-esr", "--headless", "--no-remote", "--profile", profile, url]


@pytest.mark.parametrize("program,command", [("chromium", chromium), ("firefox-esr", firefox)])
def test_browser_gets_the_camera_through_the_portal(portal_rig, program, command):
    rig = portal_rig
    if shutil.which(program) is None:
        pytest.skip("%s is not installed (as root: scripts/install-deps pipewire)" % program)
    rig.start_portal()
    rig.source("--pipewire", "--size", "640x480", "--pattern", "solid:%02X%02X%02X" % COLOUR, "--name", NAME)
    assert rig.wait_node("ondrave_webcam0"), rig.log("source")
    page = os.path.join(rig.dir, "camera.html")
    with open(page, "w") as f:
        f.write(PAGE)
    browser = rig.spawn(program, command(rig, "file://" + page))
    report = wait_for(lambda: re.search(r"OWCPAGE (.*)", rig.log(program)), 90, 0.2)
    time.sleep(0.2)
    rig.stop(browser)
    if not report and "No usable sandbox" in rig.log(program):
        pytest.skip("Chromium finds no usable sandbox for this user (no unprivileged user namespaces here)")
    assert report, rig.log(program)[-3000:]
    line = report.group(1).replace('\\"', '"')  # Firefox's console escapes quotes
    assert line.startswith('OK label="%s"' % NAME), line
    assert "size=640x480" in line and ('devices=["%s"]' % NAME) in line, line
    pixel = [int(v) for v in re.search(r"pixel=(\d+),(\d+),(\d+)", line).groups()]
    # YUV at limited range and back: within a few steps of the colour.
    assert all(abs(a - b) <= 12 for a, b in zip(pixel, COLOUR)), line
    assert "AccessDialog" in rig.log("backend")
