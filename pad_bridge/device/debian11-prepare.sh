#!/usr/bin/env bash
# What the debian11-package boot needs before it starts: the Debian 11 root with systemd
# (scripts/debian-root.sh builds it once, as root, into .cache/) and the build tree's
# packages for Debian 11 with their local apt repository (Packages, Release), copied into
# OUT for the boot's disk of packages, from which the guest installs gikey-core with apt.
# Exit status 77, its reason as the last line, when they cannot be had here.
#   debian11-prepare.sh BUILD_TREE OUT
set -euo pipefail
build=$1 out=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
unavailable() {
  echo "$*"
  exit 77
}

debs=$(sed -n 's/^debs //p' "$build/device-manifest.txt")
[ -n "$debs" ] || unavailable "the build tree makes no Debian packages"
[ ! -f "$debs/.unavailable" ] || unavailable "no packages: $(cat "$debs/.unavailable")"
deb=$(find "$debs" -maxdepth 1 -name 'gikey-core_*_armhf.deb' | head -n 1)
[ -n "$deb" ] || {
  echo "no gikey-core package in $debs"
  exit 1
}
version=$(dpkg-deb -f "$deb" Version)
[[ $version == *~deb11* ]] ||
  unavailable "this tree's packages ($version) are not for Debian 11, the release of the root built here"

# The root, cached after its first build (77 from it: it cannot be built here, and why).
bash "$top/scripts/debian-root.sh"
rm -rf "$out"
mkdir -p "$out"
cp "$debs"/*.deb "$debs/Packages" "$debs/Packages.gz" "$debs/Release" "$out/"
echo "debian11-prepare: $(basename "$deb") and its repository"
