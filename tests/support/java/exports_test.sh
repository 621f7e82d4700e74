#!/usr/bin/env bash
# The natives a library exports are exactly the Java_com_quillix_zinq_* names of the `javac -h`
# headers of its classes, less those not built yet: nothing else and no load hook; the names
# given with --require are among them (overloads under their long names) and those given with
# --forbid are not.
#
#   exports_test.sh LIBRARY HEADERS_DIR EXPECTED_COUNT [--without CLASS]... [--not-built NAME]...
#                   [--require NAME]... [--forbid NAME]...
set -euo pipefail
lib=$1 headers=$2 expected=$3
shift 3
without=() notbuilt=() required=() forbidden=()
while [ $# -gt 0 ]; do
  case $1 in
    --without) without+=("$2"); shift 2 ;;
    --not-built) notbuilt+=("$2"); shift 2 ;;
    --require) required+=("$2"); shift 2 ;;
    --forbid) forbidden+=("$2"); shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
fail() { echo "exports test: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/zinq-java-exports.XXXXXX)
trap 'rm -rf "$work"' EXIT

files=()
for h in "$headers"/com_quillix_zinq_*.h; do
  cls=$(basename "$h" .h); cls=${cls#com_quillix_zinq_}
  skip=0
  for w in "${without[@]+"${without[@]}"}"; do [ "$w" = "$cls" ] && skip=1; done
  [ $skip -eq 0 ] && files+=("$h")
done
grep -ho 'JNICALL Java_com_quillix_zinq_[A-Za-z0-9_]*' "${files[@]}" | sed 's/^JNICALL //' | sort -u >"$work/declared"
printf '%s\n' "${notbuilt[@]+"${notbuilt[@]}"}" | sed '/^$/d' | sort -u >"$work/notbuilt"
comm -23 "$work/declared" "$work/notbuilt" >"$work/expected"
symbols=$(nm -D --defined-only "$lib")
awk '$2 != "A" {print $3}' <<<"$symbols" | sort -u >"$work/exported"

if ! diff -u "$work/expected" "$work/exported" >"$work/diff"; then
  cat "$work/diff"
  fail "the exports of $(basename "$lib") differ from its declarations"
fi
count=$(wc -l <"$work/exported")
[ "$count" -eq "$expected" ] || fail "$count natives exported, $expected expected"
! grep -q JNI_OnLoad "$work/exported" || fail "a load hook is exported"
for name in "${required[@]+"${required[@]}"}"; do
  grep -qx "$name" "$work/exported" || fail "$name is missing"
done
for name in "${forbidden[@]+"${forbidden[@]}"}"; do
  ! grep -qx "$name" "$work/exported" || fail "$name is exported"
done
echo "exports test: $(basename "$lib") exports its $count natives"
if [ -s "$work/notbuilt" ]; then
  echo "not built yet (they need the fault-tolerance and certified-messaging libraries):"
  sed 's/^/  /' "$work/notbuilt"
fi
