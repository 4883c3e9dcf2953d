#!/usr/bin/env bash
# piuparts on a tree's three packages in a clean root of its Debian release: installation
# and purge, and installation of the earlier one-package gikey-system (EARLIER, made by
# earlier_package.sh and served by a repository of its own) upgraded to the three, then
# purge; piuparts also checks that nothing is left behind or changed outside the packages.
# The root is the release's minbase for amd64 with armhf added (debian-chroot.sh piuparts,
# cached): armhf packages install there without emulation, as none of their
# maintainer scripts runs a program of theirs; the release's armhf libc6 is in the base,
# so that the purge does not try to remove it. The dependencies come from Debian's
# archive. A pass is cached by what it tested (the packages, the base, piuparts' version).
#   piuparts.sh DEB_DIR RELEASE EARLIER WORK_DIR
#   (exit 77: no packages, no piuparts, not root, no archive)
set -uo pipefail
debs=$1 release=$2 earlier=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=packaging/tests/results.sh
. "$here/results.sh"
debs_made "$debs"
command -v piuparts >/dev/null || { echo "piuparts not installed: the packages' lifecycle is not tried"; exit 77; }
command -v mmdebstrap >/dev/null || { echo "mmdebstrap not installed: no base for piuparts"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "piuparts needs root: the packages' lifecycle is not tried"; exit 77; }
new=()
for package in gikey-core gikey-screens gikey-system; do
  find_deb "$debs" "$package"
  new+=("$deb")
done

made=$(bash "$here/../debian-chroot.sh" "$release" piuparts)
status=$?
base=$(tail -n 1 <<<"$made")
if [ "$status" -eq 77 ]; then
  echo "no base for piuparts: $base"
  exit 77
elif [ "$status" -ne 0 ]; then
  fail "no base for piuparts: $base"
  finish
fi
# The mirror the base was made from.
mirror=$(tar -xOzf "$base" ./etc/apt/sources.list | awk '$1 == "deb" { print $2; exit }')
cache=$(cd "$here/../.." && pwd)/.cache/piuparts
mkdir -p "$cache"
layout=1
verdict=$cache/$release-$( (
  echo "$layout $(basename "$base") $(dpkg-query -W -f='${Version}' piuparts) $earlier"
  sha256sum "${new[@]}" | cut -d' ' -f1
) | sha256sum | cut -c1-16).pass
if [ -f "$verdict" ]; then
  echo "passed before on these packages: $(cat "$verdict")"
  finish
fi

rm -rf "$work"
mkdir -p "$work/earlier"
bash "$here/earlier_package.sh" "$debs" "$earlier" "$work/earlier" >/dev/null ||
  { fail "the earlier package could not be made"; finish; }
(cd "$work/earlier" && apt-ftparchive packages . >Packages 2>/dev/null)
start=$(date +%s)
piuparts --basetgz="$base" -d "$release" -m "$mirror" --bindmount="$work/earlier" \
  --extra-repo="deb [trusted=yes] file://$work/earlier ./" -l "$work/piuparts.log" \
  "${new[@]}" >"$work/piuparts.out" 2>&1
status=$?
passes=$(grep -oE 'PASS: .*' "$work/piuparts.out" | tr '\n' ' ')
if [ $status -ne 0 ]; then
  if grep -qE "Temporary failure resolving|Could not resolve" "$work/piuparts.out"; then
    echo "Debian's archive cannot be reached from piuparts' root"
    exit 77
  fi
  fail "piuparts failed (log $work/piuparts.log):"
  grep -E 'ERROR|FAIL' "$work/piuparts.out" | head -n 20
  finish
fi
for test in "Installation and purging test" "Installation, upgrade and purging tests"; do
  grep -qF "PASS: $test." "$work/piuparts.out" || fail "piuparts did not pass its $test: $passes"
done
if [ "$results_status" -eq 0 ]; then
  echo "piuparts $(date -u +%F) on $release in $(($(date +%s) - start)) s: $passes" | tee "$verdict"
fi
finish
