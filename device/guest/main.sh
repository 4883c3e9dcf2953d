#!/bin/sh
# The device's start-up checks: kernel devices, then pad_bridge, keyshm and
# lcd_rotate_test. fwupdate_screen comes last (update.sh), as it powers the device off.
. /checks/lib.sh

setup_devices() {
  local path options
  while read -r path options; do
    # shellcheck disable=SC2086
    insmod "$path" $options || echo "insmod $path failed"
  done </etc/modules.load
  local tries=50
  while [ ! -e /dev/fb0 ] || [ ! -e /dev/uinput ] || [ ! -e /dev/vda ]; do
    [ "$tries" -gt 0 ] || break
    sleep 0.1
    tries=$((tries - 1))
  done
  pass_if device-boot "fb0 uinput vda missing" '[ -e /dev/fb0 ] && [ -e /dev/uinput ] && [ -e /dev/vda ]'
  # fbcon's cursor blinks into fb0: unbind the frame-buffer console.
  local con
  for con in /sys/class/vtconsole/vtcon*; do
    grep -q "frame buffer" "$con/name" 2>/dev/null && echo 0 >"$con/bind"
  done
  probe_fb info >/tmp/fb-info.txt 2>&1
  cat /tmp/fb-info.txt
  pass_if device-framebuffer "$(cat /tmp/fb-info.txt)" \
    'has_line /tmp/fb-info.txt "fb 480x640 virtual 480x1280 bpp 32 yoffset 0 line 1920 memory 2457600"'
}

# Bursts the controller sends, one a line, each after the number of event lines a
# reader has seen once it is taken: the next burst waits for them, so that no two
# bursts that give events reach pad_bridge in one read. Below, the events in full.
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
PAD_EVENTS="event 3 0 255
event 0 0 0
event 3 0 -255
event 0 0 0
event 3 1 -255
event 0 0 0
event 3 0 -10
event 0 0 0
event 3 1 -10
event 0 0 0
event 3 0 0
event 0 0 0
event 3 1 0
event 0 0 0
event 3 0 11
event 0 0 0
event 3 0 0
event 0 0 0
event 3 1 255
event 0 0 0"

check_pad_bridge() {
  if ! have pad_bridge; then
    for n in pad-identity pad-capabilities pad-range pad-events pad-log; do result $n MISSING; done
    return
  fi
  mkfifo /tmp/serial.in
  probe_serial /dev/ttyS0 </tmp/serial.in >/tmp/serial.log 2>&1 &
  exec 3>/tmp/serial.in
  wait_for /tmp/serial.log '^ready' 1 10
  pad_bridge >/tmp/pad.log 2>&1 &
  local pad=$!
  probe_evdev uinput-gikey 15000 1500 >/tmp/evdev.log 2>&1 &
  local reader=$!
  wait_for /tmp/evdev.log '^(ready|no input)' 1 20
  local seen=0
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
  pass_if pad-identity "$(head -n 3 /tmp/evdev.log | tr '\n' ';')" \
    'has_line /tmp/evdev.log "name uinput-gikey" &&
    has_line /tmp/evdev.log "id bus 6 vendor 0 product 0 version 1"'
  # The kernel clears KEY_RESERVED (0) when the device registers, so readers see 1-255.
  pass_if pad-capabilities "$(grep -E '^(ev|keys|msc|abs:)' /tmp/evdev.log | tr '\n' ';')" \
    'has_line /tmp/evdev.log "ev bits 0x1b" &&
    has_line /tmp/evdev.log "keys: count 255 first 1 last 255" &&
    has_line /tmp/evdev.log "msc: count 1 first 0 last 0" &&
    has_line /tmp/evdev.log "abs: count 2 first 0 last 1"'
  pass_if pad-range "$(grep absinfo /tmp/evdev.log | tr '\n' ';')" \
    'has_line /tmp/evdev.log "absinfo 0 min -255 max 255 fuzz 0 flat 0 value 0" &&
    has_line /tmp/evdev.log "absinfo 1 min -255 max 255 fuzz 0 flat 0 value 0"'
  grep '^event' /tmp/evdev.log >/tmp/events.got
  echo "$PAD_EVENTS" >/tmp/events.want
  pass_if pad-events "events differ" 'same_lines /tmp/events.got /tmp/events.want'
  # The first burst is dumped as hex; later ones at most once a second.
  pass_if pad-log "no hex dump of the first burst, or device failures" \
    'has_line /tmp/pad.log " 00 01 02 03 04 05" && ! grep -q "^pk_" /tmp/pad.log'
}

check_keyshm() {
  if ! have keyshm; then
    for n in keyshm-layout keyshm-owner-death keyshm-tests; do result $n MISSING; done
    return
  fi
  keyshm 0 11 >/tmp/k-set0.log
  keyshm 11 -5 >/tmp/k-set11.log
  probe_shm info >/tmp/shm.txt 2>&1
  cat /tmp/k-set0.log /tmp/k-set11.log /tmp/shm.txt
  {
    echo "size 84 mode 666"
    for offset in 24 28 32 36 40 44 48 52 56 60 64 68 72 76 80; do
      case $offset in
      24) echo "word 24 11" ;;
      68) echo "word 68 -5" ;;
      *) echo "word $offset 0" ;;
      esac
    done
  } >/tmp/shm.want
  pass_if keyshm-layout "segment or tool lines differ" \
    'same_lines /tmp/shm.txt /tmp/shm.want &&
    has_line /tmp/k-set0.log "key 0 value 0 => 11" &&
    has_line /tmp/k-set11.log "key 11 value 0 => -5"'

  probe_shm hold >/tmp/hold.log 2>&1 &
  local holder=$!
  wait_for /tmp/hold.log '^holding 0' 1 10
  kill -9 $holder
  wait $holder 2>/dev/null
  keyshm 0 >/tmp/k-dead.log
  keyshm 0 >/tmp/k-again.log
  cat /tmp/hold.log /tmp/k-dead.log /tmp/k-again.log
  pass_if keyshm-owner-death "recovery lines missing or repeated" \
    'has_line /tmp/k-dead.log "[GetKeyShm]: pthread_mutex_lock() returned EOWNERDEAD" &&
    has_line /tmp/k-dead.log "[GetKeyShm]: pthread_mutex_consistent() returned 0" &&
    has_line /tmp/k-dead.log "key 0 value 11" &&
    ! grep -q EOWNERDEAD /tmp/k-again.log && has_line /tmp/k-again.log "key 0 value 11"'

  if ! have keyshm_tests; then
    result keyshm-tests MISSING
    return
  fi
  (cd /tmp && KEYSHM_BIN=/usr/bin/keyshm keyshm_tests >/tmp/keyshm-tests.log 2>&1)
  local rc=$?
  local skipped
  skipped=$(grep -c '^\[  SKIPPED \]' /tmp/keyshm-tests.log)
  # The owner-death tests, skipped under user-mode emulation, run here.
  grep -E '^\[ +(OK|PASSED|FAILED|SKIPPED) +\] [A-Za-z]*OwnerDeath|^\[ +(PASSED|FAILED|SKIPPED) +\]|^\[==========\]' \
    /tmp/keyshm-tests.log
  if [ $rc -eq 0 ] && [ "$skipped" -eq 0 ]; then
    result keyshm-tests PASS "$(grep '^\[  PASSED  \]' /tmp/keyshm-tests.log)"
  else
    tail -n 40 /tmp/keyshm-tests.log
    result keyshm-tests FAIL "status $rc, $skipped skipped"
  fi
}

ROTATE_LINES="x=0,y=0  sx=639,sy=0
x=479,y=0  sx=639,sy=479
x=0,y=639  sx=0,sy=0
x=479,y=639  sx=0,sy=479
================= lcd_fb_init ===============
fb width:480 height:640 bpp:32
s_vinfo.yoffset:0
307199, src 306560, value ff0000
sdl_flip 0,0 20x480"

# capture_fb NAME: the whole framebuffer memory, with the y offset on display.
capture_fb() {
  local yoffset
  probe_fb all "/tmp/$1.raw" >/tmp/$1.info
  yoffset=$(sed -n 's/.* yoffset \([0-9]*\) .*/\1/p' /tmp/$1.info)
  export_file "$1" "/tmp/$1.raw" "yoffset=$yoffset"
  rm -f "/tmp/$1.raw"
}

check_rotate_test() {
  if ! have lcd_rotate_test; then
    for n in rotate-lines rotate-cycle rotate-escape; do result $n MISSING; done
    return
  fi
  # Both pages hold a pattern and the second one is on display: the program must clear
  # both and pan back to the first.
  probe_fb fill ffffffff >/dev/null
  probe_fb pan 640 >/dev/null
  mkfifo /tmp/keys.in
  probe_keys </tmp/keys.in >/tmp/keys.log 2>&1 &
  exec 4>/tmp/keys.in
  wait_for /tmp/keys.log '^ready' 1 10
  mkdir -p /tmp/rotate
  cd /tmp/rotate || return
  lcd_rotate_test >/tmp/rotate.log 2>/tmp/rotate.err &
  local rotate=$!
  wait_for /tmp/rotate.log '^sdl_flip' 1 40
  sleep 0.3
  capture_fb rotate-1
  for bmp in testm testr; do
    [ -f $bmp.bmp ] && export_file bmp-$bmp $bmp.bmp
  done
  echo "$ROTATE_LINES" >/tmp/rotate.want
  head -n 9 /tmp/rotate.log >/tmp/rotate.got
  pass_if rotate-lines "start-up lines differ" 'same_lines /tmp/rotate.got /tmp/rotate.want'
  rm -f testm.bmp testr.bmp
  echo "tap 30" >&4
  wait_for /tmp/rotate.log '^sdl_flip' 2 20
  sleep 0.3
  capture_fb rotate-2
  pass_if rotate-cycle "a key release did not start one new cycle" \
    '[ "$(grep -c -x "sdl_flip 0,0 20x480" /tmp/rotate.log)" -eq 2 ] &&
    [ "$(grep -c -x "307199, src 306560, value ff0000" /tmp/rotate.log)" -eq 2 ] &&
    [ -s testm.bmp ] && [ -s testr.bmp ]'
  # Pressing Escape does nothing; its release ends the program with status 0.
  echo "press 1" >&4
  sleep 1.5
  local pressed_ok=0
  kill -0 $rotate 2>/dev/null && [ "$(grep -c '^sdl_flip' /tmp/rotate.log)" -eq 2 ] && pressed_ok=1
  echo "release 1" >&4
  wait_exit $rotate 20
  local rc=$?
  exec 4>&-
  cd /
  cat /tmp/rotate.log /tmp/rotate.err
  pass_if rotate-escape "press ended it or release gave status $rc" \
    '[ $pressed_ok -eq 1 ] && [ $rc -eq 0 ] && [ "$(grep -c "^sdl_flip" /tmp/rotate.log)" -eq 2 ]'
}

say "$(uname -r) $(uname -m), boot $BOOT"
setup_devices
if [ "$BOOT" != update ]; then
  say "pad_bridge"
  check_pad_bridge
fi
if [ "$BOOT" = checks ]; then
  say "keyshm"
  check_keyshm
  say "lcd_rotate_test"
  check_rotate_test
fi
say "start-up checks done"
