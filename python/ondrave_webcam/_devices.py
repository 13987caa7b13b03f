# SPDX-License-Identifier: LGPL-2.1-or-later
"""Choosing a device number: the lowest one that no live frame source
serves, found without connecting to anyone's socket."""

import os
import re

from ._library import MAX_DEVICE

ENV_DEVICE = "ONDRAVE_WEBCAM_DEVICE"
ENV_SOCKET_DIR = "ONDRAVE_WEBCAM_SOCKET_PATH"
_SO_ACCEPTCON = 0x10000  # the flag of a listening socket in /proc/net/unix


def socket_dir(explicit):
    """The directory a source's socket goes to, by the library's rules."""
    if explicit is not None:
        return os.fsdecode(explicit)
    return os.environ.get(ENV_SOCKET_DIR) or "/tmp"


def socket_path(directory, number):
    return "%s/ondrave_webcam%d.sock" % (directory, number)


def listening_paths():
    """Absolute paths of the Unix sockets that listen now (this network
    namespace), or None when /proc does not tell."""
    try:
        with open("/proc/net/unix") as table:
            next(table)
            rows = [line.rstrip("\n").split(None, 7) for line in table]
    except (OSError, StopIteration):
        return None
    return {os.path.abspath(r[7]) for r in rows if len(r) == 8 and int(r[3], 16) & _SO_ACCEPTCON}


def device_from_env():
    """True when ONDRAVE_WEBCAM_DEVICE names a device the library would use
    (strtol's reading: blanks and a sign first, text after the digits
    ignored, no digits at all 0)."""
    value = os.environ.get(ENV_DEVICE)
    if not value:
        return False
    sign, digits = re.match(r"\s*([+-]?)(\d*)", value).groups()
    number = int(digits or "0")
    return (sign != "-" or number == 0) and number <= MAX_DEVICE


def candidates(explicit_dir):
    """Device numbers worth trying, lowest first: a live listener's are left
    out (probing it would start a handshake with it)."""
    directory = socket_dir(explicit_dir)
    listening = listening_paths() or set()
    for number in range(MAX_DEVICE + 1):
        path = socket_path(directory, number)
        if os.path.abspath(path) not in listening:
            yield number, os.path.lexists(path)
