#!/usr/bin/env bash
# The emulated device: builds a boot image from the programs of an armhf build tree
# (Debian's armhf kernel and busybox, fetched once into a cache folder), boots it under
# qemu-system-arm with a virtio GPU framebuffer, uinput and a raw dump disk through which
# the guest exports what it observed, and collects the console logs, the exports and
# the companions' logs. device/checks.py declares the boots and judges the observations;
# never qemu's exit status.
#
#   harness.sh --bin DIR [--mode test|demo] [--work DIR] [--screens DIR] [--cache DIR]
#              [--sysroot DIR] [--installed PREFIX]
#
# --bin: the build tree's programs and probes. --sysroot: the loader, libc and shared
# libraries come from this armhf sysroot instead of the host's armhf multiarch folders.
# --installed: the four programs come from an installed tree (sbin/, bin/, share/), and
# pad_bridge is started as its installed inittab example line says.
# Boots run side by side, each under its own watchdog (GIKEY_DEVICE_WATCHDOG seconds,
# 180 by default, unless the boot sets its own). Runs as any user once the kernel and
# busybox are in the cache (apt-get download needs no privilege; apt-get update does).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
mode=test
bin=
work=
screens=
cache=$top/.cache/device
sysroot=
installed=

while [ $# -gt 0 ]; do
  case $1 in
  --bin) bin=$2; shift 2 ;;
  --mode) mode=$2; shift 2 ;;
  --work) work=$2; shift 2 ;;
  --screens) screens=$2; shift 2 ;;
  --cache) cache=$2; shift 2 ;;
  --sysroot) sysroot=$2; shift 2 ;;
  --installed) installed=$2; shift 2 ;;
  *) echo "harness: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$bin" ] || { echo "harness: --bin DIR is required" >&2; exit 2; }
bin=$(cd "$bin" && pwd) || exit 2
work=${work:-$(dirname "$bin")/device-run}
screens=${screens:-$work/screens}
[ -z "$sysroot" ] || sysroot=$(cd "$sysroot" && pwd) || exit 2
[ -z "$installed" ] || installed=$(cd "$installed" && pwd) || exit 2

say() { echo "device: $*"; }
die() { echo "device: $*" >&2; exit 1; }

kernel_meta=linux-image-6.12-armmp

# --- Fetching: kernel and busybox from Debian's archive, once --------------------------

# refresh_lists: apt-get update, which only root may run; anyone else is told what to run.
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
  # shellcheck disable=SC2086
  if ! ls $pattern >/dev/null 2>&1; then
    (cd "$cache/debs" && apt-get download "$1" >/dev/null 2>&1) ||
      { refresh_lists "$1" && (cd "$cache/debs" && apt-get download "$1" >/dev/null); } ||
      die "cannot download $1 (is the armhf architecture added? dpkg --add-architecture armhf)"
  fi
  # shellcheck disable=SC2086
  ls $pattern | head -n 1
}

kernel_image() {
  apt-cache depends "$kernel_meta:armhf" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^ ]*\).*/\1/p' | head -n 1
}

fetch() {
  mkdir -p "$cache/debs"
  if [ ! -f "$cache/kernel/version" ]; then
    local image
    image=$(kernel_image)
    if [ -z "$image" ]; then
      refresh_lists "$kernel_meta:armhf" && image=$(kernel_image)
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
    /sbin/depmod -b "$cache/kernel/root" "$version" || die "depmod failed"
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

# Where the image's shared libraries come from: the host's armhf multiarch folders, or
# the same folders of a sysroot.
if [ -n "$sysroot" ]; then
  lib_dirs=("$sysroot/lib/arm-linux-gnueabihf" "$sysroot/usr/lib/arm-linux-gnueabihf"
    "$sysroot/usr/lib/arm-linux-gnueabihf/pulseaudio" "$sysroot/lib" "$sysroot/usr/lib")
  loaders=("$sysroot/lib/ld-linux-armhf.so.3" "$sysroot/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3"
    "$sysroot/usr/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3")
else
  lib_dirs=(/lib/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf
    /usr/lib/arm-linux-gnueabihf/pulseaudio /usr/arm-linux-gnueabihf/lib)
  loaders=(/lib/ld-linux-armhf.so.3 /usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3)
fi

# add_libs ELF: copies the shared libraries the file needs, and theirs, into the image
# (always under /lib/arm-linux-gnueabihf or /usr/lib/arm-linux-gnueabihf[/pulseaudio]).
add_libs() {
  local lib dir found dest
  for lib in $(readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ -e "$root/.libs/$lib" ] && continue
    found=
    for dir in "${lib_dirs[@]}"; do
      if [ -e "$dir/$lib" ]; then found=$dir/$lib; break; fi
    done
    [ -n "$found" ] || die "library $lib (needed by $(basename "$1")) not found"
    case $dir in
    */usr/lib/arm-linux-gnueabihf/pulseaudio) dest=/usr/lib/arm-linux-gnueabihf/pulseaudio ;;
    */usr/lib/arm-linux-gnueabihf | */usr/lib) dest=/usr/lib/arm-linux-gnueabihf ;;
    *) dest=/lib/arm-linux-gnueabihf ;;
    esac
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
  done < <(/sbin/modprobe -d "$kroot" -S "$kversion" --show-depends "$name" | grep '^insmod')
}

# boot_modules FILE: the lines of the image's load list for the modules named in FILE
# (one a line, options after the name) and what they depend on, in load order.
boot_modules() {
  local name
  while read -r name _; do
    [ -n "$name" ] || continue
    /sbin/modprobe -d "$kroot" -S "$kversion" --show-depends "$name" |
      sed -n "s|^insmod $kroot\([^ ]*\.ko\)\(\.xz\)\{0,1\} .*|\1|p"
  done <"$1" | awk 'NR == FNR { wanted[$1]; next } $1 in wanted' - "$root/etc/modules.load"
}

# Options of a module pulled in as a dependency.
module_options() {
  case $(basename "$1" .ko) in
  drm_kms_helper) echo "drm_fbdev_overalloc=200" ;;
  esac
}

device_programs=(fwupdate_screen pad_bridge keyshm lcd_rotate_test)
# The build tree's own helpers: the key store's unit tests and every probe.
helpers=(keyshm_tests)
for probe in "$bin"/probe_*; do
  [ -x "$probe" ] && helpers+=("$(basename "$probe")")
done

# program_path NAME: where a program of the image comes from. An installed tree's
# sbin/ programs go to the image's /usr/sbin, all others to /usr/bin.
program_path() {
  if [ -n "$installed" ] && [[ " ${device_programs[*]} " == *" $1 "* ]]; then
    if [ -x "$installed/sbin/$1" ]; then echo "$installed/sbin/$1"; else echo "$installed/bin/$1"; fi
  else
    echo "$bin/$1"
  fi
}

# The installed inittab example line that starts pad_bridge, if the tree has one.
installed_inittab_line() {
  [ -n "$installed" ] && [ -d "$installed/share" ] || return 1
  local file
  while read -r file; do
    grep -m 1 -E '^[^#]*:[^:]*:[^:]*:.*pad_bridge' "$file" && return 0
  done < <(find "$installed/share" -type f -name '*inittab*' | sort)
  return 1
}

build_image() {
  root=$work/root
  kroot=$cache/kernel/root
  kversion=$(cat "$cache/kernel/version")
  rm -rf "$root"
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc/gikey,proc,sys,dev,tmp,checks,lib,.libs}
  cp "$cache/busybox/bin/busybox" "$root/bin/busybox"
  local prog path present=()
  for prog in "${device_programs[@]}" "${helpers[@]}"; do
    path=$(program_path "$prog")
    [ -x "$path" ] || continue
    local dest=$root/usr/bin/$prog
    [[ $path == */sbin/$prog ]] && dest=$root/usr/sbin/$prog
    arm-linux-gnueabihf-strip --strip-debug -o "$dest" "$path" 2>/dev/null || cp "$path" "$dest"
    add_libs "$path"
    present+=("$prog")
  done
  say "programs in the image: ${present[*]:-none}${installed:+ (the device programs from $installed)}${sysroot:+ (libraries from $sysroot)}"
  printf '%s\n' "${present[@]}" >"$work/programs"
  if [ -n "$installed" ] && [ -x "$(program_path pad_bridge)" ]; then
    local line
    if line=$(installed_inittab_line); then
      echo "$line" >"$root/etc/gikey/pad_bridge.inittab"
      say "pad_bridge starts as the installed inittab line says: $line"
      # The line names the program by its installed path: it is there in the image too.
      local command
      read -r command _ <<<"$(echo "$line" | cut -d: -f4-)"
      if [[ $command == /* ]] && [ ! -e "$root$command" ]; then
        mkdir -p "$root$(dirname "$command")"
        cp "$root/usr/sbin/pad_bridge" "$root$command" 2>/dev/null || cp "$root/usr/bin/pad_bridge" "$root$command"
      fi
    fi
  fi
  local loader found=
  for loader in "${loaders[@]}"; do
    if [ -e "$loader" ]; then cp -L "$loader" "$root/lib/ld-linux-armhf.so.3"; found=1; break; fi
  done
  [ -n "$found" ] || die "no ld-linux-armhf.so.3${sysroot:+ in $sysroot}"
  rm -rf "$root/.libs"
  : >"$root/etc/modules.load"
  local module
  while read -r module; do
    # shellcheck disable=SC2086
    add_modules $module
  done <"$work/boots/modules"
  rm -f "$root/etc/modules.list"
  # Each boot loads only the lines of that list its own modules need.
  mkdir -p "$root/etc/modules.d"
  local desc
  for desc in "$work"/boots/*/; do
    boot_modules "$desc/modules" >"$root/etc/modules.d/$(basename "$desc").load"
  done
  cp "$here/guest/init" "$root/init"
  cp "$here/guest/inittab" "$root/etc/inittab"
  cp "$here"/guest/*.sh "$root/checks/"
  mkdir -p "$root/checks/scenarios"
  cp "$here"/guest/scenarios/*.sh "$root/checks/scenarios/"
  chmod +x "$root/init" "$root"/checks/*.sh "$root"/checks/scenarios/*.sh
  /usr/bin/python3 "$here/newc.py" "$root" "$work/initrd.cpio" --node dev/console:600:5:1 ||
    die "cannot write the boot image"
}

# --- Booting --------------------------------------------------------------------------

# boot_start NAME: starts one boot of the image as work/boots/NAME describes it, and its
# companion command if it has one.
boot_start() {
  local name=$1
  local desc=$work/boots/$name
  local log=$work/console-$name.log
  local dump=$work/$name-dump.img
  local extra append companion disk_name disk_mib disk_fs console
  mapfile -t extra <"$desc/qemu"
  mapfile -t companion <"$desc/companion"
  append=$(cat "$desc/append")
  console=$(cat "$desc/console")
  rm -f "$dump"
  truncate -s 256M "$dump"
  local args=(-M virt,highmem=off -cpu cortex-a15 -smp "$(cat "$desc/smp")" -m "$(cat "$desc/memory")" -name "$name,debug-threads=on"
    -nic none -no-reboot -kernel "$cache/kernel/vmlinuz" -initrd "$work/initrd.cpio"
    -device virtio-gpu-pci,romfile=,xres=480,yres=640
    -drive "file=$dump,format=raw,if=none,id=dump" -device virtio-blk-pci,drive=dump,serial=dump)
  while read -r disk_name disk_mib disk_fs; do
    [ -n "$disk_name" ] || continue
    local image=$work/$name-$disk_name.img
    rm -f "$image"
    truncate -s "${disk_mib}M" "$image"
    if [ "$disk_fs" = ext4 ]; then
      /sbin/mkfs.ext4 -q -F "$image" || die "cannot make ext4 on $image"
    fi
    args+=(-drive "file=$image,format=raw,if=none,id=$disk_name"
      -device "virtio-blk-pci,drive=$disk_name,serial=$disk_name")
  done <"$desc/disks"
  if [ "$console" = hvc0 ]; then
    # The console on virtio-console; the UARTs are the boot's own (-serial null unless
    # it connects one).
    args+=(-display none -monitor none -chardev stdio,id=con,signal=off
      -device virtio-serial-pci -device virtconsole,chardev=con)
    [[ " ${extra[*]} " == *" -serial "* ]] || args+=(-serial null)
  else
    args+=(-nographic)
  fi
  args+=("${extra[@]}")
  args+=(-append "console=$console rdinit=/init panic=-1 quiet gikey.boot=$name gikey.mode=$mode gikey.scenarios=$(cat "$desc/scenarios") $append")
  : >"$log" # exists before the viewer starts following it
  boot_started[$name]=$SECONDS
  timeout --kill-after=5 "$(cat "$desc/watchdog")" qemu-system-arm "${args[@]}" </dev/null >"$log" 2>&1 &
  local qemu=$!
  boot_pid[$name]=$qemu
  # What host time the emulation was denied, with its priority raised where allowed.
  /usr/bin/python3 "$here/devicecheck/host_time.py" watch "$qemu" "$work/host-$name.json" \
    >"$work/host-$name.txt" 2>&1 &
  boot_watch[$name]=$!
  if [ ${#companion[@]} -gt 0 ]; then
    (cd "$work" && exec "${companion[@]}") </dev/null >"$work/companion-$name.log" 2>&1 &
    boot_companion[$name]=$!
  fi
  if [ "$mode" = demo ]; then
    # Show the device's own lines as they come, without the checks' details.
    tail -n +1 -f "$log" --pid=$qemu 2>/dev/null | sed -u 's/\r//g' |
      grep --line-buffered -E '^(device:|update:|controller frame|input events|(EV_|SYN_)|name |id bus|absinfo|fd->open| [0-9A-F]{2}( |$)|DEVICE-END|done$|0x|The system is going down|Requesting system poweroff|\[ *[0-9.]*\] reboot: Power down)' &
    boot_viewer[$name]=$!
  fi
}

# boot_finish NAME STATUS: once the boot's qemu has ended with STATUS, waits for its
# companion (5 s at most) and keeps its console log and status for the judge.
boot_finish() {
  local name=$1 status=$2
  [ -z "${boot_viewer[$name]:-}" ] || wait "${boot_viewer[$name]}"
  local companion_pid=${boot_companion[$name]:-}
  if [ -n "$companion_pid" ]; then
    local tries=50
    while kill -0 "$companion_pid" 2>/dev/null && [ $tries -gt 0 ]; do
      sleep 0.1
      tries=$((tries - 1))
    done
    kill "$companion_pid" 2>/dev/null
    wait "$companion_pid" 2>/dev/null
  fi
  wait "${boot_watch[$name]}"
  say "$name: $(cat "$work/host-$name.txt")"
  local seconds=$((SECONDS - ${boot_started[$name]}))
  if [ $status -eq 124 ] || [ $status -eq 137 ]; then
    say "watchdog: the $name boot did not power off within $(cat "$work/boots/$name/watchdog") s"
  fi
  echo "$status $seconds" >"$work/status-$name"
  tr -d '\r' <"$work/console-$name.log" >"$work/console-$name.txt"
}

mkdir -p "$work" "$cache"
rm -rf "$work/boots" "$screens" "$work"/console-* "$work"/status-* "$work"/companion-* "$work"/*.img
mapfile -t boots < <(/usr/bin/python3 "$here/checks.py" boots --mode "$mode" --work "$work" --top "$top")
[ ${#boots[@]} -gt 0 ] || die "no boots declared for mode $mode"
exec 9>"$cache/.lock"
flock 9
fetch
flock -u 9
build_image
mkdir -p "$screens"
declare -A boot_pid boot_started boot_viewer boot_companion boot_cpus boot_of_pid boot_watch

# What a boot takes of the host: its emulated CPUs, and one more for a companion that
# paces bytes in real time beside it.
boot_cost() {
  local desc=$work/boots/$1 cost
  cost=$(cat "$desc/smp")
  [ -s "$desc/companion" ] && cost=$((cost + 1))
  echo "$cost"
}

# Boots run side by side as far as the host's processors go (a starved emulated device
# misses the timing it is checked for); one boot always runs, however large.
host_cpus=$(nproc)
pending=("${boots[@]}")
running=()
in_use=0
while [ ${#pending[@]} -gt 0 ] || [ ${#running[@]} -gt 0 ]; do
  while [ ${#pending[@]} -gt 0 ]; do
    name=${pending[0]}
    cost=$(boot_cost "$name")
    [ ${#running[@]} -eq 0 ] || [ $((in_use + cost)) -le "$host_cpus" ] || break
    boot_start "$name"
    boot_cpus[$name]=$cost
    boot_of_pid[${boot_pid[$name]}]=$name
    in_use=$((in_use + cost))
    running+=("${boot_pid[$name]}")
    pending=("${pending[@]:1}")
  done
  ended=
  wait -n -p ended "${running[@]}"
  status=$?
  name=${boot_of_pid[$ended]}
  boot_finish "$name" "$status"
  in_use=$((in_use - ${boot_cpus[$name]}))
  still=()
  for pid in "${running[@]}"; do [ "$pid" = "$ended" ] || still+=("$pid"); done
  running=("${still[@]}")
done
/usr/bin/python3 "$here/checks.py" judge --mode "$mode" --work "$work" --screens "$screens" \
  >"$work/results.txt"
status=$?
cat "$work/results.txt"
if [ $status -ne 0 ] && [ "$mode" = test ]; then
  for name in "${boots[@]}"; do
    echo "---- console of the $name boot ($work/console-$name.txt)"
    cat "$work/console-$name.txt"
  done
fi
echo "---- console logs: $work/console-*.txt; screens: $screens"
exit $status
