#!/bin/sh
# pad_bridge: a pseudo-terminal stands at /dev/ttyS0 and carries controller bursts;
# a reader of uinput-gikey records the device's identity, capabilities and events.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh
have pad_bridge || exit 0

# The command that starts the daemon: the process field of the installed inittab line
# when the image carries one, else the program itself.
pad_command=pad_bridge
if [ -f /etc/gikey/pad_bridge.inittab ]; then
  pad_command=$(cut -d: -f4- /etc/gikey/pad_bridge.inittab)
  say "pad_bridge started as the installed inittab line says: $pad_command"
  observe pad_bridge.inittab /etc/gikey/pad_bridge.inittab
fi

mkfifo /tmp/serial.in
probe_serial /dev/ttyS0 </tmp/serial.in >/tmp/serial.log 2>&1 &
exec 3>/tmp/serial.in
wait_for /tmp/serial.log '^ready' 1 10
# shellcheck disable=SC2086
$pad_command >/tmp/pad.log 2>&1 &
pad=$!
probe_evdev uinput-gikey 15000 1500 >/tmp/evdev.log 2>&1 &
reader=$!
wait_for /tmp/evdev.log '^(ready|no input)' 1 20
# The bursts and their events: /checks/pad_bridge/bursts.txt. Each event is two lines
# of the reader (the value and its report).
lines=0
first=1
grep -v '^#' /checks/pad_bridge/bursts.txt | while IFS='|' read -r burst events; do
  burst=$(echo "$burst" | sed 's/ *$//')
  [ "$MODE" = demo ] && echo "controller frame: $burst"
  echo "$burst" >&3
  # shellcheck disable=SC2086 # one word an event
  set -- $events
  if [ $# -gt 0 ]; then
    lines=$((lines + 2 * $#))
    wait_for /tmp/evdev.log '^event' "$lines" 10
  else
    # The first burst is dumped as hex: wait for it; the others wait a moment.
    [ "$first" -eq 1 ] && wait_for /tmp/pad.log "^ $burst\$" 1 10
    sleep 0.3
  fi
  first=0
done
wait_exit $reader 30
exec 3>&-
kill $pad
wait $pad 2>/dev/null
cat /tmp/pad.log
grep -v '^event' /tmp/evdev.log
if [ "$MODE" = demo ]; then
  echo "input events a reader of uinput-gikey gets:"
  sed -n -e 's/^event 3 0 /EV_ABS ABS_X /p' -e 's/^event 3 1 /EV_ABS ABS_Y /p' \
    -e 's/^event 0 0 0$/SYN_REPORT/p' /tmp/evdev.log
fi
observe evdev.log /tmp/evdev.log
observe pad.log /tmp/pad.log
