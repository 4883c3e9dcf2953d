#!/bin/sh
# shellcheck shell=dash
# The firmware update on a Debian root with systemd and the framebuffer console bound:
# the tree's gikey-screens package (on the disk "debs") installed with dpkg, then
# fwupdate_screen started as the kernel command line's gikey.start says: "unit", by a
# systemd unit; "login", from root's profile in a console login on tty1 (agetty's
# autologin, login, a logind session). The stand-in update script exports the page the
# panel shows for each screen; "poweroff" is a stand-in that records the call, so that
# the boot ends as the others do, and "sync" one that holds the screen until the panel
# has been read back. Alongside: the console's state whenever it changes (probe_vt), and
# the journal. The waits only catch a hang: a busy host may slow the device a lot.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh
export PATH=/checks/bin:$PATH
start=$(cmdline_word start)
# The exports' names: deb<release>-*, apart from the image's boots' and the other release's.
prefix=deb$(cmdline_word release)
update=/tmp/update
# The waits here only see the screen start and end, each seconds apart: twice a second is
# enough. A program started costs the emulated processor some 0.1 s: the tries read what
# the shell can read itself first.
poll_tenths=5

probe_vt trace /tmp/vt-trace.txt 20 &
tracer=$!

mkdir -p /media/debs
mount -o ro "$(disk_by_serial debs)" /media/debs || say "no disk of packages"
deb=$(find /media/debs -name 'gikey-screens_*.deb' | head -n 1)
dpkg -i "$deb" >/tmp/deb-dpkg.log 2>&1
note "$prefix-install-status" $?

mkdir -p "$update/bin"
cp /checks/update_screen/debian_update_spi_bin.sh "$update/update_spi_bin.sh"
chmod +x "$update/update_spi_bin.sh"
cat >"$update/bin/poweroff" <<'EOF'
#!/bin/sh
echo "poweroff asked" >/tmp/poweroff-asked
EOF
chmod +x "$update/bin/poweroff"
# The screen syncs after the completion picture's pause, before it quits: this one holds
# it there until the stand-in update script has read the panel back.
cat >"$update/bin/sync" <<'EOF'
#!/bin/sh
touch /tmp/sync-asked
tries=3000
while [ ! -e /tmp/done-captured ] && [ "$tries" -gt 0 ]; do
  sleep 0.1
  tries=$((tries - 1))
done
exec /bin/sync "$@"
EOF
chmod +x "$update/bin/sync"
# What the screen runs with, whichever way it is started. The completion picture stays
# on the panel after SDL_Quit, as the user sees it until the power goes.
cat >"$update/env" <<EOF
PATH=$update/bin:/usr/sbin:/usr/bin:/sbin:/bin
SDL_VIDEODRIVER=fbcon
SDL_FBDEV=/dev/fb0
SDL_NOMOUSE=1
SDL_MOUSEDEV=/dev/null
SDL_FBCON_DONT_CLEAR=1
EOF
# Left over from an earlier update: the screen must remove both before the script runs.
echo 77 >/tmp/fwupdate_progress
touch /tmp/fwupdate_done

# The panel's driver is loaded by udev during the boot: the screen starts once its
# framebuffer is there.
wait_until 120 test -c /dev/fb0 || say "no /dev/fb0"
# The boot went into this scenario's unit (systemd.run): the rest of the system (the bus,
# logind, the gettys) comes up now, beside the screen, as it does at a Debian boot.
boot_up() {
  systemctl start --no-block multi-user.target
}
say "fwupdate_screen from a $start"
case $start in
unit)
  cat >/run/systemd/system/gikey-update.service <<EOF
[Unit]
Description=Firmware update screen

[Service]
Type=exec
WorkingDirectory=$update
EnvironmentFile=$update/env
ExecStart=/usr/bin/fwupdate_screen
# The stand-in update script still exports the completion picture when the screen has
# ended: it is not stopped with it.
KillMode=process
StandardOutput=file:/tmp/fwupdate.log
StandardError=file:/tmp/fwupdate.err
EOF
  # No unit has named it yet: systemd reads its file when it is first asked for, with no
  # reload (which costs the emulated processor some 5 s).
  boot_up
  systemctl start --no-block gikey-update.service
  ;;
login)
  # Root logs in on tty1 by itself; its login shell starts the screen once.
  mkdir -p /run/systemd/system/getty@tty1.service.d
  cat >/run/systemd/system/getty@tty1.service.d/autologin.conf <<'EOF'
[Service]
ExecStart=
ExecStart=-/sbin/agetty --autologin root --noclear %I $TERM
EOF
  cat >"$update/login.sh" <<EOF
set -a
. $update/env
set +a
cd $update || exit 1
fwupdate_screen >/tmp/fwupdate.log 2>/tmp/fwupdate.err
EOF
  cat >>/root/.profile <<EOF
if [ "\$(tty)" = /dev/tty1 ] && mkdir $update/login-started 2>/dev/null; then
  . $update/login.sh
fi
EOF
  systemctl daemon-reload
  boot_up
  ;;
*)
  say "unknown start mode '$start'"
  ;;
esac

# The screen runs in the control group of the unit, of tty1's getty or of a login session:
# a try asks pidof only once one of them holds a process.
screen_started() {
  local procs
  for procs in /sys/fs/cgroup/system.slice/gikey-update.service/cgroup.procs \
    /sys/fs/cgroup/system.slice/system-getty.slice/getty@tty1.service/cgroup.procs \
    /sys/fs/cgroup/user.slice/user-0.slice/session-*.scope/cgroup.procs; do
    { read -r _ <"$procs"; } 2>/dev/null && pidof fwupdate_screen >/dev/null && return 0
  done
  return 1
}
# How the running screen was started: its control group (a login session's scope, or
# the unit), and the sessions logind knows.
wait_until 600 screen_started
# The oldest: a shell command's child has the same name until it has started the shell.
pid=$(pidof fwupdate_screen | tr ' ' '\n' | sort -n | head -n 1)
{
  echo "cgroup $(tail -n 1 "/proc/$pid/cgroup" 2>/dev/null)"
  echo "sessions $(loginctl list-sessions --no-legend 2>/dev/null | tr -s ' ' | tr '\n' ';')"
} >/tmp/deb-start.txt
screen_ended() {
  [ -e /tmp/poweroff-asked ] || ! kill -0 "$pid" 2>/dev/null
}
wait_until 900 screen_ended
if [ ! -e /tmp/poweroff-asked ]; then
  say "no poweroff from fwupdate_screen"
  # Where it waits instead (its kernel wait channel), or how the unit's process ended.
  echo "waiting $(cat "/proc/$pid/wchan" 2>/dev/null || echo gone)" >>/tmp/deb-start.txt
  systemctl show -p ExecMainCode -p ExecMainStatus gikey-update.service >>/tmp/deb-start.txt 2>&1
fi
wait_until 10 sh -c '! pidof fwupdate_screen >/dev/null'
# The stand-in update script ends once it has exported the completion picture.
if [ -e /tmp/poweroff-asked ] && ! wait_until 300 test -e /tmp/update-script-ended; then
  say "the update script did not end"
fi
echo "poweroff $(cat /tmp/poweroff-asked 2>/dev/null || echo never)" >>/tmp/deb-start.txt
kill "$tracer"
journalctl -b --no-pager -o short-monotonic >/tmp/deb-journal.txt 2>&1
cat /tmp/deb-start.txt /tmp/vt-trace.txt /tmp/fwupdate.err
observe "$prefix-start.txt" /tmp/deb-start.txt
observe "$prefix-vt-trace.txt" /tmp/vt-trace.txt
observe "$prefix-fwupdate.log" /tmp/fwupdate.log
observe "$prefix-fwupdate.err" /tmp/fwupdate.err
observe "$prefix-journal.txt" /tmp/deb-journal.txt
