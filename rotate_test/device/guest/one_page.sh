#!/bin/sh
# shellcheck shell=dash # busybox ash
# lcd_rotate_test on a framebuffer with one page (the boot loads the panel's driver
# without the extra page the other boots give it), so the memory holds 480 x 640 pixels
# only. The program must refuse to map it: touching a second page that is not there is
# SIGBUS.
# Exports the framebuffer's geometry, the program's lines and its exit status.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh
have lcd_rotate_test || exit 0

probe_fb info >/tmp/one-page-fb.txt 2>&1
cat /tmp/one-page-fb.txt
observe one-page-fb.txt /tmp/one-page-fb.txt

lcd_rotate_test >/tmp/one-page.log 2>/tmp/one-page.err &
wait_exit $! 60
note one-page.status $?
cat /tmp/one-page.log /tmp/one-page.err
observe one-page.log /tmp/one-page.log
