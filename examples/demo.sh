#!/usr/bin/env bash
# The main job on one host: a daemon, a publisher, a wildcard listener and a request/reply pair,
# each a process of its own, talking through the daemon. Prints what they exchanged, then a
# short throughput and round-trip figure. Everything it starts is stopped at the end, also when
# a step fails or on Ctrl-C.
#
#   examples/demo.sh [build folder, default build/release]
#   examples/demo.sh <folder of qzd> <folder of the example programs>   (an installed tree)
set -euo pipefail

if [ $# -ge 2 ]; then
  qzd=$1/qzd
  examples=$2
else
  build=${1:-build/release}
  qzd=$build/qzd/qzd
  examples=$build/examples
fi
for program in "$qzd" "$examples"/zinq-{publish,listen,request,reply}; do
  [ -x "$program" ] || { echo "demo: $program is not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/zqdemo.XXXXXX)
# Started as root the daemon runs as an unprivileged user, which writes its log and its local
# socket here.
chmod 0777 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "demo: stopped"; exit 130' INT TERM

fail() {
  echo "demo: $*" >&2
  for f in "$work"/*.out "$work"/qzd.log; do
    [ -s "$f" ] && { echo "--- $(basename "$f")" >&2; tail -n 20 "$f" >&2; }
  done
  exit 1
}

# A TCP port nothing listens on now.
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
  return 1
}

# Waits up to $3 seconds for a line containing $2 in file $1.
wait_for_line() {
  local deadline=$((SECONDS + $3))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# Waits up to $2 seconds for process $1 to end; fails with $3 when it does not or fails.
wait_for_exit() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "$3 (still running after $2 s)"
    sleep 0.05
  done
  wait "$1" || fail "$3 (exit status $?)"
}

# The CPU clock ticks the processes $@ have used (user and system), summed.
cpu_ticks() {
  local pid total=0 stat fields
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    # After the command in parentheses: the state (field 3) first, utime and stime 14 and 15.
    read -r -a fields <<<"${stat##*) }"
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}

# Waits for process $1 to end while it or the daemon $2 is still at work (uses CPU): fails with
# $3 when neither used any for 30 s, after 600 s in all, or when it fails. What it waits for is
# their own work, which a busy machine stretches past any fixed time.
wait_while_working() {
  local deadline=$((SECONDS + 600)) moved=$SECONDS last now
  last=$(cpu_ticks "$1" "$2")
  while kill -0 "$1" 2>/dev/null; do
    now=$(cpu_ticks "$1" "$2")
    if [ "$now" != "$last" ]; then last=$now; moved=$SECONDS; fi
    [ $((SECONDS - moved)) -lt 30 ] || fail "$3 (no work done for 30 s)"
    [ $SECONDS -lt $deadline ] || fail "$3 (still running after 600 s)"
    sleep 0.2
  done
  wait "$1" || fail "$3 (exit status $?)"
}

# ---- the daemon ----
port=$(free_port) || fail "no free port"
ZINQ_IPC_DIR=$work "$qzd" -foreground -listen "$port" -logfile "$work/qzd.log" \
  >"$work/qzd.out" 2>&1 &
pids+=($!)
qzd_pid=$!
deadline=$((SECONDS + 15))
until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
  kill -0 "$qzd_pid" 2>/dev/null || fail "the daemon did not start"
  [ $SECONDS -lt $deadline ] || fail "the daemon does not accept connections on $port"
  sleep 0.05
done
daemon="tcp:127.0.0.1:$port"
echo "== qzd (pid $qzd_pid) listens on port $port; its log and local socket are in $work"

# ---- publish and subscribe with a wildcard ----
echo
echo "== a listener on DEMO.> and two publishers"
"$examples/zinq-listen" -daemon "$daemon" -subject "DEMO.>" -count 6 >"$work/listen.out" 2>&1 &
pids+=($!)
listener=$!
wait_for_line "$work/listen.out" "listening on" 15 || fail "the listener did not subscribe"
"$examples/zinq-publish" -daemon "$daemon" -subject DEMO.PRICES.IBM -count 3 -text "IBM 101.25" ||
  fail "the first publisher failed"
"$examples/zinq-publish" -daemon "$daemon" -subject DEMO.ORDERS.NY -count 3 -text "buy 500" ||
  fail "the second publisher failed"
wait_for_exit "$listener" 15 "the listener did not receive the six messages"
cat "$work/listen.out"

# ---- request and reply ----
echo
echo "== a replier on DEMO.ECHO and a requester"
"$examples/zinq-reply" -daemon "$daemon" -subject DEMO.ECHO >"$work/reply.out" 2>&1 &
pids+=($!)
replier=$!
wait_for_line "$work/reply.out" "answering on" 15 || fail "the replier did not subscribe"
"$examples/zinq-request" -daemon "$daemon" -subject DEMO.ECHO -count 3 -text ping ||
  fail "the requester failed"
cat "$work/reply.out"

# ---- figures ----
echo
echo "== figures (one short run on this machine)"
"$examples/zinq-request" -daemon "$daemon" -subject DEMO.ECHO -count 2000 -quiet ||
  fail "the timed requests failed"
"$examples/zinq-listen" -daemon "$daemon" -subject "DEMO.BULK.>" -count 200000 -quiet \
  >"$work/bulk.out" 2>&1 &
pids+=($!)
bulk=$!
wait_for_line "$work/bulk.out" "listening on" 15 || fail "the bulk listener did not subscribe"
"$examples/zinq-publish" -daemon "$daemon" -subject DEMO.BULK.TICKS -count 200000 -size 16 -quiet ||
  fail "the bulk publisher failed"
wait_while_working "$bulk" "$qzd_pid" "the bulk listener did not receive all 200000 messages"
grep received "$work/bulk.out"

kill "$replier" && wait_for_exit "$replier" 15 "the replier did not stop"
kill "$qzd_pid" && wait_for_exit "$qzd_pid" 15 "the daemon did not stop"
echo
echo "== done: the daemon and every program it served have stopped"
