#!/usr/bin/env bash
# Fetches what the emulated device boots, once, into a cache folder: its kernel, built by
# kernel.sh from Debian's source of the armhf kernel that the package
# linux-image-6.12-armmp names, with that image's configuration (CACHE/kernel: root/ with
# boot/ and lib/modules/, vmlinuz, version), and busybox-static. A file lock keeps
# parallel build trees apart. Runs as any user once the package lists know the packages
# (apt-get download needs no privilege; apt-get update does, so root runs it when needed
# and anyone else is told to).
#   fetch.sh CACHE
set -uo pipefail
cache=${1:?usage: fetch.sh CACHE}
results_prefix="device: "
# shellcheck source=packaging/tests/results.sh
. "$(dirname "$0")/../packaging/tests/results.sh"

kernel_meta=linux-image-6.12-armmp
kernel_source=linux-source-6.12

# refresh_lists PACKAGE: apt-get update, which only root may run.
refresh_lists() {
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq >/dev/null 2>&1
  else
    echo "device: the package lists do not know $1; as root: apt-get update" >&2
    return 1
  fi
}

# download PACKAGE [ARCH]: the .deb of a package (PACKAGE:armhf, or PACKAGE=VERSION of
# ARCH) into the cache, unless it is there.
download() {
  local name=${1%%[:=]*} version='*'
  [[ $1 != *=* ]] || version=${1#*=}
  local pattern="$cache/debs/${name}_${version//:/%3a}_${2:-armhf}.deb"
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

# The kernel is built again when kernel.sh (its configuration) changes.
kernel_made() {
  sha256sum <"$(dirname "$0")/kernel.sh" | cut -d ' ' -f 1
}

fetch_kernel() {
  local image deb source_deb version
  image=$(kernel_image)
  if [ -z "$image" ]; then
    refresh_lists "$kernel_meta:armhf" && image=$(kernel_image)
  fi
  [ -n "$image" ] || die "apt-cache does not know $kernel_meta:armhf"
  image=${image%:armhf}
  say "fetching $image:armhf and its source (once; built and cached in $cache)"
  deb=$(download "$image:armhf") || exit 1
  source_deb=$(download "$kernel_source=$(dpkg-deb -f "$deb" Version)" all) || exit 1
  rm -rf "$cache/kernel"
  mkdir -p "$cache/kernel"
  bash "$(dirname "$0")/kernel.sh" "$deb" "$source_deb" "$cache/kernel/root" || exit 1
  version=$(ls "$cache/kernel/root/lib/modules")
  cp "$cache/kernel/root/boot/vmlinuz-$version" "$cache/kernel/vmlinuz"
  echo "$version" >"$cache/kernel/version"
  kernel_made >"$cache/kernel/.made"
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
{ [ -f "$cache/kernel/version" ] && [ "$(cat "$cache/kernel/.made" 2>/dev/null)" = "$(kernel_made)" ]; } ||
  fetch_kernel
[ -x "$cache/busybox/bin/busybox" ] || fetch_busybox
