#!/bin/sh
# test-compositor as a program: runs a client against the options given, prints the
# record line by line and ends with the client's exit status.
# usage: program_test.sh PATH_TO_TEST_COMPOSITOR
set -u
prog=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0

# expect STATUS PATTERN OPTIONS... : runs weston-simple-shm under the options and checks
# its exit status and that the output has a line matching PATTERN.
expect() {
  want=$1 pattern=$2
  shift 2
  timeout 20 "$prog" "$@" -- weston-simple-shm >"$out" 2>&1
  rc=$?
  if [ "$rc" -ne "$want" ] || ! grep -q -- "$pattern" "$out"; then
    echo "FAILED: $* : status $rc (wanted $want), pattern '$pattern'"
    sed 's/^/  | /' "$out" | tail -20
    failed=1
  fi
}

expect 134 'Both buffers busy at redraw(). Server bug?' --release=hold
expect 134 '^1 commit 3 buffer [0-9]* 250x250 stride 1000 format 1$' --release=hold
expect 1 'WL_SHM_FORMAT_XRGB32 not available' --shm-formats=0
expect 1 'No wl_shm global' --no-shm
expect 134 '^1 bind wl_shm v1' --xdg-version=0
exit $failed
