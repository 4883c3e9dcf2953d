#!/usr/bin/env bash
# The emulated device by hand and for the demo: builds the boot image from a build tree
# (image.sh), runs every boot of the mode in turn (devicecheck boot) and prints the KTAP
# report of its checks (devicecheck judge), the screens written as landscape PNGs. CTest
# runs the same steps as separate tests (device.image, device.boot.NAME, one test per
# check) and schedules the boots itself.
#
#   harness.sh --bin DIR [--mode test|demo] [--work DIR] [--screens DIR] [--cache DIR]
#              [--sysroot DIR] [--installed PREFIX] [--manifest FILE]
#
# --bin: the build tree's bin/ folder; its manifest (device-manifest.txt beside it, or
# --manifest) lists what goes into the image. --sysroot, --installed: as for image.sh.
# GIKEY_DEVICE_WATCHDOG sets the watchdog of the boots that set none (seconds, 180).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
results_prefix="device: "
# shellcheck source=packaging/tests/results.sh
. "$top/packaging/tests/results.sh"
mode="test"
bin=
work=
screens=
cache=$top/.cache/device
manifest=
image_args=()

while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=$2; shift 2 ;;
    --mode) mode=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --screens) screens=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --manifest) manifest=$2; shift 2 ;;
    --sysroot | --installed) image_args+=("$1" "$2"); shift 2 ;;
    *) die "harness: unknown argument $1" ;;
  esac
done
[ -n "$bin" ] || die "harness: --bin DIR is required"
bin=$(cd "$bin" && pwd) || exit 2
manifest=${manifest:-$(dirname "$bin")/device-manifest.txt}
[ -f "$manifest" ] || die "harness: no manifest $manifest (configure the device tree with tests on)"
work=${work:-$(dirname "$bin")/device-run}
screens=${screens:-$work/screens}
mkdir -p "$work" "$cache"
work=$(cd "$work" && pwd)
folders=$(sed -n 's/^checks //p' "$manifest" | paste -sd ':')

devicecheck() {
  # The framework, and the source tree for the program folders' packages.
  PYTHONPATH=$here:$(dirname "$here") /usr/bin/python3 -m devicecheck "$@" --folders "$folders" \
    --mode "$mode"
}

"$here/image.sh" --manifest "$manifest" --work "$work" --cache "$cache" "${image_args[@]}" ||
  exit 1
rm -rf "$screens"
mapfile -t boots < <(devicecheck describe | sed -n 's/^boot \([^ ]*\) .*/\1/p')
[ ${#boots[@]} -gt 0 ] || die "no boots declared for mode $mode"
for name in "${boots[@]}"; do
  # 77: the boot cannot run here; it said why, and its checks are skipped.
  devicecheck boot "$name" --work "$work" --cache "$cache" --build "$(dirname "$bin")"
  status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 77 ] || die "the $name boot could not run"
done
devicecheck judge --work "$work" --screens "$screens" | tee "$work/results.ktap"
status=${PIPESTATUS[0]}
[ "$status" -ne 77 ] || status=0
if [ "$status" -ne 0 ] && [ "$mode" = test ]; then
  for name in "${boots[@]}"; do
    [ -f "$work/console-$name.txt" ] || continue
    echo "# ---- console of the $name boot ($work/console-$name.txt)"
    sed 's/^/# /' "$work/console-$name.txt"
  done
fi
echo "# console logs: $work/console-*.txt; screens: $screens"
exit "$status"
