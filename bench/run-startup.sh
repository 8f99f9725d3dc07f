#!/usr/bin/env bash
# Start-up: our client against the floor (bench-floor with the hardware
# acceleration policy our client picks here), alternating, fresh and reused
# profiles. Needs root (the workspace sandbox). Takes about three minutes.
#   bench/run-startup.sh [--runs N]   (default 7 per program and profile)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
runs=7
[[ ${1:-} == --runs ]] && runs=$2
build_targets tavik-desktop bench-floor bench-paint-probe
mkdir -p "$results"
{
  machine_facts
  # The client chooses policy NEVER where no render node exists, WebKit's
  # default elsewhere; the floor is given the same choice.
  floor_policy=never
  compgen -G '/dev/dri/renderD*' >/dev/null && floor_policy=default
  "$repo/scripts/sandbox" --display=xvfb -- python3 "$repo/bench/startup.py" \
    --probe "$build/bench/bench-paint-probe" \
    --program "client=$build/tavik-desktop" \
    --program "floor=$build/bench/bench-floor --policy=$floor_policy" \
    --runs "$runs" --out "$results/startup"
} 2>&1 | tee "$results/startup.txt"
