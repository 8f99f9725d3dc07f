"""Everyday behaviours of the window: recovery from a crashed web process, the
window's identity for the desktop (icon, WM_CLASS), the keys and mouse buttons
people press, the page's context menu and the web Notification API."""

import os
import re
import signal
import subprocess
import time
import unittest
from pathlib import Path

from harness import Client, RETRY_URL, scaled, Server, wait_until, window_hidden, WORKSPACE_URL
from process_tree import web_processes
from test_tray import PYTHON, StandIn, wait_host_read, wait_registered

REPO = Path(__file__).resolve().parents[2]
APPLICATION_ID = "app.tavik.desktop"
# A bridge call that goes through the command channel and comes back.
BRIDGE_CALL = """return await window.__TAVIK_DESKTOP__.cancelSignIn().then(
  (value) => ({ resolved: String(value) }), (error) => ({ rejected: String(error) }));"""

# The names of the menu items the client's toolkit shows, read over AT-SPI
# (Debian's python3-gi is installed for the system interpreter only).
MENU_ITEMS = r'''
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
def walk(node, depth=0):
    if depth > 14:
        return
    if node.get_role_name() == "menu item":
        print(node.get_name())
    for i in range(node.get_child_count()):
        walk(node.get_child_at_index(i), depth + 1)
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    walk(desktop.get_child_at_index(i))
'''


class AccessibleClient(Client):
    """The client with GTK's accessibility bridge on, and without the engine's
    inspector variable, as users run it (the sandbox turns the bridge off)."""

    def environment(self):
        env = super().environment()
        env.pop("WEBKIT_INSPECTOR_HTTP_SERVER", None)
        env["NO_AT_BRIDGE"] = "0"
        return env


def print_dialog(client, window):
    """The client's print dialog over `window` (a visible window titled "Print" and
    transient for it), or None."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(client.process.pid)],
                         capture_output=True, text=True, timeout=10).stdout.split()
    for other in out:
        if other == window:
            continue
        props = subprocess.run(["xprop", "-id", other, "WM_NAME", "WM_TRANSIENT_FOR", "_NET_WM_WINDOW_TYPE"],
                               capture_output=True, text=True, timeout=10).stdout
        titled = re.search(r'^WM_NAME\(\w+\) = "Print"$', props, re.M)
        transient = re.search(r"WM_TRANSIENT_FOR\(WINDOW\): window id # (0x[0-9a-fA-F]+)", props)
        if titled and transient and int(transient[1], 16) == int(window) and "_NET_WM_WINDOW_TYPE_DIALOG" in props:
            return other
    return None


# A stand-in Avahi daemon on the bus at argv[1] that finds no printers: it
# makes service browsers and never announces anything.
AVAHI = r"""
import sys
import dbus, dbus.bus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])

class Browser(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Avahi.ServiceBrowser")
    def Free(self):
        self.remove_from_connection()

class Server(dbus.service.Object):
    browsers = 0

    @dbus.service.method("org.freedesktop.Avahi.Server", in_signature="iissu", out_signature="o")
    def ServiceBrowserNew(self, interface, protocol, kind, domain, flags):
        Server.browsers += 1
        path = f"/Client1/ServiceBrowser{Server.browsers}"
        Browser(bus, path)
        return dbus.ObjectPath(path)

server = Server(bus, "/")
name = dbus.service.BusName("org.freedesktop.Avahi", bus, do_not_queue=True)
print("ready", flush=True)
GLib.MainLoop().run()
"""


def in_retry_view(state):
    return state["href"] == RETRY_URL and state["retryView"] and state["button"] is not None


def loads(server, since):
    return [r for r in server.reports(since) if r["report"].get("event") == "load" and not r["report"].get("frame")]


class EverydayCase(unittest.TestCase):
    client_class = Client

    def setUp(self):
        self.server = Server()
        self.server.reset()
        self.client = self.client_class(name=self.id().rsplit(".", 1)[-1]).start()
        self.addCleanup(self.client.stop)
        self.page = self.server.wait_load(host="app.tavik.app")

    def focus_page(self):
        """The window active and the page focused, as after a user's click on an empty spot."""
        self.client.activate()
        left, top, width, height = self.client.window_geometry()
        subprocess.run(["xdotool", "mousemove", str(left + width - 40), str(top + height - 40), "click", "1"],
                       check=True, timeout=10)

    def key(self, *keys):
        subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True, timeout=10)

    def next_load(self, action, what, timeout=20):
        _, since = self.server.cursor()
        action()
        return self.server.wait_load(since, timeout=timeout)

    def kill_web_processes(self):
        pids = wait_until(lambda: web_processes(self.client), 20, "the window's web process")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not set(pids) & set(web_processes(self.client)), 20, "the web process to end")


class WebProcessCrash(EverydayCase):
    def test_a_killed_web_process_is_replaced_and_a_second_kill_shows_the_retry_view(self):
        workspace = self.next_load(self.kill_web_processes, "the workspace again")
        self.assertEqual(workspace.report["href"], WORKSPACE_URL)
        self.assertEqual(workspace.run(BRIDGE_CALL), {"resolved": "null"})

        # Within the minute: no second automatic reload, the retry view instead.
        _, since = self.server.cursor()
        self.kill_web_processes()
        state = self.client.wait_page_state(in_retry_view, 30, "the retry view")
        self.assertEqual(state["button"]["text"], "Try again")
        self.assertEqual(loads(self.server, since), [])

        workspace = self.next_load(lambda: self.client.click(state["button"]["x"], state["button"]["y"]),
                                   "the workspace after Try again")
        self.assertEqual(workspace.report["href"], WORKSPACE_URL)
        self.assertEqual(workspace.run(BRIDGE_CALL), {"resolved": "null"})


def read_png_rgba(path):
    """The picture's pixels as RGBA bytes, through ImageMagick."""
    out = subprocess.run(["convert", str(path), "-depth", "8", "rgba:-"], check=True, capture_output=True,
                         timeout=30).stdout
    return out


class WindowIdentity(EverydayCase):
    def test_wm_class_names_the_application(self):
        out = subprocess.run(["xprop", "-id", self.client.window(), "WM_CLASS"], capture_output=True, text=True,
                             check=True, timeout=10).stdout
        self.assertEqual(out.strip(), f'WM_CLASS(STRING) = "{APPLICATION_ID}", "{APPLICATION_ID}"')

    def test_the_window_carries_the_default_icon(self):
        out = subprocess.run(["xprop", "-len", "100000000", "-id", self.client.window(), "-notype", "-f", "_NET_WM_ICON", "32c",
                              "_NET_WM_ICON"], capture_output=True, text=True, check=True, timeout=30).stdout
        self.assertIn("=", out, out[:200])
        values = [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()]
        icons, i = {}, 0
        while i < len(values):
            width, height = values[i], values[i + 1]
            icons[(width, height)] = values[i + 2:i + 2 + width * height]
            i += 2 + width * height
        self.assertTrue({(16, 16), (32, 32), (48, 48), (256, 256)} <= set(icons), sorted(icons))

        # The 256-pixel icon is the 512-pixel picture halved: each pixel is the
        # mean of a 2x2 block (compared premultiplied, where transparent
        # pixels have no colour to disagree about).
        source = read_png_rgba(REPO / "launch/tavik.png")
        side = 512
        self.assertEqual(len(source), side * side * 4)
        worst, total = 0, 0
        for y in range(256):
            for x in range(256):
                argb = icons[(256, 256)][y * 256 + x]
                got = [(argb >> 16) & 255, (argb >> 8) & 255, argb & 255]
                alpha = argb >> 24
                block = [((2 * y + dy) * side + 2 * x + dx) * 4 for dy in (0, 1) for dx in (0, 1)]
                want_alpha = sum(source[o + 3] for o in block) / 4
                for c in range(3):
                    want = sum(source[o + c] * source[o + 3] for o in block) / 4 / 255
                    diff = abs(got[c] * alpha / 255 - want)
                    worst, total = max(worst, diff), total + diff
                diff = abs(alpha - want_alpha)
                worst, total = max(worst, diff), total + diff
        self.assertLess(total / (256 * 256 * 4), 1.0)
        self.assertLess(worst, 12)


class Keys(EverydayCase):
    def test_f5_and_ctrl_r_reload(self):
        self.focus_page()
        for keys in (["F5"], ["ctrl+r"]):
            reloaded = self.next_load(lambda: self.key(*keys), f"a reload by {keys}")
            self.assertEqual(reloaded.report["href"], WORKSPACE_URL)
            self.assertNotEqual(reloaded.id, self.page.id)
            self.page = reloaded
            self.focus_page()

    def test_a_page_that_takes_the_key_keeps_it(self):
        self.page.run("""addEventListener("keydown", (e) => { if (e.key === "F5") { e.preventDefault();
                           agent.report({event: "took-f5"}); } }); return true;""")
        self.focus_page()
        _, since = self.server.cursor()
        self.key("F5")
        self.server.wait_report(lambda h, r: r.get("event") == "took-f5", since)
        time.sleep(2)
        self.assertEqual(loads(self.server, since), [])
        self.assertTrue(self.page.answers())

    def test_alt_left_right_and_the_mouse_buttons_go_back_and_forward(self):
        docs = self.next_load(lambda: self.page.send("location.href = '/docs'"), "the docs page")
        self.focus_page()
        back = self.next_load(lambda: self.key("alt+Left"), "back by Alt+Left")
        self.assertEqual(back.report["href"], WORKSPACE_URL)
        self.focus_page()
        forward = self.next_load(lambda: self.key("alt+Right"), "forward by Alt+Right")
        self.assertEqual(forward.report["href"], docs.report["href"])
        self.focus_page()
        back = self.next_load(lambda: subprocess.run(["xdotool", "click", "8"], check=True), "back by button 8")
        self.assertEqual(back.report["href"], WORKSPACE_URL)
        forward = self.next_load(lambda: subprocess.run(["xdotool", "click", "9"], check=True), "forward by button 9")
        self.assertEqual(forward.report["href"], docs.report["href"])

    def test_ctrl_w_closes_the_window_and_without_a_tray_the_client_ends(self):
        self.focus_page()
        self.key("ctrl+w")
        self.assertEqual(self.client.process.wait(scaled(30)), 0, self.client.output())

    def test_ctrl_q_and_the_zoom_keys_do_nothing(self):
        self.focus_page()
        ratio = self.page.run("return window.devicePixelRatio")
        self.key("ctrl+q", "ctrl+plus", "ctrl+equal", "ctrl+minus")
        time.sleep(2)
        self.assertTrue(self.client.running())
        self.assertEqual(self.page.run("return window.devicePixelRatio"), ratio)


class Printing(EverydayCase):
    """Ctrl+P on a desktop with a system bus and Avahi, as the toolkit's printer
    discovery expects (the sandbox has neither; without them it warns)."""

    def setUp(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                f"--address=unix:tmpdir={os.environ['TAVIK_SANDBOX_DIR']}"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (bus.terminate(), bus.wait(10), bus.stdout.close()))
        address = bus.stdout.readline().strip()
        self.assertTrue(address, "the stand-in system bus did not start")
        avahi = subprocess.Popen([PYTHON, "-c", AVAHI, address], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (avahi.terminate(), avahi.wait(10), avahi.stdout.close()))
        self.assertEqual(avahi.stdout.readline().strip(), "ready", "the stand-in Avahi did not start")
        self.client_class = lambda name: Client(name=name, env={"DBUS_SYSTEM_BUS_ADDRESS": address})
        super().setUp()

    def test_ctrl_p_opens_the_print_dialog_and_escape_cancels_it(self):
        window = self.client.window()
        self.focus_page()
        self.assertIsNone(print_dialog(self.client, window))
        self.key("ctrl+p")
        dialog = wait_until(lambda: print_dialog(self.client, window), 30, "the print dialog")
        subprocess.run(["xdotool", "windowactivate", "--sync", dialog], check=True, timeout=10)
        self.key("Escape")
        wait_until(lambda: print_dialog(self.client, window) is None, 20, "the print dialog to close")
        self.assertTrue(self.client.running(), self.client.output())
        self.assertFalse(window_hidden(window))
        self.assertTrue(self.page.answers(), "the workspace page went away")


class KeysWithTray(EverydayCase):
    """A StatusNotifierWatcher and a host show the client's tray icon."""

    def setUp(self):
        self.watcher = StandIn("watcher")
        self.addCleanup(self.watcher.stop)
        self.host = StandIn("host")
        self.addCleanup(self.host.stop)
        super().setUp()
        wait_host_read(self.watcher, wait_registered(self.watcher, self.client), True)

    def test_ctrl_w_minimises_the_window_and_the_client_stays(self):
        window = self.client.window()
        self.focus_page()
        self.assertFalse(window_hidden(window))
        self.key("ctrl+w")
        wait_until(lambda: window_hidden(window), 20, "the window to be minimised")
        time.sleep(2)
        self.assertTrue(self.client.running(), self.client.output())
        self.assertTrue(self.page.answers(), "the workspace page went away")


class ContextMenu(EverydayCase):
    client_class = AccessibleClient

    def menu_items(self, selector):
        rect = self.page.run(f"""const r = document.querySelector({selector!r}).getBoundingClientRect();
                                 return [r.left + r.width / 2, r.top + r.height / 2];""")
        left, top, _, _ = self.client.window_geometry()
        subprocess.run(["xdotool", "mousemove", str(left + int(rect[0])), str(top + int(rect[1])), "click", "3"],
                       check=True, timeout=10)

        def read():
            out = subprocess.run(["/usr/bin/python3", "-c", MENU_ITEMS], capture_output=True, text=True,
                                 timeout=60).stdout.splitlines()
            return out or None
        try:
            return wait_until(read, 30, "the context menu's items", interval=1)
        finally:
            subprocess.run(["xdotool", "key", "Escape"], timeout=10)

    def test_a_link_opens_in_the_browser_and_there_is_no_inspector(self):
        items = self.menu_items("#partner-site")
        self.assertIn("Open Link in Browser", items)
        self.assertNotIn("Open Link in New Window", items)
        self.assertNotIn("Inspect Element", items)
        self.assertIn("Copy Link Location", items)

    def test_a_plain_http_link_offers_no_browser_entry(self):
        self.page.run("""const a = document.createElement("a"); a.id = "plain"; a.href = "http://elsewhere.test/";
                         a.textContent = "plain http link"; a.style.cssText = "position:fixed;left:300px;top:300px";
                         document.body.append(a); return true;""")
        items = self.menu_items("#plain")
        self.assertIn("Copy Link Location", items)
        self.assertFalse([i for i in items if i.startswith("Open Link in")], items)


class Notifications(EverydayCase):
    def test_a_request_is_denied_and_the_permission_agrees_with_the_query(self):
        # The page is told of the refusal before it asks, and after: the same
        # answer whether or not the engine passed the request on (test_permissions).
        answer = self.page.run("""const before = Notification.permission;
                                  const asked = await Notification.requestPermission();
                                  const query = (await navigator.permissions.query({name: "notifications"})).state;
                                  return {before, asked, after: Notification.permission, query};""")
        self.assertEqual(answer, {"before": "denied", "asked": "denied", "after": "denied", "query": "denied"})


if __name__ == "__main__":
    unittest.main()
