#!/usr/bin/env bash
# Renders what the user sees during a firmware update (0 %, 1 %, 42 %, 100 % and the
# completion picture) through the program's own loader and drawing code, on SDL's
# dummy screen, into out/screens of the repository. The device build renders the same
# states under qemu-arm into out/screens/armhf, and the two sets are compared.
# Usage: update_screen/demo.sh <host-build-dir> <armhf-build-dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host_build=${1:?usage: demo.sh <host-build-dir> <armhf-build-dir>}
armhf_build=${2:-}
out="$here/../out/screens"
mkdir -p "$out"
out=$(cd "$out" && pwd)

echo "Rendering the update screen (host build):"
"$host_build/bin/render_update_screens" "$out"

arm_tool="$armhf_build/bin/render_update_screens"
qemu=$(command -v qemu-arm-static || command -v qemu-arm || true)
if [ -n "$armhf_build" ] && [ -x "$arm_tool" ] && [ -n "$qemu" ]; then
  echo
  echo "Rendering the same states with the device build under qemu-arm:"
  mkdir -p "$out/armhf"
  "$qemu" -L /usr/arm-linux-gnueabihf "$arm_tool" "$out/armhf"
  for f in "$out"/update_*.png; do
    if cmp -s "$f" "$out/armhf/$(basename "$f")"; then
      echo "  $(basename "$f"): device build draws the same pixels"
    else
      echo "  $(basename "$f"): device build DIFFERS"
    fi
  done
else
  echo "(no armhf build or qemu-arm: device rendering skipped)"
fi

echo
echo "The update screen as the user sees it (640 x 480 landscape) is in $out:"
echo "  update_0.png update_1.png update_42.png update_100.png update_done.png"
