#!/usr/bin/env bash
# WebKit's hardware acceleration policy: the floor with WebKit's default
# against the floor with policy NEVER, alternating, fresh profiles. Needs root
# (the workspace sandbox). Takes about a minute and a half.
#   bench/run-accel-policy.sh [--runs N]   (default 7 per policy)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
runs=7
[[ ${1:-} == --runs ]] && runs=$2
build_targets bench-floor bench-paint-probe
mkdir -p "$results"
{
  machine_facts
  "$repo/scripts/sandbox" --display=xvfb -- python3 "$repo/bench/startup.py" \
    --probe "$build/bench/bench-paint-probe" \
    --program "default=$build/bench/bench-floor --policy=default" \
    --program "never=$build/bench/bench-floor --policy=never" \
    --profiles fresh --runs "$runs" --out "$results/accel-policy"
} 2>&1 | tee "$results/accel-policy.txt"
