#!/usr/bin/env bash
# Completes shellctl command lines with the installed bash completion and
# checks what Tab offers, output names included (asked of a real stand-in);
# then the same for shell-server-sway's options.
# Usage: completion_test.sh COMPLETION_FILE SHELLCTL SHELL_SERVER_STUB SERVER_COMPLETION_FILE SHELL_SERVER_SWAY
#        [KWIN_COMPLETION_FILE SHELL_SERVER_KWIN]
set -uo pipefail
completion=$1 shellctl=$2 stub=$3 server_completion=$4 server=$5
work=$(mktemp -d -t completion-test.XXXXXX)
stub_pid=""
trap '[ -z "$stub_pid" ] || kill "$stub_pid"; wait; rm -rf "$work"' EXIT
failed=0
# shellcheck source=/dev/null
source "$completion"
# shellcheck source=/dev/null
source "$server_completion"

# offers LINE: what Tab offers with the cursor at the end of LINE, sorted.
offers() {
  COMP_LINE=$1
  COMP_POINT=${#1}
  read -ra COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  # The function that complete -F named for the command.
  local function
  function=$(complete -p "${COMP_WORDS[0]##*/}" | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort
}
expect() {
  local got
  got=$(offers "$1")
  if [[ $got != "$2" ]]; then
    echo "FAIL: '$1' offers [${got//$'\n'/ }], wanted [${2//$'\n'/ }]"
    failed=1
  fi
}
lines() { printf '%s\n' "$@" | sort; }

# Every command of the tool's help, and nothing else, completes.
commands=$(lines $("$shellctl" --help | sed -n '/^Commands:/,/^$/p' | awk 'NF && !/:$/ {print $1}'))
[ "$(echo "$commands" | wc -l)" -ge 10 ] || { echo "FAIL: no command list in shellctl --help"; exit 1; }
expect "shellctl " "$commands"
expect "shellctl --timeout 5 " "$commands"
expect "shellctl -- " "$commands"
# So does every option it lists.
options=$(lines $("$shellctl" --help | sed -n '/^Options:/,/^$/p' | grep -o -- '--[a-z][a-z-]*' | sort -u))
[ -n "$options" ] || { echo "FAIL: no option list in shellctl --help"; exit 1; }
expect "shellctl --" "$options"

while IFS='|' read -r line want; do
  expect "$line" "$(lines ${want})"
done <<'CASES'
shellctl f|float fullscreen
shellctl --t|--target --timeout
shellctl --target |
shellctl --timeout |
shellctl --target unix:/run/x w|wait-ready watch
shellctl help o|on-output outputs
shellctl help float |
shellctl float |lensframe tilewright-client
shellctl fullscreen t|tilewright-client
shellctl float lensframe |
shellctl scale lensframe 640 |
shellctl outputs |
shellctl watch |
shellctl scale lensframe --h|--help
shellctl nosuchcommand |
CASES

# Output names come from the server named on the line; one with a blank stays whole.
"$stub" --listen 127.0.0.1:0 --outputs "HDMI-A-1,DP-2,Virtual 1" >"$work/stub.out" 2>"$work/stub.err" &
stub_pid=$!
for _ in $(seq 100); do
  address=$(sed -n 's/^listening on //p' "$work/stub.err")
  [ -n "$address" ] && break
  sleep 0.1
done
[ -n "$address" ] || { echo "FAIL: the stand-in did not start"; cat "$work/stub.err"; exit 1; }
expect "$shellctl --target $address on-output lensframe " "$(printf '%s\n' DP-2 HDMI-A-1 'Virtual 1')"
expect "$shellctl --target $address activate tilewright-client H" "HDMI-A-1"
expect "$shellctl --target $address on-output lensframe DP-2 " ""
# Nobody listens: nothing is offered, and Tab does not hang.
start=$SECONDS
expect "$shellctl --target 127.0.0.1:1 on-output lensframe " ""
[ $((SECONDS - start)) -le 3 ] || { echo "FAIL: completing against no server took $((SECONDS - start)) s"; failed=1; }

# shell-server-sway: every option of its help, no operands, no value for an address.
server_options=$(lines $("$server" --help | grep -o -- '--[a-z][a-z-]*' | sort -u))
[ -n "$server_options" ] || { echo "FAIL: no option list in shell-server-sway --help"; exit 1; }
expect "shell-server-sway --" "$server_options"
expect "shell-server-sway " "$server_options"
expect "shell-server-sway --listen 127.0.0.1:14005 --" "$server_options"
while IFS='|' read -r line want; do
  expect "$line" "$(lines ${want})"
done <<'CASES'
shell-server-sway --l|--listen
shell-server-sway --listen |
shell-server-sway --listen 127.0.0.1:|
shell-server-sway --listen 127.0.0.1:14005 x|
shell-server-sway x|
CASES

# shell-server-kwin, when given: the same, with no value for its rule timeout either.
if [ $# -ge 7 ]; then
  # shellcheck source=/dev/null
  source "$6"
  kwin_options=$(lines $("$7" --help | grep -o -- '--[a-z][a-z-]*' | sort -u))
  [ -n "$kwin_options" ] || { echo "FAIL: no option list in shell-server-kwin --help"; exit 1; }
  expect "shell-server-kwin --" "$kwin_options"
  expect "shell-server-kwin --rule-timeout 5 " "$kwin_options"
  while IFS='|' read -r line want; do
    expect "$line" "$(lines ${want})"
  done <<'CASES'
shell-server-kwin --r|--rule-timeout
shell-server-kwin --rule-timeout |
shell-server-kwin --listen 127.0.0.1:|
shell-server-kwin x|
CASES
fi

[ $failed -eq 0 ] && echo "shellctl and shell-server-sway completion: OK"
exit $failed
