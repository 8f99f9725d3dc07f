# Shared by the bench/run-*.sh scripts: where things are, and the build.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVIK_BENCH_BUILD:-$repo/build}
results=$build/bench-results

# Builds only the targets a benchmark needs, in the normal (non-sanitizer) build.
build_targets() {
  "$repo/scripts/configure" "$build" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target "$@" >/dev/null
}

# The machine the figures come from, printed before each benchmark.
machine_facts() {
  echo "machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)), $(free -g | awk '/^Mem:/ {print $2}') GiB," \
    "GPU render node: $(ls /dev/dri/renderD* 2>/dev/null | xargs || true)$([[ -e /dev/dri ]] || echo none)," \
    "WebKitGTK $(pkg-config --modversion webkit2gtk-4.1), load average $(cut -d' ' -f1-3 /proc/loadavg)"
}
