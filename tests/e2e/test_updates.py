"""Self-update of an AppImage install, against a real AppImage.

The module's client is built by update_build.py (CTest runs it first, as the
fixture e2e_updates_build): package kind AppImage and a throw-away update key
made for these tests (kept beside the build, never the project's key), packed
with packaging/appimage/build-appimage. The product website of the
sandbox (tavik.app) serves the feed and the release files the tests set. Each
test runs its own copy of the AppImage from a folder of its own, so the file the
client replaces is that copy. A "release" is a small program marked as an x86-64
AppImage, with a small squashfs image after its ELF part as an AppImage has,
that, started by the client's restart, writes down the version it stands for
beside its own file; where the restarted program itself is under test, the
release is a copy of the test AppImage.
"""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import Client, Server, Settings, helpers_of, wait_until
from process_tree import descendants
from update_build import update_appimage

REPO_ROOT = Path(__file__).resolve().parents[2]
FEED = "/downloads/tavik/desktop-updater.json"
RELEASE_FILE = "Tavik-1.4.0-linux-x64.AppImage"
RELEASE = f"/downloads/tavik/1.4.0/{RELEASE_FILE}"
SIGNED_RELEASE = f"timestamp:1\tfile:{RELEASE_FILE}\tversion:1.4.0"
CHECK_FAILED = "Tavik could not check for a desktop update."
REJECTED = "Tavik rejected a desktop update outside its release path."
NOT_WRITABLE = "Tavik cannot update itself: its AppImage's folder is not writable"
MOVED = "moved or replaced since Tavik started"
# After the feed request: how long a client gets to show a dialog it should not show.
QUIET_SECONDS = 3

APPIMAGE = None
KEY = None
STAND_IN = None
UNSTARTABLE = None

STAND_IN_SOURCE = r"""
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void) {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 16);
    if (length <= 0) return 1;
    path[length] = '\0';
    strcpy(strrchr(path, '/') + 1, "started");
    FILE* marker = fopen(path, "w");
    return marker != NULL && fputs("1.4.0\n", marker) >= 0 && fclose(marker) == 0 ? 0 : 1;
}
"""


def squashfs_image(folder):
    """A squashfs image of a tiny folder, as an AppImage carries after its ELF part."""
    tree, image = folder / "tree", folder / "image.squashfs"
    tree.mkdir(parents=True, exist_ok=True)
    (tree / "AppRun").write_text("#!/bin/sh\n")
    subprocess.run(["mksquashfs", str(tree), str(image), "-noappend", "-all-root", "-quiet"], check=True,
                   capture_output=True, timeout=60)
    return image.read_bytes()


def build_stand_in(folder, name="stand-in", interpreter=None):
    """A stand-in release: a static program that writes "1.4.0" to `started` beside its own file,
    with the type-2 AppImage magic in its ELF identification's padding (which the kernel ignores)
    and a squashfs image after it. With `interpreter` the program is linked dynamically and names
    that program loader instead of the system's."""
    folder.mkdir(parents=True, exist_ok=True)
    source, program = folder / "stand-in.c", folder / name
    source.write_text(STAND_IN_SOURCE)
    linking = ["-static"] if interpreter is None else []
    subprocess.run(["cc", "-O2", *linking, "-o", str(program), str(source)], check=True, capture_output=True,
                   timeout=120)
    data = bytearray(program.read_bytes())
    data[8:11] = b"AI\x02"
    if interpreter is not None:
        loader = b"/lib64/ld-linux-x86-64.so.2\0"
        assert len(interpreter) < len(loader) and data.count(loader) == 1
        data = data.replace(loader, interpreter.ljust(len(loader), b"\0"))
    program.write_bytes(bytes(data) + squashfs_image(folder))
    return program


def setUpModule():
    global APPIMAGE, KEY, STAND_IN, UNSTARTABLE
    APPIMAGE, KEY = update_appimage(Settings.client.parent / "updates-e2e")
    STAND_IN = build_stand_in(Path(os.environ["TAVIK_SANDBOX_DIR"]) / "updates-stand-in")
    # Correct in every part the client checks, yet the kernel cannot start it: no such loader.
    UNSTARTABLE = build_stand_in(Path(os.environ["TAVIK_SANDBOX_DIR"]) / "updates-stand-in", "unstartable",
                                 interpreter=b"/nonexistent/ld.so")


def sign(path, trusted_comment):
    """base64 of the minisign signature file of `path`, as the feed carries it."""
    signature = Path(f"{path}.minisig")
    subprocess.run(["minisign", "-S", "-s", f"{KEY}.key", "-m", str(path), "-x", str(signature),
                    "-t", trusted_comment], check=True, capture_output=True, timeout=60)
    return base64.b64encode(signature.read_bytes()).decode()


def dialogs(pid=None):
    """The visible update dialogs, or those of one process."""
    command = ["xdotool", "search", "--onlyvisible"] + (["--all", "--pid", str(pid)] if pid else []) + ["--name", "^Tavik update$"]
    return subprocess.run(command, capture_output=True, text=True).stdout.split()


def click_button(window, right):
    """Clicks the right ("Install update", or the single "OK") or left ("Later") half of the button row."""
    geometry = dict(line.split("=", 1) for line in subprocess.run(
        ["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True,
        check=True).stdout.split())
    width, height = int(geometry["WIDTH"]), int(geometry["HEIGHT"])
    x = width * 3 // 4 if right else width // 4
    subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(height - 14), "click", "1"], check=True,
                   timeout=10)


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None


def children_of(pid):
    """(pid, state, name) of each process whose parent is pid, zombies included."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            name, rest = (entry / "stat").read_text().split(" (", 1)[1].rsplit(")", 1)
        except (OSError, ValueError):
            continue
        fields = rest.split()
        if int(fields[1]) == pid:
            found.append((int(entry.name), fields[0], name))
    return found


def signal_state(pid):
    lines = Path(f"/proc/{pid}/status").read_text().splitlines()
    return [line for line in lines if line.startswith(("SigBlk:", "SigIgn:"))]


def environment_of(pid):
    variables = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    return dict(v.decode(errors="replace").split("=", 1) for v in variables if b"=" in v)


class AppImageCopy(Client):
    """One start of this test's own copy of the AppImage, or of a program inside it; `variables`
    sets environment variables for it (None removes one)."""

    def __init__(self, path, name, variables=None):
        super().__init__(binary=path, name=name)
        self.tmp = Path(tempfile.mkdtemp(prefix=f"tmp-{self.name}-", dir=os.environ["TAVIK_SANDBOX_DIR"]))
        self.variables = variables or {}

    def environment(self):
        env = super().environment()
        env["TMPDIR"] = str(self.tmp)
        for name, value in self.variables.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env


class Updates(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.server.reset()
        self.folder = Path(tempfile.mkdtemp(prefix="update-", dir=os.environ["TAVIK_SANDBOX_DIR"]))
        self.appimage = self.folder / "Tavik.AppImage"
        shutil.copy2(APPIMAGE, self.appimage)
        self.marker = self.folder / "started"
        self.release = self.folder / "release"
        shutil.copy2(STAND_IN, self.release)

    def website(self, path, **answer):
        self.server.call("POST", "/website", {"path": path, **answer})

    def offer(self, url=None, version="1.4.0", comment=SIGNED_RELEASE, signed=None):
        signature = sign(signed or self.release, comment)
        feed = {"version": version, "platforms": {"linux-x86_64-appimage": {
            "url": url or f"https://tavik.app{RELEASE}", "signature": signature}}}
        self.website(FEED, body=json.dumps(feed))

    def start(self, name, binary=None, variables=None):
        client = AppImageCopy(binary or self.appimage, name, variables).start()
        self.addCleanup(client.stop)
        return client

    def wait_feed(self, since=0):
        wait_until(lambda: [e for e in self.server.requests(since, host="tavik.app", path=FEED) if e["done"]], 60,
                   "the feed request")

    def assert_quiet(self, client):
        time.sleep(QUIET_SECONDS)
        self.assertEqual(dialogs(), [])
        self.assertTrue(client.running(), client.output())

    def prompt(self):
        return wait_until(lambda: (dialogs() or [None])[0], 60, "the update prompt")

    def failure_dialog(self, prompt):
        return wait_until(lambda: ([w for w in dialogs() if w != prompt] or [None])[0], 60, "the failure dialog")

    def hidden(self, folder=None):
        """The hidden files in the AppImage's folder (or `folder`): temporary files and backups."""
        return sorted(p for p in (folder or self.folder).iterdir() if p.name.startswith("."))

    def restarted_prompt(self, process):
        """Waits for `process` (the client that installed) to have become the AppImage's runtime, and for
        the client that runtime starts to ask again; returns that client's PID."""
        wait_until(lambda: comm(process) == self.appimage.name, 60, "the restart into an AppImage")
        # Found by its process: the X server may give the new prompt the old one's window id.
        restarted = wait_until(
            lambda: next((pid for pid, _, name in children_of(process) if name == "tavik-desktop"), None), 60,
            "the restarted client")
        wait_until(lambda: dialogs(pid=restarted), 60, "the restarted client's prompt")
        return restarted

    def test_no_newer_version_or_204_is_silent(self):
        answers = [{"body": json.dumps({"version": "0.1.2", "url": "https://tavik.app/x", "signature": "s"})},
                   {"body": json.dumps({"version": "v0.1.1", "url": "https://tavik.app/x", "signature": "s"})},
                   {"status": 204}]
        for answer in answers:
            with self.subTest(answer=answer):
                self.website(FEED, **answer)
                since, _ = self.server.cursor()
                client = self.start("update-none")
                self.wait_feed(since)
                # The check leaves the start to the workspace: its request
                # follows the workspace's first painted frames.
                painted = self.server.requests(since, host="app.tavik.app", path="/painted")
                feed = self.server.requests(since, host="tavik.app", path=FEED)
                self.assertTrue(painted and painted[0]["time"] < feed[0]["time"], (painted, feed))
                self.assert_quiet(client)
                client.stop()
                self.assertNotIn(CHECK_FAILED, client.output())
                self.assertNotIn(REJECTED, client.output())

    def test_a_failed_check_writes_one_line(self):
        elsewhere = json.dumps({"version": "9.0.0", "url": f"https://tavik.app{RELEASE}", "signature": "s"})
        self.website("/elsewhere.json", body=elsewhere)
        answers = [{"status": 500, "body": "{}"},
                   {"status": 302, "headers": [["Location", "https://tavik.app/elsewhere.json"]]},
                   {"body": "<html>not a feed</html>"},
                   {"body": json.dumps({"version": "1.4.0", "pub_date": "yesterday",
                                        "url": f"https://tavik.app{RELEASE}", "signature": "s"})},
                   # A valid semantic version, but no prompt could show it.
                   {"body": json.dumps({"version": "1.4.0-" + "a" * 20000,
                                        "url": f"https://tavik.app{RELEASE}", "signature": "s"})}]
        for answer in answers:
            with self.subTest(answer=answer):
                self.website(FEED, **answer)
                since, _ = self.server.cursor()
                client = self.start("update-check-failed")
                self.wait_feed(since)
                self.assert_quiet(client)
                client.stop()
                self.assertEqual(client.output().count(CHECK_FAILED), 1, client.output())
                self.assertEqual(self.server.requests(since, host="tavik.app", path="/elsewhere.json"), [])

    def test_an_offer_outside_the_release_path_is_rejected_without_asking(self):
        self.offer(url="https://tavik.app/downloads/tavik/1.3.9/Tavik-1.4.0-linux-x64.AppImage")
        client = self.start("update-outside")
        self.wait_feed()
        self.assert_quiet(client)
        client.stop()
        self.assertEqual(client.output().count(REJECTED), 1, client.output())
        self.assertEqual(self.server.requests(host="tavik.app", path=RELEASE), [])

    def test_later_ends_the_flow_and_the_next_start_asks_again(self):
        self.offer()
        self.website(RELEASE, file=str(self.release))
        before = self.appimage.read_bytes()
        for attempt in range(2):
            client = self.start(f"update-later-{attempt}")
            prompt = self.prompt()
            click_button(prompt, right=False)
            wait_until(lambda: not dialogs(), 20, "the prompt to close")
            self.assert_quiet(client)
            client.stop()
        self.assertEqual(self.server.requests(host="tavik.app", path=RELEASE), [])
        self.assertEqual(self.appimage.read_bytes(), before)

    def test_install_replaces_the_appimage_and_starts_the_new_version(self):
        self.offer()
        self.website(RELEASE, file=str(self.release))
        mode = self.appimage.stat().st_mode & 0o7777
        client = self.start("update-install")
        prompt = self.prompt()
        # The user reads the prompt while the workspace loads; the restart comes after.
        self.server.wait_load(host="app.tavik.app")
        click_button(prompt, right=True)
        wait_until(lambda: self.marker.exists(), 60, "the new version to start")
        self.assertEqual(self.marker.read_text(), "1.4.0\n")
        self.assertEqual(self.appimage.read_bytes(), self.release.read_bytes())
        self.assertEqual(self.appimage.stat().st_mode & 0o7777, mode)
        # The old file, kept to go back to until a client of the new version has started (the
        # stand-in is none): one hidden file beside it.
        (backup,) = self.hidden()
        self.assertEqual(backup.read_bytes(), APPIMAGE.read_bytes())
        self.assertEqual(client.process.wait(30), 0, client.output())

    def test_the_restarted_appimage_gets_no_descriptors_and_no_dead_helpers(self):
        # The release is the test AppImage itself, signed as 1.4.0: the restart runs a real runtime,
        # in the old client's process, and that runtime starts the client again (which asks again).
        release = self.folder / "release.AppImage"
        shutil.copy2(APPIMAGE, release)
        self.offer(signed=release)
        self.website(RELEASE, file=str(release))
        client = self.start("update-restart")
        prompt = self.prompt()
        self.server.wait_load(host="app.tavik.app")
        (process,) = [pid for pid in descendants(client.process.pid) if comm(pid) == "tavik-desktop"]
        old_appdir = environment_of(process)["APPDIR"]
        click_button(prompt, right=True)
        self.restarted_prompt(process)
        # The new version has started: the old file it kept is gone.
        self.assertEqual(self.hidden(), [])
        # Helpers the old client left would be dead by now, and unreaped.
        time.sleep(QUIET_SECONDS)
        # Besides standard input, output and error the runtime holds what it opens itself: its
        # image (the AppImage file), the FUSE device it serves the mount through, and the mount
        # point it made (APPDIR, as it told the new client) and the folder it made it in.
        (restarted,) = [pid for pid, _, name in children_of(process) if name == "tavik-desktop"]
        appdir = environment_of(restarted)["APPDIR"]
        own = {"/dev/fuse", str(self.appimage.resolve()), appdir, os.path.dirname(appdir)}
        descriptors = {int(fd): os.readlink(f"/proc/{process}/fd/{fd}") for fd in os.listdir(f"/proc/{process}/fd")}
        self.assertTrue({0, 1, 2} <= descriptors.keys(), descriptors)
        self.assertEqual({fd: target for fd, target in descriptors.items() if fd > 2 and target not in own}, {},
                         descriptors)
        # Nothing of the old client's mount goes on with it, its working folder included.
        held = [*descriptors.values(), os.readlink(f"/proc/{process}/cwd")]
        self.assertEqual([path for path in held if path == old_appdir or path.startswith(old_appdir + "/")], [], held)
        # Nor a blocked or ignored signal of the old client's (the engine ignores SIGPIPE): the
        # restart sets every signal back to its default, also one the test's own parent left
        # ignored (GNU make does so for two), which the first runtime then had.
        self.assertEqual(signal_state(process), ["SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"])
        children = children_of(process)
        self.assertEqual([child for child in children if child[1] == "Z"], [], children)
        self.assertEqual(self.appimage.read_bytes(), release.read_bytes())

    def test_an_extracted_client_never_replaces_an_inherited_appimage(self):
        self.offer()
        self.website(RELEASE, file=str(self.release))
        extracted = self.folder / "extracted"
        extracted.mkdir()
        subprocess.run([str(self.appimage), "--appimage-extract"], cwd=extracted, check=True, capture_output=True,
                       timeout=120)
        tree = extracted / "squashfs-root"
        # What another AppImage's runtime exports to everything started in its session: its own file
        # (a real AppImage here) and its own folder.
        foreign = self.folder / "Other.AppImage"
        shutil.copy2(APPIMAGE, foreign)
        foreign_folder = self.folder / "other-mount"
        foreign_folder.mkdir()
        before = foreign.read_bytes()
        starts = {
            "the client in the tree": (tree / "usr/bin/tavik-desktop",
                                       {"APPIMAGE": str(foreign), "APPDIR": str(foreign_folder)}),
            # AppRun finds the tree by its own path and exports no APPDIR.
            "the tree's AppRun": (tree / "AppRun", {"APPIMAGE": str(foreign), "APPDIR": None}),
            "the tree's AppRun in the other's session": (tree / "AppRun", {"APPIMAGE": str(foreign),
                                                                          "APPDIR": str(foreign_folder)}),
        }
        for name, (binary, variables) in starts.items():
            with self.subTest(name):
                logged, reported = self.server.cursor()
                client = self.start("update-extracted", binary=binary, variables=variables)
                self.server.wait_load(reported, host="app.tavik.app")
                self.assert_quiet(client)
                client.stop()
                # As for a client that is no AppImage at all: no check, and nothing to say.
                self.assertEqual(self.server.requests(logged, host="tavik.app", path=FEED), [])
                self.assertNotIn(CHECK_FAILED, client.output())
                self.assertEqual(foreign.read_bytes(), before)
        self.assertEqual(self.server.requests(host="tavik.app", path=RELEASE), [])

    def test_a_bad_download_shows_the_failure_and_leaves_the_appimage(self):
        other = self.folder / "other"
        other.write_bytes(self.release.read_bytes() + b"#")
        cut = self.folder / "cut"
        cut.write_bytes(self.release.read_bytes()[:-1])
        # Release files of another kind, signed with the release key.
        windows = self.folder / "windows"
        windows.write_bytes(b"MZ\x90\x00" + os.urandom(4096))
        plain_elf = self.folder / "plain-elf"
        plain_elf.write_bytes(self.release.read_bytes()[:8] + b"\x00\x00\x00" + self.release.read_bytes()[11:])
        # Signed releases that the runtime could never start: what it needs is missing or cut.
        appimage = APPIMAGE.read_bytes()
        offset = int(subprocess.run([str(APPIMAGE), "--appimage-offset"], capture_output=True, text=True,
                                    check=True, timeout=30).stdout)
        parts = {"elf-header": appimage[:64], "runtime": appimage[:offset], "half": appimage[:len(appimage) // 2]}
        for name, part in parts.items():
            (self.folder / name).write_bytes(part)
        cases = {
            # The mirror serves the good release: following the redirect would install it.
            "redirected": ({}, {"status": 302, "headers": [["Location", "https://tavik.app/mirror/release"]]}),
            "another version": ({"comment": f"timestamp:1\tfile:{RELEASE_FILE}\tversion:1.3.9"},
                                {"file": str(self.release)}),
            "no version": ({"comment": f"timestamp:1\tfile:{RELEASE_FILE}"}, {"file": str(self.release)}),
            "no file": ({"comment": "timestamp:1\tversion:1.4.0"}, {"file": str(self.release)}),
            "another file": ({"comment": "file:Tavik-1.4.0-windows-x64.exe\tversion:1.4.0", "signed": windows},
                             {"file": str(windows)}),
            "not an AppImage": ({"signed": windows}, {"file": str(windows)}),
            "an ELF file but no AppImage": ({"signed": plain_elf}, {"file": str(plain_elf)}),
            "other bytes": ({"signed": other}, {"file": str(self.release)}),
            "truncated": ({}, {"file": str(cut)}),
            **{what: ({"signed": self.folder / name}, {"file": str(self.folder / name)})
               for what, name in [("the ELF header alone", "elf-header"), ("the runtime without its image", "runtime"),
                                  ("half an AppImage", "half")]},
        }
        self.website("/mirror/release", file=str(self.release))
        before = self.appimage.read_bytes()
        for name, (offer, download) in cases.items():
            with self.subTest(name):
                self.offer(**offer)
                self.website(RELEASE, **download)
                client = self.start("update-bad")
                prompt = self.prompt()
                click_button(prompt, right=True)
                failure = self.failure_dialog(prompt)
                self.assertEqual(self.appimage.read_bytes(), before)
                self.assertTrue(client.running(), client.output())
                click_button(failure, right=True)
                wait_until(lambda: not dialogs(), 20, "the failure dialog to close")
                client.stop()
                self.assertFalse(self.marker.exists())
                self.assertEqual(self.hidden(), [])

    def test_a_read_only_folder_offers_nothing_and_says_why(self):
        self.offer()
        self.website(RELEASE, file=str(self.release))
        before = self.appimage.read_bytes()
        # Root writes through permissions, so the folder is made a read-only mount (the
        # sandbox has a mount namespace of its own).
        subprocess.run(["mount", "--bind", str(self.folder), str(self.folder)], check=True)
        self.addCleanup(subprocess.run, ["umount", str(self.folder)], check=True)
        subprocess.run(["mount", "-o", "remount,ro,bind", str(self.folder)], check=True)
        client = self.start("update-read-only")
        self.wait_feed()
        self.assert_quiet(client)
        client.stop()
        lines = [line for line in client.output().splitlines() if line.startswith(NOT_WRITABLE)]
        self.assertEqual(len(lines), 1, client.output())
        self.assertIn(str(self.folder), lines[0])
        self.assertEqual(self.server.requests(host="tavik.app", path=RELEASE), [])
        self.assertEqual(self.appimage.read_bytes(), before)

    def test_install_leaves_alone_what_took_the_place_of_a_moved_appimage(self):
        self.offer()
        self.website(RELEASE, file=str(self.release))
        elsewhere = self.folder / "elsewhere"
        elsewhere.mkdir()
        moved = elsewhere / self.appimage.name
        others = {"a document of the user's": (b"notes\n", 0o644), "another AppImage": (APPIMAGE.read_bytes(), 0o755)}
        for what, (contents, mode) in others.items():
            with self.subTest(what):
                shutil.copy2(APPIMAGE, self.appimage)
                client = self.start("update-moved")
                prompt = self.prompt()
                # While the prompt is open the running AppImage goes elsewhere and another file takes its path.
                os.rename(self.appimage, moved)
                self.appimage.write_bytes(contents)
                self.appimage.chmod(mode)
                click_button(prompt, right=True)
                failure = self.failure_dialog(prompt)
                self.assertEqual(self.appimage.read_bytes(), contents)
                self.assertEqual(self.appimage.stat().st_mode & 0o7777, mode)
                self.assertEqual(moved.read_bytes(), APPIMAGE.read_bytes())
                self.assertEqual(self.hidden(), [])
                self.assertTrue(client.running(), client.output())
                click_button(failure, right=True)
                wait_until(lambda: not dialogs(), 20, "the failure dialog to close")
                client.stop()
                self.assertIn(MOVED, client.output())
                self.assertFalse(self.marker.exists())

    def test_a_release_that_cannot_start_gives_way_to_the_old_appimage(self):
        release = self.folder / "unstartable"
        shutil.copy2(UNSTARTABLE, release)
        self.offer(signed=release)
        self.website(RELEASE, file=str(release))
        client = self.start("update-unstartable")
        prompt = self.prompt()
        self.server.wait_load(host="app.tavik.app")
        (process,) = [pid for pid in descendants(client.process.pid) if comm(pid) == "tavik-desktop"]
        click_button(prompt, right=True)
        # The kernel refuses the new file: the old one is put back and started again, and asks again.
        self.restarted_prompt(process)
        self.assertEqual(self.appimage.read_bytes(), APPIMAGE.read_bytes())
        self.assertEqual(self.hidden(), [])
        self.assertFalse(self.marker.exists())

    def test_a_kill_during_the_installation_leaves_a_complete_file(self):
        # A large release spreads download, check and write over a second or two.
        self.release.write_bytes(self.release.read_bytes() + b"exit 0\n" + os.urandom(64 * 1024 * 1024))
        self.offer()
        self.website(RELEASE, file=str(self.release))
        original = APPIMAGE.read_bytes()
        outcomes = []
        for delay in (0.1, 0.3, 0.5, 0.7, 0.9, 1.1, 1.3, 1.6, 2.0, 2.5, 3.5):
            with self.subTest(delay=delay):
                shutil.copy2(APPIMAGE, self.appimage)
                self.marker.unlink(missing_ok=True)
                client = self.start("update-killed")
                click_button(self.prompt(), right=True)
                time.sleep(delay)
                pids = [pid for pid in descendants(client.process.pid)
                        if Path(f"/proc/{pid}/comm").read_text().strip() == "tavik-desktop"]
                client.helpers = helpers_of(client.process)
                for pid in pids:
                    os.kill(pid, 9)
                client.process.wait(30)
                # The web processes of a killed client complain as they lose it: not checked here.
                client.log_file.close()
                client.stop()
                now = self.appimage.read_bytes()
                self.assertIn(now, (original, self.release.read_bytes()))
                outcomes.append("new" if now != original else "old")
                if now != original:
                    subprocess.run([str(self.appimage)], check=True, timeout=30)
                    self.assertEqual(self.marker.read_text(), "1.4.0\n")
        # What the kills left behind goes with the next installation.
        shutil.copy2(APPIMAGE, self.appimage)
        _, since = self.server.cursor()
        client = self.start("update-after-kills")
        prompt = self.prompt()
        self.server.wait_load(since, host="app.tavik.app")
        click_button(prompt, right=True)
        wait_until(lambda: self.appimage.read_bytes() != original, 60, "the installation")
        # Only the old file, kept until the new version has started, of all the kills left behind.
        (backup,) = self.hidden()
        self.assertEqual(backup.read_bytes(), original)
        print(f"kill outcomes: {outcomes}")


class NoUpdatesWithoutAnAppImage(unittest.TestCase):
    def test_the_unpackaged_test_build_never_contacts_the_feed(self):
        cache = (Settings.client.parent / "CMakeCache.txt").read_text()
        if "TAVIK_PACKAGE_KIND:STRING=appimage" in cache:
            self.skipTest("the build under test is an AppImage build")
        server = Server()
        server.reset()
        client = Client(name="update-unpackaged").start()
        self.addCleanup(client.stop)
        server.wait_load(host="app.tavik.app")
        time.sleep(QUIET_SECONDS)
        self.assertEqual(server.requests(host="tavik.app"), [])
        client.stop()
        self.assertNotIn(CHECK_FAILED, client.output())


if __name__ == "__main__":
    unittest.main()
