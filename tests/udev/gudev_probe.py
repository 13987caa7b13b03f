# SPDX-License-Identifier: LGPL-2.1-or-later
"""Finds the camera through GUdev, as GNOME applications do: by subsystem and
by device file. Prints one line per device found."""
import sys

import gi

gi.require_version("GUdev", "1.0")
from gi.repository import GUdev  # noqa: E402

client = GUdev.Client(subsystems=["video4linux"])
for d in client.query_by_subsystem("video4linux"):
    print("subsystem", d.get_sysfs_path(), d.get_device_file(), d.get_property("ID_V4L_PRODUCT"))
d = client.query_by_device_file(sys.argv[1])
if d is not None:
    print("file", d.get_sysfs_path(), d.get_device_file(), d.get_sysfs_attr("name"))
