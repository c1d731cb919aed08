#!/usr/bin/env bash
# Every file that this build's find_package and pkg_check_modules calls found comes from a
# package that scripts/lib/packages lists for the build; and the check itself fails on a
# record that names a package not on the list, a file of no package, or an unknown role.
# Usage: found_packages_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
check=$src/scripts/check-found-packages
command -v dpkg-query >/dev/null || { echo "SKIP: no dpkg-query: not a Debian system, so no package can be told"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

role=build
[ -z "${KIV_TEST_EMULATED:-}" ] || role=emulated
"$check" "$build" "$role" || fail "the build finds what the package list does not provide (role $role)"

work=$(mktemp -d -t found-packages.XXXXXX)
trap 'rm -rf "$work"' EXIT
jq=$(command -v jq) || fail "jq is missing"
# RECORD LINE|ROLE|WHAT THE CHECK MUST SAY
cases=(
  "find_package Fake $jq|build|found $jq, from jq"
  "find_package Fake /usr/lib/no-such-library.so|build|which no Debian package provides"
  "pkg_check_modules fake|build|found no file"
  "find_package ZLIB /usr/lib/x86_64-linux-gnu/libz.so|no-such-role|no such role: no-such-role"
)
for c in "${cases[@]}"; do
  IFS='|' read -r line r expected <<<"$c"
  mkdir -p "$work/b"
  printf '%s\n' "$line" >"$work/b/found-packages.txt"
  if "$check" "$work/b" "$r" >"$work/out" 2>&1; then
    cat "$work/out"
    fail "the check passed a record of \"$line\" for role $r"
  fi
  grep -qF -- "$expected" "$work/out" || { cat "$work/out"; fail "the check of \"$line\" did not say \"$expected\""; }
done
echo "PASS: the package list provides every find of the build, and the check refuses what it does not"
