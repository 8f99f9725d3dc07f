#!/usr/bin/env python3
"""Command round trip: page -> channel -> (gate -> handler) -> reply -> page.

Runs inside the workspace sandbox (bench/run-command-rtt.sh starts it). Both
programs show the demo workspace page, whose test agent runs the code this
script queues through the server's control endpoint:

  client  window.__TAVIK_DESKTOP__.windowAction("minimize"): the bridge, the
          command channel's secret check and permission gate, the command
          handler (caller test, refusal) and the JSON reply; it rejects with
          "This system uses its own window controls", which is checked.
  floor   window.webkit.messageHandlers.bench.postMessage({...}) in
          bench-floor --echo-channel: a script message handler with reply
          that answers at once. This is the raw channel.

Each batch is 200 unmeasured calls, then N sequential calls (default 2,000)
timed in the page with performance.now() from before the first call to
after the last: the batch's mean per call is the figure. Single calls are
not timed: WebKit coarsens performance.now() to 1 ms here (the page reports
the step it sees), several times a round trip. Both programs run side by
side (fresh profiles) and take turns, batch by batch, with the order flipped
every round, so a busy moment of the machine hits both alike; the median of
the rounds' means is reported with their range.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

# The process-tree helpers the end-to-end tests use to end programs by PID.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from process_tree import stop_tree  # noqa: E402

WARM_UP_CALLS = 200
CALLS = {
    "client": 'window.__TAVIK_DESKTOP__.windowAction("minimize")',
    "floor": 'window.webkit.messageHandlers.bench.postMessage('
             '{ command: "desktop_window_action", args: { action: "minimize" } })',
}
PAGE_CODE = """
const call = () => %(call)s;
let errors = 0, firstError = null, errorType = null;
for (let i = 0; i < %(warm)d; i++) { try { await call(); } catch (e) {} }
const start = performance.now();
for (let i = 0; i < %(calls)d; i++) {
  try { await call(); } catch (e) {
    errors++;
    if (firstError === null) { firstError = String(e); errorType = typeof e; }
  }
}
const total = performance.now() - start;
let step = Infinity, last = performance.now();
for (let i = 0; i < 100000 && step === Infinity; i++) {
  const now = performance.now();
  if (now > last) step = now - last;
  last = now;
}
return { calls: %(calls)d, totalMs: total, meanMs: total / %(calls)d, errors, firstError, errorType,
         clockStepMs: step };
"""


def control(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(os.environ["TAVIK_SANDBOX_CONTROL"] + path, data=data, method=method)
    with urllib.request.urlopen(request, timeout=10) as response:
        return json.load(response)


def wait_report(since, match, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for item in control("GET", f"/reports?since={since}"):
            if match(item):
                return item
        time.sleep(0.1)
    raise RuntimeError(f"gave up waiting for {what}")


def start(name, command, home, logs):
    """Starts a program and waits for its workspace page; (process, page id)."""
    env = dict(os.environ)
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), XDG_DATA_HOME=str(home / ".local/share"),
               XDG_CACHE_HOME=str(home / ".cache"), XDG_STATE_HOME=str(home / ".local/state"))
    since = len(control("GET", "/reports"))
    log = open(logs / f"{name}.log", "wb")
    process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    log.close()
    try:
        load = wait_report(since, lambda i: i["host"] == "app.tavik.app" and i["report"].get("event") == "load"
                           and not i["report"].get("frame"), 60, f"the workspace page of {name}")
    except BaseException:
        stop_tree(process, timeout=10)
        raise
    return process, load["report"]["page"]


def batch(name, page, calls):
    since = len(control("GET", "/reports"))
    code = PAGE_CODE % {"call": CALLS[name], "warm": WARM_UP_CALLS, "calls": calls}
    command_id = control("POST", "/command", {"page": page, "code": code})["id"]
    result = wait_report(since, lambda i: i["report"].get("page") == page and i["report"].get("event") == "result"
                         and i["report"].get("command") == command_id, 120, f"the round trips of {name}")["report"]
    if not result.get("ok"):
        raise RuntimeError(f"{name}: the page's code failed: {result.get('error')}")
    value = result["value"]
    if name == "client" and (value["errors"] != value["calls"] or
                             value["firstError"] != "This system uses its own window controls" or
                             value["errorType"] != "string"):
        raise RuntimeError(f"client: windowAction did not reject with the window-controls text: {value}")
    if name == "floor" and value["errors"]:
        raise RuntimeError(f"floor: the raw channel failed: {value}")
    return value


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--client", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    out = Path(args.out)
    logs = out / "logs"
    shutil.rmtree(logs, ignore_errors=True)
    logs.mkdir(parents=True)
    homes = Path(os.environ["TAVIK_SANDBOX_DIR"]) / "bench-homes"
    programs = {"floor": [args.floor, "--echo-channel"], "client": [args.client]}
    results = {name: [] for name in programs}
    running = {}
    try:
        for name, command in programs.items():
            home = homes / f"rtt-{name}"
            shutil.copytree(os.environ["HOME"], home, symlinks=True)
            running[name] = start(name, command, home, logs)
        for round_number in range(args.rounds):
            order = list(programs) if round_number % 2 == 0 else list(programs)[::-1]
            for name in order:
                value = batch(name, running[name][1], args.calls)
                results[name].append(value)
                print(f"{name}-{round_number + 1}: {value['calls']} calls in {value['totalMs']:.0f} ms, mean "
                      f"{value['meanMs'] * 1000:.0f} us (page clock step {value['clockStepMs'] * 1000:.0f} us)",
                      flush=True)
    finally:
        for process, _ in running.values():
            stop_tree(process, timeout=10)

    summary = {name: {"rounds": len(runs),
                      "mean_us": statistics.median(r["meanMs"] for r in runs) * 1000,
                      "min_us": min(r["meanMs"] for r in runs) * 1000,
                      "max_us": max(r["meanMs"] for r in runs) * 1000,
                      "clock_step_us": min(r["clockStepMs"] for r in runs) * 1000}
               for name, runs in results.items()}
    (out / "results.json").write_text(json.dumps({"summary": summary, "runs": results}, indent=1))
    print()
    print("| channel | round trip, median of the rounds' means (us) | range of the rounds' means (us) |")
    print("|---|---|---|")
    for name in programs:
        s = summary[name]
        print(f"| {name} | {s['mean_us']:.0f} | {s['min_us']:.0f} to {s['max_us']:.0f} |")
    ratio = summary["client"]["mean_us"] / summary["floor"]["mean_us"]
    paired = statistics.median(c["meanMs"] / f["meanMs"] for c, f in zip(results["client"], results["floor"]))
    print(f"\nclient / floor (mean per call): {ratio:.2f}; median of the rounds' ratios: {paired:.2f}")
    print(f"Results: {out / 'results.json'}")


if __name__ == "__main__":
    sys.exit(main())
