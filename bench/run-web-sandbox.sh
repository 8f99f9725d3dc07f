#!/usr/bin/env bash
# The web content sandbox: the client as it starts (probe, then web processes
# in bubblewrap namespaces with the D-Bus proxy) against the same client
# started with its internal no-sandbox marker (no probe, no sandbox),
# alternating, fresh and reused profiles. Needs root (the workspace sandbox).
# Takes about three minutes.
#   bench/run-web-sandbox.sh [--runs N]   (default 7 per side and profile)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
runs=7
[[ ${1:-} == --runs ]] && runs=$2
build_targets tavik-desktop bench-paint-probe
mkdir -p "$results"
{
  machine_facts
  echo "bubblewrap $(bwrap --version 2>&1 | awk '{print $2}'), $(xdg-dbus-proxy --version 2>&1)"
  # env execs the client, so the PID measured is the client's own.
  "$repo/scripts/sandbox" --display=xvfb -- python3 "$repo/bench/startup.py" \
    --probe "$build/bench/bench-paint-probe" \
    --program "sandbox=$build/tavik-desktop" \
    --program "no-sandbox=env TAVIK_NO_WEB_SANDBOX=1 $build/tavik-desktop" \
    --runs "$runs" --out "$results/web-sandbox"
} 2>&1 | tee "$results/web-sandbox.txt"
