#!/usr/bin/env bash
# Runs one Java driver: fails on its exit status and on any line of the VM's JNI checks
# (-Xcheck:jni), which do not change the exit status by themselves.
#
#   run_java.sh JAVA ARGS...
# "{tmp}" in an argument names a folder of this run's own (the drivers' java.io.tmpdir: their
# daemons' folders, ledgers), removed with everything in it when the run ends, however the VM
# ended. The VM leads a process group of its own: what it started and left running (the daemon
# of a driver that crashed) is ended with the run.
# ZINQ_JAVA_PRELOAD, when set, is preloaded into the VM only (the sanitizer runtime of a
# sanitized build must come first in the process).
set -uo pipefail
out=$(mktemp /tmp/zinq-java.XXXXXX)
tmp=$(mktemp -d /tmp/zinq-java.XXXXXX)
# The daemons a driver starts as root run as another user: they must reach their folders.
chmod 755 "$tmp"
vm=""

# Ends what is left of the VM's process group: asked first, killed after 10 seconds.
endGroup() {
  [ -n "$vm" ] || return 0
  kill -TERM -- "-$vm" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 -- "-$vm" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$vm" 2>/dev/null
}
cleanup() {
  endGroup
  rm -rf "$tmp" "$out"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

args=()
for a in "$@"; do args+=("${a//\{tmp\}/$tmp}"); done
# A background job of a script is no group leader, so setsid needs no fork: $! is the VM.
if [ -n "${ZINQ_JAVA_PRELOAD:-}" ]; then
  setsid env LD_PRELOAD="$ZINQ_JAVA_PRELOAD" "${args[@]}" >"$out" 2>&1 &
else
  setsid "${args[@]}" >"$out" 2>&1 &
fi
vm=$!
wait "$vm"
status=$?
cat "$out"
# A crash report of the VM goes with the run's folder: its head is the story.
for report in "$tmp"/hs_err_pid*.log; do
  [ -f "$report" ] || continue
  echo "run_java: the VM's crash report $report, its first lines:" >&2
  head -n 40 "$report" >&2
done
# What -Xcheck:jni prints: a warning of a JNI call, a native holding more local references
# than it made room for, a call that ended the VM.
if grep -qE 'WARNING in native method|WARNING: JNI local refs|FATAL ERROR in native method|Warning: Calling other JNI functions' "$out"; then
  echo "run_java: the VM's JNI checks warned" >&2
  exit 1
fi
exit $status
