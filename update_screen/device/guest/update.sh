#!/bin/sh
# The firmware update, last of its boot: fwupdate_screen with the stand-in update script
# (which reads the panel back at each percentage); its "poweroff" ends the device
# (update.poweroff.sh runs then). If it never comes, this script powers off itself and
# says so.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh
have fwupdate_screen || exit 0

mkdir -p /tmp/update
cp /checks/update_screen/update_spi_bin.sh /tmp/update/
cd /tmp/update || exit 1
# Left over from an earlier update: the screen must remove both before the script runs.
echo 77 >/tmp/fwupdate_progress
touch /tmp/fwupdate_done
say "fwupdate_screen"
# Keep the completion picture on the panel after SDL_Quit, as the user sees it until
# the power goes.
SDL_FBCON_DONT_CLEAR=1 fwupdate_screen >/tmp/fwupdate.log 2>/tmp/fwupdate.err
echo "fwupdate_screen exit status $?" >>/tmp/fwupdate.err
sleep 60
say "no power-off from fwupdate_screen"
touch /tmp/fallback-poweroff
poweroff
