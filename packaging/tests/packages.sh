#!/usr/bin/env bash
# Checks the Debian packages of a device tree (made by dpkg-buildpackage from debian/, in
# WORK_DIR/debs) and CPack's .tar.gz: each program in exactly one package, stripped, with
# its version string, its manual page beside it carrying the version and the date of the
# release; the changelogs from the release history (changelog.Debian.gz's top entry is the
# package's version, changelog.gz names the program's version); Depends from
# dpkg-shlibdeps (libc6 no newer than the tree's glibc, a versioned libsdl1.2debian
# exactly where a program needs SDL); gikey-system depending on every other package at
# the same version; a -dbgsym package per package with programs, holding each one's
# symbols under its build ID and naming them in Build-Ids; and the .tar.gz holding the
# same programs and files; the packaged programs hardened as the tree's are.
#   packages.sh BUILD_DIR WORK_DIR READELF GLIBC_BASELINE PREFIX DEB_VERSION DAY PROGRAM...
set -uo pipefail
build_dir=$1 work=$2 readelf=$3 baseline=$4 prefix=$5 version=$6 day=$7
shift 7
programs=("$@")
# shellcheck source=packaging/tests/results.sh
. "$(dirname "$0")/results.sh"

debs=$work/debs
debs_made "$debs"
rm -rf "$work/out" "$work/x"
mkdir -p "$work/out" "$work/x"
if ! (cd "$work" && cpack --config "$build_dir/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
upstream=${version%-*}
tgz="$work/out/gikey-system-${upstream}-armhf.tar.gz"
[ -f "$tgz" ] || fail "no archive $(basename "$tgz"); made: $(ls "$work/out")"
shopt -s nullglob
all=("$debs"/*.deb)
main=()
for deb in "${all[@]}"; do
  [[ $deb == *-dbgsym_* ]] || main+=("$deb")
done
[ ${#main[@]} -gt 0 ] || { fail "no packages in $debs"; exit 1; }
echo "packages: $(printf '%s ' "${all[@]##*/}")"

field() { dpkg-deb -f "$1" "$2"; }
package_names=()
for deb in "${main[@]}"; do
  name=$(field "$deb" Package)
  package_names+=("$name")
  [ "$(basename "$deb")" = "${name}_${version}_armhf.deb" ] || fail "$(basename "$deb"): not ${name}_${version}_armhf.deb"
  [ "$(field "$deb" Architecture)" = armhf ] || fail "$name: Architecture $(field "$deb" Architecture)"
  [ "$(field "$deb" Version)" = "$version" ] || fail "$name: Version $(field "$deb" Version)"
  [ -n "$(field "$deb" Description | sed 1d)" ] || fail "$name: no extended description"
  dpkg-deb -x "$deb" "$work/x/$name"
  doc="$work/x/$name/usr/share/doc/$name"
  for file in copyright changelog.Debian.gz changelog.gz; do
    [ -f "$doc/$file" ] || fail "$name lacks /usr/share/doc/$name/$file"
  done
  top=$(zcat "$doc/changelog.Debian.gz" 2>/dev/null | head -n 1)
  [[ $top == "gikey-system ($version) "* ]] || fail "$name: changelog.Debian.gz begins '$top', not version $version"
  zcat "$doc/changelog.gz" 2>/dev/null | head -n 1 | grep -qF "gikey-system $upstream" ||
    fail "$name: changelog.gz does not begin with gikey-system $upstream"
  echo "$name: $(stat -c %s "$deb") bytes; Depends: $(field "$deb" Depends)"
done
[[ " ${package_names[*]} " == *" gikey-system "* ]] || fail "no package gikey-system"

# libc6 (>= V) with V no newer than the tree's glibc, a package's libsdl1.2debian dependency
# versioned, and present exactly when one of its programs needs libSDL.
needs_sdl() { "$readelf" -d "$1" 2>/dev/null | grep -q 'NEEDED.*libSDL-1\.2'; }
for name in "${package_names[@]}"; do
  deb="$debs/${name}_${version}_armhf.deb"
  depends=$(field "$deb" Depends)
  root="$work/x/$name"
  mapfile -t elves < <(find "$root" -type f -path '*/bin/*')
  [ ${#elves[@]} -gt 0 ] || continue
  libc=$(sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p' <<<"$depends")
  if [ -z "$libc" ]; then
    fail "$name: Depends lacks libc6 (>= ...): $depends"
  elif dpkg --compare-versions "$libc" gt "$baseline"; then
    fail "$name: Depends libc6 (>= $libc), newer than the tree's glibc $baseline"
  fi
  sdl=0
  for program in "${elves[@]}"; do
    needs_sdl "$program" && sdl=1
  done
  if [ $sdl -eq 1 ]; then
    grep -qE '(^|, )libsdl1\.2debian \(>= [^)]+\)' <<<"$depends" || fail "$name: Depends lacks a versioned libsdl1.2debian: $depends"
  else
    ! grep -q 'libsdl' <<<"$depends" || fail "$name has no program that needs SDL but depends on it: $depends"
  fi
done
if [ ${#package_names[@]} -gt 1 ]; then
  depends=$(field "$debs/gikey-system_${version}_armhf.deb" Depends)
  for name in "${package_names[@]}"; do
    [ "$name" = gikey-system ] || [[ ", $depends, " == *", $name (= $version), "* ]] ||
      fail "gikey-system does not depend on $name (= $version): $depends"
  done
fi

# Where each program belongs: the daemon in sbin, the others in bin; each in one package,
# its manual page in the same one.
tar_listing=$(tar -tzf "$tgz" | sed 's|^\./||; s|/$||')
for program in "${programs[@]}"; do
  dir=bin section=1
  [ "$program" != pad_bridge ] || dir=sbin section=8
  path="${prefix#/}/$dir/$program"
  owners=()
  for name in "${package_names[@]}"; do
    [ -f "$work/x/$name/$path" ] && owners+=("$name")
  done
  if [ ${#owners[@]} -ne 1 ]; then
    fail "$program is in ${#owners[@]} packages (${owners[*]})"
    continue
  fi
  name=${owners[0]}
  page=$work/x/$name/${prefix#/}/share/man/man$section/$program.$section.gz
  if [ -f "$page" ]; then
    th=$(zcat "$page" | grep -m 1 '^\.TH')
    [[ $th == *"\"$day\" \"gikey-system $upstream\""* ]] ||
      fail "$program's manual page is not of gikey-system $upstream of $day: $th"
  else
    fail "$name lacks the manual page of $program"
  fi
  grep -qx -- "$path" <<<"$tar_listing" || fail "$(basename "$tgz") lacks $path"
  file="$work/x/$name/$path"
  sections=$("$readelf" -W -S "$file" 2>/dev/null)
  ! grep -qE ' \.(symtab|debug_info) ' <<<"$sections" || fail "$program is not stripped"
  grep -qaF "$program $upstream" "$file" || fail "$program lacks the string '$program $upstream'"
  id=$("$readelf" -n "$file" 2>/dev/null | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  dbg="$debs/${name}-dbgsym_${version}_armhf.deb"
  if [ ! -f "$dbg" ]; then
    fail "$name has programs but no $(basename "$dbg")"
    continue
  fi
  [ "$(field "$dbg" Depends)" = "$name (= $version)" ] || fail "$(basename "$dbg"): Depends $(field "$dbg" Depends)"
  [[ " $(field "$dbg" Build-Ids) " == *" $id "* ]] || fail "$(basename "$dbg"): Build-Ids lacks $program's $id"
  rm -rf "$work/x/dbg" && dpkg-deb -x "$dbg" "$work/x/dbg"
  debug="$work/x/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  if [ -z "$id" ] || [ ! -f "$debug" ]; then
    fail "$program: no debug file for build ID '${id}'"
    continue
  fi
  debug_sections=$("$readelf" -W -S "$debug" 2>/dev/null)
  grep -q ' \.debug_info ' <<<"$debug_sections" || fail "$program: debug file without .debug_info"
  echo "$program: in $name, $(stat -c %s "$file") bytes stripped, debug symbols in ${debug#"$work/x/dbg"}"
done
! grep -q 'lib/debug' <<<"$tar_listing" || fail "debug symbols in $(basename "$tgz")"

# pad_bridge's manual page states the axes' range the daemon declares.
source_dir=$(sed -n 's/^gikey_system_SOURCE_DIR:STATIC=//p' "$build_dir/CMakeCache.txt")
header=$source_dir/pad_bridge/uinput_device.h
page=$(find "$work/x" -name pad_bridge.8.gz | head -n 1)
if [ -f "$header" ] && [ -n "$page" ]; then
  low=$(sed -n 's/.*kAxisMin = \(-\?[0-9]*\);.*/\1/p' "$header")
  high=$(sed -n 's/.*kAxisMax = \(-\?[0-9]*\);.*/\1/p' "$header")
  zcat "$page" | tr '\n' ' ' | grep -qF "range ${low/-/\\-} to $high" ||
    fail "pad_bridge.8 does not state the declared range $low to $high"
fi

# The packaged programs (dpkg-buildpackage's build, not this tree's) have the same hardening.
mapfile -t packaged < <(find "$work/x" -path "$work/x/dbg" -prune -o -type f -path '*/bin/*' -print | sort)
if ! report=$(bash "$(dirname "$0")/hardening.sh" "$readelf" "${packaged[@]}" 2>&1); then
  fail "packaged programs' hardening:"
  echo "$report"
fi
finish
