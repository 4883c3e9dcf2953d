#!/usr/bin/env bash
# The firmware update on the emulated device: boots the device from the armhf build,
# feeds pad_bridge simulated controller frames and prints the input events a reader
# gets, then runs fwupdate_screen with a stand-in update script that counts to 100,
# keeps the screens the user saw as landscape PNGs, and ends with the device powering
# itself off.
#
#   device/demo.sh HOST_BUILD_DIR ARMHF_BUILD_DIR     (builds nothing itself)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
armhf=${2:?usage: device/demo.sh HOST_BUILD_DIR ARMHF_BUILD_DIR}
screens=$top/out/device-screens

if [ ! -x "$armhf/bin/fwupdate_screen" ]; then
  echo "device demo: $armhf/bin/fwupdate_screen is not built; build the armhf tree first"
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
echo "The screens the user saw during the update, as landscape PNGs, are in $screens:"
ls -1 "$screens" 2>/dev/null | sed 's/^/  /'
exit "$status"
