#!/usr/bin/env python3
"""Samples the memory of a process and all its descendants until the process ends.

Usage: mempeak.py <pid> <output-file> [interval-seconds]

Every interval (default 1 s) the proportional set size (Pss, from smaps_rollup; the resident
size where that cannot be read) of the process and every process below it is summed; the
largest sum, in MiB, is written to the output file when the process has ended or when this
sampler is ended by a signal. Shared libraries count once across the processes that map them,
so the figure is what the test run takes of the machine's memory, page cache aside.
"""
import os
import signal
import sys
import time

PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024


def processes():
    """Parent of each process, by process ID."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name stands in parentheses and may hold blanks: the fields after the
        # last ')' are fixed.
        fields = stat[stat.rfind(b")") + 2:].split()
        parents[int(entry)] = int(fields[1])
    return parents


def memory_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup", "rb") as f:
            for line in f:
                if line.startswith(b"Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    try:
        with open(f"/proc/{pid}/statm", "rb") as f:
            return int(f.read().split()[1]) * PAGE_KIB
    except (OSError, IndexError, ValueError):
        return 0


def tree_kib(root):
    parents = processes()
    children = {}
    for pid, parent in parents.items():
        children.setdefault(parent, []).append(pid)
    total, pending, own = 0, [root], os.getpid()
    while pending:
        pid = pending.pop()
        if pid != own:
            total += memory_kib(pid)
        pending.extend(children.get(pid, ()))
    return total


def main():
    root, out = int(sys.argv[1]), sys.argv[2]
    interval = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
    peak = 0

    def finish(*_):
        with open(out, "w") as f:
            f.write(f"{peak // 1024}\n")
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    while os.path.exists(f"/proc/{root}"):
        peak = max(peak, tree_kib(root))
        time.sleep(interval)
    finish()


if __name__ == "__main__":
    main()
