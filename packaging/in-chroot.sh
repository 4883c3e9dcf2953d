#!/usr/bin/env bash
# Runs a command in a build chroot made by packaging/debian-chroot.sh: unpacks its tarball
# into ROOT (which may already hold files to build, e.g. ROOT/build/...), then runs the
# command there with a clean environment, in private mount, PID and network namespaces (as a
# user, in a user namespace too: the caller is root inside). /proc is the namespace's own,
# /dev holds the host's null, zero, full, random and urandom, /tmp is empty; --bind puts a
# host folder at a path inside. ROOT's mounts end with the command.
#   in-chroot.sh TARBALL ROOT [--bind HOST_DIR CHROOT_DIR]... -- COMMAND...
set -euo pipefail
tarball=$1 root=$2
shift 2
binds=()
while [ "$1" = --bind ]; do
  binds+=("$2" "$3")
  shift 3
done
[ "$1" = -- ] || {
  echo "in-chroot: -- expected before the command" >&2
  exit 2
}
shift
enter=(unshare --mount --pid --net --fork --kill-child)
[ "$(id -u)" -eq 0 ] || enter=(unshare --user --map-root-user --mount --pid --net --fork --kill-child)
mkdir -p "$root"
# shellcheck disable=SC2016 # expanded by the inner shell
"${enter[@]}" bash -c '
  set -e
  root=$1 tarball=$2 nbinds=$3
  shift 3
  tar --zstd -C "$root" --no-same-owner --exclude="./dev/*" -xf "$tarball"
  mount -t proc proc "$root/proc"
  for node in null zero full random urandom; do
    : >"$root/dev/$node"
    mount --bind "/dev/$node" "$root/dev/$node"
  done
  mount -t tmpfs tmpfs "$root/tmp"
  while [ "$nbinds" -gt 0 ]; do
    mkdir -p "$root$2"
    mount --bind "$1" "$root$2"
    shift 2
    nbinds=$((nbinds - 1))
  done
  exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 "$@"
' sh "$root" "$tarball" $((${#binds[@]} / 2)) "${binds[@]}" "$@"
