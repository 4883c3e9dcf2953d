#!/usr/bin/env bash
# Every test: installs what is missing, builds the host, sanitizer, device (armhf) and
# fuzzing trees, and runs each tree's tests (the device tree also boots the emulated
# device). Ends with one summary line; the exit status is 0 only if every test passed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
top=$(pwd)

bash scripts/install-deps.sh || exit 1

jobs=$(nproc)
presets=(host host-asan armhf fuzz)
logs="$top/build/test-logs"
mkdir -p "$logs"

for p in "${presets[@]}"; do
  echo "=== build $p"
  cmake --preset "$p" >"$logs/configure-$p.log" 2>&1 || { cat "$logs/configure-$p.log"; exit 1; }
  cmake --build --preset "$p" -j "$jobs" || exit 1
done

failed_presets=()
for p in "${presets[@]}"; do
  echo "=== test $p"
  ctest --preset "$p" -j "$jobs" --timeout 900 2>&1 | tee "$logs/ctest-$p.log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || failed_presets+=("$p")
done

passed=0 failed=0 skipped=0
for p in "${presets[@]}"; do
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$logs/ctest-$p.log" | tail -n 1)
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  nfail=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  nskip=$(grep -c -E '\(Skipped\)|\(Not Run\)' "$logs/ctest-$p.log" || true)
  [ -n "$total" ] || { failed_presets+=("$p"); continue; }
  passed=$((passed + total - nfail - nskip))
  failed=$((failed + nfail))
  skipped=$((skipped + nskip))
done

if [ ${#failed_presets[@]} -gt 0 ]; then
  echo "failing trees: ${failed_presets[*]}"
fi
echo "total: $passed passed, $failed failed, $skipped skipped"
[ ${#failed_presets[@]} -eq 0 ]
