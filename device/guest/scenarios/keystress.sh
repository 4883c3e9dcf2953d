#!/bin/sh
# The key store under fire on a device of several cores (probe_keystress): writers, a
# reader and a killer of lock holders, then keyshm killed around its creation of the
# segment with attachers racing after it. Each phase lasts gikey.keystress seconds (10 by
# default) after a pause of gikey.warmup seconds (0 by default: the checks time nothing)
# and is bounded by its own time-out; the host judges the figures each prints.
. /checks/lib.sh
have keyshm && have probe_keystress || exit 0

seconds=$(cmdline_word keystress)
seconds=${seconds:-10}
warmup=$(cmdline_word warmup)
[ -z "$warmup" ] || sleep "$warmup"
# Each phase: its seconds, its children's grace periods (30 s to stop, 20 s per round of
# attachers), and room for a device that runs slowly at first.
limit=$((seconds + 120))

# phase NAME ARGS...: one run of the probe under its time-out, exported with its status.
phase() {
  local name=$1
  shift
  say "keystress $name"
  timeout -s KILL "$limit" probe_keystress "$name" "$@" >"/tmp/keystress-$name.txt" 2>&1
  note "keystress-$name.status" $?
  cat "/tmp/keystress-$name.txt"
  observe "keystress-$name" "/tmp/keystress-$name.txt"
}

phase contend "$seconds"
phase creators "$seconds" "$(command -v keyshm)"
