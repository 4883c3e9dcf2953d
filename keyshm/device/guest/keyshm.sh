#!/bin/sh
# keyshm: the segment's layout after two writes, the recovery after its lock holder was
# killed, its test suites, whose owner-death cases cannot run under user-mode emulation,
# and another user's attacks on root's keyshm (the suite's attack cases) on this glibc.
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
# The attack cases run once, on their own, below.
attacks='KeyshmAttack*:*KeyshmLockTakenAway*'
sed -n 's/^keyshm //p' /etc/gikey/suites >/tmp/keyshm-suites 2>/dev/null
observe keyshm-suites /tmp/keyshm-suites
while read -r suite; do
  (cd /tmp && KEYSHM_BIN=/usr/bin/keyshm "$suite" --gtest_filter="-$attacks" </dev/null \
    >"/tmp/$suite.log" 2>&1)
  note "$suite.status" $?
  grep -E '^\[ +(OK|PASSED|FAILED|SKIPPED) +\] [A-Za-z]*OwnerDeath|^\[ +(PASSED|FAILED|SKIPPED) +\]|^\[==========\]' \
    "/tmp/$suite.log"
  observe "$suite.log" "/tmp/$suite.log"
done </tmp/keyshm-suites

# Another user (uid 1000) against root's keyshm: the lock held, an owner that does not
# exist, the kind word flipped under the check, the robust-list links rewritten while
# keyshm holds the lock. Each case writes what it observed between "keyshm-attack NAME"
# and "keyshm-attack-end"; the host judges those lines.
if grep -qx keyshm_tests /tmp/keyshm-suites; then
  (cd /tmp && KEYSHM_BIN=/usr/bin/keyshm keyshm_tests --gtest_filter="$attacks" </dev/null \
    >/tmp/keyshm-attacks.log 2>&1)
  note keyshm-attacks.status $?
  grep -E '^keyshm-attack|^\[ +(OK|FAILED|SKIPPED) +\]' /tmp/keyshm-attacks.log
  observe keyshm-attacks.log /tmp/keyshm-attacks.log
fi
