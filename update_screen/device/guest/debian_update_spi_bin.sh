#!/bin/sh
# shellcheck shell=dash
# Stand-in for the device's update script on a Debian root: writes the percentages of
# the kernel command line's gikey.steps into the progress file, and for each, once the
# screen has panned to another page (every new value is one flip), exports the page the
# panel shows (the one at the framebuffer's y offset) and the console's state (the shown
# terminal and its mode: a terminal in text mode is the framebuffer console's to draw
# on). Then the done marker, and the same for the completion picture, read while the
# screen waits in its sync (the stand-in "sync" the scenario puts first on its PATH).
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh
export PATH=/checks/bin:$PATH
prefix=deb$(cmdline_word release)
# The screen's standard output is its own; this script talks to the console.
exec >/dev/console 2>&1

yoffset() {
  probe_fb info | sed -n 's/.* yoffset \([0-9]*\) .*/\1/p'
}

# capture NAME: exports the shown page as $prefix-shown-NAME and the console's state as a
# line of $prefix-console.txt.
capture() {
  echo "$1 $(probe_vt state)" >>/tmp/deb-console.txt
  probe_fb page "/tmp/deb-shown-$1.raw" >/dev/null
  observe "$prefix-shown-$1" "/tmp/deb-shown-$1.raw" "screen=$1"
  rm -f "/tmp/deb-shown-$1.raw"
}

# show NAME FROM: waits for the pan away from y offset FROM, then captures NAME. The wait
# only catches a screen that never flips: a busy host may slow the emulated device a lot.
show() {
  if probe_fb waitpan "$2" 300000 >/dev/null; then
    sleep 0.1
  else
    echo "update: the screen did not flip for $1"
  fi
  capture "$1"
}

: >/tmp/deb-console.txt
# Setting the mode, SDL clears both pages and ends on the second one shown (y offset
# 640): the first flip pans away from it, which it may have done before this script runs.
shown=640
for step in $(cmdline_word steps | tr ',' ' '); do
  if [ "$step" != start ]; then
    echo "$step" >/tmp/fwupdate_progress.new
    mv /tmp/fwupdate_progress.new /tmp/fwupdate_progress
  fi
  echo "update: progress $step"
  show "$step" "$shown"
  shown=$(yoffset)
done
touch /tmp/fwupdate_done
echo "update: done marker created"
# The screen shows the completion picture, pauses, then syncs before it quits and gives
# the console back: its sync waits until the page it shows then has been read.
wait_until 300 test -e /tmp/sync-asked || echo "update: the screen did not sync"
capture "done"
touch /tmp/done-captured
observe "$prefix-console.txt" /tmp/deb-console.txt
touch /tmp/update-script-ended
