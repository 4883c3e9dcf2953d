#!/bin/sh
# At power-off after the update: the panel as the user sees it at the end, the screen's
# lines, and whether the power-off was the screen's own.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh
[ -f /tmp/fwupdate.log ] || exit 0

probe_fb page /tmp/fw-done.raw >/dev/null && observe fw-done /tmp/fw-done.raw screen=complete
cat /tmp/fwupdate.log /tmp/fwupdate.err
observe fwupdate.log /tmp/fwupdate.log
observe fwupdate.err /tmp/fwupdate.err
if [ -e /tmp/fallback-poweroff ]; then note fw-fallback 1; else note fw-fallback 0; fi
