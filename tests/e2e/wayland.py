"""A Wayland desktop inside the sandbox: weston's headless backend, a desktop
portal, and the client started as a Wayland client.

weston loads a module of ours (weston_control.c, built here against
libweston 10) that gives it a seat, which the headless backend lacks, and a
control socket through which the tests read the compositor's records of each
window (client PID, app_id, title, on screen or not) and ask it to close a
client's windows with xdg_toplevel.close.
"""

import itertools
import json
import os
import select
import socket
import subprocess
from pathlib import Path

from harness import Client, Settings, wait_until
from process_tree import stop_tree

HERE = Path(__file__).resolve().parent
MODULE_SOURCE = HERE / "weston_control.c"
# Debian's python3-dbus and python3-gi belong to the system interpreter.
PYTHON = "/usr/bin/python3"

# What a desktop's xdg-desktop-portal answers a sandboxed program, on a
# desktop with no settings of its own and no proxy. The web process runs in
# the web engine's sandbox, where GDK reads its settings and GLib resolves
# proxies through the portal once one is on the bus; with none, GDK complains.
PORTAL = r"""
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

SETTINGS = "org.freedesktop.portal.Settings"
PROXY_RESOLVER = "org.freedesktop.portal.ProxyResolver"

class Portal(dbus.service.Object):
    @dbus.service.method(SETTINGS, in_signature="as", out_signature="a{sa{sv}}")
    def ReadAll(self, namespaces):
        return dbus.Dictionary({}, signature="sa{sv}")

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        raise dbus.exceptions.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound")

    @dbus.service.method(PROXY_RESOLVER, in_signature="s", out_signature="as")
    def Lookup(self, uri):
        return ["direct://"]

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = Portal(bus, "/org/freedesktop/portal/desktop")
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus, do_not_queue=True)
print("ready", flush=True)
GLib.MainLoop().run()
"""


def build_module():
    """weston_control.so in the sandbox's run folder, built once per run."""
    module = Path(os.environ["TAVIK_SANDBOX_DIR"]) / "weston_control.so"
    if not module.exists():
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libweston-10", "libweston-desktop-10",
                                "wayland-server"], capture_output=True, text=True)
        if flags.returncode != 0:
            raise AssertionError(f"libweston 10's headers are missing (libweston-10-dev): {flags.stderr}")
        subprocess.run(["cc", "-std=c11", "-O2", "-Wall", "-Wextra", "-Werror", "-shared", "-fPIC", "-o", str(module),
                        str(MODULE_SOURCE), *flags.stdout.split()], check=True, timeout=120)
    return module


class Weston:
    """weston on its headless backend with our module, on a socket of its own in XDG_RUNTIME_DIR."""

    counter = itertools.count(1)

    def __init__(self, name="weston"):
        number = next(self.counter)
        self.socket_name = f"tavik-wayland-{number}"
        self.control = Path(os.environ["TAVIK_SANDBOX_DIR"]) / f"{self.socket_name}.control"
        self.log_path = Settings.artifacts / f"{number:02d}-{name}.weston.log"
        env = dict(os.environ, TAVIK_WESTON_CONTROL=str(self.control))
        env.pop("DISPLAY", None)
        # No idle time: the shell would lock the screen of an idle seat.
        self.process = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", f"--socket={self.socket_name}", "--no-config",
             "--idle-time=0", "--width=1600", "--height=1000", f"--modules={build_module()}",
             f"--log={self.log_path}"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            display = Path(os.environ["XDG_RUNTIME_DIR"]) / self.socket_name
            wait_until(lambda: self.alive() and display.is_socket() and self.control.is_socket(), 20,
                       "weston's sockets")
        except BaseException:
            self.stop()
            raise

    def alive(self):
        if self.process.poll() is not None:
            raise AssertionError(f"weston exited with status {self.process.returncode}:\n"
                                 f"{self.log_path.read_text(errors='replace')}")
        return True

    def ask(self, command):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
            connection.settimeout(10)
            connection.connect(str(self.control))
            connection.sendall(command.encode() + b"\n")
            with connection.makefile("r", encoding="utf-8") as answer:
                return answer.read()

    def windows(self, pid):
        """The compositor's records of the xdg surfaces of one client process."""
        return [window for window in map(json.loads, self.ask("list").splitlines()) if window["pid"] == pid]

    def close(self, pid):
        """xdg_toplevel.close to each window of the process, from the compositor; how many got it."""
        answer = self.ask(f"close {pid}").strip()
        if not answer.startswith("closed "):
            raise AssertionError(f"the compositor did not close: {answer}")
        return int(answer.split()[1])

    def stop(self):
        stop_tree(self.process)


class Portal:
    """The desktop portal's stand-in on the sandbox's session bus, until stopped."""

    def __init__(self):
        self.log_path = Settings.artifacts / "portal.log"
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen([PYTHON, "-c", PORTAL], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=log, text=True)
        started = select.select([self.process.stdout], [], [], 20)[0]
        if not started or self.process.stdout.readline().strip() != "ready":
            self.stop()
            raise AssertionError(f"the portal did not start: {self.log_path.read_text(errors='replace')}")

    def stop(self):
        stop_tree(self.process)
        self.process.stdout.close()


class WaylandClient(Client):
    """The client as a Wayland client of `weston`, with no X display to fall back to."""

    def __init__(self, weston, **kwargs):
        super().__init__(**kwargs)
        self.weston = weston

    def environment(self):
        env = super().environment()
        env.pop("DISPLAY", None)
        env.update(GDK_BACKEND="wayland", WAYLAND_DISPLAY=self.weston.socket_name)
        return env

    def window(self, timeout=30):
        """The compositor's record of the client's one window, once it is on screen."""
        def find():
            if not self.running():
                raise AssertionError(f"the client exited with status {self.process.returncode}:\n{self.output()}")
            windows = self.weston.windows(self.process.pid)
            return windows[0] if len(windows) == 1 and windows[0]["shown"] else None
        return wait_until(find, timeout, "the client's window on the compositor")


def desktop_entry_name():
    """The basename of the desktop entry the build made, without ".desktop"."""
    entries = sorted((Settings.client.parent / "desktop-integration").glob("*.desktop"))
    if len(entries) != 1:
        raise AssertionError(f"expected one desktop entry beside the client, found {entries}")
    return entries[0].name.removesuffix(".desktop")
