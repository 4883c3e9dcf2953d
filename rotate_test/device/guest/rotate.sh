#!/bin/sh
# shellcheck shell=dash # busybox ash, which has local
# lcd_rotate_test: start-up on a framebuffer whose pages both hold a pattern, one cycle
# per key release, Escape's release ends it. Exports its lines at each stage, the
# framebuffer memory after each cycle and the BMPs.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh
have lcd_rotate_test || exit 0

# capture_fb NAME: the whole framebuffer memory, with the y offset on display.
capture_fb() {
  local yoffset
  probe_fb all "/tmp/$1.raw" >"/tmp/$1.info"
  yoffset=$(sed -n 's/.* yoffset \([0-9]*\) .*/\1/p' "/tmp/$1.info")
  observe "$1" "/tmp/$1.raw" "yoffset=$yoffset" "screen=rotate-cycle-${1#rotate-}"
  rm -f "/tmp/$1.raw"
}

# Both pages hold a pattern and the second one is on display: the program must clear
# both and pan back to the first.
probe_fb fill ffffffff >/dev/null
probe_fb pan 640 >/dev/null
mkfifo /tmp/keys.in
probe_keys </tmp/keys.in >/tmp/keys.log 2>&1 &
exec 4>/tmp/keys.in
wait_for /tmp/keys.log '^ready' 1 10
mkdir -p /tmp/rotate
cd /tmp/rotate || exit 1
lcd_rotate_test >/tmp/rotate.log 2>/tmp/rotate.err &
rotate=$!
wait_for /tmp/rotate.log '^sdl_flip' 1 40
sleep 0.3
capture_fb rotate-1
for bmp in testm testr; do
  [ -f $bmp.bmp ] && observe bmp-$bmp $bmp.bmp
done
rm -f testm.bmp testr.bmp
echo "tap 30" >&4
wait_for /tmp/rotate.log '^sdl_flip' 2 20
sleep 0.3
capture_fb rotate-2
cp /tmp/rotate.log /tmp/rotate-cycle-2.log
observe rotate-cycle-2.log /tmp/rotate-cycle-2.log
note rotate-cycle-2.bmps "$(stat -c %s testm.bmp 2>/dev/null || echo 0) $(stat -c %s testr.bmp 2>/dev/null || echo 0)"
# Pressing Escape does nothing; its release ends the program with status 0.
echo "press 1" >&4
sleep 1.5
alive=0
kill -0 $rotate 2>/dev/null && alive=1
cp /tmp/rotate.log /tmp/rotate-escape-press.log
note rotate-escape-alive $alive
observe rotate-escape-press.log /tmp/rotate-escape-press.log
echo "release 1" >&4
wait_exit $rotate 20
note rotate.status $?
exec 4>&-
cd /
cat /tmp/rotate.log /tmp/rotate.err
observe rotate.log /tmp/rotate.log
observe rotate.err /tmp/rotate.err
