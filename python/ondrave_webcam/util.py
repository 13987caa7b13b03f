# SPDX-License-Identifier: LGPL-2.1-or-later
"""Helpers that pyvirtualcam code imports from pyvirtualcam.util."""

import collections
import time


def encode_fourcc(fourcc):
    """The integer of a four-character code, first character in the low byte."""
    return int.from_bytes(fourcc.encode("ascii"), "little")


def decode_fourcc(value):
    """The four-character code of an integer made by encode_fourcc."""
    return value.to_bytes(4, "little").decode("ascii")


class FPSCounter:
    """The frame rate over about the last second: call measure() once a
    frame; avg_fps is 0.0 until two frames were measured."""

    def __init__(self, fps):
        self._times = collections.deque(maxlen=max(2, round(fps) + 1))

    def measure(self):
        self._times.append(time.perf_counter())

    @property
    def avg_fps(self):
        times = self._times
        if len(times) < 2 or times[-1] == times[0]:
            return 0.0
        return (len(times) - 1) / (times[-1] - times[0])


__all__ = ["FPSCounter", "decode_fourcc", "encode_fourcc"]
