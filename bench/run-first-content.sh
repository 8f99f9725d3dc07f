#!/usr/bin/env bash
# First content: how soon the client's window shows anything of the launch
# page (its native opening state, drawn from the moment the window maps)
# against the bare engine's first paint (the floor), alternating, fresh and
# reused profiles, with the window-mapped time of each start. Needs root
# (the workspace sandbox). About three minutes with the defaults.
#   bench/run-first-content.sh [--runs N]   (default 5 counted runs per program and profile)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
runs=5
if (($#)); then
  [[ $1 == --runs && $# -eq 2 ]] || { echo "usage: $0 [--runs N]" >&2; exit 2; }
  runs=$2
fi
build_targets tavik-desktop bench-floor bench-paint-probe bench-main-clock
mkdir -p "$results"
{
  machine_facts
  floor_policy=never
  compgen -G '/dev/dri/renderD*' >/dev/null && floor_policy=default
  "$repo/scripts/sandbox" --display=xvfb -- python3 "$repo/bench/startup.py" \
    --probe "$build/bench/bench-paint-probe" \
    --program "client=$build/tavik-desktop" \
    --program "floor=$build/bench/bench-floor --policy=$floor_policy" \
    --breakdown "$build/bench/libbench-main-clock.so" \
    --runs "$runs" --out "$results/first-content"
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
} 2>&1 | tee "$results/first-content.txt"
