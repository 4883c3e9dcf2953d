#!/bin/sh
# The device's start-up (sysinit), its modules and devices there (init): exports what it
# found.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh

say "$(uname -r) $(uname -m), boot $BOOT: $SCENARIOS"
{
  [ -e /dev/fb0 ] && echo fb0
  [ -e /dev/uinput ] && echo uinput
  disk_by_serial dump >/dev/null && echo dump-disk
} >/tmp/devices.txt
observe devices /tmp/devices.txt
probe_fb info >/tmp/fb-info.txt 2>&1
cat /tmp/fb-info.txt
observe fb-info /tmp/fb-info.txt
