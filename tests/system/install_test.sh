#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the layout, then builds the example
# programs out of the tree against it twice, with pkg-config and with find_package(zinq), and
# runs the demo with each build against the daemon from the installed bin/: the demo fails
# unless the programs exchanged their messages and replies.
#
#   install_test.sh <build folder> <source folder> [compiler flags the library was built with]
set -euo pipefail
build=$1
source=$2
flags=${3:-}

work=$(mktemp -d /tmp/zqi.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "cmake --install failed"

# ---- the layout ----
for f in include/zinq/zinq.h include/zinq/transport.h include/zinq/ft.h lib/libzinq.so.0 \
         lib/libzinq.so lib/libzinqsd.so lib/libzinqft.so lib/libzinqft.so.0 \
         lib/pkgconfig/zinq.pc lib/cmake/zinq/zinqConfig.cmake lib/cmake/zinq/zinqTargets.cmake \
         bin/qzd bin/qzd-pgm bin/qzsd bin/qzsd-pgm bin/qzrd bin/qzrd-pgm bin/qzsrd bin/qzsrd-pgm \
         bin/qzcache; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
[ -L "$prefix/lib/libzinq.so" ] && [ -L "$prefix/lib/libzinq.so.0" ] ||
  fail "libzinq.so and libzinq.so.0 are not links"
# Whole outputs first: under pipefail, a grep -q that stops reading early can end its writer by
# SIGPIPE and fail the pipe although it matched.
dynamic=$(readelf -d "$prefix/lib/libzinq.so")
grep -q 'soname: \[libzinq.so.0\]' <<<"$dynamic" || fail "wrong soname"
# The fault-tolerance library takes the core from the process: libzinq is not among its needs.
ftdynamic=$(readelf -d "$prefix/lib/libzinqft.so")
grep -q 'soname: \[libzinqft.so.0\]' <<<"$ftdynamic" || fail "wrong soname of libzinqft.so"
! grep -q 'NEEDED.*libzinq\.' <<<"$ftdynamic" || fail "libzinqft.so needs libzinq"
stray=$(find "$prefix" \( -name 'test_*' -o -name 'bench_*' -o -name 'zinq-*' -o -name '*.a' \))
[ -z "$stray" ] || fail "installed from the tests, benchmarks or examples: $stray"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --variable=prefix zinq)" = "$prefix" ] || fail "zinq.pc names another prefix"

# ---- two builds of the examples against the installed tree ----
programs=(zinq-publish zinq-listen zinq-request zinq-reply)
mkdir "$work/pkgconfig"
for p in "${programs[@]}"; do
  # shellcheck disable=SC2046,SC2086
  cc -std=c11 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror $flags "$source/examples/$p.c" \
    $(pkg-config --cflags --libs zinq) -o "$work/pkgconfig/$p" || fail "pkg-config build of $p"
done
cmake -S "$source/examples" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror $flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$work/cmake.log" || { cat "$work/cmake.log"; fail "find_package(zinq) failed"; }
cmake --build "$work/cmake" >>"$work/cmake.log" || { cat "$work/cmake.log"; fail "CMake build"; }
loaded=$(ldd "$work/cmake/zinq-listen")
grep -q "$prefix/lib/libzinq.so.0" <<<"$loaded" ||
  fail "the CMake build does not load the installed libzinq.so.0"

# An application of the fault-tolerance library builds against the installed tree and loads it.
printf '#include <stdio.h>\n#include <string.h>\n#include "zinq/ft.h"\n#include "zinq/zinq.h"\n%s\n' \
  'int main(void) { puts(zinqft_Version()); return strcmp(zinq_Version(), "8.4.5") != 0; }' >"$work/ft.c"
# shellcheck disable=SC2046,SC2086
cc -std=c11 -Wall -Wextra -Werror $flags "$work/ft.c" $(pkg-config --cflags --libs zinq) -lzinqft \
  -o "$work/ft" || fail "an application of libzinqft.so does not build against the installed tree"
[ "$(LD_LIBRARY_PATH=$prefix/lib "$work/ft")" = "8.4.5" ] || fail "libzinqft.so does not load"

# The installed cache starts from bin/ (idle: nothing configured in its new repository) and
# ends in order on SIGTERM.
"$prefix/bin/qzcache" -store "$work/cache.db" -no-http 2>"$work/qzcache.err" &
cache=$!
for _ in $(seq 300); do
  grep -q 'qzcache idle' "$work/qzcache.err" && break
  kill -0 "$cache" 2>/dev/null || break
  sleep 0.1
done
grep -q 'qzcache idle' "$work/qzcache.err" || { cat "$work/qzcache.err"; fail "the installed qzcache did not start"; }
kill -TERM "$cache"
wait "$cache" || { cat "$work/qzcache.err"; fail "the installed qzcache did not end in order"; }

# ---- each build exchanges messages through the installed daemon ----
run_demo() {
  "$source/examples/demo.sh" "$prefix/bin" "$1" >"$work/demo.out" 2>&1 ||
    { cat "$work/demo.out"; fail "the demo with the $2 build failed"; }
  for line in 'listener: DEMO.PRICES.IBM {seq=3 text="IBM 101.25"}' \
              'listener: DEMO.ORDERS.NY {seq=3 text="buy 500"}' \
              'requester: seq=3 "ping" got "re: ping"' \
              'listener: received 200000 messages'; do
    grep -qF "$line" "$work/demo.out" || { cat "$work/demo.out"; fail "$2 build: no '$line'"; }
  done
}
LD_LIBRARY_PATH=$prefix/lib run_demo "$work/pkgconfig" pkg-config
run_demo "$work/cmake" find_package
echo "install test: layout, pkg-config and find_package builds, messages exchanged"
