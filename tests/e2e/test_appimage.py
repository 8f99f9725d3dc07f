"""The AppImage: built from this build folder by packaging/appimage/build-appimage,
then started as a user starts it, with FUSE and without (the extracted copy).

Each start gets a TMPDIR of its own, where the runtime makes its mount point or
its extracted folder, so that anything left behind is seen.
"""

import hashlib
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import Client, Server, Settings, wait_until
from process_tree import descendants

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

APPIMAGE = None
APPDIR = None


def setUpModule():
    """Packages the client of this build as the release script does (any package kind)."""
    global APPIMAGE, APPDIR
    build = Settings.client.parent
    out = Path(os.environ["TAVIK_SANDBOX_DIR"]) / "appimage"
    result = subprocess.run([str(REPO_ROOT / "packaging/appimage/build-appimage"), "--any-kind", str(build), str(out)],
                            capture_output=True, text=True, timeout=900)
    if result.returncode != 0:
        raise AssertionError(f"build-appimage failed:\n{result.stdout}\n{result.stderr}")
    (APPIMAGE,) = out.glob("Tavik-*-linux-x64.AppImage")
    APPDIR = build / "appimage" / "AppDir"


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


class AppImageRun(Client):
    """One start of the AppImage, optionally through a wrapper command (a namespace)."""

    def __init__(self, name, arguments=(), wrapper=(), env=None, home=None):
        super().__init__(binary=APPIMAGE, name=name, env=env, home=home)
        self.arguments = list(arguments)
        self.wrapper = list(wrapper)
        self.tmp = Path(tempfile.mkdtemp(prefix=f"tmp-{self.name}-", dir=os.environ["TAVIK_SANDBOX_DIR"]))

    def environment(self):
        env = super().environment()
        env["TMPDIR"] = str(self.tmp)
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
        return sorted(p.name for p in self.tmp.iterdir())


class Package(unittest.TestCase):
    def test_the_file_carries_the_magic_and_its_image_starts_where_the_runtime_ends(self):
        data = APPIMAGE.read_bytes()
        self.assertEqual(data[:4], b"\x7fELF")
        self.assertEqual(data[8:11], b"AI\x02")
        self.assertTrue(os.access(APPIMAGE, os.X_OK))
        offset = subprocess.run([str(APPIMAGE), "--appimage-offset"], capture_output=True, text=True, check=True,
                                timeout=30).stdout
        values = dict(line.split("=", 1) for line in
                      (Settings.client.parent / "packaging/appimage/appimage.env").read_text().splitlines())
        runtime = Path(values["TAVIK_APPIMAGE_RUNTIME"].strip("'"))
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
        self.assertEqual(appdir.parent, run.tmp)
        self.assertTrue(appdir.name.startswith(prefix), appdir)
        self.assertEqual(os.readlink(f"/proc/{client}/exe"), str(appdir / "usr/bin/tavik-desktop"))
        mounted = fuse_mounts_below(run.tmp, client)
        if prefix == ".mount_":
            self.assertEqual(mounted, [str(appdir)])
        else:
            self.assertEqual(mounted, [])
            self.assertEqual(stat.S_IMODE(appdir.stat().st_mode), 0o700, "the extracted copy is private")
        return client

    def assert_cleaned_up(self, run):
        self.assertEqual(run.left_behind(), [], "the runtime left its folder behind")
        self.assertEqual(fuse_mounts_below(run.tmp), [])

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
