#!/usr/bin/env bash
# The main job: installs what is missing, builds the programs for the host and for the
# device, and runs the demonstration of each program that has one.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

bash scripts/install-deps.sh

for p in host armhf; do
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$(nproc)"
done

for dir in keyshm pad_bridge update_screen rotate_test device; do
  if [ -x "$dir/demo.sh" ]; then
    echo
    echo "################ $dir"
    "$dir/demo.sh" "$top/build/host" "$top/build/armhf"
  fi
done
