#!/usr/bin/env python3
"""Tray memory: the client with its tray shown by a StatusNotifier host against
the same client without a tray (bench-client-no-tray), alternating, in one run.

Runs inside the workspace sandbox (bench/run-tray-memory.sh starts it). A
stand-in StatusNotifierWatcher and host (the end-to-end tests' own) stay on the
session bus for the whole run, so every start of the client registers its item
with a host; the watcher's log shows that it did, and this script counts it.
The measurement itself is startup.py's: PSS of the process tree three seconds
after the workspace has painted.
"""

import argparse
import json
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.dont_write_bytecode = True
import harness  # noqa: E402
import test_tray  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--no-tray-client", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    harness.Settings.artifacts = out
    watcher = test_tray.StandIn("watcher")
    host = test_tray.StandIn("host")
    try:
        subprocess.run([sys.executable, str(HERE / "startup.py"), "--probe", args.probe,
                        "--program", f"tray={args.client}", "--program", f"no-tray={args.no_tray_client}",
                        "--profiles", "fresh", "--runs", str(args.runs), "--out", str(out)], check=True)
        events = watcher.events()
    finally:
        host.stop()
        watcher.stop()
    registered = [e for e in events if e["event"] == "item"]
    shown = {e["sender"] for e in events if e["event"] == "host-read" and e["value"]}
    print(f"Tray items registered: {len(registered)}, of which read a registered host: "
          f"{sum(1 for e in registered if e['sender'] in shown)}; tray runs: {args.runs}")
    results = json.loads((out / "results.json").read_text())
    results["tray_items_registered"] = len(registered)
    (out / "results.json").write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    sys.exit(main())
