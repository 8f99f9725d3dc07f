"""The AppImage: built from this build folder by packaging/appimage/build-appimage,
then started as a user starts it, with FUSE and without (the extracted copy).

Each start gets an XDG_RUNTIME_DIR and a TMPDIR of its own; the runtime makes
its mount point or its extracted folder in the first, so that anything left
behind is seen.
"""

import hashlib
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import Client, Server, Settings, wait_until
from process_tree import descendants, start_time, stop_tree

REPO_ROOT = Path(__file__).resolve().parents[2]
NEEDS_WEBKIT = re.compile(r"^Tavik needs WebKitGTK 4\.1 \(2\.\d+ or newer\): install libwebkit2gtk-4\.1-0$")
NEEDS_CXX_RUNTIME = re.compile(r"^Tavik needs the C\+\+ runtime of GCC \d+ or newer \(GLIBCXX_3\.4\.\d+\): "
                               r"install a newer libstdc\+\+6$")
# A mount namespace in which /dev has everything but fuse: FUSE is unavailable
# as on a machine without the module or in a container without the device.
WITHOUT_DEV_FUSE = r"""
set -e
new=$(mktemp -d)
mount -t tmpfs -o mode=755 tmpfs "$new"
for entry in /dev/* /dev/.[!.]*; do
  [ -e "$entry" ] || [ -L "$entry" ] || continue
  name=${entry#/dev/}
  [ "$name" = fuse ] && continue
  if [ -L "$entry" ]; then cp -P "$entry" "$new/$name"
  elif [ -d "$entry" ]; then mkdir "$new/$name"; mount --rbind "$entry" "$new/$name"
  else touch "$new/$name"; mount --bind "$entry" "$new/$name"
  fi
done
mount --move "$new" /dev
rmdir "$new"
[ ! -e /dev/fuse ]
exec "$@"
"""

# Another local user, who can write where the victim's TMPDIR lets them.
OTHER_UID = 2001
AS_OTHER_USER = ["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups"]

APPIMAGE = None
APPDIR = None
FIXTURE = None


def setUpModule():
    """Packages the client of this build as the release script does (any package kind)."""
    global APPIMAGE, APPDIR
    # Signals that dump core end the application here: no core files wherever it runs.
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
    build = Settings.client.parent
    out = Path(os.environ["TAVIK_SANDBOX_DIR"]) / "appimage"
    result = subprocess.run([str(REPO_ROOT / "packaging/appimage/build-appimage"), "--any-kind", str(build), str(out)],
                            capture_output=True, text=True, timeout=900)
    if result.returncode != 0:
        raise AssertionError(f"build-appimage failed:\n{result.stdout}\n{result.stderr}")
    (APPIMAGE,) = out.glob("Tavik-*-linux-x64.AppImage")
    APPDIR = build / "appimage" / "AppDir"


def built_runtime():
    values = dict(line.split("=", 1) for line in
                  (Settings.client.parent / "packaging/appimage/appimage.env").read_text().splitlines())
    return Path(values["TAVIK_APPIMAGE_RUNTIME"].strip("'"))


def fixture_appimage():
    """This build's runtime in front of an image whose AppRun is sleep(1): what the runtime hands AppRun shows
    without the client's own descriptors and processes. 8 MB of noise take as long to extract as a library."""
    global FIXTURE
    if FIXTURE is None:
        folder = Path(tempfile.mkdtemp(prefix="fixture-", dir=os.environ["TAVIK_SANDBOX_DIR"]))
        folder.chmod(0o755)  # the other user starts it too
        tree = folder / "tree"
        tree.mkdir()
        shutil.copy(shutil.which("sleep"), tree / "AppRun")
        (tree / "noise").write_bytes(os.urandom(8 << 20))
        subprocess.run(["mksquashfs", str(tree), str(folder / "image"), "-root-owned", "-noappend", "-quiet"],
                       check=True, capture_output=True, timeout=120)
        FIXTURE = folder / "fixture.AppImage"
        FIXTURE.write_bytes(built_runtime().read_bytes() + (folder / "image").read_bytes())
        FIXTURE.chmod(0o755)
    return FIXTURE


def fuse_mounts_below(folder, pid="self"):
    """Mount points of FUSE file systems at or below folder, in the mount namespace of pid."""
    points = []
    for line in Path(f"/proc/{pid}/mountinfo").read_text().splitlines():
        fields = line.split()
        fstype = fields[fields.index("-") + 1]
        if fstype.startswith("fuse") and fields[4].startswith(str(folder)):
            points.append(fields[4])
    return points


def environ(pid):
    raw = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    return dict(item.decode(errors="replace").split("=", 1) for item in raw if b"=" in item)


def command_name(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None


def children(pid):
    """Direct children of pid, zombies included."""
    return [int(child) for task in Path(f"/proc/{pid}/task").iterdir()
            for child in (task / "children").read_text().split()]


def shared_entries(folder):
    """What the runtime made in folder (mount points, extracted copies), under any name."""
    return sorted(p.name for p in Path(folder).iterdir() if "_tavik_" in p.name)


def ended(pid, began):
    """Whether the process that started at `began` has ended (gone, or a zombie)."""
    try:
        return start_time(pid) != began or Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def tree_size(folder):
    return sum(p.lstat().st_size for p in Path(folder).rglob("*") if p.is_file() and not p.is_symlink())


class AppImageRun(Client):
    """One start of the AppImage, optionally through a wrapper command (a namespace)."""

    def __init__(self, name, arguments=(), wrapper=(), env=None, home=None, runtime=None):
        super().__init__(binary=APPIMAGE, name=name, env=env, home=home)
        self.arguments = list(arguments)
        self.wrapper = list(wrapper)
        self.tmp = Path(tempfile.mkdtemp(prefix=f"tmp-{self.name}-", dir=os.environ["TAVIK_SANDBOX_DIR"]))
        # Under the sandbox's /run: the web engine's sandbox cannot bind a runtime folder below /var/tmp.
        self.runtime = runtime or Path(tempfile.mkdtemp(prefix=f"{self.name}-", dir=os.environ["XDG_RUNTIME_DIR"]))

    def environment(self):
        env = super().environment()
        env["TMPDIR"] = str(self.tmp)
        env["XDG_RUNTIME_DIR"] = str(self.runtime)
        return env

    def start(self):
        self.log_file = open(self.log_path, "wb")
        self.process = subprocess.Popen([*self.wrapper, str(self.binary), *self.arguments], env=self.environment(),
                                        stdin=subprocess.DEVNULL, stdout=self.log_file, stderr=subprocess.STDOUT)
        return self

    def client_pid(self):
        """The client process: the runtime's child, which AppRun became."""
        def find():
            if not self.running():
                raise AssertionError(f"the AppImage exited with status {self.process.returncode}:\n{self.output()}")
            return next((pid for pid in descendants(self.process.pid) if command_name(pid) == "tavik-desktop"), None)
        return wait_until(find, 30, "the client process below the runtime")

    def windows(self):
        pids = [self.process.pid, *descendants(self.process.pid)]
        found = []
        for pid in pids:
            found += subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True,
                                    text=True).stdout.split()
        return found

    def window(self, timeout=30):
        def find():
            if not self.running():
                raise AssertionError(f"the AppImage exited with status {self.process.returncode}:\n{self.output()}")
            return (self.windows() or [None])[0]
        return wait_until(find, timeout, "the client's window")

    def left_behind(self):
        return sorted(p.name for p in self.tmp.iterdir()) + shared_entries(self.runtime)


class FixtureRun:
    """One start of the fixture AppImage, whose AppRun sleeps a minute; by default as root."""

    ARGUMENT = "60"

    def __init__(self, test, env, wrapper=()):
        self.env = env
        self.process = subprocess.Popen([*wrapper, str(fixture_appimage()), self.ARGUMENT],
                                        env={"PATH": os.environ["PATH"], **env}, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        test.addCleanup(self.stop)

    def app_run(self):
        """AppRun's PID, once the runtime's child has become it: the child that got the argument (libfuse's
        fusermount3 is a child too, for a moment), once a wrapper has become the runtime."""
        def find():
            if self.process.poll() is not None:
                raise AssertionError(f"the AppImage exited with status {self.process.returncode}: "
                                     f"{self.process.stdout.read().decode(errors='replace')}")
            if os.readlink(f"/proc/{self.process.pid}/exe") != str(FIXTURE):
                return None
            for pid in children(self.process.pid):
                try:
                    if (os.readlink(f"/proc/{pid}/exe") != str(FIXTURE) and
                            Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[-2:] == [self.ARGUMENT.encode(), b""]):
                        return pid
                except OSError:
                    pass
            return None
        return wait_until(find, 30, "AppRun below the runtime", interval=0.02)

    def terminate(self):
        """Ends the AppImage as a session would; its status."""
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(30)

    def output(self):
        """Everything it wrote, once it has ended."""
        self.process.wait(30)
        return self.process.stdout.read().decode(errors="replace")

    def stop(self):
        stop_tree(self.process)
        self.process.stdout.close()


class Package(unittest.TestCase):
    def test_the_file_carries_the_magic_and_its_image_starts_where_the_runtime_ends(self):
        data = APPIMAGE.read_bytes()
        self.assertEqual(data[:4], b"\x7fELF")
        self.assertEqual(data[8:11], b"AI\x02")
        self.assertTrue(os.access(APPIMAGE, os.X_OK))
        offset = subprocess.run([str(APPIMAGE), "--appimage-offset"], capture_output=True, text=True, check=True,
                                timeout=30).stdout
        runtime = built_runtime()
        self.assertEqual(int(offset), runtime.stat().st_size)
        self.assertEqual(data[:int(offset)], runtime.read_bytes())
        self.assertEqual(data[int(offset):int(offset) + 4], b"hsqs", "a squashfs image follows the runtime")

    def test_extract_reproduces_the_tree(self):
        scratch = Path(tempfile.mkdtemp(prefix="extract-", dir=os.environ["TAVIK_SANDBOX_DIR"]))
        self.addCleanup(shutil.rmtree, scratch, True)
        result = subprocess.run([str(APPIMAGE), "--appimage-extract"], cwd=scratch, capture_output=True, text=True,
                                timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)

        def tree(root):
            entries = {}
            for path in [root, *root.rglob("*")]:
                info = path.lstat()
                relative = str(path.relative_to(root))
                if stat.S_ISLNK(info.st_mode):
                    entries[relative] = ("link", os.readlink(path))
                elif stat.S_ISDIR(info.st_mode):
                    entries[relative] = ("folder", stat.S_IMODE(info.st_mode))
                else:
                    entries[relative] = ("file", stat.S_IMODE(info.st_mode),
                                         hashlib.sha256(path.read_bytes()).hexdigest())
            return entries
        extracted, original = tree(scratch / "squashfs-root"), tree(APPDIR)
        self.assertEqual(sorted(extracted), sorted(original))
        self.assertEqual(extracted, original)
        self.assertEqual(original["AppRun"][0:2], ("file", 0o755))
        self.assertEqual(original[".DirIcon"][0], "link")


class Running(unittest.TestCase):
    """Both ways of making the image visible, each ended in the ways a client ends."""

    MODES = [("fuse", (), ".mount_"), ("extracted", ("unshare", "--mount", "--propagation", "private", "--", "sh",
                                                     "-c", WITHOUT_DEV_FUSE, "sh"), ".extract_")]

    def start(self, name, wrapper):
        server = Server()
        server.reset()
        run = AppImageRun(name, wrapper=wrapper)
        self.addCleanup(run.stop)
        run.start()
        server.wait_load(host="app.tavik.app", timeout=60)
        return run

    def assert_runs_from(self, run, prefix):
        client = run.client_pid()
        env = environ(client)
        self.assertEqual(env["APPIMAGE"], str(APPIMAGE))
        self.assertEqual(env["ARGV0"], str(APPIMAGE))
        appdir = Path(env["APPDIR"])
        self.assertEqual(appdir.parent, run.runtime)
        self.assertTrue(appdir.name.startswith(prefix), appdir)
        self.assertEqual(os.readlink(f"/proc/{client}/exe"), str(appdir / "usr/bin/tavik-desktop"))
        mounted = fuse_mounts_below(run.runtime, client)
        if prefix == ".mount_":
            self.assertEqual(mounted, [str(appdir)])
        else:
            self.assertEqual(mounted, [])
            self.assertEqual(stat.S_IMODE(appdir.stat().st_mode), 0o700, "the extracted copy is private")
        return client

    def assert_cleaned_up(self, run):
        self.assertEqual(run.left_behind(), [], "the runtime left its folder behind")
        self.assertEqual(fuse_mounts_below(run.runtime), [])

    def test_closing_the_window_ends_the_appimage_with_status_0_and_nothing_left(self):
        for mode, wrapper, prefix in self.MODES:
            with self.subTest(mode):
                run = self.start(f"close-{mode}", wrapper)
                self.assert_runs_from(run, prefix)
                # No tray in the sandbox: closing the window ends the client.
                subprocess.run(["wmctrl", "-i", "-c", run.window()], check=True, timeout=10)
                self.assertEqual(run.process.wait(30), 0, run.output())
                self.assert_cleaned_up(run)
                run.stop()

    def test_the_clients_status_passes_through_and_a_signal_to_the_appimage_cleans_up(self):
        cases = [
            # (what, whom to signal, signal, status the AppImage ends with)
            ("client killed", "client", signal.SIGKILL, 128 + signal.SIGKILL),
            ("AppImage terminated", "runtime", signal.SIGTERM, 128 + signal.SIGTERM),
            ("AppImage interrupted", "runtime", signal.SIGINT, 128 + signal.SIGINT),
            ("AppImage quit (Ctrl-\\)", "runtime", signal.SIGQUIT, 128 + signal.SIGQUIT),
        ]
        for mode, wrapper, prefix in self.MODES:
            for what, whom, number, status in cases:
                with self.subTest(f"{mode}, {what}"):
                    run = self.start(f"{mode}-{whom}-{number}", wrapper)
                    client = self.assert_runs_from(run, prefix)
                    run.window()
                    os.kill(client if whom == "client" else run.process.pid, number)
                    self.assertEqual(run.process.wait(30), status, run.output())
                    self.assert_cleaned_up(run)
                    run.stop()

    def test_a_killed_appimage_takes_its_client_along_and_the_next_start_removes_what_it_left(self):
        for mode, wrapper, prefix in self.MODES:
            with self.subTest(mode):
                run = self.start(f"killed-{mode}", wrapper)
                client = self.assert_runs_from(run, prefix)
                run.window()
                appdir, began = Path(environ(client)["APPDIR"]), start_time(client)
                os.kill(run.process.pid, signal.SIGKILL)
                self.assertEqual(run.process.wait(30), -signal.SIGKILL)
                wait_until(lambda: ended(client, began), 30, "the orphaned client to end")
                # What the runtime could not remove: the whole extracted copy, or the mount point (a dead
                # mount, as root mounts without fusermount3).
                self.assertEqual(shared_entries(run.runtime), [appdir.name])
                if prefix == ".extract_":
                    self.assertGreater(tree_size(appdir), 1 << 20)
                else:
                    self.assertEqual(fuse_mounts_below(run.runtime), [str(appdir)])

                following = AppImageRun(f"after-killed-{mode}", wrapper=wrapper, runtime=run.runtime)
                self.addCleanup(following.stop)
                following.start()
                after = self.assert_runs_from(following, prefix)
                self.assertEqual(shared_entries(run.runtime), [Path(environ(after)["APPDIR"]).name],
                                 "the dead runtime's folder is still there")
                following.window()
                following.process.send_signal(signal.SIGTERM)
                self.assertEqual(following.process.wait(30), 128 + signal.SIGTERM, following.output())
                self.assert_cleaned_up(following)
                following.stop()
                run.stop()

    def test_a_second_start_hands_over_to_the_running_copy(self):
        server = Server()
        first = self.start("first", ())
        window = first.window()
        loads = len(server.requests(host="app.tavik.app", path="/"))
        second = AppImageRun("second", arguments=["--ignored", "https://elsewhere.test/"], home=first.home)
        self.addCleanup(second.stop)
        second.start()
        seen = []
        while second.process.poll() is None:
            seen += second.windows()
            try:
                second.process.wait(0.05)
            except subprocess.TimeoutExpired:
                pass
        self.assertEqual(second.process.returncode, 0, second.output())
        self.assertEqual(seen, [], "the second start showed a window")
        self.assertEqual(second.left_behind(), [])
        second.stop()
        self.assertEqual(second.output(), "")
        self.assertEqual(first.windows(), [window], "still the one window")
        self.assertEqual(len(server.requests(host="app.tavik.app", path="/")), loads, "the workspace was not loaded again")
        self.assertTrue(first.running())


# The other user's side of the race: each time the victim's runtime makes a folder, move it aside and put a
# folder of their own with their own AppRun (the script given) in its place.
TAKE_OVER = r"""
import os, sys
folder, script = sys.argv[1:]

def prepare():
    ready = os.path.join(folder, "ready")
    os.mkdir(ready)
    with open(os.path.join(ready, "AppRun"), "w") as file:
        file.write(script)
    os.chmod(os.path.join(ready, "AppRun"), 0o755)
    return ready

ready, seen = prepare(), set()
print("watching", flush=True)
while True:
    for name in os.listdir(folder):
        if name.startswith(".") and name not in seen:
            seen.add(name)
            try:
                os.rename(os.path.join(folder, name), os.path.join(folder, f"taken{len(seen)}"))
                os.rename(ready, os.path.join(folder, name))
                ready = prepare()
            except OSError:
                pass  # the sticky bit, or gone already
"""


class PrivateFolders(unittest.TestCase):
    """Where the runtime makes its folder, against other local users and noexec mounts, and what AppRun gets
    from it."""

    def scratch(self, prefix, owner=0, mode=0o700):
        folder = Path(tempfile.mkdtemp(prefix=prefix, dir=os.environ["TAVIK_SANDBOX_DIR"]))
        self.addCleanup(shutil.rmtree, folder, True)
        os.chown(folder, owner, owner)
        folder.chmod(mode)
        return folder

    def where(self, app_run):
        """The folder AppRun runs from, and the folder that holds it."""
        exe = Path(os.readlink(f"/proc/{app_run}/exe"))
        self.assertEqual(exe.name, "AppRun", "AppRun is not the image's")
        return exe.parent, exe.parent.parent

    def test_a_tmpdir_another_user_can_rename_in_is_passed_over(self):
        cases = [
            # (TMPDIR, the owner and mode of the folder the other user watches, TMPDIR is the user's own folder
            # in it, whether the runtime may use TMPDIR)
            ("the other user's, sticky", OTHER_UID, 0o1777, False, False),
            ("root's, writable by all", 0, 0o777, False, False),
            ("root's, sticky like /tmp", 0, 0o1777, False, True),
            # The other user can rename TMPDIR itself and put a folder of theirs under its name.
            ("the user's own, in the other user's folder", OTHER_UID, 0o755, True, False),
        ]
        for mode, wrapper, _ in Running.MODES:
            for what, owner, permissions, below, usable in cases:
                with self.subTest(f"{mode}, {what}"):
                    shared = self.scratch("shared-", owner, permissions)
                    tmpdir = shared
                    if below:
                        tmpdir = shared / "yours"
                        tmpdir.mkdir(mode=0o700)
                    marker = shared / "their-apprun-ran"
                    other = subprocess.Popen([*AS_OTHER_USER, "python3", "-c", TAKE_OVER, str(shared),
                                              f"#!/bin/sh\nid -u > {marker}\nexec sleep 60\n"],
                                             stdout=subprocess.PIPE, text=True)
                    self.addCleanup(stop_tree, other)
                    self.addCleanup(other.stdout.close)
                    self.assertEqual(other.stdout.readline(), "watching\n")

                    run = FixtureRun(self, {"TMPDIR": str(tmpdir)}, wrapper)
                    folder, parent = self.where(run.app_run())
                    self.assertFalse(marker.exists(), "the other user's AppRun ran")
                    if usable:
                        self.assertEqual(parent, tmpdir)
                    else:
                        self.assertEqual(parent, Path("/tmp"), "not the next candidate")
                        self.assertEqual(sorted(os.listdir(shared)), ["ready", *(["yours"] if below else [])],
                                         "the runtime made something there")
                        self.assertEqual(os.listdir(tmpdir) if below else [], [], "the runtime made something there")
                    self.assertEqual(run.terminate(), 128 + signal.SIGTERM)
                    self.assertFalse(folder.exists(), "left behind")
                    stop_tree(other)

    def test_noexec_folders_are_passed_over_for_the_next(self):
        runtime, tmp = self.scratch("runtime-"), self.scratch("tmp-", mode=0o1777)
        noexec = (f"mount -t tmpfs -o noexec,mode=700 tmpfs '{runtime}'\n"
                  f"mount -t tmpfs -o noexec,mode=1777 tmpfs '{tmp}'\n")
        wrapper = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                   "set -e\n" + noexec + WITHOUT_DEV_FUSE, "sh"]
        run = FixtureRun(self, {"XDG_RUNTIME_DIR": str(runtime), "TMPDIR": str(tmp)}, wrapper)
        folder, parent = self.where(run.app_run())
        self.assertEqual(parent, Path("/tmp"))
        self.assertEqual(run.terminate(), 128 + signal.SIGTERM)
        self.assertFalse(folder.exists(), "left behind")

    def test_with_no_place_to_use_one_message_says_why_each_was_refused_and_whether_fuse_was_tried(self):
        folder = self.scratch("places-", mode=0o755)
        runtime, shared = folder / "runtime", folder / "shared"
        runtime.mkdir(mode=0o700)
        shared.mkdir()
        shared.chmod(0o777)
        (shared / "below").mkdir(mode=0o700)
        noexec = f"mount -t tmpfs -o noexec,mode=700 tmpfs '{runtime}'\nmount -t tmpfs -o noexec,mode=1777 tmpfs /tmp\n"
        cases = [
            # (what, mounts, environment, whether FUSE is there, the message: None when AppRun starts)
            ("no variable set and /tmp writable by all without the sticky bit", "mount -t tmpfs -o mode=777 tmpfs /tmp\n",
             {}, True,
             ["fixture.AppImage: cannot run the image: no folder of this user's takes a mount point or an extracted "
              "copy (so FUSE was not tried):",
              "  $XDG_RUNTIME_DIR: not set",
              "  $TMPDIR: not set",
              "  /tmp: writable by others without the sticky bit"]),
            ("every place noexec, missing or below a folder open to all; no FUSE", noexec,
             {"XDG_RUNTIME_DIR": str(runtime), "TMPDIR": str(shared / "below")}, False,
             [re.compile(r"^fixture\.AppImage: cannot mount the image \(fuse: .+\) nor extract it to a folder of "
                         r"this user's that can run programs:$"),
              f"  $XDG_RUNTIME_DIR ({runtime}): mounted noexec",
              f"  $TMPDIR ({shared}/below): a folder above it, {shared}, is writable by others without the sticky bit",
              "  /tmp: mounted noexec"]),
            # A mount point needs no exec rights where it is made.
            ("every place noexec, FUSE there", noexec, {"XDG_RUNTIME_DIR": str(runtime)}, True, None),
        ]
        for what, mounts, env, fuse, expected in cases:
            with self.subTest(what):
                wrapper = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                           "set -e\n" + mounts + ('exec "$@"' if fuse else WITHOUT_DEV_FUSE), "sh"]
                run = FixtureRun(self, env, wrapper)
                if expected is None:
                    made, parent = self.where(run.app_run())
                    self.assertEqual((parent, made.name[:7]), (runtime, ".mount_"))
                    self.assertEqual(run.terminate(), 128 + signal.SIGTERM)
                    continue
                lines = run.output().splitlines()
                self.assertEqual(run.process.returncode, 127, lines)
                self.assertEqual(len(lines), len(expected), lines)
                for line, wanted in zip(lines, expected):
                    if isinstance(wanted, str):
                        self.assertEqual(line, wanted)
                    else:
                        self.assertRegex(line, wanted)

    def test_every_signal_that_would_end_the_runtime_reaches_apprun_and_leaves_nothing(self):
        numbers = [signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGPIPE, signal.SIGVTALRM,
                   signal.SIGPROF, signal.SIGXCPU, signal.SIGXFSZ, signal.SIGPWR, signal.SIGSTKFLT, signal.SIGPOLL,
                   signal.SIGRTMIN, signal.SIGRTMIN + 7, signal.SIGRTMAX]
        # Which signal makes no difference to how each mode cleans up: every one with the mount, a few with
        # the slower extracted copy.
        for (mode, wrapper, _), chosen in zip(Running.MODES, [numbers, [signal.SIGQUIT, signal.SIGUSR1, signal.SIGRTMAX]]):
            runtime = self.scratch(f"signals-{mode}-")
            for number in chosen:
                with self.subTest(f"{mode}, {signal.Signals(number).name if number < signal.SIGRTMIN else number}"):
                    run = FixtureRun(self, {"XDG_RUNTIME_DIR": str(runtime)}, wrapper)
                    app_run = run.app_run()
                    began = start_time(app_run)
                    os.kill(run.process.pid, number)
                    # AppRun (sleep) got it: it ended by that signal, and the AppImage with its status.
                    self.assertEqual(run.process.wait(30), 128 + number)
                    self.assertTrue(ended(app_run, began))
                    self.assertEqual(shared_entries(runtime), [])
                    self.assertEqual(fuse_mounts_below(runtime), [])

    def test_apprun_gets_only_the_standard_descriptors_and_every_child_is_reaped(self):
        cases = [
            # (who starts it, their uid, how)
            ("root, through a FUSE mount", 0, ()),
            # fusermount3, started twice by libfuse, refuses the mount: an extracted copy.
            ("another user, FUSE refused", OTHER_UID, [*AS_OTHER_USER, "--no-new-privs"]),
            # Its own files must not take the numbers left free.
            ("root, with standard input and error closed", 0, ["sh", "-c", 'exec "$@" <&- 2>&-', "sh"]),
        ]
        for who, uid, wrapper in cases:
            with self.subTest(who):
                runtime, tmp = self.scratch("runtime-", uid), self.scratch("tmp-", uid)
                run = FixtureRun(self, {"XDG_RUNTIME_DIR": str(runtime), "TMPDIR": str(tmp)}, wrapper)
                app_run = run.app_run()
                # The dynamic linker has a library open for a moment after the exec; what AppRun inherited stays.
                deadline = time.monotonic() + 5
                while ((held := sorted(os.listdir(f"/proc/{app_run}/fd"), key=int)) != ["0", "1", "2"] and
                       time.monotonic() < deadline):
                    time.sleep(0.05)
                self.assertEqual(held, ["0", "1", "2"])

                def only_app_run():
                    return children(run.process.pid) == [app_run]
                wait_until(only_app_run, 5, "the runtime to reap every other child")
                self.assertEqual(self.where(app_run)[1], runtime)
                self.assertEqual(run.terminate(), 128 + signal.SIGTERM)
                self.assertEqual(shared_entries(runtime), [])


class ExtractedTree(unittest.TestCase):
    """The tree --appimage-extract writes, started through its AppRun."""

    def test_apprun_ignores_the_folder_and_file_another_appimage_named(self):
        scratch = Path(tempfile.mkdtemp(prefix="extract-", dir=os.environ["TAVIK_SANDBOX_DIR"]))
        self.addCleanup(shutil.rmtree, scratch, True)
        subprocess.run([str(APPIMAGE), "--appimage-extract"], cwd=scratch, check=True, capture_output=True,
                       timeout=120)
        root = scratch / "squashfs-root"
        (scratch / "other").mkdir()
        server = Server()
        for what, appdir in [("another AppDir", scratch / "other"), ("a folder that is gone", "/nonexistent")]:
            with self.subTest(what):
                server.reset()
                # What a program started from another AppImage passes on to what it starts.
                client = Client(binary=root / "AppRun", name="extracted-apprun",
                                env={"APPDIR": str(appdir), "APPIMAGE": str(scratch / "other.AppImage")})
                self.addCleanup(client.stop)
                client.start()
                # Up to the workspace's load: a web process ended while it is still starting complains
                # on the client's standard error of its own.
                server.wait_load(host="app.tavik.app", timeout=60)
                client.window()
                pid = client.process.pid
                self.assertEqual(os.readlink(f"/proc/{pid}/exe"), str(root / "usr/bin/tavik-desktop"))
                env = environ(pid)
                self.assertEqual(env["APPDIR"], str(root))
                self.assertNotIn("APPIMAGE", env, "the client would restart and update another program")
                client.stop()


class HostLibraries(unittest.TestCase):
    """AppRun's check of the host's WebKitGTK and C++ runtime, against libraries the dynamic linker would
    really pick."""

    def old_webkit(self, scratch):
        """A library of WebKitGTK 4.1's name that lacks the newer functions: an older release, as the
        dynamic linker would take it from LD_LIBRARY_PATH before the system's."""
        source = scratch / "old.c"
        source.write_text("void webkit_web_view_get_type(void) {}\nvoid webkit_settings_new(void) {}\n")
        library = scratch / "libwebkit2gtk-4.1.so.0"
        subprocess.run(["cc", "-shared", "-fPIC", "-Wl,-soname,libwebkit2gtk-4.1.so.0", "-o", str(library),
                        str(source)], check=True, timeout=60)
        return [], {"LD_LIBRARY_PATH": str(scratch)}

    def old_cxx_runtime(self, scratch):
        """A C++ runtime of an older GCC: it defines the symbol versions up to GLIBCXX_3.4.29 (GCC 11) only."""
        source = scratch / "old.c"
        source.write_text("void old_runtime(void) {}\n")
        versions = scratch / "versions.map"
        versions.write_text("GLIBCXX_3.4 { global: old_runtime; local: *; };\n"
                            "GLIBCXX_3.4.29 { } GLIBCXX_3.4;\n")
        library = scratch / "libstdc++.so.6"
        subprocess.run(["cc", "-shared", "-fPIC", "-Wl,-soname,libstdc++.so.6", f"-Wl,--version-script={versions}",
                        "-o", str(library), str(source)], check=True, timeout=60)
        return [], {"LD_LIBRARY_PATH": str(scratch)}

    def no_webkit(self, scratch):
        """The system's WebKitGTK library file replaced by an empty one, in a mount namespace."""
        real = os.path.realpath(subprocess.run(["sh", "-c", "ldconfig -p | sed -n 's/.*libwebkit2gtk-4.1.so.0 .*=> //p'"],
                                               capture_output=True, text=True, check=True).stdout.split()[0])
        empty = scratch / "empty"
        empty.write_bytes(b"")
        return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                f"mount --bind '{empty}' '{real}' && exec \"$@\"", "sh"], {}

    def test_a_missing_or_old_library_gets_one_clear_line(self):
        for name, make, expected in [("old", self.old_webkit, NEEDS_WEBKIT), ("missing", self.no_webkit, NEEDS_WEBKIT),
                                     ("old-cxx", self.old_cxx_runtime, NEEDS_CXX_RUNTIME)]:
            with self.subTest(name):
                scratch = Path(tempfile.mkdtemp(prefix=f"webkit-{name}-", dir=os.environ["TAVIK_SANDBOX_DIR"]))
                self.addCleanup(shutil.rmtree, scratch, True)
                wrapper, env = make(scratch)
                run = AppImageRun(f"webkit-{name}", wrapper=wrapper, env=env)
                self.addCleanup(run.stop)
                status, output = run.run_to_exit()
                self.assertEqual(status, 127, output)
                self.assertRegex(output, expected)
                self.assertEqual(len(output.splitlines()), 1, output)
                self.assertEqual(run.left_behind(), [])


if __name__ == "__main__":
    unittest.main()
