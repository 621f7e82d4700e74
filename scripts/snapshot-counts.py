#!/usr/bin/env python3
"""Counted work per value of the cache's snapshot, per thread of the asking client, qzd and
qzcache: CPU time, system calls, context switches (and how many were preemptions) and wake-ups,
with each thread's top functions.

Runs bench_qzcache's snapshot alone under perf twice, asking SMALL and then LARGE snapshots of
10 000 values of one cache, and prints the difference divided by the difference in values: the
start-up, the learning of the values and the servers' own start cancel out. Needs perf with the
sched and raw_syscalls tracepoints.

  scripts/snapshot-counts.py [--build build/release] [--cores 2-7] [SMALL LARGE]

Threads are named by process (bench_qzcache is the asker, and the publisher that taught the
cache, idle during the snapshots) and their order of creation in the process. qzcache's first
thread is left out: it makes the program's key at start (a random amount of work, before the
cache answers) and takes no part in a snapshot.
"""
import argparse
import collections
import importlib.util
import os
import subprocess
import sys

_spec = importlib.util.spec_from_file_location(
    'road_counts', os.path.join(os.path.dirname(os.path.abspath(__file__)), 'road-counts.py'))
road = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(road)

VALUES = 10000  # values in one snapshot


def record(args, rounds, data):
    cmd = ['perf', 'record', '-q', '-e', 'task-clock', '-c', str(road.PERIOD_NS),
           '-e', 'sched:sched_switch,sched:sched_wakeup,raw_syscalls:sys_enter', '-o', data, '--',
           'taskset', '-c', args.cores, os.path.join(args.build, 'bench', 'bench_qzcache'),
           '--snapshot', str(rounds), '--alone']
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in out.stdout.splitlines():
        if line.startswith('snapshot'):
            print(f'# {line}')


def load(data):
    """Counts per thread, keyed by (process name, order of the thread in its process); of
    several processes of one name the one with the most CPU."""
    threads, pid_of, comm_of, pids = road.load_threads(data)
    cpu = collections.Counter()
    for tid, t in threads.items():
        cpu[pid_of[tid]] += t['cpu']
    best = {}
    for pid in pids:
        name = comm_of[pid]
        if name in ('bench_qzcache', 'qzd', 'qzcache') and cpu[pid] >= cpu[best.get(name, pid)]:
            best[name] = pid
    keyed = {}
    for name, pid in best.items():
        for i, tid in enumerate(sorted(t for t in threads if pid_of[t] == pid)):
            keyed[(name, i)] = threads[tid]
    return keyed


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--build', default='build/release')
    p.add_argument('--cores', default='2-7', help='taskset core list for every process')
    p.add_argument('small', type=int, nargs='?', default=1)
    p.add_argument('large', type=int, nargs='?', default=11)
    args = p.parse_args()
    a, b = road.recorded(args, (args.small, args.large), record, load)
    # qzcache's first thread makes its key at start and answers nothing.
    keys = [k for k in sorted(b) if k != ('qzcache', 0)]
    road.report(a, b, float((args.large - args.small) * VALUES), keys, 'value',
                ('bench_qzcache', 'qzcache', 'qzd'), width=16)
    return 0


if __name__ == '__main__':
    sys.exit(main())
