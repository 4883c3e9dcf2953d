#!/usr/bin/env bash
# Runs a device tree's emulated-device tests again and again, alone, beside one busy loop
# per host core, and held to two cores, and prints one line per run and a table: the
# proof that the device checks judge the product, not how busy the host is.
#
#   scripts/device-under-load.sh [--preset armhf] [--runs 5] [--conditions "alone busy two-cores"]
#
# The tree must be built (cmake --preset P && cmake --build --preset P). Logs and JUnit
# reports go to build/device-under-load/.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

preset=armhf
runs=5
conditions="alone busy two-cores"
while [ $# -gt 0 ]; do
  case $1 in
    --preset) preset=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --conditions) conditions=$2; shift 2 ;;
    *) echo "device-under-load: unknown argument $1" >&2; exit 2 ;;
  esac
done
out=build/device-under-load
mkdir -p "$out"

busy_pids=()
start_busy() {
  local n
  for ((n = $(nproc); n > 0; n--)); do
    (while :; do :; done) &
    busy_pids+=($!)
  done
}
stop_busy() {
  [ ${#busy_pids[@]} -eq 0 ] || kill "${busy_pids[@]}" 2>/dev/null
  wait "${busy_pids[@]}" 2>/dev/null
  busy_pids=()
}
trap stop_busy EXIT

# failed_tests REPORT: the names of the tests that did not pass in a JUnit report.
failed_tests() {
  /usr/bin/python3 - "$1" <<'PY'
import sys
import xml.etree.ElementTree as ET
try:
    cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
except (OSError, ET.ParseError):
    print("(no report)")
    sys.exit()
print(" ".join(c.get("name") for c in cases if c.get("status") not in ("run", "disabled")))
PY
}

declare -A passed
for condition in $conditions; do
  passed[$condition]=0
  for run in $(seq "$runs"); do
    report=$out/junit-$condition-$run.xml
    cmd=(ctest --preset "$preset" -L device --output-junit "$PWD/$report")
    case $condition in
      alone) ;;
      busy) start_busy ;;
      two-cores) cmd=(taskset -c "0,1" "${cmd[@]}" -j 2) ;;
      *) echo "device-under-load: unknown condition $condition" >&2; exit 2 ;;
    esac
    started=$SECONDS
    "${cmd[@]}" >"$out/ctest-$condition-$run.log" 2>&1
    status=$?
    stop_busy
    failed=$(failed_tests "$report")
    [ $status -eq 0 ] && passed[$condition]=$((passed[$condition] + 1))
    echo "$condition run $run: $([ $status -eq 0 ] && echo passed || echo "FAILED: $failed")" \
      "($((SECONDS - started)) s)"
  done
done

echo
echo "| condition | runs passed |"
echo "|---|---|"
all=0
for condition in $conditions; do
  echo "| $condition | ${passed[$condition]} of $runs |"
  [ "${passed[$condition]}" -eq "$runs" ] || all=1
done
exit $all
