# SPDX-License-Identifier: LGPL-2.1-or-later
"""Camera.send() of one 1920x1080 frame against a memcpy of the same output
bytes, both called from Python in the same run, rounds interleaved.

    PYTHONPATH=python ONDRAVE_WEBCAM_LIBDIR=build/lib /usr/bin/python3 bench/send_bench.py
"""

import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import ondrave_webcam

W, H = 1920, 1080
ROUNDS, CALLS = 15, 20

# (input, native format, target ratio or None)
CASES = [
    ("RGB", "YUYV", 3.0),
    ("YUYV", "YUYV", 1.1),
    ("BGRA", "YUYV", None),
    ("RGB", "NV12", None),
    ("I420", "NV12", None),
]

SHAPES = {"RGB": (H, W, 3), "BGRA": (H, W, 4), "YUYV": (H, W, 2), "I420": (H * 3 // 2, W)}
OUTPUT_BYTES = {"YUYV": W * H * 2, "NV12": W * H * 3 // 2}


def per_call(fn):
    start = time.perf_counter_ns()
    for _ in range(CALLS):
        fn()
    return (time.perf_counter_ns() - start) / CALLS


def measure(fmt, native, socket_dir):
    """Medians (ns) of send, memcpy into one buffer, and memcpy into three
    buffers in turn, which is what the camera's three slots cost the cache."""
    frame = np.random.default_rng(1).integers(0, 256, SHAPES[fmt], dtype=np.uint8)
    size = OUTPUT_BYTES[native]
    src = np.ones(size, np.uint8)
    dsts = [np.zeros(size, np.uint8) for _ in range(3)]
    memmove, s = ctypes.memmove, src.ctypes.data
    ring = [d.ctypes.data for d in dsts]
    turn = [0]

    def copy_in_turn():
        turn[0] = (turn[0] + 1) % 3
        memmove(ring[turn[0]], s, size)

    with ondrave_webcam.Camera(W, H, 30, fmt=fmt, native_fmt=native, device=0, socket_dir=socket_dir) as cam:
        for _ in range(3):  # fault the slots and buffers in
            cam.send(frame)
            copy_in_turn()
        sends, copies, rings = [], [], []
        for _ in range(ROUNDS):
            sends.append(per_call(lambda: cam.send(frame)))
            copies.append(per_call(lambda: memmove(ring[0], s, size)))
            rings.append(per_call(copy_in_turn))
    return statistics.median(sends), statistics.median(copies), statistics.median(rings)


def row(fmt, native, target, socket_dir, label=""):
    send, copy, ring = measure(fmt, native, socket_dir)
    ratio = send / copy
    verdict = "" if target is None else ("<= %.1f %s" % (target, "ok" if ratio <= target else "MISSED"))
    print(
        "%-22s %12d %9.0f %10.0f %7.2f %12.0f %7.2f  %s"
        % ("%s -> %s%s" % (fmt, native, label), OUTPUT_BYTES[native], send / 1e3, copy / 1e3, ratio, ring / 1e3,
           send / ring, verdict),
        flush=True,
    )


def main():
    if sys.argv[1:] == ["--one-thread"]:  # the row for one thread, in a process of its own
        with tempfile.TemporaryDirectory() as socket_dir:
            row("RGB", "YUYV", None, socket_dir, " (1 thread)")
        return
    print("send() of one %dx%d frame against a memcpy of the same output bytes" % (W, H))
    print("(medians of %d interleaved rounds of %d calls each, all from Python; %d cores, load average %.1f;"
          % (ROUNDS, CALLS, os.cpu_count(), os.getloadavg()[0]))
    print(" memcpy: into one buffer; memcpy x3: into three buffers in turn, as send() fills three slots in turn;")
    print(" targets are for the ratio to memcpy)")
    print()
    print("%-22s %12s %9s %10s %7s %12s %7s  %s" % ("case", "output bytes", "send us", "memcpy us", "ratio",
                                                   "memcpy x3 us", "ratio", "target"))
    with tempfile.TemporaryDirectory() as socket_dir:
        for fmt, native, target in CASES:
            row(fmt, native, target, socket_dir)
    env = dict(os.environ, ONDRAVE_WEBCAM_SEND_THREADS="1")
    subprocess.run([sys.executable, os.path.abspath(__file__), "--one-thread"], env=env, check=True)


if __name__ == "__main__":
    main()
