#!/usr/bin/env bash
# Builds, once, a Debian armhf system with systemd for the emulated device and caches it
# in .cache/debian<RELEASE>-root/<KEY>/ (RELEASE 11, bullseye, when none is named; or 12,
# bookworm). KEY is a hash of what makes the root: this script (its package lists and
# settings), the armhf apt configuration it sources and the kernel it copies in (its
# version and its image), so that clones at different commits keep their roots side by
# side and the same inputs are built once, whoever asks first:
#
#   rootfs.ext4   the root file system (ext4, label debian<RELEASE>): debootstrap's minbase
#                 with systemd, systemd-sysv, udev, kmod and busybox-static, the modules of
#                 the emulated device's kernel in /lib/modules/<version>, the journal kept
#                 in memory; boot it with snapshot=on to keep it as it is
#   screens/      with --screens, a folder of the same three files (below) whose
#                 rootfs.ext4 is the same system with libsdl1.2debian, dbus and
#                 libpam-systemd (logind's sessions), autopkgtest, dpkg-dev, evtest and
#                 joystick (jstest) and what they depend on installed: a root for the programs that
#                 draw on the panel and for the package's tests, while the first stays a
#                 root without SDL, X11 or PulseAudio
#   initrd.gz     a busybox initramfs that loads virtio_blk and ext4, mounts the virtio
#                 disk with the serial number "root" (else /dev/vda) and hands over to the
#                 root's /sbin/init (systemd)
#   vmlinuz       the emulated device's kernel (device/kernel.sh builds it)
#   version       the kernel's version
#
# Its last line names the folder; --link PATH also makes PATH a symbolic link to it (to
# screens/ with --screens), so that a boot finds the root of its own commit.
#
# The first stage of debootstrap runs as root (it makes device nodes and gives files their
# owners); the second stage, and the installation of the SDL packages, run their armhf
# programs under qemu-arm-static in a private user, mount, PID and network namespace with
# a binfmt_misc of its own, so this machine's binfmt_misc is never touched. The SDL
# packages are downloaded by apt-get with a configuration of its own (the root's package
# status, armhf only), never the machine's. Later runs find the cache and need no root;
# --rebuild starts again. Exit status 77 (the last line says why) when it cannot be built
# here: no root for the first build, or Debian's archive out of reach.
#   debian-root.sh [11|12] [--screens] [--rebuild] [--link PATH]
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cache="$top/.cache"
release=11 screens=0 rebuild=0 link=
usage() {
  echo "usage: debian-root.sh [11|12] [--screens] [--rebuild] [--link PATH]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
  11 | 12) release=$1 ;;
  --screens) screens=1 ;;
  --rebuild) rebuild=1 ;;
  --link)
    [ $# -ge 2 ] || usage
    link=$2
    shift
    ;;
  *) usage ;;
  esac
  shift
done
case $release in
11) suite=bullseye debootstrap_cache=$cache/debs/debootstrap ;;
12) suite=bookworm debootstrap_cache=$cache/debs/debootstrap-bookworm ;;
esac
name=debian$release
# shellcheck source=scripts/armhf-apt.sh
. "$top/scripts/armhf-apt.sh"
mirror=$debian_mirror
packages=systemd,systemd-sysv,udev,kmod,busybox-static
# What the root for the panel's programs adds (apt-get adds what they depend on): SDL 1.2,
# and the login manager with its bus, which a console login registers its session with
# (without them a VT switch starts nothing, as it does on a Debian system); and what the
# package boots run the source package's tests with, offline: autopkgtest, dpkg-dev (its
# dpkg-source unpacks the source package), and the readers of the sticks the tests use
# (evtest, and jstest from joystick).
screen_packages=(libsdl1.2debian dbus libpam-systemd autopkgtest dpkg-dev evtest joystick)
size=1536M
say() { echo "debian-root: $*"; }
die() {
  echo "debian-root: $*" >&2
  exit 1
}
cannot() {
  echo "debian-root: $*" >&2
  exit 77
}

# The emulated device's kernel, as device/fetch.sh fetches it (once, with its modules'
# dependencies): every boot runs the same kernel.
bash "$top/device/fetch.sh" "$cache/device" >&2 || die "cannot fetch the device's kernel"
kernel_root=$cache/device/kernel/root
version=$(ls "$kernel_root/lib/modules")
[ -f "$kernel_root/boot/vmlinuz-$version" ] || die "no kernel in $kernel_root"

# The root's folder, named by the hash of its inputs (their contents, not their paths).
key=$({
  cat "$top/scripts/debian-root.sh" "$top/scripts/armhf-apt.sh"
  echo "$release $version"
  sha256sum <"$kernel_root/boot/vmlinuz-$version"
} | sha256sum | cut -c1-16)
releases=$cache/debian$release-root
out=$releases/$key
# found: the last line, the folder; PATH of --link made a link to it.
found() {
  local folder=$out
  [ "$screens" -eq 0 ] || folder=$out/screens
  [ -z "$link" ] || ln -sfn "$folder" "$link"
  say "root: $folder"
  exit 0
}

# What a cached build must have been made as; a cache of another layout is built again.
layout="2: the root found by its disk's serial number and its label"
screens_layout="2: ${screen_packages[*]} installed by the root's apt"
base_cached() {
  [ "$rebuild" -eq 0 ] && [ "$(cat "$out/.done" 2>/dev/null)" = "$layout" ]
}
screens_cached() {
  [ "$rebuild" -eq 0 ] && [ "$(cat "$out/.screens" 2>/dev/null)" = "$screens_layout" ] &&
    [ -f "$out/screens/rootfs.ext4" ] && [ -f "$out/screens/initrd.gz" ]
}
cached() {
  base_cached && { [ "$screens" -eq 0 ] || screens_cached; }
}
if cached; then
  say "cached: $out/rootfs.ext4, $out/initrd.gz, $out/vmlinuz (kernel $(cat "$out/version"))$([ "$screens" -eq 0 ] || echo ", $out/screens/")"
  found
fi
[ "$(id -u)" -eq 0 ] || cannot "the first build needs root (debootstrap); as root: bash scripts/debian-root.sh $*"
for tool in debootstrap qemu-arm-static mkfs.ext4 debugfs cpio depmod unshare xz; do
  command -v "$tool" >/dev/null || die "$tool missing (scripts/install-deps.sh installs it)"
done
start=$(date +%s)
mkdir -p "$out" "$cache/debs"
# One build of a release at a time (its debootstrap cache is shared); one that waited
# here may find the root built meanwhile.
exec 9>"$releases/.lock"
flock 9
if cached; then
  say "built meanwhile: $out/rootfs.ext4 (kernel $(cat "$out/version"))"
  found
fi
# A root image already built is kept as it is (a boot may have it open) when only the
# root with SDL is missing.
if ! base_cached; then
  rm -f "$out/.done" "$out/.root" "$out/.initrd"
fi
rm -f "$out/.screens"


# in_root ROOT COMMAND...: COMMAND in the armhf system ROOT, its programs run through
# qemu-arm-static, registered in a binfmt_misc of a user namespace of its own. Its first
# 65536 ids map to the same ids outside (written from here, as root), so that packages can
# give files to their system users; the mount, PID and network namespaces inside belong to
# it. F: the interpreter is opened at registration, not looked up in the chroot. No device
# node can be made in a user namespace: debootstrap skips its test of one inside a
# container (lxc). Its output goes to the build's log.
in_root() {
  cat >"$out/in-root.sh" <<'INROOT'
set -e
read -r _ <"$1"
shift
exec unshare --mount --pid --net --fork --mount-proc --propagation private sh -c '
  set -e
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  printf ":gikey-qemu-arm:M::%s:%s:%s:F" \
    "\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00" \
    "\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff" \
    "$(command -v qemu-arm-static)" >/proc/sys/fs/binfmt_misc/register
  root=$1
  shift
  container=lxc DEBIAN_FRONTEND=noninteractive chroot "$root" "$@"' sh "$@"
INROOT
  rm -f "$out/.go"
  mkfifo "$out/.go"
  unshare --user sh "$out/in-root.sh" "$out/.go" "$@" >>"$out/debootstrap.log" 2>&1 &
  local inside=$!
  while [ "$(readlink "/proc/$inside/ns/user")" = "$(readlink /proc/self/ns/user)" ]; do
    kill -0 "$inside" 2>/dev/null || die "$2: no user namespace: $(tail -n 5 "$out/debootstrap.log")"
    sleep 0.05
  done
  echo '0 0 65536' >"/proc/$inside/uid_map"
  echo '0 0 65536' >"/proc/$inside/gid_map"
  echo go >"$out/.go"
  wait "$inside" || die "$2 failed: $(tail -n 5 "$out/debootstrap.log")"
  rm -f "$out/.go" "$out/in-root.sh"
}

# apt-get for the root being built: the suite's packages, the root's own package status.
root_apt() {
  armhf_apt "$out/apt" "$suite" "$root/var/lib/dpkg/status" "$@" >>"$out/debootstrap.log" 2>&1
}

# The root for the panel's programs: the SDL packages and what they depend on, as apt
# resolves them against the root's own status, installed by the root's apt.
install_screen_packages() {
  say "the SDL packages for the panel's root: ${screen_packages[*]}"
  rm -f "$out"/apt/archives/*.deb
  root_apt update ||
    cannot "Debian's archive cannot be reached ($mirror): $(grep -E "^[EW]:" "$out/debootstrap.log" | tail -n 1)"
  root_apt install -y -d "${screen_packages[@]}" || die "apt-get: $(tail -n 5 "$out/debootstrap.log")"
  mkdir -p "$root/tmp/screen-debs"
  cp "$out"/apt/archives/*.deb "$root/tmp/screen-debs/"
  # The root's apt installs the downloaded files in an order that honours their
  # Pre-Depends (python3 on python3-minimal), which dpkg -i of them all does not; it
  # downloads nothing (no network inside).
  in_root "$root" sh -c 'apt-get install -y --no-install-recommends /tmp/screen-debs/*.deb'
  rm -rf "$root/tmp/screen-debs" "$root"/var/cache/apt/archives/*.deb
}

# The root file system, once: debootstrap's two stages, the boot's settings, the kernel's
# modules, then the ext4 image; with --screens, then the SDL packages and the second image.
build_root() {
  # First stage: unpack the suite's packages (kept in the cache for a rebuild).
  root=$out/root
  rm -rf "$root"
  mkdir -p "$debootstrap_cache"
  say "debootstrap, first stage ($suite armhf, minbase, $packages)"
  if ! debootstrap --foreign --arch=armhf --variant=minbase --include="$packages" \
    --cache-dir="$debootstrap_cache" "$suite" "$root" "$mirror" >"$out/debootstrap.log" 2>&1; then
    if grep -q -E "Failed getting release file|Couldn't download|Temporary failure resolving|Could not resolve" \
      "$out/debootstrap.log"; then
      cannot "Debian's archive cannot be reached ($mirror): $(grep -E "^[EW]:" "$out/debootstrap.log" | tail -n 1)"
    fi
    die "debootstrap failed: $(tail -n 5 "$out/debootstrap.log")"
  fi
  say "first stage done after $(($(date +%s) - start)) s"

  say "debootstrap, second stage under qemu-arm-static"
  in_root "$root" /debootstrap/debootstrap --second-stage
  say "second stage done after $(($(date +%s) - start)) s"

  # The system as the emulated device boots it.
  echo "gikey-$name" >"$root/etc/hostname"
  echo "LABEL=$name / ext4 defaults 0 1" >"$root/etc/fstab"
  mkdir -p "$root/etc/systemd/journald.conf.d"
  printf '[Journal]\nStorage=volatile\n' >"$root/etc/systemd/journald.conf.d/volatile.conf"
  sed -i 's/^root:[^:]*:/root::/' "$root/etc/shadow"
  rm -rf "$root/lib/modules/$version"
  mkdir -p "$root/lib/modules"
  cp -a "$kernel_root/lib/modules/$version" "$root/lib/modules/"
  depmod -b "$root" "$version"
  rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*

  if ! base_cached; then
    rm -f "$out/rootfs.ext4"
    mkfs.ext4 -q -L "$name" -d "$root" "$out/rootfs.ext4" "$size"
    touch "$out/.root"
  fi
  if [ "$screens" -eq 1 ]; then
    install_screen_packages
    rm -rf "$out/screens"
    mkdir -p "$out/screens"
    mkfs.ext4 -q -L "$name" -d "$root" "$out/screens/rootfs.ext4" "$size"
    say "the root with SDL done after $(($(date +%s) - start)) s"
  fi
  rm -rf "$root"
}

# The initramfs: busybox (the root's own, static), the modules that mounting the root needs
# in load order (ext4 asks the crypto layer for crc32c, which no dependency names), /init.
initrd_modules=(kernel/drivers/block/virtio_blk.ko.xz kernel/crypto/crc32c_generic.ko.xz
  kernel/fs/ext4/ext4.ko.xz)
build_initrd() {
  local initrd=$out/initrd module name path
  local modules_dep=$kernel_root/lib/modules/$version/modules.dep
  rm -rf "$initrd"
  mkdir -p "$initrd"/{bin,dev,proc,sys,root,modules}
  # Under /usr/bin on a root with merged /usr (Debian 12), under /bin on Debian 11's.
  for path in /usr/bin/busybox /bin/busybox; do
    [ -s "$initrd/bin/busybox" ] ||
      debugfs -R "dump $path $initrd/bin/busybox" "$out/rootfs.ext4" 2>/dev/null
  done
  [ -s "$initrd/bin/busybox" ] || die "no busybox in $out/rootfs.ext4"
  chmod 0755 "$initrd/bin/busybox"
  order=()
  for module in "${initrd_modules[@]}"; do
    add_module "$module" "$modules_dep"
  done
  : >"$initrd/modules/order"
  for module in "${order[@]}"; do
    name=$(basename "$module" .xz)
    xz -dc "$kernel_root/lib/modules/$version/$module" >"$initrd/modules/$name"
    echo "$name" >>"$initrd/modules/order"
  done
  cat >"$initrd/init" <<'EOF'
#!/bin/busybox sh
# shellcheck shell=dash
# Loads what the root file system needs, mounts the disk with the serial number "root"
# (/dev/vda when none has it) and starts the root's init.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r module; do
  insmod "/modules/$module"
done </modules/order
tries=0
while [ ! -b /dev/vda ] && [ $tries -lt 50 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
disk=/dev/vda
for block in /sys/block/vd*; do
  [ "$(cat "$block/serial" 2>/dev/null)" = root ] && disk=/dev/${block##*/}
done
mount -t ext4 -o rw "$disk" /root || { echo "initrd: cannot mount $disk"; exec sh; }
umount /proc /sys /dev
exec switch_root /root /sbin/init
EOF
  chmod 0755 "$initrd/init"
  mknod -m 0600 "$initrd/dev/console" c 5 1
  (cd "$initrd" && find . | sort | cpio -o -H newc --quiet | gzip -9n) >"$out/initrd.gz"
  rm -rf "$initrd"
  printf '%s\n' "${initrd_modules[@]}" >"$out/.initrd"
}

# add_module MODULE MODULES_DEP: MODULE after everything it depends on, into order.
add_module() {
  local module=$1 dep
  [[ " ${order[*]} " != *" $module "* ]] || return 0
  # shellcheck disable=SC2013
  for dep in $(sed -n "s|^$module: *||p" "$2"); do
    add_module "$dep" "$2"
  done
  order+=("$module")
}

if [ ! -f "$out/.root" ] || [ ! -f "$out/rootfs.ext4" ] || { [ "$screens" -eq 1 ] && ! screens_cached; }; then
  build_root
fi
[ "$(cat "$out/.initrd" 2>/dev/null)" = "$(printf '%s\n' "${initrd_modules[@]}")" ] || build_initrd
cp "$kernel_root/boot/vmlinuz-$version" "$out/vmlinuz"
echo "$version" >"$out/version"
echo "$layout" >"$out/.done"
if [ "$screens" -eq 1 ]; then
  # The root with SDL boots with the same kernel and initramfs.
  for file in initrd.gz vmlinuz version; do
    ln -f "$out/$file" "$out/screens/$file"
  done
  echo "$screens_layout" >"$out/.screens"
fi
say "built in $(($(date +%s) - start)) s: $out/rootfs.ext4 ($(du -h "$out/rootfs.ext4" | cut -f1) used), initrd.gz, vmlinuz (kernel $version)"
found
