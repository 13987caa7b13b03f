# SPDX-License-Identifier: LGPL-2.1-or-later
"""sleep_until_next_frame() paces to fps without drift; frames_sent,
current_fps and print_fps tell the same story."""

import re
import time

import ondrave_webcam
from clients import np


def test_ninety_frames_at_thirty_fps_take_three_seconds_despite_a_slow_frame(tmp_path, capsys):
    frame = np.zeros((48, 64, 3), np.uint8)
    with ondrave_webcam.Camera(64, 48, 30, device=1, socket_dir=tmp_path, print_fps=True) as cam:
        start = time.monotonic()
        for i in range(90):
            cam.send(frame)
            if i == 40:
                time.sleep(0.1)  # three frames late: the later deadlines must not move
            cam.sleep_until_next_frame()
        elapsed = time.monotonic() - start
        fps = cam.current_fps
        assert cam.frames_sent == 90
    # Deadlines never come early, so only lateness can stretch the run.
    assert 3.0 * 0.95 <= elapsed <= 3.0 * 1.05, elapsed
    # The last second was paced regularly: about 30 frames in it.
    assert 27 <= fps <= 33, fps
    printed = re.findall(r"^(\d+\.\d) fps$", capsys.readouterr().out, re.M)
    assert len(printed) in (2, 3), printed
    assert all(24 <= float(p) <= 36 for p in printed), printed


def test_a_stall_of_over_a_second_skips_ahead_instead_of_bursting(tmp_path):
    frame = np.zeros((48, 64, 3), np.uint8)
    with ondrave_webcam.Camera(64, 48, 50, device=1, socket_dir=tmp_path) as cam:
        cam.send(frame)
        time.sleep(1.2)
        t = time.monotonic()
        cam.sleep_until_next_frame()
        cam.sleep_until_next_frame()
        # Two deadlines on the grid after the stall: at most two periods,
        # at least one (a burst would return at once).
        assert 0.02 <= time.monotonic() - t <= 0.04 + 0.1
