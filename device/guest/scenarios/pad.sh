#!/bin/sh
# pad_bridge: a pseudo-terminal stands at /dev/ttyS0 and carries controller bursts;
# a reader of uinput-gikey records the device's identity, capabilities and events.
. /checks/lib.sh
have pad_bridge || exit 0

# Bursts the controller sends, one a line, each after the number of event lines a
# reader has seen once it is taken: the next burst waits for them, so that no two
# bursts that give events reach pad_bridge in one read. The events they give are in
# device/checks.py (PAD_EVENTS).
PAD_BURSTS="0 00 01 02 03 04 05
0 FF 00 00 FE 93 80
2 FF 00 00 FE 93 EE
6 FF 00 00 FE 07 02
6 FF 00 00 FE 07 02
10 01 02 03 FF 00 00 FE 8D 7B
14 FF 00 00 FE 8E 84
14 FF 00 00 FE 97 7C
16 FF 00 00 FE 93 02 FF 00 00 FE 93 85
16 FF 00 00 FE 93 85 FF 00 00
20 FF 00 00 FE FF 80"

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
seen=0
echo "$PAD_BURSTS" | while read -r events burst; do
  [ "$MODE" = demo ] && echo "controller frame: $burst"
  echo "$burst" >&3
  if [ "$events" -gt "$seen" ]; then
    wait_for /tmp/evdev.log '^event' "$events" 10
  else
    # The first burst is dumped as hex: wait for it; the others wait a moment.
    [ "$seen" -eq 0 ] && wait_for /tmp/pad.log '^ 00 01 02 03 04 05$' 1 10
    sleep 0.3
  fi
  seen=$events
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
