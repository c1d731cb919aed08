#!/usr/bin/env bash
# Renders each manual page with groff's warnings on, checks its sections, and
# that every option (and command) a program's --help names is in its page.
# Usage: manpages_test.sh MAN_DIR PROGRAM[=PATH]...   (PATH: a program with --help)
set -uo pipefail
dir=$1
shift
failed=0
fail() { echo "FAIL: $*"; failed=1; }

for pair in "$@"; do
  program=${pair%%=*} path=""
  [ "$pair" = "$program" ] || path=${pair#*=}
  page=$dir/$program.1.gz
  [ -f "$page" ] || { fail "no page $page"; continue; }
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$program.1: $warnings"
  text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$page" 2>/dev/null | col -b)

  sections=(NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES "SEE ALSO")
  case $program in
    lensframe) sections+=(ENVIRONMENT FILES) ;;
    tilewright | shell-server-sway) sections+=(ENVIRONMENT) ;;
  esac
  for s in "${sections[@]}"; do grep -qx "$s" <<<"$text" || fail "$program.1 has no $s section"; done

  # What the program itself offers must be in its page.
  [ -n "$path" ] || continue
  help=$("$path" --help) || fail "$path --help"
  for option in $(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
    grep -q -- "$option" <<<"$text" || fail "$program.1 lacks $option"
  done
  if [ "$program" = shellctl ]; then
    for command in $(sed -n '/^Commands:/,/^$/p' <<<"$help" | awk 'NF && !/:$/ {print $1}'); do
      grep -Eq "^ +$command( |$)" <<<"$text" || fail "shellctl.1 does not describe $command"
    done
  fi
done
[ $failed -eq 0 ] && echo "manual pages: OK"
exit $failed
