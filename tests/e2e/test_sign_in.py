"""Browser sign-in: the workspace page, the client, the default browser and the loopback callback.

The sandbox's default browser plays the user's browser when the tests switch it
to following: it asks the demo server's authorization page for the URL the
client hands over and follows the redirect to the client's loopback callback.
"""

import json
import re
import socket
import subprocess
import time
import unittest
import urllib.parse

from harness import (OtherWindow, active_window, stacking_order, start_on_workspace, wait_until,
                     window_hidden)

AUTHORIZE_URL = "https://app.tavik.app/auth/desktop/authorize"
CALLBACK_PATH = "/tavik/desktop/callback"
APPROVED = "Sign-in approved. You can close this tab and return to Tavik."
INVALID = "Invalid Tavik sign-in request"
ENDED = "The browser sign-in request ended"
TOKEN_FORM = re.compile(r"[A-Za-z0-9_-]{43}")
GOOD = "Good-token_" + "g" * 32
assert TOKEN_FORM.fullmatch(GOOD)
# A browser the client wrongly opens records its URL within a moment.
QUIET_SECONDS = 2.5


def port_refuses(port):
    """True when nothing listens on the loopback port any more."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


class BrowserSignIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server, cls.client, cls.workspace = start_on_workspace("sign-in")

    @classmethod
    def tearDownClass(cls):
        cls.client.stop()

    def setUp(self):
        self.server.set_browser_follows(False)
        self.browser_before = len(self.server.browser_urls())
        self.log_before, _ = self.server.cursor()

    def opened(self):
        return self.server.browser_urls()[self.browser_before:]

    def test_sign_in_completes_through_the_browser_and_brings_the_window_to_the_front(self):
        self.server.set_browser_follows(True)
        self.addCleanup(self.server.set_browser_follows, False)
        visits_before = len(self.server.browser_visits())
        window = self.client.window()
        # The user has gone to another program and minimised the client.
        other = OtherWindow()
        self.addCleanup(other.stop)
        # Whatever happens, the next test finds the window restored.
        self.addCleanup(subprocess.run, ["xdotool", "windowactivate", "--sync", window], timeout=10)
        other.activate()
        subprocess.run(["xdotool", "windowminimize", "--sync", window], check=True, timeout=10)
        wait_until(lambda: window_hidden(window), 10, "the client's window to be minimised")

        started = self.workspace.start("return await tavikWorkspace.browserSignIn()")

        # The client handed the authorization URL to the browser, once; the
        # server found its query right (three pairs, in order, encoded as
        # they must be) and sent the browser on to the loopback callback.
        visits = wait_until(lambda: self.server.browser_visits()[visits_before:], 30, "the browser's visit")
        authorizations = [e for e in self.server.log(self.log_before) if e["path"] == "/auth/desktop/authorize"]
        self.assertEqual(len(authorizations), 1, authorizations)
        seen = authorizations[0]
        self.assertEqual(seen.get("authorize", {}).get("ok"), True, f"the server refused the query {seen['query']}")
        self.assertEqual(self.opened(), [f"{AUTHORIZE_URL}?{seen['query']}"], "one browser, on that page")
        self.assertEqual(len(visits), 1, visits)
        self.assertEqual(visits[0]["hops"], [seen["authorize"]["location"]])
        callback = urllib.parse.urlsplit(visits[0]["hops"][0])
        self.assertEqual((callback.scheme, callback.hostname, callback.path), ("http", "127.0.0.1", CALLBACK_PATH))
        self.assertEqual((visits[0]["status"], visits[0]["body"]), (200, APPROVED))

        # The page got the code the server issued, for the challenge and state
        # it made, which reached the server unchanged.
        result = self.workspace.finish(started, timeout=30)
        self.assertRegex(result["code"], TOKEN_FORM)
        self.assertEqual((result["challenge"], result["state"], result["code"]),
                         (seen["authorize"]["challenge"], seen["authorize"]["state"], seen["authorize"]["code"]))
        wait_until(lambda: port_refuses(callback.port), 10, "the callback port to refuse a second callback")

        # The window is back: restored, focused, on top.
        wait_until(lambda: not window_hidden(window) and active_window() == window, 15,
                   "the client's window to come to the front")
        self.assertEqual(stacking_order()[-1], window)
        self.assertTrue(self.workspace.run("return document.hasFocus()"), "the page sees its window focused")

        # The demo server trades the code only for the verifier whose SHA-256
        # is the challenge the authorization page saw.
        def exchange(verifier):
            return self.workspace.run(
                f"return await tavikWorkspace.exchange({json.dumps(result['code'])}, {json.dumps(verifier)});")
        self.assertEqual(exchange(result["verifier"][::-1]),
                         {"ok": False, "error": "the verifier does not match the challenge"})
        self.assertEqual(exchange(result["verifier"]), {"ok": True, "user": "Robin"})

    def test_malformed_tokens_are_refused_and_open_no_browser(self):
        cases = [
            ("42-character challenge", GOOD[:42], GOOD),
            ("44-character challenge", GOOD + "A", GOOD),
            ("'=' in the challenge", GOOD[:42] + "=", GOOD),
            ("'+' in the challenge", "+" + GOOD[1:], GOOD),
            ("'/' in the challenge", GOOD[:20] + "/" + GOOD[21:], GOOD),
            ("space in the challenge", GOOD[:20] + " " + GOOD[21:], GOOD),
            ("multi-byte character in the challenge", GOOD[:42] + "\u00e9", GOOD),
            ("42-character state", GOOD, GOOD[:42]),
            ("'=' in the state", GOOD, "=" + GOOD[1:]),
            ("empty state", GOOD, ""),
        ]
        for label, challenge, state in cases:
            with self.subTest(label):
                outcome = self.workspace.run(
                    f"try {{ return {{ resolved: await __TAVIK_DESKTOP__.signIn({json.dumps(challenge)}, "
                    f"{json.dumps(state)}) }}; }} catch (e) {{ return {{ rejected: e, type: typeof e }}; }}")
                self.assertEqual(outcome, {"rejected": INVALID, "type": "string"})
        time.sleep(QUIET_SECONDS)
        self.assertEqual(self.opened(), [], "no browser opened")
        self.assertEqual(self.server.requests(self.log_before, path="/auth/desktop/authorize"), [])

    def test_cancel_ends_a_waiting_sign_in(self):
        # The browser only records: the request waits until it is cancelled.
        self.workspace.run(f"""window.pendingSignIn = __TAVIK_DESKTOP__.signIn({json.dumps(GOOD)}, {json.dumps(GOOD)})
            .then((code) => ({{ resolved: code }}), (e) => ({{ rejected: e, type: typeof e }}));""")
        opened = wait_until(self.opened, 15, "the authorization page in the browser")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(opened[0]).query)
        port = urllib.parse.urlsplit(query["redirect_uri"][0]).port

        cancelled = self.workspace.run("const v = await __TAVIK_DESKTOP__.cancelSignIn(); return v === null")
        self.assertIs(cancelled, True, "cancelSignIn resolves with null")
        self.assertEqual(self.workspace.run("return await window.pendingSignIn", timeout=30),
                         {"rejected": ENDED, "type": "string"})
        wait_until(lambda: port_refuses(port), 10, "the callback port to refuse connections after the cancellation")


if __name__ == "__main__":
    unittest.main()
