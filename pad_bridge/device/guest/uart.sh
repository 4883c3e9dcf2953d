#!/bin/sh
# pad_bridge on a real UART (gikey.uart= on the kernel command line: "pl011", the virt
# machine's own UART as ttyAMA0 bound over /dev/ttyS0, or "16550a", a PCI 16550A that is
# /dev/ttyS0 itself), fed by the host's controller simulator on qemu's socket of that
# UART. The device starts the simulator by writing "controller-start" on the line (its
# transmit side, which pad_bridge never uses) until the simulator answers; a reader
# of uinput-gikey records the events until the simulator's last frame (both sticks
# centred), and echoes them on that transmit side: the simulator ends each phase of its
# schedule only once the device shows the phase's last frame there, whatever the speed
# of the host that emulates the device. Exported: the line settings pad_bridge left on the real driver, the events,
# pad_bridge's log, the length of each of its reads (the kernel's syscall trace) and the
# driver's receive counters. The host judges them against the frames the simulator sent.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh
have pad_bridge || exit 0

uart=$(cmdline_word uart)
tracing=/sys/kernel/tracing

case $uart in
pl011)
  # /dev/ttyS0 is a placeholder 8250 port without hardware here.
  [ -e /dev/ttyS0 ] || mknod /dev/ttyS0 c 4 64
  mount --bind /dev/ttyAMA0 /dev/ttyS0 || say "cannot bind ttyAMA0 over ttyS0"
  driver=/proc/tty/driver/ttyAMA
  ;;
16550a) driver=/proc/tty/driver/serial ;;
*)
  say "no gikey.uart= on the command line"
  exit 0
  ;;
esac
cat "$driver" >/tmp/uart-driver.txt 2>&1

# The reader's lines go to the log and, through a pipe held open on descriptor 5, to the
# grep that waits for the last frame: nothing is started or polled while frames come,
# as this device has one CPU and whatever runs beside pad_bridge delays its reads.
mkfifo /tmp/uart-events
exec 5<>/tmp/uart-events
probe_evdev uinput-gikey 60000 20000 /dev/ttyS0 2>&1 | tee /tmp/uart-evdev.log >&5 &
pad_bridge >/tmp/uart-pad.log 2>&1 &
wait_for /tmp/uart-evdev.log '^(ready|no input)' 1 20
wait_for /tmp/uart-pad.log '^fd->open' 1 10
sleep 0.3
pad=$(pidof pad_bridge)

# The line as pad_bridge left it after its start-up.
stty -F /dev/ttyS0 -a >/tmp/uart-stty.txt 2>/tmp/uart-stty.err
cat /tmp/uart-stty.txt /tmp/uart-stty.err

# Every read pad_bridge makes, with its result, and every event it writes (its only
# writes to a descriptor above 2), in guest time, from the kernel's syscall trace.
mount -t tracefs tracefs "$tracing" 2>/dev/null
if [ -d "$tracing/events/syscalls/sys_exit_read" ] && [ -n "$pad" ]; then
  echo 0 >"$tracing/tracing_on"
  echo 8192 >"$tracing/buffer_size_kb"
  : >"$tracing/trace"
  echo "common_pid == $pad" >"$tracing/events/syscalls/sys_exit_read/filter"
  echo 1 >"$tracing/events/syscalls/sys_exit_read/enable"
  echo "common_pid == $pad && fd > 2" >"$tracing/events/syscalls/sys_enter_write/filter"
  echo 1 >"$tracing/events/syscalls/sys_enter_write/enable"
  echo 1 >"$tracing/tracing_on"
else
  say "no syscall trace: the lengths of the reads are not recorded"
fi

echo "driver before: $(grep '^0:' "$driver")" >>/tmp/uart-driver.txt
# The start line, once a second, until the simulator's answer (one byte, 0x00) shows in
# pad_bridge's log as its first hex dump; the first frame comes 1.5 s after the answer.
tries=100
until grep -q -x ' 00' /tmp/uart-pad.log; do
  [ "$tries" -gt 0 ] || break
  # A child shell writes, so that the line never becomes a controlling terminal.
  [ $((tries % 5)) -eq 0 ] && (echo "controller-start" >/dev/ttyS0)
  sleep 0.2
  tries=$((tries - 1))
done
if grep -q -x ' 00' /tmp/uart-pad.log; then
  say "controller answered after $(((100 - tries) / 5)) s"
  # The simulator's last frame centres both sticks: axis 1 goes back to 0 only then. Its
  # schedule lasts about 20 s, and 20 s more for each phase whose end the device misses.
  timeout 90 grep -q -x -m 1 'event 3 1 0' <&5 || say "the last frame did not come"
else
  say "the controller did not answer"
fi
# Bytes still on their way (inside the emulator or the driver) when the reader saw the
# last frame: wait until the driver's receive count has stood still for 0.5 s (10 s at
# most), so that the count of bytes compares like with like.
rx_count() {
  grep '^0:' "$driver" | sed -n 's/.* rx:\([0-9]*\).*/\1/p'
}
last=$(rx_count)
still=0
tries=100
while [ "$still" -lt 5 ] && [ "$tries" -gt 0 ]; do
  sleep 0.1
  now=$(rx_count)
  if [ "$now" = "$last" ]; then still=$((still + 1)); else still=0; fi
  last=$now
  tries=$((tries - 1))
done
[ "$still" -ge 5 ] || say "the driver's receive count was still growing"
echo 0 >"$tracing/tracing_on" 2>/dev/null
echo "driver after: $(grep '^0:' "$driver")" >>/tmp/uart-driver.txt
grep -E 'sys_read|sys_write' "$tracing/trace" >/tmp/uart-reads.txt 2>/dev/null || : >/tmp/uart-reads.txt
kill "$(pidof probe_evdev)" "$pad" 2>/dev/null
wait
exec 5<&-
cat /tmp/uart-driver.txt
say "$(grep -c '^event' /tmp/uart-evdev.log) events, $(wc -l </tmp/uart-reads.txt) reads"
grep -v '^event' /tmp/uart-evdev.log
grep -v '^ [0-9A-F][0-9A-F]' /tmp/uart-pad.log | uniq -c
observe uart-stty.txt /tmp/uart-stty.txt
observe uart-evdev.log /tmp/uart-evdev.log
observe uart-pad.log /tmp/uart-pad.log
observe uart-reads.txt /tmp/uart-reads.txt
observe uart-driver.txt /tmp/uart-driver.txt
