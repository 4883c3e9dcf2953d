#!/bin/sh
# Runs when init has been asked to power off: each scenario's NAME.poweroff.sh (what
# it observes at the end, as the user sees it until the power goes), then the end marker.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh

say "power-off requested"
for scenario in $SCENARIOS; do
  [ -f "/checks/$scenario.poweroff.sh" ] && sh "/checks/$scenario.poweroff.sh"
done
sync
echo "DEVICE-END"
