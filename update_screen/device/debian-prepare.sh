#!/usr/bin/env bash
# What a boot of fwupdate_screen on a Debian root needs before it starts: the Debian
# RELEASE root with systemd and SDL 1.2 (scripts/debian-root.sh RELEASE --screens builds
# it once, as root, into .cache/) and the build tree's gikey-screens package for that
# release, copied into OUT for the boot's disk of packages. Exit status 77, its reason as
# the last line, when they cannot be had here.
#   debian-prepare.sh BUILD_TREE OUT RELEASE
set -euo pipefail
build=$1 out=$2 release=$3
top=$(cd "$(dirname "$0")/../.." && pwd)
unavailable() {
  echo "$*"
  exit 77
}

debs=$(sed -n 's/^debs //p' "$build/device-manifest.txt")
[ -n "$debs" ] || unavailable "the build tree makes no Debian packages"
deb=$(find "$debs" -maxdepth 1 -name 'gikey-screens_*_armhf.deb' | head -n 1)
[ -n "$deb" ] || {
  echo "no gikey-screens package in $debs"
  exit 1
}
version=$(dpkg-deb -f "$deb" Version)
[[ $version == *~deb${release}* ]] ||
  unavailable "this tree's packages ($version) are not for Debian $release, the release of this boot's root"

# The root, cached after its first build (77 from it: it cannot be built here, and why).
bash "$top/scripts/debian-root.sh" "$release" --screens
rm -rf "$out"
mkdir -p "$out"
cp "$deb" "$out/"
echo "debian-prepare: $(basename "$deb")"
