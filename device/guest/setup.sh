#!/bin/sh
# The device's start-up (sysinit): loads the kernel modules, waits for the devices,
# frees the framebuffer from the console and exports what it found.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh

say "$(uname -r) $(uname -m), boot $BOOT: $SCENARIOS"
# The boot's modules (gikey.modules=), each after what it depends on, with the options
# the host declared (the image holds one load list per module: image.sh), but for the
# modules a boot wants as they come (gikey.plain_modules=, comma-separated).
: >/tmp/modules.loaded
plain=",$(cmdline_word plain_modules),"
for module in $(cmdline_word modules | tr ',' ' '); do
  while read -r path options; do
    grep -q -x -F "$path" /tmp/modules.loaded && continue
    case $plain in *",$(basename "$path" .ko),"*) options= ;; esac
    # shellcheck disable=SC2086 # one word an option
    insmod "$path" $options || echo "insmod $path failed"
    echo "$path" >>/tmp/modules.loaded
  done <"/etc/modules.d/$module.load"
done
# expected NAME DEVICE: the device node is there, or the boot does not load NAME.
expected() {
  [ -e "$2" ] || ! grep -q "/$1.ko" /tmp/modules.loaded
}
tries=50
while ! expected virtio-gpu /dev/fb0 || ! expected uinput /dev/uinput || ! disk_by_serial dump >/dev/null; do
  [ "$tries" -gt 0 ] || break
  sleep 0.1
  tries=$((tries - 1))
done
# fbcon's cursor blinks into fb0: unbind the frame-buffer console.
for con in /sys/class/vtconsole/vtcon*; do
  grep -q "frame buffer" "$con/name" 2>/dev/null && echo 0 >"$con/bind"
done
{
  [ -e /dev/fb0 ] && echo fb0
  [ -e /dev/uinput ] && echo uinput
  disk_by_serial dump >/dev/null && echo dump-disk
} >/tmp/devices.txt
observe devices /tmp/devices.txt
probe_fb info >/tmp/fb-info.txt 2>&1
cat /tmp/fb-info.txt
observe fb-info /tmp/fb-info.txt
