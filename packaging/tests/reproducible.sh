#!/usr/bin/env bash
# Builds keyshm a second time, from the same sources in another folder with the same
# toolchain and options, and fails unless the two stripped programs are byte for byte
# the same. Says whether the unstripped ones (with their debug information) match too.
#   reproducible.sh SOURCE_DIR BUILD_DIR STRIP PROGRAM [CMAKE_OPTION...]
set -uo pipefail
source_dir=$1 build_dir=$2 strip=$3 program=$4
shift 4
second="$build_dir/reproducible/elsewhere-$$"
rm -rf "$build_dir/reproducible"
mkdir -p "$second"
trap 'rm -rf "$build_dir/reproducible"' EXIT

if ! cmake -S "$source_dir" -B "$second" -G Ninja "$@" -DGIKEY_PROGRAMS=keyshm \
  -DGIKEY_TESTS=OFF -DGIKEY_BENCHMARKS=OFF >"$second.configure.log" 2>&1; then
  cat "$second.configure.log"
  exit 1
fi
cmake --build "$second" --target keyshm >"$second.build.log" 2>&1 || { cat "$second.build.log"; exit 1; }
other="$second/bin/keyshm"

"$strip" -o "$second/first.stripped" "$program" && "$strip" -o "$second/second.stripped" "$other" ||
  exit 1
if cmp -s "$program" "$other"; then
  echo "unstripped programs identical ($(stat -c %s "$program") bytes)"
else
  echo "unstripped programs differ"
fi
if ! cmp "$second/first.stripped" "$second/second.stripped"; then
  echo "FAIL stripped keyshm differs between $(dirname "$(dirname "$program")") and $second"
  exit 1
fi
echo "stripped programs identical ($(stat -c %s "$second/first.stripped") bytes, sha256" \
  "$(sha256sum <"$second/first.stripped" | cut -c1-16))"
