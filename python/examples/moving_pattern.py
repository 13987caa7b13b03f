# SPDX-License-Identifier: LGPL-2.1-or-later
"""A moving colour pattern made with numpy, on /dev/video0 (or --device N).

    python3 python/examples/moving_pattern.py &
    build/bin/ondrave-webcam --no-source -- ffplay -f v4l2 /dev/video0

or let the example start the application itself:

    python3 python/examples/moving_pattern.py -- ffplay -f v4l2 /dev/video0
"""

import argparse
import sys

import numpy as np

import ondrave_webcam


def frames(width, height):
    """Diagonal colour bands that scroll, with a white square bouncing across."""
    y, x = np.mgrid[0:height, 0:width]
    diagonal = (x + y).astype(np.float32)
    k = 0
    while True:
        phase = diagonal / 40.0 + k / 10.0
        frame = np.empty((height, width, 3), np.uint8)
        for channel, shift in enumerate((0.0, 2.1, 4.2)):
            frame[..., channel] = (127.5 + 127.5 * np.sin(phase + shift)).astype(np.uint8)
        size = height // 6
        left = abs((k * 7) % (2 * (width - size)) - (width - size))
        frame[height // 2 - size // 2 : height // 2 + size // 2, left : left + size] = 255
        yield frame
        k += 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", default="640x480", help="WIDTHxHEIGHT (default 640x480)")
    parser.add_argument("--fps", type=float, default=30)
    parser.add_argument(
        "--device", default=None, help="N or /dev/videoN (default: ONDRAVE_WEBCAM_DEVICE, else the lowest free one)"
    )
    parser.add_argument("command", nargs=argparse.REMAINDER, help="-- APPLICATION [ARGS...] to run against the camera")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    camera = dict(width=width, height=height, fps=args.fps, device=args.device, print_fps=not command)

    if command:
        with ondrave_webcam.run(command, **camera) as app:
            for frame in frames(width, height):
                if not app.running:
                    break
                app.camera.send(frame)
                app.camera.sleep_until_next_frame()
        return app.returncode

    with ondrave_webcam.Camera(**camera) as cam:
        print("serving %s (%dx%d, %s fps); Ctrl-C stops" % (cam.device, width, height, args.fps), file=sys.stderr)
        try:
            for frame in frames(width, height):
                cam.send(frame)
                cam.sleep_until_next_frame()
        except KeyboardInterrupt:
            return 0


if __name__ == "__main__":
    sys.exit(main())
