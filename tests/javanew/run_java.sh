#!/usr/bin/env bash
# Runs one Java driver: fails on its exit status and on any warning of the VM's JNI checks
# (-Xcheck:jni), which do not change the exit status by themselves.
#
#   run_java.sh JAVA ARGS...
# JAVANEW_PRELOAD, when set, is preloaded into the VM only (the sanitizer runtime of a
# sanitized build must come first in the process).
set -uo pipefail
out=$(mktemp /tmp/javanew.XXXXXX)
trap 'rm -f "$out"' EXIT
if [ -n "${JAVANEW_PRELOAD:-}" ]; then
  LD_PRELOAD=$JAVANEW_PRELOAD "$@" >"$out" 2>&1
else
  "$@" >"$out" 2>&1
fi
status=$?
cat "$out"
if grep -qE 'WARNING in native method|Warning: Calling other JNI functions' "$out"; then
  echo "run_java: the VM's JNI checks warned" >&2
  exit 1
fi
exit $status
