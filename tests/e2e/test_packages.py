"""The release packages that scripts/packages makes.

The .deb is installed with dpkg into a throw-away root (its dependencies met by
this machine), the installed client starts in the sandbox and shows the
workspace with the window class its desktop entry names, and purging the
package leaves nothing behind. The .rpm is checked through rpm's queries: its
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


def desktop_entry(path):
    entry = {}
    for line in path.read_text().splitlines():
        key, sep, value = line.partition("=")
        if sep:
            entry[key] = value
    return entry


def unmet_dependencies(depends):
    """The groups of a Depends field that no package on this machine satisfies."""
    unmet = []
    for group in filter(None, (g.strip() for g in depends.split(","))):
        def satisfied(alternative):
            match = re.fullmatch(r"([^\s(:]+)(?::\S+)?\s*(?:\((\S+)\s+([^)\s]+)\))?", alternative.strip())
            name, relation, version = match.groups()
            query = subprocess.run(["dpkg-query", "-W", "-f=${Status}\t${Version}", name],
                                   capture_output=True, text=True)
            status, _, installed = query.stdout.partition("\t")
            if query.returncode != 0 or not status.endswith(" installed"):
                return False
            return relation is None or subprocess.run(
                ["dpkg", "--compare-versions", installed, relation, version]).returncode == 0
        if not any(satisfied(a) for a in group.split("|")):
            unmet.append(group)
    return unmet


class DebianPackage(unittest.TestCase):
    def setUp(self):
        self.deb = package("tavik-desktop_*.deb")
        self.root = Path(os.environ["TAVIK_SANDBOX_DIR"]) / f"deb-root-{self._testMethodName}"
        # An empty dpkg database: the root starts with nothing installed.
        for folder in ("info", "updates", "triggers"):
            (self.root / "var/lib/dpkg" / folder).mkdir(parents=True)
        for file in ("status", "available"):
            (self.root / "var/lib/dpkg" / file).touch()

    def dpkg(self, *args):
        # The root's database holds none of the dependencies; the host's
        # libraries, checked below, are what the installed client runs on.
        return run("dpkg", f"--root={self.root}", "--force-depends", *args)

    def leftovers(self):
        return sorted(str(p.relative_to(self.root)) for p in self.root.rglob("*")
                      if not str(p.relative_to(self.root)).startswith("var"))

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
        self.assertEqual(unmet_dependencies(fields["Depends"]), [],
                         "this machine cannot run the installed client")

    def test_installed_client_shows_the_workspace_and_purging_leaves_nothing(self):
        self.dpkg("--install", str(self.deb))
        listed = {line for line in run("dpkg", f"--root={self.root}", "--listfiles", "tavik-desktop").splitlines()
                  if (self.root / line.lstrip("/")).is_file()}
        self.assertEqual(listed - {p for p in listed if p.startswith("/usr/share/doc/")}, client_files())

        entry_path = self.root / f"usr/share/applications/{APP_ID}.desktop"
        run("desktop-file-validate", str(entry_path))
        entry = desktop_entry(entry_path)
        binary = self.root / "usr/bin" / entry["Exec"].split()[0]
        self.assertTrue(os.access(binary, os.X_OK), f"Exec={entry['Exec']} is not the installed executable")
        for n in ICON_SIZES:
            self.assertTrue((self.root / f"usr/share/icons/hicolor/{n}x{n}/apps/{entry['Icon']}.png").is_file())

        server = Server()
        server.reset()
        client = Client(binary, name="deb-installed").start()
        try:
            server.wait_load(host="app.tavik.app")
            window = client.window()
            wm_class = run("xprop", "-id", window, "WM_CLASS")
            # Docks group the window with its launcher by this value.
            self.assertEqual(re.findall(r'"([^"]*)"', wm_class), [entry["StartupWMClass"]] * 2, wm_class)
            client.screenshot("workspace")
        finally:
            client.stop()

        self.dpkg("--purge", "tavik-desktop")
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(list((self.root / "var/lib/dpkg/info").glob("tavik-desktop*")), [])
        self.assertNotIn("tavik-desktop", (self.root / "var/lib/dpkg/status").read_text())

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
        self.assertEqual(files, client_files())

    def test_requirements_are_the_libraries_it_links(self):
        requires = set(line.strip() for line in self.query("--requires").splitlines())
        expected = {"libc.so.6()(64bit)", "libglib-2.0.so.0()(64bit)", "libgtk-3.so.0()(64bit)",
                    "libwebkit2gtk-4.1.so.0()(64bit)"}
        self.assertTrue(expected <= requires, sorted(requires))
        # Nothing from the build machine's paths.
        self.assertEqual([r for r in requires if "/work" in r or "build" in r], [])


if __name__ == "__main__":
    unittest.main()
