"""One running copy per user: a second start brings the running window forward and ends.

The second copies here are the real client binary started as a launcher would
start it, with the sandbox's session bus (or deliberately without one).
"""

import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from harness import (Client, OtherWindow, Server, Settings, active_window, scaled, stacking_order,
                     start_on_workspace, wait_until, window_hidden)

WARNING = re.compile(r"^Tavik: cannot make sure only one copy runs \((?P<why>.+)\); starting anyway$", re.M)
# The build of the client whose second start with this argument restarts it.
RESTART_CLIENT = "tavik-desktop-restart-test"
RESTART_ARGUMENT = "--test-restart"
APP_ID = "app.tavik.desktop"
# A second start gives a running copy that does not answer a few seconds;
# this is how long the test lets it take to give up, start-up included.
UNANSWERED_BOUND = 20


class Copy(Client):
    """A start of the client with arguments and its own changes to the environment."""

    def __init__(self, *args, arguments=(), unset=(), path_first=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.arguments = [str(a) for a in arguments]
        self.unset = unset
        self.path_first = path_first

    def environment(self):
        env = super().environment()
        for name in self.unset:
            env.pop(name, None)
        if self.path_first:
            env["PATH"] = f"{self.path_first}:{env['PATH']}"
        return env

    def start(self):
        self.log_file = open(self.log_path, "wb")
        self.process = subprocess.Popen([str(self.binary), *self.arguments], env=self.environment(),
                                        stdin=subprocess.DEVNULL, stdout=self.log_file, stderr=subprocess.STDOUT)
        return self


def windows_of(client):
    """Every visible window of the client's process."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(client.process.pid)],
                         capture_output=True, text=True).stdout
    return out.split()


def web_engine_processes():
    """PIDs of every web engine helper in the sandbox (their names start with "WebKit")."""
    found = set()
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and (entry / "comm").read_text().startswith("WebKit"):
                found.add(int(entry.name))
        except OSError:
            pass
    return found


def x_server_time():
    """The X server's clock now, as a launcher reads it from the user's click (from a PropertyNotify)."""
    xev = subprocess.Popen(["xev", "-root", "-event", "property"], stdout=subprocess.PIPE, text=True)
    try:
        for attempt in range(50):
            subprocess.run(["xprop", "-root", "-f", "_TAVIK_E2E_CLOCK", "8s", "-set", "_TAVIK_E2E_CLOCK",
                            str(attempt)], check=True, timeout=10)
            while select.select([xev.stdout], [], [], 0.2)[0]:
                match = re.search(r"\btime (\d+)", xev.stdout.readline())
                if match:
                    return int(match[1])
        raise AssertionError("xev saw no property change on the root window")
    finally:
        xev.kill()
        xev.wait(10)


def user_time(window):
    """The _NET_WM_USER_TIME of the client's window: on the window, or on the one it names for it."""
    def read(holder, name):
        return subprocess.run(["xprop", "-id", holder, name], capture_output=True, text=True, timeout=10).stdout
    match = re.search(r"= (\d+)", read(window, "_NET_WM_USER_TIME"))
    if not match:
        holder = re.search(r"window id # (0x[0-9a-f]+)", read(window, "_NET_WM_USER_TIME_WINDOW"))
        match = holder and re.search(r"= (\d+)", read(holder[1], "_NET_WM_USER_TIME"))
    return int(match[1]) if match else None


def startup_id(window):
    out = subprocess.run(["xprop", "-id", window, "_NET_STARTUP_ID"], capture_output=True, text=True,
                         timeout=10).stdout
    match = re.search(r'= "(.*)"', out)
    return match[1] if match else None


class SecondLaunch(unittest.TestCase):
    """A second start while the client runs: it hands over, shows nothing and ends with status 0."""

    @classmethod
    def setUpClass(cls):
        cls.server, cls.first, cls.workspace = start_on_workspace("first")
        cls.window = cls.first.window()

    @classmethod
    def tearDownClass(cls):
        cls.first.stop()

    def launch_again(self, name, arguments=(), env=None):
        """Starts a second copy; returns it once it has ended, having checked that it showed nothing."""
        helpers_before = web_engine_processes()
        log_before, _ = self.server.cursor()
        second = Copy(home=self.first.home, name=name, arguments=arguments, env=env).start()
        self.addCleanup(second.stop)
        # Watched for as long as it runs: a window of its own, however brief.
        seen = []
        while second.process.poll() is None:
            seen += windows_of(second)
            try:
                second.process.wait(0.05)
            except subprocess.TimeoutExpired:
                pass
        self.assertEqual(second.process.returncode, 0, second.output())
        second.stop()  # fails on any GLib, GTK or WebKit complaint
        self.assertEqual(second.output(), "")
        self.assertEqual(seen, [], "the second copy showed a window")
        self.assertEqual(web_engine_processes() - helpers_before, set(), "the second copy started web processes")
        self.assertEqual(self.server.requests(log_before, host="app.tavik.app", path="/"), [],
                         "the second copy loaded the workspace")
        return second

    def assert_in_front(self):
        wait_until(lambda: not window_hidden(self.window) and active_window() == self.window
                   and stacking_order()[-1] == self.window, 15, "the running window to come to the front")
        wait_until(lambda: self.workspace.run("return document.hasFocus()"), 10, "the page to see its window focused")
        self.assertEqual(windows_of(self.first), [self.window], "still the one window")

    def put_away(self, minimise, behind):
        other = None
        if behind:
            other = OtherWindow()
            self.addCleanup(other.stop)
            other.activate()
            wait_until(lambda: stacking_order()[-1] == other.id, 10, "the other window on top")
        if minimise:
            subprocess.run(["xdotool", "windowminimize", "--sync", self.window], check=True, timeout=10)
            wait_until(lambda: window_hidden(self.window), 10, "the client's window to be minimised")
        self.assertNotEqual(active_window(), self.window)
        return other

    def test_second_start_brings_the_running_window_to_the_front(self):
        cases = [
            ("minimised", dict(minimise=True, behind=False), ()),
            ("behind another window", dict(minimise=False, behind=True), ()),
            ("with extra arguments", dict(minimise=True, behind=True),
             ("--help", "https://elsewhere.test/", "caf\u00e9", "", "--new-window")),
        ]
        for name, state, arguments in cases:
            with self.subTest(name):
                other = self.put_away(**state)
                self.launch_again(name.replace(" ", "-"), arguments)
                self.assert_in_front()
                if other is not None:
                    other.stop()  # gone with its case: the next case's window has the same title
        self.assertTrue(self.first.running())
        self.assertEqual(self.first.output(), "")

    def test_a_running_copy_that_does_not_answer_gets_no_second_client_beside_it(self):
        helpers_before = web_engine_processes()
        log_before, _ = self.server.cursor()
        os.kill(self.first.process.pid, signal.SIGSTOP)
        try:
            second = Copy(home=self.first.home, name="unanswered").start()
            self.addCleanup(second.stop)
            seen = []
            deadline = time.monotonic() + UNANSWERED_BOUND
            while second.process.poll() is None and time.monotonic() < deadline:
                seen += windows_of(second)
                time.sleep(0.05)
            self.assertIsNotNone(second.process.poll(), f"still running after {UNANSWERED_BOUND} s")
        finally:
            os.kill(self.first.process.pid, signal.SIGCONT)
        self.assertEqual(second.process.returncode, 1, second.output())
        second.stop()  # fails on any GLib, GTK or WebKit complaint
        lines = second.output().splitlines()
        self.assertEqual(len(lines), 1, second.output())
        self.assertRegex(lines[0], r"^Tavik: .*does not answer")
        self.assertEqual(seen, [], "the second copy showed a window")
        self.assertEqual(web_engine_processes() - helpers_before, set(), "the second copy started web processes")
        self.assertEqual(self.server.requests(log_before, host="app.tavik.app", path="/"), [],
                         "the second copy loaded the workspace")
        # Going on, the running copy answers the next start as before.
        self.put_away(minimise=True, behind=False)
        self.launch_again("after-continuing")
        self.assert_in_front()
        self.assertTrue(self.workspace.answers(), "the workspace page went away")

    def test_the_launchers_startup_id_lets_the_window_take_the_focus(self):
        # A launcher hands the program the X server time of the user's click in
        # its startup ID; the running copy presents its window with it.
        self.put_away(minimise=True, behind=True)
        time = x_server_time()
        token = f"tavik-e2e-launcher-{os.getpid()}_TIME{time}"
        self.launch_again("startup-id", env={"DESKTOP_STARTUP_ID": token})
        self.assert_in_front()
        self.assertEqual(startup_id(self.window), token)
        self.assertEqual(user_time(self.window), time)


class ManyAtOnce(unittest.TestCase):
    def test_five_copies_started_at_the_same_instant_make_one_window(self):
        server = Server()
        server.reset()
        home = Client(name="five-home").home
        copies = [Copy(home=home, name=f"five-{n}") for n in range(5)]
        for copy in copies:
            self.addCleanup(copy.stop)
        barrier = threading.Barrier(len(copies))

        def start(copy):
            barrier.wait()
            copy.start()
        threads = [threading.Thread(target=start, args=(copy,)) for copy in copies]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

        def settled():
            ended = [c for c in copies if not c.running()]
            return len(ended) == len(copies) - 1 and ended
        ended = wait_until(settled, 60, "all but one copy to end")
        for copy in ended:
            self.assertEqual(copy.process.returncode, 0, copy.output())
            self.assertEqual(copy.output(), "")
        running = [c for c in copies if c.running()]
        self.assertEqual(len(running), 1)
        server.wait_load(host="app.tavik.app")
        running[0].window()
        self.assertEqual([w for c in running for w in windows_of(c)], [running[0].window()], "exactly one window")
        self.assertEqual(len(server.requests(host="app.tavik.app", path="/")), 1, "one workspace load")


class WithoutAGuard(unittest.TestCase):
    """Where the guard cannot work, every start is a full client that says so in one line."""

    # Two clients side by side cannot both serve the web inspector on its one port.
    UNSET = ("WEBKIT_INSPECTOR_HTTP_SERVER",)

    def setUp(self):
        self.server = Server()
        self.server.reset()
        self.scratch = Path(tempfile.mkdtemp(prefix="single-instance-", dir=os.environ["TAVIK_SANDBOX_DIR"]))
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def no_bus(self):
        """No session bus address, and GLib's fallback of starting a bus for the X display fails."""
        tools = self.scratch / "bin"
        tools.mkdir()
        launcher = tools / "dbus-launch"
        launcher.write_text("#!/bin/sh\nexit 1\n")
        launcher.chmod(0o755)
        return dict(unset=("DBUS_SESSION_BUS_ADDRESS", *self.UNSET), path_first=tools)

    def refusing_bus(self):
        """A session bus of the test's own whose policy lets nobody own the client's name."""
        config = self.scratch / "bus.conf"
        config.write_text(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={self.scratch}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <deny own="{APP_ID}"/>
  </policy>
</busconfig>
""")
        bus = subprocess.Popen(["dbus-daemon", "--nofork", f"--config-file={config}", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (bus.terminate(), bus.wait(10), bus.stdout.close()))
        address = bus.stdout.readline().strip()
        self.assertTrue(address, "the test's bus did not start")
        return dict(env={"DBUS_SESSION_BUS_ADDRESS": address}, unset=self.UNSET)

    def bus_answers(self, settings):
        env = Copy(home=Path(os.environ["HOME"]), **settings).environment()
        return subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                               "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetId"],
                              env=env, capture_output=True, text=True, timeout=30).returncode == 0

    def test_each_start_is_a_full_client_with_one_warning_line(self):
        for name, make, why in [("no-bus", self.no_bus, "no session bus"),
                                ("refused", self.refusing_bus, "not allowed to own")]:
            with self.subTest(name):
                settings = make()
                self.assertEqual(self.bus_answers(settings), name == "refused",
                                 "the test's environment has the bus it means to have")
                _, since = self.server.cursor()
                copies = [Copy(name=f"{name}-{n}", **settings).start() for n in range(2)]
                for copy in copies:
                    self.addCleanup(copy.stop)
                windows = {copy.window() for copy in copies}
                self.assertEqual(len(windows), 2, "two windows, one per copy")
                def pages():
                    return {i["report"]["page"] for i in self.server.reports(since)
                            if i["host"] == "app.tavik.app" and i["report"].get("event") == "load"
                            and not i["report"].get("frame")}
                wait_until(lambda: len(pages()) == 2, 60, "both copies on the workspace")
                for copy in copies:
                    self.assertTrue(copy.running())
                    copy.stop()
                    lines = copy.output().splitlines()
                    self.assertEqual(len(lines), 1, copy.output())
                    match = WARNING.match(lines[0])
                    self.assertTrue(match, lines[0])
                    self.assertIn(why, match["why"])


class Restart(unittest.TestCase):
    def test_a_restarted_client_keeps_the_name_and_hears_later_starts(self):
        restart_client = Settings.client.parent / RESTART_CLIENT
        self.assertTrue(os.access(restart_client, os.X_OK), f"build the {RESTART_CLIENT} target beside the client")
        server = Server()
        server.reset()
        first = Copy(restart_client, name="restarting").start()
        self.addCleanup(first.stop)
        before = server.wait_load(host="app.tavik.app")

        _, since = server.cursor()
        trigger = Copy(home=first.home, name="restart-trigger", arguments=[RESTART_ARGUMENT]).start()
        self.addCleanup(trigger.stop)
        self.assertEqual(trigger.process.wait(scaled(30)), 0, trigger.output())

        # The same process runs the executable again (exec keeps the PID): the
        # old page is gone, a new one loads, and nothing was said about the name.
        workspace = server.wait_load(since, host="app.tavik.app", timeout=60)
        self.assertFalse(before.answers(timeout=3), "the page from before the restart still runs")
        self.assertTrue(first.running())
        after = first.window()

        other = OtherWindow()
        self.addCleanup(other.stop)
        other.activate()
        later = Copy(home=first.home, name="after-restart").start()
        self.addCleanup(later.stop)
        self.assertEqual(later.process.wait(scaled(30)), 0, later.output())
        wait_until(lambda: active_window() == after, 15, "the restarted window to come to the front")
        # The page hears of the focus a moment after the window manager gives it.
        wait_until(lambda: workspace.run("return document.hasFocus()"), 10, "the page to see the focus")
        self.assertEqual(windows_of(first), [after])
        self.assertTrue(first.running())
        self.assertEqual(first.output(), "", "the restarted copy owned the name again")


if __name__ == "__main__":
    unittest.main()
