#!/usr/bin/env bash
# The runner after a driver that ended as a crashed one does (javatest.Abandon: a daemon started,
# a folder made, then the VM halted without its shutdown hooks): it fails with the VM, the
# daemon no longer runs and the driver's folder is gone.
#
#   runner_test.sh RUN_JAVA JAVA CLASSPATH QZD_DIR
set -uo pipefail
run=$1 java=$2 classpath=$3 qzddir=$4
report=$(mktemp /tmp/zinq-runner-test.XXXXXX)
trap 'rm -f "$report"' EXIT
fail() { echo "runner test: $*" >&2; exit 1; }

"$run" "$java" -Djava.io.tmpdir={tmp} -Dzinq.qzd.dir="$qzddir" -cp "$classpath" javatest.Abandon "$report"
status=$?
[ "$status" -ne 0 ] || fail "the runner passed a VM that halted with 134"
read -r pid folder <"$report" || fail "the driver wrote no report"
[ -n "$pid" ] && [ -n "$folder" ] || fail "the driver's report is incomplete"
# A process that has ended but is not reaped yet counts as gone.
if [ -e "/proc/$pid" ] && ! grep -qE '^[0-9]+ \(.*\) Z' "/proc/$pid/stat" 2>/dev/null; then
  kill -KILL "$pid" 2>/dev/null
  fail "the daemon $pid still runs after the runner ended"
fi
[ ! -e "$folder" ] || fail "$folder is left behind"
echo "runner test: the daemon $pid ended and $folder is gone (the VM ended with $status)"
