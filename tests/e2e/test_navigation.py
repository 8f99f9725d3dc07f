"""The navigation rule: what the window may load, seen from the pages and the server's request log."""

import json
import time
import unittest
import urllib.parse

from harness import HANDOFF_TOKEN, WORKSPACE_URL, Client, Server

# A navigation the rule allows reaches the sandbox server within a fraction of a
# second; this is how long a refused one is given to (wrongly) get there.
REFUSAL_WAIT_SECONDS = 2.5


class NavigationCase(unittest.TestCase):
    """A fresh client per test, showing the workspace; helpers to navigate its page."""

    def setUp(self):
        self.server = Server()
        self.server.reset()
        self.client = Client(name=self.id().rsplit(".", 1)[1]).start()
        self.addCleanup(self.client.stop)
        self.workspace = self.server.wait_load(host="app.tavik.app")

    def navigate(self, page, url):
        page.send(f"location.href = {json.dumps(url)}")

    def assert_allowed(self, page, url):
        """The navigation happens: the new page loads and reports. Returns it."""
        _, since = self.server.cursor()
        self.navigate(page, url)
        host = urllib.parse.urlsplit(url).hostname
        loaded = self.server.wait_load(since, host=host, timeout=20)
        self.assertEqual(loaded.report["href"], url)
        return loaded

    def assert_refused(self, page, url, port=443):
        """Nothing reaches the server, no page loads, and the page stays (no recovery either)."""
        parts = urllib.parse.urlsplit(url)
        log_since, reports_since = self.server.cursor()
        self.navigate(page, url)
        time.sleep(REFUSAL_WAIT_SECONDS)
        self.assertTrue(page.answers(), f"the page that tried {url} is still shown")
        self.assertEqual(self.server.requests(log_since, host=parts.hostname, path=parts.path, port=port), [],
                         f"{url} reached the server")
        loads = [r for r in self.server.reports(reports_since) if r["report"].get("event") == "load"]
        self.assertEqual(loads, [], f"a page loaded after trying {url}")


class NavigationRule(NavigationCase):
    def test_refused_destinations(self):
        token = HANDOFF_TOKEN
        cases = [
            ("another site", "https://elsewhere.test/refused", 443),
            ("the product website", "https://tavik.app/refused", 443),
            ("plain http on the workspace host", "http://app.tavik.app/refused-http", 80),
            ("another port on the workspace host", "https://app.tavik.app:8443/refused-port", 8443),
            ("user name and password", "https://user:secret@app.tavik.app/refused-credentials", 443),
            ("user name alone", "https://user@app.tavik.app/refused-user", 443),
            ("managed host before its handoff", "https://acme.tavik.app/projects", 443),
            ("handoff with a 42-character token", f"https://acme.tavik.app/auth/land?t={token[:42]}", 443),
            ("handoff with a second query pair", f"https://acme.tavik.app/auth/land?t={token}&x=1", 443),
            ("handoff with a fragment", f"https://acme.tavik.app/auth/land?t={token}#top", 443),
            ("handoff over plain http", f"http://acme.tavik.app/auth/land?t={token}", 80),
        ]
        for label, url, port in cases:
            with self.subTest(label, url=url):
                self.assert_refused(self.workspace, url, port)
        # The same page still navigates where it may: the refusals above were the rule's.
        self.assert_allowed(self.workspace, "https://app.tavik.app/projects")

    def test_managed_hosts_open_through_their_handoff_only(self):
        acme = self.assert_allowed(self.workspace, f"https://acme.tavik.app/auth/land?t={HANDOFF_TOKEN}")
        self.assertEqual(acme.report["bridge"], "object", "managed workspace pages get the bridge")
        self.assertEqual(acme.report["workspaceUrl"], "undefined")
        acme = self.assert_allowed(acme, "https://acme.tavik.app/projects?view=board")
        self.assert_refused(acme, "https://beta.tavik.app/projects")
        beta = self.assert_allowed(acme, f"https://beta.tavik.app/auth/land?t={HANDOFF_TOKEN}")
        # Only the last handoff counts: the first managed host needs a new one.
        self.assert_refused(beta, "https://acme.tavik.app/projects")
        beta = self.assert_allowed(beta, "https://beta.tavik.app/reports")
        workspace = self.assert_allowed(beta, WORKSPACE_URL)
        self.assertEqual(workspace.report["bridge"], "object")

    def test_frames_that_fail_the_rule_are_not_loaded(self):
        log_since, reports_since = self.server.cursor()
        self.workspace.run("""
            for (const src of ["https://elsewhere.test/framed", "https://acme.tavik.app/framed",
                               "http://app.tavik.app/framed", "https://app.tavik.app/server-error",
                               "https://app.tavik.app/frame"]) {
              const frame = document.createElement("iframe");
              frame.src = src;
              document.body.append(frame);
            }
            return true""")
        frame = self.server.wait_report(lambda h, r: r.get("event") == "load" and r.get("frame"), reports_since,
                                        what="the allowed frame's report")
        self.assertEqual(frame["host"], "app.tavik.app")
        self.assertEqual(frame["report"]["bridge"], "undefined", "the bridge script runs in the top frame only")
        time.sleep(REFUSAL_WAIT_SECONDS)
        for host, port in (("elsewhere.test", 443), ("acme.tavik.app", 443), ("app.tavik.app", 80)):
            self.assertEqual(self.server.requests(log_since, host=host, path="/framed", port=port), [],
                             f"a refused frame on {host}:{port} was requested")
        self.server.wait_request(since=log_since, host="app.tavik.app", path="/server-error")
        self.assertTrue(self.workspace.answers(), "a failing frame leaves the page in place")


if __name__ == "__main__":
    unittest.main()
