#!/usr/bin/env bash
# The demonstration on the emulated device: boots the device from the armhf build with
# the scenarios the programs' checks join to the demo boot (each shows what its program
# does as the device runs it), keeps the screens the user saw as landscape PNGs, and ends
# with the device powering itself off.
#
#   device/demo.sh HOST_BUILD_DIR ARMHF_BUILD_DIR     (builds nothing itself)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
armhf=${2:?usage: device/demo.sh HOST_BUILD_DIR ARMHF_BUILD_DIR}
screens=$top/out/device-screens

if [ ! -f "$armhf/device-manifest.txt" ]; then
  echo "device demo: $armhf has no device manifest; configure and build the armhf tree first"
  exit 1
fi
if ! command -v qemu-system-arm >/dev/null; then
  echo "device demo: qemu-system-arm is missing (scripts/install-deps.sh installs it)"
  exit 1
fi
echo "Booting the emulated device (qemu-system-arm, Debian armhf kernel, busybox) ..."
"$here/harness.sh" --mode demo --bin "$armhf/bin" --work "$armhf/device-demo" \
  --screens "$screens" --cache "$top/.cache/device"
status=$?
echo
echo "The screens the user saw, as landscape PNGs, are in $screens:"
find "$screens" -maxdepth 1 -name '*.png' -printf '  %f\n' 2>/dev/null | sort
exit "$status"
