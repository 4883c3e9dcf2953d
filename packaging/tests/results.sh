# Result lines of the repository's shell tests and of the emulated device's scripts,
# sourced by each: "FAIL what" lines that mark the run failed, progress lines, and the
# exit status at the end.
#   results_prefix=TEXT   put before progress and error lines (e.g. "device: ")
#   fail TEXT             prints "FAIL TEXT"; the run ends with status 1
#   say TEXT              a progress line
#   die TEXT              an error line on stderr, and exit 1 at once
#   summary TEXT          prints TEXT if nothing has failed so far
#   finish                exits with the status so far
#   debs_made DIR         exit 77 with the reason when the packages could not be built here
#   find_deb DIR PACKAGE  sets deb to PACKAGE's .deb in DIR; without one, FAIL and exit 1
# shellcheck shell=bash
results_prefix=${results_prefix:-}
results_status=0

fail() {
  echo "FAIL $*"
  results_status=1
}

say() {
  echo "$results_prefix$*"
}

die() {
  echo "$results_prefix$*" >&2
  exit 1
}

summary() {
  [ "$results_status" -ne 0 ] || echo "$*"
}

finish() {
  exit "$results_status"
}

debs_made() {
  if [ -f "$1/.unavailable" ]; then
    echo "no packages: $(cat "$1/.unavailable")"
    exit 77
  fi
}

find_deb() {
  debs_made "$1"
  deb=$(find "$1" -name "${2}_*.deb" | head -n 1)
  [ -n "$deb" ] || {
    echo "FAIL no ${2}_*.deb in $1"
    exit 1
  }
}
