#!/usr/bin/env python3
"""Second-launch benchmark: a second start of the client while it runs.

Runs inside the workspace sandbox (scripts/sandbox --display=xvfb), which
bench/run-second-launch.sh starts. One client runs on the demo workspace; a
small window of another program (xmessage) takes the focus before each
launch, and every other launch also minimises the client. Then the client's
executable is started again, and from just before that start
(time.monotonic(), CLOCK_MONOTONIC) are measured:

  exit     the second copy has ended (its status must be 0)
  active   the window manager names the running window active
           (_NET_ACTIVE_WINDOW, seen by bench-active-probe as it changes)

In the same run, and alternating with the launches, the floor
(bench-load-floor: the client's libraries loaded and GTK initialised, nothing
else) is started as often, exec to exit: what any process of ours costs
before it does anything, on this machine at this moment.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from harness import OtherWindow, Server, active_window, wait_until, window_hidden  # noqa: E402
from process_tree import stop_tree  # noqa: E402

SETTLE_SECONDS = 0.3


def percentile(values, fraction):
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, round(fraction * len(ordered) + 0.5) - 1))
    return ordered[index]


def summary(values):
    return {"median": statistics.median(values), "p95": percentile(values, 0.95), "min": min(values),
            "max": max(values)}


def timed_exit(command, env):
    """Milliseconds from just before exec to the end of the process, and its status."""
    started = time.monotonic()
    process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    _, raw_status = os.waitpid(process.pid, 0)
    ended = time.monotonic()
    process.returncode = os.waitstatus_to_exitcode(raw_status)
    errors = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    return (ended - started) * 1000, process.returncode, errors


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--launches", type=int, default=20)
    parser.add_argument("--out", type=Path, required=True)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    home = Path(os.environ["TAVIK_SANDBOX_DIR"]) / "homes" / "second-launch"
    shutil.copytree(os.environ["HOME"], home, symlinks=True, dirs_exist_ok=True)
    env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
               XDG_DATA_HOME=str(home / ".local/share"), XDG_CACHE_HOME=str(home / ".cache"),
               XDG_STATE_HOME=str(home / ".local/state"))
    server = Server()
    server.reset()
    log = open(args.out / "client.stderr", "wb")
    client = subprocess.Popen([args.client], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    other = None
    runs = []
    try:
        wait_until(lambda: server.requests(host="app.tavik.app", path="/painted"), 60, "the workspace")
        window = wait_until(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(client.pid)],
                                                   capture_output=True, text=True).stdout.split(), 30,
                            "the client's window")[0]
        other = OtherWindow()
        for launch in range(args.launches):
            minimised = launch % 2 == 0
            other.activate()
            if minimised:
                subprocess.run(["xdotool", "windowminimize", "--sync", window], check=True, timeout=10)
                wait_until(lambda: window_hidden(window), 10, "the client's window to be minimised")
            time.sleep(SETTLE_SECONDS)
            if active_window() == window:
                raise RuntimeError("the client's window is still active before the launch")

            floor_ms, floor_status, floor_errors = timed_exit([args.floor], env)
            if floor_status != 0:
                raise RuntimeError(f"the floor exited with status {floor_status}: {floor_errors}")

            probe = subprocess.Popen([args.probe, window], stdout=subprocess.PIPE, text=True)
            if probe.stdout.readline().strip() != "ready":
                raise RuntimeError("the probe did not start")
            started = time.monotonic()
            exit_ms, status, errors = timed_exit([args.client], env)
            exit_ms_check = exit_ms
            seen = probe.stdout.readline().strip()
            probe.wait(15)
            if status != 0 or errors:
                raise RuntimeError(f"the second copy exited with status {status}: {errors}")
            if probe.returncode != 0 or not seen:
                raise RuntimeError("the running window did not become active")
            active_ms = (float(seen) - started) * 1000
            run = {"launch": launch, "minimised": minimised, "exit_ms": exit_ms_check, "active_ms": active_ms,
                   "floor_exit_ms": floor_ms}
            runs.append(run)
            print(f"launch {launch + 1:2d} ({'minimised' if minimised else 'behind   '}): second copy exits "
                  f"{exit_ms:6.1f} ms, window active {active_ms:6.1f} ms; floor exits {floor_ms:6.1f} ms",
                  flush=True)
    finally:
        if other:
            other.stop()
        stop_tree(client)
        log.close()

    exits = [r["exit_ms"] for r in runs]
    actives = [r["active_ms"] for r in runs]
    floors = [r["floor_exit_ms"] for r in runs]
    result = {"exit_ms": summary(exits), "active_ms": summary(actives), "floor_exit_ms": summary(floors),
              "exit_over_floor": statistics.median(exits) / statistics.median(floors),
              "median_of_ratios": statistics.median(r["exit_ms"] / r["floor_exit_ms"] for r in runs),
              "runs": runs}
    (args.out / "results.json").write_text(json.dumps(result, indent=2))
    print()
    print(f"{'':28} {'median':>8} {'p95':>8} {'min':>8} {'max':>8}   target")
    for label, key, target in [("second copy: exec to exit", "exit_ms", "< 100 ms"),
                               ("exec to window active", "active_ms", "< 200 ms"),
                               ("floor: exec to exit", "floor_exit_ms", "")]:
        s = result[key]
        print(f"{label:28} {s['median']:8.1f} {s['p95']:8.1f} {s['min']:8.1f} {s['max']:8.1f}   {target}")
    print(f"second copy / floor (medians): {result['exit_over_floor']:.2f}x; "
          f"median of the per-launch ratios: {result['median_of_ratios']:.2f}x")


if __name__ == "__main__":
    main()
