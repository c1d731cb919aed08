#!/usr/bin/env bash
# Builds the Debian packages with CPack and checks what each one holds.
# Usage: packages_test.sh BUILD_DIR [PROGRAM...]
set -euo pipefail
build=$1
shift
programs=("$@")

work=$(mktemp -d -t packages-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
shopt -s nullglob
runtime=("$work"/kiv-shell-clients_*.deb)
dev=("$work"/libshellclient-dev_*.deb)
all=("$work"/*.deb)
[ ${#runtime[@]} -eq 1 ] && [ ${#dev[@]} -eq 1 ] && [ ${#all[@]} -eq 2 ] || fail "expected two packages, got: ${all[*]##*/}"

contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
contents "${runtime[0]}" >"$work/runtime.txt"
contents "${dev[0]}" >"$work/dev.txt"
has() { grep -qx "$2" "$work/$1.txt" || fail "$1 package lacks $2"; }
lacks() { if grep -q "$2" "$work/$1.txt"; then fail "$1 package holds $2"; fi; }

for p in "${programs[@]}"; do has runtime "/usr/bin/$p"; done
[ -z "${STILL_IMAGE:-}" ] || has runtime "$STILL_IMAGE"
has runtime /usr/share/applications/lensframe.desktop
has runtime /usr/share/applications/tilewright-client.desktop
has runtime /usr/lib/systemd/user/lensframe.service
has runtime /usr/lib/systemd/user/tilewright.service
lacks runtime '\.a$'
lacks runtime '/include/'

for f in shell_client.h reader.h kiv_shell.pb.h kiv_shell.grpc.pb.h; do has dev "/usr/include/shellclient/$f"; done
has dev /usr/lib/libshellclient.a
has dev /usr/lib/libkiv_shell_proto.a
has dev /usr/share/shellclient/kiv_shell.proto
has dev /usr/lib/cmake/shellclient/shellclientConfig.cmake
lacks dev '/usr/bin/'

dpkg-deb -f "${dev[0]}" Depends | grep -q 'libgrpc++-dev' || fail "the dev package does not depend on libgrpc++-dev"
dpkg-deb -f "${runtime[0]}" Depends | grep -q 'gstreamer1.0-plugins-bad' || fail "runtime Depends lacks waylandsink's plugins"
echo "packages: ${all[*]##*/}: OK"
