#!/usr/bin/env bash
# Runs every benchmark program of a build (default build/release). The main-road benchmark
# measures beside nats-server, installed here from the Debian package when missing.
set -euo pipefail
build=${1:-build/release}
if ! command -v nats-server >/dev/null 2>&1; then
  echo "installing: nats-server"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -qq --no-install-recommends nats-server ||
    { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends nats-server; }
fi
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] && "$b"
done
