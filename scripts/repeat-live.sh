#!/usr/bin/env bash
# Runs the suites that start daemons or other processes (the hosts, routing and border, fault
# tolerance, the cache, certified messaging and the queue, the secure daemon, the Java drivers)
# several times in a row under a sanitizer build, four tests at once a core on the cores given,
# and prints each run's result and, at the end, every test that failed in any run and how often.
# Each run's output is kept under the log folder; a failed test's output is in that run's
# LastTest.log.
#
#   scripts/repeat-live.sh [-n RUNS] [-c CORES] [-p PRESET] [-L LABELS] [-o LOGDIR] [-b]
#
#   -n  runs (20)                   -c  cores for taskset, e.g. 6,7 (all: not pinned)
#   -p  test preset (tsan)          -L  ctest label regex of the suites to run
#   -o  log folder (build/repeat-live)   -b  build the preset first
#
# Exits 0 when every run passed. Needs the preset's build (-b makes it).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=20
cores=""
preset=tsan
# The in-process unit suites of the core, the web server and the XML configuration are left out
# (labels libqz, httpserver, xmlconf); so are the layer checks.
labels='^(system|qzd|qzdsecure|libqzsd|libqzft|qzcache|libqzcm|libqzcmq|javaold|javanew)$'
logdir=""
build=0
while getopts "n:c:p:L:o:b" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    c) cores=$OPTARG ;;
    p) preset=$OPTARG ;;
    L) labels=$OPTARG ;;
    o) logdir=$OPTARG ;;
    b) build=1 ;;
    *) sed -n '2,16p' "$0" >&2; exit 2 ;;
  esac
done
[ -n "$logdir" ] || logdir=build/repeat-live
mkdir -p "$logdir"

pin=()
ncores=$(nproc)
if [ -n "$cores" ]; then
  pin=(taskset -c "$cores")
  ncores=$("${pin[@]}" nproc)
fi
jobs=$((ncores * 4))

if [ "$build" = 1 ]; then
  cmake --preset "$preset" >/dev/null
  "${pin[@]}" cmake --build --preset "$preset" -j "$((ncores * 2 > 4 ? 4 : ncores * 2))"
fi
bindir=build/$preset
[ -f "$bindir/CTestTestfile.cmake" ] || { echo "no build in $bindir (use -b)" >&2; exit 2; }

echo "repeat-live: $runs runs of the $preset suites labelled $labels, $jobs tests at once on" \
     "${cores:-all} cores ($ncores); the machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A failedCount=()
passedRuns=0
start=$SECONDS
for run in $(seq 1 "$runs"); do
  out=$logdir/run-$run.log
  runStart=$SECONDS
  load=$(cut -d' ' -f1 /proc/loadavg)
  rc=0
  "${pin[@]}" ctest --preset "$preset" -L "$labels" -j "$jobs" >"$out" 2>&1 || rc=$?
  cp "$bindir/Testing/Temporary/LastTest.log" "$logdir/run-$run.LastTest.log" 2>/dev/null || true
  summary=$(grep -E '^[0-9]+% tests passed' "$out" | tail -1)
  failed=$(sed -n '/^The following tests FAILED:/,$p' "$out" | grep -E '^\s+[0-9]+ - ' |
           sed -E 's/^\s+[0-9]+ - //' || true)
  if [ "$rc" = 0 ] && [ -z "$failed" ]; then
    passedRuns=$((passedRuns + 1))
  fi
  echo "run $run: ${summary:-no summary (ctest exit $rc)}, $((SECONDS - runStart)) s, load $load at its start"
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    echo "  failed: $line"
    name=${line% (*}
    failedCount[$name]=$((${failedCount[$name]:-0} + 1))
  done <<<"$failed"
done
echo "repeat-live: $passedRuns of $runs runs passed in $((SECONDS - start)) s; logs in $logdir"
for name in "${!failedCount[@]}"; do
  echo "  $name failed in ${failedCount[$name]} runs"
done
[ "$passedRuns" = "$runs" ]
