#!/usr/bin/env bash
# Fetches what the emulated device boots, once, into a cache folder: Debian's armhf
# kernel (the package linux-image-6.12-armmp names) with its modules, depmod run, and
# busybox-static. A file lock keeps parallel build trees apart. Runs as any user once the
# package lists know the packages (apt-get download needs no privilege; apt-get update
# does, so root runs it when needed and anyone else is told to).
#   fetch.sh CACHE
set -uo pipefail
cache=${1:?usage: fetch.sh CACHE}
results_prefix="device: "
# shellcheck source=packaging/tests/results.sh
. "$(dirname "$0")/../packaging/tests/results.sh"

kernel_meta=linux-image-6.12-armmp

# refresh_lists PACKAGE: apt-get update, which only root may run.
refresh_lists() {
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq >/dev/null 2>&1
  else
    echo "device: the package lists do not know $1; as root: apt-get update" >&2
    return 1
  fi
}

# download PACKAGE: the .deb of an armhf package into the cache, unless it is there.
download() {
  local pattern="$cache/debs/${1%%:*}_*_armhf.deb"
  if ! compgen -G "$pattern" >/dev/null; then
    (cd "$cache/debs" && apt-get download "$1" >/dev/null 2>&1) ||
      { refresh_lists "$1" && (cd "$cache/debs" && apt-get download "$1" >/dev/null); } ||
      die "cannot download $1 (is the armhf architecture added? dpkg --add-architecture armhf)"
  fi
  compgen -G "$pattern" | head -n 1
}

kernel_image() {
  apt-cache depends "$kernel_meta:armhf" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^ ]*\).*/\1/p' | head -n 1
}

fetch_kernel() {
  local image deb version
  image=$(kernel_image)
  if [ -z "$image" ]; then
    refresh_lists "$kernel_meta:armhf" && image=$(kernel_image)
  fi
  [ -n "$image" ] || die "apt-cache does not know $kernel_meta:armhf"
  image=${image%:armhf}
  say "fetching $image:armhf (once; cached in $cache)"
  deb=$(download "$image:armhf") || exit 1
  rm -rf "$cache/kernel"
  mkdir -p "$cache/kernel"
  dpkg -x "$deb" "$cache/kernel/root" || die "cannot unpack $deb"
  version=$(ls "$cache/kernel/root/lib/modules")
  /sbin/depmod -b "$cache/kernel/root" "$version" || die "depmod failed"
  cp "$cache/kernel/root/boot/vmlinuz-$version" "$cache/kernel/vmlinuz"
  echo "$version" >"$cache/kernel/version"
}

fetch_busybox() {
  local deb
  say "fetching busybox-static:armhf (once; cached in $cache)"
  deb=$(download busybox-static:armhf) || exit 1
  rm -rf "$cache/busybox"
  dpkg -x "$deb" "$cache/busybox" || die "cannot unpack $deb"
}

mkdir -p "$cache/debs"
exec 9>"$cache/.lock"
flock 9
[ -f "$cache/kernel/version" ] || fetch_kernel
[ -x "$cache/busybox/bin/busybox" ] || fetch_busybox
