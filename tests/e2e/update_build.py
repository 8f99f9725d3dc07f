#!/usr/bin/env python3
"""The AppImage that the update tests install over: this repository's client built with package kind
AppImage and a throw-away update key (kept beside the build, never the project's key).

usage: tests/e2e/update_build.py OWN

Builds into OWN/build and writes the AppImage to OWN/dist; CTest runs this before e2e_updates
(a fixture with a time limit of its own), and the test module calls the same functions, which cost
seconds once the build is up to date. Every step can be killed at any point and taken up again: the
key pair appears whole or not at all, the build is Ninja's (scripts/configure), and build-appimage
renames the finished file into place.
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]


def throwaway_key(own):
    """The update key pair under `own` (made once): returns the path without suffix."""
    folder = Path(own) / "key"
    key = folder / "test"
    if not (key.with_suffix(".pub").exists() and key.with_suffix(".key").exists()):
        folder.parent.mkdir(parents=True, exist_ok=True)
        made = Path(tempfile.mkdtemp(prefix=".key-", dir=folder.parent))
        subprocess.run(["minisign", "-G", "-W", "-p", str(made / "test.pub"), "-s", str(made / "test.key")],
                       check=True, capture_output=True, timeout=60)
        # A folder left by a run killed before this rename has only half a pair.
        if folder.exists():
            subprocess.run(["rm", "-rf", "--", str(folder)], check=True)
        os.rename(made, folder)
    return key


def build_appimage(build, out, key, kind="appimage"):
    """Configures `build` with package kind `kind` and the update key `key`, packs it into an AppImage
    in `out` and returns the file. bench/update_check.py builds its clients with this too."""
    subprocess.run([str(REPO_ROOT / "scripts/configure"), str(build), f"-DTAVIK_PACKAGE_KIND={kind}",
                    f"-DTAVIK_UPDATE_PUBKEY_FILE={key}.pub"], check=True, capture_output=True, timeout=600)
    any_kind = [] if kind == "appimage" else ["--any-kind"]
    result = subprocess.run([str(REPO_ROOT / "packaging/appimage/build-appimage"), *any_kind, str(build), str(out)],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"build-appimage failed:\n{result.stdout}\n{result.stderr}")
    (appimage,) = Path(out).glob("Tavik-*-linux-x64.AppImage")
    return appimage


def update_appimage(own):
    """The update tests' AppImage and key under `own`, built or brought up to date."""
    key = throwaway_key(own)
    return build_appimage(Path(own) / "build", Path(own) / "dist", key), key


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    appimage, _ = update_appimage(Path(sys.argv[1]))
    print(f"update_build: {appimage}")
