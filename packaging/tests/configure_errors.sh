#!/usr/bin/env bash
# The configure refuses a program folder it cannot build, and needs GoogleTest only with
# tests on. Each case configures the project in a scratch folder.
#   configure_errors.sh SOURCE_DIR WORK_DIR STB_INCLUDE_DIR
set -uo pipefail
source_dir=$1 work=$2 stb_dir=$3
status=0
rm -rf "$work"
mkdir -p "$work"

# configure NAME EXPECT(ok|fail) MESSAGE CMAKE_OPTION...
configure() {
  local name=$1 expect=$2 message=$3 result=ok
  shift 3
  cmake -S "$source_dir" -B "$work/$name" -G Ninja -DGIKEY_BENCHMARKS=OFF "$@" \
    >"$work/$name.log" 2>&1 || result=fail
  if [ "$result" != "$expect" ] || ! grep -q -- "$message" "$work/$name.log"; then
    echo "FAIL $name: configure gave '$result', expected '$expect' with '$message'"
    cat "$work/$name.log"
    status=1
  else
    echo "$name: $result ($message)"
  fi
}

configure unknown-folder fail "names 'no_such_folder', which is no folder" \
  "-DGIKEY_PROGRAMS=keyshm;no_such_folder" -DGIKEY_TESTS=OFF
configure missing-stb fail "names 'update_screen', which cannot be built here" \
  -DGIKEY_PROGRAMS=update_screen -DGIKEY_TESTS=OFF "-DCMAKE_IGNORE_PATH=$stb_dir"
configure tests-off-without-gtest ok "Generating done" \
  -DGIKEY_PROGRAMS=keyshm -DGIKEY_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
configure tests-on-without-gtest fail "GTest" \
  -DGIKEY_PROGRAMS=keyshm -DGIKEY_TESTS=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
rm -rf "$work"
exit $status
