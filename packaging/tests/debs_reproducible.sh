#!/usr/bin/env bash
# Two builds of one commit give byte-identical Debian packages: the tree's programs made
# into packages, and a packaging-only build (tests and benchmarks off) of the same sources
# in another folder made into packages, both with one SOURCE_DATE_EPOCH, must match file
# for file, byte for byte; every file in them carries that time.
#   debs_reproducible.sh SOURCE_DIR BUILD_DIR WORK_DIR [CMAKE_OPTION...]
set -uo pipefail
source_dir=$1 build_dir=$2 work=$3
shift 3
# shellcheck source=packaging/tests/results.sh
. "$(dirname "$0")/results.sh"
export SOURCE_DATE_EPOCH=1700000000
rm -rf "$work"
mkdir -p "$work"
second=$work/elsewhere
debs() { bash "$source_dir/packaging/build-debs.sh" "$1/packaging/debs.conf" "$2" >"$2.log" 2>&1 || { cat "$2.log"; exit 1; }; }

debs "$build_dir" "$work/first"
start=$(date +%s)
if ! cmake -S "$source_dir" -B "$second" -G Ninja "$@" -DGIKEY_TESTS=OFF -DGIKEY_BENCHMARKS=OFF \
  >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  exit 1
fi
cmake --build "$second" -j 4 >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log"; exit 1; }
echo "packaging-only build in another folder: $(($(date +%s) - start)) s"
debs "$second" "$work/second"

first=$(cd "$work/first" && find . -name '*.deb' | sort)
[ -n "$first" ] || fail "no packages made"
[ "$first" = "$(cd "$work/second" && find . -name '*.deb' | sort)" ] || fail "the two builds made different packages"
stamp=$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M')
for deb in $first; do
  if cmp -s "$work/first/$deb" "$work/second/$deb"; then
    echo "${deb#./}: identical, sha256 $(sha256sum <"$work/first/$deb" | cut -c1-16)"
  else
    fail "${deb#./} differs between the two builds"
  fi
  times=$(dpkg-deb -c "$work/first/$deb" | awk '{ print $4 " " $5 }' | sort -u)
  [ "$times" = "$stamp" ] || fail "${deb#./}: file times $(tr '\n' ' ' <<<"$times"), not $stamp"
done
finish
