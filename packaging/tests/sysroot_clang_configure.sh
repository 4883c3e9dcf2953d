#!/usr/bin/env bash
# clang against a sysroot builds for the sysroot's glibc only when the sysroot holds GCC's
# runtime files (crtbegin.o, libgcc, libstdc++): without them clang falls back to this
# machine's cross files and another glibc, and the configure must stop and say why. With
# them (scripts/device-sysroot.sh adds Debian 11's), the configure reads the sysroot's glibc.
#   sysroot_clang_configure.sh SOURCE_DIR SYSROOT WORK_DIR CLANG CLANGXX
set -uo pipefail
source_dir=$1 sysroot=$2 work=$3 clang=$4 clangxx=$5
# shellcheck source=packaging/tests/results.sh
. "$(dirname "$0")/results.sh"
rm -rf "$work"
mkdir -p "$work"
configure() {
  cmake -S "$source_dir" -B "$work/$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/armhf-toolchain.cmake" \
    -DCMAKE_SYSROOT="$2" -DCMAKE_C_COMPILER="$clang" -DCMAKE_CXX_COMPILER="$clangxx" \
    -DGIKEY_TESTS=OFF -DGIKEY_BENCHMARKS=OFF -DGIKEY_PROGRAMS=keyshm >"$work/$1.log" 2>&1
}
wanted=$(sed -n 's/^#define[[:space:]]*__GLIBC_MINOR__[[:space:]]*\([0-9]*\).*/2.\1/p' "$sysroot/usr/include/features.h")

# The sysroot without GCC's files: links to its files (no copy), less usr/lib/gcc and the
# C++ library's headers.
bare=$work/bare-sysroot
cp -al "$sysroot" "$bare" 2>/dev/null || cp -a "$sysroot" "$bare"
rm -rf "$bare/usr/lib/gcc" "$bare/usr/include/c++" "$bare/usr/include/arm-linux-gnueabihf/c++"
if configure bare "$bare"; then
  fail "the configure went on without GCC's runtime files in the sysroot: $(grep 'glibc of' "$work/bare.log")"
elif tr -s ' \n' ' ' <"$work/bare.log" | grep -q "does not build against the sysroot"; then
  echo "without GCC's runtime files the configure stops: $(grep -A4 'reads glibc' "$work/bare.log" | tr -s ' \n' ' ')"
else
  fail "the configure stopped for another reason:"
  tail -n 20 "$work/bare.log"
fi
rm -rf "$bare"

if configure full "$sysroot"; then
  found=$(sed -n 's/^-- glibc of the target userland: //p' "$work/full.log")
  [ "$found" = "$wanted" ] || fail "with GCC's runtime files clang reads glibc '$found', not $wanted"
  summary "with GCC's runtime files: clang reads the sysroot's glibc $found"
else
  fail "the configure with the sysroot's GCC runtime files failed:"
  tail -n 20 "$work/full.log"
fi
finish
