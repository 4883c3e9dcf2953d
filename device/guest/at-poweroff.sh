#!/bin/sh
# Runs when init has been asked to power off: reads the panel as the user sees it at
# the end, checks fwupdate_screen's lines and prints the end marker.
. /checks/lib.sh

say "power-off requested"
if [ -f /tmp/fwupdate.log ]; then
  probe_fb page /tmp/fw-done.raw >/dev/null && export_file fw-done /tmp/fw-done.raw
  cat /tmp/fwupdate.log /tmp/fwupdate.err
  # The three picture lines in load order, then "done".
  sed -n '1,4p' /tmp/fwupdate.log >/tmp/fw-head.txt
  {
    echo "0x:640x480@3chn"
    echo "0x:640x480@3chn"
    echo "0x:240x32@3chn"
    echo "done"
  } >/tmp/fw-head.want
  sed -i 's/^0x[0-9a-f]*:/0x:/' /tmp/fw-head.txt
  pass_if fw-lines "picture lines or done missing" 'same_lines /tmp/fw-head.txt /tmp/fw-head.want'
  pass_if fw-poweroff "the device powered off by itself" '[ ! -e /tmp/fallback-poweroff ]'
fi
sync
echo "DEVICE-END"
