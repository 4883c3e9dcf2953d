#!/usr/bin/env bash
# Two builds of one source give byte-identical Debian packages: the tree's packages
# (dpkg-buildpackage in the release's chroot, in DEB_DIR) and the same source package
# built again in another folder of the chroot must match file for file, byte for byte, and
# every file in them carries the time of the changelog's top entry (SOURCE_DATE_EPOCH as
# dpkg-buildpackage sets it).
#   debs_reproducible.sh DEB_DIR WORK_DIR BUILD_COMMAND...   (the command takes OUT_DIR
#   and the build's parent folder; exit 77: no packages here)
set -uo pipefail
debs=$1 work=$2
shift 2
# shellcheck source=packaging/tests/results.sh
. "$(dirname "$0")/results.sh"
debs_made "$debs"
rm -rf "$work"
mkdir -p "$work"
second=$work/elsewhere
"$@" "$second" /build/elsewhere/gikey >"$work/build.log" 2>&1 || {
  cat "$work/build.log"
  exit 1
}
grep '^debian-build:' "$work/build.log"

first=$(cd "$debs" && find . -name '*.deb' | sort)
[ -n "$first" ] || fail "no packages made"
[ "$first" = "$(cd "$second" && find . -name '*.deb' | sort)" ] || fail "the two builds made different packages"
dpkg-deb --fsys-tarfile "$(find "$debs" -name 'gikey-system_*.deb' | head -n 1)" |
  tar -xOf - ./usr/share/doc/gikey-system/changelog.Debian.gz | zcat >"$work/changelog"
epoch=$(dpkg-parsechangelog -l "$work/changelog" -S Timestamp)
stamp=$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
for deb in $first; do
  if cmp -s "$debs/$deb" "$second/$deb"; then
    echo "${deb#./}: identical, sha256 $(sha256sum <"$debs/$deb" | cut -c1-16)"
  else
    fail "${deb#./} differs between the two builds"
  fi
  times=$(dpkg-deb --fsys-tarfile "$debs/$deb" | tar --full-time -tvf - | awk '{ print $4 " " $5 }' | sort -u)
  [ "$times" = "$stamp" ] || fail "${deb#./}: file times $(tr '\n' ' ' <<<"$times"), not the changelog's $stamp"
done
finish
