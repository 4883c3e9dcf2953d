#!/usr/bin/env bash
# Builds the emulated device's boot image, in two uncompressed cpio archives written by
# newc.py (so no privilege is needed). The initramfs (initrd.cpio): busybox, the guest's
# init with the helpers it sources (guest/lib.sh), the kernel modules the boots load
# (their options as the boots declare them) and the stop point where a boot may be saved; it changes only with them, so a boot's saved
# state serves every build. The files (tree.img, a disk of a fixed size that init reads
# after the stop point): the guest's base (guest/), the programs, probes and test suites
# a build tree's manifest lists with their shared-library closure, and each program
# folder's guest scenarios under /checks/<folder>/. Fetches the kernel and busybox first
# (fetch.sh).
#
#   image.sh --manifest FILE --work DIR [--cache DIR] [--sysroot DIR] [--installed PREFIX]
#
# The manifest (CMake writes it into the build tree) has one line per item:
#   program NAME PATH   a program of the image (from the installed tree with --installed)
#   helper NAME PATH    a probe or a test suite the scenarios run
#   suite PROGRAM NAME  NAME is a test suite of PROGRAM (listed in /etc/gikey/suites)
#   checks DIR          a program folder's device/ folder (its checks and guest/)
# --sysroot: the loader, libc and shared libraries come from this armhf sysroot instead of
# the host's armhf multiarch folders. --installed: the programs come from an installed
# tree (sbin/, bin/, share/), and the daemon whose installed inittab line is found there
# is started as that line says.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
results_prefix="device: "
# shellcheck source=packaging/tests/results.sh
. "$top/packaging/tests/results.sh"
manifest=
work=
cache=$top/.cache/device
sysroot=
installed=

while [ $# -gt 0 ]; do
  case $1 in
    --manifest) manifest=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --sysroot) sysroot=$2; shift 2 ;;
    --installed) installed=$2; shift 2 ;;
    *) die "image: unknown argument $1" ;;
  esac
done
[ -f "$manifest" ] || die "image: --manifest FILE is required"
[ -n "$work" ] || die "image: --work DIR is required"
mkdir -p "$work"
work=$(cd "$work" && pwd)
[ -z "$sysroot" ] || sysroot=$(cd "$sysroot" && pwd) || exit 1
[ -z "$installed" ] || installed=$(cd "$installed" && pwd) || exit 1

"$here/fetch.sh" "$cache" || exit 1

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

base=$work/base
root=$work/root
# The files' disk: its size is the same in every build (a resumed system knows it).
tree_mib=256
kroot=$cache/kernel/root
kversion=$(cat "$cache/kernel/version")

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

# The options of every module the boots load, by module name (as in NAME.ko, "-" as "_").
declare -A module_options

# add_module NAME: the module and what it depends on, decompressed, into the initramfs,
# and its load list /etc/modules.d/NAME.load (paths with options, in load order).
add_module() {
  local line path rel dest name depends
  depends=$(/sbin/modprobe -d "$kroot" -S "$kversion" --show-depends "$1") ||
    die "the kernel has no module $1 (device/kernel.sh names the modules it builds)"
  : >"$base/etc/modules.d/$1.load"
  while read -r line; do
    path=${line#insmod }
    path=${path%% *}
    rel=${path#"$kroot"}
    dest=${rel%.xz}
    if [ ! -e "$base$dest" ]; then
      mkdir -p "$(dirname "$base$dest")"
      xz -dc "$path" >"$base$dest"
    fi
    name=$(basename "$dest" .ko)
    echo "$dest ${module_options[${name//-/_}]:-}" >>"$base/etc/modules.d/$1.load"
  done < <(grep '^insmod' <<<"$depends")
}

# program_path NAME PATH: where a program of the image comes from. An installed tree's
# sbin/ programs go to the image's /usr/sbin, all others to /usr/bin.
program_path() {
  if [ -z "$installed" ]; then
    echo "$2"
  elif [ -x "$installed/sbin/$1" ]; then
    echo "$installed/sbin/$1"
  else
    echo "$installed/bin/$1"
  fi
}

# add_program NAME PATH: stripped of debug information into /usr/bin (or /usr/sbin).
add_program() {
  local dest=$root/usr/bin/$1
  [[ $2 == */sbin/$1 ]] && dest=$root/usr/sbin/$1
  arm-linux-gnueabihf-strip --strip-debug -o "$dest" "$2" 2>/dev/null || cp "$2" "$dest"
  add_libs "$2"
  echo "$1" >>"$work/programs"
}

# The installed inittab lines that start a program of the image, one file per program
# in /etc/gikey/NAME.inittab; the program is also put where the line names it.
add_inittab_lines() {
  [ -n "$installed" ] && [ -d "$installed/share" ] || return 0
  local file line command name
  while read -r file; do
    while read -r line; do
      read -r command _ <<<"$(echo "$line" | cut -d: -f4-)"
      name=$(basename "$command")
      grep -q -x -F "$name" "$work/programs" || continue
      echo "$line" >"$root/etc/gikey/$name.inittab"
      say "$name starts as the installed inittab line says: $line"
      if [[ $command == /* ]] && [ ! -e "$root$command" ]; then
        mkdir -p "$root$(dirname "$command")"
        cp "$root/usr/sbin/$name" "$root$command" 2>/dev/null || cp "$root/usr/bin/$name" "$root$command"
      fi
    done < <(grep -E '^[^#]*:[^:]*:[^:]*:.' "$file")
  done < <(find "$installed/share" -type f -name '*inittab*' | sort)
}

rm -rf "$base" "$root"
mkdir -p "$base"/{bin,sbin,usr/bin,usr/sbin,etc/gikey,etc/modules.d,proc,sys,dev,tmp,checks}
mkdir -p "$root"/{usr/bin,usr/sbin,etc/gikey,checks,lib,.libs}
cp "$cache/busybox/bin/busybox" "$base/bin/busybox"
: >"$work/programs"
: >"$root/etc/gikey/suites"
folders=()
while read -r kind name path; do
  case $kind in
    program)
      path=$(program_path "$name" "$path")
      [ -x "$path" ] && add_program "$name" "$path"
      ;;
    helper) [ -x "$path" ] && add_program "$name" "$path" ;;
    suite) echo "$name $path" >>"$root/etc/gikey/suites" ;;
    checks)
      folders+=("$name")
      if [ -d "$name/guest" ]; then
        mkdir -p "$root/checks/$(basename "$(dirname "$name")")"
        cp -r "$name/guest/." "$root/checks/$(basename "$(dirname "$name")")/"
      fi
      ;;
  esac
done <"$manifest"
say "in the image: $(tr '\n' ' ' <"$work/programs")${installed:+(programs from $installed)}${sysroot:+ (libraries from $sysroot)}"
add_inittab_lines
found=
for loader in "${loaders[@]}"; do
  if [ -e "$loader" ]; then cp -L "$loader" "$root/lib/ld-linux-armhf.so.3"; found=1; break; fi
done
[ -n "$found" ] || die "no ld-linux-armhf.so.3${sysroot:+ in $sysroot}"
rm -rf "$root/.libs"

# The kernel modules every boot may load, with the options the boots give them (the
# framework, and the source tree for the program folders' packages).
modules=$(IFS=':' && PYTHONPATH=$here:$(dirname "$here") /usr/bin/python3 -m devicecheck modules \
  --folders "${folders[*]}") || die "cannot list the boots' modules"
while read -r name options; do
  module_options[${name//-/_}]=$options
done <<<"$modules"
while read -r name _; do
  add_module "$name"
done <<<"$modules"

cp "$here/guest/init" "$base/init"
cp "$here/guest/lib.sh" "$base/checks/"
PYTHONPATH=$here:$(dirname "$here") /usr/bin/python3 -m devicecheck stop-point \
  >"$base/etc/gikey/stop-point.sh" || die "cannot write the stop point"
chmod +x "$base/init"
cp "$here/guest/inittab" "$root/etc/inittab"
cp "$here"/guest/*.sh "$root/checks/"
find "$root/checks" -name '*.sh' -exec chmod +x {} +
# For the boots of a root of their own: the scenarios, and the probes in bin/, for a disk.
rm -rf "$work/checks"
cp -a "$root/checks" "$work/checks"
mkdir -p "$work/checks/bin"
while read -r kind name _; do
  [ "$kind" = helper ] && ! grep -q " $name$" "$root/etc/gikey/suites" &&
    cp "$root/usr/bin/$name" "$work/checks/bin/"
done <"$manifest"
/usr/bin/python3 "$here/newc.py" "$base" "$work/initrd.cpio" --node dev/console:600:5:1 ||
  die "cannot write the boot image"
/usr/bin/python3 "$here/newc.py" "$root" "$work/tree.img" || die "cannot write the image's files"
[ "$(stat -c %s "$work/tree.img")" -le $((tree_mib << 20)) ] ||
  die "the image's files take more than ${tree_mib} MiB"
truncate -s "${tree_mib}M" "$work/tree.img"
say "image: $work/initrd.cpio, $work/tree.img"
