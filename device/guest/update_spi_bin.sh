#!/bin/sh
# Stand-in for the device's update script: writes a sequence of percentages into the
# progress file, reads the panel back after each (the screen polls twice a second),
# then creates the done marker.
. /checks/lib.sh
# The screen's standard output is its own; this script talks to the console.
exec >/dev/console 2>&1

capture() {
  probe_fb page "/tmp/$1.raw" >/dev/null
  export_file "$1" "/tmp/$1.raw"
  rm -f "/tmp/$1.raw"
}

if [ "$MODE" = demo ]; then
  steps="0 10 20 30 40 50 60 70 80 90 100"
else
  # "start": no progress file yet (0); "57%" reads as 57.
  steps="start 1 42 57% 50 99 100"
fi
for step in $steps; do
  [ "$step" = start ] || echo "$step" >/tmp/fwupdate_progress
  echo "update: progress $step"
  sleep 1.2
  capture "fw-${step%\%}"
done
touch /tmp/fwupdate_done
echo "update: done marker created"
