#!/usr/bin/env bash
# Cross-builds the source package (debian/) for armhf with dpkg-buildpackage in a clean
# chroot of a Debian release (packaging/debian-chroot.sh), the way a backport is built: an
# entry of the release's own revision (<version>~deb<N>u1, e.g. 1.0.0-2~deb11u1) is put on
# top of debian/changelog, dated one second after the entry it rebuilds (a new entry has a
# new date; the build stays reproducible), so SOURCE_DATE_EPOCH (which dpkg-buildpackage
# takes from the changelog) dates every file. OUT_DIR gets the .debs and
# a local apt repository of them (Packages, Packages.gz, Release):
#   deb [trusted=yes] file:OUT_DIR ./
# A build is cached in .cache/debian-builds/ by what it depends on: the chroot (its
# tarball's name carries its own key), the release, the folder it is built in and every
# file of the source tree (tracked or not ignored by git), by content; a cached one is
# copied. The chroot runs in private mount, PID and network namespaces
# (packaging/in-chroot.sh). Exit status 77 (the last line says why, also written to
# OUT_DIR/.unavailable for the tests that read the packages) when no chroot can be had or
# RELEASE is empty (a userland that is no Debian release's).
#   debian-build.sh SOURCE_DIR RELEASE OUT_DIR [BUILD_PARENT]   (default /build)
set -euo pipefail
source_dir=$(cd "$1" && pwd) release=$2 out=$3 parent=${4:-/build}
here=$(cd "$(dirname "$0")" && pwd)
cache=$(cd "$here/.." && pwd)/.cache/debian-builds
say() { echo "debian-build: $*"; }
die() {
  echo "debian-build: $*" >&2
  exit 1
}
export LC_ALL=C.UTF-8
umask 022

unavailable() {
  rm -rf "$out"
  mkdir -p "$out"
  echo "$*" >"$out/.unavailable"
  echo "$*"
  exit 77
}

case $release in
"") unavailable "this tree's userland is no Debian release's: no Debian packages are built for it" ;;
bullseye) number=11 ;;
bookworm) number=12 ;;
*) die "no Debian release '$release' (bullseye or bookworm)" ;;
esac
set +e
chroot_out=$(bash "$here/debian-chroot.sh" "$release")
status=$?
set -e
tarball=$(tail -n 1 <<<"$chroot_out")
if [ $status -eq 77 ]; then
  unavailable "$tarball"
elif [ $status -ne 0 ]; then
  echo "$chroot_out"
  exit $status
fi

changelog=$source_dir/debian/changelog
field() { dpkg-parsechangelog -l "$changelog" -S "$1"; }
version=$(field Version)~deb${number}u1
upstream=${version%-*}
# The source tree as git knows it: every file tracked or not ignored that exists.
files=$(cd "$source_dir" && git ls-files -co --exclude-standard | while read -r f; do
  [ -e "$f" ] || [ -L "$f" ] && echo "$f"
done | sort -u)
key=$( (
  echo "layout 1 $release $parent $(basename "$tarball")"
  cd "$source_dir" && tr '\n' '\0' <<<"$files" | xargs -0 sha256sum
) | sha256sum | cut -c1-16)
built=$cache/$release-$key
mkdir -p "$cache"
exec 9>"$cache/.$release.lock"
flock 9
if [ -f "$built/.done" ]; then
  say "cached: $version for $release ($built)"
else
  start=$(date +%s)
  rm -rf "$built"
  work=$(mktemp -d "$cache/.work-$release-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  root=$work/root
  dir=$parent/gikey-system-$upstream
  mkdir -p "$root$dir"
  tar -C "$source_dir" -cf - -T <(echo "$files") | tar -C "$root$dir" -xf -
  # The release's entry, on top of the release history.
  {
    printf 'gikey-system (%s) %s; urgency=medium\n\n' "$version" "$release"
    printf '  * Rebuild for Debian %s (%s).\n\n' "$number" "$release"
    printf ' -- %s  %s\n\n' "$(field Maintainer)" "$(date -u -R -d "@$(($(field Timestamp) + 1))")"
    cat "$changelog"
  } >"$root$dir/debian/changelog"
  epoch=$(dpkg-parsechangelog -l "$root$dir/debian/changelog" -S Timestamp)
  find "$root$dir" -exec touch --no-dereference --date="@$epoch" {} +
  # The upstream tarball the source package is made from: the tree without debian/.
  tar -C "$root$parent" --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
    --exclude="gikey-system-$upstream/debian" -cJf "$root$parent/gikey-system_$upstream.orig.tar.xz" \
    "gikey-system-$upstream"

  if ! bash "$here/in-chroot.sh" "$tarball" "$root" -- env DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
    sh -c "cd $dir && dpkg-buildpackage -aarmhf -Pcross,nocheck -us -uc" >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    die "dpkg-buildpackage failed for $release (log above)"
  fi
  mkdir -p "$work/out"
  cp "$root$parent"/*.deb "$root$parent"/*.dsc "$root$parent"/*.tar.xz "$root$parent"/*.buildinfo \
    "$root$parent"/*.changes "$work/out/"
  cp "$work/build.log" "$work/out/build.log"

  # The local apt repository: flat, beside the packages, dated as they are.
  (
    cd "$work/out"
    apt-ftparchive packages . >Packages 2>/dev/null
    apt-ftparchive sources . >Sources 2>/dev/null
    gzip -9nk Packages Sources
    apt-ftparchive -o APT::FTPArchive::Release::Origin=gikey \
      -o APT::FTPArchive::Release::Label=gikey -o APT::FTPArchive::Release::Suite="$release" \
      -o APT::FTPArchive::Release::Codename="$release" \
      -o APT::FTPArchive::Release::Architectures=armhf \
      -o APT::FTPArchive::Release::Date="$(date -u -R -d "@$epoch")" release . >"$work/Release"
    mv "$work/Release" Release
  )
  touch "$work/out/.done"
  mv "$work/out" "$built"
  say "built $version for $release in $(($(date +%s) - start)) s ($built)"
  # The cache keeps the last few builds of each release (other trees, other commits).
  find "$cache" -mindepth 1 -maxdepth 1 -type d -name "$release-*" -printf '%T@ %p\n' |
    sort -rn | tail -n +9 | cut -d' ' -f2- | xargs -r rm -rf
fi
rm -rf "$out"
mkdir -p "$out"
cp -a "$built"/. "$out/"
rm -f "$out/.done"
ls -1 "$out"
