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
  crossbuild-essential-armhf qemu-user-static qemu-system-arm qemu-utils
  util-linux kmod cpio xz-utils busybox-static e2fsprogs
  dpkg-dev lintian debhelper systemd gdb debootstrap
  mmdebstrap zstd apt-utils piuparts uidmap ccache
  bc bison flex libssl-dev libelf-dev openssl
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

# Two runs at once (two checkouts) take turns: the second then finds what the first
# installed. /run, not the world-writable /run/lock, so no user can plant the lock file.
if [ "$(id -u)" -eq 0 ]; then
  exec 8>/run/gikey-install-deps.lock
  if ! flock -n 8; then
    echo "install-deps: waiting for another install-deps run to finish"
    flock 8
  fi
fi

need_armhf=no
dpkg --print-foreign-architectures | grep -qx armhf || need_armhf=yes
todo=$(missing "${host_pkgs[@]}" "${armhf_pkgs[@]}" | tr '\n' ' ')
todo=${todo% }

# apt and dpkg take these locks; another apt-get (a second checkout's install, or the
# unattended upgrades of a freshly booted machine) may hold them for minutes.
apt_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock
  /var/cache/apt/archives/lock)

# holder LOCK: "PID (command)" of the process holding a POSIX lock on LOCK, if any.
holder() {
  local inode pid
  inode=$(stat -c %i "$1" 2>/dev/null) || return 0
  pid=$(awk -v inode="$inode" '$2 == "POSIX" && $6 ~ ":" inode "$" { print $5; exit }' /proc/locks)
  [ -n "$pid" ] && echo "$pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo gone))"
}

# wait_for_apt: returns once no process holds apt's or dpkg's locks, saying whom it waits for.
wait_for_apt() {
  local lock who said=
  while :; do
    who=
    for lock in "${apt_locks[@]}"; do
      who=$(holder "$lock") && [ -n "$who" ] && break
    done
    [ -z "$who" ] && return 0
    if [ "$said" != "$who" ]; then
      echo "install-deps: waiting for $lock, held by $who"
      said=$who
    fi
    sleep 2
  done
}

# apt_step WHAT COMMAND...: one line for the step; apt's own output goes to the log. A
# lock taken between our look and apt's is waited for as well (apt's own time-out).
apt_step() {
  local what=$1
  shift
  echo "install-deps: $what (log: $log)"
  while :; do
    wait_for_apt
    "$@" -o DPkg::Lock::Timeout=600 >>"$log" 2>&1 && return 0
    # apt-get update does not wait for the lists' lock: try again once it is free.
    tail -n 3 "$log" | grep -q 'Could not get lock' || break
  done
  echo "install-deps: $what failed; the end of $log:" >&2
  tail -n 20 "$log" >&2
  exit 1
}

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
  log=${GIKEY_INSTALL_LOG:-$(cd "$(dirname "$0")/.." && pwd)/build/install-deps.log}
  mkdir -p "$(dirname "$log")"
  : >"$log"
  [ "$need_armhf" = no ] || dpkg --add-architecture armhf
  apt_step "apt-get update" apt-get update
  if [ -n "$todo" ]; then
    # shellcheck disable=SC2086
    apt_step "apt-get install of $(wc -w <<<"$todo") missing packages" \
      apt-get install -y --no-install-recommends $todo
  fi
fi

# The caches (the sysroot, the kernel, the Debian roots) are the user's, shared by every
# checkout: .cache is a link to them, so that a second clone builds none of them again.
# GIKEY_CACHE names another folder; without a home, .cache is a folder of the checkout.
top=$(cd "$(dirname "$0")/.." && pwd)
cache_home=${GIKEY_CACHE:-${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/gikey-system}
if [ ! -e "$top/.cache" ] && [ ! -L "$top/.cache" ] && mkdir -p "$cache_home" 2>/dev/null; then
  ln -s "$cache_home" "$top/.cache"
fi

# Further set-up that needs no root (sysroots and headers unpacked into .cache/) goes here,
# one call per script.
bash "$top/scripts/device-sysroot.sh"
