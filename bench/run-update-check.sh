#!/usr/bin/env bash
# The update check's cost, in one run inside the workspace sandbox
# (bench/update_check.py has the details):
#  1. exec -> workspace painted of the AppImage-kind client whose feed answers
#     "no newer version" after 2 s, against the same sources packed the same
#     way with package kind none (no check at all), alternating, fresh and
#     reused profiles (bench/startup.py's measurement);
#  2. VmHWM of the UI process and of its tree while a 100 MiB release is
#     downloaded, verified and installed, with the figures before it.
# Needs root (the workspace sandbox). Takes about five minutes after the builds.
#   bench/run-update-check.sh [--runs N]   (default 7 per program and profile)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
runs=7
[[ ${1:-} == --runs ]] && runs=$2
build_targets bench-paint-probe
out=$results/update-check
mkdir -p "$out"
# Both AppImages and the throw-away key, with the e2e tests' helpers.
built=$(python3 "$repo/bench/update_check.py" build "$build" "$out")
field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$built" "$1"; }
{
  machine_facts
  "$repo/scripts/sandbox" --display=xvfb -- python3 "$repo/bench/update_check.py" measure \
    --check "$(field check)" --no-check "$(field no-check)" --key "$(field key)" \
    --probe "$build/bench/bench-paint-probe" --runs "$runs" --out "$out"
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
} 2>&1 | tee "$results/update-check.txt"
