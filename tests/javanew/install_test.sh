#!/usr/bin/env bash
# The installed Java natives load by name from <prefix>/lib/zinq with no LD_LIBRARY_PATH: their
# RUNPATH finds libzinq (and libzinqsd) one folder up.
#
#   install_test.sh BUILD_DIR RUN_JAVA JAVA CLASSPATH
set -euo pipefail
build=$1 run=$2 java=$3 classpath=$4
work=$(mktemp -d /tmp/javanew-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "cmake --install failed"
for lib in libzinqnative.so libzinqnativesd.so; do
  [ -f "$prefix/lib/zinq/$lib" ] || fail "lib/zinq/$lib is not installed"
  dynamic=$(readelf -d "$prefix/lib/zinq/$lib")
  grep -q 'RUNPATH.*\[\$ORIGIN/\.\.\]' <<<"$dynamic" || fail "$lib has no RUNPATH \$ORIGIN/..: $dynamic"
done
unset LD_LIBRARY_PATH
for native in zinqnative zinqnativesd; do
  "$run" "$java" -Xcheck:jni -Djava.library.path="$prefix/lib/zinq" -Dzinq.native=$native \
    -cp "$classpath" javanewtest.StartupTest complete || fail "$native does not load from the prefix"
done
echo "install test: both natives load from $prefix/lib/zinq"
