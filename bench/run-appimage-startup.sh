#!/usr/bin/env bash
# Start-up of the AppImage against the same client binary started directly:
# exec -> first paint and exec -> workspace painted, with FUSE and with the
# extraction fallback (in a mount namespace where FUSE is refused), and the sizes
# of the file and its parts. Needs root (the workspace sandbox). Takes about
# five minutes.
#   bench/run-appimage-startup.sh [--runs N]   (default 7 per program and profile)
#
# Programs, taking turns in each round (bench/startup.py):
#   direct          the AppDir's usr/bin/tavik-desktop: the very files the image holds
#   appimage        the AppImage, mounted through FUSE
#   direct-no-fuse  direct, started through the wrapper that refuses FUSE
#   extracted       the AppImage through the same wrapper: the runtime extracts
# The first paint is watched on the window of the client process below the
# runtime. FUSE's cost is appimage / direct; the fallback's, extracted minus
# direct-no-fuse (the wrapper's own time cancels out).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
runs=7
[[ ${1:-} == --runs ]] && runs=$2
build_targets tavik-desktop tavik-desktop-client bench-paint-probe
out=$results/appimage-startup
mkdir -p "$out"
"$repo/packaging/appimage/build-appimage" --any-kind "$build" "$out" >/dev/null
appimage=$(ls "$out"/Tavik-*-linux-x64.AppImage)
appdir=$build/appimage/AppDir

# A mount namespace where FUSE is refused: /dev/null stands in for /dev/fuse,
# so the runtime's mount fails at once. One mount keeps the wrapper cheap
# (tests/e2e/test_appimage.py removes /dev/fuse altogether, at the price of
# rebuilding /dev).
no_fuse=$out/fuse-refused.sh
cat >"$no_fuse" <<'SCRIPT'
mount --bind /dev/null /dev/fuse && exec "$@"
SCRIPT
wrapper="unshare --mount --propagation private -- sh $no_fuse"

# The runtime alone: the same image with an AppRun that ends at once, against
# that AppRun started directly. What is left is mounting and unmounting, or
# extracting and removing, without the client's own noisy start.
rm -rf "$out/exit-at-once"
cp -a "$appdir" "$out/exit-at-once"
printf '#!/bin/sh\nexit 0\n' >"$out/exit-at-once/AppRun"
mksquashfs "$out/exit-at-once" "$out/exit-at-once.squashfs" -comp zstd -Xcompression-level 19 -root-owned -noappend \
  -no-progress -quiet >/dev/null
runtime=$(source "$build/packaging/appimage/appimage.env" && echo "$TAVIK_APPIMAGE_RUNTIME")
cat "$runtime" "$out/exit-at-once.squashfs" >"$out/exit-at-once.AppImage"
chmod 755 "$out/exit-at-once.AppImage"

# bench/startup.py, watching the client process below the runtime, then the
# AppImage's figures against the direct start.
driver=$out/appimage_startup.py
cat >"$driver" <<'PYTHON'
import json, statistics, subprocess, sys, time
from pathlib import Path
out, runs, *programs, probe, bench = sys.argv[1:]
sys.path.insert(0, bench)
import startup
from process_tree import descendants

# The window belongs to the client process, which the runtime starts: find it
# first (it appears within milliseconds; the paint comes hundreds later).
watch = startup.Probe.watch
def watch_client(self, pid):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for candidate in [pid, *descendants(pid)]:
            try:
                if Path(f"/proc/{candidate}/comm").read_text().strip() == "tavik-desktop":
                    return watch(self, candidate)
            except OSError:
                pass
        time.sleep(0.001)
    raise RuntimeError("no client process below the program")
startup.Probe.watch = watch_client

def runtime_alone(rounds=21):
    commands = {"AppRun directly": [f"{out}/exit-at-once/AppRun"],
                "AppImage, FUSE": [f"{out}/exit-at-once.AppImage"],
                "AppRun directly, FUSE refused": wrapper + [f"{out}/exit-at-once/AppRun"],
                "AppImage, extracted": wrapper + [f"{out}/exit-at-once.AppImage"]}
    times = {name: [] for name in commands}
    for round_number in range(rounds):
        for name, command in (list(commands.items()) if round_number % 2 == 0 else list(commands.items())[::-1]):
            t0 = time.monotonic()
            subprocess.run(command, check=True)
            times[name].append((time.monotonic() - t0) * 1000)
    median = {name: statistics.median(values) for name, values in times.items()}
    print(f"Runtime alone, exec to exit with an AppRun that ends at once ({rounds} rounds, medians): " +
          ", ".join(f"{name} {value:.1f} ms" for name, value in median.items()))
    print(f"  FUSE adds {median['AppImage, FUSE'] - median['AppRun directly']:.1f} ms, extracting adds "
          f"{median['AppImage, extracted'] - median['AppRun directly, FUSE refused']:.1f} ms", flush=True)

wrapper = programs[2].split("=", 1)[1].split()[:-1]
runtime_alone()

sys.argv = ["startup.py", "--probe", probe, "--runs", runs, "--out", out] + [a for p in programs for a in ("--program", p)]
startup.main()

results = json.loads((Path(out) / "results.json").read_text())["runs"]
print("\nAppImage against the same files started directly (median over the rounds of each round's pair):")
for profile in results["direct"]:
    def pairs(a, b, key):
        return list(zip((r[key] for r in results[a][profile]), (r[key] for r in results[b][profile])))
    for key, label in (("first_paint_ms", "first paint"), ("painted_ms", "workspace painted")):
        ratio = statistics.median(x / y for x, y in pairs("appimage", "direct", key))
        added = statistics.median(x - y for x, y in pairs("extracted", "direct-no-fuse", key))
        fuse_added = statistics.median(x - y for x, y in pairs("appimage", "direct", key))
        print(f"  {profile}, {label}: FUSE {ratio:.3f}x ({fuse_added:+.0f} ms); extracted {added:+.0f} ms "
              "against direct in the same namespace")
PYTHON

{
  machine_facts
  offset=$("$appimage" --appimage-offset)
  size=$(stat -c %s "$appimage")
  echo "sizes: AppImage $size bytes = runtime $offset + squashfs image $((size - offset));" \
    "AppDir $(du -sb "$appdir" | cut -f1) bytes; bundled: $(cd "$appdir/usr/lib/tavik-desktop" && stat -c '%n %s' *.so* | paste -sd, -)"
  "$repo/scripts/sandbox" --display=xvfb -- python3 "$driver" "$out" "$runs" \
    "direct=$appdir/usr/bin/tavik-desktop" "appimage=$appimage" \
    "direct-no-fuse=$wrapper $appdir/usr/bin/tavik-desktop" "extracted=$wrapper $appimage" \
    "$build/bench/bench-paint-probe" "$repo/bench"
} 2>&1 | tee "$results/appimage-startup.txt"
