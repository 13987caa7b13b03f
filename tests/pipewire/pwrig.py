# SPDX-License-Identifier: LGPL-2.1-or-later
"""A private, headless PipeWire for the tests: pipewire and WirePlumber (its
device monitors off, its default policy on) in a temporary runtime
directory, as the current user, Unix sockets only; every process it starts
is stopped by its PID. Also runs ondrave-webcam and PipeWire's own clients
against it."""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

BUILD = os.environ.get("OWC_BUILD_DIR", "")
CLI = os.path.join(BUILD, "bin", "ondrave-webcam")
LIBRARY = os.path.join(BUILD, "lib", "libondrave-webcam.so")
INSTALL_HINT = "as root: scripts/install-deps pipewire"
PORTAL_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "portal_tool.py")

# sh -c SCRIPT sh RUNTIME_DIR APP_ID TESTS_DIR COMMAND...: COMMAND in a
# chroot of the host's /usr, /etc, /proc, /dev, /sys and /tmp, with the
# tests at /tests and /.flatpak-info naming APP_ID.
FLATPAK_CHROOT = r"""
set -e
R="$1"; app="$2"; tests="$3"; shift 3
root="$R/chroot-$app"; mkdir -p "$root"
for d in usr bin sbin lib lib64 lib32 libx32 etc; do
    [ -e "/$d" ] || continue
    if [ -L "/$d" ]; then ln -sfn "$(readlink "/$d")" "$root/$d"; else mkdir -p "$root/$d"; mount --rbind "/$d" "$root/$d"; fi
done
for d in proc dev sys tmp; do mkdir -p "$root/$d"; mount --rbind "/$d" "$root/$d"; done
mkdir -p "$root/tests"; mount --bind "$tests" "$root/tests"
printf "[Application]\nname=%s\nruntime=runtime/org.example.Platform/x86_64/1\n\n[Instance]\ninstance-id=1\n" "$app" > "$root/.flatpak-info"
exec chroot "$root" "$@"
"""

# WirePlumber 0.4: files that replace the system's of the same names, so
# that no alsa, v4l2, libcamera or bluez monitor runs (only our nodes are
# cameras, and no D-Bus is needed); the default policy links streams to nodes.
WIREPLUMBER_CONFIG = {
    "main.lua.d/90-enable-all.lua": 'load_module("metadata")\n'
    'default_access.properties["enable-flatpak-portal"] = %(portal)s\n'
    "default_access.enable()\n",
    "policy.lua.d/90-enable-all.lua": "default_policy.enable()\n",
    "bluetooth.lua.d/90-enable-all.lua": "-- no bluetooth\n",
}


def require_programs(*names):
    for name in names:
        if shutil.which(name) is None:
            pytest.skip("%s is not installed (%s)" % (name, INSTALL_HINT))


def require_pipewire():
    require_programs("pipewire", "wireplumber", "pw-dump", "wpctl", "gst-launch-1.0", "gst-inspect-1.0")
    if subprocess.run(["gst-inspect-1.0", "pipewiresrc"], capture_output=True).returncode != 0:
        pytest.skip("GStreamer's pipewiresrc is not installed (%s)" % INSTALL_HINT)
    if not os.access(CLI, os.X_OK):
        pytest.skip("ondrave-webcam is not built at %s" % CLI)


def wait_for(condition, timeout=10.0, step=0.05):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            return value
        time.sleep(step)


class Rig:
    def __init__(self, portal=False):
        self.dir = tempfile.mkdtemp(prefix="owc-pw.")
        os.chmod(self.dir, 0o700)
        self.portal = portal
        self.procs = []  # (name, Popen), stopped in reverse order
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE",
                                 "LD_PRELOAD")}
        for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                         ("XDG_CACHE_HOME", "cache")):
            path = os.path.join(self.dir, sub)
            os.makedirs(path)
            self.env[var] = path
        self.env.update(XDG_RUNTIME_DIR=self.dir, PIPEWIRE_RUNTIME_DIR=self.dir,
                        ONDRAVE_WEBCAM_SOCKET_PATH=self.dir)
        wp = os.path.join(self.env["XDG_CONFIG_HOME"], "wireplumber")
        for name, text in WIREPLUMBER_CONFIG.items():
            os.makedirs(os.path.dirname(os.path.join(wp, name)), exist_ok=True)
            with open(os.path.join(wp, name), "w") as f:
                f.write(text % {"portal": "true" if portal else "false"})
        self.daemon = self.wireplumber = None
        self.activated = []  # PIDs of services our bus started

    # Processes ------------------------------------------------------------

    def spawn(self, name, argv, env=None, **kwargs):
        log = open(os.path.join(self.dir, name + ".log"), "wb")
        p = subprocess.Popen(argv, env=env or self.env, stdout=log, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, **kwargs)
        log.close()
        self.procs.append((name, p))
        return p

    def log(self, name):
        with open(os.path.join(self.dir, name + ".log"), "rb") as f:
            return f.read().decode(errors="replace")

    @staticmethod
    def stop(p, sig=signal.SIGTERM):
        if p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        return p.returncode

    def close(self):
        for pid in reversed(self.activated):
            self.stop_pid(pid)
        for _, p in reversed(self.procs):
            self.stop(p)
        shutil.rmtree(self.dir, ignore_errors=True)

    # PipeWire -------------------------------------------------------------

    def start_daemon(self):
        if self.portal and "DBUS_SESSION_BUS_ADDRESS" not in self.env:
            self.start_bus()
        self.daemon = self.spawn("pipewire", ["pipewire"])
        assert wait_for(lambda: os.path.exists(os.path.join(self.dir, "pipewire-0"))), self.log("pipewire")
        self.wireplumber = self.spawn("wireplumber", ["wireplumber"])
        # Ready when it has connected the second time, to export what its
        # modules made: its policy is loaded by then.
        assert wait_for(lambda: any((o.get("info") or {}).get("props", {}).get("application.name") ==
                                    "WirePlumber [export]" for o in self.dump()), 15), self.log("wireplumber")

    # The camera portal ------------------------------------------------------

    def start_bus(self):
        """A private session bus, whose activated services (the portal and
        its permission store) take their backend list from the rig: a
        stand-in Access backend (portal_tool.py) that allows, or denies app
        ids with "Denied" in them."""
        require_programs("dbus-daemon", "gdbus", "/usr/libexec/xdg-desktop-portal")
        portals, services = os.path.join(self.dir, "portals"), os.path.join(self.dir, "services")
        os.makedirs(portals)
        os.makedirs(services)
        with open(os.path.join(portals, "owctest.portal"), "w") as f:
            f.write("[portal]\nDBusName=org.freedesktop.impl.portal.desktop.owctest\n"
                    "Interfaces=org.freedesktop.impl.portal.Access;\nUseIn=owctest\n")
        conf = os.path.join(self.dir, "session.conf")
        with open(conf, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><type>session</type><listen>unix:path=%s/bus</listen>"
                    "<standard_session_servicedirs/><servicedir>%s</servicedir>"
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n' % (self.dir, services))
        bus_env = dict(self.env, XDG_DESKTOP_PORTAL_DIR=portals, XDG_CURRENT_DESKTOP="owctest")
        self.spawn("dbus", ["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"], env=bus_env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=%s/bus" % self.dir
        assert wait_for(lambda: os.path.exists(os.path.join(self.dir, "bus"))), self.log("dbus")
        self.spawn("backend", ["/usr/bin/python3", PORTAL_TOOL, "backend"])
        assert wait_for(lambda: "BACKEND ready" in self.log("backend")), self.log("backend")

    def start_portal(self):
        """Activates xdg-desktop-portal (and what it starts) on the bus;
        each is stopped by its PID at close."""
        def camera_interface():
            r = subprocess.run(["gdbus", "introspect", "--session", "-d", "org.freedesktop.portal.Desktop",
                                "-o", "/org/freedesktop/portal/desktop"], env=self.env, capture_output=True,
                               text=True, timeout=30)
            return "org.freedesktop.portal.Camera" in r.stdout
        assert wait_for(camera_interface, 30), self.log("dbus")
        for name in ("org.freedesktop.portal.Desktop", "org.freedesktop.impl.portal.PermissionStore",
                     "org.freedesktop.portal.Documents"):
            pid = self.bus_pid(name)
            if pid:
                self.activated.append(pid)
        return self.bus_pid("org.freedesktop.portal.Desktop")

    def bus_pid(self, name):
        r = subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                            "-m", "org.freedesktop.DBus.GetConnectionUnixProcessID", name],
                           env=self.env, capture_output=True, text=True)
        m = re.search(r"uint32 (\d+)", r.stdout)
        return int(m.group(1)) if m else None

    def stop_pid(self, pid):
        """A process the bus started for us (not our child)."""
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        if not wait_for(lambda: not os.path.exists("/proc/%d" % pid), 5):
            os.kill(pid, signal.SIGKILL)

    def portal_client(self, *args, app_id=None, timeout=60):
        """What a portal camera application does (portal_tool.py client),
        on the host or, with app_id, as an emulated Flatpak app: in a chroot
        of the host's system with /.flatpak-info, the portal's way of
        telling sandboxed apps (needs root, for the mount namespace)."""
        argv = ["/usr/bin/python3", PORTAL_TOOL, "client"] + list(args)
        if app_id is not None:
            if os.geteuid() != 0 or shutil.which("unshare") is None:
                pytest.skip("emulated Flatpak apps need root and unshare (a private mount namespace)")
            here = os.path.dirname(os.path.abspath(__file__))
            argv = ["unshare", "-m", "--propagation", "private", "sh", "-c", FLATPAK_CHROOT, "sh", self.dir,
                    app_id, here] + [a.replace(here, "/tests") for a in argv]
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)

    def stop_daemon(self):
        for p in (self.wireplumber, self.daemon):
            self.stop(p)

    def dump(self):
        r = subprocess.run(["pw-dump"], env=self.env, capture_output=True, timeout=20)
        try:
            return json.loads(r.stdout or b"[]")
        except ValueError:
            return []

    def nodes(self, prefix="ondrave_webcam"):
        """{node.name: pw-dump object} of our camera nodes."""
        return {o["info"]["props"].get("node.name"): o for o in self.dump()
                if o["type"].endswith("Node") and o.get("info")
                and o["info"]["props"].get("node.name", "").startswith(prefix)}

    def wait_node(self, name, present=True, timeout=10):
        return wait_for(lambda: (name in self.nodes()) == present, timeout)

    # Our source and PipeWire's clients ------------------------------------

    def source(self, *args, name="source"):
        return self.spawn(name, [CLI, "--quiet"] + list(args))

    def gst(self, pipeline, timeout=60):
        return subprocess.run(["gst-launch-1.0", "-q"] + pipeline.split(), env=self.env,
                              capture_output=True, timeout=timeout)

    def capture(self, target, caps, frames, path, timeout=60):
        """pipewiresrc into a file, as an application reads the camera."""
        return self.gst("pipewiresrc target-object=%s num-buffers=%d ! %s ! filesink location=%s"
                        % (target, frames, caps, path), timeout)


def frame_hashes(frames):
    return {hashlib.sha1(f).digest(): i for i, f in enumerate(frames)}


def identify(path, frame_size, known):
    """Indices of the known frames in a capture file; -1 for a frame that is
    none of them (torn, or not ours)."""
    with open(path, "rb") as f:
        data = f.read()
    assert len(data) % frame_size == 0, "%d bytes: not whole frames of %d" % (len(data), frame_size)
    return [known.get(hashlib.sha1(data[i:i + frame_size]).digest(), -1)
            for i in range(0, len(data), frame_size)]


def consecutive(indices, n):
    """Whether each frame follows the one before (frames cycle through n)."""
    return all(b == (a + 1) % n for a, b in zip(indices, indices[1:]))


@pytest.fixture
def portal_rig():
    require_pipewire()
    r = Rig(portal=True)
    try:
        r.start_daemon()
        yield r
    finally:
        r.close()


@pytest.fixture
def rig():
    require_pipewire()
    r = Rig()
    try:
        r.start_daemon()
        yield r
    finally:
        r.close()
