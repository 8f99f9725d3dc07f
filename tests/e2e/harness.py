"""End-to-end harness: the client process, the demo workspace server, the pages, the screen.

Runs inside the workspace sandbox (scripts/sandbox), which provides the server,
the display, the session bus and a fresh home. Everything here polls with
generous time-outs and never asserts on how long something took.
"""

import base64
import itertools
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import time
import urllib.request
import zlib
from pathlib import Path

from process_tree import helpers_of, stop_tree

LAUNCH_URL = "tavik://localhost/launch.html"
RETRY_URL = LAUNCH_URL + "#retry"
WORKSPACE_URL = "https://app.tavik.app/"
OPENING_TEXT = "Opening your workspace\u2026"
CONNECT_TEXT = "Tavik couldn\u2019t connect. Try opening your workspace again."
OFFLINE_TEXT = "You\u2019re offline. Reconnect to open your workspace."
DARK_BACKGROUND = (0x15, 0x18, 0x1F)
# A token of the handoff shape: 43 characters of A-Z a-z 0-9 - _.
HANDOFF_TOKEN = "Abcdefghijklmnopqrstuvwxyz-0123456789_ABCDE"
assert len(HANDOFF_TOKEN) == 43

# WebKit's own remote inspector (an environment variable of the web engine, not
# of the client) lets the tests read the launch page, which cannot report to
# the server: its content security policy allows no request, and its scheme is
# not the server's.
INSPECTOR_PORT = 9222

# "(tavik-desktop:42): Gtk-CRITICAL **: ..." and the same at warning level: a
# fault of the client's, whichever test was running when it was written.
GLIB_COMPLAINT = re.compile(r"\b(?:[A-Za-z][\w-]*-)?(?:CRITICAL|WARNING) \*\*")
# Not the client's, and left out of its output: what a web process in the web
# sandbox says about what the sandbox keeps from it (GLib starts each message
# with a newline):
#  - with the inspector above, it cannot reach the inspector's internal server
#    from its own network namespace (pages are still inspected through the UI
#    process);
#  - started without the sandbox's session bus (the single-instance tests), it
#    still finds the accessibility bus that the display advertises, whose socket
#    the engine binds into its sandbox only by way of that session bus;
#  - the bus proxy the engine runs for it in the same sandbox (it names no
#    program, so GLib calls it "process") loses a connection that the web
#    process dropped while it was still authenticating (or had already
#    closed), as one that is ending while the client quits or restarts does.
SANDBOXED_WEB_PROCESS = re.compile(r"\n?\*\* \((?:WebKitWebProcess|process):\d+\): WARNING \*\*: (?:[\d:.]+: )?"
                                   r"(?:RemoteInspector failed to connect to inspector server at: 127\.0\.0\.1:\d+: "
                                   r"Could not connect to 127\.0\.0\.1: Connection refused|Can't connect to a11y bus: "
                                   r"Could not connect: No such file or directory|Error writing credentials to socket: "
                                   r"(?:Error sending message: Broken pipe|Socket is already closed))\n")


class Settings:
    """Filled in by run.py from its command line."""

    client: Path
    bad_url_client: Path | None = None
    artifacts: Path


def patience():
    """How many times longer than on a quiet machine things may take now: the processes waiting for a
    core per core this run may use (the load average over the last minute), from 1 up to 8. A test's
    limits are what a quiet machine needs with room to spare; this stretches them on a machine busy with
    other builds, or one with few cores that runs several of these tests at once."""
    cores = len(os.sched_getaffinity(0)) or 1
    return min(8.0, max(1.0, os.getloadavg()[0] / cores))


def scaled(seconds):
    """A time limit of `seconds` on a quiet machine, stretched for this one's load now."""
    return seconds * patience()


def wait_until(predicate, timeout, what, interval=0.2):
    """Polls until predicate() returns something true and returns it. The limit is `timeout` seconds
    times the most patience() the machine called for while waiting."""
    start = time.monotonic()
    stretch = patience()
    while True:
        value = predicate()
        if value:
            return value
        stretch = max(stretch, patience())
        waited = time.monotonic() - start
        if waited >= timeout * stretch:
            raise AssertionError(f"gave up after {waited:.0f} s waiting for {what} "
                                 f"(limit {timeout} s, stretched {stretch:.1f} times for the machine's load)")
        time.sleep(interval)


# ---------------------------------------------------------------------------
# The demo workspace server, through its control endpoint
# ---------------------------------------------------------------------------
class Server:
    def __init__(self):
        self.base = os.environ["TAVIK_SANDBOX_CONTROL"]

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.load(response)

    def reset(self):
        self.call("POST", "/reset", {})

    def set_root(self, mode):
        """The workspace root answers "ok", "503", "404", or "hang"s until changed."""
        self.call("POST", "/state", {"root": mode})

    def set_listening(self, listening):
        """False closes port 443: connections are refused."""
        self.call("POST", "/state", {"listening": listening})

    def log(self, since=0):
        return self.call("GET", f"/log?since={since}")

    def reports(self, since=0):
        return self.call("GET", f"/reports?since={since}")

    def cursor(self):
        """Positions in the log and the report list: "only what happens after this"."""
        return len(self.log()), len(self.reports())

    def requests(self, since=0, host=None, path=None, port=443):
        return [e for e in self.log(since) if (host is None or e["host"] == host)
                and (path is None or e["path"] == path) and (port is None or e["port"] == port)]

    def wait_request(self, timeout=20, **match):
        since = match.pop("since", 0)
        return wait_until(lambda: self.requests(since, **match), timeout,
                          f"a request for {match}")[0]

    def wait_report(self, match, since=0, timeout=30, what="a page report"):
        def find():
            for item in self.reports(since):
                if match(item["host"], item["report"]):
                    return item
            return None
        return wait_until(find, timeout, what)

    def wait_load(self, since=0, timeout=30, host=None, frame=False):
        item = self.wait_report(
            lambda h, r: r.get("event") == "load" and r.get("frame") == frame and (host is None or h == host),
            since, timeout, f"a page load on {host or 'any host'}")
        return Page(self, item["host"], item["report"])

    def browser_urls(self):
        return Path(os.environ["TAVIK_SANDBOX_BROWSER_LOG"]).read_text().splitlines()

    def set_browser_follows(self, follows):
        """True: the default browser also loads the URLs it gets, following redirects."""
        switch = Path(os.environ["TAVIK_SANDBOX_BROWSER_FOLLOW"])
        if follows:
            switch.touch()
        else:
            switch.unlink(missing_ok=True)

    def browser_visits(self):
        """What the following default browser got: {"url", "hops", "status", "body"} per URL."""
        lines = Path(os.environ["TAVIK_SANDBOX_BROWSER_VISITS"]).read_text().splitlines()
        return [json.loads(line) for line in lines]


class AgentError(AssertionError):
    pass


class Page:
    """A page of the demo workspace whose agent runs the tests' commands."""

    def __init__(self, server, host, report):
        self.server = server
        self.host = host
        self.report = report
        self.id = report["page"]

    def send(self, code):
        """Queues code for the page without waiting: for navigations, which end the page."""
        return self.server.call("POST", "/command", {"page": self.id, "code": code})["id"]

    def run(self, code, timeout=15):
        """Runs the body of an async function (argument `agent`) in the page; returns its value."""
        return self.finish(self.start(code), timeout)

    def start(self, code):
        """Queues code whose answer finish() collects later: for calls that wait on something the test does."""
        since = len(self.server.reports())
        return self.send(code), since, code

    def finish(self, started, timeout=15):
        command, since, code = started
        item = self.server.wait_report(
            lambda h, r: r.get("page") == self.id and r.get("event") == "result" and r.get("command") == command,
            since, timeout, f"the page's answer to {code!r}")
        result = item["report"]
        if not result["ok"]:
            raise AgentError(f"{code!r} failed in the page: {result['error']}")
        return result["value"]

    def answers(self, timeout=8):
        """True while this very document is still shown and running."""
        try:
            return self.run("return agent.pageId", timeout) == self.id
        except AssertionError:
            return False


# ---------------------------------------------------------------------------
# The desktop around the client: notifications, other windows, focus
# ---------------------------------------------------------------------------
class NotificationDaemon:
    """python3-dbusmock's notification daemon on the sandbox's session bus, logging each call.

    Started only by the tests that look at notifications; the client's
    notification service finds it by its bus name.
    """

    # Debian's python3-dbusmock is installed for the system interpreter only.
    PYTHON = "/usr/bin/python3"
    BUS_NAME = "org.freedesktop.Notifications"
    # One logged call: Notify "app" replaces-id "icon" "summary" "body" [actions] {hints} timeout.
    NOTIFY = re.compile(r'(?P<time>\d+\.\d+) Notify "(?P<app>[^"]*)" \d+ "[^"]*" "(?P<title>[^"]*)" "(?P<body>.*)" \[')

    def __init__(self, name="notifications"):
        self.log_path = Settings.artifacts / f"{name}.dbusmock.log"
        self.log_path.write_text("")
        self.process = subprocess.Popen([self.PYTHON, "-m", "dbusmock", "--template", "notification_daemon",
                                         "--logfile", str(self.log_path)],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        try:
            wait_until(self.on_bus, 20, "the notification daemon on the session bus")
        except BaseException:
            self.stop()
            raise

    def on_bus(self):
        if self.process.poll() is not None:
            raise AssertionError(f"dbusmock exited: {self.process.stderr.read().decode(errors='replace')}")
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.NameHasOwner", self.BUS_NAME],
                             capture_output=True, text=True, timeout=10).stdout
        return "true" in out

    def shown(self):
        """Every Notify call so far: dicts with time (wall clock), app, title and body."""
        calls = []
        for line in self.log_path.read_text(errors="replace").splitlines():
            match = self.NOTIFY.match(line)
            if match:
                calls.append({"time": float(match["time"]), "app": match["app"], "title": match["title"],
                              "body": match["body"]})
        return calls

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self.process.stderr.close()


def active_window():
    """The X window the window manager has given the input focus, or None."""
    out = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True, timeout=10).stdout.split()
    return out[0] if out else None


def stacking_order():
    """Managed windows from bottom to top, as the window manager stacks them."""
    out = subprocess.run(["xprop", "-root", "-notype", "_NET_CLIENT_LIST_STACKING"], capture_output=True, text=True,
                         timeout=10).stdout
    return [str(int(w, 16)) for w in re.findall(r"0x[0-9a-fA-F]+", out)]


def window_hidden(window):
    """True while the window is minimised (the window manager's _NET_WM_STATE_HIDDEN)."""
    out = subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"], capture_output=True, text=True,
                         timeout=10).stdout
    return "_NET_WM_STATE_HIDDEN" in out


class OtherWindow:
    """A small window of another program (xmessage), to take the focus away from the client."""

    TITLE = "tavik-other-window"

    def __init__(self):
        self.process = subprocess.Popen(["xmessage", "-title", self.TITLE, "-geometry", "240x60+1340+920",
                                         "Another program"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        try:
            # xmessage sets no _NET_WM_PID, so it is found by its title.
            self.id = wait_until(self.find, 20, "the other window")
        except BaseException:
            self.stop()
            raise

    def find(self):
        if self.process.poll() is not None:
            raise AssertionError("xmessage exited")
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{self.TITLE}$"],
                             capture_output=True, text=True).stdout.split()
        return out[0] if out else None

    def activate(self):
        """Gives this window the focus, as a user clicking it would."""
        # Asked again until it is so: a window manager busy with another
        # window's change may drop one request, and --sync would then wait for good.
        def active():
            if active_window() == self.id:
                return True
            subprocess.run(["xdotool", "windowactivate", self.id], timeout=10)
            return False
        wait_until(active, 10, "the other window to get the focus", interval=0.2)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


# ---------------------------------------------------------------------------
# WebKit's remote inspector: evaluate an expression in the shown page
# ---------------------------------------------------------------------------
class WebSocket:
    """The least of RFC 6455 that the inspector needs: text frames, client masking."""

    def __init__(self, port, path, timeout):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.receive_some()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise ConnectionError(f"inspector refused the WebSocket: {head[:80]!r}")

    def receive_some(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("inspector closed the connection")
        return chunk

    def read(self, count):
        while len(self.buffer) < count:
            self.buffer += self.receive_some()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        if len(data) < 126:
            header = struct.pack("!BB", 0x81, 0x80 | len(data))
        elif len(data) < 65536:
            header = struct.pack("!BBH", 0x81, 0x80 | 126, len(data))
        else:
            header = struct.pack("!BBQ", 0x81, 0x80 | 127, len(data))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def receive(self):
        message = b""
        while True:
            first, second = self.read(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self.read(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self.read(8))[0]
            mask = self.read(4) if second & 0x80 else None
            data = self.read(length)
            if mask:
                data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
            opcode = first & 0x0F
            if opcode == 8:
                raise ConnectionError("inspector closed the WebSocket")
            if opcode in (9, 10):
                continue
            message += data
            if first & 0x80:
                return json.loads(message)

    def close(self):
        self.sock.close()


def inspector_targets():
    """(title, url, socket path) of each inspectable web view."""
    with urllib.request.urlopen(f"http://127.0.0.1:{INSPECTOR_PORT}/", timeout=5) as response:
        listing = response.read().decode("utf-8", "replace")
    return re.findall(r'class="targetname">(.*?)</div><div class="targeturl">(.*?)</div>.*?'
                      r"window\.location\.host \+ '(/socket/[^']+)'", listing)


def inspector_evaluate(expression, timeout=5):
    """Evaluates a JavaScript expression in the page the window shows; returns its JSON value."""
    targets = inspector_targets()
    if len(targets) != 1:
        raise AssertionError(f"expected one inspectable web view, found {targets}")
    ws = WebSocket(INSPECTOR_PORT, targets[0][2], timeout)
    try:
        # The answer to this request comes after the announcements of every existing page target.
        ws.send(json.dumps({"id": 1, "method": "Target.setPauseOnStart", "params": {"pauseOnStart": False}}))
        page_target = None
        while True:
            message = ws.receive()
            if message.get("method") == "Target.targetCreated":
                info = message["params"]["targetInfo"]
                if info.get("type") == "page" and not info.get("isProvisional"):
                    page_target = info["targetId"]
            if message.get("id") == 1:
                break
        if page_target is None:
            raise ConnectionError("the inspector announced no page")
        inner = {"id": 2, "method": "Runtime.evaluate",
                 "params": {"expression": f"JSON.stringify({expression})", "returnByValue": True}}
        ws.send(json.dumps({"id": 3, "method": "Target.sendMessageToTarget",
                            "params": {"targetId": page_target, "message": json.dumps(inner)}}))
        while True:
            message = ws.receive()
            if message.get("method") != "Target.dispatchMessageFromTarget":
                continue
            reply = json.loads(message["params"]["message"])
            if reply.get("id") != 2:
                continue
            result = reply.get("result", {})
            if result.get("wasThrown") or "result" not in result:
                raise AssertionError(f"{expression} threw in the page: {reply}")
            value = result["result"].get("value")
            return None if value is None else json.loads(value)
    finally:
        ws.close()


def evaluate_in_page(expression, timeout=20):
    """inspector_evaluate, tried again while the inspector drops connections (it does under load).

    The expression may run more than once, so it must be safe to repeat.
    """
    last = {}

    def attempt():
        try:
            return (inspector_evaluate(expression),)
        except (OSError, ConnectionError, ValueError) as error:
            last["error"] = error
            return None
    try:
        return wait_until(attempt, timeout, "the inspector", interval=0.25)[0]
    except AssertionError as error:
        raise AssertionError(f"{error}; last error: {last.get('error')}") from None


# What the tests read from whichever page is shown (the launch page included).
PAGE_STATE = """({
  href: location.href,
  title: document.title,
  status: document.getElementById("status") ? document.getElementById("status").textContent : null,
  retryView: document.body ? document.body.hasAttribute("data-retry") : null,
  button: (() => {
    const b = document.querySelector("button");
    if (!b || b.hidden) return null;
    const r = b.getBoundingClientRect();
    return {text: b.textContent, x: r.left + r.width / 2, y: r.top + r.height / 2};
  })(),
  workspaceUrl: typeof window.tavikWorkspaceUrl === "string" ? window.tavikWorkspaceUrl : typeof window.tavikWorkspaceUrl,
  bridge: typeof window.__TAVIK_DESKTOP__,
  historyLength: history.length,
  online: navigator.onLine,
})"""


# ---------------------------------------------------------------------------
# Screenshots
# ---------------------------------------------------------------------------
class Image:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    @classmethod
    def grab_root(cls):
        """The whole screen, through ImageMagick's import, as raw PPM."""
        data = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], check=True, capture_output=True,
                              timeout=30).stdout
        match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
        if not match:
            raise AssertionError("import did not produce a PPM image")
        width, height = int(match[1]), int(match[2])
        return cls(width, height, data[match.end():match.end() + width * height * 3])

    def crop(self, x, y, width, height):
        x, y = max(0, x), max(0, y)
        width, height = min(width, self.width - x), min(height, self.height - y)
        rows = [self.rgb[((y + row) * self.width + x) * 3:((y + row) * self.width + x + width) * 3]
                for row in range(height)]
        return Image(width, height, b"".join(rows))

    def pixel(self, x, y):
        offset = (y * self.width + x) * 3
        return tuple(self.rgb[offset:offset + 3])

    def row(self, y):
        data = self.rgb[y * self.width * 3:(y + 1) * self.width * 3]
        return [tuple(data[i:i + 3]) for i in range(0, len(data), 3)]

    def fraction_of(self, colour):
        wanted = bytes(colour)
        total = self.width * self.height
        hits = sum(1 for i in range(0, len(self.rgb), 3) if self.rgb[i:i + 3] == wanted)
        return hits / total

    def save_png(self, path):
        def chunk(kind, data):
            body = kind + data
            return struct.pack("!I", len(data)) + body + struct.pack("!I", zlib.crc32(body))
        stride = self.width * 3
        raw = b"".join(b"\0" + self.rgb[y * stride:(y + 1) * stride] for y in range(self.height))
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack("!IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
               + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
        Path(path).write_bytes(png)


def is_accent(pixel):
    """The logo's and the button's orange (#ef9b39), allowing for anti-aliasing."""
    r, g, b = pixel
    return r > 200 and 120 < g < 190 and b < 100


def accent_bands(image):
    """Vertical bands of rows holding the accent colour: (top, bottom, left, right)."""
    bands, current = [], None
    for y in range(image.height):
        xs = [x for x, p in enumerate(image.row(y)) if is_accent(p)]
        if len(xs) >= 4:
            if current and current[1] == y - 1:
                current = [current[0], y, min(current[2], xs[0]), max(current[3], xs[-1])]
            else:
                if current:
                    bands.append(tuple(current))
                current = [y, y, xs[0], xs[-1]]
    if current:
        bands.append(tuple(current))
    return bands


# ---------------------------------------------------------------------------
# The client process
# ---------------------------------------------------------------------------
class Client:
    """One run of the client binary with its own home (a fresh profile unless `home` is given)."""

    counter = itertools.count(1)

    def __init__(self, binary=None, home=None, name="client", env=None):
        self.binary = Path(binary or Settings.client)
        self.extra_env = dict(env or {})
        self.number = next(self.counter)
        self.name = f"{self.number:02d}-{name}"
        if home is None:
            home = Path(os.environ["TAVIK_SANDBOX_DIR"]) / "homes" / self.name
            shutil.copytree(os.environ["HOME"], home, symlinks=True)
        self.home = Path(home)
        self.log_path = Settings.artifacts / f"{self.name}.stderr"
        self.process = None
        self.helpers = []

    def environment(self):
        env = dict(os.environ)
        env.update(HOME=str(self.home), XDG_CONFIG_HOME=str(self.home / ".config"),
                   XDG_DATA_HOME=str(self.home / ".local/share"), XDG_CACHE_HOME=str(self.home / ".cache"),
                   XDG_STATE_HOME=str(self.home / ".local/state"),
                   WEBKIT_INSPECTOR_HTTP_SERVER=f"127.0.0.1:{INSPECTOR_PORT}")
        env.update(self.extra_env)
        return env

    def start(self):
        self.log_file = open(self.log_path, "wb")
        self.process = subprocess.Popen([str(self.binary)], env=self.environment(), stdin=subprocess.DEVNULL,
                                        stdout=self.log_file, stderr=subprocess.STDOUT)
        return self

    def run_to_exit(self, timeout=60):
        """For a client expected to fail at start: (exit status, output)."""
        self.start()
        try:
            status = self.process.wait(scaled(timeout))
        finally:
            self.stop()
        return status, self.output()

    def output(self):
        return SANDBOXED_WEB_PROCESS.sub("", self.log_path.read_text(errors="replace"))

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        """Ends this client and the helper processes it started, by PID; then fails
        if GLib, GTK or WebKit complained on its standard error."""
        if self.process is None:
            return
        if self.process.poll() is None:
            self.helpers = helpers_of(self.process)
        stop_tree(self.process, self.helpers)
        self.helpers = []
        if not self.log_file.closed:
            self.log_file.close()
            self.assert_clean_output()

    def complaints(self):
        """Lines of GLib's log format at warning level or above (criticals included)."""
        return [line for line in self.output().splitlines() if GLIB_COMPLAINT.search(line)]

    def assert_clean_output(self):
        complaints = self.complaints()
        if complaints:
            raise AssertionError(f"{self.name} wrote to its standard error:\n" + "\n".join(complaints))

    # --- the window
    def window(self, timeout=30):
        def find():
            if not self.running():
                raise AssertionError(f"the client exited with status {self.process.returncode}:\n{self.output()}")
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid)],
                                 capture_output=True, text=True).stdout.split()
            return out[0] if out else None
        return wait_until(find, timeout, "the client's window")

    def activate(self):
        """Gives the client's window the focus, as a user clicking it would."""
        window = self.window()
        subprocess.run(["xdotool", "windowactivate", "--sync", window], check=True, timeout=10)
        wait_until(lambda: active_window() == window, 10, "the client's window to get the focus")

    def window_title(self):
        return subprocess.run(["xdotool", "getwindowname", self.window()], capture_output=True, text=True,
                              check=True).stdout.strip()

    def window_geometry(self):
        info = subprocess.run(["xwininfo", "-id", self.window()], capture_output=True, text=True, check=True).stdout
        value = lambda label: int(re.search(label + r":\s+(-?\d+)", info)[1])
        return (value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height"))

    def screenshot(self, name, path=None):
        """The window's content (no frame), also saved as a PNG (by default among the artifacts)."""
        x, y, width, height = self.window_geometry()
        image = Image.grab_root().crop(x, y, width, height)
        image.save_png(path or Settings.artifacts / f"{self.name}-{name}.png")
        return image

    def click(self, x, y):
        """A real pointer click at window coordinates: a user gesture for the page."""
        left, top, _, _ = self.window_geometry()
        subprocess.run(["xdotool", "mousemove", str(left + int(x)), str(top + int(y)), "click", "1"],
                       check=True, timeout=10)

    # --- the shown page, through the inspector
    def element_center(self, selector):
        """Window coordinates of the middle of the first element matching the CSS selector."""
        rect = inspector_evaluate(f"(() => {{ const r = document.querySelector({json.dumps(selector)})"
                                  ".getBoundingClientRect(); return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()")
        return rect["x"], rect["y"]

    def page_state(self, timeout=5):
        return inspector_evaluate(PAGE_STATE, timeout)

    def wait_page_state(self, match, timeout, what):
        last = {}

        def probe():
            if not self.running():
                raise AssertionError(f"the client exited with status {self.process.returncode}:\n{self.output()}")
            try:
                last["state"] = self.page_state()
            except (OSError, ConnectionError, AssertionError, ValueError) as error:
                last["state"] = f"(inspector: {error})"
                return None
            return last["state"] if match(last["state"]) else None
        try:
            return wait_until(probe, timeout, what, interval=0.25)
        except AssertionError as error:
            raise AssertionError(f"{error}; last seen: {last.get('state')}") from None


def start_on_workspace(name):
    """A reset server and a fresh client, returned once the workspace page has loaded."""
    server = Server()
    server.reset()
    client = Client(name=name).start()
    try:
        return server, client, server.wait_load(host="app.tavik.app")
    except BaseException:
        client.stop()
        raise
