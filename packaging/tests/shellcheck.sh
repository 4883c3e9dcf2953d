#!/usr/bin/env bash
# Every shell script tracked in the repository passes shellcheck (from the top of the
# tree, so that "# shellcheck source=" paths resolve), and is indented by two spaces.
#   packaging/tests/shellcheck.sh TOP     (exit 77: shellcheck or git missing, skipped)
set -uo pipefail
top=${1:?usage: shellcheck.sh TOP}
# shellcheck source=packaging/tests/results.sh
. "$(dirname "$0")/results.sh"

if ! command -v shellcheck >/dev/null; then
  echo "shellcheck not installed: the shell scripts are not checked"
  exit 77
fi
cd "$top" || exit 1
if ! scripts=$(git ls-files '*.sh' 2>/dev/null) || [ -z "$scripts" ]; then
  echo "not a git checkout: no list of tracked scripts"
  exit 77
fi
count=0
while read -r script; do
  count=$((count + 1))
  shellcheck -x "$script" || fail "$script: shellcheck"
  # Outside here-documents and continued lines, an indent is a multiple of two spaces
  # and a body is two spaces in from its opening line.
  awk -v name="$script" '
    /<<-?'"'"'?[A-Z]+'"'"'?$/ { match($0, /[A-Z]+'"'"'?$/); heredoc = substr($0, RSTART, RLENGTH); sub(/'"'"'/, "", heredoc); next }
    heredoc != "" { if ($0 == heredoc) heredoc = ""; next }
    continued { continued = ($0 ~ /\\$|&&$|\|\|$|\|$/); next }
    /^ *$/ { next }
    {
      match($0, /^ */); indent = RLENGTH
      if (indent % 2 != 0 || indent > last + 2) {
        printf "%s:%d: indent of %d spaces\n", name, NR, indent; bad = 1
      }
      last = indent
      continued = ($0 ~ /\\$|&&$|\|\|$|\|$/)
    }
    END { exit bad }' "$script" || fail "$script: indentation"
done <<<"$scripts"
summary "$count scripts pass shellcheck and are indented by two spaces"
finish
