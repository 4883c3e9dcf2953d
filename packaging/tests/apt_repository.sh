#!/usr/bin/env bash
# The local apt repository beside a tree's packages serves them: in a fresh root of the
# tree's Debian release (the build chroot's apt, with the release's package lists, no
# network and a dpkg status of its own in which nothing is installed) apt reads the
# repository (Release, Packages: the hashes must hold), offers gikey-system at
# the tree's version, and `apt-get install gikey-system:armhf` resolves with the release's
# own packages for everything else: gikey-core and gikey-screens from the repository,
# libsdl1.2debian from the release, no package left unresolved (apt's own simulation).
#   apt_repository.sh DEB_DIR RELEASE DEB_VERSION WORK_DIR   (exit 77: no packages here)
set -uo pipefail
debs=$1 release=$2 version=$3 work=$4
# shellcheck source=packaging/tests/results.sh
. "$(dirname "$0")/results.sh"
debs_made "$debs"
for file in Packages Packages.gz Release; do
  [ -s "$debs/$file" ] || fail "the repository lacks $file"
done
for deb in "$debs"/*.deb; do
  grep -qx "Filename: ./$(basename "$deb")" "$debs/Packages" || fail "Packages does not list $(basename "$deb")"
done
[ "$results_status" -eq 0 ] || finish

tarball=$(bash "$(dirname "$0")/../debian-chroot.sh" "$release" | tail -n 1)
[ -f "$tarball" ] || {
  echo "no chroot of $release: $tarball"
  exit 77
}
rm -rf "$work"
mkdir -p "$work"
# The repository as an image builder names it; only it is read anew (no network here), the
# release's lists stay as the chroot holds them. apt stays the chroot's root: run by a user,
# the chroot's user namespace maps no _apt to drop to.
# shellcheck disable=SC2016 # expanded in the chroot
bash "$(dirname "$0")/../in-chroot.sh" "$tarball" "$work/root" --bind "$debs" /srv/gikey -- sh -c '
  echo "deb [trusted=yes] file:/srv/gikey ./" >/etc/apt/sources.list.d/gikey.list
  echo "APT::Sandbox::User \"root\";" >/etc/apt/apt.conf.d/99root
  apt-get update -q -o Dir::Etc::sourcelist=/etc/apt/sources.list.d/gikey.list \
    -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0 && echo "update-status 0" ||
    echo "update-status $?"
  echo "candidate $(apt-cache policy gikey-system:armhf | sed -n "s/^ *Candidate: //p")"
  : >/tmp/status
  apt-get install -s -q -o Dir::State::status=/tmp/status gikey-system:armhf &&
    echo "install-status 0" || echo "install-status $?"
' >"$work/apt.log" 2>&1
value() { sed -n "s/^$1 //p" "$work/apt.log" | tail -n 1; }
[ "$(value update-status)" = 0 ] || fail "apt-get update of the repository failed"
[ "$(value candidate)" = "$version" ] || fail "apt offers gikey-system:armhf '$(value candidate)', not $version"
[ "$(value install-status)" = 0 ] || fail "apt-get install gikey-system:armhf does not resolve"
for package in gikey-system gikey-core gikey-screens; do
  grep -qE "^Inst $package:armhf \($version .*\[armhf\]" "$work/apt.log" ||
    fail "apt would not install $package:armhf $version"
done
grep -qE '^Inst libsdl1\.2debian:armhf ' "$work/apt.log" || fail "apt would not take libsdl1.2debian from $release"
if [ "$results_status" -ne 0 ]; then
  cat "$work/apt.log"
else
  summary "apt on $release: gikey-system $version from the repository, $(grep -c '^Inst ' "$work/apt.log") packages to install"
fi
rm -rf "$work/root"
finish
