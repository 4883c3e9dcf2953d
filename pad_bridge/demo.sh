#!/usr/bin/env bash
# pad_bridge fed by a simulated controller on a pseudo-terminal, in its own mount
# namespace: the pty's slave is its /dev/ttyS0 and there is no /dev/uinput, so the log
# shows the start-up lines, the hex dumps (at most one a second) and the report failure
# lines of the missing device; after the hang-up, one "cannot receive data" a second.
# usage: pad_bridge/demo.sh <host-build-dir> <armhf-build-dir>
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host_dir=${1:?usage: demo.sh <host-build-dir> <armhf-build-dir>}
armhf_dir=${2:-}
# The simulator is a module of the package pad_bridge.tools, from the source tree.
sim() {
  PYTHONPATH=$(dirname "$here") /usr/bin/python3 -m pad_bridge.tools.controller_sim "$@"
}

if [ "$(id -u)" != 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "pad_bridge demo: private mount namespaces are not allowed here (needs root); skipped"
  exit 0
fi

echo "== pad_bridge (host build): 3 s of frames every 20 ms, then the line hangs up"
sim 5 3 "$host_dir/bin/pad_bridge"

qemu=$(command -v qemu-arm-static || command -v qemu-arm || true)
if [ -n "$armhf_dir" ] && [ -x "$armhf_dir/bin/pad_bridge" ] && [ -n "$qemu" ]; then
  echo
  echo "== pad_bridge (device build, under $(basename "$qemu")): the same"
  sim 5 3 "$qemu" -L /usr/arm-linux-gnueabihf "$armhf_dir/bin/pad_bridge"
else
  echo "(device build or qemu-arm not found: armhf run skipped)"
fi
