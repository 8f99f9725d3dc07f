"""The web content sandbox: web processes run in namespaces of their own, and
when the machine cannot give them that, the client still opens a working
workspace, says so in one line, and runs without it.

The client's probe looks at bubblewrap, xdg-dbus-proxy and the runtime folder
before the web engine starts; what it cannot see (here: a session bus address
of two entries, which the engine's D-Bus proxy sandbox takes for one folder
and cannot bind) makes the engine's launcher fail, and the client starts
again in its own place without the sandbox. A web process that dies as it
starts makes the launcher fail the same way; the client then starts again
with the sandbox, on the retry view.
"""

import contextlib
import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from harness import RETRY_URL, Client, Server, wait_until
from process_tree import descendants, web_processes

# The namespaces the engine's sandbox gives each web process of its own.
NAMESPACES = ("mnt", "net", "pid", "uts")
WINDOW_CONTROLS = "This system uses its own window controls"
# Set by the client only in the copy it starts again in its own place; it must
# not reach the engine's processes.
RESTART_MARKER = "TAVIK_WEB_RESTART"
BWRAP = "/usr/bin/bwrap"
DBUS_PROXY = "/usr/bin/xdg-dbus-proxy"

# A bridge call that reaches the command handler and comes back with its answer.
BRIDGE_CALL = """return await window.__TAVIK_DESKTOP__.windowAction("minimize").then(
  (value) => ({ resolved: value }), (error) => ({ rejected: String(error) }));"""


# What the client says each time it starts again after a web process ended as it started.
LOST_AT_START = "a web process ended as it started"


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
        lines = warnings(client)
        self.assertEqual(len(lines), 1, client.output())
        self.assertIn("sandbox failed to start", lines[0])
        # The same process (the harness's handle) carries the window: it started
        # again in its own place rather than ending.
        self.assertTrue(client.window())
        # ... and owns the single-instance name again: a second start hands over
        # to it and ends, instead of taking the restarted copy for gone.
        status, output = Client(name="after-restart", env=env).run_to_exit(timeout=30)
        self.assertEqual(status, 0, output)
        self.assertTrue(client.running())
        self.assertEqual(warnings(client), lines, "the restarted copy warned only once")

class WebProcessKiller(threading.Thread):
    """Kills each new web process below the client the moment it shows up, as an
    out-of-memory kill or a crash at start would end it, until `count` are dead."""

    def __init__(self, client, count):
        super().__init__(daemon=True)
        self.client, self.count = client, count
        self.killed = []
        self.stopping = threading.Event()

    def run(self):
        while len(self.killed) < self.count and not self.stopping.is_set() and self.client.running():
            for pid in web_processes(self.client):
                if pid not in self.killed:
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)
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
        killer = WebProcessKiller(client, count=4)
        killer.start()
        self.addCleanup(killer.stop)
        wait_until(lambda: not killer.is_alive(), 120, "four web processes to be killed")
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


if __name__ == "__main__":
    unittest.main()
