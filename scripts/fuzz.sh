#!/usr/bin/env bash
# Builds every fuzz target (preset fuzz: clang, build/fuzz) and runs each on its seed corpus
# tests/corpus/<name>/ for the given number of seconds (default 10). Exits non-zero when a target
# crashes, leaks or trips a sanitizer; the input that did it is left in build/fuzz/artifacts/.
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

failed=()
for name in "${names[@]}"; do
  bin=build/fuzz/fuzz/fuzz_$name
  seeds=tests/corpus/$name
  # New inputs go to a scratch corpus; the committed seeds are only read.
  work=build/fuzz/corpus/$name
  artifacts=build/fuzz/artifacts
  mkdir -p "$work" "$artifacts"
  [ -d "$seeds" ] || { echo "fuzz: no seed corpus $seeds" >&2; failed+=("$name"); continue; }
  echo "fuzz: $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 \
       -artifact_prefix="$artifacts/$name-" "$work" "$seeds" 2>"build/fuzz/$name.log"; then
    tail -n 60 "build/fuzz/$name.log" >&2
    failed+=("$name")
  else
    grep -E "^stat::number_of_executed_units|^Done" "build/fuzz/$name.log" || true
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets ran clean"
