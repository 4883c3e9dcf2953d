#!/usr/bin/env bash
# The three packages installed over the earlier gikey-system that held every program: the
# earlier package is made here as a fixture (earlier_package.sh: version EARLIER, e.g.
# 1.0.0-1~deb11u1, every program in it, the unit linked into multi-user.target's wants as
# that release did) and installed into an empty root with dpkg, its unit enabled or, in
# the second case, disabled by the administrator; then dpkg -i of the three new packages
# together, with --auto-deconfigure as apt runs it (gikey-core breaks the earlier
# gikey-system until that is upgraded in the same run), must succeed, leave each file owned by the new package that ships it, and keep
# the administrator's choice: enabled the new way (the devices' wants, without the old
# link), or still disabled. Breaks/Replaces must name a version above EARLIER. dpkg runs in
# a private mount namespace with an empty /run, so that no script reaches this machine's
# systemd.
#   upgrade_from_one_package.sh DEB_DIR EARLIER WORK_DIR   (exit 77: no packages, no namespace)
set -uo pipefail
debs=$1 earlier=$2 work=$3
# shellcheck source=packaging/tests/results.sh
. "$(dirname "$0")/results.sh"
debs_made "$debs"
unit=pad_bridge.service
new=()
for package in gikey-core gikey-screens gikey-system; do
  find_deb "$debs" "$package"
  new+=("$deb")
done
core=${new[0]} screens=${new[1]}
version=$(dpkg-deb -f "$core" Version)

# Breaks and Replaces take over from the earlier package, and not from the new one.
for field in Breaks Replaces; do
  for deb in "$core" "$screens"; do
    bound=$(dpkg-deb -f "$deb" "$field" | sed -n 's/.*gikey-system (<< \([^)]*\)).*/\1/p')
    if [ -z "$bound" ]; then
      fail "$(basename "$deb"): $field names no gikey-system (<< ...)"
    elif ! dpkg --compare-versions "$earlier" lt "$bound"; then
      fail "$(basename "$deb"): $field gikey-system (<< $bound) does not cover the earlier $earlier"
    elif dpkg --compare-versions "$version" lt "$bound"; then
      fail "$(basename "$deb"): $field gikey-system (<< $bound) also breaks the new gikey-system $version"
    fi
  done
done

if [ "$(id -u)" -eq 0 ]; then
  enter=(unshare -m)
else
  enter=(unshare -U -r -m)
fi
if ! "${enter[@]}" true 2>/dev/null; then
  echo "no private mount namespace here: dpkg is not run"
  [ "$results_status" -eq 0 ] && exit 77
  finish
fi

# The earlier package, as the one-package build made it.
rm -rf "$work"
old=$(bash "$(dirname "$0")/earlier_package.sh" "$debs" "$earlier" "$work") ||
  { fail "the earlier package could not be made"; finish; }

# One case a row: the administrator's choice before the upgrade, and the links wanted after.
device_links="etc/systemd/system/dev-ttyS0.device.wants/$unit etc/systemd/system/dev-uinput.device.wants/$unit"
cases=(
  "enabled|$device_links"
  "disabled|"
)
for case in "${cases[@]}"; do
  choice=${case%%|*} wanted=${case#*|}
  root=$work/root-$choice
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  : >"$root/var/lib/dpkg/status"
  # shellcheck disable=SC2016
  "${enter[@]}" sh -c 'root=$1 log=$2 choice=$3 unit=$4 old=$5
    shift 5
    mount -t tmpfs none /run || exit 1
    run() {
      dpkg --root="$root" --force-script-chrootless --force-not-root --force-architecture \
        --force-depends --log=/dev/null "$@" >>"$log" 2>&1
    }
    run -i "$old" || { echo "the earlier package did not install" >>"$log"; exit 1; }
    [ "$choice" = enabled ] || systemctl --root="$root" disable "$unit" >>"$log" 2>&1 || exit 1
    run --auto-deconfigure -i "$@"' \
    sh "$root" "$work/dpkg-$choice.log" "$choice" "$unit" "$old" \
    "${new[@]}"
  status=$?
  if [ $status -ne 0 ]; then
    fail "$choice: installing the three packages over gikey-system $earlier failed: $(grep -E 'error|overwrite|failed' "$work/dpkg-$choice.log" | head -n 3)"
    continue
  fi
  for deb in "$core" "$screens"; do
    name=$(dpkg-deb -f "$deb" Package)
    while read -r path; do
      owner=$(dpkg --root="$root" -S "/$path" 2>/dev/null | sed -n 's/^\([^:]*\)\(:[a-z0-9]*\)\?: .*/\1/p' | tr '\n' ' ')
      [ "$owner" = "$name " ] || fail "$choice: /$path is owned by '$owner', not $name"
    done < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }')
  done
  for deb in "${new[@]}"; do
    name=$(dpkg-deb -f "$deb" Package)
    state=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' "$name" 2>/dev/null)
    [ "$state" = "install ok installed $version" ] || fail "$choice: $name is '$state'"
  done
  links=$(cd "$root" && find etc/systemd -type l -name "$unit" 2>/dev/null | LC_ALL=C sort | tr '\n' ' ')
  [ "$links" = "${wanted:+$wanted }" ] ||
    fail "$choice before the upgrade: links '${links% }', wanted '${wanted}'"
done
summary "the three packages $version replace gikey-system $earlier; enabled stays enabled (the devices' wants), disabled stays disabled"
finish
