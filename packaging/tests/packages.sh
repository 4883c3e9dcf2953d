#!/usr/bin/env bash
# Makes the packages of a device tree with CPack and checks them: the programs' .deb
# (fields, contents, stripped programs that carry their version string), the debug
# symbols' .deb (one file per program under its build ID), and the .tar.gz (the same
# programs and files, no debug symbols).
#   packages.sh BUILD_DIR WORK_DIR READELF GLIBC_BASELINE PREFIX PROGRAM...
set -uo pipefail
build_dir=$1 work=$2 readelf=$3 baseline=$4 prefix=$5
shift 5
programs=("$@")
# shellcheck source=packaging/tests/results.sh
. "$(dirname "$0")/results.sh"

rm -rf "$work"
mkdir -p "$work"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
if ! (cd "$work" && cpack --config "$build_dir/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
deb="$work/out/gikey-system_${version}_armhf.deb"
dbg="$work/out/gikey-system-dbgsym_${version}_armhf.deb"
tgz="$work/out/gikey-system-${version}-armhf.tar.gz"
for file in "$deb" "$dbg" "$tgz"; do
  [ -f "$file" ] || fail "no package $(basename "$file"); made: $(ls "$work/out")"
done
[ "$results_status" -eq 0 ] || exit 1
echo "packages: $(cd "$work/out" && printf '%s ' ./*.deb ./*.tar.gz | sed 's|\./||g')"

field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$deb" Architecture)" = armhf ] || fail "Architecture: $(field "$deb" Architecture)"
[ "$(field "$dbg" Architecture)" = armhf ] || fail "debug Architecture: $(field "$dbg" Architecture)"
depends=$(field "$deb" Depends)
echo "Depends: $depends"
[[ ", $depends, " == *", libc6 (>= $baseline), "* ]] || fail "Depends lacks libc6 (>= $baseline)"
sdl=0
for program in "${programs[@]}"; do
  case $program in fwupdate_screen | lcd_rotate_test) sdl=1 ;; esac
done
if [ $sdl -eq 1 ]; then
  [[ ", $depends, " == *", libsdl1.2debian, "* ]] || fail "Depends lacks libsdl1.2debian"
fi
[[ "$(field "$dbg" Depends)" == *"gikey-system (= $version)"* ]] ||
  fail "debug package does not depend on gikey-system (= $version)"

# Where each program belongs: the daemon in sbin, the others in bin.
root=".$prefix"
doc="$root/share/doc/gikey-system"
expected=("$doc/LICENSE" "$doc/THIRD_PARTY_NOTICES")
for program in "${programs[@]}"; do
  if [ "$program" = pad_bridge ]; then
    expected+=("$root/sbin/pad_bridge" "$doc/examples/pad_bridge.service" "$doc/examples/inittab")
  else
    expected+=("$root/bin/$program")
  fi
done
listing=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
tar_listing=$(tar -tzf "$tgz" | sed 's|^\([^.]\)|./\1|')
for path in "${expected[@]}"; do
  grep -qx -- "$path" <<<"$listing" || fail "$(basename "$deb") lacks $path"
  grep -qx -- "$path" <<<"$tar_listing" || fail "$(basename "$tgz") lacks $path"
done
! grep -q '/lib/debug' <<<"$listing
$tar_listing" || fail "debug symbols in the programs' packages"

# The programs as packaged: stripped, with their version string; the debug package holds
# each one's symbols under its build ID.
mkdir -p "$work/deb" "$work/dbg"
dpkg-deb -x "$deb" "$work/deb" && dpkg-deb -x "$dbg" "$work/dbg" || exit 1
for program in "${programs[@]}"; do
  path=$(find "$work/deb" -type f -name "$program" | head -n 1)
  [ -n "$path" ] || continue
  sections=$("$readelf" -W -S "$path" 2>/dev/null)
  ! grep -qE ' \.(symtab|debug_info) ' <<<"$sections" || fail "$program is not stripped"
  grep -qaF "$program $version" "$path" || fail "$program lacks the string '$program $version'"
  id=$("$readelf" -n "$path" 2>/dev/null | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  debug="$work/dbg$prefix/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  if [ -z "$id" ] || [ ! -f "$debug" ]; then
    fail "$program: no debug file for build ID '${id}'"
    continue
  fi
  "$readelf" -W -S "$debug" 2>/dev/null | grep -q ' \.debug_info ' || fail "$program: debug file without .debug_info"
  echo "$program: $(stat -c %s "$path") bytes stripped, debug symbols in ${debug#"$work/dbg"}"
done
finish
