#!/usr/bin/env bash
# The start-up examples as installed: the systemd unit parses cleanly (systemd-analyze
# verify, with the daemon's path standing in for a program of this machine), starts the
# installed daemon once its two devices exist (asked for by both when enabled) and
# restarts it however often it ends;
# the inittab line respawns the installed daemon in busybox init's format.
#   boot_examples.sh UNIT INITTAB SBINDIR     (exit 77: systemd-analyze missing, skipped)
set -uo pipefail
unit=$1 inittab=$2 sbindir=$3
# shellcheck source=packaging/tests/results.sh
. "$(dirname "$0")/results.sh"

grep -qx "ExecStart=$sbindir/pad_bridge" "$unit" || fail "unit does not start $sbindir/pad_bridge"
for line in Restart=always 'WantedBy=dev-ttyS0.device dev-uinput.device' \
  ConditionPathExists=/sys/class/tty/ttyS0 ConditionPathExists=/sys/class/misc/uinput \
  'After=dev-ttyS0.device dev-uinput.device.*' 'RestartSec=[1-9][0-9]*' StartLimitIntervalSec=0 \
  'LogRateLimitIntervalSec=[1-9][0-9]*s' 'LogRateLimitBurst=[1-9][0-9]*'; do
  grep -qxE "$line" "$unit" || fail "unit lacks $line"
done
lines=$(grep -v '^#' "$inittab" | sed '/^$/d')
[ "$lines" = "::respawn:$sbindir/pad_bridge" ] || fail "inittab example is not one respawn line: $lines"

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: the unit's syntax is not checked"
  [ "$results_status" -eq 0 ] && exit 77
  finish
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=.*|ExecStart=/bin/true|" "$unit" >"$work/pad_bridge.service"
report=$(systemd-analyze verify --man=no "$work/pad_bridge.service" 2>&1) || fail "systemd-analyze verify failed"
[ -z "$report" ] || fail "systemd-analyze verify: $report"
summary "unit and inittab line as expected; systemd-analyze verify clean"
finish
