#!/usr/bin/env bash
# Each shipped program carries the hardening of Debian's packages, read from the ELF file:
# a position-independent executable, RELRO with immediate binding (BIND_NOW), the stack
# protector (__stack_chk_fail) and fortified glibc calls (__*_chk).
#   hardening.sh READELF PROGRAM_FILE...
set -uo pipefail
readelf=$1
shift
# shellcheck source=packaging/tests/results.sh
. "$(dirname "$0")/results.sh"
for file in "$@"; do
  name=$(basename "$file")
  header=$("$readelf" -h "$file" 2>/dev/null)
  segments=$("$readelf" -W -l "$file" 2>/dev/null)
  dynamic=$("$readelf" -W -d "$file" 2>/dev/null)
  symbols=$("$readelf" -W --dyn-syms "$file" 2>/dev/null)
  grep -qE 'Type: +DYN' <<<"$header" || fail "$name is no position-independent executable"
  grep -qE '\(FLAGS_1\).*PIE' <<<"$dynamic" || fail "$name lacks the PIE flag"
  grep -q 'GNU_RELRO' <<<"$segments" || fail "$name has no RELRO segment"
  grep -qE '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "$name is not bound now"
  grep -q ' __stack_chk_fail' <<<"$symbols" || fail "$name has no stack protector"
  fortified=$(grep -oE ' __[a-z_]+_chk(@[A-Z_0-9.]+)?' <<<"$symbols" | sed 's/@.*//' | tr -d ' ' | grep -vx __stack_chk | sort -u | tr '\n' ' ')
  [ -n "$fortified" ] || fail "$name calls no fortified function"
  echo "$name: PIE, RELRO, BIND_NOW, stack protector, fortified: $fortified"
done
finish
