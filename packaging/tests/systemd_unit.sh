#!/usr/bin/env bash
# The daemon's systemd integration as its package ships it: the unit is started by its
# devices through its enablement (WantedBy= both device units, no SYSTEMD_WANTS in the udev
# rule, so a disabled unit is started by nothing), skipped only for a missing device whose
# own arrival starts it again, requires no device (a requirement queues a start that waits
# for the device and fails), never gives up restarting, is allowed exactly the two devices
# it uses, and scores 2.0 or below in `systemd-analyze security` (offline, on the unpacked
# package); the udev rule makes both devices known to systemd; uinput is loaded at boot;
# and `systemctl --root` enables it in an image as the package does.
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

devices=(dev-ttyS0.device dev-uinput.device)
wanted_by=$(sed -n 's/^WantedBy=//p' "$file")
for device in "${devices[@]}"; do
  [[ " $wanted_by " == *" $device "* ]] || fail "enabling the unit does not link it into $device's wants: WantedBy=$wanted_by"
done
# A condition may only skip a start for a device whose own arrival asks for the unit again:
# the device as registered (its node in /dev, its class folder in /sys) of a device unit in
# WantedBy=.
while read -r condition; do
  path=${condition#ConditionPathExists=}
  device=dev-${path##*/}.device
  [[ $condition =~ ^ConditionPathExists=(/dev/|/sys/class/[a-z]+/)[A-Za-z0-9]+$ &&
    " $wanted_by " == *" $device "* ]] || fail "the unit can be skipped for good: $condition"
done < <(grep -E '^(Condition|Assert)[A-Za-z]*=' "$file")
for path in /sys/class/tty/ttyS0 /sys/class/misc/uinput; do
  grep -qx "ConditionPathExists=$path" "$file" || fail "the unit lacks ConditionPathExists=$path"
done
! grep -E '^(BindsTo|Requires|Requisite)=' "$file" | grep -q '\.device' ||
  fail "the unit requires a device, whose start would wait and fail: $(grep -E '^(BindsTo|Requires|Requisite)=' "$file")"
for line in 'After=.*dev-ttyS0\.device.*' 'After=.*dev-uinput\.device.*' \
  'StartLimitIntervalSec=0' 'Restart=always' \
  'DevicePolicy=closed' 'DeviceAllow=/dev/uinput rw' 'DeviceAllow=/dev/ttyS0 rw'; do
  grep -qxE "$line" "$file" || fail "the unit lacks $line"
done
! grep -qE '^(StartLimitBurst|JobTimeoutSec|JobRunningTimeoutSec)=' "$file" ||
  fail "the unit gives up: $(grep -E '^(StartLimitBurst|JobTimeoutSec|JobRunningTimeoutSec)=' "$file")"
rules=$(cat "$root"/lib/udev/rules.d/*.rules 2>/dev/null | grep -v '^#')
for device in 'SUBSYSTEM=="misc", KERNEL=="uinput"' 'SUBSYSTEM=="tty", KERNEL=="ttyS0"'; do
  grep -F "$device" <<<"$rules" | grep -qF 'TAG+="systemd"' || fail "no udev rule tags $device for systemd"
done
! grep -q SYSTEMD_WANTS <<<"$rules" || fail "a udev rule asks for units whether enabled or not: $(grep SYSTEMD_WANTS <<<"$rules")"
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
  for device in "${devices[@]}"; do
    link=$root/etc/systemd/system/$device.wants/$unit
    [ "$(readlink "$link")" = "/lib/systemd/system/$unit" ] || fail "systemctl --root made no link in $device.wants: $(cat "$work/enable.log")"
  done
else
  fail "systemctl --root enable: $(cat "$work/enable.log")"
fi
summary "unit, udev rule and modules-load.d as expected; systemctl --root enables it"
finish
