#!/usr/bin/env bash
# gdb finds a packaged program's debug symbols and sources as the README says: the -dbgsym
# package's files under debug-file-directory (looked up by build ID), and the sources
# through `set substitute-path build SOURCE_DIR` (the objects name their sources
# ./folder/file relative to the compile folder "build").
#   gdb_source.sh DEB_DIR PACKAGE PROGRAM_PATH SOURCE_DIR SOURCE_FILE WORK_DIR   (77: no gdb)
set -uo pipefail
debs=$1 package=$2 program=$3 source_dir=$4 source_file=$5 work=$6
if ! command -v gdb >/dev/null; then
  echo "gdb not installed: the debug symbols' layout is not tried"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work/root"
for deb in "$debs/${package}"_*.deb "$debs/${package}-dbgsym"_*.deb; do
  [ -f "$deb" ] || { echo "FAIL no $(basename "$deb")"; exit 1; }
  dpkg-deb -x "$deb" "$work/root"
done
report=$(gdb -nx -batch -ex "set debug-file-directory $work/root/usr/lib/debug" \
  -ex "set substitute-path build $source_dir" -ex "file $work/root$program" \
  -ex 'list main' -ex 'info source' 2>&1)
first=$(grep -m 1 -v '^[[:space:]]*$' "$source_dir/$source_file")
if grep -qF "$first" <<<"$report" && grep -q "Located in $source_dir/.*$source_file" <<<"$report"; then
  echo "gdb read $program's symbols from the -dbgsym package and listed $source_file"
  exit 0
fi
echo "FAIL gdb did not list $source_file of $program:"
echo "$report"
exit 1
