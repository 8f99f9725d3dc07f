#!/usr/bin/env bash
# Command round trip: windowAction through our command channel against the
# raw script-message-with-reply channel of bench-floor, alternating. Needs
# root (the workspace sandbox). Takes under a minute.
#   bench/run-command-rtt.sh [--rounds N]   (default 10 batches of 2,000 calls per program)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
rounds=10
[[ ${1:-} == --rounds ]] && rounds=$2
build_targets tavik-desktop bench-floor
mkdir -p "$results"
{
  machine_facts
  "$repo/scripts/sandbox" --display=xvfb -- python3 "$repo/bench/command_rtt.py" \
    --client "$build/tavik-desktop" --floor "$build/bench/bench-floor" \
    --rounds "$rounds" --out "$results/command-rtt"
} 2>&1 | tee "$results/command-rtt.txt"
