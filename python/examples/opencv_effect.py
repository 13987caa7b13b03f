# SPDX-License-Identifier: LGPL-2.1-or-later
"""Frames from OpenCV's VideoCapture (a video file, or a real camera) with
an effect, forwarded to the virtual camera.

    python3 python/examples/opencv_effect.py clip.mp4 --effect cartoon &
    build/bin/ondrave-webcam --no-source --device 1 -- ffplay -f v4l2 /dev/video1

The source is a file path or the index of a real camera (0 for the first).
Needs Debian's python3-opencv. The virtual camera defaults to /dev/video1
so that it does not hide a real /dev/video0 from the capture.
"""

import argparse
import sys

import cv2
import numpy as np

import ondrave_webcam


def cartoon(frame):
    edges = cv2.adaptiveThreshold(
        cv2.medianBlur(cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY), 7), 255, cv2.ADAPTIVE_THRESH_MEAN_C, cv2.THRESH_BINARY, 9, 2
    )
    flat = cv2.bilateralFilter(frame, 9, 150, 150)
    return cv2.bitwise_and(flat, flat, mask=edges)


def sepia(frame):
    kernel = np.array([[0.131, 0.534, 0.272], [0.168, 0.686, 0.349], [0.189, 0.769, 0.393]])  # BGR in, BGR out
    return cv2.transform(frame, kernel).clip(0, 255).astype(np.uint8)


def edges(frame):
    return cv2.cvtColor(cv2.Canny(frame, 80, 160), cv2.COLOR_GRAY2BGR)


EFFECTS = {"cartoon": cartoon, "sepia": sepia, "edges": edges, "mirror": lambda f: cv2.flip(f, 1)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source", help="video file, or the index of a real camera")
    parser.add_argument("--effect", choices=sorted(EFFECTS), default="cartoon")
    parser.add_argument("--device", default="1", help="virtual camera: N or /dev/videoN (default 1)")
    parser.add_argument("--loop", action="store_true", help="start a file again at its end")
    args = parser.parse_args()

    capture = cv2.VideoCapture(int(args.source) if args.source.isdigit() else args.source)
    if not capture.isOpened():
        sys.exit("cannot open %s" % args.source)
    width = int(capture.get(cv2.CAP_PROP_FRAME_WIDTH)) & ~1
    height = int(capture.get(cv2.CAP_PROP_FRAME_HEIGHT)) & ~1
    fps = capture.get(cv2.CAP_PROP_FPS) or 30
    effect = EFFECTS[args.effect]

    # OpenCV's frames are BGR; the camera converts them to YUYV.
    with ondrave_webcam.Camera(width, height, fps, fmt=ondrave_webcam.PixelFormat.BGR, device=args.device,
                               print_fps=True) as cam:
        print("forwarding %s to %s (%dx%d, %.2f fps)" % (args.source, cam.device, width, height, fps), file=sys.stderr)
        try:
            while True:
                ok, frame = capture.read()
                if not ok and args.loop:
                    capture.set(cv2.CAP_PROP_POS_FRAMES, 0)
                    ok, frame = capture.read()
                if not ok:
                    break
                cam.send(effect(frame[:height, :width]))  # a view: sent without a copy
                cam.sleep_until_next_frame()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
