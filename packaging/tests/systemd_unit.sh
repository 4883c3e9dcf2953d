#!/usr/bin/env bash
# The daemon's systemd integration as its package ships it: the unit is started by its
# devices, never skipped (no Condition*=), bound to the serial line, allowed exactly the
# two devices it uses, and scores 2.0 or below in `systemd-analyze security` (offline, on
# the unpacked package); the udev rule asks for it when either device appears; uinput is
# loaded at boot; and `systemctl --root` enables it in an image as the package does.
#   systemd_unit.sh DEB_DIR PACKAGE UNIT WORK_DIR   (exit 77: no systemd-analyze --offline)
set -uo pipefail
debs=$1 package=$2 unit=$3 work=$4
# shellcheck source=packaging/tests/results.sh
. "$(dirname "$0")/results.sh"
find_deb "$debs" "$package"
rm -rf "$work"
mkdir -p "$work/root"
dpkg-deb -x "$deb" "$work/root"
root=$work/root
file=$root/lib/systemd/system/$unit
[ -f "$file" ] || { echo "FAIL $package has no /lib/systemd/system/$unit"; exit 1; }

! grep -qE '^Condition[A-Za-z]*=' "$file" || fail "the unit can be skipped: $(grep -E '^Condition' "$file")"
for line in 'BindsTo=.*dev-ttyS0\.device.*' 'After=.*dev-ttyS0\.device.*' 'After=.*dev-uinput\.device.*' \
  'DevicePolicy=closed' 'DeviceAllow=/dev/uinput rw' 'DeviceAllow=/dev/ttyS0 rw' \
  'WantedBy=multi-user\.target'; do
  grep -qxE "$line" "$file" || fail "the unit lacks $line"
done
rules=$(cat "$root"/lib/udev/rules.d/*.rules 2>/dev/null | grep -v '^#')
for device in 'SUBSYSTEM=="misc", KERNEL=="uinput"' 'SUBSYSTEM=="tty", KERNEL=="ttyS0"'; do
  grep -F "$device" <<<"$rules" | grep -F 'TAG+="systemd"' | grep -qF "ENV{SYSTEMD_WANTS}+=\"$unit\"" ||
    fail "no udev rule tags $device for systemd and asks for $unit"
done
grep -qx uinput "$root"/usr/lib/modules-load.d/*.conf 2>/dev/null || fail "uinput is not in modules-load.d"

if ! systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
  echo "systemd-analyze without --offline (systemd 252 or newer has it): the unit is not scored"
  [ "$results_status" -eq 0 ] && exit 77
  finish
fi
report=$(systemd-analyze security --offline=true --root="$root" "$unit" 2>&1)
score=$(sed -n "s/.*Overall exposure level for $unit: \([0-9.]*\).*/\1/p" <<<"$report")
if [ -z "$score" ]; then
  fail "systemd-analyze security gave no score: $report"
elif awk -v s="$score" 'BEGIN { exit !(s > 2.0) }'; then
  fail "exposure $score, above 2.0:"
  grep '✗' <<<"$report"
else
  echo "systemd-analyze security: $(grep 'Overall exposure' <<<"$report" | sed 's/^→ //')"
fi

# An image: systemctl --root enables the unit as deb-systemd-helper does on installation.
if systemctl --root="$root" enable "$unit" >"$work/enable.log" 2>&1; then
  link=$root/etc/systemd/system/multi-user.target.wants/$unit
  [ "$(readlink "$link")" = "/lib/systemd/system/$unit" ] || fail "systemctl --root made no link: $(cat "$work/enable.log")"
else
  fail "systemctl --root enable: $(cat "$work/enable.log")"
fi
summary "unit, udev rule and modules-load.d as expected; systemctl --root enables it"
finish
