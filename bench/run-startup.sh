#!/usr/bin/env bash
# Start-up: our client against the floor (bench-floor with the hardware
# acceleration policy our client picks here), alternating, fresh and reused
# profiles: where the time goes from exec to the workspace painted, memory,
# the idle cost with the workspace shown, and the ratios client / floor
# (also as JSON in bench-results/startup-ratios.json). Three more floors show
# what the engine itself charges for what the client adds: floor-sandbox runs
# web content in WebKit's sandbox; floor-launch also paints a one-file launch
# page that opens the workspace after two frames; floor-page paints the
# client's own launch page files instead, served and given the workspace URL
# the least way WebKit allows, connecting to the workspace early as the client
# does, with none of the client's code. Needs root (the
# workspace sandbox). Takes about 25 minutes with the defaults, plus ten times
# the minutes of --idle-minutes; with --rtt-ms, that many times again per
# round-trip time.
#   bench/run-startup.sh [--runs N] [--idle-seconds S] [--idle-minutes M] [--rtt-ms LIST [--kbit K]]
#                        [--also NAME=COMMAND ...]
#     --runs N          counted runs per program and profile (default 7)
#     --idle-seconds S  CPU and wake-ups over S seconds from 3 s after the
#                       workspace painted, in every run (default 3; 0: not)
#     --idle-minutes M  then one run per program and profile left showing
#                       the workspace M minutes (default: not)
#     --rtt-ms LIST     every program at each of these round-trip times to
#                       the workspace, e.g. 0,40 (bench/latency_proxy.py;
#                       0: loopback as it is; default: 0 only, no proxy)
#     --kbit K          with --rtt-ms, also cap each direction at K kbit/s
#     --also NAME=COMMAND  one more program to measure beside the others (an
#                       older build of the client, another browser's app
#                       window); its command is split at spaces
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
runs=7
idle_seconds=3
idle_minutes=0
network=()
also=()
while (($#)); do
  case $1 in
    --runs) runs=${2:?--runs needs a number} ;;
    --idle-seconds) idle_seconds=${2:?--idle-seconds needs a number} ;;
    --idle-minutes) idle_minutes=${2:?--idle-minutes needs a number} ;;
    --rtt-ms) network+=(--rtt-ms "${2:?--rtt-ms needs a list of times}") ;;
    --kbit) network+=(--kbit "${2:?--kbit needs a number}") ;;
    --also) also+=(--program "${2:?--also needs NAME=COMMAND}") ;;
    *)
      echo "usage: $0 [--runs N] [--idle-seconds S] [--idle-minutes M] [--rtt-ms LIST [--kbit K]] [--also NAME=COMMAND ...]" >&2
      exit 2
      ;;
  esac
  shift 2
done
build_targets tavik-desktop bench-floor bench-paint-probe bench-main-clock
mkdir -p "$results"
{
  facts=$(machine_facts)
  echo "$facts"
  # The client chooses policy NEVER where no render node exists, WebKit's
  # default elsewhere; the floor is given the same choice.
  floor_policy=never
  compgen -G '/dev/dri/renderD*' >/dev/null && floor_policy=default
  "$repo/scripts/sandbox" --display=xvfb -- python3 "$repo/bench/startup.py" \
    --probe "$build/bench/bench-paint-probe" \
    --program "client=$build/tavik-desktop" \
    --program "floor=$build/bench/bench-floor --policy=$floor_policy" \
    --program "floor-sandbox=$build/bench/bench-floor --policy=$floor_policy --sandbox" \
    --program "floor-launch=$build/bench/bench-floor --policy=$floor_policy --sandbox --launch-page" \
    --program "floor-page=$build/bench/bench-floor --policy=$floor_policy --sandbox --launch-files=$repo/launch --connect-early" \
    "${also[@]}" \
    --breakdown "$build/bench/libbench-main-clock.so" \
    --idle-seconds "$idle_seconds" --idle-minutes "$idle_minutes" \
    --ratios "$results/startup-ratios.json" --machine "$facts" \
    "${network[@]}" --runs "$runs" --out "$results/startup"
} 2>&1 | tee "$results/startup.txt"
