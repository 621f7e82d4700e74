#!/usr/bin/env bash
# Builds every fuzz target (preset fuzz: clang, build/fuzz) and runs each on its seed corpus
# tests/corpus/<name>/ for the given number of seconds (default 10), up to JOBS targets at once.
# Exits non-zero when a target crashes, leaks, hangs or trips a sanitizer; the input that did it
# is left in build/fuzz/artifacts/, the target's output in build/fuzz/<name>.log.
#   scripts/fuzz.sh [seconds per target] [target name ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
shift || true
JOBS=${JOBS:-4}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$JOBS" --target fuzz_all

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for harness in fuzz/*_fuzz.cpp; do
    name=$(basename "$harness" _fuzz.cpp)
    names+=("$name")
  done
fi

# One target: 0 when it ran clean for the whole time.
run_one() {
  local name=$1
  local bin=build/fuzz/fuzz/fuzz_$name
  local seeds=tests/corpus/$name
  # New inputs go to a scratch corpus; the committed seeds are only read.
  local work=build/fuzz/corpus/$name
  local artifacts=build/fuzz/artifacts
  mkdir -p "$work" "$artifacts"
  [ -d "$seeds" ] || { echo "fuzz: no seed corpus $seeds" >&2; return 1; }
  "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "$work" "$seeds" >"build/fuzz/$name.log" 2>&1
}

declare -A pids=()
running=() # in the order started
failed=()
# Waits for the oldest running target, which ends first (all run equally long).
finish() {
  local name=${running[0]}
  running=("${running[@]:1}")
  if wait "${pids[$name]}"; then
    echo "fuzz: $name for ${seconds}s: $(grep -E '^stat::number_of_executed_units' "build/fuzz/$name.log" |
      awk '{print $2}') runs, $(grep -oE 'cov: [0-9]+' "build/fuzz/$name.log" | tail -1)"
  else
    tail -n 60 "build/fuzz/$name.log" >&2
    failed+=("$name")
  fi
  unset "pids[$name]"
}
for name in "${names[@]}"; do
  while [ ${#running[@]} -ge "$JOBS" ]; do finish; done
  run_one "$name" &
  pids[$name]=$!
  running+=("$name")
done
while [ ${#running[@]} -gt 0 ]; do finish; done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets ran clean"
