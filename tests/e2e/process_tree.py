"""A program we started and the helper processes below it, ended by PID."""

import os
import signal
import subprocess
import time
from pathlib import Path


def start_time(pid):
    """The process's start time in clock ticks, or None once it is gone: with the
    PID it names one process even after the PID is reused."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def descendants(pid):
    """The PIDs of every process below pid."""
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry.name))
    found, pending = [], [pid]
    while pending:
        for child in children.get(pending.pop(), []):
            found.append(child)
            pending.append(child)
    return found


def engine_processes(client, program_name):
    """The client's descendants running the engine's program of that name."""
    found = []
    for pid in descendants(client.process.pid):
        try:
            program = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0]
        except OSError:
            continue
        if os.path.basename(program) == program_name:
            found.append(pid)
    return found


def web_processes(client):
    """The engine's web processes among the client's descendants."""
    return engine_processes(client, b"WebKitWebProcess")


def helpers_of(process):
    """(pid, start time) of the processes below a running program."""
    return [(pid, start_time(pid)) for pid in descendants(process.pid)]


def stop_tree(process, helpers=None, timeout=10):
    """Ends the program, then waits for its helpers; kills by PID what stays."""
    if process.poll() is None:
        if helpers is None:
            helpers = helpers_of(process)
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout)
    deadline = time.monotonic() + timeout
    for pid, started in helpers or []:
        while started is not None and start_time(pid) == started and time.monotonic() < deadline:
            time.sleep(0.05)
        if started is not None and start_time(pid) == started:
            os.kill(pid, signal.SIGKILL)
