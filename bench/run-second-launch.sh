#!/usr/bin/env bash
# Second launch: a second start of the running client, exec to its exit and to
# the running window being active, against the floor (the client's libraries
# and GTK alone). Needs root (the workspace sandbox). Takes under a minute.
#   bench/run-second-launch.sh [--launches N]   (default 20)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
launches=20
[[ ${1:-} == --launches ]] && launches=$2
build_targets tavik-desktop bench-active-probe bench-load-floor
mkdir -p "$results"
{
  machine_facts
  "$repo/scripts/sandbox" --display=xvfb -- python3 "$repo/bench/second_launch.py" \
    --client "$build/tavik-desktop" --probe "$build/bench/bench-active-probe" \
    --floor "$build/bench/bench-load-floor" --launches "$launches" --out "$results/second-launch"
} 2>&1 | tee "$results/second-launch.txt"
