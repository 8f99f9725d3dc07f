"""The launch page: first page of the window, its look, its feedback timer, and the hand-over."""

import time
import unittest

from harness import (CONNECT_TEXT, DARK_BACKGROUND, LAUNCH_URL, OPENING_TEXT, WORKSPACE_URL, Client, Server,
                     accent_bands, wait_until)


class LaunchPage(unittest.TestCase):
    """One start against a workspace root that hangs, so the launch page stays in view."""

    @classmethod
    def setUpClass(cls):
        cls.server = server = Server()
        server.reset()
        server.set_root("hang")
        cls.client = client = Client(name="launch").start()
        try:
            cls.root_request = server.wait_request(host="app.tavik.app", path="/", timeout=30)
            cls.opening = client.wait_page_state(lambda s: s["status"] == OPENING_TEXT, 10, "the opening launch page")
            cls.title = client.window_title()
            cls.opening_shot = client.screenshot("opening")
            cls.feedback = client.wait_page_state(lambda s: s["button"] is not None, 30, "the feedback view")
            cls.feedback_seen = time.monotonic()
            cls.root_done_at_feedback = any(e["done"] for e in server.requests(host="app.tavik.app", path="/"))
            time.sleep(1.5)  # time enough for any number of frames
            cls.feedback_shot = client.screenshot("feedback")
            since = len(server.reports())
            server.set_root("ok")
            cls.workspace = server.wait_load(since, host="app.tavik.app")
        except BaseException:
            client.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.client.stop()
        cls.server.set_root("ok")

    def test_launch_page_is_the_first_page_and_holds_the_workspace_url(self):
        self.assertEqual(self.opening["href"], LAUNCH_URL)
        self.assertEqual(self.title, "Tavik")
        self.assertEqual(self.opening["workspaceUrl"], WORKSPACE_URL)
        self.assertEqual(self.opening["bridge"], "undefined", "the bridge object must not exist on the launch page")
        self.assertIsNone(self.opening["button"], "no button while the workspace opens")
        self.assertFalse(self.opening["retryView"])

    def test_launch_page_looks_right(self):
        shot = self.opening_shot
        self.assertGreater(shot.fraction_of(DARK_BACKGROUND), 0.9, "the page is on the dark background #15181f")
        bands = accent_bands(shot)
        self.assertTrue(bands, "the orange logo is on screen")
        top, bottom, left, right = bands[0]
        self.assertAlmostEqual(bottom - top + 1, 52, delta=4, msg=f"logo height, bands {bands}")
        self.assertAlmostEqual(right - left + 1, 52, delta=4, msg=f"logo width, bands {bands}")
        self.assertAlmostEqual((left + right) / 2, shot.width / 2, delta=8, msg="logo centred")
        logo = shot.crop(left, top, right - left + 1, bottom - top + 1)
        dark_mark = sum(1 for y in range(logo.height) for p in logo.row(y) if max(p) < 60 and p[0] > p[2])
        self.assertGreater(dark_mark, 100, "the logo's dark T is drawn on the orange square")
        self.assertFalse([b for b in bands[1:] if b[1] - b[0] > 20], "no button while the workspace opens")

    def test_feedback_after_twelve_seconds_while_the_navigation_goes_on(self):
        waited = self.feedback_seen - self.root_request["time"]
        # The one timed check: the timer is 12 s; polling and scheduling blur it either way.
        self.assertGreaterEqual(waited, 10.5)
        self.assertLessEqual(waited, 17)
        self.assertEqual(self.feedback["href"], LAUNCH_URL, "the timer changes the view, not the address")
        self.assertEqual(self.feedback["status"], CONNECT_TEXT)
        self.assertEqual(self.feedback["button"]["text"], "Try again")
        self.assertTrue(self.feedback["retryView"])
        self.assertFalse(self.root_done_at_feedback, "the workspace request was still pending")

    # WebKitGTK 2.50 under Xvfb without a GPU stops presenting the old page's
    # frames once a navigation is pending: the feedback view is in the page
    # (the test above) but not on screen. A bare WebKitGTK window does the
    # same, so this marks the engine's behaviour; an unexpected success here
    # means the engine now repaints and the mark can go.
    @unittest.expectedFailure
    def test_feedback_view_is_painted_while_the_navigation_goes_on(self):
        bands = accent_bands(self.feedback_shot)
        buttons = [b for b in bands[1:] if 38 <= b[1] - b[0] + 1 <= 50]
        self.assertTrue(buttons, f"the screen shows the Try again button (orange bands {bands})")

    def test_workspace_replaces_the_launch_page_when_it_answers(self):
        report = self.workspace.report
        self.assertEqual(report["href"], WORKSPACE_URL)
        self.assertEqual(report["status"], 200)
        self.assertEqual(report["historyLength"], 1, "the launch page is not left in the history")
        self.assertEqual(report["bridge"], "object")
        self.assertEqual(report["bridgePlatform"], "linux")
        self.assertEqual(report["workspaceUrl"], "undefined", "tavikWorkspaceUrl exists on the launch page only")

    def test_going_back_does_not_return_to_the_launch_page(self):
        self.workspace.run("history.back(); return true")
        time.sleep(2)
        self.assertTrue(self.workspace.answers(), "the workspace page is still shown")
        state = wait_until(lambda: self.client.page_state(), 10, "the page state")
        self.assertEqual(state["href"], WORKSPACE_URL)


if __name__ == "__main__":
    unittest.main()
