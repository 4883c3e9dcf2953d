#!/bin/sh
# shellcheck shell=dash # busybox ash, which has local
# The key store under fire on a device of several cores: writers, a reader and a killer
# of lock holders (keystress_contention), then keyshm killed around its creation of the
# segment with attachers racing after it (keystress_creators). Each phase lasts gikey.keystress seconds (10 by
# default) after a pause of gikey.warmup seconds (0 by default: the checks time nothing)
# and is bounded by its own time-out; the host judges the figures each prints.
# shellcheck source=device/guest/lib.sh
. /checks/lib.sh
have keyshm && have keystress_contention && have keystress_creators || exit 0

seconds=$(cmdline_word keystress)
seconds=${seconds:-10}
warmup=$(cmdline_word warmup)
[ -z "$warmup" ] || sleep "$warmup"
# Each phase: its seconds, its children's grace periods (30 s to stop, 20 s per round of
# attachers), and room for a device that runs slowly at first.
limit=$((seconds + 120))

# phase NAME PROBE ARGS...: one run of the phase's probe under its time-out, exported
# with its status.
phase() {
  local name="$1" probe="$2"
  shift 2
  say "keystress $name"
  timeout -s KILL "$limit" "$probe" "$@" >"/tmp/keystress-$name.txt" 2>&1
  note "keystress-$name.status" $?
  cat "/tmp/keystress-$name.txt"
  observe "keystress-$name" "/tmp/keystress-$name.txt"
}

phase contend keystress_contention "$seconds"
phase creators keystress_creators "$seconds" "$(command -v keyshm)"
