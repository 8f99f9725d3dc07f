#!/usr/bin/env python3
"""Throwaway Debian 13 layers for the package tests, and the command CTest runs them with.

usage: tests/e2e/debian13.py CLIENT [--dist DIR] [--artifacts DIR]

Outside the workspace sandbox, where Debian's mirror is reachable, it makes or
reuses the cached Debian 13 root (scripts/debian13-root) and downloads into the
root's download cache every package that test_debian13 installs; then it runs
test_debian13 through run.py, in the sandbox, where apt works from that cache
alone. DIR holds the release files (default $TAVIK_DIST_DIR, else build/dist);
CLIENT and --artifacts are passed on to run.py.
"""

import argparse
import fcntl
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
WEBKIT_PACKAGE = "libwebkit2gtk-4.1-0"
# What the AppImage takes from the machine: WebKitGTK 4.1 and, through it, GTK 3;
# nothing that is only recommended, to show that the bare dependencies are enough.
APPIMAGE_INSTALL = ("--no-install-recommends", WEBKIT_PACKAGE)
# Commands in a layer see none of the caller's environment.
LAYER_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive", "LANG": "C.UTF-8"}

# Run by a process that holds a mount namespace of its own: an overlay of the
# cached root whose changes land on a tmpfs, with the kernel's file systems,
# the shared download cache and the caller's SOURCE TARGET pairs bound in.
LAYER = r"""
set -eu
base=$1 lower=$2 archives=$3
shift 3
mount -t tmpfs -o mode=755 tmpfs "$base"
mkdir "$base/upper" "$base/work" "$base/root"
root=$base/root
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$base/upper,workdir=$base/work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount --bind "$archives" "$root/var/cache/apt/archives"
while [ $# -ge 2 ]; do
  if [ -d "$1" ]; then
    mkdir -p "$root$2"
  else
    mkdir -p "$root$(dirname "$2")"
    rm -f "$root$2"
    touch "$root$2"
  fi
  mount --bind "$1" "$root$2"
  shift 2
done
echo ready
exec sleep infinity
"""


def cache_of(root):
    """The cache folder scripts/debian13-root keeps the root in."""
    return Path(root).parent


class Layer:
    """The cached Debian 13 root with every change kept on a tmpfs and dropped at close()."""

    def __init__(self, root, shares=(), scratch=None):
        self.base = Path(tempfile.mkdtemp(prefix="debian13-layer-", dir=scratch))
        self.root = self.base / "root"
        self.cache = cache_of(root)
        pairs = [str(p) for share in shares for p in share]
        self.holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", LAYER, "sh",
                                        str(self.base), str(root), str(self.cache / "archives"), *pairs],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self.holder.stdout.readline().strip() != "ready":
            self.holder.wait(30)
            error = self.holder.stderr.read()
            self.close()
            raise AssertionError(f"could not make the Debian 13 layer: {error}")

    def prefix(self):
        """The command prefix that runs a program of the layer, as its own root."""
        return ["nsenter", f"--target={self.holder.pid}", "--mount", "--", "chroot", str(self.root)]

    def run(self, *command):
        result = subprocess.run(self.prefix() + list(command), capture_output=True, text=True, env=LAYER_ENV,
                                timeout=120)
        if result.returncode != 0:
            raise AssertionError(f"{' '.join(command)} failed in the Debian 13 layer with status "
                                 f"{result.returncode}:\n{result.stdout}{result.stderr}")
        return result.stdout

    def apt_get(self, *arguments):
        """apt-get's (status, output): the caller says what a failure means."""
        # apt does not wait for the download cache's lock, which other layers' apt may hold.
        with open(self.cache / "archives.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            result = subprocess.run(self.prefix() + ["apt-get", "-y", *arguments], capture_output=True, text=True,
                                    env=LAYER_ENV, timeout=900)
        return result.returncode, result.stdout + result.stderr

    def install(self, *arguments):
        """Installs with apt-get and says in one line what it took."""
        started = time.monotonic()
        status, output = self.apt_get("install", *arguments)
        if status != 0:
            raise AssertionError(f"apt-get install {' '.join(arguments)} failed on Debian 13 (status {status}):\n"
                                 + output)
        summary = next((line for line in output.splitlines() if "newly installed" in line), "")
        print(f"\napt-get install {' '.join(arguments)}: {summary} ({time.monotonic() - started:.1f} s)", flush=True)

    def version(self, package):
        return self.run("dpkg-query", "-W", "-f=${Version}", package)

    def files(self, package):
        return set(self.run("dpkg-query", "-L", package).splitlines())

    def trust(self, ca_pem):
        """Adds a certificate authority to the layer's trust store."""
        target = self.root / "usr/local/share/ca-certificates/tavik-sandbox.crt"
        subprocess.run(["nsenter", f"--target={self.holder.pid}", "--mount", "--", "cp", str(ca_pem), str(target)],
                       check=True, timeout=30)
        self.run("update-ca-certificates")

    def close(self):
        self.holder.kill()
        self.holder.wait()
        self.base.rmdir()


def fetch(root, deb):
    """Downloads what installing the deb and the AppImage's libraries takes; apt's output when that fails."""
    layer = Layer(root, shares=[("/etc/resolv.conf", "/etc/resolv.conf"), (deb.parent, deb.parent)])
    try:
        failures = []
        for what in ([str(deb)], APPIMAGE_INSTALL):
            status, output = layer.apt_get("install", "--download-only", *what)
            if status != 0:
                failures.append(output)
        # Drop what the mirror no longer serves, so the cache does not grow forever.
        layer.apt_get("autoclean")
        return failures
    finally:
        layer.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("client", type=Path)
    parser.add_argument("--dist", type=Path, default=Path(os.environ.get("TAVIK_DIST_DIR", REPO / "build/dist")))
    parser.add_argument("--artifacts", type=Path)
    args = parser.parse_args()
    dist = args.dist.resolve()
    started = time.monotonic()

    root = subprocess.run([str(REPO / "scripts/debian13-root")], stdout=subprocess.PIPE, text=True,
                          check=True).stdout.strip()
    print(f"debian13: root {root} ready after {time.monotonic() - started:.1f} s", flush=True)
    # Held shared while the root is in use: scripts/debian13-root waits before changing it.
    lock = open(cache_of(root) / "lock")
    fcntl.flock(lock, fcntl.LOCK_SH)

    debs = sorted(dist.glob("tavik-desktop_*.deb"))
    if len(debs) == 1:
        fetched = time.monotonic()
        for output in fetch(root, debs[0]):
            # The test installs offline and fails with apt's own words too.
            print(f"debian13: downloading failed:\n{output}", flush=True)
        print(f"debian13: packages downloaded after {time.monotonic() - fetched:.1f} s", flush=True)

    command = [sys.executable, str(HERE / "run.py"), str(args.client)]
    if args.artifacts:
        command += ["--artifacts", str(args.artifacts)]
    env = dict(os.environ, TAVIK_DIST_DIR=str(dist), TAVIK_DEBIAN13_ROOT=root)
    status = subprocess.run(command + ["test_debian13"], env=env).returncode
    print(f"debian13: whole run {time.monotonic() - started:.1f} s", flush=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
