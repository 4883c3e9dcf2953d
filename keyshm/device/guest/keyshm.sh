#!/bin/sh
# keyshm: the segment's layout after two writes, the recovery after its lock holder was
# killed, and its test suites, whose owner-death cases cannot run under user-mode emulation.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh
have keyshm || exit 0

keyshm 0 11 >/tmp/k-set0.log
keyshm 11 -5 >/tmp/k-set11.log
probe_shm info >/tmp/shm.txt 2>&1
cat /tmp/k-set0.log /tmp/k-set11.log /tmp/shm.txt
observe k-set0.log /tmp/k-set0.log
observe k-set11.log /tmp/k-set11.log
observe shm.txt /tmp/shm.txt

probe_shm hold >/tmp/hold.log 2>&1 &
holder=$!
wait_for /tmp/hold.log '^holding 0' 1 10
kill -9 $holder
wait $holder 2>/dev/null
keyshm 0 >/tmp/k-dead.log
keyshm 0 >/tmp/k-again.log
cat /tmp/hold.log /tmp/k-dead.log /tmp/k-again.log
observe k-dead.log /tmp/k-dead.log
observe k-again.log /tmp/k-again.log

# The key store's test suites (the image lists each program's in /etc/gikey/suites).
# Their owner-death cases, skipped under user-mode emulation, run here.
sed -n 's/^keyshm //p' /etc/gikey/suites >/tmp/keyshm-suites 2>/dev/null
observe keyshm-suites /tmp/keyshm-suites
while read -r suite; do
  (cd /tmp && KEYSHM_BIN=/usr/bin/keyshm "$suite" </dev/null >"/tmp/$suite.log" 2>&1)
  note "$suite.status" $?
  grep -E '^\[ +(OK|PASSED|FAILED|SKIPPED) +\] [A-Za-z]*OwnerDeath|^\[ +(PASSED|FAILED|SKIPPED) +\]|^\[==========\]' \
    "/tmp/$suite.log"
  observe "$suite.log" "/tmp/$suite.log"
done </tmp/keyshm-suites
