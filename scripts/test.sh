#!/usr/bin/env bash
# Every test: checks that the packages are there, builds the host, sanitizer, device (armhf,
# and armhf-glibc2.31 against the Debian 11 sysroot) and fuzzing trees, and runs each
# tree's tests (the device trees also boot the emulated device). Runs as any user once the
# packages are installed. The totals come from ctest's JUnit reports; the last line is the
# summary and the exit status is 0 only if every test passed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
top=$(pwd)

bash scripts/install-deps.sh || exit 1

jobs=$(nproc)
presets=(host host-asan armhf armhf-glibc2.31 fuzz)
logs="$top/build/test-logs"
mkdir -p "$logs"

# The emulated device's kernel, and the Debian 11 root that one of its boots installs the
# packages on (built once, as root): made beside the builds. The boot that needs the root
# waits for it, and is skipped with the reason when it cannot be had here.
{ bash device/fetch.sh "$top/.cache/device" && bash scripts/debian-root.sh; } >"$logs/debian-root.log" 2>&1 &

for p in "${presets[@]}"; do
  echo "=== build $p"
  cmake --preset "$p" >"$logs/configure-$p.log" 2>&1 || { cat "$logs/configure-$p.log"; exit 1; }
  cmake --build --preset "$p" -j "$jobs" || exit 1
done

failed_presets=()
for p in "${presets[@]}"; do
  echo "=== test $p"
  rm -f "$logs/junit-$p.xml"
  ctest --preset "$p" -j "$jobs" --timeout 900 --output-junit "$logs/junit-$p.xml" 2>&1 |
    tee "$logs/ctest-$p.log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || failed_presets+=("$p")
done

# Counts one tree's JUnit report: "passed failed skipped", then one line per test that did
# not pass. A test skipped on purpose (GoogleTest's skip, a skip exit code) counts as
# skipped; a test CTest could not run (no executable, a failed fixture) counts once, as
# failed.
count_junit() {
  /usr/bin/python3 - "$1" <<'EOF'
import sys
import xml.etree.ElementTree as ET

passed = failed = skipped = 0
notes = []
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    status = case.get("status")
    skip = case.find("skipped")
    reason = skip.get("message", "") if skip is not None else ""
    if status == "run":
        passed += 1
    elif status == "disabled" or (status == "notrun" and reason.startswith("SKIP_")):
        skipped += 1
    else:
        failed += 1
        # A device check says why in its KTAP line: "not ok N name # reason".
        out = case.findtext("system-out") or ""
        why = [l.split(" # ", 1)[1] for l in out.splitlines() if l.startswith("not ok ") and " # " in l]
        notes.append(f"  {case.get('name')}: {reason or (why[0] if why else 'failed')}")
print(passed, failed, skipped)
print("\n".join(notes))
EOF
}

wait
passed=0 failed=0 skipped=0
for p in "${presets[@]}"; do
  report="$logs/junit-$p.xml"
  if [ ! -s "$report" ] || ! counts=$(count_junit "$report"); then
    echo "$p: no test report"
    failed=$((failed + 1))
    continue
  fi
  read -r np nf ns <<<"$(head -n 1 <<<"$counts")"
  echo "$p: $np passed, $nf failed, $ns skipped"
  tail -n +2 <<<"$counts" | sed '/^$/d'
  passed=$((passed + np)) failed=$((failed + nf)) skipped=$((skipped + ns))
  [ "$nf" -eq 0 ] || [[ " ${failed_presets[*]} " == *" $p "* ]] || failed_presets+=("$p")
done

if [ ${#failed_presets[@]} -gt 0 ]; then
  echo "failing trees: ${failed_presets[*]}"
fi
echo "total: $passed passed, $failed failed, $skipped skipped"
[ ${#failed_presets[@]} -eq 0 ] && [ "$failed" -eq 0 ]
