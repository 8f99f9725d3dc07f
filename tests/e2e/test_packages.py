"""The release packages that scripts/packages makes.

The .deb is installed with dpkg into a throw-away root (an overlay over this
machine's tree, so its dependencies must be met here), the installed client
starts in the sandbox and shows the workspace with the window class its
desktop entry names, and purging the package leaves nothing behind. The .rpm is checked through rpm's queries: its
name, its files and the requirements rpmbuild found.

The packages are read from $TAVIK_DIST_DIR (default build/dist).
"""

import os
import re
import subprocess
import unittest
from pathlib import Path

from harness import Client, Server, Settings

REPO = Path(__file__).resolve().parents[2]
DIST = Path(os.environ.get("TAVIK_DIST_DIR", REPO / "build/dist"))
APP_ID = "app.tavik.desktop"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)


def configured(name):
    """A constant of the compiled-in configuration, the packages' source of truth."""
    text = (REPO / "src/config/configuration.cpp").read_text()
    return re.search(name + r' = "([^"]+)"', text)[1]


VERSION = configured("kVersion")


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, check=True, timeout=120, **kwargs).stdout


def client_files():
    """What every package installs under /usr."""
    files = {"/usr/bin/tavik-desktop",
             f"/usr/share/applications/{APP_ID}.desktop",
             f"/usr/share/metainfo/{APP_ID}.metainfo.xml",
             f"/usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
             "/usr/share/man/man1/tavik-desktop.1.gz"}
    files |= {f"/usr/share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png" for n in ICON_SIZES}
    # The client module, where the tested build has one beside its launcher.
    if (Settings.client.parent / "tavik-desktop-client.so").exists():
        files.add("/usr/lib/tavik-desktop/tavik-desktop-client.so")
    return files


def package(pattern):
    found = sorted(DIST.glob(pattern))
    if len(found) != 1:
        raise AssertionError(f"expected one {pattern} in {DIST}, found {[p.name for p in found]}; "
                             "run scripts/packages first")
    return found[0]


def desktop_entry(text):
    entry = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if sep:
            entry[key] = value
    return entry


# Run in a mount namespace of its own: /usr, /etc and /var become overlays whose
# changes land on a tmpfs, so dpkg installs for real (dependency checks,
# maintainer scripts, triggers) and the machine is untouched. The sandbox's
# own files mounted under /etc (hosts, resolver, CA) stay visible.
THROWAWAY_ROOT = r"""
set -eu
base=$1
mkdir -p "$base"
mount -t tmpfs tmpfs "$base"
mkdir -p "$base/etc-mounts"
inner=$(findmnt -rn -o TARGET | grep '^/etc/' || true)
mount --rbind /etc "$base/etc-mounts"
for d in usr etc var; do
  mkdir -p "$base/upper/$d" "$base/work/$d"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$base/upper/$d,workdir=$base/work/$d" "/$d"
done
for p in $inner; do mount --bind "$base/etc-mounts/${p#/etc/}" "$p"; done
echo ready
exec sleep infinity
"""


# Listens on the root window for the startup-notification messages
# (freedesktop.org Startup Notification: _NET_STARTUP_INFO_BEGIN, then
# _NET_STARTUP_INFO continuations, 20 bytes each, up to a NUL) and prints the
# first complete one. python3-xlib belongs to the system interpreter.
STARTUP_LISTENER = r"""
from Xlib import X, display
d = display.Display()
d.screen().root.change_attributes(event_mask=X.PropertyChangeMask)
begin = d.intern_atom("_NET_STARTUP_INFO_BEGIN")
more = d.intern_atom("_NET_STARTUP_INFO")
d.sync()
print("listening", flush=True)
text = b""
while True:
    e = d.next_event()
    if e.type != X.ClientMessage or e.client_type not in (begin, more):
        continue
    if e.client_type == begin:
        text = b""
    chunk = bytes(e.data[1])
    text += chunk.split(b"\0")[0]
    if b"\0" in chunk:
        print(text.decode(), flush=True)
        break
"""


class ThrowawayRoot:
    """The machine's own tree with every change kept apart and dropped at the end."""

    def __init__(self):
        self.base = "/run/tavik-package-test"
        self.holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                        THROWAWAY_ROOT, "sh", self.base], stdout=subprocess.PIPE, text=True)
        line = self.holder.stdout.readline().strip()
        if line != "ready":
            self.close()
            raise AssertionError("could not make the throw-away root")

    def prefix(self):
        return ["nsenter", f"--target={self.holder.pid}", "--mount", "--"]

    def run(self, *command):
        return run(*self.prefix(), *command)

    def new_paths(self):
        """Paths that exist in the throw-away root but not on the machine."""
        found = self.run("find", f"{self.base}/upper", "-mindepth", "2", "!", "-type", "c", "-printf", "%P\\n")
        return sorted(p for p in found.splitlines() if not os.path.lexists("/" + p))

    def close(self):
        self.holder.kill()
        self.holder.wait()


class DebianPackage(unittest.TestCase):
    def setUp(self):
        self.deb = package("tavik-desktop_*.deb")

    def test_control_fields_name_the_release_and_the_libraries_it_links(self):
        self.assertEqual(self.deb.name, f"tavik-desktop_{VERSION}_amd64.deb")
        fields = {key: run("dpkg-deb", "-f", str(self.deb), key).strip()
                  for key in ("Package", "Version", "Architecture", "Maintainer", "Section", "Homepage",
                              "Depends", "Description")}
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]),
                         ("tavik-desktop", VERSION, "amd64"))
        for key in ("Maintainer", "Section", "Homepage", "Description"):
            self.assertTrue(fields[key], f"{key} is empty")
        # Computed by dpkg-shlibdeps from the installed ELF files, not written by hand.
        depended = {re.match(r"[^\s(|]+", g.strip())[0] for g in fields["Depends"].split(",")}
        self.assertTrue({"libc6", "libglib2.0-0", "libgtk-3-0", "libwebkit2gtk-4.1-0"} <= depended,
                        fields["Depends"])

    def test_installed_client_shows_the_workspace_and_purging_leaves_nothing(self):
        root = ThrowawayRoot()
        self.addCleanup(root.close)
        # Without --force: dpkg refuses if this machine lacks a dependency.
        root.run("dpkg", "--install", str(self.deb))
        listed = set(root.run("dpkg", "--listfiles", "tavik-desktop").splitlines())
        files = {p for p in listed if root.run("find", p, "-maxdepth", "0", "-type", "f", "-printf", "%p")}
        self.assertEqual({p for p in files if not p.startswith("/usr/share/doc/")}, client_files())

        entry_path = f"/usr/share/applications/{APP_ID}.desktop"
        root.run("desktop-file-validate", entry_path)
        entry = desktop_entry(root.run("cat", entry_path))
        self.assertIn(f"/usr/bin/{entry['Exec'].split()[0]}", files, f"Exec={entry['Exec']}")
        for n in ICON_SIZES:
            self.assertIn(f"/usr/share/icons/hicolor/{n}x{n}/apps/{entry['Icon']}.png", files)

        # The client as the desktop entry starts it, inside the throw-away root.
        launcher = Path(os.environ["TAVIK_SANDBOX_DIR"]) / "installed-client"
        launcher.write_text("#!/bin/sh\nexec " + " ".join(root.prefix()) + f" {entry['Exec']}\n")
        launcher.chmod(0o755)
        server = Server()
        server.reset()
        listener = subprocess.Popen(["/usr/bin/python3", "-c", STARTUP_LISTENER], stdout=subprocess.PIPE, text=True)
        self.addCleanup(listener.wait)
        self.addCleanup(listener.kill)
        self.assertEqual(listener.stdout.readline().strip(), "listening")
        startup_id = "tavik-package-test_TIME0"
        client = Client(launcher, name="deb-installed", env={"DESKTOP_STARTUP_ID": startup_id}).start()
        try:
            server.wait_load(host="app.tavik.app")
            # StartupNotify=true promises that the launcher's busy feedback
            # ends when the window is up.
            self.assertEqual(entry["StartupNotify"], "true")
            message, _ = listener.communicate(timeout=30)
            self.assertEqual(message.strip(), f'remove: ID="{startup_id}"')
            window = client.window()
            wm_class = run("xprop", "-id", window, "WM_CLASS")
            client.screenshot("workspace")
            # Docks group the window with its launcher by this value.
            self.assertEqual(re.findall(r'"([^"]*)"', wm_class), [entry["StartupWMClass"]] * 2, wm_class)
        finally:
            client.stop()

        root.run("dpkg", "--purge", "tavik-desktop")
        status = subprocess.run(root.prefix() + ["dpkg-query", "-W", "-f=${Status}", "tavik-desktop"],
                                capture_output=True, text=True)
        self.assertTrue(status.returncode != 0 or status.stdout.endswith("not-installed"),
                        f"dpkg still records the package: {status.stdout}")
        # dpkg's own records and logs change, and the client's profile lives
        # in the test's home; nothing else may be new.
        kept = ("var/lib/dpkg/", "var/log/", "var/cache/", "var/tmp/")
        self.assertEqual([p for p in root.new_paths() if not p.startswith(kept)], [])

    def test_lintian_reports_no_error(self):
        report = subprocess.run(["lintian", "--no-tag-display-limit", str(self.deb)], capture_output=True,
                                text=True, timeout=300)
        errors = [line for line in report.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], report.stdout)


class RpmPackage(unittest.TestCase):
    def setUp(self):
        self.rpm = package("tavik-desktop-*.rpm")

    def query(self, *args):
        return run("rpm", "-qp", *args, str(self.rpm))

    def test_name_version_and_file_list(self):
        self.assertEqual(self.rpm.name, f"tavik-desktop-{VERSION}-1.x86_64.rpm")
        self.assertEqual(self.query("--queryformat", "%{NAME} %{VERSION} %{RELEASE} %{ARCH}"),
                         f"tavik-desktop {VERSION} 1 x86_64")
        files = set(self.query("--list").splitlines())
        # The package owns the client module's folder, and no folder of the desktop's.
        expected = client_files()
        if "/usr/lib/tavik-desktop/tavik-desktop-client.so" in expected:
            expected.add("/usr/lib/tavik-desktop")
        self.assertEqual(files, expected)

    def test_requirements_are_the_libraries_it_links(self):
        requires = set(line.strip() for line in self.query("--requires").splitlines())
        expected = {"libc.so.6()(64bit)", "libglib-2.0.so.0()(64bit)", "libgtk-3.so.0()(64bit)",
                    "libwebkit2gtk-4.1.so.0()(64bit)"}
        self.assertTrue(expected <= requires, sorted(requires))
        # Nothing from the build machine's paths.
        self.assertEqual([r for r in requires if "/work" in r or "build" in r], [])


if __name__ == "__main__":
    unittest.main()
