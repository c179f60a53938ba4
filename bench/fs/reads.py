#!/usr/bin/env python3
"""What one read costs the daemon behind a mount: the read tests of
bench/fs/run (fio with psync and direct=0: 4 KiB random reads at queue
depth 1 and 16, sequential 1 MiB reads with 1 and 4 jobs) run one at a
time on DIR, and perf stat on the daemon counts its context switches and
CPU time per FUSE read while each runs. A second run of each test counts
the daemon's heap allocations per read with uprobes on the allocator's
entry points (malloc, calloc, realloc, the aligned forms and operator new
of the library given), so their cost does not show in the first run.

    reads.py DIR PID ALLOCATOR_LIBRARY SIZE_MB SECONDS
        prints one JSON object per test: its rate, and per 4 KiB read
        (random tests) or per MiB read (sequential ones) the daemon's
        context switches, CPU microseconds and allocations; first the
        same per second of an idle daemon.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

# Entry point, event name.
ALLOC_SYMBOLS = (("malloc", "malloc"), ("calloc", "calloc"), ("realloc", "realloc"),
                 ("posix_memalign", "posix_memalign"), ("aligned_alloc", "aligned_alloc"),
                 ("mallocx", "mallocx"), ("_Znwm", "new"), ("_ZnwmSt11align_val_t", "new_aligned"),
                 ("_Znam", "new_array"), ("_ZnamSt11align_val_t", "new_array_aligned"))

# name, fio arguments (as fsbench's run.sh gives them), whether the figure
# is per 4 KiB read (else per MiB: the kernel cuts sequential reads into
# FUSE reads of its readahead window).
TESTS = (
    ("randread-qd1", ["--filename=reads.big", "--rw=randread", "--bs=4k"], True),
    ("randread-qd16", ["--filename=reads.big", "--rw=randread", "--bs=4k", "--numjobs=16",
                       "--offset_increment={q16}m", "--size={q16}m", "--group_reporting"], True),
    ("seqread-1j", ["--filename=reads.big", "--rw=read", "--bs=1M"], False),
    ("seqread-4j", ["--filename_format=reads.$jobnum", "--rw=read", "--bs=1M", "--numjobs=4",
                    "--size={q4}m", "--group_reporting"], False),
)


def probes(lib):
    """Adds uprobes on the allocator's exported entry points; returns the
    event names that exist."""
    events = []
    group = "probe_" + os.path.basename(lib).split(".")[0].replace("-", "_")
    for sym, event in ALLOC_SYMBOLS:
        r = subprocess.run(["perf", "probe", "-q", "--no-demangle", "-x", lib, "-a",
                            "qelalloc_%s=%s" % (event, sym)], capture_output=True, text=True)
        if r.returncode == 0:
            events.append("%s:qelalloc_%s" % (group, event))
    return events


def drop_probes():
    subprocess.run(["perf", "probe", "-q", "-d", "probe_*:qelalloc_*"], capture_output=True)


def perf_stat(pid, events, argv, out):
    """Runs argv under perf stat attached to pid; returns {event: count}."""
    cmd = ["perf", "stat", "-x", ",", "-e", ",".join(events), "-p", str(pid), "-o", out, "--"]
    subprocess.run(cmd + argv, check=True, stdout=subprocess.DEVNULL)
    counts = {}
    for line in open(out):
        parts = line.strip().split(",")
        if len(parts) < 3 or line.startswith("#"):
            continue
        try:
            counts[parts[2]] = float(parts[0])
        except ValueError:
            counts[parts[2]] = 0.0
    return counts


def fio(d, name, args, size_mb, secs, out):
    q = {"q16": max(1, size_mb // 16), "q4": max(1, size_mb // 4)}
    argv = ["fio", "--direct=0", "--ioengine=psync", "--invalidate=1", "--output-format=json",
            "--output=" + out, "--name=" + name, "--directory=" + d, "--size=%dm" % size_mb,
            "--runtime=%d" % secs] + [a.format(**q) for a in args]
    return argv


def reads_of(out, per_read):
    """(units: 4 KiB reads or MiB read, rate in IOPS or MiB/s)."""
    s = open(out).read()
    j = json.loads(s[s.index("{"):])["jobs"]
    io_bytes = sum(x["read"]["io_bytes"] for x in j)
    ios = sum(x["read"]["total_ios"] for x in j)
    rate = sum(x["read"]["iops"] if per_read else x["read"]["bw_bytes"] / 1048576.0 for x in j)
    return (ios if per_read else io_bytes / 1048576.0), rate


def main():
    d, pid, lib, size_mb, secs = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), \
        int(sys.argv[5])
    os.makedirs(d, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="qel-reads.")
    files = [("reads.big", size_mb)] + [("reads.%d" % i, max(1, size_mb // 4)) for i in range(4)]
    block = os.urandom(1048576)
    for f, mb in files:
        with open(os.path.join(d, f), "wb") as w:
            for _ in range(mb):
                w.write(block)
            w.flush()
            os.fsync(w.fileno())
    drop_probes()
    events = probes(lib)
    try:
        # What the daemon does with no reads, per second: its background
        # loops, which every test's figures include.
        row = {"test": "idle", "per": "second", "n": secs}
        c = perf_stat(pid, ["context-switches", "task-clock"], ["sleep", str(secs)],
                      os.path.join(tmp, "perf.idle"))
        row.update(cs=c.get("context-switches", 0) / secs,
                   cpu_us=c.get("task-clock", 0) * 1e3 / secs)
        if events:
            c = perf_stat(pid, events, ["sleep", str(secs)], os.path.join(tmp, "perf.idle.a"))
            row["allocs"] = sum(v for k, v in c.items() if "qelalloc_" in k) / secs
        print(json.dumps(row), flush=True)
        for name, args, per_read in TESTS:
            row = {"test": name}
            for mode in ("counts", "allocs"):
                out = os.path.join(tmp, "%s.%s.json" % (name, mode))
                ev = ["context-switches", "task-clock"] if mode == "counts" else events
                if not ev:
                    continue
                c = perf_stat(pid, ev, fio(d, name, args, size_mb, secs, out),
                              os.path.join(tmp, "perf.%s.%s" % (name, mode)))
                n, rate = reads_of(out, per_read)
                n = max(n, 1)
                if mode == "counts":
                    row.update(per="4 KiB read" if per_read else "MiB", n=n, rate=rate,
                               unit="IOPS" if per_read else "MiB/s",
                               cs=c.get("context-switches", 0) / n,
                               cpu_us=c.get("task-clock", 0) * 1e3 / n)
                else:
                    row["allocs"] = sum(v for k, v in c.items() if "qelalloc_" in k) / n
            print(json.dumps(row), flush=True)
    finally:
        drop_probes()
        for f, _ in files:
            try:
                os.unlink(os.path.join(d, f))
            except OSError:
                pass
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
