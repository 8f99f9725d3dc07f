#!/usr/bin/env python3
"""Start-up benchmark: exec -> first paint, exec -> workspace painted, and the
memory of the whole process tree, for several programs in one run.

Runs inside the workspace sandbox (scripts/sandbox --display=xvfb), which
serves https://app.tavik.app/ and logs every request with its arrival time on
the monotonic clock; bench/run-startup.sh and bench/run-accel-policy.sh start
it. Every figure is measured from the moment just before the program is
started (time.monotonic(), the clock of the server's log and of the probe):

  first paint      the X screen shows web content in the program's window
                   (bench-paint-probe; see its header for the rule)
  painted          the demo workspace's "/painted" request reaches the server
                   (the page sends it after two animation frames)
  PSS              the sum of Pss in /proc/PID/smaps_rollup over the program
                   and every process below it (web and network processes),
                   three seconds after "painted"
  tree resident    at the same moment, the physical pages resident in any
                   process of the tree, each counted once (from pagemap):
                   the PSS the tree would have if no other process shared
                   its pages. PSS splits a shared page among all processes
                   that map it, also those outside the tree: another GTK or
                   WebKit program on the machine (a test run, say) lowers a
                   program's PSS by tens of MiB. Each run also records
                   whether pages of WebKit's libraries were shared with a
                   program outside the tree; "PSS alone" is the median PSS of
                   the runs where they were not.

The programs take turns within each round, and the order flips every round,
so a slow phase of the machine hits both alike. "fresh" runs get a new home
(new XDG folders, so an empty web profile); "reused" runs share one home per
program, warmed by one run that is not counted.
"""

import argparse
import array
import collections
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

# The process-tree helpers the end-to-end tests use to end programs by PID.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from process_tree import descendants, stop_tree  # noqa: E402

PSS_DELAY_SECONDS = 3.0
PAINTED_TIMEOUT_SECONDS = 30.0
EXIT_TIMEOUT_SECONDS = 10.0
# Lets the previous run's processes and their files settle before the next one.
PAUSE_SECONDS = 0.5


def control_log(since):
    base = os.environ["TAVIK_SANDBOX_CONTROL"]
    with urllib.request.urlopen(f"{base}/log?since={since}", timeout=10) as response:
        return json.load(response)


def log_length():
    return len(control_log(0))


def wait_painted(since, process):
    deadline = time.monotonic() + PAINTED_TIMEOUT_SECONDS
    while time.monotonic() < deadline:
        for entry in control_log(since):
            if entry["host"] == "app.tavik.app" and entry["path"] == "/painted":
                return entry["time"]
        if process.poll() is not None:
            raise RuntimeError(f"the program exited with status {process.returncode}")
        time.sleep(0.02)
    raise RuntimeError("no /painted request within the time-out")


def process_name(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def memory(pid):
    """Pss and its parts in KiB, from smaps_rollup."""
    values = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        key, _, rest = line.partition(":")
        if key in ("Pss", "Pss_Anon", "Pss_File", "Pss_Shmem", "Rss"):
            values[key] = int(rest.split()[0])
    return values


def tree_memory(pid):
    processes = []
    for member in [pid] + descendants(pid):
        try:
            processes.append({"pid": member, "name": process_name(member), **memory(member)})
        except OSError:
            continue
    return processes


# WebKit's own libraries: pages of these shared with a process outside the
# tree mean another WebKit program was running on the machine.
WEBKIT_LIBRARIES = ("libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so")
# A few dozen pages are counted apart even in a machine running nothing else
# (large folios, a helper that is just exiting); another WebKit program
# shares tens of MiB.
ALONE_LIMIT_KIB = 4096


def resident_frames(pid):
    """Physical frame numbers of the pages resident in pid's mappings, one per
    mapping page, and those of them in WebKit's libraries (root reads the
    frame numbers from pagemap)."""
    frames, webkit = [], []
    ranges = []
    current = None
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        fields = line.split()
        if "-" in fields[0] and not fields[0].endswith(":"):
            start, end = (int(x, 16) for x in fields[0].split("-"))
            path = fields[5] if len(fields) > 5 else ""
            current = (start, end, any(library in path for library in WEBKIT_LIBRARIES))
        elif fields[0] == "Rss:" and current and int(fields[1]) > 0:
            ranges.append(current)
    page = os.sysconf("SC_PAGE_SIZE")
    with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for start, end, is_webkit in ranges:
            pagemap.seek(start // page * 8)
            entries = array.array("Q")
            entries.frombytes(pagemap.read((end - start) // page * 8))
            # Bit 63: present; bits 0-54: the frame number.
            present = [e & ((1 << 55) - 1) for e in entries if e >> 63]
            frames.extend(present)
            if is_webkit:
                webkit.extend(present)
    return frames, webkit


def tree_pages(pids):
    """(resident KiB, KiB of WebKit's libraries also mapped outside the tree).

    Resident: every physical page mapped by a process of the tree, counted
    once however many of them map it: the tree's PSS as it would be if no
    process outside the tree shared its pages. PSS divides a page among all
    processes that map it, so another WebKit program on the machine (a test
    run of another session, invisible from the sandbox's PID namespace)
    lowers it by tens of MiB; this figure does not move with them.
    The second figure says whether that happened: pages of WebKit's libraries
    that the kernel counts more mappings of (/proc/kpagecount) than the tree
    has. None when kpagecount cannot be read."""
    counts = collections.Counter()
    webkit_frames = set()
    for pid in pids:
        try:
            frames, webkit = resident_frames(pid)
        except OSError:
            continue
        counts.update(frames)
        webkit_frames.update(webkit)
    counts.pop(0, None)
    webkit_frames.discard(0)
    page_kib = os.sysconf("SC_PAGE_SIZE") // 1024
    try:
        with open("/proc/kpagecount", "rb") as kpagecount:
            descriptor = kpagecount.fileno()
            shared = sum(1 for frame in webkit_frames
                         if int.from_bytes(os.pread(descriptor, 8, frame * 8), "little") > counts[frame])
    except OSError:
        return len(counts) * page_kib, None
    return len(counts) * page_kib, shared * page_kib


class Probe:
    def __init__(self, path):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("the paint probe did not start")

    def watch(self, pid):
        self.process.stdin.write(f"watch {pid}\n")
        words = self.process.stdout.readline().split()
        if len(words) != 6 or words[0] != "mapped":
            raise RuntimeError(f"paint probe: {' '.join(words) or 'no answer'}")
        return {"mapped": float(words[1]), "painted": float(words[3]), "earliest": float(words[5])}

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)


def environment(home):
    env = dict(os.environ)
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), XDG_DATA_HOME=str(home / ".local/share"),
               XDG_CACHE_HOME=str(home / ".cache"), XDG_STATE_HOME=str(home / ".local/state"))
    # The e2e tests' inspector would cost both programs time; it stays off.
    env.pop("WEBKIT_INSPECTOR_HTTP_SERVER", None)
    return env


def cpu_times():
    """(busy, total) jiffies of the whole machine; /proc/stat is not per namespace."""
    fields = [int(x) for x in Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:]]
    idle = fields[3] + fields[4]  # idle and iowait
    return sum(fields) - idle, sum(fields)


def run_once(program, home, probe, logs, label):
    since = log_length()
    log_file = open(logs / f"{label}.log", "wb")
    busy_before, total_before = cpu_times()
    t0 = time.monotonic()
    process = subprocess.Popen(program, env=environment(home), stdin=subprocess.DEVNULL, stdout=log_file,
                               stderr=subprocess.STDOUT)
    try:
        paint = probe.watch(process.pid)
        painted = wait_painted(since, process)
        busy_after, total_after = cpu_times()
        time.sleep(max(0.0, painted + PSS_DELAY_SECONDS - time.monotonic()))
        processes = tree_memory(process.pid)
        pids = [p["pid"] for p in processes]
        resident, webkit_shared = tree_pages(pids)
    finally:
        stop_tree(process, timeout=EXIT_TIMEOUT_SECONDS)
        log_file.close()
    return {
        "mapped_ms": (paint["mapped"] - t0) * 1000,
        "first_paint_ms": (paint["painted"] - t0) * 1000,
        "first_paint_earliest_ms": (paint["earliest"] - t0) * 1000,
        "painted_ms": (painted - t0) * 1000,
        "pss_kib": sum(p["Pss"] for p in processes),
        "tree_resident_kib": resident,
        "webkit_shared_outside_kib": webkit_shared,
        # How busy all cores were from exec to "painted", this program
        # included: other work on the machine shows here.
        "machine_busy_percent": 100 * (busy_after - busy_before) / max(1, total_after - total_before),
        "processes": processes,
    }


def summarise(runs):
    alone = [r["pss_kib"] for r in runs
             if r["webkit_shared_outside_kib"] is not None and r["webkit_shared_outside_kib"] < ALONE_LIMIT_KIB]

    def median(key):
        return statistics.median(r[key] for r in runs)

    by_name = {}
    for r in runs:
        for p in r["processes"]:
            by_name.setdefault(p["name"], []).append(p["Pss"])
    return {
        "runs": len(runs),
        "machine_busy_percent": median("machine_busy_percent"),
        "mapped_ms": median("mapped_ms"),
        "first_paint_ms": median("first_paint_ms"),
        "first_paint_earliest_ms": median("first_paint_earliest_ms"),
        "painted_ms": median("painted_ms"),
        "pss_mib": median("pss_kib") / 1024,
        "pss_min_mib": min(r["pss_kib"] for r in runs) / 1024,
        "tree_resident_mib": median("tree_resident_kib") / 1024,
        # PSS of the runs during which no other WebKit program shared WebKit's
        # libraries with the tree: what PSS is on a machine running only this.
        "pss_alone_mib": statistics.median(alone) / 1024 if alone else None,
        "runs_alone": len(alone),
        "pss_max_mib": max(r["pss_kib"] for r in runs) / 1024,
        "first_paint_range_ms": [min(r["first_paint_ms"] for r in runs), max(r["first_paint_ms"] for r in runs)],
        "painted_range_ms": [min(r["painted_ms"] for r in runs), max(r["painted_ms"] for r in runs)],
        "pss_by_process_mib": {name: statistics.median(v) / 1024 for name, v in sorted(by_name.items())},
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--probe", required=True, help="bench-paint-probe")
    parser.add_argument("--program", action="append", required=True, metavar="NAME=COMMAND",
                        help="a program to measure, its command split at spaces (give two or more)")
    parser.add_argument("--profiles", default="fresh,reused", help="fresh, reused or both (default)")
    parser.add_argument("--runs", type=int, default=7, help="counted runs per program and profile (default 7)")
    parser.add_argument("--out", required=True, help="folder for the results (results.json) and logs")
    args = parser.parse_args()

    programs = {}
    for item in args.program:
        name, _, command = item.partition("=")
        programs[name] = command.split()
    profiles = args.profiles.split(",")
    out = Path(args.out)
    logs = out / "logs"
    homes = Path(os.environ["TAVIK_SANDBOX_DIR"]) / "bench-homes"
    shutil.rmtree(logs, ignore_errors=True)
    logs.mkdir(parents=True)
    skeleton = Path(os.environ["HOME"])

    def new_home(label):
        home = homes / label
        shutil.copytree(skeleton, home, symlinks=True)
        return home

    probe = Probe(args.probe)
    results = {name: {profile: [] for profile in profiles} for name in programs}
    reused_homes = {}
    try:
        if "reused" in profiles:
            for name, command in programs.items():
                reused_homes[name] = new_home(f"{name}-reused")
                run_once(command, reused_homes[name], probe, logs, f"{name}-reused-warm-up")
                time.sleep(PAUSE_SECONDS)
        names = list(programs)
        for round_number in range(args.runs):
            order = names if round_number % 2 == 0 else names[::-1]
            for profile in profiles:
                for name in order:
                    label = f"{name}-{profile}-{round_number + 1}"
                    home = reused_homes[name] if profile == "reused" else new_home(label)
                    result = run_once(programs[name], home, probe, logs, label)
                    results[name][profile].append(result)
                    print(f"{label}: first paint {result['first_paint_ms']:.0f} ms, painted "
                          f"{result['painted_ms']:.0f} ms, PSS {result['pss_kib'] / 1024:.1f} MiB, resident "
                          f"{result['tree_resident_kib'] / 1024:.1f} MiB, WebKit library pages shared with other "
                          f"programs {result['webkit_shared_outside_kib']} KiB, machine busy "
                          f"{result['machine_busy_percent']:.0f}%", flush=True)
                    time.sleep(PAUSE_SECONDS)
    finally:
        probe.close()

    summary = {name: {profile: summarise(runs) for profile, runs in by_profile.items()}
               for name, by_profile in results.items()}
    (out / "results.json").write_text(json.dumps({"programs": {n: " ".join(c) for n, c in programs.items()},
                                                   "summary": summary, "runs": results}, indent=1))
    def figure(value, digits=1):
        return "n/a" if value is None else f"{value:.{digits}f}"

    print()
    print("| program | profile | first paint (ms) | workspace painted (ms) | PSS (MiB) | PSS, runs alone (MiB) "
          "| tree resident (MiB) |")
    print("|---|---|---|---|---|---|---|")
    for name in programs:
        for profile in profiles:
            s = summary[name][profile]
            print(f"| {name} | {profile} | {s['first_paint_ms']:.0f} | {s['painted_ms']:.0f} | {s['pss_mib']:.1f} "
                  f"| {figure(s['pss_alone_mib'])} ({s['runs_alone']} runs) | {s['tree_resident_mib']:.1f} |")
    if len(programs) >= 2:
        first, second = list(programs)[:2]
        print()
        print(f"Ratios {first} / {second}: ratio of the medians; in brackets the median of the ratios of the "
              "two runs of each round, which a slow phase of the machine affects less:")
        for profile in profiles:
            a, b = summary[first][profile], summary[second][profile]
            pairs = list(zip(results[first][profile], results[second][profile]))

            def paired(key):
                return statistics.median(x[key] / y[key] for x, y in pairs)

            alone = (a["pss_alone_mib"] / b["pss_alone_mib"]) if a["pss_alone_mib"] and b["pss_alone_mib"] else None
            print(f"  {profile}: first paint {a['first_paint_ms'] / b['first_paint_ms']:.2f} "
                  f"({paired('first_paint_ms'):.2f}), painted {a['painted_ms'] / b['painted_ms']:.2f} "
                  f"({paired('painted_ms'):.2f}), PSS {a['pss_mib'] / b['pss_mib']:.2f} ({paired('pss_kib'):.2f}), "
                  f"PSS alone {figure(alone, 2)}, tree resident {a['tree_resident_mib'] / b['tree_resident_mib']:.2f} "
                  f"({paired('tree_resident_kib'):.2f})")
            summary.setdefault("paired_ratios", {})[profile] = {
                key: paired(key) for key in ("first_paint_ms", "painted_ms", "pss_kib", "tree_resident_kib")}
        (out / "results.json").write_text(json.dumps({"programs": {n: " ".join(c) for n, c in programs.items()},
                                                       "summary": summary, "runs": results}, indent=1))
    busy = statistics.median(r["machine_busy_percent"] for by in results.values() for rs in by.values() for r in rs)
    print(f"Median share of all cores busy from exec to painted: {busy:.0f}%")
    print(f"\nResults: {out / 'results.json'}")


if __name__ == "__main__":
    sys.exit(main())
