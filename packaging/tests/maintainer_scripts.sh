#!/usr/bin/env bash
# The daemon's package and systemd, without booting anything: its maintainer scripts hold
# the sections dh_installsystemd writes for its unit (compared with this machine's
# debhelper when the package was built by the same version), and installed into an empty
# root by dpkg they enable the unit (deb-systemd-helper), removal takes every file of the
# package away, and purge also the enablement and its state.
# dpkg runs in a private mount namespace with an empty /run, so that no script can reach
# this machine's own systemd.
#   maintainer_scripts.sh DEB_DIR PACKAGE UNIT WORK_DIR   (exit 77: no namespace, skipped)
set -uo pipefail
debs=$1 package=$2 unit=$3 work=$4
# shellcheck source=packaging/tests/results.sh
. "$(dirname "$0")/results.sh"
find_deb "$debs" "$package"
rm -rf "$work"
mkdir -p "$work/pkg"
dpkg-deb -R "$deb" "$work/pkg"

if [ "$(id -u)" -eq 0 ]; then
  enter=(unshare -m)
else
  enter=(unshare -U -r -m)
fi

# debhelper's sections of a script (the package's may hold more, before them).
sections() {
  sed -n '/^# Automatically added by dh_installsystemd/,/^# End automatically added section/p' "$1" 2>/dev/null
}
built_by=$(sed -n 's|^# Automatically added by dh_installsystemd/||p' "$work/pkg/DEBIAN/postinst" 2>/dev/null | head -n 1)
here=$(dpkg-query -W -f='${Version}' debhelper 2>/dev/null)
for script in postinst prerm postrm; do
  [ -n "$(sections "$work/pkg/DEBIAN/$script")" ] || fail "$script holds no dh_installsystemd section"
done
if [ -z "$built_by" ] || [ "$built_by" != "$here" ]; then
  echo "built by debhelper ${built_by:-?}, this machine has ${here:-none}: the sections are not compared"
elif command -v dh_installsystemd >/dev/null && command -v dh_installdeb >/dev/null; then
  dh=$work/dh
  mkdir -p "$dh/debian/$package/lib/systemd/system"
  cp "$work/pkg/lib/systemd/system/$unit" "$dh/debian/$package/lib/systemd/system/"
  printf 'Source: gikey-system\nMaintainer: x <x@example.org>\nRules-Requires-Root: no\nBuild-Depends: debhelper-compat (= 13)\n\nPackage: %s\nArchitecture: any\nDescription: x\n x\n' \
    "$package" >"$dh/debian/control"
  printf 'gikey-system (1.0.0-1) unstable; urgency=medium\n\n  * x\n\n -- x <x@example.org>  Thu, 31 Dec 2026 00:00:00 +0000\n' \
    >"$dh/debian/changelog"
  # dh_installdeb gives its files to root: run as root of a user namespace when not root.
  # shellcheck disable=SC2016
  (cd "$dh" && "${enter[@]}" sh -c 'dh_installsystemd -p"$1" && dh_installdeb -p"$1"' sh "$package") \
    >"$work/dh.log" 2>&1 ||
    fail "debhelper: $(cat "$work/dh.log")"
  for script in postinst prerm postrm; do
    if ! diff <(sections "$dh/debian/$package/DEBIAN/$script") <(sections "$work/pkg/DEBIAN/$script") \
      >"$work/diff"; then
      fail "$script's debhelper sections differ from dh_installsystemd's:"
      cat "$work/diff"
    fi
  done
  summary "postinst, prerm and postrm hold dh_installsystemd's sections (debhelper $here)"
fi

if ! "${enter[@]}" true 2>/dev/null; then
  echo "no private mount namespace here: dpkg is not run"
  [ "$results_status" -eq 0 ] && exit 77
  finish
fi
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
# Enabled, the unit is in the wants of both its devices.
wants=("etc/systemd/system/dev-ttyS0.device.wants/$unit" "etc/systemd/system/dev-uinput.device.wants/$unit")
# shellcheck disable=SC2016
"${enter[@]}" sh -c 'root=$1 state=$2 deb=$3 package=$4
  mount -t tmpfs none /run || exit 1
  run() {
    dpkg --root="$root" --force-script-chrootless --force-not-root --force-architecture \
      --force-depends --log=/dev/null "$@" >>"$state.log" 2>&1
  }
  list() { find "$root" -mindepth 1 -printf "%P\n" | sort >"$state.$1"; }
  run -i "$deb" && list install &&
    find "$root" -type l -printf "%P %l\n" >"$state.links" && run -r "$package" && list remove &&
    run -P "$package" && list purge' \
  sh "$root" "$work/state" "$deb" "$package" || fail "dpkg: $(cat "$work/state.log")"
files=$(cd "$work/pkg" && find . -path ./DEBIAN -prune -o ! -type d -printf '%P\n')
for link in "${wants[@]}"; do
  grep -qx "$link" "$work/state.install" 2>/dev/null || fail "installation did not enable $unit: no $link"
  grep -qx "$link /lib/systemd/system/$unit" "$work/state.links" 2>/dev/null ||
    fail "the enablement link $link does not name /lib/systemd/system/$unit"
done
for file in $files; do
  grep -qx "$file" "$work/state.install" 2>/dev/null || fail "installation lacks $file"
  ! grep -qx "$file" "$work/state.remove" 2>/dev/null || fail "removal left $file"
done
left=$(grep -v '^var/lib/dpkg' "$work/state.purge" 2>/dev/null | grep -vxE 'etc|etc/systemd|etc/systemd/system|var|var/lib|var/lib/systemd')
[ -z "$left" ] || fail "purge left: $left"
if grep -qx "${wants[0]}" "$work/state.remove" 2>/dev/null; then
  echo "removal keeps the enablement link until purge (Debian keeps configuration until then)"
fi
summary "dpkg: installation enabled $unit (in the wants of both devices); removal took the package's $(wc -w <<<"$files") files away; purge the enablement and its state"
finish
