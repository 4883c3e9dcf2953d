#!/usr/bin/env bash
# A clean root of a Debian release, made once by mmdebstrap from Debian's archive and
# cached as a tarball in .cache/debian-chroot/, of one of two kinds, both amd64 with armhf
# added as a foreign architecture:
#   build      for cross-building the source package for armhf (packaging/debian-build.sh):
#              variant apt, the cross toolchain (crossbuild-essential-armhf), debhelper and
#              the package's armhf Build-Depends, and the release's package lists of both
#              architectures (kept, so that apt can resolve the built packages against the
#              release offline); .tar.zst
#   piuparts   piuparts' base (packaging/tests/piuparts.sh): minbase with the armhf libc6;
#              .tar.gz
# The tarball's name carries a hash of everything it is made from (release, mirror,
# packages, this script's layout), so a change makes a new one and an old one is never used
# for it. mmdebstrap runs as root (mode root) or as a user (mode unshare). Prints the
# tarball's path as its last line. Exit status 77 (the last line says why) when it cannot
# be made here: no mmdebstrap, no user namespace, Debian's archive out of reach.
#   debian-chroot.sh RELEASE [build|piuparts]      (RELEASE: bullseye or bookworm)
set -euo pipefail
release=$1 kind=${2:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
cache=$top/.cache/debian-chroot
mirror=http://deb.debian.org/debian
say() { echo "debian-chroot: $*" >&2; }
cannot() {
  echo "debian-chroot: $*"
  exit 77
}
case $release in
bullseye | bookworm) ;;
*)
  echo "debian-chroot: unknown release '$release' (bullseye or bookworm)" >&2
  exit 2
  ;;
esac
sources=("deb $mirror $release main")

case $kind in
build)
  # What the build needs beyond the base: the cross toolchain, the helpers, the armhf
  # libraries the programs link.
  packages=(build-essential crossbuild-essential-armhf debhelper cmake ninja-build libsdl1.2-dev:armhf libstb-dev:armhf)
  layout=2 variant=apt name=$release-amd64-armhf suffix=tar.zst compress=(zstd -q -T0 -c)
  options=(--skip=cleanup/apt/lists --dpkgopt='path-exclude=/usr/share/doc/*'
    --dpkgopt='path-include=/usr/share/doc/*/copyright' --dpkgopt='path-exclude=/usr/share/man/*'
    --dpkgopt='path-exclude=/usr/share/locale/*')
  ;;
piuparts)
  packages=(libc6:armhf)
  layout=piuparts-1 variant=minbase name=$release-piuparts-amd64-armhf suffix=tar.gz compress=(gzip -n -c)
  options=()
  ;;
*)
  echo "debian-chroot: unknown kind '$kind' (build or piuparts)" >&2
  exit 2
  ;;
esac

key=$(printf '%s\n' "$layout" "$release" "$mirror" "${sources[@]}" "${packages[@]}" | sha256sum | cut -c1-12)
tarball=$cache/$name-$key.$suffix
if [ -s "$tarball" ]; then
  echo "$tarball"
  exit 0
fi
command -v mmdebstrap >/dev/null || cannot "mmdebstrap is not installed (scripts/install-deps.sh installs it)"
command -v "${compress[0]}" >/dev/null || cannot "${compress[0]} is not installed (scripts/install-deps.sh installs it)"
mode=root
if [ "$(id -u)" -ne 0 ]; then
  mode=unshare
  unshare -U -r true 2>/dev/null || cannot "no user namespace here for mmdebstrap --mode=unshare"
fi
mkdir -p "$cache"
# One build of a tarball at a time; one that waited here may find it made meanwhile.
exec 9>"$cache/.$release-$kind.lock"
flock 9
if [ -s "$tarball" ]; then
  echo "$tarball"
  exit 0
fi
start=$(date +%s)
log=$cache/$name-$key.log
say "making the $release $kind root ($mode mode): ${packages[*]}"
include=$(
  IFS=,
  echo "${packages[*]}"
)
if ! mmdebstrap --mode="$mode" --variant="$variant" --architectures=amd64,armhf --format=tar \
  --include="$include" --aptopt='Acquire::Retries "3"' "${options[@]}" \
  "$release" "$tarball.part" "${sources[@]}" >"$log" 2>&1; then
  rm -f "$tarball.part"
  if grep -qE "Temporary failure resolving|Could not resolve|Failed to fetch|Unable to connect" "$log"; then
    cannot "Debian's archive cannot be reached ($mirror): $(grep -E '^(E|W):' "$log" | tail -n 1)"
  fi
  echo "debian-chroot: mmdebstrap failed ($log):" >&2
  tail -n 20 "$log" >&2
  exit 1
fi
"${compress[@]}" "$tarball.part" >"$tarball.tmp"
rm -f "$tarball.part"
mv "$tarball.tmp" "$tarball"
say "made $tarball in $(($(date +%s) - start)) s ($(du -h "$tarball" | cut -f1))"
echo "$tarball"
