#!/usr/bin/env python3
"""The metadata operations of bench/fs/run one phase at a time, as fsmeta
runs them (create and close, stat, stat after dropping the kernel's caches,
unlink; N files in one directory) and an fstat of an open directory, which
is one FUSE GETATTR and one metadata call.

    floor.py time DIR N [PID]
        times each phase on DIR; prints one JSON object per phase (with
        PID, also the context switches of that process, from /proc).
    floor.py count DIR N META_PID NODE_PID META_REST
        the same, and counts per phase the metadata server's calls (its
        qel_meta_rpc_requests_total), its fdatasyncs, and the context
        switches and CPU time of both programs (perf stat on each pid).
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

PHASES = ("create", "stat", "stat-cold", "unlink", "fstat")


def name(i):
    return "f%07d" % i


def run_phase(phase, d, n):
    """One phase as fsmeta runs it: every call relative to a descriptor of
    the directory (openat, fstatat, unlinkat), so that the kernel walks no
    path through the mount and each operation makes only its own
    requests."""
    if phase == "stat-cold":
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("2\n")
    dfd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    t0 = time.monotonic()
    for i in range(n):
        if phase == "create":
            os.close(os.open(name(i), os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644, dir_fd=dfd))
        elif phase in ("stat", "stat-cold"):
            os.stat(name(i), dir_fd=dfd)
        elif phase == "unlink":
            os.unlink(name(i), dir_fd=dfd)
        else:
            os.fstat(dfd)
    secs = time.monotonic() - t0
    os.close(dfd)
    return secs


def meta_calls(rest):
    """The metadata server's calls so far, by method."""
    with urllib.request.urlopen("http://%s/metrics" % rest, timeout=10) as r:
        text = r.read().decode()
    calls = {}
    for line in text.splitlines():
        m = re.match(r'qel_meta_rpc_requests_total\{method="([^"]*)"\}\s+(\d+)', line)
        # Registration and heartbeats are not the operation's calls.
        if m and not m.group(1).endswith("RegisterNode"):
            calls[m.group(1)] = calls.get(m.group(1), 0) + int(m.group(2))
    return calls


def switches(pid):
    """Context switches of all threads of a process so far."""
    total = 0
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, t)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


EVENTS = "syscalls:sys_enter_fdatasync,syscalls:sys_enter_fsync,context-switches,task-clock"


class Perf:
    """perf stat on one process, counting only between enable() and
    disable() (its control fifos acknowledge each command, so the counts
    cover the phase and nothing of perf's own start)."""

    def __init__(self, pid, base):
        self.out, self.ctl, self.ack = base + ".out", base + ".ctl", base + ".ack"
        for f in (self.ctl, self.ack):
            if os.path.exists(f):
                os.unlink(f)
            os.mkfifo(f)
        self.proc = subprocess.Popen(
            ["perf", "stat", "-x", ",", "-e", EVENTS, "-p", str(pid), "-D", "-1",
             "--control", "fifo:%s,%s" % (self.ctl, self.ack), "-o", self.out],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ctl_f = open(self.ctl, "w")
        self.ack_f = open(self.ack, "r")

    def command(self, what):
        self.ctl_f.write(what + "\n")
        self.ctl_f.flush()
        self.ack_f.readline()

    def finish(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=30)
        self.ctl_f.close()
        self.ack_f.close()
        values = {}
        for line in open(self.out):
            f = line.strip().split(",")
            if len(f) < 3 or f[0].startswith("#") or not f[0]:
                continue
            try:
                values[f[2]] = float(f[0])
            except ValueError:
                values[f[2]] = 0.0
        for f in (self.ctl, self.ack, self.out):
            os.unlink(f)
        return values


def main():
    mode, d, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    os.makedirs(d, exist_ok=True)
    counting = mode == "count"
    anchor_pid = int(sys.argv[4]) if mode == "time" and len(sys.argv) > 4 else None
    if counting:
        meta_pid, node_pid, rest = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
        scratch = tempfile.mkdtemp(prefix="qel-floor-")  # off the measured mount
    for phase in PHASES:
        rec = {"phase": phase, "n": n}
        if counting:
            pm = Perf(meta_pid, os.path.join(scratch, "meta"))
            pn = Perf(node_pid, os.path.join(scratch, "node"))
            calls0 = meta_calls(rest)
            pm.command("enable")
            pn.command("enable")
        if anchor_pid:
            cs0 = switches(anchor_pid)
        rec["secs"] = run_phase(phase, d, n)
        if anchor_pid:
            rec["cs"] = switches(anchor_pid) - cs0
        if counting:
            pm.command("disable")
            pn.command("disable")
            m, nd = pm.finish(), pn.finish()
            calls1 = meta_calls(rest)
            by_method = {k.rsplit("/", 1)[-1]: v - calls0.get(k, 0)
                         for k, v in calls1.items() if v != calls0.get(k, 0)}
            rec["calls"] = sum(by_method.values())
            rec["methods"] = by_method
            rec["fdatasyncs"] = m.get("syscalls:sys_enter_fdatasync", 0) + m.get(
                "syscalls:sys_enter_fsync", 0)
            rec["meta_cs"] = m.get("context-switches", 0)
            rec["node_cs"] = nd.get("context-switches", 0)
            rec["meta_cpu_ms"] = m.get("task-clock", 0)
            rec["node_cpu_ms"] = nd.get("task-clock", 0)
        print(json.dumps(rec), flush=True)
    os.rmdir(d)
    if counting:
        os.rmdir(scratch)


if __name__ == "__main__":
    main()
