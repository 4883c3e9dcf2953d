#!/usr/bin/env bash
# Fetches the device libraries the armhf trees build against into .cache/. Needs no root:
# Debian packages are downloaded with apt-get and unpacked with dpkg-deb, nothing is
# installed on this machine.
#
#   .cache/armhf-sdl            headers of libsdl1.2-dev:armhf for the Debian 12 tree (the
#                               armhf and amd64 -dev packages cannot be installed together;
#                               the runtime is libsdl1.2debian:armhf from the machine)
#   .cache/sysroot/bullseye-armhf
#                               a Debian 11 armhf userland (glibc 2.31) for the older-glibc
#                               tree: libc, kernel headers, SDL 1.2 with everything it loads,
#                               stb, and GoogleTest's sources
#
# Usage: device-sysroot.sh [sdl-headers] [bullseye]   (both when none is named)
# Safe to run again: a part whose stamp matches its package list is left as it is.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cache="$top/.cache"
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(sdl-headers bullseye)

# Unpacks the given .deb files into a folder and turns absolute symbolic links into
# relative ones, so that nothing inside points back into this machine's own /usr and /lib.
# With --merged-usr, /bin, /sbin and /lib become links into /usr as on a fresh Debian 11
# installation: a library is then found under either name, which user-mode emulation
# relies on (a path missing under its -L folder is taken from this machine instead).
unpack_debs() {
  local merged=0 root deb link target dir
  if [ "$1" = --merged-usr ]; then
    merged=1
    shift
  fi
  root=$1
  shift
  mkdir -p "$root"
  for deb in "$@"; do
    dpkg-deb -x "$deb" "$root"
  done
  if [ $merged -eq 1 ]; then
    for dir in bin sbin lib; do
      if [ ! -d "$root/$dir" ] || [ -L "$root/$dir" ]; then continue; fi
      mkdir -p "$root/usr/$dir"
      cp -a "$root/$dir/." "$root/usr/$dir/"
      rm -rf "${root:?}/$dir"
      ln -s "usr/$dir" "$root/$dir"
    done
  fi
  while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m -s --relative-to="$(dirname "$link")" "$root$target")" "$link"
  done < <(find "$root" -type l -lname '/*' -print0)
}

# quiet COMMAND...: runs COMMAND with its output in the log, shown only when it fails.
log="$cache/device-sysroot.log"
quiet() {
  if ! "$@" >>"$log" 2>&1; then
    echo "device-sysroot: $* failed; the end of $log:" >&2
    tail -n 20 "$log" >&2
    return 1
  fi
}

# A part is done when its stamp holds exactly the names of the packages it was made from.
stamp_matches() {
  [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]
}

sdl_headers() {
  local root="$cache/armhf-sdl" debs="$cache/debs" deb
  if [ -f "$root/.stamp" ] && [ -f "$root/usr/include/SDL/SDL.h" ]; then
    return 0
  fi
  mkdir -p "$debs"
  deb=$(find "$debs" -maxdepth 1 -name 'libsdl1.2-dev_*_armhf.deb' -print -quit)
  if [ -z "$deb" ]; then
    (cd "$debs" && quiet apt-get download -q libsdl1.2-dev:armhf)
    deb=$(find "$debs" -maxdepth 1 -name 'libsdl1.2-dev_*_armhf.deb' -print -quit)
  fi
  rm -rf "$root"
  unpack_debs "$root" "$deb"
  basename "$deb" >"$root/.stamp"
  echo "device-sysroot: SDL headers in $root"
}

# shellcheck source=scripts/armhf-apt.sh
. "$top/scripts/armhf-apt.sh"

# Debian 11's packages, with a package status of their own (nothing is installed).
bullseye_apt() {
  local dir="$cache/apt/bullseye-armhf"
  mkdir -p "$dir"
  [ -f "$dir/status" ] || : >"$dir/status"
  quiet armhf_apt "$dir" bullseye "$dir/status" "$@"
}

# What the device needs at run time (apt resolves their dependencies) and what building
# needs on top (taken as they are: their own dependencies are development packages the
# build does not use).
bullseye_runtime=(libc6 libgcc-s1 libsdl1.2debian)
bullseye_build=(libc6-dev linux-libc-dev libsdl1.2-dev libstb-dev libgtest-dev libgmock-dev)

bullseye() {
  local root="$cache/sysroot/bullseye-armhf" archives="$cache/apt/bullseye-armhf/archives"
  local wanted
  wanted=$(printf '%s\n' merged-usr "${bullseye_runtime[@]}" "${bullseye_build[@]}")
  if stamp_matches "$root/.packages" "$wanted" && [ -f "$root/.debs" ]; then
    return 0
  fi
  bullseye_apt update
  bullseye_apt install -y -d "${bullseye_runtime[@]}"
  (cd "$archives" && bullseye_apt download "${bullseye_build[@]}")
  local debs=("$archives"/*.deb)
  rm -rf "$root"
  unpack_debs --merged-usr "$root" "${debs[@]}"
  # The loader of an emulated program reads this sysroot's library cache, never the
  # machine's: an empty one sends it to the sysroot's own library folders.
  : >"$root/etc/ld.so.cache"
  printf '%s\n' "${debs[@]##*/}" >"$root/.debs"
  echo "$wanted" >"$root/.packages"
  echo "device-sysroot: Debian 11 armhf sysroot in $root (${#debs[@]} packages)"
}

# GCC's runtime files of Debian 11 (crtbegin.o, libgcc, libstdc++'s headers and archive),
# added to the sysroot for compilers that bring none of their own for it: clang with
# --sysroot takes them from the sysroot's GCC 10. Debian's cross GCC keeps using its own.
bullseye_gcc_runtime=(libgcc-10-dev libstdc++-10-dev)

bullseye_gcc() {
  local root="$cache/sysroot/bullseye-armhf" archives="$cache/apt/bullseye-armhf/archives"
  local wanted debs=() name
  wanted=$(printf '%s\n' "${bullseye_gcc_runtime[@]}")
  [ -f "$root/.debs" ] || return 0
  if stamp_matches "$root/.gcc-runtime" "$wanted"; then
    return 0
  fi
  (cd "$archives" && bullseye_apt download "${bullseye_gcc_runtime[@]}")
  for name in "${bullseye_gcc_runtime[@]}"; do
    debs+=("$(find "$archives" -maxdepth 1 -name "${name}_*_armhf.deb" -print -quit)")
  done
  unpack_debs "$root" "${debs[@]}"
  echo "$wanted" >"$root/.gcc-runtime"
  echo "device-sysroot: GCC 10's runtime files in $root"
}

# What dpkg-shlibdeps needs to compute a package's dependencies against the sysroot: the
# symbols and shlibs files of the sysroot's packages, gathered into its DEBIAN/ folder, so
# that the sysroot reads as one package build tree (dpkg-shlibdeps -S).
bullseye_dpkg_info() {
  local root="$cache/sysroot/bullseye-armhf" archives="$cache/apt/bullseye-armhf/archives"
  local deb kind
  [ -f "$root/.debs" ] || return 0
  if stamp_matches "$root/DEBIAN/.debs" "$(cat "$root/.debs")"; then
    return 0
  fi
  mkdir -p "$root/DEBIAN"
  for kind in symbols shlibs; do
    while read -r deb; do
      dpkg-deb --ctrl-tarfile "$archives/$deb" | tar -xO --wildcards "./$kind" 2>/dev/null || true
    done <"$root/.debs" >"$root/DEBIAN/$kind.new"
    mv "$root/DEBIAN/$kind.new" "$root/DEBIAN/$kind"
  done
  cp "$root/.debs" "$root/DEBIAN/.debs"
  echo "device-sysroot: symbols and shlibs of the Debian 11 sysroot's packages in $root/DEBIAN"
}

# Parallel callers (several trees configured at once) wait for each other.
mkdir -p "$cache"
exec 9>"$cache/.device-sysroot.lock"
flock 9
for part in "${parts[@]}"; do
  case $part in
  sdl-headers) sdl_headers ;;
  bullseye)
    bullseye
    bullseye_gcc
    bullseye_dpkg_info
    ;;
  *)
    echo "device-sysroot: unknown part '$part' (sdl-headers, bullseye)" >&2
    exit 2
    ;;
  esac
done
