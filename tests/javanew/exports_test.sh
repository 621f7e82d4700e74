#!/usr/bin/env bash
# The natives a library exports are exactly the Java_com_quillix_zinq_* names of the `javac -h`
# headers of its classes, less those not built yet: nothing else, no load hook, and the
# overloaded getters only under their long names.
#
#   exports_test.sh LIBRARY HEADERS_DIR EXPECTED_COUNT [--without CLASS]... [--not-built NAME]...
set -euo pipefail
lib=$1 headers=$2 expected=$3
shift 3
without=() notbuilt=()
while [ $# -gt 0 ]; do
  case $1 in
    --without) without+=("$2"); shift 2 ;;
    --not-built) notbuilt+=("$2"); shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
fail() { echo "exports test: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/javanew-exports.XXXXXX)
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
for kind in Bool I8 I16 I32 I64 F32 F64; do
  for form in "__JILcom_quillix_zinq_ZinqMsg_2" "__J_3BISLcom_quillix_zinq_ZinqMsg_2"; do
    grep -qx "Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Get${kind}${form}" "$work/exported" ||
      fail "Get$kind$form is missing"
  done
  ! grep -qx "Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Get${kind}" "$work/exported" ||
    fail "Get$kind is exported under its short name"
done
echo "exports test: $(basename "$lib") exports its $count natives"
if [ -s "$work/notbuilt" ]; then
  echo "not built yet (they need the fault-tolerance and certified-messaging libraries):"
  sed 's/^/  /' "$work/notbuilt"
fi
