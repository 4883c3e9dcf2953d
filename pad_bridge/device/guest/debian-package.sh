#!/bin/sh
# shellcheck shell=dash
# pad_bridge as its package installs it on a Debian system with systemd: the tree's
# gikey-core package (on the disk "debs") is installed with dpkg while uinput is not loaded,
# then uinput is loaded, the controller simulator sends its frames on the PCI 16550A that is
# /dev/ttyS0, the daemon is killed, and the package is removed and purged. What systemd and
# dpkg say at each step goes to package.txt ("KEY VALUE" lines); the host judges it, the
# events of uinput-gikey and the frames the simulator sent.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh
export PATH=/checks/bin:$PATH
unit=pad_bridge.service
result=/tmp/package.txt
: >"$result"

record() {
  echo "$1 $2" >>"$result"
  say "$1 $2"
}

# installed PACKAGE: "installed" or "absent".
installed() {
  if dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q ' installed$'; then
    echo installed
  else
    echo absent
  fi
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

restarted_from() {
  is_active && [ "$(unit_property MainPID)" != "$1" ] && [ "$(unit_property MainPID)" != 0 ]
}

mkdir -p /media/debs
mount -o ro "$(disk_by_serial debs)" /media/debs || say "no disk of packages"
deb=$(find /media/debs -name 'gikey-core_*.deb' | head -n 1)

# Installing: what it pulls in, and whether it enables the unit.
record x11-before "$(installed libx11-6)"
installed_packages >/tmp/packages-before.txt
dpkg -i "$deb" >/tmp/dpkg.log 2>&1
record install-status $?
record depends "$(dpkg-deb -f "$deb" Depends)"
record package-state "$(dpkg-query -W -f='${Status}' gikey-core 2>/dev/null)"
installed_packages >/tmp/packages-after.txt
record new-packages "$(comm -13 /tmp/packages-before.txt /tmp/packages-after.txt | tr '\n' ' ' | sed 's/ $//')"
record x11-after "$(installed libx11-6)"
record sdl-after "$(installed libsdl1.2debian)"
record pulse-after "$(installed libpulse0)"
record enabled "$(systemctl is-enabled "$unit" 2>&1)"
link=/etc/systemd/system/multi-user.target.wants/$unit
if [ -L "$link" ]; then record wants-link "$link"; else record wants-link none; fi
record exposure "$(systemd-analyze security "$unit" 2>/dev/null |
  sed -n 's/.*Overall exposure level for [^:]*: *\([0-9.]*\).*/\1/p' | grep . || echo unknown)"

# The package asked for the start while uinput was not loaded: the start gives up after its
# job time-out (10 s, most of it inside dpkg -i), and the unit waits for the device.
sleep 2
record before-uinput-state "$(unit_property ActiveState)"
record before-uinput-pid "$(daemon_pid)"
if [ -e /sys/class/misc/uinput ]; then
  record uinput-node-before present
else
  record uinput-node-before absent
fi
started=$(now_ms)
modprobe uinput
if wait_until 20 is_active; then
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
if wait_until 15 restarted_from "$pid"; then
  record restarted-pid "$(unit_property MainPID)"
else
  record restarted-pid none
fi
record restarts "$(unit_property NRestarts)"
record restarted-state "$(unit_property ActiveState)"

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
cat /tmp/dpkg.log
observe package.txt "$result"
observe package-evdev.log /tmp/package-evdev.log
observe package-journal.txt /tmp/package-journal.txt
