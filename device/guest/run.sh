#!/bin/sh
# Runs the boot's scenarios in order (FOLDER/NAME: /checks/FOLDER/NAME.sh, from the program
# folder's device/guest/), then powers the device off, unless a scenario did so itself.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh

run_scenarios
poweroff
