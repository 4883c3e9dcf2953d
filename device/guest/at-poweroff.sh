#!/bin/sh
# Runs when init has been asked to power off: each scenario's NAME.poweroff.sh (what
# it observes at the end, as the user sees it until the power goes), then the end marker.
. /checks/lib.sh

say "power-off requested"
for scenario in $SCENARIOS; do
  [ -f "/checks/scenarios/$scenario.poweroff.sh" ] && sh "/checks/scenarios/$scenario.poweroff.sh"
done
sync
echo "DEVICE-END"
