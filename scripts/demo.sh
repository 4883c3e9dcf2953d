#!/usr/bin/env bash
# The main job: checks that the packages are there (installing what is missing needs root),
# builds the programs for the host and for the device, and runs the demonstration of each
# program that has one. Runs as any user once the packages are installed: without root the
# demonstrations run as root of a user namespace, so their private mount and IPC namespaces
# work all the same.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

as_namespace_root=()
if [ "$(id -u)" -ne 0 ] && unshare --user --map-root-user true 2>/dev/null; then
  as_namespace_root=(unshare --user --map-root-user)
fi

bash scripts/install-deps.sh

for p in host armhf; do
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$(nproc)"
done

for dir in keyshm pad_bridge update_screen rotate_test device; do
  if [ -x "$dir/demo.sh" ]; then
    echo
    echo "################ $dir"
    "${as_namespace_root[@]}" "$dir/demo.sh" "$top/build/host" "$top/build/armhf"
  fi
done
