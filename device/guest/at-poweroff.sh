#!/bin/sh
# Runs when init has been asked to power off: what each scenario observes at the end, then
# the end marker.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh

at_poweroff
