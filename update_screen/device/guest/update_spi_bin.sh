#!/bin/sh
# Stand-in for the device's update script: writes a sequence of percentages into the
# progress file, reads the panel back once the screen has flipped to show each (it
# polls twice a second; every new value is one flip), then creates the done marker.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh
# The screen's standard output is its own; this script talks to the console.
exec >/dev/console 2>&1

# capture STEP: the panel as shown for STEP, exported as fw-STEP and marked as a screen.
capture() {
  probe_fb page "/tmp/fw-$1.raw" >/dev/null
  observe "fw-$1" "/tmp/fw-$1.raw" "screen=progress-$1"
  rm -f "/tmp/fw-$1.raw"
}

# The percentages, in order, as the host declares them for this boot (STEPS in
# update_screen/device/checks.py). "start": no progress file yet (0); "57%" reads as 57.
steps=$(cmdline_word steps | tr ',' ' ')
yoffset() {
  probe_fb info | sed -n 's/.* yoffset \([0-9]*\) .*/\1/p'
}

for step in $steps; do
  shown=$(yoffset)
  # Written whole and renamed into place: a poll that came between the truncation and
  # the write of a plain redirect would read an empty file, which the screen shows as 0.
  if [ "$step" != start ]; then
    echo "$step" >/tmp/fwupdate_progress.new
    mv /tmp/fwupdate_progress.new /tmp/fwupdate_progress
  fi
  echo "update: progress $step"
  probe_fb waitpan "$shown" 15000 >/dev/null || echo "update: the screen did not flip for ${step%\%}"
  sleep 0.1
  capture "${step%\%}"
done
touch /tmp/fwupdate_done
echo "update: done marker created"
