"""Closing the window from the window manager, as a user clicking its close button does."""

import subprocess
import unittest

from harness import scaled, start_on_workspace


class CloseFromTheWindowManager(unittest.TestCase):
    def test_close_ends_the_client_cleanly(self):
        server, client, workspace = start_on_workspace("close")
        self.addCleanup(client.stop)
        # A page that is busy with the channel when the window goes.
        workspace.send("for (;;) { await __TAVIK_DESKTOP__.windowAction('close').catch(() => {}); }")
        # The window manager's close: WM_DELETE_WINDOW to the client (wmctrl asks
        # the window manager through _NET_CLOSE_WINDOW).
        subprocess.run(["wmctrl", "-i", "-c", client.window()], check=True, timeout=10)
        status = client.process.wait(scaled(30))
        self.assertEqual(status, 0, client.output())
        client.stop()  # fails on any GLib, GTK or WebKit complaint in its standard error
        self.assertEqual(client.output(), "")


if __name__ == "__main__":
    unittest.main()
