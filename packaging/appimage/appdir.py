#!/usr/bin/env python3
"""Completes an AppDir after `cmake --install`: bundles the libraries the client
needs beyond the desktop base and writes the host requirements that AppRun
checks before starting the client.

usage: appdir.py APPDIR

The desktop base, taken from the host and never bundled, is what every machine
that runs a WebKitGTK 4.1 application has: glibc and the GCC runtime, GLib, GTK 3
with its drawing, text and X11/Wayland stack, D-Bus, and WebKitGTK 4.1 with
JavaScriptCore and libsoup 3. The web engine stays the host's so that it gets
the distribution's security fixes the day they ship; it also hard-codes the
paths of its helper processes. The client binds the engine's own ICU at run
time and links libsodium statically, so neither is bundled. Everything else the
client links against (Brotli, libdbusmenu-glib) is copied into
usr/lib/tavik-desktop, and every object that needs one of them
finds it there through its RUNPATH, not through LD_LIBRARY_PATH, which would
reach the programs the client starts (the default browser among them).

The requirements (usr/lib/tavik-desktop/host-requirements, read by AppRun)
list, for each host library the bundle links against directly, every symbol
taken from it; the version named in the message is the newest `Since` of those
symbols in the library's GObject introspection data. For the C++ runtime the
"symbols" are the symbol versions the bundle needs (GLIBCXX_3.4.30, ...), which
libstdc++ defines as absolute symbols of those names: an older libstdc++ lacks
them, and AppRun names the GCC release that brings them.
"""

import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

BUNDLE_DIR = "usr/lib/tavik-desktop"

HOST = re.compile(r"^(?:" + "|".join([
    # glibc and the GCC runtime
    r"ld-linux-x86-64\.so\.2", r"lib(?:c|m|dl|pthread|rt|resolv|util)\.so\.\d+", r"libstdc\+\+\.so\.6",
    r"libgcc_s\.so\.1",
    # GLib, GTK 3 and the stack below it, D-Bus
    r"lib(?:glib|gobject|gio|gmodule|gthread)-2\.0\.so\.0", r"libg[dt]k-3\.so\.0", r"libgdk_pixbuf-2\.0\.so\.0",
    r"libpango\w*-1\.0\.so\.0", r"libcairo(?:-gobject)?\.so\.2", r"libharfbuzz\.so\.0", r"libatk(?:-bridge)?-[\d.]+\.so\.0",
    r"libfontconfig\.so\.1", r"libfreetype\.so\.6", r"libepoxy\.so\.0", r"libX\w*\.so\.\d+", r"libxcb\S*\.so\.\d+",
    r"libwayland-\w+\.so\.0", r"libxkbcommon\.so\.0", r"libdbus-1\.so\.3",
    # WebKitGTK 4.1
    r"libwebkit2gtk-4\.1\.so\.0", r"libjavascriptcoregtk-4\.1\.so\.0", r"libsoup-3\.0\.so\.0",
]) + r")$")

# Host libraries whose symbols are checked: soname -> (message, introspection files).
# The last item is the version to name when no symbol says otherwise.
WEBKIT = ("Tavik needs WebKitGTK 4.1 ({} or newer): install libwebkit2gtk-4.1-0",
          ["WebKit2-4.1.gir", "JavaScriptCore-4.1.gir"], "2.34")
GTK = ("Tavik needs GTK 3 ({} or newer): install libgtk-3-0", ["Gtk-3.0.gir", "Gdk-3.0.gir"], "3.0")
CHECKED = {
    "libwebkit2gtk-4.1.so.0": WEBKIT,
    "libjavascriptcoregtk-4.1.so.0": WEBKIT,
    "libgtk-3.so.0": GTK,
    "libgdk-3.so.0": GTK,
}
GIR_DIR = Path("/usr/share/gir-1.0")

CXX_RUNTIME = "libstdc++.so.6"
CXX_MESSAGE = "Tavik needs the C++ runtime of GCC {} or newer ({}): install a newer libstdc++6"
# The GCC release that first brought each GLIBCXX symbol version.
GCC_OF_GLIBCXX = {"3.4.28": "10", "3.4.29": "11", "3.4.30": "12", "3.4.31": "13", "3.4.32": "14", "3.4.33": "15"}


def fail(message):
    print(f"appdir.py: {message}", file=sys.stderr)
    sys.exit(1)


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def needed(path):
    out = subprocess.run(["readelf", "-d", "-W", str(path)], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def resolved(path):
    """soname -> path, as the dynamic linker on this machine finds them for path."""
    out = subprocess.run(["ldd", str(path)], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        match = re.match(r"\s*(\S+) => (\S+)", line)
        if match:
            if match[2] == "not":
                fail(f"{path} needs {match[1]}, which this machine does not have")
            found[match[1]] = match[2]
    return found


def symbols(path, defined):
    option = "--defined-only" if defined else "--undefined-only"
    out = subprocess.run(["nm", "-D", option, "-P", str(path)], capture_output=True, text=True, check=True).stdout
    return {line.split()[0].split("@")[0] for line in out.splitlines() if line.strip()}


def version_needs(path, soname):
    """The symbol versions path needs from soname (readelf's version needs)."""
    out = subprocess.run(["readelf", "-V", "-W", str(path)], capture_output=True, text=True, check=True).stdout
    names = set()
    current = None
    for line in out.splitlines():
        file_match = re.search(r"File: (\S+)\s+Cnt:", line)
        if file_match:
            current = file_match[1]
            continue
        name_match = re.search(r"Name: (\S+)\s+Flags:", line)
        if name_match and current == soname:
            names.add(name_match[1])
    return names


def cxx_runtime_requirement(objects):
    """The host-requirements lines for the C++ runtime, or none."""
    versions = set()
    for obj in objects:
        versions |= version_needs(obj, CXX_RUNTIME)
    glibcxx = [v for v in versions if v.startswith("GLIBCXX_3.")]
    if not glibcxx:
        return []
    newest = max(glibcxx, key=version_key)
    gcc = GCC_OF_GLIBCXX.get(newest.removeprefix("GLIBCXX_"))
    if gcc is None:
        fail(f"no GCC release is known for {newest}: add it to GCC_OF_GLIBCXX")
    need = CXX_MESSAGE.format(gcc, newest)
    print(f"{CXX_RUNTIME}: {len(versions)} symbol versions; {need}")
    return [f"library {CXX_RUNTIME}", f"need {need}"] + [f"symbol {v}" for v in sorted(versions)]


def elf_files(appdir):
    return sorted(p for p in appdir.rglob("*") if p.is_file() and not p.is_symlink() and is_elf(p))


def bundle(appdir):
    target = appdir / BUNDLE_DIR
    target.mkdir(parents=True, exist_ok=True)
    pending = [p for p in elf_files(appdir)]
    seen = set()
    while pending:
        obj = pending.pop()
        where = None
        bundled_needs = False
        for soname in needed(obj):
            if HOST.match(soname):
                continue
            bundled_needs = True
            if soname in seen or (target / soname).exists():
                continue
            where = where or resolved(obj)
            if soname not in where:
                fail(f"cannot find {soname}, needed by {obj}")
            copy = target / soname
            shutil.copyfile(where[soname], copy)
            copy.chmod(0o644)
            seen.add(soname)
            pending.append(copy)
            print(f"bundled {soname} from {where[soname]}")
        if bundled_needs:
            relative = os.path.relpath(target, obj.parent)
            runpath = "$ORIGIN" if relative == "." else f"$ORIGIN/{relative}"
            subprocess.run(["patchelf", "--set-rpath", runpath, str(obj)], check=True)


def since_versions(gir_names):
    versions = {}
    for name in gir_names:
        path = GIR_DIR / name
        if not path.exists():
            continue
        for element in ET.parse(path).iter():
            version = element.get("version")
            for key in ("{http://www.gtk.org/introspection/c/1.0}identifier",
                        "{http://www.gtk.org/introspection/glib/1.0}get-type"):
                if element.get(key) and version:
                    versions[element.get(key)] = version
    return versions


def version_key(text):
    return tuple(int(part) for part in re.findall(r"\d+", text))


def requirements(appdir):
    objects = elf_files(appdir)
    uses = set()
    direct = set()
    for obj in objects:
        uses |= symbols(obj, defined=False)
        direct |= set(needed(obj))
    found = []
    for soname, (message, girs, floor) in CHECKED.items():
        if soname not in direct:
            continue
        host_path = next(resolved(obj)[soname] for obj in objects if soname in needed(obj))
        taken = sorted(uses & symbols(host_path, defined=True))
        versions = since_versions(girs)
        found.append((soname, message, taken, [versions[s] for s in taken if s in versions] + [floor]))
    # One version per message: WebKitGTK and its JavaScriptCore ship together.
    newest = {}
    for _, message, _, known in found:
        newest[message] = max(known + [newest.get(message, known[0])], key=version_key)
    lines = []
    for soname, message, taken, _ in found:
        lines += [f"library {soname}", f"need {message.format(newest[message])}"] + [f"symbol {s}" for s in taken]
        print(f"{soname}: {len(taken)} symbols; {message.format(newest[message])}")
    lines += cxx_runtime_requirement(objects)
    (appdir / BUNDLE_DIR / "host-requirements").write_text("\n".join(lines) + "\n")


def main():
    if len(sys.argv) != 2:
        fail("usage: appdir.py APPDIR")
    appdir = Path(sys.argv[1]).resolve()
    bundle(appdir)
    requirements(appdir)


if __name__ == "__main__":
    main()
