"""The native opening state: drawn where and as the launch page draws itself, and gone once the page has painted.

Each colour scheme starts the client twice against a workspace root that
hangs, so the launch page stays: once holding the native opening state (the
test build tavik-desktop-opening-test with TAVIK_HOLD_OPENING_STATE=1; the
client proper has no such switch) and once as it runs, showing the launch
page's own paint after the hand-over. The two screenshots, at the same window size,
must match within:

  - inside the launch page's column (the logo, the two lines, the bar, with a
    margin): mean absolute difference of the colour channels at most
    COLUMN_MEAN, and at most COLUMN_SHARE of its pixels off by more than
    PIXEL_OFF in any channel (text anti-aliasing and image filtering differ by
    a little at edges; a missing or misplaced logo, line or bar is far more);
  - everywhere else: no pixel off by more than PIXEL_OFF.

A start against the answering workspace, watched frame by frame (the bench's
bench-frame-watch beside the client), never shows the plain background again
once the opening state is up: no blank frame at the hand-over.
"""

import os
import subprocess
import time
import unittest

from harness import OPENING_TEXT, Client, Server, Settings, accent_bands, wait_until

PIXEL_OFF = 48
COLUMN_MEAN = 1.5
COLUMN_SHARE = 0.015
# The launch page's column: 23rem wide at most, 170.6 px tall, plus a margin.
COLUMN_HALF_WIDTH = 200
COLUMN_HALF_HEIGHT = 110
# From the launch page's load to the hand-over on screen: a few frames when the
# page tells it, five seconds from the window's set-up when only the fallback does.
HAND_OVER_SECONDS = 3
SCHEMES = {"dark": (0x15, 0x18, 0x1F), "light": (0xFA, 0xF9, 0xF7)}
# The demo workspace's sidebar in each scheme: on screen once the workspace shows.
WORKSPACE_SIDEBAR = {"dark": (0x19, 0x1C, 0x24), "light": (0xEC, 0xEB, 0xE7)}


# The build of the client in which TAVIK_HOLD_OPENING_STATE=1 holds the opening state.
HOLDING_CLIENT = "tavik-desktop-opening-test"
HOLD = {"TAVIK_HOLD_OPENING_STATE": "1"}


def start(name, scheme, hold, env=None):
    binary = None
    if hold:
        binary = Settings.client.parent / HOLDING_CLIENT
        if not os.access(binary, os.X_OK):
            raise unittest.SkipTest(f"build the {HOLDING_CLIENT} target beside the client")
        env = HOLD
    client = Client(binary=binary, name=name, env=env)
    # The sandbox's home prefers dark; the engine reads the same GTK setting.
    settings = client.home / ".config" / "gtk-3.0" / "settings.ini"
    settings.write_text(f"[Settings]\ngtk-application-prefer-dark-theme={1 if scheme == 'dark' else 0}\n")
    return client.start()


def settled_screenshot(client, name):
    """A screenshot taken once two in a row, half a second apart, agree."""
    shots = [client.screenshot(name)]

    def stable():
        time.sleep(0.5)
        shots.append(client.screenshot(name))
        return shots[-1].rgb == shots[-2].rgb
    wait_until(stable, 15, f"a still window ({name})", interval=0)
    return shots[-1]


def compare(native, page):
    """(column mean, column share off, pixels off outside the column)."""
    cx, cy = native.width // 2, native.height // 2
    left, top = cx - COLUMN_HALF_WIDTH, cy - COLUMN_HALF_HEIGHT
    right, bottom = cx + COLUMN_HALF_WIDTH, cy + COLUMN_HALF_HEIGHT
    total = inside = inside_off = outside_off = 0
    a, b = native.rgb, page.rgb
    for y in range(native.height):
        in_rows = top <= y < bottom
        row = y * native.width * 3
        for x in range(native.width):
            i = row + x * 3
            d0, d1, d2 = abs(a[i] - b[i]), abs(a[i + 1] - b[i + 1]), abs(a[i + 2] - b[i + 2])
            off = max(d0, d1, d2) > PIXEL_OFF
            if in_rows and left <= x < right:
                inside += 1
                total += d0 + d1 + d2
                inside_off += off
            else:
                outside_off += off
    return total / (inside * 3), inside_off / inside, outside_off


class OpeningState(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.server.reset()
        cls.server.set_root("hang")

    @classmethod
    def tearDownClass(cls):
        cls.server.set_root("ok")

    def shots(self, scheme):
        native_client = start(f"opening-native-{scheme}", scheme, hold=True)
        try:
            native_client.wait_page_state(lambda s: s["status"] == OPENING_TEXT, 30, "the launch page behind it")
            native = settled_screenshot(native_client, "native")
            native_size = native_client.window_geometry()[2:]
        finally:
            native_client.stop()
        page_client = start(f"opening-page-{scheme}", scheme, hold=False)
        try:
            page_client.wait_page_state(lambda s: s["status"] == OPENING_TEXT, 30, "the opening launch page")
            # Drawn by another renderer, the page differs from the native state
            # in a few pixels: the hand-over is seen on screen. It is told a few
            # frames after the page paints; the fallback would take seconds more.
            wait_until(lambda: page_client.screenshot("page").rgb != native.rgb, HAND_OVER_SECONDS,
                       "the hand-over to the launch page's own paint", interval=0.1)
            page = settled_screenshot(page_client, "page")
            page_size = page_client.window_geometry()[2:]
        finally:
            page_client.stop()
        self.assertEqual(native_size, page_size, "both at the same window size")
        return native, page

    def check_scheme(self, scheme):
        native, page = self.shots(scheme)
        background = SCHEMES[scheme]
        for name, shot in (("native", native), ("page", page)):
            self.assertGreater(shot.fraction_of(background), 0.9, f"{name}: the {scheme} background")
            bands = accent_bands(shot)
            self.assertTrue(bands, f"{name}: the logo is on screen")
            self.assertAlmostEqual(bands[0][1] - bands[0][0] + 1, 52, delta=3, msg=f"{name}: the logo's height")
        mean, share, outside = compare(native, page)
        print(f"\n  {scheme}: column mean {mean:.3f}, column share off {share:.4f}, off outside {outside}")
        self.assertLessEqual(mean, COLUMN_MEAN, f"{scheme}: mean difference in the column")
        self.assertLessEqual(share, COLUMN_SHARE, f"{scheme}: share of pixels off in the column")
        self.assertEqual(outside, 0, f"{scheme}: pixels off outside the column")

    def test_dark_native_state_matches_the_launch_page(self):
        self.check_scheme("dark")

    def test_light_native_state_matches_the_launch_page(self):
        self.check_scheme("light")

    def test_no_plain_frame_from_the_first_content_to_the_workspace(self):
        watch = Settings.client.parent / "bench" / "bench-frame-watch"
        if not os.access(watch, os.X_OK):
            self.skipTest(f"no {watch}: build the bench-frame-watch target")
        for scheme, background in SCHEMES.items():
            with self.subTest(scheme=scheme):
                frames = self.watch_start(watch, scheme)
                kinds = [line.split()[1] for line in frames[:-1]]
                self.assertIn("content", kinds, f"the window showed content: {frames}")
                self.assertEqual(frames[-1], "blank-after-content 0",
                                 f"no frame fell back to the plain background once content showed: {frames}")
                # Before the first content only the scheme's own background may
                # show (or X's black of a window nothing has drawn yet): a window
                # of the other colour would flash.
                colours = {line.split()[3] for line in frames[:-1] if line.split()[1] == "plain"}
                self.assertLessEqual(colours, {"#%02x%02x%02x" % background, "#000000"},
                                     f"the window showed only the {scheme} background before content: {frames}")

    def watch_start(self, watch, scheme):
        """Every distinct frame of a start against the answering workspace."""
        since = len(self.server.reports())
        self.server.set_root("ok")
        try:
            client = start(f"opening-frames-{scheme}", scheme, hold=False)
            try:
                # Every distinct frame of the window from its mapping, read every few milliseconds.
                frames = subprocess.run([str(watch), str(client.process.pid), "4"], capture_output=True,
                                        text=True, timeout=60).stdout.splitlines()
                self.server.wait_load(since, host="app.tavik.app")
            finally:
                client.stop()
        finally:
            self.server.set_root("hang")
        (Settings.artifacts / f"opening-frames-{scheme}.txt").write_text("\n".join(frames) + "\n")
        return frames

    def test_workspace_shows_and_has_the_focus_after_the_hand_over(self):
        since = len(self.server.reports())
        self.server.set_root("ok")
        try:
            # The switch of the test build is nothing to the client proper.
            client = start("opening-workspace", "dark", hold=False, env=HOLD)
            try:
                page = self.server.wait_load(since, host="app.tavik.app")
                shot = settled_screenshot(client, "workspace")
                focused = page.run("return document.hasFocus()")
            finally:
                client.stop()
        finally:
            self.server.set_root("hang")
        self.assertGreater(shot.fraction_of(WORKSPACE_SIDEBAR["dark"]), 0.05,
                           "the workspace's sidebar is on screen, not the opening state")
        # The window mapped before its web view existed; keys must still reach the page.
        self.assertTrue(focused, "the workspace has the keyboard focus")

    def test_clicks_reach_the_page_under_the_native_state(self):
        # Held, the drawing stays over whatever the web view shows: a click the
        # user makes before the hand-over (on "Try again", say) is the page's.
        since = len(self.server.reports())
        self.server.set_root("ok")
        try:
            client = start("opening-clicks", "dark", hold=True)
            try:
                page = self.server.wait_load(since, host="app.tavik.app")
                page.run("window.clicks = []; addEventListener('click', (e) => clicks.push([e.clientX, e.clientY]));"
                         " return true")
                client.click(300, 200)
                clicks = wait_until(lambda: page.run("return clicks.length ? clicks : null"), 10,
                                    "the click on the page")
            finally:
                client.stop()
        finally:
            self.server.set_root("hang")
        self.assertEqual(clicks, [[300, 200]])


if __name__ == "__main__":
    unittest.main()
