#!/usr/bin/env bash
# The loopback sign-in receiver: callback latency over 1,000 fresh requests,
# then the cost of one request waiting idle for 30 seconds. No sandbox needed:
# everything is on 127.0.0.1 inside one process. Takes about two minutes.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build_targets bench-sign-in-callback
mkdir -p "$results"
{
  machine_facts
  "$build/bench/bench-sign-in-callback" latency --callbacks 1000
  "$build/bench/bench-sign-in-callback" idle --seconds 30
} 2>&1 | tee "$results/sign-in-callback.txt"
