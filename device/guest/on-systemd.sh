#!/bin/sh
# The scenarios of a boot of a root of its own with systemd (the image's /checks on a disk
# of its own): run by systemd once the system is up, their output on the console. Runs
# them as run.sh does, then what the image's init runs at power-off, then powers off.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh

run_scenarios
at_poweroff
systemctl poweroff
