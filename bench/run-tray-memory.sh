#!/usr/bin/env bash
# Tray memory: the client with its tray (a StatusNotifier host present) against
# the same client without a tray, alternating, fresh profiles. Needs root (the
# workspace sandbox). Takes about two minutes.
#   bench/run-tray-memory.sh [--runs N]   (default 7 per program)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
runs=7
[[ ${1:-} == --runs ]] && runs=$2
build_targets tavik-desktop bench-client-no-tray bench-paint-probe
mkdir -p "$results"
{
  machine_facts
  "$repo/scripts/sandbox" --display=xvfb -- python3 "$repo/bench/tray_memory.py" \
    --probe "$build/bench/bench-paint-probe" \
    --client "$build/tavik-desktop" --no-tray-client "$build/bench/bench-client-no-tray" \
    --runs "$runs" --out "$results/tray-memory"
} 2>&1 | tee "$results/tray-memory.txt"
