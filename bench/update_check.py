#!/usr/bin/env python3
"""The update check's cost: start-up with the check in flight, and memory
while a large release downloads. bench/run-update-check.sh runs it.

  update_check.py build BUILD OUT
      Builds the two AppImages with the e2e module's helpers
      (tests/e2e/test_updates.py) and the same throw-away update key, and prints
      their paths: `check`, package kind AppImage (its own build folder,
      BUILD/updates-e2e/build, as the e2e tests use), and `no-check`, package
      kind none (BUILD itself), whose `start` returns at its first line (no
      release target for that kind) so no check ever runs. Both are started
      the same way, through the AppImage runtime and FUSE.

  update_check.py measure --check FILE --no-check FILE --probe PROBE --key KEY --out DIR [--runs N]
      Inside the workspace sandbox (scripts/sandbox --display=xvfb):
      1. bench/startup.py's measurement, the two programs alternating, fresh
         and reused profiles, while the product website answers the feed
         with "no newer version" after 2 s. Every run also records the feed
         requests it made (one for `check`, none for `no-check`) and when the
         feed request arrived.
      2. The AppImage-kind client offered a 100 MiB release: VmHWM and VmRSS of
         its UI process and of its whole process tree before the user installs
         (the workspace painted, the prompt shown) and, sampled every few
         milliseconds, from the click on "Install update" until the UI process
         execs the new file.
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(BENCH.parent / "tests" / "e2e"))
import startup  # noqa: E402
import test_updates  # noqa: E402
import update_build  # noqa: E402
from harness import Server, wait_until  # noqa: E402
from process_tree import descendants  # noqa: E402

FEED_DELAY_SECONDS = 2.0
RELEASE_BYTES = 100 * 1024 * 1024
SAMPLE_SECONDS = 0.005


def build(args):
    own = Path(args.build) / "updates-e2e"
    key = update_build.throwaway_key(own)
    out = Path(args.out)
    check = update_build.build_appimage(own / "build", out / "check", key)
    no_check = update_build.build_appimage(Path(args.build), out / "no-check", key, kind="")
    print(json.dumps({"check": str(check), "no-check": str(no_check), "key": str(key)}))


def client_pid(pid, timeout=30):
    """The client process below the AppImage runtime (it owns the window)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for candidate in [pid, *descendants(pid)]:
            if startup.process_name(candidate) == "tavik-desktop":
                return candidate
        time.sleep(0.001)
    raise RuntimeError("no client process below the AppImage runtime")


def status(pid):
    """VmHWM and VmRSS in KiB."""
    values = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, rest = line.partition(":")
        if key in ("VmHWM", "VmRSS"):
            values[key] = int(rest.split()[0])
    return values


def tree_status(pid):
    """{pid: (name, VmHWM, VmRSS)} over pid and every process below it."""
    found = {}
    for member in [pid, *descendants(pid)]:
        try:
            values = status(member)
            found[member] = (startup.process_name(member), values["VmHWM"], values["VmRSS"])
        except (OSError, KeyError):
            continue
    return found


def startup_part(args, server):
    # "No newer version" after 2 s: the check's request is in flight through
    # the whole start and ends without a dialog.
    feed = {"version": "0.1.2", "url": f"https://tavik.app{test_updates.RELEASE}", "signature": "s"}
    server.call("POST", "/website", {"path": test_updates.FEED, "body": json.dumps(feed),
                                     "delay": FEED_DELAY_SECONDS})

    watch = startup.Probe.watch
    startup.Probe.watch = lambda self, pid: watch(self, client_pid(pid))
    run_once = startup.run_once

    def run_and_count(program, home, probe, logs, label):
        since = startup.log_length()
        t0 = time.monotonic()
        result = run_once(program, home, probe, logs, label)
        feeds = [e for e in startup.control_log(since) if e["host"] == "tavik.app" and e["path"] == test_updates.FEED]
        result["feed_requests"] = len(feeds)
        result["feed_request_ms"] = (feeds[0]["time"] - t0) * 1000 if feeds else None
        print(f"{label}: {len(feeds)} feed request(s)"
              + (f", the first {result['feed_request_ms']:.0f} ms after exec" if feeds else ""), flush=True)
        return result

    startup.run_once = run_and_count
    sys.argv = ["startup.py", "--probe", args.probe, "--runs", str(args.runs), "--out", str(Path(args.out) / "startup"),
                "--program", f"check={args.check}", "--program", f"no-check={args.no_check}"]
    startup.main()

    results = json.loads((Path(args.out) / "startup" / "results.json").read_text())["runs"]
    print("\nFeed requests per run and exec -> feed request (ms, median):")
    for name, by_profile in results.items():
        for profile, runs in by_profile.items():
            arrivals = [r["feed_request_ms"] for r in runs if r["feed_request_ms"] is not None]
            print(f"  {name} {profile}: {[r['feed_requests'] for r in runs]}"
                  + (f", {statistics.median(arrivals):.0f}" if arrivals else ""))
    print("\nWorkspace painted, check / no check (target <= 1.02):")
    for profile in results["check"]:
        check, none = results["check"][profile], results["no-check"][profile]
        medians = statistics.median(r["painted_ms"] for r in check) / statistics.median(r["painted_ms"] for r in none)
        paired = statistics.median(a["painted_ms"] / b["painted_ms"] for a, b in zip(check, none))
        busy = statistics.median(r["machine_busy_percent"] for r in check + none)
        print(f"  {profile}: ratio of medians {medians:.3f}, median of per-round ratios {paired:.3f}, "
              f"machine busy {busy:.0f}% -> {'met' if max(medians, paired) <= 1.02 else 'NOT met'}")


def memory_part(args, server):
    folder = Path(tempfile.mkdtemp(prefix="update-memory-", dir=os.environ["TAVIK_SANDBOX_DIR"]))
    appimage = folder / "Tavik.AppImage"
    shutil.copy2(args.check, appimage)
    marker = folder / "started"
    release = folder / "release"
    with open(release, "wb") as file:
        header = f"#!/bin/sh\necho 1.4.0 > {marker}\nexit 0\n".encode()
        file.write(header)
        file.write(os.urandom(RELEASE_BYTES - len(header)))
    release.chmod(0o755)
    test_updates.KEY = Path(args.key)
    signature = test_updates.sign(release, "timestamp:1\tversion:1.4.0")
    feed = {"version": "1.4.0", "platforms": {"linux-x86_64-appimage": {
        "url": f"https://tavik.app{test_updates.RELEASE}", "signature": signature}}}
    server.call("POST", "/website", {"path": test_updates.FEED, "body": json.dumps(feed)})
    server.call("POST", "/website", {"path": test_updates.RELEASE, "file": str(release)})

    home = Path(os.environ["TAVIK_SANDBOX_DIR"]) / "bench-homes" / "update-memory"
    shutil.copytree(Path(os.environ["HOME"]), home, symlinks=True)
    with startup.started([str(appimage)], startup.environment(home), Path(args.out), "memory") as (process, since, _):
        ui = client_pid(process.pid)
        startup.wait_painted(since, process)
        prompt = wait_until(lambda: (test_updates.dialogs() or [None])[0], 60, "the update prompt")
        time.sleep(startup.PSS_DELAY_SECONDS)
        before = tree_status(process.pid)
        resident_before, _ = startup.tree_pages(list(before))
        release_since = startup.log_length()
        t0 = time.monotonic()
        test_updates.click_button(prompt, right=True)
        samples = 0
        last = before
        peak_tree_rss = sum(rss for _, _, rss in before.values())
        peak_ui_rss = before[ui][2]
        while time.monotonic() < t0 + 120:
            if startup.process_name(ui) != "tavik-desktop":
                break  # the restart: the UI process now runs the new file
            current = tree_status(process.pid)
            if ui not in current or current[ui][0] != "tavik-desktop":
                break
            last = current
            samples += 1
            peak_tree_rss = max(peak_tree_rss, sum(rss for _, _, rss in current.values()))
            peak_ui_rss = max(peak_ui_rss, current[ui][2])
            time.sleep(SAMPLE_SECONDS)
        ended = time.monotonic()
        wait_until(marker.exists, 60, "the new version to start")
        installed = appimage.read_bytes() == release.read_bytes()
        downloads = [e for e in startup.control_log(release_since)
                     if e["host"] == "tavik.app" and e["path"] == test_updates.RELEASE]

    mib = 1024
    print(f"\nMemory with a {RELEASE_BYTES / 2**20:.0f} MiB release ({RELEASE_BYTES} bytes), "
          f"{samples} samples over {(ended - t0) * 1000:.0f} ms from the click to the restart; "
          f"release requested {len(downloads)} time(s), installed: {installed}")
    print("| process | VmHWM before (MiB) | VmRSS before (MiB) | VmHWM at the last sample (MiB) "
          "| VmRSS at the last sample (MiB) |")
    print("|---|---|---|---|---|")
    for pid, (name, hwm, rss) in before.items():
        after = last.get(pid)
        print(f"| {name}{' (UI)' if pid == ui else ''} | {hwm / mib:.1f} | {rss / mib:.1f} | "
              + (f"{after[1] / mib:.1f} | {after[2] / mib:.1f} |" if after else "gone | gone |"))
    ui_before, ui_after = before[ui][1], last[ui][1]
    print(f"UI process peak (VmHWM): {ui_before / mib:.1f} MiB before, {ui_after / mib:.1f} MiB during the "
          f"download and installation: +{(ui_after - ui_before) / mib:.1f} MiB "
          f"({(ui_after - ui_before) * 1024 / RELEASE_BYTES:.2f} x the release); highest sampled VmRSS "
          f"{peak_ui_rss / mib:.1f} MiB")
    tree_before = sum(rss for _, _, rss in before.values())
    print(f"Tree: VmRSS summed {tree_before / mib:.1f} MiB before, highest sampled sum {peak_tree_rss / mib:.1f} MiB "
          f"(+{(peak_tree_rss - tree_before) / mib:.1f}); sum of the processes' VmHWM "
          f"{sum(h for _, h, _ in before.values()) / mib:.1f} -> {sum(h for _, h, _ in last.values()) / mib:.1f} MiB; "
          f"tree resident (pages counted once) before {resident_before / mib:.1f} MiB")
    (Path(args.out) / "memory.json").write_text(json.dumps({
        "release_bytes": RELEASE_BYTES, "ui_pid": ui, "before": before, "last_sample": last, "samples": samples,
        "click_to_restart_ms": (ended - t0) * 1000, "peak_tree_rss_kib": peak_tree_rss,
        "peak_ui_rss_kib": peak_ui_rss, "installed": installed, "release_requests": len(downloads)}, indent=1))


def measure(args):
    Path(args.out).mkdir(parents=True, exist_ok=True)
    server = Server()
    server.reset()
    if not args.skip_startup:
        startup_part(args, server)
    memory_part(args, server)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    building = commands.add_parser("build")
    building.add_argument("build")
    building.add_argument("out")
    measuring = commands.add_parser("measure")
    measuring.add_argument("--check", required=True)
    measuring.add_argument("--no-check", required=True)
    measuring.add_argument("--probe", required=True)
    measuring.add_argument("--key", required=True)
    measuring.add_argument("--out", required=True)
    measuring.add_argument("--runs", type=int, default=7)
    measuring.add_argument("--skip-startup", action="store_true", help="only the memory part")
    args = parser.parse_args()
    if args.command == "build":
        build(args)
    else:
        measure(args)


if __name__ == "__main__":
    sys.exit(main())
