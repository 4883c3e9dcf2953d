#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demonstration need.
# Safe to run again: apt-get only installs what is missing.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (apt-get and namespaces need it)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

host_pkgs=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsdl1.2-dev libstb-dev libyuv-dev
  python3-pil fonts-dejavu-core
  crossbuild-essential-armhf qemu-user-static qemu-system-arm
  util-linux kmod cpio xz-utils busybox-static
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

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi

todo=$(missing "${host_pkgs[@]}" "${armhf_pkgs[@]}")
if [ -n "$todo" ]; then
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $todo
fi
