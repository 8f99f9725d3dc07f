"""Downloads: saved in the download folder under a free name, never replacing or deleting a file of
the user's, announced by a notification that names the file (a click opens it), and the window stays
on the workspace page throughout. Another user who can write the download folder gets nothing out of
it; quitting, or the engine's network process dying, leaves nothing behind; a page gets only a few
downloads that the user did not ask for, and a key held down asks no more than one press.

Each test gets a fresh client whose home names ~/Downloads as the download folder (not yet made), has
a ~/.bashrc and ~/.profile of its own, and a recording "default application" for text and CSV files.
"""

import fcntl
import hashlib
import json
import os
import secrets
import signal
import subprocess
import time
import unittest
import urllib.parse
from pathlib import Path

from harness import Client, NotificationDaemon, scaled, Server, Settings, wait_until
from process_tree import engine_processes

WORKSPACE = "app.tavik.app"
SAVED_BODY = "Saved in your Downloads folder. Click to open it."
FAILED_BODY = "Nothing was saved."
BASHRC = "# the user's own shell settings\nalias ll='ls -l'\n"
PROFILE = "# the user's own login settings\n"
# What the client and the web engine keep of their own in the home folder; the
# tests look at everything else.
PROFILE_PARTS = {(".cache",), (".local", "share", "app.tavik.desktop"), (".local", "state")}
# Time for a transfer of a few bytes on the loopback, with a wide margin.
TRANSFER_SECONDS = 30
# How long a navigation that should not happen is given to happen anyway.
QUIET_SECONDS = 2.5
# Another user of the machine, as the tests play them.
OTHER_USER = ["setpriv", "--reuid=2001", "--regid=2001", "--clear-groups", "--"]
# Bytes a held transfer sends before the server holds it (as many again follow a "finish").
HELD_SIZE = 4096
# Downloads a page may start without the user (the client's rule).
AUTOMATIC_DOWNLOADS = 3
# Page code: a link made by the page and clicked by script, as a web app saves
# what it built. `download` null leaves the attribute off.
CLICK_LINK = """const a = document.createElement("a");
a.href = %s;
const download = %s;
if (download !== null) a.download = download;
document.body.appendChild(a);
a.click();
a.remove();
return location.href;"""


def download_url(kind, **params):
    return f"https://{WORKSPACE}/downloads/{kind}?" + urllib.parse.urlencode(params)


def tree(root):
    """Every entry under root except the profile parts: kind, size and digest, or link target."""
    entries = {}
    for path in sorted(root.rglob("*")):
        relative = path.relative_to(root)
        if any(relative.parts[:len(part)] == part for part in PROFILE_PARTS) or relative.parts[0] == "Downloads":
            continue
        if path.is_symlink():
            entries[str(relative)] = ("link", os.readlink(path))
        elif path.is_dir():
            entries[str(relative)] = ("dir",)
        else:
            entries[str(relative)] = ("file", hashlib.sha256(path.read_bytes()).hexdigest())
    return entries


class Downloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = NotificationDaemon("downloads")

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def setUp(self):
        self.server = Server()
        self.server.reset()
        self.client = Client(name=self.id().rsplit(".", 1)[-1])
        self.home = self.client.home
        self.folder = self.home / "Downloads"
        self.prepare_home()
        self.client.start()
        self.addCleanup(self.client.stop)
        self.page = self.server.wait_load(host=WORKSPACE)
        self.outside = tree(self.home)
        self.notified = len(self.daemon.shown())

    def prepare_home(self):
        before_start = getattr(getattr(self, self._testMethodName), "before_start", None)
        if before_start:
            before_start(self)
        config = self.home / ".config"
        if not getattr(getattr(self, self._testMethodName), "without_download_folder", False):
            (config / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        (self.home / ".bashrc").write_text(BASHRC)
        (self.home / ".profile").write_text(PROFILE)
        # The "default application" for the files these tests save: it records what it is asked to open.
        self.opened_log = Settings.artifacts / f"{self.client.name}.opened"
        self.opened_log.write_text("")
        opener = self.home / "record-open"
        opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >>'{self.opened_log}'\n")
        opener.chmod(0o755)
        applications = self.home / ".local/share/applications"
        applications.mkdir(parents=True, exist_ok=True)
        (applications / "tavik-test-open.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName=Recorder\nExec={opener} %f\n"
            "MimeType=text/csv;text/plain;\nNoDisplay=true\n")
        with open(config / "mimeapps.list", "a") as mimeapps:
            mimeapps.write("text/csv=tavik-test-open.desktop\ntext/plain=tavik-test-open.desktop\n")

    # --- what the tests do and look at
    def click_link(self, href, download=None):
        """Queued without waiting for the answer: a link that starts a load stops the page's own
        requests, the agent's answer among them."""
        since = len(self.server.log())
        self.page.send(CLICK_LINK % (href if href.startswith("window.") else json.dumps(href),
                                     json.dumps(download)))
        if href.startswith("https:"):
            self.server.wait_request(since=since, host=WORKSPACE, path=urllib.parse.urlsplit(href).path)
        # The next command waits until the page runs commands again.
        wait_until(self.page.answers, 30, "the workspace page to answer after the click")

    def saved(self):
        """Name -> bytes of every entry in the download folder, hidden ones included."""
        if not self.folder.exists():
            return {}
        return {p.name: (p.read_bytes() if p.is_file() else None) for p in self.folder.iterdir()}

    def wait_saved(self, name):
        def done():
            files = self.saved()
            partial = [n for n in files if n.startswith(".")]
            return files if name in files and not partial else None
        return wait_until(done, TRANSFER_SECONDS, f"{name} in the download folder")

    def settle(self, name):
        """Gives a transfer time to end (`name` present, if given, and no partial folder), without
        judging: the caller's assertion on the folder says what went wrong."""
        try:
            wait_until(lambda: (name is None or name in self.saved())
                       and not any(n.startswith(".") for n in self.saved()), TRANSFER_SECONDS, "the transfer")
        except AssertionError:
            pass

    def notifications(self):
        return self.daemon.shown()[self.notified:]

    def wait_notification(self, title):
        def find():
            return [n for n in self.notifications() if n["title"] == title]
        return wait_until(find, TRANSFER_SECONDS, f"the notification {title!r}")[0]

    def shown(self):
        """This very page's id and address, while it still runs; None when it does not answer."""
        try:
            return self.page.run("return [agent.pageId, location.href]", 8)
        except AssertionError:
            return None

    def assert_stayed_on_the_workspace(self):
        # Asked again when unanswered: a load the page starts, even one refused later, cancels the
        # page's open requests, and a command on its way to the page may go with them.
        shown = wait_until(self.shown, 30, "the workspace page to answer")
        self.assertEqual(shown, [self.page.id, f"https://{WORKSPACE}/"])

    def assert_nothing_else_changed(self):
        self.assertEqual(tree(self.home), self.outside, "nothing outside the download folder changed")
        self.assertEqual((self.home / ".bashrc").read_text(), BASHRC)
        self.assertEqual((self.home / ".profile").read_text(), PROFILE)

    def click_notification(self, number, sender_is_daemon=True):
        """The daemon (or another program on the bus) says the user clicked notification `number`."""
        if sender_is_daemon:
            command = ["gdbus", "call", "--session", "--dest", NotificationDaemon.BUS_NAME, "--object-path",
                       "/org/freedesktop/Notifications", "--method", "org.freedesktop.DBus.Mock.EmitSignal",
                       "org.freedesktop.Notifications", "ActionInvoked", "us",
                       f"[<uint32 {number}>, <'default'>]"]
        else:
            command = ["gdbus", "emit", "--session", "--object-path", "/org/freedesktop/Notifications",
                       "--signal", "org.freedesktop.Notifications.ActionInvoked", f"uint32 {number}", "'default'"]
        subprocess.run(command, check=True, capture_output=True, timeout=10)

    def notification_number(self, title):
        """The id the daemon gave it: dbusmock counts from 1 in the order of the Notify calls."""
        titles = [n["title"] for n in self.daemon.shown()]
        return titles.index(title) + 1

    def start_held(self, name="archive.bin"):
        """Starts a download that the server holds after its first bytes; returns its key and its
        partial folder, once the transfer has arrived there."""
        key = secrets.token_hex(8)
        self.addCleanup(self.release, key, "cut")
        self.click_link(download_url("held", name=name, size=HELD_SIZE, key=key))

        def arrived():
            for partial in self.folder.glob(".tavik-partial-*"):
                written = partial / f"{name}.wkdownload"
                if written.is_file() and written.stat().st_size >= HELD_SIZE:
                    return partial
            return None
        return key, wait_until(arrived, TRANSFER_SECONDS, "the held transfer in a partial folder", interval=0.1)

    def release(self, key, end):
        self.server.call("POST", "/release", {"key": key, "end": end})

    def release_burst(self, burst):
        """Ends every held download of `burst` the server has seen."""
        for entry in self.server.requests(path="/downloads/held"):
            key = urllib.parse.parse_qs(entry["query"]).get("key", [""])[0]
            if key.startswith(burst):
                self.release(key, "cut")

    def finish_arrivals(self):
        """Lets each held download named after its key finish once it arrives in a partial folder, so
        that none holds a connection the page's own requests wait for."""
        for written in self.folder.glob(".tavik-partial-*/*.wkdownload"):
            self.release(written.name.removesuffix(".wkdownload").removesuffix(".bin"), "finish")

    def count_decisions(self, burst, count):
        """Waits until each of the `count` held downloads of `burst` is refused (the client drops its
        connection) or let finish as it arrives; returns how many went through and how many were refused."""
        def decided():
            self.finish_arrivals()
            entries = [e for e in self.server.requests(path="/downloads/held") if burst in e["query"]]
            ends = [e.get("end") for e in entries]
            through, refused = ends.count("finish"), ends.count("closed")
            return (through, refused) if through + refused == count else None
        return wait_until(decided, 120, f"the {count} downloads the page started to be refused or arrive",
                          interval=0.1)

    def network_processes(self):
        return engine_processes(self.client, b"WebKitNetworkProcess")

    def click_in_page(self, action):
        """A real click of the user's in the page that runs `action` (page code). The caller waits for
        what it does: a load it starts may cancel the page's report of the click."""
        self.assertEqual(self.page.run(f"return agent.armClick(() => {{ {action} }})"), "armed")
        _, _, width, height = self.client.window_geometry()
        self.client.click(width // 2, height // 2)

    # --- the tests
    def test_an_attachment_is_saved_announced_and_opened_by_a_click_on_the_notification(self):
        content = "id,amount\n1,20\n2,22\n"
        self.click_link(download_url("attachment", name="report.csv", body=content))

        self.assertEqual(self.wait_saved("report.csv"), {"report.csv": content.encode()})
        shown = self.wait_notification("Downloaded report.csv")
        self.assertEqual((shown["app"], shown["body"]), ("Tavik", SAVED_BODY))
        self.assert_stayed_on_the_workspace()
        self.assert_nothing_else_changed()

        # Another program on the bus cannot pass for the daemon.
        number = self.notification_number("Downloaded report.csv")
        self.click_notification(number, sender_is_daemon=False)
        self.click_notification(number + 1)  # no such notification
        self.click_notification(number)
        wait_until(lambda: self.opened_log.read_text().splitlines(), 20, "the file's application")
        time.sleep(QUIET_SECONDS)  # time for a wrongly accepted click to open it a second time
        self.assertEqual(self.opened_log.read_text().splitlines(), [str(self.folder / "report.csv")])

    def test_the_same_name_twice_keeps_the_first_file_and_saves_the_second_beside_it(self):
        self.folder.mkdir()
        first = "first download\n"
        self.click_link(download_url("attachment", name="report.csv", body=first))
        self.wait_saved("report.csv")
        # The user works on the first copy; a second download of the same name must not touch it.
        edited = b"first download\nedited by the user \xe2\x9c\x93\n"
        (self.folder / "report.csv").write_bytes(edited)

        second = "second download\n"
        self.click_link(download_url("attachment", name="report.csv", body=second))
        self.settle("report (1).csv")
        self.assertEqual(self.saved(), {"report.csv": edited, "report (1).csv": second.encode()})
        self.wait_notification("Downloaded report.csv")
        self.wait_notification("Downloaded report (1).csv")
        self.assert_stayed_on_the_workspace()
        self.assert_nothing_else_changed()

    def test_a_download_link_on_the_workspace_saves_the_file_instead_of_showing_it(self):
        content = "Plain text the view could show.\n"
        self.click_link(download_url("text", body=content), download="notes.txt")

        self.assertEqual(self.wait_saved("notes.txt"), {"notes.txt": content.encode()})
        self.wait_notification("Downloaded notes.txt")
        self.assert_stayed_on_the_workspace()
        self.assert_nothing_else_changed()

    def test_a_file_the_view_cannot_show_is_saved(self):
        self.click_link(f"https://{WORKSPACE}/downloads/raw/data.bin?body=%00%01binary")
        self.assertEqual(self.wait_saved("data.bin"), {"data.bin": b"\x00\x01binary"})
        self.wait_notification("Downloaded data.bin")
        self.assert_stayed_on_the_workspace()
        self.assert_nothing_else_changed()

    def test_without_a_download_folder_files_go_to_the_home_folder_beside_the_users_own(self):
        (self.home / "report.csv").write_text("the user's report\n")
        self.outside = tree(self.home)
        self.click_link(download_url("attachment", name="report.csv", body="downloaded\n"))

        try:
            wait_until(lambda: (self.home / "report (1).csv").exists(), TRANSFER_SECONDS, "the download")
        except AssertionError:
            pass
        self.assertTrue((self.home / "report.csv").is_file(), "the user's own report.csv is still there")
        self.assertEqual((self.home / "report.csv").read_bytes(), b"the user's report\n")
        self.assertEqual((self.home / "report (1).csv").read_text(), "downloaded\n")
        shown = self.wait_notification("Downloaded report (1).csv")
        self.assertEqual(shown["body"], "Saved in your home folder. Click to open it.")
        self.assertFalse(self.folder.exists())
        self.assertEqual([p.name for p in self.home.glob(".tavik-partial-*")], [])
        expected = dict(self.outside, **{"report (1).csv": ("file", hashlib.sha256(b"downloaded\n").hexdigest())})
        self.assertEqual(tree(self.home), expected, "nothing else in the home folder changed")
        self.assert_stayed_on_the_workspace()

    test_without_a_download_folder_files_go_to_the_home_folder_beside_the_users_own.without_download_folder = True

    def test_files_the_page_builds_are_saved_and_never_shown(self):
        blob_csv = "name,total\nAda,3\n"
        self.page.run(f"""window.__csvUrl = URL.createObjectURL(new Blob([{json.dumps(blob_csv)}], {{type: "text/csv"}}));
                          window.__pageUrl = URL.createObjectURL(new Blob(["<h1>blob page</h1>"], {{type: "text/html"}}));
                          return null;""")
        self.click_link("window.__csvUrl", download="export.csv")
        self.assertEqual(self.wait_saved("export.csv"), {"export.csv": blob_csv.encode()})
        self.wait_notification("Downloaded export.csv")

        self.click_link("data:text/plain;charset=utf-8,made%20by%20the%20page", download="summary.txt")
        self.assertEqual(self.wait_saved("summary.txt")["summary.txt"], b"made by the page")
        self.wait_notification("Downloaded summary.txt")

        # The same kind of URL without the download attribute is a navigation: the window stays.
        before = len(self.notifications())
        self.click_link("window.__pageUrl")
        self.click_link("data:text/html,<h1>data page</h1>")
        time.sleep(QUIET_SECONDS)  # a navigation would have ended this page by now
        self.assert_stayed_on_the_workspace()
        self.assertEqual(set(self.saved()), {"export.csv", "summary.txt"})
        self.assertEqual(len(self.notifications()), before)
        self.assert_nothing_else_changed()

    def test_hostile_suggested_names_stay_plain_files_in_the_download_folder(self):
        self.folder.mkdir()
        self.click_link(download_url("attachment", name="../../.bashrc", body="rm -rf ~\n"))
        self.click_link("data:text/plain,echo%20owned", download="../../.profile")
        files = wait_until(lambda: len(self.saved()) == 2 and not any(n.startswith(".") for n in self.saved())
                           and self.saved(), TRANSFER_SECONDS, "both files in the download folder")
        self.assertEqual(sorted(files.values()), [b"echo owned", b"rm -rf ~\n"])
        for name in files:
            self.assertFalse(name.startswith(".") or "/" in name or "\\" in name, name)
        wait_until(lambda: len([n for n in self.notifications() if n["title"].startswith("Downloaded ")]) == 2,
                   TRANSFER_SECONDS, "two notifications")
        self.assert_stayed_on_the_workspace()
        self.assert_nothing_else_changed()

    def test_a_cut_transfer_leaves_nothing_behind_and_keeps_the_users_file(self):
        self.folder.mkdir()
        (self.folder / "archive.bin").write_bytes(b"the user's archive")
        since = len(self.server.log())
        self.click_link(download_url("cut", name="archive.bin", size=65536, hold=5))

        # While it runs, it is written in a hidden folder of its own.
        partial = set()

        def cut():
            partial.update(name for name in self.saved() if name.startswith("."))
            return [e for e in self.server.requests(since, path="/downloads/cut") if e["done"]]
        wait_until(cut, TRANSFER_SECONDS, "the server to cut the transfer", interval=0.1)
        self.settle(None)
        self.assertEqual(self.saved(), {"archive.bin": b"the user's archive"})
        self.assertTrue(partial, "the transfer was written in a partial folder")
        shown = self.wait_notification("Download failed: archive.bin")
        self.assertEqual(shown["body"], FAILED_BODY)
        self.assert_stayed_on_the_workspace()
        self.assert_nothing_else_changed()

    # --- another user who can write the download folder
    def swap_partial_folder_during_a_transfer(self, end):
        """With a download folder every user can write (no sticky bit), another user moves the client's
        partial folder aside during a transfer and puts a link to the user's documents in its place;
        then the transfer ends (`end`: "cut" or "finish")."""
        self.folder.mkdir()
        self.folder.chmod(0o777)
        for part in [self.home, *self.home.parents]:
            if part.stat().st_mode & 0o001 == 0:
                part.chmod(part.stat().st_mode | 0o001)  # the other user can reach the folder
        documents = self.home / "Documents"
        documents.mkdir()
        # Among them, files of the names the transfer is written under.
        (documents / "archive.bin").write_bytes(b"the user's archive")
        (documents / "archive.bin.wkdownload").write_bytes(b"a file of the user's")
        (documents / "thesis.odt").write_bytes(b"years of work")
        self.outside = tree(self.home)

        key, partial = self.start_held()
        subprocess.run(OTHER_USER + ["sh", "-c", 'cd "$1" && mv "$2" moved-aside && ln -s "$3" "$2"', "sh",
                                     str(self.folder), partial.name, str(documents)],
                       check=True, timeout=10, capture_output=True)
        self.assertTrue(partial.is_symlink())
        self.release(key, end)
        return partial

    def test_another_user_who_swaps_the_partial_folder_for_a_link_cannot_make_a_failed_transfer_delete_files(self):
        partial = self.swap_partial_folder_during_a_transfer("cut")
        self.wait_notification("Download failed: archive.bin")
        self.assert_nothing_else_changed()
        # The link and the folder it replaced stay: only what the client made inside went.
        self.assertEqual(set(self.saved()), {partial.name, "moved-aside"})
        self.assertEqual(os.readlink(partial), str(self.home / "Documents"))
        self.assertEqual(list((self.folder / "moved-aside").iterdir()), [])
        self.assert_stayed_on_the_workspace()

    def test_another_user_who_swaps_the_partial_folder_for_a_link_cannot_divert_a_complete_transfer(self):
        partial = self.swap_partial_folder_during_a_transfer("finish")
        self.wait_notification("Downloaded archive.bin")
        self.assert_nothing_else_changed()
        self.assertEqual(self.saved()["archive.bin"], b"x" * (2 * HELD_SIZE))
        self.assertEqual(set(self.saved()), {partial.name, "moved-aside", "archive.bin"})
        self.assert_stayed_on_the_workspace()

    # --- transfers that end with the client, or with the engine's network process
    def test_quitting_during_a_download_leaves_nothing_behind(self):
        self.start_held()
        subprocess.run(["wmctrl", "-i", "-c", self.client.window()], check=True, timeout=10)
        self.assertEqual(self.client.process.wait(scaled(30)), 0, self.client.output())
        self.assertEqual(self.saved(), {})
        self.assertFalse([n for n in self.notifications() if n["title"].startswith("Downloaded")])
        self.assert_nothing_else_changed()

    def test_a_transfer_whose_network_process_dies_fails_and_leaves_nothing_behind(self):
        self.start_held()
        network = self.network_processes()
        self.assertEqual(len(network), 1, network)
        os.kill(network[0], signal.SIGKILL)

        shown = self.wait_notification("Download failed: archive.bin")
        self.assertEqual(shown["body"], FAILED_BODY)
        self.assertEqual(self.saved(), {})
        # The page's poll for commands went with the dead process, but the server holds its end for
        # a while and would hand the next command to it: asked until the page answers again.
        wait_until(self.page.answers, 30, "the workspace page to answer through a new network process")
        # The engine starts another network process, and downloads go on.
        self.click_link(download_url("attachment", name="report.csv", body="after\n"))
        self.assertEqual(self.wait_saved("report.csv"), {"report.csv": b"after\n"})
        self.wait_notification("Downloaded report.csv")
        self.assertTrue(self.client.running())
        self.assert_nothing_else_changed()

    def leave_partial_folders(self):
        """Before the client starts: partial folders as a client leaves them when it is killed, one of
        them still held by a running client (this test), and one that is not a client's."""
        self.folder.mkdir()
        self.left = {}
        for name, transfer in [("stale1", "report.csv"), ("stale2", "notes.txt"), ("inuse1", "draft.odt"),
                               ("nolock", "data.bin")]:
            partial = self.folder / f".tavik-partial-{name}"
            partial.mkdir(mode=0o700)
            (partial / transfer).write_bytes(b"")
            (partial / f"{transfer}.wkdownload").write_bytes(b"half of it")
            if name != "nolock":
                (partial / ".lock").write_text(transfer)
            self.left[name] = partial
        self.held = open(self.left["inuse1"] / ".lock", "rb")
        self.addCleanup(self.held.close)
        fcntl.flock(self.held, fcntl.LOCK_EX)

    def test_partial_folders_left_behind_are_removed_at_start_unless_in_use(self):
        # The client removes them before its window loads the workspace, which setUp waited for.
        self.assertEqual(set(self.saved()), {".tavik-partial-inuse1", ".tavik-partial-nolock"})
        for kept in ("inuse1", "nolock"):
            self.assertEqual(len(list(self.left[kept].iterdir())), 3 if kept == "inuse1" else 2, kept)
        self.assertEqual((self.left["inuse1"] / "draft.odt.wkdownload").read_bytes(), b"half of it")

    test_partial_folders_left_behind_are_removed_at_start_unless_in_use.before_start = leave_partial_folders

    # --- downloads the user did not ask for
    def test_a_page_gets_only_a_few_downloads_it_starts_on_its_own_and_the_users_clicks_go_through(self):
        self.folder.mkdir()
        burst = secrets.token_hex(4)
        # Fifty frames sent to attachments at once, without the user: the transfers are held, so each
        # one is seen either arriving in a partial folder or refused (the client drops its connection).
        self.page.send(f"""for (let i = 1; i <= 50; i++) {{
                             const frame = document.createElement("iframe");
                             frame.src = "/downloads/held?name=automatic-" + i + ".bin&size={HELD_SIZE}&key={burst}-" + i;
                             document.body.appendChild(frame);
                           }}
                           return null;""")

        def decided():
            entries = [e for e in self.server.requests(path="/downloads/held") if burst in e["query"]]
            refused = [e for e in entries if e.get("end") == "closed"]
            arriving = [p for p in self.folder.glob(".tavik-partial-*") if any(p.glob("*.wkdownload"))]
            return (refused, arriving) if len(refused) + len(arriving) == 50 else None
        refused, arriving = wait_until(decided, 120, "every download the page started to be refused or arrive")
        self.assertEqual(len(arriving), AUTOMATIC_DOWNLOADS)
        for number in range(1, 51):
            self.release(f"{burst}-{number}", "finish")
        wait_until(lambda: len(self.saved()) == AUTOMATIC_DOWNLOADS
                   and not any(n.startswith(".") for n in self.saved()), TRANSFER_SECONDS, "the allowed downloads")

        # Each download the user asks for goes through, the allowance spent or not.
        for number in (1, 2):
            href = download_url("attachment", name=f"asked-{number}.txt", body=f"asked {number}")
            self.click_in_page(f"""const a = document.createElement("a");
                                   a.href = {json.dumps(href)};
                                   document.body.appendChild(a);
                                   a.click();
                                   a.remove();""")
            self.wait_saved(f"asked-{number}.txt")
            wait_until(self.page.answers, 30, "the workspace page to answer after the click")
        saved = self.saved()
        self.assertEqual(len([name for name in saved if name.startswith("automatic-")]), AUTOMATIC_DOWNLOADS)
        self.assertEqual((saved["asked-1.txt"], saved["asked-2.txt"]), (b"asked 1", b"asked 2"))
        titles = [n["title"] for n in self.notifications()]
        self.assertEqual(len(titles), AUTOMATIC_DOWNLOADS + 2, titles)
        self.assert_stayed_on_the_workspace()
        self.assert_nothing_else_changed()

    def test_a_held_key_renews_the_allowance_once_and_each_real_press_again(self):
        self.folder.mkdir()
        burst = secrets.token_hex(4)
        # Each real press, and the first three repeats of a held key, start three downloads; each
        # download's name is its key, so that it can be let finish as it arrives.
        self.page.run(f"""window.keys = {{ down: 0, repeats: 0, up: 0, started: 0 }};
                          document.addEventListener("keydown", (event) => {{
                            const number = ++window.keys.down;
                            if (event.repeat && ++window.keys.repeats > 3) return;
                            for (let i = 1; i <= 3; i++) {{
                              const key = "{burst}-" + number + "-" + i;
                              const frame = document.createElement("iframe");
                              frame.src = "/downloads/held?name=" + key + ".bin&size={HELD_SIZE}&key=" + key;
                              document.body.appendChild(frame);
                              window.keys.started++;
                            }}
                          }});
                          document.addEventListener("keyup", () => window.keys.up++);
                          return null;""")
        self.addCleanup(self.release_burst, burst)
        self.client.activate()

        def keys():
            self.finish_arrivals()
            return self.page.run("return window.keys")
        # Held until the X server has repeated it a few times (its autorepeat is on by default).
        subprocess.run(["xdotool", "keydown", "x"], check=True, timeout=10)
        try:
            wait_until(lambda: keys()["repeats"] >= 3, 30, "the held key to repeat")
        finally:
            subprocess.run(["xdotool", "keyup", "x"], check=True, timeout=10)
        held = wait_until(lambda: (k := keys())["up"] == 1 and k, 30, "the key to be released")
        through, refused = self.count_decisions(burst, held["started"])
        self.assertEqual((through, refused), (AUTOMATIC_DOWNLOADS, held["started"] - AUTOMATIC_DOWNLOADS),
                         f"one press, whatever its repeats: {held}")

        # A new press of the same key is a new interaction.
        subprocess.run(["xdotool", "key", "x"], check=True, timeout=10)
        pressed = wait_until(lambda: (k := keys())["up"] == 2 and k, 30, "the second press")
        through, refused = self.count_decisions(burst, pressed["started"])
        self.assertEqual(through, 2 * AUTOMATIC_DOWNLOADS, f"{pressed}")

if __name__ == "__main__":
    unittest.main()
