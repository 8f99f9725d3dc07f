"""The web content sandbox: web processes run in namespaces of their own, and
when the machine cannot give them that, the client still opens a working
workspace, says so in one line, and runs without it.

The client's probe looks at bubblewrap, xdg-dbus-proxy and the runtime folder
before the web engine starts; what it cannot see (here: a session bus address
of two entries, which the engine's D-Bus proxy sandbox takes for one folder
and cannot bind) makes the engine's launcher fail, and the client starts
again in its own place without the sandbox. A web process that dies as it
starts makes the launcher fail the same way; the client then starts again
with the sandbox, on the retry view. A kill from outside or a slow bubblewrap
never turns the sandbox off, and processes that end at every start, or hang,
do not keep the client starting for ever.
"""

import contextlib
import json
import os
import secrets
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from harness import RETRY_URL, Client, NotificationDaemon, Server, scaled, wait_until
from process_tree import descendants, engine_processes, web_processes

# The namespaces the engine's sandbox gives each web process of its own.
NAMESPACES = ("mnt", "net", "pid", "uts")
WINDOW_CONTROLS = "This system uses its own window controls"
# The variable that once carried the restart's state: no start may take it
# from the environment, nor may it reach the engine's processes.
RESTART_MARKER = "TAVIK_WEB_RESTART"
BWRAP = "/usr/bin/bwrap"
# A download that the server holds after its first HELD_SIZE bytes until released.
HELD_SIZE = 4096
HELD_DOWNLOAD = f"https://app.tavik.app/downloads/held?name=archive.bin&size={HELD_SIZE}&key="
DBUS_PROXY = "/usr/bin/xdg-dbus-proxy"

# A bridge call that reaches the command handler and comes back with its answer.
BRIDGE_CALL = """return await window.__TAVIK_DESKTOP__.windowAction("minimize").then(
  (value) => ({ resolved: value }), (error) => ({ rejected: String(error) }));"""


# What the client says each time it starts again after a web process ended as it started.
LOST_AT_START = "a web process ended as it started"
# What it says when it starts no engine any more: the restarts end there.
GIVE_UP = "starting again without the web engine, to say why"
# What the window says when its web processes keep ending shortly after they start.
WINDOW_GIVES_UP = "the window's web processes keep ending"


def namespaces(pid):
    return {kind: os.readlink(f"/proc/{pid}/ns/{kind}") for kind in NAMESPACES}


def environment_names(pid):
    data = Path(f"/proc/{pid}/environ").read_bytes()
    return {entry.split(b"=", 1)[0].decode(errors="replace") for entry in data.split(b"\0") if entry}


def warnings(client):
    return [line for line in client.output().splitlines() if line.startswith("Tavik:")]


def mounts_are_private():
    """True when mounts made here stay in this sandbox: its root is not a shared mount."""
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        if fields[4] == "/":
            return not any(field.startswith("shared:") for field in fields[6:fields.index("-")])
    return False


@contextlib.contextmanager
def covered(path, replacement):
    """Shows `replacement` at `path` in this sandbox's mount namespace only."""
    if os.geteuid() != 0 or "TAVIK_SANDBOX_DIR" not in os.environ or not mounts_are_private():
        raise unittest.SkipTest("covering a system file needs root in the private sandbox mount namespace")
    subprocess.run(["mount", "--bind", replacement, path], check=True)
    try:
        yield
    finally:
        subprocess.run(["umount", path], check=True)


class WebSandbox(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.server.reset()
        self.run_dir = Path(os.environ["TAVIK_SANDBOX_DIR"])

    def start_and_use(self, name, env=None):
        """A client on the workspace page whose bridge answered; its web processes."""
        since = self.server.cursor()[1]
        client = Client(name=name, env=env).start()
        self.addCleanup(client.stop)
        page = self.server.wait_load(since, host="app.tavik.app")
        self.assertEqual(page.run(BRIDGE_CALL), {"rejected": WINDOW_CONTROLS}, "the bridge call was answered")
        self.assertTrue(client.running())
        return client, wait_until(lambda: web_processes(client), 10, "the web process")

    def assert_runs_without_sandbox(self, client, web):
        own = namespaces(client.process.pid)
        for pid in web:
            self.assertEqual(namespaces(pid), own, f"web process {pid} runs in the client's namespaces")
            self.assertNotIn(RESTART_MARKER, environment_names(pid))

    def test_web_content_runs_in_namespaces_of_its_own(self):
        client, web = self.start_and_use("sandboxed")
        own = namespaces(client.process.pid)
        for pid in web:
            theirs = namespaces(pid)
            for kind in NAMESPACES:
                self.assertNotEqual(theirs[kind], own[kind], f"web process {pid} has a {kind} namespace of its own")
        self.assertEqual(warnings(client), [])

    def test_without_a_usable_sandbox_the_probe_warns_once_and_the_workspace_opens_without_it(self):
        folder = Path(tempfile.mkdtemp(dir=self.run_dir, prefix="runtime-"))
        folder.chmod(0o700)
        empty = self.run_dir / "not-a-program"
        empty.write_bytes(b"")
        empty.chmod(0o644)
        cases = [
            # Where the engine's layout puts a symlink: what the sandbox script once did.
            ("runtime folder under /var/tmp", {"XDG_RUNTIME_DIR": str(folder)}, None, "/var/tmp"),
            # GLib then uses the cache folder, here under /var/tmp too.
            ("no runtime folder set", {"XDG_RUNTIME_DIR": ""}, None, "/var/tmp"),
            ("bubblewrap refuses", None, (BWRAP, "/usr/bin/false"), "bubblewrap"),
            ("no usable D-Bus proxy", None, (DBUS_PROXY, str(empty)), "xdg-dbus-proxy"),
        ]
        for name, env, cover, reason in cases:
            with self.subTest(name):
                with covered(*cover) if cover else contextlib.nullcontext():
                    client, web = self.start_and_use(name.replace(" ", "-").replace("/", ""), env)
                    try:
                        self.assert_runs_without_sandbox(client, web)
                        lines = warnings(client)
                        self.assertEqual(len(lines), 1, client.output())
                        self.assertIn("sandbox is not available", lines[0])
                        self.assertIn(reason, lines[0])
                    finally:
                        # One client at a time: the next one needs the inspector's port.
                        client.stop()

    def test_a_launch_failure_the_probe_cannot_see_restarts_the_client_without_the_sandbox(self):
        # A bus address with a first entry that does not exist: the client's own
        # connection takes the second, working entry, while the engine binds the
        # wrong folder into its D-Bus proxy's sandbox and its launch fails.
        address = f"unix:path={self.run_dir / 'no-such-folder' / 'bus'};{os.environ['DBUS_SESSION_BUS_ADDRESS']}"
        env = {"DBUS_SESSION_BUS_ADDRESS": address}
        client, web = self.start_and_use("launch-fails", env)
        self.assert_runs_without_sandbox(client, web)
        # Given up only once it failed by itself at two starts in a row.
        lines = warnings(client)
        self.assertEqual(len(lines), 2, client.output())
        self.assertIn("D-Bus proxy failed to start", lines[0])
        self.assertIn("sandbox failed to start twice", lines[1])
        # The same process (the harness's handle) carries the window: it started
        # again in its own place rather than ending.
        self.assertTrue(client.window())
        # ... and owns the single-instance name again: a second start hands over
        # to it and ends, instead of taking the restarted copy for gone.
        status, output = Client(name="after-restart", env=env).run_to_exit(timeout=30)
        self.assertEqual(status, 0, output)
        self.assertTrue(client.running())
        self.assertEqual(warnings(client), lines, "the restarted copy warned no more")

    def bubblewrap(self, name, script):
        """Shows at BWRAP a bubblewrap that runs `script` (sh, with bubblewrap's arguments) and then
        the real one. The probe's runs are those whose first argument is not "--args"."""
        real = self.run_dir / "bwrap-real"
        if not real.exists():
            shutil.copy2(BWRAP, real)
        wrapper = self.run_dir / f"bwrap-{name}"
        wrapper.write_text(f"#!/bin/sh\n{script}\nexec {real} \"$@\"\n")
        wrapper.chmod(0o755)
        return covered(BWRAP, str(wrapper))

    def assert_sandboxed(self, client, web):
        own = namespaces(client.process.pid)
        for pid in web:
            self.assertNotEqual(namespaces(pid)["pid"], own["pid"], f"web process {pid} outside the sandbox")

    def test_a_kill_from_outside_or_a_slow_bubblewrap_leaves_the_sandbox_on(self):
        cases = [
            # The D-Bus proxy inside the probe's bubblewrap killed (as the out-of-memory killer
            # does): bubblewrap passes that on as status 128 + 9.
            ("the probe's proxy killed", "exit 137"),
            # Only slow, on a loaded machine or a slow disk: longer than the probe waits.
            ("a slow bubblewrap", "sleep 6"),
        ]
        for name, action in cases:
            with self.subTest(name):
                slug = name.replace(" ", "-").replace("'", "")
                with self.bubblewrap(slug, f'if [ "$1" != --args ]; then {action}; fi'):
                    client, web = self.start_and_use(slug)
                    try:
                        self.assert_sandboxed(client, web)
                        self.assertEqual(warnings(client), [])
                    finally:
                        client.stop()

    def test_the_engines_d_bus_proxy_killed_as_it_starts_leaves_the_sandbox_on(self):
        # The first start of the engine's proxy ends as the killed proxy's bubblewrap does.
        once = Path(tempfile.mkdtemp(dir=self.run_dir, prefix="proxy-")) / "killed"
        script = f'case "$*" in *xdg-dbus-proxy\\ --args=*) mkdir "{once}" 2>/dev/null && exit 137;; esac'
        with self.bubblewrap("proxy-killed", script):
            client = Client(name="proxy-killed").start()
            self.addCleanup(client.stop)
            state = client.wait_page_state(lambda s: s["href"] == RETRY_URL and s["button"] is not None, 90,
                                           "the retry view")
            lines = warnings(client)
            self.assertEqual(len(lines), 1, client.output())
            self.assertIn("D-Bus proxy was ended from outside as it started", lines[0])
            self.assertTrue(once.exists(), "the proxy's start was cut")
            _, since = self.server.cursor()
            client.click(state["button"]["x"], state["button"]["y"])
            workspace = self.server.wait_load(since, host="app.tavik.app")
            self.assertEqual(workspace.run(BRIDGE_CALL), {"rejected": WINDOW_CONTROLS})
            self.assert_sandboxed(client, wait_until(lambda: web_processes(client), 10, "the web process"))

    def test_a_restart_marker_in_the_environment_makes_no_difference(self):
        # What once made a fresh start take itself for a restart: no sandbox, the retry view.
        client, web = self.start_and_use("marker-in-environment", {RESTART_MARKER: "sandbox=off lost=7 bus="})
        self.assert_sandboxed(client, web)
        self.assertEqual(warnings(client), [])


class EngineKiller(threading.Thread):
    """Sends `sig` to each new process of the engine's `program` below the client
    (SIGKILL by default, as an out-of-memory kill or a crash would end it), the
    moment it shows up or `after` seconds later, until `count` have had it."""

    def __init__(self, client, count, program=b"WebKitWebProcess", sig=signal.SIGKILL, after=0.0):
        super().__init__(daemon=True)
        self.client, self.count, self.program, self.sig, self.after = client, count, program, sig, after
        self.killed = []
        self.seen = {}
        self.stopping = threading.Event()

    def run(self):
        while len(self.killed) < self.count and not self.stopping.is_set() and self.client.running():
            now = time.monotonic()
            for pid in engine_processes(self.client, self.program):
                if pid not in self.killed and now - self.seen.setdefault(pid, now) >= self.after:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, self.sig)
                    self.killed.append(pid)
            time.sleep(0.001)

    def stop(self):
        self.stopping.set()
        self.join(10)


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None


class EarlyDeaths(unittest.TestCase):
    """Web processes that die as they start: the engine's launcher gives up on
    each, which the client must neither take for a broken sandbox nor die of."""

    def test_the_client_survives_them_with_its_sandbox_and_try_again_opens_the_workspace(self):
        server = Server()
        server.reset()
        client = Client(name="early-deaths").start()
        self.addCleanup(client.stop)
        # Two: fewer than the restarts after which the client starts no engine.
        killer = EngineKiller(client, count=2)
        killer.start()
        self.addCleanup(killer.stop)
        wait_until(lambda: not killer.is_alive(), 120, "two web processes to be killed")
        self.assertTrue(client.running(), f"the client ended:\n{client.output()}")
        _, since = server.cursor()

        # The same process (the harness's handle) opens the retry view once the killing stops.
        state = client.wait_page_state(lambda s: s["href"] == RETRY_URL and s["button"] is not None, 60,
                                       "the retry view")
        lines = warnings(client)
        self.assertTrue(any(LOST_AT_START in line for line in lines), client.output())
        self.assertFalse([line for line in lines if "sandbox" in line], "the sandbox was given up")
        # Still in the sandbox: the web process in namespaces of its own, under bubblewrap.
        web = wait_until(lambda: web_processes(client), 10, "the web process")
        own = namespaces(client.process.pid)
        for pid in web:
            self.assertNotEqual(namespaces(pid)["pid"], own["pid"], f"web process {pid} outside the sandbox")
            self.assertNotIn(RESTART_MARKER, environment_names(pid))
        self.assertIn("bwrap", {comm(pid) for pid in descendants(client.process.pid)})
        self.assertEqual(server.requests(since, host="app.tavik.app", path="/"), [],
                         "the workspace opened before Try again")

        client.click(state["button"]["x"], state["button"]["y"])
        workspace = server.wait_load(since, host="app.tavik.app")
        self.assertEqual(workspace.run(BRIDGE_CALL), {"rejected": WINDOW_CONTROLS}, "the bridge call was answered")
        self.assertTrue(client.running())


    def test_a_network_process_that_ends_as_it_starts_is_named_as_such(self):
        Server().reset()
        client = Client(name="network-lost").start()
        self.addCleanup(client.stop)
        killer = EngineKiller(client, count=1, program=b"WebKitNetworkProcess")
        killer.start()
        self.addCleanup(killer.stop)
        wait_until(lambda: any("ended as it started" in line for line in warnings(client)), 60, "the restart")
        lines = warnings(client)
        self.assertTrue(any("the network process ended as it started" in line for line in lines), client.output())
        self.assertFalse([line for line in lines if LOST_AT_START in line], "named a web process")

    def test_a_transfer_that_a_restart_cuts_is_reported_failed(self):
        daemon = NotificationDaemon("restart-cuts-download")
        self.addCleanup(daemon.stop)
        server = Server()
        server.reset()
        client = Client(name="restart-cuts-download")
        (client.home / ".config" / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        client.start()
        self.addCleanup(client.stop)
        page = server.wait_load(host="app.tavik.app")
        key = secrets.token_hex(8)
        self.addCleanup(server.call, "POST", "/release", {"key": key, "end": "cut"})
        page.send(f"location.href = {json.dumps(HELD_DOWNLOAD + key)}; return true")

        def arrived():
            return [p for p in (client.home / "Downloads").glob(".tavik-partial-*/archive.bin.wkdownload")
                    if p.stat().st_size >= HELD_SIZE]
        wait_until(arrived, 30, "the held transfer in its partial folder")
        # The window's web process ends, and so does the next one as it starts: the client starts
        # again in its own place while the transfer is under way.
        killer = EngineKiller(client, count=2)
        killer.start()
        self.addCleanup(killer.stop)
        failed = wait_until(lambda: [n for n in daemon.shown() if n["title"] == "Download failed: archive.bin"],
                            60, "the failure's notification")
        self.assertEqual(failed[0]["body"], "Nothing was saved.")
        self.assertTrue(any(LOST_AT_START in line for line in warnings(client)), client.output())
        self.assertTrue(client.running())


class EndlessStarts(unittest.TestCase):
    """Processes of the engine that never last: the client stops starting them after a few and says
    why, until the user tries again; closing the window always ends it."""

    def setUp(self):
        self.server = Server()
        self.server.reset()

    def kill_every_web_process(self, client, after=0.0):
        killer = EngineKiller(client, count=10_000, after=after)
        killer.start()
        self.addCleanup(killer.stop)
        return killer

    def try_again(self, client):
        """Return on the focused "Try again"; the workspace then opens."""
        _, since = self.server.cursor()
        client.activate()
        subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], check=True, timeout=10)
        workspace = self.server.wait_load(since, host="app.tavik.app", timeout=90)
        self.assertEqual(workspace.run(BRIDGE_CALL), {"rejected": WINDOW_CONTROLS})

    def lose_every_start(self, name):
        client = Client(name=name).start()
        self.addCleanup(client.stop)
        killer = self.kill_every_web_process(client)
        wait_until(lambda: GIVE_UP in client.output(), 180, "the client to stop starting again")
        killer.stop()
        lost = [line for line in warnings(client) if "ended as it started" in line]
        self.assertEqual(len(lost), 3, client.output())
        self.assertTrue(client.running())
        return client

    def test_web_processes_that_end_at_every_start_stop_the_restarts_until_try_again(self):
        self.try_again(self.lose_every_start("lost-every-start"))

    def test_closing_the_window_that_says_why_ends_the_client(self):
        client = self.lose_every_start("lost-then-closed")
        subprocess.run(["wmctrl", "-i", "-c", client.window()], check=True, timeout=10)
        self.assertEqual(client.process.wait(scaled(30)), 0, client.output())

    def test_web_processes_that_keep_ending_soon_after_they_start_stop_until_try_again(self):
        client = Client(name="keep-ending").start()
        self.addCleanup(client.stop)
        self.server.wait_load(host="app.tavik.app")
        # Each one ends a few seconds after it appears: started, not lost as it starts.
        killer = self.kill_every_web_process(client, after=3.0)
        wait_until(lambda: WINDOW_GIVES_UP in client.output(), 180, "the window to stop starting web processes")
        killer.stop()
        self.assertFalse([line for line in warnings(client) if "ended as it started" in line], client.output())
        self.try_again(client)


class HungWebProcess(unittest.TestCase):
    """A web process that stops answering is ended and recovered from as if it had crashed."""

    def test_one_that_hangs_as_it_starts_is_ended_and_the_retry_view_comes(self):
        Server().reset()
        client = Client(name="hangs-at-start").start()
        self.addCleanup(client.stop)
        stopper = EngineKiller(client, count=1, sig=signal.SIGSTOP)
        stopper.start()
        self.addCleanup(stopper.stop)
        wait_until(lambda: stopper.killed, 60, "a web process to hang")
        state = client.wait_page_state(lambda s: s["href"] == RETRY_URL and s["button"] is not None, 120,
                                       "the retry view")
        self.assertTrue(any("did not answer" in line for line in warnings(client)), client.output())
        wait_until(lambda: stopper.killed[0] not in web_processes(client), 30, "the hung web process to end")
        server = Server()
        _, since = server.cursor()
        client.click(state["button"]["x"], state["button"]["y"])
        self.assertEqual(server.wait_load(since, host="app.tavik.app").run(BRIDGE_CALL),
                         {"rejected": WINDOW_CONTROLS})

    def test_one_that_stops_answering_input_is_ended_and_its_page_comes_back(self):
        server = Server()
        server.reset()
        client = Client(name="stops-answering").start()
        self.addCleanup(client.stop)
        server.wait_load(host="app.tavik.app")
        hung = web_processes(client)
        for pid in hung:
            os.kill(pid, signal.SIGSTOP)
        _, since = server.cursor()
        # Input the engine waits for an answer to.
        client.activate()
        subprocess.run(["xdotool", "key", "--clearmodifiers", "a"], check=True, timeout=10)
        workspace = server.wait_load(since, host="app.tavik.app", timeout=90)
        self.assertEqual(workspace.run(BRIDGE_CALL), {"rejected": WINDOW_CONTROLS})
        self.assertFalse(set(hung) & set(web_processes(client)), "the hung web process was ended")
        self.assertTrue(any("stopped answering" in line for line in warnings(client)), client.output())


if __name__ == "__main__":
    unittest.main()
