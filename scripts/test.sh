#!/usr/bin/env bash
# Every test: checks that the packages are there, builds the host, sanitizer, device (armhf,
# and armhf-glibc2.31 against the Debian 11 sysroot) and fuzzing trees, and runs each
# tree's tests (the device trees also boot the emulated device). Runs as any user once the
# packages are installed.
#
# The trees are built one after another, each with every core, the longest to test first;
# a tree's tests start as soon as it is built and run beside the next builds and the other
# trees' tests, so that the emulated device's waits and the tests' sleeps overlap with
# work. Each step's output is in build/test-logs/<step>.log; a line is printed as each step
# ends, and at the end the table of the steps (when each started, how long it took) and the
# slowest tests. The totals come from ctest's JUnit reports; the last line is the summary
# and the exit status is 0 only if every test passed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
top=$(pwd)

bash scripts/install-deps.sh || exit 1

jobs=$(nproc)
# The device trees first: their tests (the emulated device's boots) take longest.
presets=(armhf-glibc2.31 armhf host host-asan fuzz)
logs="$top/build/test-logs"
mkdir -p "$logs"
steps="$logs/steps.tsv"
: >"$steps"
rm -f "$logs"/junit-*.xml
begin=$(date +%s.%N)

# step NAME COMMAND...: runs COMMAND with its output in $logs/NAME.log and notes when it
# started and ended and the processor time it and its children took (one short append,
# whole even from steps running side by side).
step() {
  local name=$1 started status cpu
  shift
  started=$(date +%s.%N)
  # times, in the subshell that waited for COMMAND: its second line is the children's.
  cpu=$(
    "$@" >"$logs/$name.log" 2>&1
    status=$?
    times
    exit $status
  )
  status=$?
  cpu=$(awk 'NR == 2 { gsub(/[ms]/, " "); print $1 * 60 + $2 + $3 * 60 + $4 }' <<<"$cpu")
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$started" "$(date +%s.%N)" "$status" "$cpu" >>"$steps"
  if [ "$status" -eq 0 ]; then
    echo "=== $name: done ($(elapsed "$started") s)"
  else
    echo "=== $name: FAILED (status $status, log $logs/$name.log); its end:"
    tail -n 30 "$logs/$name.log"
  fi
  return "$status"
}

elapsed() {
  awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }'
}

# The emulated device's kernel, and the Debian roots that its boots of a root of their own
# start (built once, as root, and cached): Debian 11 for the package boot, Debian 11 and 12
# with SDL for the update screen's. Made beside the builds; a boot that needs a root waits
# for it, and is skipped with the reason when it cannot be had here (status 77).
device_roots() {
  local root status=0
  bash device/fetch.sh "$top/.cache/device" || return 1
  for root in "11 --screens" "12 --screens"; do
    # shellcheck disable=SC2086
    bash scripts/debian-root.sh $root || [ $? -eq 77 ] || status=1
  done
  return $status
}
step device-roots device_roots &

# The clean Debian 11 and 12 roots that the packages are built and tried in (made once by
# mmdebstrap and cached): beside the builds too. The tests that need one wait for it (a
# lock) or skip with the reason.
debian_chroots() {
  local release kind status=0
  for release in bookworm bullseye; do
    for kind in build piuparts; do
      bash packaging/debian-chroot.sh "$release" "$kind" || [ $? -eq 77 ] || status=1
    done
  done
  return $status
}
step debian-chroots debian_chroots &

# One CTest slot a core in every tree, and one more in the device trees. The two device
# trees' boots run side by side, and an emulated processor that shares a core with more of
# them only costs more (the host's caches: a device tree alone on two cores took 441 s of
# processor with two slots, 467 s with four, in the same time). But a device tree also
# holds some 160 s of tests that mostly wait (time-outs on real lines, a daemon's retries):
# with a slot a core they ran after the boots, the cores idle at the end of the run (on two
# cores, 915 s of processor in 509 s); the extra slot runs them beside the boots.
tests_of() {
  local slots=$jobs
  case $1 in armhf*) slots=$((jobs + 1)) ;; esac
  step "test-$1" ctest --preset "$1" -j "$slots" --timeout 900 --output-junit "$logs/junit-$1.xml"
}

# The test code compiles through ccache, its cache beside the others (paths taken relative
# to the checkout), so a second clone compiles only what changed. What ships never does
# (the build files see to it): ccache's relative paths would change the programs' debug
# information, and so their build IDs, which shipped_reproducible compares with a build
# of its own.
launcher="env;CCACHE_DIR=$top/.cache/ccache;CCACHE_BASEDIR=$top;CCACHE_NOHASHDIR=true;ccache"
launch=(-DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")

for p in "${presets[@]}"; do
  if step "configure-$p" cmake --preset "$p" "${launch[@]}" &&
    step "build-$p" cmake --build --preset "$p" -j "$jobs"; then
    tests_of "$p" &
  fi
done
wait

# A tree fails when a step of it failed (its configure, build or ctest run).
failed_presets=()
for p in "${presets[@]}"; do
  awk -F '\t' -v p="$p" '$1 ~ "^(configure|build|test)-" p "$" && $4 != 0 { bad = 1 } END { exit !bad }' \
    "$steps" && failed_presets+=("$p")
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

# Where the time went: each step's start (seconds after the beginning) and length, then the
# slowest tests of all trees.
report_time() {
  /usr/bin/python3 - "$steps" "$begin" "$logs" "${presets[@]}" <<'EOF'
import os
import sys
import xml.etree.ElementTree as ET

steps, begin, logs, presets = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4:]
rows = []
for line in open(steps):
    name, start, end, status, cpu = line.rstrip("\n").split("\t")
    rows.append((float(start) - begin, float(end) - float(start), name, status, float(cpu or 0)))
end = max((r[0] + r[1] for r in rows), default=0.0)
print(f"{'step':28} {'start s':>8} {'took s':>8} {'cpu s':>8}  status")
for start, took, name, status, cpu in sorted(rows):
    print(f"{name:28} {start:8.0f} {took:8.0f} {cpu:8.0f}  {'ok' if status == '0' else 'failed ' + status}")
print(f"{'all':28} {0:8.0f} {end:8.0f} {sum(r[4] for r in rows):8.0f}")
tests = []
for p in presets:
    report = os.path.join(logs, f"junit-{p}.xml")
    if os.path.exists(report) and os.path.getsize(report):
        for case in ET.parse(report).getroot().iter("testcase"):
            tests.append((float(case.get("time") or 0), p, case.get("name")))
print("slowest tests:")
for took, p, name in sorted(tests, reverse=True)[:8]:
    print(f"  {took:6.1f} s  {p:16} {name}")
EOF
}

passed=0 failed=0 skipped=0
for p in "${presets[@]}"; do
  report="$logs/junit-$p.xml"
  if [ ! -s "$report" ] || ! counts=$(count_junit "$report"); then
    echo "$p: no test report"
    failed=$((failed + 1))
    [[ " ${failed_presets[*]} " == *" $p "* ]] || failed_presets+=("$p")
    continue
  fi
  read -r np nf ns <<<"$(head -n 1 <<<"$counts")"
  echo "$p: $np passed, $nf failed, $ns skipped"
  tail -n +2 <<<"$counts" | sed '/^$/d'
  passed=$((passed + np)) failed=$((failed + nf)) skipped=$((skipped + ns))
  [ "$nf" -eq 0 ] || [[ " ${failed_presets[*]} " == *" $p "* ]] || failed_presets+=("$p")
done

report_time
if [ ${#failed_presets[@]} -gt 0 ]; then
  echo "failing trees: ${failed_presets[*]}"
fi
echo "total: $passed passed, $failed failed, $skipped skipped"
[ ${#failed_presets[@]} -eq 0 ] && [ "$failed" -eq 0 ]
