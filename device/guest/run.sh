#!/bin/sh
# Runs the boot's scenarios in order (guest/scenarios/NAME.sh), then powers the device
# off, unless a scenario did so itself.
. /checks/lib.sh

for scenario in $SCENARIOS; do
  if [ ! -f "/checks/scenarios/$scenario.sh" ]; then
    say "no scenario $scenario"
    continue
  fi
  say "$scenario"
  sh "/checks/scenarios/$scenario.sh"
done
say "scenarios done"
poweroff
