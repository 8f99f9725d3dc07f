"""Quitting keeps the user's data: what the page stored just before the quit is there at the next start."""

import secrets
import subprocess
import unittest

from harness import Client, scaled, start_on_workspace

# Page code: stores a value in a cookie and in localStorage, then answers.
STORE = """
document.cookie = "tavik_note=%(value)s; Path=/; Max-Age=86400; Secure; SameSite=Lax";
localStorage.setItem("tavik-note", "%(value)s");
return true;
"""
READ = """return { cookie: document.cookie, stored: localStorage.getItem("tavik-note") };"""


class QuitKeepsTheProfile(unittest.TestCase):
    def test_data_stored_just_before_a_close_survives(self):
        server, first, workspace = start_on_workspace("quit-first")
        self.addCleanup(first.stop)
        value = secrets.token_hex(8)
        self.assertTrue(workspace.run(STORE % {"value": value}))
        # At once: the close comes before any timer of the engine's storage could fire.
        subprocess.run(["wmctrl", "-i", "-c", first.window()], check=True, timeout=10)
        self.assertEqual(first.process.wait(scaled(30)), 0, first.output())
        first.stop()

        _, since = server.cursor()
        second = Client(home=first.home, name="quit-second").start()
        self.addCleanup(second.stop)
        page = server.wait_load(since, host="app.tavik.app")
        seen = page.run(READ)
        self.assertIn(f"tavik_note={value}", seen["cookie"])
        self.assertEqual(seen["stored"], value)


if __name__ == "__main__":
    unittest.main()
