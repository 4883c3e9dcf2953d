#!/usr/bin/env bash
# Checks that the Debian packages building, testing and the demonstration need are
# installed, and installs what is missing. Needs root only when something is missing:
# otherwise it returns at once for any user; without root it says what root must run.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive

host_pkgs=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsdl1.2-dev libstb-dev libyuv-dev
  python3-pil fonts-dejavu-core
  crossbuild-essential-armhf qemu-user-static qemu-system-arm
  util-linux kmod cpio xz-utils busybox-static e2fsprogs
  dpkg-dev lintian debhelper systemd gdb debootstrap
)
armhf_pkgs=(
  libc6-dev:armhf libstdc++-12-dev:armhf
  libgtest-dev:armhf libbenchmark-dev:armhf libstb-dev:armhf
  libsdl1.2debian:armhf
)

missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
      echo "$p"
  done
}

need_armhf=no
dpkg --print-foreign-architectures | grep -qx armhf || need_armhf=yes
todo=$(missing "${host_pkgs[@]}" "${armhf_pkgs[@]}" | tr '\n' ' ')
todo=${todo% }

if [ "$need_armhf" = yes ] || [ -n "$todo" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    {
      echo "install-deps: missing:${todo:+ packages $todo}$([ "$need_armhf" = no ] || echo ' (and the armhf architecture)')"
      echo "install-deps: run as root, then run this again as any user:"
      [ "$need_armhf" = no ] || echo "  dpkg --add-architecture armhf"
      echo "  apt-get update"
      [ -z "$todo" ] || echo "  apt-get install -y --no-install-recommends $todo"
    } >&2
    exit 1
  fi
  [ "$need_armhf" = no ] || dpkg --add-architecture armhf
  apt-get update -qq
  if [ -n "$todo" ]; then
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $todo
  fi
fi

# Further set-up that needs no root (sysroots and headers unpacked into .cache/) goes here,
# one call per script.
bash "$(dirname "$0")/device-sysroot.sh"
