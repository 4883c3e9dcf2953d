#!/usr/bin/env bash
# Runs a command in a build chroot made by packaging/debian-chroot.sh, in ROOT (which may
# already hold files to build, e.g. ROOT/build/...), with a clean environment, in private
# mount, PID and network namespaces (as a user, in a user namespace too: the caller is root
# inside). /proc is the namespace's own, /dev holds the host's null, zero, full, random and
# urandom, /tmp is empty; --bind puts a host folder at a path inside. ROOT's mounts end
# with the command.
#
# The tarball is unpacked once, beside it (TARBALL's name without .tar.zst, .root), and
# every run sees it through an overlay whose upper layer is ROOT: ROOT then holds what was
# there before and what the command wrote, and a run writes no copy of the whole chroot
# (1.4 GB for a build chroot). Where no overlay can be mounted (an overlay over an overlay,
# a kernel that refuses it to a user namespace), the tarball is unpacked into ROOT.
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

# The shared unpacked chroot: made once, by one run at a time (the lock is held by the
# subshell alone), and never changed after. make_base fails where the tarball's folder
# cannot be written: ROOT gets its own copy.
base=${tarball%.tar.zst}.root
make_base() {
  [ ! -f "$base.done" ] || return 0
  (
    flock 8
    [ ! -f "$base.done" ] || exit 0
    rm -rf "$base" "$base.part"
    mkdir -p "$base.part" &&
      "${enter[@]}" tar --zstd --no-same-owner --exclude="./dev/*" -C "$base.part" -xf "$tarball" &&
      mv "$base.part" "$base" && : >"$base.done"
  ) 8>>"$base.lock"
}
make_base 2>/dev/null || base=/nonexistent

mkdir -p "$root" "$root.work"
status=0
# shellcheck disable=SC2016 # expanded by the inner shell
"${enter[@]}" bash -c '
  set -e
  root=$1 base=$2 tarball=$3 nbinds=$4
  shift 4
  if ! mount -t overlay overlay -o "lowerdir=$base,upperdir=$root,workdir=$root.work" "$root" \
    2>/dev/null; then
    tar --zstd --no-same-owner --exclude="./dev/*" -C "$root" -xf "$tarball"
  fi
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
' sh "$root" "$base" "$tarball" $((${#binds[@]} / 2)) "${binds[@]}" "$@" || status=$?
rm -rf "$root.work"
exit "$status"
