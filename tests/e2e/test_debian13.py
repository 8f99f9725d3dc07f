"""The release packages on Debian 13, the current stable.

Each test works in a throwaway layer over the cached Debian 13 root that
tests/e2e/debian13.py prepares (it also downloads the packages, since the
sandbox has no way out): apt installs from the root's own package lists,
and the client runs in the layer with the sandbox's display, session bus,
host names and CA. The .deb must bring every library the client needs; the
AppImage gets only WebKitGTK and what that depends on.
"""

import os
import re
import subprocess
import unittest
from pathlib import Path

from debian13 import APPIMAGE_INSTALL, WEBKIT_PACKAGE, Layer
from harness import Client, scaled, Server, wait_until
from process_tree import descendants
from test_appimage import command_name
from test_packages import APP_ID, desktop_entry, package

ROOT = os.environ.get("TAVIK_DEBIAN13_ROOT")


def setUpModule():
    if not ROOT:
        raise unittest.SkipTest("needs the Debian 13 root: run through tests/e2e/debian13.py (CTest e2e_debian13)")


def sandbox_layer(dist):
    """A layer that sees the sandbox as the client needs it, and the release files."""
    sandbox = Path(os.environ["TAVIK_SANDBOX_DIR"])
    bus = re.search(r"unix:path=([^,;]+)", os.environ["DBUS_SESSION_BUS_ADDRESS"])[1]
    runtime = os.environ["XDG_RUNTIME_DIR"]
    shares = [(sandbox, sandbox), (sandbox / "hosts", "/etc/hosts"), (sandbox / "resolv.conf", "/etc/resolv.conf"),
              ("/tmp/.X11-unix", "/tmp/.X11-unix"), (bus, bus), (runtime, runtime), (dist, dist)]
    layer = Layer(ROOT, shares, scratch=sandbox)
    try:
        layer.trust(sandbox / "tls/ca.pem")
    except BaseException:
        layer.close()
        raise
    return layer


def icon_sizes(window):
    """The (width, height) of each picture in the window's _NET_WM_ICON."""
    out = subprocess.run(["xprop", "-len", "100000000", "-id", window, "-notype", "-f", "_NET_WM_ICON", "32c",
                          "_NET_WM_ICON"], capture_output=True, text=True, check=True, timeout=30).stdout
    if "=" not in out:
        return []
    values = [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()]
    sizes, i = [], 0
    while i + 1 < len(values):
        sizes.append((values[i], values[i + 1]))
        i += 2 + values[i] * values[i + 1]
    return sizes


class LayerClient(Client):
    """The client started through a command of the layer; its window may belong to a process below that one
    (the AppImage's runtime starts the client as its child)."""

    def __init__(self, layer, command, name):
        launcher = Path(os.environ["TAVIK_SANDBOX_DIR"]) / f"debian13-{name}"
        launcher.write_text("#!/bin/sh\nexec " + " ".join(layer.prefix() + command) + "\n")
        launcher.chmod(0o755)
        super().__init__(launcher, name=f"debian13-{name}")

    def client_pid(self):
        def find():
            if not self.running():
                raise AssertionError(f"{self.name} exited with status {self.process.returncode}:\n{self.output()}")
            return next((pid for pid in [self.process.pid, *descendants(self.process.pid)]
                         if command_name(pid) == "tavik-desktop"), None)
        return wait_until(find, 30, "the client process")

    def window(self, timeout=30):
        def find():
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.client_pid())],
                                   capture_output=True, text=True).stdout.split()
            return found[0] if found else None
        return wait_until(find, timeout, "the client's window")


class OnDebian13(unittest.TestCase):
    def setUp(self):
        self.deb = package("tavik-desktop_*.deb")
        self.dist = self.deb.parent
        self.layer = sandbox_layer(self.dist)
        self.addCleanup(self.layer.close)

    def assert_runs(self, command, name, wm_class):
        """Starts the client, sees the workspace load and paint, checks its window, the web engine it
        loaded, and that closing the window ends it cleanly."""
        layer = self.layer
        print(f"{name}: runs on Debian 13's {WEBKIT_PACKAGE} {layer.version(WEBKIT_PACKAGE)}", flush=True)
        server = Server()
        server.reset()
        client = LayerClient(layer, command, name)
        self.addCleanup(client.stop)
        client.start()
        server.wait_load(host="app.tavik.app", timeout=60)
        server.wait_request(timeout=30, host="app.tavik.app", path="/painted")
        window = client.window()
        out = subprocess.run(["xprop", "-id", window, "WM_CLASS"], capture_output=True, text=True, check=True,
                             timeout=10).stdout
        self.assertEqual(re.findall(r'"([^"]*)"', out), [wm_class] * 2, out)
        self.assertTrue({(16, 16), (32, 32), (48, 48)} <= set(icon_sizes(window)), icon_sizes(window))
        client.screenshot("workspace")

        # The engine the client mapped is the file Debian 13's package installed.
        maps = layer.run("cat", f"/proc/{client.client_pid()}/maps")
        mapped = {line.split()[-1] for line in maps.splitlines() if "/libwebkit2gtk-4.1.so" in line}
        self.assertEqual(len(mapped), 1, maps)
        self.assertIn(mapped.pop(), layer.files(WEBKIT_PACKAGE))

        # The window manager's close; no tray in the sandbox, so the client ends.
        subprocess.run(["wmctrl", "-i", "-c", window], check=True, timeout=10)
        self.assertEqual(client.process.wait(scaled(30)), 0, client.output())
        client.stop()  # fails on any GLib, GTK or WebKit complaint in its standard error

    def test_apt_installs_the_deb_and_the_installed_client_shows_the_workspace(self):
        # From the root's own lists and the download cache: every dependency is Debian 13's.
        self.layer.install(str(self.deb))
        entry = desktop_entry(self.layer.run("cat", f"/usr/share/applications/{APP_ID}.desktop"))
        self.assert_runs(["/usr/bin/tavik-desktop"], "deb", entry["StartupWMClass"])

    def test_the_appimage_runs_on_debian_13s_webkitgtk(self):
        (appimage,) = self.dist.glob("Tavik-*.AppImage")
        self.layer.install(*APPIMAGE_INSTALL)
        self.assert_runs([str(appimage)], "appimage", APP_ID)


if __name__ == "__main__":
    unittest.main()
