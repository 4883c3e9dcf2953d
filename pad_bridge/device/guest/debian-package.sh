#!/bin/sh
# shellcheck shell=dash
# pad_bridge as its package installs it on a Debian system with systemd: the tree's
# gikey-core package is installed with apt from the tree's local repository (on the disk
# "debs") while uinput is not loaded, then uinput is loaded, the controller simulator
# sends its frames on the PCI 16550A that is /dev/ttyS0, the daemon is killed, again six
# times in a row and restarted six times, the unit is disabled and its devices come and
# go, then enabled and they come again, the package's own tests (debian/tests) are run by
# autopkgtest while the simulator moves the sticks, and the package is removed and purged.
# What systemd and dpkg say at each step goes to package.txt ("KEY VALUE" lines); the
# host judges it, the events of uinput-gikey, autopkgtest's summary and the frames the
# simulator sent. The same on Debian 11 and 12: the exports are named deb<release>-*.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh
export PATH=/checks/bin:$PATH
prefix=deb$(cmdline_word release)
unit=pad_bridge.service
result=/tmp/package.txt
: >"$result"
# A systemctl call costs the emulated processor some 0.2 s: the waits here try twice a
# second, and each try looks at the unit's control group first (has_process), asking
# systemctl only once a process is there.
poll_tenths=5

record() {
  echo "$1 $2" >>"$result"
  say "$1 $2"
}

installed_packages() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | sed -n 's/^ii  *//p' | sort
}

unit_property() {
  systemctl show -p "$1" --value "$unit"
}

daemon_pid() {
  pidof pad_bridge || echo none
}

now_ms() {
  echo $(($(date +%s%N) / 1000000))
}

is_active() {
  [ "$(unit_property ActiveState)" = active ]
}

# has_process [PID]: the unit's control group (Debian's unified hierarchy) lists a process,
# other than PID if given; read by the shell itself.
has_process() {
  local first
  { read -r first <"/sys/fs/cgroup/system.slice/$unit/cgroup.procs"; } 2>/dev/null &&
    [ "$first" != "${1:-}" ]
}

started() {
  has_process && is_active
}

restarted_from() {
  local main
  has_process "$1" && is_active || return 1
  main=$(unit_property MainPID)
  [ "$main" != "$1" ] && [ "$main" != 0 ]
}

# one_line: the lines read joined by " | ", or "none".
one_line() {
  sed 's/ *$//' | sed '/^$/d' | awk 'NR > 1 { printf " | " } { printf "%s", $0 } END { if (NR == 0) printf "none" }'
}

# What looks like an error in the lines read.
error_like() {
  grep -i -E '^(E|W):|fail|error|timed out|time-out|could not|cannot|dependency (job|failed)|warning' |
    one_line
}

# The journal's length now, and its error-like lines about the unit or its devices since
# such a mark.
journal_mark() {
  journalctl -b -o cat --no-pager 2>/dev/null | wc -l
}
journal_errors_since() {
  journalctl -b -o cat --no-pager 2>/dev/null | tail -n +$(($1 + 1)) |
    grep -i -E 'pad_bridge|gikey|uinput|ttyS0' | error_like
}

# Jobs systemd still holds for the unit or its devices (a start waiting for a device).
pending_jobs() {
  systemctl list-jobs --no-legend --no-pager 2>/dev/null | grep -E 'pad_bridge|\.device' | one_line
}

# The events of a device's arrival: uinput's module unloaded and loaded again; the serial
# line removed and added as the coldplug at boot announces it.
uinput_arrives() {
  rmmod uinput && modprobe uinput && udevadm settle
}
serial_line_arrives() {
  udevadm trigger --settle --action=remove /sys/class/tty/ttyS0 &&
    udevadm trigger --settle --action=add /sys/class/tty/ttyS0
}

# started_within SECONDS: "active" once the unit is, else its state after SECONDS. The
# waits for a start only catch one that never comes: a busy host may slow the device a lot.
started_within() {
  wait_until "$1" started
  unit_property ActiveState
}

mkdir -p /media/debs
mount -o ro "$(disk_by_serial debs)" /media/debs || say "no disk of packages"
deb=$(find /media/debs -name 'gikey-core_*.deb' | head -n 1)
# apt reads the local repository alone, as an image builder points it there.
echo "deb [trusted=yes] file:/media/debs ./" >/tmp/gikey.list
# local_apt TOOL ARGUMENT...: apt-get or apt-cache with the repository as the only source.
local_apt() {
  local tool=$1
  shift
  "$tool" -q -o Dir::Etc::sourcelist=/tmp/gikey.list -o Dir::Etc::sourceparts=- \
    -o APT::Get::List-Cleanup=0 "$@"
}

# Installing: what it pulls in, and whether it enables the unit.
installed_packages >/tmp/packages-before.txt
local_apt apt-get update >/tmp/apt-update.log 2>&1
record repository-update-status $?
record repository-candidate "$(local_apt apt-cache policy gikey-core | sed -n 's/^ *Candidate: //p') of $(dpkg-deb -f "$deb" Version)"
mark=$(journal_mark)
DEBIAN_FRONTEND=noninteractive local_apt apt-get install -y --no-install-recommends gikey-core \
  >/tmp/dpkg-install.log 2>&1
record install-status $?
cat /tmp/dpkg-install.log >/tmp/dpkg.log
record install-errors "$(error_like </tmp/dpkg-install.log)"
record depends "$(dpkg-deb -f "$deb" Depends)"
record package-state "$(dpkg-query -W -f='${Status}' gikey-core 2>/dev/null)"
installed_packages >/tmp/packages-after.txt
record new-packages "$(comm -13 /tmp/packages-before.txt /tmp/packages-after.txt | tr '\n' ' ' | sed 's/ $//')"
# Every package its dependencies reach, however far, whatever is installed already.
record reached "$(local_apt apt-cache depends --recurse --no-recommends --no-suggests \
  --no-conflicts --no-breaks --no-replaces --no-enhances gikey-core 2>/dev/null |
  sed -n 's/^\([^ <][^ ]*\)$/\1/p' | sort -u | tr '\n' ' ' | sed 's/ $//' | grep . || echo none)"
record enabled "$(systemctl is-enabled "$unit" 2>&1)"
links=
for device in dev-ttyS0.device dev-uinput.device; do
  link=/etc/systemd/system/$device.wants/$unit
  [ -L "$link" ] && links="${links:+$links }$link"
done
record wants-links "${links:-none}"
record exposure "$(systemd-analyze security "$unit" 2>/dev/null |
  sed -n 's/.*Overall exposure level for [^:]*: *\([0-9.]*\).*/\1/p' | grep . || echo unknown)"

# The package asked for the start while uinput was not loaded: the start is skipped at once,
# nothing waits for the device and nothing fails; uinput's arrival starts it.
sleep 2
record before-uinput-state "$(unit_property ActiveState)"
record before-uinput-pid "$(daemon_pid)"
record install-jobs "$(pending_jobs)"
record install-journal-errors "$(journal_errors_since "$mark")"
if [ -e /sys/class/misc/uinput ]; then
  record uinput-node-before present
else
  record uinput-node-before absent
fi
started=$(now_ms)
modprobe uinput
if wait_until 120 started; then
  record active-after-modprobe-ms $(($(now_ms) - started))
else
  record active-after-modprobe-ms never
fi
record after-uinput-state "$(unit_property ActiveState)"
record main-pid "$(unit_property MainPID)"

# The controller's frames: the start line on the line's transmit side until the first
# event shows (the simulator answers, then sends its first frame 1.5 s later), then until
# its last frame centres both sticks (axis 1 goes back to 0 only then).
mkfifo /tmp/package-events
exec 5<>/tmp/package-events
probe_evdev uinput-gikey 60000 20000 2>&1 | tee /tmp/package-evdev.log >&5 &
wait_for /tmp/package-evdev.log '^(ready|no input)' 1 20
tries=150
until grep -q '^event' /tmp/package-evdev.log || [ "$tries" -eq 0 ]; do
  # A child shell writes, so that the line never becomes a controlling terminal.
  [ $((tries % 10)) -eq 0 ] && (echo "controller-start" >/dev/ttyS0)
  sleep 0.2
  tries=$((tries - 1))
done
if grep -q '^event' /tmp/package-evdev.log; then
  record frames-status answered
  timeout 60 grep -q -x -m 1 'event 3 1 0' <&5 || say "the last frame did not come"
else
  record frames-status "no answer"
fi
kill "$(pidof probe_evdev)" 2>/dev/null
exec 5<&-

# A daemon killed outright is started again (RestartSec: 3 s).
pid=$(unit_property MainPID)
record killed "$pid"
kill -9 "$pid"
if wait_until 120 restarted_from "$pid"; then
  record restarted-pid "$(unit_property MainPID)"
else
  record restarted-pid none
fi
record restarts "$(unit_property NRestarts)"
record restarted-state "$(unit_property ActiveState)"

# It never gives up: six deaths in a row, each as soon as it is back, and six restarts asked
# for in a row (more than any start limit allows) leave it running.
back=0
for _ in 1 2 3 4 5 6; do
  pid=$(unit_property MainPID)
  [ "$pid" -gt 0 ] 2>/dev/null || break
  kill -9 "$pid"
  wait_until 120 restarted_from "$pid" && back=$((back + 1))
done
record deaths-in-a-row "6 back $back"
record after-deaths-state "$(unit_property ActiveState)"
done_restarts=0
for _ in 1 2 3 4 5 6; do
  systemctl restart "$unit" >/dev/null 2>&1 && is_active && done_restarts=$((done_restarts + 1))
done
record restarts-in-a-row "6 done $done_restarts"
record after-restarts-state "$(unit_property ActiveState)"

# Enabled and running, a change event of either device leaves it as it is.
pid=$(unit_property MainPID)
udevadm trigger --settle --action=change /sys/class/tty/ttyS0 /sys/class/misc/uinput
sleep 1
record after-change-pid "$pid $(unit_property MainPID)"

# Disabled: no event of its devices starts it, not their change, not their arrival.
systemctl disable --now "$unit" >/tmp/disable.log 2>&1
record disable-status $?
record disabled "$(systemctl is-enabled "$unit" 2>&1)"
udevadm trigger --settle --action=change /sys/class/tty/ttyS0 /sys/class/misc/uinput
uinput_arrives
record disabled-uinput-arrival-status $?
serial_line_arrives
sleep 3
record disabled-after-events "$(unit_property ActiveState) $(daemon_pid)"

# Enabled again (without --now): each device's arrival, the other one being there, starts it;
# the serial line's arrival without uinput is skipped, with nothing waiting or failing, and
# uinput's arrival then starts it.
systemctl enable "$unit" >/tmp/enable.log 2>&1
record enable-status $?
record enabled-again-state "$(unit_property ActiveState)"
uinput_arrives
record started-by-uinput "$(started_within 120)"
systemctl stop "$unit"
serial_line_arrives
record started-by-serial-line "$(started_within 120)"
systemctl stop "$unit"
rmmod uinput
mark=$(journal_mark)
serial_line_arrives
sleep 3
record serial-line-without-uinput "$(unit_property ActiveState) $(daemon_pid)"
record without-uinput-jobs "$(pending_jobs)"
record without-uinput-journal-errors "$(journal_errors_since "$mark")"
modprobe uinput
record started-by-late-uinput "$(started_within 120)"

# The package's own tests (debian/tests of the source package on the repository's disk)
# against the installed packages, as autopkgtest runs them on a machine of their own (the
# null server: this device), offline: their Depends are installed. Meanwhile the
# controller simulator plays the technician who moves each stick to its extremes, from
# the start line to the stop line.
(echo technician-start >/dev/ttyS0)
started=$(now_ms)
autopkgtest --no-built-binaries --summary-file=/tmp/autopkgtest-summary.txt \
  "$(find /media/debs -name '*.dsc' | head -n 1)" -- null >/tmp/autopkgtest.log 2>&1
record autopkgtest-status $?
record autopkgtest-ms $(($(now_ms) - started))
(echo technician-stop >/dev/ttyS0)

# Removal stops and disables it; the purge takes the rest (the enablement's state).
dpkg -r gikey-core >>/tmp/dpkg.log 2>&1
record removal-status $?
record removed-state "$(unit_property ActiveState)"
record removed-pid "$(daemon_pid)"
record removed-enabled "$(systemctl is-enabled "$unit" 2>&1 | head -n 1)"
left=
for file in /usr/sbin/pad_bridge /lib/systemd/system/$unit /lib/udev/rules.d/60-gikey-pad-bridge.rules \
  /lib/modules-load.d/gikey-uinput.conf; do
  [ -e "$file" ] && left="${left:+$left }$file"
done
record removed-files "${left:-none}"
dpkg -P gikey-core >>/tmp/dpkg.log 2>&1
record purge-status $?
record purged-left "$(find -H /etc /lib /usr /var/lib \( -name '*pad_bridge*' -o -name '*gikey*' \) \
  2>/dev/null | tr '\n' ' ' | sed 's/ $//' | grep . || echo none)"
record purged-package-state "$(dpkg-query -W -f='${Status}' gikey-core 2>/dev/null)"

journalctl -u "$unit" --no-pager -o short-monotonic >/tmp/package-journal.txt 2>&1
cat /tmp/apt-update.log /tmp/dpkg.log
observe "$prefix-package.txt" "$result"
observe "$prefix-package-evdev.log" /tmp/package-evdev.log
observe "$prefix-package-journal.txt" /tmp/package-journal.txt
observe "$prefix-autopkgtest-summary.txt" /tmp/autopkgtest-summary.txt
observe "$prefix-autopkgtest.log" /tmp/autopkgtest.log
