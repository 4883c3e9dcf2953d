#!/usr/bin/env bash
# The plain build works with every generator CMake offers on Debian: from a fresh folder,
# with the generator the calling tree does not use, every program and every file the
# packages hold is built.
#   generators.sh SOURCE_DIR WORK_DIR TREE_GENERATOR
set -uo pipefail
source_dir=$1 work=$2 tree_generator=$3
# shellcheck source=packaging/tests/results.sh
. "$source_dir/packaging/tests/results.sh"

case $tree_generator in
Ninja) generator="Unix Makefiles" ;;
*) generator=Ninja ;;
esac
rm -rf "$work"
if ! cmake -S "$source_dir" -B "$work" -G "$generator" -DGIKEY_TESTS=OFF \
  -DGIKEY_BENCHMARKS=OFF >"$work.log" 2>&1; then
  cat "$work.log"
  die "configure with $generator failed"
fi
if ! cmake --build "$work" -j "$(nproc)" >>"$work.log" 2>&1; then
  tail -n 30 "$work.log"
  die "build with $generator failed"
fi
for program in fwupdate_screen pad_bridge keyshm lcd_rotate_test; do
  [ -x "$work/bin/$program" ] || fail "$generator: no bin/$program"
done
pages=$(find "$work/packaging/man" -name '*.gz' 2>/dev/null | wc -l)
[ "$pages" -eq 4 ] || fail "$generator: $pages compressed manual pages, not 4"
summary "the plain build with $generator made the four programs and their manual pages"
rm -rf "$work" "$work.log"
finish
