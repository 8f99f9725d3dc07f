"""Downloads: saved in the download folder under a free name, never replacing or deleting a file of
the user's, announced by a notification that names the file (a click opens it), and the window stays
on the workspace page throughout.

Each test gets a fresh client whose home names ~/Downloads as the download folder (not yet made), has
a ~/.bashrc and ~/.profile of its own, and a recording "default application" for text and CSV files.
"""

import hashlib
import json
import os
import subprocess
import time
import unittest
import urllib.parse
from pathlib import Path

from harness import Client, NotificationDaemon, Server, Settings, wait_until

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

if __name__ == "__main__":
    unittest.main()
