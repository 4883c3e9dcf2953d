#!/usr/bin/env bash
# The emulated device: builds a boot image from the programs of an armhf build tree
# (Debian's armhf kernel and busybox, fetched once into a cache folder), boots it under
# qemu-system-arm with a virtio GPU framebuffer, uinput, a pseudo-terminal as the serial
# line and a raw disk for the screens read back, and decides from the result lines that
# the device's checks print. Never from qemu's exit status.
#
#   harness.sh --bin DIR [--mode test|demo] [--work DIR] [--screens DIR] [--cache DIR]
#
# The tests boot the image twice, side by side: "checks" (pad_bridge, keyshm,
# lcd_rotate_test) and "update" (fwupdate_screen, whose "poweroff" ends it), as this
# emulated framebuffer stops panning to its second page once an SDL program has quit.
# The demo boots once. Exit status 0 only when every expected check printed PASS and
# every boot reached its end marker (printed on the way to power-off) before the
# watchdog (GIKEY_DEVICE_WATCHDOG seconds, 180 by default).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
mode=test
bin=
work=
screens=
cache=$top/.cache/device
watchdog=${GIKEY_DEVICE_WATCHDOG:-180}

while [ $# -gt 0 ]; do
  case $1 in
  --bin) bin=$2; shift 2 ;;
  --mode) mode=$2; shift 2 ;;
  --work) work=$2; shift 2 ;;
  --screens) screens=$2; shift 2 ;;
  --cache) cache=$2; shift 2 ;;
  *) echo "harness: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$bin" ] || { echo "harness: --bin DIR is required" >&2; exit 2; }
bin=$(cd "$bin" && pwd) || exit 2
work=${work:-$(dirname "$bin")/device-run}
screens=${screens:-$work/screens}

say() { echo "device: $*"; }
die() { echo "device: $*" >&2; exit 1; }

kernel_meta=linux-image-6.12-armmp
checks_test="device-boot device-framebuffer
  pad-identity pad-capabilities pad-range pad-events pad-log
  keyshm-layout keyshm-owner-death keyshm-tests
  rotate-lines rotate-cycle rotate-escape rotate-panel-1 rotate-panel-2
  rotate-bmp-testm rotate-bmp-testr
  fw-lines fw-bar-start fw-bar-1 fw-bar-42 fw-bar-57 fw-bar-50 fw-bar-99 fw-bar-100
  fw-done-screen fw-poweroff"
checks_demo="device-boot device-framebuffer pad-identity pad-events fw-lines
  fw-bar-0 fw-bar-10 fw-bar-20 fw-bar-30 fw-bar-40 fw-bar-50 fw-bar-60 fw-bar-70 fw-bar-80
  fw-bar-90 fw-bar-100 fw-done-screen fw-poweroff"

# --- Fetching: kernel and busybox from Debian's archive, once --------------------------

# download PACKAGE: the .deb of an armhf package into the cache, unless it is there.
download() {
  local pattern="$cache/debs/${1%%:*}_*_armhf.deb"
  # shellcheck disable=SC2086
  if ! ls $pattern >/dev/null 2>&1; then
    (cd "$cache/debs" && apt-get download "$1" >/dev/null 2>&1) ||
      { apt-get update -qq >/dev/null 2>&1 && (cd "$cache/debs" && apt-get download "$1" >/dev/null); } ||
      die "cannot download $1 (is the armhf architecture added? dpkg --add-architecture armhf)"
  fi
  # shellcheck disable=SC2086
  ls $pattern | head -n 1
}

fetch() {
  mkdir -p "$cache/debs"
  if [ ! -f "$cache/kernel/version" ]; then
    local image
    image=$(apt-cache depends "$kernel_meta:armhf" 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\).*/\1/p' | head -n 1)
    if [ -z "$image" ]; then
      apt-get update -qq >/dev/null 2>&1
      image=$(apt-cache depends "$kernel_meta:armhf" 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\).*/\1/p' | head -n 1)
    fi
    [ -n "$image" ] || die "apt-cache does not know $kernel_meta:armhf"
    image=${image%:armhf}
    say "fetching $image:armhf (once; cached in $cache)"
    local deb
    deb=$(download "$image:armhf") || exit 1
    rm -rf "$cache/kernel"
    mkdir -p "$cache/kernel"
    dpkg -x "$deb" "$cache/kernel/root" || die "cannot unpack $deb"
    local version
    version=$(ls "$cache/kernel/root/lib/modules")
    depmod -b "$cache/kernel/root" "$version" || die "depmod failed"
    cp "$cache/kernel/root/boot/vmlinuz-$version" "$cache/kernel/vmlinuz"
    echo "$version" >"$cache/kernel/version"
  fi
  if [ ! -x "$cache/busybox/bin/busybox" ]; then
    say "fetching busybox-static:armhf (once; cached in $cache)"
    local deb
    deb=$(download busybox-static:armhf) || exit 1
    rm -rf "$cache/busybox"
    dpkg -x "$deb" "$cache/busybox" || die "cannot unpack $deb"
  fi
}

# --- The boot image -------------------------------------------------------------------

lib_dirs=(/lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf
  /usr/lib/arm-linux-gnueabihf/pulseaudio /usr/arm-linux-gnueabihf/lib)

# add_libs ELF: copies the shared libraries the file needs, and theirs, into the image.
add_libs() {
  local lib dir found
  for lib in $(readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ -e "$root/.libs/$lib" ] && continue
    found=
    for dir in "${lib_dirs[@]}"; do
      if [ -e "$dir/$lib" ]; then found=$dir/$lib; break; fi
    done
    [ -n "$found" ] || die "library $lib (needed by $(basename "$1")) not found"
    local dest=${dir/#\/usr\/arm-linux-gnueabihf\/lib//lib/arm-linux-gnueabihf}
    mkdir -p "$root$dest"
    cp -L "$found" "$root$dest/$lib"
    touch "$root/.libs/$lib"
    add_libs "$found"
  done
}

# add_modules NAME [OPTIONS]: the module and what it depends on, decompressed, in
# load order, into the image's load list.
add_modules() {
  local name=$1
  shift
  local line path rel dest
  while read -r line; do
    path=${line#insmod }
    path=${path%% *}
    rel=${path#"$kroot"}
    dest=${rel%.xz}
    grep -q -x -F "$dest" "$root/etc/modules.list" 2>/dev/null && continue
    mkdir -p "$(dirname "$root$dest")"
    xz -dc "$path" >"$root$dest"
    echo "$dest" >>"$root/etc/modules.list"
    if [ "$(basename "$dest" .ko)" = "${name//-/_}" ] || [ "$(basename "$dest" .ko)" = "$name" ]; then
      echo "$dest $*" >>"$root/etc/modules.load"
    else
      echo "$dest $(module_options "$dest")" >>"$root/etc/modules.load"
    fi
  done < <(modprobe -d "$kroot" -S "$kversion" --show-depends "$name" | grep '^insmod')
}

# Options of a module pulled in as a dependency.
module_options() {
  case $(basename "$1" .ko) in
  drm_kms_helper) echo "drm_fbdev_overalloc=200" ;;
  esac
}

programs=(fwupdate_screen pad_bridge keyshm lcd_rotate_test keyshm_tests
  probe_evdev probe_fb probe_keys probe_serial probe_shm)

build_image() {
  root=$work/root
  kroot=$cache/kernel/root
  kversion=$(cat "$cache/kernel/version")
  rm -rf "$root"
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,proc,sys,dev,tmp,checks,lib,.libs}
  cp "$cache/busybox/bin/busybox" "$root/bin/busybox"
  mknod -m 600 "$root/dev/console" c 5 1
  local prog present=()
  for prog in "${programs[@]}"; do
    [ -x "$bin/$prog" ] || continue
    arm-linux-gnueabihf-strip --strip-debug -o "$root/usr/bin/$prog" "$bin/$prog" 2>/dev/null ||
      cp "$bin/$prog" "$root/usr/bin/$prog"
    add_libs "$bin/$prog"
    present+=("$prog")
  done
  say "programs in the image: ${present[*]:-none}"
  mkdir -p "$root/lib"
  cp -L /lib/ld-linux-armhf.so.3 "$root/lib/ld-linux-armhf.so.3" 2>/dev/null ||
    cp -L /usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3 "$root/lib/ld-linux-armhf.so.3" ||
    die "no ld-linux-armhf.so.3"
  rm -rf "$root/.libs"
  : >"$root/etc/modules.load"
  add_modules evdev
  add_modules uinput
  add_modules virtio_blk
  add_modules drm_kms_helper drm_fbdev_overalloc=200
  add_modules virtio-gpu
  rm -f "$root/etc/modules.list"
  cp "$here/guest/init" "$root/init"
  cp "$here/guest/inittab" "$root/etc/inittab"
  cp "$here"/guest/*.sh "$root/checks/"
  chmod +x "$root/init" "$root"/checks/*.sh
  echo "$mode" >"$root/etc/gikey-mode"
  (cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initrd.cpio" || die "cpio failed"
}

# --- Booting --------------------------------------------------------------------------

# boot_start NAME: starts one boot of the image; the guest's checks pick their part by
# the name. Boots run side by side, one emulated CPU each.
boot_start() {
  local name=$1
  local log=$work/console-$name.log
  local disk=$work/screens-$name.img
  rm -f "$disk"
  truncate -s 128M "$disk"
  : >"$log" # exists before the viewer starts following it
  boot_started[$name]=$SECONDS
  timeout --kill-after=5 "$watchdog" qemu-system-arm \
    -M virt,highmem=off -cpu cortex-a15 -smp 1 -m 512 -nic none -nographic -no-reboot \
    -kernel "$cache/kernel/vmlinuz" -initrd "$work/initrd.cpio" \
    -append "console=ttyAMA0 rdinit=/init panic=-1 quiet gikey.boot=$name" \
    -device virtio-gpu-pci,romfile=,xres=480,yres=640 \
    -drive file="$disk",format=raw,if=none,id=screens -device virtio-blk-pci,drive=screens \
    </dev/null >"$log" 2>&1 &
  local qemu=$!
  boot_pid[$name]=$qemu
  if [ "$mode" = demo ]; then
    # Show the device's own lines as they come, without the checks' details.
    tail -n +1 -f "$log" --pid=$qemu 2>/dev/null | sed -u 's/\r//g' |
      grep --line-buffered -E '^(device:|update:|controller frame|input events|(EV_|SYN_)|name |id bus|absinfo|fd->open| [0-9A-F]{2}( |$)|DEVICE-END|done$|0x|The system is going down|Requesting system poweroff|\[ *[0-9.]*\] reboot: Power down)' &
    boot_viewer[$name]=$!
  fi
}

# boot_finish NAME: waits for the boot to end, then takes its lines and screens.
boot_finish() {
  local name=$1
  wait "${boot_pid[$name]}"
  local status=$?
  [ -z "${boot_viewer[$name]:-}" ] || wait "${boot_viewer[$name]}"
  local log=$work/console-$name.log
  local seconds=$((SECONDS - ${boot_started[$name]}))
  boot_times+="$name ${seconds} s, "
  if [ $status -eq 124 ] || [ $status -eq 137 ]; then
    say "watchdog: the $name boot did not power off within ${watchdog} s"
  fi
  tr -d '\r' <"$log" >"$work/console-$name.txt"
  [ "$mode" = test ] && cat "$work/console-$name.txt"
  grep -q -x 'DEVICE-END' "$work/console-$name.txt" || missing_end+="$name "
  analyse_screens "$name"
}

# --- Deciding -------------------------------------------------------------------------

# analyse_screens NAME: checks the screens and files of one boot, writes the PNGs.
analyse_screens() {
  local prefix=$1-
  [ "$mode" = demo ] && prefix=
  grep '^EXPORT ' "$work/console-$1.txt" >"$work/exports-$1.txt"
  /usr/bin/python3 "$here/screens.py" "$work/screens-$1.img" "$work/exports-$1.txt" "$screens" "$prefix" \
    >"$work/screens-$1.txt" 2>&1
  cat "$work/screens-$1.txt"
}

# A check passes when it printed PASS in every boot that ran it, and nothing else.
decide() {
  cat "$work"/console-*.txt "$work"/screens-*.txt | grep '^RESULT ' >"$work/results.txt"
  local expected name lines bad failed=0 passed=0
  expected=$checks_test
  [ "$mode" = demo ] && expected=$checks_demo
  echo "---- emulated device checks (boots: ${boot_times%, })"
  for name in $expected; do
    lines=$(grep -E "^RESULT $name " "$work/results.txt")
    bad=$(echo "$lines" | grep -v -E "^RESULT $name PASS" | head -n 1)
    if [ -z "$lines" ]; then
      printf '%-22s FAIL (no result line)\n' "$name"
      failed=$((failed + 1))
    elif [ -z "$bad" ]; then
      printf '%-22s PASS\n' "$name"
      passed=$((passed + 1))
    else
      printf '%-22s %s\n' "$name" "$(echo "$bad" | cut -d' ' -f3-)"
      failed=$((failed + 1))
    fi
  done
  if [ -n "$missing_end" ]; then
    echo "end marker missing in boot(s) ${missing_end% }: the device did not reach its power-off"
    failed=$((failed + 1))
  fi
  echo "---- $passed passed, $failed failed; console logs: $work/console-*.txt; screens: $screens"
  [ $failed -eq 0 ]
}

mkdir -p "$work" "$cache"
exec 9>"$cache/.lock"
flock 9
fetch
flock -u 9
build_image
rm -rf "$screens" "$work"/console-* "$work"/screens-* "$work"/exports-*
mkdir -p "$screens"
boot_times=
missing_end=
declare -A boot_pid boot_started boot_viewer
if [ "$mode" = demo ]; then
  boot_start demo
  boot_finish demo
else
  boot_start checks
  boot_start update
  boot_finish checks
  boot_finish update
fi
decide
