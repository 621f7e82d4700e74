#!/usr/bin/env python3
"""Counted work per message on the main road, per thread: CPU time, system calls, context
switches (and how many were preemptions) and wake-ups, with each thread's top functions.

Runs one throughput row of bench_mainroad for one server kind twice under perf, with a small
and a large message count, and prints the difference divided by the difference in messages:
start-up costs (pools, connections, the daemon's own start) cancel out. These counts move
little with the machine's load, unlike messages/s. Needs perf with the sched and raw_syscalls
tracepoints; no hardware counters are used.

  scripts/road-counts.py [--build build/release] [--cores 4-7] KIND SIZE [SMALL LARGE]
  e.g. scripts/road-counts.py "zinq tcp" 16
       scripts/road-counts.py "nats tcp" 128 20000 1000000

Threads are named by process role (pub, server, sub) and their order of creation in the
process: in a zinq client thread 0 is the application thread (the subscriber's dispatcher)
and thread 1 the I/O thread; in qzd thread 2 is the I/O thread of the clients.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

SYSCALLS = {0: 'read', 1: 'write', 7: 'poll', 23: 'select', 44: 'sendto', 45: 'recvfrom',
            46: 'sendmsg', 47: 'recvmsg', 202: 'futex', 232: 'epoll_wait', 270: 'pselect6',
            271: 'ppoll', 281: 'epoll_pwait', 24: 'sched_yield', 35: 'nanosleep', 20: 'writev',
            19: 'readv', 9: 'mmap', 11: 'munmap', 12: 'brk', 28: 'madvise', 10: 'mprotect'}
LINE = re.compile(r'^\s*(\S.*?)\s+(\d+)/(\d+)\s+(\d+)\s+(\S+):\s*(.*)$')
PERIOD_NS = 100000  # one CPU sample per 100 us of a thread's time


def record(args, count, data):
    env = dict(os.environ, BENCH_MAINROAD_KINDS=args.kind, BENCH_MAINROAD_COUNT=str(count))
    row = f'1 pub -> 1 sub, {args.size} B, msgs/s'
    cmd = ['perf', 'record', '-q', '-e', 'task-clock', '-c', str(PERIOD_NS),
           '-e', 'sched:sched_switch,sched:sched_wakeup,raw_syscalls:sys_enter', '-o', data, '--',
           'taskset', '-c', args.cores, os.path.join(args.build, 'bench', 'bench_mainroad'), row]
    out = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in out.stdout.splitlines():
        if line.startswith(row):
            print(f'# {count} messages: {line}')


def thread():
    return dict(cpu=0, sys=collections.Counter(), sw=0, preempted=0, woken=0,
                syms=collections.Counter())


def load_threads(data):
    """Counts per thread id, with each thread's process id, each process's name and the
    processes in order of their first event."""
    text = subprocess.run(['perf', 'script', '-i', data, '-F',
                           'comm,pid,tid,event,period,ip,sym,trace'],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    threads, pid_of, comm_of, pids, wakes = {}, {}, {}, [], collections.Counter()
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        comm, pid, tid, period, event, rest = (m.group(1), int(m.group(2)), int(m.group(3)),
                                               int(m.group(4)), m.group(5), m.group(6))
        if pid not in comm_of:
            pids.append(pid)
        if pid == tid or pid not in comm_of:
            comm_of[pid] = comm
        t = threads.setdefault(tid, thread())
        pid_of[tid] = pid
        if event == 'task-clock':
            t['cpu'] += period
            parts = rest.split(None, 1)
            t['syms'][(parts[1] if len(parts) > 1 else '?').strip()[:40]] += period
        elif event == 'raw_syscalls:sys_enter':
            n = re.search(r'NR (\d+)', rest)
            if n:
                t['sys'][SYSCALLS.get(int(n.group(1)), 'nr' + n.group(1))] += 1
        elif event == 'sched:sched_switch':
            n = re.search(r'prev_pid=(\d+) .*prev_state=(\S+)', rest)
            if n and int(n.group(1)) == tid:
                t['sw'] += 1
                t['preempted'] += n.group(2).startswith('R')
        elif event == 'sched:sched_wakeup':
            n = re.search(r'\bpid=(\d+)', rest)
            if n:
                wakes[int(n.group(1))] += 1
    for tid, n in wakes.items():
        if tid in threads:
            threads[tid]['woken'] += n
    return threads, pid_of, comm_of, pids


def load(data):
    """Counts per thread, keyed by (role, order of the thread in its process)."""
    threads, pid_of, comm_of, pids = load_threads(data)
    # The benchmark itself first, then the server it starts, the subscriber, the publisher.
    roles = {pid: 'server' for pid in pids if comm_of[pid] in ('qzd', 'nats-server')}
    clients = [pid for pid in pids if comm_of[pid] == 'bench_mainroad'][1:]
    if len(clients) >= 2:
        roles[clients[0]], roles[clients[1]] = 'sub', 'pub'
    keyed = {}
    for pid, role in roles.items():
        for i, tid in enumerate(sorted(t for t in threads if pid_of[t] == pid)):
            keyed[(role, i)] = threads[tid]
    return keyed


def recorded(args, counts, record, load):
    """Each count recorded by record(args, count, data) into a file of its own and read back
    by load(data), in order."""
    with tempfile.TemporaryDirectory() as tmp:
        runs = []
        for count in counts:
            data = os.path.join(tmp, f'{count}.data')
            record(args, count, data)
            runs.append(load(data))
    return runs


def report(a, b, d, keys, unit, roles, width=11):
    """Prints the difference b - a over d per thread of keys (role, order), and the sum of CPU
    per role in the order of roles."""
    print(f'{"thread":<{width}}{"CPU ns":>8}{"syscalls":>10}{"switches":>10}{"preempted":>10}'
          f'{"woken":>8}  per {unit}; main system calls')
    total = collections.Counter()
    for key in keys:
        new, old = b[key], a.get(key, thread())
        cpu = (new['cpu'] - old['cpu']) / d
        calls = (sum(new['sys'].values()) - sum(old['sys'].values())) / d
        if cpu < 3 and abs(calls) < 0.002:
            continue
        total[key[0]] += cpu
        per = lambda f: (new[f] - old[f]) / d
        main_calls = ' '.join(f'{s} {(new["sys"][s] - old["sys"][s]) / d:.4f}'
                              for s, _ in new['sys'].most_common(4)
                              if (new['sys'][s] - old['sys'][s]) / d >= 0.0002)
        label = f'{key[0]}.{key[1]}'
        print(f'{label:<{width}}{cpu:>8.0f}{calls:>10.4f}{per("sw"):>10.4f}'
              f'{per("preempted"):>10.4f}{per("woken"):>8.4f}  {main_calls}')
        top = ', '.join(f'{s} {100 * v / max(new["cpu"], 1):.0f}%'
                        for s, v in new['syms'].most_common(8))
        print(f'{"":<{width}}{top}')
    print(f'CPU ns per {unit} by process: ' +
          ', '.join(f'{r} {total[r]:.0f}' for r in roles) +
          f', all {sum(total.values()):.0f}')


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument('--build', default='build/release')
    p.add_argument('--cores', default='4-7', help='taskset core list for every process')
    p.add_argument('kind', choices=['zinq tcp', 'zinq local', 'nats tcp'])
    p.add_argument('size', type=int)
    p.add_argument('small', type=int, nargs='?', default=20000)
    p.add_argument('large', type=int, nargs='?', default=1000000)
    args = p.parse_args()
    a, b = recorded(args, (args.small, args.large), record, load)
    order = {'pub': 0, 'server': 1, 'sub': 2}
    report(a, b, float(args.large - args.small), sorted(b, key=lambda k: (order[k[0]], k[1])),
           'message', ('pub', 'server', 'sub'))
    return 0


if __name__ == '__main__':
    sys.exit(main())
