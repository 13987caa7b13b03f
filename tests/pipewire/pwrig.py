"""A private, headless PipeWire for the tests: pipewire and WirePlumber (its
device monitors off, its default policy on) in a temporary runtime
directory, as the current user, Unix sockets only; every process it starts
is stopped by its PID. Also runs ondrave-webcam and PipeWire's own clients
against it."""

import hashlib
import json
import os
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
        for _, p in reversed(self.procs):
            self.stop(p)
        shutil.rmtree(self.dir, ignore_errors=True)

    # PipeWire -------------------------------------------------------------

    def start_daemon(self):
        self.daemon = self.spawn("pipewire", ["pipewire"])
        assert wait_for(lambda: os.path.exists(os.path.join(self.dir, "pipewire-0"))), self.log("pipewire")
        self.wireplumber = self.spawn("wireplumber", ["wireplumber"])
        # Ready when it has connected the second time, to export what its
        # modules made: its policy is loaded by then.
        assert wait_for(lambda: any((o.get("info") or {}).get("props", {}).get("application.name") ==
                                    "WirePlumber [export]" for o in self.dump()), 15), self.log("wireplumber")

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
def rig():
    require_pipewire()
    r = Rig()
    try:
        r.start_daemon()
        yield r
    finally:
        r.close()
