# shellcheck shell=sh
# What both stick tests share, sourced from the source tree's root (the tests' folder):
# the technician's test of a device, "move each stick to its extremes and let it go". A
# reader that no one here wrote (evtest, jstest) shows the sticks of pad_bridge's device
# uinput-gikey; the test passes once it has shown every axis at its minimum and at its
# maximum, and then all of them back at the centre. Nothing moved within the wait (no
# controller, or no one moving it): exit status 77, skipped, with the reason.
set -eu
device=uinput-gikey
wait_s=${GIKEY_STICKS_WAIT:-60}
log=${AUTOPKGTEST_ARTIFACTS:-${AUTOPKGTEST_TMP:-/tmp}}/$(basename "$0").log

# find_node CLASS: node, the node under /dev/input of uinput-gikey's CLASS device
# (event, js), found by its name.
find_node() {
  for entry in /sys/class/input/"$1"*; do
    if [ "$(cat "$entry/device/name" 2>/dev/null)" = "$device" ]; then
      # shellcheck disable=SC2034 # read by the tests that source this
      node=/dev/input/${entry##*/}
      return 0
    fi
  done
  echo "no $1 node of an input device named $device (is pad_bridge running?)"
  exit 77
}

# watch VERDICT READER...: READER's output (line-buffered: it writes into a file) into
# the log until the awk program VERDICT, run over it, says done (exit status 0) or the
# wait ends. VERDICT exits 0 when done, 1
# when the sticks moved but not everywhere (it prints what is missing), 2 when nothing
# moved. The test's status: 0, 1, or 77 with the reason.
watch() {
  verdict=$1
  shift
  stdbuf -oL "$@" >"$log" 2>&1 &
  reader=$!
  tries=$((wait_s * 5))
  status=2
  while [ "$tries" -gt 0 ]; do
    status=0
    awk "$verdict" "$log" >"$log.verdict" || status=$?
    [ "$status" -ne 0 ] || break
    sleep 0.2
    tries=$((tries - 1))
  done
  kill "$reader" 2>/dev/null || true
  case $status in
  0)
    echo "$*: $(cat "$log.verdict")"
    ;;
  2)
    echo "$*: no stick moved within ${wait_s} s (no controller?)"
    exit 77
    ;;
  *)
    echo "$*: not every stick reached its extremes and came back within ${wait_s} s: $(cat "$log.verdict")"
    exit 1
    ;;
  esac
}

# The awk function that decides, once the extremes of axes 1..n and their values are
# known: done, moved, or nothing yet.
# shellcheck disable=SC2034 # read by the tests that source this
verdict_end='
function decide(   a, missing, moved, centred) {
  missing = ""; moved = 0; centred = 1
  for (a in lo) {
    if (low[a] || high[a]) moved = 1
    if (!low[a]) missing = missing " " a "=" lo[a]
    if (!high[a]) missing = missing " " a "=" hi[a]
    if (value[a] != centre[a]) centred = 0
  }
  if (!moved) exit 2
  if (missing != "") { print "never shown:" missing; exit 1 }
  if (!centred) { print "not back at the centre"; exit 1 }
  for (a in lo) printf "%s %d..%d ", a, lo[a], hi[a]
  print "shown at both extremes, then centred"
  exit 0
}
function show(a, v) {
  value[a] = v
  if (v == lo[a]) low[a] = 1
  if (v == hi[a]) high[a] = 1
  # Back at the centre after every extreme: done, whatever comes later.
  if (!finished) {
    all = 1
    for (b in lo) if (!low[b] || !high[b] || value[b] != centre[b]) all = 0
    if (all) finished = 1
  }
}
END { if (finished) { for (b in value) value[b] = centre[b] }; decide() }'
