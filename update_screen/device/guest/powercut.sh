#!/bin/sh
# The firmware update across a power cut: fwupdate_screen with an update script that
# writes a 16 MiB payload onto the ext4 file system of the "update" disk, then its
# progress and the done marker. The screen's own "poweroff" becomes a power cut without
# sync: in this boot /bin/sh is a shim that passes every command on to busybox's shell
# except "poweroff", which it turns into the kernel's immediate power-off (sysrq "o").
# busybox sh runs its own poweroff applet, which syncs, so a stand-in poweroff on PATH
# would never be reached. The host reads the payload back from the disk image.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh
have fwupdate_screen || exit 0

work=/tmp/powercut
mkdir -p "$work" /mnt/update
disk=$(disk_by_serial update) || { say "powercut: no update disk"; exit 1; }
# Only an explicit sync may make the payload durable within this short boot: no periodic
# write-back, no journal commit on a timer.
echo 0 >/proc/sys/vm/dirty_writeback_centisecs
mount -t ext4 -o commit=300 "$disk" /mnt/update || { say "powercut: cannot mount $disk"; exit 1; }

dd if=/dev/urandom of="$work/payload" bs=1048576 count=16 2>/dev/null
sha256sum "$work/payload" | cut -d' ' -f1 >"$work/payload.sha256"
observe powercut-payload.sha256 "$work/payload.sha256"

cat >"$work/update_spi_bin.sh" <<'SCRIPT'
#!/bin/sh
# The update: the payload in 1 MiB pieces, each followed by its progress, then the done
# marker. Nothing here syncs.
exec >/dev/console 2>&1
piece=0
while [ $piece -lt 16 ]; do
  dd if=/tmp/powercut/payload of=/mnt/update/payload.bin bs=1048576 skip=$piece seek=$piece \
    count=1 conv=notrunc 2>/dev/null
  piece=$((piece + 1))
  echo $((piece * 100 / 16)) >/tmp/fwupdate_progress
done
echo "powercut: payload written"
touch /tmp/fwupdate_done
SCRIPT
chmod +x "$work/update_spi_bin.sh"

cat >"$work/sh" <<'SHIM'
#!/bin/busybox sh
# shellcheck shell=dash
# /bin/sh of the power-cut boot: notes each "sh -c" command; "poweroff" exports what the
# boot observed, prints the end marker and cuts the power at once, without sync.
if [ $# -eq 2 ] && [ "$1" = -c ]; then
  echo "$2" >>/tmp/powercut/commands
  if [ "$2" = poweroff ]; then
    exec >/dev/console 2>&1
    # shellcheck source=device/guest/lib.sh
    . /checks/lib.sh
    observe powercut-commands /tmp/powercut/commands
    observe powercut-fwupdate.log /tmp/powercut/fwupdate.log
    echo "DEVICE-END"
    echo o >/proc/sysrq-trigger
    sleep 10
    exit 1
  fi
fi
exec /bin/busybox sh "$@"
SHIM
chmod +x "$work/sh"
rm -f /bin/sh
cp "$work/sh" /bin/sh

cd "$work" || exit 1
say "fwupdate_screen, power cut at its poweroff"
fwupdate_screen >"$work/fwupdate.log" 2>"$work/fwupdate.err" &
screen=$!
wait_exit $screen 90
status=$?
# Only reached when the screen did not end the device.
say "powercut: fwupdate_screen ended with status $status and no power cut"
cat "$work/fwupdate.log" "$work/fwupdate.err"
observe powercut-fwupdate.log "$work/fwupdate.log"
note powercut-fallback "$status"
