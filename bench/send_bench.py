"""Camera.send() of one 1920x1080 frame against a memcpy of the same output
bytes, both called from Python in the same run, rounds interleaved.

    PYTHONPATH=python ONDRAVE_WEBCAM_LIBDIR=build/lib /usr/bin/python3 bench/send_bench.py
"""

import ctypes
import os
import statistics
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
    frame = np.random.default_rng(1).integers(0, 256, SHAPES[fmt], dtype=np.uint8)
    size = OUTPUT_BYTES[native]
    src, dst = np.ones(size, np.uint8), np.zeros(size, np.uint8)
    memmove, s, d = ctypes.memmove, src.ctypes.data, dst.ctypes.data
    with ondrave_webcam.Camera(W, H, 30, fmt=fmt, native_fmt=native, device=0, socket_dir=socket_dir) as cam:
        for _ in range(3):  # fault the slots in
            cam.send(frame)
            memmove(d, s, size)
        sends, copies = [], []
        for _ in range(ROUNDS):
            sends.append(per_call(lambda: cam.send(frame)))
            copies.append(per_call(lambda: memmove(d, s, size)))
    return statistics.median(sends), statistics.median(copies), min(sends) / min(copies)


def main():
    print("send() of one %dx%d frame against a memcpy of the same output bytes" % (W, H))
    print("(medians of %d interleaved rounds of %d calls each, both from Python; best ratio: fastest round of"
          " each; %d cores, load average %.1f)" % (ROUNDS, CALLS, os.cpu_count(), os.getloadavg()[0]))
    print()
    print("%-14s %12s %10s %10s %7s %10s %8s" % ("case", "output bytes", "send us", "memcpy us", "ratio",
                                                 "best ratio", "target"))
    with tempfile.TemporaryDirectory() as socket_dir:
        for fmt, native, target in CASES:
            send, copy, best = measure(fmt, native, socket_dir)
            ratio = send / copy
            verdict = "" if target is None else ("<= %.1f %s" % (target, "ok" if ratio <= target else "MISSED"))
            print(
                "%-14s %12d %10.0f %10.0f %7.2f %10.2f %8s"
                % ("%s -> %s" % (fmt, native), OUTPUT_BYTES[native], send / 1e3, copy / 1e3, ratio, best, verdict)
            )


if __name__ == "__main__":
    main()
