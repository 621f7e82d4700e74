#!/usr/bin/env bash
# CPU time per message of the busiest threads of the first measurement of a main-road run
# (zinq over TCP), from perf samples: less sensitive to a loaded machine than messages/s.
#   scripts/thread-cpu.sh [build] [filter] [messages]
# e.g. scripts/thread-cpu.sh build/release "16 B, msgs/s" 1000000
set -euo pipefail
build=${1:-build/release}
filter=${2:-"16 B, msgs/s"}
messages=${3:-1000000}
rate=4000
data=$(mktemp /tmp/thread-cpu.XXXXXX)
trap 'rm -f "$data"' EXIT
perf record -q -F "$rate" -o "$data" -- "$build/bench/bench_mainroad" "$filter" 2>/dev/null |
    grep -- "->" || true
# Threads in the order they first ran; the first measurement's threads come first.
perf script -i "$data" -F comm,tid,time 2>/dev/null |
    awk -v rate="$rate" -v n="$messages" '
        { t = $3 + 0; id = $2; comm[id] = $1; if (!(id in first)) first[id] = t; last[id] = t; s[id]++ }
        END { for (id in s) if (s[id] > 200) printf "%s %s %d %.3f %.3f\n", comm[id], id, s[id], first[id], last[id] }' |
    sort -k4 -n | head -4 |
    awk -v rate="$rate" -v n="$messages" '{ printf "  %-14s tid %-7s %5.0f ns/message CPU, busy %3.0f%% of %.2f s\n",
        $1, $2, $3 / rate / n * 1e9, 100 * $3 / rate / ($5 - $4), $5 - $4 }'
