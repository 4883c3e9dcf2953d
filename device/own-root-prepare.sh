#!/usr/bin/env bash
# What a boot of a root of its own needs before it starts: the Debian RELEASE root
# (scripts/debian-root.sh RELEASE ROOT_OPTION..., built once, as root, into .cache/ under
# the hash of its inputs), linked as ROOT, the folder the boot names; and the build tree's
# package PACKAGE for that release, copied into OUT for the boot's disk of packages; with
# --repository the tree's whole local apt repository instead, from which the guest
# installs with apt, and its source package (for autopkgtest, which runs the source's
# tests against the installed packages). Exit status 77, its reason as the last line,
# when they cannot be had here.
#   own-root-prepare.sh BUILD_TREE OUT ROOT RELEASE PACKAGE [--repository] [ROOT_OPTION...]
set -euo pipefail
build=$1 out=$2 root=$3 release=$4 package=$5
shift 5
repository=0
if [ "${1:-}" = --repository ]; then
  repository=1
  shift
fi
top=$(cd "$(dirname "$0")/.." && pwd)
unavailable() {
  echo "$*"
  exit 77
}

debs=$(sed -n 's/^debs //p' "$build/device-manifest.txt")
[ -n "$debs" ] || unavailable "the build tree makes no Debian packages"
[ ! -f "$debs/.unavailable" ] || unavailable "no packages: $(cat "$debs/.unavailable")"
deb=$(find "$debs" -maxdepth 1 -name "${package}_*_armhf.deb" | head -n 1)
[ -n "$deb" ] || {
  echo "no $package package in $debs"
  exit 1
}
version=$(dpkg-deb -f "$deb" Version)
[[ $version == *~deb${release}u* ]] ||
  unavailable "this tree's packages ($version) are not for Debian $release, the release of this boot's root"

# The root, cached after its first build (77 from it: it cannot be built here, and why).
rm -f "$root"
bash "$top/scripts/debian-root.sh" "$release" --link "$root" "$@"
rm -rf "$out"
mkdir -p "$out"
if [ "$repository" -eq 1 ]; then
  cp "$debs"/*.deb "$debs"/*.dsc "$debs"/*.tar.* "$debs/Packages" "$debs/Packages.gz" \
    "$debs/Release" "$out/"
  echo "own-root-prepare: $(basename "$deb"), its repository and source package"
else
  cp "$deb" "$out/"
  echo "own-root-prepare: $(basename "$deb")"
fi
