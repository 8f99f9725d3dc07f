#!/usr/bin/env python3
"""Start-up benchmark: exec -> first paint, exec -> workspace painted, and the
memory of the whole process tree, for several programs in one run; on request
also where the start's time goes and what the programs cost while idle.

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

With --breakdown SHIM the start is cut into parts, each also from exec:

  main()           the program's main() is entered: every library loaded,
                   relocated and initialised (SHIM, bench-main-clock,
                   preloaded; it notes the time and leaves the environment
                   so no child inherits it)
  web process      the first WebKitWebProcess below the program is seen
                   (/proc polled from a thread, about every 1.5 ms, until
                   "painted")
  window mapped    the window became viewable (bench-paint-probe)
  workspace request  the first request for https://app.tavik.app/ reaches
                   the server (its log), so "request -> painted" is the
                   workspace page's own load, parse and paint

With --rtt-ms LIST (e.g. 0,40) every program runs at each round-trip time
in turn, as its own line of the tables. 0 is the sandbox as it is: the
workspace host in /etc/hosts, the server on loopback. Any other value puts
bench/latency_proxy.py between the program and the server: the workspace
host leaves /etc/hosts, the proxy's DNS responder answers it after a round
trip with the proxy's own loopback address, and the proxy holds every chunk
half the round trip in each direction, the TCP handshake's round trip
included. The proxy's log adds, from exec:

  DNS              the first query for the workspace host leaves
  connect          the first connection to it is opened
  TLS done         that connection's handshake is done at the client (its
                   second flight leaves)
  connections      connections opened from exec to "painted"

The server's times (workspace request, painted) are then arrival times at
the far end: the client sent them half a round trip earlier.

With --idle-seconds S, after the memory the tree's CPU (run time of every
thread, schedstat) and wake-ups (voluntary and involuntary context switches
of every thread) are taken over S seconds, per second. --idle-minutes M then
leaves each program showing the workspace M minutes, once per profile, one
program at a time, and takes tree resident memory at the end and CPU and
wake-ups over the whole time and its last minute. --ratios FILE writes the
first / second program's ratios of every figure as JSON.

The programs take turns within each round, and the order flips every round,
so a slow phase of the machine hits both alike. "fresh" runs get a new home
(new XDG folders, so an empty web profile); "reused" runs share one home per
program, warmed by one run that is not counted.
"""

import argparse
import array
import collections
import contextlib
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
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


def first_request(since, host, path):
    """Arrival time of the first request for host and path logged after since."""
    for entry in control_log(since):
        if entry["host"] == host and entry["path"] == path:
            return entry["time"]
    return None


WORKSPACE_HOST = "app.tavik.app"


class Network:
    """The paths to the workspace server at each round-trip time: one
    latency proxy (bench/latency_proxy.py) per time above zero, each on a
    loopback address of its own with its DNS responder; use() points the
    sandbox's name lookup at the one a run needs."""

    def __init__(self, rtts, kbit, logs):
        self.hosts = Path("/etc/hosts").read_text()
        self.resolv = Path("/etc/resolv.conf").read_text()
        self.proxies, self.lanes = [], {}
        proxy = Path(__file__).resolve().parent / "latency_proxy.py"
        try:
            for index, rtt in enumerate(r for r in rtts if r > 0):
                address = f"127.0.0.{2 + index}"
                log, ready = logs / f"proxy-{rtt:g}ms.jsonl", logs / f"proxy-{rtt:g}ms.ready"
                command = [sys.executable, str(proxy), "--listen", f"{address}:443", "--target", "127.0.0.1:443",
                           "--rtt-ms", str(rtt), "--name", WORKSPACE_HOST, "--log", str(log),
                           "--ready-file", str(ready)] + (["--kbit", str(kbit)] if kbit else [])
                self.proxies.append(subprocess.Popen(command))
                deadline = time.monotonic() + 10
                while not ready.exists():
                    if self.proxies[-1].poll() is not None or time.monotonic() > deadline:
                        raise RuntimeError(f"the latency proxy for {rtt:g} ms did not start")
                    time.sleep(0.05)
                self.lanes[rtt] = (address, log)
        except BaseException:
            self.close()
            raise

    def use(self, rtt):
        """Name lookup as a run at rtt needs it: the workspace host in
        /etc/hosts (the sandbox's own files, bind-mounted) at 0, else from
        that proxy's DNS responder."""
        hosts, resolv = self.hosts, self.resolv
        if rtt in self.lanes:
            lines = []
            for line in self.hosts.splitlines():
                words = line.split()
                lines.append(" ".join(w for w in words if w != WORKSPACE_HOST) if WORKSPACE_HOST in words else line)
            hosts, resolv = "\n".join(lines) + "\n", f"nameserver {self.lanes[rtt][0]}\n"
        Path("/etc/hosts").write_text(hosts)
        Path("/etc/resolv.conf").write_text(resolv)

    def timings(self, rtt, t0, painted):
        """The proxy's figures for a run at rtt started at t0 (ms from t0)."""
        if rtt not in self.lanes:
            return {}
        dns, events = None, collections.defaultdict(dict)
        for line in self.lanes[rtt][1].read_text().splitlines():
            entry = json.loads(line)
            if entry["time"] < t0:
                continue
            if "dns" in entry:
                if entry["dns"] == WORKSPACE_HOST and dns is None:
                    dns = entry["time"]
            else:
                events[entry["conn"]][entry["event"]] = entry["time"]
        opened = sorted((e["accepted"], e) for e in events.values() if "accepted" in e and e["accepted"] <= painted)
        first = opened[0][1] if opened else {}
        return {"dns_ms": milliseconds(dns, t0), "connect_ms": milliseconds(first.get("accepted"), t0),
                "tls_ms": milliseconds(first.get("client_second"), t0), "connections": len(opened)}

    def close(self):
        Path("/etc/hosts").write_text(self.hosts)
        Path("/etc/resolv.conf").write_text(self.resolv)
        for proxy in self.proxies:
            proxy.terminate()
            proxy.wait(10)


# The web process's command name as the kernel keeps it (15 characters).
WEB_PROCESS_COMM = "WebKitWebProcess"[:15]
WEB_POLL_SECONDS = 0.001


class WebProcessWatch:
    """Notes when the first WebKitWebProcess below a program appears, by
    polling /proc from a thread: seen is the poll that found it, earliest the
    start of the poll before, which did not. Runs only until stop()."""

    def __init__(self, pid):
        self.pid = pid
        self.seen = self.earliest = None
        self.parents, self.outside = {}, set()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.poll, daemon=True)
        self.thread.start()

    def found(self):
        # A process outside the tree never enters it, so it is read once;
        # only the tree's own processes (whose name changes when they exec)
        # and new ones are read on every poll, which keeps a poll well under
        # a millisecond.
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in self.outside:
                continue
            pid = int(entry)
            try:
                stat = Path(f"/proc/{pid}/stat").read_text()
            except OSError:
                continue
            name, _, rest = stat.partition(" (")[2].rpartition(") ")
            self.parents[pid] = int(rest.split()[1])
            if pid == self.pid:
                continue
            ancestor = self.parents[pid]
            for _ in range(len(self.parents)):  # bounded: a reused PID could make a loop
                if ancestor == self.pid or ancestor not in self.parents or ancestor in self.outside:
                    break
                ancestor = self.parents[ancestor]
            if ancestor == self.pid:
                if name == WEB_PROCESS_COMM:
                    return True
            elif ancestor in self.outside or ancestor <= 1:
                self.outside.add(pid)
        return False

    def poll(self):
        while not self.stopping.is_set():
            before = time.monotonic()
            if self.found():
                self.seen = time.monotonic()
                return
            self.earliest = before
            time.sleep(WEB_POLL_SECONDS)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        return (self.seen, self.earliest) if self.seen is not None else (None, None)


def main_clock(path, pid):
    """(CLOCK_MONOTONIC seconds at which pid entered main(), the other lines):
    the shim writes one line per process that loaded it, so any line not of
    pid means it leaked into a child."""
    try:
        lines = path.read_text().splitlines()
    except OSError:
        return None, []
    mine = [float(line.split()[1]) for line in lines if line.split()[:1] == [str(pid)] and line.endswith(" main")]
    return (mine[0] if len(mine) == 1 else None), [line for line in lines if not line.endswith(" main")
                                                   or line.split()[0] != str(pid)]


def task_counters(pids):
    """Per thread of every process in pids: (CPU ns it has run, context
    switches voluntary + involuntary), keyed (pid, tid); and the utime+stime
    clock ticks of each process (threads that ended included), keyed pid.
    The run time comes from schedstat (ns), which ticks (10 ms) would round
    away in a few seconds of idling."""
    tasks, ticks = {}, {}
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rpartition(") ")[2].split()
            ticks[pid] = int(fields[11]) + int(fields[12])
            tids = os.listdir(f"/proc/{pid}/task")
        except (OSError, IndexError, ValueError):
            continue
        for tid in tids:
            try:
                run_ns = int(Path(f"/proc/{pid}/task/{tid}/schedstat").read_text().split()[0])
                switches = 0
                for line in Path(f"/proc/{pid}/task/{tid}/status").read_text().splitlines():
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        switches += int(line.split()[1])
            except (OSError, IndexError, ValueError):
                continue
            tasks[(pid, int(tid))] = (run_ns, switches)
    return tasks, ticks


def tree_task_counters(pid):
    """task_counters of pid and every process below it."""
    return task_counters([pid] + descendants(pid))


def idle_cost(pid, before, seconds):
    """CPU (ms per s) and wake-ups (context switches per s) of the tree of pid
    since the counters in before, taken seconds ago. A thread that started
    since counts from zero; one that ended in between is missing from the
    figures (its run time is still in the ticks figure)."""
    after_tasks, after_ticks = tree_task_counters(pid)
    before_tasks, before_ticks = before
    # Also by process name, to see which of the tree's processes wakes.
    by_name = collections.defaultdict(lambda: [0, 0])
    # And by thread name within each process, to see what in it wakes.
    by_thread = collections.defaultdict(lambda: [0, 0])
    for key, (ns, count) in after_tasks.items():
        ns0, count0 = before_tasks.get(key, (0, 0))
        name = process_name(key[0])
        for figures in (by_name[name], by_thread[f"{name}/{process_name(f'{key[0]}/task/{key[1]}')}"]):
            figures[0] += max(0, ns - ns0)
            figures[1] += max(0, count - count0)
    run_ns = sum(f[0] for f in by_name.values())
    switches = sum(f[1] for f in by_name.values())
    ticks = sum(max(0, t - before_ticks.get(p, 0)) for p, t in after_ticks.items())
    return {"idle_cpu_ms_per_s": run_ns / 1e6 / seconds, "idle_wakeups_per_s": switches / seconds,
            "idle_cpu_ticks_ms_per_s": ticks * 1000 / os.sysconf("SC_CLK_TCK") / seconds,
            "idle_seconds": seconds,
            "idle_by_process": {name: {"cpu_ms_per_s": ns / 1e6 / seconds, "wakeups_per_s": count / seconds}
                                for name, (ns, count) in sorted(by_name.items())},
            "idle_by_thread": {name: {"cpu_ms_per_s": ns / 1e6 / seconds, "wakeups_per_s": count / seconds}
                               for name, (ns, count) in sorted(by_thread.items()) if count}}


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


def milliseconds(moment, t0):
    return None if moment is None else (moment - t0) * 1000


def preloaded(env, shim, clock):
    """env with the main() clock shim preloaded (bench/main_clock.cpp)."""
    env["LD_PRELOAD"] = " ".join(x for x in (shim, env.get("LD_PRELOAD")) if x)
    env["TAVIK_BENCH_MAIN_CLOCK"] = str(clock)
    env["TAVIK_BENCH_MAIN_PARENT"] = str(os.getpid())
    return env


def check_main_clock(clock, pid):
    main_at, stray = main_clock(clock, pid)
    if stray:
        raise RuntimeError(f"the main() clock shim reached other processes: {clock}: {stray}")
    if main_at is None:
        raise RuntimeError(f"no main() time from the shim in {clock}")
    return main_at


@contextlib.contextmanager
def started(program, env, logs, label):
    """Starts program with its output in logs/label.log and yields (process,
    the server log's length before the start, the moment just before it);
    ends the program and everything below it on the way out."""
    since = log_length()
    with open(logs / f"{label}.log", "wb") as log_file:
        t0 = time.monotonic()
        process = subprocess.Popen(program, env=env, stdin=subprocess.DEVNULL, stdout=log_file,
                                   stderr=subprocess.STDOUT)
        try:
            yield process, since, t0
        finally:
            stop_tree(process, timeout=EXIT_TIMEOUT_SECONDS)


def run_once(program, home, probe, logs, label, shim=None, idle_seconds=0.0, network=None):
    """One start, measured. With shim (the main() clock library) it also takes
    the breakdown: main() reached and the web process seen; with idle_seconds
    the tree's CPU and wake-ups over that long, once memory is read; with
    network, (Network, round-trip time), over that path, with its timings."""
    clock = logs / f"{label}.main"
    clock.unlink(missing_ok=True)
    env = environment(home)
    if shim:
        env = preloaded(env, shim, clock)
    busy_before, total_before = cpu_times()
    web_seen = web_earliest = None
    idle, path = {}, {}
    if network:
        network[0].use(network[1])
    with started(program, env, logs, label) as (process, since, t0):
        web = WebProcessWatch(process.pid) if shim else None
        try:
            paint = probe.watch(process.pid)
            painted = wait_painted(since, process)
            busy_after, total_after = cpu_times()
            if web:
                web_seen, web_earliest = web.stop()
            request = first_request(since, WORKSPACE_HOST, "/")
            if network:
                path = network[0].timings(network[1], t0, painted)
            time.sleep(max(0.0, painted + PSS_DELAY_SECONDS - time.monotonic()))
            processes = tree_memory(process.pid)
            pids = [p["pid"] for p in processes]
            resident, webkit_shared = tree_pages(pids)
            if idle_seconds > 0:
                before = tree_task_counters(process.pid)
                idle_start = time.monotonic()
                time.sleep(idle_seconds)
                idle = idle_cost(process.pid, before, time.monotonic() - idle_start)
        finally:
            if web:
                web.stop()
    main_at = check_main_clock(clock, process.pid) if shim else None
    return {
        "main_ms": milliseconds(main_at, t0),
        "web_process_ms": milliseconds(web_seen, t0),
        "web_process_earliest_ms": milliseconds(web_earliest, t0),
        "mapped_ms": (paint["mapped"] - t0) * 1000,
        "first_paint_ms": (paint["painted"] - t0) * 1000,
        "first_paint_earliest_ms": (paint["earliest"] - t0) * 1000,
        **path,
        "request_ms": milliseconds(request, t0),
        "painted_ms": (painted - t0) * 1000,
        "request_to_painted_ms": None if request is None else (painted - request) * 1000,
        "pss_kib": sum(p["Pss"] for p in processes),
        "tree_resident_kib": resident,
        "webkit_shared_outside_kib": webkit_shared,
        # How busy all cores were from exec to "painted", this program
        # included: other work on the machine shows here.
        "machine_busy_percent": 100 * (busy_after - busy_before) / max(1, total_after - total_before),
        "processes": processes,
        **idle,
    }


LAST_MINUTE_SECONDS = 60.0


def run_long_idle(program, home, probe, logs, label, minutes):
    """The program left showing the workspace for minutes: its tree resident
    memory then, and its CPU and wake-ups per second from three seconds after
    "painted" to the end and over the last minute of it."""
    with started(program, environment(home), logs, label) as (process, since, t0):
        probe.watch(process.pid)
        painted = wait_painted(since, process)
        end = painted + minutes * 60
        time.sleep(max(0.0, painted + PSS_DELAY_SECONDS - time.monotonic()))
        whole = tree_task_counters(process.pid)
        whole_start = time.monotonic()
        last_start = max(whole_start, end - LAST_MINUTE_SECONDS)
        time.sleep(max(0.0, last_start - time.monotonic()))
        last = tree_task_counters(process.pid)
        last_start = time.monotonic()
        time.sleep(max(0.0, end - time.monotonic()))
        over_last = idle_cost(process.pid, last, time.monotonic() - last_start)
        over_whole = idle_cost(process.pid, whole, time.monotonic() - whole_start)
        processes = tree_memory(process.pid)
        resident, _ = tree_pages([p["pid"] for p in processes])
        # Each process's mappings then, to tell where a difference lies.
        for entry in processes:
            try:
                text = Path(f"/proc/{entry['pid']}/smaps").read_text()
            except OSError:
                continue
            (logs / f"{label}-{entry['name']}-{entry['pid']}.smaps").write_text(text)
    return {"minutes": minutes, "painted_ms": (painted - t0) * 1000, "tree_resident_kib": resident,
            "pss_kib": sum(p["Pss"] for p in processes), "processes": processes,
            "cpu_ms_per_s": over_whole["idle_cpu_ms_per_s"], "wakeups_per_s": over_whole["idle_wakeups_per_s"],
            "last_minute_cpu_ms_per_s": over_last["idle_cpu_ms_per_s"],
            "last_minute_wakeups_per_s": over_last["idle_wakeups_per_s"],
            "by_process": over_whole["idle_by_process"], "last_minute_by_process": over_last["idle_by_process"]}


# Every figure of the tables and the ratios: (name, key in a run's results,
# unit, divisor from the run's unit to the printed one).
BREAKDOWN = [("main", "main_ms"), ("web_process", "web_process_ms"), ("window_mapped", "mapped_ms"),
             ("first_paint", "first_paint_ms"), ("dns", "dns_ms"), ("connect", "connect_ms"),
             ("tls_done", "tls_ms"), ("workspace_request", "request_ms"),
             ("workspace_painted", "painted_ms"), ("request_to_painted", "request_to_painted_ms")]
FIGURES = ([(name, key, "ms", 1) for name, key in BREAKDOWN] +
           [("pss", "pss_kib", "mib", 1024), ("tree_resident", "tree_resident_kib", "mib", 1024),
            ("idle_cpu", "idle_cpu_ms_per_s", "ms_per_s", 1), ("idle_wakeups", "idle_wakeups_per_s", "per_s", 1)])
LONG_FIGURES = [("tree_resident", "tree_resident_kib", "mib", 1024), ("cpu", "cpu_ms_per_s", "ms_per_s", 1),
                ("wakeups", "wakeups_per_s", "per_s", 1),
                ("cpu_last_minute", "last_minute_cpu_ms_per_s", "ms_per_s", 1),
                ("wakeups_last_minute", "last_minute_wakeups_per_s", "per_s", 1)]


def spread(runs, key, divisor=1):
    """[median, min, max] of key over the runs that have it, or None."""
    values = [r[key] / divisor for r in runs if r.get(key) is not None]
    return [statistics.median(values), min(values), max(values)] if values else None


def ratios(first_runs, second_runs, key):
    """(ratio of the medians, median of the per-round ratios); None where a
    figure is missing or the second program's is zero."""
    a, b = spread(first_runs, key), spread(second_runs, key)
    medians = a[0] / b[0] if a and b and b[0] else None
    pairs = [x[key] / y[key] for x, y in zip(first_runs, second_runs)
             if x.get(key) is not None and y.get(key)]
    return medians, (statistics.median(pairs) if pairs else None)


def summarise(runs):
    alone = [r["pss_kib"] for r in runs
             if r["webkit_shared_outside_kib"] is not None and r["webkit_shared_outside_kib"] < ALONE_LIMIT_KIB]

    def median(key):
        return statistics.median(r[key] for r in runs)

    idle_runs = [r for r in runs if "idle_by_process" in r]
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
        # Median idle CPU (ms/s) and wake-ups (/s) of each kind of process.
        "idle_by_process": {
            name: [statistics.median(r["idle_by_process"].get(name, {}).get(key, 0) for r in idle_runs)
                   for key in ("cpu_ms_per_s", "wakeups_per_s")]
            for name in sorted({n for r in idle_runs for n in r["idle_by_process"]})},
        # [median, min, max] of every figure, in the unit its name ends with.
        "spread": {f"{name}_{unit}": spread(runs, key, divisor) for name, key, unit, divisor in FIGURES},
    }


def figure(value, digits=1):
    return "n/a" if value is None else f"{value:.{digits}f}"


def with_range(values, digits=0):
    """median (min-max)"""
    if values is None:
        return "n/a"
    return f"{values[0]:.{digits}f} ({values[1]:.{digits}f}\u2013{values[2]:.{digits}f})"


def table(header, rows, fixed=2):
    """A Markdown table without the columns (after the first fixed) that have
    no figure in any row."""
    keep = [i for i in range(len(header)) if i < fixed or any(row[i] != "n/a" for row in rows)]
    print("| " + " | ".join(header[i] for i in keep) + " |")
    print("|" + "---|" * len(keep))
    for row in rows:
        print("| " + " | ".join(row[i] for i in keep) + " |")


def print_run(label, result):
    parts = [f"{title} {figure(result.get(key), 0)}" for title, key in (
        ("main", "main_ms"), ("web process", "web_process_ms"), ("mapped", "mapped_ms"),
        ("first paint", "first_paint_ms"), ("DNS", "dns_ms"), ("connect", "connect_ms"), ("TLS done", "tls_ms"),
        ("request", "request_ms"), ("painted", "painted_ms"))
        if result.get(key) is not None]
    opened = f", {result['connections']} connection(s)" if result.get("connections") is not None else ""
    idle = (f", idle CPU {result['idle_cpu_ms_per_s']:.2f} ms/s, {result['idle_wakeups_per_s']:.0f} wake-ups/s"
            if "idle_cpu_ms_per_s" in result else "")
    print(f"{label}: {', '.join(parts)} ms{opened}, PSS {result['pss_kib'] / 1024:.1f} MiB, resident "
          f"{result['tree_resident_kib'] / 1024:.1f} MiB{idle}, WebKit library pages shared with other "
          f"programs {result['webkit_shared_outside_kib']} KiB, machine busy "
          f"{result['machine_busy_percent']:.0f}%", flush=True)


def ratio_figures(first_runs, second_runs, first, second, figures, prefix=""):
    """The JSON entries of one profile's ratios, first / second."""
    entries = {}
    for name, key, unit, divisor in figures:
        a, b = spread(first_runs, key, divisor), spread(second_runs, key, divisor)
        if a is None and b is None:
            continue
        medians, paired = ratios(first_runs, second_runs, key)
        def rounded(value, digits):
            return None if value is None else round(value, digits)

        entries[prefix + name] = {"ratio": rounded(medians, 3), "paired": rounded(paired, 3),
                                  f"{first}_{unit}": a and [rounded(v, 2) for v in a],
                                  f"{second}_{unit}": b and [rounded(v, 2) for v in b]}
    return entries


def compare(names, results, long_idle, profiles, idle_minutes, summary):
    """Prints the first program's ratios to each of the others and returns
    them as the ratios document has them: first / second under the
    profiles' names, first / any further one under "against"."""
    first, second = names[:2]
    document = {}
    for profile in profiles:
        document[profile] = ratio_figures(results[first][profile], results[second][profile], first, second,
                                          FIGURES)
        if idle_minutes > 0:
            document[profile].update(ratio_figures(
                [long_idle[first][profile]], [long_idle[second][profile]], first, second, LONG_FIGURES,
                prefix=f"idle_{idle_minutes:g}_min_"))
        summary.setdefault("paired_ratios", {}).setdefault(first, {})[profile] = {
            key: ratios(results[first][profile], results[second][profile], key)[1]
            for key in ("first_paint_ms", "painted_ms", "pss_kib", "tree_resident_kib")}
    # Further programs (the floor with more of what the client does) are
    # compared with the first program too.
    for other in names[2:]:
        document.setdefault("against", {})[other] = {
            profile: ratio_figures(results[first][profile], results[other][profile], first, other, FIGURES)
            for profile in profiles}
    for other in names[1:]:
        by_profile = document if other == second else document["against"][other]
        print()
        print(f"Ratios {first} / {other}: ratio of the medians; in brackets the median of the ratios of the "
              "two runs of each round, which a slow phase of the machine affects less:")
        table(["figure"] + profiles,
              [[name.replace("_", " ")] + [
                  f"{figure(by_profile[p][name]['ratio'], 2)} ({figure(by_profile[p][name]['paired'], 2)})"
                  if name in by_profile[p] else "n/a" for p in profiles]
               for name in by_profile[profiles[0]]], fixed=1)
    return document


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--probe", required=True, help="bench-paint-probe")
    parser.add_argument("--program", action="append", required=True, metavar="NAME=COMMAND",
                        help="a program to measure, its command split at spaces (give two or more)")
    parser.add_argument("--profiles", default="fresh,reused", help="fresh, reused or both (default)")
    parser.add_argument("--runs", type=int, default=7, help="counted runs per program and profile (default 7)")
    parser.add_argument("--out", required=True, help="folder for the results (results.json) and logs")
    parser.add_argument("--breakdown", metavar="SHIM",
                        help="also take main() reached (preloading SHIM, libbench-main-clock.so) and the web "
                             "process's start")
    parser.add_argument("--idle-seconds", type=float, default=0.0,
                        help="after the memory, measure the tree's CPU and wake-ups over this long (default: not)")
    parser.add_argument("--idle-minutes", type=float, default=0.0,
                        help="then leave each program showing the workspace this long, once per profile "
                             "(default: not)")
    parser.add_argument("--ratios", metavar="FILE",
                        help="write the first program's ratios to the second (and, under \"against\", to any "
                             "further one) here as JSON")
    parser.add_argument("--machine", default="", help="the machine's facts, for --ratios")
    parser.add_argument("--rtt-ms", metavar="LIST",
                        help="run every program at each of these round-trip times to the workspace (ms, comma "
                             "separated; 0: loopback as it is), through bench/latency_proxy.py")
    parser.add_argument("--kbit", type=float, default=0,
                        help="with --rtt-ms, also cap each direction of each connection at this rate (kbit/s)")
    args = parser.parse_args()

    base_programs = {}
    for item in args.program:
        name, _, command = item.partition("=")
        base_programs[name] = command.split()
    # Each program at each round-trip time is a program of its own here,
    # "NAME@RTTms"; without --rtt-ms the names stay as given.
    rtts = [float(x) for x in args.rtt_ms.split(",")] if args.rtt_ms else [None]
    programs, lane_of, base_of = {}, {}, {}
    for rtt in rtts:
        for name, command in base_programs.items():
            variant = name if rtt is None else f"{name}@{rtt:g}ms"
            programs[variant], lane_of[variant], base_of[variant] = command, rtt, name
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

    network = Network([r for r in rtts if r is not None], args.kbit, logs) if args.rtt_ms else None
    probe = Probe(args.probe)
    results = {name: {profile: [] for profile in profiles} for name in programs}
    long_idle = {name: {} for name in programs}
    reused_homes = {}
    names = list(programs)
    # Only what was asked for: other benchmarks wrap run_once with the five
    # arguments alone.
    extra = {key: value for key, value in (("shim", args.breakdown), ("idle_seconds", args.idle_seconds)) if value}

    def over(name):
        return {"network": (network, lane_of[name])} if network else {}

    try:
        if "reused" in profiles:
            # One reused home per program, whatever the round-trip time.
            for name in base_programs:
                variant = next(v for v in names if base_of[v] == name)
                reused_homes[name] = new_home(f"{name}-reused")
                run_once(programs[variant], reused_homes[name], probe, logs, f"{name}-reused-warm-up",
                         **over(variant))
                time.sleep(PAUSE_SECONDS)
        for round_number in range(args.runs):
            order = names if round_number % 2 == 0 else names[::-1]
            for profile in profiles:
                for name in order:
                    label = f"{name}-{profile}-{round_number + 1}"
                    home = reused_homes[base_of[name]] if profile == "reused" else new_home(label)
                    result = run_once(programs[name], home, probe, logs, label, **extra, **over(name))
                    results[name][profile].append(result)
                    print_run(label, result)
                    time.sleep(PAUSE_SECONDS)
        if args.idle_minutes > 0:
            # One program at a time, in the order A B B A over the profiles,
            # so that a drift of the machine's load hits both alike.
            for index, profile in enumerate(profiles):
                for name in (names if index % 2 == 0 else names[::-1]):
                    label = f"{name}-{profile}-idle"
                    home = reused_homes[base_of[name]] if profile == "reused" else new_home(label)
                    if network:
                        network.use(lane_of[name])
                    result = run_long_idle(programs[name], home, probe, logs, label, args.idle_minutes)
                    long_idle[name][profile] = result
                    print(f"{label}: after {args.idle_minutes:g} min tree resident "
                          f"{result['tree_resident_kib'] / 1024:.1f} MiB, CPU {result['cpu_ms_per_s']:.2f} ms/s, "
                          f"{result['wakeups_per_s']:.0f} wake-ups/s (last minute "
                          f"{result['last_minute_cpu_ms_per_s']:.2f} ms/s, "
                          f"{result['last_minute_wakeups_per_s']:.0f}/s); by process: " + ", ".join(
                              f"{process} {f['cpu_ms_per_s']:.2f} ms/s {f['wakeups_per_s']:.1f}/s"
                              for process, f in result["by_process"].items()), flush=True)
                    time.sleep(PAUSE_SECONDS)
    finally:
        probe.close()
        if network:
            network.close()

    summary = {name: {profile: summarise(runs) for profile, runs in by_profile.items()}
               for name, by_profile in results.items()}

    def save():
        document = {"programs": {n: " ".join(c) for n, c in programs.items()}, "summary": summary, "runs": results}
        if args.idle_minutes > 0:
            document["long_idle"] = long_idle
        (out / "results.json").write_text(json.dumps(document, indent=1))

    save()

    print()
    print("Breakdown, ms from exec: median (min\u2013max)")
    table(["program", "profile", "main()", "web process", "window mapped", "first paint", "DNS", "connect",
           "TLS done", "workspace request", "workspace painted", "request \u2192 painted"],
          [[name, profile] + [with_range(spread(results[name][profile], key)) for _, key in BREAKDOWN]
           for name in programs for profile in profiles])
    print()
    idle_title = f", idle over {args.idle_seconds:g} s from {PSS_DELAY_SECONDS:g} s after painted" \
        if args.idle_seconds > 0 else ""
    print(f"Memory {PSS_DELAY_SECONDS:g} s after painted{idle_title}: median (min\u2013max)")
    table(["program", "profile", "PSS (MiB)", "PSS, runs alone (MiB)", "tree resident (MiB)", "idle CPU (ms/s)",
           "idle wake-ups (/s)"],
          [[name, profile, with_range(spread(results[name][profile], "pss_kib", 1024), 1),
            f"{figure(summary[name][profile]['pss_alone_mib'])} ({summary[name][profile]['runs_alone']} runs)",
            with_range(spread(results[name][profile], "tree_resident_kib", 1024), 1),
            with_range(spread(results[name][profile], "idle_cpu_ms_per_s"), 2),
            with_range(spread(results[name][profile], "idle_wakeups_per_s"), 0)]
           for name in programs for profile in profiles])
    if args.idle_seconds > 0:
        print("Idle by process, medians (ms/s CPU, wake-ups/s):")
        for name in programs:
            for profile in profiles:
                print(f"  {name} {profile}: " + ", ".join(
                    f"{process} {cpu:.2f}, {wakeups:.1f}"
                    for process, (cpu, wakeups) in summary[name][profile]["idle_by_process"].items()))
    if args.idle_minutes > 0:
        print()
        print(f"After {args.idle_minutes:g} minutes showing the workspace (one run each); CPU and wake-ups from "
              f"{PSS_DELAY_SECONDS:g} s after painted, and over the last minute:")
        table(["program", "profile", "tree resident (MiB)", "CPU (ms/s)", "wake-ups (/s)", "CPU, last minute (ms/s)",
               "wake-ups, last minute (/s)"],
              [[name, profile] + [figure(long_idle[name][profile][key] / divisor, 1 if unit == "mib" else 2)
                                  for _, key, unit, divisor in LONG_FIGURES]
               for name in programs for profile in profiles])

    if len(base_programs) >= 2:
        document = {"measured": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
                    "machine": args.machine, "runs": args.runs}
        # Programs are compared at the same round-trip time only.
        for rtt in rtts:
            lane = [name for name in names if lane_of[name] == rtt]
            ratios_of_lane = compare(lane, results, long_idle, profiles, args.idle_minutes, summary)
            if rtt is None:
                document.update(ratios_of_lane)
            else:
                document.setdefault("rtt_ms", {})[f"{rtt:g}"] = ratios_of_lane
        save()
        if args.ratios:
            Path(args.ratios).write_text(json.dumps(document, indent=1) + "\n")
            print(f"Ratios: {args.ratios}")
    busy = statistics.median(r["machine_busy_percent"] for by in results.values() for rs in by.values() for r in rs)
    print(f"Median share of all cores busy from exec to painted: {busy:.0f}%")
    print(f"\nResults: {out / 'results.json'}")


if __name__ == "__main__":
    sys.exit(main())
