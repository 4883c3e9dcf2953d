#!/usr/bin/env bash
# lintian --pedantic on a tree's Debian packages: no error, no warning and no hardening
# tag, and every override a package ships carries its reason (a comment right above it).
# Prints lintian's whole report and the count of each kind of tag.
#   lintian.sh DEB_DIR        (exit 77: lintian is not installed, skipped)
set -uo pipefail
dir=$1
if ! command -v lintian >/dev/null; then
  echo "lintian not installed (scripts/install-deps.sh installs it): the packages are not checked"
  exit 77
fi
if [ -f "$dir/.unavailable" ]; then
  echo "no packages: $(cat "$dir/.unavailable")"
  exit 77
fi
shopt -s nullglob
debs=("$dir"/*.deb)
[ ${#debs[@]} -gt 0 ] || { echo "FAIL no .deb in $dir"; exit 1; }
status=0

report=$(lintian --pedantic --display-info --show-overrides --fail-on none \
  --tag-display-limit 0 "${debs[@]}" 2>&1)
echo "lintian $(lintian --print-version) on: $(printf '%s ' "${debs[@]##*/}")"
[ -z "$report" ] || echo "$report"
tags=$(grep -E '^[EWIPXO]: ' <<<"$report")
for kind in E W I P O; do
  printf '%s: %s  ' "$kind" "$(grep -c "^$kind: " <<<"$tags")"
done
echo
grep -qE '^[EW]: ' <<<"$tags" && { echo "FAIL lintian reports errors or warnings"; status=1; }
grep -qE '^[EWIP]: [^ ]+: hardening-' <<<"$tags" && { echo "FAIL lintian reports missing hardening"; status=1; }

# Overrides: each line that overrides a tag follows a comment giving the reason.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for deb in "${debs[@]}"; do
  rm -rf "$work/x"
  dpkg-deb -x "$deb" "$work/x"
  for file in "$work"/x/usr/share/lintian/overrides/*; do
    awk -v name="$(basename "$deb")" '
      /^#/ { reason = 1; next }
      /^[[:space:]]*$/ { reason = 0; next }
      { if (!reason) { print "FAIL " name ": override without a reason: " $0; bad = 1 } }
      END { exit bad }' "$file" || status=1
  done
done
[ $status -ne 0 ] || echo "lintian clean: no error, no warning, no hardening tag"
exit $status
