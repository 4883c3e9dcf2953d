#!/usr/bin/env bash
# Builds, once, a Debian 11 armhf system with systemd for the emulated device and caches it
# in .cache/debian11-root/:
#
#   rootfs.ext4   the root file system (ext4, label debian11): debootstrap's minbase of
#                 bullseye with systemd, systemd-sysv, udev, kmod and busybox-static, the
#                 modules of the emulated device's kernel in /lib/modules/<version>, the
#                 journal kept in memory; boot it with snapshot=on to keep it as it is
#   initrd.gz     a busybox initramfs that loads virtio_blk and ext4, mounts the virtio
#                 disk with the serial number "root" (else /dev/vda) and hands over to the
#                 root's /sbin/init (systemd)
#   vmlinuz       the kernel (Debian 12's linux-image-6.12 armmp, as the emulated device's)
#   version       the kernel's version
#
# The first stage of debootstrap runs as root (it makes device nodes and gives files their
# owners); the second stage runs its armhf programs under qemu-arm-static in a private user,
# mount, PID and network namespace with a binfmt_misc of its own, so this machine's binfmt_misc is
# never touched. Later runs find the cache and need no root; --rebuild starts again. Exit
# status 77 (the last line says why) when it cannot be built here: no root for the first
# build, or Debian's archive out of reach.
#   debian-root.sh [--rebuild]
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cache="$top/.cache"
out="$cache/debian11-root"
mirror=http://deb.debian.org/debian
packages=systemd,systemd-sysv,udev,kmod,busybox-static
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

# What a cached build must have been made as; a cache of another layout is built again.
layout="2: the root found by its disk's serial number and its label"
cached() {
  [ "${1:-}" != --rebuild ] && [ "$(cat "$out/.done" 2>/dev/null)" = "$layout" ]
}
if cached "${1:-}"; then
  say "cached: $out/rootfs.ext4, $out/initrd.gz, $out/vmlinuz (kernel $(cat "$out/version"))"
  exit 0
fi
[ "$(id -u)" -eq 0 ] || cannot "the first build needs root (debootstrap); as root: bash scripts/debian-root.sh"
for tool in debootstrap qemu-arm-static mkfs.ext4 debugfs cpio depmod unshare xz; do
  command -v "$tool" >/dev/null || die "$tool missing (scripts/install-deps.sh installs it)"
done
start=$(date +%s)
mkdir -p "$out" "$cache/debs"
# One build at a time; one that waited here may find the root built meanwhile.
exec 9>"$out/.lock"
flock 9
if cached "${1:-}"; then
  say "built meanwhile: $out/rootfs.ext4 (kernel $(cat "$out/version"))"
  exit 0
fi
rm -f "$out/.done" "$out/.root" "$out/.initrd"

# The emulated device's kernel: the one device/harness.sh fetched, else Debian 12's
# linux-image-armmp:armhf downloaded here.
kernel_root=$cache/device/kernel/root
if [ ! -f "$cache/device/kernel/version" ]; then
  image=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^ ]*\).*/\1/p' | head -n 1)
  [ -n "$image" ] || die "apt-cache does not know linux-image-armmp:armhf (dpkg --add-architecture armhf; apt-get update)"
  (cd "$cache/debs" && apt-get download -q "${image%:armhf}:armhf")
  kernel_root=$out/kernel
  rm -rf "$kernel_root"
  dpkg-deb -x "$(find "$cache/debs" -name "${image%:armhf}_*_armhf.deb" | head -n 1)" "$kernel_root"
fi
version=$(ls "$kernel_root/lib/modules")
[ -f "$kernel_root/boot/vmlinuz-$version" ] || die "no kernel in $kernel_root"

# The root file system, once: debootstrap's two stages, the boot's settings, the kernel's
# modules, then the ext4 image.
build_root() {
  # First stage: unpack bullseye's packages (kept in .cache/debs/debootstrap for a rebuild).
  root=$out/root
  rm -rf "$root"
  mkdir -p "$cache/debs/debootstrap"
  say "debootstrap, first stage (bullseye armhf, minbase, $packages)"
  if ! debootstrap --foreign --arch=armhf --variant=minbase --include="$packages" \
    --cache-dir="$cache/debs/debootstrap" bullseye "$root" "$mirror" >"$out/debootstrap.log" 2>&1; then
    if grep -q -E "Failed getting release file|Couldn't download|Temporary failure resolving|Could not resolve" \
      "$out/debootstrap.log"; then
      cannot "Debian's archive cannot be reached ($mirror): $(grep -E "^[EW]:" "$out/debootstrap.log" | tail -n 1)"
    fi
    die "debootstrap failed: $(tail -n 5 "$out/debootstrap.log")"
  fi
  say "first stage done after $(($(date +%s) - start)) s"

  # Second stage: armhf programs through qemu-arm-static, registered in a binfmt_misc of a
  # user namespace of its own. Its first 65536 ids map to the same ids outside (written from
  # here, as root), so that packages can give files to their system users; the mount, PID
  # and network namespaces inside belong to it. F: the interpreter is opened at
  # registration, not looked up in the chroot. No device node can be made in a user
  # namespace: debootstrap skips its test of one inside a container (lxc).
  say "debootstrap, second stage under qemu-arm-static"
  cat >"$out/stage2.sh" <<'STAGE2'
set -e
read -r _ <"$1"
exec unshare --mount --pid --net --fork --mount-proc --propagation private sh -c '
  set -e
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  printf ":gikey-qemu-arm:M::%s:%s:%s:F" \
    "\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00" \
    "\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff" \
    "$(command -v qemu-arm-static)" >/proc/sys/fs/binfmt_misc/register
  container=lxc chroot "$1" /debootstrap/debootstrap --second-stage' sh "$2"
STAGE2
  rm -f "$out/.go"
  mkfifo "$out/.go"
  unshare --user sh "$out/stage2.sh" "$out/.go" "$root" >>"$out/debootstrap.log" 2>&1 &
  stage2=$!
  while [ "$(readlink "/proc/$stage2/ns/user")" = "$(readlink /proc/self/ns/user)" ]; do
    kill -0 "$stage2" 2>/dev/null || die "second stage: no user namespace: $(tail -n 5 "$out/debootstrap.log")"
    sleep 0.05
  done
  echo '0 0 65536' >"/proc/$stage2/uid_map"
  echo '0 0 65536' >"/proc/$stage2/gid_map"
  echo go >"$out/.go"
  wait "$stage2" || die "second stage failed: $(tail -n 5 "$out/debootstrap.log")"
  rm -f "$out/.go" "$out/stage2.sh"
  say "second stage done after $(($(date +%s) - start)) s"

  # The system as the emulated device boots it.
  echo gikey-debian11 >"$root/etc/hostname"
  echo 'LABEL=debian11 / ext4 defaults 0 1' >"$root/etc/fstab"
  mkdir -p "$root/etc/systemd/journald.conf.d"
  printf '[Journal]\nStorage=volatile\n' >"$root/etc/systemd/journald.conf.d/volatile.conf"
  sed -i 's/^root:[^:]*:/root::/' "$root/etc/shadow"
  rm -rf "$root/lib/modules/$version"
  mkdir -p "$root/lib/modules"
  cp -a "$kernel_root/lib/modules/$version" "$root/lib/modules/"
  depmod -b "$root" "$version"
  rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*

  rm -f "$out/rootfs.ext4"
  mkfs.ext4 -q -L debian11 -d "$root" "$out/rootfs.ext4" "$size"
  rm -rf "$root"
  touch "$out/.root"
}

# The initramfs: busybox (the root's own, static), the modules that mounting the root needs
# in load order (ext4 asks the crypto layer for crc32c, which no dependency names), /init.
initrd_modules=(kernel/drivers/block/virtio_blk.ko.xz kernel/crypto/crc32c_generic.ko.xz
  kernel/fs/ext4/ext4.ko.xz)
build_initrd() {
  local initrd=$out/initrd module name
  local modules_dep=$kernel_root/lib/modules/$version/modules.dep
  rm -rf "$initrd"
  mkdir -p "$initrd"/{bin,dev,proc,sys,root,modules}
  debugfs -R "dump /bin/busybox $initrd/bin/busybox" "$out/rootfs.ext4" 2>/dev/null
  [ -s "$initrd/bin/busybox" ] || die "no /bin/busybox in $out/rootfs.ext4"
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

if [ ! -f "$out/.root" ] || [ ! -f "$out/rootfs.ext4" ]; then
  build_root
fi
[ "$(cat "$out/.initrd" 2>/dev/null)" = "$(printf '%s\n' "${initrd_modules[@]}")" ] || build_initrd
cp "$kernel_root/boot/vmlinuz-$version" "$out/vmlinuz"
echo "$version" >"$out/version"
echo "$layout" >"$out/.done"
say "built in $(($(date +%s) - start)) s: $out/rootfs.ext4 ($(du -h "$out/rootfs.ext4" | cut -f1) used), initrd.gz, vmlinuz (kernel $version)"
