#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""portal_tool.py: the two D-Bus ends of the camera-portal tests (python3-gi, Gio).

  portal_tool.py backend
      A stand-in for the desktop's portal backend (xdg-desktop-portal-gnome/-gtk): owns
      org.freedesktop.impl.portal.desktop.owctest and answers
      org.freedesktop.impl.portal.Access.AccessDialog the way a user would: "Allow" (response 0)
      unless the app id contains "Denied" (response 2). Every call is logged on stdout. The Camera
      portal of xdg-desktop-portal 1.16 is exported only when some Access backend exists
      (src/xdg-desktop-portal.c), and asks it when the permission store has no answer yet.

  portal_tool.py client [--expect-present 0|1] [--expect-access granted|cancelled] [-- CMD ...]
      What a portal camera client (libwebrtc's CameraPortal, GNOME Snapshot, OBS) does: reads
      org.freedesktop.portal.Camera.IsCameraPresent, calls AccessCamera and waits for the
      Request's Response, then OpenPipeWireRemote, and runs CMD with the remote's descriptor as
      fd 3 ({fd} in CMD is replaced by 3). Prints "PORTAL present=… access=… remote=fd|error".
      Exit status: 0 when every expectation held and CMD (if any) exited 0.
"""
import os
import subprocess
import sys

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

BACKEND_NAME = "org.freedesktop.impl.portal.desktop.owctest"
ACCESS_XML = """
<node>
  <interface name="org.freedesktop.impl.portal.Access">
    <method name="AccessDialog">
      <arg type="o" name="handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="s" name="subtitle" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
  </interface>
</node>
"""


def backend():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(ACCESS_XML)

    def on_call(conn, sender, path, iface, method, params, invocation):
        handle, app_id, _parent, title, _sub, _body, _opts = params.unpack()
        response = 2 if "Denied" in app_id else 0
        print("BACKEND AccessDialog app_id=%r title=%r -> %d" % (app_id, title, response), flush=True)
        invocation.return_value(GLib.Variant("(ua{sv})", (response, {})))

    bus.register_object("/org/freedesktop/portal/desktop", info.interfaces[0], on_call, None, None)
    loop = GLib.MainLoop()

    def acquired(*_):
        print("BACKEND ready", flush=True)

    Gio.bus_own_name_on_connection(bus, BACKEND_NAME, Gio.BusNameOwnerFlags.NONE, acquired, lambda *_: loop.quit())
    loop.run()


def client(argv):
    expect_present = expect_access = None
    cmd = []
    i = 0
    while i < len(argv):
        if argv[i] == "--expect-present":
            expect_present = argv[i + 1] == "1"; i += 2
        elif argv[i] == "--expect-access":
            expect_access = argv[i + 1]; i += 2
        elif argv[i] == "--":
            cmd = argv[i + 1:]; break
        else:
            sys.exit("unknown option %s" % argv[i])
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    ok = True
    cam = Gio.DBusProxy.new_sync(bus, Gio.DBusProxyFlags.NONE, None, "org.freedesktop.portal.Desktop",
                                 "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Camera", None)
    present = cam.get_cached_property("IsCameraPresent")
    present = bool(present.unpack()) if present is not None else None
    version = cam.get_cached_property("version")
    if expect_present is not None and present != expect_present:
        ok = False

    # AccessCamera returns a Request object path; the answer comes as its Response signal.
    loop = GLib.MainLoop()
    token = "owc%d" % os.getpid()
    sender = bus.get_unique_name()[1:].replace(".", "_")
    req_path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender, token)
    answer = {}

    def on_response(conn, sender_name, path, iface, signal, params):
        answer["response"] = params.unpack()[0]
        loop.quit()

    sub = bus.signal_subscribe(None, "org.freedesktop.portal.Request", "Response",
                               req_path, None, Gio.DBusSignalFlags.NONE, on_response)
    access = "error"
    try:
        cam.call_sync("AccessCamera", GLib.Variant("(a{sv})", ({"handle_token": GLib.Variant("s", token)},)),
                      Gio.DBusCallFlags.NONE, 10000, None)
        GLib.timeout_add_seconds(10, loop.quit)
        loop.run()
        r = answer.get("response")
        access = {0: "granted", 1: "cancelled", 2: "denied"}.get(r, "no-answer")
    except GLib.Error as e:
        access = "error:" + e.message.replace(" ", "_")
    bus.signal_unsubscribe(sub)
    if expect_access is not None and access != expect_access:
        ok = False

    remote = "none"
    fd = -1
    try:
        res, fds = cam.call_with_unix_fd_list_sync("OpenPipeWireRemote", GLib.Variant("(a{sv})", ({},)),
                                                   Gio.DBusCallFlags.NONE, 10000, None, None)
        fd = fds.get(res.unpack()[0])
        remote = "fd"
    except GLib.Error as e:
        remote = "error:" + e.message.split(":")[-1].strip().replace(" ", "_")
    print("PORTAL version=%s present=%s access=%s remote=%s" % (
        version.unpack() if version is not None else "?", int(present) if present is not None else "?",
        access, remote), flush=True)
    if expect_access == "granted" and remote != "fd":
        ok = False
    if expect_access in ("denied", "cancelled") and remote == "fd":
        ok = False
    if cmd and fd >= 0:
        os.dup2(fd, 3)
        os.close(fd)
        os.set_inheritable(3, True)
        rc = subprocess.run([c.replace("{fd}", "3") for c in cmd], pass_fds=[3]).returncode
        if rc != 0:
            ok = False
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "backend":
        backend()
    elif len(sys.argv) >= 2 and sys.argv[1] == "client":
        client(sys.argv[2:])
    else:
        sys.exit(__doc__)
