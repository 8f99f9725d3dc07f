"""Start-up over a network: the connection to the workspace is opened while the launch page still shows.

The launch page itself connects nowhere; the client opens the connection
while the page's web process starts.
"""

import unittest

from harness import Client, Server

# When the workspace document's own navigation began (wall clock, ms since
# the epoch), as the workspace page sees it.
NAVIGATION_START = 'return performance.timeOrigin + performance.getEntriesByType("navigation")[0].fetchStart;'


class ConnectionOverlap(unittest.TestCase):
    def test_workspace_connection_is_open_before_the_launch_page_hands_over(self):
        # Nothing but the client connects to the stand-in here, so without an
        # early connection none can be accepted before the navigation began.
        server = Server()
        server.reset()
        client = Client(name="overlap").start()
        try:
            page = server.wait_load(host="app.tavik.app")
            navigation_start = page.run(NAVIGATION_START)
        finally:
            client.stop()
        accepted = [c["time"] * 1000 for c in server.call("GET", "/accepted") if c["port"] == 443]
        self.assertTrue(accepted, "the workspace was reached over https on port 443")
        self.assertLess(min(accepted), navigation_start,
                        "the workspace connection was open before the launch page handed over "
                        f"(first accepted {min(accepted) - navigation_start:+.1f} ms from the navigation's start)")
        root = server.requests(host="app.tavik.app", path="/")
        self.assertEqual(len(root), 1, "the workspace root was asked for once")
        first = server.requests(host="app.tavik.app")[0]
        self.assertEqual(first["path"], "/", "the early connection asked the workspace for nothing before the page")


if __name__ == "__main__":
    unittest.main()
