#!/usr/bin/env bash
# Every shell script the repository holds passes shellcheck (from the top of the tree, so
# that "# shellcheck source=" paths resolve), and is indented by two spaces. A shell script
# is a tracked file named *.sh or whose first line starts a shell, whatever its name; a
# script another script writes (a quoted here-document whose first line starts a shell)
# is checked too.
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
if ! tracked=$(git ls-files 2>/dev/null) || [ -z "$tracked" ]; then
  echo "not a git checkout: no list of tracked scripts"
  exit 77
fi

# A #! line of sh, bash, dash, ash or busybox sh.
shell_line='^#! *((/usr)?/bin/(env +)?(ba|da|a)?sh|[^ ]*busybox sh)( |$)'
starts_shell() {
  head -n 1 | grep -qE "$shell_line"
}

scripts=$(while read -r file; do
  [ -f "$file" ] || continue
  case $file in
  *.sh) echo "$file" ;;
  *) starts_shell <"$file" && echo "$file" ;;
  esac
done <<<"$tracked")

# Scripts written by scripts: each quoted here-document that starts a shell, saved as
# WORK/N with its origin ("file:line") in WORK/N.origin.
embedded=$(mktemp -d)
trap 'rm -rf "$embedded"' EXIT
while read -r script; do
  awk -v name="$script" -v out="$embedded" -v shell="$shell_line" '
    state == "" && match($0, /<<-?'"'"'[A-Za-z_]+'"'"'$/) {
      word = substr($0, RSTART, RLENGTH); gsub(/^<<-?'"'"'|'"'"'$/, "", word)
      state = "first"; next
    }
    state != "" && $0 == word { if (state == "keep") close(file); state = ""; next }
    state == "first" && $0 ~ shell {
      file = out "/" FILENAME "." NR; gsub(/\//, "_", file); file = out "/" substr(file, length(out) + 2)
      print name ":" NR > (file ".origin"); close(file ".origin")
      state = "keep"
    }
    state == "first" { state = "skip" }
    state == "keep" { print > file }
  ' "$script"
done <<<"$scripts"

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
written=0
for origin in "$embedded"/*.origin; do
  [ -e "$origin" ] || continue
  written=$((written + 1))
  where=$(cat "$origin")
  shellcheck -x "${origin%.origin}" || fail "the script written at $where: shellcheck"
done
summary "$count scripts and $written scripts they write pass shellcheck; the $count are indented by two spaces"
finish
