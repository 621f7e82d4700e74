#!/usr/bin/env bash
# Installs of one build tree at once, each to a prefix of its own (the suite's install tests run
# side by side): every install succeeds and every zinq.pc names the prefix it was installed under.
#
#   install_race_test.sh BUILD_DIR
set -uo pipefail
build=$1
work=$(mktemp -d /tmp/zinq-install-race.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
for round in 1 2 3; do
  pids=()
  for n in 1 2 3 4; do
    cmake --install "$build" --prefix "$work/$n" >"$work/$n.log" 2>&1 &
    pids+=($!)
  done
  for n in 1 2 3 4; do
    if ! wait "${pids[$((n - 1))]}"; then
      echo "round $round: the install to $work/$n failed:" >&2
      tail -n 5 "$work/$n.log" >&2
      failed=1
    elif ! grep -qx "prefix=$work/$n" "$work/$n/lib/pkgconfig/zinq.pc"; then
      echo "round $round: $work/$n/lib/pkgconfig/zinq.pc names another prefix:" >&2
      head -n 1 "$work/$n/lib/pkgconfig/zinq.pc" >&2
      failed=1
    fi
  done
  rm -rf "${work:?}"/[1-4]
  [ $failed -eq 0 ] || exit 1
done
echo "install race test: 3 rounds of 4 installs at once, each zinq.pc names its own prefix"
