"""The client on Wayland: weston's headless backend, GDK_BACKEND=wayland and no X display.

What the compositor sees is read from the compositor (wayland.Weston): the
client's process is the Wayland client whose window it lists, with the app_id
that docks match against the desktop entry. Closing comes from the compositor
as xdg_toplevel.close, as a dock's "Close" or a server-side title bar sends it.

weston 10 offers neither xdg-activation nor GTK's own gtk-shell, the two ways
GTK 3 asks a compositor to raise or restore a window, so here a second start
can only be checked to hand over cleanly while the first copy keeps its window.
"""

import unittest

from harness import WORKSPACE_URL, Server, wait_until
from test_tray import StandIn, wait_host_read, wait_registered
from wayland import Portal, WaylandClient, Weston, desktop_entry_name


def wayland_desktop(add_cleanup):
    """A desktop portal on the session bus and a compositor, ended through add_cleanup."""
    portal = Portal()
    add_cleanup(portal.stop)
    weston = Weston()
    add_cleanup(weston.stop)
    return weston


def start_on_workspace(weston, name, add_cleanup):
    """A reset server and a fresh Wayland client, once the workspace page has loaded."""
    server = Server()
    server.reset()
    since, _ = server.cursor()
    client = WaylandClient(weston, name=name).start()
    add_cleanup(client.stop)
    return server, since, client, server.wait_load(host="app.tavik.app")


class OnWeston(unittest.TestCase):
    """One client on the compositor for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.weston = wayland_desktop(cls.addClassCleanup)
        cls.server, cls.since, cls.client, cls.workspace = start_on_workspace(cls.weston, "wayland",
                                                                              cls.addClassCleanup)

    def test_workspace_loads_and_paints(self):
        # The page reports its first frames, which on Wayland come only from
        # the compositor's frame callbacks for a window it shows.
        self.server.wait_request(since=self.since, host="app.tavik.app", path="/painted", timeout=30)
        self.assertTrue(self.client.window()["shown"])
        self.assertEqual(self.workspace.report["href"], WORKSPACE_URL)

    def test_window_is_the_clients_own_with_the_desktop_entrys_app_id(self):
        window = self.client.window()  # listed under the client's own PID
        self.assertEqual(window["app_id"], desktop_entry_name())
        self.assertEqual(window["title"], "Tavik")

    def test_second_start_hands_over_and_the_first_keeps_its_window(self):
        cases = [("plain", {}),
                 ("a Wayland launcher's token", {"XDG_ACTIVATION_TOKEN": "tavik-e2e-activation-token"}),
                 ("an X11 startup ID", {"DESKTOP_STARTUP_ID": "tavik-e2e-launcher_TIME12345"})]
        for name, env in cases:
            with self.subTest(name):
                second = WaylandClient(self.weston, home=self.client.home, name="wayland-second", env=env).start()
                self.addCleanup(second.stop)
                self.assertEqual(second.process.wait(30), 0, second.output())
                second.stop()  # fails on any GLib, GTK or WebKit complaint
                self.assertEqual(second.output(), "")
                window = self.client.window()
                self.assertEqual(window["app_id"], desktop_entry_name())
                self.assertEqual(self.client.complaints(), [])
                self.assertTrue(self.workspace.answers(), "the workspace page went away")


class ClosingFromTheCompositor(unittest.TestCase):
    def setUp(self):
        self.weston = wayland_desktop(self.addCleanup)

    def test_close_without_a_tray_ends_the_client_with_status_0(self):
        _, _, client, _ = start_on_workspace(self.weston, "wayland-close", self.addCleanup)
        client.window()
        self.assertEqual(self.weston.close(client.process.pid), 1)
        self.assertEqual(client.process.wait(30), 0, client.output())
        client.stop()  # fails on any GLib, GTK or WebKit complaint
        self.assertEqual(client.output(), "")

    def test_close_with_a_tray_minimises_and_a_second_start_finds_the_client_running(self):
        watcher = StandIn("watcher")
        self.addCleanup(watcher.stop)
        host = StandIn("host")
        self.addCleanup(host.stop)
        _, _, client, workspace = start_on_workspace(self.weston, "wayland-tray", self.addCleanup)
        client.window()
        wait_host_read(watcher, wait_registered(watcher, client), True)
        pid = client.process.pid
        self.assertEqual(self.weston.close(pid), 1)
        wait_until(lambda: [w["shown"] for w in self.weston.windows(pid)] == [False], 20,
                   "the compositor to take the window off the screen")
        self.assertTrue(client.running(), client.output())

        second = WaylandClient(self.weston, home=client.home, name="wayland-tray-second").start()
        self.addCleanup(second.stop)
        self.assertEqual(second.process.wait(30), 0, second.output())
        second.stop()
        self.assertEqual(second.output(), "")
        # Restoring it is the compositor's to do, through xdg-activation (see above).
        self.assertEqual(len(self.weston.windows(pid)), 1, "the client kept its one window")
        self.assertTrue(client.running())
        self.assertTrue(workspace.answers(), "the workspace page went away")


if __name__ == "__main__":
    unittest.main()
