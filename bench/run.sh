#!/usr/bin/env bash
# Runs every benchmark program of a build (default build/release). The main-road benchmark
# measures beside nats-server, the certified one beside mosquitto (MQTT) and the last value
# cache beside redis-server, each installed here from its Debian package when missing.
set -euo pipefail
build=${1:-build/release}
for tool in nats-server mosquitto redis-server; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "installing: $tool"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get install -y -qq --no-install-recommends "$tool" ||
      { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "$tool"; }
  fi
done
# A benchmark program that fails (a host-to-host run that lost messages) does not stop the
# others; the script fails at the end.
failed=0
for b in "$build"/bench/bench_*; do
  if [ -x "$b" ] && ! "$b"; then
    echo "FAILED: $b" >&2
    failed=1
  fi
done
exit "$failed"
