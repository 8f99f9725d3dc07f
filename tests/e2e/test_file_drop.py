"""Files dragged from another program onto the window reach the workspace page as files.

The drags are real XDND drags between two X clients: a small GTK program of the test's (the
"file manager") offers text/uri-list and is dragged with xdotool onto the upload page of the
stand-in workspace (/drop, site/drop.html), whose upload area and file inputs report to the
server what they got, SHA-256 included. The web content sandbox is on, as users run the client.
"""

import hashlib
import json
import os
import queue
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

import process_tree
from harness import LAUNCH_URL, HANDOFF_TOKEN, Client, Server, evaluate_in_page, wait_until

WORKSPACE = "app.tavik.app"
UPLOAD_PAGE = f"https://{WORKSPACE}/drop"
# Debian's python3-gi is installed for the system interpreter only.
PYTHON = "/usr/bin/python3"
# Time for a drop of a megabyte to be read, hashed and reported, with a wide margin.
DELIVERY_SECONDS = 60
# How long a page that must get nothing is watched after the drag ended.
QUIET_SECONDS = 2.5
# Another local user, as the download tests have one.
OTHER_USER = ["setpriv", "--reuid=2001", "--regid=2001", "--clear-groups", "--"]

# The drag source: a window offering text/uri-list (and, for a drag out of a web page, that
# page's markup too). It prints "ready" once shown, "action copy|none" whenever the drop
# target changes its answer, "failed <why>" when the drop did not happen, then "succeeded yes|no"
# as the drop target said how the drop went, and "end".
DRAG_SOURCE = r"""
import json, sys
import gi
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk

spec = json.loads(sys.argv[1])
say = lambda *words: print(*words, flush=True)
window = Gtk.Window(title=spec["title"])
window.set_default_size(160, 120)
window.move(*spec["at"])
box = Gtk.EventBox()
box.add(Gtk.Label(label="Files"))
window.add(box)
targets = [Gtk.TargetEntry.new(name, 0, i) for i, name in enumerate(["text/uri-list", *spec["extra"]])]
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, targets, Gdk.DragAction.COPY)

def data_get(widget, context, selection, info, time):
    if info == 0:
        selection.set_uris(spec["uris"])
    else:
        selection.set(selection.get_target(), 8, spec["markup"].encode())

def begin(widget, context):
    say("begin")
    context.connect("action-changed",
                    lambda c, action: say("action", "copy" if action & Gdk.DragAction.COPY else "none"))

def failed(widget, context, result):
    say("failed", result.value_nick)
    return True

box.connect("drag-data-get", data_get)
box.connect("drag-begin", begin)
box.connect("drag-failed", failed)
def end(widget, context):
    say("succeeded", "yes" if Gdk.drag_drop_succeeded(context) else "no")
    say("end")

box.connect("drag-end", end)
window.connect("map-event", lambda *args: say("ready"))
window.show_all()
Gtk.main()
"""

# A FUSE file system of the test's, compiled at test time (libfuse3), whose files answer every
# question but reads: stalled-NNN.bin (200 files of 4 KiB) never answer a read, as a stalled
# network share or a hung mount does; cut.log says it holds 8 MiB but ends after 1 MiB, as a
# file cut short while it is read (a rotated log). Direct I/O: every read goes to this program.
STALLING_FS = r"""
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { STALLED = 200, STALLED_SIZE = 4096, CUT_SIZE = 8 << 20, CUT_DATA = 1 << 20 };

static int stalled(const char *path) {
    char name[64];
    if (strncmp(path, "/stalled-", 9) != 0) return 0;
    int n = atoi(path + 9);
    snprintf(name, sizeof name, "/stalled-%03d.bin", n);
    return n >= 0 && n < STALLED && strcmp(name, path) == 0;
}

static void *init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    (void)conn;
    cfg->direct_io = 1;
    return NULL;
}

static int getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    (void)fi;
    memset(st, 0, sizeof *st);
    st->st_mtime = 1700000000;
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (stalled(path) || strcmp(path, "/cut.log") == 0) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = stalled(path) ? STALLED_SIZE : CUT_SIZE;
    } else {
        return -ENOENT;
    }
    return 0;
}

static int readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info *fi,
                   enum fuse_readdir_flags flags) {
    (void)offset, (void)fi, (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    char name[64];
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, "cut.log", NULL, 0, 0);
    for (int n = 0; n < STALLED; n++) {
        snprintf(name, sizeof name, "stalled-%03d.bin", n);
        fill(buf, name, NULL, 0, 0);
    }
    return 0;
}

static int open_file(const char *path, struct fuse_file_info *fi) {
    if (!stalled(path) && strcmp(path, "/cut.log") != 0) return -ENOENT;
    fi->direct_io = 1;
    return 0;
}

static int read_file(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)fi;
    if (stalled(path))
        for (;;) pause();
    if (offset >= CUT_DATA) return 0;
    if (size > (size_t)(CUT_DATA - offset)) size = (size_t)(CUT_DATA - offset);
    memset(buf, 'x', size);
    return (int)size;
}

static const struct fuse_operations operations = {
    .init = init, .getattr = getattr, .readdir = readdir, .open = open_file, .read = read_file,
};

int main(int argc, char *argv[]) {
    return fuse_main(argc, argv, &operations, NULL);
}
"""


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, timeout=10)


def window_geometry(window):
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True, check=True).stdout
    value = lambda label: int(info.split(label + ":")[1].split()[0])
    return value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")


class DragSource:
    """Another program's window from which the test drags, as a user drags from a file manager."""

    counter = 0

    def __init__(self, paths=(), uris=None, extra=(), markup=""):
        DragSource.counter += 1
        self.title = f"tavik-drag-source-{DragSource.counter}"
        uris = uris if uris is not None else [Path(p).as_uri() for p in paths]
        spec = {"title": self.title, "at": [1400, 420], "uris": uris, "extra": list(extra), "markup": markup}
        self.process = subprocess.Popen([PYTHON, "-c", DRAG_SOURCE, json.dumps(spec)], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.said = []
        threading.Thread(target=self.read, daemon=True).start()
        try:
            self.wait_for(lambda line: line == "ready", 30, "the drag source's window")
            self.window = wait_until(self.find, 20, "the drag source's window id")
        except BaseException:
            self.stop()
            raise

    def read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())

    def wait_for(self, match, timeout, what):
        """Collects what the source says until a line matches; returns that line."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"gave up after {timeout} s waiting for {what}; the source said {self.said}, "
                                     f"stderr: {self.stderr()}") from None
            self.said.append(line)
            if match(line):
                return line

    def stderr(self):
        if self.process.poll() is None:
            return "(still running)"
        return self.process.stderr.read()

    def find(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{self.title}$"],
                             capture_output=True, text=True).stdout.split()
        return out[0] if out else None

    def action(self):
        """The drop target's last answer in the drag under way."""
        begun = len(self.said) - self.said[::-1].index("begin") if "begin" in self.said else 0
        actions = [line for line in self.said[begun:] if line.startswith("action ")]
        return actions[-1].split()[1] if actions else "none"

    def drag(self, to, arrived, release_when="copy", linger=0.0, finished_within=30):
        """Presses on the source, moves in steps to the screen point `to` (entering the client
        from the right, level with it), waits for `arrived()` (the page saw the pointer there),
        moves within a pixel or two until the target's answer is `release_when` (and for at
        least `linger` seconds, where no page can tell that the pointer arrived), and releases.
        Returns what the source said from the press to the end of the drag, which comes once
        the target has said how the drop went; with `finished_within` None, from the press to
        the release."""
        start = len(self.said)
        left, top, width, height = window_geometry(self.window)
        sx, sy = left + width // 2, top + height // 2
        tx, ty = to
        xdotool("mousemove", sx, sy)
        xdotool("mousedown", 1)
        try:
            for step in range(1, 4):  # past the drag threshold
                xdotool("mousemove", sx - 12 * step, sy)
                time.sleep(0.05)
            self.wait_for(lambda line: line == "begin", 20, "the drag to begin")
            outside = max(tx + 60, left - 40)
            path = [(outside, sy + (ty - sy) * i // 6) for i in range(1, 7)]
            path += [(outside + (tx - outside) * i // 8, ty) for i in range(1, 9)]
            for x, y in path:
                xdotool("mousemove", x, y)
                time.sleep(0.05)
            wait_until(arrived, 30, f"the page to see the pointer at {to}", interval=0.1)
            lingered = time.monotonic() + linger
            deadline = lingered + 30
            wiggle = 0
            while self.action() != release_when or time.monotonic() < lingered:
                if time.monotonic() > deadline:
                    raise AssertionError(f"the drop target's answer stayed {self.action()}; said {self.said}")
                wiggle += 1
                xdotool("mousemove", tx + wiggle % 2, ty)
                try:
                    self.wait_for(lambda line: line.startswith("action "), 0.5, "an answer")
                except AssertionError:
                    pass
        finally:
            xdotool("mouseup", 1)
        if finished_within is not None:
            self.wait_for(lambda line: line == "end", finished_within, "the drag to end")
        return self.said[start:]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process.stdout.close()
        self.process.stderr.close()


def read_so_far(pid):
    """The bytes the process has read, from any file or socket, since it started."""
    for line in Path(f"/proc/{pid}/io").read_text().splitlines():
        if line.startswith("rchar:"):
            return int(line.split()[1])
    raise AssertionError(f"no rchar for process {pid}")


def peak_memory(pid):
    """The most memory the process has had resident so far, in bytes."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmHWM for process {pid}")


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def sliced_sha256(path):
    """What the upload page's describeHeld() gives for a file: the SHA-256 of its 8 MiB slices' digests."""
    digests = hashlib.sha256()
    with open(path, "rb") as file:
        while piece := file.read(8 << 20):
            digests.update(hashlib.sha256(piece).digest())
    return digests.hexdigest()


def write_large(path, size):
    """A file of `size` bytes whose every mebibyte differs, so a piece read twice or out of order shows."""
    block = bytearray(os.urandom(1 << 20))
    with open(path, "wb") as out:
        for mebibyte in range(size >> 20):
            block[:8] = mebibyte.to_bytes(8, "big")
            out.write(block)
    return path


class FileDropCase(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.server.reset()
        self.folder = Path(tempfile.mkdtemp(prefix="drop-", dir=os.environ["TAVIK_SANDBOX_DIR"]))
        self.client = Client(name=self.id().rsplit(".", 1)[-1])

    def start_on(self, url, host):
        """Starts the client and has the workspace page go to `url`; that page is self.page."""
        self.client.start()
        self.addCleanup(self.client.stop)
        workspace = self.server.wait_load(host=WORKSPACE)
        _, since = self.server.cursor()
        workspace.send(f"location.href = {json.dumps(url)}")
        self.page = self.server.wait_load(since, host=host)
        self.assertEqual(self.page.report["href"], url)

    def source(self, *args, **kwargs):
        source = DragSource(*args, **kwargs)
        self.addCleanup(source.stop)
        return source

    def file(self, name, content):
        path = self.folder / name
        path.write_bytes(content)
        return path

    def window_geometry(self):
        """The client's window. Once the client has taken a drop, GTK keeps a mapped 1x1 window of
        its own for drags off screen, which the harness's search by process could pick instead."""
        # A search that meets a window being destroyed (GTK's drag windows come and go) finds
        # nothing at all: it is asked again.
        out = wait_until(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                                 str(self.client.process.pid)],
                                                capture_output=True, text=True).stdout.split(),
                         10, "the client's window")
        return max((window_geometry(w) for w in out), key=lambda g: g[2] * g[3])

    # --- the page
    def point_of(self, element):
        """Screen coordinates of the middle of the element with this id."""
        x, y = self.page.run(f"const r = document.getElementById({json.dumps(element)}).getBoundingClientRect();"
                             "return [r.left + r.width / 2, r.top + r.height / 2];")
        left, top, _, _ = self.window_geometry()
        return left + int(x), top + int(y)

    def entered(self, element, since):
        return lambda: any(r["report"].get("event") == "dragenter" and r["report"].get("target") == element
                           for r in self.server.reports(since))

    def drop_on(self, source, element, release_when="copy", finished_within=30):
        """A real drag from `source` onto the element; returns what the source said."""
        _, since = self.server.cursor()
        return source.drag(self.point_of(element), self.entered(element, since), release_when,
                           finished_within=finished_within)

    def dropped(self, since):
        return [r["report"] for r in self.server.reports(since) if r["report"].get("event") == "dropped"]

    def wait_dropped(self, since, target):
        return wait_until(lambda: [r for r in self.dropped(since) if r["target"] == target], DELIVERY_SECONDS,
                          f"what {target} got")[0]

    def assert_stayed_on_the_upload_page(self):
        """Still this very document: never a file: URI nor anything else."""
        self.assertEqual(self.page.run("return [agent.pageId, location.href]", 20), [self.page.id, UPLOAD_PAGE])

    def expected(self, path, name=None):
        data = path.read_bytes()
        return {"name": name or path.name, "size": len(data), "sha256": sha256(data),
                "lastModified": path.stat().st_mtime_ns // 1_000_000, "relativePath": ""}

    def got(self, report):
        return [{k: f[k] for k in ("name", "size", "sha256", "lastModified", "relativePath")}
                for f in report["files"]]


class DropsOnTheWorkspace(FileDropCase):
    def setUp(self):
        super().setUp()
        self.start_on(UPLOAD_PAGE, WORKSPACE)

    def test_dropped_files_reach_the_upload_area_as_files(self):
        report_pdf = self.file("Quarterly report.pdf", os.urandom(1 << 20))
        notes = self.file("notes.txt", b"Agenda:\n- the launch\n")

        _, since = self.server.cursor()
        said = self.drop_on(self.source([report_pdf]), "zone")
        self.assertNotIn("failed", " ".join(said))
        one = self.wait_dropped(since, "zone")
        self.assertEqual(self.got(one), [self.expected(report_pdf)])
        self.assertEqual(one["files"][0]["type"], "application/pdf")
        self.assertIn("Files", one["types"])
        self.assertEqual(one["uriList"], "", "no URI, so no path, reaches the page")
        self.assertEqual(one["events"][0], "dragenter")
        self.assertEqual(one["events"][-2:], ["dragover", "drop"])
        # Before the drop: that there are files and of which type, but no name and no content.
        self.assertEqual(one["hover"], {"types": ["Files"], "files": [{"name": "", "size": 0,
                                                                      "type": "application/pdf"}]})
        # At the point of the drop, in the page's own coordinates.
        zone = self.page.run("const r = document.getElementById('zone').getBoundingClientRect();"
                             "return [r.left + r.width / 2, r.top + r.height / 2];")
        self.assertLessEqual(max(abs(a - b) for a, b in zip(one["point"], zone)), 3, (one["point"], zone))
        self.assertNotIn(str(self.folder), json.dumps(self.server.reports()), "a local path reached the page")

        _, since = self.server.cursor()
        self.drop_on(self.source([report_pdf, notes]), "zone")
        two = self.wait_dropped(since, "zone")
        self.assertEqual(self.got(two), [self.expected(report_pdf), self.expected(notes)])
        self.assertEqual([f["type"] for f in two["files"]], ["application/pdf", "text/plain"])
        self.assert_stayed_on_the_upload_page()
        self.assertNotIn("web content sandbox", self.client.output(), "the page ran in the web content sandbox")

    def peaks(self):
        """The peak resident memory of the client and of the engine's web and network processes."""
        network = process_tree.engine_processes(self.client, b"WebKitNetworkProcess")
        pids = {"client": [self.client.process.pid], "web": process_tree.web_processes(self.client), "network": network}
        return {name: sum(peak_memory(pid) for pid in found) for name, found in pids.items()}

    def hold(self, files, within):
        """Drops `files` on the holder, which keeps them unread; returns what the peaks grew by."""
        before = self.peaks()
        _, since = self.server.cursor()
        said = self.drop_on(self.source(files), "holder", finished_within=within)
        self.assertNotIn("failed", " ".join(said))
        report = wait_until(lambda: [r for r in self.dropped(since) if r["target"] == "holder"], within,
                            "the page to get the files")[0]
        self.assertEqual(report["files"], [{"name": f.name, "size": f.stat().st_size} for f in files])
        return {name: peak - before[name] for name, peak in self.peaks().items()}, before

    def test_a_large_file_is_read_as_the_engine_takes_it(self):
        """The page script asks for a file a piece at a time and the client reads a piece only
        when asked: with the web process slow, then stopped, as the file starts to arrive, the
        client reads no further. Before, it read and sent the whole file as fast as it could,
        whoever took it."""
        large = write_large(self.folder / "recording.webm", 128 << 20)
        web = process_tree.web_processes(self.client)
        self.assertEqual(len(web), 1, web)
        # The page keeps its thread busy nearly all the time, as a heavy page under load does.
        self.page.run("window.busy = setInterval(() => { const end = performance.now() + 200;"
                      " while (performance.now() < end); }, 5);")
        start = read_so_far(self.client.process.pid)
        _, since = self.server.cursor()
        source = self.source([large])
        self.drop_on(source, "holder", finished_within=None)
        wait_until(lambda: read_so_far(self.client.process.pid) - start > (1 << 20), DELIVERY_SECONDS,
                   "the client to start reading the file", interval=0.01)
        os.kill(web[0], signal.SIGSTOP)
        try:
            # Watched for a while, as nothing that could be waited for shows that it reads no more.
            watched = time.monotonic() + QUIET_SECONDS
            while time.monotonic() < watched and read_so_far(self.client.process.pid) - start < (32 << 20):
                time.sleep(0.05)
            read_ahead = read_so_far(self.client.process.pid) - start
        finally:
            os.kill(web[0], signal.SIGCONT)
        self.assertLess(read_ahead, 32 << 20, "the client read on while the engine took nothing")
        self.page.run("clearInterval(window.busy)")
        source.wait_for(lambda line: line == "end", 4 * DELIVERY_SECONDS, "the drag to end")
        report = wait_until(lambda: [r for r in self.dropped(since) if r["target"] == "holder"], 4 * DELIVERY_SECONDS,
                            "the page to get 128 MiB")[0]
        self.assertEqual(report["files"], [{"name": large.name, "size": 128 << 20}])
        # What the page holds is the file, byte for byte.
        files = self.page.run("return await window.describeHeld()", 4 * DELIVERY_SECONDS)
        self.assertEqual(files, [{"name": large.name, "size": 128 << 20, "slicedSha256": sliced_sha256(large)}])

    def test_two_files_of_a_gibibyte_reach_the_page_without_being_held_whole_in_the_client_or_the_web_process(self):
        """The engine keeps what the page holds in its network process, once; the client and the
        web process only hold a few pieces at a time. Before, with each file streamed whole as
        fast as the client could read it, the web process died in the drop script and the page
        was reloaded."""
        files = [write_large(self.folder / f"disk-{i}.img", 1 << 30) for i in range(2)]
        held, before = self.hold(files, 10 * DELIVERY_SECONDS)
        self.assertEqual(self.page.run("return agent.pageId"), self.page.id, "the page was reloaded")
        described = self.page.run("return await window.describeHeld()", 10 * DELIVERY_SECONDS)
        self.assertEqual(described, [{"name": f.name, "size": 1 << 30, "slicedSha256": sliced_sha256(f)} for f in files])
        read = {name: peak - before[name] for name, peak in self.peaks().items()}
        self.assertLess(held["client"], 64 << 20, held)
        self.assertLess(held["web"], 512 << 20, held)
        # Reading through, the web process holds what the page reads until its collector runs:
        # the page's doing, not the client's.
        self.assertLess(read["client"], 64 << 20, read)

    def test_a_file_input_takes_the_files_dropped_on_it_as_its_own_choice_would(self):
        first = self.file("photo.jpg", os.urandom(300_000))
        second = self.file("plan.csv", b"step,owner\n1,Ada\n")
        source = self.source([first, second])

        _, since = self.server.cursor()
        self.drop_on(source, "single")
        single = self.wait_dropped(since, "single")
        self.assertEqual(self.got(single), [self.expected(first)], "without `multiple`, the first file only")
        self.assertEqual(single["inputEvents"], 1)

        _, since = self.server.cursor()
        self.drop_on(source, "multiple")
        self.assertEqual(self.got(self.wait_dropped(since, "multiple")), [self.expected(first), self.expected(second)])

        # A disabled input takes nothing: the pointer shows no drop there and none is made.
        _, since = self.server.cursor()
        said = self.drop_on(source, "disabled", release_when="none")
        self.assertIn("failed", " ".join(said))
        # A later drop shows the page has handled everything before it.
        self.drop_on(source, "zone")
        self.wait_dropped(since, "zone")
        self.assertEqual([r["target"] for r in self.dropped(since)], ["zone"])
        self.assert_stayed_on_the_upload_page()

    def test_folders_fifos_and_devices_are_left_out_and_the_rest_delivered(self):
        folder = self.folder / "Project folder"
        folder.mkdir()
        (folder / "inside.txt").write_text("a file in the folder\n")
        fifo = self.folder / "pipe"
        os.mkfifo(fifo)
        kept = self.file("kept.txt", b"the regular file of the drop\n")
        link = self.folder / "Shortcut to kept.txt"
        link.symlink_to(kept)

        _, since = self.server.cursor()
        said = self.drop_on(self.source([folder, fifo, "/dev/null", kept, link, "/proc/self/environ"]), "zone")
        report = self.wait_dropped(since, "zone")
        # A link stands for its file, under the link's own name.
        self.assertEqual(self.got(report), [self.expected(kept), self.expected(kept, name=link.name)])
        self.assertIn("succeeded no", said, "the drag source was told every item arrived")

        # Nothing regular at all: the drop is refused and the page gets no drop.
        _, since = self.server.cursor()
        self.drop_on(self.source([folder, fifo]), "zone")
        self.drop_on(self.source([kept]), "zone")
        self.wait_dropped(since, "zone")
        self.assertEqual([self.got(r) for r in self.dropped(since)], [[self.expected(kept)]])
        self.assert_stayed_on_the_upload_page()

    def test_a_link_another_user_put_into_a_shared_sticky_folder_is_not_followed(self):
        """In a folder every user may write to with the sticky bit (/tmp), another user swaps a
        dragged file for a link to the user's private file. The client opens the path as the user
        would, through the kernel, whose fs.protected_symlinks refuses to follow that link; before,
        it resolved the link itself and handed the private file to the page."""
        if Path("/proc/sys/fs/protected_symlinks").read_text().strip() != "1":
            self.skipTest("fs.protected_symlinks is off on this machine and is the host's to set (it is "
                          "not per namespace); without it the kernel follows any link, as the user's own open would")
        self.folder.chmod(0o755)  # the other user reaches the shared folder
        private = self.folder / "private"
        private.mkdir(mode=0o700)
        secret = private / "id_ed25519"
        secret.write_bytes(b"-----BEGIN OPENSSH PRIVATE KEY-----\n")
        shared = self.folder / "shared"
        shared.mkdir()
        shared.chmod(0o1777)
        swapped = shared / "photo.jpg"
        subprocess.run(OTHER_USER + ["ln", "-s", str(secret), str(swapped)], check=True, timeout=10)
        kept = self.file("kept.txt", b"the user's own file\n")

        _, since = self.server.cursor()
        said = self.drop_on(self.source([swapped, kept]), "zone")
        self.assertEqual(self.got(self.wait_dropped(since, "zone")), [self.expected(kept)])
        self.assertNotIn("OPENSSH", json.dumps(self.server.reports(since)))
        self.assertIn("Tavik: the dropped item photo.jpg is left out: cannot open it: Permission denied",
                      self.client.output())
        self.assertIn("succeeded no", said, "the drag source was told every item arrived")

    def test_a_drag_that_starts_in_the_page_stays_the_engines(self):
        _, since = self.server.cursor()
        x, y = self.point_of("source")
        tx, ty = self.point_of("zone")
        xdotool("mousemove", x, y)
        xdotool("mousedown", 1)
        try:
            for i in range(1, 13):
                xdotool("mousemove", x + (tx - x) * i // 12, y + (ty - y) * i // 12)
                time.sleep(0.05)
            wait_until(self.entered("zone", since), 30, "the page's own drag to reach the upload area")
            xdotool("mousemove", tx + 1, ty)
        finally:
            xdotool("mouseup", 1)
        report = self.wait_dropped(since, "zone")
        self.assertEqual((report["text"], report["files"]), ("a card of the page", []))
        self.assertNotIn("Files", report["types"])
        self.assert_stayed_on_the_upload_page()

    def test_a_drag_out_of_a_web_page_is_not_taken_for_files(self):
        """A page in a browser can put any file: URI into a drag it starts; such a drag carries
        the page's markup too, and stays the engine's, which gives the page no file."""
        secret = self.file("id_ed25519", b"-----BEGIN OPENSSH PRIVATE KEY-----\n")
        _, since = self.server.cursor()
        self.drop_on(self.source([secret], extra=["text/html"], markup=f'<a href="{secret.as_uri()}">photo</a>'),
                     "zone")
        report = self.wait_dropped(since, "zone")
        self.assertEqual(report["files"], [])
        # Dropped where the page takes nothing, the engine may follow the dragged link itself;
        # a file: URI never loads in the window.
        self.drop_on(self.source(uris=[secret.as_uri()], extra=["text/html"],
                                 markup=f'<a href="{secret.as_uri()}">photo</a>'), "plain")
        time.sleep(QUIET_SECONDS)
        self.assertNotIn("OPENSSH", json.dumps(self.server.reports(since)))
        self.assert_stayed_on_the_upload_page()

    def test_a_drag_of_web_links_stays_the_engines(self):
        """The client looks into a URI list before it knows whether the drag is files; a list
        without local files goes to the engine as if it had just arrived."""
        _, since = self.server.cursor()
        self.drop_on(self.source(uris=["https://elsewhere.test/partners"]), "zone")
        report = self.wait_dropped(since, "zone")
        self.assertEqual((report["uriList"].split(), report["files"]), (["https://elsewhere.test/partners"], []))
        self.assert_stayed_on_the_upload_page()


class DropsFromAStalledMount(FileDropCase):
    """A mount whose reads never answer holds up neither the rest of its drop nor a later one."""

    def setUp(self):
        super().setUp()
        self.start_on(UPLOAD_PAGE, WORKSPACE)
        program = self.folder / "stalling-fs"
        source = self.folder / "stalling-fs.c"
        source.write_text(STALLING_FS)
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], capture_output=True, text=True,
                               check=True).stdout.split()
        subprocess.run(["cc", "-o", str(program), str(source), *flags], check=True)
        self.mount = self.folder / "share"
        self.mount.mkdir()
        fs = subprocess.Popen([str(program), "-f", str(self.mount)], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def unmount():
            # Its end aborts the mount's connection, and with it the reads still waiting.
            fs.kill()
            fs.wait(10)
            subprocess.run(["umount", "-l", str(self.mount)], check=False)
        self.addCleanup(unmount)
        wait_until(lambda: (self.mount / "cut.log").exists(), 30, "the stalling file system")

    def left_out(self, name):
        return [line for line in self.client.output().splitlines()
                if line.startswith(f"Tavik: the dropped item {name} is left out: ")]

    def test_stalled_items_are_left_out_in_time_and_the_rest_and_later_drops_delivered(self):
        """Before, every stalled read held a thread of GLib's shared pool: the ordinary file
        dropped with them never arrived, and a later drop did not either for minutes."""
        stalled = [self.mount / f"stalled-{n:03d}.bin" for n in range(200)]
        kept = self.file("kept.txt", b"dropped beside stalled ones\n")
        _, since = self.server.cursor()
        said = self.drop_on(self.source([*stalled, kept]), "zone", finished_within=DELIVERY_SECONDS)
        self.assertEqual(self.got(self.wait_dropped(since, "zone")), [self.expected(kept)])
        self.assertIn("succeeded no", said, "the drag source was told every item arrived")
        for path in stalled:
            self.assertEqual(len(self.left_out(path.name)), 1, path.name)

        later = self.file("later.txt", b"twelve bytes")
        _, since = self.server.cursor()
        said = self.drop_on(self.source([later]), "zone")
        self.assertEqual(self.got(self.wait_dropped(since, "zone")), [self.expected(later)])
        self.assertIn("succeeded yes", said)

    def test_a_file_cut_short_while_it_is_read_is_left_out_with_a_line(self):
        """Before, the page got the drop without it, no line named it, and the drag source was
        told the drop had succeeded."""
        kept = self.file("kept.txt", b"the whole file\n")
        _, since = self.server.cursor()
        said = self.drop_on(self.source([self.mount / "cut.log", kept]), "zone")
        self.assertEqual(self.got(self.wait_dropped(since, "zone")), [self.expected(kept)])
        self.assertEqual(self.left_out("cut.log"), ["Tavik: the dropped item cut.log is left out: "
                                                    "it was cut short while it was read"])
        self.assertIn("succeeded no", said, "the drag source was told every item arrived")


class DropsElsewhere(FileDropCase):
    def test_a_managed_workspace_page_gets_nothing(self):
        managed = f"https://acme.tavik.app/auth/land?t={HANDOFF_TOKEN}"
        self.start_on(managed, "acme.tavik.app")
        self.page.run("""for (const type of ["dragenter", "dragover", "drop", "change"])
                           document.addEventListener(type, (event) => {
                             event.preventDefault();
                             agent.report({ event: "dropped", target: type });
                           }, true);""")
        left, top, width, height = self.window_geometry()
        _, since = self.server.cursor()
        said = self.source([self.file("notes.txt", b"notes\n")]).drag(
            (left + width // 2, top + height // 2), lambda: True, release_when="none", linger=QUIET_SECONDS)
        self.assertIn("failed", " ".join(said))
        time.sleep(QUIET_SECONDS)  # time for a wrongly delivered drop to be reported
        self.assertEqual(self.dropped(since), [])
        self.assertEqual(self.page.run("return location.href"), managed)

    def test_the_launch_page_gets_nothing(self):
        self.server.set_root("hang")  # the window stays on the launch page
        self.addCleanup(self.server.set_root, "ok")
        self.client.start()
        self.addCleanup(self.client.stop)
        self.client.wait_page_state(lambda state: state["href"] == LAUNCH_URL, 30, "the launch page")
        evaluate_in_page("""(window.__drops ??= (["dragenter", "dragover", "drop"].forEach((type) =>
                              document.addEventListener(type, () => window.__drops.push(type), true)), []), true)""")
        self.client.window()
        left, top, width, height = self.window_geometry()
        said = self.source([self.file("notes.txt", b"notes\n")]).drag(
            (left + width // 2, top + height // 2), lambda: True, release_when="none", linger=QUIET_SECONDS)
        self.assertIn("failed", " ".join(said))
        time.sleep(QUIET_SECONDS)
        # The launch page may have moved to its retry view (a fragment) meanwhile; it is still the launch page.
        self.assertEqual(evaluate_in_page("[location.href.split('#')[0], window.__drops]"), [LAUNCH_URL, []])


if __name__ == "__main__":
    unittest.main()
