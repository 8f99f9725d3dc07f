"""The new-window rule: https goes to the default browser, nothing opens inside the client."""

import json
import subprocess
import time
import unittest

from harness import start_on_workspace, wait_until

# What the page does on a real click; each case opens one URL.
OPEN_BY_SCRIPT = "window.open({url})"
OPEN_BY_LINK = """(() => {{
  const link = document.createElement("a");
  link.href = {url};
  link.target = {target};
  document.body.append(link);
  link.click();
}})()"""


class NewWindowRule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server, cls.client, cls.workspace = start_on_workspace("new-window")

    @classmethod
    def tearDownClass(cls):
        cls.client.stop()

    def open_on_click(self, action):
        """Arms the page, clicks into the window like a user, and waits for the page to see the click."""
        _, since = self.server.cursor()
        self.assertEqual(self.workspace.run(f"return agent.armClick(() => {action})"), "armed")
        _, _, width, height = self.client.window_geometry()
        self.client.click(width // 2, height // 2)
        clicked = self.server.wait_report(lambda h, r: r.get("event") == "clicked", since, 15, what="the click")
        self.assertTrue(clicked["report"]["ok"], clicked["report"])

    def test_https_goes_to_the_default_browser_and_http_nowhere(self):
        url = json.dumps
        cases = [
            # (label, page action, URL the default browser must receive or None)
            ("script, http", OPEN_BY_SCRIPT.format(url=url("http://elsewhere.test/script-http")), None),
            ("_blank link, http", OPEN_BY_LINK.format(url=url("http://elsewhere.test/link-http"),
                                                      target=url("_blank")), None),
            ("script, https", OPEN_BY_SCRIPT.format(url=url("https://elsewhere.test/script?x=1")),
             "https://elsewhere.test/script?x=1"),
            ("_blank link, https", OPEN_BY_LINK.format(url=url("https://elsewhere.test/link"), target=url("_blank")),
             "https://elsewhere.test/link"),
            ("link to a named window, https", OPEN_BY_LINK.format(url=url("https://elsewhere.test/named"),
                                                                  target=url("side-panel")),
             "https://elsewhere.test/named"),
            ("script, https on another port", OPEN_BY_SCRIPT.format(url=url("https://app.tavik.app:8443/port")),
             "https://app.tavik.app:8443/port"),
        ]
        log_since, _ = self.server.cursor()
        for label, action, expected in cases:
            with self.subTest(label):
                before = len(self.server.browser_urls())
                self.open_on_click(action)
                if expected is None:
                    time.sleep(2)
                    self.assertEqual(self.server.browser_urls()[before:], [], "nothing goes to the browser")
                else:
                    opened = wait_until(lambda: self.server.browser_urls()[before:], 15, "the default browser")
                    self.assertEqual(opened, [expected])
        windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.client.process.pid)],
                                 capture_output=True, text=True).stdout.split()
        self.assertEqual(len(windows), 1, "no second window inside the client")
        self.assertTrue(self.workspace.answers(), "the workspace page stays")
        fetched = [e for e in self.server.log(log_since) if e["host"] == "elsewhere.test" or e["port"] != 443]
        self.assertEqual(fetched, [], "the client itself loads none of these URLs")


if __name__ == "__main__":
    unittest.main()
