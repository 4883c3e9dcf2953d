#!/usr/bin/env bash
# Reads the dynamic symbol versions of the programs of a device tree and fails when one
# needs a newer glibc than the tree's baseline, any C++ runtime version (GLIBCXX_,
# CXXABI_), glibc's private interface, or libstdc++.so.6 at all. Prints each program's
# newest glibc need with the symbols that bring it.
#   glibc_versions.sh READELF BASELINE PROGRAM...
set -uo pipefail
readelf=$1 baseline=$2
shift 2
# shellcheck source=packaging/tests/results.sh
. "$(dirname "$0")/results.sh"

for program in "$@"; do
  name=$(basename "$program")
  if ! symbols=$("$readelf" -W --dyn-syms "$program") || ! dynamic=$("$readelf" -W -d "$program"); then
    fail "$name: not readable as ELF"
    continue
  fi
  needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | tr '\n' ' ')
  [[ " $needed " != *" libstdc++.so.6 "* ]] || fail "$name: NEEDED libstdc++.so.6"
  cxx=$(grep -oE '@@?(GLIBCXX|CXXABI)_[0-9.]+' <<<"$symbols" | sort -u | tr '\n' ' ')
  [ -z "$cxx" ] || fail "$name needs the C++ runtime: $cxx"
  ! grep -q '@GLIBC_PRIVATE' <<<"$symbols" || fail "$name needs GLIBC_PRIVATE"
  # "fcntl64@GLIBC_2.28 (3)" -> "2.28 fcntl64", newest version last.
  pairs=$(grep -oE '[A-Za-z0-9_.]+@GLIBC_[0-9]+(\.[0-9]+)*' <<<"$symbols" |
    sed -E 's/(.*)@GLIBC_(.*)/\2 \1/' | sort -u -V)
  if [ -z "$pairs" ]; then
    fail "$name: no versioned glibc symbol (not a dynamically linked glibc program?)"
    continue
  fi
  newest=$(tail -n 1 <<<"$pairs" | cut -d' ' -f1)
  which=$(awk -v v="$newest" '$1 == v { print $2 }' <<<"$pairs" | tr '\n' ' ')
  echo "$name: newest GLIBC_$newest (${which% }); NEEDED ${needed% }"
  if [ "$(printf '%s\n%s\n' "$newest" "$baseline" | sort -V | tail -n 1)" != "$baseline" ]; then
    fail "$name needs GLIBC_$newest, newer than the baseline $baseline"
  fi
done
[ $# -gt 0 ] || fail "no program given"
finish
