#!/usr/bin/env bash
# A keyshm session on a private key segment, in an IPC namespace of its own, so the
# machine's own segment (key 0x594D4D4B) is never touched.
#   keyshm/demo.sh <host-build-dir> [<armhf-build-dir>]
set -u

if [ "${1:-}" = "--session" ]; then
  shift
  run() {
    echo "\$ keyshm${*:+ $*}"
    "${keyshm[@]}" "$@"
    echo
  }
  keyshm=("$@")
  run
  run 3 42
  run 7 -5
  run 3
  run 12 1
  run
  exit 0
fi

host_build=${1:?usage: keyshm/demo.sh <host-build-dir> [<armhf-build-dir>]}
armhf_build=${2:-}
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

# As root a private IPC namespace alone; otherwise inside a user namespace of its own.
private_ipc=(unshare --ipc)
if ! "${private_ipc[@]}" true 2>/dev/null; then
  private_ipc=(unshare --user --map-root-user --ipc)
fi
if ! "${private_ipc[@]}" true 2>/dev/null; then
  echo "keyshm demo skipped: no private IPC namespace here (unshare --ipc failed);"
  echo "the machine's own key segment is left alone."
  exit 0
fi

if [ -x "$host_build/bin/keyshm" ]; then
  echo "== keyshm (host build) on a private segment"
  echo
  "${private_ipc[@]}" "$self" --session "$host_build/bin/keyshm"
else
  echo "keyshm demo: $host_build/bin/keyshm is not built"
fi

qemu=$(command -v qemu-arm-static || true)
if [ -n "$armhf_build" ] && [ -x "$armhf_build/bin/keyshm" ] && [ -n "$qemu" ]; then
  echo "== keyshm (device build, under qemu-arm) on a private segment of the device's 84 bytes"
  echo
  "${private_ipc[@]}" "$self" --session "$qemu" -L /usr/arm-linux-gnueabihf "$armhf_build/bin/keyshm"
fi
exit 0
