#!/usr/bin/env bash
# Makes the Debian packages of a device tree the way debhelper would: the tree's install
# (stripped) is split into one root per package by the tree's manifest, each package gets
# its control file from dpkg-gencontrol with the Depends that dpkg-shlibdeps computes
# against the tree's userland (the machine's armhf libraries, or the sysroot), md5sums and
# its maintainer scripts, and each package with programs a -dbgsym package holding their
# debug symbols under their build IDs, named in its Build-Ids field. Without
# SOURCE_DATE_EPOCH, the date of the changelog's entry is the time of every file, so two
# builds of one commit give the same bytes.
#   build-debs.sh CONFIG OUT_DIR       (CONFIG: packaging/debs.conf of the build tree)
set -euo pipefail
config=$1 out=$2
# shellcheck source=/dev/null
source "$config"
: "${build_dir:?}" "${source_dir:?}" "${version:?}" "${arch:?}" "${readelf:?}" "${strip:?}" "${cmake:?}"
sysroot=${sysroot:-}
umask 022
export LC_ALL=C.UTF-8 DEB_HOST_ARCH=$arch
debian=$build_dir/packaging/debian
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$debian/changelog" -STimestamp)
fi
export SOURCE_DATE_EPOCH

work=$out/.work
rm -rf "$work"
mkdir -p "$work/stage" "$work/debug" "$work/debian" "$out"
cp "$debian/control" "$debian/changelog" "$work/debian/"
: >"$work/debian/files"
DESTDIR=$work/stage "$cmake" --install "$build_dir" --strip --component programs >"$work/install.log"
DESTDIR=$work/debug "$cmake" --install "$build_dir" --component debug >>"$work/install.log"

elf_files() { find "$1" -type f -exec sh -c 'head -c 4 "$1" | grep -q "^.ELF"' _ {} \; -print | sort; }
# As dh_strip leaves them: without the compiler's .comment and the .note section.
while read -r program; do
  "$strip" --remove-section=.comment --remove-section=.note "$program"
done < <(elf_files "$work/stage")

# Each file of the install goes to the package the manifest names; none may be left over.
packages=()
while read -r package path; do
  [ -n "$package" ] || continue
  [[ " ${packages[*]} " == *" $package "* ]] || packages+=("$package")
  [ -e "$work/stage/$path" ] || [ -L "$work/stage/$path" ] || {
    echo "build-debs: $path is not installed (manifest: $package)" >&2
    exit 1
  }
  mkdir -p "$work/root/$package/$(dirname "$path")"
  mv "$work/stage/$path" "$work/root/$package/$path"
done <"$build_dir/packaging/manifest"
left=$(find "$work/stage" \( -type f -o -type l \) -printf '/%P\n')
if [ -n "$left" ]; then
  echo "build-debs: installed files in no package: $left" >&2
  exit 1
fi

md5sums() {
  (cd "$1" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort |
    xargs -r -d '\n' md5sum) >"$1/DEBIAN/md5sums"
  [ -s "$1/DEBIAN/md5sums" ] || rm "$1/DEBIAN/md5sums"
}

build_deb() {
  local root=$1
  find "$root" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >/dev/null
}

# The userland the programs' libraries come from: the sysroot acts as a package build
# tree whose DEBIAN/ holds the symbols and shlibs files of its packages.
shlibdeps_args=()
[ -z "$sysroot" ] || shlibdeps_args+=("-S$sysroot")

rm -f "$out"/*.deb
for package in "${packages[@]}"; do
  root=$work/root/$package
  mkdir -p "$root/DEBIAN"
  for script in preinst postinst prerm postrm; do
    if [ -f "$source_dir/packaging/$package.$script" ]; then
      install -m 0755 "$source_dir/packaging/$package.$script" "$root/DEBIAN/$script"
    fi
  done
  substvars=$work/debian/$package.substvars
  : >"$substvars"
  mapfile -t programs < <(elf_files "$root")
  if [ ${#programs[@]} -gt 0 ]; then
    (cd "$work" && dpkg-shlibdeps "${shlibdeps_args[@]}" -T"$substvars" "${programs[@]}")
  fi
  md5sums "$root"
  (cd "$work" && dpkg-gencontrol -p"$package" -P"$root" -T"$substvars" -f"$work/debian/files")
  build_deb "$root"
  [ ${#programs[@]} -gt 0 ] || continue

  # The debug symbols of the package's programs, as dh_strip and dh_gencontrol make them.
  dbg=$work/root/$package-dbgsym
  ids=()
  for program in "${programs[@]}"; do
    id=$("$readelf" -n "$program" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
    [ -n "$id" ] || { echo "build-debs: $program has no build ID" >&2; exit 1; }
    file=usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    mkdir -p "$dbg/$(dirname "$file")"
    cp "$work/debug/$file" "$dbg/$file"
    chmod 0644 "$dbg/$file"
    ids+=("$id")
  done
  mkdir -p "$dbg/DEBIAN" "$dbg/usr/share/doc"
  ln -s "$package" "$dbg/usr/share/doc/$package-dbgsym"
  md5sums "$dbg"
  build_ids=$(printf '%s\n' "${ids[@]}" | sort | tr '\n' ' ')
  (cd "$work" && dpkg-gencontrol -p"$package" -P"$dbg" -T"$substvars" -f"$work/debian/files" \
    -UPre-Depends -URecommends -USuggests -UEnhances -UProvides -UEssential -UConflicts \
    -UHomepage -UImportant -UBuilt-Using -UProtected -UMulti-Arch -UReplaces -UBreaks \
    -DPriority=optional -DSection=debug -DAuto-Built-Package=debug-symbols \
    -DPackage="$package-dbgsym" -DDepends="$package (= $version)" \
    -DDescription="debug symbols for $package" -DBuild-Ids="${build_ids% }")
  build_deb "$dbg"
done
rm -rf "$work"
ls -1 "$out"
